// The perform routines of lanout~ (encode and interleave under the object's
// lock, no socket) and lanin~ (de-interleave and decode from a full ring),
// beside a memcpy of the block's input signal bytes.
//
// --adapt adds lanin~'s adaptive playout beside the plain one, both playing
// a stream that flows on a simulated clock, with the heap calls counted
// per block and the cost of the one against the other printed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "heap_count.h"
#include "perform_fixture.h"
#include "stream_block.h"

using namespace lanaudio;

namespace {

void set_bytes(benchmark::State &state, int channels, int n)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * channels * n * 4);
}

void BM_memcpy(benchmark::State &state)
{
    const int channels = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(2));
    const size_t bytes = static_cast<size_t>(channels) * n * sizeof(float);
    std::vector<float> src(bytes / sizeof(float), 0.25f), dst(bytes / sizeof(float));
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        memcpy(dst.data(), src.data(), bytes);
        benchmark::ClobberMemory();
    }
    set_bytes(state, channels, n);
}

// The same copy with the memory each routine really touches: lanin~ reads
// its block from a ring of RING_FRAMES frames, mostly out of the caches by
// the time it comes round; lanout~ writes its block into a frame buffer
// of FRAME_SAMPLES instants, the block's place moving along it.
void copy_walking(benchmark::State &state, bool walk_source)
{
    const int channels = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(2));
    const size_t bytes = static_cast<size_t>(channels) * n * sizeof(float);
    const size_t frame = static_cast<size_t>(channels) * FRAME_SAMPLES * sizeof(float);
    const size_t region = walk_source ? frame * RING_FRAMES : frame;
    std::vector<unsigned char> walked(region, 1), fixed(bytes, 2);
    size_t at = 0;
    for (auto _ : state) {
        if (walk_source)
            memcpy(fixed.data(), walked.data() + at, bytes);
        else
            memcpy(walked.data() + at, fixed.data(), bytes);
        at = at + bytes < region ? at + bytes : 0;
        benchmark::ClobberMemory();
    }
    set_bytes(state, channels, n);
}

void BM_memcpy_from_ring(benchmark::State &state) { copy_walking(state, true); }
void BM_memcpy_into_frame(benchmark::State &state) { copy_walking(state, false); }

void BM_lanout_perform(benchmark::State &state)
{
    const int channels = static_cast<int>(state.range(0));
    const int format = static_cast<int>(state.range(1));
    const int n = static_cast<int>(state.range(2));
    bench::Performer p = bench::make_sender(channels, format, n);
    for (auto _ : state) {
        p.run();
        benchmark::ClobberMemory();
    }
    set_bytes(state, channels, n);
    bench::destroy(p);
}

void BM_lanin_perform(benchmark::State &state)
{
    const int channels = static_cast<int>(state.range(0));
    const int format = static_cast<int>(state.range(1));
    const int n = static_cast<int>(state.range(2));
    bench::Performer p = bench::make_receiver(channels, format, n);
    for (auto _ : state) {
        p.run();
        bench::keep_full(p.obj);
        benchmark::ClobberMemory();
    }
    set_bytes(state, channels, n);
    bench::destroy(p);
}

// lanin~ playing a flowing stream, plainly (adapt 0) or through the
// adaptive playout (adapt 1), after 20 s of the stream for the adaptive
// loop to lock in. Counters: the time per block and channel, heap calls
// per block, and what shows that it played: underflows, frames skipped
// and let go while timed (all 0), and the ratio at the end.
constexpr int LOCK_IN_BLOCKS = 20 * 48000 / 64;

void BM_lanin_adapt(benchmark::State &state)
{
    const int channels = static_cast<int>(state.range(0));
    const int format = static_cast<int>(state.range(1));
    const int n = static_cast<int>(state.range(2));
    const bool adaptive = state.range(3) != 0;
    // Counted at set-up too: the heap calls made there (the object, its
    // ring, the resampler) show that the count sees them.
    bench::heap_allocations = 0;
    bench::heap_counting = true;
    bench::Performer p = bench::make_flowing_receiver(channels, format, n, adaptive, LOCK_IN_BLOCKS);
    bench::heap_counting = false;
    const long setup_allocations = bench::heap_allocations.load();
    LaninPlayout &playout = bench::playout_of(p);
    if (playout.adaptive() != adaptive) return state.SkipWithError("adapt 1 did not take");
    const int underflows = playout.underflows(), skipped = playout.skipped(), overflows = playout.overflows();
    bench::heap_allocations = 0;
    bench::heap_counting = true;
    for (auto _ : state) {
        bench::play_block(p);
        benchmark::ClobberMemory();
    }
    bench::heap_counting = false;
    using C = benchmark::Counter;
    state.counters["t/ch"] = C(channels, C::kIsIterationInvariantRate | C::kInvert);
    state.counters["allocs/blk"] = C(static_cast<double>(bench::heap_allocations.load()), C::kAvgIterations);
    state.counters["setup_allocs"] = static_cast<double>(setup_allocations);
    state.counters["underflows"] = playout.underflows() - underflows;
    state.counters["skipped"] = playout.skipped() - skipped;
    state.counters["overflows"] = playout.overflows() - overflows;
    state.counters["ratio"] = playout.ratio();
    set_bytes(state, channels, n);
    bench::destroy(p);
}

