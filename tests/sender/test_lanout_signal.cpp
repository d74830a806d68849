// lanout~ signal path: frames as a loopback peer reads them off the wire,
// format, channel and frame length changes at frame boundaries, block
// sizes, UDP, and receivers that go away or stop reading.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <atomic>

#include "full_queue.h"
#include "lanout_tilde.h"
#include "sender_test.h"

using namespace lanaudio;

namespace txtest {
namespace {

using namespace std::chrono_literals;
using SignalTest = SenderTest;

std::vector<unsigned char> bytes(const void *p, size_t n)
{
    const auto *b = static_cast<const unsigned char *>(p);
    return {b, b + n};
}

// A value that tells instant t of channel c apart from every other one
// and survives each codec: t/1024 scaled into -1..1 by channel.
float ramp(int t, int c)
{
    return (static_cast<float>(t) / 1024.0f - 0.5f) * (c % 2 ? -1.0f : 1.0f) * 0.9f;
}

// Expects each of the frame's samples to decode to what went in, within the
// codec's step.
void expect_ramp(const net::ReceivedFrame &f, int channels, int format)
{
    const float step = format == STREAM_FLOAT ? 0 : format == STREAM_16BIT ? 1.0f / 16384 : 1.0f / 64;
    ASSERT_EQ(f.tag.channels, channels);
    ASSERT_EQ(f.tag.format, format);
    ASSERT_EQ(f.data.size(), static_cast<size_t>(FRAME_SAMPLES * channels * stream_sample_bytes(format)));
    int bad = 0;
    for (int t = 0; t < FRAME_SAMPLES; t++)
        for (int c = 0; c < channels; c++) {
            const float v = net::frame_sample(f, t, c);
            if (std::abs(v - ramp(t, c)) > step && bad++ < 5)
                ADD_FAILURE() << "instant " << t << " channel " << c << ": " << v << " for " << ramp(t, c);
        }
}

// The codec's step: how far a decoded sample may be from what went in.
float step(int format)
{
    return format == STREAM_FLOAT ? 0 : format == STREAM_16BIT ? 1.0f / 16384 : 1.0f / 64;
}

int format_code(const std::string &name)
{
    return name == "16bit" ? STREAM_16BIT : name == "8bit" ? STREAM_8BIT : STREAM_FLOAT;
}

// Instant t of channel c of a long stream: every value a multiple of
// 1/128 in -1..1, so that each codec gives it back within its step, and
// neighbours differ by more than a step.
float running(int t, int c)
{
    return static_cast<float>((t * 5 + c * 37) % 250 - 125) / 128.0f;
}

// The descriptor of this process's end of the TCP connection whose other
// end is `peer`.
int socket_facing(int peer)
{
    int found = -1;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = atoi(e->d_name);
            struct stat st;
            if (fd == peer || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
            if (local_port(fd) == peer_port(peer) && peer_port(fd) == local_port(peer)) found = fd;
        }
        closedir(d);
    }
    return found;
}

class Stream : public SignalTest {
protected:
    // [lanout~ flags... inlets] connected over TCP, its dsp at block size n.
    t_object *start(int inlets, int n = 64, std::vector<host::Atom> flags = {})
    {
        listener_ = net::tcp_listener(&port_);
        flags.push_back(inlets);
        t_object *x = make(flags);
        if (!host::dsp(x, n, 44100)) ADD_FAILURE() << "not in the DSP chain";
        peer_ = connect_tcp(x, listener_.get(), port_);
        n_ = n;
        return x;
    }
    // [lanout~ 32] at block size 1024 connected to a receiver whose
    // window is small, so that a peer that does not read soon fills it.
    t_object *start_into_small_window()
    {
        int small = 4096;
        listener_ = net::tcp_listener(&port_);
        setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        t_object *x = make({32});
        if (!host::dsp(x, 1024, 48000)) ADD_FAILURE() << "not in the DSP chain";
        peer_ = connect_tcp(x, listener_.get(), port_);
        return x;
    }
    // Frames (of 128 KiB at 32 channels) at about the pace of audio, a
    // block of 1024 every 2 ms, until the connection is announced closed
    // or `limit` has passed; the outlet messages seen.
    std::vector<Out> perform_until_dropped(t_object *x, std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::vector<Out> seen;
        while (std::chrono::steady_clock::now() < end) {
            perform(x, 1);
            host::pump(2);
            for (Out &o : take_outlets()) seen.push_back(o);
            if (!seen.empty() && seen.back() == conn(0)) break;
        }
        return seen;
    }
    int dropped(t_object *x)
    {
        host::send_bang(x);
        for (const Out &o : take_outlets())
            if (o.selector == "dropped" && o.atoms.size() == 1) return static_cast<int>(o.atoms[0].f);
        return -1;
    }
    // One frame of ramp() on every inlet, block by block.
    void frame(t_object *x, int inlets, int length = FRAME_SAMPLES)
    {
        for (int b = 0; b < length / n_; b++) {
            for (int c = 0; c < inlets; c++) fill(x, c, n_, b, [c](int t) { return ramp(t, c); });
            ASSERT_TRUE(host::perform(x));
        }
    }
    net::ReceivedFrame read()
    {
        net::ReceivedFrame f;
        EXPECT_TRUE(net::read_frame(peer_.get(), &f, 2000)) << "no frame arrived";
        return f;
    }
    net::Fd listener_, peer_;
    int port_ = 0, n_ = 64;
};

TEST_F(Stream, TheWorkedExampleGoesOutByteForByte)
{
    int port = 0;
    net::Fd listener = net::tcp_listener(&port);
    t_object *x = make({2});
    host::send(x, "format", {"16bit"});
    ASSERT_TRUE(host::dsp(x, 64, 44100));
    {
        // Four frames complete while the attempt cannot be taken up: they
        // belong to no connection and are neither sent nor counted.
        host::Locked l;
        host::send(x, "connect", {"localhost", port});
        perform(x, 4 * 16);
    }
    net::Fd peer = net::accept_one(listener.get(), 5000);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(wait_line("lanout~: connected host"));

    float *left = host::in(x, 0), *right = host::in(x, 1);
    std::fill(left, left + 64, 0.0f);
    std::fill(right, right + 64, 0.0f);
    left[0] = 0.5f;
    right[0] = -0.25f;
    left[1] = 1.0f;
    right[1] = -1.0f;
    perform(x, 1);
    left[0] = left[1] = right[0] = right[1] = 0;
    perform(x, 15);

    unsigned char got[24 + 4096];
    ASSERT_TRUE(net::read_exact(peer.get(), got, sizeof got, 2000));
    const std::vector<unsigned char> tag = {0x01, 0x0B, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                            0x02, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(bytes(got, 24), tag);
    EXPECT_EQ(bytes(got + 24, 8),
              (std::vector<unsigned char>{0x00, 0x40, 0x00, 0xE0, 0xFF, 0x7F, 0x01, 0x80}));
    EXPECT_EQ(bytes(got + 32, 4096 - 8), std::vector<unsigned char>(4096 - 8, 0));

    // The next frames carry consecutive counts.
    perform(x, 2 * 16);
    for (int32_t count : {2, 3}) {
        net::ReceivedFrame f;
        ASSERT_TRUE(net::read_frame(peer.get(), &f, 2000));
        EXPECT_EQ(f.tag.count, count);
    }
    take_console();
    take_outlets();
}

TEST_F(Stream, CountsRestartWithEachConnectRequest)
{
    t_object *x = start(1);
    perform(x, 3 * 16);
    for (int32_t count : {1, 2, 3}) EXPECT_EQ(read().tag.count, count);
    host::send(x, "disconnect");
    EXPECT_TRUE(net::wait_closed(peer_.get(), 2000));
    perform(x, 2 * 16);  // counted while idle
    peer_ = connect_tcp(x, listener_.get(), port_);
    perform(x, 16);
    EXPECT_EQ(read().tag.count, 1);
}

TEST_F(Stream, BlockSizesThatDivideTheFrameFillItInOrder)
{
    for (int n : {64, 128, 1024}) {
        SCOPED_TRACE(n);
        t_object *x = start(3, n);
        for (int b = 0; b < FRAME_SAMPLES / n - 1; b++) {
            for (int c = 0; c < 3; c++) fill(x, c, n, b, [c](int t) { return ramp(t, c); });
            perform(x, 1);
        }
        EXPECT_TRUE(net::stays_quiet(peer_.get(), 20)) << "a frame went out early";
        for (int c = 0; c < 3; c++) fill(x, c, n, FRAME_SAMPLES / n - 1, [c](int t) { return ramp(t, c); });
        perform(x, 1);
        const net::ReceivedFrame f = read();
        EXPECT_EQ(f.tag.count, 1);
        EXPECT_EQ(f.tag.framesize, 3 * 4096);
        expect_ramp(f, 3, STREAM_FLOAT);
        destroy(x);
        take_outlets();
    }
}

TEST_F(SignalTest, BlockSizesThatDoNotDivideTheFrameAreRefused)
{
    for (int n : {48, 2048}) {
        SCOPED_TRACE(n);
        t_object *x = make({2});
        EXPECT_FALSE(host::dsp(x, n, 44100));
        EXPECT_EQ(take_console(),
                  std::vector<Line>{
                      E("lanout~: signal vector size too large (needs to be even divisor of 1024)")});
        // A suitable block size later brings it back.
        EXPECT_TRUE(host::dsp(x, 256, 44100));
        destroy(x);
    }
}

TEST_F(Stream, ABlockSizeChangeRestartsTheFrameUnderWay)
{
    t_object *x = start(2, 64);
    perform(x, 5);  // a third of a frame of silence, then the block size changes
    ASSERT_TRUE(host::dsp(x, 128, 44100));
    n_ = 128;
    for (int b = 0; b < 7; b++) {
        for (int c = 0; c < 2; c++) fill(x, c, 128, b, [c](int t) { return ramp(t, c); });
        perform(x, 1);
    }
    EXPECT_TRUE(net::stays_quiet(peer_.get(), 20)) << "the old blocks finished a frame";
    for (int c = 0; c < 2; c++) fill(x, c, 128, 7, [c](int t) { return ramp(t, c); });
    perform(x, 1);
    const net::ReceivedFrame f = read();
    EXPECT_EQ(f.tag.count, 1);
    expect_ramp(f, 2, STREAM_FLOAT);
}

TEST_F(Stream, FormatAndChannelChangesWaitForTheFrameBoundary)
{
    struct Case {
        const char *selector;
        host::Atom value;
        int format, channels;  // of the frame after the change
    };
    const Case cases[] = {
        {"format", "16bit", STREAM_16BIT, 4},
        {"format", "8bit", STREAM_8BIT, 4},
        {"channels", 1, STREAM_FLOAT, 1},  // only the leftmost inlet goes out
        {"channels", 3, STREAM_FLOAT, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.selector << " " << testing::PrintToString(c.value));
        t_object *x = start(4, 64);
        for (int b = 0; b < 16; b++) {
            if (b == 8) host::send(x, c.selector, {c.value});
            for (int k = 0; k < 4; k++) fill(x, k, 64, b, [k](int t) { return ramp(t, k); });
            perform(x, 1);
        }
        const net::ReceivedFrame old = read();
        EXPECT_EQ(old.tag.framesize, 4 * 4096);
        expect_ramp(old, 4, STREAM_FLOAT);
        frame(x, 4);
        const net::ReceivedFrame now = read();
        EXPECT_EQ(now.tag.count, 2);
        EXPECT_EQ(now.tag.framesize, FRAME_SAMPLES * c.channels * stream_sample_bytes(c.format));
        expect_ramp(now, c.channels, c.format);
        destroy(x);
        take_console();
        take_outlets();
    }
}

TEST_F(Stream, ZeroChannelsSendTagsWithoutData)
{
    t_object *x = start(2, 1024);
    host::send(x, "channels", {0});
    perform(x, 3);  // the first frame still has 2 channels
    net::ReceivedFrame f = read();
    EXPECT_EQ(f.tag.channels, 2);
    for (int32_t count : {2, 3}) {
        unsigned char raw[24];
        ASSERT_TRUE(net::read_exact(peer_.get(), raw, 24, 2000));
        t_streamtag tag;
        memcpy(&tag, raw, 24);
        EXPECT_EQ(tag.count, count);
        EXPECT_EQ(tag.channels, 0);
        EXPECT_EQ(tag.framesize, 0);
    }
    EXPECT_TRUE(net::stays_quiet(peer_.get(), 20));
    host::send_bang(x);
    EXPECT_EQ(take_outlets()[2], (Out{1, "framesize", {0}}));
}

TEST_F(Stream, IntegerFormatsClipAtFullScale)
{
    struct Case {
        const char *format;
        float in;
        std::vector<unsigned char> wire;
    };
    const Case cases[] = {
        {"16bit", 1.5f, {0xFF, 0x7F}},     {"16bit", -1.5f, {0x00, 0x80}},
        {"16bit", 1.0f, {0xFF, 0x7F}},     {"8bit", 1.0f, {0xFF}},
        {"8bit", -1.5f, {0x00}},           {"8bit", 0.5f, {0xC0}},
        {"float", 1.5f, {0x00, 0x00, 0xC0, 0x3F}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.format << " " << c.in);
        t_object *x = start(1, 1024);
        host::send(x, "format", {c.format});
        perform(x, 1);
        read();
        std::fill(host::in(x, 0), host::in(x, 0) + 1024, c.in);
        perform(x, 1);
        const net::ReceivedFrame f = read();
        ASSERT_GE(f.data.size(), c.wire.size());
        EXPECT_EQ(bytes(f.data.data(), c.wire.size()), c.wire);
        destroy(x);
        take_console();
        take_outlets();
    }
}

TEST_F(SignalTest, UdpSendsATagDatagramAndADataDatagramPerFrame)
{
    struct Case {
        int inlets;
        const char *format;
        int channels;
        int frame;
        ssize_t data;  // size of the data datagram, 0 for none
        bool fits;
    };
    const Case cases[] = {
        {2, "float", 2, 1024, 8192, true},
        {15, "float", 15, 1024, 61440, true},
        {32, "16bit", 31, 1024, 63488, true},
        {32, "8bit", 32, 1024, 32768, true},
        {2, "float", 0, 1024, 0, true},  // no channels: the tag alone
        {16, "float", 16, 512, 32768, true},
        {32, "float", 32, 64, 8192, true},
        {1, "8bit", 1, 64, 64, true},
        // As created: too big, which only a message would have refused.
        {16, "float", 16, 1024, 65536, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels " << c.format << " frame "
                                        << c.frame);
        int port = 0;
        net::Fd udp = net::udp_bound(&port);
        int size = 1 << 20;
        setsockopt(udp.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        t_object *x = make({"-frame", c.frame, c.inlets, 1});
        ASSERT_TRUE(host::dsp(x, c.frame, 44100));  // a block per frame
        if (c.fits) {
            // By way of no channels, every step fits a datagram.
            host::send(x, "channels", {0});
            host::send(x, "format", {c.format});
            host::send(x, "channels", {c.channels});
        }
        perform(x, 1);  // takes the format and channels over
        host::send(x, "connect", {"localhost", port});
        ASSERT_TRUE(wait_line("lanout~: connected host"));
        EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(1)});
        take_console();

        std::vector<unsigned char> buf(70000);
        for (int32_t count = 1; count <= 2; count++) {
            perform(x, 1);
            ASSERT_EQ(net::recv_datagram(udp.get(), buf.data(), buf.size(), 2000), 24);
            t_streamtag tag;
            memcpy(&tag, buf.data(), 24);
            EXPECT_EQ(tag.count, count);
            EXPECT_EQ(tag.channels, c.channels);
            EXPECT_EQ(tag.framesize, c.data);
            if (!c.fits) break;
            if (c.data > 0) {
                EXPECT_EQ(net::recv_datagram(udp.get(), buf.data(), buf.size(), 2000), c.data);
            }
        }
        if (c.fits) {
            EXPECT_TRUE(net::stays_quiet(udp.get(), 20));
            EXPECT_TRUE(take_console().empty());
            EXPECT_TRUE(take_outlets().empty());
        } else {
            // Too big for one datagram: reported, with where and what
            // fits, and the connection closes.
            EXPECT_EQ(wait_outlets(1), std::vector<Out>{conn(0)});
            const std::vector<Line> lines = take_console();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_TRUE(lines[0].text.starts_with("lanout~: send data: ")) << lines[0].text;
            EXPECT_TRUE(lines[0].text.ends_with(" (90)")) << lines[0].text;
            EXPECT_EQ(lines[1], E("lanout~: frames for localhost port " + std::to_string(port) +
                                  " do not fit a datagram: the connection is closed (fewer "
                                  "channels, a shorter frame, 16bit or 8bit fit)"));
            for (const Line &l : lines) EXPECT_EQ(l.object, x) << l.text;
            perform(x, 1);
            EXPECT_TRUE(net::stays_quiet(udp.get(), 20)) << "still sending after the failure";
        }
        destroy(x);
        take_outlets();
    }
}

TEST_F(Stream, AReceiverThatGoesAwayEndsTheConnectionNotTheProcess)
{
    enum How { closes, resets };
    for (How how : {closes, resets}) {
        SCOPED_TRACE(how == closes ? "peer closes" : "peer resets");
        t_object *x = start(2, 1024);
        perform(x, 1);
        read();
        if (how == closes) {
            // Its end of the stream first, then the socket with data unread:
            // the next sends fail with a broken pipe, no signal raised.
            shutdown(peer_.get(), SHUT_WR);
            perform(x, 1);
            std::this_thread::sleep_for(50ms);
        } else {
            linger l{1, 0};
            setsockopt(peer_.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        peer_.reset();
        std::this_thread::sleep_for(50ms);
        const std::vector<Out> seen = perform_until_dropped(x, 5s);
        EXPECT_EQ(seen, std::vector<Out>{conn(0)});
        // A broken pipe keeps its line; a reset, which had none, says so
        // in the line that names the receiver.
        const std::vector<Line> lines = take_console();
        const std::string where = "lanout~: the receiver at localhost port " + std::to_string(port_);
        if (how == closes) {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_TRUE(lines[0].text.starts_with("lanout~: send ")) << lines[0].text;
            EXPECT_TRUE(lines[0].text.ends_with(": Broken pipe (32)")) << lines[0].text;
            EXPECT_EQ(lines[1], E(where + " went away: the connection is closed"));
        } else {
            EXPECT_EQ(lines, std::vector<Line>{E(where + " went away (connection reset by peer): "
                                                         "the connection is closed")});
        }
        for (const Line &l : lines) EXPECT_EQ(l.object, x) << l.text;
        perform(x, 3);
        host::pump(20);
        EXPECT_TRUE(take_console().empty()) << "still sending after the failure";

        // A new connection works.
        peer_ = connect_tcp(x, listener_.get(), port_);
        perform(x, 1);
        EXPECT_EQ(read().tag.count, 1);
        destroy(x);
        take_outlets();
    }
}

// A receiver that stops reading costs frames, dropped at the sender and
// counted, but never a wait in the perform routine. One that still takes
// a little keeps its connection; one that takes nothing loses it at the
// send timeout, with the line and the 0 of a failed send.
TEST_F(Stream, AReceiverThatStopsReadingCostsFramesNotTheAudioThread)
{
    enum How { never_reads, trickles };
    for (How how : {never_reads, trickles}) {
        SCOPED_TRACE(how == never_reads ? "never reads" : "reads a little at a time");
        t_object *x = start_into_small_window();
        host::send(x, "sendtimeout", {how == never_reads ? 500 : 3000});
        take_console();
        std::atomic<bool> done{false};
        std::thread reader([&] {
            std::vector<char> buf(1 << 16);
            while (!done.load()) {
                if (how == trickles && recv(peer_.get(), buf.data(), 4096, MSG_DONTWAIT) == 0) break;
                std::this_thread::sleep_for(5ms);
            }
        });
        const std::vector<Out> seen = perform_until_dropped(x, how == never_reads ? 15s : 2500ms);
        const int lost = dropped(x);
        done = true;
        reader.join();
        if (how == never_reads) {
            EXPECT_EQ(seen, std::vector<Out>{conn(0)});
            const std::vector<Line> lines = take_console();
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_TRUE(lines[0].text.starts_with("lanout~: send ")) << lines[0].text;
            EXPECT_TRUE(lines[0].text.ends_with(" (11)")) << lines[0].text;
            EXPECT_EQ(lines[1], E("lanout~: the receiver at localhost port " + std::to_string(port_) +
                                  " took nothing for 500 ms: the connection is closed (did its "
                                  "machine or the network stall? sendtimeout sets the time)"));
            EXPECT_TRUE(net::wait_closed(peer_.get(), 5000));
        } else {
            EXPECT_TRUE(seen.empty()) << "the connection went";
            EXPECT_GT(lost, 0) << "nothing was dropped: the receiver kept up";
            EXPECT_TRUE(take_console().empty());
        }
        destroy(x);
        take_outlets();
    }
}

// A stall that the queue covers loses nothing; a longer one loses frames
// at the sender, and the counts carry the gap so that a receiver reports
// it. The stream stays whole frames throughout.
TEST_F(Stream, AStallLosesNothingWithinTheQueueAndCountsWhatItDropsBeyond)
{
    t_object *x = start_into_small_window();
    // The peer does not read: the kernel's buffers fill, then the queue.
    for (int i = 0; i < LANOUT_QUEUE_FRAMES; i++) perform(x, 1);
    host::pump(50);
    EXPECT_EQ(dropped(x), 0);
    // The peer reads again: every frame that was kept arrives, whole.
    auto read_all = [&] {
        std::vector<int32_t> counts;
        net::ReceivedFrame f;
        while (net::read_frame(peer_.get(), &f, 1000)) {
            EXPECT_EQ(f.tag.framesize, 32 * 4096);
            EXPECT_EQ(static_cast<int>(f.data.size()), f.tag.framesize);
            counts.push_back(f.tag.count);
        }
        return counts;
    };
    std::vector<int32_t> counts = read_all();
    std::vector<int32_t> all(LANOUT_QUEUE_FRAMES);
    for (int i = 0; i < LANOUT_QUEUE_FRAMES; i++) all[static_cast<size_t>(i)] = i + 1;
    EXPECT_EQ(counts, all) << "frames lost or out of order";

    // Now far beyond what the queue and the kernel hold.
    const int more = 200;
    for (int i = 0; i < more; i++) perform(x, 1);
    const int lost = dropped(x);
    EXPECT_GT(lost, 0);
    counts = read_all();
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(static_cast<int>(counts.size()) + lost, more);
    int gaps = counts.front() - (LANOUT_QUEUE_FRAMES + 1) + (LANOUT_QUEUE_FRAMES + more - counts.back());
    for (size_t i = 1; i < counts.size(); i++) {
        EXPECT_GT(counts[i], counts[i - 1]);
        gaps += counts[i] - counts[i - 1] - 1;
    }
    EXPECT_EQ(gaps, lost) << "the counts do not carry the gap";
    EXPECT_TRUE(take_console().empty());
}

// "disconnect", a new "connect" and destruction while a send is blocked:
// none waits for it, the blocked connection is closed, and no frame of it
// reaches the next connection.
TEST_F(Stream, EndingAConnectionWhileItsSendIsBlockedWaitsForNothing)
{
    enum Then { disconnect, destroyed };
    for (Then then : {disconnect, destroyed}) {
        SCOPED_TRACE(then == disconnect ? "disconnect, then connect" : "destroyed");
        t_object *x = start_into_small_window();
        host::send(x, "sendtimeout", {60000});
        take_console();
        for (int i = 0; i < 60; i++) {
            perform(x, 1);
            host::pump(1);
        }
        EXPECT_GT(dropped(x), 0) << "the send was never blocked";
        if (then == destroyed) {
            destroy(x);
            EXPECT_EQ(take_outlets(), std::vector<Out>{conn(0)});
            EXPECT_TRUE(net::wait_closed(peer_.get(), 5000));
            EXPECT_TRUE(host::pump_until([] { return threads_running() == 0; }, 5000));
            continue;
        }
        host::send(x, "disconnect");
        EXPECT_EQ(take_outlets(), std::vector<Out>{conn(0)});
        EXPECT_TRUE(net::wait_closed(peer_.get(), 5000));
        net::Fd old = std::move(peer_);
        peer_ = connect_tcp(x, listener_.get(), port_);
        perform(x, 3);
        for (int32_t count : {1, 2, 3}) EXPECT_EQ(read().tag.count, count);
        EXPECT_EQ(dropped(x), 0);
        destroy(x);
        take_outlets();
    }
}

TEST_F(Stream, ThePerformRoutineAllocatesAndPostsNothingWhileStreaming)
{
    struct Case {
        int frame;
        const char *format;
        int inlets;
    };
    const Case cases[] = {
        {1024, "16bit", 8}, {64, "16bit", 8}, {64, "8bit", 1}, {256, "float", 32}, {128, "float", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "frame " << c.frame << " " << c.format << " "
                                        << c.inlets);
        t_object *x = start(c.inlets, 64, {"-frame", c.frame});
        host::send(x, "format", {c.format});
        frame(x, c.inlets, c.frame);
        read();
        take_console();
        const size_t before = host::live_allocations();
        for (int i = 0; i < 20; i++) {
            frame(x, c.inlets, c.frame);
            const net::ReceivedFrame f = read();
            EXPECT_EQ(f.tag.count, i + 2);
            EXPECT_EQ(f.tag.framesize, c.frame * c.inlets * stream_sample_bytes(format_code(c.format)));
        }
        EXPECT_EQ(host::live_allocations(), before);
        EXPECT_TRUE(take_console().empty());
        EXPECT_TRUE(take_outlets().empty());
        destroy(x);
        take_outlets();
    }
}

// "frame" asked for: the frame under way keeps its length (once a frame
// is done the next one is under way, even before its first block), the
// next ones take the new one, and the stream goes on without a gap: counts
// one after the other, every sample in its place.
TEST_F(Stream, FrameLengthChangesTakeEffectAtTheNextBoundaryAndLoseNoSample)
{
    t_object *x = start(2, 64);
    // Before the block of that index.
    const std::vector<std::pair<int, int>> asked = {{8, 64}, {26, 256}, {36, 64}};
    const int blocks = 40;
    std::vector<int> lengths = {1024};
    lengths.insert(lengths.end(), 11, 64);  // blocks 16 to 26
    lengths.insert(lengths.end(), {256, 256, 256, 64});
    size_t next = 0;
    for (int b = 0; b < blocks; b++) {
        if (next < asked.size() && asked[next].first == b)
            host::send(x, "frame", {asked[next++].second});
        for (int c = 0; c < 2; c++) fill(x, c, 64, b, [c](int t) { return running(t, c); });
        perform(x, 1);
    }
    int t0 = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
        SCOPED_TRACE(testing::Message() << "frame " << i + 1);
        const net::ReceivedFrame f = read();
        EXPECT_EQ(f.tag.count, static_cast<int32_t>(i + 1));
        ASSERT_EQ(f.tag.framesize, lengths[i] * 2 * 4);
        ASSERT_EQ(static_cast<int>(f.data.size()), f.tag.framesize);
        int bad = 0;
        for (int t = 0; t < lengths[i]; t++)
            for (int c = 0; c < 2; c++)
                if (net::frame_sample(f, t, c) != running(t0 + t, c) && bad++ < 5)
                    ADD_FAILURE() << "instant " << t0 + t << " channel " << c;
        t0 += lengths[i];
    }
    EXPECT_EQ(t0, blocks * 64);
    EXPECT_TRUE(net::stays_quiet(peer_.get(), 20));
    EXPECT_EQ(take_console(), (std::vector<Line>{P("lanout~: frame set to 64"),
                                                 P("lanout~: frame set to 256"),
                                                 P("lanout~: frame set to 64")}));
}

// A receiver that stalls for 16384 samples loses none of them whatever the
// frame length: the queue holds as many short frames as it takes. The
// kernel's buffers are filled beforehand, by writing into the sender's own
// socket, so that the queue alone has to hold them.
TEST_F(Stream, AStallOf16384SamplesInShortFramesLosesNothing)
{
    struct Case {
        int inlets;
        const char *format;
        int frame;
    };
    const Case cases[] = {
        {1, "float", 64}, {1, "8bit", 64}, {3, "16bit", 64}, {1, "float", 128}, {2, "float", 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.inlets << " " << c.format << " frame " << c.frame);
        int small = 4096;
        listener_ = net::tcp_listener(&port_);
        setsockopt(listener_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        t_object *x = make({"-frame", c.frame, c.inlets});
        ASSERT_TRUE(host::dsp(x, 64, 48000));
        host::send(x, "format", {c.format});
        host::send(x, "sendtimeout", {60000});
        peer_ = connect_tcp(x, listener_.get(), port_);
        const int fd = socket_facing(peer_.get());
        ASSERT_GE(fd, 0) << "the sender's socket was not found";
        std::vector<unsigned char> junk(4096, 0x55);
        size_t filled = 0;
        for (;;) {
            const ssize_t n = send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            filled += static_cast<size_t>(n);
        }
        ASSERT_GT(filled, 0u);

        const int blocks = LANOUT_QUEUE_SAMPLES / 64;
        for (int b = 0; b < blocks; b++) {
            for (int k = 0; k < c.inlets; k++) fill(x, k, 64, b, [k](int t) { return running(t, k); });
            perform(x, 1);
        }
        host::pump(20);
        EXPECT_EQ(dropped(x), 0);

        std::vector<unsigned char> skip(filled);
        ASSERT_TRUE(net::read_exact(peer_.get(), skip.data(), filled, 5000));
        const int fmt = format_code(c.format);
        const int frames = LANOUT_QUEUE_SAMPLES / c.frame;
        int t0 = 0, bad = 0;
        for (int i = 0; i < frames; i++) {
            const net::ReceivedFrame f = read();
            ASSERT_EQ(f.tag.count, i + 1) << "frames lost or out of order";
            ASSERT_EQ(f.tag.framesize, c.frame * c.inlets * stream_sample_bytes(fmt));
            for (int t = 0; t < c.frame; t++)
                for (int k = 0; k < c.inlets; k++) {
                    const float v = net::frame_sample(f, t, k);
                    if (std::abs(v - running(t0 + t, k)) > step(fmt) && bad++ < 5)
                        ADD_FAILURE() << "instant " << t0 + t << " channel " << k << ": " << v;
                }
            t0 += c.frame;
        }
        EXPECT_TRUE(net::stays_quiet(peer_.get(), 20));
        EXPECT_TRUE(take_console().empty());
        destroy(x);
        take_outlets();
    }
}

}  // namespace
}  // namespace txtest
