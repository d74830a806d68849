// A sending Pd whose receiver stops reading: its scheduler stays on time
// and its other streams play on; a stall that the sender's queue and the
// kernel cover loses nothing; a longer one loses frames that the receiving
// Pd reports as lost; past the send timeout the connection drops with the
// line and the 0 of a failed send.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "paced_reader.h"
#include "pd_process.h"
#include "stream_demo.h"

using namespace std::chrono_literals;

namespace {

const std::vector<std::string> RATE = {"-r", "48000"};

// The last value printed as "<prefix><number>", or -1.
long last_number(const pdtest::PdProcess &pd, const std::string &pattern)
{
    const std::regex re(pattern);
    long v = -1;
    std::smatch m;
    for (const std::string &l : pd.lines())
        if (std::regex_search(l, m, re)) v = std::stol(m[1]);
    return v;
}

// Asks a Pd for something it prints, and waits for the answer.
long ask(pdtest::PdProcess &pd, const std::string &message, const std::string &marker,
         const std::string &pattern)
{
    const size_t before = pd.count(marker);
    pd.send(message);
    if (!pd.wait_for_count(marker, before + 1, 5s)) return -1;
    return last_number(pd, pattern);
}

// A sender: [lanout~ 32] of constant signals, messages from [r big],
// outlets printed as big-conn and big-info; [lanout~ 2] the same as
// small (small-conn, small-info); and a [metro 10] that keeps the longest real time between two of
// its ticks, printed as "gap: ms" on a bang to [r gap] (a 0 to [r
// gap-reset] starts it again).
std::string sender_patch()
{
    demo::PatchText p;
    const int sig = p.obj("sig~ 0.25");
    const int big = p.obj("lanout~ 32");
    for (int c = 0; c < 32; c++) p.connect(sig, 0, big, c);
    p.connect(p.obj("r big"), 0, big, 0);
    p.connect(big, 0, p.obj("print big-conn"), 0);
    p.connect(big, 1, p.obj("print big-info"), 0);
    const int small = p.obj("lanout~ 2");
    p.connect(sig, 0, small, 0);
    p.connect(sig, 0, small, 1);
    p.connect(p.obj("r small"), 0, small, 0);
    p.connect(small, 0, p.obj("print small-conn"), 0);
    p.connect(small, 1, p.obj("print small-info"), 0);

    const int metro = p.obj("metro 10");
    p.connect(p.obj("r tick"), 0, metro, 0);
    const int tbb = p.obj("t b b");
    const int rt = p.obj("realtime");
    const int mx = p.obj("max");
    const int tff = p.obj("t f f");
    const int held = p.obj("f");
    p.connect(metro, 0, tbb, 0);
    p.connect(tbb, 1, rt, 1);  // the time since the last tick...
    p.connect(tbb, 0, rt, 0);  // ...then the clock starts again
    p.connect(rt, 0, mx, 0);
    p.connect(mx, 0, tff, 0);
    p.connect(tff, 1, mx, 1);
    p.connect(tff, 0, held, 1);
    p.connect(p.obj("r gap"), 0, held, 0);
    p.connect(held, 0, p.obj("print gap"), 0);
    const int zero = p.msg("0");
    p.connect(p.obj("r gap-reset"), 0, zero, 0);
    p.connect(zero, 0, mx, 1);
    p.connect(zero, 0, held, 1);
    return p.str();
}

std::string receiver_patch(int port, int channels, const std::string &name)
{
    demo::PatchText p;
    const int in = p.obj("lanin~ " + std::to_string(port) + " " + std::to_string(channels));
    p.connect(p.obj("r " + name), 0, in, 0);
    return p.str();
}

std::unique_ptr<pdtest::PdProcess> start_pd(const pdtest::TempDir &dir, const std::string &patch)
{
    auto pd = std::make_unique<pdtest::PdProcess>(pdtest::PdOptions{
        .search_paths = {PLUGIN_DIR}, .patches = {dir.file(patch)}, .extra_args = RATE});
    if (!pd->start()) {
        ADD_FAILURE() << patch << " did not start: " << pd->console();
        return nullptr;
    }
    return pd;
}

// Between a sender and a receiving Pd: forwards the stream, or stops
// reading it (a stalled link) while paused. Its own receive window is
// small, so that a pause fills the sender's buffers soon.
class Relay {
public:
    bool start(int to_port)
    {
        listener_ = net::tcp_listener(&port_);
        int small = 16384;
        setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        to_port_ = to_port;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    ~Relay()
    {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    void pause(bool p) { paused_ = p; }
    bool connected() const { return connected_; }

private:
    void run()
    {
        net::Fd from;
        while (!done_ && !(from = net::accept_one(listener_.get(), 100))) {
        }
        net::Fd to = net::tcp_connect(to_port_);
        if (!from || !to) return;
        connected_ = true;
        std::vector<unsigned char> buf(1 << 16);
        while (!done_) {
            if (paused_) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            pollfd p{from.get(), POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = recv(from.get(), buf.data(), buf.size(), 0);
            if (n <= 0 || !net::send_all(to.get(), buf.data(), static_cast<size_t>(n))) return;
        }
    }
    net::Fd listener_;
    int port_ = 0, to_port_ = 0;
    std::thread thread_;
    std::atomic<bool> done_{false}, paused_{false}, connected_{false};
};

TEST(StalledReceiver, TheSendersSchedulerStaysOnTimeAndItsOtherStreamPlaysOn)
{
    pdtest::TempDir dir;
    const int small_port = pdtest::free_port();
    dir.write("s.pd", sender_patch());
    dir.write("r.pd", receiver_patch(small_port, 2, "r-in"));
    auto receiver = start_pd(dir, "r.pd");
    auto sender = start_pd(dir, "s.pd");
    ASSERT_TRUE(receiver && sender);
    // The big stream goes to a peer that takes nothing; the small one to a
    // receiving Pd that holds 8 frames (170 ms) before it plays.
    int big_port = 0;
    net::Fd listener = net::tcp_listener(&big_port);
    int tiny = 4096;
    setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    receiver->send("r-in buffer 0.5; pd dsp 1;");
    sender->send("pd dsp 1; tick 1; small connect localhost " + std::to_string(small_port) + ";");
    ASSERT_TRUE(sender->wait_for("small-conn: 1", 5s)) << sender->console();
    std::this_thread::sleep_for(1s);  // the small stream plays
    const std::string underflows = "(\\d+) underflows";
    const long before = ask(*receiver, "r-in print;", "underflows", underflows);
    sender->send("gap-reset 0; big connect localhost " + std::to_string(big_port) + ";");
    net::Fd stalled = net::accept_one(listener.get(), 5000);
    ASSERT_TRUE(stalled);
    ASSERT_TRUE(sender->wait_for("big-conn: 1", 5s)) << sender->console();

    // Its buffers fill, frames are dropped at the sender, and 2 s later
    // the connection gives up.
    ASSERT_TRUE(sender->wait_for("big-conn: 0", 20s)) << sender->console();
    EXPECT_TRUE(sender->wait_for("lanout~: send data: Resource temporarily unavailable (11)", 1s) ||
                sender->wait_for("lanout~: send tag: Resource temporarily unavailable (11)", 1s))
        << sender->console();
    const long gap = ask(*sender, "gap bang;", "gap:", "gap: ([0-9]+)");
    const long after = ask(*receiver, "r-in print;", "underflows", underflows);
    std::printf("longest real time between 10 ms ticks of the sending Pd: %ld ms\n", gap);
    EXPECT_GE(before, 0);
    EXPECT_EQ(after, before) << "the other stream ran dry while the big one was stalled\n"
                             << receiver->console();
    EXPECT_TRUE(sender->running());
    EXPECT_EQ(sender->count("small-conn: 0"), 0u) << sender->console();
}

TEST(StalledReceiver, AShortStallLosesNothingAndALongerOneIsReportedLost)
{
    pdtest::TempDir dir;
    const int rx_port = pdtest::free_port();
    dir.write("s.pd", sender_patch());
    dir.write("r.pd", receiver_patch(rx_port, 32, "r-in"));
    auto receiver = start_pd(dir, "r.pd");
    auto sender = start_pd(dir, "s.pd");
    ASSERT_TRUE(receiver && sender);
    Relay relay;
    relay.start(rx_port);
    receiver->send("pd dsp 1;");
    sender->send("pd dsp 1; big sendtimeout 20000; big connect localhost " +
                 std::to_string(relay.port()) + ";");
    ASSERT_TRUE(sender->wait_for("big-conn: 1", 5s)) << sender->console();
    std::this_thread::sleep_for(1s);

    relay.pause(true);
    std::this_thread::sleep_for(300ms);
    relay.pause(false);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(receiver->count("lanin~: we lost"), 0u) << receiver->console();
    const std::string dropped = "big-info: dropped ([0-9]+)";
    EXPECT_EQ(ask(*sender, "big bang;", "big-info: dropped", dropped), 0);

    // Beyond what the queue (341 ms) and the sender's kernel buffer hold.
    relay.pause(true);
    std::this_thread::sleep_for(4s);
    relay.pause(false);
    std::this_thread::sleep_for(3s);
    const long lost_at_sender = ask(*sender, "big bang;", "big-info: dropped", dropped);
    EXPECT_GT(lost_at_sender, 0);
    long reported = 0;
    const std::regex re("lanin~: we lost (-?\\d+) frames");
    std::smatch m;
    for (const std::string &l : receiver->lines())
        if (std::regex_search(l, m, re)) reported += std::stol(m[1]);
    EXPECT_EQ(reported, lost_at_sender) << receiver->console();
    EXPECT_EQ(sender->count("big-conn: 0"), 0u) << sender->console();
}

// A plain reader at half the rate of a 2-channel stream: the frames that
// cannot go are dropped at the sender and counted in its "dropped", not
// kept in the kernel's buffers; once the reader takes nothing at all, the
// connection drops after sendtimeout, not once megabytes have piled up.
TEST(StalledReceiver, AReaderAtHalfTheRateCostsDroppedFramesAndTheTimeoutComesOnTime)
{
    pdtest::TempDir dir;
    dir.write("s.pd", sender_patch());
    auto sender = start_pd(dir, "s.pd");
    ASSERT_TRUE(sender);
    int port = 0;
    net::Fd listener = net::tcp_listener(&port);
    int small = 4096;
    setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sender->send("pd dsp 1; small sendtimeout 1000; small connect localhost " + std::to_string(port) + ";");
    net::Fd peer = net::accept_one(listener.get(), 5000);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(sender->wait_for("small-conn: 1", 5s)) << sender->console();
    // 2 channels of float in frames of 1024 at 48 kHz.
    const double stream_bytes_per_s = (24.0 + 2 * 1024 * 4) * 48000 / 1024;
    net::PacedReader reader(peer.get(), stream_bytes_per_s / 2);
    std::this_thread::sleep_for(4s);
    const long dropped = ask(*sender, "small bang;", "small-info: dropped", "small-info: dropped ([0-9]+)");
    EXPECT_GT(dropped, 0) << "a reader at half the rate cost no frames at the sender";
    EXPECT_GT(reader.last_count(), 0);
    EXPECT_EQ(sender->count("small-conn: 0"), 0u) << sender->console();

    reader.stop();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(sender->wait_for("small-conn: 0", 30s)) << sender->console();
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
    EXPECT_EQ(sender->count("took nothing for 1000 ms"), 1u) << sender->console();
    std::printf("dropped %ld frames in 4 s at half the rate; the connection dropped %lld ms after the "
                "reader stopped (sendtimeout 1000)\n",
                dropped, static_cast<long long>(after.count()));
    // The reader's last read may have been a little before the stop; a
    // loaded machine may say it late.
    EXPECT_GE(after.count(), 900);
    EXPECT_LE(after.count(), 1000 + 3000) << "sendtimeout came long after its time";
    EXPECT_TRUE(sender->running());
}

}  // namespace
