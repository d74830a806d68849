// lanin~: the stream input, fed through real loopback sockets. The sockets
// are the network thread's; what it did is seen in the console, the
// outlets, the playout's counters and the frame at the head of the ring,
// and in the kernel's own table of the connection (what is still unread).
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "receiver_test.h"

namespace rxtest {
namespace {

using LaninUdpInput = ReceiverTest;

// How a client goes: after `cut` bytes of a frame, closing or resetting.
struct Ending {
    bool reset;
    int cut;
};

class LaninTcpInput : public ReceiverTest {
protected:
    void end_and_expect_once(t_object *obj, int port, const Ending &e);
};

constexpr int WAIT_MS = 10000;

// ---- the kernel's view of a loopback socket ----

struct KernelSocket {
    bool found = false;
    unsigned long tx_queue = 0;  // sent and not yet acknowledged (TCP)
    unsigned long rx_queue = 0;  // received and not yet read
    unsigned long inode = 0;
};

// The socket of /proc/net/tcp or /proc/net/udp on this local port whose
// peer is on remote_port (0: not connected).
KernelSocket kernel_socket(bool tcp, int local_port, int remote_port)
{
    KernelSocket k;
    FILE *f = fopen(tcp ? "/proc/net/tcp" : "/proc/net/udp", "r");
    if (!f) return k;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        unsigned lport = 0, rport = 0;
        unsigned long tx = 0, rx = 0, inode = 0;
        if (sscanf(line, " %*d: %*x:%x %*x:%x %*x %lx:%lx %*x:%*x %*x %*u %*d %lu", &lport, &rport, &tx,
                   &rx, &inode) != 5)
            continue;
        // Connections in TIME_WAIT have no socket (inode 0) and are not the one.
        if (inode != 0 && static_cast<int>(lport) == local_port && static_cast<int>(rport) == remote_port) {
            k = {true, tx, rx, inode};
            break;
        }
    }
    fclose(f);
    return k;
}

int local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Whether everything the client sent has reached the receiver's socket
// (acknowledged) and been read out of it.
bool tcp_all_taken(int port, int client)
{
    const int mine = local_port(client);
    const KernelSocket sender = kernel_socket(true, mine, port);
    const KernelSocket receiver = kernel_socket(true, port, mine);
    return sender.found && receiver.found && sender.tx_queue == 0 && receiver.rx_queue == 0;
}

bool udp_all_taken(int port)
{
    const KernelSocket receiver = kernel_socket(false, port, 0);
    return receiver.found && receiver.rx_queue == 0;
}

// The descriptor the receiver holds for this client's connection, as its
// console lines name it; -1 if there is none.
int receiver_fd(int port, int client)
{
    const KernelSocket k = kernel_socket(true, port, local_port(client));
    if (!k.found) return -1;
    const std::string want = "socket:[" + std::to_string(k.inode) + "]";
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int found = -1;
    while (dirent *e = readdir(d)) {
        char target[64];
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (want == target) {
            found = atoi(e->d_name);
            break;
        }
    }
    closedir(d);
    return found;
}

// ---- what the ring holds ----

// The frame at the head of the ring, read as the playout would read it
// (the test's thread is the scheduler's).
struct Head {
    t_streamtag tag;
    std::vector<unsigned char> data;  // a whole frame's room, or more
};

bool ring_head(t_object *obj, Head *h)
{
    host::Locked l;
    t_lanin_tilde *x = rec(obj);
    x->playout->follow();
    FrameQueue::Record r;
    if (!x->net->ring().front(&r)) return false;
    RxRecord head;
    memcpy(&head, r.data, sizeof head);
    h->tag = head.tag;
    h->data.assign(r.data + sizeof(RxRecord), r.data + r.size);
    return true;
}

int queue_size(t_object *obj)
{
    host::Locked l;
    rec(obj)->playout->follow();
    return rec(obj)->playout->queue_size();
}

const RxRing &ring(t_object *obj) { return rec(obj)->net->ring(); }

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

void expect_head(t_object *obj, const t_streamtag &host_order_tag, const std::vector<unsigned char> &data)
{
    Head h;
    ASSERT_TRUE(ring_head(obj, &h)) << "a frame waits in the ring";
    EXPECT_EQ(h.tag.byteorder, host_order_tag.byteorder);
    EXPECT_EQ(h.tag.format, host_order_tag.format);
    EXPECT_EQ(h.tag.channels, host_order_tag.channels);
    EXPECT_EQ(h.tag.count, host_order_tag.count);
    EXPECT_EQ(h.tag.framesize, host_order_tag.framesize);
    ASSERT_GE(h.data.size(), data.size());
    EXPECT_EQ(0, memcmp(h.data.data(), data.data(), data.size()));
}

// A tag as it travels, count and framesize given in host order.
t_streamtag tag_of(int format, int channels, int32_t count, int32_t framesize, int8_t byteorder = 1)
{
    return net::make_tag(format, channels, count, framesize, byteorder);
}

// Pumps until pred holds, then once more, so that the news the network
// thread had before it made pred true is on the console too.
bool settle(const std::function<bool()> &pred)
{
    const bool ok = host::pump_until(pred, WAIT_MS);
    host::pump(0);
    return ok;
}

TEST_F(LaninTcpInput, TagAndDataSplitAtAnyByteArriveWhole)
{
    int port = 0;
    t_object *obj = make(2, false, &port);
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
        // What arrived is taken out of the socket, a part of a tag too.
        ASSERT_TRUE(send_until(client.get(), head, [&] { return tcp_all_taken(port, client.get()); }));
        EXPECT_EQ(frames_received(obj), 0);
        ASSERT_TRUE(send_until(client.get(), tail, [&] { return frames_received(obj) == 1; }));
        expect_head(obj, host_tag(STREAM_16BIT, 2, count, framesize), data);
        EXPECT_EQ(queue_size(obj), 1);
        host::send(obj, "reset");  // the next frame is alone in the ring
    }

