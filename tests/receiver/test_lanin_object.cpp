// lanin~: creation, destruction, clients, and the status messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <thread>

#include "receiver_test.h"

// Creation is linked with getbytes wrapped, so that a test can make one
// allocation of the plug-in fail.
#include "failing_getbytes.h"

namespace rxtest {
namespace {

using LaninCreation = ReceiverTest;
using LaninClients = ReceiverTest;
using LaninStatus = ReceiverTest;
using LaninListen = ReceiverTest;


TEST_F(LaninCreation, SetupRegistersTheClassAndPostsOneBanner)
{
    const std::vector<Line> &lines = setup_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, Line::post);
    EXPECT_EQ(lines[0].text.rfind("lanin~ v1.0alpha11", 0), 0u) << lines[0].text;
    EXPECT_STREQ(host::help_symbol("lanin~"), "lanin~");
}

// A count out of range is clamped with a warning tied to the object; 0
// is the default (1) and says nothing, a fraction is cut off.
TEST_F(LaninCreation, OutletsFollowTheChannelAndModeArguments)
{
    struct Case {
        float channels, udp;
        int signal_outlets;
        bool tcp;
        const char *warning;  // nullptr: none
    };
    const Case cases[] = {
        {0, 0, 1, true, nullptr},
        {1, 0, 1, true, nullptr},
        {1.9f, 0, 1, true, nullptr},
        {2.5f, 0, 2, true, nullptr},
        {32, 0, 32, true, nullptr},
        {32.5f, 0, 32, true, nullptr},
        {33, 0, 32, true, "lanin~: warning: 33 channels out of range (1 to 32), using 32"},
        {40, 0, 32, true, "lanin~: warning: 40 channels out of range (1 to 32), using 32"},
        {-3, 0, 1, true, "lanin~: warning: -3 channels out of range (1 to 32), using 1"},
        {0.5f, 1, 1, false, "lanin~: warning: 0.5 channels out of range (1 to 32), using 1"},
        {2, 1, 2, false, nullptr},
        {2, -1, 2, false, nullptr},
        {3, 0.5f, 3, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "channels " << c.channels << " udp " << c.udp);
        int port = 0;
        std::vector<Line> console;
        t_object *obj = make(c.channels, c.udp, &port, &console);
        ASSERT_NE(obj, nullptr);
        std::vector<Line> want;
        if (c.warning) want.push_back(P(c.warning));
        want.push_back(P("listening to port number " + std::to_string(port)));
        EXPECT_EQ(console, want);
        if (c.warning) {
            EXPECT_EQ(console[0].object, obj) << "the warning names its object";
        }
        EXPECT_EQ(host::signal_inlets(obj), 1);
        const int extra = c.tcp ? 2 : 1;
        ASSERT_EQ(host::outlet_count(obj), c.signal_outlets + extra);
        for (int i = 0; i < c.signal_outlets; i++) EXPECT_EQ(host::outlet_type(obj, i), "signal");
        for (int i = c.signal_outlets; i < c.signal_outlets + extra; i++)
            EXPECT_EQ(host::outlet_type(obj, i), "anything");
        EXPECT_EQ(rec(obj)->transport, c.tcp ? Transport::tcp : Transport::udp);
        EXPECT_EQ(host::registered_pollfds(), 1);
        destroy(obj);
        EXPECT_EQ(host::registered_pollfds(), 0);
    }
}

t_object *create_on_default_port(const std::vector<host::Atom> &args, std::vector<Line> *console);
bool port_taken(const std::vector<Line> &console);

// The default port is a fixed one, the only one that can show it: taken
// by another program for good, the test does without.
TEST_F(LaninCreation, PortDefaultsTo8000)
{
    for (const std::vector<host::Atom> &args : {std::vector<host::Atom>{}, std::vector<host::Atom>{0, 2, 0}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        std::vector<Line> console;
        t_object *obj = create_on_default_port(args, &console);
        if (!obj && port_taken(console))
            GTEST_SKIP() << "TCP port 8000, the default, is held by another program here";
        ASSERT_NE(obj, nullptr) << testing::PrintToString(console);
        EXPECT_EQ(console, (std::vector<Line>{P("listening to port number 8000")}));
        host::destroy(obj);
    }
}

TEST_F(LaninCreation, PortFractionIsCutOff)
{
    int port = 0;
    t_object *obj = nullptr;
    std::vector<Line> console;
    for (int attempt = 0; attempt < 5 && !obj; attempt++) {  // another one if the port was taken meanwhile
        port = net::closed_port();
        obj = host::create("lanin~", {static_cast<float>(port) + 0.75f});
        console = host::take_console();
        if (!obj && !port_taken(console)) break;
    }
    ASSERT_NE(obj, nullptr) << testing::PrintToString(console);
    objects_.push_back(obj);
    EXPECT_EQ(console, (std::vector<Line>{P("listening to port number " + std::to_string(port))}));
    net::Fd client = connect_client(obj, port);
    EXPECT_EQ(rec(obj)->channels, 1);
}

// [lanin~ 2 udp], -u and -udp: the protocol in words as well as numbers;
// a word that is not one is said, and the object made with the default.
TEST_F(LaninCreation, ProtocolAndFlagsInWords)
{
    struct Case {
        std::vector<host::Atom> before, after;  // around the port
        bool tcp;
        int channels;
        bool adaptive;
        std::vector<Line> said;  // before the listening line
    };
    const Case cases[] = {
        {{}, {2, "udp"}, false, 2, false, {}},
        {{}, {2, 0}, true, 2, false, {}},
        {{"-u"}, {2}, false, 2, false, {}},
        {{"-udp"}, {}, false, 1, false, {}},
        {{"-u"}, {3, 0}, false, 3, false, {}},
        {{"-adapt", "-u"}, {2, "udp"}, false, 2, true, {}},
        {{}, {2, "tcp"}, true, 2, false,
         {E("lanin~: bad creation argument 'tcp' (port, channels and udp are numbers)")}},
        {{}, {"two", 1}, false, 1, false,
         {E("lanin~: bad creation argument 'two' (port, channels and udp are numbers)")}},
        {{"-x"}, {2, 1}, false, 2, false, {E("lanin~: unknown flag -x")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.before) + " port " + testing::PrintToString(c.after));
        int port = 0;
        t_object *obj = nullptr;
        std::vector<Line> console;
        // A port free a moment ago may be taken by another program before
        // the object binds it: then another one.
        for (int attempt = 0; attempt < 5 && !obj; attempt++) {
            { net::Fd probe = net::udp_bound(&port); }  // free for both protocols, most likely
            std::vector<host::Atom> args = c.before;
            args.push_back(port);
            args.insert(args.end(), c.after.begin(), c.after.end());
            obj = host::create("lanin~", args);
            console = host::take_console();
            if (!obj && !port_taken(console)) break;
        }
        ASSERT_NE(obj, nullptr) << testing::PrintToString(console);
        objects_.push_back(obj);
        std::vector<Line> want = c.said;
        want.push_back(P("listening to port number " + std::to_string(port)));
        if (c.adaptive) want.push_back(P("lanin~: adaptive playout on"));
        EXPECT_EQ(console, want);
        for (size_t i = 0; i < c.said.size() && i < console.size(); i++) EXPECT_EQ(console[i].object, obj);
        EXPECT_EQ(rec(obj)->transport, c.tcp ? Transport::tcp : Transport::udp);
        EXPECT_EQ(rec(obj)->channels, c.channels);
        EXPECT_EQ(rec(obj)->playout->adaptive(), c.adaptive);
        if (!c.tcp) {
            net::Fd sender = net::udp_connected(port);
            ASSERT_TRUE(feed(obj, sender.get(), net::make_frame(STREAM_FLOAT, 1, 1, ramp(1, 0))));
        } else {
            net::Fd client = connect_client(obj, port);
            ASSERT_TRUE(feed(obj, client.get(), net::make_frame(STREAM_FLOAT, 1, 1, ramp(1, 0))));
        }
        destroy(obj);
    }
}

bool port_taken(const std::vector<Line> &console)
{
    for (const Line &l : console)
        if (l.text == "lanin~: bind: Address already in use (98)") return true;
    return false;
}

// The default port is a fixed one: another program (or test) may hold it
// for a moment, so the object is made again until it is had.
t_object *create_on_default_port(const std::vector<host::Atom> &args, std::vector<Line> *console)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        t_object *obj = host::create("lanin~", args);
        *console = host::take_console();
        if (obj || std::chrono::steady_clock::now() > until) return obj;
        if (!port_taken(*console)) return nullptr;
        host::pump_rounds(100);
    }
}

