// The stream that travels from lanout~ to lanin~: a 24-byte tag before every
// frame of FRAME_SAMPLES interleaved samples per channel, and the three sample
// codecs. Everything here is inline: the codecs run once per sample inside
// the perform routines and must compile down to straight-line code.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lanaudio {

inline constexpr int FRAME_SAMPLES = 1024;  // the longest frame, and a default sender's
inline constexpr int MAX_CHANNELS = 32;
inline constexpr int RING_FRAMES = 16;
// The most data one UDP datagram carries over IPv4.
inline constexpr int UDP_DATA_MAX = 65507;

inline constexpr int STREAM_FLOAT = 1;
inline constexpr int STREAM_8BIT = 10;
inline constexpr int STREAM_16BIT = 11;
inline constexpr int STREAM_MP3 = 30;
inline constexpr int STREAM_AAC = 31;

// The one byte order this system writes; any other byteorder value means the
// multi-byte fields and samples are big-endian.
inline constexpr int8_t STREAM_LITTLE_ENDIAN = 1;

struct t_streamtag {
    int8_t byteorder;
    int8_t format;
    int8_t reserved_a[2];
    int32_t count;
    int8_t channels;
    int8_t reserved_b[3];
    int32_t framesize;
    int8_t reserved_c[8];
};

static_assert(sizeof(t_streamtag) == 24);
static_assert(offsetof(t_streamtag, byteorder) == 0);
static_assert(offsetof(t_streamtag, format) == 1);
static_assert(offsetof(t_streamtag, count) == 4);
static_assert(offsetof(t_streamtag, channels) == 8);
static_assert(offsetof(t_streamtag, framesize) == 12);
static_assert(offsetof(t_streamtag, reserved_c) == 16);

// 4 for floats, 2 for 16-bit, 1 for every other code (unknown ones included).
constexpr int stream_sample_bytes(int format)
{
    return format == STREAM_FLOAT ? 4 : format == STREAM_16BIT ? 2 : 1;
}

// A frame holds a power of two of sample instants per channel, 1 to
// FRAME_SAMPLES; the tag does not say which, its framesize does.
constexpr bool stream_frame_length_ok(int samples)
{
    return samples >= 1 && samples <= FRAME_SAMPLES && (samples & (samples - 1)) == 0;
}

// The frame length that `framesize` bytes of `channels` channels in
// `format` make, or 0 when they make none (a frame without channels has
// no length either).
constexpr int stream_frame_length(int32_t framesize, int channels, int format)
{
    const int32_t per_instant = static_cast<int32_t>(channels) * stream_sample_bytes(format);
    if (channels <= 0 || framesize <= 0 || framesize % per_instant != 0) return 0;
    const int32_t samples = framesize / per_instant;
    return samples <= FRAME_SAMPLES && stream_frame_length_ok(static_cast<int>(samples))
               ? static_cast<int>(samples)
               : 0;
}
static_assert(stream_frame_length(1024 * 32 * 4, 32, STREAM_FLOAT) == 1024);
static_assert(stream_frame_length(64 * 3 * 2, 3, STREAM_16BIT) == 64);
static_assert(stream_frame_length(1000, 1, STREAM_8BIT) == 0);

