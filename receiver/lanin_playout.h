// lanin~'s playout, without the host: the consumer side of the ring that
// the stream input fills. Each block plays one block of the frame at the
// head of the ring, decoded from where its bytes landed (frames of any
// length, at least the block's); the start gate holds playing back until
// `buffer_frames` frames have come since the stream began or was last
// lost, a count of its own or one worked out from a time at the length of
// the stream's frames; an empty ring plays silence and counts an
// underflow. It follows the input's flushes (an overflow pushes out what
// the ring held) and restarts (a new stream). Everything here runs on the
// host's scheduler thread: the perform routine and the messages.
#pragma once

#include <cstdint>

#include "lanin_stream.h"

inline constexpr int FILL_HISTORY = 10;  // played blocks the average queue length spans
inline constexpr int DEFAULT_BUFFER_FRAMES = 3;
inline constexpr int DEFAULT_SAMPLE_RATE = 44100;  // until "dsp" tells the real one

class LaninPlayout {
public:
    LaninPlayout(RxShared *shared, int channels);

    // The input's flushes and restarts since the last look.
    void follow();
    // One block of n samples into the `channels` outlet vectors. True when
    // the frame at the head has a format that cannot be decoded (it plays
    // silence; unplayable_format() names it).
    bool perform(float *const *outs, int n);
    int unplayable_format() const { return unplayable_; }
    // Empties the ring; playing starts again once `frames` have come.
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
    void start_over(int frames);
    void popped(const FrameQueue::Record &r);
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
    uint32_t overflow_base_ = 0;
    uint32_t gate_base_ = 0;  // `received` at the last reset here
    uint32_t resets_seen_ = 0;
    uint32_t played_ = 0;
    uint32_t played_samples_ = 0;
    t_streamtag shown_{};
    int unplayable_ = 0;
};
