#!/bin/sh
# lane_watch over a mock Bluetooth service with passers-by: devices with ever-new random
# addresses appear (2 a second by default), are heard for a few seconds and are removed 30 s
# after they were last heard, as the service ages temporary devices out. Samples lane_watch's
# resident memory once a minute (VmRSS, and RssAnon: the process's own pages, which the page
# cache's reclaim of mapped files does not move) and reports the change of each between the
# first sample after the warm-up and the last (goal: within 3 %; the verdict is RssAnon's).
#
# Usage: scripts/lane_watch_rss.sh [minutes=30] [new addresses a second=2] [build dir=build/default]
# Nothing of the machine's own buses is touched: a private dbus-daemon carries everything.
set -eu
minutes=${1:-30}
rate=${2:-2}
build=${3:-build/default}
here=$(cd "$(dirname "$0")/.." && pwd)
watch="$here/$build/examples/lane_watch"
[ -x "$watch" ] || { echo "no lane_watch at $watch: build the target lane_watch first" >&2; exit 2; }

work=$(mktemp -d /tmp/velmora-rss-XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$work/bus.conf" --print-address=3 --nofork 3>"$work/address" &
pids="$pids $!"
while [ ! -s "$work/address" ]; do sleep 0.1; done
address=$(head -n1 "$work/address")

DBUS_SYSTEM_BUS_ADDRESS=$address DBUS_SESSION_BUS_ADDRESS=$address \
  /usr/bin/python3 -m dbusmock --template "$here/platform/bluetooth/bluez/mock_bluez_gatt.py" >/dev/null &
pids="$pids $!"
mock() { dbus-send --bus="$address" --print-reply --dest=org.bluez / "org.bluez.Mock.$@" >/dev/null; }
tries=0
until mock PassersByCount 2>/dev/null; do
  tries=$((tries + 1)); [ $tries -lt 100 ] || { echo "the mock did not come up" >&2; exit 1; }
  sleep 0.1
done
mock AddAdapter string:hci0 string:host
# New addresses at the rate, each heard every second for 5 s, removed 30 s after.
mock PassersBy objpath:/org/bluez/hci0 uint32:"$rate" uint32:5000 uint32:1000 uint32:30000

seconds=$((minutes * 60))
"$watch" --bus "$address" --seconds "$seconds" --events >"$work/watch.log" 2>&1 &
watcher=$!
pids="$pids $watcher"

status() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$watcher/status" 2>/dev/null || echo 0; }
echo "minute  VmRSS_kB  RssAnon_kB  passers-by appeared/present"
first=""; firstAnon=""; last=""; lastAnon=""
minute=0
while kill -0 "$watcher" 2>/dev/null && [ $minute -lt "$minutes" ]; do
  sleep 60
  minute=$((minute + 1))
  now=$(status VmRSS)
  anon=$(status RssAnon)
  [ -n "$now" ] && [ "$now" -gt 0 ] || break
  counts=$(dbus-send --bus="$address" --print-reply --dest=org.bluez / org.bluez.Mock.PassersByCount |
           awk '/uint32/ { printf "%s ", $2 }')
  echo "$minute  $now  $anon  $counts"
  # The first two minutes fill the population of devices (30 s of ageing) and the SDK's
  # caches: the baseline is the sample after them.
  if [ -z "$first" ] && [ $minute -ge 2 ]; then first=$now; firstAnon=$anon; fi
  last=$now; lastAnon=$anon
done
if [ -n "$first" ] && [ "$minute" -gt 2 ]; then
  awk -v a="$first" -v b="$last" -v c="$firstAnon" -v d="$lastAnon" 'BEGIN {
    r = (b - a) * 100.0 / a; n = (d - c) * 100.0 / c;
    printf "VmRSS from minute 2 to the end: %d kB -> %d kB (%+.2f %%)\n", a, b, r;
    printf "RssAnon from minute 2 to the end: %d kB -> %d kB (%+.2f %%, goal within 3 %%)\n", c, d, n;
    exit (n > 3 || n < -3) }'
else
  echo "too short a run for a figure (lane_watch output in $work/watch.log):" >&2
  tail -n 20 "$work/watch.log" >&2
  exit 1
fi
