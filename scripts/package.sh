#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages libtessra1, libtessra-dev and tessra-virtcam with CPack in
# build/package, then checks them on this machine: they install with dpkg, pkg-config finds
# tessra, a consumer builds against them (CMake and pkg-config) and runs against the
# installed tessra-virtcam, and removing them leaves none of their files behind.
# Installs what it needs first (Debian); installs and removes the packages as root, through
# sudo otherwise.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/package"
packages=(libtessra1 libtessra-dev tessra-virtcam)
start=$SECONDS

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

"$root/scripts/install-deps.sh"
# dpkg-shlibdeps (dpkg-dev) finds the packages' library dependencies; CPack uses file.
missing=()
for p in dpkg-dev file; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] ||
    missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt_get() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }
  apt_get install -y -qq --no-install-recommends "${missing[@]}" ||
    { apt_get update -qq && apt_get install -y -qq --no-install-recommends "${missing[@]}"; }
fi

# dpkg itself does not wait for a lock that another installation holds; wait up to 10 minutes.
run_dpkg() {
  local deadline=$((SECONDS + 600)) out
  while :; do
    if out=$($sudo dpkg "$@" 2>&1); then
      printf '%s\n' "$out"
      return 0
    fi
    if grep -q "locked by another process" <<<"$out" && [ $SECONDS -lt $deadline ]; then
      sleep 3
      continue
    fi
    printf '%s\n' "$out" >&2
    return 1
  done
}

installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }
# Installed in any state, completely or not.
present() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || return 1
  [[ $status != *not-installed && $status != *config-files ]]
}

fail() { echo "package: $*" >&2; exit 1; }

echo "== building the packages"
rm -rf "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DTESSRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
(cd "$build" && cpack -G DEB) >"$build/cpack.log" 2>&1 ||
  { cat "$build/cpack.log" >&2; fail "cpack failed"; }

arch=$(dpkg --print-architecture)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
debs=()
for p in "${packages[@]}"; do
  deb="$build/packages/${p}_${version}_${arch}.deb"
  [ -f "$deb" ] || fail "no $deb"
  debs+=("$deb")
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -c "$deb" | grep -q " \./usr/share/doc/$p/copyright$" ||
    fail "$deb has no /usr/share/doc/$p/copyright"
done
# The virtual camera's manual page, made from its --help-all at build time.
dpkg-deb -c "$build/packages/tessra-virtcam_${version}_${arch}.deb" |
  grep -q " \./usr/share/man/man1/tessra-virtcam\.1\.gz$" ||
  fail "tessra-virtcam has no /usr/share/man/man1/tessra-virtcam.1.gz"

# If a check fails, the packages do not stay installed.
cleanup() {
  local still=()
  for p in "${packages[@]}"; do present "$p" && still+=("$p"); done
  [ ${#still[@]} -eq 0 ] || run_dpkg -r "${still[@]}" >/dev/null || true
}

echo "== installing them"
for p in "${packages[@]}"; do
  ! present "$p" || fail "$p is installed already; remove it first"
done
trap cleanup EXIT
run_dpkg -i "${debs[@]}"
for p in "${packages[@]}"; do
  installed "$p" || fail "$p did not install"
  # The licence, in Debian's machine-readable copyright format.
  grep -qx "License: Expat" "/usr/share/doc/$p/copyright" &&
    grep -qF "Copyright: 2026 The Tessra developers" "/usr/share/doc/$p/copyright" ||
    fail "/usr/share/doc/$p/copyright does not give the licence"
done

echo "== using them"
unset PKG_CONFIG_PATH
echo "pkg-config --cflags --libs tessra: $(pkg-config --cflags --libs tessra)"
[ "$(command -v tessra-virtcam)" = /usr/bin/tessra-virtcam ] ||
  fail "tessra-virtcam is not /usr/bin/tessra-virtcam"
tessra-virtcam --help >/dev/null || fail "tessra-virtcam --help failed"
G_DEBUG=fatal-criticals bash "$root/tests/install/consumer_test.sh" --prefix /usr

echo "== removing them"
declare -A owned
for p in "${packages[@]}"; do
  while IFS= read -r path; do owned[$path]=$p; done < <(dpkg -L "$p")
done
run_dpkg -r "${packages[@]}"
for p in "${packages[@]}"; do ! present "$p" || fail "$p is still installed"; done
# Every file is gone; a directory that stays is shared and not left empty by them.
leftovers=0
for path in "${!owned[@]}"; do
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    if [ -z "$(ls -A "$path")" ] && ! dpkg -S "$path" >/dev/null 2>&1; then
      echo "left behind by ${owned[$path]}: the empty directory $path" >&2
      leftovers=1
    fi
  elif [ -e "$path" ] || [ -L "$path" ]; then
    echo "left behind by ${owned[$path]}: $path" >&2
    leftovers=1
  fi
done
[ $leftovers -eq 0 ] || fail "files of the packages are left behind"
# libtessra1 keeps its ldconfig postrm in dpkg's database until it is purged.
run_dpkg --purge "${packages[@]}" >/dev/null
echo "none of their ${#owned[@]} paths is left behind"

echo "package: the three packages install, work and remove cleanly ($((SECONDS - start)) s);"
echo "they are in $build/packages"
