#include "resampler.h"

#include <zita-resampler/vresampler.h>

#include <new>

namespace lanaudio {

namespace {
// Half the filter's length in input samples: 24 keeps the residual of a
// tone 112 dB down (as 32 does), passes up to about 0.89 of the Nyquist
// frequency and holds 24 samples rather than 32; against 32 its cost
// varies from run to run (bench_resample).
constexpr unsigned HALF_LENGTH = 24;
// The relative ratios VResampler honours without a new setup, with a
// margin inside them (it clamps below 0.95 of the ratio it was made for).
constexpr double RELATIVE_LOW = 0.96, RELATIVE_HIGH = 1.5;
}  // namespace

Resampler::Resampler() = default;
Resampler::~Resampler() = default;

bool Resampler::setup(int channels, double nominal)
{
    channels_ = 0;
    if (channels <= 0 || !(nominal > 0)) return false;
    if (!v_) {
        v_.reset(new (std::nothrow) VResampler);
        if (!v_) return false;
    }
    // The library's ratio is output samples per input sample.
    if (v_->setup(1.0 / nominal, static_cast<unsigned>(channels), HALF_LENGTH) != 0) return false;
    nominal_ = nominal;
    channels_ = channels;
    set_ratio(nominal);
    clear();
    return true;
}

bool Resampler::fits(double ratio) const
{
    const double relative = nominal_ / ratio;  // the library's relative ratio
    return relative >= RELATIVE_LOW && relative <= RELATIVE_HIGH;
}

void Resampler::set_ratio(double ratio)
{
    if (!ready() || !(ratio > 0)) return;
    double relative = nominal_ / ratio;
    if (relative < RELATIVE_LOW) relative = RELATIVE_LOW;
    if (relative > RELATIVE_HIGH) relative = RELATIVE_HIGH;
    v_->set_rratio(relative);
}

void Resampler::clear()
{
    if (!ready()) return;
    v_->reset();
    // The filter takes half its length of input before its first output:
    // zeros, so that the first samples given come out and are not eaten.
    v_->inp_data = nullptr;
    v_->inp_count = static_cast<unsigned>(v_->inpsize() / 2 - 1);
    v_->out_data = nullptr;
    v_->out_count = 1u << 20;
    v_->process();
}

unsigned Resampler::process(const float **in, unsigned *in_frames, float *out, unsigned out_frames)
{
    if (!ready()) return 0;
    v_->inp_data = const_cast<float *>(*in);
    v_->inp_count = *in_frames;
    v_->out_data = out;
    v_->out_count = out_frames;
    v_->process();
    const unsigned taken = *in_frames - v_->inp_count;
    *in += static_cast<size_t>(taken) * static_cast<size_t>(channels_);
    *in_frames = v_->inp_count;
    return out_frames - v_->out_count;
}

double Resampler::input_distance() const
{
    return ready() ? v_->inpdist() : 0.0;
}

}  // namespace lanaudio