// Out of 1 to 65535 (or a word): said, with the range, and the object
// listens to the default port, never to one wrapped into the range.
TEST_F(LaninCreation, PortOutOfRangeIsRefusedAndTheDefaultTaken)
{
    struct Case {
        host::Atom port;
        const char *line;
    };
    const Case cases[] = {
        {-5, "lanin~: port -5 out of range (1 to 65535), using 8000"},
        {0.5f, "lanin~: port 0.5 out of range (1 to 65535), using 8000"},
        {65536, "lanin~: port 65536 out of range (1 to 65535), using 8000"},
        {70000, "lanin~: port 70000 out of range (1 to 65535), using 8000"},
        {106536, "lanin~: port 106536 out of range (1 to 65535), using 8000"},
        {"foo", "lanin~: port foo out of range (1 to 65535), using 8000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.port));
        // UDP, away from the TCP default that PortDefaultsTo8000 takes.
        std::vector<Line> console;
        t_object *obj = create_on_default_port({c.port, 1, "udp"}, &console);
        if (!obj && port_taken(console))
            GTEST_SKIP() << "UDP port 8000, the default, is held by another program here";
        ASSERT_NE(obj, nullptr) << testing::PrintToString(console);
        objects_.push_back(obj);
        EXPECT_EQ(console, (std::vector<Line>{E(c.line), P("listening to port number 8000")}));
        ASSERT_FALSE(console.empty());
        EXPECT_EQ(console[0].object, obj) << "the error names its object";
        EXPECT_EQ(rec(obj)->port, 8000);
        // It works on its default port.
        net::Fd sender = net::udp_connected(8000);
        ASSERT_TRUE(feed(obj, sender.get(), net::make_frame(STREAM_FLOAT, 1, 1, ramp(1, 0))));
        destroy(obj);
        EXPECT_TRUE(port_free(8000, SOCK_DGRAM)) << "the port is free again at once";
    }
}

TEST_F(LaninCreation, TakenPortGivesTheBindReportAndNoObject)
{
    for (const bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        int port = 0;
        net::Fd holder = udp ? net::udp_bound(&port) : net::tcp_listener(&port);
        ASSERT_TRUE(holder);
        EXPECT_EQ(host::create("lanin~", {port, 2, udp ? 1 : 0}), nullptr);
        const std::string proto = udp ? "UDP" : "TCP";
        EXPECT_EQ(host::take_console(),
                  (std::vector<Line>{E("lanin~: bind: Address already in use (98)"),
                                     E("lanin~: failed to create listening socket"),
                                     E("lanin~: is another program or [lanin~] on " + proto + " port " +
                                       std::to_string(port) + "? try another port")}));
        EXPECT_EQ(host::registered_pollfds(), 0);
        EXPECT_EQ(host::live_allocations(), 0u);
        EXPECT_EQ(LaninNet::alive(), threads_at_start_) << "no network thread for an object that failed";
    }
}

// Each getbytes of the creation in turn fails, until the creation needs
// no more of them; the ring is the network thread's own (malloc).
TEST_F(LaninCreation, FailedAllocationGivesNoObjectAndLeavesNothingBehind)
{
    int failures = 0;
    for (int failing = 0; failing < 64; failing++) {
        SCOPED_TRACE(testing::Message() << "allocation " << failing << " fails");
        const int port = net::closed_port();
        getbytes_calls_until_failure = failing;
        t_object *obj = host::create("lanin~", {port, 32});
        const bool reached = getbytes_calls_until_failure < 0;
        getbytes_calls_until_failure = -1;
        if (obj) {
            EXPECT_FALSE(reached) << "a failed allocation went unnoticed";
            objects_.push_back(obj);
            break;
        }
        failures++;
        const std::vector<Line> lines = host::take_console();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), E("lanin~: out of memory"));
        for (size_t i = 0; i + 1 < lines.size(); i++)
            EXPECT_EQ(lines[i], P("listening to port number " + std::to_string(port)));
        EXPECT_EQ(host::live_allocations(), 0u);
        EXPECT_EQ(host::registered_pollfds(), 0);
        EXPECT_TRUE(host::take_violations().empty());
        EXPECT_TRUE(threads_back_to(threads_at_start_)) << "a network thread outlived the failure";
        // The port is free again for a listener.
        EXPECT_TRUE(pump_until([&] { return port_free(port, SOCK_STREAM); }));
    }
    EXPECT_GE(failures, 1) << "creation allocates with getbytes";
}

