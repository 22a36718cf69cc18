#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fetches a Mesa whose software driver (llvmpipe) imports dma-bufs as EGL images, from
# Debian 12's backports archive, and unpacks it under a folder of the build. The machine's own
# apt sources, apt state and Mesa are left alone: apt runs on a private configuration of its
# own under the folder. Idempotent: a second run with the same packages unpacked does nothing.
#
#   scripts/gles-mesa.sh [FOLDER]      (default: build/gles-mesa)
#
# Prints the library folder to use as LD_LIBRARY_PATH (with EGL_PLATFORM=surfaceless).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$root/build/gles-mesa}")
packages=(mesa-libgallium libegl-mesa0 libgbm1 libdrm2 libdrm-amdgpu1 libdrm-intel1)
libdir="$dir/root/usr/lib/x86_64-linux-gnu"
stamp="$dir/root/.unpacked"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ]; then
  echo "$libdir"
  exit 0
fi

# shellcheck source=backports-apt.sh
. "$root/scripts/backports-apt.sh"
mkdir -p "$dir/debs"
backports_apt "$dir"
# The backports' versions: each package's candidate from that archive alone.
(cd "$dir/debs" && rm -f ./*.deb && apt-get -qq download "${packages[@]}")

rm -rf "$dir/root"
mkdir -p "$dir/root"
for deb in "$dir"/debs/*.deb; do
  dpkg-deb -x "$deb" "$dir/root"
done
ls "$libdir"/libgallium-*.so >/dev/null
echo "${packages[*]}" >"$stamp"
echo "$libdir"
