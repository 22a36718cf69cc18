#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The virtual camera daemon over a long run: an application redrawing at 30 frames a second
# on four 1920x1080 streams (bench/virtcam_load, a real client through libtessra: one
# 1920x1080 overlay on every stream, 120 submissions a second), while the daemon's resident
# memory and CPU time are sampled every few seconds. Fails when the daemon's RSS grows by
# more than the bound after the warm-up, when the daemon stops serving, or when the
# application fails.
#
#   scripts/virtcam-soak.sh [--view] [SECONDS]      (default 3600)
#
#   --view    a live-view client too: the daemon serves --http on a free loopback port and
#             curl fetches every stream's frame from it in turn, for the whole run
#
# Environment: VIRTCAM_SOAK_BUILD (build folder, default build/virtcam-soak; what is missing
# or out of date is built), VIRTCAM_SOAK_JOBS (build jobs, default 4), VIRTCAM_SOAK_RATE
# (redraws a second, default 30), VIRTCAM_SOAK_INTERVAL (seconds between samples, default 5),
# VIRTCAM_SOAK_MAX_GROWTH_KB (the bound, default 4096), VIRTCAM_SOAK_LOG (the samples,
# default BUILD/virtcam-soak.log).
#
# The warm-up is the first fifth of the run, at most 120 s: the record's rings fill, the
# allocator settles. Growth is the RSS of the last sample less the largest RSS of the
# warm-up. The bound, 4 MB, is well above what the daemon's bounded record and the
# allocator's own slack account for, and below what a leak of 10 bytes a submission adds in
# an hour (120 submissions a second: 4.3 MB), or of 600 bytes in a minute.
# The lines "virtcam soak: ..." at the end hold the figures; the log holds every sample as
# "t=SECONDS rss_kb=KB cpu_ticks=TICKS" (user + system time of the daemon since the load
# started, in CLK_TCK ticks).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

view=0
seconds=3600
for arg in "$@"; do
  case $arg in
    --view) view=1 ;;
    *[!0-9]* | "") echo "usage: $0 [--view] [SECONDS]" >&2; exit 2 ;;
    *) seconds=$arg ;;
  esac
done
[ "$seconds" -ge 10 ] || { echo "virtcam-soak: SECONDS is 10 or more" >&2; exit 2; }
rate=${VIRTCAM_SOAK_RATE:-30}
interval=${VIRTCAM_SOAK_INTERVAL:-5}
bound_kb=${VIRTCAM_SOAK_MAX_GROWTH_KB:-4096}
build=${VIRTCAM_SOAK_BUILD:-$root/build/virtcam-soak}
log=${VIRTCAM_SOAK_LOG:-$build/virtcam-soak.log}
if [ $view -eq 1 ] && ! command -v curl >/dev/null; then
  echo "virtcam-soak: --view needs curl (apt-get install curl)" >&2
  exit 2
fi

"$root/scripts/install-deps.sh"
# An existing build folder (scripts/reliability.sh passes its own) keeps its build type and
# gets the benchmarks' folder, where the load program lives.
build_type=()
[ -f "$build/CMakeCache.txt" ] || build_type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
cmake -S "$root" -B "$build" "${build_type[@]}" -DTESSRA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"${VIRTCAM_SOAK_JOBS:-4}" --target tessra-virtcam virtcam_load \
  >/dev/null
virtcam=$build/tools/virtcam/tessra-virtcam
load=$build/bench/virtcam_load

