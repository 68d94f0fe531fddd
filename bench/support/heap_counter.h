#pragma once
// Counts what the program takes from the heap through operator new: linking
// this file into a benchmark replaces the global allocation functions with
// counting ones (backed by malloc). The counts are process-wide.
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

}  // namespace dizodi::bench
