#!/usr/bin/env bash
# shellcheck disable=SC2086  # the flag lists are split into words on purpose
# Checks on a real 32-bit x86 userland that the ranger's distance (beacons/ranging/
# KSDistanceFromSignal.cpp) gives, for every pair of rssi -100...0 dBm and measured power
# -100...-1 dBm, exactly the floats of an x86-64 build. Not part of the test suite: it needs
# root (chroot) and a Debian i386 root with g++ and libgtest-dev, made beforehand, e.g.
#   debootstrap --arch=i386 --variant=minbase bookworm ROOT http://deb.debian.org/debian
#   mount -t proc proc ROOT/proc
#   chroot ROOT sh -c 'apt-get update && apt-get install -y --no-install-recommends g++ libgtest-dev'
# Usage: scripts/i386-distance-check.sh ROOT
# Everything in ROOT runs under `setarch i686`: on a 64-bit kernel a chroot otherwise reports
# x86_64, and a CMake configure there would not see a 32-bit x86 processor.
#
# A small program prints the bits of all 10,100 floats. It is built with the host's g++
# (x86-64, SSE arithmetic) and inside ROOT (i386, x87 arithmetic) with the flags the tree
# gives a 32-bit x86 build, at several optimisation levels, and the outputs are compared line
# for line. The formula as the ranger had it before (the quotient left unrounded) is built the
# same way, to show what the check catches. Last, the x87 unit test of the distance builds
# and runs in ROOT.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:?usage: $0 ROOT}
root=$(cd "$root" && pwd)
[ -x "$root/usr/bin/g++" ] || { echo "no g++ in $root" >&2; exit 2; }
[ -r "$root/proc/self/stat" ] || mount -t proc proc "$root/proc"

host_work=$(mktemp -d)
root_rel=/tmp/velmora-distance-check
root_work="$root$root_rel"
trap 'rm -rf "$host_work" "$root_work"' EXIT
rm -rf "$root_work"
mkdir -p "$root_work/beacons/ranging"
cp beacons/ranging/KSDistanceFromSignal.h beacons/ranging/KSDistanceFromSignal.cpp \
  beacons/ranging/KSDistanceFromSignalX87_test.cpp "$root_work/beacons/ranging/"

cat >"$root_work/dump.cpp" <<'EOF'
#include "beacons/ranging/KSDistanceFromSignal.h"

#include <bit>
#include <cstdint>
#include <cstdio>

int main() {
  for (std::int64_t rssi = -100; rssi <= 0; ++rssi) {
    for (std::int64_t measuredPower = -100; measuredPower < 0; ++measuredPower) {
      const float d = velmora::kestrine::distanceFromSignal(rssi, measuredPower);
      std::printf("%lld %lld 0x%08x %.9g\n", static_cast<long long>(rssi),
                  static_cast<long long>(measuredPower), std::bit_cast<std::uint32_t>(d), d);
    }
  }
}
EOF
# The formula as the ranger computed it before: nothing rounds the quotient to a float.
cat >"$root_work/unrounded.cpp" <<'EOF'
#include "beacons/ranging/KSDistanceFromSignal.h"

#include <cmath>

namespace velmora::kestrine {

float distanceFromSignal(std::int64_t rssi, std::int64_t measuredPowerAt1Meter) {
  const float exponent = (static_cast<float>(rssi) - static_cast<float>(measuredPowerAt1Meter)) / -20.0f;
  return static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
}

}  // namespace velmora::kestrine
EOF
cp -r "$root_work/." "$host_work/"

# The flags the tree builds its objects with (RelWithDebInfo, shared libraries).
base="-std=c++20 -Wall -Wextra -Wpedantic -Werror -ffp-contract=off -g -DNDEBUG -fPIC -I."
# What the top-level CMakeLists.txt adds on 32-bit x86: -fexcess-precision=standard where
# the compiler takes it for C++, else -ffloat-store.
if chroot "$root" sh -c "echo 'int main(){}' | g++ -fexcess-precision=standard -x c++ -c -o /dev/null - 2>/dev/null"; then
  x86_32="-fexcess-precision=standard"