TEST_F(LaninCreation, DestructionClosesEverySocketQuietly)
{
    const int threads = LaninNet::alive();
    int port = 0;
    t_object *obj = make(4, false, &port);
    net::Fd client = connect_client(obj, port);
    EXPECT_EQ(LaninNet::alive(), threads + 1);
    EXPECT_EQ(host::registered_pollfds(), 1) << "only the class's news descriptor";
    destroy(obj);
    EXPECT_EQ(host::registered_pollfds(), 0);
    // The listener is shut down at once; the thread closes the rest.
    EXPECT_TRUE(net::tcp_connect(port).get() < 0) << "nobody listens any more";
    EXPECT_TRUE(net::wait_closed(client.get(), 3000)) << "the client sees its connection end";
    EXPECT_TRUE(threads_back_to(threads));
    EXPECT_TRUE(pump_until([&] { return static_cast<bool>(net::tcp_listener_on(port)); }))
        << "a receiver made in its place can have the port";
    EXPECT_TRUE(take_outlets().empty()) << "nothing is sent while the object goes";
    EXPECT_TRUE(host::take_console().empty());

    int udp_port = 0;
    t_object *udp = make(2, true, &udp_port);
    EXPECT_EQ(host::registered_pollfds(), 1);
    EXPECT_FALSE(port_free(udp_port, SOCK_DGRAM));
    destroy(udp);
    EXPECT_EQ(host::registered_pollfds(), 0);
    EXPECT_TRUE(threads_back_to(threads));
    EXPECT_TRUE(pump_until([&] { return port_free(udp_port, SOCK_DGRAM); })) << "the socket is closed";
    EXPECT_TRUE(take_outlets().empty());
    EXPECT_TRUE(host::take_console().empty());
}

// Datagram sockets are bound without address reuse, so a receiver made in
// the place of one that goes (a box retyped, a receiver moved by "listen")
// must find its port free, even while a stream keeps the old one reading.
TEST_F(LaninCreation, AUdpPortIsFreeForTheNextReceiverWhileAStreamFloodsIt)
{
    int port = 0;
    t_object *obj = make(1, true, &port);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        net::Fd sender = net::udp_connected(port);
        const std::vector<unsigned char> frame = net::make_frame(STREAM_FLOAT, 1, 1, ramp(1, 0));
        constexpr size_t tag = sizeof(t_streamtag);
        while (!stop.load()) {
            send(sender.get(), frame.data(), tag, 0);
            send(sender.get(), frame.data() + tag, frame.size() - tag, 0);
        }
    });
    for (int round = 0; round < 40 && obj; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(pump_until([&] { return frames_received(obj) > 0; })) << "the stream is read";
        if (round % 2 == 0) {
            destroy(obj);
        } else {
            int elsewhere = 0;
            { net::Fd probe = net::udp_bound(&elsewhere); }
            host::send(obj, "listen", {elsewhere});  // it stays, elsewhere
            ASSERT_EQ(rec(obj)->port, elsewhere) << testing::PrintToString(host::take_console());
        }
        host::take_console();
        obj = host::create("lanin~", {port, 1, 1});
        const std::vector<Line> console = host::take_console();
        EXPECT_EQ(console, (std::vector<Line>{P("listening to port number " + std::to_string(port))}));
        if (obj) objects_.push_back(obj);
    }
    stop = true;
    flood.join();
    ASSERT_NE(obj, nullptr);
}

TEST_F(LaninClients, FirstClientIsAcceptedWithoutAConsoleLine)
{
    int port = 0;
    t_object *obj = make(2, false, &port);
    net::Fd client = net::tcp_connect(port);
    ASSERT_TRUE(pump_until([&] { return rec(obj)->client != 0; }));
    EXPECT_EQ(take_outlets(), (std::vector<Out>{{2, "float", {1}}}));
    EXPECT_TRUE(host::take_console().empty());
    EXPECT_EQ(host::registered_pollfds(), 1) << "no socket is in the host's poll";
    EXPECT_EQ(std::string(rec(obj)->remote_addr->s_name), "127.0.0.1");
}

TEST_F(LaninClients, NewClientReplacesTheOldOneAndRestartsTheRing)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    t_lanin_tilde *x = rec(obj);
    net::Fd first = connect_client(obj, port);
    host::send(obj, "buffer", {0.5f});
    ASSERT_TRUE(feed(obj, first.get(), net::make_frame(STREAM_8BIT, 1, 1, ramp(1, -1))));
    EXPECT_EQ(x->playout->buffer_frames(), 8);
    EXPECT_EQ(x->playout->queue_size(), 1);
    host::take_console();

    const uint32_t old_client = x->client;
    net::Fd second = net::tcp_connect(port);
    ASSERT_TRUE(pump_until([&] { return x->client != 0 && x->client != old_client; }));
    EXPECT_EQ(host::take_console(), (std::vector<Line>{P("lanin~: new connection")}));
    EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {0}}, {1, "float", {1}}}));
    EXPECT_TRUE(net::wait_closed(first.get(), 3000));
    EXPECT_EQ(x->playout->buffer_frames(), 8) << "the user's threshold outlives the client";
    EXPECT_EQ(frames_received(obj), 0);
    EXPECT_EQ(x->playout->queue_size(), 0);
    EXPECT_EQ(host::registered_pollfds(), 1);

    ASSERT_TRUE(feed(obj, second.get(), net::make_frame(STREAM_8BIT, 1, 1, ramp(1, -1))));
    EXPECT_EQ(x->playout->queue_size(), 1);
    EXPECT_TRUE(host::take_console().empty());
}

TEST_F(LaninClients, KickDropsTheClientAndThenHasNoneToKick)
{
    int port = 0;
    t_object *obj = make(2, false, &port);
    net::Fd client = connect_client(obj, port);

    host::send(obj, "kick");
    EXPECT_EQ(take_outlets(), (std::vector<Out>{{2, "float", {0}}}));
    EXPECT_EQ(host::take_console(), (std::vector<Line>{P("lanin~: kicked client!")}));
    EXPECT_TRUE(net::wait_closed(client.get(), 3000));
    EXPECT_EQ(rec(obj)->client, 0u);

    host::send(obj, "kick");
    EXPECT_TRUE(take_outlets().empty());
    EXPECT_EQ(host::take_console(), (std::vector<Line>{E("lanin~: no client to kick")}));

    net::Fd again = connect_client(obj, port);
    ASSERT_TRUE(feed(obj, again.get(), net::make_frame(STREAM_FLOAT, 2, 1, ramp(2, 0))));
    EXPECT_TRUE(take_outlets().empty()) << "the kicked client's end is not told again";
    EXPECT_TRUE(host::take_console().empty());
}

