// lanin~: playout. Frames reach the ring through real loopback sockets;
// the perform routine runs block by block in the host double.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "receiver_test.h"

namespace rxtest {
namespace {

// Samples inside -1..1 that differ from instant to instant and channel to channel.
std::vector<float> in_range(int channels, int seed)
{
    // The values run from -127/128 to 127/128 in steps of 1/128, which a float holds exactly.
    // Since 7 and 255 share no factor, a value comes back only after 255 samples; with seed 0 the
    // first two are -127/128 and -120/128.
    std::vector<float> s(static_cast<size_t>(FRAME_SAMPLES * channels));
    for (size_t i = 0; i < s.size(); i++)
        s[i] = static_cast<float>(static_cast<int>((i * 7 + static_cast<size_t>(seed)) % 255) - 127) / 128.0f;
    return s;
}

// Tests call start, feed frames with send_frame, and then pull blocks with block() and compare
// them. The network side and the perform routine are driven in turn from the test, so the queue
// length at each step is known.
class LaninPlayback : public ReceiverTest {
protected:
    // A TCP receiver of `channels` outlets with a client, DSP at block size n.
    void start(int channels, int n, bool udp = false)
    {
        int port = 0;
        obj_ = make(static_cast<float>(channels), udp ? 1.0f : 0.0f, &port);
        ASSERT_NE(obj_, nullptr);
        x_ = rec(obj_);
        client_ = udp ? net::udp_connected(port) : connect_client(obj_, port);
        ASSERT_TRUE(host::dsp(obj_, n, 44100));
        n_ = n;
    }
    void send_frame(const std::vector<unsigned char> &frame) { ASSERT_TRUE(feed(obj_, client_.get(), frame)); }

    // Runs one block with every outlet primed with garbage first, so that
    // silence has to be written; returns the block of every outlet.
    std::vector<std::vector<float>> block()
    {
        for (int k = 0; k < x_->channels; k++)
            for (int t = 0; t < n_; t++) host::out(obj_, k)[t] = 7.0f;
        EXPECT_TRUE(host::perform(obj_));
        std::vector<std::vector<float>> out;
        // Copies the samples out, because the next block writes into the same outlet buffers.
        for (int k = 0; k < x_->channels; k++) out.emplace_back(host::out(obj_, k), host::out(obj_, k) + n_);
        return out;
    }
    // Compares bits, so only +0.0 passes. A -0.0 would equal zero as a float but counts as sound
    // here.
    static bool silent(const std::vector<std::vector<float>> &b)
    {
        for (const auto &ch : b)
            for (float v : ch)
                if (std::bit_cast<uint32_t>(v) != 0u) return false;
        return true;
    }
    // Checks one block against instants [first, first + n) of interleaved samples.
    void expect_block(const std::vector<std::vector<float>> &b, const std::vector<float> &samples,
                      int stream_channels, int first)
    {
        // Samples are interleaved: instant 65 of channel 1 in a stream of 2 channels is at 65 * 2
        // + 1 = 131. Outlets past the stream's channels have to be zero. Comparing bits lets a NaN
        // match itself and tells -0.0 from 0.0.
        for (int k = 0; k < x_->channels; k++)
            for (int t = 0; t < n_; t++) {
                const float want = k < stream_channels
                                       ? samples[static_cast<size_t>((first + t) * stream_channels + k)]
                                       : 0.0f;
                ASSERT_EQ(std::bit_cast<uint32_t>(b[static_cast<size_t>(k)][static_cast<size_t>(t)]),
                          std::bit_cast<uint32_t>(want))
                    << "outlet " << k << " instant " << first + t;
            }
    }
    // Plays a whole frame and checks it.
    void expect_frame(const std::vector<float> &samples, int stream_channels)
    {
        for (int first = 0; first < FRAME_SAMPLES; first += n_) {
            expect_block(block(), samples, stream_channels, first);
            // The assertion in expect_block leaves that method only. Without this check the loop
            // would go on and report the same fault for the remaining blocks.
            if (testing::Test::HasFatalFailure()) return;
        }
    }

