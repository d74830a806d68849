// Two Pds whose clocks run at different rates (-r sets how fast a Pd
// without sound hardware runs): the receiver's adaptive playout holds its
// buffer where the plain one overflows or plays empty; the plain one loses
// one frame per overflow and plays on; a 44.1 kHz sine arrives at its pitch
// in a 48 kHz Pd without a glitch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pd_process.h"
#include "stream_demo.h"
#include "wav.h"

using namespace std::chrono_literals;

namespace {

constexpr int OUR_RATE = 48000;
constexpr int FRAME = 1024;

// A one-channel sender: a sample counter (exact in float for minutes) or a
// 1 kHz sine, messages from [r out], its connection outlet printed.
std::string sender_patch(bool sine)
{
    demo::PatchText p;
    const int out = p.obj("lanout~ 1");
    if (sine) {
        p.connect(p.obj("osc~ 1000"), 0, out, 0);
    } else {
        const int one = p.obj("sig~ 1");
        const int count = p.obj("rpole~ 1");
        p.connect(one, 0, count, 0);
        p.connect(count, 0, out, 0);
    }
    p.connect(p.obj("r out"), 0, out, 0);
    p.connect(out, 0, p.obj("print out-conn"), 0);
    return p.str();
}

// A one-channel receiver that records what it plays; messages from [r in]
// and [r rec]; connection and info outlets printed.
std::string receiver_patch(int port, bool adapt_flag)
{
    demo::PatchText p;
    const int in = p.obj(std::string("lanin~ ") + (adapt_flag ? "-adapt " : "") + std::to_string(port) + " 1");
    const int rec = p.obj("writesf~ 1");
    p.connect(in, 0, rec, 0);
    p.connect(p.obj("r in"), 0, in, 0);
    p.connect(p.obj("r rec"), 0, rec, 0);
    p.connect(in, 1, p.obj("print in-conn"), 0);
    p.connect(in, 2, p.obj("print info"), 0);
    return p.str();
}

using Info = std::map<std::string, double>;

// Two Pds at their rates, the sender connected to the receiver, whose
// ring waits for 8 frames (170 ms) so that a loaded machine keeps up.
class Pair {
public:
    Pair(int sender_rate, bool sine, bool adapt_flag)
    {
        port_ = pdtest::free_port();
        dir_.write("s.pd", sender_patch(sine));
        dir_.write("r.pd", receiver_patch(port_, adapt_flag));
        receiver_ = std::make_unique<pdtest::PdProcess>(
            pdtest::PdOptions{.search_paths = {PLUGIN_DIR},
                              .patches = {dir_.file("r.pd")},
                              .extra_args = {"-r", std::to_string(OUR_RATE)}});
        sender_ = std::make_unique<pdtest::PdProcess>(
            pdtest::PdOptions{.search_paths = {PLUGIN_DIR},
                              .patches = {dir_.file("s.pd")},
                              .extra_args = {"-r", std::to_string(sender_rate)}});
        adaptive_ = adapt_flag;
    }

    // Starts both, connects, and sets the threshold; false with a failure added.
    bool start()
    {
        if (!receiver_->start()) return fail("the receiver did not start");
        if (!sender_->start()) return fail("the sender did not start");
        receiver_->send("pd dsp 1;");
        sender_->send("pd dsp 1; out connect localhost " + std::to_string(port_) + ";");
        if (!sender_->wait_for("out-conn: 1", 15s)) return fail("no connection");
        if (!receiver_->wait_for("in-conn: 1", 15s)) return fail("the receiver saw no connection");
        receiver_->send("in buffer 0.5;");
        if (!receiver_->wait_for("lanin~: set buffer to 0.5 (8 frames)", 10s)) return fail("no buffer line");
        return true;
    }

    void set_adaptive()
    {
        receiver_->send("in adapt 1;");
        adaptive_ = true;
    }

