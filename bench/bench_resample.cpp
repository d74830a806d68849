// Candidate resamplers for the receiver's adaptive playout: the ratio is
// nudged every audio block to follow the sender's clock, so each library is
// driven exactly that way (64 output frames per call, ratio re-set per call)
// and measured for distortion, cost at 32 channels, heap use inside the
// process calls, how far a per-call ratio change reaches, and latency.
//
//   bench_resample [--seconds N]   (N: length of the fitted span, default 2)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "heap_count.h"
#include "sine_fit.h"

#ifdef HAVE_ZITA
#include <zita-resampler/vresampler.h>
#endif
#ifdef HAVE_SAMPLERATE
#include <samplerate.h>
#endif
#ifdef HAVE_SOXR
#include <soxr.h>
#endif

namespace {

constexpr int kBlock = 64;      // output frames per call, the host's block
constexpr int kCostChans = 32;

// Input frames handed out on demand, as the receiver's jitter buffer would.
// A wrapping source repeats its buffer forever (cost runs); otherwise reading
// past the end yields silence.
struct Source {
    const float *data = nullptr;
    size_t frames = 0;
    int nch = 1;
    bool wrap = false;
    size_t pos = 0;
    size_t consumed = 0;
    size_t chunk = kChunk;  // most frames offered per read
    std::vector<float> zeros;

    static constexpr size_t kChunk = 256;

    const float *peek(size_t &n) {
        if (wrap && pos >= frames) pos = 0;
        if (pos >= frames) {
            if (zeros.empty()) zeros.assign(kChunk * nch, 0.0f);
            n = kChunk;
            return zeros.data();
        }
        n = std::min(chunk, frames - pos);
        return data + pos * nch;
    }
    void consume(size_t n) { pos += n; consumed += n; }
};

struct Resampler {
    virtual ~Resampler() = default;
    virtual void set_ratio(double out_per_in) = 0;  // total ratio, out/in
    virtual void produce(Source &src, float *out, int frames) = 0;
    virtual bool ok() const = 0;
};

// How a library is made: nominal ratio given at creation, channel count.
struct Candidate {
    std::string name;
    std::string layout;
    std::function<std::unique_ptr<Resampler>(double nominal, int nch)> make;
};

#ifdef HAVE_ZITA
struct Zita : Resampler {
    VResampler r;
    double nominal;
    int nch;
    bool good;
    Zita(double nom, int ch, unsigned hlen) : nominal(nom), nch(ch) {
        good = r.setup(nom, ch, hlen) == 0;
    }
    void set_ratio(double q) override { r.set_rratio(q / nominal); }
    void produce(Source &src, float *out, int frames) override {
        unsigned need = frames;
        while (need > 0) {
            size_t n;
            const float *p = src.peek(n);
            r.inp_count = n;
            r.inp_data = const_cast<float *>(p);
            r.out_count = need;
            r.out_data = out;
            r.process();
            src.consume(n - r.inp_count);
            out += (need - r.out_count) * nch;
            need = r.out_count;
        }
    }
    bool ok() const override { return good; }
};
#endif

#ifdef HAVE_SAMPLERATE
struct Src : Resampler {
    SRC_STATE *st = nullptr;
    double ratio = 1.0;
    int nch;
    Src(double nom, int ch, int type) : ratio(nom), nch(ch) {
        int err = 0;
        st = src_new(type, ch, &err);
    }
    ~Src() override { if (st) src_delete(st); }
    // src_process ramps from the previous call's ratio to this one.
    void set_ratio(double q) override { ratio = q; }
    void produce(Source &src, float *out, int frames) override {
        long need = frames;
        while (need > 0) {
            size_t n;
            const float *p = src.peek(n);
            SRC_DATA d{};
            d.data_in = p;
            d.input_frames = long(n);
            d.data_out = out;
            d.output_frames = need;
            d.src_ratio = ratio;
            if (src_process(st, &d) != 0) { std::fprintf(stderr, "src_process failed\n"); std::exit(1); }
            src.consume(size_t(d.input_frames_used));
            out += d.output_frames_gen * nch;
            need -= d.output_frames_gen;
        }
    }
    bool ok() const override { return st != nullptr; }
};
#endif

#ifdef HAVE_SOXR
// Variable-rate mode takes the largest input/output ratio at creation.
constexpr double kSoxrMaxIo = 2.0;
struct Soxr : Resampler {
    soxr_t s = nullptr;
    Source *cur = nullptr;
    int nch;
    Soxr(double nom, int ch) : nch(ch) {
        soxr_error_t err = nullptr;
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, SOXR_VR);
        soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        s = soxr_create(kSoxrMaxIo, 1.0, ch, &err, &io, &q, &rt);
        if (err) { std::fprintf(stderr, "soxr_create: %s\n", err); s = nullptr; return; }
        soxr_set_io_ratio(s, 1.0 / nom, 0);
        soxr_set_input_fn(s, &Soxr::input, this, Source::kChunk);
    }
    ~Soxr() override { if (s) soxr_delete(s); }
    static size_t input(void *self, soxr_in_t *data, size_t req) {
        Source &src = *static_cast<Soxr *>(self)->cur;
        size_t n;
        const float *p = src.peek(n);
        n = std::min(n, req);
        src.consume(n);
        *data = p;
        return n;
    }
    // Slew over one block so the change is spread like the others'.
    void set_ratio(double q) override {
        if (soxr_error_t e = soxr_set_io_ratio(s, 1.0 / q, kBlock)) last_err = e;
    }
    void produce(Source &src, float *out, int frames) override {
        cur = &src;
        size_t need = frames;
        while (need > 0) {
            size_t got = soxr_output(s, out, need);
            if (got == 0) { std::fprintf(stderr, "soxr_output: %s\n", soxr_strerror(soxr_error(s))); std::exit(1); }
            out += got * nch;
            need -= got;
        }
    }
    bool ok() const override { return s != nullptr; }
    const char *last_err = nullptr;
};
#endif

