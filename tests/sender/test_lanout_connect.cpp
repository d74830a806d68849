// lanout~ connection state machine with real loopback peers: requests,
// refusals, failures, announcements, and the worker outliving its object.
#include <chrono>
#include <thread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <netdb.h>

#include "full_queue.h"
#include "lanout_tilde.h"
#include "sender_test.h"

using namespace lanaudio;

// Linked with pthread_create, socket and getaddrinfo wrapped, so that a
// test can make the plug-in's next thread start or socket creation fail,
// or its name lookups hang for a while.
namespace {
std::atomic<bool> fail_next_thread{false}, fail_next_socket{false};
std::atomic<int> lookups_hang_ms{0};
}
extern "C" int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
extern "C" int __wrap_pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *),
                                     void *arg)
{
    if (fail_next_thread.exchange(false)) return EAGAIN;
    return __real_pthread_create(t, a, fn, arg);
}
extern "C" int __real_socket(int, int, int);
extern "C" int __wrap_socket(int domain, int type, int protocol)
{
    if (fail_next_socket.exchange(false)) {
        errno = EMFILE;
        return -1;
    }
    return __real_socket(domain, type, protocol);
}

// A name ending in ".hang" is a resolver that never answers: its lookup
// waits until the test lets it fail, counted while it waits.
namespace {
std::mutex hang_mutex;
std::condition_variable hang_cv;
bool hang_released = false;
int hanging = 0, most_hanging = 0;
bool hangs(const char *node)
{
    const size_t n = node ? strlen(node) : 0;
    return n >= 5 && strcmp(node + n - 5, ".hang") == 0;
}
}  // namespace

extern "C" int __real_getaddrinfo(const char *, const char *, const addrinfo *, addrinfo **);
extern "C" int __wrap_getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                                  addrinfo **res)
{
    if (hangs(node)) {
        std::unique_lock<std::mutex> lock(hang_mutex);
        most_hanging = std::max(most_hanging, ++hanging);
        hang_cv.wait(lock, [] { return hang_released; });
        hanging--;
        return EAI_AGAIN;
    }
    if (const int ms = lookups_hang_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return __real_getaddrinfo(node, service, hints, res);
}

namespace txtest {
namespace {

using namespace std::chrono_literals;
using ConnectTest = SenderTest;

std::string connected_line(const std::string &host, int port)
{
    return "lanout~: connected host " + host + " on port " + std::to_string(port);
}

TEST_F(ConnectTest, ATcpConnectionIsAnnouncedByTheClockAndRefusesFurtherRequests)
{
    int port = 0;
    net::Fd listener = net::tcp_listener(&port);
    t_object *x = make({1});

    net::Fd peer;
    {
        // While the clock cannot run, the attempt is still under way: the
        // same request again is refused, and nothing is said yet.
        host::Locked l;
        host::send(x, "connect", {"localhost", port});
        peer = net::accept_one(listener.get(), 5000);
        ASSERT_TRUE(peer);
        host::send(x, "connect", {"localhost", port});
        host::send_float(x, 1);
        EXPECT_EQ(take_console(), (std::vector<Line>{P("lanout~: already trying to connect"),
                                                     P("lanout~: already trying to connect")}));
        EXPECT_TRUE(take_outlets().empty());
    }
    EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(1)});
    EXPECT_EQ(take_console(), std::vector<Line>{P(connected_line("localhost", port))});

    host::send(x, "connect", {"localhost", port});
    // "host" stores the name but its request is refused: the connection stays.
    host::send(x, "host", {"127.0.0.1"});
    EXPECT_EQ(take_console(), (std::vector<Line>{P("lanout~: already connected"),
                                                 P("lanout~: already connected")}));
    EXPECT_TRUE(net::stays_quiet(peer.get(), 50));
    host::send_bang(x);
    EXPECT_EQ(take_outlets()[4], (Out{1, "ipaddr", {"127.0.0.1"}}));

    host::send(x, "disconnect");
    EXPECT_EQ(take_outlets(), std::vector<Out>{conn(0)});
    EXPECT_TRUE(net::wait_closed(peer.get(), 2000));

    // The float reconnects to the stored host and port.
    host::send_float(x, 1);
    net::Fd again = net::accept_one(listener.get(), 5000);
    ASSERT_TRUE(again);
    ASSERT_TRUE(wait_line(connected_line("127.0.0.1", port)));
    EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(1)});

    // Destruction closes the connection and says so.
    destroy(x);
    EXPECT_EQ(take_outlets(), std::vector<Out>{conn(0)});
    EXPECT_TRUE(net::wait_closed(again.get(), 2000));
}

