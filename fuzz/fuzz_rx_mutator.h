// A structure-aware mutator for the receiver targets' inputs (fuzz_input.h):
// half the time libFuzzer's own mutations, otherwise one that knows the
// layout, so that inputs get past the tag: a whole valid frame (a tag of a
// playable or other format, channels the object has or not, a length its
// bytes make, in either byte order, then its data as made bytes) put in
// between two operations, or one field of a tag already there set to a
// value that matters (a format code, a channel count at a limit, a
// framesize that makes a length, is one byte off or out of range, a count
// that continues, repeats or skips). Included by one source per target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "stream_format.h"

using namespace lanaudio;

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace fuzzin {

class MutatorRandom {
public:
    explicit MutatorRandom(unsigned seed) : x_(seed * 2654435761u + 1) {}
    uint32_t next()
    {
        x_ ^= x_ << 13;
        x_ ^= x_ >> 17;
        x_ ^= x_ << 5;
        return x_;
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }

private:
    uint32_t x_;
};

// The offset of each operation in an input, and of each send's payload.
struct RxLayout {
    std::vector<size_t> ops;                        // where each operation byte is
    std::vector<std::pair<size_t, size_t>> sends;   // carried payloads: offset, length
};

inline RxLayout rx_layout(const uint8_t *data, size_t size)
{
    RxLayout l;
    size_t at = 1;  // the configuration byte
    while (at < size && l.ops.size() < 8192) {
        l.ops.push_back(at);
        const uint8_t code = data[at++];
        switch (code & 15) {
        case RX_SEND:
        case RX_SEND_B:
            if (code & RX_MADE) {
                at += 3;
            } else {
                const size_t n = at + 1 < size ? (data[at] | (data[at + 1] << 8)) : 0;
                at += 2;
                if (at < size) l.sends.push_back({at, std::min(n, size - at)});
                at += n;
            }
            break;
        case RX_CUT:
        case RX_FAIL:
        case RX_PERFORM:
        case RX_RESET:
        case RX_BUFFER:
        case RX_DSP: at += 1; break;
        default: break;
        }
    }
    return l;
}

inline const int RX_FORMAT_CODES[] = {STREAM_FLOAT, STREAM_16BIT, STREAM_8BIT, STREAM_FLOAT,
                                      STREAM_16BIT, STREAM_8BIT,  STREAM_MP3,  STREAM_AAC,
                                      0,            2,            12,          -1};

// A tag with count and framesize in the byte order its first byte says.
inline void rx_put_tag(uint8_t *out, int8_t byteorder, int format, int channels, int32_t count,
                       int32_t framesize)
{
    t_streamtag t{};
    t.byteorder = byteorder;
    t.format = static_cast<int8_t>(format);
    t.channels = static_cast<int8_t>(channels);
    t.count = count;
    t.framesize = framesize;
    if (stream_needs_swap(byteorder)) {
        t.count = static_cast<int32_t>(stream_byteswap32(static_cast<uint32_t>(count)));
        t.framesize = static_cast<int32_t>(stream_byteswap32(static_cast<uint32_t>(framesize)));
    }
    memcpy(out, &t, sizeof t);
}

inline int32_t rx_pick_framesize(MutatorRandom &r, int format, int channels)
{
    const int samples = 1 << r.below(11);
    const int32_t exact = samples * (channels > 0 ? channels : 1) * stream_sample_bytes(format);
    switch (r.below(8)) {
    case 0: return exact + 1;
    case 1: return exact - 1;
    case 2: return 0;
    case 3: return static_cast<int32_t>(r.next());  // any
    case 4: return -static_cast<int32_t>(r.below(5)) - 1;
    default: return exact;
    }
}

inline int rx_pick_channels(MutatorRandom &r, int outlets)
{
    switch (r.below(8)) {
    case 0: return 0;
    case 1: return outlets + 1;
    case 2: return -1 - static_cast<int>(r.below(128));
    case 3: return outlets;
    default: return 1 + static_cast<int>(r.below(static_cast<uint32_t>(outlets)));
    }
}

inline size_t rx_insert_frame(uint8_t *data, size_t size, size_t max_size, MutatorRandom &r,
                              const RxLayout &l)
{
    const uint8_t config = size > 0 ? data[0] : 0;
    const bool udp = config & 1;
    const int outlets = RX_CHANNELS[(config >> 1) & 7];
    const int format = RX_FORMAT_CODES[r.below(sizeof RX_FORMAT_CODES / sizeof RX_FORMAT_CODES[0])];
    const int channels = rx_pick_channels(r, outlets);
    int32_t framesize = rx_pick_framesize(r, format, channels);
    const int8_t byteorder = r.below(4) == 0 ? 0 : 1;
    const int32_t count = static_cast<int32_t>(r.below(4) == 0 ? r.next() : r.below(40));
    uint8_t piece[64];  // the tag's send, three made sends, a frame played
    size_t n = 0;
    piece[n++] = RX_SEND;
    piece[n++] = 24;
    piece[n++] = 0;
    rx_put_tag(piece + n, byteorder, format, channels, count, framesize);
    n += 24;
    // Data as made bytes, in up to three sends (one datagram over UDP).
    int64_t left = framesize > 0 && framesize <= MAX_CHANNELS * FRAME_SAMPLES * 4 ? framesize : 0;
    if (udp && left > UDP_DATA_MAX) left = UDP_DATA_MAX;
    for (int k = 0; k < 3 && left > 0; k++) {
        int64_t take = left > 65535 ? 65535 : left;
        if (!udp && k < 2 && r.below(3) == 0 && take > 1) take = 1 + r.below(static_cast<uint32_t>(take - 1));
        piece[n++] = static_cast<uint8_t>(RX_SEND | RX_MADE);
        piece[n++] = static_cast<uint8_t>(take & 0xff);
        piece[n++] = static_cast<uint8_t>(take >> 8);
        piece[n++] = static_cast<uint8_t>(r.next());
        left -= take;
        if (udp) break;
    }
    if (r.below(2)) piece[n++] = RX_FRAME;
    if (size == 0) {
        if (max_size < 1) return 0;
        data[0] = static_cast<uint8_t>(r.next());
        size = 1;
    }
    if (size + n > max_size) return 0;
    size_t where = size;
    if (!l.ops.empty()) {
        const uint32_t i = r.below(static_cast<uint32_t>(l.ops.size() + 1));
        where = i < l.ops.size() ? l.ops[i] : size;
    }
    memmove(data + where + n, data + where, size - where);
    memcpy(data + where, piece, n);
    return size + n;
}

// One field of a tag already carried (the first 24 bytes of a send).
inline size_t rx_mutate_tag(uint8_t *data, size_t size, MutatorRandom &r, const RxLayout &l)
{
    std::vector<size_t> tags;
    for (const auto &s : l.sends)
        if (s.second >= 24) tags.push_back(s.first);
    if (tags.empty()) return 0;
    uint8_t *p = data + tags[r.below(static_cast<uint32_t>(tags.size()))];
    t_streamtag t;
    memcpy(&t, p, sizeof t);
    stream_tag_to_host(&t);
    const int outlets = RX_CHANNELS[(data[0] >> 1) & 7];
    switch (r.below(6)) {
    case 0: t.byteorder = static_cast<int8_t>(t.byteorder == 1 ? 0 : r.below(3) ? 1 : r.next()); break;
    case 1: t.format = static_cast<int8_t>(RX_FORMAT_CODES[r.below(sizeof RX_FORMAT_CODES / sizeof RX_FORMAT_CODES[0])]); break;
    case 2: t.channels = static_cast<int8_t>(rx_pick_channels(r, outlets)); break;
    case 3: t.framesize = rx_pick_framesize(r, t.format, t.channels); break;
    case 4: t.count = static_cast<int32_t>(static_cast<uint32_t>(t.count) + r.below(5) - 2); break;
    default:
        t.count = static_cast<int32_t>(r.below(2) ? r.below(3) : 0x7fffffffu - r.below(3));
        break;
    }
    rx_put_tag(p, t.byteorder, t.format, t.channels, t.count, t.framesize);
    return size;
}

}  // namespace fuzzin

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed)
{
    fuzzin::MutatorRandom r(seed);
    if (r.below(2) == 0) return LLVMFuzzerMutate(data, size, max_size);
    const fuzzin::RxLayout l = fuzzin::rx_layout(data, size);
    size_t n = r.below(3) == 0 ? fuzzin::rx_insert_frame(data, size, max_size, r, l)
                               : fuzzin::rx_mutate_tag(data, size, r, l);
    if (n == 0) n = LLVMFuzzerMutate(data, size, max_size);
    return n;
}
