#!/bin/bash
# Runs the tour where the openssl command is not on PATH (only /usr/sbin,
# which holds the broker): it ends with the step that failed and why, exits
# 1, and leaves no temporary folder behind.
#
#   check_tour_without_openssl.sh TOUR
set -u
tour=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp"
TMPDIR=$work/tmp PATH=/usr/sbin "$tour" >"$work/out" 2>"$work/err"
status=$?
if [ $status != 1 ] ||
  ! grep -qxF "Step failed: start the sandbox (the MQTT broker: the openssl command is not on PATH: it makes the broker's certificates)" "$work/out" ||
  [ -n "$(ls -A "$work/tmp")" ]; then
  echo "without openssl the tour gave $status and left [$(ls -A "$work/tmp")]:" >&2
  cat "$work/out" "$work/err" >&2
  exit 1
fi
cat "$work/out"