    // The receiver's info after `before` (messages delivered at the same
    // logical time, such as "rec stop;"); empty if it did not answer.
    Info info(const std::string &before = "")
    {
        // The last item of a reply: rate in adaptive mode, latency otherwise.
        const std::string marker = adaptive_ ? "info: rate " : "info: latency ";
        const size_t n = receiver_->count(marker);
        receiver_->send(before + "in bang;");
        Info got;
        if (!receiver_->wait_for_count(marker, n + 1, 15s)) return got;
        const std::regex re("^info: ([a-z]+) (-?[0-9.e+-]+)$");
        std::smatch m;
        const std::vector<std::string> lines = receiver_->lines();
        // The newest of each key, back to the previous reply's marker.
        size_t markers = 0;
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it->rfind(marker, 0) == 0 && ++markers == 2) break;
            if (std::regex_match(*it, m, re) && !got.count(m[1])) got[m[1]] = std::stod(m[2]);
        }
        return got;
    }

    std::string console() const
    {
        std::string text;
        for (const auto &l : receiver_->lines()) text += "receiver: " + l + "\n";
        for (const auto &l : sender_->lines()) text += "sender: " + l + "\n";
        return text;
    }

    pdtest::PdProcess &receiver() { return *receiver_; }
    const pdtest::TempDir &dir() const { return dir_; }

private:
    bool fail(const std::string &why)
    {
        ADD_FAILURE() << why << "\n" << console();
        return false;
    }
    pdtest::TempDir dir_;
    int port_ = 0;
    bool adaptive_ = false;
    std::unique_ptr<pdtest::PdProcess> receiver_, sender_;
};

// ---------------------------------------------------------- two clocks

enum class Expect { holds, overflows, underflows };

struct ClockCase {
    const char *name;
    int sender_rate;
    bool adapt;
    Expect expect;
    std::chrono::seconds lock_in{0};  // adaptive: when the ratio should have settled
    std::chrono::seconds run{0};      // adaptive: the whole run; plain: the bound
};

std::string clock_name(const testing::TestParamInfo<ClockCase> &info) { return info.param.name; }
void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.name; }

class TwoClocks : public testing::TestWithParam<ClockCase> {};

