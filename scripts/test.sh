#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds from scratch and runs the whole test suite, then the same suite again with
# AddressSanitizer and UndefinedBehaviorSanitizer. Installs what it needs first (Debian).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/install-deps.sh"

# A Mesa whose software driver imports dma-bufs (Debian 12's backports), unpacked into the
# build: the OpenGL ES tests run against it too (ctest label gles-mesa), the render tests there.
gles_mesa=$("$root/scripts/gles-mesa.sh" "$root/build/gles-mesa")

# Criticals of GLib abort the test that causes them; Mesa's EGL runs without a window system.
export G_DEBUG=fatal-criticals
export EGL_PLATFORM=surfaceless

run_suite() {
  local dir=$1
  shift
  rm -rf "$dir"
  cmake -S "$root" -B "$dir" -DTESSRA_BUILD_TESTS=ON -DTESSRA_GLES_MESA="$gles_mesa" "$@"
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

echo "== tests =="
run_suite "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== tests under ASan and UBSan =="
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_suite "$root/build/asan" -DCMAKE_BUILD_TYPE=Debug -DTESSRA_SANITIZE=ON
