// A peer cannot hurt the receiving Pd: floods of bad input keep its
// console to a few lines a second, a slow GUI keeps up with it so that a
// [metro] keeps ticking, intruders leave a healthy stream playing, and
// the allow list and the bound address refuse whom they should.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "peer_safety.h"

using namespace std::chrono_literals;

namespace {

using peers::Clock;
using peers::Seconds;

// What "a few lines a second" means here: the receiver's limiter lets one
// line of a kind through a second and five of all kinds together.
constexpr double FEW_PER_SECOND = 5;
constexpr double FLOOD_SECONDS = 5;

std::string dump(const std::vector<peers::Kind> &kinds)
{
    std::string s;
    for (const peers::Kind &k : kinds) s += std::to_string(k.count) + " x " + k.text + "\n";
    return s;
}

bool is_suppressed_count(const std::string &line)
{
    return line.find("were suppressed") != std::string::npos;
}

struct FloodCase {
    size_t flood;      // index in peers::floods()
    const char *seen;  // in a line that says what came
};

const FloodCase flood_cases[] = {
    {0, "lanin~: we lost"},
    {1, "lanin~: recv tag: "},
    {2, "(77)"},
    {3, "too many channels (8)"},
    {4, "kicking client"},
};

// Each flood in turn at a receiving Pd of its own: the flood is told (its
// first line as ever), and then no more than a line a second of each kind
// and a few a second in all, the counts of what was held back among them.
TEST(PeerSafety, FloodsKeepTheConsoleToAFewLinesASecond)
{
    for (const FloodCase &c : flood_cases) {
        const peers::Flood &flood = peers::floods()[c.flood];
        SCOPED_TRACE(flood.name);
        const peers::FloodResult r = peers::run_flood(flood, Seconds(FLOOD_SECONDS), PLUGIN_DIR);
        ASSERT_TRUE(r.ok) << r.failure;
        printf("%-40s %8.1f lines/s (%zu lines in %.1f s)\n", flood.name, r.per_second(), r.lines,
               r.seconds);
        const std::vector<peers::Kind> kinds = peers::kinds_of(r.seen);
        bool seen = false;
        for (const std::string &l : r.seen) seen = seen || l.find(c.seen) != std::string::npos;
        EXPECT_TRUE(seen) << "no line with \"" << c.seen << "\":\n" << dump(kinds);
        // Beyond the first of each kind and the counts of the held-back ones.
        size_t beyond = r.lines;
        for (const peers::Kind &k : kinds) {
            beyond -= is_suppressed_count(k.text) ? k.count : 1;
            EXPECT_LE(static_cast<double>(k.count), r.seconds + 2)
                << "more than one a second of\n" << k.text << "\nin\n" << dump(kinds);
        }
        EXPECT_LE(static_cast<double>(beyond), FEW_PER_SECOND * (r.seconds + 1)) << dump(kinds);
    }
}

// A Pd with a GUI that reads its console at 200 KB/s, flooded with bad
// datagrams: its [metro 10] ticks in every second of the flood, about as
// often as it should. The longest gap is printed, not asserted.
TEST(PeerSafety, ASlowGuiKeepsUpAndTheMetroTicksThroughADatagramFlood)
{
    const peers::MetroResult r = peers::run_metro_under_flood(PLUGIN_DIR, Seconds(10), Seconds(1), 200e3);
    ASSERT_TRUE(r.ok) << r.failure;
    printf("metro 10 under the flood: longest gap %.0f ms, %zu ticks in %.1f s, GUI read %zu bytes\n",
           r.longest_gap_ms, r.ticks_during, r.flood_seconds, r.gui_bytes);
    ASSERT_FALSE(r.per_second.empty());
    for (size_t s = 0; s < r.per_second.size(); s++)
        EXPECT_GT(r.per_second[s], 0u) << "no tick in second " << s << " of the flood";
    // Pd makes up for a late tick at once, so the count says little of
    // gaps; it does say that the metro ran through, not only at the ends.
    EXPECT_GE(static_cast<double>(r.ticks_during), r.flood_seconds * 100 / 2);
    EXPECT_FALSE(r.stopped_at_end);
}

struct IntruderCase {
    const char *name;
    peers::Intrusion how;
    Seconds hold;  // longer than a waiting client's time to prove itself
};

const IntruderCase intruder_cases[] = {
    {"an idle intruder", peers::Intrusion::idle_intruder, Seconds(5)},
    // At most: the burst ends once the receiver has closed them all.
    {"a burst of 1000 connections", peers::Intrusion::burst_of_1000, Seconds(20)},
};

// A Pd-to-Pd stream while someone else connects to its receiver: the
// stream plays on (no more than a few periods of silence, no underflows
// beyond a few), the sender stays connected, and the receiver closes
// the connections that never proved to be senders.
TEST(PeerSafety, IntrudersLeaveAHealthyStreamPlaying)
{
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    ASSERT_GE(lim.rlim_cur, 1100u) << "a burst of 1000 needs the descriptors";
    for (const IntruderCase &c : intruder_cases) {
        SCOPED_TRACE(c.name);
        const peers::StreamResult r = peers::run_stream_with_intruders(c.how, PLUGIN_DIR, c.hold, Seconds(2));
        ASSERT_TRUE(r.ok) << r.failure;
        printf("%s: silent %ld x 512 samples in %.1f s, underflows %ld -> %ld, sender %s\n", c.name,
               r.silent_periods, r.watched_seconds, r.underflows_before, r.underflows_after,
               r.sender_connected ? "connected" : "disconnected");
        EXPECT_TRUE(r.sender_connected) << r.sender_console;
        EXPECT_EQ(r.sender_drops, 0u) << r.sender_console;
        EXPECT_LE(r.silent_periods, 3) << r.receiver_console;
        EXPECT_LE(r.underflows_after - r.underflows_before, 3) << r.receiver_console;
        EXPECT_GT(r.packets_after, r.packets_before) << "the stream's ring restarted:\n" << r.receiver_console;
        EXPECT_EQ(r.receiver_new_connections, 0u) << r.receiver_console;
        if (c.how == peers::Intrusion::idle_intruder) {
            EXPECT_TRUE(r.intruder_closed) << r.receiver_console;
        } else {
            EXPECT_GT(r.burst_connected, 0u);
            EXPECT_EQ(r.burst_closed, r.burst_connected) << r.receiver_console;
        }
    }
}

// ---- who may send ----

// A connect to addr:port within 3 s: the socket, or an invalid one with
// *err set (ECONNREFUSED when nobody listens there).
net::Fd connect_to(const char *addr, int port, int *err)
{
    net::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    *err = 0;
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        *err = errno;
        return net::Fd();
    }
    pollfd p{fd.get(), POLLOUT, 0};
    if (poll(&p, 1, 3000) <= 0) {
        *err = ETIMEDOUT;
        return net::Fd();
    }
    socklen_t len = sizeof *err;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, err, &len);
    if (*err != 0) return net::Fd();
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

