#!/usr/bin/env bash
# Checks the layout and the format (scripts/check-layout.sh) first. Builds the
# library with -Werror under AddressSanitizer + UndefinedBehaviorSanitizer and
# runs every test. Then builds the concurrency tests under ThreadSanitizer
# (a second tree, build/tsan) and runs them, and runs the fuzz targets for
# FUZZ_SECONDS in all.
#
#   JOBS=4          compile and test jobs at once (default: every processor)
#   TSAN=0          leaves out the ThreadSanitizer tree
#   FUZZ_SECONDS=0  leaves out the fuzz targets (default 60, shared by all)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check-layout.sh

jobs=${JOBS:-$(nproc)}
# Builds started by the tests (the installed-package check) keep to it too.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
build=${BUILD_DIR:-build/asan}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
# Avahi's compatibility layer warns on first use; the tests know it is the compat API.
export AVAHI_COMPAT_NOWARN=1
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# -g1 keeps file and line numbers in sanitizer reports and builds faster than -g.
# The library is built shared here: instrumented at -O0 it is about 400 MB of
# code and check records, which each of the ~50 test, benchmark and example
# programs would otherwise carry a copy of (some 15 GB of disk in all). The
# tests drive the library's own Asio loop, whose template instantiations an
# installed shared library does not export.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DDIZODI_WERROR=ON -DDIZODI_SANITIZE=ON \
  -DBUILD_SHARED_LIBS=ON -DDIZODI_EXPORT_INTERNALS=ON
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE concurrency
ctest --test-dir "$build" --output-on-failure -L concurrency --no-tests=ignore

if [ "${TSAN:-1}" != 0 ] && [ -n "$(find tests -name '*_concurrency_test.cpp' -print -quit)" ]; then
  tsan=${TSAN_BUILD_DIR:-build/tsan}
  # Line tables (-g1) are what its reports need, at a third less compile time than -g.
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DDIZODI_WERROR=ON -DDIZODI_TSAN=ON -DDIZODI_BUILD_BENCH=OFF -DDIZODI_BUILD_EXAMPLES=OFF
  cmake --build "$tsan" -j "$jobs" --target concurrency_tests
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$tsan" --output-on-failure -L concurrency
fi

if [ "${FUZZ_SECONDS:-60}" != 0 ] && [ -x scripts/fuzz.sh ]; then
  FUZZ_SECONDS=${FUZZ_SECONDS:-60} JOBS=$jobs bash scripts/fuzz.sh
fi