// Each failure is its usual line, then a line with where and what
// to try; all are errors of the object, for the host's "find last error".
TEST_F(ConnectTest, AFailedAttemptIsReportedOnTheConsoleOnlyAndEndsTheAttempt)
{
    static const std::string unresolvable = std::string(70, 'x') + ".invalid";
    const char *const UNRESOLVABLE_HOST = unresolvable.c_str();
    const int closed = net::closed_port();
    const std::string port = std::to_string(closed);
    struct Case {
        std::vector<host::Atom> args;  // of the object
        const char *host;
        int port;
        std::vector<Line> lines;
    };
    const Case cases[] = {
        {{}, "localhost", closed,
         {E("lanout~: connecting stream socket: connection refused (111)"),
          E("lanout~: could not reach localhost port " + port + ": is a [lanin~ " + port +
            "] running there and reachable?")}},
        // A label longer than 63 characters fails inside the resolver
        // library, before any query could leave the machine.
        {{}, UNRESOLVABLE_HOST, 8000,
         {E("lanout~: bad host?"),
          E("lanout~: could not find the address of " + unresolvable +
            " (port 8000): check the name, or give the address in numbers (such as "
            "192.168.1.20)")}},
        {{3, "udp"}, UNRESOLVABLE_HOST, 9000,
         {E("lanout~: bad host?"),
          E("lanout~: could not find the address of " + unresolvable +
            " (port 9000): check the name, or give the address in numbers (such as "
            "192.168.1.20)")}},
    };
    const int fds = open_fds();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.host << " " << c.port);
        t_object *x = make(c.args);
        for (int round = 0; round < 2; round++) {  // the next request is taken again
            host::send(x, "connect", {c.host, c.port});
            ASSERT_TRUE(wait_line(c.lines.back().text));
            const std::vector<Line> lines = take_console();
            EXPECT_EQ(lines, c.lines);
            for (const Line &l : lines) EXPECT_EQ(l.object, x) << l.text;
        }
        host::pump(20);
        EXPECT_TRUE(take_outlets().empty());
        EXPECT_EQ(host::pending_clocks(), 0);
        host::send_bang(x);
        EXPECT_EQ(take_outlets()[4], (Out{1, "ipaddr", {c.host}}));
        destroy(x);
    }
    EXPECT_TRUE(host::pump_until([&] { return threads_running() == 0; }, 5000));
    EXPECT_EQ(open_fds(), fds) << "a failed attempt left its socket open";
}

TEST_F(ConnectTest, AnAttemptThatCannotStartOrGetASocketLeavesTheObjectIdle)
{
    int port = 0;
    net::Fd listener = net::tcp_listener(&port);
    t_object *x = make();

    fail_next_thread = true;
    host::send(x, "connect", {"localhost", port});
    EXPECT_EQ(take_console(), std::vector<Line>{E("lanout~: could not start a connection thread")});

    fail_next_socket = true;
    host::send(x, "connect", {"localhost", port});
    ASSERT_TRUE(wait_line("lanout~: socket: "));
    // The error code survives the first line.
    EXPECT_EQ(take_console(),
              (std::vector<Line>{
                  E("lanout~: connection to localhost on port " + std::to_string(port) + " failed"),
                  E("lanout~: socket: Too many open files (24)")}));
    host::pump(20);
    EXPECT_TRUE(take_outlets().empty());

    // Idle again: the next request connects.
    host::send(x, "connect", {"localhost", port});
    EXPECT_TRUE(net::accept_one(listener.get(), 5000));
    EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(1)});
    take_console();
}

