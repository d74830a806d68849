// The adaptive playout end to end on a simulated clock: a sender whose
// clock is off ours (1000 ppm fast, 1000 ppm slow, another nominal rate)
// streams a 1 kHz tone of its own clock as TCP frames through the stream
// input (LaninStream) into lanin~'s adaptive playout, which we play in
// blocks of 64 at 48 kHz. No socket, no host and no real waiting: every
// frame is handed over at the time the sender's clock, its scheduler and
// the network say, and every block is played at the time ours says.
//
// After the lock-in the output is fitted with one sine (frequency,
// amplitude, phase, DC) and one line per run tells: how far the rest is
// below the sine over the whole span and over 0.1 s spans (with its
// frequency and phase free, so that the slow drift of the timing, also
// given, is set apart from distortion), the tone's frequency against the
// one the sender's clock makes it, the ratio against the true ratio of
// the clocks, the buffered amount (1 s means), and the underflows,
// overflows and skipped frames after the lock-in.
//
//   adapt_quality [--lock-in S] [--record S]   (defaults 20 and 12)
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "lanin_playout.h"
#include "lanin_stream.h"
#include "loopback.h"
#include "news_queue.h"
#include "sine_fit.h"

using namespace lanaudio;

namespace {

constexpr int OUR_RATE = 48000;
constexpr int BLOCK = 64;
constexpr int CHANNELS = 2;
constexpr int FRAME = 1024;
constexpr double TONE_HZ = 1000.0;
constexpr double AMPLITUDE = 0.5;

// How the two hosts time things. Ours: an audio device that asks for
// BLOCKS_PER_CALLBACK blocks at a time, its callbacks up to
// `callback_late` s late. The sender: a host without an audio device,
// which wakes every `wake` s (up to `wake_late` s late) and computes the
// blocks due by then, a frame leaving with its last block; every
// `stall_every` s it sleeps `stall` s too long and the frames due
// meanwhile leave at once. The network adds `net` s +- `net_jitter` s,
// keeping the order (TCP).
struct Timing {
    const char *name;
    int blocks_per_callback;
    double callback_late;
    double wake, wake_late;
    double net, net_jitter;
    double stall_every, stall;
};

const Timing BURSTY = {"jitter and bursts", 4, 0.3e-3, 5e-3, 1e-3, 2e-3, 2e-3, 3.0, 30e-3};
// Every frame at the instant it is due, every block at its own: what the
// loop and the resampler do with nothing to filter out.
const Timing STEADY = {"steady", 1, 0, 0, 0, 2e-3, 0, 0, 0};

constexpr double BLOCK_APART_S = 2e-6;  // between the blocks of one callback

int64_t ns(double s) { return static_cast<int64_t>(std::llround(s * 1e9)); }

// --------------------------------------------------------------- the fit

// The frequency (radians per sample) that leaves the least: first w0
// corrected by the slope of the phases of spans of `span` samples fitted
// at w0 (it must be close enough for their phases to unwrap), then by
// golden section around that.
double best_w(const float *y, size_t n, double w0, size_t span)
{
    std::vector<double> at, phase;
    for (size_t i = 0; i + span <= n; i += span) {
        // A span's phase at its own start, less what w0 makes of it.
        const double p = bench::fit_at(y + i, span, w0).phase() - std::remainder(w0 * static_cast<double>(i), 2 * M_PI);
        double unwrapped = p;
        if (!phase.empty()) {
            while (unwrapped - phase.back() > M_PI) unwrapped -= 2 * M_PI;
            while (unwrapped - phase.back() < -M_PI) unwrapped += 2 * M_PI;
        }
        at.push_back(static_cast<double>(i));
        phase.push_back(unwrapped);
    }
    double w = w0;
    if (at.size() >= 2) {
        double mx = 0, mp = 0;
        for (size_t k = 0; k < at.size(); k++) {
            mx += at[k];
            mp += phase[k];
        }
        mx /= static_cast<double>(at.size());
        mp /= static_cast<double>(at.size());
        double sxx = 0, sxp = 0;
        for (size_t k = 0; k < at.size(); k++) {
            sxx += (at[k] - mx) * (at[k] - mx);
            sxp += (at[k] - mx) * (phase[k] - mp);
        }
        w += sxp / sxx;
    }
    const double reach = 0.5 / static_cast<double>(n);  // about the slope's uncertainty
    return bench::least_residual_w(y, n, w - reach, w + reach, 28);
}

// ----------------------------------------------------------- the receiver

// The stream input and the adaptive playout, as lanin~ holds them,
// without its network thread and host: bytes go to the input the way the
// network thread hands them over (no more than want() asks for).
struct Receiver {
    std::shared_ptr<RxRing> ring = RxRing::make();
    NewsQueue news;
    LaninStream stream{true, CHANNELS, ring.get(), &news, &Receiver::note, this};
    LaninPlayout playout{ring, CHANNELS};

