#!/usr/bin/env bash
# Checks the layout and the format (scripts/check-layout.sh) first. Builds the
# library with -Werror under AddressSanitizer + UndefinedBehaviorSanitizer and
# runs every test; meanwhile, at the lowest priority, it builds an optimised
# tree without sanitizers (build/rel: the tests that cannot run under them and
# the benchmarks), checks that the library's files compile as one
# (scripts/check-unity.sh) and builds the concurrency tests under
# ThreadSanitizer (build/tsan) and the fuzz targets. Then it runs those: the
# Release tree's tests and every benchmark once, briefly, as soon as that tree
# is built; the fuzz targets for FUZZ_SECONDS in all.
#
#   JOBS=4          compile and test jobs at once (default: every processor)
#   TSAN=0          leaves out the ThreadSanitizer tree
#   FUZZ_SECONDS=0  leaves out the fuzz targets (default 60, shared by all)
#   BENCH=0         leaves out the brief run of every benchmark (and their build)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-layout.sh

jobs=${JOBS:-$(nproc)}
# Builds started by the tests (the installed-package check) keep to it too.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
build=${BUILD_DIR:-build/asan}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# -g1 keeps file and line numbers in sanitizer reports and builds faster than -g.
# The library is built shared here: instrumented at -O0 it is about 400 MB of
# code and check records, which each of the ~50 test, benchmark and example
# programs would otherwise carry a copy of (some 15 GB of disk in all). The
# tests drive the library's own Asio loop, whose template instantiations an
# installed shared library does not export.
# The library compiles in batches (a unity build), as the fuzz tree and the
# installed-package check do; so do the test programs, each in batches of
# DIZODI_TEST_UNITY_BATCH_SIZE of its files.
# The benchmarks are built and run in the Release tree only (below).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DDIZODI_WERROR=ON -DDIZODI_SANITIZE=ON \
  -DBUILD_SHARED_LIBS=ON -DDIZODI_EXPORT_INTERNALS=ON -DDIZODI_UNITY_BUILD=ON -DDIZODI_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"