// Alternating ±1e-6 around the base so every block carries a new ratio.
double wobble(double base, long block) { return base * (1.0 + ((block & 1) ? 1e-6 : -1e-6)); }

// ---------------------------------------------------------------------------
// What is left below the tone: the sine fitted at the frequency that
// leaves the least, within 20 ppm of w0.
double sine_residual_db(const std::vector<float> &y, double w0) {
    const double w = bench::least_residual_w(y.data(), y.size(), w0 * (1 - 2e-5), w0 * (1 + 2e-5), 40);
    return bench::fit_at(y.data(), y.size(), w).db();
}

// 1 kHz at amplitude 0.5 sampled at in_rate, resampled at out/in = ratio,
// first second of output skipped, the next `seconds` fitted.
double quality(const Candidate &c, double in_rate, double ratio, double nominal, double seconds) {
    const double out_rate = in_rate * ratio;
    const size_t skip = size_t(out_rate), span = size_t(seconds * out_rate);
    const size_t in_frames = size_t((double(skip + span) / ratio) * 1.01) + 4096;
    std::vector<float> in(in_frames);
    const double wi = 2 * M_PI * 1000.0 / in_rate;
    for (size_t i = 0; i < in_frames; ++i) in[i] = float(0.5 * std::sin(wi * double(i)));
    Source src;
    src.data = in.data();
    src.frames = in_frames;
    auto r = c.make(nominal, 1);
    if (!r || !r->ok()) return NAN;
    std::vector<float> out((skip + span + kBlock) / kBlock * kBlock);
    for (size_t b = 0; b * kBlock < out.size(); ++b) {
        r->set_ratio(wobble(ratio, long(b)));
        r->produce(src, out.data() + b * kBlock, kBlock);
    }
    std::vector<float> y(out.begin() + long(skip), out.begin() + long(skip + span));
    return sine_residual_db(y, wi / ratio);
}

// ---------------------------------------------------------------------------
struct Stats { double min, med, max; };
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

constexpr int kRepeats = 15;
constexpr int kBlocksPerRepeat = 750;  // one second of 48 kHz output

