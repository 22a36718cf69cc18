#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The live view in a real browser: installs Chromium (Debian's chromium), Node.js where it is
# missing and playwright-core (tests/liveview/package-lock.json), builds the virtual camera and
# the clock example, and runs tests/liveview, which fails here rather than skip.
# Leaves a screenshot of the page in $build/tests/liveview/output/liveview.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${TESSRA_LIVEVIEW_BUILD:-$root/build/liveview}"

"$root/scripts/install-deps.sh"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
apt_install() {
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "$@" ||
    { $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq &&
      $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "$@"; }
}
wanted=()
command -v chromium >/dev/null || wanted+=(chromium)
command -v node >/dev/null || wanted+=(nodejs)
command -v npm >/dev/null || wanted+=(npm)
pkg-config --exists libsoup-3.0 || wanted+=(libsoup-3.0-dev)
[ ${#wanted[@]} -eq 0 ] || apt_install "${wanted[@]}"

(cd "$root/tests/liveview" && npm ci --no-audit --no-fund --loglevel=error)

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSRA_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target tessra-virtcam tessra-clock

export G_DEBUG=fatal-criticals
TESSRA_LIVEVIEW_REQUIRED=1 ctest --test-dir "$build" -R '^liveview_browser$' --output-on-failure \
  --no-tests=error
echo "The page as the browser showed it: $build/tests/liveview/output/liveview.png"
