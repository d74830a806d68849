// lanin~ against hostile peers on real loopback sockets. Every case ends
// with the console line a user should see, with the object quiet once the
// input stops (no more lines or outlet messages, and the host is not woken
// again and again by the object's news), with the object playing the next
// good peer's stream, and, once the object is gone, with every descriptor
// it had closed by the network thread.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <random>
#include <thread>

#include "receiver_test.h"

namespace rxtest {
namespace {

using namespace std::chrono_literals;
class Hostile : public ReceiverTest {
public:
    using ReceiverTest::feed;

protected:
    // Open descriptors with no receiver, once what the receivers' threads
    // keep for the life of the process is there: a first receiver has come
    // and gone, and the count has stopped changing.
    int descriptors_without_receivers();
};


bool has_line(const std::vector<Line> &lines, const std::string &part)
{
    for (const Line &l : lines)
        if (l.text.find(part) != std::string::npos) return true;
    return false;
}

std::string dump(const std::vector<Line> &lines)
{
    std::string s;
    for (const Line &l : lines) s += (l.kind == Line::error ? "error: " : "") + l.text + "\n";
    return s;
}

t_streamtag tag_of(int format, int channels, int32_t count, int32_t framesize)
{
    return net::make_tag(format, channels, count, framesize);
}

// Open descriptors of this process (the listing's own included, which is
// the same each time).
int open_descriptors()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (const dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// What the open descriptors are, for a failure message.
std::string descriptor_list()
{
    std::string s;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return s;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = "";
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) target[n] = '\0';
        s += std::string(e->d_name) + " -> " + target + "\n";
    }
    closedir(d);
    return s;
}

// The network thread closes the sockets of a destroyed object by itself,
// so the count comes back some time after the object is gone.
void expect_descriptors_back_to(int before)
{
    int now = open_descriptors();
    host::pump_until([&] { return (now = open_descriptors()) <= before; }, 5000);
    EXPECT_LE(now, before) << "descriptors left behind; open now:\n" << descriptor_list();
}

int Hostile::descriptors_without_receivers()
{
    static bool warmed = false;
    if (!warmed) {
        warmed = true;
        t_object *first = make(2, false);
        if (first) destroy(first);
        host::take_console();
        take_outlets();
    }
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + 5s;
    int count = open_descriptors();
    auto since = clock::now();
    while (clock::now() < end && clock::now() - since < 300ms) {
        host::pump(20);
        const int now = open_descriptors();
        if (now != count) {
            count = now;
            since = clock::now();
        }
    }
    return count;
}

// Pumps until neither console lines nor outlet messages have come for a
// while (the news of the last input has all been told); the lines go to
// *lines. False when they keep coming.
bool settle(std::vector<Line> *lines)
{
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + 10s;
    auto last = clock::now();
    while (clock::now() < end) {
        host::pump(20);
        std::vector<Line> got = host::take_console();
        const bool outlets = !take_outlets().empty();
        if (!got.empty() || outlets) last = clock::now();
        lines->insert(lines->end(), got.begin(), got.end());
        if (clock::now() - last >= 300ms) return true;
    }
    return false;
}

void abort_connection(net::Fd &fd)
{
    const linger hard{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    fd.reset();
}

// The common end of every case: quiet, and the next good peer plays.
void expect_quiet_then_plays(ReceiverTest *t, t_object *obj, int port, bool udp)
{
    t_lanin_tilde *x = rec(obj);
    const int rounds = host::pump_rounds(400);
    EXPECT_LT(rounds, 60) << "the host kept being woken after the input stopped";
    const std::vector<Line> late = host::take_console();
    EXPECT_TRUE(late.empty()) << "lines after the input stopped:\n" << dump(late);
    EXPECT_TRUE(take_outlets().empty()) << "outlet messages after the input stopped";

    net::Fd good;
    if (udp) {
        good = net::udp_connected(port);
    } else {
        good = net::tcp_connect(port);
        ASSERT_TRUE(good);
        const uint32_t before = x->client;
        ASSERT_TRUE(host::pump_until([&] { return x->client != 0 && x->client != before; }, 3000));
        host::take_console();  // "new connection" where the hostile one still holds on
    }
    host::send(obj, "reset");
    const std::vector<float> samples = ramp(2, 0);
    for (int32_t count = 1; count <= 3; count++)
        ASSERT_TRUE(Hostile::feed(obj, good.get(), net::make_frame(STREAM_FLOAT, 2, count, samples)))
            << "frame " << count << " of the good peer";
    ASSERT_TRUE(host::dsp(obj, 64, 48000));
    ASSERT_TRUE(host::perform(obj));
    EXPECT_EQ(host::out(obj, 0)[0], samples[0]);
    EXPECT_EQ(host::out(obj, 1)[63], samples[63 * 2 + 1]);
    const std::vector<Line> after = host::take_console();
    EXPECT_TRUE(after.empty()) << dump(after);
    (void)t;
}

struct StreamCase {
    const char *name;
    bool udp;
    // Does the hostile thing through fd (a connected client, or a UDP
    // socket connected to the object's port).
    void (*act)(net::Fd &fd, t_lanin_tilde *x);
    const char *line;  // part of a console line the user must see; "" for none
};

void send_pumped(net::Fd &fd, const std::vector<unsigned char> &bytes)
{
    net::send_all(fd.get(), bytes);
    host::pump_until([] { return false; }, 50);
}

const StreamCase stream_cases[] = {
    {"garbage bytes", false,
     [](net::Fd &fd, t_lanin_tilde *) {
         std::mt19937 rng(7);
         std::vector<unsigned char> junk(20000);
         for (auto &b : junk) b = static_cast<unsigned char>(rng());
         send_pumped(fd, junk);
     },
     "lanin~: incoming"},
    {"a trickle of one byte per 10 ms", false,
     [](net::Fd &fd, t_lanin_tilde *x) {
         const auto frame = net::make_frame(STREAM_16BIT, 2, 1, ramp(2, -1));
         for (size_t i = 0; i < 60; i++) {
             net::send_all(fd.get(), &frame[i], 1);
             host::pump(10);
         }
         net::send_all(fd.get(), frame.data() + 60, frame.size() - 60);
         EXPECT_TRUE(host::pump_until([&] { return x->playout->frames_received() == 1; }, 3000));
     },
     ""},
    {"too many channels", false,
     [](net::Fd &fd, t_lanin_tilde *) { send_pumped(fd, net::tag_bytes(tag_of(1, 3, 1, 12288))); },
     "lanin~: incoming stream has too many channels (3), kicking client"},
    {"negative channels", false,
     [](net::Fd &fd, t_lanin_tilde *) { send_pumped(fd, net::tag_bytes(tag_of(1, -100, 1, 0))); },
     "lanin~: incoming stream has a bad channel count (-100)"},
    {"negative frame size", false,
     [](net::Fd &fd, t_lanin_tilde *) { send_pumped(fd, net::tag_bytes(tag_of(1, 2, 1, -8))); },
     "lanin~: incoming frame size -8 does not fit"},
    {"frame size beyond the slot", false,
     [](net::Fd &fd, t_lanin_tilde *) { send_pumped(fd, net::tag_bytes(tag_of(1, 2, 1, INT_MAX))); },
     "does not fit"},
    {"AAC frame", false,
     [](net::Fd &fd, t_lanin_tilde *) {
         send_pumped(fd, raw_frame(tag_of(STREAM_AAC, 1, 1, 100), pattern(100, 1)));
     },
     "lanin~: don't know how to decode AAC format"},
    {"count at the edges of its range", false,
     [](net::Fd &fd, t_lanin_tilde *x) {
         for (int32_t count : {INT_MAX, INT_MIN, -1})
             ASSERT_TRUE(Hostile::feed(
                 reinterpret_cast<t_object *>(x), fd.get(),
                 net::make_frame(STREAM_8BIT, 1, count, std::vector<float>(FRAME_SAMPLES, 0.5f))));
     },
     "lanin~: we lost"},
    {"end of stream inside a tag", false,
     [](net::Fd &fd, t_lanin_tilde *) {
         const auto tag = net::tag_bytes(tag_of(1, 2, 1, 8192));
         net::send_all(fd.get(), tag.data(), 10);
         fd.reset();
     },
     "lanin~: EOF on socket"},
    {"end of stream inside a frame", false,
     [](net::Fd &fd, t_lanin_tilde *) {
         auto frame = net::make_frame(STREAM_FLOAT, 2, 1, ramp(2, 0));
         frame.resize(3000);
         net::send_all(fd.get(), frame);
         host::pump_until([] { return false; }, 30);
         fd.reset();
     },
     "lanin~: EOF on socket"},
    {"reset inside a tag", false,
     [](net::Fd &fd, t_lanin_tilde *) {
         const auto tag = net::tag_bytes(tag_of(1, 2, 1, 8192));
         net::send_all(fd.get(), tag.data(), 5);
         host::pump_until([] { return false; }, 30);
         abort_connection(fd);
     },
     "lanin~: connection reset on socket"},
    {"reset inside a frame", false,
     [](net::Fd &fd, t_lanin_tilde *) {
         auto frame = net::make_frame(STREAM_FLOAT, 2, 1, ramp(2, 0));
         frame.resize(5000);
         net::send_all(fd.get(), frame);
         host::pump_until([] { return false; }, 30);
         abort_connection(fd);
     },
     "lanin~: connection reset on socket"},
    {"a client that sends nothing", false, [](net::Fd &, t_lanin_tilde *) {}, ""},
    {"UDP: datagrams of random sizes", true,
     [](net::Fd &fd, t_lanin_tilde *) {
         std::mt19937 rng(11);
         for (int i = 0; i < 60; i++) {
             std::vector<unsigned char> d(rng() % 3000);
             for (auto &b : d) b = static_cast<unsigned char>(rng());
             send(fd.get(), d.data(), d.size(), 0);
             host::pump(1);
         }
         host::pump_until([] { return false; }, 50);
     },
     "lanin~: "},
    {"UDP: a lost tag datagram", true,
     [](net::Fd &fd, t_lanin_tilde *) {
         const auto frame = net::make_frame(STREAM_16BIT, 2, 1, ramp(2, -1));
         send(fd.get(), frame.data() + 24, frame.size() - 24, 0);
         host::pump_until([] { return false; }, 50);
     },
     "lanin~: recv tag: message too long"},
    {"UDP: a lost data datagram", true,
     [](net::Fd &fd, t_lanin_tilde *) {
         const auto frame = net::make_frame(STREAM_16BIT, 2, 1, ramp(2, -1));
         send(fd.get(), frame.data(), 24, 0);
         send(fd.get(), frame.data(), 24, 0);
         send(fd.get(), frame.data() + 24, frame.size() - 24, 0);
         host::pump_until([] { return false; }, 50);
     },
     "lanin~: a datagram of 24 bytes came where the 4096 bytes of a frame's data were due"},
    {"UDP: two sources mixed", true,
     [](net::Fd &fd, t_lanin_tilde *x) {
         (void)x;
         sockaddr_in a{};
         socklen_t len = sizeof a;
         getpeername(fd.get(), reinterpret_cast<sockaddr *>(&a), &len);
         net::Fd b = net::udp_connected(ntohs(a.sin_port));
         const auto f1 = net::make_frame(STREAM_FLOAT, 2, 1, ramp(2, 0));
         const auto f2 = net::make_frame(STREAM_8BIT, 1, 1, std::vector<float>(FRAME_SAMPLES, 0));
         send(fd.get(), f1.data(), 24, 0);
         send(b.get(), f2.data(), 24, 0);
         send(fd.get(), f1.data() + 24, f1.size() - 24, 0);
         send(b.get(), f2.data() + 24, f2.size() - 24, 0);
         host::pump_until([] { return false; }, 50);
     },
     "message too long"},
};

TEST_F(Hostile, StreamsAndDatagramsThatBreakTheRules)
{
    for (const StreamCase &c : stream_cases) {
        SCOPED_TRACE(c.name);
        const int descriptors = descriptors_without_receivers();
        int port = 0;
        t_object *obj = make(2, c.udp, &port);
        ASSERT_TRUE(obj);
        net::Fd fd = c.udp ? net::udp_connected(port) : connect_client(obj, port);
        ASSERT_TRUE(fd);
        c.act(fd, rec(obj));
        // The network thread tells of what it read when the host pumps.
        if (*c.line) host::wait_for_console(c.line, 5000);
        std::vector<Line> lines;
        EXPECT_TRUE(settle(&lines)) << "the object's news never stops";
        if (*c.line)
            EXPECT_TRUE(has_line(lines, c.line)) << "expected \"" << c.line << "\" in\n" << dump(lines);
        else
            EXPECT_TRUE(lines.empty()) << dump(lines);
        expect_quiet_then_plays(this, obj, port, c.udp);
        destroy(obj);
        fd.reset();
        expect_descriptors_back_to(descriptors);
        host::take_console();
        take_outlets();
    }
}

// Many idle clients in a burst: the first is taken, the others wait (a
// few at a time, the oldest closed to make room), each taken in turn once
// the one before has been silent a while, or closed when it sends nothing
// in time. Every connection but one ends closed (no descriptor is left
// behind), the console stays short, and the one left streams.
TEST_F(Hostile, ABurstOfIdleClientsEndsWithOneAndTheRestClosed)
{
    const int descriptors = descriptors_without_receivers();
    int port = 0;
    t_object *obj = make(2, false, &port);
    ASSERT_TRUE(obj);
    t_lanin_tilde *x = rec(obj);
    std::vector<net::Fd> clients;
    for (int i = 0; i < 200; i++) {
        clients.push_back(net::tcp_connect(port));
        ASSERT_TRUE(clients.back()) << "client " << i;
        host::pump(0);
    }
    std::vector<Line> lines;
    int closed = 0;
    std::vector<bool> gone(clients.size(), false);
    ASSERT_TRUE(host::pump_until(
        [&] {
            for (const Line &l : host::take_console()) lines.push_back(l);
            take_outlets();
            for (size_t i = 0; i < clients.size(); i++)
                if (!gone[i] && net::wait_closed(clients[i].get(), 0)) {
                    gone[i] = true;
                    closed++;
                }
            return closed == 199;
        },
        LaninNet::PENDING_MS * 3 + 10000))
        << closed << " closed";
    std::vector<Line> rest;
    EXPECT_TRUE(settle(&rest)) << "the object's news never stops";
    lines.insert(lines.end(), rest.begin(), rest.end());
    // The counts of lines held back come after a quiet second.
    host::pump_rounds(1500);
    for (const Line &l : host::take_console()) lines.push_back(l);
    take_outlets();
    EXPECT_LE(lines.size(), 40u) << testing::PrintToString(lines);
    EXPECT_NE(x->client, 0u);
    // The one left is the last taken: every other was closed.
    const auto left = std::find(gone.begin(), gone.end(), false) - gone.begin();
    ASSERT_LT(static_cast<size_t>(left), clients.size());
    expect_quiet_then_plays(this, obj, port, false);
    destroy(obj);
    clients.clear();
    expect_descriptors_back_to(descriptors);
}


}  // namespace
}  // namespace rxtest
