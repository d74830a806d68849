// Whole-block codecs: n instants of `channels` separate signal vectors to and
// from the interleaved frame layout, with the very results of the per-sample
// codecs of stream_format.h, bit for bit.
//
// With SSE2 (every x86-64) channels go in groups of four and instants in
// groups of four: four contiguous loads, one 4x4 transpose, and per instant
// one store of the group's samples, so nothing in the inner loop branches
// on the format or on the sample. The 16-bit rounding is the hardware's
// round-to-nearest-even conversion of the clamped double product, which
// equals stream_encode_16bit for every input (NaN is masked to 0 before the
// clamp). Where the processor has AVX2 and FMA (asked once at run time,
// since the plug-ins are built for every x86-64), blocks of a multiple of 8
// instants take the eight-lane tiles of stream_block_avx2.h instead.
// Elsewhere the per-sample codecs do the work.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "stream_format.h"







#if defined(__SSE2__)
#include <emmintrin.h>
#define STREAM_BLOCK_SSE2 1
#if defined(__x86_64__) && defined(__GNUC__)
#include "stream_block_avx2.h"
#define STREAM_BLOCK_AVX2 1
#endif
#endif

namespace lanaudio {

namespace stream_block_detail {

template <int F>
void encode_scalar(const float *const *ins, int channels, int first, int n, unsigned char *dst)
{
    constexpr int width = stream_sample_bytes(F);
    for (int k = 0; k < channels; k++) {
        const float *in = ins[k];
        unsigned char *out = dst + static_cast<size_t>(k) * width;
        for (int j = first; j < n; j++)
            stream_encode_sample(F, in[j], out + static_cast<size_t>(j) * channels * width);
    }
}

template <int F>
void decode_scalar(int8_t byteorder, const unsigned char *src, int channels, int first, int n,
                   float *const *outs)
{
    constexpr int width = stream_sample_bytes(F);
    for (int k = 0; k < channels; k++) {
        float *out = outs[k];
        const unsigned char *in = src + static_cast<size_t>(k) * width;
        for (int j = first; j < n; j++)
            out[j] = stream_decode_sample(F, byteorder, in + static_cast<size_t>(j) * channels * width);
    }
}

#if STREAM_BLOCK_SSE2

// Four samples of one channel into four 32-bit lanes of wire values (the
// integer formats as int32, to be narrowed when stored). The clamps are
// made on the float inputs, four at a time, at bounds that give the same
// results as clamping the products: every float at or below
// STREAM_16BIT_LOWEST encodes as -32768 (its own product, -32767.99997,
// rounds there), every float from 1 up as 32767, and in 8 bits everything
// up to -1 as 0 and everything from 255 / 128 - 1 up as 255. Only then are
// the samples widened for the double-precision product of the definition.
inline constexpr float STREAM_16BIT_LOWEST = -1.00003052f;

template <int F>
inline __m128i encode4(__m128 x)
{
    if constexpr (F == STREAM_FLOAT) {
        return _mm_castps_si128(x);
    } else {
        if constexpr (F == STREAM_16BIT) {
            x = _mm_and_ps(x, _mm_cmpord_ps(x, x));  // NaN gives +0
            x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(STREAM_16BIT_LOWEST)), _mm_set1_ps(1.0f));
        } else {
            // max gives its second operand for a NaN: -1, whose byte is 0.
            x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-1.0f)), _mm_set1_ps(0.9921875f));
        }
        auto one = [](__m128d v) {
            if constexpr (F == STREAM_16BIT)
                return _mm_cvtpd_epi32(_mm_mul_pd(v, _mm_set1_pd(32767.0)));  // ties to even
            else
                return _mm_cvttpd_epi32(  // toward zero
                    _mm_mul_pd(_mm_add_pd(v, _mm_set1_pd(1.0)), _mm_set1_pd(128.0)));
        };
        return _mm_unpacklo_epi64(one(_mm_cvtps_pd(x)), one(_mm_cvtps_pd(_mm_movehl_ps(x, x))));
    }
}

