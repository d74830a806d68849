// lanin~'s stream input and playout without sockets or the host: bytes are
// handed to LaninStream the way the network thread hands them over (no
// more than want() asks for), and records are taken out of the ring the
// way a consumer takes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "lanin_playout.h"
#include "lanin_stream.h"
#include "loopback.h"
#include "stream_input.h"

using namespace lanaudio;

namespace {

Said E(std::string text) { return {RX_ERROR, std::move(text)}; }
Said P(std::string text) { return {RX_POST, std::move(text)}; }

Bytes pattern(size_t n, int seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>((i + static_cast<size_t>(seed)) % 251);
    return b;
}

Bytes frame_of(const t_streamtag &tag, const Bytes &data)
{
    Bytes b = net::tag_bytes(tag);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

int32_t whole_frame(int format, int channels)
{
    return FRAME_SAMPLES * stream_sample_bytes(format) * channels;
}

// The record holds the tag in host order and the frame's bytes: exactly
// those of a frame with channels, a whole frame's room for one without.
void expect_record(const Taken &t, int format, int channels, int32_t count, int32_t framesize,
                   int8_t byteorder, const Bytes &data)
{
    EXPECT_EQ(t.head.tag.byteorder, byteorder);
    EXPECT_EQ(t.head.tag.format, format);
    EXPECT_EQ(t.head.tag.channels, channels);
    EXPECT_EQ(t.head.tag.count, count);
    EXPECT_EQ(t.head.tag.framesize, framesize);
    if (channels > 0) {
        EXPECT_EQ(t.head.samples, framesize / (channels * stream_sample_bytes(format)));
        EXPECT_EQ(t.data.size(), static_cast<size_t>(framesize));
    } else {
        EXPECT_EQ(t.head.samples, FRAME_SAMPLES);
    }
    ASSERT_GE(t.data.size(), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), t.data.begin()));
}

struct Shape {
    int format;
    int channels;
    int32_t framesize;
    int8_t byteorder;
};

TEST(LaninStream, TcpTagAndDataSplitAtEveryByteArriveWhole)
{
    const Shape shapes[] = {
        {STREAM_16BIT, 2, 4096, 1},  // a whole frame of 16-bit stereo
        {STREAM_FLOAT, 1, 4096, 0},  // sizes big-endian
        {STREAM_8BIT, 2, 512, 1},    // a frame of 256 samples
    };
    for (const Shape &s : shapes) {
        SCOPED_TRACE(testing::Message() << "format " << s.format << ", " << s.channels << " channels");
        Input in(true, 2);
        const size_t total = sizeof(t_streamtag) + static_cast<size_t>(s.framesize);
        int32_t count = 0;
        for (size_t split = 1; split < total; split++) {
            SCOPED_TRACE(testing::Message() << "split after byte " << split);
            ++count;
            const Bytes data = pattern(static_cast<size_t>(s.framesize), static_cast<int>(split));
            const Bytes frame =
                frame_of(net::make_tag(s.format, s.channels, count, s.framesize, s.byteorder), data);
            ASSERT_EQ(in.send(frame, 0, split, 1), Next::more);
            ASSERT_EQ(in.committed(), static_cast<uint32_t>(count - 1));
            ASSERT_EQ(in.send(frame, split, total, 2), Next::more);
            ASSERT_EQ(in.committed(), static_cast<uint32_t>(count));
            Taken t;
            ASSERT_TRUE(in.take(&t));
            expect_record(t, s.format, s.channels, count, s.framesize, s.byteorder, data);
            ASSERT_FALSE(HasFailure());
        }
        // Data trickling in byte by byte lands byte after byte.
        ++count;
        const Bytes data = pattern(static_cast<size_t>(s.framesize), 7);
        const Bytes frame = frame_of(net::make_tag(s.format, s.channels, count, s.framesize, s.byteorder), data);
        for (size_t at = 0; at < total; at++) ASSERT_EQ(in.send(frame, at, at + 1, 3), Next::more);
        Taken t;
        ASSERT_TRUE(in.take(&t));
        expect_record(t, s.format, s.channels, count, s.framesize, s.byteorder, data);
        EXPECT_EQ(in.said(), std::vector<Said>{}) << "consecutive counts report no loss";
    }
}

// Over UDP a frame's data is the one datagram after its tag. A shorter
// one, however much shorter, is not that frame's data: the frame is
// dropped with a line, and the next whole frame is stored in step.
TEST(LaninStream, UdpDataInPiecesIsDroppedAtEverySplitAndTheNextFrameIsStored)
{
    Input in(false, 2);
    constexpr int32_t framesize = 2048;
    int32_t count = 0;
    for (int32_t split = 1; split < framesize; split++) {
        if (split == static_cast<int32_t>(sizeof(t_streamtag))) continue;  // taken as a tag: below
        SCOPED_TRACE(testing::Message() << "data cut after byte " << split);
        const Bytes data = pattern(framesize, split);
        in.datagram(net::tag_bytes(net::make_tag(STREAM_8BIT, 2, ++count, framesize)));
        in.datagram(Bytes(data.begin(), data.begin() + split));
        in.datagram({});  // an empty datagram carries nothing
        ASSERT_EQ(in.said(), (std::vector<Said>{E("lanin~: a datagram of " + std::to_string(split) +
                                                  " bytes came where the 2048 bytes of a frame's data were due: "
                                                  "the frame is dropped")}));
        in.datagrams(frame_of(net::make_tag(STREAM_8BIT, 2, ++count, framesize), data));
        Taken t;
        ASSERT_TRUE(in.take(&t));
        expect_record(t, STREAM_8BIT, 2, count, framesize, 1, data);
        ASSERT_FALSE(in.take(&t));
        ASSERT_FALSE(HasFailure());
    }
    EXPECT_EQ(in.said(), std::vector<Said>{}) << "no loss detection over UDP";
}

