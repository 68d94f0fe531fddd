#!/bin/bash
# An avahi daemon of a test's own, reached over the D-Bus socket DIR/bus:
#
#   unshare -n -m -p -f --kill-child -- bash avahi_daemon.sh DIR
#
# (as root). In its own network namespace, with nothing reaching past it: a
# pair of virtual interfaces, one with a documentation address for mDNS; in
# its own mount namespace, its own /run/avahi-daemon; a D-Bus daemon of the
# system bus's type on DIR/bus and the avahi daemon on it. Prints "ready" once
# the avahi daemon has started, then runs until killed (the namespace's
# processes go with it).
set -eu
dir=$1
ip link set lo up
ip link add dz0 type veth peer name dz1
ip link set dz1 up
ip link set dz0 multicast on up
ip addr add 192.0.2.1/24 dev dz0
mkdir -p /run/avahi-daemon
mount -t tmpfs tmpfs /run/avahi-daemon
cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
cat >"$dir/avahi-daemon.conf" <<CONF
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=dz0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
CONF
rm -f "$dir/bus"
dbus-daemon --config-file="$dir/bus.conf" --nofork --nosyslog &
for _ in $(seq 100); do
  [ -S "$dir/bus" ] && break
  sleep 0.1
done
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/bus
# Returns once the daemon is up (it reports to this parent before detaching).
avahi-daemon -D -f "$dir/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title
echo ready
exec sleep infinity
