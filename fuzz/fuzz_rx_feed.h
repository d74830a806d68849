// What the two receiver targets (fuzz_lanin, fuzz_stream) share: the
// network thread's side of their harnesses, which hands an input's bytes
// to a LaninStream as that thread would (TCP bytes as receives of what
// want() asks for, cut shorter as the input says; UDP datagrams whole,
// one longer than want()'s room filling it and failing with EMSGSIZE, as
// a receive with MSG_TRUNC reports it), with ends of stream, failed
// receives, kicks and new clients in between; the operations of the
// input's layout that drive it; the check of a record the input stored,
// and of the news it told.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "lanin_stream.h"

using namespace lanaudio;

namespace fuzzin {

using RxFail = void (*)(const char *what, const std::string &detail);

inline constexpr int RX_CLIENT_FD = 7;  // only named in console lines
inline constexpr size_t RX_NEWS_BYTES = 16384;  // as the network thread's

inline bool rx_playable(int format)
{
    return format == STREAM_FLOAT || format == STREAM_16BIT || format == STREAM_8BIT;
}

inline void rx_count_notify(void *arg)
{
    ++*static_cast<unsigned *>(arg);
}

// What one receive put where: n bytes of the input (which outlives the
// run) copied to `at`.
struct RxWrite {
    const unsigned char *at;
    const uint8_t *from;
    size_t n;
};

// The network thread's side of harness H, which has
//   unsigned char *want(size_t *len): the input's room, checked;
//   void note_write(const unsigned char *at, const uint8_t *from, size_t n);
//   bool in_input(const unsigned char *at): whether `at` is inside the
//     input itself (where a tag goes), not a frame's room;
//   void drop_frame(const unsigned char *at, size_t n): a datagram of n
//     bytes at `at` dropped the frame under way;
//   void got(ssize_t n, int err): hands a receive's result to the input;
//   void new_stream(uint32_t client): the input starts on a new client.
template <class H>
class RxFeeder {
public:
    // At most `made_most` bytes made from seeds per input; past
    // `cut_receives_most` cut receives, a receive takes what there is.
    RxFeeder(bool udp, size_t made_most, int cut_receives_most)
        : udp_(udp), made_most_(made_most), cut_receives_most_(cut_receives_most)
    {
    }

    // TCP: bytes that came on the connection, taken in receives.
    void stream_bytes(const uint8_t *bytes, size_t n)
    {
        while (n > 0 && connected_) {
            size_t len = 0;
            unsigned char *at = self().want(&len);
            size_t take = len < n ? len : n;
            if (cut_ > 0 && take > cut_ && receives_ < cut_receives_most_) take = cut_;
            receives_++;
            memcpy(at, bytes, take);
            self().note_write(at, bytes, take);
            self().got(static_cast<ssize_t>(take), 0);
            bytes += take;
            n -= take;
        }
    }

    // UDP: one datagram; one longer than asked for fills the room and is
    // refused.
    void datagram(const uint8_t *bytes, size_t n)
    {
        size_t len = 0;
        unsigned char *at = self().want(&len);
        if (n > len) {
            memcpy(at, bytes, len);
            self().got(-1, EMSGSIZE);
            return;
        }
        if (n > 0) memcpy(at, bytes, n);
        // A frame's data is one whole datagram: a shorter one drops the
        // frame (and may be taken as the next tag).
        if (n > 0 && n < len && !self().in_input(at))
            self().drop_frame(at, n);
        else
            self().note_write(at, bytes, n);
        self().got(static_cast<ssize_t>(n), 0);
    }

    void end_of_stream()
    {
        if (udp_ || connected_) self().got(0, 0);
    }
    void failed_receive(int err)
    {
        if (udp_ || connected_) self().got(-1, err);
    }
    void set_cut(size_t cut) { cut_ = cut; }

    // Bytes made from a seed; none once an input has made its most.
    const uint8_t *make(uint8_t seed, size_t *n)
    {
        if (made_bytes_ + *n > made_most_) *n = 0;
        made_bytes_ += *n;
        return rx_made_bytes(seed);
    }

    // The owner kicks the client: the thread closes it, the input is not told.
    void kick()
    {
        if (!udp_) connected_ = false;
    }
    // The first client (TCP) or the socket's stream (UDP), then a new
    // client replacing the old one.
    void first_stream()
    {
        self().new_stream(udp_ ? 0 : ++client_);
        connected_ = !udp_;
    }
    void new_client()
    {
        if (udp_) return;
        self().new_stream(++client_);
        connected_ = true;
    }

protected:
    const bool udp_;
    bool connected_ = false;

private:
    H &self() { return static_cast<H &>(*this); }