TEST_F(LaninClients, KickInUdpModeIsRefused)
{
    int port = 0;
    t_object *obj = make(2, true, &port);
    host::send(obj, "kick");
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{E("lanin~: kicking clients in UDP mode not possible")}));
    EXPECT_TRUE(take_outlets().empty());
    // The socket is still read.
    net::Fd sender = net::udp_connected(port);
    ASSERT_TRUE(feed(obj, sender.get(), net::make_frame(STREAM_FLOAT, 2, 1, ramp(2, 0))));
    EXPECT_EQ(host::registered_pollfds(), 1);
}


size_t count_lines(const std::vector<Line> &lines, const std::string &text)
{
    size_t n = 0;
    for (const Line &l : lines) n += l.text == text;
    return n;
}

// Puts the soft limit of open descriptors back when it goes.
struct DescriptorsExhausted {
    rlimit saved{};
    bool tight = false;
    DescriptorsExhausted()
    {
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
        const int lowest_free = dup(0);
        if (lowest_free < 0) return;
        close(lowest_free);
        rlimit limit = saved;
        limit.rlim_cur = static_cast<rlim_t>(lowest_free);  // no descriptor can be made
        tight = setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    void restore()
    {
        if (tight) setrlimit(RLIMIT_NOFILE, &saved);
        tight = false;
    }
    ~DescriptorsExhausted() { restore(); }
};

// A process out of descriptors cannot accept: the connection stays queued
// and the listening socket stays readable. The network thread must say so
// once, rest the listener for LaninNet::ACCEPT_RETRY_MS instead of
// spinning on it, and take the client once descriptors are free again:
// either at its first retry or after several failed ones.
TEST_F(LaninClients, AnAcceptThatKeepsFailingIsReportedOnceAndRests)
{
    using clock = std::chrono::steady_clock;
    constexpr int retry = LaninNet::ACCEPT_RETRY_MS;
    for (const int held_ms : {0, retry * 5 / 2}) {
        SCOPED_TRACE(testing::Message() << "descriptors short for " << held_ms << " ms after the report");
        int port = 0;
        t_object *obj = make(1, false, &port);
        net::Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(client);

        DescriptorsExhausted exhausted;
        ASSERT_TRUE(exhausted.tight);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const clock::time_point connected_at = clock::now();
        const int connected = connect(client.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        const bool reported = host::wait_for_console("lanin~: accept failed", 10000);
        if (held_ms > 0) host::pump_rounds(held_ms);  // the listener is retried and fails again
        exhausted.restore();
        ASSERT_EQ(connected, 0);
        ASSERT_TRUE(reported);

        const std::vector<Line> lines = host::take_console();
        EXPECT_EQ(count_lines(lines, "lanin~: accept failed"), 1u) << testing::PrintToString(lines);
        ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
        EXPECT_EQ(lines[0].text.rfind("lanin~: accept: ", 0), 0u) << lines[0].text;
        EXPECT_EQ(lines[0].kind, Line::error);
        EXPECT_EQ(lines[1], E("lanin~: accept failed"));
        EXPECT_EQ(lines[1].object, obj) << "the error names its object";
        EXPECT_EQ(rec(obj)->client, 0u);
        EXPECT_TRUE(take_outlets().empty());

        // Descriptors are back: the queued client is taken, no sooner than
        // the listener's rest after the failed accept, and its stream plays.
        ASSERT_TRUE(pump_until([&] { return rec(obj)->client != 0; }, retry + 10000));
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - connected_at).count();
        EXPECT_GE(waited, retry - 2) << "the listener did not rest";
        EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {1}}}));
        ASSERT_TRUE(feed(obj, client.get(), net::make_frame(STREAM_FLOAT, 1, 1, ramp(1, 0))));
        EXPECT_TRUE(host::take_console().empty());
        destroy(obj);
    }
}

// A receiver destroyed while its thread still has work of it pending: its
// listener resting after a failed accept (out of the epoll set, on the
// thread's list until ACCEPT_RETRY_MS), or a kick request queued for the
// thread. It goes quietly and at once, its client's connection ends, its
// port is free, and the thread it shared with another receiver never
// touches it again (past the rest's end too) and goes on serving the
// other one.
TEST_F(LaninClients, DestructionWithWorkPendingLeavesNothingBehind)
{
    enum Pending { resting_listener, kick_request };
    for (const Pending pending : {resting_listener, kick_request}) {
        SCOPED_TRACE(pending == resting_listener ? "listener resting" : "kick request queued");
        int other_port = 0;
        t_object *other = make(1, false, &other_port);
        net::Fd other_client = connect_client(other, other_port);
        const int threads = LaninNet::alive();
        int port = 0;
        t_object *obj = make(1, false, &port);
        net::Fd client;
        if (pending == resting_listener) {
            client = net::Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ASSERT_TRUE(client);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            {
                DescriptorsExhausted exhausted;
                ASSERT_TRUE(exhausted.tight);
                ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
                const bool reported = host::wait_for_console("lanin~: accept failed", 10000);
                exhausted.restore();
                ASSERT_TRUE(reported);
            }
            host::take_console();
            destroy(obj);  // well within the rest
        } else {
            client = connect_client(obj, port);
            {
                host::Locked l;  // nothing is taken from the thread in between
                host::send(obj, "kick");
                destroy(obj);
            }
            EXPECT_EQ(host::take_console(), (std::vector<Line>{P("lanin~: kicked client!")}));
            EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {0}}}));
        }
        EXPECT_TRUE(net::wait_closed(client.get(), 5000)) << "the client's connection ends";
        EXPECT_TRUE(threads_back_to(threads));
        EXPECT_TRUE(pump_until([&] { return static_cast<bool>(net::tcp_listener_on(port)); }))
            << "the port is free";
        // Past the end of the rest the thread still serves the other receiver.
        host::pump_rounds(LaninNet::ACCEPT_RETRY_MS * 3 / 2);
        ASSERT_TRUE(feed(other, other_client.get(), net::make_frame(STREAM_FLOAT, 1, 1, ramp(1, 0))));
        const std::vector<Line> lines = host::take_console();
        EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
        EXPECT_TRUE(take_outlets().empty());
        destroy(other);
    }
}

