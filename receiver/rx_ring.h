// lanin~'s ring: the frames one receiver's stream input has stored for the
// playout, and the counts both sides keep of them. The one place where the
// two threads meet.
//
// Threading contract. One producer, the receiver's network thread (the
// stream input, lanin_stream.h), and one consumer, the host's scheduler
// thread (the playout, lanin_playout.h, in the perform routine and in
// messages). Each count has one writer: the producer's are sequence numbers
// of frames (and their sample instants), the consumer's the last frame it
// took out; the other side only reads them, with acquire loads of what
// release stores published. Nothing blocks, locks or allocates on the
// consumer's side; the queues are allocated and freed on the producer's
// (FrameRing), and the scheduler sets the block size at "dsp".
//
// What the producer asks of the consumer, it asks through counts:
// - flush_through: frames up to it are to go (an overflow, a new stream);
// - resets: a new stream, the playout starts over;
// - gate_base: `received` when the stream was last lost, from which the
//   start gate counts frames again.
// The consumer lets the oldest frame go by itself once RING_SAMPLES wait;
// one that does not run (DSP off) cannot, so the producer flushes all but
// the newest frame once an eighth more wait, past what the consumer
// published as played (played_samples), and so the ring never fills.
//
// Life: made shared (make()); the receiver's network side and the playout
// each hold it, and whichever lets go last frees it, its memory included,
// on its own thread and never in the perform routine.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "frame_ring.h"
#include "stream_format.h"

namespace lanaudio {

// The most sample instants the ring lets wait: when a frame makes them
// this many, the oldest frame goes (RING_FRAMES frames of the longest
// length).
inline constexpr int RING_SAMPLES = RING_FRAMES * FRAME_SAMPLES;

// At the start of each frame's record in the ring.
struct RxRecord {
    t_streamtag tag;     // count and framesize in host order
    int32_t samples;     // sample instants per channel in the data
    uint32_t through;    // sample instants committed up to this frame's end (wraps)
    int64_t arrival_ns;  // steady clock, when the frame's last byte came in
};
static_assert(sizeof(RxRecord) % 8 == 0);

// Records of one length the ring is made to hold: RING_FRAMES frames, and
// at least RING_SAMPLES of their samples besides the one under way.
// capacity_for() adds room for the record being written and the wrap: what
// waits is at most RING_SAMPLES, in frames of this length. The playout
// takes the oldest out once RING_SAMPLES wait, as soon as it runs: an
// eighth more lets short frames come in a burst before it does.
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

class RxRing {
public:
    static std::shared_ptr<RxRing> make();
    RxRing() = default;
    RxRing(const RxRing &) = delete;
    RxRing &operator=(const RxRing &) = delete;

    // ---- the producer (the network thread) ----
    // Room for a record of `bytes` in a queue of `records` of them; null
    // when there is none (*why says what is short).
    unsigned char *reserve(size_t bytes, FrameRing::Short *why, size_t records)
    {
        return ring_.reserve(bytes, why, records);
    }
    void release_retired() { ring_.release_retired(); }
    // The end of a stream: what it made the ring hold is given back once
    // the consumer has played it out.
    void shrink() { ring_.shrink(); }
    bool holds_older() const { return ring_.holds_older(); }
    size_t budget() const { return ring_.budget(); }
    // The tag last taken, stored or not ("print" tells it).
    void show_tag(const t_streamtag &tag)
    {
        last_channels_.store(tag.channels, std::memory_order_relaxed);
        last_framesize_.store(tag.framesize, std::memory_order_relaxed);
    }
    // A frame stored into the record reserve() gave, `head` without its
    // `through`; true when what waits made the ring flush all but it (the
    // consumer is to be woken).
    bool put(unsigned char *record, RxRecord head);
    // A frame completed that has no room: everything the ring holds is to
    // go, as at an overflow. The consumer is to be woken.
    void drop_stored();
    // The stream is lost: the start gate counts frames again from here.
    void lose() { gate_base_.store(received_.load(std::memory_order_relaxed), std::memory_order_release); }
    // A new stream: every frame there is to go, and the playout starts over.
    void restart();
    // The consumer's block size: shorter frames are refused as they come.
    int block() const { return block_.load(std::memory_order_relaxed); }