// Byte counts that make no power of two from 1 to 1024 samples per
// channel: read to their end and thrown away, the connection kept, and
// one line until a frame is stored again.
TEST(LaninStream, ByteCountsThatMakeNoLengthAreThrownAwayWithOneLine)
{
    struct Case {
        int format, channels;
        int32_t framesize;
        const char *name;
    };
    const Case cases[] = {
        {STREAM_16BIT, 2, 100, "16-bit"},   // 25 samples
        {STREAM_FLOAT, 2, 1, "float"},      // not a whole sample
        {STREAM_8BIT, 1, 1023, "8-bit"},
        {STREAM_FLOAT, 1, 4095, "float"},
        {STREAM_FLOAT, 1, 8192, "float"},   // 2048 samples, longer than any frame
        {STREAM_16BIT, 2, 12, "16-bit"},    // 3 samples
        {STREAM_8BIT, 2, 1500, "8-bit"},
        {STREAM_8BIT, 2, 2 * 768, "8-bit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << c.channels << " channels, framesize " << c.framesize);
        for (const bool tcp : {true, false}) {
            SCOPED_TRACE(tcp ? "tcp" : "udp");
            Input in(tcp, 2);
            const std::string line = "lanin~: a frame of " + std::to_string(c.framesize) +
                                     " bytes is no whole number of samples for " +
                                     std::to_string(c.channels) + " channels of " + c.name +
                                     " (1 to 1024 samples per channel, a power of two)";
            int32_t count = 0;
            auto send = [&](const Bytes &frame) {
                if (tcp)
                    ASSERT_EQ(in.send(frame), Next::more) << "the client stays";
                else
                    in.datagrams(frame);
            };
            auto refused = [&] {
                ++count;
                send(frame_of(net::make_tag(c.format, c.channels, count, c.framesize),
                              pattern(static_cast<size_t>(c.framesize), count)));
            };
            const int32_t good_size = 64 * c.channels * stream_sample_bytes(c.format);
            for (int round = 0; round < 2; round++) {
                SCOPED_TRACE(testing::Message() << "round " << round);
                for (int i = 0; i < 5; i++) ASSERT_NO_FATAL_FAILURE(refused());
                EXPECT_EQ(in.said(), std::vector<Said>{E(line)}) << "one line for five frames";
                EXPECT_EQ(in.committed(), static_cast<uint32_t>(round));
                EXPECT_EQ(in.ring->received(), static_cast<uint32_t>(round)) << "no frame came";
                EXPECT_EQ(in.ring->last_framesize(), c.framesize) << "as \"print\" tells it";
                // The bytes after the refused ones are a tag: the next frame arrives whole.
                const Bytes good = pattern(static_cast<size_t>(good_size), 100 + round);
                ASSERT_NO_FATAL_FAILURE(send(frame_of(net::make_tag(c.format, c.channels, ++count, good_size), good)));
                Taken t;
                ASSERT_TRUE(in.take(&t));
                expect_record(t, c.format, c.channels, count, good_size, 1, good);
                EXPECT_EQ(in.said(), std::vector<Said>{}) << "consecutive counts report no loss";
                // After a stored frame the next refusal is told again.
            }
        }
    }
}

// With the scheduler's block size published, frames shorter than it are
// read and thrown away with one line for each length and block.
TEST(LaninStream, FramesShorterThanTheBlockAreRefusedOncePerLengthAndBlock)
{
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        Input in(tcp, 1);
        int32_t count = 0;
        auto send = [&](int samples) {
            ++count;
            const Bytes frame = frame_of(net::make_tag(STREAM_16BIT, 1, count, 2 * samples),
                                         pattern(static_cast<size_t>(2 * samples), count));
            if (tcp)
                ASSERT_EQ(in.send(frame), Next::more);
            else
                in.datagrams(frame);
        };
        auto line = [](int samples, int block) {
            return E("lanin~: frames of " + std::to_string(samples) + " samples are shorter than the block of " +
                     std::to_string(block) + " samples; they are not played");
        };
        ASSERT_NO_FATAL_FAILURE(send(16));  // before "dsp" every length is taken
        EXPECT_EQ(in.committed(), 1u);
        in.ring->set_block(64);
        struct Step {
            int samples;
            int block;
            std::vector<Said> said;
            uint32_t committed;
        };
        const Step steps[] = {
            {32, 64, {line(32, 64)}, 1},  {32, 64, {}, 1}, {32, 64, {}, 1},
            {16, 64, {line(16, 64)}, 1},  {16, 64, {}, 1},
            {16, 128, {line(16, 128)}, 1},
            {64, 64, {}, 2},  // as long as the block: stored
            {32, 64, {line(32, 64)}, 2},  // told again after a stored frame
            {1024, 1024, {}, 3},
            {512, 1024, {line(512, 1024)}, 3},
        };
        for (const Step &s : steps) {
            SCOPED_TRACE(testing::Message() << s.samples << " samples, block " << s.block);
            in.ring->set_block(s.block);
            ASSERT_NO_FATAL_FAILURE(send(s.samples));
            EXPECT_EQ(in.said(), s.said);
            EXPECT_EQ(in.committed(), s.committed);
        }
    }
}

// The sender's counter is 32 bits and wraps: counts of 2^31 and more are
// counts like any other (a stream of 64-sample frames gets there in a
// month), and gaps among them and across the wrap are said with their
// numbers.
TEST(LaninStream, CountGapsAreReportedWithTheirNumbers)
{
    struct Step {
        uint32_t count;
        int lost;  // 0: no report
        uint32_t expected;
    };
    // Tags of 0 channels carry no data, so each is one step of the counter.
    const Step steps[] = {
        {1, 0, 0},    {2, 0, 0},     {3, 0, 0},  {9, 5, 4}, {15, 5, 10}, {16, 0, 0},
        {99, 82, 17}, {5, -95, 100}, {0, 0, 0},  {1, 0, 0}, {2, 0, 0},   {3, 0, 0},
        {2, 0, 0},    {4, 1, 3},     {INT_MAX, INT_MAX - 5, 5}, {2147483648u, 0, 0},
        {2147483652u, 3, 2147483649u}, {3000000000u, 852516347, 2147483653u},
        {4294967294u, 1294967293, 3000000001u}, {4294967295u, 0, 0},
        {3, 3, 0},  // 0, 1 and 2 were lost across the wrap
        {4, 0, 0},
    };
    Input in(true, 1);
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "count " << s.count);
        ASSERT_EQ(in.send(net::tag_bytes(net::make_tag(STREAM_FLOAT, 0, static_cast<int32_t>(s.count), 0))),
                  Next::more);
        std::vector<Said> want;
        if (s.lost != 0)
            want = {E("lanin~: we lost " + std::to_string(s.lost) + " frames"),
                    P("lanin~: current package is " + std::to_string(s.count) + ", expected " +
                      std::to_string(s.expected))};
        EXPECT_EQ(in.said(), want);
    }
    EXPECT_EQ(in.ring->received(), 0u) << "tags without data complete no frame";
    EXPECT_EQ(in.committed(), 0u);
}