    Receiver()
    {
        news.allocate(1 << 16);
        ring->set_block(BLOCK);
        playout.set_sample_rate(OUR_RATE);
        stream.start(1, 7);
    }
    bool send(const std::vector<unsigned char> &b, int64_t now)
    {
        size_t from = 0;
        while (from < b.size()) {
            size_t len = 0;
            unsigned char *at = stream.want(&len);
            const size_t n = std::min(len, b.size() - from);
            memcpy(at, b.data() + from, n);
            from += n;
            if (stream.got(static_cast<ssize_t>(n), 0, now) != LaninStream::Next::more) return false;
        }
        return true;
    }
    // What the input said (the object would post it): anything is news here.
    int lines()
    {
        int count = 0;
        NewsItem item;
        while (news.front(&item)) {
            fprintf(stderr, "  input: %s\n", item.text);
            news.pop();
            count++;
        }
        return count;
    }
    static void note(void *) {}
};

// ------------------------------------------------------------- the sender

struct Clocks {
    const char *name;
    double nominal;  // the sender's rate as it believes it: its tone is 1 kHz of it
    double rate;     // its true rate, in Hz of our clock
};

// The times, on our clock, at which the sender's frames arrive.
class Sender {
public:
    Sender(double rate, const Timing &timing) : rate_(rate), t_(timing), rng_(12345) { next_wake(); }

    // Arrival of the next frame.
    int64_t next()
    {
        // The frame's last block is due at this time of the sender's clock.
        const double due = static_cast<double>(frames_ + 1) * FRAME / rate_;
        double sent = due;
        if (t_.wake > 0) {
            while (wake_ < due) next_wake();
            sent = wake_;
        }
        frames_++;
        std::uniform_real_distribution<double> jitter(-t_.net_jitter, t_.net_jitter);
        const double arrival = std::max(last_arrival_, sent + t_.net + (t_.net_jitter > 0 ? jitter(rng_) : 0));
        last_arrival_ = arrival;
        return ns(arrival);
    }

private:
    void next_wake()
    {
        std::uniform_real_distribution<double> late(0, t_.wake_late);
        grid_ += t_.wake;
        // A long sleep now and then: the wake-ups within it do not happen.
        if (t_.stall > 0) {
            const double phase = std::fmod(grid_, t_.stall_every);
            if (grid_ > t_.stall_every && phase < t_.stall) grid_ += t_.stall - phase;
        }
        wake_ = grid_ + (t_.wake_late > 0 ? late(rng_) : 0);
    }

