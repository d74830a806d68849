// lanin~'s playout, without the host: the consumer side of the ring that
// the stream input fills. Each block plays one block of the frame at the
// head of the ring, decoded from where its bytes landed (frames of any
// length, at least the block's); the start gate holds playing back until
// `buffer_frames` frames have come since the stream began or was last
// lost, a count of its own or one worked out from a time at the length of
// the stream's frames; an empty ring plays silence and counts an
// underflow. It follows the input's flushes and restarts (a new stream),
// and lets the oldest frame go when RING_SAMPLES wait (an overflow).
//
// Adaptive, it plays the stream through a resampler whose ratio the
// control loop (lanin_adapt.h) sets at every block, so that the amount
// waiting stays at the threshold whatever the two clocks do: a ring that
// plays empty waits for the threshold again before it plays on, and one
// left far above it (after a pause) skips whole frames back to it.
//
// Everything here runs on the host's scheduler thread: the perform routine
// and the messages.
#pragma once

#include <cstdint>
#include <memory>

#include "lanin_adapt.h"
#include "lanin_stream.h"
#include "resampler.h"

inline constexpr int FILL_HISTORY = 10;  // played blocks the average queue length spans
inline constexpr int DEFAULT_BUFFER_FRAMES = 3;
inline constexpr int DEFAULT_SAMPLE_RATE = 44100;  // until "dsp" tells the real one

class LaninPlayout {
public:
    LaninPlayout(RxShared *shared, int channels);

    // The input's flushes and restarts since the last look.
    void follow();
    // One block of n samples into the `channels` outlet vectors.
    void perform(float *const *outs, int n);
    // The same at a time of the steady clock (the adaptive playout times
    // our blocks by it).
    void perform(float *const *outs, int n, int64_t now_ns);

    // The adaptive playout on or off: on, it makes its resampler, and so
    // is not for the perform routine; false when memory is short.
    bool set_adaptive(bool on);
    bool adaptive() const { return adaptive_; }
    // The stream runs so far from the rate the resampler was made for
    // that it needs one made for the ratio now wanted: for a clock to do
    // out of the perform routine.
    bool wants_setup() const { return wants_setup_; }
    bool setup_resampler();
    // Stream samples per output sample, and the stream's rate in Hz of
    // our samples (the plain playout: 1 and our rate).
    double ratio() const;
    double rate() const;
    int skipped() const { return skipped_; }
    // Empties the ring; playing starts again once `frames` have come,
    // and so after every restart of the input until the next reset.
    void reset(int frames);
    // The same with the threshold as a time: as many whole frames of the
    // stream's length as it takes, at most as many as may wait.
    void reset_latency(double ms);
    void set_sample_rate(int rate);

    // The start threshold in frames of the stream's length.
    int buffer_frames() const;
    // The frames of the stream's length that a time takes (rounded up, 1
    // at the least, at most those that may wait in the ring).
    int frames_for(double ms) const;
    // The length of the last frame stored, FRAME_SAMPLES before any.
    int frame_length() const;
    // The threshold, and the samples waiting (the rest of the frame
    // playing included), in milliseconds.
    double target_ms() const;
    double latency_ms();
    int frames_received() const;
    int queue_size() const;
    int history_total() const;
    int underflows() const { return underflows_; }
    int overflows() const;
    // The tag of the frame at the head of the ring, or of the last one
    // played when the ring is empty.
    const t_streamtag &tag();

private:
    void start_over();
    void overflow();
    void popped(const FrameQueue::Record &r);
    void published();
    void perform_adaptive(float *const *outs, int n, int64_t now_ns);
    void take_arrivals();
    bool refill();
    void skip_to_target();
    uint32_t position() const;
    int32_t waiting_samples() const;
    double target_samples() const;
    void drop_through(uint32_t seq);
    void silence(float *const *outs, int from, int n) const;

    RxShared *const shared_;
    const int channels_;
    int buffer_frames_ = DEFAULT_BUFFER_FRAMES;
    double latency_ms_ = 0;  // above 0: the threshold is this time, not buffer_frames_
    int sample_rate_ = DEFAULT_SAMPLE_RATE;
    int block_index_ = 0;
    int block_size_ = 64;
    int fill_history_[FILL_HISTORY] = {};
    int history_index_ = 0;
    int underflows_ = 0;
    int overflows_ = 0;  // frames the playout let go for want of room
    uint32_t overflow_base_ = 0;
    uint32_t gate_base_ = 0;  // `received` at the last reset here
    uint32_t resets_seen_ = 0;
    uint32_t played_ = 0;
    uint32_t played_samples_ = 0;
    t_streamtag shown_{};

    // The adaptive playout: its loop, its resampler, where it stands in
    // the frame at the head (samples decoded) and the decoded samples the
    // resampler has yet to take.
    bool adaptive_ = false;
    bool playing_ = false;
    bool wants_setup_ = false;
    int skipped_ = 0;
    LaninAdapt adapt_;
    Resampler resampler_;
    std::unique_ptr<float[]> in_buf_, out_buf_, scratch_;
    int head_pos_ = 0;
    const float *in_at_ = nullptr;
    unsigned in_left_ = 0;
    uint32_t arrivals_seen_ = 0;  // the last frame whose arrival the loop has
    double wanted_ratio_ = 1.0;
};
