// The whole-block codecs for processors with AVX2 and FMA, picked at run
// time by stream_block.h: eight lanes at a time, eight channels by four or
// eight instants per tile, and the same bits as the per-sample codecs.
//
// The conversions are single-rounding forms of the double-precision
// definitions, exact by construction:
// - 16-bit encoding: fma(x, 32767, 1.5 * 2^23) rounds the exact product plus
//   an integer whose float neighbours are the integers, once, to nearest
//   even: its low mantissa bits are the rounded product. Below the clamp the
//   sum leaves that range only downward, where the bit patterns stay below
//   the offset's and the narrowing saturates them, as it does every product
//   above 32767.
// - 8-bit encoding: (x + 1) * 128 truncated is floor(x * 128) + 128, but the
//   definition's double sum rounds -2^-54 <= x < 0 up to 1 and so gives 128;
//   flooring x * 128 + 2^-47 (one fma) reproduces that, and moves no other
//   input across an integer.
// - 16-bit decoding: s * 3.05185e-05 in double, then to float, equals
//   fma(s, hi, s * lo) with hi + lo the constant split into two floats, for
//   every one of the 65536 codes (the tests check them all).
// - 8-bit decoding: u / 128 - 1 is exact in single precision.
#pragma once

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "stream_format.h"

namespace lanaudio {

#define STREAM_AVX2_TARGET __attribute__((target("avx2,fma")))
#define STREAM_AVX2_TILE __attribute__((target("avx2,fma"), always_inline)) inline

namespace stream_block_detail {

// Whether this processor runs the functions below; asked once.
inline bool avx2_usable()
{
    static const bool usable = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return usable;
}

inline constexpr float STREAM_16BIT_DECODE_HI = static_cast<float>(STREAM_16BIT_SCALE);
inline constexpr float STREAM_16BIT_DECODE_LO =
    static_cast<float>(STREAM_16BIT_SCALE - static_cast<double>(STREAM_16BIT_DECODE_HI));

// Eight samples of one channel as eight int32 wire values.
STREAM_AVX2_TARGET inline __m256i avx2_encode16(__m256 x)
{
    const __m256 offset = _mm256_set1_ps(12582912.0f);  // 1.5 * 2^23
    x = _mm256_and_ps(x, _mm256_cmp_ps(x, x, _CMP_ORD_Q));  // NaN gives +0
    x = _mm256_max_ps(x, _mm256_set1_ps(-1.00003052f));
    const __m256 t = _mm256_fmadd_ps(x, _mm256_set1_ps(32767.0f), offset);
    return _mm256_sub_epi32(_mm256_castps_si256(t), _mm256_castps_si256(offset));
}

// floor((x + 1) * 128) - 128 as the definition computes it, before the
// narrowing saturates it to -128 .. 127. min() passes a NaN on, and NaN
// and -inf convert to INT32_MIN: both end as byte 0.
STREAM_AVX2_TARGET inline __m256i avx2_encode8(__m256 x)
{
    x = _mm256_min_ps(_mm256_set1_ps(2.0f), x);
    const __m256 y = _mm256_fmadd_ps(x, _mm256_set1_ps(128.0f), _mm256_set1_ps(0x1p-47f));
    return _mm256_cvtps_epi32(_mm256_round_ps(y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
}

// Eight sign-extended 16-bit codes.
STREAM_AVX2_TARGET inline __m256 avx2_decode16(__m256i s32)
{
    const __m256 s = _mm256_cvtepi32_ps(s32);
    return _mm256_fmadd_ps(s, _mm256_set1_ps(STREAM_16BIT_DECODE_HI),
                           _mm256_mul_ps(s, _mm256_set1_ps(STREAM_16BIT_DECODE_LO)));
}

STREAM_AVX2_TARGET inline __m256 avx2_decode8(__m128i u8)
{
    const __m256 u = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(u8));
    return _mm256_fmadd_ps(u, _mm256_set1_ps(0.0078125f), _mm256_set1_ps(-1.0f));
}

// Eight channels' vectors, read once: the stores of a tile could alias the
// pointer array as far as the compiler knows, and reloading eight pointers
// per tile doubles its loads.
template <typename T>
struct Channels8 {
    T *c0, *c1, *c2, *c3, *c4, *c5, *c6, *c7;
    explicit Channels8(T *const *v)
        : c0(v[0]), c1(v[1]), c2(v[2]), c3(v[3]), c4(v[4]), c5(v[5]), c6(v[6]), c7(v[7])
    {
    }
};

// 64-bit quarters 0, 2, 1, 3 of v.
STREAM_AVX2_TARGET inline __m256 avx2_quads_in_order(__m256 v)
{
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0xD8));
}

// Eight bytes held in the low halves of eight 16-bit lanes.
STREAM_AVX2_TARGET inline __m256 avx2_decode8_words(__m128i u16)
{
    const __m256 u = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(u16));
    return _mm256_fmadd_ps(u, _mm256_set1_ps(0.0078125f), _mm256_set1_ps(-1.0f));
}