// Over UDP a frame's tag is one datagram and its data the next, whole.
// What else comes is refused with a line that says so, and the stream
// goes on in step with the next whole frame.
TEST(LaninStream, UdpDatagramsThatAreNotAFramesWholeDataAreRefusedWithALine)
{
    const Bytes data = pattern(1024, 1), next = pattern(1024, 2);
    const Bytes tag = net::tag_bytes(net::make_tag(STREAM_8BIT, 1, 1, 1024));
    const Bytes next_frame = frame_of(net::make_tag(STREAM_8BIT, 1, 2, 1024), next);
    const Bytes big_tag = net::tag_bytes(net::make_tag(STREAM_FLOAT, 32, 1, 131072));
    const std::string dropped = "came where the 1024 bytes of a frame's data were due: the frame is dropped";
    struct Case {
        const char *what;
        std::vector<Bytes> datagrams;  // then next_frame, as tag and data
        std::vector<Said> said;
        uint32_t first;  // the count of the first frame stored
    };
    const Case cases[] = {
        {"tag and whole data", {tag, data}, {}, 1},
        {"a part of the data", {tag, Bytes(data.begin(), data.begin() + 1000)},
         {E("lanin~: a datagram of 1000 bytes " + dropped)}, 2},
        {"one byte of it", {tag, Bytes(data.begin(), data.begin() + 1)},
         {E("lanin~: a datagram of 1 bytes " + dropped)}, 2},
        // Its data was lost: the next tag comes where the data was due.
        {"a tag where data was due", {tag}, {E("lanin~: a datagram of 24 bytes " + dropped)}, 2},
        {"a frame bigger than a datagram, its data in two",
         {big_tag, Bytes(65000, 1), Bytes(131072 - 65000, 2)},
         {E("lanin~: a frame of 131072 bytes cannot come in one datagram (at most 65507 bytes): it is dropped"),
          P("lanin~: recv tag: message too long (90)")},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Input in(false, 32);
        for (const Bytes &d : c.datagrams) in.datagram(d);
        in.datagrams(next_frame);
        EXPECT_EQ(in.said(), c.said);
        Taken t;
        ASSERT_TRUE(in.take(&t));
        EXPECT_EQ(static_cast<uint32_t>(t.head.tag.count), c.first);
        if (c.first == 1) {
            expect_record(t, STREAM_8BIT, 1, 1, 1024, 1, data);
            ASSERT_TRUE(in.take(&t));
        }
        expect_record(t, STREAM_8BIT, 1, 2, 1024, 1, next);
        EXPECT_FALSE(in.take(&t));
    }
}

// A peer's frames of no channels whose size grows by a byte each, while
// the playout stands still (the scheduler busy): the ring never holds
// more than its budget, twice the ring of the widest legal stream; the
// frames beyond it are dropped and said (once here, the limiter of the
// network thread counts the rest), and once the playout has caught up the
// widest stream there is plays. When the client goes, the ring gives back
// what the peer made it hold.
TEST(LaninStream, FramesOfCreepingSizeNeverTakeTheRingPastItsBudget)
{
    Input in(true, MAX_CHANNELS);
    size_t most = 0;
    int32_t count = 0;
    for (int32_t size = 1; size <= 12000; size++) {
        ASSERT_EQ(in.send(frame_of(net::make_tag(STREAM_FLOAT, 0, ++count, size), Bytes(static_cast<size_t>(size)))),
                  Next::more);
        most = std::max(most, in.ring->bytes());
        ASSERT_LE(in.ring->bytes(), RING_BUDGET + FrameQueue::rounded_capacity(0)) << "frame of " << size << " bytes";
    }
    EXPECT_GT(most, RING_BUDGET / 2);
    const std::vector<Said> said = in.said();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0].kind, RX_ERROR);
    EXPECT_EQ(said[0].text.rfind("lanin~: dropped a frame of 0 channels and ", 0), 0u) << said[0].text;
    EXPECT_NE(said[0].text.find("the buffer would hold more than 5122 KB before the playout has caught up"),
              std::string::npos)
        << said[0].text;
    EXPECT_GT(in.ring->overflows(), 0u);
    // The playout catches up: everything waiting goes, the queues it left
    // are freed, and a frame of 32 channels of float finds its room.
    Taken t;
    while (in.take(&t)) {
    }
    const Bytes wide = pattern(FRAME_SAMPLES * MAX_CHANNELS * 4, 3);
    ASSERT_EQ(in.send(frame_of(net::make_tag(STREAM_FLOAT, MAX_CHANNELS, ++count, static_cast<int32_t>(wide.size())), wide)),
              Next::more);
    ASSERT_TRUE(in.take(&t));
    EXPECT_EQ(t.head.tag.count, count);
    EXPECT_TRUE(std::equal(wide.begin(), wide.end(), t.data.begin()));
    in.stream.flush_lines(0);
    EXPECT_EQ(in.ring->bytes(), lanin_ring_queue(FRAME_SAMPLES, wide.size()));
    // The client goes: once the playout has left the ring, it is freed
    // down to the least queue there is.
    in.stream.end();
    EXPECT_FALSE(in.take(&t));
    in.stream.flush_lines(0);
    EXPECT_FALSE(in.stream.holds_older());
    EXPECT_EQ(in.ring->bytes(), FrameQueue::rounded_capacity(0));
}

// The ring of frames of one sample instant (the most records) and that of
// frames of 1024 are more than the budget together: the stream that goes
// from one to the other loses the frames that come while the playout
// plays the old ring out, and then gets its new ring, of its own size.
TEST(LaninStream, AStreamWhoseNewRingWillNotFitBesideTheOldGetsItOnceTheOldIsPlayed)
{
    Input in(true, MAX_CHANNELS);
    static_assert(lanin_ring_queue(1, MAX_CHANNELS * 4) + lanin_ring_queue(FRAME_SAMPLES, FRAME_SAMPLES * MAX_CHANNELS * 4) >
                  RING_BUDGET);
    int32_t count = 0;
    const Bytes tiny = pattern(MAX_CHANNELS * 4, 1);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(in.send(frame_of(net::make_tag(STREAM_FLOAT, MAX_CHANNELS, ++count, MAX_CHANNELS * 4), tiny)),
                  Next::more);
    EXPECT_EQ(in.ring->bytes(), lanin_ring_queue(1, MAX_CHANNELS * 4));
    const Bytes wide = pattern(FRAME_SAMPLES * MAX_CHANNELS * 4, 2);
    const Bytes wide_frame = frame_of(net::make_tag(STREAM_FLOAT, MAX_CHANNELS, ++count, static_cast<int32_t>(wide.size())), wide);
    ASSERT_EQ(in.send(wide_frame), Next::more);
    EXPECT_EQ(in.committed(), 3u) << "dropped: the old ring still plays";
    ASSERT_FALSE(in.said().empty());
    Taken t;
    while (in.take(&t)) {
    }
    const Bytes again = frame_of(net::make_tag(STREAM_FLOAT, MAX_CHANNELS, ++count, static_cast<int32_t>(wide.size())), wide);
    ASSERT_EQ(in.send(again), Next::more);
    ASSERT_TRUE(in.take(&t));
    EXPECT_EQ(t.head.tag.count, count);
    EXPECT_TRUE(std::equal(wide.begin(), wide.end(), t.data.begin()));
    in.stream.flush_lines(0);
    EXPECT_EQ(in.ring->bytes(), lanin_ring_queue(FRAME_SAMPLES, wide.size())) << "the old ring is freed";
}