else
  x86_32="-ffloat-store"
fi
echo "i386 root: $(chroot "$root" g++ --version | head -1), $(chroot "$root" g++ -dumpmachine)," \
  "__FLT_EVAL_METHOD__ $(chroot "$root" sh -c "echo __FLT_EVAL_METHOD__ | g++ -x c++ -E -P -")," \
  "32-bit flag: $x86_32"
echo "host:      $(g++ --version | head -1), $(g++ -dumpmachine)"

build_host() {  # name, impl, flags
  (cd "$host_work" && g++ $base $3 dump.cpp "$2" -o "$1" -lm && ./"$1" >"$1.out")
}
build_root() {  # name, impl, flags
  chroot "$root" setarch i686 sh -c "cd $root_rel && g++ $base $3 dump.cpp $2 -o $1 -lm && ./$1 >$1.out"
}
differing() {  # two outputs: how many of their lines differ
  paste -d'|' "$1" "$2" | awk -F'|' '$1 != $2 { n++ } END { print n + 0 }'
}

fixed=beacons/ranging/KSDistanceFromSignal.cpp
build_host ref "$fixed" "-O2"
build_host ref_unrounded unrounded.cpp "-O2"
[ "$(wc -l <"$host_work/ref.out")" -eq 10100 ] || { echo "reference has not 10,100 lines" >&2; exit 1; }
echo "host: fixed vs unrounded formula: $(differing "$host_work/ref.out" "$host_work/ref_unrounded.out") of 10100 differ"
echo "host digest of the reference: $(sha256sum <"$host_work/ref.out" | cut -c1-16)"

status=0
declare -A outs
run() {  # label, impl, flags, expected count ('' = report only, 'some' = more than none)
  local name=v$((++n))
  build_root "$name" "$2" "$3"
  local count
  count=$(differing "$host_work/ref.out" "$root_work/$name.out")
  local same=no
  cmp -s "$host_work/ref.out" "$root_work/$name.out" && same=yes
  outs["$1 $3"]="$root_work/$name.out"
  printf '%-52s %-34s %5s of 10100 differ (byte-identical: %s)\n' "$1" "$3" "$count" "$same"
  case "$4" in
    "") ;;
    some) [ "$count" -gt 0 ] || { echo "  this root keeps no excess precision: the check shows nothing"; status=1; } ;;
    *) [ "$count" = "$4" ] || status=1 ;;
  esac
}
n=0
for opt in -O0 -O2 -O3; do
  run "i386, fixed" "$fixed" "$opt $x86_32" 0
  run "i386, fixed, without the 32-bit flag" "$fixed" "$opt" 0
done
# At -O0 the quotient goes through memory as a float anyway; optimised, it stays in a register.
run "i386, unrounded formula, flags as before" unrounded.cpp "-O0" ""
run "i386, unrounded formula, with the 32-bit flag" unrounded.cpp "-O0 $x86_32" ""
for opt in -O2 -O3; do
  run "i386, unrounded formula, flags as before" unrounded.cpp "$opt" some
  run "i386, unrounded formula, with the 32-bit flag" unrounded.cpp "$opt $x86_32" ""
done
echo "one pair (-65, -59): host $(grep '^-65 -59 ' "$host_work/ref.out" | cut -d' ' -f3-)," \
  "i386 unrounded -O2 $(grep '^-65 -59 ' "${outs["i386, unrounded formula, flags as before -O2"]}" | cut -d' ' -f3-)"

for flags in "-O2 $x86_32" "-O2"; do
  echo "=== the x87 unit test of the distance, built natively in the i386 root with $flags"
  chroot "$root" setarch i686 sh -c "cd $root_rel && g++ $base $flags \
    beacons/ranging/KSDistanceFromSignalX87_test.cpp $fixed -o x87_test -lgtest -lgtest_main -pthread && ./x87_test" \
    || status=1
done
exit $status
