// lanin~'s stream input, without sockets and without the host: the state
// machine that reads the stream, a 24-byte tag then the frame's data,
// straight into a record of the ring, checks each tag, reports lost frames
// and hands complete frames to the playout with the time they arrived.
// The network thread (lanin_read.cpp) asks it where the next bytes go
// (want), receives them there and tells it what came (got); a fuzzer can
// do the same with bytes of its own. Its console lines go to a NewsQueue.
//
// What the input (producer) and the playout (consumer) share is RxShared:
// the ring, and counters each side writes on its own (the producer's are
// sequence numbers of frames, the consumer's the last frame it took out).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "frame_ring.h"
#include "news_queue.h"
#include "rate_limit.h"
#include "stream_format.h"

// The most sample instants the ring lets wait: when a frame makes them
// this many, the oldest frame goes (16 frames of the longest length).
inline constexpr int RING_SAMPLES = RING_FRAMES * FRAME_SAMPLES;

// At the start of each frame's record in the ring.
struct RxRecord {
    t_streamtag tag;     // count and framesize in host order
    int32_t samples;     // sample instants per channel in the data
    uint32_t through;    // sample instants committed up to this frame's end (wraps)
    int64_t arrival_ns;  // steady clock, when the frame's last byte came in
};
static_assert(sizeof(RxRecord) % 8 == 0);

// Records of one length the ring is made to hold: 16 frames, and at least
// RING_SAMPLES of their samples besides the one under way. capacity_for()
// adds room for the record being written and the wrap: what waits is at
// most RING_SAMPLES, in frames of this length. The playout takes the
// oldest out once RING_SAMPLES wait, as soon as it runs: an eighth more
// lets short frames come in a burst before it does.
constexpr size_t lanin_ring_records(int samples)
{
    size_t by_time = static_cast<size_t>(RING_SAMPLES / (samples > 0 ? samples : 1));
    if (by_time < static_cast<size_t>(RING_FRAMES)) by_time = static_cast<size_t>(RING_FRAMES);
    return by_time + by_time / 8;
}

// The bytes of the queue the ring makes for frames of `samples` sample
// instants and `data` bytes.
constexpr size_t lanin_ring_queue(int samples, size_t data)
{
    return FrameQueue::rounded_capacity(FrameQueue::capacity_for(lanin_ring_records(samples), sizeof(RxRecord) + data));
}

// What one receiver's ring may hold in all, whatever a peer sends and
// however long the playout stands still: twice the ring of the widest
// stream (32 channels of float in frames of 1024, 2.6 MB), so that a
// stream may change to any other while the ring it leaves still plays.
// A frame that would take the ring past it is dropped.
inline constexpr size_t RING_BUDGET = 2 * lanin_ring_queue(FRAME_SAMPLES, size_t{FRAME_SAMPLES} * MAX_CHANNELS * 4);

// The ring of any frame the input stores fits the budget alone: the
// biggest is that of frames of one sample instant (the most records).
constexpr bool lanin_every_ring_fits()
{
    for (int samples = 1; samples <= FRAME_SAMPLES; samples *= 2)
        if (lanin_ring_queue(samples, static_cast<size_t>(samples) * MAX_CHANNELS * 4) > RING_BUDGET)
            return false;
    return true;
}
static_assert(lanin_every_ring_fits());

// Whether frame (or sample) count a comes after b, across the wrap.
inline bool rx_later(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) > 0;
}

// The sample instants of the frame a record of the ring holds.
inline int32_t rx_record_samples(const FrameQueue::Record &r)
{
    int32_t samples;
    memcpy(&samples, r.data + offsetof(RxRecord, samples), sizeof samples);
    return samples;
}

// Kinds of the input's news.
enum RxNews : uint16_t {
    RX_POST,       // a console line
    RX_ERROR,      // an error line
    RX_CONNECTED,  // a client came: value 1, text its address (TCP)
    RX_CLOSED,     // the client went: value 0 (TCP)
    RX_KICKED,     // the input refused the client and dropped it (TCP)
};

