// The test double, checked only as far as the plug-in tests lean on it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "host_double.h"

namespace {

// A throw-away class: records how it was called.
struct t_probe {
    // The object header has to stay the first member: probe_new and calls() cast between host
    // object pointers and t_probe pointers without applying an offset.
    t_object x_obj;
    t_outlet *out;
    t_clock *clock;
    int fds[2];
    // Held by pointer because pd_new hands out raw memory and no C++ constructor runs on it, so a
    // std::string member would never be constructed.
    std::string *calls;
};

t_class *probe_class;

void *probe_new(t_floatarg a, t_floatarg b)
{
    auto *x = reinterpret_cast<t_probe *>(pd_new(probe_class));
    x->out = outlet_new(&x->x_obj, &s_anything);
    x->calls = new std::string("new " + std::to_string(int(a)) + " " + std::to_string(int(b)));
    x->fds[0] = x->fds[1] = -1;
    x->clock = nullptr;
    // A negative first argument takes this path. By now fds and clock hold their unused values,
    // and calls is nulled before pd_free, so probe_free can run on the half-built object without
    // deleting the string twice.
    if (a < 0) {  // fail creation cleanly
        delete x->calls;
        x->calls = nullptr;
        pd_free(&x->x_obj.ob_pd);
        return nullptr;
    }
    return x;
}

void probe_free(t_probe *x)
{
    // Testing one descriptor is enough, since the pair is set and reset together. The poll entry
    // goes before the close, so the host never polls a closed descriptor number.
    if (x->fds[0] >= 0) {
        sys_rmpollfn(x->fds[0]);
        close(x->fds[0]);
        close(x->fds[1]);
    }
    if (x->clock) clock_free(x->clock);
    delete x->calls;
}

void probe_msg(t_probe *x, t_symbol *s, t_floatarg f)
{
    *x->calls += std::string(" msg '") + s->s_name + "' " + std::to_string(f);
    t_atom a;
    SETFLOAT(&a, f);
    // The default for a missing symbol is &s_, whose name would be hard to tell from no output, so
    // it leaves the outlet as "empty".
    outlet_anything(x->out, s == &s_ ? gensym("empty") : s, 1, &a);
}

void probe_need(t_probe *x, t_floatarg f) { *x->calls += " need " + std::to_string(int(f)); }

void probe_readable(void *p, int fd)
{
    auto *x = static_cast<t_probe *>(p);
    char c;
    (void)read(fd, &c, 1);
    *x->calls += " read";
    sys_rmpollfn(fd);  // removes itself from inside its own callback
    close(x->fds[0]);
    close(x->fds[1]);
    // Resetting the pair keeps probe_free from unregistering and closing the same descriptors
    // again.
    x->fds[0] = x->fds[1] = -1;
}

void probe_tick(t_probe *x) { *x->calls += " tick"; }

// Makes both event sources ready at once: the byte is written ahead, so the socket is readable at
// the next poll, and the clock has zero delay. The order in calls then shows which one the host
// served first.
void probe_watch(t_probe *x)
{
    socketpair(AF_UNIX, SOCK_STREAM, 0, x->fds);
    sys_addpollfn(x->fds[0], probe_readable, x);
    (void)write(x->fds[1], "!", 1);
    x->clock = clock_new(x, pd_method(probe_tick));
    clock_delay(x->clock, 0);
}

void probe_leak(t_probe *) { (void)getbytes(16); }
void probe_badfree(t_probe *)
{
    void *p = getbytes(16);
    // The size is deliberately wrong, 8 for a block of 16. AllocationMisuseIsCaught expects a
    // recorded violation, with the block still leaving the live count.
    freebytes(p, 8);
}

class HostDouble : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        host::Locked l;
        probe_class = class_new(gensym("probe"), pd_newmethod(probe_new),
                                pd_method(probe_free), sizeof(t_probe), 0,
                                A_DEFFLOAT, A_DEFFLOAT, A_NULL);
        class_addmethod(probe_class, pd_method(probe_msg), gensym("msg"),
                        A_DEFSYM, A_DEFFLOAT, A_NULL);
        // A_FLOAT has no default, unlike the A_DEF types above, so a send without a number must be
        // refused before probe_need runs.
        class_addmethod(probe_class, pd_method(probe_need), gensym("need"),
                        A_FLOAT, A_NULL);
        class_addmethod(probe_class, pd_method(probe_watch), gensym("watch"), A_NULL);
        class_addmethod(probe_class, pd_method(probe_leak), gensym("leak"), A_NULL);
        class_addmethod(probe_class, pd_method(probe_badfree), gensym("badfree"), A_NULL);
    }
    void TearDown() override { host::check_clean(); }
};

// Valid only for probe objects, and the reference ends with the object, so tests read it before
// host::destroy.
std::string &calls(t_object *o) { return *reinterpret_cast<t_probe *>(o)->calls; }

TEST_F(HostDouble, DispatchAppliesDefaultsAndRefusesMissingArguments)
{
    t_object *o = host::create("probe", {3});
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(calls(o), "new 3 0");
    host::send(o, "msg");
    host::send(o, "msg", {"hello", 2.5});
    host::send(o, "need");            // required float missing: refused
    host::send(o, "need", {"word"});  // wrong type: refused
    host::send(o, "need", {4});
    host::send(o, "nosuch");
    EXPECT_EQ(calls(o), "new 3 0 msg '' 0.000000 msg 'hello' 2.500000 need 4");
    const auto console = host::take_console();
    // One line for each refused send: "need" without an argument, "need" with a word, and
    // "nosuch".
    ASSERT_EQ(console.size(), 3u);
    EXPECT_EQ(console[2].text, "probe: no method for 'nosuch'");
    const auto outs = host::take_outlets();
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].selector, "empty");
    EXPECT_EQ(outs[1].selector, "hello");
    EXPECT_EQ(outs[1].atoms, std::vector<host::Atom>{2.5f});
    host::destroy(o);
}

TEST_F(HostDouble, FailedCreationThatFreesItsObjectIsClean)
{
    EXPECT_EQ(host::create("probe", {-1}), nullptr);
    EXPECT_TRUE(host::take_violations().empty());
}

TEST_F(HostDouble, AllocationMisuseIsCaught)
{
    t_object *o = host::create("probe");
    host::send(o, "leak");
    // Only the leaked block counts here; the live probe itself is not included.
    EXPECT_EQ(host::live_allocations(), 1u);
    host::send(o, "badfree");
    const auto v = host::take_violations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_NE(v[0].find("freebytes with size 8 of a block of 16"), std::string::npos);
    host::destroy(o);
    EXPECT_EQ(host::live_allocations(), 1u);
    EXPECT_EQ(host::release_leaks(), 1u);
}

TEST_F(HostDouble, PollCallbackMayRemoveItselfAndClocksRunAfterPolls)
{
    t_object *o = host::create("probe");
    host::send(o, "watch");
    EXPECT_EQ(host::registered_pollfds(), 1);
    EXPECT_EQ(host::pending_clocks(), 1);
    // The condition holds once the poll callback has removed itself, yet "tick" is expected too,
    // so the clock must run before pump_until returns.
    ASSERT_TRUE(host::pump_until([&] { return host::registered_pollfds() == 0; }, 1000));
    EXPECT_EQ(calls(o), "new 0 0 read tick");
    host::destroy(o);
}

TEST_F(HostDouble, PostWithoutTheHostLockIsAViolation)
{
    std::thread t([] { post("from a worker"); });
    t.join();
    const auto v = host::take_violations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], "post called without the host lock");
    host::take_console();
}

}  // namespace
