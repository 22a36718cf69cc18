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

# The archive's address as the machine knows it: the first URI of its Debian source.
uri=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
if [ -z "$uri" ]; then
  uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' \
    /etc/apt/sources.list 2>/dev/null || true)
fi
[ -n "$uri" ] || { echo "gles-mesa.sh: no Debian archive in the machine's apt sources" >&2; exit 1; }

apt="$dir/apt"
mkdir -p "$apt/etc/apt.conf.d" "$apt/etc/preferences.d" "$apt/etc/trusted.gpg.d" \
  "$apt/lists/partial" "$apt/cache/archives/partial" "$dir/debs"
echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri bookworm-backports main" \
  >"$apt/etc/sources.list"
cat >"$apt/apt.conf" <<CONF
Dir::Etc "$apt/etc";
Dir::Etc::sourcelist "$apt/etc/sources.list";
Dir::Etc::sourceparts "$apt/etc/sources.list.d";
Dir::State::Lists "$apt/lists";
Dir::State::status "/dev/null";
Dir::Cache "$apt/cache";
APT::Architecture "amd64";
APT::Architectures { "amd64"; };
CONF
# As root, apt would hand the download to its own user, which cannot write into the build.
[ "$(id -u)" -ne 0 ] || echo 'APT::Sandbox::User "root";' >>"$apt/apt.conf"
export APT_CONFIG="$apt/apt.conf"
apt-get -qq update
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
