// lanout~ inside a real, headless Pd: it loads from the build, streams its
// inlets to a loopback peer, reports on its outlets, and survives the peer
// going away and its own patch closing while a connection is being made.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "full_queue.h"
#include "loopback.h"
#include "pd_process.h"

using namespace std::chrono_literals;

namespace {

// [sig~ 0.25] and [sig~ -0.5] into [lanout~ 2], which takes messages from
// [r ctl] and prints both outlets. Every value on its left outlet makes it
// "format float" again: the object must not hold its lock while it writes
// that outlet.
const char *const SENDER_PATCH =
    "#N canvas 0 0 600 400 12;\n"
    "#X obj 10 10 sig~ 0.25;\n"
    "#X obj 120 10 sig~ -0.5;\n"
    "#X obj 10 80 lanout~ 2;\n"
    "#X obj 240 10 r ctl;\n"
    "#X obj 10 120 print conn;\n"
    "#X obj 120 120 print info;\n"
    "#X obj 10 160 t b;\n"
    "#X msg 10 190 format float;\n"
    "#X connect 0 0 2 0;\n"
    "#X connect 1 0 2 1;\n"
    "#X connect 3 0 2 0;\n"
    "#X connect 2 0 4 0;\n"
    "#X connect 2 1 5 0;\n"
    "#X connect 2 0 6 0;\n"
    "#X connect 6 0 7 0;\n"
    "#X connect 7 0 2 0;\n";

std::vector<std::string> error_lines(const pdtest::PdProcess &pd)
{
    std::vector<std::string> bad;
    for (const std::string &l : pd.lines())
        if (l.find("error:") != std::string::npos || l.find("couldn't create") != std::string::npos)
            bad.push_back(l);
    return bad;
}

pdtest::PdOptions options(const pdtest::TempDir &dir)
{
    // The bitrate reported below is that of 44.1 kHz.
    return {.search_paths = {PLUGIN_DIR}, .patches = {dir.file("sender.pd")}, .extra_args = {"-r", "44100"}};
}

TEST(LanoutInPd, LoadsFromThePluginFolderWithoutErrors)
{
    pdtest::TempDir dir;
    dir.write("sender.pd",
              "#N canvas 0 0 400 300 12;\n"
              "#X obj 10 10 lanout~;\n"
              "#X obj 10 50 lanout~ 8 1;\n"
              "#X obj 10 90 lanout~ 32;\n"
              "#X obj 10 130 lanout~ -frame 128 4 1;\n");
    pdtest::PdProcess pd(options(dir));
    ASSERT_TRUE(pd.start()) << pd.console();
    EXPECT_EQ(pd.count("lanout~ v1.0alpha11, streams multichannel audio over TCP or UDP"), 1u)
        << pd.console();
    EXPECT_EQ(error_lines(pd), std::vector<std::string>{});
    EXPECT_EQ(pd.stop(), 0) << pd.console();
}

TEST(LanoutInPd, StreamsItsInletsReportsAndSurvivesThePeerGoingAway)
{
    pdtest::TempDir dir;
    dir.write("sender.pd", SENDER_PATCH);
    int port = 0;
    net::Fd listener = net::tcp_listener(&port);
    pdtest::PdProcess pd(options(dir));
    ASSERT_TRUE(pd.start()) << pd.console();

    ASSERT_TRUE(pd.send("ctl connect localhost " + std::to_string(port) + "; pd dsp 1;"));
    net::Fd peer = net::accept_one(listener.get(), 5000);
    ASSERT_TRUE(peer) << pd.console();
    ASSERT_TRUE(pd.wait_for("conn: 1", 5s)) << pd.console();
    EXPECT_TRUE(pd.wait_for("lanout~: format set to float", 5s)) << "stuck on its own lock";

    int32_t last = 0;
    for (int i = 0; i < 4; i++) {
        net::ReceivedFrame f;
        ASSERT_TRUE(net::read_frame(peer.get(), &f, 5000)) << pd.console();
        EXPECT_EQ(f.tag.format, 1);
        EXPECT_EQ(f.tag.channels, 2);
        EXPECT_EQ(f.tag.framesize, 8192);
        EXPECT_GE(f.tag.count, 1);
        if (last != 0) {
            EXPECT_EQ(f.tag.count, last + 1);
        }
        last = f.tag.count;
        int wrong = 0;
        for (int t = 0; t < 1024; t++)
            if (net::frame_sample(f, t, 0) != 0.25f || net::frame_sample(f, t, 1) != -0.5f) wrong++;
        EXPECT_EQ(wrong, 0) << "instants with other values in frame " << f.tag.count;
    }

    ASSERT_TRUE(pd.send("ctl bang;"));
    for (const char *line : {"info: format _float_", "info: channels 2", "info: framesize 8192",
                             "info: bitrate 2822.4", "info: ipaddr localhost", "info: frame 1024"})
        EXPECT_TRUE(pd.wait_for(line, 5s)) << line << "\n" << pd.console();

    // The peer resets the connection under the running stream.
    linger l{1, 0};
    setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    peer.reset();
    ASSERT_TRUE(pd.wait_for("conn: 0", 5s)) << pd.console();
    EXPECT_TRUE(pd.running());

    // The float connects again to the stored destination.
    ASSERT_TRUE(pd.send("ctl 1;"));
    peer = net::accept_one(listener.get(), 5000);
    ASSERT_TRUE(peer) << pd.console();
    net::ReceivedFrame f;
    EXPECT_TRUE(net::read_frame(peer.get(), &f, 5000));
    EXPECT_TRUE(pd.wait_for_count("conn: 1", 2, 5s)) << pd.console();

    // Only the host may send "dsp": typed in, it is refused.
    ASSERT_TRUE(pd.send("ctl dsp;"));
    EXPECT_TRUE(pd.wait_for("error: bad arguments for message 'dsp' to object 'lanout~'", 5s)) << pd.console();
    ASSERT_TRUE(pd.send("ctl bang;"));
    EXPECT_TRUE(pd.wait_for_count("info: ipaddr localhost", 2, 5s)) << pd.console();

    EXPECT_EQ(pd.stop(), 0) << pd.console();
    EXPECT_TRUE(net::wait_closed(peer.get(), 5000));
}

TEST(LanoutInPd, ClosingThePatchDuringAConnectLeavesTheWorkerToEndQuietly)
{
    pdtest::TempDir dir;
    dir.write("sender.pd", SENDER_PATCH);
    txtest::FullQueue q;
    ASSERT_TRUE(txtest::fill_queue(&q));
    pdtest::PdProcess pd(options(dir));
    ASSERT_TRUE(pd.start()) << pd.console();

    ASSERT_TRUE(pd.send("pd dsp 1; ctl connect localhost " + std::to_string(q.port) + ";"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(pd.send("ctl 1;"));
    ASSERT_TRUE(pd.wait_for("lanout~: already trying to connect", 5s)) << pd.console();
    ASSERT_TRUE(pd.send("pd-sender.pd menuclose 1;"));
    std::this_thread::sleep_for(200ms);

    // Room in the queue: the worker's connect goes through on its retry,
    // finds its object gone and closes the connection.
    net::Fd worker_peer = txtest::make_room_and_accept(&q, 10000);
    ASSERT_TRUE(worker_peer);
    EXPECT_TRUE(net::wait_closed(worker_peer.get(), 5000)) << pd.console();
    EXPECT_TRUE(pd.running());
    EXPECT_EQ(pd.count("lanout~: connected host"), 0u) << pd.console();
    EXPECT_EQ(error_lines(pd), std::vector<std::string>{});
    EXPECT_EQ(pd.stop(), 0) << pd.console();
}

}  // namespace
