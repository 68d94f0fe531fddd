#!/bin/bash
# Runs the sandbox and the quickstart against it, as README says: a wrong
# password is handled (the error's text and code), and the right one walks
# the whole road: the home, its rooms and devices, a light switched and its
# state report, the sign-out.
#
#   check_quickstart.sh SANDBOX QUICKSTART
set -u
sandbox=$1
quickstart=$2
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill -INT "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/sandbox"
"$sandbox" >"$work/sandbox" 2>"$work/sandbox.err" &
pid=$!
exec 3<"$work/sandbox"
url=
while IFS= read -r -t 60 line <&3; do
  case $line in
    "Sandbox cloud: "*) url=${line#Sandbox cloud: } url=${url%% *} ;;
    "Press Ctrl-C to stop") break ;;
  esac
done
if [ -z "$url" ]; then
  echo "the sandbox did not come up:" >&2
  cat "$work/sandbox.err" >&2
  exit 1
fi
# The quickstart keeps its store in a folder of its own.
export XDG_DATA_HOME=$work/data

fails=0
expect() {  # expect NAME STATUS OUTPUT-FILE LINE...
  local name=$1 status=$2 file=$3 wanted=$4
  shift 4
  if [ "$status" != "$wanted" ]; then
    echo "$name: exit status $status, not $wanted" >&2
    fails=1
  fi
  for text in "$@"; do
    if ! grep -qF -- "$text" "$file"; then
      echo "$name: did not print: $text" >&2
      fails=1
    fi
  done
  if [ $fails != 0 ]; then cat "$file" >&2; fi
}

"$quickstart" "$url" demo@example.com wrong-password >"$work/refused" 2>&1
expect "a wrong password" $? "$work/refused" 1 'sign-in failed: "Incorrect email or password" (code'

"$quickstart" "$url" demo@example.com sandbox-password >"$work/road" 2>&1
expect "the road" $? "$work/road" 0 \
  'signed in as demo@example.com' 'home "Sandbox home"' 'room "Living room"' 'room "Bedroom"' \
  'device "Ceiling light"' 'switching "Ceiling light" on' '"Ceiling light" is on' 'signed out'
exit $fails
