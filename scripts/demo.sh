#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The demo: the virtual camera on a private bus, the clock example drawing on every stream,
# a PNG of every composed stream at the end, and a WebM recording of stream 0 (the clock over
# a moving pattern). Installs what it needs first (Debian).
#
#   scripts/demo.sh [--verbose]
#
# It prints where the pictures are (and, on a terminal, the live view's address). With
# --verbose it also shows the build, the bus address and the virtual camera's streams with
# their properties.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/demo"
frames="${TESSRA_DEMO_FRAMES:-$root/build/demo-frames}"
# TESSRA_DEMO_EXAMPLE=opengles shows the OpenGL ES example instead of the clock, drawn by the
# backported Mesa of scripts/gles-mesa.sh (the machine's Mesa stays as it is).
example="${TESSRA_DEMO_EXAMPLE:-clock}"
case $example in
  clock | opengles) ;;
  *) echo "TESSRA_DEMO_EXAMPLE: clock or opengles" >&2; exit 1 ;;
esac

verbose=0
for arg in "$@"; do
  case $arg in
    -v | --verbose) verbose=1 ;;
    -h | --help) awk 'NR > 1 && !/^#/ { exit } NR > 1 && !/SPDX/ { sub(/^# ?/, ""); print }' "$0"; exit 0 ;;
    *) echo "demo: unknown argument $arg (try --help)" >&2; exit 2 ;;
  esac
done
# Only with --verbose: what the steps print.
say() { [ "$verbose" = 0 ] || echo "$@"; }

"$root/scripts/install-deps.sh"
mkdir -p "$build"
build_log="$build/demo-build.log"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSRA_BUILD_TESTS=OFF &&
  cmake --build "$build" -j"$(nproc)" --target tessra-virtcam "tessra-$example"; } >"$build_log" 2>&1; then
  cat "$build_log" >&2
  echo "demo: the build failed (above)" >&2
  exit 1
fi
[ "$verbose" = 0 ] || cat "$build_log"
if [ "$example" = opengles ]; then
  LD_LIBRARY_PATH="$("$root/scripts/gles-mesa.sh")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export LD_LIBRARY_PATH EGL_PLATFORM=surfaceless
fi

rm -rf "$frames"
mkdir -p "$frames"
log="$frames/virtcam.log"

# The virtual camera starts a bus of its own and prints its address first. Camera 1 shows a
# moving test pattern (GStreamer's ball), and stream 0 is recorded as it is composed.
recording="$frames/stream-0.webm"
coproc VIRTCAM { exec "$build/tools/virtcam/tessra-virtcam" --private-bus --print-streams \
  --http 127.0.0.1:0 --source 1=testsrc:ball --record "0=$recording" 2>"$log"; }
cleanup() { kill "${VIRTCAM_PID:-}" 2>/dev/null || true; wait "${VIRTCAM_PID:-}" 2>/dev/null || true; }
trap cleanup EXIT
read -r -t 10 line <&"${VIRTCAM[0]}" || { echo "the virtual camera did not start:" >&2; cat "$log" >&2; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS="${line#DBUS_SYSTEM_BUS_ADDRESS=}"
say "virtual camera on $DBUS_SYSTEM_BUS_ADDRESS"
# Then its streams with their properties, once it serves.
while read -r -t 1 line <&"${VIRTCAM[0]}"; do say "  $line"; done

view=$(grep -o 'http://[^ ]*' "$log" | head -n 1 || true)

# The example draws; the frames are taken while it runs. On a terminal it goes on until Enter,
# so that the live view can be watched.
interactive=0
[ -t 0 ] && [ -t 1 ] && interactive=1
"$build/examples/tessra-$example" "$([ "$interactive" = 1 ] && echo 0 || echo 6)" &
clock=$!
sleep 3
gdbus call --system --dest com.vorn.Graphics2 --object-path /com/tessra/VirtCam \
  --method com.tessra.VirtCam.Control.WriteFrames "$frames" >/dev/null
[ -n "$view" ] && { [ "$interactive" = 1 ] || [ "$verbose" = 1 ]; } && echo "live view: $view"
if [ "$interactive" = 1 ]; then
  echo "The $example example is drawing; open ${view:-the live view} in a browser. Press Enter to stop."
  read -r _
  kill -INT "$clock" 2>/dev/null || true
fi
wait "$clock"

# SIGTERM finishes the recording (its end written), and the camera exits.
virtcam_pid=$VIRTCAM_PID
kill -TERM "$virtcam_pid"
if ! wait "$virtcam_pid" || ! [ -s "$recording" ]; then
  echo "demo: the recording did not finish:" >&2
  cat "$log" >&2
  exit 1
fi
say "$(grep 'recorded stream' "$log")"

[ "$interactive" = 1 ] && echo
echo "The composed streams, as the camera would show them:"
ls -1 "$frames"/*.png | sed 's/^/  /'
echo "Stream 0 as a video (the clock over a moving pattern):"
echo "  $recording"