    // Data trickling in small pieces lands piece after piece.
    ++count;
    const std::vector<unsigned char> data = pattern(framesize, 7);
    ASSERT_TRUE(send_until(client.get(), net::tag_bytes(tag_of(STREAM_16BIT, 2, count, framesize)),
                           [&] { return tcp_all_taken(port, client.get()); }));
    for (int at = 0; at < framesize; at += 100) {
        const int n = std::min(100, framesize - at);
        ASSERT_TRUE(send_until(client.get(), std::vector<unsigned char>(data.begin() + at, data.begin() + at + n),
                               [&] { return tcp_all_taken(port, client.get()); }));
        if (at + n < framesize) {
            ASSERT_EQ(frames_received(obj), 0) << "after byte " << at + n;
        }
    }
    ASSERT_TRUE(pump_until([&] { return frames_received(obj) == 1; }, WAIT_MS));
    expect_head(obj, host_tag(STREAM_16BIT, 2, count, framesize), data);
    host::pump(0);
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
        expect_head(obj, host_tag(STREAM_16BIT, 2, count, 4096, byteorder), data);
        host::send(obj, "reset");
    }
    host::pump(0);
    EXPECT_TRUE(host::take_console().empty());
}

TEST_F(LaninTcpInput, LostFramesAreReportedWithTheirNumbers)
{
    struct Step {
        int32_t count;
        int lost;  // 0: no report
        int32_t expected;
    };
    // Each step is a frame of one byte, so that its completion shows that
    // the lines of its tag have been said.
    const Step steps[] = {
        {1, 0, 0},    {2, 0, 0},     {3, 0, 0},     {9, 5, 4},     {15, 5, 10},  {16, 0, 0},
        {99, 82, 17}, {5, -95, 100}, {0, 0, 0},     {1, 0, 0},     {2, 0, 0},    {3, 0, 0},
        {2, 0, 0},    {4, 1, 3},     {INT_MAX, INT_MAX - 5, 5}, {INT_MIN, 0, 0},
    };
    int port = 0;
    t_object *obj = make(1, false, &port);
    net::Fd client = connect_client(obj, port);
    int frames = 0;
    long losses = 0, told = 0, held = 0;
    auto held_lines = [](const Line &l) -> long {
        long n = 0;
        char gist[64] = "";
        if (sscanf(l.text.c_str(), "lanin~: %ld more line%*[s] like \"%63[^\"]\"", &n, gist) == 2 ||
            sscanf(l.text.c_str(), "lanin~: %ld more line like \"%63[^\"]\"", &n, gist) == 2)
            return std::string(gist) == "we lost frames" ? n : 0;
        return 0;
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "count " << s.count);
        ++frames;
        ASSERT_TRUE(net::send_all(client.get(), raw_frame(tag_of(STREAM_8BIT, 1, s.count, 1), {0x80})));
        ASSERT_TRUE(settle([&] { return frames_received(obj) == frames; }));
        const std::vector<Line> said = host::take_console();
        // A loss within a second of the last one told is held back, and
        // counted with the next one told or after a quiet second.
        losses += s.lost != 0;
        std::vector<Line> lines;
        for (const Line &l : said) {
            if (const long n = held_lines(l); n > 0)
                held += n;
            else
                lines.push_back(l);
        }
        if (s.lost != 0 && !lines.empty()) {
            told++;
            EXPECT_EQ(lines, (std::vector<Line>{E("lanin~: we lost " + std::to_string(s.lost) + " frames"),
                                                P("lanin~: current package is " + std::to_string(s.count) +
                                                  ", expected " + std::to_string(s.expected))}));
        } else {
            EXPECT_EQ(lines, std::vector<Line>{});
        }
    }
    ASSERT_TRUE(host::pump_until(
        [&] {
            for (const Line &l : host::take_console()) held += held_lines(l);
            return told + held == losses;
        },
        5000))
        << told << " told, " << held << " held of " << losses;
    EXPECT_GE(told, 1);
    // A tag without data completes no frame but is a step of the counter.
    for (const int32_t count : {1, 2}) {
        ASSERT_TRUE(net::send_all(client.get(), raw_frame(tag_of(STREAM_8BIT, 1, count, 1), {0x80})));
        ASSERT_TRUE(settle([&] { return frames_received(obj) == frames + count; }));
    }
    ASSERT_TRUE(send_until(client.get(), net::tag_bytes(tag_of(STREAM_FLOAT, 0, 3, 0)),
                           [&] { return ring(obj).last_channels() == 0; }));
    ASSERT_TRUE(net::send_all(client.get(), raw_frame(tag_of(STREAM_8BIT, 1, 4, 1), {0x80})));
    ASSERT_TRUE(settle([&] { return frames_received(obj) >= frames + 3; }));
    EXPECT_EQ(ring(obj).last_channels(), 1) << "the count is reached with the frame after the tag";
    EXPECT_EQ(frames_received(obj), frames + 3);
    EXPECT_EQ(host::take_console(), std::vector<Line>{});
    EXPECT_NE(rec(obj)->client, 0u) << "losses do not end the connection";
}

