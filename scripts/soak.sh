#!/usr/bin/env bash
# Runs the seeded world for as long as asked: seed after seed, in batches,
# from a start seed, under AddressSanitizer and UndefinedBehaviorSanitizer.
# Prints every broken seed (replay it with `sim --seed N --steps K`) and a
# count at the end; exits 1 when a seed broke.
#
#   scripts/soak.sh 3600            an hour, from seed 1
#   scripts/soak.sh 600 50000 120   ten minutes from seed 50000, 120 steps a run
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
seed=${2:-1}
steps=${3:-60}
build=build/asan
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} AVAHI_COMPAT_NOWARN=1
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DDIZODI_WERROR=ON \
  -DDIZODI_SANITIZE=ON >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target sim >/dev/null
end=$((SECONDS + seconds))
batch=500
ran=0
broken=0
while ((SECONDS < end)); do
  last=$((seed + batch - 1))
  left=$((end - SECONDS))
  # A batch is one process: a sanitizer report ends it and names no seed, so
  # such a batch is run again seed by seed to find the one.
  if out=$("$build/tests/sim" --seeds "$seed..$last" --steps "$steps" --budget "$left" 2>&1); then
    :
  elif grep -q "^seed " <<<"$out"; then
    grep -A60 "^seed " <<<"$out"
    broken=$((broken + $(grep -c "^seed " <<<"$out")))
  else
    for ((s = seed; s <= last && SECONDS < end; s++)); do
      "$build/tests/sim" --seed "$s" --steps "$steps" >/dev/null 2>&1 || {
        echo "seed $s: the run ended abnormally (sanitizer report); replay: $build/tests/sim --seed $s --steps $steps"
        broken=$((broken + 1))
      }
    done
  fi
  done=$(grep -o "^[0-9]* seeds" <<<"$out" | cut -d' ' -f1 || true)
  ran=$((ran + ${done:-batch}))
  seed=$((seed + ${done:-batch}))
done
echo "soak: $ran seeds of $steps steps, $broken broken"
((broken == 0))
