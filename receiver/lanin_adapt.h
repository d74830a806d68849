// The adaptive playout's control loop, without the host and without the
// resampler: how many of the stream's samples each of our output samples
// takes, so that what waits in the ring stays at its target however far
// the sender's clock is from ours.
//
// Two delay-locked loops time the two clocks against the steady clock:
// one follows the frames' arrivals (the times the network thread records
// with each frame), the other our blocks. While the loop acquires (its
// first seconds), the quotient of their periods, smoothed, is the clock
// ratio: that finds a stream at another nominal rate within seconds. Then
// the ratio is the integral of a slow PI controller on the buffered
// amount's error, started from that quotient, so that the loops' period
// noise no longer reaches the pitch: the ratio moves only as smoothly as
// the low-passed error does. The amount is read along the arrival loop
// (the samples the stream has delivered by now, had they come one by one)
// rather than from the ring, whose whole frames make a sawtooth a frame
// high; the loops' bandwidth starts wide and narrows as they settle.
//
// Everything here runs on the host's scheduler thread.
#pragma once

#include <cstdint>

namespace lanaudio {

// A second-order delay-locked loop on events that each carry a number of
// samples: it filters their times and the time one sample takes. It is
// the loop of F. Adriaensen, "Using a DLL to filter time" (Linux Audio
// Conference 2005): each event's predicted time moves on by the event's
// length plus b times the error, the length by c times the error, with
// w = 2 pi bandwidth length, b = sqrt(2) w and c = w^2. The length is
// kept per sample, so that events may carry any number of them; a jump
// restarts the phase, and the period is kept within bounds.
class SampleClock {
public:
    // Starts at an event, with a first guess of the period (s per sample).
    void start(double t, double period);
    bool started() const { return started_; }
    // An event at t, `samples` after the previous one, the loop at
    // `bandwidth` Hz. A jump (a stall, a pause, lost frames) larger than
    // `resync` seconds starts the loop's phase again at t, keeping its
    // period.
    void update(double t, uint32_t samples, double bandwidth, double resync);
    double period() const { return period_; }
    double time() const { return time_; }  // the filtered time of the last event
    void stop() { started_ = false; }

private:
    bool started_ = false;
    double time_ = 0;
    double period_ = 0;
    double low_ = 0, high_ = 0;  // what the period may become: a quarter to four times the first guess
};

struct AdaptSettings {
    double bandwidth_start = 1.0;    // Hz, at the first event
    double bandwidth_end = 0.02;     // Hz, once settled
    double bandwidth_halving = 2.0;  // s: the bandwidth is start / (1 + age / this)
    double acquire = 6.0;            // s: the loops' quotient pulls the clock ratio until then
    double acquire_smoothing = 0.3;  // s: how fast it pulls
    double error_smoothing = 2.0;    // s: the error's low-pass
    // The controller's natural frequency (rad/s), critically damped
    // (kp = 2w, ki = w^2): fast at first, so that the amount settles
    // within seconds, then slow, so that the ratio hardly moves.
    double w_start = 0.3;
    double w_end = 0.05;
    double w_halving = 20.0;         // s: w is start / (1 + age / this), slower than the loop settles
    double correction_max = 0.01;    // the proportional share of the ratio, at most
    double resync = 0.25;            // s: a jump this large restarts a loop's phase
    double reacquire = 0.005;        // the quotient this far from the ratio for a second: acquire again
};

class LaninAdapt {
public:
    explicit LaninAdapt(AdaptSettings settings = {}) : s_(settings) {}

    // A new stream: both loops start again; `rate` is ours, the first guess
    // for the stream's too.
    void restart(int rate);
    // The playout starts (or starts again after playing empty): the
    // error's memory goes, the clock ratio stays, and the controller is
    // quick again for a while.
    void start_playing();
    // Frames were skipped: the amount jumped; the controller is quick
    // again for a while.
    void disturbed() { quick_again_ = true; }
    // A frame completed at t_ns (steady clock), `through` the stream's
    // samples up to its end (the count wraps).
    void arrival(int64_t t_ns, uint32_t through);
    // Before a block of n samples at now_ns: `position` is the stream's
    // sample that playing has reached (the count `through` counts in),
    // `target` the samples that should wait. Returns the stream samples
    // one output sample takes in this block.
    double block(int64_t now_ns, int n, uint32_t position, double target);

    double ratio() const { return ratio_; }
    // The stream's rate against our clock, in Hz of our samples.
    double rate() const;

private:
    double seconds(int64_t ns);
    double bandwidth(double age) const;

    const AdaptSettings s_;
    int rate_ = 48000;
    bool have_origin_ = false;
    int64_t origin_ns_ = 0;
    SampleClock in_, out_;
    double in_since_ = 0, out_since_ = 0;  // when each loop started
    uint32_t in_through_ = 0;               // `through` at the last arrival
    bool acquiring_ = true;
    double acquired_since_ = 0;  // when acquiring began
    double quick_since_ = 0;     // when the controller's gain schedule began
    bool quick_again_ = true;
    double clock_ = 0;           // the clock ratio (0: none yet)
    double far_ = 0;             // s the quotient has been far from clock_
    bool have_error_ = false;
    double error_ = 0;           // the low-passed error, s
    double ratio_ = 1.0;
};

}  // namespace lanaudio
