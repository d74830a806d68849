// lanin~: the stream input, fed through real loopback sockets.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "receiver_test.h"

namespace rxtest {
namespace {

using LaninTcpInput = ReceiverTest;
using LaninUdpInput = ReceiverTest;

// Whether the receiver's own end of its data socket still holds unread bytes.
bool unread_bytes(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

const t_rxframe &last_completed(t_object *obj)
{
    const t_lanin_tilde *x = rec(obj);
    return x->ring[(x->write_slot + RING_FRAMES - 1) % RING_FRAMES];
}

void expect_slot_holds(const t_rxframe &slot, const t_streamtag &host_order_tag,
                       const std::vector<unsigned char> &data)
{
    EXPECT_EQ(slot.tag.byteorder, host_order_tag.byteorder);
    EXPECT_EQ(slot.tag.format, host_order_tag.format);
    EXPECT_EQ(slot.tag.channels, host_order_tag.channels);
    EXPECT_EQ(slot.tag.count, host_order_tag.count);
    EXPECT_EQ(slot.tag.framesize, host_order_tag.framesize);
    EXPECT_EQ(0, memcmp(slot.data, data.data(), data.size()));
}

// A tag as it travels, count and framesize given in host order.
t_streamtag tag_of(int format, int channels, int32_t count, int32_t framesize, int8_t byteorder = 1)
{
    return net::make_tag(format, channels, count, framesize, byteorder);
}

t_streamtag host_tag(int format, int channels, int32_t count, int32_t framesize, int8_t byteorder = 1)
{
    t_streamtag t{};
    t.byteorder = byteorder;
    t.format = static_cast<int8_t>(format);
    t.channels = static_cast<int8_t>(channels);
    t.count = count;
    t.framesize = framesize;
    return t;
}

TEST_F(LaninTcpInput, TagAndDataSplitAtAnyByteArriveWhole)
{
    int port = 0;
    t_object *obj = make(2, false, &port);
    t_lanin_tilde *x = rec(obj);
    net::Fd client = connect_client(obj, port);
    constexpr int framesize = 4096;  // 2 channels of 16-bit samples

    std::vector<int> splits;
    for (int i = 1; i <= 26; i++) splits.push_back(i);
    for (int i : {24 + 1000, 24 + framesize - 1}) splits.push_back(i);
    int32_t count = 0;
    for (const int split : splits) {
        SCOPED_TRACE(testing::Message() << "split after byte " << split);
        ++count;
        const std::vector<unsigned char> data = pattern(framesize, split);
        const std::vector<unsigned char> frame = raw_frame(tag_of(STREAM_16BIT, 2, count, framesize), data);
        const std::vector<unsigned char> head(frame.begin(), frame.begin() + split);
        const std::vector<unsigned char> tail(frame.begin() + split, frame.end());
        ASSERT_TRUE(send_until(client.get(), head, [&] {
            return split < 24 ? x->tag_fill == split : x->bytes_left == framesize - (split - 24);
        }));
        EXPECT_EQ(x->frames_received, count - 1);
        EXPECT_FALSE(unread_bytes(x->socket)) << "what arrived was taken at once";
        ASSERT_TRUE(send_until(client.get(), tail, [&] { return x->frames_received == count; }));
        expect_slot_holds(last_completed(obj), host_tag(STREAM_16BIT, 2, count, framesize), data);
        EXPECT_EQ(x->bytes_left, 0);
        EXPECT_EQ(x->tag_fill, 0);
    }

    // Data trickling in small pieces lands piece after piece.
    ++count;
    const std::vector<unsigned char> data = pattern(framesize, 7);
    ASSERT_TRUE(send_until(client.get(), net::tag_bytes(tag_of(STREAM_16BIT, 2, count, framesize)),
                           [&] { return x->bytes_left == framesize; }));
    for (int at = 0; at < framesize; at += 100) {
        const int n = std::min(100, framesize - at);
        ASSERT_TRUE(send_until(client.get(), std::vector<unsigned char>(data.begin() + at, data.begin() + at + n),
                               [&] { return x->bytes_left == framesize - at - n; }));
    }
    EXPECT_EQ(x->frames_received, count);
    expect_slot_holds(last_completed(obj), host_tag(STREAM_16BIT, 2, count, framesize), data);
    EXPECT_TRUE(host::take_console().empty()) << "consecutive counts report no loss";
}

TEST_F(LaninTcpInput, BigEndianTagsAreTurnedToHostOrder)
{
    int port = 0;
    t_object *obj = make(2, false, &port);
    net::Fd client = connect_client(obj, port);
    int32_t count = 0;
    for (const int8_t byteorder : {0, 2, -1}) {
        SCOPED_TRACE(testing::Message() << "byteorder " << int{byteorder});
        ++count;
        const t_streamtag tag = tag_of(STREAM_16BIT, 2, count, 4096, byteorder);
        const unsigned char *b = reinterpret_cast<const unsigned char *>(&tag);
        EXPECT_EQ(std::vector<unsigned char>(b + 12, b + 16), (std::vector<unsigned char>{0, 0, 0x10, 0}));
        const std::vector<unsigned char> data = pattern(4096, count);
        ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag, data)));
        expect_slot_holds(last_completed(obj), host_tag(STREAM_16BIT, 2, count, 4096, byteorder), data);
    }
    EXPECT_TRUE(host::take_console().empty());
}

