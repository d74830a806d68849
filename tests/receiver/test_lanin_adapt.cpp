// The adaptive playout against simulated clocks: a sender whose clock runs
// at another rate than ours delivers frames when its clock says, late by
// some network jitter and in bursts (a Pd without an audio device runs
// several ticks at once every few milliseconds), and our blocks run at our
// clock, in bursts of their own. Everything is driven through LaninStream
// and LaninPlayout with the simulated steady-clock times, so minutes of
// stream take well under a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lanin_adapt.h"
#include "lanin_playout.h"
#include "loopback.h"
#include "stream_input.h"

using namespace lanaudio;

namespace {

constexpr int OUR_RATE = 48000;
constexpr int BLOCK = 64;
constexpr int64_t ORIGIN_NS = 1'000'000'000'000;  // the steady clock does not start at 0
constexpr double RAMP_STEP = 1.0 / (1 << 20);      // a ramp of (g + 1) * this is exact in float below 2^24

// The stream sample a value of the ramp is (-1: silence).
int64_t ramp_sample(double v)
{
    return std::llround(v / RAMP_STEP) - 1;
}

int64_t to_ns(double s)
{
    return ORIGIN_NS + std::llround(s * 1e9);
}

// Deterministic pseudo-random numbers (splitmix64): the same runs everywhere.
class Random {
public:
    explicit Random(uint64_t seed) : s_(seed) {}
    double uniform()  // in [0, 1)
    {
        uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * 0x1.0p-53;
    }

private:
    uint64_t s_;
};

// Up to the next multiple of `grain` seconds (an event waits for its burst).
double burst(double t, double grain_ms)
{
    if (grain_ms <= 0) return t;
    const double g = grain_ms * 1e-3;
    return std::ceil(t / g - 1e-9) * g;
}

// How the two clocks and the network between them behave.
struct Link {
    double rate_in;        // the sender's samples per second of ours
    int length;            // samples per frame
    double jitter_ms;      // each frame comes up to this late (in order, as over TCP)
    double send_burst_ms;  // the sender's frames leave in bursts this far apart (0: when due)
    double our_burst_ms;   // our blocks run in bursts this far apart
};

constexpr double SINE_HZ[] = {997.0, 3001.0};  // by channel, in Hz of the sender's clock

// The stream's sample g on channel c: a sine of SINE_HZ at the sender's
// rate, or a ramp that tells which sample it is (never 0, unlike silence).
enum class Signal { sine, ramp };

float signal_at(Signal s, int64_t g, int c, double rate_in)
{
    if (s == Signal::ramp) return static_cast<float>(static_cast<double>(g + 1) * RAMP_STEP);
    return static_cast<float>(0.5 * std::sin(2 * M_PI * SINE_HZ[c] * static_cast<double>(g) / rate_in));
}

// One receiver, the sender in front of it and the scheduler behind it.
class Sim {
public:
    Sim(const Link &link, int format, int channels, Signal signal, uint64_t seed = 1)
        : link(link), in(true, channels), format_(format), channels_(channels), signal_(signal), random_(seed),
          outs_(static_cast<size_t>(channels), std::vector<float>(BLOCK))
    {
        for (auto &o : outs_) vecs_.push_back(o.data());
        in.playout.set_sample_rate(OUR_RATE);
        in.playout.follow();  // the new client's stream
    }

    // The threshold as a time (0: the default frames), and the playout.
    void start(bool adaptive, double latency_ms)
    {
        if (latency_ms > 0) in.playout.reset_latency(latency_ms);
        ASSERT_TRUE(in.playout.set_adaptive(adaptive));
    }

    // Frames and blocks in the order of their times until our clock
    // reaches `until` (s); each(*this) after every block.
    template <class Each>
    void run(double until, Each each)
    {
        for (;;) {
            const double arrival = next_arrival();
            const double block = next_block();
            if (block > until) return;
            if (arrival <= block) {
                deliver(arrival);
            } else {
                perform(block);
                each(*this);
                if (testing::Test::HasFatalFailure()) return;
            }
        }
    }
    void run(double until)
    {
        run(until, [](Sim &) {});
    }

