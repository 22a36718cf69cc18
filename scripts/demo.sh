#!/usr/bin/env bash
# The demo: the virtual camera on a private bus, the clock example drawing on every stream,
# and a PNG of every composed stream at the end. Installs what it needs first (Debian).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/demo"
frames="${TESSRA_DEMO_FRAMES:-$root/build/demo-frames}"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tessra-virtcam tessra-clock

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

# The clock draws; the frames are taken while it runs. On a terminal it goes on until Enter,
# so that the live view can be watched.
interactive=0
[ -t 0 ] && [ -t 1 ] && interactive=1
"$build/examples/tessra-clock" "$([ "$interactive" = 1 ] && echo 0 || echo 6)" &
clock=$!
sleep 3
gdbus call --system --dest com.vorn.Graphics2 --object-path /com/tessra/VirtCam \
  --method com.tessra.VirtCam.Control.WriteFrames "$frames" >/dev/null
if [ "$interactive" = 1 ]; then
  echo "The clock is drawing; open ${view:-the live view} in a browser. Press Enter to stop."
  read -r _
  kill -INT "$clock" 2>/dev/null || true
fi
wait "$clock"

echo
echo "The composed streams, as the camera would show them:"
ls -1 "$frames"/*.png | sed 's/^/  /'