// Instants j .. j + 7 of the eight channels, v0 for the first.
STREAM_AVX2_TILE void avx2_store_channels(const Channels8<float> &out, int j, __m256 v0, __m256 v1,
                                          __m256 v2, __m256 v3, __m256 v4, __m256 v5, __m256 v6,
                                          __m256 v7)
{
    _mm256_storeu_ps(out.c0 + j, v0);
    _mm256_storeu_ps(out.c1 + j, v1);
    _mm256_storeu_ps(out.c2 + j, v2);
    _mm256_storeu_ps(out.c3 + j, v3);
    _mm256_storeu_ps(out.c4 + j, v4);
    _mm256_storeu_ps(out.c5 + j, v5);
    _mm256_storeu_ps(out.c6 + j, v6);
    _mm256_storeu_ps(out.c7 + j, v7);
}

// Transposes the 4x4 blocks in each 128-bit half of r0..r3.
STREAM_AVX2_TARGET inline void avx2_transpose4x4_halves(__m256 &r0, __m256 &r1, __m256 &r2,
                                                        __m256 &r3)
{
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);  // a0 b0 a1 b1
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);  // a2 b2 a3 b3
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);  // c0 d0 c1 d1
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);  // c2 d2 c3 d3
    // Blends instead of a second round of shuffles: they do not compete
    // for the shuffle unit.
    const __m256 x = _mm256_shuffle_ps(t0, t2, 0x4E);  // a1 b1 c0 d0
    const __m256 y = _mm256_shuffle_ps(t1, t3, 0x4E);  // a3 b3 c2 d2
    r0 = _mm256_blend_ps(t0, x, 0xCC);
    r1 = _mm256_blend_ps(x, t2, 0xCC);
    r2 = _mm256_blend_ps(t1, y, 0xCC);
    r3 = _mm256_blend_ps(y, t3, 0xCC);
}

STREAM_AVX2_TARGET inline __m256 avx2_load_halves(const float *lo, const float *hi)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

STREAM_AVX2_TARGET inline __m256i avx2_load_halves(const unsigned char *lo, const unsigned char *hi)
{
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(lo))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(hi)), 1);
}

STREAM_AVX2_TARGET inline void avx2_store_halves(unsigned char *lo, unsigned char *hi, __m256i v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lo), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(hi), _mm256_extracti128_si256(v, 1));
}

// Rows m and m + 4 from a and b, where a holds rows m and m + 4 of channels
// 0-3 in its halves and b those of channels 4-7: one lane permutation and
// two blends.
STREAM_AVX2_TARGET inline void avx2_cross_halves(__m256 &a, __m256 &b)
{
    const __m256 s = _mm256_permute2f128_ps(a, b, 0x21);
    a = _mm256_blend_ps(a, s, 0xF0);
    b = _mm256_blend_ps(s, b, 0xF0);
}

// The two 8-byte halves of v at lo and hi, which need no alignment.
STREAM_AVX2_TARGET inline void avx2_store_rows8(unsigned char *lo, unsigned char *hi, __m128i v)
{
    _mm_storel_epi64(reinterpret_cast<__m128i *>(lo), v);
    const auto high = static_cast<uint64_t>(_mm_extract_epi64(v, 1));
    memcpy(hi, &high, sizeof high);
}

