#pragma once
// The processor time the calling thread has used so far. Tests that show work
// grows in proportion to its input measure this, not the wall clock: on a
// loaded machine a thread waits for a processor for seconds, which says
// nothing about the work it does.
#include <chrono>
#include <time.h>

namespace dizodi::test {

inline std::chrono::nanoseconds threadCpuTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace dizodi::test