struct Hostile {
    int channels;  // the byte as a signed value
    int32_t framesize;
    std::string line;  // without the TCP suffix
};

std::vector<Hostile> hostile_tags()
{
    // For an object of 2 channels: frames of at most 8192 bytes.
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
    const std::vector<unsigned char> first = pattern(1024, 1);
    for (const Hostile &h : hostile_tags()) {
        SCOPED_TRACE(h.line);
        // An object each, so that no line of a kind is held back.
        int port = 0;
        t_object *obj = make(2, false, &port);
        net::Fd client = connect_client(obj, port);
        ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, 1, 1024), first)));
        ASSERT_TRUE(send_until(client.get(),
                               raw_frame(tag_of(STREAM_FLOAT, h.channels, 2, h.framesize), pattern(64, 3)),
                               [&] { return rec(obj)->client == 0; }));
        EXPECT_EQ(host::take_console(),
                  (std::vector<Line>{E(h.line + ", kicking client"), P("lanin~: kicked client!")}));
        EXPECT_EQ(take_outlets(), (std::vector<Out>{{2, "float", {0}}}));
        EXPECT_EQ(frames_received(obj), 0);
        // Nothing of the refused frame was stored.
        EXPECT_EQ(queue_size(obj), 1);
        expect_head(obj, host_tag(STREAM_8BIT, 1, 1, 1024), first);
        EXPECT_TRUE(net::wait_closed(client.get(), WAIT_MS));
        EXPECT_EQ(host::registered_pollfds(), 1) << "only the class's news descriptor is polled";
        destroy(obj);
    }
}

TEST_F(LaninTcpInput, TagsAtTheLimitsAreTaken)
{
    int port = 0;
    t_object *obj = make(2, false, &port);
    net::Fd client = connect_client(obj, port);
    // As many channels as outlets, and a frame as large as they hold.
    const std::vector<unsigned char> full = pattern(8192, 5);
    ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_FLOAT, 2, 1, 8192), full)));
    expect_head(obj, host_tag(STREAM_FLOAT, 2, 1, 8192), full);
    host::send(obj, "reset");
    // One channel, its longest frame.
    const std::vector<unsigned char> one = pattern(FRAME_SAMPLES, 6);
    ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, 2, FRAME_SAMPLES), one)));
    expect_head(obj, host_tag(STREAM_8BIT, 1, 2, FRAME_SAMPLES), one);
    host::pump(0);
    EXPECT_TRUE(host::take_console().empty());
    EXPECT_NE(rec(obj)->client, 0u);
}