// Floats, channels k0 .. k0 + 7: per four instants, channels k and k + 4 in
// the halves of one register, so that the in-half transposes leave whole
// rows of eight channels. A step is instants j .. j + 3 to `at`, rows
// `stride` bytes apart.
STREAM_AVX2_TILE void avx2_encode_float8_step(const Channels8<const float> &in, int j, size_t stride,
                                              unsigned char *at)
{
    __m256 r0 = avx2_load_halves(in.c0 + j, in.c4 + j);
    __m256 r1 = avx2_load_halves(in.c1 + j, in.c5 + j);
    __m256 r2 = avx2_load_halves(in.c2 + j, in.c6 + j);
    __m256 r3 = avx2_load_halves(in.c3 + j, in.c7 + j);
    avx2_transpose4x4_halves(r0, r1, r2, r3);
    _mm256_storeu_ps(reinterpret_cast<float *>(at), r0);
    _mm256_storeu_ps(reinterpret_cast<float *>(at + stride), r1);
    _mm256_storeu_ps(reinterpret_cast<float *>(at + 2 * stride), r2);
    _mm256_storeu_ps(reinterpret_cast<float *>(at + 3 * stride), r3);
}

STREAM_AVX2_TILE void avx2_encode_float8(const float *const *ins, int k0, int channels, int n,
                                         unsigned char *dst)
{
    const size_t stride = static_cast<size_t>(channels) * 4;
    const Channels8<const float> in(ins + k0);
    unsigned char *at = dst + static_cast<size_t>(k0) * 4;
    for (int j = 0; j < n; j += 4, at += 4 * stride) avx2_encode_float8_step(in, j, stride, at);
}

// 16-bit, channels k0 .. k0 + 7, eight instants at a time: each register
// pair packed to words holds two channels with instants 0-3 in the low half
// and 4-7 in the high one; three rounds of unpacking turn each half into
// one instant's eight channels. A step is instants j .. j + 7.
STREAM_AVX2_TILE void avx2_encode16_8_step(const Channels8<const float> &in, int j, size_t stride,
                                           unsigned char *at)
{
    auto enc = [j](const float *c) STREAM_AVX2_TARGET {
        return avx2_encode16(_mm256_loadu_ps(c + j));
    };
    const __m256i p01 = _mm256_packs_epi32(enc(in.c0), enc(in.c1));
    const __m256i p23 = _mm256_packs_epi32(enc(in.c2), enc(in.c3));
    const __m256i p45 = _mm256_packs_epi32(enc(in.c4), enc(in.c5));
    const __m256i p67 = _mm256_packs_epi32(enc(in.c6), enc(in.c7));
    const __m256i u0 = _mm256_unpacklo_epi16(p01, p23);
    const __m256i u1 = _mm256_unpackhi_epi16(p01, p23);
    const __m256i u2 = _mm256_unpacklo_epi16(p45, p67);
    const __m256i u3 = _mm256_unpackhi_epi16(p45, p67);
    const __m256i v0 = _mm256_unpacklo_epi16(u0, u1);  // channels 0-3, instants 0, 1
    const __m256i v1 = _mm256_unpackhi_epi16(u0, u1);  // channels 0-3, instants 2, 3
    const __m256i w0 = _mm256_unpacklo_epi16(u2, u3);  // channels 4-7, instants 0, 1
    const __m256i w1 = _mm256_unpackhi_epi16(u2, u3);
    avx2_store_halves(at, at + 4 * stride, _mm256_unpacklo_epi64(v0, w0));
    avx2_store_halves(at + stride, at + 5 * stride, _mm256_unpackhi_epi64(v0, w0));
    avx2_store_halves(at + 2 * stride, at + 6 * stride, _mm256_unpacklo_epi64(v1, w1));
    avx2_store_halves(at + 3 * stride, at + 7 * stride, _mm256_unpackhi_epi64(v1, w1));
}

STREAM_AVX2_TILE void avx2_encode16_8(const float *const *ins, int k0, int channels, int n,
                                           unsigned char *dst)
{
    const size_t stride = static_cast<size_t>(channels) * 2;
    const Channels8<const float> in(ins + k0);
    unsigned char *at = dst + static_cast<size_t>(k0) * 2;
    for (int j = 0; j < n; j += 8, at += 8 * stride) avx2_encode16_8_step(in, j, stride, at);
}