std::vector<float> cost_input() {
    std::vector<float> v(size_t(4800) * kCostChans);
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(0.5 * std::sin(0.0137 * double(i)));
    return v;
}

struct Cost { Stats ns; long allocs, setup_allocs; };

Cost cost(const Candidate &c, const std::vector<float> &in) {
    Source src;
    src.data = in.data();
    src.frames = in.size() / kCostChans;
    src.nch = kCostChans;
    src.wrap = true;
    // Counting the set-up too shows the counter sees the libraries' own calls.
    bench::heap_allocations = 0;
    bench::heap_counting = true;
    auto r = c.make(1.0, kCostChans);
    bench::heap_counting = false;
    const long setup_allocs = bench::heap_allocations.load();
    std::vector<float> out(size_t(kBlock) * kCostChans);
    const double base = 1.0 / 1.001;
    long block = 0;
    for (int i = 0; i < 200; ++i) { r->set_ratio(wobble(base, block++)); r->produce(src, out.data(), kBlock); }
    std::vector<double> per;
    bench::heap_allocations = 0;
    for (int rep = 0; rep < kRepeats; ++rep) {
        bench::heap_counting = true;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlocksPerRepeat; ++i) {
            r->set_ratio(wobble(base, block++));
            r->produce(src, out.data(), kBlock);
        }
        const auto t1 = std::chrono::steady_clock::now();
        bench::heap_counting = false;
        per.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kBlocksPerRepeat);
    }
    return {stats(per), bench::heap_allocations.load(), setup_allocs};
}

volatile float sink;

Stats copy_floor(const std::vector<float> &in) {
    std::vector<float> out(size_t(kBlock) * kCostChans);
    const size_t frames = in.size() / kCostChans;
    size_t pos = 0;
    std::vector<double> per;
    for (int rep = 0; rep < kRepeats; ++rep) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kBlocksPerRepeat; ++i) {
            if (pos + kBlock > frames) pos = 0;
            std::memcpy(out.data(), in.data() + pos * kCostChans, out.size() * sizeof(float));
            pos += kBlock;
            sink = out[size_t(i) % out.size()];
        }
        const auto t1 = std::chrono::steady_clock::now();
        per.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kBlocksPerRepeat);
    }
    return stats(per);
}

// ---------------------------------------------------------------------------
// Loose enough for the input a library buffers ahead (libsamplerate reads in
// chunks), tight enough to tell a clamped ratio from the target.
constexpr double kHonourTol = 1e-3;
constexpr int kProbeBlocks = 7500;  // 10 s of output

// Reach of the per-call setter: made at nominal 1, then a constant target
// set every call; after a settling second the consumed input over the next
// second gives the ratio actually applied.
double effective_ratio(const Candidate &c, double target) {
    auto r = c.make(1.0, 1);
    Source src;
    src.chunk = 16;  // keeps what a library reads ahead small against the count
    std::vector<float> dummy(1 << 16, 0.0f);
    src.data = dummy.data();
    src.frames = dummy.size();
    src.wrap = true;
    std::vector<float> out(kBlock);
    for (int b = 0; b < 750; ++b) { r->set_ratio(target); r->produce(src, out.data(), kBlock); }
    const size_t before = src.consumed;
    // Longer at high ratios, where little input is consumed.
    const long blocks = long(kProbeBlocks * std::max(1.0, target));
    for (long b = 0; b < blocks; ++b) { r->set_ratio(target); r->produce(src, out.data(), kBlock); }
    return double(blocks) * kBlock / double(src.consumed - before);
}

const double kProbe[] = {0.25, 0.5, 0.9, 0.95, 0.96, 0.99, 0.999, 1.001, 1.01, 1.05,
                         48000.0 / 44100.0, 1.2, 1.5, 2.0, 4.0, 8.0, 16.0, 17.0, 32.0};

bool honoured(double target, double eff) { return std::fabs(eff / target - 1) < kHonourTol; }