    // Our blocks stop for `s` seconds (the scheduler's DSP is off), the
    // frames keep coming; the news the input sends is followed meanwhile.
    void pause_ours(double s)
    {
        our_shift_ += s;
        if (have_block_) block_at_ += s;
    }
    // The sender stops for `s` seconds and then goes on where it was.
    void pause_sender(double s)
    {
        sender_shift_ += s;
        have_arrival_ = false;
    }

    double now() const { return last_block_; }
    const std::vector<float> &out(int c) const { return outs_[static_cast<size_t>(c)]; }
    int64_t frames_sent() const { return frame_; }

    const Link link;
    Input in;

private:
    double next_arrival()
    {
        if (!have_arrival_) {
            const double due = sender_shift_ + static_cast<double>(frame_ + 1) * link.length / link.rate_in;
            const double sent = burst(due, link.send_burst_ms) + link.jitter_ms * 1e-3 * random_.uniform();
            arrival_at_ = sent > last_arrival_ ? sent : last_arrival_;
            have_arrival_ = true;
        }
        return arrival_at_;
    }
    double next_block()
    {
        if (!have_block_) {
            const double due = our_shift_ + static_cast<double>(block_) * BLOCK / OUR_RATE;
            const double t = burst(due, link.our_burst_ms) + 0.2e-3 * random_.uniform();
            block_at_ = t > last_block_ ? t : last_block_;
            have_block_ = true;
        }
        return block_at_;
    }
    void deliver(double t)
    {
        const int length = link.length;
        samples_.resize(static_cast<size_t>(length * channels_));
        for (int i = 0; i < length; i++)
            for (int c = 0; c < channels_; c++)
                samples_[static_cast<size_t>(i * channels_ + c)] =
                    signal_at(signal_, frame_ * length + i, c, link.rate_in);
        const int notes = in.notes;
        ASSERT_EQ(in.send(net::make_frame(format_, channels_, static_cast<int32_t>(frame_ + 1), samples_), to_ns(t)),
                  Next::more);
        // The object follows the input whenever it has news.
        if (in.notes != notes) in.playout.follow();
        frame_++;
        last_arrival_ = t;
        have_arrival_ = false;
    }
    void perform(double t)
    {
        for (auto &o : outs_) std::fill(o.begin(), o.end(), 9.0f);  // silence must be written
        in.playout.perform(vecs_.data(), BLOCK, to_ns(t));
        // The object's clock makes a new resampler soon after it is asked for.
        if (in.playout.wants_setup()) {
            EXPECT_TRUE(in.playout.setup_resampler());
        }
        block_++;
        last_block_ = t;
        have_block_ = false;
    }