TEST_F(ConnectTest, TheDestinationDefaultsAndPortConversionShowInTheConsole)
{
    // Over UDP the connect step succeeds without a listener, so the line
    // names the destination every time.
    using Message = std::pair<const char *, std::vector<host::Atom>>;
    struct Case {
        const char *what;
        std::vector<Message> before;  // each a completed connection, then closed
        Message request;
        std::string line;
    };
    const Case cases[] = {
        {"connect without arguments", {}, {"connect", {}}, connected_line("localhost", 8000)},
        {"float before any connect", {}, {"float", {1}}, connected_line("localhost", 3000)},
        {"port 0", {}, {"connect", {"localhost", 0}}, connected_line("localhost", 8000)},
        {"fractional port", {}, {"connect", {"127.0.0.1", 4000.7}}, connected_line("127.0.0.1", 4000)},
        {"the lowest port", {}, {"connect", {"localhost", 1}}, connected_line("localhost", 1)},
        {"the highest port", {}, {"connect", {"localhost", 65535.9}},
         connected_line("localhost", 65535)},
        {"host 0, as the host takes an empty name", {}, {"connect", {0, 9001}},
         connected_line("localhost", 9001)},
        {"host without a name", {}, {"host", {}}, connected_line("localhost", 3000)},
        {"host while idle", {}, {"host", {"127.0.0.1"}}, connected_line("127.0.0.1", 3000)},
        {"float after connect", {{"connect", {"127.0.0.1", 9000}}}, {"float", {-2}},
         connected_line("127.0.0.1", 9000)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        t_object *x = make({1, 1});
        for (const auto &[selector, args] : c.before) {
            host::send(x, selector, args);
            ASSERT_TRUE(wait_line("lanout~: connected host"));
            EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(1)});
            host::send(x, "disconnect");
            take_console();
            take_outlets();
        }
        host::send(x, c.request.first, c.request.second);
        ASSERT_TRUE(wait_line("lanout~: connected host"));
        EXPECT_EQ(take_console(), std::vector<Line>{P(c.line)});
        EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(1)});
        destroy(x);
        take_outlets();
    }
}

// A port out of 1..65535, or not a number, is refused with the range and
// nothing else happens: no attempt, and the host and port of the last
// request stay, which the float connects to again.
TEST_F(ConnectTest, APortOutOfRangeOrNotANumberIsRefusedAndTheLastRequestStays)
{
    int port = 0;
    net::Fd listener = net::tcp_listener(&port);
    auto range = [](const std::string &what) {
        return E("lanout~: connect refused: port " + what + " is not a port from 1 to 65535");
    };
    struct Case {
        std::vector<host::Atom> args;
        Line line;
    };
    const Case cases[] = {
        {{"127.0.0.1", port + 65536}, range(std::to_string(port + 65536))},
        {{"127.0.0.1", port - 65536}, range(std::to_string(port - 65536))},
        {{"127.0.0.1", 106536}, range("106536")},
        {{"127.0.0.1", 65536}, range("65536")},
        {{"127.0.0.1", -1}, range("-1")},
        {{"127.0.0.1", 0.5}, range("0.5")},
        {{"127.0.0.1", 1e10}, range("1e+10")},
        {{"127.0.0.1", "eight"}, range("'eight'")},
        {{"127.0.0.1", std::to_string(port)}, range("'" + std::to_string(port) + "'")},
        {{8000}, E("lanout~: connect refused: 8000 is not a host name (connect <host> <port>, "
                   "the port from 1 to 65535)")},
    };
    t_object *x = make();
    host::send(x, "connect", {"localhost", port});
    net::Fd first = net::accept_one(listener.get(), 5000);
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_line(connected_line("localhost", port)));
    host::send(x, "disconnect");
    take_console();
    take_outlets();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        host::send(x, "connect", c.args);
        const std::vector<Line> lines = take_console();
        EXPECT_EQ(lines, std::vector<Line>{c.line});
        if (!lines.empty()) {
            EXPECT_EQ(lines[0].object, x);
        }
        // No attempt: the wrapped ports would have reached the listener.
        EXPECT_FALSE(net::accept_one(listener.get(), 50)) << "an attempt was made";
        host::pump(20);
        EXPECT_TRUE(take_console().empty());
        EXPECT_TRUE(take_outlets().empty());
        host::send_bang(x);
        EXPECT_EQ(take_outlets()[4], (Out{1, "ipaddr", {"localhost"}}));
    }
    EXPECT_EQ(workers_running(), 0);
    // The float takes the last destination taken: the listener's.
    host::send_float(x, 1);
    EXPECT_TRUE(net::accept_one(listener.get(), 5000));
    EXPECT_TRUE(wait_line(connected_line("localhost", port)));
    EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(1)});
    take_console();
}