TEST(LaninStream, TagsAreRefusedOrTakenByTheirChannelsAndSize)
{
    struct Case {
        int channels;  // the byte as a signed value
        int32_t framesize;
        const char *line;  // null: taken; else without the TCP suffix
    };
    // For an object of 2 channels: frames of at most 8192 bytes.
    const Case cases[] = {
        {3, 0, "lanin~: incoming stream has too many channels (3)"},
        {127, 4096, "lanin~: incoming stream has too many channels (127)"},
        {-1, 0, "lanin~: incoming stream has a bad channel count (-1)"},
        {-128, 4096, "lanin~: incoming stream has a bad channel count (-128)"},
        {2, -1, "lanin~: incoming frame size -1 does not fit (at most 8192 bytes)"},
        {2, 8193, "lanin~: incoming frame size 8193 does not fit (at most 8192 bytes)"},
        {0, INT_MIN, "lanin~: incoming frame size -2147483648 does not fit (at most 8192 bytes)"},
        {1, INT_MAX, "lanin~: incoming frame size 2147483647 does not fit (at most 8192 bytes)"},
        {2, 8192, nullptr},  // as many channels as outlets, as many bytes as they hold
        {1, 4096, nullptr},  // one channel, its longest frame
        {0, 64, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, framesize " << c.framesize);
        for (const bool tcp : {true, false}) {
            SCOPED_TRACE(tcp ? "tcp" : "udp");
            Input in(tcp, 2);
            const Bytes first = frame_of(net::make_tag(STREAM_8BIT, 1, 1, 1024), pattern(1024, 1));
            const Bytes tag = net::tag_bytes(net::make_tag(STREAM_FLOAT, c.channels, 2, c.framesize));
            const Bytes data = pattern(c.line ? 64 : static_cast<size_t>(c.framesize), 2);
            if (tcp) {
                ASSERT_EQ(in.send(first), Next::more);
                EXPECT_EQ(in.send(frame_of(net::make_tag(STREAM_FLOAT, c.channels, 2, c.framesize), data)),
                          c.line ? Next::kick : Next::more);
            } else {
                in.datagrams(first);
                in.datagram(tag);
                if (!c.line) in.datagram(data);
            }
            in.playout.follow();
            std::vector<Said> want;
            if (c.line) want = {E(std::string(c.line) + (tcp ? ", kicking client" : ""))};
            EXPECT_EQ(in.said(), want);
            EXPECT_EQ(in.committed(), c.line ? 1u : 2u);
            EXPECT_EQ(in.playout.frames_received(), c.line ? 0 : 2) << "a refusal closes the start gate";
            EXPECT_EQ(in.ring->last_channels(), c.channels) << "as \"print\" tells it";
            EXPECT_EQ(in.ring->last_framesize(), c.framesize);
            if (c.line && !tcp) {
                // The next datagram is taken as a tag again.
                const Bytes next = pattern(1024, 3);
                in.datagrams(frame_of(net::make_tag(STREAM_8BIT, 1, 3, 1024), next));
                EXPECT_EQ(in.committed(), 2u);
                Taken t;
                ASSERT_TRUE(in.take(&t));
                expect_record(t, STREAM_8BIT, 1, 1, 1024, 1, pattern(1024, 1));
                ASSERT_TRUE(in.take(&t));
                expect_record(t, STREAM_8BIT, 1, 3, 1024, 1, next);
                EXPECT_EQ(in.said(), std::vector<Said>{});
            }
        }
    }
}

TEST(LaninStream, AacIsRefusedOnceItsFrameIsComplete)
{
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        Input in(tcp, 1);
        const Bytes frame = frame_of(net::make_tag(STREAM_AAC, 1, 1, 1024), pattern(1024, 1));
        if (tcp) {
            ASSERT_EQ(in.send(frame, 0, frame.size() - 1, 1), Next::more);
            EXPECT_EQ(in.said(), std::vector<Said>{});
            EXPECT_EQ(in.send(frame, frame.size() - 1, frame.size(), 1), Next::kick);
        } else {
            in.datagrams(frame);
        }
        EXPECT_EQ(in.said(), std::vector<Said>{E("lanin~: don't know how to decode AAC format")});
        EXPECT_EQ(in.committed(), 0u);
        Taken t;
        EXPECT_FALSE(in.take(&t));
    }
}

// Frames that make RING_SAMPLES wait let the oldest go, one frame for
// each that comes: for frames of 1024 from the 16th on, for 64 from the
// 256th; the ring has room for all of them.
TEST(LaninStream, FramesThatMake16384SamplesWaitLetTheOldestGoOneAtATime)
{
    for (const int length : {1024, 256, 64, 1}) {
        SCOPED_TRACE(testing::Message() << "frames of " << length);
        const int frames = RING_SAMPLES / length;  // the first that overflows
        Input in(true, 1);
        for (int32_t i = 1; i <= 3 * frames; i++) {
            SCOPED_TRACE(testing::Message() << "frame " << i);
            ASSERT_EQ(in.send(frame_of(net::make_tag(STREAM_8BIT, 1, i, length), pattern(static_cast<size_t>(length), i))),
                      Next::more);
            ASSERT_EQ(in.committed(), static_cast<uint32_t>(i)) << "stored, not thrown away for want of room";
            // The scheduler follows the input after each piece of news; nothing plays.
            in.playout.follow();
            // Frames 1 to frames - 1 wait; each one after pushes out the
            // oldest, so frames - 1 always wait.
            const int overflows = i < frames ? 0 : i - frames + 1;
            const int32_t oldest = overflows + 1;
            ASSERT_EQ(in.playout.overflows(), overflows);
            ASSERT_EQ(in.playout.queue_size(), i - oldest + 1);
            ASSERT_EQ(in.playout.frames_received(), i);
            Taken head;
            ASSERT_TRUE(in.take(&head, false));
            ASSERT_EQ(head.head.tag.count, oldest);
            ASSERT_EQ(head.data, pattern(static_cast<size_t>(length), oldest));
        }
        EXPECT_EQ(in.said(), std::vector<Said>{});
    }
}

// A playout that does not look (DSP off) lets nothing go: an eighth more
// than RING_SAMPLES, and all but the newest frame go at once, so the ring
// never fills and refuses frames.
TEST(LaninStream, WithoutThePlayoutLookingAllButTheNewestGoAnEighthLater)
{
    for (const int length : {1024, 64}) {
        SCOPED_TRACE(testing::Message() << "frames of " << length);
        const int frames = (RING_SAMPLES + RING_SAMPLES / 8) / length;  // the first that flushes
        Input in(true, 1);
        for (int32_t i = 1; i <= 2 * frames; i++) {
            SCOPED_TRACE(testing::Message() << "frame " << i);
            ASSERT_EQ(in.send(frame_of(net::make_tag(STREAM_8BIT, 1, i, length), pattern(static_cast<size_t>(length), i))),
                      Next::more);
            ASSERT_EQ(in.committed(), static_cast<uint32_t>(i)) << "stored, not thrown away for want of room";
            const uint32_t flushed = in.ring->flush_through();
            // The scheduler follows the input only when it has news.
            if (in.notes > 0) {
                in.notes = 0;
                in.playout.follow();
            }
            const uint32_t expected = i < frames ? 0u : static_cast<uint32_t>(i < 2 * frames - 1 ? frames - 1 : 2 * frames - 2);
            ASSERT_EQ(flushed, expected);
        }
        in.playout.follow();
        EXPECT_EQ(in.playout.queue_size(), 2);
        Taken head;
        ASSERT_TRUE(in.take(&head, false));
        EXPECT_EQ(head.head.tag.count, 2 * frames - 1);
    }
}

