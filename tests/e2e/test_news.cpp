// lanin~'s news in real Pd when the patch or the scheduler does the
// unexpected: a scheduler busy while clients come and go by the hundred,
// a receiver deleted and made again from another one's outlet, and one
// moved (listen, bind) from its own outlet. In a sanitizer build the Pds
// run with the sanitizers' runtime preloaded, so that the plug-ins built
// with them load, and a report on the console fails the test.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "pair_patches.h"
#include "pd_process.h"
#include "stream_demo.h"

using namespace std::chrono_literals;

namespace {

std::unique_ptr<pdtest::PdProcess> start_pd(const pdtest::TempDir &dir, const std::string &patch)
{
#ifdef LANAUDIO_SANITIZER_RUNTIME
    // pd is not built with the sanitizers; the plug-ins are.
    setenv("LD_PRELOAD", LANAUDIO_SANITIZER_RUNTIME, 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
#endif
    auto pd = std::make_unique<pdtest::PdProcess>(pdtest::PdOptions{
        .search_paths = {PLUGIN_DIR}, .patches = {dir.file(patch)}, .extra_args = {"-r", "48000"}});
    if (!pd->start()) {
        ADD_FAILURE() << patch << " did not start: " << pd->console();
        return nullptr;
    }
    return pd;
}

// What a sanitizer says when it finds a fault (its runtime is in pd only
// in a sanitizer build; elsewhere a crash ends pd).
void expect_no_sanitizer_report(const pdtest::PdProcess &pd)
{
    EXPECT_EQ(pd.count("AddressSanitizer"), 0u) << pd.console();
    EXPECT_EQ(pd.count("runtime error:"), 0u) << pd.console();
    EXPECT_EQ(pd.count("ThreadSanitizer"), 0u) << pd.console();
}

// The last line that starts with `prefix`, "" when none.
std::string last_line(const pdtest::PdProcess &pd, const std::string &prefix)
{
    std::string last;
    for (const std::string &l : pd.lines())
        if (l.rfind(prefix, 0) == 0) last = l;
    return last;
}

bool wait_last(const pdtest::PdProcess &pd, const std::string &prefix, const std::string &want,
               std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (last_line(pd, prefix) != want) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// [r NAME] → a loop that holds the scheduler for `ms` of real time,
// saying "NAME: start" before and "NAME: done" after.
void add_busy(demo::PatchText &p, const std::string &name, int ms)
{
    const int r = p.obj("r " + name);
    const int t = p.obj("t b b b b");
    const int done = p.msg("done"), start = p.msg("start");
    const int print = p.obj("print " + name);
    const int until = p.obj("until");
    const int clock = p.obj("realtime");
    const int enough = p.obj("moses " + std::to_string(ms));
    const int stop = p.obj("t b");
    p.connect(r, 0, t, 0);
    p.connect(t, 3, start, 0);
    p.connect(t, 2, clock, 0);
    p.connect(t, 1, until, 0);
    p.connect(t, 0, done, 0);
    p.connect(start, 0, print, 0);
    p.connect(done, 0, print, 0);
    p.connect(until, 0, clock, 1);
    p.connect(clock, 0, enough, 0);
    p.connect(enough, 1, stop, 0);
    p.connect(stop, 0, until, 1);
}

std::string receiver_patch(int port)
{
    demo::PatchText p;
    pair_patches::add_receiver(p, port);
    add_busy(p, "busy", 3000);
    return p.str();
}

// While the receiving Pd's scheduler is busy for 3 s, 400 clients come
// and go, far more news than its queue holds, and then a real sender
// connects. Once the scheduler is back, the connection outlet's last word
// is 1 while the sender streams, kick drops that sender, and the sender's
// own end (after it connected again) is told.
TEST(News, ABusySchedulerAndHundredsOfClientsLeaveTheOutletTellingTheTruth)
{
    pdtest::TempDir dir;
    const int port = pdtest::free_port();
    dir.write("r.pd", receiver_patch(port));
    dir.write("s.pd", pair_patches::sender("s"));
    auto rx = start_pd(dir, "r.pd");
    auto tx = start_pd(dir, "s.pd");
    ASSERT_TRUE(rx && tx);
    rx->send("pd dsp 1;");
    tx->send("pd dsp 1;");

    rx->send("busy bang;");
    ASSERT_TRUE(rx->wait_for("busy: start", 5s)) << rx->console();
    const auto busy_from = std::chrono::steady_clock::now();
    // One after the other, each given a moment to be taken as the client.
    for (int i = 0; i < 400; i++) {
        net::Fd c = net::tcp_connect(port);
        ASSERT_TRUE(c) << "client " << i;
        std::this_thread::sleep_for(1ms);
    }
    tx->send("s-out connect 127.0.0.1 " + std::to_string(port) + ";");
    ASSERT_TRUE(tx->wait_for("s-conn: 1", 5s)) << tx->console();
    const auto took = std::chrono::steady_clock::now() - busy_from;
    ASSERT_EQ(rx->count("busy: done"), 0u)
        << "the clients took longer ("
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
        << " ms) than the scheduler was busy: nothing was tested";

    ASSERT_TRUE(rx->wait_for("busy: done", 10s)) << rx->console();
    EXPECT_TRUE(wait_last(*rx, "r-conn:", "r-conn: 1", 5s))
        << "the outlet's last word: " << last_line(*rx, "r-conn:") << "\n" << rx->console();
    std::printf("after the busy scheduler: the outlet said 1 %zu times, 0 %zu times; %s\n",
                rx->count("r-conn: 1"), rx->count("r-conn: 0"),
                rx->count("console lines were lost") ? last_line(*rx, "error: lanin~: ").c_str()
                                                     : "no lines lost");
    std::this_thread::sleep_for(500ms);
    EXPECT_GT(pdtest::lanin_packets(*rx, "r-in"), 5) << rx->console();
    EXPECT_EQ(last_line(*rx, "r-conn:"), "r-conn: 1");

    rx->send("r-in kick;");
    EXPECT_TRUE(rx->wait_for("lanin~: kicked client!", 5s)) << rx->console();
    EXPECT_EQ(rx->count("lanin~: no client to kick"), 0u) << rx->console();
    EXPECT_TRUE(wait_last(*rx, "r-conn:", "r-conn: 0", 5s)) << rx->console();
    EXPECT_TRUE(tx->wait_for("s-conn: 0", 10s)) << tx->console();

    const size_t ones = rx->count("r-conn: 1");
    tx->send("s-out connect 127.0.0.1 " + std::to_string(port) + ";");
    ASSERT_TRUE(rx->wait_for_count("r-conn: 1", ones + 1, 10s)) << rx->console();
    tx->send("s-out disconnect;");
    EXPECT_TRUE(wait_last(*rx, "r-conn:", "r-conn: 0", 5s))
        << "the sender's end was not told\n" << rx->console();
    EXPECT_TRUE(rx->running());
    expect_no_sanitizer_report(*rx);
    expect_no_sanitizer_report(*tx);
}

// Another receiver's connection outlet deletes a receiver and makes it
// again ("clear" and "obj" to the subpatch that holds it) while the news
// of both is pending, in rounds. The receiver that deletes is made anew
// each round, so that the news callback, which takes the newest first,
// finds the one deleted right after it; made again, that one comes first.
TEST(News, AReceiverDeletedAndMadeAgainFromAnothersOutlet)
{
    pdtest::TempDir dir;
    const std::vector<int> ports = pdtest::free_ports(2);
    const std::string a_port = std::to_string(ports[0]), b_port = std::to_string(ports[1]);
    const std::string make_b = "pd-victims obj 10 10 lanin~ " + b_port + " 2";
    demo::PatchText p;
    p.obj("pd front");
    p.obj("pd victims");
    const int conn = p.obj("r a-conn");
    const int one = p.obj("sel 1");
    const int again = p.msg("\\; pd-victims clear \\; " + make_b);
    const int print = p.obj("print a-conn");
    p.connect(conn, 0, one, 0);
    p.connect(one, 0, again, 0);
    p.connect(conn, 0, print, 0);
    add_busy(p, "busy", 200);
    dir.write("r.pd", p.str());
    auto pd = start_pd(dir, "r.pd");
    ASSERT_TRUE(pd);
    pd->send(make_b + ";");
    const std::string a_listens = "listening to port number " + a_port;
    const std::string b_listens = "listening to port number " + b_port;
    ASSERT_TRUE(pd->wait_for(b_listens, 5s)) << pd->console();

    constexpr size_t rounds = 10;
    for (size_t round = 1; round <= rounds; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        pd->send("pd-front clear; pd-front obj 10 10 lanin~ " + a_port +
                 " 2; pd-front obj 10 40 s a-conn; pd-front connect 0 2 1 0;");
        ASSERT_TRUE(pd->wait_for_count(a_listens, round, 5s)) << pd->console();
        pd->send("busy bang;");
        ASSERT_TRUE(pd->wait_for_count("busy: start", round, 5s)) << pd->console();
        net::Fd to_b = net::tcp_connect(ports[1]);
        net::Fd to_a = net::tcp_connect(ports[0]);
        ASSERT_TRUE(to_a && to_b);
        ASSERT_TRUE(pd->wait_for_count("busy: done", round, 5s)) << pd->console();
        ASSERT_TRUE(pd->wait_for_count("a-conn: 1", round, 5s)) << pd->console();
        ASSERT_TRUE(pd->wait_for_count(b_listens, round + 1, 5s)) << "not made again\n" << pd->console();
        EXPECT_TRUE(net::wait_closed(to_b.get(), 5000)) << "the deleted one's client stays";
        to_a.reset();
        ASSERT_TRUE(pd->wait_for_count("a-conn: 0", round, 5s)) << pd->console();
    }
    // The last one made takes clients.
    net::Fd to_b = net::tcp_connect(ports[1]);
    EXPECT_TRUE(to_b);
    EXPECT_TRUE(pd->running());
    EXPECT_EQ(pd->stop(), 0) << pd->console();
    expect_no_sanitizer_report(*pd);
}

// A receiver that moves from its own connection outlet ("listen" to
// another port, "bind", "listen 0") while it tells of a client; the patch
// then holds the scheduler a moment, so that the network thread has let
// the old receiver go by the time the outlet returns. It tells of a
// client at its new place, and nothing of the old one is touched.
TEST(News, AReceiverMovedFromItsOwnOutlet)
{
    struct Case {
        const char *what;
        std::string message;  // with PORT2 for the other port
        bool listens_after;   // on the other port (else on its own)
    };
    const Case cases[] = {
        {"listen to another port", "listen PORT2", true},
        {"bind to loopback", "bind 127.0.0.1", false},
        {"stop listening", "listen 0", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pdtest::TempDir dir;
        const std::vector<int> ports = pdtest::free_ports(2);
        std::string message = c.message;
        if (const size_t at = message.find("PORT2"); at != std::string::npos)
            message.replace(at, 5, std::to_string(ports[1]));
        demo::PatchText p;
        const int in = p.obj("lanin~ " + std::to_string(ports[0]) + " 2");
        const int one = p.obj("sel 1");
        const int order = p.obj("t b b");
        const int move = p.msg(message);
        const int hold = p.obj("s hold");
        const int print = p.obj("print r-conn");
        p.connect(in, 2, one, 0);
        p.connect(in, 2, print, 0);
        p.connect(one, 0, order, 0);
        p.connect(order, 1, move, 0);
        p.connect(move, 0, in, 0);
        p.connect(order, 0, hold, 0);
        add_busy(p, "hold", 100);
        dir.write("r.pd", p.str());
        auto pd = start_pd(dir, "r.pd");
        ASSERT_TRUE(pd);
        net::Fd first = net::tcp_connect(ports[0]);
        ASSERT_TRUE(first);
        ASSERT_TRUE(pd->wait_for("hold: done", 5s)) << pd->console();
        EXPECT_TRUE(pd->wait_for("r-conn: 0", 5s)) << "the old client is let go\n" << pd->console();
        EXPECT_TRUE(net::wait_closed(first.get(), 5000));
        if (c.message != "listen 0") {
            net::Fd next = net::tcp_connect(c.listens_after ? ports[1] : ports[0]);
            ASSERT_TRUE(next);
            EXPECT_TRUE(pd->wait_for_count("r-conn: 1", 2, 5s)) << pd->console();
        }
        EXPECT_TRUE(pd->running());
        EXPECT_EQ(pd->stop(), 0) << pd->console();
        expect_no_sanitizer_report(*pd);
    }
}

}  // namespace
