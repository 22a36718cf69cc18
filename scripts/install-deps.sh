#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages that building, testing and the demo need.
set -euo pipefail

packages=(
  build-essential cmake pkg-config binutils
  libglib2.0-dev libglib2.0-bin libcairo2-dev libjansson-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  dbus-daemon libgtest-dev libsoup-3.0-dev libbenchmark-dev groff-base
)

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
