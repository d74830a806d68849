// The block codecs against the per-sample definitions, bit for bit: every
// format, every channel count 0..32, block sizes that take the vector path,
// its tail and the plain loop, both byte orders for decoding. The inputs mix
// edge values (NaN, infinities, bounds and their neighbours, halves, huge
// and denormal values) with random bit patterns and random audio. Each
// vector path is also run on its own (the public entry points pick one per
// processor), and the integer conversions are checked for every float bit
// pattern and every wire code.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stream_block.h"

using namespace lanaudio;

namespace {

constexpr int FORMATS[] = {STREAM_FLOAT, STREAM_16BIT, STREAM_8BIT};
// The AVX2 path is run on 8, 64 and 1024 only, the sizes that are whole groups of eight; the other
// paths get all six.
constexpr int BLOCKS[] = {1, 2, 4, 8, 64, 1024};
constexpr unsigned char GUARD = 0xA5;
// Room on each side of an output, counted in elements: 64 bytes around an encoded block, 64 floats
// around each decoded channel.
constexpr size_t PAD = 64;

// Gives 118 values: 43 listed by hand, 39 around the rounding ties and 36 around the bounds.
// Smaller blocks hold only some of them, which inputs() makes up for by starting at another place
// for each seed.
std::vector<float> edge_values()
{
    std::vector<float> v = {
        0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, -0.25f, 0.99f, 1.5f, -1.5f, 2.0f, -2.0f,
        0.9921875f, -1.0f - 1.0f / 128, std::nanf(""), -std::nanf(""),
        std::bit_cast<float>(0x7fa00001u),  // signalling NaN with a payload
        INFINITY, -INFINITY, FLT_MAX, -FLT_MAX, 1e30f, -1e30f, 65536.0f, -65536.0f, 3e9f,
        FLT_MIN, -FLT_MIN, 1e-40f, -1e-40f, FLT_TRUE_MIN, -FLT_TRUE_MIN,
        std::ldexp(1.0f, -54), -std::ldexp(1.0f, -54), -std::ldexp(1.0f, -55),
        -std::ldexp(1.0f, -60), -std::ldexp(1.0f, -30), std::ldexp(1.0f, -30),
        -1.00003052f, 32768.0f / 32767, -32768.0f / 32767, -32768.5f / 32767, 32767.5f / 32767,
    };
    // Products exactly on and next to a half: the ties of the rounding.
    for (int k : {0, 1, 2, 3, 100, 16383, 32766, -1, -2, -3, -16384, -32767, -32768}) {
        // Multiplied by 32767 this lands on k + 0.5 or as near as a float gets: k = 16383 gives
        // exactly 0.5, whose product is 16383.5. The floats just above and below show whether both
        // codecs turn at the same point.
        const float half = (static_cast<float>(k) + 0.5f) / 32767.0f;
        v.push_back(half);
        v.push_back(std::nextafter(half, 2.0f));
        v.push_back(std::nextafter(half, -2.0f));
    }
    // Neighbours of every clamp bound and of the 8-bit steps' edges.
    for (float b : {1.0f, -1.0f, 0.9921875f, -1.00003052f, 0.0f, -1.0f + 1.0f / 128}) {
        // Three floats outwards on each side; b itself is not added here. From 0 the steps are the
        // smallest denormals, positive and negative.
        float up = b, down = b;
        for (int i = 0; i < 3; i++) {
            up = std::nextafter(up, INFINITY);
            down = std::nextafter(down, -INFINITY);
            v.push_back(up);
            v.push_back(down);
        }
    }
    return v;
}

// channels * n samples: the edge values first, then random bit patterns
// and random audio in turn.
std::vector<float> inputs(size_t count, unsigned seed)
{
    // Built once and shared, as inputs() runs for every combination of format, size and channel
    // count.
    static const std::vector<float> edges = edge_values();
    // The seed alone decides the samples, so a failing combination fails again with the same
    // input.
    std::mt19937 rng(seed);
    // Wider than -1 to 1, so about a sixth of these samples fall outside that range and reach the
    // clamps.
    std::uniform_real_distribution<float> audio(-1.2f, 1.2f);
    std::vector<float> v(count);
    for (size_t i = 0; i < count; i++) {
        // The seed turns the list: with seed 120 the first value is edges[2], since 120 % 118 is
        // 2. Blocks of a single sample thus get different edge values as the channel count and
        // size change.
        if (i < edges.size())
            v[i] = edges[(i + seed) % edges.size()];
        else if (i % 3 == 0)
            v[i] = std::bit_cast<float>(static_cast<uint32_t>(rng()));
        else
            v[i] = audio(rng);
    }
    // Callers cut this into channels of n samples each. Unshuffled, a block of 1024 would have all
    // its edge values at the start of channel 0 and none in the other channels or vector lanes.
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

// Which implementation runs: the public entry point's choice, or one vector
// path forced.
enum class Path { Chosen, Sse2, Avx2 };

// gtest appends this to the test's name, so it must be unique and made of letters, digits or
// underscores.
std::string path_name(const testing::TestParamInfo<Path> &info)
{
    return info.param == Path::Chosen ? "Chosen" : info.param == Path::Sse2 ? "Sse2" : "Avx2";
}

// Whether the path exists here and handles a block of n instants in this
// byte order itself (the AVX2 one takes whole groups of eight instants of
// little-endian samples and leaves the rest to the others).
bool path_handles(Path path, int n, int8_t byteorder = STREAM_LITTLE_ENDIAN)
{
    switch (path) {
    case Path::Chosen: return true;
    case Path::Sse2:
#if STREAM_BLOCK_SSE2
        // The macro settles at build time whether this path exists; no processor check is needed
        // at run time, unlike for AVX2 below.
        return true;
#else
        return false;
#endif
    case Path::Avx2:
#if STREAM_BLOCK_AVX2
        // For little-endian samples on a processor with AVX2, n = 8 is taken and n = 4 is not.
        // Callers must ask this before forcing the path, because encode_via and decode_via do not
        // check.
        return stream_block_detail::avx2_usable() && n % 8 == 0 && !stream_needs_swap(byteorder);
#else
        return false;
#endif
    }
    return false;
}

template <int F>
void encode_via(Path path, const float *const *ins, int channels, int n, unsigned char *dst)
{
#if STREAM_BLOCK_SSE2
    // Calls the path directly, past the choice the public entry point would make for this
    // processor.
    if (path == Path::Sse2) return stream_block_detail::encode_block<F>(ins, channels, n, dst);
#endif
#if STREAM_BLOCK_AVX2
    if (path == Path::Avx2) return stream_block_detail::encode_block_avx2<F>(ins, channels, n, dst);
#endif
    // A forced path that was not built would also end up here and test the wrong code;
    // path_handles returns false for it, so the tests never come this far.
    stream_encode_block<F>(ins, channels, n, dst);
}

void encode_via(Path path, int format, const float *const *ins, int channels, int n,
                unsigned char *dst)
{
    // Turns the format known at run time into the template argument. Another value would leave dst
    // untouched.
    switch (format) {
    case STREAM_FLOAT: encode_via<STREAM_FLOAT>(path, ins, channels, n, dst); break;
    case STREAM_16BIT: encode_via<STREAM_16BIT>(path, ins, channels, n, dst); break;
    case STREAM_8BIT: encode_via<STREAM_8BIT>(path, ins, channels, n, dst); break;
    }
}

template <int F>
void decode_via(Path path, int8_t byteorder, const unsigned char *src, int channels, int n,
                float *const *outs)
{
#if STREAM_BLOCK_SSE2
    if (path == Path::Sse2) {
        // Single bytes have no order to swap, so the 8-bit format takes the plain form whatever
        // byteorder says. Both forms are still compiled for each format, as this is an ordinary
        // if.
        if (F != STREAM_8BIT && stream_needs_swap(byteorder))
            return stream_block_detail::decode_block<F, true>(byteorder, src, channels, n, outs);
        return stream_block_detail::decode_block<F, false>(byteorder, src, channels, n, outs);
    }
#endif
#if STREAM_BLOCK_AVX2
    // No byte order is passed: this path reads little-endian samples, and path_handles has turned
    // the others away.
    if (path == Path::Avx2) return stream_block_detail::decode_block_avx2<F>(src, channels, n, outs);
#endif
    stream_decode_block<F>(byteorder, src, channels, n, outs);
}

void decode_via(Path path, int format, int8_t byteorder, const unsigned char *src, int channels,
                int n, float *const *outs)
{
    switch (format) {
    case STREAM_FLOAT: decode_via<STREAM_FLOAT>(path, byteorder, src, channels, n, outs); break;
    case STREAM_16BIT: decode_via<STREAM_16BIT>(path, byteorder, src, channels, n, outs); break;
    case STREAM_8BIT: decode_via<STREAM_8BIT>(path, byteorder, src, channels, n, outs); break;
    }
}

class BlockPaths : public testing::TestWithParam<Path> {
protected:
    void SetUp() override
    {
        // 1024 is a multiple of eight and the default order is little-endian, so a false here can
        // only mean that the path itself is absent. Sizes and orders a present path does not take
        // are passed over inside the tests.
        if (!path_handles(GetParam(), 1024)) GTEST_SKIP() << "this processor has no such path";
    }
};

INSTANTIATE_TEST_SUITE_P(BlockCodecs, BlockPaths,
                         testing::Values(Path::Chosen, Path::Sse2, Path::Avx2), path_name);

TEST_P(BlockPaths, EncodingMatchesThePerSampleCodec)
{
    for (int format : FORMATS)
        for (int n : BLOCKS)
            for (int channels = 0; channels <= MAX_CHANNELS; channels++) {
                if (!path_handles(GetParam(), n)) continue;
                SCOPED_TRACE(testing::Message() << "format " << format << ", n " << n << ", "
                                                << channels << " channels");
                const int width = stream_sample_bytes(format);
                // With 0 channels this is 0 and nothing is compared, but the guard bytes still
                // show that the encoder wrote nothing.
                const size_t bytes = static_cast<size_t>(n) * channels * width;
                const std::vector<float> x =
                    inputs(static_cast<size_t>(n) * channels, static_cast<unsigned>(format * 1000 + n + channels));
                std::vector<const float *> ins;
                // The inputs lie channel after channel, n samples each, while the encoded block is
                // interleaved.
                for (int k = 0; k < channels; k++) ins.push_back(x.data() + static_cast<size_t>(k) * n);

                std::vector<unsigned char> want(bytes);
                // The expected block, one sample at a time: instant 3 of channel 1, with 2
                // channels of 16 bits, goes to byte (3 * 2 + 1) * 2 = 14.
                for (int j = 0; j < n; j++)
                    for (int k = 0; k < channels; k++)
                        stream_encode_sample(format, ins[k][j],
                                             want.data() + (static_cast<size_t>(j) * channels + k) * width);

                std::vector<unsigned char> got(bytes + 2 * PAD, GUARD);
                encode_via(GetParam(), format, ins.data(), channels, n, got.data() + PAD);
                for (size_t i = 0; i < PAD; i++) {
                    ASSERT_EQ(got[i], GUARD) << "wrote before the block";
                    ASSERT_EQ(got[PAD + bytes + i], GUARD) << "wrote past the block";
                }
                for (size_t i = 0; i < bytes; i++) {
                    if (got[PAD + i] == want[i]) continue;
                    // The way back from a byte to its input: byte 14 of that same block is sample
                    // 7, so channel 1, instant 3. channels cannot be 0 here, since the loop would
                    // have had no bytes to visit.
                    const size_t sample = i / width;
                    const float in = ins[sample % channels][sample / channels];
                    FAIL() << "instant " << sample / channels << " channel " << sample % channels
                           << ": input " << in << " (bits 0x" << std::hex
                           << std::bit_cast<uint32_t>(in) << ") byte " << std::dec << i % width
                           << " is " << int{got[PAD + i]} << ", the codec gives " << int{want[i]};
                }
            }
}

TEST_P(BlockPaths, DecodingMatchesThePerSampleCodec)
{
    // One generator for the whole test: each block gets fresh bytes, yet every run repeats the
    // same ones.
    std::mt19937 rng(7);
    // Byte orders other than 0 and 1 are asked too, since the block decoder must read them just as
    // the per-sample one does.
    for (int format : FORMATS)
        for (int8_t byteorder : {int8_t{1}, int8_t{0}, int8_t{2}, int8_t{-1}})
            for (int n : BLOCKS)
                for (int channels = 0; channels <= MAX_CHANNELS; channels++) {
                    if (!path_handles(GetParam(), n, byteorder)) continue;
                    SCOPED_TRACE(testing::Message() << "format " << format << ", byteorder "
                                                    << int{byteorder} << ", n " << n << ", "
                                                    << channels << " channels");
                    const int width = stream_sample_bytes(format);
                    std::vector<unsigned char> wire(static_cast<size_t>(n) * channels * width);
                    for (unsigned char &b : wire) b = static_cast<unsigned char>(rng());
                    // Every 16-bit and 8-bit extreme, in both byte orders.
                    const unsigned char specials[] = {0x00, 0xff, 0x80, 0x7f, 0x01, 0xfe};
                    for (size_t i = 0; i < wire.size() && i < 64; i++) wire[i] = specials[(i / 2 + i) % 6];

                    // A separate buffer for each channel, so a write past the end of one meets its
                    // own padding instead of the next channel's samples.
                    std::vector<std::vector<float>> got(static_cast<size_t>(channels),
                                                        std::vector<float>(n + 2 * PAD));
                    std::vector<float *> outs;
                    for (auto &o : got) {
                        std::fill(o.begin(), o.end(), std::bit_cast<float>(0xA5A5A5A5u));
                        outs.push_back(o.data() + PAD);
                    }
                    decode_via(GetParam(), format, byteorder, wire.data(), channels, n, outs.data());

                    for (int k = 0; k < channels; k++) {
                        const std::vector<float> &o = got[static_cast<size_t>(k)];
                        for (size_t i = 0; i < PAD; i++) {
                            // The padding is compared by its bits, as it was filled, so that no
                            // float comparison rule comes into it.
                            ASSERT_EQ(std::bit_cast<uint32_t>(o[i]), 0xA5A5A5A5u) << "channel " << k;
                            ASSERT_EQ(std::bit_cast<uint32_t>(o[PAD + n + i]), 0xA5A5A5A5u) << "channel " << k;
                        }
                        for (int j = 0; j < n; j++) {
                            const unsigned char *in = wire.data() + (static_cast<size_t>(j) * channels + k) * width;
                            const float want = stream_decode_sample(format, byteorder, in);
                            // Bits and not values: a NaN never equals itself, and 0 equals -0, so
                            // == would fail on equal NaNs and miss a wrong sign of zero.
                            ASSERT_EQ(std::bit_cast<uint32_t>(o[PAD + j]), std::bit_cast<uint32_t>(want))
                                << "instant " << j << " channel " << k << ": " << o[PAD + j]
                                << " where the codec gives " << want;
                        }
                    }
                }
}

// Every one of the 2^32 float bit patterns, eight channels of 1024 instants
// at a time, spread over the processor's cores.
TEST_P(BlockPaths, EveryFloatEncodesAsThePerSampleCodecInTheIntegerFormats)
{
    // The chosen path is one of the forced ones, already checked.
    if (GetParam() == Path::Chosen) GTEST_SKIP() << "same as a forced path";
    // One call covers 8 * 1024 = 8192 patterns, a power of two, so 524288 calls make up the 2^32
    // exactly with none left over.
    constexpr int channels = 8, n = 1024;
    constexpr uint64_t per_call = channels * n;
    constexpr uint64_t calls = (uint64_t{1} << 32) / per_call;
    // Under the sanitizers, which look at the memory accesses rather than
    // the arithmetic, one call in 61 spread over the whole range.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr uint64_t step = 61;
#else
    constexpr uint64_t step = 1;
#endif
    // hardware_concurrency may return 0 when the count is not known; one thread then does it all.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // Each thread writes only its own string and they are read after the joins, so no lock is
    // needed. The vector must keep its size while the threads run.
    std::vector<std::string> failures(threads);
    auto check = [&](unsigned t) {
        std::vector<float> x(per_call);
        std::vector<const float *> ins;
        for (int k = 0; k < channels; k++) ins.push_back(x.data() + static_cast<size_t>(k) * n);
        std::vector<unsigned char> got(per_call * 2);
        // The threads take the calls in turn: with 4 of them and a step of 1, thread 1 takes 1, 5,
        // 9 and so on, so none is done twice or left out. A thread stops after the call in which
        // it found a difference.
        for (uint64_t c = t * step; c < calls && failures[t].empty(); c += threads * step) {
            // The pattern is the call's offset plus i. The last one is 524287 * 8192 + 8191 = 2^32
            // - 1, so the cast to 32 bits loses nothing.
            for (uint64_t i = 0; i < per_call; i++)
                x[i] = std::bit_cast<float>(static_cast<uint32_t>(c * per_call + i));
            for (int format : {STREAM_16BIT, STREAM_8BIT}) {
                const int width = stream_sample_bytes(format);
                encode_via(GetParam(), format, ins.data(), channels, n, got.data());
                for (int j = 0; j < n; j++)
                    for (int k = 0; k < channels; k++) {
                        const float in = ins[k][j];
                        const unsigned char *at = got.data() + (static_cast<size_t>(j) * channels + k) * width;
                        // Puts the two bytes together low byte first, then restores the sign: ff
                        // ff is 65535, which becomes -1 as an int16_t.
                        const int have = width == 2 ? int{static_cast<int16_t>(at[0] | at[1] << 8)} : int{at[0]};
                        const int want = width == 2 ? int{stream_encode_16bit(in)} : int{stream_encode_8bit(in)};
                        // Only the first difference is kept, so one wrong range of inputs does not
                        // flood the output.
                        if (have != want && failures[t].empty()) {
                            char line[120];
                            snprintf(line, sizeof line, "format %d: bits 0x%08x gave %d, the codec %d",
                                     format, std::bit_cast<uint32_t>(in), have, want);
                            failures[t] = line;
                        }
                    }
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; t++) pool.emplace_back(check, t);
    for (std::thread &th : pool) th.join();
    // Checked back in the test's own thread, one line per worker; an empty string means that it
    // found nothing.
    for (const std::string &f : failures) EXPECT_EQ(f, "");
}

// Every 16-bit code and every byte, through the one-, two- and
// eight-channel tiles.
TEST_P(BlockPaths, EveryCodeDecodesAsThePerSampleCodec)
{
    for (int channels : {1, 2, 8})
        for (int format : {STREAM_16BIT, STREAM_8BIT}) {
            const int width = stream_sample_bytes(format);
            const int codes = width == 2 ? 65536 : 256;
            // 1, 2 and 8 divide both 65536 and 256, so no code is left out. The smallest n is 256
            // / 8 = 32, still a multiple of eight, which is why the AVX2 path needs no further
            // question here.
            const int n = codes / channels;
            std::vector<unsigned char> wire(static_cast<size_t>(codes) * width);
            for (int c = 0; c < codes; c++) {
                // The code is also its position in the block, stored low byte first: 0x1234
                // becomes 34 12.
                wire[static_cast<size_t>(c) * width] = static_cast<unsigned char>(c);
                if (width == 2) wire[static_cast<size_t>(c) * 2 + 1] = static_cast<unsigned char>(c >> 8);
            }
            std::vector<float> got(static_cast<size_t>(codes));
            std::vector<float *> outs;
            for (int k = 0; k < channels; k++) outs.push_back(got.data() + static_cast<size_t>(k) * n);
            decode_via(GetParam(), format, STREAM_LITTLE_ENDIAN, wire.data(), channels, n, outs.data());
            for (int j = 0; j < n; j++)
                for (int k = 0; k < channels; k++) {
                    // Undoes the interleaving: with 8 channels, instant 2 of channel 3 holds code
                    // 19. Over both loops each code comes up exactly once.
                    const int code = j * channels + k;
                    const float want = stream_decode_sample(
                        format, STREAM_LITTLE_ENDIAN, wire.data() + static_cast<size_t>(code) * width);
                    ASSERT_EQ(std::bit_cast<uint32_t>(outs[k][j]), std::bit_cast<uint32_t>(want))
                        << "format " << format << ", " << channels << " channels, code " << code;
                }
        }
}

// Not run per path, because the refusal belongs to the public entry point that takes the format at
// run time.
TEST(BlockCodecs, UnknownFormatsAreRefusedAndLeaveTheOutputsAlone)
{
    for (int format : {0, 5, STREAM_MP3, STREAM_AAC, -56}) {
        std::vector<unsigned char> wire(64 * 2, 0x11);
        // Filled with a known value beforehand, so a decoder that wrote even silence before
        // refusing would show.
        std::vector<float> a(64, 3.0f), b(64, 3.0f);
        float *outs[] = {a.data(), b.data()};
        EXPECT_FALSE(stream_decode_block(format, 1, wire.data(), 2, 64, outs)) << format;
        EXPECT_EQ(a, std::vector<float>(64, 3.0f));
        EXPECT_EQ(b, std::vector<float>(64, 3.0f));
    }
}

}  // namespace
