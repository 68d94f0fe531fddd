#!/usr/bin/env bash
# Checks the tests themselves: plants one known fault at a time in a scratch
# copy of the tree, builds the test program that should notice it, runs the
# tests named for it and prints "caught" (the program failed) or "missed".
# Not part of CI.
#
#   scripts/mutants.sh                 every fault
#   scripts/mutants.sh gate-expiry-6s  only the faults named
#
# The copy lives in build/mutants/tree (MUTANTS_DIR to move it) and is built
# with the same options as the test script, so the compiler cache serves
# everything a fault does not touch.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scratch=${MUTANTS_DIR:-$root/build/mutants}
tree=$scratch/tree
build=$tree/build/asan
jobs=${JOBS:-$(nproc)}
export AVAHI_COMPAT_NOWARN=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# name ~ file ~ perl substitution (applied to the whole file) ~ test program ~ gtest filter
faults=$(cat <<'EOF'
announcement-every-60s~src/dizodi/hub/mqtt_helper.h~s/kAnnouncementInterval\{120\}/kAnnouncementInterval{60}/~facade_tests~MessagingHooksTest.*
local-deadline-3s~src/dizodi/hub/local_network_helper.h~s/kDeadline\{300\}/kDeadline{3000}/~hub_tests~LocalNetworkHelperTest.*:DeviceControlHelperTest.*
idle-close-600s~src/dizodi/hub/local_network_server.h~s/kIdleTimeout\{60\}/kIdleTimeout{600}/~hub_tests~LocalNetworkServerTest.*
gate-drops-newest~src/dizodi/hub/mqtt_helper.cpp~s/gate_\.front\(\)\.expiry\.cancel\(\);(\s*)gate_\.pop_front\(\);/gate_.back().expiry.cancel();$1gate_.pop_back();/~hub_tests~MqttHelperTest.*
store-follows-symlinks~src/dizodi/platform/key_value_store.cpp~s/ \| O_NOFOLLOW//; s/ \| SQLITE_OPEN_NOFOLLOW//~platform_tests~*KeyValueStore*
https-no-host-name-check~src/dizodi/platform/http/internal/curl_transfer.cpp~s/CURLOPT_SSL_VERIFYHOST, 2L/CURLOPT_SSL_VERIFYHOST, 0L/~platform_tests~*CurlHttpClient*
transaction-id-up-to-ffff~src/dizodi/frames/msg_bytes.cpp~s/dist\(0, 0xFFFE\)/dist(0, 0xFFFF)/~frames_tests~MsgBytesTest.*
mqtt-no-peer-check~src/dizodi/platform/mqtt/mosquitto_client.cpp~s/SSL_CTX_set_verify\(ctx, SSL_VERIFY_PEER,/SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE,/~platform_tests~MqttClientTest.*
mqtt-no-address-check~src/dizodi/platform/mqtt/mosquitto_client.cpp~s/X509_VERIFY_PARAM_set1_ip_asc\(param, options\.host\.c_str\(\)\)/1/~platform_tests~MqttClientHostTest.*
gate-expiry-6s~src/dizodi/hub/mqtt_helper.h~s/kGateTimeout\{5\}/kGateTimeout{6}/~hub_tests~MqttHelperTest.*
command-id-repeats~src/dizodi/records/automation/cmd.cpp~s/seconds = lastIssued \+ 1;/seconds = lastIssued;/~automation_tests~Cmd.*
topic-level-allows-plus~src/dizodi/hub/mqtt_topics.cpp~s/"\/\+#\\0", 4/"\/#\\0", 3/~hub_tests~MqttHelperTest.*:MqttTopics*
EOF
)

# A fresh copy of the working tree (tracked and new files, as they are now).
rm -rf "$tree"
mkdir -p "$tree"
git ls-files -z --cached --others --exclude-standard | tar -cf - --null -T - | tar -xf - -C "$tree"
cmake -S "$tree" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DDIZODI_WERROR=ON \
  -DDIZODI_SANITIZE=ON -DDIZODI_BUILD_BENCH=OFF -DDIZODI_BUILD_EXAMPLES=OFF >"$scratch/configure.log"

results=()
while IFS='~' read -r name file change program filter; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  log=$scratch/$name.log
  cp "$tree/$file" "$scratch/original"
  perl -0pi -e "$change" "$tree/$file"
  if cmp -s "$tree/$file" "$scratch/original"; then
    outcome="not planted (the code changed)"
  elif ! cmake --build "$build" -j "$jobs" --target "$program" >"$log" 2>&1; then
    outcome="build failed (see $log)"
  elif timeout 900 "$build/tests/$program" --gtest_filter="$filter" >>"$log" 2>&1; then
    outcome="MISSED"
  else
    failed=$(grep -oE '^\[  FAILED  \] [[:alnum:]_/]+\.[[:alnum:]_/]+' "$log" | sed 's/^\[  FAILED  \] //' | sort -u |
      paste -sd' ' -)
    outcome="caught by ${failed:-a crash (see $log)}"
  fi
  cp "$scratch/original" "$tree/$file"
  printf '%-26s %s\n' "$name" "$outcome"
  results+=("$outcome")
done <<<"$faults"

missed=$(printf '%s\n' "${results[@]}" | grep -vc '^caught' || true)
echo "$(( ${#results[@]} - missed )) of ${#results[@]} faults caught"
[ "$missed" -eq 0 ]