// The number, the word udp and the flags -u, -udp (in any order with
// -frame) all select datagrams; 0, or none of them, TCP.
TEST_F(ConnectTest, UdpSwitchSelectsDatagrams)
{
    struct Case {
        std::vector<host::Atom> args;
        bool datagram;
        int frame;
    };
    const Case cases[] = {
        {{1, 0}, false, 1024},
        {{1}, false, 1024},
        {{1, 1}, true, 1024},
        {{1, -1}, true, 1024},
        {{1, "udp"}, true, 1024},
        {{"-u", 1}, true, 1024},
        {{"-udp"}, true, 1024},
        {{"-u", 1, 0}, true, 1024},
        {{"-u", "-frame", 256, 1}, true, 256},
        {{"-frame", 256, "-udp", 1}, true, 256},
        {{"-frame", 256, 1, "udp"}, true, 256},
        {{"-frame", 256, 1}, false, 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        int tcp_port = 0, udp_port = 0;
        net::Fd listener = net::tcp_listener(&tcp_port);
        net::Fd udp = net::udp_bound(&udp_port);
        t_object *x = make(c.args);
        ASSERT_NE(x, nullptr);
        EXPECT_TRUE(take_console().empty());
        ASSERT_TRUE(host::dsp(x, c.frame, 44100));
        host::send(x, "connect", {"localhost", c.datagram ? udp_port : tcp_port});
        ASSERT_TRUE(wait_line("lanout~: connected host"));
        net::Fd peer = c.datagram ? net::Fd() : net::accept_one(listener.get(), 5000);
        perform(x, 1);
        unsigned char buf[8192];
        if (c.datagram) {
            EXPECT_EQ(net::recv_datagram(udp.get(), buf, sizeof buf, 2000), 24);
            EXPECT_EQ(net::recv_datagram(udp.get(), buf, sizeof buf, 2000), c.frame * 4);
        } else {
            EXPECT_TRUE(peer);
            net::ReceivedFrame f;
            EXPECT_TRUE(net::read_frame(peer.get(), &f, 2000));
            EXPECT_EQ(f.tag.framesize, c.frame * 4);
        }
        destroy(x);
        take_console();
        take_outlets();
    }
}

// Over UDP nobody at the port shows as refused sends: the line it always
// was, once, then which receiver would take the frames; the stream goes on.
TEST_F(ConnectTest, RefusedDatagramsNameTheReceiverThatWouldTakeThem)
{
    const int port = net::closed_port();
    t_object *x = make({3, "udp"});
    ASSERT_TRUE(host::dsp(x, 1024, 48000));
    host::send(x, "connect", {"localhost", port});
    ASSERT_TRUE(wait_line("lanout~: connected host"));
    EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(1)});
    take_console();
    const std::string hint = "lanout~: nothing takes the frames at localhost port " +
                             std::to_string(port) + ": is a [lanin~ " + std::to_string(port) +
                             " 3 udp] running there? (the stream goes on)";
    ASSERT_TRUE(host::pump_until(
        [&] {
            perform(x, 1);
            host::pump(5);  // time for the kernel's reply
            return console().size() >= 2;
        },
        5000));
    for (int frame = 0; frame < 5; frame++) {
        perform(x, 1);
        host::pump(5);
    }
    const std::vector<Line> lines = take_console();
    ASSERT_EQ(lines.size(), 2u) << "said more than once";
    EXPECT_TRUE(lines[0].text.starts_with("lanout~: send ")) << lines[0].text;
    EXPECT_TRUE(lines[0].text.ends_with(": connection refused (111)")) << lines[0].text;
    EXPECT_EQ(lines[1], E(hint));
    for (const Line &l : lines) EXPECT_EQ(l.object, x) << l.text;
    EXPECT_TRUE(take_outlets().empty()) << "the stream did not go on";
}

// "disconnect" abandons an attempt, and a request for another destination
// replaces it: the abandoned worker's connection is closed, never
// announced, whether it comes before or after.
TEST_F(ConnectTest, DisconnectAbandonsAnAttemptAndANewDestinationReplacesIt)
{
    int port = 0;
    net::Fd listener = net::tcp_listener(&port);
    t_object *x = make();
    {
        host::Locked l;  // no clock runs: the attempt cannot be taken up
        host::send(x, "connect", {"localhost", port});
        host::send(x, "disconnect");
    }
    net::Fd abandoned = net::accept_one(listener.get(), 5000);
    ASSERT_TRUE(abandoned);
    EXPECT_TRUE(net::wait_closed(abandoned.get(), 5000));

    // An attempt that hangs (a full backlog), replaced by one that works.
    FullQueue q;
    ASSERT_TRUE(fill_queue(&q));
    host::send(x, "connect", {"localhost", q.port});
    host::pump(100);
    host::send(x, "connect", {"localhost", port});
    net::Fd peer = net::accept_one(listener.get(), 5000);
    ASSERT_TRUE(peer);
    EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(1)});
    EXPECT_EQ(take_console(), std::vector<Line>{P(connected_line("localhost", port))});
    // The hanging one gets through later, finds itself abandoned and closes.
    net::Fd late = make_room_and_accept(&q, 10000);
    ASSERT_TRUE(late);
    EXPECT_TRUE(net::wait_closed(late.get(), 5000));
    host::pump(50);
    EXPECT_TRUE(take_console().empty());
    EXPECT_TRUE(take_outlets().empty());
    EXPECT_TRUE(net::stays_quiet(peer.get(), 20)) << "the live connection is untouched";
}