    t_object *obj_ = nullptr;
    t_lanin_tilde *x_ = nullptr;
    net::Fd client_;
    // Has to match the block size last accepted by host::dsp, as block() and the checks use it. A
    // test that changes the size sets it by hand.
    int n_ = 64;
};

// A sender that changes its frame length mid-stream, over TCP and UDP:
// every sample plays once and in order at block sizes up to the shortest.
TEST_F(LaninPlayback, MixedFrameLengthsOverTheNetworkPlayEverySampleInOrder)
{
    // Together 2560 instants. The shortest frame has 64, which is why the block sizes below stop
    // there.
    const int lengths[] = {1024, 64, 256, 64, 128, 1024};
    int total = 0;
    for (int l : lengths) total += l;
    std::vector<float> all(static_cast<size_t>(total * 2));
    for (size_t i = 0; i < all.size(); i++)
        all[i] = static_cast<float>(static_cast<int>((i * 11) % 251) - 125) / 128.0f;
    for (const bool udp : {false, true}) {
        for (const int n : {1, 16, 64}) {
            SCOPED_TRACE(testing::Message() << (udp ? "udp" : "tcp") << ", blocks of " << n);
            ASSERT_NO_FATAL_FAILURE(start(2, n, udp));
            int first = 0;
            int32_t count = 0;
            for (int l : lengths) {
                // `first` counts instants, so it is doubled to index the interleaved samples of
                // two channels.
                const std::vector<float> part(all.begin() + first * 2, all.begin() + (first + l) * 2);
                ASSERT_NO_FATAL_FAILURE(send_frame(net::make_frame(STREAM_FLOAT, 2, ++count, part)));
                first += l;
            }
            // Runs over the whole stream as if it were one long frame, so a sample skipped or
            // repeated where two frames meet shifts the rest and fails. With blocks of 64 these
            // are 40 blocks.
            for (int g = 0; g < total; g += n) {
                ASSERT_NO_FATAL_FAILURE(expect_block(block(), all, 2, g));
            }
            EXPECT_EQ(x_->playout->underflows(), 0);
            EXPECT_TRUE(silent(block()));
            EXPECT_EQ(x_->playout->underflows(), 1);
            host::pump(0);
            EXPECT_TRUE(host::take_console().empty());
            destroy(obj_);
            client_.reset();
        }
    }
}

TEST_F(LaninPlayback, SilenceBeforeAnyStream)
{
    ASSERT_NO_FATAL_FAILURE(start(2, 64));
    for (int i = 0; i < 40; i++) EXPECT_TRUE(silent(block()));
    EXPECT_EQ(x_->playout->underflows(), 0) << "the closed start gate is no underflow";
}

TEST_F(LaninPlayback, StartGateOpensAtTheThirdFrameAndUnderflowsCountOnlyAfter)
{
    ASSERT_NO_FATAL_FAILURE(start(2, 64));
    std::vector<std::vector<float>> frames;
    for (int i = 0; i < 4; i++) frames.push_back(ramp(2, static_cast<float>(i)));

    send_frame(net::make_frame(STREAM_FLOAT, 2, 1, frames[0]));
    // 20 blocks are 1280 instants, more than a whole frame, so a gate that opened too early would
    // be heard.
    for (int i = 0; i < 20; i++) EXPECT_TRUE(silent(block()));
    send_frame(net::make_frame(STREAM_FLOAT, 2, 2, frames[1]));
    for (int i = 0; i < 20; i++) EXPECT_TRUE(silent(block()));
    EXPECT_EQ(x_->playout->underflows(), 0);
    EXPECT_EQ(x_->playout->queue_size(), 2) << "nothing played yet";

    send_frame(net::make_frame(STREAM_FLOAT, 2, 3, frames[2]));
    for (int f = 0; f < 3; f++) {
        expect_frame(frames[static_cast<size_t>(f)], 2);
        // A frame leaves the queue when its last block has been played: after the first one 2 are
        // left, then 1, then 0.
        EXPECT_EQ(x_->playout->queue_size(), 2 - f);
    }
    EXPECT_EQ(x_->playout->underflows(), 0);
    EXPECT_TRUE(silent(block()));
    EXPECT_TRUE(silent(block()));
    EXPECT_EQ(x_->playout->underflows(), 2);

    // One more frame plays at once: the gate stays open.
    send_frame(net::make_frame(STREAM_FLOAT, 2, 4, frames[3]));
    expect_frame(frames[3], 2);
    EXPECT_EQ(x_->playout->underflows(), 2);
}

TEST_F(LaninPlayback, OutletsBeyondTheStreamsChannelsGiveZeros)
{
    ASSERT_NO_FATAL_FAILURE(start(4, 64));
    host::send(obj_, "buffer", {0.01f});
    host::take_console();
    const std::vector<float> s = ramp(2, 0.25f);
    send_frame(net::make_frame(STREAM_FLOAT, 2, 1, s));
    expect_frame(s, 2);
}

// Raw elements of one channel, played from the frame's first instants.
TEST_F(LaninPlayback, DecodesEveryFormatAndByteOrderExactly)
{
    struct Case {
        const char *what;
        int format;
        int8_t byteorder;
        std::vector<unsigned char> bytes;  // the first elements of channel 0
        std::vector<float> values;
    };
    // A NaN with its own payload and the smallest denormal. Arithmetic on the samples, or flushing
    // denormals to zero, could change them, so they show that floats pass through bit by bit.
    const float nan_payload = std::bit_cast<float>(0x7fc12345u);
    const float tiny = std::bit_cast<float>(0x00000001u);
    // The 16-bit values are scaled by about 1/32767, so -32768 ends slightly below -1. The 8-bit
    // ones are (byte - 128) / 128: 192 gives 64 / 128 = 0.5 and 255 gives 0.9921875.
    const Case cases[] = {
        {"float, little-endian", STREAM_FLOAT, 1,
         {0x00, 0x00, 0xc0, 0x3f, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0xff, 0x45, 0x23, 0xc1, 0x7f,
          0x01, 0x00, 0x00, 0x00},
         {1.5f, -0.0f, -INFINITY, nan_payload, tiny}},
        {"float, big-endian", STREAM_FLOAT, 0,
         {0x3f, 0xc0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0xff, 0x80, 0x00, 0x00, 0x7f, 0xc1, 0x23, 0x45,
          0x00, 0x00, 0x00, 0x01},
         {1.5f, -0.0f, -INFINITY, nan_payload, tiny}},
        // 32767 -> 0.9999997, -32768 -> -1.0000302, -32767, -128 -> -0.0039064, 16384, -8192
        {"16-bit, little-endian", STREAM_16BIT, 1,
         {0xff, 0x7f, 0x00, 0x80, 0x01, 0x80, 0x80, 0xff, 0x00, 0x40, 0x00, 0xe0},
         {0x1.fffff6p-1f, -0x1.0001fap+0f, -0x1.fffff6p-1f, -0x1.0001fap-8f, 0x1.0001fap-1f, -0x1.0001fap-2f}},
        // FF 80 is -128; FF FF is -1, not a value near +2
        {"16-bit, big-endian", STREAM_16BIT, 2,
         {0xff, 0x80, 0xff, 0xff, 0x7f, 0xff},
         {-0x1.0001fap-8f, -0x1.0001fap-15f, 0x1.fffff6p-1f}},
        {"8-bit", STREAM_8BIT, 1, {0, 128, 255, 192, 1}, {-1.0f, 0.0f, 0.9921875f, 0.5f, -0.9921875f}},
        {"8-bit, other byte order", STREAM_8BIT, 0, {0, 128, 255}, {-1.0f, 0.0f, 0.9921875f}},
    };
    ASSERT_NO_FATAL_FAILURE(start(1, 64));
    host::send(obj_, "buffer", {0.01f});
    host::take_console();
    int32_t count = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int framesize = FRAME_SAMPLES * stream_sample_bytes(c.format);
        // The elements under test are followed by silence, so the rest of the block can be checked
        // as zeros. Zero bytes are silence for float and 16-bit, but would be -1.0 in 8-bit, hence
        // the refill with 128.
        std::vector<unsigned char> data(static_cast<size_t>(framesize), 0);
        if (c.format == STREAM_8BIT) std::fill(data.begin(), data.end(), 128);  // 8-bit silence
        std::copy(c.bytes.begin(), c.bytes.end(), data.begin());
        send_frame(raw_frame(net::make_tag(c.format, 1, ++count, framesize, c.byteorder), data));
        const std::vector<std::vector<float>> b = block();
        for (size_t i = 0; i < c.values.size(); i++)
            EXPECT_EQ(std::bit_cast<uint32_t>(b[0][i]), std::bit_cast<uint32_t>(c.values[i]))
                << "element " << i << ": " << b[0][i] << " for " << c.values[i];
        for (size_t i = c.values.size(); i < 64; i++) EXPECT_EQ(b[0][i], 0.0f);
        // Plays the other 15 blocks of the 16, so that the next case starts at the first instant
        // of its own frame.
        for (int i = 1; i < 16; i++) block();  // the rest of the frame
    }
}

TEST_F(LaninPlayback, EachFrameIsDecodedByItsOwnTag)
{
    ASSERT_NO_FATAL_FAILURE(start(4, 128));
    host::send(obj_, "buffer", {0.01f});
    host::take_console();
    struct Frame {
        int format, channels;
        int8_t byteorder;
    };
    // Neighbouring frames differ in format, channel count or both, so settings kept from the frame
    // before would spoil the next one.
    const Frame frames[] = {{STREAM_FLOAT, 2, 1}, {STREAM_16BIT, 4, 0}, {STREAM_8BIT, 1, 1},
                            {STREAM_16BIT, 3, 1}, {STREAM_FLOAT, 4, 2}};
    int32_t count = 0;
    for (const Frame &f : frames) {
        SCOPED_TRACE(testing::Message() << "format " << f.format << ", " << f.channels << " channels");
        const std::vector<float> sent = in_range(f.channels, count);
        const std::vector<unsigned char> frame = net::make_frame(f.format, f.channels, ++count, sent, f.byteorder);
        // What the wire carries, decoded: floats exactly, integers at their resolution.
        net::ReceivedFrame wire;
        // The expected values are read back from the encoded frame with the test's own decoder.
        // Integer formats round the samples, so comparing with what was sent would fail for them.
        memcpy(&wire.tag, frame.data(), sizeof wire.tag);
        stream_tag_to_host(&wire.tag);
        wire.data.assign(frame.begin() + 24, frame.end());
        std::vector<float> expected(sent.size());
        for (int t = 0; t < FRAME_SAMPLES; t++)
            for (int c = 0; c < f.channels; c++)
                expected[static_cast<size_t>(t * f.channels + c)] = net::frame_sample(wire, t, c);
        if (f.format == STREAM_FLOAT) {
            EXPECT_EQ(expected, sent);
        }
        send_frame(frame);
        expect_frame(expected, f.channels);
    }
}

TEST_F(LaninPlayback, EveryBlockSizeThatDividesTheFramePlaysItWhole)
{
    for (const int n : {64, 128, 1024}) {
        SCOPED_TRACE(testing::Message() << "block size " << n);
        ASSERT_NO_FATAL_FAILURE(start(2, n));
        std::vector<std::vector<float>> frames;
        for (int i = 0; i < 3; i++) {
            frames.push_back(ramp(2, static_cast<float>(i)));
            send_frame(net::make_frame(STREAM_FLOAT, 2, i + 1, frames.back()));
        }
        // The queue length each played block saw, over the last FILL_HISTORY
        // blocks; before any, the start threshold (3).
        int history[FILL_HISTORY];
        std::fill(std::begin(history), std::end(history), 3);
        int entries = 0;
        for (int f = 0; f < 3; f++) {
            for (int b = 0; b < FRAME_SAMPLES / n; b++) {
                EXPECT_EQ(x_->playout->queue_size(), 3 - f);
                expect_block(block(), frames[static_cast<size_t>(f)], 2, b * n);
                // Keeps the last FILL_HISTORY entries by writing in a circle. With ten entries and
                // blocks of 1024, three blocks leave 3, 2, 1 and seven times 3, a sum of 27 and an
                // average of 2.7. The silent block afterwards adds no entry.
                history[entries++ % FILL_HISTORY] = 3 - f;
            }
        }
        EXPECT_EQ(x_->playout->queue_size(), 0);
        EXPECT_EQ(x_->playout->underflows(), 0);
        EXPECT_TRUE(silent(block()));
        EXPECT_EQ(x_->playout->underflows(), 1);
        // One queue-length entry per played block, not per frame.
        int total = 0;
        for (int fill : history) total += fill;
        host::send_bang(obj_);
        const std::vector<Out> info = take_outlets();
        ASSERT_EQ(info.size(), 11u);
        EXPECT_EQ(info[7], (Out{3, "average", {static_cast<float>(total / 10.0)}}));
        destroy(obj_);
        client_.reset();
    }
}

TEST_F(LaninPlayback, BlockSizeChangeMidFrameRestartsThatFrame)
{
    ASSERT_NO_FATAL_FAILURE(start(1, 64));
    const std::vector<float> first = ramp(1, 0.0f), second = ramp(1, 1.0f);
    host::send(obj_, "buffer", {0.01f});
    host::take_console();
    send_frame(net::make_frame(STREAM_FLOAT, 1, 1, first));
    send_frame(net::make_frame(STREAM_FLOAT, 1, 2, second));
    for (int b = 0; b < 5; b++) expect_block(block(), first, 1, b * 64);

    // The first frame is 5 * 64 = 320 instants in when the block size changes. It is neither
    // dropped nor continued, but played again from its start.
    ASSERT_TRUE(host::dsp(obj_, 128, 44100));
    n_ = 128;
    expect_frame(first, 1);  // from its first instant, as 8 blocks
    EXPECT_EQ(x_->playout->queue_size(), 1);
    expect_block(block(), second, 1, 0);
    EXPECT_EQ(x_->playout->queue_size(), 1) << "the second frame plays on as 8 blocks";
}

TEST_F(LaninPlayback, DspRefusesBlockSizesThatDoNotDivideTheFrame)
{
    ASSERT_NO_FATAL_FAILURE(start(2, 64));
    // 1024 leaves a remainder with 48 and with 1000, and 2048 is longer than the frame.
    for (const int n : {48, 2048, 1000}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(host::dsp(obj_, n, 22050));
        EXPECT_EQ(host::take_console(),
                  (std::vector<Line>{E("lanin~: signal vector size too large (needs to be even divisor of 1024)")}));
        // The sample rate is taken over even though the block size was refused.
        EXPECT_EQ(x_->sample_rate, 22050);
    }
    EXPECT_TRUE(host::dsp(obj_, 256, 48000));
    EXPECT_TRUE(host::take_console().empty());
}

// A frame of a format that cannot play is refused at its tag and never
// reaches the ring or this playout: test_lanin_peer.cpp.

}  // namespace
}  // namespace rxtest
