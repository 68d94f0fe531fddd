#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*_fuzz.cpp) with Debian's clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs each for
# FUZZ_SECONDS seconds (default 60). Any finding fails the script; the input
# that caused it is left in the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build/fuzz}
jobs=$(nproc)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDIZODI_FUZZ=ON -DDIZODI_BUILD_TESTS=OFF -DDIZODI_BUILD_BENCH=OFF -DDIZODI_BUILD_EXAMPLES=OFF >/dev/null

for src in fuzz/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  cmake --build "$build" -j "$jobs" --target "$name"
  work="$build/corpus/$name"
  mkdir -p "$work" "$build/findings/$name"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  echo "fuzz: running $name for ${seconds}s"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$name/" "$work" "${seeds[@]}"
done
