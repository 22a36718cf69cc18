#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs an example against the virtual camera on a private bus and checks what it drew.
#
#   run_example.sh VIRTCAM PROBE EXAMPLE [OPTION...] [CHECK...]
#
# Options:
#   --seconds N           the run time given to the example (default 3)
#   --camera-arg ARG      one more argument for the virtual camera (repeatable)
#   --stdout REGEX        the example's output must have a line matching REGEX (grep -E;
#                         repeatable)
#   --accept-stderr TEXT  a run whose error output holds TEXT passes without the frame checks
#                         (for a backend that cannot draw on this machine)
#   --name NAME           the test's name in its messages (default: the example's file name)
#   --end-with SIGNAL     the example gets no run time: once the checks hold, the runner ends
#                         it with SIGNAL, and it must end with status 0
#   --diff-dir DIR        where a failed --compare leaves its difference image (default: the
#                         run's temporary folder)
# Steps, done in their order once the example runs:
#   --await LINE          wait (10 s at most) for the example to print LINE
#   --compare S:PNG       wait (10 s at most) for stream S's composed frame to equal the
#                         reference PNG (tessra-virtcam --compare); with
#                         TESSRA_UPDATE_REFERENCES=1 the reference is written anew instead
#                         (--write-reference): look at it before committing it
#   --signal SIGNAL       send SIGNAL to the example
# A CHECK is STREAM:X,Y=RRGGBB[~N] or STREAM:X,Y!=RRGGBB[~N], a pixel of that stream's
# composed frame (see png_probe.c).
#
# While the example runs, the steps are done, then the frames are taken (WriteFrames) and
# probed until every check holds; then the example must end by itself (or on --end-with) with
# status 0.
set -uo pipefail

virtcam=$1 probe=$2 example=$3
shift 3
seconds=3
camera_args=() stdout_patterns=() accept_stderr="" checks=() steps=()
name=$(basename "$example") end_with="" diff_dir=""
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --camera-arg) camera_args+=("$2"); shift 2 ;;
    --stdout) stdout_patterns+=("$2"); shift 2 ;;
    --accept-stderr) accept_stderr=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    --end-with) end_with=$2; shift 2 ;;
    --diff-dir) diff_dir=$2; shift 2 ;;
    --await | --compare | --signal) steps+=("$1" "$2"); shift 2 ;;
    *) checks+=("$1"); shift ;;
  esac
done

work=$(mktemp -d)
[ -n "$diff_dir" ] || diff_dir=$work
camera_pid="" example_pid=""
finish() {
  [ -n "$example_pid" ] && kill "$example_pid" 2>/dev/null && wait "$example_pid" 2>/dev/null
  [ -n "$camera_pid" ] && kill "$camera_pid" 2>/dev/null && wait "$camera_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "FAIL: $name: $*" >&2
  for f in example.out example.err camera.err probe.err compare.out; do
    [ -s "$work/$f" ] && { echo "--- $f" >&2; tail -n 40 "$work/$f" >&2; }
  done
  exit 1
}

if [[ " ${steps[*]} " == *" --compare "* ]]; then
  help=$("$virtcam" --help)
  [[ $help == *--compare* ]] || fail "tessra-virtcam has no --compare"
fi

# The camera starts a bus of its own and prints its address first.
"$virtcam" --private-bus "${camera_args[@]}" >"$work/camera.out" 2>"$work/camera.err" &
camera_pid=$!
for _ in $(seq 100); do
  [ -s "$work/camera.out" ] && break
  kill -0 "$camera_pid" 2>/dev/null || fail "the virtual camera did not start"
  sleep 0.1
done
line=$(head -n 1 "$work/camera.out")
case $line in
  DBUS_SYSTEM_BUS_ADDRESS=*) export DBUS_SYSTEM_BUS_ADDRESS=${line#DBUS_SYSTEM_BUS_ADDRESS=} ;;
  *) fail "the virtual camera printed no bus address" ;;
esac

if [ -n "$end_with" ]; then
  "$example" >"$work/example.out" 2>"$work/example.err" &
else
  "$example" "$seconds" >"$work/example.out" 2>"$work/example.err" &
fi
example_pid=$!

await_line() {
  for _ in $(seq 100); do
    grep -qxF -- "$1" "$work/example.out" && return 0
    kill -0 "$example_pid" 2>/dev/null || fail "the example ended early"
    sleep 0.1
  done
  fail "the example never printed \"$1\""
}

# Stream S's frame equals the reference, within ten seconds.
compare_frame() {
  local stream=${1%%:*} reference=${1#*:} status
  local diff
  diff="$diff_dir/$(basename "$reference" .png)-diff.png"
  if [ "${TESSRA_UPDATE_REFERENCES:-0}" = 1 ]; then
    sleep 1
    "$virtcam" --write-reference "$stream:$reference" || fail "cannot write $reference"
    return
  fi
  for _ in $(seq 50); do
    "$virtcam" --compare "$stream:$reference" --diff-image "$diff" >"$work/compare.out" 2>&1
    status=$?
    [ "$status" -eq 0 ] && break
    [ "$status" -eq 1 ] || fail "the comparison failed with status $status"
    sleep 0.2
  done
  [ "$status" -eq 0 ] || fail "stream $stream differs from $reference" \
    "(difference image in $diff_dir)"
  rm -f "$diff"
}

for ((i = 0; i < ${#steps[@]}; i += 2)); do
  case ${steps[i]} in
    --await) await_line "${steps[i + 1]}" ;;
    --compare) compare_frame "${steps[i + 1]}" ;;
    --signal) kill "-${steps[i + 1]}" "$example_pid" ;;
  esac
done

# Probes every stream named in the checks; true when every check holds.
probe_frames() {
  rm -rf "$work/frames"
  mkdir "$work/frames"
  gdbus call --system --dest com.vorn.Graphics2 --object-path /com/tessra/VirtCam \
    --method com.tessra.VirtCam.Control.WriteFrames "$work/frames" >/dev/null 2>"$work/probe.err" ||
    return 1
  local stream ok=0
  : >"$work/probe.err"
  for stream in $(printf '%s\n' "${checks[@]}" | cut -d: -f1 | sort -u); do
    local args=()
    for c in "${checks[@]}"; do [ "${c%%:*}" = "$stream" ] && args+=("${c#*:}"); done
    "$probe" "$work/frames/stream-$stream.png" "${args[@]}" 2>>"$work/probe.err" || ok=1
  done
  return $ok
}

drawn=0
if [ -n "$end_with" ] && [ ${#checks[@]} -eq 0 ]; then
  drawn=1
fi
while [ "$drawn" -eq 0 ] && kill -0 "$example_pid" 2>/dev/null; do
  if [ ${#checks[@]} -eq 0 ] || probe_frames; then
    drawn=1
    break
  fi
  sleep 0.2
done

[ -n "$end_with" ] && kill "-$end_with" "$example_pid"
wait "$example_pid"
status=$?
example_pid=""
[ "$status" -eq 0 ] || fail "the example ended with status $status"

if [ "$drawn" -eq 0 ]; then
  if [ -n "$accept_stderr" ] && grep -qF -- "$accept_stderr" "$work/example.err"; then
    echo "$name: nothing drawn, as expected on this machine: $accept_stderr"
  else
    fail "the frames never showed what the example draws"
  fi
fi
for pattern in "${stdout_patterns[@]}"; do
  grep -qE -- "$pattern" "$work/example.out" || fail "no output line matches \"$pattern\""
done
echo "$name: ok"