    const int format_, channels_;
    const Signal signal_;
    Random random_;
    std::vector<float> samples_;
    std::vector<std::vector<float>> outs_;
    std::vector<float *> vecs_;
    int64_t frame_ = 0, block_ = 0;
    double sender_shift_ = 0, our_shift_ = 0;
    bool have_arrival_ = false, have_block_ = false;
    double arrival_at_ = 0, block_at_ = 0, last_arrival_ = 0, last_block_ = 0;
};

// Means over windows of one second of our blocks.
struct Windows {
    struct Window {
        double end;  // s
        double latency_ms, ratio, rate;
        int underflows, overflows, skipped;  // the playout's counts at its end
    };
    void add(Sim &sim)
    {
        LaninPlayout &p = sim.in.playout;
        latency += p.latency_ms();
        ratio += p.ratio();
        rate += p.rate();
        if (++blocks == OUR_RATE / BLOCK) {
            all.push_back({sim.now(), latency / blocks, ratio / blocks, rate / blocks, p.underflows(), p.overflows(),
                           p.skipped()});
            latency = ratio = rate = 0;
            blocks = 0;
        }
    }
    std::vector<Window> all;
    double latency = 0, ratio = 0, rate = 0;
    int blocks = 0;
};

// What a locked playout must keep up from window `from` on: no underflow,
// overflow or skip, the buffered amount within ±2 ms of that window's,
// the ratio within 50 ppm of the clocks' and the rate within 3 Hz; it
// locks within LOCK_IN_S of its start or of a disturbance.
constexpr double LATENCY_BAND_MS = 2.0, RATIO_PPM = 50.0, RATE_HZ = 3.0;
constexpr double LOCK_IN_S = 30.0;

struct Figures {
    double band_ms = 0, ratio_ppm = 0, rate_hz = 0;
    bool counts_held = true;
};

Figures figures_after(const Windows &w, size_t from, double rate_in)
{
    Figures f;
    const Windows::Window &ref = w.all[from];
    const double want = rate_in / OUR_RATE;
    for (size_t i = from; i < w.all.size(); i++) {
        const Windows::Window &x = w.all[i];
        f.band_ms = std::max(f.band_ms, std::fabs(x.latency_ms - ref.latency_ms));
        f.ratio_ppm = std::max(f.ratio_ppm, std::fabs(x.ratio / want - 1) * 1e6);
        f.rate_hz = std::max(f.rate_hz, std::fabs(x.rate - rate_in));
        f.counts_held = f.counts_held && x.underflows == ref.underflows && x.overflows == ref.overflows &&
                        x.skipped == ref.skipped;
    }
    return f;
}

bool holds(const Figures &f)
{
    return f.counts_held && f.band_ms <= LATENCY_BAND_MS && f.ratio_ppm <= RATIO_PPM && f.rate_hz <= RATE_HZ;
}

// The earliest window from which on everything holds: the lock-in time.
double lock_in(const Windows &w, double rate_in)
{
    for (size_t i = 0; i < w.all.size(); i++)
        if (holds(figures_after(w, i, rate_in))) return w.all[i].end;
    return INFINITY;
}

void expect_locked(const Windows &w, double from, double rate_in, const std::string &what)
{
    ASSERT_FALSE(w.all.empty());
    size_t i = 0;
    while (i + 1 < w.all.size() && w.all[i].end < from) i++;
    const Figures f = figures_after(w, i, rate_in);
    const Windows::Window &ref = w.all[i];
    std::printf("[ figures  ] %s: lock-in %.0f s; from %.0f s on: latency %.2f ms ± %.3f ms, ratio error ≤ %.1f ppm, "
                "rate error ≤ %.2f Hz, %d underflows, %d overflows, %d skips before\n",
                what.c_str(), lock_in(w, rate_in), ref.end, ref.latency_ms, f.band_ms, f.ratio_ppm, f.rate_hz,
                ref.underflows, ref.overflows, ref.skipped);
    EXPECT_TRUE(f.counts_held) << "underflows, overflows or skips after lock-in";
    EXPECT_LE(f.band_ms, LATENCY_BAND_MS);
    EXPECT_LE(f.ratio_ppm, RATIO_PPM);
    EXPECT_LE(f.rate_hz, RATE_HZ);
}

TEST(SampleClock, FollowsThePeriodOfJitteryEventsAndStartsItsPhaseAgainAfterAJump)
{
    struct Case {
        double rate;
        uint32_t samples;  // per event
        double jitter_ms;
        double bandwidth;  // Hz
    };
    const Case cases[] = {
        {48000, 1024, 3, 0.1},  {48048, 1024, 3, 0.1}, {44100, 1024, 5, 0.2},
        {47952, 64, 2, 0.05},   {96000, 64, 1, 0.5},   {44100, 256, 0, 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.samples << " samples at " << c.rate << " Hz, jitter " << c.jitter_ms
                                        << " ms, loop at " << c.bandwidth << " Hz");
        Random random(7);
        SampleClock clock;
        EXPECT_FALSE(clock.started());
        const double period = 1.0 / c.rate;
        // The first guess is 1 % off, as a stream of another rate finds it.
        double t = 3.0;
        clock.start(t, period * 1.01);
        EXPECT_TRUE(clock.started());
        double worst_late = 0, worst_period = 0, sum = 0;
        int n = 0;
        const double step = c.samples * period;
        for (int k = 1; t < 120.0; k++) {
            t = 3.0 + k * step;
            clock.update(t + c.jitter_ms * 1e-3 * random.uniform(), c.samples, c.bandwidth, 0.25);
            if (t > 60.0) {
                worst_late = std::max(worst_late, std::fabs(clock.time() - t));
                worst_period = std::max(worst_period, std::fabs(clock.period() / period - 1));
                sum += clock.period();
                n++;
            }
        }
        // Jitter moves the period a little about the true one, the more
        // the wider the loop.
        EXPECT_NEAR(sum / n / period, 1.0, 20e-6);
        EXPECT_LT(worst_period, c.jitter_ms > 0 ? 1000e-6 : 1e-9);
        // The filtered times stay among the events' (0 to jitter late).
        EXPECT_LE(worst_late, c.jitter_ms * 1e-3 + 1e-4);

        // A jump beyond resync: the phase starts again at the event, the
        // period is kept.
        const double kept = clock.period();
        t += 0.4;
        clock.update(t, c.samples, c.bandwidth, 0.25);
        EXPECT_EQ(clock.time(), t);
        EXPECT_EQ(clock.period(), kept);
        // One within it is followed, and moves the period.
        t += step + 0.01;
        clock.update(t, c.samples, c.bandwidth, 0.25);
        EXPECT_LT(clock.time(), t);
        EXPECT_GT(clock.period(), kept);
        // An event without samples tells nothing.
        const double was = clock.time();
        clock.update(t + 1.0, 0, c.bandwidth, 0.25);
        EXPECT_EQ(clock.time(), was);
        clock.stop();
        EXPECT_FALSE(clock.started());
    }
}

struct AdaptCase {
    const char *name;
    Link link;
    double latency_ms;  // 0: the default frames
};

void PrintTo(const AdaptCase &c, std::ostream *os)
{
    *os << c.name;
}

class LaninAdaptLocks : public testing::TestWithParam<AdaptCase> {};

// Over three minutes after lock-in nothing is lost, the buffered amount
// holds and the ratio is the clocks'.
TEST_P(LaninAdaptLocks, AndHoldsTheBufferedAmountForMinutes)
{
    const AdaptCase &c = GetParam();
    Sim sim(c.link, STREAM_16BIT, 2, Signal::sine);
    ASSERT_NO_FATAL_FAILURE(sim.start(true, c.latency_ms));
    Windows w;
    sim.run(190.0, [&](Sim &s) { w.add(s); });
    ASSERT_FALSE(HasFailure());
    // Locked within 30 s; a stream at another nominal rate is at its pitch
    // (within 1 Hz at 1 kHz) within 10.
    expect_locked(w, LOCK_IN_S, c.link.rate_in, c.name);
    for (const auto &x : w.all) {
        if (x.end >= 10.0) {
            EXPECT_NEAR(x.rate, c.link.rate_in, 1e-3 * c.link.rate_in) << "at " << x.end << " s";
        }
    }
    EXPECT_NEAR(sim.in.playout.rate(), c.link.rate_in, RATE_HZ);
    EXPECT_NEAR(sim.in.playout.ratio(), c.link.rate_in / OUR_RATE, RATIO_PPM * 1e-6 * c.link.rate_in / OUR_RATE);
    // Held at the threshold: what waits is the target less what has come
    // since the last frame's arrival along the loop, half a frame and half
    // a burst on the average.
    EXPECT_NEAR(w.all.back().latency_ms, sim.in.playout.target_ms(),
                1000.0 * c.link.length / OUR_RATE + c.link.send_burst_ms);
}

const AdaptCase ADAPT_CASES[] = {
    {"fast_1000ppm_frames_1024", {48048, 1024, 3, 5, 4}, 0},
    {"slow_1000ppm_frames_1024", {47952, 1024, 3, 5, 4}, 0},
    {"from_44100_frames_1024", {44100, 1024, 3, 5, 4}, 0},
    {"fast_1000ppm_frames_64", {48048, 64, 3, 5, 4}, 30},
    {"slow_1000ppm_frames_64", {47952, 64, 3, 5, 4}, 30},
    {"from_44100_frames_64", {44100, 64, 3, 5, 4}, 30},
};

INSTANTIATE_TEST_SUITE_P(Clocks, LaninAdaptLocks, testing::ValuesIn(ADAPT_CASES),
                         [](const testing::TestParamInfo<AdaptCase> &i) { return std::string(i.param.name); });

// What the playout put out, channel by channel, and the ratio of each block.
struct Recording {
    void add(const Sim &sim, int channels)
    {
        out.resize(static_cast<size_t>(channels));
        for (int c = 0; c < channels; c++) {
            const std::vector<float> &o = sim.out(c);
            out[static_cast<size_t>(c)].insert(out[static_cast<size_t>(c)].end(), o.begin(), o.end());
        }
        ratios.push_back(sim.in.playout.ratio());
    }
    std::vector<std::vector<float>> out;
    std::vector<double> ratios;
};

// The frequency of a tone, in cycles per sample, from its first and last
// rising zero crossings.
double zero_crossing_frequency(const std::vector<float> &x)
{
    double first = -1, last = -1;
    int cycles = -1;
    for (size_t i = 1; i < x.size(); i++) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0) first = at;
            last = at;
            cycles++;
        }
    }
    return cycles > 0 ? cycles / (last - first) : 0;
}

