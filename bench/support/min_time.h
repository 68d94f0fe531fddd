#pragma once
// How long each benchmark case runs at least: `seconds`, or what the
// environment variable DIZODI_BENCH_MIN_TIME says (a positive number of
// seconds). The test script sets it small to run every case once, briefly:
// a benchmark that no longer runs, or no longer measures what it names,
// fails there.
namespace dizodi::bench {

double minTime(double seconds);

}  // namespace dizodi::bench
