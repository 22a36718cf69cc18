#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Frames dropped by a recording: tessra-virtcam records one 1920x1080 stream at 30 frames a
# second into WebM while the clock example draws on it, pinned to two cores, for SECONDS.
# Each round runs the camera twice in turn: over footage (--source 1=testsrc:ball) and over
# the test pattern (no --source), the yardstick. It prints the frames written and dropped of
# every run and the median of each kind.
#
#   scripts/virtcam-record-cost.sh [ROUNDS [SECONDS [CPUS]]]   # default 3 10 0,1
#
# Uses the build in build/ (cmake --build build --target tessra-virtcam tessra-clock).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
seconds=${2:-10}
cpus=${3:-0,1}
virtcam="$root/build/tools/virtcam/tessra-virtcam"
clock="$root/build/examples/tessra-clock"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run; prints "FRAMES DROPPED".
run() {
  local out="$work/out" err="$work/err"
  taskset -c "$cpus" "$virtcam" --private-bus --stream 0:1:1920x1080:h264 "$@" \
    --record "0=$work/rec.webm" >"$out" 2>"$err" &
  local pid=$!
  local line=""
  for _ in $(seq 100); do
    line=$(head -n 1 "$out" 2>/dev/null || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  [ -n "$line" ] || { cat "$err" >&2; kill "$pid"; exit 1; }
  DBUS_SYSTEM_BUS_ADDRESS="${line#DBUS_SYSTEM_BUS_ADDRESS=}" taskset -c "$cpus" "$clock" "$seconds"
  kill -TERM "$pid"
  wait "$pid"
  sed -n 's/.*recorded stream 0 into .*: \([0-9]*\) frames, \([0-9]*\) dropped.*/\1 \2/p' "$err"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$work/footage"
: >"$work/pattern"
for round in $(seq "$rounds"); do
  f=$(run --source 1=testsrc:ball)
  p=$(run)
  echo "round $round: footage $f (frames dropped), test pattern $p"
  echo "$f" >>"$work/footage"
  echo "$p" >>"$work/pattern"
done
for kind in footage pattern; do
  frames=$(cut -d' ' -f1 "$work/$kind" | median)
  dropped=$(cut -d' ' -f2 "$work/$kind" | median)
  lo=$(cut -d' ' -f2 "$work/$kind" | sort -n | head -n 1)
  hi=$(cut -d' ' -f2 "$work/$kind" | sort -n | tail -n 1)
  echo "$kind: median $frames frames written, $dropped dropped (dropped from $lo to $hi)"
done
