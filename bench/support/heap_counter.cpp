#include "support/heap_counter.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

// Live bytes are signed: with counting turned off for a while, what was
// allocated then and freed while counting is on lowers the count below what
// counting saw allocated. Differences stay right.
std::atomic<bool> gCounting{true};
std::atomic<std::size_t> gAllocations{0};
std::atomic<std::ptrdiff_t> gLive{0};
std::atomic<std::ptrdiff_t> gPeak{0};

std::ptrdiff_t usable(void* p) { return static_cast<std::ptrdiff_t>(malloc_usable_size(p)); }

void* countedAlloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  if (!gCounting.load(std::memory_order_relaxed)) return p;
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  const std::ptrdiff_t live = gLive.fetch_add(usable(p), std::memory_order_relaxed) + usable(p);
  std::ptrdiff_t peak = gPeak.load(std::memory_order_relaxed);
  while (live > peak && !gPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void countedFree(void* p) noexcept {
  if (!p) return;
  if (gCounting.load(std::memory_order_relaxed)) gLive.fetch_sub(usable(p), std::memory_order_relaxed);
  std::free(p);
}

std::size_t nonNegative(std::ptrdiff_t n) { return n < 0 ? 0 : static_cast<std::size_t>(n); }

}  // namespace

namespace dizodi::bench {

HeapStats heapStats() {
  return HeapStats{gAllocations.load(std::memory_order_relaxed), nonNegative(gLive.load(std::memory_order_relaxed)),
                   nonNegative(gPeak.load(std::memory_order_relaxed))};
}

void resetHeapPeak() { gPeak.store(gLive.load(std::memory_order_relaxed), std::memory_order_relaxed); }

void setHeapCounting(bool on) { gCounting.store(on, std::memory_order_relaxed); }

int runBenchmarksUncounted(int argc, char** argv) {
  setHeapCounting(false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

namespace detail {

bool heapCounting() { return gCounting.load(std::memory_order_relaxed); }

std::ptrdiff_t beginHeapPeak() {
  resetHeapPeak();
  return gLive.load(std::memory_order_relaxed);
}

std::size_t endHeapPeak(std::ptrdiff_t start) { return nonNegative(gPeak.load(std::memory_order_relaxed) - start); }

std::ptrdiff_t liveBytes() { return gLive.load(std::memory_order_relaxed); }

}  // namespace detail

}  // namespace dizodi::bench

// The replacements (malloc-backed on both sides; GCC cannot see that and warns
// about the pairing). The aligned forms keep the library's own, which pair
// with each other.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return countedAlloc(size); }
void* operator new[](std::size_t size) { return countedAlloc(size); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }
#pragma GCC diagnostic pop