TEST_F(LaninStatus, ResetAndBufferSetTheStartThreshold)
{
    struct Case {
        std::vector<host::Atom> args;
        const char *printed;  // nullptr: no console line
        int frames;
        const char *refused = nullptr;  // the argument as the refusal names it
    };
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {{}, nullptr, 3},      {{0}, nullptr, 3},        {{0.01f}, "0.01", 1}, {{0.1f}, "0.1", 1},
        {{0.13f}, "0.13", 2},  {{0.2f}, "0.2", 3},       {{0.3f}, "0.3", 4},   {{0.5f}, "0.5", 8},
        {{0.9f}, "0.9", 14},   {{0.9375f}, "0.9375", 15}, {{1}, "1", 15},       {{5}, "1", 15},
        {{inf}, "1", 15},
        // Below 0 or no number: refused, the threshold as it was.
        {{-2}, nullptr, 9, "-2"}, {{-0.01f}, nullptr, 9, "-0.01"}, {{-inf}, nullptr, 9, "-inf"},
        {{nan}, nullptr, 9, "nan"},
    };
    t_object *obj = make(1, false);
    for (const char *selector : {"reset", "buffer"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << selector << " " << testing::PrintToString(c.args));
            {
                host::Locked l;
                rec(obj)->playout->reset(9);  // a threshold that no case sets
            }
            host::send(obj, selector, c.args);
            EXPECT_EQ(rec(obj)->playout->buffer_frames(), c.frames);
            std::vector<Line> want;
            if (c.printed)
                want.push_back(P(std::string("lanin~: set buffer to ") + c.printed + " (" +
                                 std::to_string(c.frames) + " frames)"));
            if (c.refused)
                want.push_back(E(std::string("lanin~: buffer ") + c.refused +
                                 " refused: a fraction from 0 to 1 of the buffer (0: the default of 3 "
                                 "frames), the threshold stays 9 frames"));
            std::vector<Line> got = host::take_console();
            // The C library may print NaN with its sign.
            for (Line &l : got)
                if (auto at = l.text.find("buffer -nan"); at != std::string::npos) l.text.replace(at, 11, "buffer nan");
            EXPECT_EQ(got, want);
        }
    }
}

// "adapt": 0 off, any other number on; NaN is no number: refused, the
// playout as it was.
TEST_F(LaninStatus, AdaptTurnsOnForANonzeroNumberAndRefusesNaN)
{
    struct Case {
        bool before;
        float arg;
        bool after;
        std::vector<Line> console;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {false, 1, true, {P("lanin~: adaptive playout on")}},
        {false, 0, false, {}},
        {true, 0, false, {P("lanin~: adaptive playout off")}},
        {true, 1, true, {}},
        {false, -3, true, {P("lanin~: adaptive playout on")}},
        {false, std::numeric_limits<float>::infinity(), true, {P("lanin~: adaptive playout on")}},
        {false, nan, false, {E("lanin~: adapt nan refused: 1 turns the adaptive playout on, 0 off (it stays off)")}},
        {true, nan, true, {E("lanin~: adapt nan refused: 1 turns the adaptive playout on, 0 off (it stays on)")}},
    };
    t_object *obj = make(1, false);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.before ? "on" : "off") << ", adapt " << c.arg);
        host::send(obj, "adapt", {c.before ? 1 : 0});
        host::take_console();
        host::send(obj, "adapt", {c.arg});
        EXPECT_EQ(rec(obj)->playout->adaptive(), c.after);
        std::vector<Line> got = host::take_console();
        for (Line &l : got)
            if (auto at = l.text.find("adapt -nan"); at != std::string::npos) l.text.replace(at, 10, "adapt nan");
        EXPECT_EQ(got, c.console);
    }
}

TEST_F(LaninStatus, ResetEmptiesTheRingAndRemembersThePreviousThreshold)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    ASSERT_TRUE(host::dsp(obj, 64, 44100));
    net::Fd client = connect_client(obj, port);
    // A ring's worth of frames that nobody plays overflows once; the 15
    // frames that are left play, and four blocks more find the ring empty.
    int32_t count = 0;
    for (int i = 0; i < RING_FRAMES; i++)
        ASSERT_TRUE(feed(obj, client.get(), net::make_frame(STREAM_8BIT, 1, ++count, ramp(1, -1))));
    for (int b = 0; b < (RING_FRAMES - 1) * FRAME_SAMPLES / 64 + 4; b++) ASSERT_TRUE(host::perform(obj));
    ASSERT_TRUE(feed(obj, client.get(), net::make_frame(STREAM_8BIT, 1, ++count, ramp(1, -1))));
    host::send_bang(obj);
    std::vector<Out> info = take_outlets();
    ASSERT_EQ(info.size(), 11u);
    EXPECT_EQ(info[4], (Out{2, "overflow", {1}}));
    EXPECT_EQ(info[5], (Out{2, "underflow", {4}}));
    EXPECT_EQ(info[6], (Out{2, "queuesize", {1}}));

    host::send(obj, "buffer", {0.5f});
    host::take_console();
    EXPECT_EQ(frames_received(obj), 0);
    host::send_bang(obj);
    info = take_outlets();
    ASSERT_EQ(info.size(), 11u);
    EXPECT_EQ(info[4], (Out{2, "overflow", {0}}));
    EXPECT_EQ(info[5], (Out{2, "underflow", {0}}));
    EXPECT_EQ(info[6], (Out{2, "queuesize", {0}}));
    EXPECT_EQ(info[7], (Out{2, "average", {3}})) << "the threshold that the buffer message replaced";

    host::send(obj, "reset");
    host::send_bang(obj);
    info = take_outlets();
    ASSERT_EQ(info.size(), 11u);
    EXPECT_EQ(info[7], (Out{2, "average", {8}})) << "the threshold that the reset replaced";
    EXPECT_EQ(rec(obj)->playout->buffer_frames(), 3);

    // The stream goes on where it was: the next frame is the first to count.
    ASSERT_TRUE(feed(obj, client.get(), net::make_frame(STREAM_8BIT, 1, ++count, ramp(1, -1))));
    EXPECT_EQ(frames_received(obj), 1);
    EXPECT_EQ(rec(obj)->playout->queue_size(), 1);
    EXPECT_TRUE(host::take_console().empty());
}

