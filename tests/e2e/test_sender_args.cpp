// lanout~ in a real Pd as a user meets it: creation arguments that are
// clamped or name UDP, a "connect" port out of range, and a receiver that
// goes away while the stream runs, each said on the sender's console.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "pd_process.h"
#include "stream_demo.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *RATE = "48000";

std::unique_ptr<pdtest::PdProcess> start_pd(const pdtest::TempDir &dir, const std::string &patch)
{
    auto pd = std::make_unique<pdtest::PdProcess>(pdtest::PdOptions{
        .search_paths = {PLUGIN_DIR}, .patches = {dir.file(patch)}, .extra_args = {"-r", RATE}});
    if (!pd->start()) {
        ADD_FAILURE() << patch << " did not start: " << pd->console();
        return nullptr;
    }
    return pd;
}

// [osc~] into every inlet of [lanout~ args], messages from [r name], the
// left outlet printed as "name-conn".
int add_sender(demo::PatchText &p, const std::string &args, int inlets, const std::string &name)
{
    const int osc = p.obj("osc~ 440");
    const int out = p.obj("lanout~ " + args);
    const int conn = p.obj("print " + name + "-conn");
    const int r = p.obj("r " + name);
    for (int i = 0; i < inlets; i++) p.connect(osc, 0, out, i);
    p.connect(out, 0, conn, 0);
    p.connect(r, 0, out, 0);
    return out;
}

// Creation: clamped channel counts are said, both the flags and the word
// udp send datagrams, and a word where a number goes fails with the form.
TEST(SenderArgs, CreationArgumentsAreSaidAndTheUdpFormsSendDatagrams)
{
    pdtest::TempDir dir;
    demo::PatchText p;
    add_sender(p, "40", 1, "wide");
    add_sender(p, "-5", 1, "none");
    add_sender(p, "-u -frame 256 2", 2, "flag");
    add_sender(p, "2 udp", 2, "word");
    p.obj("lanout~ 2 tcp");
    dir.write("s.pd", p.str());
    auto pd = start_pd(dir, "s.pd");
    ASSERT_TRUE(pd);
    for (const char *line :
         {"lanout~: warning: channels 40 out of range (1 to 32): clamped to 32",
          "lanout~: warning: channels -5 out of range (1 to 32): clamped to 1",
          "error: lanout~: bad creation argument 'tcp' (channels and udp are numbers)",
          "error: lanout~: the arguments are [lanout~ -u -frame N channels udp]: the flags first, "
          "then channels 1 to 32, then 1 or udp to send over UDP"}) {
        EXPECT_EQ(pd->count(line), 1u) << line << "\n" << pd->console();
    }
    EXPECT_EQ(pd->count("couldn't create"), 1u) << pd->console();  // only [lanout~ 2 tcp]

    struct Case {
        const char *name;
        int data;  // bytes of a frame's data datagram
    };
    ASSERT_TRUE(pd->send("pd dsp 1;"));
    for (const Case &c : {Case{"flag", 256 * 2 * 4}, Case{"word", 1024 * 2 * 4}}) {
        SCOPED_TRACE(c.name);
        int port = 0;
        net::Fd udp = net::udp_bound(&port);
        ASSERT_TRUE(pd->send(std::string(c.name) + " connect localhost " + std::to_string(port) + ";"));
        ASSERT_TRUE(pd->wait_for(std::string(c.name) + "-conn: 1", 10s)) << pd->console();
        std::vector<unsigned char> buf(70000);
        ssize_t n = 0;
        // The first datagram may be either half of a frame: find a tag.
        for (int i = 0; i < 4 && n != 24; i++) n = net::recv_datagram(udp.get(), buf.data(), buf.size(), 5000);
        ASSERT_EQ(n, 24);
        EXPECT_EQ(net::recv_datagram(udp.get(), buf.data(), buf.size(), 5000), c.data);
        ASSERT_TRUE(pd->send(std::string(c.name) + " disconnect;"));
    }
    EXPECT_EQ(pd->stop(), 0) << pd->console();
}

