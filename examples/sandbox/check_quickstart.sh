#!/bin/bash
# Runs the sandbox and the quickstart against it, as README says: a wrong
# password is handled (the error's text and code), and the right one walks
# the whole road: the home, its rooms and devices, a light switched and its
# state report, the sign-out. With --expired-token the sandbox says that it
# refused the expired token and refreshed it, and the road still ends well;
# with --refuse-commands it says what it refused, and the quickstart ends
# with a failure and no state report.
#
#   check_quickstart.sh SANDBOX QUICKSTART
set -u
sandbox=$1
quickstart=$2
work=$(mktemp -d)
pid=
stop_sandbox() {
  if [ -n "$pid" ]; then
    kill -INT "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  pid=
}
cleanup() {
  stop_sandbox
  rm -rf "$work"
}
trap cleanup EXIT

# start_sandbox NAME SWITCH...: its output goes to $work/NAME.out; sets url.
start_sandbox() {
  local name=$1
  shift
  "$sandbox" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  url=
  for _ in $(seq 600); do
    if grep -qxF "Press Ctrl-C to stop" "$work/$name.out"; then
      url=$(sed -n 's/^Sandbox cloud: \([^ ]*\).*/\1/p' "$work/$name.out")
      break
    fi
    sleep 0.1
  done
  if [ -z "$url" ]; then
    echo "the sandbox did not come up:" >&2
    cat "$work/$name.out" "$work/$name.err" >&2
    exit 1
  fi
}

fails=0
expect() {  # expect NAME STATUS OUTPUT-FILE LINE...
  local name=$1 status=$2 file=$3 wanted=$4 failed=0
  shift 4
  if [ "$status" != "$wanted" ]; then
    echo "$name: exit status $status, not $wanted" >&2
    failed=1
  fi
  for text in "$@"; do
    if [[ $text == '!'* ]]; then
      if grep -qF -- "${text#!}" "$file"; then
        echo "$name: printed: ${text#!}" >&2
        failed=1
      fi
    elif ! grep -qF -- "$text" "$file"; then
      echo "$name: did not print: $text" >&2
      failed=1
    fi
  done
  if [ $failed != 0 ]; then
    cat "$file" >&2
    fails=1
  fi
}

# The quickstart keeps its store in a folder of its own, one per run.
run_quickstart() {  # run_quickstart OUTPUT PASSWORD
  XDG_DATA_HOME=$work/data-$1 "$quickstart" "$url" demo@example.com "$2" >"$work/$1" 2>&1
}

start_sandbox plain
run_quickstart refused wrong-password
expect "a wrong password" $? "$work/refused" 1 'sign-in failed: "Incorrect email or password" (code'
run_quickstart road sandbox-password
expect "the road" $? "$work/road" 0 \
  'signed in as demo@example.com' 'home "Sandbox home"' 'room "Living room"' 'room "Bedroom"' \
  'device "Ceiling light"' 'switching "Ceiling light" on' '"Ceiling light" is on' 'signed out' '!WARNING'
stop_sandbox

start_sandbox expired --expired-token
run_quickstart expired-road sandbox-password
expect "the road with an expired token" $? "$work/expired-road" 0 '"Ceiling light" is on' 'signed out'
stop_sandbox
expect "the sandbox with --expired-token" 0 "$work/expired.out" 0 \
  'sandbox: answered GET /partner/' 'with HTTP 401: its access token has expired' \
  'sandbox: refreshed the access token: handed out a fresh one'

start_sandbox refusing --refuse-commands
run_quickstart refused-road sandbox-password
expect "the road with commands refused" $? "$work/refused-road" 1 'switching "Ceiling light" on' \
  'no state report from "Ceiling light"' '!"Ceiling light" is on'
stop_sandbox
expect "the sandbox with --refuse-commands" 0 "$work/refusing.out" 0 \
  'sandbox: the hub refused a command: it carries out none'
exit $fails
