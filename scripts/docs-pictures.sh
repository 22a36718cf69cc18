#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Draws the guide's pictures anew from what the virtual camera shows: builds the library and
# tessra-virtcam in build/docs-pictures, starts the camera on a private bus and runs each
# picture's program (docs/pictures/*.c) against it. Look at the pictures before committing them.
#
#   scripts/docs-pictures.sh      (writes docs/palette-encoding.png)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/docs-pictures"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target tessra tessra-virtcam >/dev/null
# shellcheck disable=SC2046  # word splitting of the flags is wanted
cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$build/palette_encoding" \
  "$root/docs/pictures/palette_encoding.c" -I"$root/include" \
  $(pkg-config --cflags --libs gio-2.0 cairo) -L"$build" -ltessra -Wl,-rpath,"$build"

# The camera prints its bus address first, then, once it serves, its streams.
coproc VIRTCAM {
  exec "$build/tools/virtcam/tessra-virtcam" --private-bus --print-streams 2>"$build/virtcam.log"
}
cleanup() { kill "$VIRTCAM_PID" 2>/dev/null || true; wait "$VIRTCAM_PID" 2>/dev/null || true; }
trap cleanup EXIT
read -r -t 20 line <&"${VIRTCAM[0]}" || { cat "$build/virtcam.log" >&2; exit 1; }
export DBUS_SYSTEM_BUS_ADDRESS="${line#DBUS_SYSTEM_BUS_ADDRESS=}"
read -r -t 20 line <&"${VIRTCAM[0]}" || { cat "$build/virtcam.log" >&2; exit 1; }
"$build/palette_encoding" "$root/docs/palette-encoding.png"
