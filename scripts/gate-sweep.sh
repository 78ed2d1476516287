#!/usr/bin/env bash
# The gate rule measured on drives it was never shown: builds the car-park drive (release
# build) and plays 10,000 drives, each with its own seed, lane spacing, shadowing, loss and
# approach drawn over the README's ranges from the stream the first argument names, shared
# among as many processes as there are processors. The car waits at each barrier until the
# gate is reported there (at most 30 s). Prints each drive that was not right, the figures
# (right, not decided, right lanes but not at a barrier, wrong lane), the time from the car
# stopping at each barrier to its gate's report (median, 90th and 99th percentile, longest)
# and the closest call (the most evidence a wrong lane had while it led). Arguments:
# [STREAM [DRIVES [JOBS]]].
set -euo pipefail
cd "$(dirname "$0")/.."
stream="${1:-20261213}"
drives="${2:-10000}"
jobs="${3:-$(nproc)}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
cmake --preset release >/dev/null
cmake --build --preset release --target carpark_drive
# Each drive that ends without a gate says so on standard error; the figures count those.
build/release/examples/carpark_drive --sweep "$drives" --seed "$stream" --jobs "$jobs" 2> >(grep -v "the drive ended with" >&2)