// The resampled tone against the input tone read at the stream positions
// the reported ratios step through (up to a phase and gain the fit
// finds): the residual's energy relative to the tone's, in dB.
double residual_db(const std::vector<float> &y, const std::vector<double> &ratios, size_t from, size_t n,
                   double omega)
{
    std::vector<double> p(n);
    double at = 0;
    for (size_t i = 0; i < n; i++) {
        p[i] = at;
        at += ratios[(from + i) / BLOCK];
    }
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t i = 0; i < n; i++) {
        const double s = std::sin(omega * p[i]), c = std::cos(omega * p[i]);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y[from + i] * s;
        yc += y[from + i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double err = 0, sig = 0;
    for (size_t i = 0; i < n; i++) {
        const double fit = a * std::sin(omega * p[i]) + b * std::cos(omega * p[i]);
        err += (y[from + i] - fit) * (y[from + i] - fit);
        sig += fit * fit;
    }
    return 10 * std::log10(err / sig);
}

// Tones in come out as the same tones at our clock: at the frequency they
// have in real time, and otherwise clean.
TEST(LaninAdapt, ATonePlaysAtItsOwnFrequencyResampledCleanly)
{
    const AdaptCase cases[] = {
        {"fast_1000ppm_frames_1024", {48048, 1024, 3, 5, 4}, 0},
        {"from_44100_frames_1024", {44100, 1024, 3, 5, 4}, 0},
        {"slow_1000ppm_frames_64", {47952, 64, 3, 5, 4}, 30},
    };
    constexpr int CHANNELS = 2;
    for (const AdaptCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(c.link, STREAM_FLOAT, CHANNELS, Signal::sine);
        ASSERT_NO_FATAL_FAILURE(sim.start(true, c.latency_ms));
        sim.run(12.0);
        const int underflows = sim.in.playout.underflows();
        Recording rec;
        sim.run(22.0, [&](Sim &s) { rec.add(s, CHANNELS); });
        ASSERT_EQ(sim.in.playout.underflows(), underflows);
        ASSERT_EQ(sim.in.playout.skipped(), 0);
        for (int ch = 0; ch < CHANNELS; ch++) {
            SCOPED_TRACE(testing::Message() << "channel " << ch << ", " << SINE_HZ[ch] << " Hz");
            const std::vector<float> &y = rec.out[static_cast<size_t>(ch)];
            const double hz = zero_crossing_frequency(y) * OUR_RATE;
            EXPECT_NEAR(hz, SINE_HZ[ch], SINE_HZ[ch] * RATIO_PPM * 1e-6);
            const double omega = 2 * M_PI * SINE_HZ[ch] / c.link.rate_in;  // per stream sample
            double worst = -300;
            constexpr size_t WINDOW = 4800;
            for (size_t from = 0; from + WINDOW <= y.size(); from += WINDOW)
                worst = std::max(worst, residual_db(y, rec.ratios, from, WINDOW, omega));
            std::printf("[ figures  ] %s, %.0f Hz: out at %.4f Hz, residual at most %.1f dB\n", c.name,
                        SINE_HZ[ch], hz, worst);
            EXPECT_LT(worst, -80.0);
        }
    }
}

// The plain playout with a sender 5 % fast: the ring fills, and each
// overflow lets exactly one frame go (the oldest, perhaps the one under
// way) while playing goes on from the next frame without running dry.
TEST(LaninPlayout, EachOverflowCostsOneFrameAndNeverAnUnderflow)
{
    struct Case {
        int length;
        double latency_ms;  // enough for the jitter (0: the default frames)
    };
    for (const Case &c : {Case{1024, 0}, Case{64, 30}}) {
        const int length = c.length;
        SCOPED_TRACE(testing::Message() << "frames of " << length);
        Sim sim({48000 * 1.05, length, 3, 5, 4}, STREAM_FLOAT, 1, Signal::ramp);
        ASSERT_NO_FATAL_FAILURE(sim.start(false, c.latency_ms));
        int64_t last = -1;  // the stream sample played last
        int overflows = 0, skipped_frames = 0;
        sim.run(20.0, [&](Sim &s) {
            const int now = s.in.playout.overflows();
            int lost = 0;
            for (float v : s.out(0)) {
                const int64_t g = ramp_sample(v);
                ASSERT_EQ(static_cast<double>(g + 1) * RAMP_STEP, v) << "a sample of the stream";
                if (last < 0 && g < 0) continue;  // before the gate opened
                if (g != last + 1) {
                    ASSERT_GT(g, last + 1) << "after " << last;
                    ASSERT_EQ(g % length, 0) << "played on at the start of a frame, after " << last;
                    lost += static_cast<int>(g / length - (last + 1) / length);
                }
                last = g;
            }
            ASSERT_EQ(lost, now - overflows) << "frames that went at " << s.now() << " s";
            skipped_frames += lost;
            overflows = now;
        });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(sim.in.playout.underflows(), 0);
        // The ring fills at 2400 samples a second from the threshold to
        // RING_SAMPLES; from then on the sender's excess goes, a frame at
        // a time: a whole one, or the rest of the one under way.
        const double excess =
            (0.05 * 48000 * 20.0 - (RING_SAMPLES - sim.in.playout.buffer_frames() * length)) / length;
        EXPECT_GE(overflows, excess - 3);
        EXPECT_LE(overflows, 2 * excess + 3) << "overflows while the ring is not full";
        EXPECT_EQ(skipped_frames, overflows);
        std::printf("[ figures  ] frames of %d: %d overflows in 20 s\n", length, overflows);
    }
}

// Our blocks stop (DSP off) while the frames keep coming: the frames that
// piled up are skipped back to the threshold and the loop locks in again.
// The sender stops: the ring plays empty once, and playing waits in
// silence for the threshold before it goes on at it.
TEST(LaninAdapt, PausesOfEitherSideEndAtTheThresholdAgain)
{
    const Link link{48048, 1024, 3, 5, 4};
    struct Case {
        const char *name;
        bool ours;      // whose pause
        double pause;   // s
    };
    const Case cases[] = {
        {"our blocks stop for 0.25 s", true, 0.25},
        {"our blocks stop for 1 s", true, 1.0},
        {"the sender stops for 0.5 s", false, 0.5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim(link, STREAM_FLOAT, 1, Signal::sine);
        ASSERT_NO_FATAL_FAILURE(sim.start(true, 0));
        Windows before;
        sim.run(20.0, [&](Sim &s) { before.add(s); });
        const LaninPlayout &p = sim.in.playout;
        const int underflows = p.underflows(), skipped = p.skipped();
        if (c.ours)
            sim.pause_ours(c.pause);
        else
            sim.pause_sender(c.pause);
        // Until the first block after the pause that plays sound again.
        bool silent = false;
        double resumed = 0;
        int since = -1;  // blocks since it sounded again
        sim.run(30.0, [&](Sim &s) {
            bool all_zero = true;
            for (float v : s.out(0)) all_zero = all_zero && v == 0.0f;
            if (since < 0) {
                if (s.in.playout.underflows() > underflows) silent = silent || all_zero;
                if (!all_zero && (c.ours ? s.now() > 20.0 + c.pause : silent)) {
                    since = 0;
                    resumed = s.now();
                }
                return;
            }
            // Frames are skipped at the start of one: once the frame under
            // way has played, what waits is the threshold again.
            if (++since == link.length / BLOCK + 2) {
                EXPECT_NEAR(s.in.playout.latency_ms(), s.in.playout.target_ms(), 1000.0 * link.length / OUR_RATE)
                    << "plays on at the threshold";
            }
        });
        ASSERT_GE(since, 0) << "sounds again";
        if (c.ours) {
            EXPECT_GT(p.skipped(), skipped);
            EXPECT_EQ(p.underflows(), underflows);
        } else {
            EXPECT_EQ(p.underflows(), underflows + 1) << "one underflow, then silence until the threshold";
            EXPECT_TRUE(silent);
            EXPECT_EQ(p.skipped(), skipped);
        }
        Windows after;
        sim.run(resumed + 60.0, [&](Sim &s) { after.add(s); });
        expect_locked(after, LOCK_IN_S + after.all.front().end - 1, link.rate_in, std::string(c.name) + ", after");
        // Where it was before the pause, and not creeping away.
        EXPECT_NEAR(after.all.back().latency_ms, before.all.back().latency_ms, LATENCY_BAND_MS);
        EXPECT_EQ(p.underflows(), after.all.front().underflows);
        EXPECT_EQ(p.skipped(), after.all.front().skipped);
    }
}

// The playout switched between plain and adaptive mid-stream, mid-frame:
// the plain one plays on from where the adaptive one stood, and the
// adaptive one locks in again each time.
TEST(LaninAdapt, SwitchesToPlainAndBackMidStream)
{
    const Link link{48048, 1024, 3, 5, 4};
    Sim sim(link, STREAM_FLOAT, 1, Signal::ramp);
    ASSERT_NO_FATAL_FAILURE(sim.start(false, 0));
    LaninPlayout &p = sim.in.playout;
    int64_t last = -1;
    // Plain: the stream's samples one after another.
    auto plain = [&](Sim &s) {
        for (float v : s.out(0)) {
            const int64_t g = ramp_sample(v);
            if (last < 0 && g < 0) continue;
            ASSERT_EQ(g, last + 1) << "at " << s.now() << " s";
            last = g;
        }
    };
    sim.run(5.3, plain);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        ASSERT_TRUE(p.set_adaptive(true));
        EXPECT_TRUE(p.adaptive());
        // The resampler picks up where playing stood: after its filter has
        // filled, the ramp goes on from there.
        const int64_t switched = last;
        int blocks = 0;
        double first = -1;
        Windows w;
        sim.run(sim.now() + 30.0, [&](Sim &s) {
            if (++blocks == 4) first = s.out(0)[0] / RAMP_STEP - 1;
            w.add(s);
        });
        EXPECT_NEAR(first, switched + 3 * BLOCK, 2.0 * 32 + 2) << "the resampler's delay at most";
        expect_locked(w, w.all.front().end + LOCK_IN_S, link.rate_in, "adaptive again");
        // Back to plain in the middle of a frame.
        const double stood = sim.out(0)[BLOCK - 1] / RAMP_STEP - 1;
        ASSERT_TRUE(p.set_adaptive(false));
        EXPECT_FALSE(p.adaptive());
        EXPECT_EQ(p.ratio(), 1.0);
        last = -1;
        bool first_plain = true;
        const int underflows = p.underflows();
        sim.run(sim.now() + 5.0, [&](Sim &s) {
            if (first_plain) {
                const int64_t g = ramp_sample(s.out(0)[0]);
                EXPECT_GT(static_cast<double>(g), stood);
                EXPECT_LT(static_cast<double>(g), stood + 2 * BLOCK + 2 * 32) << "plays on from where it stood";
                last = g - 1;
                first_plain = false;
            }
            plain(s);
        });
        EXPECT_EQ(p.underflows(), underflows);
    }
}

}  // namespace
