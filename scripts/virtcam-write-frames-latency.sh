#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# How long another client waits for the camera's bus while WriteFrames runs, paired. For each
# DAEMON, a camera with four 1920x1080 streams; one client calls WriteFrames into a temporary
# folder over and over while another times GetSourceResolution round trips, one every 10 ms,
# for SECONDS (bench/virtcam_write_frames_probe.c, built here with cc). The daemons take turns
# in every round (the first DAEMON first in odd rounds, last in even ones). Prints every run
# and, per daemon, the median (least to most) over the rounds of each run's median, p95 and
# largest round trip, and of the WriteFrames answered. A measurement to read, not a test.
#
#   scripts/virtcam-write-frames-latency.sh [OPTION...] DAEMON [DAEMON...]
#
#   --rounds N        rounds (default 3); each runs every DAEMON once
#   --seconds S       timed seconds of each run (default 10)
#   --cpus LIST       the daemon's cores, all its threads (default 2,3)
#   --probe-cpus LIST the two clients' (default 4,5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() { sed -n '11,16p' "$0" >&2; exit 2; }
rounds=3 seconds=10 daemon_cpus=2,3 probe_cpus=4,5
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --cpus) daemon_cpus=$2; shift 2 ;;
    --probe-cpus) probe_cpus=$2; shift 2 ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || usage
daemons=("$@")

# shellcheck source=scripts/virtcam-lib.sh
. "$root/scripts/virtcam-lib.sh"
export VIRTCAM_CPUS=$daemon_cpus

work=$(mktemp -d)
cleanup() {
  virtcam_stop
  rm -rf "$work"
}
trap cleanup EXIT
probe=$work/virtcam_write_frames_probe
# shellcheck disable=SC2046
cc -O2 -std=c99 -Wall -Wextra -Werror -o "$probe" "$root/bench/virtcam_write_frames_probe.c" \
  $(pkg-config --cflags --libs gio-2.0)

# One run of DAEMON; its figures in $work/figures. Run in this shell, not in $(...), so that
# the trap ends a daemon that a failed run leaves.
run_one() { # daemon
  local run=$work/run line
  rm -rf "$run"
  mkdir -p "$run/frames"
  virtcam_start "$1" "$run" --stream 0:1:1920x1080:h264 --stream 1:1:1920x1080:h264 \
    --stream 2:1:1920x1080:h264 --stream 3:1:1920x1080:h264
  line=$(taskset -c "$probe_cpus" "$probe" "$virtcam_address" "$run/frames" "$seconds") ||
    { echo "the probe failed: $line" >&2; exit 1; }
  virtcam_stop
  [ "$virtcam_status" -eq 0 ] ||
    { echo "the camera ended with $virtcam_status:" >&2; cat "$run/errors" >&2; exit 1; }
  echo "$line" >"$work/figures"
}

results=$work/results
: >"$results"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); daemon on cores $daemon_cpus, clients on" \
  "$probe_cpus; $seconds s per run"
for ((r = 1; r <= rounds; ++r)); do
  order=$(seq 0 $((${#daemons[@]} - 1)))
  [ $((r % 2)) -eq 1 ] || order=$(seq $((${#daemons[@]} - 1)) -1 0)
  for d in $order; do
    run_one "${daemons[d]}"
    figures=$(cat "$work/figures")
    echo "round $r daemon $((d + 1)): $figures"
    echo "$d $r $figures" >>"$results"
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

for ((d = 0; d < ${#daemons[@]}; ++d)); do
  echo "daemon $((d + 1)): ${daemons[d]}"
  awk -v d="$d" '
    function stat(key,   i, j, t, v, n, m) {
      n = 0
      for (i = 1; i <= runs; ++i) v[++n] = fig[i, key]
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      return sprintf("%.2f (%.2f to %.2f)", m, v[1], v[n])
    }
    $1 == d {
      ++runs
      for (i = 3; i <= NF; ++i) { split($i, kv, "="); fig[runs, kv[1]] = kv[2] }
    }
    END {
      printf "  GetSourceResolution ms: median %s, p95 %s, largest %s; WriteFrames answered %s; %d runs\n",
             stat("median_ms"), stat("p95_ms"), stat("max_ms"), stat("writes"), runs
    }' "$results"
done