TEST_F(LaninTcpInput, AacIsRefusedOnceItsFrameIsComplete)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    net::Fd client = connect_client(obj, port);
    const std::vector<unsigned char> first = pattern(1024, 1);
    ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, 1, 1024), first)));
    std::vector<unsigned char> frame = raw_frame(tag_of(STREAM_AAC, 1, 2, 1024), pattern(1024, 2));
    const unsigned char last = frame.back();
    frame.pop_back();
    ASSERT_TRUE(send_until(client.get(), frame, [&] { return tcp_all_taken(port, client.get()); }));
    host::pump(0);
    EXPECT_TRUE(host::take_console().empty());
    EXPECT_NE(rec(obj)->client, 0u);
    ASSERT_TRUE(send_until(client.get(), {last}, [&] { return rec(obj)->client == 0; }));
    EXPECT_EQ(host::take_console(), (std::vector<Line>{E("lanin~: don't know how to decode AAC format"),
                                                       P("lanin~: kicked client!")}));
    EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {0}}}));
    EXPECT_EQ(frames_received(obj), 0);
    EXPECT_EQ(queue_size(obj), 1) << "the refused frame is not stored";
    expect_head(obj, host_tag(STREAM_8BIT, 1, 1, 1024), first);
    EXPECT_TRUE(net::wait_closed(client.get(), WAIT_MS));
}

// The receiver says once that the client went, naming its socket.
void LaninTcpInput::end_and_expect_once(t_object *obj, int port, const Ending &e)
{
    const std::vector<unsigned char> next = raw_frame(tag_of(STREAM_8BIT, 1, 2, 1024), pattern(1024, 2));
    net::Fd client = connect_client(obj, port);
    ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, 1, 1024), pattern(1024, 1))));
    const int fd = receiver_fd(port, client.get());
    ASSERT_GE(fd, 0);
    // A partial tag is taken out of the socket as well.
    ASSERT_TRUE(net::send_all(client.get(), next.data(), static_cast<size_t>(e.cut)));
    ASSERT_TRUE(host::pump_until([&] { return tcp_all_taken(port, client.get()); }, WAIT_MS));
    if (e.reset) {
        const linger abort_on_close{1, 0};
        ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
    }
    client.reset();
    ASSERT_TRUE(host::pump_until([&] { return rec(obj)->client == 0; }, WAIT_MS));
    for (int i = 0; i < 5; i++) host::pump(10);
    const std::string line = e.reset ? "lanin~: connection reset on socket " : "lanin~: EOF on socket ";
    EXPECT_EQ(host::take_console(), (std::vector<Line>{P(line + std::to_string(fd))}));
    EXPECT_EQ(take_outlets(), (std::vector<Out>{{1, "float", {0}}}));
    EXPECT_EQ(frames_received(obj), 0);
    EXPECT_EQ(host::registered_pollfds(), 1) << "only the class's news descriptor is polled";
}

TEST_F(LaninTcpInput, EndOfStreamOrResetAnywhereDropsTheClientOnce)
{
    const Ending endings[] = {
        {false, 0},  {false, 1},   {false, 10},       {false, 23},
        {false, 24}, {false, 124}, {false, 24 + 1023}, {true, 0},
        {true, 10},  {true, 124},
    };
    for (const Ending &e : endings) {
        SCOPED_TRACE(testing::Message() << (e.reset ? "reset" : "end of stream") << " after byte " << e.cut);
        // An object each: a second line of a kind within a second is held
        // back (and counted) by the receiver's limiter.
        int port = 0;
        t_object *obj = make(1, false, &port);
        end_and_expect_once(obj, port, e);
        destroy(obj);
    }
}

