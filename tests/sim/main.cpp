// sim: runs the seeded world.
//
//   sim --seed N [--steps K] [--log]     one run; --log prints every event
//   ... --library-log                    with --log: the library's own log
//                                        lines too, among the events
//   sim --seeds A..B [--steps K] [--budget S]
//                                        runs seeds A to B (stopping after S
//                                        seconds of real time, if given)
//   ... --tally                          with --seeds: how many seeds called each
//                                        app operation and ran each comparison
//                                        (tests/sim/coverage.sh reads it)
//   ... --without-ended-session-completions
//                                        without the check that a call of an
//                                        ended session completes with "You are
//                                        not logged in" alone: the other
//                                        invariants of flows not yet held to it
//   ... --unraced                        without the races landed at each step
//                                        of each flow (tests/sim/races.cpp)
//   ... --unaimed                        without the aimed interleavings (a
//                                        second user during a hub step, ...):
//                                        how often chance alone makes them
//
// Prints each broken invariant with its seed, its step and the last 50
// events; exits 1 when one broke.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sim/world.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: sim --seed N [--steps K] [--log [--library-log]] | sim --seeds A..B [--steps K] [--budget S]\n");
  return 2;
}

// Per kind of log line ("op", "sign-in", "compared", "not compared", "aimed"),
// how many seeds wrote each; "times": how often each interleaving happened.
using Tally = std::map<std::string, std::map<std::string, std::uint64_t>>;

// Counts once per seed: the first word of each app call ("app: <operation>
// ..."), how the cloud signed users in (password, partner token), each
// comparison of the cache with the cloud and each reason one was left out.
void tallyRun(const std::vector<std::string>& lines, Tally& tally) {
  std::map<std::string, std::set<std::string>> seen;
  const auto after = [](const std::string& line, const std::string& marker) {
    const auto at = line.find(marker);
    return at == std::string::npos ? std::string() : line.substr(at + marker.size());
  };
  for (const auto& line : lines) {
    if (auto call = after(line, " app: "); !call.empty()) seen["op"].insert(call.substr(0, call.find(' ')));
    if (auto how = after(line, " cloud: "); how.find(" signed in") != std::string::npos) {
      seen["sign-in"].insert(how.find("partner token") != std::string::npos ? "partner token exchanged" : "password");
    }
    if (auto when = after(line, " world: compared "); !when.empty()) seen["compared"].insert(when);
    if (auto what = after(line, " world: aimed: "); !what.empty()) seen["aimed"].insert(what);
    if (auto what = after(line, " world: reached: "); !what.empty()) seen["reached"].insert(what);
    if (auto what = after(line, " world: step: "); !what.empty()) seen["step"].insert(what);
    if (auto what = after(line, " world: race: "); !what.empty()) seen["race"].insert(what);
    if (auto why = after(line, " world: the library's own sync is not checked: "); !why.empty()) {
      seen["not compared"].insert(std::regex_replace(why, std::regex("[0-9]+"), "N"));
    }
    if (auto why = after(line, " world: not compared: "); !why.empty()) {
      seen["not compared"].insert(std::regex_replace(why, std::regex("[0-9]+"), "N"));
    }
  }
  for (const auto& [kind, names] : seen) {
    for (const auto& name : names) ++tally[kind][name];
  }
  // Interleavings, counted each time they happen (not once per seed).
  static const std::regex detail(" http GET partner/[a-z]+/get/[^ ]+ -> ");
  for (const auto& line : lines) {
    if (auto what = after(line, " world: seen: "); !what.empty()) {
      ++tally["times"][std::regex_replace(what, std::regex("(of|in) [^ ]+ "), "")];
    }
    if (std::regex_search(line, detail)) ++tally["times"]["a detail fetch"];
  }
}

// Runs one seed; prints what broke. True when nothing did.
bool runSeed(std::uint64_t seed, int steps, bool printLog, bool quiet = false, Tally* tally = nullptr) {
  dizodi::sim::World world(seed);
  const auto result = world.run(steps);
  if (tally) tallyRun(world.events().lines(), *tally);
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
  bool range = false, printLog = false, seedGiven = false, tallied = false;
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
    } else if (arg == "--tally") {
      tallied = true;
    } else if (arg == "--log") {
      printLog = true;
    } else if (arg == "--unraced") {
      dizodi::sim::World::raced = false;
    } else if (arg == "--unaimed") {
      dizodi::sim::World::aimed = false;
    } else if (arg == "--without-ended-session-completions") {
      dizodi::sim::World::endedSessionCompletions = false;
    } else if (arg == "--library-log") {
      dizodi::sim::World::libraryLogInEvents = true;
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
  Tally tally;
  for (std::uint64_t seed = first; seed <= last; ++seed) {
    if (budget > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > budget) break;
    ++ran;
    if (!runSeed(seed, steps, false, true, tallied ? &tally : nullptr)) ++broken;
  }
  for (const auto& [kind, names] : tally) {
    for (const auto& [name, seeds] : names) {
      std::printf("tally: %s: %s: %llu\n", kind.c_str(), name.c_str(), static_cast<unsigned long long>(seeds));
    }
  }
  std::printf("%llu seeds of %d steps from %llu: %llu broken\n", static_cast<unsigned long long>(ran), steps,
              static_cast<unsigned long long>(first), static_cast<unsigned long long>(broken));
  return broken == 0 ? 0 : 1;
}