TEST_F(LaninTcpInput, LostFramesAreReportedWithTheirNumbers)
{
    struct Step {
        int32_t count;
        int lost;  // 0: no report
        int32_t expected;
    };
    // Tags of 0 channels carry no data, so each is one step of the counter.
    const Step steps[] = {
        {1, 0, 0},    {2, 0, 0},     {3, 0, 0},     {9, 5, 4},     {15, 5, 10},  {16, 0, 0},
        {99, 82, 17}, {5, -95, 100}, {0, 0, 0},     {1, 0, 0},     {2, 0, 0},    {3, 0, 0},
        {2, 0, 0},    {4, 1, 3},     {INT_MAX, INT_MAX - 5, 5}, {INT_MIN, 0, 0},
    };
    int port = 0;
    t_object *obj = make(1, false, &port);
    t_lanin_tilde *x = rec(obj);
    net::Fd client = connect_client(obj, port);
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "count " << s.count);
        ASSERT_TRUE(send_until(client.get(), net::tag_bytes(tag_of(STREAM_FLOAT, 0, s.count, 0)),
                               [&] { return x->expected_count == static_cast<int32_t>(static_cast<uint32_t>(s.count) + 1); }));
        std::vector<Line> want;
        if (s.lost != 0)
            want = {E("lanin~: we lost " + std::to_string(s.lost) + " frames"),
                    P("lanin~: current package is " + std::to_string(s.count) + ", expected " +
                      std::to_string(s.expected))};
        EXPECT_EQ(host::take_console(), want);
    }
    EXPECT_EQ(x->frames_received, 0) << "tags without data complete no frame";
    EXPECT_NE(x->socket, -1);
}

struct Hostile {
    int channels;  // the byte as a signed value
    int32_t framesize;
    std::string line;  // without the TCP suffix
};

std::vector<Hostile> hostile_tags()
{
    // For an object of 2 channels: slots of 8192 bytes.
    return {
        {3, 0, "lanin~: incoming stream has too many channels (3)"},
        {127, 4096, "lanin~: incoming stream has too many channels (127)"},
        {-1, 0, "lanin~: incoming stream has a bad channel count (-1)"},
        {-128, 4096, "lanin~: incoming stream has a bad channel count (-128)"},
        {2, -1, "lanin~: incoming frame size -1 does not fit (at most 8192 bytes)"},
        {2, 8193, "lanin~: incoming frame size 8193 does not fit (at most 8192 bytes)"},
        {0, INT_MIN, "lanin~: incoming frame size -2147483648 does not fit (at most 8192 bytes)"},
        {1, INT_MAX, "lanin~: incoming frame size 2147483647 does not fit (at most 8192 bytes)"},
    };
}

