// lanin~'s adaptive playout: it plays the stream from the ring reader
// (lanin_reader.h) through a resampler whose ratio the control loop
// (lanin_adapt.h) sets at every block, so that the amount waiting stays at
// the threshold whatever the two clocks do: a ring that plays empty waits
// for the threshold again before it plays on, and one left far above it
// (after a pause) skips whole frames back to it.
//
// It runs on the host's scheduler thread; prepare() and setup_resampler()
// allocate and so are for messages and clocks, not the perform routine.
#pragma once

#include <cstdint>
#include <memory>

#include "lanin_adapt.h"
#include "lanin_reader.h"
#include "resampler.h"

namespace lanaudio {

class AdaptivePlayout {
public:
    explicit AdaptivePlayout(int channels) : channels_(channels) {}

    // Its buffers and a resampler; false when memory is short.
    bool prepare();
    // Playing goes on from where the reader stands, or waits for the
    // threshold when it does not play yet.
    void begin(RxReader &in);
    // One block of n samples at a time of the steady clock.
    void perform(RxReader &in, float *const *outs, int n, int64_t now_ns);

    // A new stream: a clock of its own, and nothing of the old one in the
    // resampler.
    void restart_stream(RxReader &in);
    // Playing waits for the threshold, and the skips count from 0.
    void start_over();
    void set_sample_rate(int rate) { adapt_.restart(rate); }

    // The stream runs so far from the rate the resampler was made for
    // that it needs one made for the ratio now wanted: for a clock to do
    // out of the perform routine (when `active`).
    bool wants_setup() const { return wants_setup_; }
    bool setup_resampler(bool active);
    // Stream samples per output sample, and the stream's rate in Hz of
    // our samples.
    double ratio() const { return adapt_.ratio(); }
    double rate() const { return adapt_.rate(); }
    int skipped() const { return skipped_; }
    // The stream's sample that playing has reached.
    uint32_t position(const RxReader &in) const
    {
        return in.ring().played_samples() + static_cast<uint32_t>(in.head_at()) - in_left_;
    }

private:
    void take_arrivals(RxReader &in);
    bool refill(RxReader &in);
    void skip_to_target(RxReader &in);
    void silence(float *const *outs, int n) const;

    const int channels_;
    bool playing_ = false;
    bool wants_setup_ = false;
    int skipped_ = 0;
    LaninAdapt adapt_;
    Resampler resampler_;
    // Decoded samples of the head frame (the reader's head_at() counts
    // them), and those of them the resampler has yet to take.
    std::unique_ptr<float[]> in_buf_, out_buf_, scratch_;
    const float *in_at_ = nullptr;
    unsigned in_left_ = 0;
    uint32_t arrivals_seen_ = 0;  // the last frame whose arrival the loop has
    double wanted_ratio_ = 1.0;
};

}  // namespace lanaudio
