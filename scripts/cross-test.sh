#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the library and its tests for the cameras (AArch64) with Debian's cross toolchain and
# runs the test suite under qemu-user. Installs what it needs first (Debian, multiarch).
#
# The build goes to build/aarch64 (TESSRA_CROSS_BUILD_DIR overrides it) and starts afresh. It
# is the by-hand build of README.md, its lines run as they stand (in the other folder where
# TESSRA_CROSS_BUILD_DIR says so), which builds the tests too.
#
# The bus: every test process starts a private dbus-daemon of its own through the test bed, as
# on the host. The test process is an arm64 program under qemu-user, the daemon is the host's
# x86-64 /usr/bin/dbus-daemon. qemu-user does not emulate execve: it hands the call to the
# kernel, which starts the x86-64 daemon natively whether or not qemu is registered with
# binfmt_misc. The daemon and the emulated test then speak over the daemon's unix socket, which
# knows nothing of instruction sets. The same holds for the readelf and gdbus some tests run.
#
# The build's own programs that tests start (the tessra-virtcam daemon, the examples, small
# helpers), from an emulated test or from a host shell script, are arm64 programs too. The
# kernel runs those only where binfmt_misc hands arm64 programs to qemu. Where it does not (a
# container without binfmt_misc), each such program is moved aside and a small script takes
# its place that runs it through qemu-user: the kernel runs the script itself (#!), as it does
# on any machine. The test programs that CTest runs through the emulator stay as they are.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
build=$(realpath -m "${TESSRA_CROSS_BUILD_DIR:-$root/build/aarch64}")

