#!/usr/bin/env bash
# What the seeded world reaches: of the operations the service interfaces
# declare (the virtual methods of each KVXi...Services and of KVXAuthServices,
# one per name), which the app called in some run, and in what share of the
# runs each comparison of the cache with the cloud ran.
#
# And the races landed at each step of each flow: per cell (operation and
# step), in how many runs a sign-out, another user's sign-in and a cloud
# refusal landed there, and the cells a race never reached; a race that can
# never land on a cell says why, by the world's rule. With
# --require-every-cell it fails when a race that can land on a cell never did.
# JOBS (4 unless set) runs share the seeds out.
#
#   tests/sim/coverage.sh build/asan/tests/sim 1..400 40 [--require-every-cell]
set -euo pipefail
cd "$(dirname "$0")/../.."
sim=$1
seeds=$2
steps=${3:-40}
require=${4:-}
jobs=${JOBS:-4}

operations() {
  for f in $(grep -rlE '^class KVX(i[A-Za-z]*|Auth)Services\b' src/dizodi/services); do
    awk '/^class KVX(i[A-Za-z]*|Auth)Services[ :{]/{on=1} on&&/^ (private|protected):/{on=0} on&&/^};/{on=0} on' "$f" |
      tr '\n' ' ' | grep -oE 'virtual [^;{]*(;|\{)' | grep -v '~' | sed -E 's/\(.*//; s/.*[ &*]//'
  done | sort -u
}

# The seeds shared out among the jobs; their tallies summed.
first=${seeds%..*}
last=${seeds#*..}
parts=$(mktemp -d)
trap 'rm -rf "$parts"' EXIT
size=$(((last - first + jobs) / jobs))
for ((from = first, j = 0; from <= last; from += size, j++)); do
  to=$((from + size - 1 > last ? last : from + size - 1))
  ("$sim" --seeds "$from..$to" --steps "$steps" --tally >"$parts/$j" || true) &
done
wait
out=$(cat "$parts"/* | awk '
  /^tally: / {n = $NF; key = substr($0, 1, length($0) - length(n) - 2); sum[key] += n; next}
  /^[0-9]+ seeds of / {runs += $1; broken += $(NF - 1); next}
  {print}
  END {for (k in sum) printf "%s: %d\n", k, sum[k]; printf "%d seeds of '"$steps"' steps: %d broken\n", runs, broken}' |
  sort)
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
# request naming what it names), its rollback (a frame of one call for one
# binding after the cloud refused its write, undoing its hub step) and its
# completion. A step the operation does not have says "none": only the
# operations below take binding frames, fewer of them undo their hub step
# (a group member's change is not undone, nor a trigger's add, whose hub step
# comes after its cloud step, nor a smart automation's flow, which deletes
# what it made in the cloud), and those of the last list never ask the
# cloud (the hubs, the radio and the process's own state answer them).
hub_steps="addSmartAutomation addSmartCmd addSmartTrigger convertToSmartAutomationFrom deleteSmartCmd removeGroupMember
  updateGroupMemberElement updateSmartCmd updateSmartTrigger"
rollbacks="addSmartCmd deleteSmartCmd updateSmartCmd updateSmartTrigger"
cloudless="activeSmart getIRHubAvailable getSensorLogOf getSmartTriggerMode getZigbeeDongleStatus runScenario
  scanAvailableBleDevice scanAvailableBleDevices scanAvailableSarnDevice scanAvailableSarnDevices scanMeshBleDeviceWith
  scanOTADeviceWith setSmartTriggerMode startScanZigbeeDevice"
echo "reached by step (runs of $runs): hub step, cloud step, rollback, completion"
grep -E '^tally: reached: ' <<<"$out" | sed -E 's/^tally: reached: //' |
  awk -F': ' -v hub="$(echo $hub_steps)" -v back="$rollbacks" -v cloudless="$(echo $cloudless)" '
    BEGIN {split(hub, h, / +/); for (i in h) has[h[i], "hub step"] = 1
      split(back, b, / +/); for (i in b) has[b[i], "rollback"] = 1
      split(cloudless, c, / +/); for (i in c) none[c[i]] = 1}
    {split($1, w, " "); op = w[1]; step = substr($1, length(op) + 2); n[op, step] = $2; ops[op] = 1}
    function count(op, step) {
      if (step == "cloud step") return op in none ? "none" : n[op, step] + 0
      return (op, step) in has || step == "completion" ? n[op, step] + 0 : "none"
    }
    END {for (op in ops) printf "  %s: %s, %s, %s, %s\n", op, count(op, "hub step"), count(op, "cloud step"),
      count(op, "rollback"), count(op, "completion")}' | sort
# The races by flow, step and race. A cell's line: "<operation> <kind>
# <ordinal>[ (no <race> - <why>; ...)]"; a race's: "<cell>: <race>".
echo "races landed by step (runs of $runs): sign-out, second user, refusal"
never=$(grep -E '^tally: (step|race): ' <<<"$out" | sed -E 's/^tally: //' | awk -F': ' '
  $1 == "step" {cell = $2; rule = ""
    if (match(cell, / \(no .*\)$/)) {rule = substr(cell, RSTART + 2, RLENGTH - 3); cell = substr(cell, 1, RSTART - 1)}
    runs[cell] = $NF; n = split(rule, why, "; ")
    for (i = 1; i <= n; i++) {split(why[i], w, " - "); none[cell, substr(w[1], 4)] = w[2]}
    next}
  $1 == "race" {landed[$2, $3] = $NF}
  END {split("sign-out|second user|refusal", races, "|")
    for (cell in runs) {line = ""
      for (r = 1; r <= 3; r++) {
        if ((cell, races[r]) in none) {count = "none (" none[cell, races[r]] ")"}
        else {count = landed[cell, races[r]] + 0; if (count == 0) printf "never: %s: %s\n", cell, races[r]}
        line = line (r > 1 ? ", " : "") count}
      printf "  %s (in %d runs): %s\n", cell, runs[cell], line}}' | sort)
grep -v '^never: ' <<<"$never" || true
missed=$(grep '^never: ' <<<"$never" | sed -E 's/^never: //' || true)
echo "cells a race never reached: $(grep -c . <<<"$missed" || true)"
[[ -z $missed ]] || sed 's/^/  /' <<<"$missed"
grep -E '^seed .*broken' <<<"$out" || true
grep -E '^[0-9]+ seeds of ' <<<"$out"
if [[ $require == --require-every-cell && -n $missed ]]; then exit 1; fi