TEST(LaninStream, MoreChannelsMidStreamGetBiggerRecordsAndSpareTheEarlierFrames)
{
    const Shape frames[] = {
        {STREAM_8BIT, 1, 1024, 1},  {STREAM_8BIT, 1, 1024, 1},  {STREAM_16BIT, 2, 4096, 1},
        {STREAM_8BIT, 1, 1024, 1},  {STREAM_16BIT, 2, 4096, 0}, {STREAM_FLOAT, 4, 16384, 1},
        {STREAM_FLOAT, 3, 12288, 1}, {STREAM_8BIT, 1, 1024, 1}, {STREAM_FLOAT, 4, 16384, 0},
    };
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "udp");
        Input in(tcp, 4);
        int32_t count = 0;
        for (const Shape &s : frames) {
            ++count;
            const Bytes frame = frame_of(net::make_tag(s.format, s.channels, count, s.framesize, s.byteorder),
                                         pattern(static_cast<size_t>(s.framesize), count));
            if (tcp)
                ASSERT_EQ(in.send(frame), Next::more);
            else
                in.datagrams(frame);
        }
        ASSERT_EQ(in.committed(), static_cast<uint32_t>(count));
        // All of them waited in the ring while it grew.
        count = 0;
        for (const Shape &s : frames) {
            SCOPED_TRACE(testing::Message() << "frame " << count + 1);
            ++count;
            Taken t;
            ASSERT_TRUE(in.take(&t));
            EXPECT_EQ(t.seq, static_cast<uint32_t>(count));
            expect_record(t, s.format, s.channels, count, s.framesize, s.byteorder,
                          pattern(static_cast<size_t>(s.framesize), count));
            EXPECT_GE(t.data.size(), static_cast<size_t>(whole_frame(s.format, s.channels)));
        }
        Taken t;
        EXPECT_FALSE(in.take(&t));
        EXPECT_EQ(in.said(), std::vector<Said>{});
    }
}

TEST(LaninStream, ArrivalIsTheTimeTheLastByteCameIn)
{
    const Bytes frame = frame_of(net::make_tag(STREAM_8BIT, 1, 1, 1024), pattern(1024, 1));
    const size_t tag = sizeof(t_streamtag);
    struct Case {
        bool tcp;
        int64_t tag_at, first_at, last_at;
    };
    const Case cases[] = {
        {true, 10, 20, 30},
        {true, 1'000'000'000'000, 1'000'000'000'001, INT64_MAX},
        {false, 5, 7, 9},
        {false, -3, 0, 123'456'789'012'345},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.tcp ? "tcp" : "udp") << ", last byte at " << c.last_at);
        Input in(c.tcp, 1);
        if (c.tcp) {
            ASSERT_EQ(in.send(frame, 0, tag, c.tag_at), Next::more);
            ASSERT_EQ(in.send(frame, tag, tag + 500, c.first_at), Next::more);
            ASSERT_EQ(in.send(frame, tag + 500, frame.size(), c.last_at), Next::more);
        } else {
            in.datagram(Bytes(frame.begin(), frame.begin() + tag), c.tag_at);
            in.datagram(Bytes(frame.begin() + tag, frame.end()), c.last_at);
        }
        Taken t;
        ASSERT_TRUE(in.take(&t));
        EXPECT_EQ(t.head.arrival_ns, c.last_at);
    }
}

// ---- playout ----

float sample(int frame, int t, int c)
{
    return static_cast<float>((frame * 31 + t * 7 + c * 13) % 255 - 127) / 128.0f;
}

// What a sample sounds like after the trip in the given format.
float after_trip(int format, float x)
{
    return format == STREAM_16BIT  ? stream_decode_16bit(stream_encode_16bit(x))
           : format == STREAM_8BIT ? stream_decode_8bit(stream_encode_8bit(x))
                                   : x;
}

// Plays blocks of n into `channels` vectors; the outputs are what came.
struct Player {
    Player(LaninPlayout &p, int channels, int n)
        : playout(p), n(n), outs(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(n)))
    {
        for (auto &o : outs) vecs.push_back(o.data());
    }
    void perform()
    {
        for (auto &o : outs) std::fill(o.begin(), o.end(), 9.0f);  // silence must be written
        playout.perform(vecs.data(), n);
    }
    LaninPlayout &playout;
    const int n;
    std::vector<std::vector<float>> outs;
    std::vector<float *> vecs;
};

// The sample of instant g (counted over the whole stream) on channel c.
float stream_sample(int g, int c)
{
    return static_cast<float>((g * 37 + c * 101) % 251 - 125) / 128.0f;
}

// Plays `total` instants in blocks of n and checks each sample, in order,
// against the stream's own.
void expect_plays_in_order(Player &play, int format, int channels, int total, int n)
{
    for (int g = 0; g < total; g += n) {
        play.perform();
        for (int c = 0; c < channels; c++)
            for (int j = 0; j < n; j++)
                ASSERT_EQ(play.outs[static_cast<size_t>(c)][static_cast<size_t>(j)],
                          after_trip(format, stream_sample(g + j, c)))
                    << "instant " << g + j << ", channel " << c;
    }
}

// Frames of `length` samples from instant `first` on, as a sender makes them.
Bytes frame_at(int format, int channels, int32_t count, int first, int length, int8_t byteorder = 1)
{
    std::vector<float> s(static_cast<size_t>(length * channels));
    for (int t = 0; t < length; t++)
        for (int c = 0; c < channels; c++) s[static_cast<size_t>(t * channels + c)] = stream_sample(first + t, c);
    return net::make_frame(format, channels, count, s, byteorder);
}

TEST(LaninPlayout, EveryLengthAndFormatPlaysItsExactSamples)
{
    constexpr int CHANNELS = 2;
    for (int length = 1; length <= FRAME_SAMPLES; length *= 2) {
        for (const int format : {STREAM_FLOAT, STREAM_16BIT, STREAM_8BIT}) {
            for (const int n : {1, std::min(length, 64), length}) {
                const int8_t byteorder = length % 4 == 0 ? 1 : 0;
                SCOPED_TRACE(testing::Message() << "frames of " << length << ", format " << format << ", blocks of "
                                                << n << ", byteorder " << int{byteorder});
                Input in(true, CHANNELS);
                in.ring->set_block(n);
                for (int k = 0; k < DEFAULT_BUFFER_FRAMES; k++)
                    ASSERT_EQ(in.send(frame_at(format, CHANNELS, k + 1, k * length, length, byteorder)), Next::more);
                ASSERT_EQ(in.committed(), static_cast<uint32_t>(DEFAULT_BUFFER_FRAMES));
                Player play(in.playout, CHANNELS, n);
                ASSERT_NO_FATAL_FAILURE(expect_plays_in_order(play, format, CHANNELS, DEFAULT_BUFFER_FRAMES * length, n));
                EXPECT_EQ(in.playout.queue_size(), 0);
                EXPECT_EQ(in.playout.underflows(), 0);
                play.perform();
                EXPECT_EQ(in.playout.underflows(), 1) << "every frame played to its end, no further";
                EXPECT_EQ(in.said(), std::vector<Said>{});
            }
        }
    }
}

