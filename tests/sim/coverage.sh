#!/usr/bin/env bash
# What the seeded world reaches: of the operations the service interfaces
# declare (the virtual methods of each KVXi...Services and of KVXAuthServices,
# one per name), which the app called in some run, and in what share of the
# runs each comparison of the cache with the cloud ran.
#
#   tests/sim/coverage.sh build/asan/tests/sim 1..400 40
set -euo pipefail
cd "$(dirname "$0")/../.."
sim=$1
seeds=$2
steps=${3:-40}

operations() {
  for f in $(grep -rlE '^class KVX(i[A-Za-z]*|Auth)Services\b' src/dizodi/services); do
    awk '/^class KVX(i[A-Za-z]*|Auth)Services[ :{]/{on=1} on&&/^ (private|protected):/{on=0} on&&/^};/{on=0} on' "$f" |
      tr '\n' ' ' | grep -oE 'virtual [^;{]*(;|\{)' | grep -v '~' | sed -E 's/\(.*//; s/.*[ &*]//'
  done | sort -u
}

out=$("$sim" --seeds "$seeds" --steps "$steps" --tally) || true
runs=$(grep -oE '^[0-9]+ seeds of' <<<"$out" | cut -d' ' -f1)
declared=$(operations)
called=$(grep '^tally: op: ' <<<"$out" | cut -d' ' -f3 | tr -d : | sort -u)
reached=$(comm -12 <(echo "$declared") <(echo "$called"))
echo "$runs runs of $steps steps (seeds $seeds): $(grep -c . <<<"$reached") of $(grep -c . <<<"$declared") operations called"
echo "called:" $reached
echo "never called:" $(comm -23 <(echo "$declared") <(echo "$called"))
grep -E '^tally: (compared|not compared): ' <<<"$out" | sed -E 's/^tally: //' |
  awk -v runs="$runs" -F': ' '{printf "%s in %d%% of runs: %s\n", $1, 100 * $NF / runs, substr($0, length($1) + 3, length($0) - length($1) - length($NF) - 4)}'
# The aimed interleavings and how many runs made each.
grep -E '^tally: aimed: ' <<<"$out" | sed -E 's/^tally: aimed: //' |
  awk -F': ' '{printf "aimed in %d runs: %s\n", $NF, substr($0, 1, length($0) - length($NF) - 2)}'
# Reach by step: per operation called, in how many runs one of its calls
# reached its hub step (a binding frame its hub took), its cloud step (a
# request naming what it names), its rollback (a second frame of one call for
# one binding) and its completion.
echo "reached by step (runs of $runs): hub step, cloud step, rollback, completion"
grep -E '^tally: reached: ' <<<"$out" | sed -E 's/^tally: reached: //' |
  awk -F': ' '{split($1, w, " "); op = w[1]; step = substr($1, length(op) + 2); n[op, step] = $2; ops[op] = 1}
    END {for (op in ops) printf "  %s: %d, %d, %d, %d\n", op, n[op, "hub step"], n[op, "cloud step"],
      n[op, "rollback"], n[op, "completion"]}' | sort
grep -E '^seed .*broken' <<<"$out" || true