// No answer at all (a full backlog, a name lookup that hangs): the attempt
// fails at its deadline with the usual line and a line that says why, and
// the next request is taken at once.
TEST_F(ConnectTest, AnAttemptWithoutAnAnswerFailsAtItsDeadline)
{
    enum Hang { in_connect, in_lookup };
    for (Hang hang : {in_connect, in_lookup}) {
        SCOPED_TRACE(hang == in_connect ? "connect hangs" : "lookup hangs");
        FullQueue q;
        int port = 0;
        net::Fd listener;
        if (hang == in_connect) {
            ASSERT_TRUE(fill_queue(&q));
            port = q.port;
        } else {
            listener = net::tcp_listener(&port);
            lookups_hang_ms = 2000;
        }
        t_object *x = make();
        host::send(x, "connecttimeout", {300});
        take_console();
        const auto began = std::chrono::steady_clock::now();
        host::send(x, "connect", {"localhost", port});
        ASSERT_TRUE(wait_line("lanout~: no connection to"));
        EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
        lookups_hang_ms = 0;
        const std::string p = std::to_string(port);
        EXPECT_EQ(take_console(),
                  (std::vector<Line>{
                      E("lanout~: connecting stream socket: connection timed out (110)"),
                      E("lanout~: no connection to localhost on port " + p + " within 300 ms"),
                      E("lanout~: could not reach localhost port " + p + ": is a [lanin~ " + p +
                        "] running there and reachable?")}));
        EXPECT_TRUE(take_outlets().empty());
        // Taken again at once: with room now, it connects.
        net::Fd peer;
        if (hang == in_connect) {
            q.queued.clear();
            host::send(x, "connecttimeout", {5000});
            host::send(x, "connect", {"localhost", port});
            peer = make_room_and_accept(&q, 5000);
        } else {
            host::send(x, "connect", {"localhost", port});
            peer = net::accept_one(listener.get(), 5000);
        }
        EXPECT_TRUE(peer);
        EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(1)});
        destroy(x);
        take_console();
        take_outlets();
    }
}

// A resolver that never answers: requests to new names, each replacing
// the last, wait for the one or two lookups in flight (no thread, no
// socket each); an address in numbers needs none and connects at once.
TEST_F(ConnectTest, RequestsWhileALookupHangsCostNoThreadOrSocketEach)
{
    int port = 0;
    net::Fd listener = net::tcp_listener(&port);
    {
        std::lock_guard<std::mutex> lock(hang_mutex);
        hang_released = false;
        most_hanging = 0;
    }
    t_object *x = make();
    const int fds_before = open_fds();
    host::send(x, "connect", {"first.hang", port});
    ASSERT_TRUE(host::pump_until(
        [] {
            std::lock_guard<std::mutex> lock(hang_mutex);
            return hanging == 1;
        },
        5000));
    for (int i = 0; i < 300; i++) host::send(x, "connect", {"h" + std::to_string(i) + ".hang", port});
    host::pump(100);
    {
        std::lock_guard<std::mutex> lock(hang_mutex);
        EXPECT_LE(most_hanging, 2) << "lookups in flight";
    }
    EXPECT_LE(workers_running(), 2);
    EXPECT_LE(open_fds() - fds_before, 2) << "a socket made before its name was known";
    host::send(x, "connect", {"127.0.0.1", port});
    net::Fd peer = net::accept_one(listener.get(), 5000);
    ASSERT_TRUE(peer);
    EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(1)});
    EXPECT_EQ(take_console(), std::vector<Line>{P(connected_line("127.0.0.1", port))});
    destroy(x);
    {
        std::lock_guard<std::mutex> lock(hang_mutex);
        hang_released = true;
    }
    hang_cv.notify_all();
    EXPECT_TRUE(host::pump_until([] { return workers_running() == 0; }, 5000));
    EXPECT_TRUE(take_console().empty()) << "a lookup given up says nothing";
    take_outlets();
}

