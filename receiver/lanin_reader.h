// lanin~'s ring reader: the consumer side of the ring (rx_ring.h) that
// both playouts, plain and adaptive, play from. It keeps where playing
// stands (the frames taken out, and how far into the frame at the head),
// the start gate (playing waits until the threshold of frames has come
// since the stream began or was last lost, a count of its own or one
// worked out from a time at the length of the stream's frames) and what
// "print" and "info" tell of it. It follows the input's flushes and
// restarts, and lets the oldest frame go when RING_SAMPLES wait (an
// overflow).
//
// Everything here runs on the host's scheduler thread.
#pragma once

#include <cstdint>
#include <memory>

#include "rx_ring.h"

namespace lanaudio {

inline constexpr int FILL_HISTORY = 10;  // played blocks the average queue length spans
inline constexpr int DEFAULT_BUFFER_FRAMES = 3;
inline constexpr int DEFAULT_SAMPLE_RATE = 44100;  // until "dsp" tells the real one

class RxReader {
public:
    explicit RxReader(std::shared_ptr<RxRing> ring) : ring_(std::move(ring)) {}

    RxRing &ring() const { return *ring_; }

    // ---- following the input ----
    // Whether the input started a new stream since the last look.
    bool new_stream()
    {
        const uint32_t resets = ring_->resets();
        if (resets == resets_seen_) return false;
        resets_seen_ = resets;
        return true;
    }
    // The frames the input flushed go.
    void drop_flushed()
    {
        const uint32_t through = ring_->flush_through();
        if (rx_later(through, ring_->played())) drop_through(through);
    }
    // Whether frames wait that have not been taken out.
    bool holds_unplayed() const { return rx_later(ring_->committed(), ring_->played()); }
    // `waiting` samples make RING_SAMPLES: the oldest frames go.
    void overflow(uint32_t waiting);
    // Every frame up to `seq` goes.
    void drop_through(uint32_t seq)
    {
        const uint32_t before = ring_->played();
        ring_->drop_through(seq);
        if (ring_->played() != before) head_at_ = 0;
    }
    // The counts start over (a new stream, a reset); the threshold stays.
    void start_over();
    // The start gate counts from the frames received by now.
    void close_gate() { gate_base_ = ring_->received(); }
    void set_threshold(int frames, double ms)
    {
        buffer_frames_ = frames;
        latency_ms_ = ms;
    }
    void set_sample_rate(int rate) { sample_rate_ = rate; }

    // ---- playing ----
    // Takes the record at the head out (the caller has its front).
    void take(const FrameQueue::Record &r)
    {
        ring_->take(r);
        head_at_ = 0;
    }
    // Samples of the head frame already played (or decoded).
    int head_at() const { return head_at_; }
    void set_head_at(int samples) { head_at_ = samples; }
    void underflow() { underflows_++; }
    // The queue length, into the history "print" averages.
    void note_fill()
    {
        fill_history_[history_index_] = queue_size();
        history_index_ = (history_index_ + 1) % FILL_HISTORY;
    }
    // The position a block-by-block playout stands at in the stream.
    uint32_t block_position() const
    {
        FrameQueue::Record r;
        return ring_->played_samples() + (ring_->front(&r) ? static_cast<uint32_t>(head_at_) : 0);
    }
    // The samples that wait past position `at`.
    int32_t waiting_from(uint32_t at) const
    {
        const int32_t waiting = static_cast<int32_t>(ring_->committed_samples() - at);
        return waiting > 0 ? waiting : 0;
    }

    // ---- what is told ----
    int frames_received() const
    {
        const uint32_t received = ring_->received();
        const uint32_t lost = ring_->gate_base();
        return static_cast<int>(received - (rx_later(lost, gate_base_) ? lost : gate_base_));
    }
    // The start threshold in frames of the stream's length.
    int buffer_frames() const { return latency_ms_ > 0 ? frames_for(latency_ms_) : buffer_frames_; }
    // The frames of the stream's length that a time takes (rounded up, 1
    // at the least, at most those that may wait in the ring).
    int frames_for(double ms) const;
    // The length of the last frame stored, FRAME_SAMPLES before any.
    int frame_length() const
    {
        const int samples = ring_->frame_samples();
        return samples > 0 ? samples : FRAME_SAMPLES;
    }
    int sample_rate() const { return sample_rate_; }
    // The threshold in milliseconds.
    double target_ms() const;
    int queue_size() const { return static_cast<int>(ring_->committed() - ring_->played()); }
    int history_total() const;
    int underflows() const { return underflows_; }
    int overflows() const;
    // The tag of the frame at the head of the ring, or of the last one
    // taken out when the ring is empty.
    t_streamtag tag() const;

private:
    const std::shared_ptr<RxRing> ring_;
    int buffer_frames_ = DEFAULT_BUFFER_FRAMES;
    double latency_ms_ = 0;  // above 0: the threshold is this time, not buffer_frames_
    int sample_rate_ = DEFAULT_SAMPLE_RATE;
    int head_at_ = 0;
    int fill_history_[FILL_HISTORY] = {};
    int history_index_ = 0;
    int underflows_ = 0;
    int overflows_ = 0;  // frames let go here for want of room
    uint32_t overflow_base_ = 0;
    uint32_t gate_base_ = 0;  // `received` at the last reset here
    uint32_t resets_seen_ = 0;
};

}  // namespace lanaudio