// The console's table, and the CPU time of every BM_lanin_adapt run kept
// to set the adaptive playout against the plain one at the end.
class AdaptReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            const std::string name = r.benchmark_name();
            if (r.run_type != Run::RT_Iteration || r.error_occurred || name.rfind("BM_lanin_adapt/", 0) != 0)
                continue;
            const size_t at = name.rfind("/adapt:");
            if (at == std::string::npos) continue;
            auto &t = times_[name.substr(0, at)];
            (name.compare(at, std::string::npos, "/adapt:1") == 0 ? t.adaptive : t.plain) = r.GetAdjustedCPUTime();
            t.unit = benchmark::GetTimeUnitString(r.time_unit);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratios() const
    {
        for (const auto &[shape, t] : times_) {
            if (!(t.plain > 0) || !(t.adaptive > 0)) continue;
            printf("%s: adaptive %.1f %s, plain %.1f %s per block: adaptive/plain = %.2f\n", shape.c_str(),
                   t.adaptive, t.unit, t.plain, t.unit, t.adaptive / t.plain);
        }
    }

private:
    struct Times {
        double plain = 0, adaptive = 0;
        const char *unit = "";
    };
    std::map<std::string, Times> times_;
};

void shapes(benchmark::internal::Benchmark *b, bool with_format)
{
    b->ArgNames({"ch", "fmt", "n"});
    for (int n : {64, 1024})
        for (int ch : {1, 2, 8, 32}) {
            if (!with_format) {
                b->Args({ch, 0, n});
                continue;
            }
            for (int f : {STREAM_FLOAT, STREAM_16BIT, STREAM_8BIT}) b->Args({ch, f, n});
        }
}

// ---- The block codecs alone, per interleave tile, in and out of cache ----
//
// Each lanout~ encodes its block into its own frame buffer and each lanin~
// decodes from its own ring, so with hundreds of streams the frames are
// hundreds of MiB and the frame side of the codec runs from memory. Here
// `frames` frame buffers are visited in turn, one block each, each block
// at the next place along its frame, as one DSP tick runs every stream's
// block: 1 frame is the one-object case (128 KiB of 32-channel floats, in
// L2), 32 frames are 4 MiB (in L3), 4096 frames are 512 MiB (256 MiB in 16
// bits; a few hundred receivers' rings of RING_FRAMES frames), well past
// the L3, so that each block's frame bytes come from memory. The signal
// vectors are one set for all: Pd's are written just before by the objects
// upstream (or read just after, downstream).
//
// The tiles: the shipped dispatch (the AVX2 eight-channel tiles where the
// processor has them), the SSE2 groups of four channels it falls back on,
// and the SSE2 groups of two; then the AVX2 tiles rebuilt here from their
// bodies, eight, sixteen and thirty-two channels wide (the last a whole
// row, so the frame is walked in address order), the same arithmetic in
// each so that only the walk differs. Every one is checked against the
// shipped codec, bit for bit, before it is timed. "memcpy" moves the
// block's frame bytes between the same places, the floor for any tile;
// "prefetch" is the shipped codec with the block's lines asked for first.
namespace sb = stream_block_detail;

using EncodeFn = void (*)(const float *const *, int, int, unsigned char *);
using DecodeFn = void (*)(const unsigned char *, int, int, float *const *);

template <int F>
void encode_shipped(const float *const *ins, int channels, int n, unsigned char *dst)
{
    stream_encode_block<F>(ins, channels, n, dst);
}

template <int F>
void decode_shipped(const unsigned char *src, int channels, int n, float *const *outs)
{
    stream_decode_block<F>(STREAM_LITTLE_ENDIAN, src, channels, n, outs);
}

