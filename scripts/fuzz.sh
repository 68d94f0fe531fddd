#!/usr/bin/env bash
# Builds every libFuzzer target (fuzz/*_fuzz.cpp) with Debian's clang under
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs them side by side.
# FUZZ_SECONDS (default 60) is the fuzzing time of all of them together, split
# evenly (at least 1 s each), so adding a target does not make a run longer.
# FUZZ_TARGETS (names, space-separated) runs only those, each for its share.
# JOBS (default: every processor) compile jobs, and targets run, at once.
# FUZZ_BUILD_ONLY=1 builds the targets and runs none.
# Any finding fails the script; the input that caused it is left in the build
# directory.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build/fuzz}
jobs=${JOBS:-$(nproc)}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DDIZODI_UNITY_BUILD=ON \
  -DDIZODI_FUZZ=ON -DDIZODI_BUILD_TESTS=OFF -DDIZODI_BUILD_BENCH=OFF -DDIZODI_BUILD_EXAMPLES=OFF >/dev/null

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a names <<<"$FUZZ_TARGETS"
else
  names=()
  for src in fuzz/*_fuzz.cpp; do names+=("$(basename "$src" .cpp)"); done
fi
share=$((seconds / ${#names[@]}))
[ "$share" -ge 1 ] || share=1

# The records target's seeds: each JSON file of the test fixtures behind every
# decoder-choosing first byte (the committed corpus holds the single records).
fixtureSeeds() {
  local dir=$1 count=$2 f i
  mkdir -p "$dir"
  for f in tests/fixtures/*.json; do
    for ((i = 0; i < count; i++)); do
      { printf "\\$(printf %03o "$i")"; cat "$f"; } >"$dir/$(basename "$f" .json)_$i"
    done
  done
}

# Every target is built in one go, then they run side by side, at most JOBS at
# a time, each for its share; each one's output is shown when all have ended.
cmake --build "$build" -j "$jobs" --target "${names[@]}"
if [ "${FUZZ_BUILD_ONLY:-0}" = 1 ]; then exit 0; fi

fuzzOne() {
  local name=$1 work="$build/corpus/$1" seeds=()
  mkdir -p "$work" "$build/findings/$name"
  [ -d "fuzz/corpus/$name" ] && seeds+=("fuzz/corpus/$name")
  if [ "$name" = records_fuzz ]; then
    fixtureSeeds "$build/seeds/$name" 37
    seeds+=("$build/seeds/$name")
  fi
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build/fuzz/$name" -max_total_time="$share" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/findings/$name/" "$work" "${seeds[@]}"
}

echo "fuzz: running ${names[*]} for ${share}s each"
declare -A pids
for name in "${names[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzzOne "$name" >"$build/$name.log" 2>&1 &
  pids[$name]=$!
done
failed=()
for name in "${names[@]}"; do
  wait "${pids[$name]}" || failed+=("$name")
  echo "fuzz: $name"
  cat "$build/$name.log"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs under $build/findings)" >&2
  exit 1
fi