# The Release tree (first, so that its programs run as soon as it is built),
# the library compiled as one file (scripts/check-unity.sh), and the
# ThreadSanitizer and fuzz trees, build at the lowest priority while the ASan
# tests run: those mostly wait (loopback, timers), so the builds take up the
# processors the tests leave idle. The builds run in a process group of their
# own, ended with the script whatever ends it; their output is shown when they
# are done, and a failure fails the script.
# The Release tree holds only what must run without the sanitizers: the tests
# that cap the address space (the sanitizers reserve far more than any cap
# leaves) and the benchmarks. The file $releaseReady says it is built.
release=${RELEASE_BUILD_DIR:-build/rel}
releaseTests=(process_answer_memory_tests)
releaseTargets=("${releaseTests[@]}")
if [ "${BENCH:-1}" != 0 ]; then
  for source in bench/*_bench.cpp; do releaseTargets+=("$(basename "$source" .cpp)"); done
fi
releaseReady="$build/release-built"
rm -f "$releaseReady"
tsan=${TSAN_BUILD_DIR:-build/tsan}
runTsan=0
if [ "${TSAN:-1}" != 0 ] && [ -n "$(find tests -name '*_concurrency_test.cpp' -print -quit)" ]; then runTsan=1; fi
runFuzz=0
if [ "${FUZZ_SECONDS:-60}" != 0 ] && [ -x scripts/fuzz.sh ]; then runFuzz=1; fi
backgroundLog="$build/background-builds.log"
background=
stopBackground() {
  if [ -n "$background" ]; then
    kill -TERM -- "-$background" 2>/dev/null || kill -TERM "$background" 2>/dev/null || true
    wait "$background" 2>/dev/null || true
    background=
  fi
}
trap stopBackground EXIT
trap 'stopBackground; exit 130' INT
trap 'stopBackground; exit 143' TERM
setsid -w nice -n 19 bash -c '
  set -euo pipefail
  tsan=$1 runTsan=$2 runFuzz=$3 jobs=$4 release=$5 releaseReady=$6
  shift 6
  cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDIZODI_WERROR=ON -DDIZODI_UNITY_BUILD=ON \
    -DDIZODI_BUILD_EXAMPLES=OFF
  cmake --build "$release" -j "$jobs" --target "$@"
  touch "$releaseReady"
  UNITY_CHECK_JOBS=$jobs bash scripts/check-unity.sh
  if [ "$runTsan" = 1 ]; then
    # Line tables (-g1) are what its reports need, at a third less compile time than -g.
    # File by file, as an app builds the library by default: a file that leans
    # on a header only a batch-mate includes fails here.
    cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
      -DDIZODI_WERROR=ON -DDIZODI_TSAN=ON -DDIZODI_BUILD_BENCH=OFF -DDIZODI_BUILD_EXAMPLES=OFF
    cmake --build "$tsan" -j "$jobs" --target concurrency_tests
  fi
  if [ "$runFuzz" = 1 ]; then FUZZ_BUILD_ONLY=1 JOBS=$jobs bash scripts/fuzz.sh; fi
' background-builds "$tsan" "$runTsan" "$runFuzz" "$jobs" "$release" "$releaseReady" "${releaseTargets[@]}" >"$backgroundLog" 2>&1 </dev/null &
background=$!

# A failed run ends with the failures' own lines (gtest's failures, the
# sanitizers' reports), where an output cut short in its middle keeps them.
failureLines() {
  local log=$1/Testing/Temporary/LastTest.log
  [ -f "$log" ] || return 0
  echo "test.sh: what the failed tests reported (from $log):"
  grep -E -A8 ': Failure$|ERROR: (Address|Leak)Sanitizer|runtime error:|^\[  FAILED  \]' "$log" | head -n 40 || true
}
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE concurrency || { failureLines "$build"; exit 1; }
ctest --test-dir "$build" --output-on-failure -L concurrency --no-tests=ignore || { failureLines "$build"; exit 1; }

# ---- The Release tree: its tests, and every benchmark once and briefly ----
# As soon as the background has built it (or has failed before: its output is
# then shown). The benchmarks' figures here only show that each still runs:
# each program runs every case with a minimal time of 10 ms (the cases that
# set their own minimal time read DIZODI_BENCH_MIN_TIME, the others
# --benchmark_min_time, whose default is half a second), so a benchmark that no longer runs or no longer
# measures what it names fails here: one that exits with an error, runs past
# BENCH_TIMEOUT seconds (default 300) or reports an error for a case. README's
# figures come from repeated runs. BENCH=0 leaves them out.
while [ ! -e "$releaseReady" ] && kill -0 "$background" 2>/dev/null; do sleep 1; done
if [ ! -e "$releaseReady" ]; then
  status=0
  wait "$background" || status=$?
  background=
  cat "$backgroundLog"
  echo "test.sh: the Release tree was not built ($status); the background output is above" >&2
  exit 1
fi
for test in "${releaseTests[@]}"; do
  echo "test.sh: $test (Release)"
  timeout --kill-after=10 600 "$release/tests/$test"
done
if [ "${BENCH:-1}" != 0 ]; then
  benchFailed=()
  for bench in "${releaseTargets[@]:${#releaseTests[@]}}"; do
    echo "test.sh: benchmark $bench"
    results="$release/bench/$bench.json"
    rm -f "$results"
    if ! DIZODI_BENCH_MIN_TIME=0.01 timeout --kill-after=10 "${BENCH_TIMEOUT:-300}" "$release/bench/$bench" \
      --benchmark_min_time=0.01 --benchmark_out="$results" --benchmark_out_format=json; then
      benchFailed+=("$bench (failed or timed out)")
    elif grep -q '"error_occurred": true' "$results"; then
      benchFailed+=("$bench (a case reported an error)")
    fi
  done
  if [ "${#benchFailed[@]}" != 0 ]; then
    printf 'test.sh: benchmark %s\n' "${benchFailed[@]}" >&2
    exit 1
  fi
fi
# ---------------------------------------------------------------------------

status=0
wait "$background" || status=$?
background=
cat "$backgroundLog"
if [ "$status" != 0 ]; then
  echo "test.sh: a background build failed ($status); its output is above" >&2
  exit "$status"
fi

if [ "$runTsan" = 1 ]; then
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$tsan" --output-on-failure -L concurrency
fi

if [ "$runFuzz" = 1 ]; then
  FUZZ_SECONDS=${FUZZ_SECONDS:-60} JOBS=$jobs bash scripts/fuzz.sh
fi