// Stores the first G lanes of v, narrowed to the format's width.
template <int F, int G>
inline void store_lanes(unsigned char *p, __m128i v)
{
    constexpr int bytes = G * stream_sample_bytes(F);
    if constexpr (F == STREAM_16BIT) v = _mm_packs_epi32(v, v);  // in range: exact
    if constexpr (F == STREAM_8BIT) v = _mm_packus_epi16(_mm_packs_epi32(v, v), v);
    if constexpr (bytes == 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    } else if constexpr (bytes == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(p), v);
    } else {
        const int32_t low = _mm_cvtsi128_si32(v);
        memcpy(p, &low, bytes);
    }
}

template <int F, int G>
inline __m128i load_lanes(const unsigned char *p)
{
    constexpr int bytes = G * stream_sample_bytes(F);
    if constexpr (bytes == 16) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    } else if constexpr (bytes == 8) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
    } else {
        int32_t low = 0;
        memcpy(&low, p, bytes);
        return _mm_cvtsi32_si128(low);
    }
}

inline __m128i swap16(__m128i v) { return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8)); }

inline __m128i swap32(__m128i v)
{
    v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
    return swap16(v);
}

// The wire values of up to four channels at one instant, as they were
// loaded, into four float samples.
template <int F, bool SWAP>
inline __m128 decode4(__m128i v)
{
    if constexpr (F == STREAM_FLOAT) {
        if constexpr (SWAP) v = swap32(v);
        return _mm_castsi128_ps(v);
    } else if constexpr (F == STREAM_16BIT) {
        if constexpr (SWAP) v = swap16(v);
        const __m128i s = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        const __m128d scale = _mm_set1_pd(STREAM_16BIT_SCALE);
        const __m128 lo = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(s), scale));
        const __m128 hi = _mm_cvtpd_ps(_mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(s, 8)), scale));
        return _mm_movelh_ps(lo, hi);
    } else {
        // u / 128 - 1 is exact in single precision for every byte, so the
        // double-precision definition gives the same bits.
        const __m128i zero = _mm_setzero_si128();
        const __m128i u = _mm_unpacklo_epi16(_mm_unpacklo_epi8(v, zero), zero);
        return _mm_sub_ps(_mm_mul_ps(_mm_cvtepi32_ps(u), _mm_set1_ps(0.0078125f)),
                          _mm_set1_ps(1.0f));
    }
}

// Channels k0 .. k0 + G - 1 of instants 0 .. n4 - 1 (n4 a multiple of 4).
// Written out lane by lane: small arrays and loops here would stay in
// memory at the default optimisation level.
template <int F, int G>
inline void encode_group(const float *const *ins, int k0, int channels, int n4, unsigned char *dst)
{
    constexpr int width = stream_sample_bytes(F);
    const size_t stride = static_cast<size_t>(channels) * width;
    const float *p0 = ins[k0];
    const float *p1 = G > 1 ? ins[k0 + 1] : p0;
    const float *p2 = G > 2 ? ins[k0 + 2] : p0;
    const float *p3 = G > 3 ? ins[k0 + 3] : p0;
    unsigned char *at = dst + static_cast<size_t>(k0) * width;
    for (int j = 0; j < n4; j += 4, at += 4 * stride) {
        __m128 r0 = _mm_castsi128_ps(encode4<F>(_mm_loadu_ps(p0 + j)));
        __m128 r1 = G > 1 ? _mm_castsi128_ps(encode4<F>(_mm_loadu_ps(p1 + j))) : _mm_setzero_ps();
        __m128 r2 = G > 2 ? _mm_castsi128_ps(encode4<F>(_mm_loadu_ps(p2 + j))) : _mm_setzero_ps();
        __m128 r3 = G > 3 ? _mm_castsi128_ps(encode4<F>(_mm_loadu_ps(p3 + j))) : _mm_setzero_ps();
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        store_lanes<F, G>(at, _mm_castps_si128(r0));
        store_lanes<F, G>(at + stride, _mm_castps_si128(r1));
        store_lanes<F, G>(at + 2 * stride, _mm_castps_si128(r2));
        store_lanes<F, G>(at + 3 * stride, _mm_castps_si128(r3));
    }
}

