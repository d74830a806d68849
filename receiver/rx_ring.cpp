/*
 * Moves the producer's counts as frames are stored or dropped and as streams restart, and has the
 * consumer let frames go by setting a flush mark instead of popping them itself. Sample totals
 * wrap, so what waits is judged by difference.
 */
#include "rx_ring.h"

#include <new>

namespace lanaudio {

std::shared_ptr<RxRing> RxRing::make()
{
    try {
        return std::make_shared<RxRing>();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void RxRing::flush(uint32_t through, uint32_t through_samples)
{
    // Not atomic: put() reads it back on the producer's side, while the consumer follows
    // flush_through_.
    flush_samples_ = through_samples;
    flush_through_.store(through, std::memory_order_release);
}

void RxRing::restart()
{
    flush(committed_.load(std::memory_order_relaxed), committed_samples_.load(std::memory_order_relaxed));
    lose();
    // Released last, so that a consumer that sees the new reset count also sees the flush mark and
    // gate base set before it.
    resets_.fetch_add(1, std::memory_order_release);
}

void RxRing::drop_stored()
{
    const uint32_t committed = committed_.load(std::memory_order_relaxed);
    // An equal mark means all stored frames are already asked to go, so a run of dropped frames
    // counts one overflow.
    if (flush_through_.load(std::memory_order_relaxed) != committed) {
        overflows_.fetch_add(1, std::memory_order_relaxed);
        flush(committed, committed_samples_.load(std::memory_order_relaxed));
    }
    received_.store(received_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

bool RxRing::put(unsigned char *record, RxRecord head)
{
    const uint32_t received = received_.load(std::memory_order_relaxed) + 1;
    const uint32_t through =
        committed_samples_.load(std::memory_order_relaxed) + static_cast<uint32_t>(head.samples);
    head.through = through;
    memcpy(record, &head, sizeof head);
    const uint32_t seq = committed_.load(std::memory_order_relaxed) + 1;
    // Filled before committed_ is released, so that a reader who acquires the new sequence number
    // finds its arrival.
    Arrival &when = arrivals_[seq % ARRIVALS];
    when.ns.store(head.arrival_ns, std::memory_order_release);
    when.through.store(through, std::memory_order_release);
    ring_.commit(seq);
    frame_samples_.store(head.samples, std::memory_order_relaxed);
    committed_samples_.store(through, std::memory_order_relaxed);
    committed_.store(seq, std::memory_order_release);
    received_.store(received, std::memory_order_release);
    // The consumer lets the oldest frame go once RING_SAMPLES wait. One
    // that does not run (DSP off) cannot: an eighth more, and all but
    // this frame go, so that the ring never fills.
    const uint32_t played = played_samples_shared_.load(std::memory_order_acquire);
    // Flushed frames count as gone even while a stopped consumer has yet to take them; otherwise
    // each further frame would count another overflow.
    const uint32_t oldest = rx_later(flush_samples_, played) ? flush_samples_ : played;
    if (through - oldest < static_cast<uint32_t>(RING_SAMPLES + RING_SAMPLES / 8)) return false;
    overflows_.fetch_add(1, std::memory_order_relaxed);
    // The mark stops one frame short: with seq 10, 256 samples and through 5000, it is 9 at 4744.
    flush(seq - 1, through - static_cast<uint32_t>(head.samples));
    return true;
}

void RxRing::forget_counts()
{
    for (std::atomic<uint32_t> *a : {&committed_, &received_, &flush_through_, &gate_base_, &resets_, &overflows_,
                                     &committed_samples_, &played_shared_, &played_samples_shared_})
        a->store(0, std::memory_order_relaxed);
    last_channels_.store(0, std::memory_order_relaxed);
    last_framesize_.store(0, std::memory_order_relaxed);
    frame_samples_.store(0, std::memory_order_relaxed);
    block_.store(0, std::memory_order_relaxed);
    for (Arrival &a : arrivals_) {
        a.ns.store(0, std::memory_order_relaxed);
        a.through.store(0, std::memory_order_relaxed);
    }
    flush_samples_ = 0;
    // These belong to the consumer and are not atomic, so neither side may be running here.
    played_ = played_samples_ = 0;
    shown_ = {};
}

}  // namespace lanaudio
