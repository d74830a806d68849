#include "lanin_adapt.h"

#include <cmath>

namespace lanaudio {

void SampleClock::start(double t, double period)
{
    started_ = true;
    time_ = t;
    period_ = period;
    low_ = period / 4;
    high_ = period * 4;
}

void SampleClock::update(double t, uint32_t samples, double bandwidth, double resync)
{
    if (samples == 0) return;
    const double n = samples;
    const double predicted = time_ + period_ * n;
    const double error = t - predicted;
    if (std::fabs(error) > resync) {
        time_ = t;
        return;
    }
    // The loop's phase step over this event, and the loop's gains at
    // that bandwidth (see SampleClock).
    const double w = 2.0 * M_PI * bandwidth * period_ * n;
    const double b = std::sqrt(2.0) * w;
    const double c = w * w;
    time_ = predicted + b * error;
    period_ += c * error / n;
    // Times that make no clock (a peer's bursts, a stalled host) never
    // make the period absurd.
    if (!(period_ >= low_)) period_ = low_;
    if (period_ > high_) period_ = high_;
}

double LaninAdapt::seconds(int64_t ns)
{
    if (!have_origin_) {
        have_origin_ = true;
        origin_ns_ = ns;
    }
    return static_cast<double>(ns - origin_ns_) * 1e-9;
}

double LaninAdapt::bandwidth(double age) const
{
    const double b = s_.bandwidth_start / (1.0 + (age > 0 ? age : 0) / s_.bandwidth_halving);
    return b > s_.bandwidth_end ? b : s_.bandwidth_end;
}

void LaninAdapt::restart(int rate)
{
    if (rate > 0) rate_ = rate;
    in_.stop();
    out_.stop();
    start_playing();
    acquiring_ = true;
    clock_ = 0;
    far_ = 0;
    ratio_ = 1.0;
}

void LaninAdapt::start_playing()
{
    quick_again_ = true;
    have_error_ = false;
    error_ = 0;
}

void LaninAdapt::arrival(int64_t t_ns, uint32_t through)
{
    const double t = seconds(t_ns);
    if (!in_.started()) {
        // Ours is the first guess: most streams run at our nominal rate.
        in_.start(t, out_.started() ? out_.period() : 1.0 / rate_);
        in_since_ = t;
        acquiring_ = true;
        acquired_since_ = t;
    } else {
        in_.update(t, through - in_through_, bandwidth(t - in_since_), s_.resync);
    }
    in_through_ = through;
}

double LaninAdapt::rate() const
{
    return ratio_ * rate_;
}

double LaninAdapt::block(int64_t now_ns, int n, uint32_t position, double target)
{
    const double t = seconds(now_ns);
    if (!out_.started()) {
        out_.start(t, 1.0 / rate_);
        out_since_ = t;
    } else {
        out_.update(t, static_cast<uint32_t>(n), bandwidth(t - out_since_), s_.resync);
    }
    if (!in_.started()) return ratio_;
    const double quotient = out_.period() / in_.period();
    // What the stream has delivered by now along its loop, less what we
    // have taken: the amount waiting, without the frames' sawtooth.
    const double delivered = static_cast<double>(static_cast<int32_t>(in_through_ - position)) +
                             (out_.time() - in_.time()) / in_.period();
    const double error = (delivered - target) * in_.period();  // seconds of the stream
    const double dt = n * out_.period();
    if (!have_error_) {
        have_error_ = true;
        error_ = error;
    } else {
        error_ += (error - error_) * dt / (s_.error_smoothing + dt);
    }
    if (clock_ <= 0) clock_ = quotient;
    const double age = t - acquired_since_;
    if (quick_again_) {
        quick_again_ = false;
        quick_since_ = t;
    }
    const double quick = t - quick_since_ < age ? t - quick_since_ : age;
    double w = s_.w_start / (1.0 + (quick > 0 ? quick : 0) / s_.w_halving);
    if (w < s_.w_end) w = s_.w_end;
    if (acquiring_) {
        // The loops' quotient, smoothed, is the clock ratio: the amount's
        // error, large while the loops settle, must not wind it up.
        clock_ += (quotient - clock_) * dt / (s_.acquire_smoothing + dt);
        if (age >= s_.acquire) {
            acquiring_ = false;
            far_ = 0;
        }
    } else {
        // The integral part of the controller is the clock ratio itself.
        clock_ *= 1.0 + w * w * error_ * dt;
        // A quotient that stays far off is another clock (a sender that
        // changed its rate): find it again.
        far_ = std::fabs(quotient / clock_ - 1.0) > s_.reacquire ? far_ + dt : 0;
        if (far_ > 1.0) {
            acquiring_ = true;
            acquired_since_ = t;
        }
    }
    double correction = 2 * w * error_;
    if (correction > s_.correction_max) correction = s_.correction_max;
    if (correction < -s_.correction_max) correction = -s_.correction_max;
    ratio_ = clock_ * (1.0 + correction);
    return ratio_;
}

}  // namespace lanaudio
