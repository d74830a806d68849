// The perform routines of lanout~ (encode and interleave under the object's
// lock, no socket) and lanin~ (de-interleave and decode from a full ring),
// beside a memcpy of the block's input signal bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "perform_fixture.h"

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

}  // namespace

BENCHMARK(BM_memcpy)->Apply([](auto *b) { shapes(b, false); });
BENCHMARK(BM_memcpy_into_frame)->Apply([](auto *b) { shapes(b, false); });
BENCHMARK(BM_memcpy_from_ring)->Apply([](auto *b) { shapes(b, false); });
BENCHMARK(BM_lanout_perform)->Apply([](auto *b) { shapes(b, true); });
BENCHMARK(BM_lanin_perform)->Apply([](auto *b) { shapes(b, true); });

BENCHMARK_MAIN();