// 8-bit, channels k0 .. k0 + 7, eight instants at a time: packed to bytes,
// each half holds four channels by four instants, transposed by one byte
// shuffle; the sign flip turns floor - 128 into the unsigned byte.
STREAM_AVX2_TILE void avx2_encode8_8(const float *const *ins, int k0, int channels, int n,
                                           unsigned char *dst)
{
    const size_t stride = static_cast<size_t>(channels);
    const Channels8<const float> in(ins + k0);
    unsigned char *at = dst + k0;
    const __m256i transpose =
        _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                         0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
    for (int j = 0; j < n; j += 8, at += 8 * stride) {
        auto enc = [j](const float *c) STREAM_AVX2_TARGET {
            return avx2_encode8(_mm256_loadu_ps(c + j));
        };
        const __m256i p01 = _mm256_packs_epi32(enc(in.c0), enc(in.c1));
        const __m256i p23 = _mm256_packs_epi32(enc(in.c2), enc(in.c3));
        const __m256i p45 = _mm256_packs_epi32(enc(in.c4), enc(in.c5));
        const __m256i p67 = _mm256_packs_epi32(enc(in.c6), enc(in.c7));
        const __m256i q0 = _mm256_shuffle_epi8(_mm256_packs_epi16(p01, p23), transpose);
        const __m256i q1 = _mm256_shuffle_epi8(_mm256_packs_epi16(p45, p67), transpose);
        const __m256i r01 = _mm256_xor_si256(_mm256_unpacklo_epi32(q0, q1), flip);
        const __m256i r23 = _mm256_xor_si256(_mm256_unpackhi_epi32(q0, q1), flip);
        const __m128i lo01 = _mm256_castsi256_si128(r01), hi01 = _mm256_extracti128_si256(r01, 1);
        const __m128i lo23 = _mm256_castsi256_si128(r23), hi23 = _mm256_extracti128_si256(r23, 1);
        avx2_store_rows8(at, at + stride, lo01);
        avx2_store_rows8(at + 2 * stride, at + 3 * stride, lo23);
        avx2_store_rows8(at + 4 * stride, at + 5 * stride, hi01);
        avx2_store_rows8(at + 6 * stride, at + 7 * stride, hi23);
    }
}

// Floats, channels k0 .. k0 + 7, eight instants at a time: the halves of
// rows m and m + 4 exchanged, then in-half transposes.
STREAM_AVX2_TILE void avx2_decode_float8_step(const unsigned char *at, size_t stride, const Channels8<float> &out,
                                              int j)
{
    auto row = [&](size_t m) STREAM_AVX2_TARGET {
        return _mm256_loadu_ps(reinterpret_cast<const float *>(at + m * stride));
    };
    __m256 a0 = row(0), a1 = row(1), a2 = row(2), a3 = row(3);
    __m256 b0 = row(4), b1 = row(5), b2 = row(6), b3 = row(7);
    avx2_cross_halves(a0, b0);  // a0: rows 0 and 4 of channels 0-3; b0: of 4-7
    avx2_cross_halves(a1, b1);
    avx2_cross_halves(a2, b2);
    avx2_cross_halves(a3, b3);
    avx2_transpose4x4_halves(a0, a1, a2, a3);
    avx2_transpose4x4_halves(b0, b1, b2, b3);
    avx2_store_channels(out, j, a0, a1, a2, a3, b0, b1, b2, b3);
}

STREAM_AVX2_TILE void avx2_decode_float8(const unsigned char *src, int k0, int channels, int n,
                                           float *const *outs)
{
    const size_t stride = static_cast<size_t>(channels) * 4;
    const Channels8<float> out(outs + k0);
    const unsigned char *at = src + static_cast<size_t>(k0) * 4;
    for (int j = 0; j < n; j += 8, at += 8 * stride) avx2_decode_float8_step(at, stride, out, j);
}

// 16-bit, channels k0 .. k0 + 7, eight instants at a time: rows j + m and
// j + m + 4 in the halves of one register; multiply-adds split each 32-bit
// lane into its even and its odd channel, and after decoding, the in-half
// transposes leave eight instants of one channel. Multiply-adds instead of
// word unpacking keep the shuffle unit free for the transposes.
STREAM_AVX2_TILE void avx2_decode16_8_step(const unsigned char *at, size_t stride, const Channels8<float> &out,
                                           int j)
{
    // The word pairs multiplied by (1, 0) and (0, 1) and added: each word
    // sign-extended into its 32-bit lane.
    const __m256i even = _mm256_set1_epi32(1), odd = _mm256_set1_epi32(1 << 16);
    const __m256i y0 = avx2_load_halves(at, at + 4 * stride);
    const __m256i y1 = avx2_load_halves(at + stride, at + 5 * stride);
    const __m256i y2 = avx2_load_halves(at + 2 * stride, at + 6 * stride);
    const __m256i y3 = avx2_load_halves(at + 3 * stride, at + 7 * stride);
    __m256 e0 = avx2_decode16(_mm256_madd_epi16(y0, even));
    __m256 e1 = avx2_decode16(_mm256_madd_epi16(y1, even));
    __m256 e2 = avx2_decode16(_mm256_madd_epi16(y2, even));
    __m256 e3 = avx2_decode16(_mm256_madd_epi16(y3, even));
    __m256 o0 = avx2_decode16(_mm256_madd_epi16(y0, odd));
    __m256 o1 = avx2_decode16(_mm256_madd_epi16(y1, odd));
    __m256 o2 = avx2_decode16(_mm256_madd_epi16(y2, odd));
    __m256 o3 = avx2_decode16(_mm256_madd_epi16(y3, odd));
    avx2_transpose4x4_halves(e0, e1, e2, e3);
    avx2_transpose4x4_halves(o0, o1, o2, o3);
    avx2_store_channels(out, j, e0, o0, e1, o1, e2, o2, e3, o3);
}

