/*
 * Pins the stream tag's byte layout and the sample codecs to exact values. The tag tests compare
 * raw bytes and the swapping done by stream_tag_to_host, while the codec tests go from fixed
 * tables of edge cases to exhaustive round trips over the integer codes. Encoding and decoding are
 * checked separately first, so a pair of matching errors cannot hide in a round trip. Formats
 * without a sample codec are covered last.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "stream_format.h"

using namespace lanaudio;

namespace {

// Packs the samples back to back. The encoder's return value sets how many bytes are appended, so
// a format that encodes to 0 bytes adds nothing.
std::vector<unsigned char> encode(int format, std::initializer_list<float> xs)
{
    std::vector<unsigned char> out;
    for (float x : xs) {
        unsigned char b[4];
        const int n = stream_encode_sample(format, x, b);
        out.insert(out.end(), b, b + n);
    }
    return out;
}

TEST(StreamTag, WorkedExampleBytes)
{
    // 2 channels, 16-bit, count 5: framesize 1024 * 2 * 2.
    t_streamtag tag{};
    tag.byteorder = 1;
    tag.format = STREAM_16BIT;
    tag.channels = 2;
    stream_tag_set_sizes(&tag, 5, FRAME_SAMPLES * 2 * stream_sample_bytes(STREAM_16BIT));
    // Integers lie low byte first: format 11 is 0x0B, count 5 starts at offset 4, channels 2 at
    // offset 8, and framesize 1024 * 2 * 2 = 4096 = 0x1000 at offset 12 as 00 10 00 00. The last
    // eight bytes keep their zero initialisation.
    const std::array<unsigned char, 24> expected = {0x01, 0x0B, 0, 0, 0x05, 0, 0, 0, 0x02, 0, 0, 0,
                                                    0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::array<unsigned char, 24> bytes;
    memcpy(bytes.data(), &tag, 24);
    EXPECT_EQ(bytes, expected);
}

TEST(StreamTag, WorkedExampleSamplesRoundTrip)
{
    const auto data = encode(STREAM_16BIT, {0.5f, -0.25f, 1.0f, -1.0f});
    // 0.5 * 32767 = 16383.5 rounds to 16384 = 0x4000, stored as 00 40; -0.25 gives -8192 = 0xE000;
    // -1.0 gives -32767 = 0x8001, not 0x8000.
    EXPECT_EQ(data, (std::vector<unsigned char>{0x00, 0x40, 0x00, 0xE0, 0xFF, 0x7F, 0x01, 0x80}));
    // The round trip is not exact: 0.5 returns as 16384 * 3.05185e-05, slightly above 0.5.
    const float expected[] = {0.50001508f, -0.25000754f, 0.9999997f, -0.9999997f};
    for (int i = 0; i < 4; i++)
        EXPECT_FLOAT_EQ(stream_decode_sample(STREAM_16BIT, 1, &data[static_cast<size_t>(i) * 2]),
                        expected[i]);
}

TEST(StreamTag, ToHostReversesCountAndFramesizeOnlyForOtherByteOrders)
{
    struct Case {
        int8_t byteorder;
        bool reversed;
    };
    // Only byteorder 1 leaves the sizes as they are; 0, 2 and the negative value are all treated
    // as the other order.
    for (const Case c : {Case{1, false}, Case{0, true}, Case{2, true}, Case{-1, true}}) {
        t_streamtag tag{};
        tag.byteorder = c.byteorder;
        tag.format = STREAM_FLOAT;
        tag.channels = 7;
        const unsigned char count[] = {0, 0, 0x10, 0};      // 0x00100000 reversed: 0x1000
        const unsigned char framesize[] = {0, 0, 0x10, 0};
        memcpy(&tag.count, count, 4);
        memcpy(&tag.framesize, framesize, 4);
        stream_tag_to_host(&tag);
        // The cast makes a failure print a number, since an int8_t would be streamed as a
        // character.
        EXPECT_EQ(tag.framesize, c.reversed ? 4096 : 0x100000) << int(c.byteorder);
        EXPECT_EQ(tag.count, c.reversed ? 4096 : 0x100000);
        EXPECT_EQ(tag.format, STREAM_FLOAT);
        // A swapped 7 would read as 0x07000000, so this catches a conversion that reaches beyond
        // count and framesize.
        EXPECT_EQ(tag.channels, 7);
        EXPECT_EQ(tag.byteorder, c.byteorder);
    }
}

// The wire's codes and their neighbours; a code no one decodes counts one
// byte a sample (what sizes a refused frame's record).
TEST(StreamFormat, SampleBytesForEveryCode)
{
    // The sign matters: 11 takes two bytes but -11 takes one. The rows 127 and -128 are the ends
    // of the int8_t range.
    const struct {
        int code;
        int bytes;
    } cases[] = {{1, 4},  {11, 2}, {10, 1}, {30, 1}, {31, 1}, {0, 1},    {2, 1},
                 {9, 1},  {12, 1}, {-1, 1}, {-11, 1}, {127, 1}, {-128, 1}};
    for (const auto &c : cases) EXPECT_EQ(stream_sample_bytes(c.code), c.bytes) << c.code;
}

TEST(Encode16, TableIncludingRoundingAndSaturation)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The scale is 32767, so -1.0 maps to -32767 and the code -32768 is reached only by inputs
    // below -1. An input of 32767.4 / 32767 still rounds down to 32767, and NaN of either sign
    // becomes 0.
    struct Case {
        float x;
        int16_t expected;
    } cases[] = {
        {0.0f, 0},
        {0.5f, 16384},                // 16383.5 rounds to the even neighbour
        {-0.25f, -8192},              // -8191.75
        {-0.5f, -16384},              // -16383.5
        {1.0f, 32767},
        {-1.0f, -32767},
        {32767.4f / 32767.0f, 32767},
        {1.5f, 32767},                // saturates instead of wrapping to -16386
        {-1.5f, -32768},
        {-32768.0f / 32767.0f, -32768},
        {1e30f, 32767},
        {-1e30f, -32768},
        {inf, 32767},
        {-inf, -32768},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {-std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Case &c : cases) EXPECT_EQ(stream_encode_16bit(c.x), c.expected) << c.x;
}

TEST(Encode16, RoundsHalvesToEven)
{
    // Halves go to the even neighbour on both sides of zero: 1.5 and 2.5 both give 2, and 32766.5
    // gives 32766. The 0.49999 and 1.0000001 rows are near misses that must round normally.
    const double cases[][2] = {{0.5, 0},   {1.5, 2},     {2.5, 2},         {-0.5, 0},
                               {-1.5, -2}, {-2.5, -2},   {16383.5, 16384}, {32766.5, 32766},
                               {0.49999, 0}, {-32767.5, -32768}, {1.0000001, 1}};
    for (const auto &c : cases) EXPECT_EQ(stream_round_even(c[0]), c[1]) << c[0];
}

TEST(Encode8, TableIncludingTruncationAndSaturation)
{
    const float inf = std::numeric_limits<float>::infinity();
    // The rows fit (x + 1) * 128 cut to a whole number: 0.99 gives 254.72 and so 254, -0.99 gives
    // 1.28 and so 1. Unlike the 16-bit encoder there is no rounding to nearest.
    struct Case {
        float x;
        uint8_t expected;
    } cases[] = {
        {-1.0f, 0},   {0.0f, 128},  {0.5f, 192},   {0.99f, 254},     {0.9921875f, 255},
        {1.0f, 255},  // saturates instead of wrapping to 0
        {1.5f, 255},  {-1.5f, 0},   {-1.004f, 0},  {-0.999f, 0},     {-0.99f, 1},
        {inf, 255},   {-inf, 0},    {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Case &c : cases) EXPECT_EQ(stream_encode_8bit(c.x), c.expected) << c.x;
}

TEST(Decode8, EveryByte)
{
    for (int u = 0; u < 256; u++) {
        const auto b = static_cast<unsigned char>(u);
        // u / 128 - 1 is exact in a float, so strict equality is fair. A single byte has no order,
        // hence the same result for byteorder 1 and 0.
        EXPECT_EQ(stream_decode_sample(STREAM_8BIT, 1, &b), static_cast<float>(u / 128.0 - 1.0));
        EXPECT_EQ(stream_decode_sample(STREAM_8BIT, 0, &b), static_cast<float>(u / 128.0 - 1.0));
    }
    const unsigned char edges[] = {0, 128, 255};
    EXPECT_EQ(stream_decode_sample(STREAM_8BIT, 1, &edges[0]), -1.0f);
    EXPECT_EQ(stream_decode_sample(STREAM_8BIT, 1, &edges[1]), 0.0f);
    EXPECT_EQ(stream_decode_sample(STREAM_8BIT, 1, &edges[2]), 0.9921875f);
}

TEST(Decode16, ByteOrdersAndConstant)
{
    // Expected values are multiplied in double and then narrowed to float, and they are compared
    // exactly. The pairs 80 FF in order 1 and FF 80 in orders 0 and 2 are the same number, 0xFF80
    // = -128.
    struct Case {
        unsigned char b0, b1;
        int8_t byteorder;
        float expected;
    } cases[] = {
        {0xFF, 0x7F, 1, static_cast<float>(32767 * 3.05185e-05)},
        {0x00, 0x80, 1, static_cast<float>(-32768 * 3.05185e-05)},
        {0x80, 0xFF, 1, static_cast<float>(-128 * 3.05185e-05)},
        {0xFF, 0x80, 0, static_cast<float>(-128 * 3.05185e-05)},  // big-endian -128
        {0xFF, 0x80, 2, static_cast<float>(-128 * 3.05185e-05)},
        {0xFF, 0xFF, 0, static_cast<float>(-1 * 3.05185e-05)},    // not a value near +2
    };
    for (const Case &c : cases) {
        const unsigned char b[] = {c.b0, c.b1};
        EXPECT_EQ(stream_decode_sample(STREAM_16BIT, c.byteorder, b), c.expected);
    }
    const unsigned char max[] = {0xFF, 0x7F}, min[] = {0x00, 0x80};
    // Full scale is lopsided: the largest code decodes just under 1 and the smallest slightly
    // beyond -1, so callers cannot assume a range of exactly -1 to 1.
    EXPECT_FLOAT_EQ(stream_decode_sample(STREAM_16BIT, 1, max), 0.9999997f);
    EXPECT_FLOAT_EQ(stream_decode_sample(STREAM_16BIT, 1, min), -1.0000302f);
}

TEST(FloatCodec, KeepsEveryBitInBothByteOrders)
{
    // Covers both zeros, 1.0, both infinities, two NaNs, the smallest subnormal and an ordinary
    // value.
    const uint32_t patterns[] = {0x00000000u, 0x80000000u, 0x3F800000u, 0x7F800000u, 0xFF800000u,
                                 0x7FC00001u, 0xFFFFFFFFu, 0x00000001u, 0x12345678u};
    for (uint32_t bits : patterns) {
        const float x = std::bit_cast<float>(bits);
        unsigned char le[4];
        // ASSERT stops the test here because the lines below read all four bytes of le, which
        // starts uninitialised.
        ASSERT_EQ(stream_encode_sample(STREAM_FLOAT, x, le), 4);
        EXPECT_EQ(le[0], bits & 0xff);
        EXPECT_EQ(le[3], bits >> 24);
        // Compared as integers, because a NaN never equals itself and -0.0 equals 0.0 as floats.
        EXPECT_EQ(std::bit_cast<uint32_t>(stream_decode_sample(STREAM_FLOAT, 1, le)), bits);
        const unsigned char be[] = {le[3], le[2], le[1], le[0]};
        EXPECT_EQ(std::bit_cast<uint32_t>(stream_decode_sample(STREAM_FLOAT, 0, be)), bits);
        EXPECT_EQ(std::bit_cast<uint32_t>(stream_decode_sample(STREAM_FLOAT, 2, be)), bits);
    }
}

TEST(Codecs, IntegerFormatsRoundTripEveryCode)
{
    // Every 16-bit code decodes to a value that encodes back to the same
    // code (the decode constant is close enough to 1/32767), except -32768,
    // whose decoded value lies just beyond -1 and still saturates to itself.
    for (int v = -32768; v <= 32767; v++) {
        const float x = stream_decode_16bit(static_cast<int16_t>(v));
        EXPECT_EQ(stream_encode_16bit(x), v);
    }
    // The 8-bit decode is exact, so truncation in the encoder lands on the same code with nothing
    // lost.
    for (int u = 0; u < 256; u++) EXPECT_EQ(stream_encode_8bit(stream_decode_8bit(static_cast<uint8_t>(u))), u);
}

TEST(Codecs, UnknownFormatsEncodeNothingAndDecodeToZero)
{
    // Nonzero bytes ensure that a decoded 0.0 comes from the format being refused and not from the
    // data.
    unsigned char b[4] = {1, 2, 3, 4};
    for (int code : {0, 5, STREAM_MP3, STREAM_AAC, -56}) {
        EXPECT_EQ(stream_encode_sample(code, 0.5f, b), 0);
        EXPECT_EQ(stream_decode_sample(code, 1, b), 0.0f);
    }
}

}  // namespace