    const size_t made_most_;
    const int cut_receives_most_;
    uint32_t client_ = 0;
    size_t cut_ = 0;
    int receives_ = 0;
    size_t made_bytes_ = 0;
};

// The network thread's operations of the input's layout on harness h
// (an RxFeeder that also has dsp(n)); false for an operation of the
// scheduler's side, which the target runs itself.
template <class H>
bool rx_feed(H &h, Reader &in, uint8_t code, bool udp)
{
    switch (code & 15) {
    case RX_SEND:
    case RX_SEND_B: {
        size_t n = 0;
        const uint8_t *bytes = nullptr;
        if (code & RX_MADE) {
            n = in.u16();
            bytes = h.make(in.byte(), &n);
        } else {
            bytes = in.take(in.u16(), &n);
        }
        if (udp)
            h.datagram(bytes, n > UDP_DATA_MAX ? UDP_DATA_MAX : n);
        else
            h.stream_bytes(bytes, n);
        return true;
    }
    case RX_CUT: h.set_cut(in.byte()); return true;
    case RX_FAIL: h.failed_receive(RX_ERRNOS[in.byte() % RX_ERRNO_COUNT]); return true;
    case RX_KICK: h.kick(); return true;
    case RX_DSP: h.dsp(RX_BLOCK_SIZES[in.byte() % 13]); return true;
    case RX_EOF: h.end_of_stream(); return true;
    case RX_NEW_CLIENT: h.new_client(); return true;
    case RX_ABORT:
        if (!udp) h.failed_receive(ECONNRESET);
        return true;
    default: return false;
    }
}

// A record the input stored for an object of `channels` channels: its tag
// has channels the object has, data, and a format the playouts decode;
// its length is what its bytes make (FRAME_SAMPLES without channels); it
// holds exactly the frame's bytes that `writes` put there, unchanged, and
// zeros after them to its end, which is where the decoder stops reading.
// Its header, for the target's own checks.
inline RxRecord rx_check_record(const FrameQueue::Record &r, int channels, const RxWrite *writes, size_t count,
                                RxFail fail)
{
    if (r.size < sizeof(RxRecord)) fail("a record shorter than its header", "");
    RxRecord head;
    memcpy(&head, r.data, sizeof head);
    const t_streamtag &t = head.tag;
    if (t.channels < 0 || t.channels > channels)
        fail("a frame in the ring has channels the object cannot play", std::to_string(t.channels));
    if (t.framesize <= 0) fail("a frame without data was stored", "");
    if (!rx_playable(t.format)) fail("a frame no playout decodes was stored", std::to_string(t.format));
    const bool sized = t.channels > 0;
    if (sized) {
        if (!stream_frame_length_ok(head.samples) ||
            static_cast<int64_t>(head.samples) * t.channels * stream_sample_bytes(t.format) != t.framesize)
            fail("a frame's length is not what its bytes make", std::to_string(head.samples));
    } else if (head.samples != FRAME_SAMPLES) {
        fail("a frame of another length", std::to_string(head.samples));
    }
    const unsigned char *data = r.data + sizeof(RxRecord);
    const size_t room = r.size - sizeof(RxRecord);
    if (sized && room != static_cast<size_t>(t.framesize)) fail("a record longer than its frame", "");
    const size_t decoded = static_cast<size_t>(head.samples) * static_cast<size_t>(stream_sample_bytes(t.format)) *
                           static_cast<size_t>(t.channels);
    if (room < static_cast<size_t>(t.framesize)) fail("a record shorter than its frame", "");
    if (room < decoded) fail("the decoder would read past the record", "");
    size_t total = 0;
    for (size_t i = 0; i < count; i++) {
        const RxWrite &w = writes[i];
        if (w.at < data || w.at + w.n > data + t.framesize) fail("frame bytes received outside their record", "");
        if (memcmp(w.at, w.from, w.n) != 0) fail("frame bytes changed in the ring", "");
        total += w.n;
    }
    if (total != static_cast<size_t>(t.framesize))
        fail("a record holds other than its frame's bytes", std::to_string(total) + " of " + std::to_string(t.framesize));
    for (size_t i = static_cast<size_t>(t.framesize); i < room; i++)
        if (data[i] != 0) fail("a short frame does not end in zeros", "");
    return head;
}

// Every piece of news a NUL-terminated line of a known kind; the input
// never tells of a client coming (the network thread does).
inline void rx_take_news(NewsQueue &news, RxFail fail)
{
    NewsItem n;
    while (news.front(&n)) {
        if (n.kind > RX_KICKED) fail("news of an unknown kind", std::to_string(n.kind));
        if (!n.text || strnlen(n.text, NewsQueue::TEXT_MAX) >= NewsQueue::TEXT_MAX)
            fail("a console line without its end", "");
        if (n.kind == RX_CONNECTED) fail("the input told of a client coming", "");
        news.pop();
    }
    news.take_dropped();
}

}  // namespace fuzzin
