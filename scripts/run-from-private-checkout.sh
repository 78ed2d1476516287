#!/usr/bin/env bash
# Usage: run-from-private-checkout.sh CHECKOUT PROGRAM [ARGS...]
#
# Runs a test program as if the checkout were one only root can reach (a clone in root's
# home, which Debian makes 0700): in a mount namespace of its own, the checkout's parent
# folder is covered by an empty one that only root may enter, and the checkout is bound back
# into it at its own path. A test that gives up root then finds the tree closed to it, as it
# would there. Afterwards no process the program started may be left: each carries a mark in
# its environment, and one still running fails the run (and is ended).
#
# Exits with the program's status, 1 when something was left behind, and 77 (skipped) where
# it does not run as root or no mount namespace can be made.
set -uo pipefail

checkout=$(cd "$1" && pwd -P) || exit 1
shift
[ "$(id -u)" = 0 ] || { echo "skipped: needs root"; exit 77; }
parent=$(dirname "${checkout}")
[ "${parent}" != / ] || { echo "skipped: the checkout is a top-level folder"; exit 77; }
unshare --mount --propagation private true 2>/dev/null || { echo "skipped: no mount namespace"; exit 77; }

# Where the checkout waits while its parent is covered: somewhere the cover does not hide.
keep=""
for base in "${TMPDIR:-/tmp}" /tmp /var/tmp /dev/shm; do
  case "${base}/" in "${parent}/"*) continue ;; esac
  [ -d "${base}" ] && keep=$(mktemp -d "${base}/velmora-checkout.XXXXXX" 2>/dev/null) && break
done
[ -n "${keep}" ] || { echo "skipped: no folder outside ${parent} to keep the checkout in"; exit 77; }

mark="velmora-private-checkout-$$-${RANDOM}${RANDOM}"
status=0
# A namespace whose mounts are refused (a container without the right) skips: 77.
VELMORA_LEFTOVER_MARK="${mark}" unshare --mount --propagation private bash -c '
  checkout=$1 parent=$2 keep=$3 here=$4
  shift 4
  mount --bind "${checkout}" "${keep}" &&
    mount -t tmpfs -o mode=0700 private-parent "${parent}" &&
    mkdir -p "${checkout}" &&
    mount --bind "${keep}" "${checkout}" &&
    cd "${here}" || { echo "skipped: the mounts were refused"; exit 77; }
  exec "$@"
' run-from-private-checkout "${checkout}" "${parent}" "${keep}" "${PWD}" "$@" || status=$?
rmdir "${keep}" 2>/dev/null

# What is still running with the mark (a zombie has no environment left to read).
marked() { grep -lsxz "VELMORA_LEFTOVER_MARK=${mark}" /proc/[0-9]*/environ | cut -d/ -f3; }
left=$(marked)
for pid in ${left}; do
  # One that is ending may take a moment: a bounded wait for each.
  timeout 5 tail --pid="${pid}" -f /dev/null 2>/dev/null
done
left=$(marked)
if [ -n "${left}" ]; then
  echo "left behind:"
  for pid in ${left}; do
    echo "  ${pid} $(tr '\0' ' ' <"/proc/${pid}/cmdline" 2>/dev/null) (user $(stat -c %U "/proc/${pid}" 2>/dev/null))"
    kill -KILL "${pid}" 2>/dev/null
  done
  exit 1
fi
exit "${status}"