// The channel vectors lie one after the other (see StudySignal).
template <int F>
void encode_memcpy(const float *const *ins, int channels, int n, unsigned char *dst)
{
    memcpy(dst, ins[0], static_cast<size_t>(channels) * n * stream_sample_bytes(F));
}

template <int F>
void decode_memcpy(const unsigned char *src, int channels, int n, float *const *outs)
{
    memcpy(outs[0], src, static_cast<size_t>(channels) * n * stream_sample_bytes(F));
}

// The shipped codec after a prefetch of every line of the block's frame
// bytes: all of them asked for at once, instead of as the tiles reach them.
inline void prefetch_block(const unsigned char *p, size_t bytes, bool write)
{
    for (size_t at = 0; at < bytes; at += 64) {
        if (write)
            __builtin_prefetch(p + at, 1);
        else
            __builtin_prefetch(p + at, 0);
    }
}

template <int F>
void encode_prefetch(const float *const *ins, int channels, int n, unsigned char *dst)
{
    prefetch_block(dst, static_cast<size_t>(channels) * n * stream_sample_bytes(F), true);
    stream_encode_block<F>(ins, channels, n, dst);
}

template <int F>
void decode_prefetch(const unsigned char *src, int channels, int n, float *const *outs)
{
    prefetch_block(src, static_cast<size_t>(channels) * n * stream_sample_bytes(F), false);
    stream_decode_block<F>(STREAM_LITTLE_ENDIAN, src, channels, n, outs);
}

#if STREAM_BLOCK_SSE2
template <int F>
void encode_sse2_4(const float *const *ins, int channels, int n, unsigned char *dst)
{
    sb::encode_block<F>(ins, channels, n, dst);
}

template <int F>
void decode_sse2_4(const unsigned char *src, int channels, int n, float *const *outs)
{
    sb::decode_block<F, false>(STREAM_LITTLE_ENDIAN, src, channels, n, outs);
}

// Channels even, n a multiple of 4.
template <int F>
void encode_sse2_2(const float *const *ins, int channels, int n, unsigned char *dst)
{
    for (int k = 0; k < channels; k += 2) sb::encode_group<F, 2>(ins, k, channels, n, dst);
}

template <int F>
void decode_sse2_2(const unsigned char *src, int channels, int n, float *const *outs)
{
    for (int k = 0; k < channels; k += 2) sb::decode_group<F, false, 2>(src, k, channels, n, outs);
}
#endif

#if STREAM_BLOCK_AVX2
// One step of an eight-channel tile at instant j: stream_block_avx2.h's
// float and 16-bit tiles' own steps, `at` the step's first byte (channel 0
// of the eight at instant j).
template <int F>
inline constexpr int ENCODE_STEP = F == STREAM_FLOAT ? 4 : 8;
inline constexpr int DECODE_STEP = 8;

template <int F>
STREAM_AVX2_TILE void encode_step(const sb::Channels8<const float> &in, int j, size_t stride,
                                  unsigned char *at)
{
    static_assert(F == STREAM_FLOAT || F == STREAM_16BIT);
    if constexpr (F == STREAM_FLOAT)
        sb::avx2_encode_float8_step(in, j, stride, at);
    else
        sb::avx2_encode16_8_step(in, j, stride, at);
}

template <int F>
STREAM_AVX2_TILE void decode_step(const unsigned char *at, size_t stride,
                                  const sb::Channels8<float> &out, int j)
{
    static_assert(F == STREAM_FLOAT || F == STREAM_16BIT);
    if constexpr (F == STREAM_FLOAT)
        sb::avx2_decode_float8_step(at, stride, out, j);
    else
        sb::avx2_decode16_8_step(at, stride, out, j);
}

// Channels 0 .. 8 * T - 1 of v as T tiles' pointer sets.
template <typename T, size_t... I>
std::array<sb::Channels8<T>, sizeof...(I)> groups8(T *const *v, std::index_sequence<I...>)
{
    return {sb::Channels8<T>(v + 8 * I)...};
}

// W channels side by side (W / 8 tiles per step), tile after tile of
// instants, then the next W channels. Channels a multiple of W, n of 8.
template <int F, int W>
STREAM_AVX2_TARGET void encode_wide(const float *const *ins, int channels, int n,
                                    unsigned char *dst)
{
    constexpr int width = stream_sample_bytes(F), tiles = W / 8;
    const size_t stride = static_cast<size_t>(channels) * width;
    for (int k0 = 0; k0 < channels; k0 += W) {
        const auto in = groups8(ins + k0, std::make_index_sequence<tiles>());
        unsigned char *at = dst + static_cast<size_t>(k0) * width;
        for (int j = 0; j < n; j += ENCODE_STEP<F>, at += ENCODE_STEP<F> * stride)
            for (int t = 0; t < tiles; t++) encode_step<F>(in[t], j, stride, at + 8 * t * width);
    }
}