net::Fd udp_to(const char *addr, int port)
{
    net::Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return net::Fd();
    return fd;
}

// Short frames of two channels, as a sender makes them.
std::vector<unsigned char> frame(int32_t count)
{
    return net::make_frame(STREAM_FLOAT, peers::RX_CHANNELS, count,
                           std::vector<float>(64 * peers::RX_CHANNELS, 0.25f));
}

constexpr int FRAMES = 20;

// Sends FRAMES frames over TCP (false when the connection is closed
// before they are all out).
bool stream_tcp(int fd)
{
    for (int32_t count = 1; count <= FRAMES; count++)
        if (!net::send_all(fd, frame(count))) return false;
    return true;
}

// Sends FRAMES frames as datagrams (tag, then data), paced like a sender.
void stream_udp(int fd)
{
    for (int32_t count = 1; count <= FRAMES; count++) {
        const auto f = frame(count);
        send(fd, f.data(), 24, 0);
        send(fd, f.data() + 24, f.size() - 24, 0);
        std::this_thread::sleep_for(2ms);
    }
}

class WhoMaySend : public testing::Test {
protected:
    // A receiving Pd with `flags` in its box and `messages` sent to it.
    void start(bool udp_receiver, const std::string &flags, const std::string &messages,
               const std::string &wait_line)
    {
        udp = udp_receiver;
        const std::vector<int> tcp = pdtest::free_ports(2);  // the receiver's, the control port
        port = udp ? pdtest::free_port(true) : tcp[0];
        dir.write("r.pd", peers::receiver_patch(port, udp, flags));
        pd = peers::start_pd(dir, "r.pd", PLUGIN_DIR, tcp[1]);
        ASSERT_TRUE(pd) << "the receiving Pd did not start";
        pd->send("pd dsp 1;");
        ASSERT_TRUE(pd->wait_for("listening to port number " + std::to_string(port), 10s)) << pd->console();
        if (!messages.empty()) pd->send(messages);
        if (!wait_line.empty()) {
            ASSERT_TRUE(pd->wait_for(wait_line, 10s)) << pd->console();
        }
    }
    long packets() { return pdtest::lanin_packets(*pd, "r-in"); }
    // The count "print" gives of refused connections or dropped datagrams.
    long refused()
    {
        return peers::ask(*pd, "r-in print;", "from hosts not allowed",
                          "([0-9]+) (connections|datagrams) from hosts not allowed");
    }
    // A sender from 127.0.0.1 at `addr` is taken and played.
    void expect_accepted(const char *addr)
    {
        if (udp) {
            net::Fd fd = udp_to(addr, port);
            ASSERT_TRUE(fd);
            const auto end = Clock::now() + 10s;
            long got = 0;
            // UDP has no handshake: the first frames may come before the
            // receiver's list is in force, so they are sent until played.
            while ((got = packets()) < FRAMES / 2 && Clock::now() < end) stream_udp(fd.get());
            EXPECT_GE(got, FRAMES / 2) << pd->console();
            return;
        }
        const size_t before = pd->count("r-conn: 1");
        int err = 0;
        net::Fd fd = connect_to(addr, port, &err);
        ASSERT_TRUE(fd) << "connect to " << addr << ": " << strerror(err);
        EXPECT_TRUE(stream_tcp(fd.get()));
        EXPECT_TRUE(pd->wait_for_count("r-conn: 1", before + 1, 10s)) << pd->console();
        const auto end = Clock::now() + 10s;
        long got = 0;
        while ((got = packets()) < FRAMES && Clock::now() < end) std::this_thread::sleep_for(50ms);
        EXPECT_GE(got, FRAMES) << pd->console();
    }
    // A TCP sender from 127.0.0.1 is closed at accept with a line, and the
    // refusal counted; a UDP sender's datagrams are dropped and counted.
    void expect_refused_by_list()
    {
        const long refused_before = refused();
        const size_t lines_before = pd->count("not in the allow list");
        if (udp) {
            net::Fd fd = udp_to("127.0.0.1", port);
            ASSERT_TRUE(fd);
            stream_udp(fd.get());
            const auto end = Clock::now() + 10s;
            long n = refused_before;
            while ((n = refused()) < refused_before + 2 * FRAMES && Clock::now() < end)
                std::this_thread::sleep_for(50ms);
            EXPECT_EQ(n, refused_before + 2 * FRAMES) << "every datagram counted\n" << pd->console();
            EXPECT_EQ(packets(), 0) << pd->console();
        } else {
            const size_t conn_before = pd->count("r-conn: 1");
            int err = 0;
            net::Fd fd = connect_to("127.0.0.1", port, &err);
            ASSERT_TRUE(fd) << strerror(err);  // the kernel accepts; the receiver closes
            stream_tcp(fd.get());
            EXPECT_TRUE(net::wait_closed(fd.get(), 5000)) << pd->console();
            const auto end = Clock::now() + 10s;
            long n = refused_before;
            while ((n = refused()) < refused_before + 1 && Clock::now() < end)
                std::this_thread::sleep_for(50ms);
            EXPECT_EQ(n, refused_before + 1) << pd->console();
            EXPECT_EQ(pd->count("r-conn: 1"), conn_before) << pd->console();
        }
        EXPECT_TRUE(pd->wait_for_count("not in the allow list", lines_before + 1, 5s) || lines_before > 0)
            << pd->console();
    }
    // The receiver does not listen at `addr`: a TCP connect there is
    // refused; a socket of ours can have that address and port, and the
    // datagrams sent there come to it.
    void expect_nobody_at(const char *addr)
    {
        if (!udp) {
            int err = 0;
            net::Fd fd = connect_to(addr, port, &err);
            EXPECT_FALSE(fd);
            EXPECT_EQ(err, ECONNREFUSED) << strerror(err);
            return;
        }
        net::Fd ours(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr, &a.sin_addr);
        ASSERT_EQ(bind(ours.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0)
            << addr << " port " << port << " is taken: " << strerror(errno);
        net::Fd to = udp_to(addr, port);
        const auto f = frame(1);
        send(to.get(), f.data(), 24, 0);
        unsigned char buf[64];
        EXPECT_EQ(net::recv_datagram(ours.get(), buf, sizeof buf, 5000), 24);
    }
    pdtest::TempDir dir;
    std::unique_ptr<pdtest::PdProcess> pd;
    int port = 0;
    bool udp = false;
};

TEST_F(WhoMaySend, AnAllowListOfThisHostAcceptsItsSender)
{
    start(false, "", "r-in allow 127.0.0.1;", "only these hosts may send: 127.0.0.1");
    expect_accepted("127.0.0.1");
}

TEST_F(WhoMaySend, AnAllowListByNameAcceptsItsSender)
{
    start(false, "", "r-in allow localhost;", "allow: localhost is 127.0.0.1");
    expect_accepted("127.0.0.1");
}

TEST_F(WhoMaySend, AnAllowListOfAnotherHostRefusesAConnectionThenAllowAloneClearsIt)
{
    start(false, "", "r-in allow 10.255.255.1;", "only these hosts may send: 10.255.255.1");
    expect_refused_by_list();
    pd->send("r-in allow;");
    ASSERT_TRUE(pd->wait_for("lanin~: any host may send", 5s)) << pd->console();
    expect_accepted("127.0.0.1");
}

TEST_F(WhoMaySend, AnAllowListOfAnotherHostDropsAndCountsDatagrams)
{
    start(true, "", "r-in allow 10.255.255.1;", "only these hosts may send: 10.255.255.1");
    expect_refused_by_list();
    pd->send("r-in allow 10.255.255.1 127.0.0.1;");
    ASSERT_TRUE(pd->wait_for("only these hosts may send: 10.255.255.1 127.0.0.1", 5s)) << pd->console();
    expect_accepted("127.0.0.1");
}

TEST_F(WhoMaySend, BoundToLoopbackRefusesAnotherAddress)
{
    start(false, "-bind 127.0.0.1", "", "lanin~: listening on 127.0.0.1 only");
    expect_nobody_at("127.0.0.2");
    expect_accepted("127.0.0.1");
}

TEST_F(WhoMaySend, BindMovesTheListenerToOneAddress)
{
    start(false, "", "r-in bind 127.0.0.2;", "lanin~: listening on 127.0.0.2 only");
    expect_nobody_at("127.0.0.1");
    expect_accepted("127.0.0.2");
}

TEST_F(WhoMaySend, ADatagramReceiverBoundToOneAddressHearsNothingAtAnother)
{
    start(true, "-bind 127.0.0.1", "", "lanin~: listening on 127.0.0.1 only");
    expect_nobody_at("127.0.0.2");
    expect_accepted("127.0.0.1");
}

}  // namespace
