#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The getBuffer -> submitBuffer round trip as an application sees it, at 1080p, while others
# look, paired. For each DAEMON, a camera with one 1920x1080 stream at 30 frames a second and
# an application (LOAD, bench/virtcam_load --times: one 1920x1080 ARGB32 overlay redrawn 30
# times a second, each redraw one exchange timed by the application itself) in two conditions
# taken in turns in every round (a b in odd rounds, b a in even ones):
#   a  nobody looks: no live view, no recording
#   b  the live view open (scripts/liveview-reader.mjs reading every frame as it comes, the
#      stream's full 1080p frames by default) and a recording of the stream (--record 0=WebM)
# Each run warms up for a few seconds (the viewer connected, the recording going), then
# times SECONDS of redraws. Prints every run and, per daemon, the ratio b/a of the medians of
# each round: their median with the least and the most; the same of p95; and the daemon's
# CPU and resident memory in both conditions. A measurement to read, not a test.
#
#   scripts/virtcam-roundtrip.sh [OPTION...] LOAD DAEMON [DAEMON...]
#
#   --rounds N        rounds (default 5); each runs a and b once for every DAEMON
#   --seconds S       timed seconds of each run (default 20, 30 redraws a second)
#   --warmup S        seconds of redraws before the timed ones (default 3)
#   --view MODE       full (default: the page zoomed in on the stream, 1080p JPEGs) or
#                     preview (the page showing every stream, 960x540)
#   --cpus LIST       the daemon's cores, all its threads (default 2,3)
#   --load-cpus LIST  the application's (default 4)
#   --viewer-cpus LIST  the viewer's (default 5,6)
#
# The figures per run: the application's median, p95 and largest redraw in microseconds
# (rt), the camera's own render_ms of the same submissions from its --report (cam: from its
# reading of getBuffer to its reading of submitBuffer, taken as each request comes off the
# socket, before the camera's lock, so it leaves out waits behind the lock), the daemon's
# CPU over the timed window (share of one core, and per submission; kernel ticks of 10 ms),
# its resident memory when the timed redraws start, the largest sample (every 0.5 s), at
# their end, and its growth (the largest sample of the second half of the window less the
# largest of the first), and in b the viewer's frames a second and the recording's frames
# and drops.
#
# Needs node (20 or later) and taskset; LOAD from a build with -DTESSRA_BUILD_BENCH=ON.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/virtcam-lib.sh
. "$root/scripts/virtcam-lib.sh"

usage() { sed -n '16,26p' "$0" >&2; exit 2; }
rounds=5 seconds=20 warmup=3 view=full
daemon_cpus=2,3 load_cpus=4 viewer_cpus=5,6
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --view) view=$2; shift 2 ;;
    --cpus) daemon_cpus=$2; shift 2 ;;
    --load-cpus) load_cpus=$2; shift 2 ;;
    --viewer-cpus) viewer_cpus=$2; shift 2 ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || usage
case $view in full | preview) ;; *) usage ;; esac
load=$1
shift
daemons=("$@")
fps=30
export VIRTCAM_CPUS=$daemon_cpus

work=$(mktemp -d)
loader="" viewer="" sampler=""
cleanup() {
  local pid
  for pid in $loader $viewer $sampler; do kill "$pid" 2>/dev/null || true; done
  for pid in $loader $viewer $sampler; do wait "$pid" 2>/dev/null || true; done
  virtcam_stop
  rm -rf "$work"
}
trap cleanup EXIT