if [ $# -gt 0 ]; then
  echo "usage: $0" >&2
  exit 2
fi

# ---------------------------------------------------------------------------
# Packages. The arm64 -dev packages co-install with the host's only at the same version, so
# apt may bring some host packages up to the version of their arm64 twins.
host_packages=(
  build-essential cmake pkg-config binutils crossbuild-essential-arm64 binutils-aarch64-linux-gnu
  qemu-user-static dbus-daemon libglib2.0-bin
)
arm64_packages=(
  libglib2.0-dev:arm64 libcairo2-dev:arm64 libjansson-dev:arm64 libegl-dev:arm64
  libgles-dev:arm64 libegl-mesa0:arm64 libgl1-mesa-dri:arm64 libgtest-dev:arm64
  libjpeg62-turbo-dev:arm64
)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# Other engineers install packages on the same machine: wait for dpkg's lock, do not fail.
apt_get() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=600 "$@"
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

missing=()
for p in "${host_packages[@]}" "${arm64_packages[@]}"; do
  installed "$p" || missing+=("$p")
done
# The virtual camera's live view uses libsoup 3. On Debian 12 libsoup-3.0-dev:arm64 does not
# co-install (through libsysprof-4-dev it wants the arm64 GTK 4 and gobject-introspection, which
# wants the arm64 python3). Then the arm64 library (libsoup-3.0-0:arm64) is installed beside the
# host's libsoup-3.0-dev, and the toolchain file gives the build a .pc file of its own for them.
soup=""
if grep -qs "libsoup-3.0" "$root/tools/virtcam/CMakeLists.txt" && ! installed libsoup-3.0-dev:arm64; then
  installed libsoup-3.0-0:arm64 && installed libsoup-3.0-dev || soup=ask
fi
if [ ${#missing[@]} -gt 0 ] || [ "$soup" = ask ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $sudo dpkg --add-architecture arm64
  fi
  apt_get update -qq
  if [ "$soup" = ask ] && apt_get install -s -qq --no-install-recommends libsoup-3.0-dev:arm64 \
    >/dev/null 2>&1; then
    soup=""
    missing+=(libsoup-3.0-dev:arm64)
  elif [ "$soup" = ask ]; then
    for p in libsoup-3.0-dev libsoup-3.0-0:arm64; do
      installed "$p" || missing+=("$p")
    done
  fi
  [ ${#missing[@]} -eq 0 ] || apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# ---------------------------------------------------------------------------
echo "== cross build for aarch64 in $build: the README's lines =="
rm -rf "$build"
mapfile -t by_hand < <(awk '/^## / { here = ($0 == "## Building for a camera (AArch64)") }
  here && /^    cmake / { sub(/^    /, ""); print }' "$root/README.md")
if [ ${#by_hand[@]} -ne 2 ] || [[ ${by_hand[0]} != "cmake -S . -B build/aarch64 "* ]] ||
  [[ ${by_hand[1]} != "cmake --build build/aarch64 "* ]]; then
  echo "README.md: no by-hand configure and build of build/aarch64 under its AArch64 section:" >&2
  printf '  %s\n' "${by_hand[@]}" >&2
  exit 1
fi
for line in "${by_hand[@]}"; do
  [ "$build" = "$(realpath -m "$root/build/aarch64")" ] || line=${line//build\/aarch64/$(printf %q "$build")}
  echo "+ $line"
  (cd "$root" && bash -euo pipefail -c "$line" </dev/null)
done
# The tests are in a default build; lines that came to leave them out still get them here.
if ! grep -qx 'TESSRA_BUILD_TESTS:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "== and its tests =="
  cmake -S "$root" -B "$build" -DTESSRA_BUILD_TESTS=ON
  cmake --build "$build" -j"$jobs"
fi

# The shipped library is an arm64 object with the interface of the host's build: its SONAME
# and exactly the 22 functions of the version script on their nodes.
echo "== arm64 libtessra.so.1 =="
library=$(readlink -f "$build/libtessra.so.1")
readelf=aarch64-linux-gnu-readelf
$readelf --file-header "$library" | grep -q "Machine: *AArch64" || {
  echo "$library is not an AArch64 object" >&2
  exit 1
}
$readelf --dynamic --wide "$library" | grep -q "Library soname: \[libtessra.so.1\]" || {
  echo "$library has not the SONAME libtessra.so.1" >&2
  exit 1
}
expected=$(awk '/^TESSRA_[0-9.]+ \{/ { node = $1 }
                /^ +[a-z_0-9]+;/ { sub(";", "", $1); print $1 "@@" node }' "$root/v1/tessra.map" |
  sort)
exported=$($readelf --dyn-syms --wide "$library" |
  awk '$7 != "UND" && $7 != "ABS" && $5 != "LOCAL" && $8 ~ /@@/ { print $8 }' | sort)
if [ "$exported" != "$expected" ]; then
  echo "the exported symbols differ from the version script:" >&2
  diff <(echo "$expected") <(echo "$exported") >&2 || true
  exit 1
fi
echo "AArch64, SONAME libtessra.so.1, $(echo "$exported" | wc -l) symbols on their nodes"

# ---------------------------------------------------------------------------
qemu=$(sed -n 's/^TESSRA_QEMU_AARCH64:FILEPATH=//p' "$build/CMakeCache.txt")
if ! grep -qs '^enabled' /proc/sys/fs/binfmt_misc/qemu-aarch64; then
  echo "== arm64 programs of the build run through $qemu (no binfmt_misc for arm64 here) =="
  # The programs CTest itself runs through the emulator: in each test's command, what follows
  # the emulator and its two arguments "-L" "/".
  direct=$(ctest --test-dir "$build" --show-only=json-v1 |
    awk -v q="\"$qemu\"," '$1 == q { n = 3; next }
      n > 0 && --n == 0 { gsub(/^[ \t]*"|",?[ \t]*$/, ""); print }' | sort -u)
  while IFS= read -r program; do
    case $program in *.so | *.so.*) continue ;; esac
    grep -qxF "$program" <<<"$direct" && continue
    $readelf --file-header "$program" 2>/dev/null | grep -q "Machine: *AArch64" || continue
    mv "$program" "$program.arm64"
    # shellcheck disable=SC2016  # $0 and $@ belong to the script written here
    printf '#!/bin/sh\nexec %s -L / -0 "$0" "$0.arm64" "$@"\n' "$qemu" >"$program"
    chmod +x "$program"
    echo "${program#"$build"/}"
  done < <(find "$build" -name CMakeFiles -prune -o -type f -perm -u+x -print)
fi

# ---------------------------------------------------------------------------
# The suite under qemu-user. Criticals of GLib abort the test that causes them; Mesa's EGL
# runs without a window system.
export G_DEBUG=fatal-criticals
export EGL_PLATFORM=surfaceless

exclude=()
leave_out() {
  exclude+=("$1")
  echo "left out: $1 ($2)"
}
# The soak bounds the growth of the process's resident memory, and under qemu-user that counts
# the emulator's own: its translations of the code and its own pages, most of the growth there.
leave_out "Soak\." "resident memory under qemu-user counts the emulator's own"
# The install test builds a consumer application with the host's compiler set-up and inspects
# it with the host's tools (pkg-config, ldd).
leave_out "Install\." "builds and inspects a consumer with the host's tools"
# The README's first-overlay recipe builds its application with the host's cc and runs the
# installed programs directly, as a user on that machine would.
leave_out "Docs\.ReadmeFirstOverlayRuns" "builds the README's application with the host's cc"

echo "== tests under qemu-user =="
ctest --test-dir "$build" --output-on-failure -j"$jobs" -E "^($(
  IFS='|'
  echo "${exclude[*]}"
))"