TEST_F(LaninTcpInput, ResetKeepsTheFrameThatIsArriving)
{
    int port = 0;
    t_object *obj = make(2, false, &port);
    net::Fd client = connect_client(obj, port);
    // Two whole frames first, so that the one arriving is not the first.
    for (int i = 1; i <= 2; i++)
        ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, i, 1024), pattern(1024, i))));
    ASSERT_EQ(queue_size(obj), 2);

    // Mid-tag: the part already in stays, and the tag completes after it.
    const std::vector<unsigned char> data3 = pattern(1024, 3);
    const std::vector<unsigned char> frame3 = raw_frame(tag_of(STREAM_8BIT, 1, 3, 1024), data3);
    ASSERT_TRUE(send_until(client.get(), std::vector<unsigned char>(frame3.begin(), frame3.begin() + 10),
                           [&] { return tcp_all_taken(port, client.get()); }));
    host::send(obj, "reset");
    EXPECT_EQ(queue_size(obj), 0);
    EXPECT_EQ(frames_received(obj), 0);
    ASSERT_TRUE(send_until(client.get(), std::vector<unsigned char>(frame3.begin() + 10, frame3.end()),
                           [&] { return frames_received(obj) == 1; }));
    EXPECT_EQ(queue_size(obj), 1);
    expect_head(obj, host_tag(STREAM_8BIT, 1, 3, 1024), data3);

    // Mid-frame: the bytes already in stay, the rest lands after them, and
    // the stream stays in step.
    ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, 4, 1024), pattern(1024, 4))));
    ASSERT_EQ(queue_size(obj), 2);
    const std::vector<unsigned char> data5 = pattern(2048, 5);
    const std::vector<unsigned char> frame5 = raw_frame(tag_of(STREAM_8BIT, 2, 5, 2048), data5);
    ASSERT_TRUE(send_until(client.get(), std::vector<unsigned char>(frame5.begin(), frame5.begin() + 24 + 100),
                           [&] { return tcp_all_taken(port, client.get()); }));
    ASSERT_TRUE(pump_until([&] { return ring(obj).last_framesize() == 2048; }, WAIT_MS))
        << "the tag is in";
    host::send(obj, "buffer", {0.125f});
    EXPECT_EQ(queue_size(obj), 0);
    ASSERT_TRUE(send_until(client.get(), std::vector<unsigned char>(frame5.begin() + 24 + 100, frame5.end()),
                           [&] { return frames_received(obj) == 1; }));
    expect_head(obj, host_tag(STREAM_8BIT, 2, 5, 2048), data5);
    const std::vector<unsigned char> data6 = pattern(1024, 6);
    ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, 6, 1024), data6)));
    // Two frames open the gate of 2: one block of a whole frame plays frame 5.
    ASSERT_TRUE(host::dsp(obj, FRAME_SAMPLES, 44100));
    ASSERT_TRUE(host::perform(obj));
    EXPECT_EQ(host::out(obj, 1)[0], stream_decode_8bit(data5[1]));
    EXPECT_EQ(queue_size(obj), 1);
    expect_head(obj, host_tag(STREAM_8BIT, 1, 6, 1024), data6);
    host::pump(0);
    EXPECT_EQ(host::take_console(), (std::vector<Line>{P("lanin~: set buffer to 0.125 (2 frames)")}))
        << "no loss and no refused tag: the counts follow each other";
}

TEST_F(LaninTcpInput, SixteenFramesWithoutPlayoutLetTheOldestGo)
{
    int port = 0;
    t_object *obj = make(1, false, &port);
    net::Fd client = connect_client(obj, port);
    for (int i = 1; i <= 15; i++) {
        ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, i, 1024), pattern(1024, i))));
        EXPECT_EQ(rec(obj)->playout->overflows(), 0) << "frame " << i;
        EXPECT_EQ(queue_size(obj), i);
    }
    // The 16th makes 16384 samples wait: the oldest goes, the other 15
    // wait on (the overflow is counted when the playout next looks).
    ASSERT_TRUE(feed(obj, client.get(), raw_frame(tag_of(STREAM_8BIT, 1, 16, 1024), pattern(1024, 16))));
    EXPECT_TRUE(pump_until(
        [&] {
            rec(obj)->playout->follow();
            return rec(obj)->playout->overflows() == 1 && queue_size(obj) == 15;
        },
        WAIT_MS));
    EXPECT_EQ(frames_received(obj), 16);
    host::pump(0);
    host::take_console();
    host::send(obj, "print");
    char latency[80];
    snprintf(latency, sizeof latency, "lanin~: target = 69.6599 ms, latency = %g ms", 1000.0 * 15 * 1024 / 44100);
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{P("lanin~: last size = 15, avg size = 3, 0 underflows, 1 overflows"),
                                 P("lanin~: channels = 1, framesize = 1024, packets = 16"),
                                 // 3 frames of 1024 at 44100 Hz; 15 frames wait
                                 P(latency)}));
    expect_head(obj, host_tag(STREAM_8BIT, 1, 2, 1024), pattern(1024, 2));
}

