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
#
# VIRTCAM_CPUS and VIRTCAM_LOAD_CPUS, when set, pin the daemon and the load (taskset lists).
set -euo pipefail
[ $# -ge 3 ] || { sed -n '3,12p' "$0" >&2; exit 2; }
# shellcheck source=scripts/virtcam-lib.sh
. "$(dirname "$0")/virtcam-lib.sh"
daemon_a=$1 daemon_b=$2 load=$3
count=${4:-20000}
rounds=${5:-3}
size=${6:-64x64}
load_pin=()
[ -z "${VIRTCAM_LOAD_CPUS:-}" ] || load_pin=(taskset -c "$VIRTCAM_LOAD_CPUS")

ticks=$(getconf CLK_TCK)
work=$(mktemp -d)
trap 'virtcam_stop; rm -rf "$work"' EXIT

# One run: the daemon's user + system time per submission, in microseconds.
run_one() { # daemon
  virtcam_start "$1" "$work" --stream 0:1:1920x1080:h264
  local before after
  before=$(virtcam_cpu)
  DBUS_SYSTEM_BUS_ADDRESS=$virtcam_address "${load_pin[@]}" "$load" "${size%x*}" "${size#*x}" \
    "$count" >/dev/null
  after=$(virtcam_cpu)
  virtcam_stop
  awk -v t=$((after - before)) -v hz="$ticks" -v n="$count" 'BEGIN { printf "%.1f", t / hz / n * 1e6 }'
}

a=() b=()
for ((r = 1; r <= rounds; ++r)); do
  # In this shell, not in $(...): the trap ends a daemon that a failed run leaves.
  run_one "$daemon_a" >"$work/figure"
  a+=("$(cat "$work/figure")")
  run_one "$daemon_b" >"$work/figure"
  b+=("$(cat "$work/figure")")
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