template <int F, bool SWAP, int G>
inline void decode_group(const unsigned char *src, int k0, int channels, int n4, float *const *outs)
{
    constexpr int width = stream_sample_bytes(F);
    const size_t stride = static_cast<size_t>(channels) * width;
    float *q0 = outs[k0];
    float *q1 = G > 1 ? outs[k0 + 1] : nullptr;
    float *q2 = G > 2 ? outs[k0 + 2] : nullptr;
    float *q3 = G > 3 ? outs[k0 + 3] : nullptr;
    const unsigned char *at = src + static_cast<size_t>(k0) * width;
    for (int j = 0; j < n4; j += 4, at += 4 * stride) {
        __m128 r0 = decode4<F, SWAP>(load_lanes<F, G>(at));
        __m128 r1 = decode4<F, SWAP>(load_lanes<F, G>(at + stride));
        __m128 r2 = decode4<F, SWAP>(load_lanes<F, G>(at + 2 * stride));
        __m128 r3 = decode4<F, SWAP>(load_lanes<F, G>(at + 3 * stride));
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        _mm_storeu_ps(q0 + j, r0);
        if constexpr (G > 1) _mm_storeu_ps(q1 + j, r1);
        if constexpr (G > 2) _mm_storeu_ps(q2 + j, r2);
        if constexpr (G > 3) _mm_storeu_ps(q3 + j, r3);
    }
}

// Channels k .. channels - 1 in groups of four, then two, then one.
template <int F>
void encode_groups(const float *const *ins, int k, int channels, int n4, unsigned char *dst)
{
    for (; k + 4 <= channels; k += 4) encode_group<F, 4>(ins, k, channels, n4, dst);
    if (channels - k >= 2) {
        encode_group<F, 2>(ins, k, channels, n4, dst);
        k += 2;
    }
    if (k < channels) encode_group<F, 1>(ins, k, channels, n4, dst);
}

template <int F, bool SWAP>
void decode_groups(const unsigned char *src, int k, int channels, int n4, float *const *outs)
{
    for (; k + 4 <= channels; k += 4) decode_group<F, SWAP, 4>(src, k, channels, n4, outs);
    if (channels - k >= 2) {
        decode_group<F, SWAP, 2>(src, k, channels, n4, outs);
        k += 2;
    }
    if (k < channels) decode_group<F, SWAP, 1>(src, k, channels, n4, outs);
}

template <int F>
void encode_block(const float *const *ins, int channels, int n, unsigned char *dst)
{
    const int n4 = n & ~3;
    encode_groups<F>(ins, 0, channels, n4, dst);
    if (n4 < n) encode_scalar<F>(ins, channels, n4, n, dst);
}

template <int F, bool SWAP>
void decode_block(int8_t byteorder, const unsigned char *src, int channels, int n,
                  float *const *outs)
{
    const int n4 = n & ~3;
    decode_groups<F, SWAP>(src, 0, channels, n4, outs);
    if (n4 < n) decode_scalar<F>(byteorder, src, channels, n4, n, outs);
}

#if STREAM_BLOCK_AVX2

// Groups of eight channels in eight lanes, the channels left over in the
// SSE2 groups; one and two channels have tiles of their own. n must be a
// multiple of 8.
template <int F>
STREAM_AVX2_TARGET void encode_block_avx2(const float *const *ins, int channels, int n,
                                          unsigned char *dst)
{
    if (channels == 1) return avx2_encode_1<F>(ins[0], n, dst);
    if (channels == 2) return avx2_encode_2<F>(ins, n, dst);
    int k = 0;
    for (; k + 8 <= channels; k += 8) {
        if constexpr (F == STREAM_FLOAT) avx2_encode_float8(ins, k, channels, n, dst);
        if constexpr (F == STREAM_16BIT) avx2_encode16_8(ins, k, channels, n, dst);
        if constexpr (F == STREAM_8BIT) avx2_encode8_8(ins, k, channels, n, dst);
    }
    encode_groups<F>(ins, k, channels, n, dst);
}

