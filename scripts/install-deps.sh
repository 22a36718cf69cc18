#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building, testing and the demo need.
set -euo pipefail

packages=(
  jq python3
  build-essential cmake pkg-config binutils
  libglib2.0-dev libglib2.0-dev-bin libglib2.0-bin libcairo2-dev libjansson-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  dbus-daemon libgtest-dev libsoup-3.0-dev libjpeg62-turbo-dev libbenchmark-dev groff-base
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good
)
# Optional, not installed here: gstreamer1.0-plugins-ugly (x264enc, for .mkv and .mp4
# recordings) and gstreamer1.0-libav (more sources, and the tests' H.264 decoding).

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
