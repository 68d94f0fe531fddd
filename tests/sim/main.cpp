// sim: runs the seeded world.
//
//   sim --seed N [--steps K] [--log]     one run; --log prints every event
//   sim --seeds A..B [--steps K] [--budget S]
//                                        runs seeds A to B (stopping after S
//                                        seconds of real time, if given)
//
// Prints each broken invariant with its seed, its step and the last 50
// events; exits 1 when one broke.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/world.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: sim --seed N [--steps K] [--log] | sim --seeds A..B [--steps K] [--budget S]\n");
  return 2;
}

// Runs one seed; prints what broke. True when nothing did.
bool runSeed(std::uint64_t seed, int steps, bool printLog, bool quiet = false) {
  dizodi::sim::World world(seed);
  const auto result = world.run(steps);
  if (printLog) {
    for (const auto& line : world.events().lines()) std::printf("%s\n", line.c_str());
  }
  if (result.ok) {
    if (!printLog && !quiet) std::printf("seed %llu: ok\n", static_cast<unsigned long long>(seed));
    return true;
  }
  std::printf("seed %llu: broken at step %d: %s\n%s\nlast events:\n%s\n", static_cast<unsigned long long>(seed),
              result.step, result.violation.c_str(), result.mix.c_str(), result.lastEvents.c_str());
  std::fflush(stdout);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t first = 0, last = 0;
  bool range = false, printLog = false, seedGiven = false;
  int steps = 60;
  double budget = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--seed" && hasValue) {
      first = last = std::strtoull(argv[++i], nullptr, 10);
      seedGiven = true;
    } else if (arg == "--seeds" && hasValue) {
      const std::string text = argv[++i];
      const auto dots = text.find("..");
      if (dots == std::string::npos) return usage();
      first = std::strtoull(text.substr(0, dots).c_str(), nullptr, 10);
      last = std::strtoull(text.substr(dots + 2).c_str(), nullptr, 10);
      range = seedGiven = true;
    } else if (arg == "--steps" && hasValue) {
      steps = std::atoi(argv[++i]);
    } else if (arg == "--budget" && hasValue) {
      budget = std::atof(argv[++i]);
    } else if (arg == "--log") {
      printLog = true;
    } else {
      return usage();
    }
  }
  if (!seedGiven || last < first || steps < 0) return usage();
  if (!range) return runSeed(first, steps, printLog) ? 0 : 1;

  std::printf("sim: seeds %llu..%llu, %d steps each\n", static_cast<unsigned long long>(first),
              static_cast<unsigned long long>(last), steps);
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t ran = 0, broken = 0;
  for (std::uint64_t seed = first; seed <= last; ++seed) {
    if (budget > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > budget) break;
    ++ran;
    if (!runSeed(seed, steps, false, true)) ++broken;
  }
  std::printf("%llu seeds of %d steps from %llu: %llu broken\n", static_cast<unsigned long long>(ran), steps,
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(broken));
  return broken == 0 ? 0 : 1;
}
