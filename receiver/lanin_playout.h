// lanin~'s playout, without the host: the consumer side of the ring that
// the stream input fills. It plays from the ring reader (lanin_reader.h:
// where playing stands, the start gate, flushes, restarts and overflows)
// with one of two strategies: the plain playout (lanin_playout_plain.h),
// a block of the head frame each block, or the adaptive one
// (lanin_playout_adaptive.h), through a resampler that follows the
// sender's clock. Switched mid-stream, the one taking over goes on from
// where the other stands.
//
// Everything here runs on the host's scheduler thread: the perform routine
// and the messages.
#pragma once

#include <cstdint>
#include <memory>

#include "lanin_playout_adaptive.h"
#include "lanin_playout_plain.h"
#include "lanin_reader.h"

namespace lanaudio {

class LaninPlayout {
public:
    LaninPlayout(std::shared_ptr<RxRing> ring, int channels);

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
    bool adaptive() const { return adaptive_on_; }
    bool wants_setup() const { return adaptive_.wants_setup(); }
    bool setup_resampler() { return adaptive_.setup_resampler(adaptive_on_); }
    // Stream samples per output sample, and the stream's rate in Hz of
    // our samples (the plain playout: 1 and our rate).
    double ratio() const { return adaptive_on_ ? adaptive_.ratio() : 1.0; }
    double rate() const { return adaptive_on_ ? adaptive_.rate() : reader_.sample_rate(); }
    int skipped() const { return adaptive_.skipped(); }
    // Empties the ring; playing starts again once `frames` have come,
    // and so after every restart of the input until the next reset.
    void reset(int frames);
    // The same with the threshold as a time: as many whole frames of the
    // stream's length as it takes, at most as many as may wait.
    void reset_latency(double ms);
    void set_sample_rate(int rate);

    int buffer_frames() const { return reader_.buffer_frames(); }
    int frames_for(double ms) const { return reader_.frames_for(ms); }
    int frame_length() const { return reader_.frame_length(); }
    // The threshold, and the samples waiting (the rest of the frame
    // playing included), in milliseconds.
    double target_ms() const { return reader_.target_ms(); }
    double latency_ms() const;
    int frames_received() const { return reader_.frames_received(); }
    int queue_size() const { return reader_.queue_size(); }
    int history_total() const { return reader_.history_total(); }
    int underflows() const { return reader_.underflows(); }
    int overflows() const { return reader_.overflows(); }
    // The tag of the frame at the head of the ring, or of the last one
    // taken out when the ring is empty.
    t_streamtag tag() const { return reader_.tag(); }

private:
    void start_over();
    int32_t waiting_samples() const;

    RxReader reader_;
    PlainPlayout plain_;
    AdaptivePlayout adaptive_;
    bool adaptive_on_ = false;
    int block_size_ = 64;
};

}  // namespace lanaudio