// A new TCP client or a UDP receive error empties the ring but keeps the
// threshold the user set, and the gate holds at it; "reset" and "buffer 0"
// bring back the default, which the next restart keeps in turn.
TEST_F(LaninStatus, TheUsersThresholdOutlivesRestartsUntilAReset)
{
    struct Setting {
        const char *selector;
        std::vector<host::Atom> args;
        int frames;  // of 1024 at 44100 Hz
    };
    const Setting settings[] = {{"buffer", {0.5f}, 8}, {"latency", {100}, 5}, {"buffer", {0.125f}, 2}};
    struct Back {
        const char *selector;
        std::vector<host::Atom> args;
    };
    const Back defaults[] = {{"reset", {}}, {"buffer", {0}}};
    for (const bool udp : {false, true}) {
        for (const Setting &set : settings) {
            for (const Back &back : defaults) {
                SCOPED_TRACE(testing::Message() << (udp ? "udp, " : "tcp, ") << set.selector << " "
                                                << testing::PrintToString(set.args) << ", then "
                                                << back.selector << " " << testing::PrintToString(back.args));
                int port = 0;
                t_object *obj = make(1, udp, &port);
                t_lanin_tilde *x = rec(obj);
                ASSERT_TRUE(host::dsp(obj, 64, 44100));
                net::Fd peer = udp ? net::udp_connected(port) : connect_client(obj, port);
                int32_t count = 0;
                auto frame = [&] { return net::make_frame(STREAM_FLOAT, 1, ++count, ramp(1, 0)); };
                // The stream restarts: a new client, or a datagram where a tag belongs.
                auto restart = [&] {
                    const int frames = x->playout->queue_size();
                    if (udp) {
                        // Its "message too long" comes once a second at most:
                        // the ring emptying is what shows the restart.
                        ASSERT_EQ(send(peer.get(), pattern(1024, 1).data(), 1024, 0), 1024);
                    } else {
                        peer = connect_client(obj, port);
                    }
                    ASSERT_TRUE(pump_until([&] {
                        x->playout->follow();
                        return frames_received(obj) == 0 && x->playout->queue_size() < frames;
                    }));
                    EXPECT_EQ(x->playout->queue_size(), 0) << "the ring is emptied";
                    host::take_console();
                    take_outlets();
                };
                // The gate opens at the `frames`th frame after the restart.
                auto gate_holds_at = [&](int frames) {
                    for (int k = 1; k < frames; k++) {
                        ASSERT_TRUE(feed(obj, peer.get(), frame()));
                        ASSERT_TRUE(host::perform(obj));
                        EXPECT_EQ(host::out(obj, 0)[0], 0.0f) << k << " frames wait";
                    }
                    ASSERT_TRUE(feed(obj, peer.get(), frame()));
                    ASSERT_TRUE(host::perform(obj));
                    EXPECT_EQ(host::out(obj, 0)[0], 1.0f / 64) << "the gate opens";
                    EXPECT_EQ(x->playout->underflows(), 0);
                };

                host::send(obj, set.selector, set.args);
                ASSERT_TRUE(feed(obj, peer.get(), frame()));
                ASSERT_NO_FATAL_FAILURE(restart());
                EXPECT_EQ(x->playout->buffer_frames(), set.frames);
                ASSERT_NO_FATAL_FAILURE(gate_holds_at(set.frames));
                ASSERT_NO_FATAL_FAILURE(restart());
                EXPECT_EQ(x->playout->buffer_frames(), set.frames) << "and at the next restart too";

                host::send(obj, back.selector, back.args);
                EXPECT_EQ(x->playout->buffer_frames(), DEFAULT_BUFFER_FRAMES);
                ASSERT_TRUE(feed(obj, peer.get(), frame()));
                ASSERT_NO_FATAL_FAILURE(restart());
                EXPECT_EQ(x->playout->buffer_frames(), DEFAULT_BUFFER_FRAMES);
                ASSERT_NO_FATAL_FAILURE(gate_holds_at(DEFAULT_BUFFER_FRAMES));
                destroy(obj);
            }
        }
    }
}

// "latency MS": the threshold as a time, in whole frames of the stream's
// last length (1024 before any), capped at the frames that may wait.
TEST_F(LaninStatus, LatencySetsTheThresholdInFramesOfTheStreamsLength)
{
    struct Case {
        int length;  // of the frame sent first; 0: none
        std::vector<host::Atom> args;
        int frames;  // the threshold after; 0: refused, left at 9
        const char *line;
    };
    const char *bad = "lanin~: latency needs one time in milliseconds above 0";
    const Case cases[] = {
        {0, {100}, 5, "lanin~: set latency to 100 ms (5 frames of 1024 samples)"},
        {0, {1000}, 15, "lanin~: set latency to 1000 ms (15 frames of 1024 samples)"},
        {64, {10}, 8, "lanin~: set latency to 10 ms (8 frames of 64 samples)"},
        {64, {0.5f}, 1, "lanin~: set latency to 0.5 ms (1 frames of 64 samples)"},
        {64, {5000}, 255, "lanin~: set latency to 5000 ms (255 frames of 64 samples)"},
        {1024, {22}, 2, "lanin~: set latency to 22 ms (2 frames of 1024 samples)"},
        {64, {}, 0, bad},
        {64, {0}, 0, bad},
        {64, {-3}, 0, bad},
        {64, {"ten"}, 0, bad},
        {64, {10, 20}, 0, bad},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "frames of " << c.length << ", latency "
                                        << testing::PrintToString(c.args));
        int port = 0;
        t_object *obj = make(1, false, &port);
        ASSERT_TRUE(host::dsp(obj, 64, 48000));
        net::Fd client = connect_client(obj, port);
        if (c.length > 0) {
            ASSERT_TRUE(feed(obj, client.get(),
                             net::make_frame(STREAM_16BIT, 1, 1, std::vector<float>(static_cast<size_t>(c.length), 0.25f))));
        }
        {
            host::Locked l;
            rec(obj)->playout->reset(9);  // a threshold that no case sets
        }
        host::take_console();
        host::send(obj, "latency", c.args);
        EXPECT_EQ(rec(obj)->playout->buffer_frames(), c.frames ? c.frames : 9);
        EXPECT_EQ(host::take_console(), (std::vector<Line>{c.frames ? P(c.line) : E(c.line)}));
        destroy(obj);
    }
}

// bang and print tell the threshold and what waits (the rest of the frame
// playing included) in milliseconds at the stream's length and DSP rate.
TEST_F(LaninStatus, BangAndPrintTellTheTargetAndTheLatencyInTime)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    ASSERT_TRUE(host::dsp(obj, 32, 48000));
    net::Fd client = connect_client(obj, port);
    const std::vector<float> samples(64, 0.5f);
    ASSERT_TRUE(feed(obj, client.get(), net::make_frame(STREAM_FLOAT, 1, 1, samples)));
    host::send(obj, "latency", {1});  // one frame of 64; the ring starts over
    for (int32_t count = 2; count <= 4; count++)
        ASSERT_TRUE(feed(obj, client.get(), net::make_frame(STREAM_FLOAT, 1, count, samples)));
    ASSERT_TRUE(host::perform(obj));  // half of the first frame
    EXPECT_EQ(host::out(obj, 0)[0], 0.5f);
    host::take_console();
    host::send_bang(obj);
    const std::vector<Out> info = take_outlets();
    ASSERT_EQ(info.size(), 11u);
    EXPECT_EQ(info[6], (Out{2, "queuesize", {3}}));
    EXPECT_EQ(info[9], (Out{2, "target", {static_cast<float>(1000.0 * 64 / 48000)}}));
    EXPECT_EQ(info[10], (Out{2, "latency", {static_cast<float>(1000.0 * (3 * 64 - 32) / 48000)}}));
    host::send(obj, "print");
    const std::vector<Line> lines = host::take_console();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], P("lanin~: target = 1.33333 ms, latency = 3.33333 ms"));
}

