#pragma once
// Counts what the program takes from the heap through operator new: linking
// this file into a benchmark replaces the global allocation functions with
// counting ones (backed by malloc). The counts are process-wide.
//
// Counting is on from the start. A benchmark whose timed loop must not pay for
// it turns it off (an allocation is then malloc alone) and measures its peak
// in a separate pass with heapPeakDuring().
#include <cstddef>

namespace dizodi::bench {

struct HeapStats {
  std::size_t allocations = 0;  // calls of operator new so far
  std::size_t liveBytes = 0;    // bytes allocated and not yet freed
  std::size_t peakBytes = 0;    // the most live bytes since the last resetHeapPeak()
};

HeapStats heapStats();
// Starts a new peak at the bytes live now.
void resetHeapPeak();

// Turns counting on or off. While it is off nothing is counted; a block
// allocated then and freed while it is on lowers the live bytes, so only
// differences over a stretch with counting on mean anything.
void setHeapCounting(bool on);

// The most heap live at once while `run` runs, beyond what was live when it
// began; counted whether counting is on or off around it.
template <class F>
std::size_t heapPeakDuring(F&& run);

// The calls of operator new while `run` runs, counted whether counting is on
// or off around it (so a pass of its own can count what a timed loop does).
template <class F>
std::size_t allocationsDuring(F&& run);

// The heap what `make` returns holds: bytes allocated while it ran and still
// live when it has returned (its temporaries left out), counted whether
// counting is on or off around it. The result is freed before this returns.
template <class F>
std::size_t heapHeldBy(F&& make);

// Runs the benchmarks named on the command line with counting off, so that no
// timed loop pays for it; the program's main.
int runBenchmarksUncounted(int argc, char** argv);

namespace detail {
bool heapCounting();
std::ptrdiff_t beginHeapPeak();
std::size_t endHeapPeak(std::ptrdiff_t start);
std::ptrdiff_t liveBytes();
}  // namespace detail

template <class F>
std::size_t heapPeakDuring(F&& run) {
  const bool was = detail::heapCounting();
  setHeapCounting(true);
  const std::ptrdiff_t start = detail::beginHeapPeak();
  run();
  const std::size_t peak = detail::endHeapPeak(start);
  setHeapCounting(was);
  return peak;
}

template <class F>
std::size_t allocationsDuring(F&& run) {
  const bool was = detail::heapCounting();
  setHeapCounting(true);
  const std::size_t before = heapStats().allocations;
  run();
  const std::size_t made = heapStats().allocations - before;
  setHeapCounting(was);
  return made;
}

template <class F>
std::size_t heapHeldBy(F&& make) {
  const bool was = detail::heapCounting();
  setHeapCounting(true);
  std::size_t held = 0;
  {
    const std::ptrdiff_t start = detail::liveBytes();
    auto kept = make();
    const std::ptrdiff_t end = detail::liveBytes();
    held = end > start ? static_cast<std::size_t>(end - start) : 0;
  }
  setHeapCounting(was);
  return held;
}

}  // namespace dizodi::bench