STREAM_AVX2_TILE void avx2_decode16_8(const unsigned char *src, int k0, int channels, int n,
                                      float *const *outs)
{
    const size_t stride = static_cast<size_t>(channels) * 2;
    const Channels8<float> out(outs + k0);
    const unsigned char *at = src + static_cast<size_t>(k0) * 2;
    for (int j = 0; j < n; j += 8, at += 8 * stride) avx2_decode16_8_step(at, stride, out, j);
}

// 8-bit, channels k0 .. k0 + 7, eight instants at a time: three rounds of
// unpacking turn eight rows of eight bytes into two channels per register.
STREAM_AVX2_TILE void avx2_decode8_8(const unsigned char *src, int k0, int channels, int n,
                                           float *const *outs)
{
    const size_t stride = static_cast<size_t>(channels);
    const Channels8<float> out(outs + k0);
    const unsigned char *at = src + k0;
    auto row = [&](int m) STREAM_AVX2_TARGET {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(at + m * stride));
    };
    auto put = [&](float *lo, float *hi, __m128i pair) STREAM_AVX2_TARGET {
        _mm256_storeu_ps(lo, avx2_decode8(pair));
        _mm256_storeu_ps(hi, avx2_decode8(_mm_unpackhi_epi64(pair, pair)));
    };
    for (int j = 0; j < n; j += 8, at += 8 * stride) {
        const __m128i a0 = _mm_unpacklo_epi8(row(0), row(1));
        const __m128i a1 = _mm_unpacklo_epi8(row(2), row(3));
        const __m128i a2 = _mm_unpacklo_epi8(row(4), row(5));
        const __m128i a3 = _mm_unpacklo_epi8(row(6), row(7));
        const __m128i b0 = _mm_unpacklo_epi16(a0, a1);  // channels 0-3, instants 0-3
        const __m128i b1 = _mm_unpackhi_epi16(a0, a1);  // channels 4-7, instants 0-3
        const __m128i b2 = _mm_unpacklo_epi16(a2, a3);  // channels 0-3, instants 4-7
        const __m128i b3 = _mm_unpackhi_epi16(a2, a3);
        put(out.c0 + j, out.c1 + j, _mm_unpacklo_epi32(b0, b2));
        put(out.c2 + j, out.c3 + j, _mm_unpackhi_epi32(b0, b2));
        put(out.c4 + j, out.c5 + j, _mm_unpacklo_epi32(b1, b3));
        put(out.c6 + j, out.c7 + j, _mm_unpackhi_epi32(b1, b3));
    }
}

// ---- one and two channels: the frame is (nearly) the signal itself ----

// Channel 0 alone, eight instants at a time: contiguous on both sides.
template <int F>
STREAM_AVX2_TILE void avx2_encode_1(const float *in, int n, unsigned char *dst)
{
    for (int j = 0; j < n; j += 8) {
        const __m256 x = _mm256_loadu_ps(in + j);
        if constexpr (F == STREAM_FLOAT) {
            _mm256_storeu_ps(reinterpret_cast<float *>(dst + j * 4), x);
        } else {
            const __m256i e = F == STREAM_16BIT ? avx2_encode16(x) : avx2_encode8(x);
            const __m256i w = _mm256_packs_epi32(e, _mm256_setzero_si256());
            const __m128i v = _mm256_castsi256_si128(_mm256_permute4x64_epi64(w, 0x08));
            if constexpr (F == STREAM_16BIT) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j * 2), v);
            } else {
                const __m128i b =
                    _mm_xor_si128(_mm_packs_epi16(v, v), _mm_set1_epi8(static_cast<char>(0x80)));
                _mm_storel_epi64(reinterpret_cast<__m128i *>(dst + j), b);
            }
        }
    }
}