// Kinds of console lines that a peer can cause, as the network thread's
// limiter (rate_limit.h) counts them; rx_line_gist() names each in the
// line that tells how many were held back.
enum RxLine : int {
    RXL_CHANNELS,     // too many channels
    RXL_BAD_CHANNELS,
    RXL_SIZE,         // a frame size that does not fit
    RXL_LENGTH,       // bytes that make no whole number of samples
    RXL_SHORT,        // frames shorter than the block
    RXL_MEMORY,
    RXL_LOST,         // counts that jump (two lines each)
    RXL_EOF,
    RXL_RECV,         // a receive error, and a reset
    RXL_INCOMPLETE,   // a datagram shorter than a tag
    RXL_FORMAT,       // a format that cannot be played
    RXL_AAC,
    RXL_KICKED,       // "kicked client!" after the input refused one
    RXL_NEW_CONNECTION,
    RXL_REFUSED,      // a client from a host not allowed
    RXL_WAITING,      // a waiting client closed
    RXL_BUDGET,       // a frame dropped: the ring would pass its budget
    RXL_DATAGRAM,     // a datagram that is not the whole data of its frame
    RXL_COUNT
};
static_assert(RXL_COUNT <= RateLimit::MAX_KINDS);
const char *rx_line_gist(int line);
// The level of the kind's lines (RX_POST or RX_ERROR), and so of its count.
uint16_t rx_line_level(int line);

struct RxShared {
    FrameRing ring{RING_FRAMES, RING_BUDGET};
    // Producer: the last frame put into the ring, frames completed (in the
    // ring or not), and the stream events the playout follows.
    std::atomic<uint32_t> committed{0};
    std::atomic<uint32_t> received{0};
    std::atomic<uint32_t> flush_through{0};  // frames up to here are to go (overflow, reset)
    std::atomic<uint32_t> gate_base{0};      // `received` when the stream was last lost
    std::atomic<uint32_t> resets{0};         // a new stream: the playout starts over
    std::atomic<uint32_t> overflows{0};
    std::atomic<int32_t> last_channels{0}, last_framesize{0};  // the last tag taken
    std::atomic<uint32_t> committed_samples{0};  // the last stored frame's `through`
    std::atomic<int32_t> frame_samples{0};       // its length; 0 before any
    // Consumer: the last frame taken out of the ring, and its `through`.
    std::atomic<uint32_t> played{0};
    std::atomic<uint32_t> played_samples{0};
    // The scheduler's block size (set at "dsp", 0 before): shorter frames
    // are refused as they come.
    std::atomic<int32_t> block{0};
    // When the last ARRIVALS stored frames came, by their sequence number
    // (slot seq % ARRIVALS), written before `committed` says they are
    // there: the adaptive playout times the stream by them. A slot the
    // producer may have written again since is not to be trusted (the
    // reader checks `committed` again after reading it).
    static constexpr uint32_t ARRIVALS = 64;
    struct Arrival {
        std::atomic<int64_t> ns{0};
        std::atomic<uint32_t> through{0};
    };
    Arrival arrivals[ARRIVALS];
};

class LaninStream {
public:
    // `notify` tells the scheduler thread that there is news (or a flush).
    LaninStream(bool tcp, int channels, RxShared *shared, NewsQueue *news, void (*notify)(void *),
                void *notify_arg);
    ~LaninStream();
    bool ok() const { return scratch_ != nullptr; }