TEST_F(ConnectTest, DestroyingTheObjectDoesNotWaitForItsWorkerNorLetItTouchTheObject)
{
    enum Hold { in_connect, result_not_taken };
    for (Hold hold : {in_connect, result_not_taken}) {
        SCOPED_TRACE(hold == in_connect ? "worker stuck in connect" : "result not taken yet");
        FullQueue q;
        int port = 0;
        net::Fd listener;
        if (hold == in_connect) {
            ASSERT_TRUE(fill_queue(&q));
            port = q.port;
        } else {
            listener = net::tcp_listener(&port);
        }
        t_object *x = make({2});
        net::Fd worker_peer;
        {
            host::Locked l;
            host::send(x, "connect", {"localhost", port});
            if (hold == result_not_taken) {
                worker_peer = net::accept_one(listener.get(), 5000);
                ASSERT_TRUE(worker_peer);
            } else {
                std::this_thread::sleep_for(300ms);
            }
            destroy(x);
            if (hold == in_connect) {
                EXPECT_EQ(workers_running(), 1) << "the destructor waited for the worker";
            }
        }
        if (hold == in_connect) {
            // Make room: the worker's handshake goes through on its retry.
            worker_peer = make_room_and_accept(&q, 10000);
            ASSERT_TRUE(worker_peer);
        }
        // The object's gone: the connection is closed, quietly.
        EXPECT_TRUE(net::wait_closed(worker_peer.get(), 5000));
        EXPECT_TRUE(host::pump_until([&] { return threads_running() == 0; }, 5000));
        EXPECT_TRUE(take_console().empty());
        EXPECT_TRUE(take_outlets().empty());
        EXPECT_EQ(host::pending_clocks(), 0);
    }
}

TEST_F(ConnectTest, RequestsStormingWhileAudioRunsLeaveTheStreamWhole)
{
    DrainPeer peer;
    t_object *x = make({2});
    ASSERT_TRUE(host::dsp(x, 64, 44100));

    // Audio on a thread of its own, taking the host lock block by block as
    // the scheduler does.
    std::atomic<bool> running{true};
    std::thread audio([&] {
        while (running.load()) {
            host::perform(x);
            std::this_thread::sleep_for(50us);
        }
    });

    const char *formats[] = {"float", "16bit", "8bit"};
    for (int i = 0; i < 300; i++) {
        switch (i % 6) {
        case 0: host::send(x, "connect", {"localhost", peer.port()}); break;
        case 1: host::send_float(x, 1); break;
        case 2: host::send(x, "format", {formats[i % 3]}); break;
        case 3: host::send(x, "channels", {static_cast<float>(i % 3)}); break;
        case 4:
            if (i % 12 == 4) host::send_bang(x);
            else host::send(x, "frame", {64 << (i % 5)});  // 64 to 1024
            break;
        case 5:
            if (i % 4 == 1) host::send(x, "disconnect");
            else host::send_float(x, 0);
            break;
        }
        host::pump(i % 7 == 0 ? 2 : 0);
    }
    // Stay connected for a while, then stop.
    host::send(x, "connect", {"localhost", peer.port()});
    host::pump_until([&] { return peer.frames() > 100; }, 3000);
    running = false;
    audio.join();
    host::send(x, "disconnect");
    ASSERT_TRUE(host::pump_until([&] { return workers_running() == 0; }, 10000))
        << "workers still running";
    host::pump(10);

    EXPECT_GT(peer.connections(), 1);
    EXPECT_GT(peer.frames(), 0);
    EXPECT_EQ(peer.faults(), std::vector<std::string>{});
    for (const Line &l : take_console())
        EXPECT_TRUE(l.text.starts_with("lanout~: connected host") ||
                    l.text == "lanout~: already trying to connect" ||
                    l.text == "lanout~: already connected" ||
                    l.text.starts_with("lanout~: format set to") ||
                    l.text.starts_with("lanout~: channels set to") ||
                    l.text.starts_with("lanout~: frame set to"))
            << l.text;
    // Every announcement is a 0 or a 1 on the left outlet.
    for (const Out &o : take_outlets())
        if (o.outlet == 0) {
            EXPECT_TRUE(o == conn(0) || o == conn(1));
        }
}