    // ---- the consumer (the scheduler thread) ----
    void set_block(int n) { block_.store(n, std::memory_order_relaxed); }
    bool front(FrameQueue::Record *r) { return ring_.front(r); }
    // Takes the record at the head out (the caller has its front); the
    // other side learns of it at publish().
    void take(const FrameQueue::Record &r)
    {
        RxRecord head;
        memcpy(&head, r.data, sizeof head);
        ring_.pop();
        played_ = r.label;
        played_samples_ = head.through;
        shown_ = head.tag;
    }
    void publish()
    {
        played_samples_shared_.store(played_samples_, std::memory_order_release);
        played_shared_.store(played_, std::memory_order_release);
    }
    // Every frame up to `seq` goes, and is published.
    void drop_through(uint32_t seq)
    {
        FrameQueue::Record r;
        while (rx_later(seq, played_) && ring_.front(&r) && !rx_later(r.label, seq)) take(r);
        publish();
    }
    // The last frame taken out, the sample instants up to its end, and its
    // tag.
    uint32_t played() const { return played_; }
    uint32_t played_samples() const { return played_samples_; }
    const t_streamtag &last_taken() const { return shown_; }
    // The arrival of frame `seq` (its slot, which the producer may have
    // written again since: the reader checks committed() after reading).
    static constexpr uint32_t ARRIVALS = 64;
    void arrival(uint32_t seq, int64_t *ns, uint32_t *through) const
    {
        const Arrival &a = arrivals_[seq % ARRIVALS];
        *ns = a.ns.load(std::memory_order_acquire);
        *through = a.through.load(std::memory_order_acquire);
    }

    // ---- either side reads ----
    uint32_t committed() const { return committed_.load(std::memory_order_acquire); }
    uint32_t committed_relaxed() const { return committed_.load(std::memory_order_relaxed); }
    uint32_t committed_samples() const { return committed_samples_.load(std::memory_order_acquire); }
    uint32_t received() const { return received_.load(std::memory_order_acquire); }
    uint32_t flush_through() const { return flush_through_.load(std::memory_order_acquire); }
    uint32_t gate_base() const { return gate_base_.load(std::memory_order_acquire); }
    uint32_t resets() const { return resets_.load(std::memory_order_acquire); }
    uint32_t overflows() const { return overflows_.load(std::memory_order_relaxed); }
    int32_t frame_samples() const { return frame_samples_.load(std::memory_order_relaxed); }
    int32_t last_channels() const { return last_channels_.load(std::memory_order_relaxed); }
    int32_t last_framesize() const { return last_framesize_.load(std::memory_order_relaxed); }
    size_t bytes() const { return ring_.bytes(); }

    // A harness that reuses one ring for many streams (a fuzzer that lays
    // out and poisons its one queue): the queues themselves, and every
    // count back to 0 with the queues kept.
    FrameRing &queues() { return ring_; }
    void forget_counts();

private:
    void flush(uint32_t through, uint32_t through_samples);

    FrameRing ring_{RING_FRAMES, RING_BUDGET};
    // The producer's: the last frame put into the ring, frames completed
    // (in the ring or not), and the stream events the consumer follows.
    std::atomic<uint32_t> committed_{0};
    std::atomic<uint32_t> received_{0};
    std::atomic<uint32_t> flush_through_{0};
    std::atomic<uint32_t> gate_base_{0};
    std::atomic<uint32_t> resets_{0};
    std::atomic<uint32_t> overflows_{0};
    std::atomic<int32_t> last_channels_{0}, last_framesize_{0};
    std::atomic<uint32_t> committed_samples_{0};  // the last stored frame's `through`
    std::atomic<int32_t> frame_samples_{0};       // its length; 0 before any
    uint32_t flush_samples_ = 0;                  // `through` of the frame at flush_through
    // When the last ARRIVALS stored frames came, by their sequence number
    // (slot seq % ARRIVALS), written before `committed` says they are
    // there: the adaptive playout times the stream by them.
    struct Arrival {
        std::atomic<int64_t> ns{0};
        std::atomic<uint32_t> through{0};
    };
    Arrival arrivals_[ARRIVALS];
    // The scheduler's: its block size (0 before "dsp").
    std::atomic<int32_t> block_{0};
    // The consumer's: the last frame taken out and its `through`, kept
    // here and published for the producer at publish().
    uint32_t played_ = 0;
    uint32_t played_samples_ = 0;
    t_streamtag shown_{};
    std::atomic<uint32_t> played_shared_{0};
    std::atomic<uint32_t> played_samples_shared_{0};
};

}  // namespace lanaudio
