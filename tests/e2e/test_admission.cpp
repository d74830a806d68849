// A flood of idle connections from another address while a sender with
// "reconnect 1" is kicked: the sender, which sends its first tag some
// milliseconds after it connects, must win its way back through the
// waiting clients and play again. The test prints how long it took.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pd_process.h"
#include "peer_safety.h"

using namespace std::chrono_literals;
using peers::Clock;

namespace {

constexpr const char *FLOOD_FROM = "127.0.0.2";
constexpr auto BACK_WITHIN = 5s;

// Idle TCP connections to 127.0.0.1:port from FLOOD_FROM, `per_second` of
// them, each held until the receiver closes it (or, past HELD of them,
// the oldest is let go), until stop().
class IdleFlood {
public:
    IdleFlood(int port, int per_second) : port_(port), rate_(per_second), thread_([this] { run(); }) {}
    ~IdleFlood() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    long made() const { return made_.load(); }
    long failed() const { return failed_.load(); }

private:
    static constexpr size_t HELD = 2000;

    int connect_one() const
    {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        // The port is chosen at connect, as for any client, not held from
        // the bind on for a port another test may want.
        const int on = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, FLOOD_FROM, &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) < 0 ||
            (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0 && errno != EINPROGRESS)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Closes the connections the receiver has closed.
    void sweep()
    {
        std::vector<pollfd> p;
        p.reserve(open_.size());
        for (int fd : open_) p.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
        if (poll(p.data(), p.size(), 0) <= 0) return;
        std::deque<int> left;
        for (const pollfd &q : p) {
            if (q.revents != 0)
                close(q.fd);
            else
                left.push_back(q.fd);
        }
        open_.swap(left);
    }
    void run()
    {
        const auto start = Clock::now();
        auto swept = start;
        while (!stop_) {
            const double due = std::chrono::duration<double>(Clock::now() - start).count() * rate_;
            while (made_ + failed_ < static_cast<long>(due) && !stop_) {
                const int fd = connect_one();
                if (fd < 0) {
                    failed_++;
                    continue;
                }
                made_++;
                open_.push_back(fd);
                if (open_.size() > HELD) {
                    close(open_.front());
                    open_.pop_front();
                }
            }
            if (Clock::now() - swept >= 10ms) {
                sweep();
                swept = Clock::now();
            }
            std::this_thread::sleep_for(1ms);
        }
        for (int fd : open_) close(fd);
        open_.clear();
    }

    const int port_;
    const int rate_;
    std::atomic<bool> stop_{false};
    std::atomic<long> made_{0}, failed_{0};
    std::deque<int> open_;
    std::thread thread_;
};

class Admission : public testing::TestWithParam<int> {
protected:
    // Whether the receiver has taken in more than `least` frames since its
    // stream last started, asked until `until`.
    static bool receives(pdtest::PdProcess &receiver, long least, Clock::time_point until)
    {
        while (Clock::now() < until) {
            if (pdtest::lanin_packets(receiver, "r-in") > least) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    pdtest::TempDir dir;
};

TEST_P(Admission, AKickedSenderPlaysAgainThroughAFloodOfIdleConnections)
{
    const int per_second = GetParam();
    const std::vector<int> ports = pdtest::free_ports(3);  // the stream's, and the two Pds' control
    dir.write("r.pd", peers::receiver_patch(ports[0], false));
    dir.write("s.pd", peers::stream_sender_patch("-reconnect"));
    auto receiver = peers::start_pd(dir, "r.pd", PLUGIN_DIR, ports[1]);
    auto sender = peers::start_pd(dir, "s.pd", PLUGIN_DIR, ports[2]);
    ASSERT_TRUE(receiver && sender);
    receiver->send("pd dsp 1;");
    sender->send("pd dsp 1;");
    sender->send("s-out connect localhost " + std::to_string(ports[0]) + ";");
    ASSERT_TRUE(sender->wait_for("s-conn: 1", 10s)) << sender->console();
    ASSERT_TRUE(receives(*receiver, 5, Clock::now() + 10s)) << receiver->console();

    IdleFlood flood(ports[0], per_second);
    std::this_thread::sleep_for(500ms);  // the waiting slots are full of it
    const size_t kicked = receiver->count("r-conn: 0");
    const auto kick = Clock::now();
    receiver->send("r-in kick;");
    ASSERT_TRUE(receiver->wait_for_count("r-conn: 0", kicked + 1, 5s)) << receiver->console();
    ASSERT_TRUE(sender->wait_for("lanout~: reconnecting to localhost", 5s)) << sender->console();
    const bool back = receives(*receiver, 3, kick + BACK_WITHIN);
    const double seconds = std::chrono::duration<double>(Clock::now() - kick).count();
    flood.stop();
    std::printf("[ figures  ] %d idle connections a second from %s: %s %.2f s after the kick "
                "(%ld connections made, %ld failed)\n",
                per_second, FLOOD_FROM, back ? "playing again" : "still out", seconds, flood.made(),
                flood.failed());
    EXPECT_GT(flood.made(), per_second / 4) << "the flood ran";
    EXPECT_TRUE(back) << "not playing " << std::chrono::seconds(BACK_WITHIN).count()
                      << " s after the kick\n"
                      << sender->console();
    EXPECT_TRUE(receiver->running() && sender->running());
}

INSTANTIATE_TEST_SUITE_P(PerSecond, Admission, testing::Values(300, 1000, 3000),
                         [](const testing::TestParamInfo<int> &info) { return std::to_string(info.param); });

}  // namespace
