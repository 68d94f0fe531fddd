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
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DDIZODI_WERROR=ON \
  -DDIZODI_SANITIZE=ON -DBUILD_SHARED_LIBS=ON >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target sim >/dev/null
end=$((SECONDS + seconds))
batch=500
ran=0
broken=0
sanitizer='Sanitizer|runtime error:'

# One seed in a process of its own: prints what broke, a sanitizer's report
# included.
one() {
  local s=$1 out
  ran=$((ran + 1))
  out=$("$build/tests/sim" --seed "$s" --steps "$steps" 2>&1) && ! grep -qE "$sanitizer" <<<"$out" && return 0
  broken=$((broken + 1))
  if grep -qE "$sanitizer" <<<"$out"; then
    echo "seed $s: a sanitizer reported; replay: $build/tests/sim --seed $s --steps $steps"
    grep -m1 -A40 -E "$sanitizer" <<<"$out"
  else
    grep -A60 "^seed " <<<"$out" || tail -40 <<<"$out"
  fi
}

while ((SECONDS < end)); do
  last=$((seed + batch - 1))
  left=$((end - SECONDS))
  out=$("$build/tests/sim" --seeds "$seed..$last" --steps "$steps" --budget "$left" 2>&1) || true
  done=$(grep -o "^[0-9]* seeds of" <<<"$out" | cut -d' ' -f1 || true)
  if [[ -n $done ]] && ! grep -qE "$sanitizer" <<<"$out"; then
    # The batch ran to its end: its count line says how far.
    grep -A60 "^seed .*: broken" <<<"$out" || true
    broken=$((broken + $(grep -c "^seed .*: broken" <<<"$out" || true)))
    ran=$((ran + done))
    seed=$((seed + done))
  else
    # A sanitizer report ends a batch (or follows its count) and names no
    # seed: every seed of the batch runs again on its own, as far as the time
    # allows, and only those count.
    for ((s = seed; s <= last && SECONDS < end; s++)); do one "$s"; done
    seed=$s
  fi
done
echo "soak: $ran seeds of $steps steps, $broken broken"
((broken == 0))