// Channels 0 and 1, eight instants at a time: their 32-bit values
// interleaved by one pair of unpacks, in instant order per half.
template <int F>
STREAM_AVX2_TILE void avx2_encode_2(const float *const *ins, int n, unsigned char *dst)
{
    const float *c0 = ins[0], *c1 = ins[1];
    for (int j = 0; j < n; j += 8) {
        const __m256 a = _mm256_loadu_ps(c0 + j), b = _mm256_loadu_ps(c1 + j);
        if constexpr (F == STREAM_FLOAT) {
            const __m256 lo = _mm256_unpacklo_ps(a, b);  // instants 0, 1 | 4, 5
            const __m256 hi = _mm256_unpackhi_ps(a, b);  // instants 2, 3 | 6, 7
            float *out = reinterpret_cast<float *>(dst + j * 8);
            _mm256_storeu_ps(out, _mm256_permute2f128_ps(lo, hi, 0x20));
            _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
        } else {
            const __m256i ea = F == STREAM_16BIT ? avx2_encode16(a) : avx2_encode8(a);
            const __m256i eb = F == STREAM_16BIT ? avx2_encode16(b) : avx2_encode8(b);
            // Words of instants 0-3 | 4-7, two channels each: in order.
            const __m256i w =
                _mm256_packs_epi32(_mm256_unpacklo_epi32(ea, eb), _mm256_unpackhi_epi32(ea, eb));
            if constexpr (F == STREAM_16BIT) {
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + j * 4), w);
            } else {
                const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packs_epi16(w, w), 0x08);
                const __m128i v = _mm_xor_si128(_mm256_castsi256_si128(bytes),
                                                _mm_set1_epi8(static_cast<char>(0x80)));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j * 2), v);
            }
        }
    }
}

template <int F>
STREAM_AVX2_TILE void avx2_decode_1(const unsigned char *src, int n, float *out)
{
    for (int j = 0; j < n; j += 8) {
        __m256 v;
        if constexpr (F == STREAM_FLOAT) {
            v = _mm256_loadu_ps(reinterpret_cast<const float *>(src + j * 4));
        } else if constexpr (F == STREAM_16BIT) {
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + j * 2));
            v = avx2_decode16(_mm256_cvtepi16_epi32(w));
        } else {
            v = avx2_decode8(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + j)));
        }
        _mm256_storeu_ps(out + j, v);
    }
}

// Channels 0 and 1, eight instants at a time: even and odd samples apart.
template <int F>
STREAM_AVX2_TILE void avx2_decode_2(const unsigned char *src, int n, float *const *outs)
{
    float *o0 = outs[0], *o1 = outs[1];
    for (int j = 0; j < n; j += 8) {
        __m256 a, b;
        if constexpr (F == STREAM_FLOAT) {
            const float *p = reinterpret_cast<const float *>(src + j * 8);
            const __m256 lo = _mm256_loadu_ps(p), hi = _mm256_loadu_ps(p + 8);
            // Instants 0, 1, 4, 5 | 2, 3, 6, 7: the quadword permutation
            // puts them in order.
            a = avx2_quads_in_order(_mm256_shuffle_ps(lo, hi, 0x88));
            b = avx2_quads_in_order(_mm256_shuffle_ps(lo, hi, 0xDD));
        } else if constexpr (F == STREAM_16BIT) {
            const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + j * 4));
            a = avx2_decode16(_mm256_madd_epi16(y, _mm256_set1_epi32(1)));
            b = avx2_decode16(_mm256_madd_epi16(y, _mm256_set1_epi32(1 << 16)));
        } else {
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + j * 2));
            const __m128i even = _mm_and_si128(y, _mm_set1_epi16(0xFF));
            const __m128i odd = _mm_srli_epi16(y, 8);
            a = avx2_decode8_words(even);
            b = avx2_decode8_words(odd);
        }
        _mm256_storeu_ps(o0 + j, a);
        _mm256_storeu_ps(o1 + j, b);
    }
}

}  // namespace stream_block_detail

}  // namespace lanaudio