// Little-endian samples only (every stream this system writes).
template <int F>
STREAM_AVX2_TARGET void decode_block_avx2(const unsigned char *src, int channels, int n,
                                          float *const *outs)
{
    if (channels == 1) return avx2_decode_1<F>(src, n, outs[0]);
    if (channels == 2) return avx2_decode_2<F>(src, n, outs);
    int k = 0;
    for (; k + 8 <= channels; k += 8) {
        if constexpr (F == STREAM_FLOAT) avx2_decode_float8(src, k, channels, n, outs);
        if constexpr (F == STREAM_16BIT) avx2_decode16_8(src, k, channels, n, outs);
        if constexpr (F == STREAM_8BIT) avx2_decode8_8(src, k, channels, n, outs);
    }
    decode_groups<F, false>(src, k, channels, n, outs);
}

#endif  // STREAM_BLOCK_AVX2

#endif  // STREAM_BLOCK_SSE2

}  // namespace stream_block_detail

// Encodes instants 0 .. n - 1 of ins[0 .. channels - 1] in format into dst,
// interleaved: sample (j, k) at byte (j * channels + k) * width. A format
// no one encodes writes nothing.
template <int F>
inline void stream_encode_block(const float *const *ins, int channels, int n, unsigned char *dst)
{
    static_assert(F == STREAM_FLOAT || F == STREAM_16BIT || F == STREAM_8BIT);
#if STREAM_BLOCK_SSE2
    if constexpr (std::endian::native == std::endian::little) {
#if STREAM_BLOCK_AVX2
        if (n % 8 == 0 && stream_block_detail::avx2_usable()) {
            stream_block_detail::encode_block_avx2<F>(ins, channels, n, dst);
            return;
        }
#endif
        stream_block_detail::encode_block<F>(ins, channels, n, dst);
        return;
    }
#endif
    stream_block_detail::encode_scalar<F>(ins, channels, 0, n, dst);
}

inline void stream_encode_block(int format, const float *const *ins, int channels, int n,
                                unsigned char *dst)
{
    switch (format) {
    case STREAM_FLOAT: stream_encode_block<STREAM_FLOAT>(ins, channels, n, dst); break;
    case STREAM_16BIT: stream_encode_block<STREAM_16BIT>(ins, channels, n, dst); break;
    case STREAM_8BIT: stream_encode_block<STREAM_8BIT>(ins, channels, n, dst); break;
    default: break;
    }
}

// Decodes instants 0 .. n - 1 of an interleaved block of `channels`
// channels, laid out as above in format and byteorder, into
// outs[0 .. channels - 1].
template <int F>
inline void stream_decode_block(int8_t byteorder, const unsigned char *src, int channels, int n,
                                float *const *outs)
{
    static_assert(F == STREAM_FLOAT || F == STREAM_16BIT || F == STREAM_8BIT);
#if STREAM_BLOCK_SSE2
    if constexpr (std::endian::native == std::endian::little) {
        // 8-bit samples have no byte order.
        const bool swap = F != STREAM_8BIT && stream_needs_swap(byteorder);
#if STREAM_BLOCK_AVX2
        if (!swap && n % 8 == 0 && stream_block_detail::avx2_usable()) {
            stream_block_detail::decode_block_avx2<F>(src, channels, n, outs);
            return;
        }
#endif
        if (swap)
            stream_block_detail::decode_block<F, true>(byteorder, src, channels, n, outs);
        else
            stream_block_detail::decode_block<F, false>(byteorder, src, channels, n, outs);
        return;
    }
#endif
    stream_block_detail::decode_scalar<F>(byteorder, src, channels, 0, n, outs);
}

// False, writing nothing, for a format no one decodes.
inline bool stream_decode_block(int format, int8_t byteorder, const unsigned char *src,
                                int channels, int n, float *const *outs)
{
    switch (format) {
    case STREAM_FLOAT: stream_decode_block<STREAM_FLOAT>(byteorder, src, channels, n, outs); break;
    case STREAM_16BIT: stream_decode_block<STREAM_16BIT>(byteorder, src, channels, n, outs); break;
    case STREAM_8BIT: stream_decode_block<STREAM_8BIT>(byteorder, src, channels, n, outs); break;
    default: return false;
    }
    return true;
}

}  // namespace lanaudio