TEST_F(LaninStatus, BangOnANewObject)
{
    for (const bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        t_object *obj = make(2, udp);
        host::send_bang(obj);
        const int o = udp ? 2 : 3;
        std::vector<Out> want = {
            {o, "format", {"_unknown_"}}, {o, "channels", {0}}, {o, "framesize", {0}},
            {o, "bitrate", {0}},          {o, "overflow", {0}}, {o, "underflow", {0}},
            {o, "queuesize", {0}},        {o, "average", {0}},
        };
        if (!udp) want.push_back({o, "ipaddr", {""}});
        // Before "dsp" the time is reckoned at 44100 Hz: 3 frames of 1024.
        want.push_back({o, "target", {static_cast<float>(1000.0 * 3 * FRAME_SAMPLES / 44100)}});
        want.push_back({o, "latency", {0}});
        EXPECT_EQ(take_outlets(), want);
        destroy(obj);
    }
}

TEST_F(LaninStatus, BangReportsTheFrameAtTheHeadOfTheRing)
{
    struct Case {
        int format, channels;
        float sample_rate, bitrate;
        const char *symbol;
    };
    const Case cases[] = {
        {STREAM_FLOAT, 2, 44100, 2822.4f, "_float_"},
        {STREAM_16BIT, 8, 48000, 6144, "_16bit_"},
        {STREAM_8BIT, 3, 22050, 529.2f, "_8bit_"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.symbol);
        int port = 0;
        t_object *obj = make(8, false, &port);
        ASSERT_TRUE(host::dsp(obj, 64, c.sample_rate));
        net::Fd client = connect_client(obj, port);
        const int framesize = FRAME_SAMPLES * c.channels * stream_sample_bytes(c.format);
        ASSERT_TRUE(feed(obj, client.get(),
                         net::make_frame(c.format, c.channels, 1, ramp(c.channels, -0.5f))));
        host::send_bang(obj);
        EXPECT_EQ(take_outlets(),
                  (std::vector<Out>{{9, "format", {c.symbol}},
                                    {9, "channels", {c.channels}},
                                    {9, "framesize", {framesize}},
                                    {9, "bitrate", {c.bitrate}},
                                    {9, "overflow", {0}},
                                    {9, "underflow", {0}},
                                    {9, "queuesize", {1}},
                                    {9, "average", {3}},  // the accept's restart, at the default 3 frames
                                    {9, "ipaddr", {"127.0.0.1"}},
                                    {9, "target", {static_cast<float>(1000.0 * 3 * FRAME_SAMPLES / c.sample_rate)}},
                                    {9, "latency", {static_cast<float>(1000.0 * FRAME_SAMPLES / c.sample_rate)}}}));
        destroy(obj);
    }
}

TEST_F(LaninStatus, PrintShowsTheFrameBeingReceived)
{
    int port = 0;
    t_object *obj = make(2, false, &port);
    host::send(obj, "print");
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{P("lanin~: last size = 0, avg size = 0, 0 underflows, 0 overflows"),
                                 P("lanin~: channels = 0, framesize = 0, packets = 0"),
                                 P("lanin~: target = 69.6599 ms, latency = 0 ms")}));

    net::Fd client = connect_client(obj, port);
    ASSERT_TRUE(host::dsp(obj, 64, 44100));
    host::send(obj, "buffer", {0.01f});  // play from the first frame on
    ASSERT_TRUE(feed(obj, client.get(), net::make_frame(STREAM_16BIT, 2, 1, ramp(2, -0.9f))));
    for (int i = 0; i < 3; i++) ASSERT_TRUE(host::perform(obj));
    host::take_console();
    host::send(obj, "print");
    // Fill history: three played blocks saw 1 frame, seven entries keep the old threshold 3.
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{P("lanin~: last size = 1, avg size = 2.4, 0 underflows, 0 overflows"),
                                 P("lanin~: channels = 2, framesize = 4096, packets = 1"),
                                 // one frame of 1024 at 44100 Hz; 1024 - 3 * 64 samples of it wait
                                 P("lanin~: target = 23.22 ms, latency = 18.8662 ms")}));

    // The rest of the frame, then five blocks with nothing to play.
    for (int i = 3; i < FRAME_SAMPLES / 64 + 5; i++) ASSERT_TRUE(host::perform(obj));
    // The next frame's tag is in; its data is not.
    const RxRing &ring = rec(obj)->net->ring();
    ASSERT_TRUE(send_until(client.get(), net::tag_bytes(net::make_tag(STREAM_8BIT, 1, 2, 1024)),
                           [&] { return ring.last_framesize() == 1024; }));
    host::send(obj, "print");
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{P("lanin~: last size = 0, avg size = 1, 5 underflows, 0 overflows"),
                                 P("lanin~: channels = 1, framesize = 1024, packets = 1"),
                                 P("lanin~: target = 23.22 ms, latency = 0 ms")}));
}

TEST_F(LaninStatus, IpaddrOutlivesTheClient)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    {
        net::Fd client = connect_client(obj, port);
    }
    ASSERT_TRUE(host::wait_for_console("EOF on socket", 3000));
    ASSERT_TRUE(pump_until([&] { return rec(obj)->client == 0; }));
    EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {0}}}));
    host::send_bang(obj);
    const std::vector<Out> info = take_outlets();
    ASSERT_EQ(info.size(), 11u);
    EXPECT_EQ(info[8], (Out{2, "ipaddr", {"127.0.0.1"}}));
}

// ---- listen ----