work=$(mktemp -d)
daemon="" viewer="" loader=""
# Ends what this script started and has not reaped yet, by pid.
cleanup() {
  local pid
  for pid in $loader $viewer $daemon; do kill "$pid" 2>/dev/null || true; done
  for pid in $loader $viewer $daemon; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

streams=(--stream 0:1:1920x1080:h264 --stream 1:1:1920x1080:jpeg --stream 2:1:1920x1080:h265
         --stream 3:1:1920x1080:vout)
http=()
[ $view -eq 0 ] || http=(--http 127.0.0.1:0)
"$virtcam" --private-bus "${streams[@]}" "${http[@]}" --address-file "$work/address" \
  >/dev/null 2>"$work/daemon.err" &
daemon=$!
# The address file appears once the camera serves (the live view included).
for _ in $(seq 400); do
  [ -s "$work/address" ] && break
  kill -0 "$daemon" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$work/address" ]; then
  echo "virtcam-soak: the camera did not start:" >&2
  cat "$work/daemon.err" >&2
  exit 1
fi
DBUS_SYSTEM_BUS_ADDRESS=$(cat "$work/address")
export DBUS_SYSTEM_BUS_ADDRESS

ticks_per_s=$(getconf CLK_TCK)
cpu() { awk '{ print $14 + $15 }' "/proc/$daemon/stat"; }
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$daemon/status"; }
hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$daemon/status"; }

if [ $view -eq 1 ]; then
  url=$(sed -n 's/^tessra-virtcam: live view on //p' "$work/daemon.err")
  [ -n "$url" ] || { echo "virtcam-soak: no live view address" >&2; exit 1; }
  # One line in viewed for every frame fetched.
  (
    while :; do
      for id in 0 1 2 3; do
        curl -sf -o /dev/null "${url}stream/$id.png" || exit 1
        echo >>"$work/viewed"
      done
    done
  ) &
  viewer=$!
fi

rss_start=$(rss)
cpu_start=$(cpu)
started=$(date +%s.%N)
"$load" 1920 1080 $((seconds * rate)) "$rate" >"$work/load.out" 2>"$work/load.err" &
loader=$!
# Every stream shows the overlay before the clock of the warm-up starts counting.
if ! "$virtcam" --wait-overlays 0:1 --wait-overlays 1:1 --wait-overlays 2:1 \
    --wait-overlays 3:1 --timeout 30 >"$work/wait.out" 2>&1; then
  echo "virtcam-soak: the overlays did not appear:" >&2
  cat "$work/wait.out" "$work/load.err" >&2
  exit 1
fi

warmup=$((seconds / 5))
[ $warmup -le 120 ] || warmup=120
: >"$log"
warm_max=0
peak_sample=0
last=0
status=0
while kill -0 "$loader" 2>/dev/null; do
  if ! kill -0 "$daemon" 2>/dev/null; then
    kill "$loader" 2>/dev/null || true
    echo "virtcam-soak: FAILED: the daemon ended after $(tail -n 1 "$log" | cut -d' ' -f1):" >&2
    tail -n 20 "$work/daemon.err" >&2
    exit 1
  fi
  if [ $view -eq 1 ] && ! kill -0 "$viewer" 2>/dev/null; then
    echo "virtcam-soak: the live view stopped answering" >&2
    status=1
    break
  fi
  t=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  r=$(rss)
  echo "t=$t rss_kb=$r cpu_ticks=$(($(cpu) - cpu_start))" >>"$log"
  [ "$r" -le "$peak_sample" ] || peak_sample=$r
  if awk -v t="$t" -v w="$warmup" 'BEGIN { exit !(t <= w) }' && [ "$r" -gt "$warm_max" ]; then
    warm_max=$r
  fi
  last=$r
  sleep "$interval"
done
# The last sample is taken while the application still draws. After a failure the
# application is not waited for.
[ $status -eq 0 ] || kill "$loader" 2>/dev/null || true
load_status=0
wait "$loader" || load_status=$?
loader=""
elapsed=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
cpu_used=$(($(cpu) - cpu_start))
# VmHWM is the kernel's peak, but its counters lag a little behind VmRSS: the larger of both.
peak=$(hwm)
if [ $load_status -ne 0 ] && [ $status -eq 0 ]; then
  echo "virtcam-soak: the application failed:" >&2
  cat "$work/load.err" >&2
  status=1
fi
# The daemon still serves, and the finished application's overlays go.
gone=0
for _ in $(seq 300); do
  overlays=$(gdbus call --system --dest com.vorn.Graphics2 --object-path /com/tessra/VirtCam \
    --method com.tessra.VirtCam.Control.ListOverlays 2>&1) || break
  case $overlays in *"[]"*) gone=1; break ;; esac
  sleep 0.1
done
if [ $gone -eq 0 ]; then
  echo "virtcam-soak: the daemon lists overlays of the finished application: $overlays" >&2
  status=1
fi
result=$(cat "$work/load.out")
[ $view -eq 0 ] || result="$result, $(wc -l <"$work/viewed" 2>/dev/null || echo 0) frames viewed"
submissions=$(sed -n 's/.*draws=\([0-9]*\).*/\1/p' "$work/load.out")
[ "$peak" -ge "$peak_sample" ] || peak=$peak_sample
growth=$((last - warm_max))
[ $growth -le "$bound_kb" ] || {
  echo "virtcam-soak: the daemon's RSS grew by $growth kB after the warm-up (bound $bound_kb kB)" >&2
  status=1
}
awk -v s="$seconds" -v r="$rate" -v rs="$rss_start" -v wm="$warm_max" -v p="$peak" \
  -v e="$last" -v g="$growth" -v b="$bound_kb" -v c="$cpu_used" \
  -v hz="$ticks_per_s" -v el="$elapsed" -v n="${submissions:-0}" -v w="$warmup" \
  -v v="$view" -v load="$result" 'BEGIN {
    printf "virtcam soak: seconds=%s rate=%s streams=4 view=%s (%s)\n", s, r, v, load
    printf "virtcam soak: rss_start_kb=%d rss_warm_kb=%d (max of the first %d s) rss_peak_kb=%d rss_end_kb=%d growth_kb=%d bound_kb=%d\n",
           rs, wm, w, p, e, g, b
    printf "virtcam soak: daemon cpu_s=%.2f over %.1f s = %.1f ms per second, %.1f us per submission (%d submissions)\n",
           c / hz, el, c / hz / el * 1000, (n > 0 ? c / hz / n * 1e6 : 0), n
  }'
echo "virtcam soak: samples in $log"
[ $status -eq 0 ] && echo "virtcam soak: ok" || echo "virtcam soak: FAILED"
exit $status
