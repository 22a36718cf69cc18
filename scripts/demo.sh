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
coproc VIRTCAM { exec "$build/tools/virtcam/tessra-virtcam" --private-bus --print-streams 2>"$log"; }
cleanup() { kill "$VIRTCAM_PID" 2>/dev/null || true; wait "$VIRTCAM_PID" 2>/dev/null || true; }
trap cleanup EXIT
read -r -t 10 line <&"${VIRTCAM[0]}" || { echo "the virtual camera did not start:" >&2; cat "$log" >&2; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS="${line#DBUS_SYSTEM_BUS_ADDRESS=}"
echo "virtual camera on $DBUS_SYSTEM_BUS_ADDRESS"
while read -r -t 1 line <&"${VIRTCAM[0]}"; do echo "  $line"; done

# The clock draws for a few seconds; the frames are taken while it runs.
"$build/examples/tessra-clock" 6 &
clock=$!
sleep 3
gdbus call --system --dest com.vorn.Graphics2 --object-path /com/tessra/VirtCam \
  --method com.tessra.VirtCam.Control.WriteFrames "$frames" >/dev/null
wait "$clock"

echo
echo "The composed streams, as the camera would show them:"
ls -1 "$frames"/*.png | sed 's/^/  /'