// "listen PORT" moves the receiver: the old port is free at once, the
// TCP client goes (outlet 0), and a peer on the new port is received,
// with the threshold and the adaptive playout as they were.
TEST_F(LaninListen, MovesTheReceiverToANewPortAndAPeerFollows)
{
    for (const bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        int old_port = 0;
        t_object *obj = make(2, udp, &old_port);
        t_lanin_tilde *x = rec(obj);
        ASSERT_TRUE(host::dsp(obj, 64, 44100));
        host::send(obj, "buffer", {0.5f});
        host::send(obj, "adapt", {1});
        host::take_console();
        net::Fd old_peer = udp ? net::udp_connected(old_port) : connect_client(obj, old_port);
        ASSERT_TRUE(feed(obj, old_peer.get(), net::make_frame(STREAM_FLOAT, 2, 1, ramp(2, 0))));

        int new_port = 0;
        { net::Fd probe = net::udp_bound(&new_port); }
        host::send(obj, "listen", {new_port});
        EXPECT_EQ(host::take_console(),
                  (std::vector<Line>{P("listening to port number " + std::to_string(new_port))}));
        EXPECT_EQ(take_outlets(), udp ? std::vector<Out>{} : (std::vector<Out>{{2, "float", {0}}}));
        EXPECT_EQ(x->port, new_port);
        EXPECT_EQ(x->client, 0u);
        // Free at once for another receiver (TCP: with address reuse, as
        // a receiver binds; the old client may still be closing).
        if (udp) {
            EXPECT_TRUE(port_free(old_port, SOCK_DGRAM)) << "the old port is free at once";
        } else {
            EXPECT_TRUE(net::tcp_connect(old_port).get() < 0) << "nobody listens there";
            EXPECT_TRUE(net::tcp_listener_on(old_port)) << "the old port is free at once";
            EXPECT_TRUE(net::wait_closed(old_peer.get(), 3000)) << "the old client is let go";
        }
        EXPECT_EQ(x->playout->buffer_frames(), 8);
        EXPECT_TRUE(x->playout->adaptive());
        EXPECT_EQ(x->playout->queue_size(), 0) << "nothing of the old port's stream";
        EXPECT_TRUE(threads_back_to(threads_at_start_ + 1)) << "the old receiver is freed";

        net::Fd peer = udp ? net::udp_connected(new_port) : connect_client(obj, new_port);
        for (int32_t count = 1; count <= 8; count++)
            ASSERT_TRUE(feed(obj, peer.get(), net::make_frame(STREAM_FLOAT, 2, count, ramp(2, 0))));
        EXPECT_EQ(x->playout->queue_size(), 8);
        // Adaptive, it plays once the 8 frames wait: the stream's first samples.
        ASSERT_TRUE(host::perform(obj));
        EXPECT_NE(host::out(obj, 0)[63], 0.0f);
        EXPECT_EQ(host::registered_pollfds(), 1);
        EXPECT_TRUE(host::take_console().empty());
        destroy(obj);
    }
}

// "listen 0": no socket, the client let go; the object plays silence and
// tells its status, and listens again when asked.
TEST_F(LaninListen, ZeroStopsListening)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    t_lanin_tilde *x = rec(obj);
    ASSERT_TRUE(host::dsp(obj, 64, 44100));
    net::Fd client = connect_client(obj, port);
    host::send(obj, "buffer", {0.01f});
    ASSERT_TRUE(feed(obj, client.get(), net::make_frame(STREAM_FLOAT, 1, 1, ramp(1, 0))));
    host::take_console();

    host::send(obj, "listen", {0});
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{P("lanin~: stopped listening to port number " + std::to_string(port))}));
    EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {0}}}));
    EXPECT_EQ(x->port, 0);
    EXPECT_TRUE(net::wait_closed(client.get(), 3000));
    EXPECT_TRUE(net::tcp_connect(port).get() < 0) << "nobody listens";
    EXPECT_TRUE(net::tcp_listener_on(port)) << "the port is free";

    ASSERT_TRUE(host::perform(obj));
    EXPECT_EQ(host::out(obj, 0)[0], 0.0f);
    host::send_bang(obj);
    EXPECT_EQ(take_outlets().size(), 11u);
    host::send(obj, "print");
    EXPECT_EQ(host::take_console().size(), 3u);
    host::send(obj, "kick");
    EXPECT_EQ(host::take_console(), (std::vector<Line>{E("lanin~: no client to kick")}));
    host::send(obj, "listen", {0});
    EXPECT_TRUE(host::take_console().empty()) << "not listening already";
    host::send(obj, "listen", {-1});
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{E("lanin~: port -1 out of range (1 to 65535, or 0 to stop listening), "
                                   "still not listening")}));

    const int again = net::closed_port();
    host::send(obj, "listen", {again});
    EXPECT_EQ(host::take_console(), (std::vector<Line>{P("listening to port number " + std::to_string(again))}));
    net::Fd next = connect_client(obj, again);
    ASSERT_TRUE(feed(obj, next.get(), net::make_frame(STREAM_FLOAT, 1, 1, ramp(1, 0))));
    ASSERT_TRUE(host::perform(obj));
    EXPECT_EQ(host::out(obj, 0)[0], 1.0f / 64) << "the threshold of 1 frame held through it all";
}

// A port that will not do, or that is taken, changes nothing: the old
// socket and its client stay. The port it is on already: nothing either.
TEST_F(LaninListen, ABadOrTakenPortKeepsTheOldSocket)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    t_lanin_tilde *x = rec(obj);
    net::Fd client = connect_client(obj, port);
    const uint32_t id = x->client;
    const std::string still = ", still listening to port number " + std::to_string(port);
    int taken = 0;
    net::Fd holder = net::tcp_listener(&taken);
    ASSERT_TRUE(holder);
    struct Case {
        std::vector<host::Atom> args;
        std::vector<std::string> errors;
    };
    const std::string range = " out of range (1 to 65535, or 0 to stop listening)" + still;
    const Case cases[] = {
        {{-5}, {"lanin~: port -5" + range}},
        {{0.5f}, {"lanin~: port 0.5" + range}},
        {{65536}, {"lanin~: port 65536" + range}},
        {{106536}, {"lanin~: port 106536" + range}},
        {{"foo"}, {"lanin~: port foo" + range}},
        {{}, {"lanin~: port (none)" + range}},
        {{taken},
         {"lanin~: bind: Address already in use (98)", "lanin~: failed to create listening socket",
          "lanin~: is another program or [lanin~] on TCP port " + std::to_string(taken) + "? try another port" +
              still}},
        {{port}, {}},
    };
    int32_t count = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        host::send(obj, "listen", c.args);
        const std::vector<Line> console = host::take_console();
        std::vector<Line> want;
        for (const std::string &e : c.errors) want.push_back(E(e));
        if (c.errors.empty()) want.push_back(P("listening to port number " + std::to_string(port)));
        EXPECT_EQ(console, want);
        for (size_t i = 0; i < c.errors.size() && i < console.size(); i++) EXPECT_EQ(console[i].object, obj);
        EXPECT_EQ(x->port, port);
        EXPECT_EQ(x->client, id);
        EXPECT_TRUE(take_outlets().empty());
        ASSERT_TRUE(feed(obj, client.get(), net::make_frame(STREAM_FLOAT, 1, ++count, ramp(1, 0))))
            << "the client is still received";
    }
    EXPECT_TRUE(host::take_console().empty());
}

}  // namespace
}  // namespace rxtest