TEST_F(LaninTcpInput, HostileTagsAreRefusedAndTheClientKicked)
{
    int port = 0;
    t_object *obj = make(2, false, &port);
    t_lanin_tilde *x = rec(obj);
    for (const Hostile &h : hostile_tags()) {
        SCOPED_TRACE(h.line);
        net::Fd client = connect_client(obj, port);
        ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, 1, 1024), pattern(1024, 1))));
        const int write_slot = x->write_slot;
        ASSERT_TRUE(send_until(client.get(),
                               raw_frame(tag_of(STREAM_FLOAT, h.channels, 2, h.framesize), pattern(64, 3)),
                               [&] { return x->socket == -1; }));
        EXPECT_EQ(host::take_console(),
                  (std::vector<Line>{E(h.line + ", kicking client"), P("lanin~: kicked client!")}));
        EXPECT_EQ(take_outlets(), (std::vector<Out>{{2, "float", {0}}}));
        EXPECT_EQ(x->frames_received, 0);
        EXPECT_EQ(x->bytes_left, 0);
        EXPECT_EQ(x->write_slot, write_slot);
        EXPECT_TRUE(net::wait_closed(client.get(), 3000));
        EXPECT_EQ(host::registered_pollfds(), 1);
    }
}

TEST_F(LaninTcpInput, TagsAtTheLimitsAreTaken)
{
    int port = 0;
    t_object *obj = make(2, false, &port);
    net::Fd client = connect_client(obj, port);
    // As many channels as outlets, and a frame as large as a slot.
    const std::vector<unsigned char> full = pattern(8192, 5);
    ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_FLOAT, 2, 1, 8192), full)));
    expect_slot_holds(last_completed(obj), host_tag(STREAM_FLOAT, 2, 1, 8192), full);
    const std::vector<unsigned char> one = pattern(8192, 6);
    ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, 2, 8192), one)));
    expect_slot_holds(last_completed(obj), host_tag(STREAM_8BIT, 1, 2, 8192), one);
    EXPECT_TRUE(host::take_console().empty());
}

TEST_F(LaninTcpInput, AacIsRefusedOnceItsFrameIsComplete)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    t_lanin_tilde *x = rec(obj);
    net::Fd client = connect_client(obj, port);
    ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, 1, 1024), pattern(1024, 1))));
    std::vector<unsigned char> frame = raw_frame(tag_of(STREAM_AAC, 1, 2, 1024), pattern(1024, 2));
    const unsigned char last = frame.back();
    frame.pop_back();
    ASSERT_TRUE(send_until(client.get(), frame, [&] { return x->bytes_left == 1; }));
    EXPECT_TRUE(host::take_console().empty());
    EXPECT_NE(x->socket, -1);
    ASSERT_TRUE(send_until(client.get(), {last}, [&] { return x->socket == -1; }));
    EXPECT_EQ(host::take_console(), (std::vector<Line>{E("lanin~: don't know how to decode AAC format"),
                                                       P("lanin~: kicked client!")}));
    EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {0}}}));
    EXPECT_EQ(x->frames_received, 0);
    EXPECT_EQ(x->write_slot, 1) << "the refused frame is not counted";
    EXPECT_TRUE(net::wait_closed(client.get(), 3000));
}

TEST_F(LaninTcpInput, EndOfStreamAnywhereDropsTheClientOnce)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    t_lanin_tilde *x = rec(obj);
    const std::vector<unsigned char> next = raw_frame(tag_of(STREAM_8BIT, 1, 2, 1024), pattern(1024, 2));
    for (const int cut : {0, 1, 10, 23, 24, 24 + 100, 24 + 1023}) {
        SCOPED_TRACE(testing::Message() << "stream ends after byte " << cut);
        net::Fd client = connect_client(obj, port);
        ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, 1, 1024), pattern(1024, 1))));
        const int fd = x->socket;
        ASSERT_TRUE(send_until(client.get(), std::vector<unsigned char>(next.begin(), next.begin() + cut), [&] {
            return cut < 24 ? x->tag_fill == cut : x->bytes_left == 1024 - (cut - 24);
        }));
        // A partial tag is taken out of the socket, so it cannot keep the poll awake.
        EXPECT_FALSE(unread_bytes(fd));
        client.reset();
        ASSERT_TRUE(pump_until([&] { return x->socket == -1; }));
        for (int i = 0; i < 5; i++) host::pump(10);
        EXPECT_EQ(host::take_console(),
                  (std::vector<Line>{P("lanin~: EOF on socket " + std::to_string(fd))}));
        EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {0}}}));
        EXPECT_EQ(x->frames_received, 0);
        EXPECT_EQ(host::registered_pollfds(), 1) << "only the listening socket is polled";
    }
}

