#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The virtual camera daemon's own cost: its CPU time per submission and its resident memory
# over a run of submissions, at 64x64 and 1920x1080, on one 1920x1080 stream. A measurement
# to read, not a test: nothing here passes or fails on a figure.
#
#   scripts/virtcam-cost.sh [SUBMISSIONS]    (default 3000 of each size)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:-3000}
build=$root/build/virtcam-cost
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSRA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target tessra-virtcam virtcam_load >/dev/null

work=$(mktemp -d)
"$build/tools/virtcam/tessra-virtcam" --private-bus --stream 0:1:1920x1080:h264 \
  --address-file "$work/address" --pid-file "$work/pid" >/dev/null 2>"$work/errors" &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; rm -rf "$work"' EXIT
# The address file is written once the camera serves.
for _ in $(seq 200); do [ -s "$work/address" ] && break; sleep 0.05; done
[ -s "$work/address" ] || { cat "$work/errors" >&2; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS=$(cat "$work/address")

ticks=$(getconf CLK_TCK)
cpu() { awk '{ print $14 + $15 }' "/proc/$daemon/stat"; }         # user + system, in ticks
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$daemon/status"; }      # kB
hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$daemon/status"; }      # kB

echo "daemon RSS at start: $(rss) kB"
for size in 64x64 1920x1080; do
  before=$(cpu)
  result=$("$build/bench/virtcam_load" "${size%x*}" "${size#*x}" "$count")
  after=$(cpu)
  awk -v s="$size" -v n="$count" -v t=$((after - before)) -v hz="$ticks" -v r="$result" \
    'BEGIN { printf "%-9s %d submissions (%s): daemon CPU %.3f s, %.1f us per submission\n",
             s, n, r, t / hz, t / hz / n * 1e6 }'
  echo "          daemon RSS after: $(rss) kB (peak $(hwm) kB)"
done
