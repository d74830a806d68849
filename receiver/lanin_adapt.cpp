#include "lanin_adapt.h"

#include <cmath>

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
    // The loop's phase step over this event, and the gains of a
    // critically damped second-order loop at that bandwidth.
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
    ratio_ = 1.0;
}

void LaninAdapt::start_playing()
{
    integral_ = 0;
    buffered_ = 0;
}

void LaninAdapt::arrival(int64_t t_ns, uint32_t through)
{
    const double t = seconds(t_ns);
    if (!in_.started()) {
        // Ours is the first guess: most streams run at our nominal rate.
        in_.start(t, out_.started() ? out_.period() : 1.0 / rate_);
        in_since_ = t;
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
    // What the stream has delivered by now along its loop, less what we
    // have taken: the amount waiting, without the frames' sawtooth.
    const double delivered = static_cast<double>(static_cast<int32_t>(in_through_ - position)) +
                             (out_.time() - in_.time()) / in_.period();
    buffered_ = delivered;
    const double error = (delivered - target) * in_.period();  // seconds of the stream
    const double dt = n * out_.period();
    integral_ += error * dt;
    // The integral alone never asks for more than the whole correction.
    const double most = s_.correction_max / s_.ki;
    if (integral_ > most) integral_ = most;
    if (integral_ < -most) integral_ = -most;
    double correction = s_.kp * error + s_.ki * integral_;
    if (correction > s_.correction_max) correction = s_.correction_max;
    if (correction < -s_.correction_max) correction = -s_.correction_max;
    ratio_ = out_.period() / in_.period() * (1.0 + correction);
    return ratio_;
}