struct Reach { double lo, hi; };
Reach reach(const Candidate &c, bool verbose) {
    Reach out{NAN, NAN};
    for (double t : kProbe) {
        const double e = effective_ratio(c, t);
        if (verbose) std::printf("    target %-10.6f applied %-12.8f %s\n", t, e, honoured(t, e) ? "ok" : "NOT honoured");
        if (honoured(t, e)) {
            if (std::isnan(out.lo) || t < out.lo) out.lo = t;
            if (std::isnan(out.hi) || t > out.hi) out.hi = t;
        }
    }
    return out;
}

// Latency: an impulse through at ratio 1. What counts for playout is how
// long an input sample sits in the resampler: the input consumed by the time
// the output peak (parabolic interpolation) leaves, minus the impulse's index.
// Also returned: the peak's output index minus the impulse's input index,
// which is negative when the resampler swallows input at start-up.
struct Latency { double held, index_shift; };
Latency latency(const Candidate &c) {
    auto r = c.make(1.0, 1);
    std::vector<float> in(8192, 0.0f);
    const size_t at = 2000;
    in[at] = 1.0f;
    Source src;
    src.data = in.data();
    src.frames = in.size();
    src.chunk = 1;  // offered frame by frame, so only what the library itself holds counts
    std::vector<float> out(6400);
    std::vector<size_t> consumed;  // after each block
    for (size_t b = 0; b < out.size() / kBlock; ++b) {
        r->set_ratio(1.0);
        r->produce(src, out.data() + b * kBlock, kBlock);
        consumed.push_back(src.consumed);
    }
    size_t k = 0;
    for (size_t i = 1; i + 1 < out.size(); ++i)
        if (std::fabs(out[i]) > std::fabs(out[k])) k = i;
    if (k == 0 || k + 1 >= out.size()) return {NAN, NAN};
    const double a = out[k - 1], b = out[k], d = out[k + 1];
    const double den = a - 2 * b + d;
    const double peak = double(k) + (den != 0 ? 0.5 * (a - d) / den : 0);
    // Consumption at the peak, interpolated inside its block (ratio 1).
    const size_t blk = k / kBlock;
    const double end_of_block = double((blk + 1) * kBlock) - 1;
    const double held = double(consumed[blk]) - (end_of_block - peak) - double(at) - 1;
    return {held, peak - double(at)};
}

// How quickly a per-call change takes hold: ratio 1 for a second, then a
// step to 1/1.05 held for a second. Input not consumed against an instant
// change, divided by the step in input per output, is the lag in output
// samples: one input sample is 20 of them, and whatever a library reads
// ahead of its output (soxr, libsamplerate) blurs it by hundreds.
double step_lag(const Candidate &c, size_t chunk) {
    auto r = c.make(1.0, 1);
    Source src;
    src.chunk = chunk;
    std::vector<float> dummy(1 << 16, 0.0f);
    src.data = dummy.data();
    src.frames = dummy.size();
    src.wrap = true;
    std::vector<float> out(kBlock);
    for (int b = 0; b < 750; ++b) { r->set_ratio(1.0); r->produce(src, out.data(), kBlock); }
    const size_t c0 = src.consumed;
    const double r1 = 1.0 / 1.05;
    for (int b = 0; b < 750; ++b) { r->set_ratio(r1); r->produce(src, out.data(), kBlock); }
    const double ideal = 750.0 * kBlock / r1;
    return (ideal - double(src.consumed - c0)) / (1.0 / r1 - 1.0);
}

}  // namespace

int main(int argc, char **argv) {
    double seconds = 2.0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
        else { std::fprintf(stderr, "usage: %s [--seconds N]\n", argv[0]); return 2; }
    }
    if (!(seconds >= 0.1)) seconds = 2.0;

    std::vector<Candidate> cands;
#ifdef HAVE_ZITA
    for (unsigned h : {16u, 24u, 32u})
        cands.push_back({"zita VResampler hlen " + std::to_string(h), "interleaved",
                         [h](double nom, int ch) { return std::make_unique<Zita>(nom, ch, h); }});