// Over real sockets, TCP and UDP: frames the receiver cannot play (a byte
// count that makes no length, frames shorter than the block "dsp" set)
// are read and thrown away with one line through the news, the client
// stays, and the next good frame is stored.
TEST_F(LaninTcpInput, UnplayableFramesAreRefusedWithOneLineAndTheClientStays)
{
    struct Case {
        const char *what;
        int32_t framesize;  // of 8-bit frames of 2 channels
        int block;
        std::string line;
    };
    const Case cases[] = {
        {"a byte count of no length", 1500, 64,
         "lanin~: a frame of 1500 bytes is no whole number of samples for 2 channels of 8-bit "
         "(1 to 1024 samples per channel, a power of two)"},
        {"frames shorter than the block", 2 * 32, 64,
         "lanin~: frames of 32 samples are shorter than the block of 64 samples; they are not played"},
    };
    for (const Case &c : cases) {
        for (const bool udp : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (udp ? ", udp" : ", tcp"));
            int port = 0;
            t_object *obj = make(2, udp, &port);
            ASSERT_TRUE(host::dsp(obj, c.block, 48000));
            net::Fd peer = udp ? net::udp_connected(port) : connect_client(obj, port);
            int32_t count = 0;
            for (int i = 0; i < 6; i++) {
                ++count;
                const std::vector<unsigned char> frame =
                    raw_frame(tag_of(STREAM_8BIT, 2, count, c.framesize), pattern(static_cast<size_t>(c.framesize), count));
                if (udp) {
                    constexpr size_t tag = sizeof(t_streamtag);
                    ASSERT_EQ(send(peer.get(), frame.data(), tag, 0), static_cast<ssize_t>(tag));
                    ASSERT_EQ(send(peer.get(), frame.data() + tag, frame.size() - tag, 0),
                              static_cast<ssize_t>(frame.size() - tag));
                } else {
                    ASSERT_TRUE(net::send_all(peer.get(), frame));
                }
            }
            // A frame as long as the block comes after them whole.
            const int32_t good = 2 * c.block;
            const std::vector<unsigned char> data = pattern(static_cast<size_t>(good), 99);
            ASSERT_TRUE(feed(obj, peer.get(), raw_frame(tag_of(STREAM_8BIT, 2, ++count, good), data)));
            host::pump(0);
            EXPECT_EQ(host::take_console(), (std::vector<Line>{E(c.line)}));
            EXPECT_EQ(frames_received(obj), 1);
            expect_head(obj, host_tag(STREAM_8BIT, 2, count, good), data);
            if (!udp) {
                EXPECT_NE(rec(obj)->client, 0u) << "the client stays";
                EXPECT_TRUE(take_outlets().empty());
            }
            destroy(obj);
        }
    }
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
    net::Fd peer = net::udp_connected(port);
    for (const int8_t byteorder : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "byteorder " << int{byteorder});
        const std::vector<unsigned char> data = pattern(4096, byteorder + 3);
        ASSERT_TRUE(feed(obj, peer.get(), raw_frame(tag_of(STREAM_16BIT, 2, 7, 4096, byteorder), data)));
        expect_head(obj, host_tag(STREAM_16BIT, 2, 7, 4096, byteorder), data);
        host::send(obj, "reset");
    }
    host::pump(0);
    EXPECT_TRUE(host::take_console().empty()) << "no loss detection over UDP";
}