template <int F, int W>
STREAM_AVX2_TARGET void decode_wide(const unsigned char *src, int channels, int n,
                                    float *const *outs)
{
    constexpr int width = stream_sample_bytes(F), tiles = W / 8;
    const size_t stride = static_cast<size_t>(channels) * width;
    for (int k0 = 0; k0 < channels; k0 += W) {
        const auto out = groups8(outs + k0, std::make_index_sequence<tiles>());
        const unsigned char *at = src + static_cast<size_t>(k0) * width;
        for (int j = 0; j < n; j += DECODE_STEP, at += DECODE_STEP * stride)
            for (int t = 0; t < tiles; t++) decode_step<F>(at + 8 * t * width, stride, out[t], j);
    }
}

#endif

struct Tile {
    const char *name;
    bool needs_avx2;
    int channel_multiple;  // of the channel count the walk takes
    EncodeFn encode_float, encode_16bit;
    DecodeFn decode_float, decode_16bit;
};

#define TILE(fn, avx2, multiple)                                                     \
    Tile{#fn, avx2, multiple, encode_##fn<STREAM_FLOAT>, encode_##fn<STREAM_16BIT>, \
         decode_##fn<STREAM_FLOAT>, decode_##fn<STREAM_16BIT>}
#define WIDE(w)                                                                          \
    Tile{"avx2_" #w, true, w, encode_wide<STREAM_FLOAT, w>, encode_wide<STREAM_16BIT, w>, \
         decode_wide<STREAM_FLOAT, w>, decode_wide<STREAM_16BIT, w>}

const std::vector<Tile> &tiles()
{
    static const std::vector<Tile> all = {
        TILE(shipped, false, 1),
        TILE(memcpy, false, 1),
        TILE(prefetch, false, 1),
#if STREAM_BLOCK_SSE2
        TILE(sse2_4, false, 1),
        TILE(sse2_2, false, 2),
#endif
#if STREAM_BLOCK_AVX2
        WIDE(8),
        WIDE(16),
        WIDE(32),
#endif
    };
    return all;
}

#undef TILE
#undef WIDE

// Channel vectors of the lanout~ fixture's kind of signal (audio in
// -1.1..1.1 with a few specials), one after the other in one allocation.
struct StudySignal {
    std::vector<float> samples;
    std::vector<const float *> ins;
    std::vector<float *> outs;
    StudySignal(int channels, int n, unsigned seed) : samples(static_cast<size_t>(channels) * n)
    {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> audio(-1.1f, 1.1f);
        const float specials[] = {NAN,  INFINITY,     -INFINITY, 1.0f,
                                  -1.0f, -1.00003052f, 0.0f,     1e-40f};
        for (size_t i = 0; i < samples.size(); i++)
            samples[i] = i % 61 == 7 ? specials[rng() % 8] : audio(rng);
        for (int k = 0; k < channels; k++) {
            outs.push_back(samples.data() + static_cast<size_t>(k) * n);
            ins.push_back(outs.back());
        }
    }
};

// Whether the tile gives the shipped codec's results: encoding a block
// with specials, and decoding a block of random bytes (any float bit
// pattern or 16-bit code may come off the wire), compared bit for bit.
bool as_shipped(const Tile &tile, int format, int channels, int n)
{
    const Tile &shipped = tiles().front();
    const bool is_float = format == STREAM_FLOAT;
    const EncodeFn enc_want = is_float ? shipped.encode_float : shipped.encode_16bit;
    const EncodeFn enc_got = is_float ? tile.encode_float : tile.encode_16bit;
    const DecodeFn dec_want = is_float ? shipped.decode_float : shipped.decode_16bit;
    const DecodeFn dec_got = is_float ? tile.decode_float : tile.decode_16bit;
    const size_t bytes = static_cast<size_t>(channels) * n * stream_sample_bytes(format);
    StudySignal sig(channels, n, 3);
    std::vector<unsigned char> want(bytes, 0x5A), got(bytes, 0xA5);
    enc_want(sig.ins.data(), channels, n, want.data());
    enc_got(sig.ins.data(), channels, n, got.data());
    if (want != got) return false;
    std::mt19937 rng(5);
    for (auto &b : want) b = static_cast<unsigned char>(rng());
    StudySignal a(channels, n, 6), b(channels, n, 7);
    dec_want(want.data(), channels, n, a.outs.data());
    dec_got(want.data(), channels, n, b.outs.data());
    return memcmp(a.samples.data(), b.samples.data(), a.samples.size() * sizeof(float)) == 0;
}

void codec_block(benchmark::State &state, const Tile &tile, bool encode)
{
    const int channels = static_cast<int>(state.range(0));
    const int format = static_cast<int>(state.range(1));
    const int n = static_cast<int>(state.range(2));
    const int frames = static_cast<int>(state.range(3));
#if STREAM_BLOCK_AVX2
    const bool avx2 = sb::avx2_usable();
#else
    const bool avx2 = false;
#endif
    if (tile.needs_avx2 && !avx2) return state.SkipWithError("no AVX2 here");
    if (channels % tile.channel_multiple != 0 || n % 8 != 0)
        return state.SkipWithError("a shape this walk does not take");
    const bool moves_only = tile.encode_float == encode_memcpy<STREAM_FLOAT>;
    if (!moves_only && !as_shipped(tile, format, channels, n))
        return state.SkipWithError("not the shipped codec's results");

    const size_t stride = static_cast<size_t>(channels) * stream_sample_bytes(format);
    const size_t frame_bytes = stride * FRAME_SAMPLES, block_bytes = stride * n;
    const int blocks = FRAME_SAMPLES / n;
    // Every page written before timing, and every frame holds encoded audio.
    std::vector<unsigned char> mem(frame_bytes * frames);
    {
        StudySignal whole(channels, FRAME_SAMPLES, 1);
        for (int f = 0; f < frames; f++)
            stream_encode_block(format, whole.ins.data(), channels, FRAME_SAMPLES,
                                mem.data() + f * frame_bytes);
    }
    StudySignal vectors(channels, n, 2);
    const bool is_float = format == STREAM_FLOAT;
    const EncodeFn enc = is_float ? tile.encode_float : tile.encode_16bit;
    const DecodeFn dec = is_float ? tile.decode_float : tile.decode_16bit;
    int slot = 0, block = 0;
    for (auto _ : state) {
        unsigned char *at = mem.data() + slot * frame_bytes + block * block_bytes;
        if (encode)
            enc(vectors.ins.data(), channels, n, at);
        else
            dec(at, channels, n, vectors.outs.data());
        benchmark::ClobberMemory();
        if (++slot == frames) {
            slot = 0;
            if (++block == blocks) block = 0;
        }
    }
    set_bytes(state, channels, n);
}

void register_tile_study()
{
    for (const Tile &tile : tiles())
        for (bool encode : {true, false}) {
            const std::string name =
                std::string(encode ? "BM_encode_block/" : "BM_decode_block/") + tile.name;
            auto run = [&tile, encode](benchmark::State &s) { codec_block(s, tile, encode); };
            auto *b = benchmark::RegisterBenchmark(name.c_str(), run);
            b->ArgNames({"ch", "fmt", "n", "frames"});
            for (int fmt : {STREAM_FLOAT, STREAM_16BIT})
                for (int frames : {1, 32, 4096}) b->Args({32, fmt, 64, frames});
        }
}

}  // namespace

