#!/bin/sh
# Runs the seeded world from a first seed that changes with every run (the
# time, or SIM_FIRST_SEED when set), so each CI run covers seeds the ones
# before did not. The first seed is printed first; a broken seed is printed
# with its number and replays with `sim --seed N --steps K`.
#
#   seeds_from_now.sh path/to/sim --steps 60 --budget 60
sim=$1
shift
first=${SIM_FIRST_SEED:-$(($(date +%s) * 1000))}
echo "sim_seeds: from seed $first (run these again: SIM_FIRST_SEED=$first $0 $sim $*)"
exec "$sim" --seeds "$first..$((first + 100000000))" "$@"