// The data of a frame is the one datagram after its tag: a part of it is
// not, and the frame is dropped with a line; the frame after it is taken.
TEST_F(LaninUdpInput, DataInSeveralDatagramsIsDroppedWithALine)
{
    int port = 0;
    t_object *obj = make(1, true, &port);
    net::Fd peer = net::udp_connected(port);
    const std::vector<unsigned char> data = pattern(1024, 1);
    ASSERT_TRUE(send_datagram(peer.get(), net::tag_bytes(tag_of(STREAM_8BIT, 1, 1, 1024))));
    ASSERT_TRUE(send_datagram(peer.get(), std::vector<unsigned char>(data.begin(), data.begin() + 400)));
    ASSERT_TRUE(send_datagram(peer.get(), {}));  // an empty datagram changes nothing
    ASSERT_TRUE(pump_until([&] { return udp_all_taken(port); }, WAIT_MS));
    EXPECT_EQ(frames_received(obj), 0);
    const std::vector<unsigned char> next = pattern(1024, 2);
    ASSERT_TRUE(feed(obj, peer.get(), raw_frame(tag_of(STREAM_8BIT, 1, 2, 1024), next)));
    EXPECT_EQ(frames_received(obj), 1);
    expect_head(obj, host_tag(STREAM_8BIT, 1, 2, 1024), next);
    host::pump(0);
    EXPECT_EQ(host::take_console(),
              (std::vector<Line>{E("lanin~: a datagram of 400 bytes came where the 1024 bytes of a frame's data "
                                   "were due: the frame is dropped")}));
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
        int stored = 0;  // frames the datagrams make
    };
    const Case cases[] = {
        {"tag and data in one datagram", {both}, {P("lanin~: recv tag: message too long (90)")}, true},
        {"lost tag", {data}, {P("lanin~: recv tag: message too long (90)")}, true},
        // The second tag comes where data was due: the frame goes, the
        // stream goes on with the tag.
        {"lost data",
         {tag, tag, data},
         {E("lanin~: a datagram of 24 bytes came where the 1024 bytes of a frame's data were due: the frame "
            "is dropped")},
         false,
         1},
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
        net::Fd peer = net::udp_connected(port);
        host::send(obj, "buffer", {0.125f});  // 2 frames, kept by a restart
        ASSERT_EQ(host::take_console(), (std::vector<Line>{P("lanin~: set buffer to 0.125 (2 frames)")}));
        ASSERT_TRUE(feed(obj, peer.get(), raw_frame(tag_of(STREAM_8BIT, 1, 1, 1024), pattern(1024, 1))));
        for (const auto &d : c.datagrams) ASSERT_TRUE(send_datagram(peer.get(), d));
        // A marker frame after them shows that everything before was handled.
        const std::vector<unsigned char> marker_data = pattern(1024, 77);
        ASSERT_TRUE(send_datagram(peer.get(), net::tag_bytes(tag_of(STREAM_8BIT, 1, 9, 1024))));
        ASSERT_TRUE(send_datagram(peer.get(), marker_data));
        const uint32_t stored = static_cast<uint32_t>(2 + c.stored);
        ASSERT_TRUE(settle([&] { return ring(obj).received() == stored; }));
        EXPECT_EQ(host::take_console(), c.console);
        EXPECT_EQ(queue_size(obj), c.ring_reset ? 1 : 2 + c.stored);
        EXPECT_EQ(rec(obj)->playout->buffer_frames(), 2) << "the user's threshold outlives the restart";
        EXPECT_EQ(frames_received(obj), c.ring_reset ? 1 : 2 + c.stored);
        if (!c.ring_reset) {
            // The gate of 2 is open: a block of a whole frame plays frame 1 away.
            ASSERT_TRUE(host::dsp(obj, FRAME_SAMPLES, 44100));
            ASSERT_TRUE(host::perform(obj));
            EXPECT_EQ(queue_size(obj), 1 + c.stored);
        }
        if (c.stored == 0)
            expect_head(obj, host_tag(STREAM_8BIT, 1, 9, 1024), marker_data);
        else
            expect_head(obj, host_tag(STREAM_8BIT, 1, 2, 1024), data);
        destroy(obj);
    }
}

// "reset" or "buffer" between a datagram frame's tag and its data: the
// ring empties, but the frame arriving keeps its tag, its data lands
// after it, and it plays whole and first once the gate opens again.
TEST_F(LaninUdpInput, AResetMidFrameKeepsTheFrameThatIsArriving)
{
    struct Case {
        const char *selector;
        std::vector<host::Atom> args;
    };
    for (const Case &c : {Case{"reset", {}}, Case{"buffer", {0.125f}}}) {
        SCOPED_TRACE(c.selector);
        int port = 0;
        t_object *obj = make(1, true, &port);
        net::Fd peer = net::udp_connected(port);
        for (int i = 1; i <= 2; i++)
            ASSERT_TRUE(feed(obj, peer.get(), raw_frame(tag_of(STREAM_8BIT, 1, i, 1024), pattern(1024, i))));
        ASSERT_EQ(queue_size(obj), 2);
        const std::vector<unsigned char> data3 = pattern(512, 3);
        ASSERT_TRUE(send_datagram(peer.get(), net::tag_bytes(tag_of(STREAM_8BIT, 1, 3, 512))));
        ASSERT_TRUE(pump_until([&] { return ring(obj).last_framesize() == 512; }, WAIT_MS)) << "the tag is in";
        host::send(obj, c.selector, c.args);
        EXPECT_EQ(queue_size(obj), 0);
        EXPECT_EQ(frames_received(obj), 0);
        ASSERT_TRUE(send_datagram(peer.get(), data3));
        ASSERT_TRUE(pump_until([&] { return frames_received(obj) == 1; }, WAIT_MS));
        expect_head(obj, host_tag(STREAM_8BIT, 1, 3, 512), data3);
        // The stream is in step: the next datagrams are tag and data again.
        for (int i = 4; i <= 5; i++)
            ASSERT_TRUE(feed(obj, peer.get(), raw_frame(tag_of(STREAM_8BIT, 1, i, 512), pattern(512, i))));
        ASSERT_TRUE(host::dsp(obj, 512, 44100));
        ASSERT_TRUE(host::perform(obj));
        for (int j = 0; j < 512; j++) ASSERT_EQ(host::out(obj, 0)[j], stream_decode_8bit(data3[static_cast<size_t>(j)])) << j;
        EXPECT_EQ(queue_size(obj), 2);
        expect_head(obj, host_tag(STREAM_8BIT, 1, 4, 512), pattern(512, 4));
        host::pump(0);
        host::take_console();
        destroy(obj);
    }
}

