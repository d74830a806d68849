// lanin~: creation, destruction, clients, and the status messages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>

#include "receiver_test.h"

// Creation is linked with getbytes wrapped, so that a test can make one
// allocation of the plug-in fail.
#include "failing_getbytes.h"

namespace rxtest {
namespace {

using LaninCreation = ReceiverTest;
using LaninClients = ReceiverTest;
using LaninStatus = ReceiverTest;


TEST_F(LaninCreation, SetupRegistersTheClassAndPostsOneBanner)
{
    const std::vector<Line> &lines = setup_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, Line::post);
    EXPECT_EQ(lines[0].text.rfind("lanin~ v1.0alpha11", 0), 0u) << lines[0].text;
    EXPECT_STREQ(host::help_symbol("lanin~"), "lanout~");
}

TEST_F(LaninCreation, OutletsFollowTheChannelAndModeArguments)
{
    struct Case {
        float channels, udp;
        int signal_outlets;
        bool tcp;
    };
    const Case cases[] = {
        {0, 0, 1, true},  {1, 0, 1, true},    {1.9f, 0, 1, true}, {2.5f, 0, 2, true},
        {40, 0, 32, true}, {-3, 0, 1, true},  {2, 1, 2, false},   {2, -1, 2, false},
        {3, 0.5f, 3, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "channels " << c.channels << " udp " << c.udp);
        int port = 0;
        std::vector<Line> console;
        t_object *obj = make(c.channels, c.udp, &port, &console);
        ASSERT_NE(obj, nullptr);
        EXPECT_EQ(console, (std::vector<Line>{P("listening to port number " + std::to_string(port))}));
        EXPECT_EQ(host::signal_inlets(obj), 1);
        const int extra = c.tcp ? 2 : 1;
        ASSERT_EQ(host::outlet_count(obj), c.signal_outlets + extra);
        for (int i = 0; i < c.signal_outlets; i++) EXPECT_EQ(host::outlet_type(obj, i), "signal");
        for (int i = c.signal_outlets; i < c.signal_outlets + extra; i++)
            EXPECT_EQ(host::outlet_type(obj, i), "anything");
        EXPECT_EQ(rec(obj)->tcp, c.tcp ? 1 : 0);
        EXPECT_EQ(host::registered_pollfds(), 1);
        destroy(obj);
        EXPECT_EQ(host::registered_pollfds(), 0);
    }
}

TEST_F(LaninCreation, PortDefaultsTo8000)
{
    for (const std::vector<host::Atom> &args : {std::vector<host::Atom>{}, std::vector<host::Atom>{0, 2, 0}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        if (!net::tcp_listener_on(8000)) GTEST_SKIP() << "port 8000 is in use here";
        t_object *obj = host::create("lanin~", args);
        ASSERT_NE(obj, nullptr) << testing::PrintToString(host::take_console());
        EXPECT_EQ(host::take_console(), (std::vector<Line>{P("listening to port number 8000")}));
        host::destroy(obj);
    }
}

TEST_F(LaninCreation, PortIsTruncatedAndOnlyItsLow16BitsAreBound)
{
    const int port = net::closed_port();
    t_object *obj = host::create("lanin~", {static_cast<float>(port + 65536) + 0.75f});
    ASSERT_NE(obj, nullptr) << testing::PrintToString(host::take_console());
    objects_.push_back(obj);
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{P("listening to port number " + std::to_string(port + 65536))}));
    net::Fd client = connect_client(obj, port);
    EXPECT_EQ(rec(obj)->channels, 1);
}

TEST_F(LaninCreation, TakenPortGivesTheBindReportAndNoObject)
{
    for (const bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "udp" : "tcp");
        int port = 0;
        net::Fd holder = udp ? net::udp_bound(&port) : net::tcp_listener(&port);
        ASSERT_TRUE(holder);
        EXPECT_EQ(host::create("lanin~", {port, 2, udp ? 1 : 0}), nullptr);
        EXPECT_EQ(host::take_console(),
                  (std::vector<Line>{P("listening to port number " + std::to_string(port)),
                                     P("lanin~: bind: Address already in use (98)"),
                                     E("lanin~: failed to create listening socket")}));
        EXPECT_EQ(host::registered_pollfds(), 0);
        EXPECT_EQ(host::live_allocations(), 0u);
    }
}

TEST_F(LaninCreation, FailedAllocationGivesNoObjectAndLeavesNothingBehind)
{
    // Creation takes the argument vector, then the 16 slot buffers.
    for (const int failing : {0, 1, 8, 16}) {
        SCOPED_TRACE(testing::Message() << "allocation " << failing << " fails");
        const int port = net::closed_port();
        getbytes_calls_until_failure = failing;
        EXPECT_EQ(host::create("lanin~", {port, 32}), nullptr);
        getbytes_calls_until_failure = -1;
        EXPECT_EQ(host::take_console(), (std::vector<Line>{E("lanin~: out of memory")}));
        EXPECT_EQ(host::live_allocations(), 0u);
        EXPECT_EQ(host::registered_pollfds(), 0);
        EXPECT_TRUE(host::take_violations().empty());
        // No socket was opened, so the port is still free for a listener.
        EXPECT_TRUE(net::tcp_listener_on(port));
    }
    t_object *obj = make(32, false);
    EXPECT_NE(obj, nullptr);
}