// "connect" with a port past 65535 is refused, not wrapped to its low 16
// bits (where this listener would take it): nothing connects; a port in
// range then does.
TEST(SenderArgs, AConnectPortOutOfRangeIsRefusedAndNothingConnects)
{
    int port = 0;
    net::Fd listener = net::tcp_listener(&port);
    pdtest::TempDir dir;
    demo::PatchText p;
    add_sender(p, "2", 2, "out");
    dir.write("s.pd", p.str());
    auto pd = start_pd(dir, "s.pd");
    ASSERT_TRUE(pd);
    ASSERT_TRUE(pd->send("pd dsp 1;"));
    const std::string wrapped = std::to_string(port + 65536);
    ASSERT_TRUE(pd->send("out connect localhost " + wrapped + ";"));
    ASSERT_TRUE(pd->wait_for("error: lanout~: connect refused: port " + wrapped +
                                 " is not a port from 1 to 65535",
                             10s))
        << pd->console();
    EXPECT_FALSE(net::accept_one(listener.get(), 500)) << "the refused port was connected";
    ASSERT_TRUE(pd->send("out connect localhost " + std::to_string(port) + ";"));
    EXPECT_TRUE(net::accept_one(listener.get(), 10000));
    EXPECT_TRUE(pd->wait_for("out-conn: 1", 10s)) << pd->console();
    EXPECT_EQ(pd->count("lanout~: connected host localhost on port " + wrapped), 0u);
    EXPECT_EQ(pd->stop(), 0) << pd->console();
}

// A real [lanin~] that goes away while it receives, killed or its patch
// closed: the sender says which receiver went away, and its outlet gives 0.
TEST(SenderArgs, AReceiverThatGoesAwayMidStreamIsSaidOnTheSendersConsole)
{
    enum How { killed, closed };
    for (How how : {killed, closed}) {
        SCOPED_TRACE(how == killed ? "receiver killed" : "receiver patch closed");
        const int port = pdtest::free_port();
        pdtest::TempDir dir;
        demo::PatchText r;
        const int in = r.obj("lanin~ " + std::to_string(port) + " 2");
        const int conn = r.obj("print r-conn");
        const int ctl = r.obj("r r-in");
        r.connect(in, 2, conn, 0);
        r.connect(ctl, 0, in, 0);
        dir.write("r.pd", r.str());
        demo::PatchText s;
        add_sender(s, "2", 2, "out");
        dir.write("s.pd", s.str());

        auto receiver = start_pd(dir, "r.pd");
        auto sender = start_pd(dir, "s.pd");
        ASSERT_TRUE(receiver && sender);
        ASSERT_TRUE(receiver->send("pd dsp 1;"));
        ASSERT_TRUE(sender->send("pd dsp 1; out connect localhost " + std::to_string(port) + ";"));
        ASSERT_TRUE(sender->wait_for("out-conn: 1", 10s)) << sender->console();
        ASSERT_TRUE(receiver->wait_for("r-conn: 1", 10s)) << receiver->console();
        // Streaming: the receiver has taken frames in.
        const auto until = std::chrono::steady_clock::now() + 20s;
        long got = 0;
        while ((got = pdtest::lanin_packets(*receiver, "r-in")) <= 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(100ms);
        ASSERT_GT(got, 0) << receiver->console();

        if (how == killed) {
            receiver->kill_now();
        } else {
            ASSERT_TRUE(receiver->send("pd-r.pd menuclose 0;"));
        }
        const std::string line = "lanout~: the receiver at localhost port " + std::to_string(port) +
                                 " went away";
        EXPECT_TRUE(sender->wait_for(line, 20s)) << sender->console();
        EXPECT_TRUE(sender->wait_for("out-conn: 0", 20s)) << sender->console();
        EXPECT_EQ(sender->count(line), 1u) << sender->console();
        EXPECT_TRUE(sender->running());
        EXPECT_EQ(sender->stop(), 0) << sender->console();
        receiver->stop();
    }
}

}  // namespace
