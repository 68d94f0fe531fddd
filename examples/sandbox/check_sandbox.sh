#!/bin/bash
# Checks the sandbox's command line: a switch it does not know is refused
# and named, --help prints the usage and succeeds; without the openssl
# command it says which part did not come up and leaves no temporary folder;
# and once it is up, an interrupt as Ctrl-C sends stops it promptly.
#
#   check_sandbox.sh SANDBOX
set -u
sandbox=$1
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$sandbox" --no-such-switch >/dev/null 2>"$work/usage"
status=$?
if [ $status != 2 ] || ! grep -qF -- --cloud-down "$work/usage" ||
  ! grep -qxF -- "sandbox: unknown switch --no-such-switch" "$work/usage"; then
  echo "an unknown switch gave $status:" >&2
  cat "$work/usage" >&2
  exit 1
fi

"$sandbox" --help >"$work/usage" 2>"$work/err"
status=$?
if [ $status != 0 ] || ! grep -qF -- --cloud-down "$work/usage" || [ -s "$work/err" ]; then
  echo "--help gave $status:" >&2
  cat "$work/usage" "$work/err" >&2
  exit 1
fi

# Without openssl (PATH holds the broker, /usr/sbin, and no openssl).
mkdir "$work/tmp"
TMPDIR=$work/tmp PATH=/usr/sbin "$sandbox" >"$work/out" 2>"$work/err"
status=$?
if [ $status != 1 ] || ! grep -qF "The sandbox did not come up: the MQTT broker: the openssl command is not on PATH" \
  "$work/out" || [ -n "$(ls -A "$work/tmp")" ]; then
  echo "without openssl the sandbox gave $status, left [$(ls -A "$work/tmp")]:" >&2
  cat "$work/out" "$work/err" >&2
  exit 1
fi
rm "$work/out"

# Up is when it says so: a loaded machine may take a while to start it under
# the sanitizers, which is not what this checks.
mkfifo "$work/out"
"$sandbox" >"$work/out" 2>"$work/err" &
pid=$!
exec 3<"$work/out"
up=0
while IFS= read -r -t 60 line <&3; do
  echo "$line"
  if [ "$line" = "Press Ctrl-C to stop" ]; then
    up=1
    break
  fi
done
if [ $up != 1 ]; then
  echo "the sandbox did not come up:" >&2
  cat "$work/err" >&2
  exit 1
fi

start=$(date +%s%N)
kill -INT "$pid"
stopped=0
while IFS= read -r -t 10 line <&3; do
  echo "$line"
  if [ "$line" = "Sandbox stopped" ]; then stopped=1; fi
done
wait "$pid"
status=$?
pid=
ms=$((($(date +%s%N) - start) / 1000000))
if [ $stopped != 1 ] || [ $status != 0 ]; then
  echo "the sandbox did not stop cleanly ($status):" >&2
  cat "$work/err" >&2
  exit 1
fi
if [ $ms -gt 2000 ]; then
  echo "the sandbox took $ms ms to stop" >&2
  exit 1
fi
echo "stopped in $ms ms"