TEST_F(LaninCreation, DestructionClosesEverySocketQuietly)
{
    int port = 0;
    t_object *obj = make(4, false, &port);
    net::Fd client = connect_client(obj, port);
    EXPECT_EQ(host::registered_pollfds(), 2);
    destroy(obj);
    EXPECT_TRUE(net::wait_closed(client.get(), 3000)) << "the client sees its connection end";
    EXPECT_TRUE(take_outlets().empty()) << "nothing is sent while the object goes";
    EXPECT_TRUE(host::take_console().empty());
    EXPECT_EQ(host::registered_pollfds(), 0);
    EXPECT_TRUE(net::tcp_connect(port).get() < 0) << "nobody listens any more";

    t_object *udp = make(2, true);
    EXPECT_EQ(host::registered_pollfds(), 1);
    destroy(udp);
    EXPECT_EQ(host::registered_pollfds(), 0);
}

TEST_F(LaninClients, FirstClientIsAcceptedWithoutAConsoleLine)
{
    int port = 0;
    t_object *obj = make(2, false, &port);
    net::Fd client = net::tcp_connect(port);
    ASSERT_TRUE(pump_until([&] { return rec(obj)->socket != -1; }));
    EXPECT_EQ(take_outlets(), (std::vector<Out>{{2, "float", {1}}}));
    EXPECT_TRUE(host::take_console().empty());
    EXPECT_EQ(host::registered_pollfds(), 2);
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
    EXPECT_EQ(x->buffer_frames, 8);
    host::take_console();

    net::Fd second = net::tcp_connect(port);
    ASSERT_TRUE(host::wait_for_console("lanin~: new connection", 3000));
    EXPECT_EQ(host::take_console(), (std::vector<Line>{P("lanin~: new connection")}));
    EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {0}}, {1, "float", {1}}}));
    EXPECT_TRUE(net::wait_closed(first.get(), 3000));
    EXPECT_EQ(x->buffer_frames, 3);
    EXPECT_EQ(x->frames_received, 0);
    EXPECT_EQ(x->write_slot, 0);
    EXPECT_EQ(x->read_slot, 0);
    EXPECT_EQ(host::registered_pollfds(), 2);

    ASSERT_TRUE(feed(obj, second.get(), net::make_frame(STREAM_8BIT, 1, 1, ramp(1, -1))));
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
    EXPECT_EQ(host::registered_pollfds(), 1);

    host::send(obj, "kick");
    EXPECT_TRUE(take_outlets().empty());
    EXPECT_EQ(host::take_console(), (std::vector<Line>{E("lanin~: no client to kick")}));

    net::Fd again = connect_client(obj, port);
    EXPECT_NE(rec(obj)->socket, -1);
}

TEST_F(LaninClients, KickInUdpModeIsRefused)
{
    t_object *obj = make(2, true);
    const int fd = rec(obj)->socket;
    host::send(obj, "kick");
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{E("lanin~: kicking clients in UDP mode not possible")}));
    EXPECT_TRUE(take_outlets().empty());
    EXPECT_EQ(rec(obj)->socket, fd);
    EXPECT_EQ(host::registered_pollfds(), 1);
}


size_t count_lines(const std::vector<Line> &lines, const std::string &text)
{
    size_t n = 0;
    for (const Line &l : lines) n += l.text == text;
    return n;
}

// A process out of descriptors cannot accept: the connection stays queued
// and the listening socket stays readable. The receiver must say so once,
// stop polling it for a while instead of spinning, and take the client
// once descriptors are free again.
TEST_F(LaninClients, AnAcceptThatKeepsFailingIsReportedOnceAndDoesNotSpin)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    net::Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(client);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);  // no descriptor can be made
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const int connected = connect(client.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    const int rounds = host::pump_rounds(1500);
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(connected, 0);

    const std::vector<Line> lines = host::take_console();
    EXPECT_EQ(count_lines(lines, "lanin~: accept failed"), 1u);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().text.find("lanin~: accept: "), std::string::npos) << lines.front().text;
    EXPECT_LT(rounds, 200) << "the listening socket kept the host awake";
    EXPECT_EQ(rec(obj)->socket, -1);

    // Descriptors are back: the queued client is taken and its stream plays.
    ASSERT_TRUE(pump_until([&] { return rec(obj)->socket != -1; }));
    EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {1}}}));
    ASSERT_TRUE(feed(obj, client.get(), net::make_frame(STREAM_FLOAT, 1, 1, ramp(1, 0))));
    EXPECT_TRUE(host::take_console().empty());
}