    const double rate_;
    const Timing t_;
    std::mt19937 rng_;
    double grid_ = 0, wake_ = 0, last_arrival_ = 0;
    int64_t frames_ = 0;
};

// Frame k of the tone, both channels (the second a quarter turn on);
// its phase exact, whatever the length of the run.
std::vector<unsigned char> frame(int64_t k, double nominal)
{
    std::vector<float> samples(static_cast<size_t>(FRAME) * CHANNELS);
    for (int t = 0; t < FRAME; t++) {
        const int64_t i = k * FRAME + t;
        const double cycles = std::fmod(static_cast<double>(i) * TONE_HZ, nominal) / nominal;
        const double phi = 2 * M_PI * cycles;
        samples[static_cast<size_t>(t) * CHANNELS] = static_cast<float>(AMPLITUDE * std::sin(phi));
        samples[static_cast<size_t>(t) * CHANNELS + 1] = static_cast<float>(AMPLITUDE * std::cos(phi));
    }
    return net::make_frame(STREAM_FLOAT, CHANNELS, static_cast<int32_t>(k), samples);
}

// ---------------------------------------------------------------- one run

struct Counts {
    int underflows = 0, overflows = 0, skipped = 0;
};

Counts counts(LaninPlayout &p) { return {p.underflows(), p.overflows(), p.skipped()}; }

void run(const Clocks &c, const Timing &timing, double lock_in_s, double record_s)
{
    Receiver rx;
    if (!rx.playout.set_adaptive(true)) {
        printf("%s: no adaptive playout (out of memory)\n", c.name);
        return;
    }
    Sender sender(c.rate, timing);
    const double true_ratio = c.rate / OUR_RATE;
    const int blocks_per_s = OUR_RATE / BLOCK;
    const int64_t lock_in_blocks = static_cast<int64_t>(lock_in_s * blocks_per_s);
    const int64_t blocks = lock_in_blocks + static_cast<int64_t>(record_s * blocks_per_s);

    std::mt19937 rng(777);
    std::uniform_real_distribution<double> late(0, timing.callback_late);
    std::vector<float> out[CHANNELS];
    for (auto &v : out) v.assign(BLOCK, 0.0f);
    float *outs[CHANNELS] = {out[0].data(), out[1].data()};
    std::vector<float> recorded[CHANNELS];
    // Per second of our clock: the ratio, latency_ms(), and latency_ms()
    // leaving out the blocks where it reads 0 with frames waiting (right
    // after a frame is taken out with samples of it still to resample).
    std::vector<double> ratio_means, latency_means, latency_kept_means;
    double ratio_sum = 0, latency_sum = 0, kept_sum = 0;
    int kept = 0;
    int64_t zero_readings = 0;
    double dev_sum = 0, dev2_sum = 0, dev_peak = 0;  // ppm of the ratio per block, recorded
    Counts at_lock_in;
    int64_t next_frame_ns = sender.next(), frames = 0, setups = 0;
    double callback_s = 0;

    for (int64_t b = 0; b < blocks; b++) {
        const int per = timing.blocks_per_callback;
        if (b % per == 0)
            callback_s = static_cast<double>(b) * BLOCK / OUR_RATE + (timing.callback_late > 0 ? late(rng) : 0);
        const int64_t now = ns(callback_s + static_cast<double>(b % per) * BLOCK_APART_S);
        while (next_frame_ns <= now) {
            if (!rx.send(frame(frames, c.nominal), next_frame_ns)) {
                printf("%s: the input dropped the stream\n", c.name);
                return;
            }
            frames++;
            next_frame_ns = sender.next();
        }
        rx.playout.perform(outs, BLOCK, now);
        // The object's clock, after the block.
        if (rx.playout.wants_setup()) {
            rx.playout.setup_resampler();
            setups++;
        }
        const double ratio = rx.playout.ratio();
        ratio_sum += ratio;
        const double latency = rx.playout.latency_ms();
        latency_sum += latency;
        if (latency == 0 && rx.playout.queue_size() > 0) {
            if (b >= lock_in_blocks) zero_readings++;
        } else {
            kept_sum += latency;
            kept++;
        }
        if ((b + 1) % blocks_per_s == 0) {
            ratio_means.push_back(ratio_sum / blocks_per_s);
            latency_means.push_back(latency_sum / blocks_per_s);
            latency_kept_means.push_back(kept > 0 ? kept_sum / kept : 0);
            ratio_sum = latency_sum = kept_sum = 0;
            kept = 0;
        }
        if (b + 1 == lock_in_blocks) at_lock_in = counts(rx.playout);
        if (b >= lock_in_blocks) {
            for (int k = 0; k < CHANNELS; k++) recorded[k].insert(recorded[k].end(), out[k].begin(), out[k].end());
            const double dev = (ratio / true_ratio - 1) * 1e6;
            dev_sum += dev;
            dev2_sum += dev * dev;
            dev_peak = std::max(dev_peak, std::fabs(dev));
        }
    }
    const Counts end = counts(rx.playout);
    const int lines = rx.lines();

    // Settled: from the first second on whose mean, and every later one's,
    // is within 10 ppm of the true ratio.
    const double settle_ppm = 10;
    size_t settled = ratio_means.size();
    while (settled > 0 && std::fabs(ratio_means[settled - 1] / true_ratio - 1) * 1e6 <= settle_ppm) settled--;
    const size_t lock_in_windows = static_cast<size_t>(lock_in_s);
    double lat_lo = 1e300, lat_hi = -1e300, kept_lo = 1e300, kept_hi = -1e300;
    for (size_t w = lock_in_windows; w < latency_means.size(); w++) {
        lat_lo = std::min(lat_lo, latency_means[w]);
        lat_hi = std::max(lat_hi, latency_means[w]);
        kept_lo = std::min(kept_lo, latency_kept_means[w]);
        kept_hi = std::max(kept_hi, latency_kept_means[w]);
    }

    // The tone: expected at TONE_HZ of the sender's clock, in Hz of ours.
    const double expected_hz = TONE_HZ * c.rate / c.nominal;
    double worst_db = -1e300, got_hz = 0, amplitude = 0, phase = 0, dc = 0, whole_db = 0;
    double short_median = 0, short_worst = -1e300, wander_rms = 0, wander_peak = 0;
    for (int k = 0; k < CHANNELS; k++) {
        const std::vector<float> &y = recorded[k];
        const double w = best_w(y.data(), y.size(), 2 * M_PI * expected_hz / OUR_RATE, OUR_RATE / 10);
        const bench::SineFit f = bench::fit_at(y.data(), y.size(), w);
        // 0.1 s spans, each with its own phase and amplitude at w; their
        // phase against the whole fit's is the timing's drift.
        const size_t span = OUR_RATE / 10;
        std::vector<double> dbs;
        double w2 = 0, wpeak = 0;
        for (size_t i = 0; i + span <= y.size(); i += span) {
            dbs.push_back(bench::fit_at(y.data() + i, span, best_w(y.data() + i, span, w, span / 8)).db());
            const bench::SineFit s = bench::fit_at(y.data() + i, span, w);
            double dphi = s.phase() - (f.phase() + w * static_cast<double>(i));
            dphi = std::remainder(dphi, 2 * M_PI);
            const double dt_ns = dphi / w / OUR_RATE * 1e9;
            w2 += dt_ns * dt_ns;
            wpeak = std::max(wpeak, std::fabs(dt_ns));
        }
        std::sort(dbs.begin(), dbs.end());
        if (k == 0 || f.db() > worst_db) {
            worst_db = f.db();
            whole_db = f.db();
            got_hz = w * OUR_RATE / (2 * M_PI);
            amplitude = f.amplitude();
            phase = f.phase();
            dc = f.c;
            short_median = dbs[dbs.size() / 2];
            short_worst = dbs.back();
            wander_rms = std::sqrt(w2 / static_cast<double>(dbs.size()));
            wander_peak = wpeak;
        }
    }
    const double n_rec = static_cast<double>(blocks - lock_in_blocks);
    const double dev_mean = dev_sum / n_rec;
    const double dev_rms = std::sqrt(std::max(0.0, dev2_sum / n_rec - dev_mean * dev_mean));
    char settled_text[64];
    if (settled < ratio_means.size())
        snprintf(settled_text, sizeof settled_text, "settled at %zu s", settled);
    else
        snprintf(settled_text, sizeof settled_text, "not settled (last 1 s: %+.1f ppm)",
                 (ratio_means.back() / true_ratio - 1) * 1e6);
    printf("%s, %s: %s | %.4f Hz (expected %.4f: %+.2f ppm), amplitude %.5f, phase %+.3f, dc %+.1e | "
           "rest %.1f dB below the sine (0.1 s spans: median %.1f, worst %.1f; timing drift rms %.1f us, "
           "peak %.1f us) | ratio %+.2f ppm of %.6f (per block rms %.1f, peak %.1f ppm) | "
           "latency_ms() %.2f..%.2f ms, without its %lld zero readings %.2f..%.2f ms (target %.2f) | "
           "after lock-in: %d underflows, %d overflows, %d skipped (before: %d, %d, %d), %lld setups%s\n",
           c.name, timing.name, settled_text, got_hz, expected_hz, (got_hz / expected_hz - 1) * 1e6, amplitude, phase, dc,
           -whole_db, -short_median, -short_worst, wander_rms * 1e-3, wander_peak * 1e-3, dev_mean, true_ratio, dev_rms,
           dev_peak, lat_lo, lat_hi, static_cast<long long>(zero_readings), kept_lo, kept_hi, rx.playout.target_ms(),
           end.underflows - at_lock_in.underflows, end.overflows - at_lock_in.overflows,
           end.skipped - at_lock_in.skipped, at_lock_in.underflows, at_lock_in.overflows, at_lock_in.skipped,
           static_cast<long long>(setups),
           lines ? ", the input said something" : "");
}

}  // namespace