// A patch typically asks for its format and channels together with the
// connection (at load time, before audio runs): the first frame on the new
// connection must already have them. Over UDP a 32-channel float frame
// does not even fit a datagram.
TEST_F(ConnectTest, FormatAndChannelsAskedForBeforeTheConnectionHoldFromItsFirstFrame)
{
    struct Case {
        bool udp;
        int inlets;
        const char *format;
        int channels;
    };
    const Case cases[] = {
        {true, 32, "16bit", 31},
        {true, 32, "8bit", 32},
        {false, 4, "8bit", 2},
        {false, 2, "16bit", 2},  // the format alone
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.udp ? "udp " : "tcp ") << c.channels << " "
                                        << c.format);
        int port = 0;
        net::Fd listener = c.udp ? net::udp_bound(&port) : net::tcp_listener(&port);
        int size = 1 << 20;
        setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        t_object *x = make({c.inlets, c.udp ? 1 : 0});
        ASSERT_TRUE(host::dsp(x, 64, 48000));
        for (int k = 0; k < c.inlets; k++) {
            float *in = host::in(x, k);
            for (int j = 0; j < 64; j++) in[j] = static_cast<float>(k + 1) / 64.0f;
        }
        perform(x, 5);  // a frame under way, in the old format
        // By way of no channels every step fits a datagram: 32 channels of
        // float or 16bit in frames of 1024 would not.
        host::send(x, "channels", {0});
        host::send(x, "format", {c.format});
        host::send(x, "channels", {c.channels});
        host::send(x, "connect", {"localhost", port});
        net::Fd peer;
        if (!c.udp) {
            peer = net::accept_one(listener.get(), 5000);
            ASSERT_TRUE(peer);
        }
        ASSERT_TRUE(wait_line(connected_line("localhost", port)));
        EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(1)});
        take_console();

        perform(x, 16);
        const int fmt = c.format[0] == '1' ? STREAM_16BIT : STREAM_8BIT;
        net::ReceivedFrame f;
        if (c.udp) {
            std::vector<unsigned char> buf(70000);
            ASSERT_EQ(net::recv_datagram(listener.get(), buf.data(), buf.size(), 2000), 24);
            memcpy(&f.tag, buf.data(), 24);
            const ssize_t n = net::recv_datagram(listener.get(), buf.data(), buf.size(), 2000);
            ASSERT_GT(n, 0);
            f.data.assign(buf.begin(), buf.begin() + n);
        } else {
            ASSERT_TRUE(net::read_frame(peer.get(), &f, 2000));
        }
        EXPECT_EQ(f.tag.format, fmt);
        EXPECT_EQ(f.tag.channels, c.channels);
        EXPECT_EQ(f.tag.framesize, FRAME_SAMPLES * c.channels * stream_sample_bytes(fmt));
        ASSERT_EQ(static_cast<int>(f.data.size()), f.tag.framesize);
        for (int t : {0, 1023})
            for (int k : {0, c.channels - 1})
                EXPECT_NEAR(net::frame_sample(f, t, k), (k + 1) / 64.0, 1.0 / 64) << t << " " << k;
        EXPECT_TRUE(take_console().empty()) << "the connection must not fail";
        EXPECT_TRUE(take_outlets().empty());
        destroy(x);
        take_outlets();
    }
}


// "host" while an attempt is under way: the same destination leaves the
// attempt to go on; another one abandons it (its connection is closed,
// never announced) and connects there instead.
TEST_F(ConnectTest, AHostChangedWhileAnAttemptRunsReplacesItOrLetsItGoOn)
{
    struct Case {
        std::vector<host::Atom> host;  // the message's argument
        bool replaces;
        const char *connected;  // the host announced
    };
    const Case cases[] = {
        {{"127.0.0.1"}, true, "127.0.0.1"},
        {{"localhost"}, false, "localhost"},
        {{}, false, "localhost"},  // no name: localhost, the same
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.host));
        int port = 0;
        net::Fd listener = net::tcp_listener(&port);
        t_object *x = make();
        {
            host::Locked l;  // no clock runs: the first attempt cannot be taken up
            host::send(x, "connect", {"localhost", port});
            host::send(x, "host", c.host);
            EXPECT_EQ(take_console(), c.replaces ? std::vector<Line>{}
                                                 : std::vector<Line>{P("lanout~: already trying to connect")});
        }
        net::Fd first = net::accept_one(listener.get(), 5000);
        ASSERT_TRUE(first);
        net::Fd second;
        if (c.replaces) {
            second = net::accept_one(listener.get(), 5000);
            ASSERT_TRUE(second) << "the new attempt connects";
        }
        EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(1)});
        EXPECT_EQ(take_console(), std::vector<Line>{P(connected_line(c.connected, port))});
        host::send_bang(x);
        EXPECT_EQ(take_outlets()[4], (Out{1, "ipaddr", {c.connected}}));
        if (c.replaces) {
            // One of the two is the abandoned worker's, closed; the other streams.
            int closed = -1;
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (closed < 0 && std::chrono::steady_clock::now() < end) {
                if (net::wait_closed(first.get(), 20))
                    closed = 0;
                else if (net::wait_closed(second.get(), 20))
                    closed = 1;
            }
            ASSERT_GE(closed, 0) << "the abandoned one is closed";
            net::Fd &live = closed == 0 ? second : first;
            EXPECT_TRUE(net::stays_quiet(live.get(), 20)) << "the other stays";
            ASSERT_TRUE(host::dsp(x, 64, 48000));
            perform(x, 16);
            net::ReceivedFrame f;
            ASSERT_TRUE(net::read_frame(live.get(), &f, 5000)) << "the announced connection streams";
            EXPECT_EQ(f.tag.count, 1);
        } else {
            EXPECT_FALSE(net::accept_one(listener.get(), 100)) << "a second attempt was made";
        }
        host::pump(20);
        EXPECT_TRUE(take_console().empty());
        EXPECT_TRUE(take_outlets().empty()) << "announced once";
        destroy(x);
        take_outlets();
    }
}