TEST_F(LaninUdpInput, HostileTagsAreIgnored)
{
    int port = 0;
    t_object *obj = make(2, true, &port);
    net::Fd peer = net::udp_connected(port);
    host::send(obj, "buffer", {0.5f});  // 8 frames
    ASSERT_EQ(host::take_console(), (std::vector<Line>{P("lanin~: set buffer to 0.5 (8 frames)")}));
    int stored = 0;
    size_t said = 0;
    for (const Hostile &h : hostile_tags()) {
        SCOPED_TRACE(h.line);
        ASSERT_TRUE(feed(obj, peer.get(), raw_frame(tag_of(STREAM_8BIT, 1, 1, 1024), pattern(1024, 1))));
        ++stored;
        ASSERT_TRUE(send_datagram(peer.get(), net::tag_bytes(tag_of(STREAM_FLOAT, h.channels, 2, h.framesize))));
        EXPECT_TRUE(pump_until([&] { return frames_received(obj) == 0; }, WAIT_MS))
            << "the start gate closes";
        host::pump(10);
        // A second line of a kind within a second is held back and counted.
        const std::vector<Line> lines = host::take_console();
        EXPECT_TRUE(lines == std::vector<Line>{E(h.line)} || lines.empty()) << testing::PrintToString(lines);
        said += lines.size();
        EXPECT_EQ(queue_size(obj), stored) << "nothing of the refused tag is stored";
    }
    EXPECT_EQ(rec(obj)->playout->buffer_frames(), 8);
    EXPECT_GE(said, 3u) << "the first of each kind is said";
    // The next datagram is taken as a tag again.
    host::send(obj, "reset");
    const std::vector<unsigned char> data = pattern(1024, 3);
    ASSERT_TRUE(feed(obj, peer.get(), raw_frame(tag_of(STREAM_8BIT, 1, 3, 1024), data)));
    expect_head(obj, host_tag(STREAM_8BIT, 1, 3, 1024), data);
    host::pump(0);
    EXPECT_TRUE(host::take_console().empty());
}

TEST_F(LaninUdpInput, AacFrameIsDroppedAndNotStored)
{
    int port = 0;
    t_object *obj = make(1, true, &port);
    net::Fd peer = net::udp_connected(port);
    ASSERT_TRUE(send_datagram(peer.get(), net::tag_bytes(tag_of(STREAM_AAC, 1, 1, 1024))));
    ASSERT_TRUE(send_datagram(peer.get(), pattern(1024, 1)));
    ASSERT_TRUE(host::wait_for_console("AAC", WAIT_MS));
    EXPECT_EQ(host::take_console(), (std::vector<Line>{E("lanin~: don't know how to decode AAC format")}));
    EXPECT_EQ(frames_received(obj), 0);
    EXPECT_EQ(queue_size(obj), 0);
    const std::vector<unsigned char> data = pattern(1024, 2);
    ASSERT_TRUE(feed(obj, peer.get(), raw_frame(tag_of(STREAM_8BIT, 1, 2, 1024), data)));
    EXPECT_EQ(queue_size(obj), 1);
    expect_head(obj, host_tag(STREAM_8BIT, 1, 2, 1024), data);
}

}  // namespace
}  // namespace rxtest