TEST_P(TwoClocks, AdaptiveHoldsTheBufferWhereThePlainPlayoutOverflowsOrRunsDry)
{
    const ClockCase &c = GetParam();
    Pair pair(c.sender_rate, false, c.adapt);
    ASSERT_TRUE(pair.start());
    const auto t0 = std::chrono::steady_clock::now();
    const double clock_ratio = static_cast<double>(c.sender_rate) / OUR_RATE;

    if (c.expect == Expect::holds) {
        std::this_thread::sleep_until(t0 + c.lock_in);
        const Info a = pair.info();
        ASSERT_EQ(a.count("skipped"), 1u) << pair.console();
        EXPECT_EQ(a.at("adapt"), 1);
        // Looked at 4 times a second: the ratio is near the clocks' ratio
        // at every look, the rate near the sender's on average, and
        // something waits to be played at every look. The latency is a
        // sawtooth a frame high at the threshold; half the threshold is
        // far below it.
        double worst = 0, lowest = 1e9, highest = 0, ratios = 0, rates = 0;
        int looks = 0;
        std::string seen;  // ppm off the clocks' ratio, and the latency, at looks far off
        Info b = a;
        while (std::chrono::steady_clock::now() < t0 + c.run) {
            std::this_thread::sleep_for(250ms);
            b = pair.info();
            ASSERT_EQ(b.count("ratio"), 1u) << pair.console();
            const double off = b.at("ratio") / clock_ratio - 1, latency = b.at("latency");
            worst = std::max(worst, std::abs(off));
            ratios += b.at("ratio");
            rates += b.at("rate");
            looks++;
            lowest = std::min(lowest, latency);
            highest = std::max(highest, latency);
            if (std::abs(off) >= 200e-6 || latency <= b.at("target") / 2) {
                char look[64];
                std::snprintf(look, sizeof look, " %+.0f ppm/%.1f ms", off * 1e6, latency);
                seen += look;
            }
        }
        ASSERT_GT(looks, 0);
        const double ratio = ratios / looks, rate = rates / looks;
        std::printf("%s: %d looks after lock-in: ratio %.6f on average (clocks %.6f), the worst look "
                    "%.0f ppm off; rate %.1f Hz on average; latency %.1f to %.1f ms (target %.1f)\n",
                    c.name, looks, ratio, clock_ratio, worst * 1e6, rate, lowest, highest, b.at("target"));
        EXPECT_EQ(b.at("underflow") - a.at("underflow"), 0) << pair.console();
        EXPECT_EQ(b.at("overflow") - a.at("overflow"), 0) << pair.console();
        EXPECT_EQ(b.at("skipped") - a.at("skipped"), 0) << pair.console();
        EXPECT_LT(worst, 200e-6) << "ratio " << ratio << " on average; looks off:" << seen;
        EXPECT_NEAR(rate, c.sender_rate, 200e-6 * c.sender_rate);
        EXPECT_GT(lowest, b.at("target") / 2) << "looks off:" << seen;
        return;
    }

    // The plain playout plays one stream sample per sample of ours: the
    // surplus or the shortfall (2400 samples a second at 5 %) reaches the
    // ring's end or its start within seconds. At 1000 ppm it would take
    // minutes, too long for a test; the adaptive playout at a larger
    // offset is the 44.1 kHz case below.
    const std::string key = c.expect == Expect::overflows ? "overflow" : "underflow";
    Info last;
    while (std::chrono::steady_clock::now() < t0 + c.run) {
        last = pair.info();
        ASSERT_EQ(last.count(key), 1u) << pair.console();
        EXPECT_EQ(last.count("adapt"), 0u) << "adaptive without being asked";
        if (last.at(key) > 0) break;
        std::this_thread::sleep_for(250ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: first %s after %.1f s\n", c.name, key.c_str(), seconds);
    EXPECT_GT(last.at(key), 0) << "no " << key << " within " << c.run.count() << " s\n" << pair.console();
}

INSTANTIATE_TEST_SUITE_P(
    Rates, TwoClocks,
    // The ratio settles within 15 to 30 s at 1000 ppm.
    testing::Values(ClockCase{"AdaptiveSender1000ppmFast", 48048, true, Expect::holds, 30s, 55s},
                    ClockCase{"AdaptiveSender1000ppmSlow", 47952, true, Expect::holds, 30s, 55s},
                    ClockCase{"PlainSender5PercentFastOverflows", 50400, false, Expect::overflows, 0s, 30s},
                    ClockCase{"PlainSender5PercentSlowUnderflows", 45600, false, Expect::underflows, 0s, 30s}),
    clock_name);

// ------------------------------------------------- overflow, one frame

bool read_mono(const std::string &path, demo::Wav *wav)
{
    std::string error;
    if (!demo::read_wav(path, wav, &error)) {
        ADD_FAILURE() << path << ": " << error;
        return false;
    }
    if (wav->channels != 1) {
        ADD_FAILURE() << path << ": " << wav->channels << " channels";
        return false;
    }
    return true;
}

// A sender 5 % fast fills the ring; from then on every overflow lets the
// oldest frame go and playing goes on: the counter that arrives advances by
// one frame more at each overflow and nowhere else, and never plays empty.
TEST(PlainOverflow, EachOverflowLosesOneFrameAndPlayingGoesOn)
{
    Pair pair(50400, false, false);
    ASSERT_TRUE(pair.start());
    const std::string wav = pair.dir().file("rx.wav");
    // The counters start again with the threshold, before the recording.
    const Info a = pair.info("rec open -bytes 4 " + wav + "; rec start;");
    ASSERT_EQ(a.count("overflow"), 1u) << pair.console();
    // 8 frames of headroom fill in about 3.4 s; then about 2.3 overflows a
    // second. Wait for a good number of them.
    Info b;
    const auto t0 = std::chrono::steady_clock::now();
    do {
        std::this_thread::sleep_for(500ms);
        b = pair.info();
        ASSERT_EQ(b.count("overflow"), 1u) << pair.console();
    } while (b.at("overflow") < 12 && std::chrono::steady_clock::now() < t0 + 40s);
    // The count at the recording's last sample: both at one logical time.
    b = pair.info("rec stop;");
    ASSERT_EQ(b.count("overflow"), 1u) << pair.console();
    pair.receiver().stop();
    const double overflows = b.at("overflow") - a.at("overflow");
    EXPECT_EQ(b.at("underflow"), 0) << pair.console();
    ASSERT_GE(overflows, 12) << pair.console();

    demo::Wav rec;
    ASSERT_TRUE(read_mono(wav, &rec));
    size_t first = 0;
    while (first < rec.frames() && rec.at(first, 0) == 0.0f) first++;
    ASSERT_LT(first + 4 * FRAME, rec.frames()) << "the recording holds almost nothing";
    std::vector<std::pair<size_t, double>> jumps;  // where, and the samples skipped
    size_t zeros = 0;
    for (size_t t = first + 1; t < rec.frames(); t++) {
        const double now = rec.at(t, 0), then = rec.at(t - 1, 0);
        if (now == 0.0) {
            zeros++;
            continue;
        }
        if (now != then + 1 && then != 0.0) jumps.emplace_back(t, now - then - 1);
    }
    std::string list;
    for (const auto &[t, skipped] : jumps) list += " " + std::to_string(t) + ":" + std::to_string(static_cast<long>(skipped));
    std::printf("%zu samples played, %.0f overflows, %zu jumps (at:skipped)%s\n", rec.frames() - first,
                overflows, jumps.size(), list.c_str());
    EXPECT_EQ(zeros, 0u) << "played empty inside the recording";
    EXPECT_EQ(static_cast<double>(jumps.size()), overflows) << list;
    for (const auto &[t, skipped] : jumps) EXPECT_EQ(skipped, FRAME) << "the jump at " << t;
}

// ------------------------------------------------- 44.1 kHz into 48 kHz

// The best sine of frequency near `guess` through x[0..n): golden-section
// on the frequency, least squares for the amplitude and phase at each.
struct SineFit {
    double freq = 0, amplitude = 0, phase = 0;  // phase at x[0]
    double residual = 0;                         // rms of what the sine leaves
};

SineFit fit_sine(const float *x, size_t n, double rate, double guess, double span)
{
    auto at = [&](double f, SineFit *fit) {
        const double w = 2 * std::numbers::pi * f / rate;
        double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
        for (size_t t = 0; t < n; t++) {
            const double c = std::cos(w * t), s = std::sin(w * t);
            cc += c * c;
            ss += s * s;
            cs += c * s;
            xc += x[t] * c;
            xs += x[t] * s;
        }
        const double det = cc * ss - cs * cs;
        const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
        double e = 0;
        for (size_t t = 0; t < n; t++) {
            const double r = x[t] - a * std::cos(w * t) - b * std::sin(w * t);
            e += r * r;
        }
        if (fit) *fit = {f, std::hypot(a, b), std::atan2(-b, a), std::sqrt(e / n)};
        return e;
    };
    const double g = (std::sqrt(5.0) - 1) / 2;
    double lo = guess - span, hi = guess + span;
    double f1 = hi - g * (hi - lo), f2 = lo + g * (hi - lo);
    double e1 = at(f1, nullptr), e2 = at(f2, nullptr);
    while (hi - lo > 1e-6) {
        if (e1 < e2) {
            hi = f2;
            f2 = f1;
            e2 = e1;
            f1 = hi - g * (hi - lo);
            e1 = at(f1, nullptr);
        } else {
            lo = f1;
            f1 = f2;
            e1 = e2;
            f2 = lo + g * (hi - lo);
            e2 = at(f2, nullptr);
        }
    }
    SineFit fit;
    at((lo + hi) / 2, &fit);
    return fit;
}

// After lock-in the 1 kHz of a 44.1 kHz Pd is 1 kHz of ours: the phase of
// 10 ms windows, each fitted on its own, advances at 1000 Hz (least squares
// over the whole span), and no window holds a glitch: what its sine leaves
// stays below -60 dB of the sine (a sample lost or played twice leaves
// about -28 dB; the resampler and the controller's trim of the pitch leave
// about -100 dB). The adaptive playout is turned on by message here, after
// the plain one has started.
TEST(AdaptiveResampling, A44100HzSineArrivesAtItsPitchWithoutGlitches)
{
    Pair pair(44100, true, false);
    ASSERT_TRUE(pair.start());
    pair.set_adaptive();
    ASSERT_TRUE(pair.receiver().wait_for("lanin~: adaptive playout on", 10s)) << pair.console();
    const std::string wav = pair.dir().file("sine.wav");
    const auto t0 = std::chrono::steady_clock::now();
    const Info start = pair.info("rec open -bytes 4 " + wav + "; rec start;");
    ASSERT_EQ(start.count("skipped"), 1u) << pair.console();
    constexpr double LOCK_IN = 10, RUN = 25;  // s from the recording's start
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(LOCK_IN));
    const Info a = pair.info();
    std::this_thread::sleep_until(t0 + std::chrono::duration<double>(RUN));
    const Info b = pair.info("rec stop;");
    ASSERT_EQ(b.count("skipped"), 1u) << pair.console();
    pair.receiver().stop();
    EXPECT_EQ(b.at("underflow") - a.at("underflow"), 0) << pair.console();
    EXPECT_EQ(b.at("overflow") - a.at("overflow"), 0) << pair.console();
    EXPECT_EQ(b.at("skipped") - a.at("skipped"), 0) << pair.console();

    demo::Wav rec;
    ASSERT_TRUE(read_mono(wav, &rec));
    // A little past the lock-in, for a Pd that ran behind the wall clock.
    const size_t from = static_cast<size_t>((LOCK_IN + 0.5) * OUR_RATE);
    constexpr size_t WINDOW = OUR_RATE / 100;
    ASSERT_GT(rec.frames(), from + 500 * WINDOW) << "less than 5 s after lock-in recorded";
    std::vector<double> times, phases, residuals;
    double worst = 0, lowest = 1e9, highest = 0;
    size_t worst_at = 0;
    for (size_t w = from; w + WINDOW <= rec.frames(); w += WINDOW) {
        const SineFit fit = fit_sine(&rec.samples[w], WINDOW, OUR_RATE, 1000, 20);
        const double relative = fit.residual / (fit.amplitude / std::sqrt(2.0));
        residuals.push_back(relative);
        if (!(relative <= worst)) {
            worst = relative;
            worst_at = w;
        }
        lowest = std::min(lowest, fit.freq);
        highest = std::max(highest, fit.freq);
        // Unwrapped against 1000 Hz; a window apart it moves far less than π.
        const double t = static_cast<double>(w - from) / OUR_RATE;
        double phase = fit.phase;
        if (!phases.empty()) {
            const double expected = phases.back() + 2 * std::numbers::pi * 1000 * (t - times.back());
            phase += 2 * std::numbers::pi * std::round((expected - phase) / (2 * std::numbers::pi));
        }
        times.push_back(t);
        phases.push_back(phase);
    }
    // The slope of the phase over the whole span.
    const double n = static_cast<double>(times.size());
    double st = 0, sp = 0, stt = 0, stp = 0;
    for (size_t i = 0; i < times.size(); i++) {
        st += times[i];
        sp += phases[i];
        stt += times[i] * times[i];
        stp += times[i] * phases[i];
    }
    const double freq = (n * stp - st * sp) / (n * stt - st * st) / (2 * std::numbers::pi);
    std::nth_element(residuals.begin(), residuals.begin() + residuals.size() / 2, residuals.end());
    std::printf("%.0f windows of 10 ms: %.4f Hz over the span, %.4f to %.4f Hz in windows; residual "
                "%.1f dB (median), %.1f dB (worst, at sample %zu); ratio %.6f, rate %.2f Hz\n",
                n, freq, lowest, highest, 20 * std::log10(residuals[residuals.size() / 2]),
                20 * std::log10(worst), worst_at, b.at("ratio"), b.at("rate"));
    EXPECT_NEAR(freq, 1000, 1);
    EXPECT_LT(worst, 1e-3) << "a glitch at sample " << worst_at << " (" << 20 * std::log10(worst) << " dB)";
}

}  // namespace