    // A new TCP client (numbered `client`, on descriptor fd), which starts
    // the stream afresh; UDP: the bound socket.
    void start(uint32_t client, int fd);
    uint32_t client() const { return client_; }
    int channels() const { return channels_; }
    // Lines a peer can cause pass through `limit` (the network thread's,
    // which its own lines share), when one is given; without, every line
    // is said (a test of the input alone, a fuzzer).
    void set_limit(RateLimit *limit) { limit_ = limit; }
    // Whether a line of kind `line` may be said now; when it may, then
    // after saying it the caller calls told() with *held and *span.
    bool admit(int line, int64_t now_ms, uint32_t *held, int64_t *span);
    void told(int line, uint32_t held, int64_t span);
    // The counts of kinds quiet for a second, each in its line, and the
    // ring's queues the playout has left freed; whether any line is still
    // held or a queue still waits for the playout to leave it.
    bool flush_lines(int64_t now_ms);
    // The TCP client has gone: the ring gives back what its stream made
    // it hold once the playout has played it out.
    void end();
    bool holds_older() const { return shared_->ring.holds_older(); }
    // Where the next bytes go and how many may come; for UDP one whole
    // datagram, never more.
    unsigned char *want(size_t *len);
    enum class Next { more, drop, kick };
    // After a receive into want()'s room: n bytes came, or the end of the
    // stream (0), or an error (-1 with err). `drop`: the TCP connection is
    // over; `kick`: the input refuses it (the caller kicks the client).
    Next got(ssize_t n, int err, int64_t now_ns);

private:
    Next tcp_tag(ssize_t n, int err);
    Next tcp_data(ssize_t n, int err, int64_t now_ns);
    void udp_tag(ssize_t n, int err);
    void udp_data(ssize_t n, int err, int64_t now_ns);
    void udp_short(ssize_t n);
    void report_loss();
    void udp_failed(const char *context, int err);
    Next failed(const char *context, int err);
    Next eof();
    bool acceptable(const t_streamtag &tag);
    bool decodable(const t_streamtag &tag);
    void show_tag();  // what "print" tells of the frame being received
    void begin_frame();
    bool refuse(int samples);  // whether a frame of this length is thrown away
    void complete(int64_t now_ns);
    void lose_stream();     // the start gate closes: frames count again from 0
    void restart_stream(bool tell = true);  // the ring starts over
    // A line of limiter kind `line` (-1: never held back).
    void say(int line, uint16_t kind, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

    const bool tcp_;
    const int channels_;
    RxShared *const shared_;
    NewsQueue *const news_;
    void (*const notify_)(void *);
    void *const notify_arg_;
    uint32_t client_ = 0;
    int fd_ = -1;
    RateLimit *limit_ = nullptr;
    int64_t now_ms_ = 0;  // of the last got()

    t_streamtag tag_{};
    int tag_fill_ = 0;
    int32_t bytes_left_ = 0;
    uint32_t expected_count_ = 0;
    // The frame under way: its record (null while it is thrown away for
    // want of room), the data's size there, and the record's whole size.
    unsigned char *record_ = nullptr;
    int32_t data_bytes_ = 0;
    bool short_of_memory_ = false;
    // The frame under way: its length, and whether it is read only to be
    // thrown away (its length will not do).
    int32_t samples_ = 0;
    bool discarding_ = false;
    // Refusals told since the last stored frame: a byte count that makes
    // no length, and the length and block of the last "too short".
    bool told_size_ = false;
    int told_short_samples_ = 0, told_short_block_ = 0;
    uint32_t flush_samples_ = 0;  // `through` of the frame at flush_through
    unsigned char *scratch_ = nullptr;  // where a frame without room goes
};

// The sample instants per channel a frame of this tag holds: worked out
// from its bytes for the formats that play (0 when they make no length),
// FRAME_SAMPLES for frames without channels and for other formats.
int lanin_frame_samples(const t_streamtag &tag);
// The data bytes of a frame's record: its own for a frame of a known
// length, else at least a whole frame of the tag's channels, so that a
// short one plays zeros after its bytes.
int32_t lanin_record_data(const t_streamtag &tag);
// Whether a tag (in host order) fits an object of `channels` channels: the
// input refuses any other. One that proves a sender besides: a format that
// plays, and a whole frame of at least one channel.
bool lanin_tag_fits(const t_streamtag &tag, int channels);
bool lanin_tag_proves_sender(const t_streamtag &tag, int channels);