constexpr uint32_t stream_byteswap32(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

constexpr uint16_t stream_byteswap16(uint16_t v)
{
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

// Whether values described by this byteorder field differ from the host's.
constexpr bool stream_needs_swap(int8_t byteorder)
{
    const bool wire_little = byteorder == STREAM_LITTLE_ENDIAN;
    return wire_little != (std::endian::native == std::endian::little);
}

// Once all 24 bytes of a tag are in: bring count and framesize into host
// order. The one-byte fields are never converted.
inline void stream_tag_to_host(t_streamtag *tag)
{
    if (stream_needs_swap(tag->byteorder)) {
        tag->count = static_cast<int32_t>(stream_byteswap32(static_cast<uint32_t>(tag->count)));
        tag->framesize =
            static_cast<int32_t>(stream_byteswap32(static_cast<uint32_t>(tag->framesize)));
    }
}

// The sender's side: count and framesize as they travel (little-endian).
inline void stream_tag_set_sizes(t_streamtag *tag, int32_t count, int32_t framesize)
{
    if constexpr (std::endian::native == std::endian::little) {
        tag->count = count;
        tag->framesize = framesize;
    } else {
        tag->count = static_cast<int32_t>(stream_byteswap32(static_cast<uint32_t>(count)));
        tag->framesize = static_cast<int32_t>(stream_byteswap32(static_cast<uint32_t>(framesize)));
    }
}

// ---- encoding: one 32-bit float sample into its wire value ----

inline uint32_t stream_encode_float(float x)
{
    return std::bit_cast<uint32_t>(x);
}

// Rounds to the nearest integer with ties to even, without a library call:
// adding and removing 1.5 * 2^52 leaves the FPU's round-to-nearest result
// for any |v| below 2^51.
inline double stream_round_even(double v)
{
    constexpr double magic = 6755399441055744.0;
    return (v + magic) - magic;
}

// x * 32767 rounded half to even and saturated to the 16-bit range, so that
// full scale and overdrive clip instead of wrapping; NaN gives 0.
inline int16_t stream_encode_16bit(float x)
{
    double v = static_cast<double>(x) * 32767.0;
    v = (v == v) ? v : 0.0;
    v = v < -32768.0 ? -32768.0 : v;
    v = v > 32767.0 ? 32767.0 : v;
    return static_cast<int16_t>(static_cast<int32_t>(stream_round_even(v)));
}

// (x + 1) * 128 truncated toward zero and saturated to 0..255; NaN gives 0.
inline uint8_t stream_encode_8bit(float x)
{
    double v = (static_cast<double>(x) + 1.0) * 128.0;
    v = (v == v) ? v : 0.0;
    v = v < 0.0 ? 0.0 : v;
    v = v > 255.0 ? 255.0 : v;
    return static_cast<uint8_t>(static_cast<int32_t>(v));
}

// Writes the 4, 2 or 1 little-endian bytes of x in the given format and
// returns how many were written (0 for a format no one encodes).
inline int stream_encode_sample(int format, float x, unsigned char *out)
{
    switch (format) {
    case STREAM_FLOAT: {
        const uint32_t v = stream_encode_float(x);
        out[0] = static_cast<unsigned char>(v);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v >> 16);
        out[3] = static_cast<unsigned char>(v >> 24);
        return 4;
    }
    case STREAM_16BIT: {
        const auto v = static_cast<uint16_t>(stream_encode_16bit(x));
        out[0] = static_cast<unsigned char>(v);
        out[1] = static_cast<unsigned char>(v >> 8);
        return 2;
    }
    case STREAM_8BIT:
        out[0] = stream_encode_8bit(x);
        return 1;
    default:
        return 0;
    }
}

// ---- decoding: wire bytes back into a 32-bit float sample ----

inline constexpr double STREAM_16BIT_SCALE = 3.05185e-05;  // close to, not exactly, 1/32767

inline float stream_decode_16bit(int16_t s)
{
    return static_cast<float>(static_cast<double>(s) * STREAM_16BIT_SCALE);
}

inline float stream_decode_8bit(uint8_t u)
{
    return static_cast<float>(static_cast<double>(u) * 0.0078125 - 1.0);
}

inline float stream_decode_sample(int format, int8_t byteorder, const unsigned char *in)
{
    const bool little = byteorder == STREAM_LITTLE_ENDIAN;
    switch (format) {
    case STREAM_FLOAT: {
        const uint32_t v = little ? (uint32_t{in[0]} | uint32_t{in[1]} << 8 |
                                     uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24)
                                  : (uint32_t{in[3]} | uint32_t{in[2]} << 8 |
                                     uint32_t{in[1]} << 16 | uint32_t{in[0]} << 24);
        return std::bit_cast<float>(v);
    }
    case STREAM_16BIT: {
        const auto v = little ? static_cast<uint16_t>(in[0] | in[1] << 8)
                              : static_cast<uint16_t>(in[1] | in[0] << 8);
        return stream_decode_16bit(static_cast<int16_t>(v));
    }
    case STREAM_8BIT:
        return stream_decode_8bit(in[0]);
    default:
        return 0.0f;
    }
}

}  // namespace lanaudio