// A sender that changes its frame length mid-stream: every sample plays
// once, in order, at any block size up to the shortest frame.
TEST(LaninPlayout, MixedLengthsPlayEverySampleInOrder)
{
    constexpr int CHANNELS = 2;
    const int lengths[] = {1024, 64, 256, 64, 128, 1024, 64, 512};
    int total = 0;
    for (int l : lengths) total += l;
    for (const int format : {STREAM_FLOAT, STREAM_16BIT}) {
        for (int n = 1; n <= 64; n *= 2) {
            SCOPED_TRACE(testing::Message() << "format " << format << ", blocks of " << n);
            Input in(true, CHANNELS);
            in.ring->set_block(n);
            int first = 0;
            int32_t count = 0;
            for (int l : lengths) {
                ASSERT_EQ(in.send(frame_at(format, CHANNELS, ++count, first, l)), Next::more);
                first += l;
            }
            ASSERT_EQ(in.committed(), static_cast<uint32_t>(count));
            Player play(in.playout, CHANNELS, n);
            ASSERT_NO_FATAL_FAILURE(expect_plays_in_order(play, format, CHANNELS, total, n));
            EXPECT_EQ(in.playout.queue_size(), 0);
            EXPECT_EQ(in.playout.underflows(), 0);
        }
    }
}

// Frames stored before the block grew past their length are not played:
// the first frame long enough is.
TEST(LaninPlayout, FramesShorterThanABlockThatGrewGoUnplayed)
{
    Input in(true, 1);
    int first = 0;
    int32_t count = 0;
    for (int l : {64, 32, 64, 1024}) {
        ASSERT_EQ(in.send(frame_at(STREAM_FLOAT, 1, ++count, first, l)), Next::more);
        first += l;
    }
    Player play(in.playout, 1, 128);
    for (int b = 0; b < FRAME_SAMPLES / 128; b++) {
        SCOPED_TRACE(testing::Message() << "block " << b);
        play.perform();
        for (int j = 0; j < 128; j++) ASSERT_EQ(play.outs[0][static_cast<size_t>(j)], stream_sample(160 + b * 128 + j, 0));
    }
    EXPECT_EQ(in.playout.queue_size(), 0);
    EXPECT_EQ(in.playout.underflows(), 0);
}

// A time becomes whole frames of the stream's length at the sample rate,
// rounded up, at least one and at most the frames that wait without an
// overflow; the gate follows the length when it changes.
TEST(LaninPlayout, LatencyIsRoundedUpToWholeFramesOfTheStream)
{
    struct Case {
        int length;  // 0: before any frame
        int rate;
        double ms;
        int frames;
    };
    const Case cases[] = {
        {0, 48000, 10, 1},        {0, 48000, 22, 2},        {0, 44100, 1000, 15},
        {1024, 48000, 1, 1},      {1024, 48000, 21.3333, 1}, {1024, 48000, 21.4, 2},
        {1024, 48000, 100, 5},    {1024, 48000, 320, 15},   {1024, 48000, 5000, 15},
        {64, 48000, 0.01, 1},     {64, 48000, 1.33333, 1},  {64, 48000, 1.34, 2},
        {64, 48000, 10, 8},       {64, 48000, 100, 75},     {64, 48000, 340, 255},
        {64, 48000, 341, 255},    {64, 48000, 100000, 255}, {64, 44100, 10, 7},
        {1, 48000, 1, 48},        {1, 48000, 10000, 16383}, {256, 96000, 10, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ms << " ms at " << c.rate << " Hz, frames of " << c.length);
        Input in(true, 1);
        in.playout.set_sample_rate(c.rate);
        if (c.length > 0) {
            ASSERT_EQ(in.send(frame_at(STREAM_8BIT, 1, 1, 0, c.length)), Next::more);
        }
        in.playout.reset_latency(c.ms);
        EXPECT_EQ(in.playout.frame_length(), c.length > 0 ? c.length : FRAME_SAMPLES);
        EXPECT_EQ(in.playout.buffer_frames(), c.frames);
        EXPECT_EQ(in.playout.frames_received(), 0) << "the gate starts over";
    }
    // 10 ms at 48 kHz: 8 frames of 64, then 1 of 1024 once the stream changes to those.
    Input in(true, 1);
    in.playout.set_sample_rate(48000);
    ASSERT_EQ(in.send(frame_at(STREAM_8BIT, 1, 1, 0, 64)), Next::more);
    in.playout.reset_latency(10);
    EXPECT_EQ(in.playout.buffer_frames(), 8);
    Player play(in.playout, 1, 64);
    ASSERT_EQ(in.send(frame_at(STREAM_8BIT, 1, 2, 64, 1024)), Next::more);
    EXPECT_EQ(in.playout.buffer_frames(), 1);
    play.perform();
    EXPECT_EQ(play.outs[0][0], after_trip(STREAM_8BIT, stream_sample(64, 0))) << "the gate is open";
    // "buffer" counts frames again.
    in.playout.reset(4);
    EXPECT_EQ(in.playout.buffer_frames(), 4);
}


TEST(LaninPlayout, PlaysTheSamplesOfItsRecordsAndCountsUnderflowsOnceTheGateIsOpen)
{
    struct Case {
        int format;
        int stream_channels;
        int channels;  // the object's
        int8_t byteorder;
        int block;
    };
    const Case cases[] = {
        {STREAM_FLOAT, 2, 2, 1, 64},   {STREAM_16BIT, 2, 2, 1, 64}, {STREAM_FLOAT, 1, 3, 0, 256},
        {STREAM_16BIT, 3, 3, 0, 1024}, {STREAM_16BIT, 1, 2, 1, 32}, {STREAM_FLOAT, 0, 1, 1, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << c.stream_channels << " of "
                                        << c.channels << " channels, blocks of " << c.block);
        Input in(true, c.channels);
        std::vector<std::vector<float>> outs(static_cast<size_t>(c.channels),
                                             std::vector<float>(static_cast<size_t>(c.block)));
        std::vector<float *> vecs;
        for (auto &o : outs) vecs.push_back(o.data());
        auto perform = [&] {
            for (auto &o : outs) std::fill(o.begin(), o.end(), 9.0f);  // silence must be written
            in.playout.perform(vecs.data(), c.block);
        };
        auto feed = [&](int k) {
            std::vector<float> s(static_cast<size_t>(FRAME_SAMPLES * c.stream_channels));
            for (int t = 0; t < FRAME_SAMPLES; t++)
                for (int ch = 0; ch < c.stream_channels; ch++)
                    s[static_cast<size_t>(t * c.stream_channels + ch)] = sample(k, t, ch);
            Bytes frame = net::make_frame(c.format, c.stream_channels, k, s, c.byteorder);
            if (c.stream_channels == 0) {  // a frame of silence still carries its bytes
                frame = frame_of(net::make_tag(c.format, 0, k, 64, c.byteorder), pattern(64, k));
            }
            ASSERT_EQ(in.send(frame), Next::more);
        };
        const std::vector<float> silence(static_cast<size_t>(c.block), 0.0f);

        // Until DEFAULT_BUFFER_FRAMES have come the gate holds: silence, no underflow.
        for (int k = 1; k < DEFAULT_BUFFER_FRAMES; k++) {
            feed(k);
            for (int b = 0; b < 3; b++) {
                perform();
                for (const auto &o : outs) ASSERT_EQ(o, silence);
            }
        }
        EXPECT_EQ(in.playout.underflows(), 0);
        feed(DEFAULT_BUFFER_FRAMES);

        const int blocks = FRAME_SAMPLES / c.block;
        for (int k = 1; k <= DEFAULT_BUFFER_FRAMES; k++) {
            for (int b = 0; b < blocks; b++) {
                SCOPED_TRACE(testing::Message() << "frame " << k << ", block " << b);
                perform();
                for (int ch = 0; ch < c.channels; ch++) {
                    std::vector<float> want(static_cast<size_t>(c.block), 0.0f);
                    if (ch < c.stream_channels)
                        for (int j = 0; j < c.block; j++)
                            want[static_cast<size_t>(j)] = after_trip(c.format, sample(k, b * c.block + j, ch));
                    ASSERT_EQ(outs[static_cast<size_t>(ch)], want) << "channel " << ch;
                }
            }
        }
        EXPECT_EQ(in.playout.queue_size(), 0);
        EXPECT_EQ(in.playout.underflows(), 0);

        // The ring has run dry: each block is silence and one underflow.
        for (int b = 1; b <= 4; b++) {
            perform();
            for (const auto &o : outs) ASSERT_EQ(o, silence);
            EXPECT_EQ(in.playout.underflows(), b);
        }
        // A frame that comes later plays at once: the gate stays open.
        feed(DEFAULT_BUFFER_FRAMES + 1);
        perform();
        if (c.stream_channels > 0) {
            EXPECT_EQ(outs[0][0], after_trip(c.format, sample(DEFAULT_BUFFER_FRAMES + 1, 0, 0)));
        }
        EXPECT_EQ(in.playout.underflows(), 4);
    }
}