TEST_F(LaninStatus, ResetAndBufferSetTheStartThreshold)
{
    struct Case {
        std::vector<host::Atom> args;
        const char *printed;  // nullptr: no console line
        int frames;
    };
    const Case cases[] = {
        {{}, nullptr, 3},      {{0}, nullptr, 3},        {{0.01f}, "0.01", 1}, {{0.1f}, "0.1", 1},
        {{0.13f}, "0.13", 2},  {{0.2f}, "0.2", 3},       {{0.3f}, "0.3", 4},   {{0.5f}, "0.5", 8},
        {{0.9f}, "0.9", 14},   {{0.9375f}, "0.9375", 15}, {{1}, "1", 15},       {{5}, "1", 15},
        {{-2}, "0", 1},
    };
    t_object *obj = make(1, false);
    for (const char *selector : {"reset", "buffer"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << selector << " " << testing::PrintToString(c.args));
            rec(obj)->buffer_frames = 9;
            host::send(obj, selector, c.args);
            EXPECT_EQ(rec(obj)->buffer_frames, c.frames);
            std::vector<Line> want;
            if (c.printed)
                want.push_back(P(std::string("lanin~: set buffer to ") + c.printed + " (" +
                                 std::to_string(c.frames) + " frames)"));
            EXPECT_EQ(host::take_console(), want);
        }
    }
}

TEST_F(LaninStatus, ResetEmptiesTheRingAndRemembersThePreviousThreshold)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    t_lanin_tilde *x = rec(obj);
    net::Fd client = connect_client(obj, port);
    ASSERT_TRUE(feed(obj, client.get(), net::make_frame(STREAM_8BIT, 1, 1, ramp(1, -1))));
    ASSERT_TRUE(feed(obj, client.get(), net::make_frame(STREAM_8BIT, 1, 2, ramp(1, -1))));
    x->underflows = 4;
    x->overflows = 2;

    host::send(obj, "buffer", {0.5f});
    host::take_console();
    EXPECT_EQ(x->frames_received, 0);
    EXPECT_EQ(x->write_slot, 0);
    EXPECT_EQ(x->read_slot, 0);
    EXPECT_EQ(x->bytes_left, 0);
    host::send_bang(obj);
    std::vector<Out> info = take_outlets();
    ASSERT_EQ(info.size(), 9u);
    EXPECT_EQ(info[4], (Out{2, "overflow", {0}}));
    EXPECT_EQ(info[5], (Out{2, "underflow", {0}}));
    EXPECT_EQ(info[6], (Out{2, "queuesize", {0}}));
    EXPECT_EQ(info[7], (Out{2, "average", {3}}));

    host::send(obj, "reset");
    host::send_bang(obj);
    info = take_outlets();
    ASSERT_EQ(info.size(), 9u);
    EXPECT_EQ(info[7], (Out{2, "average", {8}})) << "the threshold that the reset replaced";
    EXPECT_EQ(x->buffer_frames, 3);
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
                                    {9, "average", {3}},  // the accept's reset, at 3 frames
                                    {9, "ipaddr", {"127.0.0.1"}}}));
        destroy(obj);
    }
}

TEST_F(LaninStatus, PrintShowsTheSlotBeingFilled)
{
    int port = 0;
    t_object *obj = make(2, false, &port);
    host::send(obj, "print");
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{P("lanin~: last size = 0, avg size = 0, 0 underflows, 0 overflows"),
                                 P("lanin~: channels = 0, framesize = 0, packets = 0")}));

    net::Fd client = connect_client(obj, port);
    ASSERT_TRUE(host::dsp(obj, 64, 44100));
    host::send(obj, "buffer", {0.01f});  // play from the first frame on
    ASSERT_TRUE(feed(obj, client.get(), net::make_frame(STREAM_16BIT, 2, 1, ramp(2, -0.9f))));
    for (int i = 0; i < 3; i++) ASSERT_TRUE(host::perform(obj));
    // The next frame's tag is in; its data is not.
    ASSERT_TRUE(send_until(client.get(), net::tag_bytes(net::make_tag(STREAM_8BIT, 1, 2, 1024)),
                           [&] { return rec(obj)->bytes_left == 1024; }));
    rec(obj)->underflows = 5;
    host::take_console();
    host::send(obj, "print");
    // Fill history: three played blocks saw 1 frame, seven entries keep the old threshold 3.
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{P("lanin~: last size = 1, avg size = 2.4, 5 underflows, 0 overflows"),
                                 P("lanin~: channels = 1, framesize = 1024, packets = 1")}));
}

TEST_F(LaninStatus, IpaddrOutlivesTheClient)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    {
        net::Fd client = connect_client(obj, port);
    }
    ASSERT_TRUE(host::wait_for_console("EOF on socket", 3000));
    take_outlets();
    host::send_bang(obj);
    const std::vector<Out> info = take_outlets();
    ASSERT_EQ(info.size(), 9u);
    EXPECT_EQ(info[8], (Out{2, "ipaddr", {"127.0.0.1"}}));
}

}  // namespace
}  // namespace rxtest