// The send thread has found the connection gone (the receiver reset it)
// and its news waits for the poll clock: a "connect" then still finds the
// object connected; the clock tells of the drop once, and the next
// request connects. Or the object is destroyed before that clock runs:
// nothing of the drop is said, and only destruction's 0 comes out.
TEST_F(ConnectTest, ADropNotYetAnnouncedMeetsAConnectOrTheObjectsEnd)
{
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "destroyed" : "connect");
        int port = 0;
        net::Fd listener = net::tcp_listener(&port);
        t_object *x = make({1});
        auto *tx = reinterpret_cast<t_lanout_tilde *>(x);
        ASSERT_TRUE(host::dsp(x, 64, 48000));
        net::Fd peer = connect_tcp(x, listener.get(), port);
        const linger abort_on_close{1, 0};
        ASSERT_EQ(setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
        peer.reset();
        {
            host::Locked l;  // no clock runs while frames go out and the send fails
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (!tx->sender->has_news() && std::chrono::steady_clock::now() < end) {
                perform(x, 16);
                std::this_thread::sleep_for(2ms);
            }
            ASSERT_TRUE(tx->sender->has_news()) << "the failed send was not noticed";
            EXPECT_EQ(host::pending_clocks(), 1) << "the perform routine armed the clock";
            if (destroyed) {
                destroy(x);
                EXPECT_EQ(host::pending_clocks(), 0);
            } else {
                host::send(x, "connect", {"localhost", port});
                EXPECT_EQ(take_console(), std::vector<Line>{P("lanout~: already connected")});
            }
        }
        if (destroyed) {
            host::pump(50);
            EXPECT_TRUE(take_console().empty());
            EXPECT_EQ(take_outlets(), std::vector<Out>{conn(0)}) << "destruction's 0 only";
            continue;
        }
        ASSERT_TRUE(wait_line("lanout~: the receiver at localhost port " + std::to_string(port) + " went away"));
        EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(0)});
        host::pump(50);
        const std::vector<Line> lines = take_console();
        // A reset has no line of its own; a broken pipe has its send line first.
        ASSERT_GE(lines.size(), 1u);
        ASSERT_LE(lines.size(), 2u) << testing::PrintToString(lines);
        EXPECT_TRUE(lines.back().text.starts_with("lanout~: the receiver at localhost port ")) << lines.back().text;
        if (lines.size() == 2) {
            EXPECT_TRUE(lines[0].text.starts_with("lanout~: send ")) << lines[0].text;
        }
        EXPECT_TRUE(take_outlets().empty()) << "the drop is told once";
        EXPECT_FALSE(net::accept_one(listener.get(), 50)) << "the refused connect made an attempt";
        // Idle now: the request is taken.
        net::Fd again = connect_tcp(x, listener.get(), port);
        perform(x, 16);
        net::ReceivedFrame f;
        ASSERT_TRUE(net::read_frame(again.get(), &f, 5000));
        EXPECT_EQ(f.tag.count, 1) << "a fresh stream";
        destroy(x);
        take_outlets();
    }
}

}  // namespace
}  // namespace txtest