# One run of DAEMON in CONDITION (a or b): prints its figures as NAME=VALUE words.
run_one() { # daemon condition
  local daemon=$1 condition=$2 run=$work/run
  rm -rf "$run"
  mkdir "$run"
  local extra=()
  [ "$condition" = a ] || extra=(--http 127.0.0.1:0 --record "0=$run/recording.webm")
  virtcam_start "$daemon" "$run" --stream "0:1:1920x1080@$fps:h264" --report "$run/report.json" \
    "${extra[@]}"
  if [ "$condition" = b ]; then
    taskset -c "$viewer_cpus" node --experimental-websocket --no-warnings \
      "$root/scripts/liveview-reader.mjs" "$(virtcam_live_url "$run")" "$view" \
      >"$run/viewer.out" 2>"$run/viewer.err" &
    viewer=$!
  fi
  # The warm-up: its own overlay, made and removed; the timed one is made anew.
  DBUS_SYSTEM_BUS_ADDRESS=$virtcam_address taskset -c "$load_cpus" \
    "$load" 1920 1080 $((warmup * fps)) "$fps" >/dev/null
  if [ -n "$viewer" ]; then
    kill -0 "$viewer" 2>/dev/null || { cat "$run/viewer.err" >&2; exit 1; }
    kill -USR2 "$viewer"
  fi
  local cpu0 rss0
  cpu0=$(virtcam_cpu)
  rss0=$(virtcam_rss)
  DBUS_SYSTEM_BUS_ADDRESS=$virtcam_address taskset -c "$load_cpus" \
    "$load" --times 1920 1080 $((seconds * fps)) "$fps" >"$run/load.out" 2>"$run/load.err" &
  loader=$!
  (while :; do virtcam_rss; sleep 0.5; done) >"$run/rss" 2>/dev/null &
  sampler=$!
  wait "$loader" || { cat "$run/load.err" >&2; exit 1; }
  loader=""
  local cpu1 rss1
  cpu1=$(virtcam_cpu)
  rss1=$(virtcam_rss)
  kill "$sampler"
  wait "$sampler" 2>/dev/null || true
  sampler=""
  local seen="viewer_fps=- recorded=- dropped=-"
  if [ -n "$viewer" ]; then
    kill -TERM "$viewer"
    wait "$viewer" || { cat "$run/viewer.err" >&2; exit 1; }
    viewer=""
  fi
  virtcam_stop
  [ "$virtcam_status" -eq 0 ] || { echo "the camera ended with $virtcam_status:" >&2; cat "$run/errors" >&2; exit 1; }
  if [ "$condition" = b ]; then
    local fpsv counts
    fpsv=$(sed -n 's/.*"frames_per_s":\([0-9.]*\).*/\1/p' "$run/viewer.out")
    counts=$(sed -n 's/.*recorded stream 0 into .*: \([0-9]*\) frames, \([0-9]*\) dropped.*/\1 \2/p' \
      "$run/errors")
    seen="viewer_fps=$fpsv recorded=${counts% *} dropped=${counts#* }"
  fi
  local line
  line=$(cat "$run/load.out")
  # The camera's figures of the timed overlay: removed last, so last in the report.
  local cam
  cam=$(python3 -c '
import json, sys
o = json.load(open(sys.argv[1]))["overlays"][-1]
print("cam_median=%.0f cam_p95=%.0f cam_submissions=%d" % (o["render_ms"]["median"] * 1000,
      o["render_ms"]["p95"] * 1000, o["submissions"]))' "$run/report.json")
  local peak growth
  peak=$(sort -n "$run/rss" | tail -n 1)
  [ -n "$peak" ] && [ "$peak" -ge "$rss1" ] || peak=$rss1
  # The largest sample of the second half less the largest of the first.
  growth=$(awk -v end="$rss1" '{ v[NR] = $1 } END {
      v[++NR] = end; h = int(NR / 2); a = 0; b = 0
      for (i = 1; i <= NR; ++i) if (i <= h) { if (v[i] > a) a = v[i] } else if (v[i] > b) b = v[i]
      print b - a }' "$run/rss")
  awk -v line="$line" -v cam="$cam" -v seen="$seen" -v t=$((cpu1 - cpu0)) \
    -v hz="$(getconf CLK_TCK)" -v s="$seconds" -v r0="$rss0" -v rp="$peak" -v r1="$rss1" \
    -v rg="$growth" 'BEGIN {
      n = split(line, words, " ")
      for (i = 1; i <= n; ++i) { split(words[i], kv, "="); f[kv[1]] = kv[2] }
      printf "rt_median=%s rt_p95=%s rt_max=%s %s cpu_share=%.1f cpu_us=%.0f rss_start=%d rss_peak=%d rss_end=%d rss_growth=%d late=%s %s\n",
             f["redraw_us_median"], f["redraw_us_p95"], f["redraw_us_max"], cam,
             t / hz / s * 100, t / hz / f["draws"] * 1e6, r0, rp, r1, rg, f["late"], seen }'
}

results=$work/results
: >"$results"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); daemon on cores $daemon_cpus, application on" \
  "$load_cpus, viewer on $viewer_cpus ($view frames); $seconds s timed per run"
for ((r = 1; r <= rounds; ++r)); do
  order="a b"
  [ $((r % 2)) -eq 1 ] || order="b a"
  for ((d = 0; d < ${#daemons[@]}; ++d)); do
    for c in $order; do
      # In this shell, not in $(...): its trap ends what a failed run leaves.
      run_one "${daemons[d]}" "$c" >"$work/figures"
      figures=$(cat "$work/figures")
      echo "round $r daemon $((d + 1)) $c: $figures"
      echo "$d $c $r $figures" >>"$results"
    done
  done
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# Per daemon: the paired ratios, and the median (least to most) of each figure.
for ((d = 0; d < ${#daemons[@]}; ++d)); do
  echo "daemon $((d + 1)): ${daemons[d]}"
  awk -v d="$d" '
    function value(key,   i, kv) {
      for (i = 4; i <= NF; ++i) { split($i, kv, "="); if (kv[1] == key) return kv[2] }
      return "-"
    }
    function stat(list, n,   i, j, t, v, m) {
      for (i = 1; i <= n; ++i) v[i] = list[i]
      for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      m = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      return sprintf(fmt, m) " (" sprintf(fmt, v[1]) " to " sprintf(fmt, v[n]) ")"
    }
    $1 == d {
      r = $3
      for (k in keys) { x = value(keys[k]); if (x != "-") fig[$2, keys[k], r] = x }
      rounds[r] = 1
    }
    BEGIN { split("rt_median rt_p95 rt_max cam_median cam_p95 cpu_share cpu_us rss_start rss_peak rss_end rss_growth viewer_fps dropped", keys, " ") }
    END {
      n = 0
      for (r in rounds) {
        ++n
        ratio[n] = fig["b", "rt_median", r] / fig["a", "rt_median", r]
        ratio95[n] = fig["b", "rt_p95", r] / fig["a", "rt_p95", r]
        cratio[n] = fig["b", "cam_median", r] / fig["a", "cam_median", r]
      }
      fmt = "%.2f"
      printf "  round trip b/a, median of each round: %s, p95: %s, %d rounds\n", stat(ratio, n), stat(ratio95, n), n
      printf "  (the camera'"'"'s render_ms b/a: %s)\n", stat(cratio, n)
      split("a b", cs, " ")
      for (ci = 1; ci <= 2; ++ci) {
        c = cs[ci]
        line = "  " c ":"
        for (k = 1; k <= 13; ++k) {
          m = 0
          delete list
          for (r in rounds) if ((c, keys[k], r) in fig) list[++m] = fig[c, keys[k], r]
          if (m == 0) continue
          fmt = keys[k] ~ /cpu_share|viewer_fps/ ? "%.1f" : "%.0f"
          line = line " " keys[k] "=" stat(list, m)
        }
        print line
      }
    }' "$results"
done
echo "(rt, cam: us; cpu_share: % of a core; cpu_us: daemon CPU per submission; rss: kB)"
