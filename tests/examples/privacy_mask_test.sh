#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The privacy mask example against reference pictures, as an application's own CI would test
# its overlays: the virtual camera compares each stream's composed frame with a PNG
# (tessra-virtcam --compare), first in the normal look, then, after SIGUSR1, in the set-up look.
#
#   privacy_mask_test.sh VIRTCAM EXAMPLE REFERENCE_DIR OUTPUT_DIR
#
# A failed comparison leaves the difference image in OUTPUT_DIR. With
# TESSRA_UPDATE_REFERENCES=1 the references are written anew instead (--write-reference);
# look at them before committing them.
set -uo pipefail

virtcam=$1 example=$2 references=$3 output=$4
# Two small streams keep the references small: camera 1 scaled by 1/3, and camera 2 (from
# 1280x720) on a stream that swaps the byte and bit order.
streams=(0 2)
camera_args=(--stream 0:1:640x360:h264 --stream 2:2:640x480:h264:0:0:true)

work=$(mktemp -d)
camera_pid="" example_pid=""
finish() {
  [ -n "$example_pid" ] && kill "$example_pid" 2>/dev/null && wait "$example_pid" 2>/dev/null
  [ -n "$camera_pid" ] && kill "$camera_pid" 2>/dev/null && wait "$camera_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
fail() {
  echo "FAIL: privacy_mask: $*" >&2
  for f in example.out example.err camera.err compare.out; do
    [ -s "$work/$f" ] && { echo "--- $f" >&2; tail -n 20 "$work/$f" >&2; }
  done
  exit 1
}

help=$("$virtcam" --help)
[[ $help == *--compare* ]] || fail "tessra-virtcam has no --compare"

"$virtcam" --private-bus "${camera_args[@]}" >"$work/camera.out" 2>"$work/camera.err" &
camera_pid=$!
for _ in $(seq 100); do
  [ -s "$work/camera.out" ] && break
  kill -0 "$camera_pid" 2>/dev/null || fail "the virtual camera did not start"
  sleep 0.1
done
line=$(head -n 1 "$work/camera.out")
[ "${line#DBUS_SYSTEM_BUS_ADDRESS=}" != "$line" ] || fail "the virtual camera printed no bus address"
export DBUS_SYSTEM_BUS_ADDRESS=${line#DBUS_SYSTEM_BUS_ADDRESS=}

# No run time: the test ends it with SIGTERM once it has seen both looks.
"$example" >"$work/example.out" 2>"$work/example.err" &
example_pid=$!

wait_for_line() {
  for _ in $(seq 100); do
    grep -qxF -- "$1" "$work/example.out" && return 0
    kill -0 "$example_pid" 2>/dev/null || fail "the example ended early"
    sleep 0.1
  done
  fail "the example never printed \"$1\""
}

# Every stream's frame equals its reference, within ten seconds.
check_look() {
  local look=$1 stream reference status
  for stream in "${streams[@]}"; do
    reference="$references/privacy_mask-$look-stream$stream.png"
    if [ "${TESSRA_UPDATE_REFERENCES:-0}" = 1 ]; then
      sleep 1
      "$virtcam" --write-reference "$stream:$reference" || fail "cannot write $reference"
      continue
    fi
    for _ in $(seq 50); do
      "$virtcam" --compare "$stream:$reference" --diff-image "$output/privacy_mask-$look-stream$stream-diff.png" \
        >"$work/compare.out" 2>&1
      status=$?
      [ "$status" -eq 0 ] && break
      [ "$status" -eq 1 ] || fail "the comparison failed with status $status"
      sleep 0.2
    done
    [ "$status" -eq 0 ] || fail "stream $stream differs from $reference in the $look look" \
      "(difference image in $output)"
    rm -f "$output/privacy_mask-$look-stream$stream-diff.png"
  done
}

wait_for_line "privacy_mask: normal look"
check_look normal
kill -USR1 "$example_pid"
wait_for_line "privacy_mask: set-up look"
check_look set-up

kill -TERM "$example_pid"
wait "$example_pid"
status=$?
example_pid=""
[ "$status" -eq 0 ] || fail "the example ended with status $status"
echo "privacy_mask: ok"