// ---- paths around the ring's limits and the stream's oddities ----

// Plays one block and checks that it is block `b` of frame `f` (frames of
// `length` made by frame_at, frame f from instant (f - 1) * length on).
void expect_block_of(Player &play, int channels, int length, int f, int b)
{
    play.perform();
    const int first = (f - 1) * length + b * play.n;
    for (int c = 0; c < channels; c++)
        for (int j = 0; j < play.n; j++)
            ASSERT_EQ(play.outs[static_cast<size_t>(c)][static_cast<size_t>(j)], stream_sample(first + j, c))
                << "frame " << f << ", block " << b << ", instant " << j << ", channel " << c;
}

// After an overflow the playout plays on from a whole frame, each sample
// the stream's own, without running dry: when the playout lets the oldest
// frame go (at a frame boundary, after the frame under way) and when the
// input lets all but the newest go because nothing played.
TEST(LaninPlayout, AfterAnOverflowPlaysOnWithTheStreamsOwnSamples)
{
    struct Case {
        const char *what;
        int length;
        int before;         // frames sent before playing
        int blocks;         // blocks played then
        int more;           // frames sent after them
        bool looks;         // the scheduler follows the input after each frame, else on news only
        std::vector<int> played;  // the frames that play, in order, to the end
        int overflows;
    };
    auto frames = [](int from, int to, std::vector<int> head = {}) {
        for (int f = from; f <= to; f++) head.push_back(f);
        return head;
    };
    const Case cases[] = {
        // 16 frames of 1024 wait at a frame boundary: the first goes.
        {"at a frame boundary", 1024, 16, 0, 0, true, frames(2, 16), 1},
        {"short frames at a frame boundary", 64, 256, 0, 0, true, frames(2, 256), 1},
        // Frame 2 played, then the ring is full again with frame 18: frame 3 goes.
        {"full again", 1024, 16, 16, 2, true, frames(4, 18, {2}), 2},
        // Half of frame 1 played when the ring fills: frame 1 plays to its
        // end, then the oldest waiting (frame 2) goes.
        {"mid-frame", 1024, 3, 8, 14, true, frames(3, 17, {1}), 1},
        {"short frames mid-frame", 256, 3, 2, 62, true, frames(3, 65, {1}), 1},
        // Nothing plays (DSP off), the scheduler follows the news only: at
        // an eighth more than the ring, all but the newest go.
        {"without the playout looking", 1024, 18, 0, 1, false, {18, 19}, 1},
        {"short frames without the playout looking", 128, 144, 0, 2, false, {144, 145, 146}, 1},
    };
    constexpr int CHANNELS = 2, N = 64;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Input in(true, CHANNELS);
        in.ring->set_block(N);
        Player play(in.playout, CHANNELS, N);
        int32_t count = 0;
        auto send = [&] {
            ++count;
            ASSERT_EQ(in.send(frame_at(STREAM_FLOAT, CHANNELS, count, (count - 1) * c.length, c.length)), Next::more);
            if (c.looks || in.notes > 0) {
                in.notes = 0;
                in.playout.follow();
            }
        };
        in.playout.follow();  // as the news of a new client makes the scheduler do
        for (int i = 0; i < c.before; i++) ASSERT_NO_FATAL_FAILURE(send());
        size_t at = 0;  // in c.played
        int b = 0;      // block of that frame
        const int per_frame = c.length / N;
        auto next_block = [&] {
            ASSERT_LT(at, c.played.size()) << "more blocks than frames";
            ASSERT_NO_FATAL_FAILURE(expect_block_of(play, CHANNELS, c.length, c.played[at], b));
            if (++b == per_frame) {
                b = 0;
                at++;
            }
        };
        for (int i = 0; i < c.blocks; i++) ASSERT_NO_FATAL_FAILURE(next_block());
        for (int i = 0; i < c.more; i++) ASSERT_NO_FATAL_FAILURE(send());
        while (at < c.played.size()) ASSERT_NO_FATAL_FAILURE(next_block());
        EXPECT_EQ(in.playout.overflows(), c.overflows);
        EXPECT_EQ(in.playout.underflows(), 0);
        EXPECT_EQ(in.playout.queue_size(), 0);
        // Dry now: the next block is silence and the first underflow.
        play.perform();
        EXPECT_EQ(play.outs[0], std::vector<float>(N, 0.0f));
        EXPECT_EQ(in.playout.underflows(), 1);
        EXPECT_EQ(in.said(), std::vector<Said>{});
    }
}

