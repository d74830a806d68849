// A variable-ratio resampler for interleaved float audio: zita-resampler's
// VResampler (Debian's libzita-resampler) behind the little the adaptive
// playout needs. setup() allocates and so is never called from a perform
// routine; everything else neither allocates nor locks.
#pragma once

#include <memory>

class VResampler;  // zita's, in the global namespace

namespace lanaudio {

class Resampler {
public:
    Resampler();
    ~Resampler();
    Resampler(const Resampler &) = delete;
    Resampler &operator=(const Resampler &) = delete;

    // A filter for `channels` interleaved channels, made for `nominal`
    // input samples per output sample; false when memory is short.
    bool setup(int channels, double nominal);
    bool ready() const { return channels_ > 0; }
    double nominal() const { return nominal_; }
    // Whether set_ratio(ratio) is honoured by the filter setup() made (the
    // library varies its ratio only so far from the one it was made for).
    bool fits(double ratio) const;
    // Input samples per output sample from the next process() on; a
    // ratio beyond what fits() allows is clamped.
    void set_ratio(double ratio);
    // Forgets the signal it holds (after a gap, not at every block).
    void clear();
    // Reads interleaved frames from *in (advancing it and lowering
    // *in_frames by what it took) and writes up to out_frames interleaved
    // frames to out; returns the frames written, fewer only when the input
    // ran out.
    unsigned process(const float **in, unsigned *in_frames, float *out, unsigned out_frames);
    // How far the next output sample stands behind the input taken so
    // far, in input samples with its fraction: the input consumed, to the
    // fraction of a sample, is what process() took less this.
    double input_distance() const;

private:
    std::unique_ptr<::VResampler> v_;
    int channels_ = 0;
    double nominal_ = 1.0;
};

}  // namespace lanaudio