#endif
#ifdef HAVE_SAMPLERATE
    cands.push_back({"libsamplerate SINC_FASTEST", "interleaved",
                     [](double nom, int ch) { return std::make_unique<Src>(nom, ch, SRC_SINC_FASTEST); }});
    cands.push_back({"libsamplerate SINC_MEDIUM", "interleaved",
                     [](double nom, int ch) { return std::make_unique<Src>(nom, ch, SRC_SINC_MEDIUM_QUALITY); }});
#endif
#ifdef HAVE_SOXR
    cands.push_back({"soxr VR HQ", "interleaved",
                     [](double nom, int ch) { return std::make_unique<Soxr>(nom, ch); }});
#endif

    const auto in = cost_input();
    const Stats floor = copy_floor(in);
    const double r1 = 1.0 / 1.001, r2 = 48000.0 / 44100.0;

    std::printf("block %d frames, cost at %d channels (all interleaved), fitted span %.1f s after 1 s settling\n",
                kBlock, kCostChans, seconds);
    std::printf("quality: residual after sine fit, dB re sine (target <= -90); 44.1k column: made at nominal 1,\n"
                "ratio reached by the per-call setter; 44.1k@nom: made at the nominal 48000/44100\n\n");
    std::printf("%-28s %9s %9s %10s | %24s %8s | %6s %14s %9s\n", "library", "1/1.001", "44.1k",
                "44.1k@nom", "ns/block min/med/max", "ns/ch", "allocs", "setter range", "held");
    std::printf("%-28s %9s %9s %10s | %8.0f %7.0f %7.0f %8.1f | %6s %14s %9s\n", "copy 64x32 floats", "", "", "",
                floor.min, floor.med, floor.max, floor.med / kCostChans, "", "", "");

    struct Row { std::string name; double q1, q2, q3; Cost c; Reach re; Latency lat; double lag; };
    std::vector<Row> rows;
    for (const auto &c : cands) {
        Row row{c.name, quality(c, 48000.0, r1, 1.0, seconds), quality(c, 44100.0, r2, 1.0, seconds),
                quality(c, 44100.0, r2, r2, seconds), cost(c, in), reach(c, false), latency(c), step_lag(c, 16)};
        char range[32];
        std::snprintf(range, sizeof range, "%.3g..%.3g", row.re.lo, row.re.hi);
        std::printf("%-28s %9.1f %9.1f %10.1f | %8.0f %7.0f %7.0f %8.1f | %6ld %14s %9.2f\n", row.name.c_str(),
                    row.q1, row.q2, row.q3, row.c.ns.min, row.c.ns.med, row.c.ns.max,
                    row.c.ns.med / kCostChans, row.c.allocs, range, row.lat.held);
        std::fflush(stdout);
        rows.push_back(row);
    }
    std::printf("\nsetter range: probe targets %.3g..%.3g set per call after creation at ratio 1; listed is the\n"
                "smallest..largest target applied to within %.0e over 10 s. latency: input samples an input sample\n"
                "is held (read until it leaves), impulse at ratio 1.\n",
                kProbe[0], kProbe[sizeof kProbe / sizeof kProbe[0] - 1], kHonourTol);

    for (const auto &c : cands) {
        std::printf("\n%s, per-call setter after creation at ratio 1, per target:\n", c.name.c_str());
        reach(c, true);
    }

    std::printf("\n");
    for (const auto &r : rows) {
        const bool q_ok = r.q1 <= -90 && r.q2 <= -90;
        std::printf("%s: %s quality (%.0f / %.0f dB), %.0f ns per 32-ch block (%.1fx copy), %s, ratio %.3g..%.3g "
                    "per call, latency %.1f samples (output index shift %.1f), "
                    "a ratio step takes hold after ~%.0f output samples\n",
                    r.name.c_str(), q_ok ? "meets" : "misses", r.q1, r.q2, r.c.ns.med, r.c.ns.med / floor.med,
                    (std::to_string(r.c.allocs) + " heap allocations in " + std::to_string(kRepeats * kBlocksPerRepeat) +
                        " calls (" + std::to_string(r.c.setup_allocs) + " at set-up)").c_str(),
                    r.re.lo, r.re.hi, r.lat.held, r.lat.index_shift, r.lag);
    }
    return 0;
}
