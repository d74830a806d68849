// Heap calls counted while `heap_counting` is set, whoever makes them: the
// allocator itself is interposed (heap_count.cpp), so calls made inside
// shared libraries (the resampler's) count too, which --wrap would miss.
#pragma once

#include <atomic>

namespace bench {
extern std::atomic<bool> heap_counting;
extern std::atomic<long> heap_allocations;
}  // namespace bench
