/*
 * Picks a benchmark's minimum running time, reading the environment once per process.
 */
#include "support/min_time.h"

#include <cstdlib>

namespace dizodi::bench {

double minTime(double seconds) {
  static const double given = [] {
    const char* text = std::getenv("DIZODI_BENCH_MIN_TIME");
    if (!text || !*text) return 0.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Trailing text voids the number: "0.5s" counts as unset.
    return *end == '\0' && value > 0 ? value : 0.0;
  }();
  return given > 0 ? given : seconds;
}

}  // namespace dizodi::bench