BENCHMARK(BM_memcpy)->Apply([](auto *b) { shapes(b, false); });
BENCHMARK(BM_memcpy_into_frame)->Apply([](auto *b) { shapes(b, false); });
BENCHMARK(BM_memcpy_from_ring)->Apply([](auto *b) { shapes(b, false); });
BENCHMARK(BM_lanout_perform)->Apply([](auto *b) { shapes(b, true); });
BENCHMARK(BM_lanin_perform)->Apply([](auto *b) { shapes(b, true); });

// --tiles adds the tile study above, --adapt the adaptive playout against
// the plain one (scripts/bench's table reads every other benchmark here,
// and these are not its routines).
int main(int argc, char **argv)
{
    bool study = false, adapt = false;
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--tiles") == 0)
            study = true;
        else if (strcmp(argv[i], "--adapt") == 0)
            adapt = true;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (study) register_tile_study();
    if (!adapt) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    auto *b = benchmark::RegisterBenchmark("BM_lanin_adapt", BM_lanin_adapt);
    b->ArgNames({"ch", "fmt", "n", "adapt"});
    for (int ch : {2, 32})
        for (int adaptive : {0, 1}) b->Args({ch, STREAM_FLOAT, 64, adaptive});
    AdaptReporter reporter(isatty(STDOUT_FILENO) ? AdaptReporter::OO_ColorTabular : AdaptReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
