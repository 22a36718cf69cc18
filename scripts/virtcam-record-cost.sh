#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Frames dropped by a recording: tessra-virtcam records one 1920x1080 stream at 30 frames a
# second into WebM while the clock example draws on it, pinned to two cores, for SECONDS.
# Each round runs the camera twice in turn: over footage (--source 1=testsrc:ball) and over
# the test pattern (no --source), the yardstick. It prints the frames written and dropped of
# every run and the median of each kind, with the daemon's CPU time (user + system seconds, until SIGTERM).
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
  # A subshell of its own ($(run ...)): its trap ends the camera if the run is cut short.
  pid=""
  trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null' EXIT
  local out="$work/out" err="$work/err"
  taskset -c "$cpus" "$virtcam" --private-bus --stream 0:1:1920x1080:h264 "$@" \
    --record "0=$work/rec.webm" >"$out" 2>"$err" &
  pid=$!
  local line=""
  for _ in $(seq 100); do
    line=$(head -n 1 "$out" 2>/dev/null || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  [ -n "$line" ] || { cat "$err" >&2; kill "$pid"; exit 1; }
  DBUS_SYSTEM_BUS_ADDRESS="${line#DBUS_SYSTEM_BUS_ADDRESS=}" taskset -c "$cpus" "$clock" "$seconds"
  # Its CPU time until then (the fields utime and stime of /proc/PID/stat, in clock ticks).
  local cpu
  cpu=$(awk -v hz="$(getconf CLK_TCK)" '{ sub(/.*\) /, ""); printf "%.1f", ($12 + $13) / hz }' \
    "/proc/$pid/stat")
  kill -TERM "$pid"
  wait "$pid"
  pid=""
  local counts
  counts=$(sed -n 's/.*recorded stream 0 into .*: \([0-9]*\) frames, \([0-9]*\) dropped.*/\1 \2/p' "$err")
  echo "$counts $cpu"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: >"$work/footage"
: >"$work/pattern"
for round in $(seq "$rounds"); do
  f=$(run --source 1=testsrc:ball)
  p=$(run)
  echo "round $round: footage $f, test pattern $p (frames written, dropped, CPU s)"
  echo "$f" >>"$work/footage"
  echo "$p" >>"$work/pattern"
done
for kind in footage pattern; do
  frames=$(cut -d' ' -f1 "$work/$kind" | median)
  dropped=$(cut -d' ' -f2 "$work/$kind" | median)
  lo=$(cut -d' ' -f2 "$work/$kind" | sort -g | head -n 1)
  hi=$(cut -d' ' -f2 "$work/$kind" | sort -g | tail -n 1)
  cpu=$(cut -d' ' -f3 "$work/$kind" | median)
  cpu_lo=$(cut -d' ' -f3 "$work/$kind" | sort -g | head -n 1)
  cpu_hi=$(cut -d' ' -f3 "$work/$kind" | sort -g | tail -n 1)
  echo "$kind: median $frames frames written, $dropped dropped (from $lo to $hi)," \
    "CPU $cpu s (from $cpu_lo to $cpu_hi)"
done