TEST_F(LaninTcpInput, ConnectionResetByThePeerEndsTheConnection)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    t_lanin_tilde *x = rec(obj);
    const std::vector<unsigned char> frame = raw_frame(tag_of(STREAM_8BIT, 1, 1, 1024), pattern(1024, 1));
    for (const int cut : {0, 10, 24 + 100}) {
        SCOPED_TRACE(testing::Message() << "reset after byte " << cut);
        net::Fd client = connect_client(obj, port);
        const int fd = x->socket;
        ASSERT_TRUE(send_until(client.get(), std::vector<unsigned char>(frame.begin(), frame.begin() + cut), [&] {
            return cut < 24 ? x->tag_fill == cut : x->bytes_left == 1024 - (cut - 24);
        }));
        const linger abort_on_close{1, 0};
        ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
        client.reset();
        ASSERT_TRUE(pump_until([&] { return x->socket == -1; }));
        for (int i = 0; i < 5; i++) host::pump(10);
        EXPECT_EQ(host::take_console(),
                  (std::vector<Line>{P("lanin~: connection reset on socket " + std::to_string(fd))}));
        EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {0}}}));
        EXPECT_EQ(host::registered_pollfds(), 1);
    }
}

TEST_F(LaninTcpInput, ResetKeepsTheFrameThatIsArriving)
{
    int port = 0;
    t_object *obj = make(2, false, &port);
    t_lanin_tilde *x = rec(obj);
    net::Fd client = connect_client(obj, port);
    // Two whole frames first, so that the one arriving is not in slot 0.
    for (int i = 1; i <= 2; i++)
        ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, i, 1024), pattern(1024, i))));
    ASSERT_EQ(x->write_slot, 2);

    // Mid-tag: the part already in stays, and the tag completes after it.
    const std::vector<unsigned char> data3 = pattern(1024, 3);
    const std::vector<unsigned char> frame3 = raw_frame(tag_of(STREAM_8BIT, 1, 3, 1024), data3);
    ASSERT_TRUE(send_until(client.get(), std::vector<unsigned char>(frame3.begin(), frame3.begin() + 10),
                           [&] { return x->tag_fill == 10; }));
    host::send(obj, "reset");
    EXPECT_EQ(x->write_slot, 0);
    EXPECT_EQ(x->frames_received, 0);
    ASSERT_TRUE(send_until(client.get(), std::vector<unsigned char>(frame3.begin() + 10, frame3.end()),
                           [&] { return x->frames_received == 1; }));
    expect_slot_holds(x->ring[0], host_tag(STREAM_8BIT, 1, 3, 1024), data3);

    // Mid-frame, in a slot other than 0: the bytes already in move along,
    // the rest lands after them, and the stream stays in step.
    ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, 4, 1024), pattern(1024, 4))));
    ASSERT_EQ(x->write_slot, 2);
    const std::vector<unsigned char> data5 = pattern(2048, 5);
    const std::vector<unsigned char> frame5 = raw_frame(tag_of(STREAM_8BIT, 2, 5, 2048), data5);
    ASSERT_TRUE(send_until(client.get(), std::vector<unsigned char>(frame5.begin(), frame5.begin() + 24 + 100),
                           [&] { return x->bytes_left == 2048 - 100; }));
    host::send(obj, "buffer", {0.5f});
    EXPECT_EQ(x->write_slot, 0);
    ASSERT_TRUE(send_until(client.get(), std::vector<unsigned char>(frame5.begin() + 24 + 100, frame5.end()),
                           [&] { return x->frames_received == 1; }));
    expect_slot_holds(x->ring[0], host_tag(STREAM_8BIT, 2, 5, 2048), data5);
    const std::vector<unsigned char> data6 = pattern(1024, 6);
    ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, 6, 1024), data6)));
    expect_slot_holds(x->ring[1], host_tag(STREAM_8BIT, 1, 6, 1024), data6);
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{P("lanin~: set buffer to 0.5 (8 frames)")}))
        << "no loss and no refused tag: the counts follow each other";
}

