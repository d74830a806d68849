// lanout~ with "reconnect 1": the back-off schedule on its own, then real
// loopback receivers that go away and come back, refusals said at most
// once a second, what stops the tries, and that it is off by default.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "lanout_backoff.h"
#include "lanout_tilde.h"
#include "sender_test.h"

using namespace lanaudio;

// Linked with connect wrapped, so that a test can count the attempts made
// to one port, refused ones too.
namespace {
std::atomic<int> watched_port{0}, connects_to_watched{0};
}
extern "C" int __real_connect(int, const sockaddr *, socklen_t);
extern "C" int __wrap_connect(int fd, const sockaddr *addr, socklen_t len)
{
    if (addr && addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        if (ntohs(in->sin_port) == watched_port.load()) connects_to_watched++;
    }
    return __real_connect(fd, addr, len);
}

namespace txtest {
namespace {

using namespace std::chrono_literals;

// ------------------------------------------------------------ the schedule

TEST(LanoutBackoff, WaitsDoubleFromHalfASecondToEightAndAConnectionThatHeldStartsAgain)
{
    enum What { lost, connected, restart };
    struct Step {
        What what;
        int64_t at_ms;
        int64_t wait_ms;  // after a loss: the wait it returns
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"failures in a row",
         {{lost, 0, 500}, {lost, 600, 1000}, {lost, 1700, 2000}, {lost, 3800, 4000},
          {lost, 7900, 8000}, {lost, 16000, 8000}, {lost, 24100, 8000}}},
        {"a connection that held starts the series again",
         {{lost, 0, 500}, {lost, 500, 1000}, {connected, 1500, 0}, {lost, 9500, 500},
          {lost, 10000, 1000}}},
        {"one that dropped sooner does not",
         {{lost, 0, 500}, {lost, 500, 1000}, {connected, 1500, 0}, {lost, 9499, 2000},
          {connected, 11499, 0}, {lost, 11500, 4000}}},
        {"a first connection that drops at once waits half a second",
         {{connected, 0, 0}, {lost, 1, 500}}},
        {"a restart forgets the waits and the connection",
         {{lost, 0, 500}, {lost, 500, 1000}, {lost, 1500, 2000}, {restart, 1600, 0},
          {lost, 1700, 500}, {connected, 2200, 0}, {restart, 20000, 0}, {lost, 20001, 500},
          {lost, 20501, 1000}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LanoutBackoff b;
        EXPECT_FALSE(b.due(0));
        for (const Step &s : c.steps) {
            SCOPED_TRACE(s.at_ms);
            switch (s.what) {
            case lost:
                EXPECT_EQ(b.lost(s.at_ms), s.wait_ms);
                EXPECT_TRUE(b.pending);
                EXPECT_EQ(b.left_ms(s.at_ms), s.wait_ms);
                EXPECT_FALSE(b.due(s.at_ms + s.wait_ms - 1));
                EXPECT_EQ(b.left_ms(s.at_ms + s.wait_ms - 1), 1);
                EXPECT_TRUE(b.due(s.at_ms + s.wait_ms));
                EXPECT_EQ(b.left_ms(s.at_ms + s.wait_ms), 0);
                break;
            case connected:
                b.connected(s.at_ms);
                EXPECT_FALSE(b.due(s.at_ms + 100000)) << "a connection leaves no try due";
                break;
            case restart:
                b.restart();
                EXPECT_FALSE(b.due(s.at_ms + 100000));
                break;
            }
        }
    }
    // The try is taken: none is due until the next loss.
    LanoutBackoff b;
    b.lost(0);
    b.taken();
    EXPECT_FALSE(b.due(10000));
    EXPECT_EQ(b.left_ms(0), 0);
    EXPECT_EQ(b.lost(10000), 1000) << "taking the try keeps the wait";
}

// ------------------------------------------------------ with a real object

class ReconnectTest : public SenderTest {
protected:
    void SetUp() override
    {
        SenderTest::SetUp();
        connects_to_watched = 0;
    }
    void TearDown() override
    {
        watched_port = 0;
        SenderTest::TearDown();
    }
    std::string all_lines()
    {
        std::string s;
        for (const Line &l : console()) s += l.text + "\n";
        return s;
    }
    static t_lanout_tilde *rec(t_object *x) { return reinterpret_cast<t_lanout_tilde *>(x); }
    // What bang says of reconnect, -1 without it.
    float info_reconnect(t_object *x)
    {
        host::send_bang(x);
        float v = -1;
        for (const Out &o : take_outlets())
            if (o.outlet == 1 && o.selector == "reconnect" && o.atoms.size() == 1) v = o.atoms[0].f;
        return v;
    }

    // Runs blocks and the clocks until the outlet gives `value`.
    bool perform_until_outlet(t_object *x, float value, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            perform(x, 1);
            host::pump(2);
            bool came = false;
            for (Out &o : take_outlets()) {
                came = came || o == conn(value);
                seen_.push_back(std::move(o));
            }
            if (came) return true;
        }
        return false;
    }
    // Lines containing text among those seen so far.
    size_t count(const std::string &text)
    {
        size_t n = 0;
        for (const Line &l : console())
            if (l.text.find(text) != std::string::npos) n++;
        return n;
    }
    bool wait_count(const std::string &text, size_t n, int timeout_ms)
    {
        return host::pump_until([&] { return count(text) >= n; }, timeout_ms);
    }
    // The attempt under way has been taken up by the clock.
    bool wait_attempt_over(t_object *x)
    {
        return host::pump_until([&] { return rec(x)->attempt == nullptr; }, 10000);
    }
    std::vector<Out> seen_;  // outlet messages perform_until_outlet took
};

// A listener that stops listening but keeps its port: connections to it
// are refused, and no other socket (of another test running meanwhile)
// can have the port until it is closed.
void stop_listening(const net::Fd &listener)
{
    ASSERT_EQ(shutdown(listener.get(), SHUT_RD), 0);
}

// The receiver is back: the port changes hands at once.
std::unique_ptr<net::Fd> listen_again(std::unique_ptr<net::Fd> held, int port)
{
    held.reset();
    return std::make_unique<net::Fd>(net::tcp_listener_on(port));
}

std::string went_away(int port)
{
    return "lanout~: the receiver at localhost port " + std::to_string(port) +
           " went away (connection reset by peer): the connection is closed";
}

std::string reconnecting(int port, const char *wait)
{
    return "lanout~: reconnecting to localhost port " + std::to_string(port) + " in " + wait +
           " s, waiting twice as long after each failure (8 s at most), until disconnect";
}

std::string unreachable(int port)
{
    const std::string p = std::to_string(port);
    return "lanout~: could not reach localhost port " + p + ": is a [lanin~ " + p +
           "] running there and reachable?";
}

// The receiver goes away (a reset) and its listener with it; while nobody
// listens the tries are refused; once a listener is back on the same port
// the sender is connected again by itself, and the stream starts over.
// The outlet shows each change once: 0, then 1.
TEST_F(ReconnectTest, AReceiverThatGoesAwayAndComesBackOnThePortIsConnectedAgain)
{
    struct Case {
        const char *name;
        std::vector<host::Atom> args;
        bool message_before;  // "reconnect 1" before the loss
        bool message_after;   // "reconnect 1" only after it
    };
    const Case cases[] = {
        {"the creation flag", {"-reconnect", 2}, false, false},
        {"the flag among others", {"-frame", 256, "-reconnect", 2}, false, false},
        {"the message", {2}, true, false},
        {"the message after the loss", {2}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int port = 0;
        auto listener = std::make_unique<net::Fd>(net::tcp_listener(&port));
        watched_port = port;
        t_object *x = make(c.args);
        ASSERT_NE(x, nullptr);
        EXPECT_TRUE(take_console().empty()) << "the flag is known";
        const bool flag = !c.message_before && !c.message_after;
        EXPECT_EQ(info_reconnect(x), flag ? 1 : -1) << "said only when on";
        if (c.message_before) {
            host::send(x, "reconnect", {1});
            EXPECT_EQ(take_console(), std::vector<Line>{P("lanout~: reconnect set to 1")});
            EXPECT_EQ(info_reconnect(x), 1);
        }
        ASSERT_TRUE(host::dsp(x, 256, 48000));
        net::Fd peer = connect_tcp(x, listener->get(), port);
        ASSERT_TRUE(peer);
        perform(x, 4);
        net::ReceivedFrame f;
        ASSERT_TRUE(net::read_frame(peer.get(), &f, 2000));

        // Both go: the connection with a reset, and the listener.
        linger l{1, 0};
        setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        peer.reset();
        stop_listening(*listener);
        seen_.clear();
        ASSERT_TRUE(perform_until_outlet(x, 0, 10s));
        EXPECT_TRUE(wait_line(went_away(port)));
        if (c.message_after) {
            // Off until now: nothing is tried.
            EXPECT_FALSE(wait_line("lanout~: reconnecting", 700));
            EXPECT_EQ(connects_to_watched.load(), 1);
            host::send(x, "reconnect", {1});
            EXPECT_TRUE(wait_line("lanout~: reconnect set to 1"));
        }
        EXPECT_TRUE(wait_line(reconnecting(port, "0.5")));
        // Tried, and refused, at least twice.
        ASSERT_TRUE(wait_count(unreachable(port), 1, 10000)) << "no try was made\n" << all_lines();
        ASSERT_TRUE(host::pump_until([] { return connects_to_watched.load() >= 3; }, 10000));

        listener = listen_again(std::move(listener), port);
        ASSERT_TRUE(*listener);
        // The clocks run meanwhile: they make the tries.
        net::Fd back;
        host::pump_until(
            [&] {
                back = net::accept_one(listener->get(), 0);
                return static_cast<bool>(back);
            },
            15000);
        ASSERT_TRUE(back) << "not connected again\n" << all_lines();
        ASSERT_TRUE(perform_until_outlet(x, 1, 10s));
        EXPECT_EQ(seen_, (std::vector<Out>{conn(0), conn(1)})) << "a change said twice";
        EXPECT_TRUE(wait_line("lanout~: connected host localhost on port " + std::to_string(port)));
        // The first line of each kind in its usual words, errors of the object.
        for (const Line &line : take_console()) {
            if (line.kind == Line::error) {
                EXPECT_EQ(line.object, x) << line.text;
            }
            EXPECT_EQ(line.text.find("suppressed"), std::string::npos) << line.text;
        }
        perform(x, 8);
        ASSERT_TRUE(net::read_frame(back.get(), &f, 2000));
        EXPECT_EQ(f.tag.count, 1) << "the stream starts over";
        ASSERT_TRUE(net::read_frame(back.get(), &f, 2000));
        EXPECT_EQ(f.tag.count, 2);
        destroy(x);
        EXPECT_EQ(take_outlets(), std::vector<Out>{conn(0)});
        EXPECT_TRUE(net::wait_closed(back.get(), 2000));
        take_console();
        seen_.clear();
        connects_to_watched = 0;
    }
}

// Off by default: a dropped connection stays dropped, and a refused
// attempt is not tried again; a float makes one attempt.
TEST_F(ReconnectTest, OffByDefaultALostConnectionStaysLost)
{
    int port = 0;
    auto listener = std::make_unique<net::Fd>(net::tcp_listener(&port));
    watched_port = port;
    t_object *x = make({1});
    ASSERT_TRUE(host::dsp(x, 64, 48000));
    net::Fd peer = connect_tcp(x, listener->get(), port);
    linger l{1, 0};
    setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    peer.reset();
    ASSERT_TRUE(perform_until_outlet(x, 0, 10s));
    EXPECT_TRUE(wait_line(went_away(port)));
    // Longer than the first wait and the next together.
    for (int i = 0; i < 100; i++) {
        perform(x, 1);
        host::pump(20);
    }
    EXPECT_EQ(connects_to_watched.load(), 1);
    EXPECT_FALSE(net::accept_one(listener->get(), 0)) << "tried again";
    EXPECT_EQ(take_console(), (std::vector<Line>{E(went_away(port))}));
    EXPECT_TRUE(take_outlets().empty());
    EXPECT_EQ(host::pending_clocks(), 0);

    // A refused request: said as always, not tried again.
    stop_listening(*listener);
    host::send_float(x, 1);
    ASSERT_TRUE(wait_line(unreachable(port)));
    host::pump_rounds(1500);
    EXPECT_EQ(connects_to_watched.load(), 2);
    EXPECT_EQ(take_console(), (std::vector<Line>{E("lanout~: connecting stream socket: connection "
                                                   "refused (111)"),
                                                 E(unreachable(port))}));
    EXPECT_EQ(host::pending_clocks(), 0);
}

// With reconnect on, refused attempts are said at most once a second: the
// first as always, the ones in between only counted, and the count said
// after the next that is said, or once they stop; every attempt is said or
// counted. A new request starts the waits again; "disconnect" or
// "reconnect 0" ends the tries.
TEST_F(ReconnectTest, RefusedTriesAreSaidOnceASecondAndAStopEndsThem)
{
    struct Case {
        const char *stop;
        std::vector<host::Atom> args;
    };
    const Case cases[] = {{"disconnect", {}}, {"reconnect", {0}}};
    const std::regex count_line(
        "^lanout~: ([0-9]+) more lines? like \"could not reach\" (was|were) suppressed over "
        "([0-9]+\\.[0-9]) s$");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stop);
        int port = 0;
        net::Fd refusing = net::tcp_listener(&port);
        stop_listening(refusing);
        watched_port = port;
        connects_to_watched = 0;
        t_object *x = make({"-reconnect", 1});
        // Three requests in a row, each refused at once: one is said.
        const auto began = std::chrono::steady_clock::now();
        for (int i = 1; i <= 3; i++) {
            host::send(x, "connect", {"localhost", port});
            ASSERT_TRUE(wait_attempt_over(x));
            EXPECT_EQ(connects_to_watched.load(), i);
        }
        const bool quick = std::chrono::steady_clock::now() - began < 900ms;
        if (quick) {
            EXPECT_EQ(take_console(),
                      (std::vector<Line>{
                          E("lanout~: connecting stream socket: connection refused (111)"),
                          E(unreachable(port)), P(reconnecting(port, "0.5"))}));
        }
        // The tries go on by themselves; the next said failure brings the
        // count of the ones held back since the first.
        ASSERT_TRUE(wait_count(unreachable(port), quick ? 1 : 2, 10000));
        const std::vector<Line> lines = take_console();
        uint32_t said = quick ? 1 : 0, counted = 0;
        for (size_t i = 0; i < lines.size(); i++) {
            std::smatch m;
            if (std::regex_match(lines[i].text, m, count_line)) {
                counted += static_cast<uint32_t>(std::stoul(m[1]));
                EXPECT_LT(std::stod(m[3]), 1.05) << "the count covers the second since the last";
                // After the lines of the next one said, or alone once the
                // kind was quiet: never inside an event's lines.
                ASSERT_GT(i, 0u);
                EXPECT_NE(lines[i - 1].text,
                          "lanout~: connecting stream socket: connection refused (111)");
                EXPECT_EQ(lines[i].kind, Line::error);
                EXPECT_EQ(lines[i].object, x);
            }
            if (lines[i].text == unreachable(port)) said++;
        }
        if (quick) {
            EXPECT_GE(counted, 2u) << "the second and third requests' failures";
        }
        EXPECT_EQ(said + counted, static_cast<uint32_t>(connects_to_watched.load()))
            << "an attempt neither said nor counted";
        EXPECT_TRUE(take_outlets().empty()) << "no 0 or 1 while nothing connects";

        // A new request starts the waits again.
        EXPECT_GT(rec(x)->backoff.wait_ms, LanoutBackoff::FIRST_MS);
        host::send(x, "connect", {"localhost", port});
        ASSERT_TRUE(wait_attempt_over(x));
        EXPECT_EQ(rec(x)->backoff.wait_ms, LanoutBackoff::FIRST_MS);
        take_console();

        // The stop: no try again, whatever the wait was.
        const int64_t left = rec(x)->backoff.left_ms(connect_now_us() / 1000);
        ASSERT_TRUE(rec(x)->backoff.pending);
        const int attempts = connects_to_watched.load();
        host::send(x, c.stop, c.args);
        EXPECT_EQ(info_reconnect(x), c.args.empty() ? 1 : -1) << "disconnect leaves it on";
        host::pump_rounds(static_cast<int>(left) + 700);
        EXPECT_EQ(connects_to_watched.load(), attempts) << "tried after " << c.stop;
        EXPECT_TRUE(take_outlets().empty());
        // At most the count of the last request's lines, held back.
        for (const Line &l : take_console())
            EXPECT_EQ(l.text.find("connecting stream socket"), std::string::npos) << l.text;
        destroy(x);
    }
}

// The lines of a dropped connection and of its tries are held back per
// kind: a receiver that takes each connection and resets it at once makes
// the sender say a loss at most once a second, and the count of the others
// once they stop.
TEST_F(ReconnectTest, AReceiverThatDropsEveryConnectionIsSaidAtMostOnceASecond)
{
    int port = 0;
    net::Fd listener = net::tcp_listener(&port, 16);
    watched_port = port;
    t_object *x = make({"-reconnect", 1});
    ASSERT_TRUE(host::dsp(x, 64, 48000));
    host::send(x, "connect", {"localhost", port});
    // Accept and reset each connection as it comes, five times.
    int accepted = 0;
    auto reset_next = [&] {
        net::Fd c = net::accept_one(listener.get(), 0);
        if (!c) return;
        linger l{1, 0};
        setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        accepted++;
    };
    ASSERT_TRUE(host::pump_until(
        [&] {
            perform(x, 1);
            reset_next();
            return accepted >= 5;
        },
        30000));
    // The fifth loss taken: the next try is seconds away.
    ASSERT_TRUE(host::pump_until(
        [&] {
            perform(x, 1);
            return !rec(x)->connection && !rec(x)->attempt && rec(x)->backoff.pending;
        },
        10000));
    for (Out &o : take_outlets()) seen_.push_back(std::move(o));
    ASSERT_FALSE(seen_.empty());
    EXPECT_EQ(seen_.back(), conn(0));
    host::send(x, "disconnect");
    EXPECT_TRUE(take_outlets().empty()) << "a 0 again at disconnect";
    // Every loss was 0, every connection 1, and never twice in a row.
    for (size_t i = 1; i < seen_.size(); i++) EXPECT_NE(seen_[i], seen_[i - 1]) << i;
    // The counts of what was held back come once the kinds are quiet.
    const std::regex count_line("^lanout~: ([0-9]+) more lines? like \"([a-z ]+)\" (was|were) "
                                "suppressed over [0-9]+\\.[0-9] s$");
    host::pump_rounds(1500);
    // A reset can beat the attempt to its end: then the attempt fails (a
    // reset says no line of its own, only where it could not get).
    uint32_t went = 0, failed = 0, counted = 0;
    std::string said;
    for (const Line &l : take_console()) {
        said += l.text + "\n";
        std::smatch m;
        if (l.text.starts_with("lanout~: the receiver at localhost port " + std::to_string(port) +
                               " went away"))
            went++;
        if (l.text == unreachable(port)) failed++;
        if (std::regex_match(l.text, m, count_line) &&
            (m[2] == "the connection is closed" || m[2] == "could not reach"))
            counted += static_cast<uint32_t>(std::stoul(m[1]));
    }
    EXPECT_GE(went, 1u);
    EXPECT_EQ(went + failed + counted, static_cast<uint32_t>(accepted))
        << "a loss neither said nor counted:\n" << said;
    EXPECT_EQ(host::pending_clocks(), 0) << "the clock runs on after the counts are said";
}

}  // namespace
}  // namespace txtest
