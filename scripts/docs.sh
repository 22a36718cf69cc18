#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the API reference and the guide as HTML with Doxygen (docs/Doxyfile), failing on any
# warning. Installs doxygen first when it is missing (Debian).
#
#   scripts/docs.sh [OUTPUT_DIR]    (default: build/docs; the pages land in OUTPUT_DIR/html)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if ! command -v doxygen >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y doxygen ||
    { $sudo apt-get update -qq && $sudo apt-get -o DPkg::Lock::Timeout=600 install -y doxygen; }
fi

out=${1:-build/docs}
mkdir -p "$out"
log="$out/doxygen-warnings.log"
rm -f "$log"
version=$(sed -n 's/^project(tessra VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# The Doxyfile as it stands, with the output place and the version of this checkout.
{
  cat docs/Doxyfile
  echo "OUTPUT_DIRECTORY = $out"
  echo "PROJECT_NUMBER = $version"
  echo "WARN_LOGFILE = $log"
} | doxygen -

# Doxygen stops at its first warning (WARN_AS_ERROR); anything it logged fails the build too.
if [ -s "$log" ]; then
  cat "$log" >&2
  exit 1
fi
echo "API reference: $out/html/index.html"