// A datagram socket's receive fails between a frame's tag and its data: a
// reset (some stacks report an ICMP answer so) is waited out and the frame
// goes on; any other error says so, and the ring starts over with the next
// datagram taken as a tag.
TEST(LaninStream, AUdpReceiveErrorMidFrameIsWaitedOutOrStartsTheRingOver)
{
    struct Case {
        int err;
        const char *line;  // null: waited out, nothing said
    };
    const Case cases[] = {
        {ECONNRESET, nullptr},
        {ECONNREFUSED, "lanin~: recv data: connection refused (111)"},
        {ENOBUFS, "lanin~: recv data: no buffer space available (105)"},
        {ETIMEDOUT, "lanin~: recv data: connection timed out (110)"},
        {EMSGSIZE, "lanin~: recv data: message too long (90)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "errno " << c.err);
        Input in(false, 1);
        const Bytes first = pattern(1024, 1), second = pattern(1024, 2), third = pattern(1024, 3);
        in.datagrams(frame_of(net::make_tag(STREAM_8BIT, 1, 1, 1024), first));
        in.datagram(net::tag_bytes(net::make_tag(STREAM_8BIT, 1, 2, 1024)));
        const uint32_t resets = in.ring->resets();
        EXPECT_EQ(in.stream.got(-1, c.err, 1), Next::more);
        in.playout.follow();
        Taken t;
        if (!c.line) {
            EXPECT_EQ(in.said(), std::vector<Said>{});
            EXPECT_EQ(in.ring->resets(), resets);
            in.datagram(second);
            EXPECT_EQ(in.committed(), 2u);
            EXPECT_EQ(in.playout.frames_received(), 2);
            ASSERT_TRUE(in.take(&t));
            expect_record(t, STREAM_8BIT, 1, 1, 1024, 1, first);
            ASSERT_TRUE(in.take(&t));
            expect_record(t, STREAM_8BIT, 1, 2, 1024, 1, second);
        } else {
            EXPECT_EQ(in.said(), std::vector<Said>{P(c.line)});
            EXPECT_EQ(in.ring->resets(), resets + 1) << "the ring starts over";
            EXPECT_EQ(in.playout.queue_size(), 0) << "frame 1 went with it";
            EXPECT_EQ(in.playout.frames_received(), 0);
            // The frame under way is gone: the next datagram is a tag.
            in.datagrams(frame_of(net::make_tag(STREAM_8BIT, 1, 3, 1024), third));
            in.playout.follow();
            EXPECT_EQ(in.playout.frames_received(), 1);
            ASSERT_TRUE(in.take(&t));
            expect_record(t, STREAM_8BIT, 1, 3, 1024, 1, third);
            EXPECT_EQ(in.said(), std::vector<Said>{});
        }
        EXPECT_FALSE(in.take(&t));
    }
}

// Lost frames between frames that carry data: each gap is said as its
// tag comes, before its data; every frame that came is stored whole and
// plays, in order, with the stream's own samples; the gate stays open.
TEST(LaninStream, LossesBetweenFramesWithDataAreSaidAndEveryFrameThatCamePlays)
{
    struct Step {
        int32_t count;
        int lost;  // 0: no report
        int32_t expected;
    };
    const Step steps[] = {{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {7, 3, 4}, {8, 0, 0}, {20, 11, 9}, {21, 0, 0}, {2, 0, 0}, {3, 0, 0}, {5, 1, 4}};
    constexpr int LENGTH = 256, N = 64;
    for (const int format : {STREAM_FLOAT, STREAM_16BIT}) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        Input in(true, 2);
        in.ring->set_block(N);
        int k = 0;
        for (const Step &s : steps) {
            SCOPED_TRACE(testing::Message() << "count " << s.count);
            const Bytes frame = frame_at(format, 2, s.count, k * LENGTH, LENGTH);
            ASSERT_EQ(in.send(frame, 0, sizeof(t_streamtag), 1), Next::more);
            std::vector<Said> want;
            if (s.lost != 0)
                want = {E("lanin~: we lost " + std::to_string(s.lost) + " frames"),
                        P("lanin~: current package is " + std::to_string(s.count) + ", expected " +
                          std::to_string(s.expected))};
            EXPECT_EQ(in.said(), want) << "said with the tag";
            ASSERT_EQ(in.send(frame, sizeof(t_streamtag), frame.size(), 2), Next::more);
            EXPECT_EQ(in.committed(), static_cast<uint32_t>(k + 1)) << "stored";
            k++;
        }
        in.playout.follow();
        EXPECT_EQ(in.playout.frames_received(), k) << "a loss does not close the gate";
        Player play(in.playout, 2, N);
        ASSERT_NO_FATAL_FAILURE(expect_plays_in_order(play, format, 2, k * LENGTH, N));
        EXPECT_EQ(in.playout.underflows(), 0);
        EXPECT_EQ(in.said(), std::vector<Said>{});
    }
}

// A frame without channels whose tag says it has bytes: they are read
// (the stream stays in step), and it is a whole frame of silence that
// counts towards the gate; the frame after it plays its own samples.
TEST(LaninPlayout, AFrameWithoutChannelsButWithBytesPlaysAFrameOfSilence)
{
    constexpr int CHANNELS = 2, N = 64;
    for (const int32_t framesize : {1, 23, 24, 64, 1000, 4096, CHANNELS * FRAME_SAMPLES * 4}) {
        for (const bool tcp : {true, false}) {
            SCOPED_TRACE(testing::Message() << (tcp ? "tcp" : "udp") << ", framesize " << framesize);
            Input in(tcp, CHANNELS);
            in.ring->set_block(N);
            auto send = [&](const Bytes &frame) {
                if (tcp)
                    ASSERT_EQ(in.send(frame), Next::more);
                else
                    in.datagrams(frame);
            };
            // Frames 1 and 3 carry samples 0..1023 and 1024..2047; frame 2 none.
            ASSERT_NO_FATAL_FAILURE(send(frame_at(STREAM_FLOAT, CHANNELS, 1, 0, FRAME_SAMPLES)));
            ASSERT_NO_FATAL_FAILURE(send(frame_of(net::make_tag(STREAM_FLOAT, 0, 2, framesize),
                                                  pattern(static_cast<size_t>(framesize), 2))));
            ASSERT_NO_FATAL_FAILURE(send(frame_at(STREAM_FLOAT, CHANNELS, 3, FRAME_SAMPLES, FRAME_SAMPLES)));
            EXPECT_EQ(in.said(), std::vector<Said>{});
            ASSERT_EQ(in.committed(), 3u);
            EXPECT_EQ(in.ring->last_channels(), CHANNELS);
            in.playout.follow();
            EXPECT_EQ(in.playout.frames_received(), 3) << "the gate of 3 is open";
            Player play(in.playout, CHANNELS, N);
            auto expect_block = [&](int first, bool silent) {
                play.perform();
                for (int ch = 0; ch < CHANNELS; ch++)
                    for (int j = 0; j < N; j++)
                        ASSERT_EQ(play.outs[static_cast<size_t>(ch)][static_cast<size_t>(j)],
                                  silent ? 0.0f : stream_sample(first + j, ch))
                            << "instant " << first + j << ", channel " << ch;
            };
            for (int b = 0; b < FRAME_SAMPLES / N; b++) ASSERT_NO_FATAL_FAILURE(expect_block(b * N, false));
            EXPECT_EQ(in.playout.tag().channels, 0) << "frame 2 is at the head";
            EXPECT_EQ(in.playout.tag().framesize, framesize);
            for (int b = 0; b < FRAME_SAMPLES / N; b++) ASSERT_NO_FATAL_FAILURE(expect_block(0, true));
            for (int b = 0; b < FRAME_SAMPLES / N; b++)
                ASSERT_NO_FATAL_FAILURE(expect_block(FRAME_SAMPLES + b * N, false));
            EXPECT_EQ(in.playout.underflows(), 0);
            EXPECT_EQ(in.playout.queue_size(), 0);
        }
    }
}

}  // namespace