int main(int argc, char **argv)
{
    double lock_in = 20, record = 12;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--lock-in") == 0)
            lock_in = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--record") == 0)
            record = atof(argv[i + 1]);
        else {
            fprintf(stderr, "usage: adapt_quality [--lock-in S] [--record S]\n");
            return 2;
        }
    }
    printf("adaptive playout on a simulated clock: we play %d Hz in blocks of %d; frames of %d samples of "
           "a %.0f Hz float tone (amplitude %.1f, %d channels) of the sender's clock, over TCP.\n"
           "jitter and bursts: our blocks %d at once, up to %.1f ms late; the sender wakes every %.0f ms "
           "(up to %.0f ms late), sleeps %.0f ms too long every %.0f s; the network %.0f +- %.0f ms.\n"
           "%.0f s lock-in, then %.0f s recorded and fitted (the worse channel shown).\n",
           OUR_RATE, BLOCK, FRAME, TONE_HZ, AMPLITUDE, CHANNELS, BURSTY.blocks_per_callback,
           BURSTY.callback_late * 1e3, BURSTY.wake * 1e3, BURSTY.wake_late * 1e3, BURSTY.stall * 1e3,
           BURSTY.stall_every, BURSTY.net * 1e3, BURSTY.net_jitter * 1e3, lock_in, record);
    const Clocks runs[] = {
        {"sender 48048 Hz", 48000, 48048},
        {"sender 47952 Hz", 48000, 47952},
        {"sender 44100 Hz", 44100, 44100},
    };
    for (const Timing *t : {&BURSTY, &STEADY})
        for (const Clocks &c : runs) run(c, *t, lock_in, record);
    return 0;
}
