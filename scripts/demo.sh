#!/usr/bin/env bash
# The demo: the virtual camera on a private bus, the clock example drawing on every stream,
# and a PNG of every composed stream at the end. Installs what it needs first (Debian).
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

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tessra-virtcam "tessra-$example"
if [ "$example" = opengles ]; then
  LD_LIBRARY_PATH="$("$root/scripts/gles-mesa.sh")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export LD_LIBRARY_PATH EGL_PLATFORM=surfaceless
fi

rm -rf "$frames"
mkdir -p "$frames"
log="$frames/virtcam.log"

# The virtual camera starts a bus of its own and prints its address first.
coproc VIRTCAM { exec "$build/tools/virtcam/tessra-virtcam" --private-bus --print-streams \
  --http 127.0.0.1:0 2>"$log"; }
cleanup() { kill "$VIRTCAM_PID" 2>/dev/null || true; wait "$VIRTCAM_PID" 2>/dev/null || true; }
trap cleanup EXIT
read -r -t 10 line <&"${VIRTCAM[0]}" || { echo "the virtual camera did not start:" >&2; cat "$log" >&2; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS="${line#DBUS_SYSTEM_BUS_ADDRESS=}"
echo "virtual camera on $DBUS_SYSTEM_BUS_ADDRESS"
while read -r -t 1 line <&"${VIRTCAM[0]}"; do echo "  $line"; done

view=$(grep -o 'http://[^ ]*' "$log" | head -n 1 || true)
[ -n "$view" ] && echo "live view: $view"

# The example draws; the frames are taken while it runs. On a terminal it goes on until Enter,
# so that the live view can be watched.
interactive=0
[ -t 0 ] && [ -t 1 ] && interactive=1
"$build/examples/tessra-$example" "$([ "$interactive" = 1 ] && echo 0 || echo 6)" &
clock=$!
sleep 3
gdbus call --system --dest com.vorn.Graphics2 --object-path /com/tessra/VirtCam \
  --method com.tessra.VirtCam.Control.WriteFrames "$frames" >/dev/null
if [ "$interactive" = 1 ]; then
  echo "The $example example is drawing; open ${view:-the live view} in a browser. Press Enter to stop."
  read -r _
  kill -INT "$clock" 2>/dev/null || true
fi
wait "$clock"

echo
echo "The composed streams, as the camera would show them:"
ls -1 "$frames"/*.png | sed 's/^/  /'