TEST_F(LaninTcpInput, SixteenFramesWithoutPlayoutOverflowTheRing)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    t_lanin_tilde *x = rec(obj);
    net::Fd client = connect_client(obj, port);
    for (int i = 1; i <= 16; i++) {
        ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, i, 1024), pattern(1024, i))));
        EXPECT_EQ(x->overflows, i == 16 ? 1 : 0) << "frame " << i;
    }
    EXPECT_EQ(x->write_slot, x->read_slot);
    EXPECT_EQ(x->frames_received, 16);
}

// ---- UDP ----

bool send_datagram(int fd, const std::vector<unsigned char> &bytes)
{
    return send(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

TEST_F(LaninUdpInput, TagAndDataAsTwoDatagramsMakeAFrame)
{
    int port = 0;
    t_object *obj = make(2, true, &port);
    t_lanin_tilde *x = rec(obj);
    net::Fd peer = net::udp_connected(port);
    for (const int8_t byteorder : {1, 0}) {
        const std::vector<unsigned char> data = pattern(4096, byteorder + 3);
        ASSERT_TRUE(feed(obj, peer.get(), raw_frame(tag_of(STREAM_16BIT, 2, 7, 4096, byteorder), data)));
        expect_slot_holds(last_completed(obj), host_tag(STREAM_16BIT, 2, 7, 4096, byteorder), data);
    }
    EXPECT_EQ(x->frames_received, 2);
    EXPECT_TRUE(host::take_console().empty()) << "no loss detection over UDP";
}

TEST_F(LaninUdpInput, DataSplitOverSeveralDatagramsIsGathered)
{
    int port = 0;
    t_object *obj = make(1, true, &port);
    t_lanin_tilde *x = rec(obj);
    net::Fd peer = net::udp_connected(port);
    const std::vector<unsigned char> data = pattern(1024, 1);
    ASSERT_TRUE(send_datagram(peer.get(), net::tag_bytes(tag_of(STREAM_8BIT, 1, 1, 1024))));
    ASSERT_TRUE(pump_until([&] { return x->bytes_left == 1024; }));
    int at = 0;
    for (const int n : {400, 0, 400, 224}) {
        ASSERT_TRUE(send_datagram(peer.get(), std::vector<unsigned char>(data.begin() + at, data.begin() + at + n)));
        at += n;
        if (n == 0) {
            for (int i = 0; i < 3; i++) host::pump(10);  // an empty datagram changes nothing
        }
        ASSERT_TRUE(pump_until([&] { return x->frames_received == 1 || x->bytes_left == 1024 - at; }));
    }
    EXPECT_EQ(x->frames_received, 1);
    expect_slot_holds(x->ring[0], host_tag(STREAM_8BIT, 1, 1, 1024), data);
    EXPECT_TRUE(host::take_console().empty());
}

TEST_F(LaninUdpInput, DatagramsThatDoNotFitTheStateResetTheRingOrAreIgnored)
{
    const std::vector<unsigned char> tag = net::tag_bytes(tag_of(STREAM_8BIT, 1, 2, 1024));
    const std::vector<unsigned char> data = pattern(1024, 2);
    const std::vector<unsigned char> both = raw_frame(tag_of(STREAM_8BIT, 1, 2, 1024), data);
    struct Case {
        const char *what;
        std::vector<std::vector<unsigned char>> datagrams;
        std::vector<Line> console;
        bool ring_reset;
    };
    const Case cases[] = {
        {"tag and data in one datagram", {both}, {P("lanin~: recv tag: message too long (90)")}, true},
        {"lost tag", {data}, {P("lanin~: recv tag: message too long (90)")}, true},
        {"lost data", {tag, tag, data}, {P("lanin~: recv data: message too long (90)")}, true},
        {"incomplete header", {std::vector<unsigned char>(tag.begin(), tag.begin() + 23)},
         {E("lanin~: got incomplete header tag")}, false},
        {"empty datagram awaiting a tag", {{}}, {}, false},
        {"refused tag, then its data",
         {net::tag_bytes(tag_of(STREAM_8BIT, 2, 2, 1024)), data},
         {E("lanin~: incoming stream has too many channels (2)"),
          P("lanin~: recv tag: message too long (90)")},
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int port = 0;
        t_object *obj = make(1, true, &port);
        t_lanin_tilde *x = rec(obj);
        net::Fd peer = net::udp_connected(port);
        ASSERT_TRUE(feed(obj, peer.get(), raw_frame(tag_of(STREAM_8BIT, 1, 1, 1024), pattern(1024, 1))));
        x->buffer_frames = 8;  // a reset brings it back to 3
        for (const auto &d : c.datagrams) ASSERT_TRUE(send_datagram(peer.get(), d));
        // A marker frame after them shows that everything before was handled.
        const std::vector<unsigned char> marker_data = pattern(1024, 77);
        ASSERT_TRUE(send_datagram(peer.get(), net::tag_bytes(tag_of(STREAM_8BIT, 1, 9, 1024))));
        ASSERT_TRUE(send_datagram(peer.get(), marker_data));
        ASSERT_TRUE(pump_until([&] { return x->frames_received > 0 && last_completed(obj).tag.count == 9; }));
        EXPECT_EQ(host::take_console(), c.console);
        EXPECT_EQ(x->buffer_frames, c.ring_reset ? 3 : 8);
        EXPECT_EQ(x->write_slot, c.ring_reset ? 1 : 2);
        EXPECT_EQ(x->frames_received, c.ring_reset ? 1 : 2);
        expect_slot_holds(last_completed(obj), host_tag(STREAM_8BIT, 1, 9, 1024), marker_data);
        destroy(obj);
    }
}

TEST_F(LaninUdpInput, HostileTagsAreIgnored)
{
    int port = 0;
    t_object *obj = make(2, true, &port);
    t_lanin_tilde *x = rec(obj);
    net::Fd peer = net::udp_connected(port);
    for (const Hostile &h : hostile_tags()) {
        SCOPED_TRACE(h.line);
        ASSERT_TRUE(feed(obj, peer.get(), raw_frame(tag_of(STREAM_8BIT, 1, 1, 1024), pattern(1024, 1))));
        const int write_slot = x->write_slot;
        ASSERT_TRUE(send_datagram(peer.get(), net::tag_bytes(tag_of(STREAM_FLOAT, h.channels, 2, h.framesize))));
        ASSERT_TRUE(host::wait_for_console(h.line, 3000));
        EXPECT_EQ(host::take_console(), (std::vector<Line>{E(h.line)}));
        EXPECT_EQ(x->frames_received, 0);
        EXPECT_EQ(x->bytes_left, 0);
        EXPECT_EQ(x->write_slot, write_slot);
        x->buffer_frames = 8;
    }
    // The next datagram is taken as a tag again, and the ring was never reset.
    const std::vector<unsigned char> data = pattern(1024, 3);
    ASSERT_TRUE(feed(obj, peer.get(), raw_frame(tag_of(STREAM_8BIT, 1, 3, 1024), data)));
    expect_slot_holds(last_completed(obj), host_tag(STREAM_8BIT, 1, 3, 1024), data);
    EXPECT_EQ(x->buffer_frames, 8);
    EXPECT_TRUE(host::take_console().empty());
}

TEST_F(LaninUdpInput, AacFrameIsDroppedAndItsSlotReused)
{
    int port = 0;
    t_object *obj = make(1, true, &port);
    t_lanin_tilde *x = rec(obj);
    net::Fd peer = net::udp_connected(port);
    ASSERT_TRUE(send_datagram(peer.get(), net::tag_bytes(tag_of(STREAM_AAC, 1, 1, 1024))));
    ASSERT_TRUE(send_datagram(peer.get(), pattern(1024, 1)));
    ASSERT_TRUE(host::wait_for_console("AAC", 3000));
    EXPECT_EQ(host::take_console(), (std::vector<Line>{E("lanin~: don't know how to decode AAC format")}));
    EXPECT_EQ(x->frames_received, 0);
    EXPECT_EQ(x->write_slot, 0);
    const std::vector<unsigned char> data = pattern(1024, 2);
    ASSERT_TRUE(feed(obj, peer.get(), raw_frame(tag_of(STREAM_8BIT, 1, 2, 1024), data)));
    expect_slot_holds(x->ring[0], host_tag(STREAM_8BIT, 1, 2, 1024), data);
}

}  // namespace
}  // namespace rxtest
