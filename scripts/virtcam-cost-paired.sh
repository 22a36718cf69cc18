#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Two builds of the virtual camera daemon measured in turns: the daemon's CPU time per
# submission under the same load (LOAD, bench/virtcam_load: SIZE submissions of a WxH
# overlay on one 1920x1080 stream), ROUNDS times each, A then B in every round. Prints each
# run and, per daemon, the median with the least and the most. A measurement to read, not a
# test. The CPU time is counted in ticks of the kernel (usually 10 ms).
#
#   scripts/virtcam-cost-paired.sh DAEMON_A DAEMON_B LOAD [SUBMISSIONS] [ROUNDS] [WxH]
#   (defaults: 20000 submissions, 3 rounds, 64x64)
set -euo pipefail
[ $# -ge 3 ] || { sed -n '3,10p' "$0" >&2; exit 2; }
daemon_a=$1 daemon_b=$2 load=$3
count=${4:-20000}
rounds=${5:-3}
size=${6:-64x64}

ticks=$(getconf CLK_TCK)
work=$(mktemp -d)
daemon=""
cleanup() {
  [ -z "$daemon" ] || { kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT

# One run: the daemon's user + system time per submission, in microseconds.
run_one() { # daemon
  rm -f "$work/address" "$work/pid"
  "$1" --private-bus --stream 0:1:1920x1080:h264 --address-file "$work/address" \
    --pid-file "$work/pid" >/dev/null 2>"$work/errors" &
  daemon=$!
  for _ in $(seq 200); do [ -s "$work/address" ] && break; sleep 0.05; done
  [ -s "$work/address" ] || { cat "$work/errors" >&2; exit 1; }
  local before after
  before=$(awk '{ print $14 + $15 }' "/proc/$daemon/stat")
  DBUS_SYSTEM_BUS_ADDRESS=$(cat "$work/address") "$load" "${size%x*}" "${size#*x}" "$count" \
    >/dev/null
  after=$(awk '{ print $14 + $15 }' "/proc/$daemon/stat")
  kill "$daemon"
  wait "$daemon" 2>/dev/null || true
  daemon=""
  awk -v t=$((after - before)) -v hz="$ticks" -v n="$count" 'BEGIN { printf "%.1f", t / hz / n * 1e6 }'
}

a=() b=()
for ((r = 1; r <= rounds; ++r)); do
  a+=("$(run_one "$daemon_a")")
  b+=("$(run_one "$daemon_b")")
  echo "round $r: A ${a[-1]} us, B ${b[-1]} us per submission"
done
summary() { # name values...
  local name=$1
  shift
  printf '%s\n' "$@" | sort -n | awk -v name="$name" '
    { v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%s: median %.1f us per submission (%.1f to %.1f, %d runs)\n", name, m, v[1], v[NR], NR }'
}
summary "A $daemon_a" "${a[@]}"
summary "B $daemon_b" "${b[@]}"
