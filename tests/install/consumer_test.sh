#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the consumers in consumer/ out of tree against an installed Tessra, with its CMake
# package, with pkg-config, and with every `cc app.c` command line of the README and the guide,
# and runs them against the installed virtual camera (the last ones as the README and the guide
# say to run them).
#
#   consumer_test.sh --build DIR [options]   installs the build in DIR into a temporary prefix
#   consumer_test.sh --prefix DIR [options]  uses what is installed under DIR (e.g. /usr)
# options:
#   --cmake PATH   the cmake to use (default: cmake)
#   --cc PATH      the C compiler (default: cc)
#   --sanitize     build the consumer with AddressSanitizer and UndefinedBehaviorSanitizer,
#                  as a sanitized library needs
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build="" prefix="" cmake=cmake cc=cc flags=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --cmake) cmake=$2; shift 2 ;;
    --cc) cc=$2; shift 2 ;;
    --sanitize) flags="-fsanitize=address,undefined -fno-omit-frame-pointer"; shift ;;
    *) echo "consumer_test: unknown argument $1" >&2; exit 2 ;;
  esac
done
if { [ -n "$build" ] && [ -n "$prefix" ]; } || { [ -z "$build" ] && [ -z "$prefix" ]; }; then
  echo "consumer_test: give exactly one of --build and --prefix" >&2
  exit 2
fi

fail() { echo "consumer_test: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tessra-consumer.XXXXXX")
daemon=""
cleanup() {
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "$build" ]; then
  prefix="$work/prefix"
  "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
fi

# The installed files: the header, the library with its two links, the daemon, tessra.pc
# and the CMake package, all below the prefix.
pc=""
for f in "$prefix"/lib*/pkgconfig/tessra.pc "$prefix"/lib/*/pkgconfig/tessra.pc; do
  [ -f "$f" ] && pc=$f && break
done
[ -n "$pc" ] || fail "no tessra.pc below $prefix"
libdir=$(dirname "$(dirname "$pc")")
[ -f "$prefix/include/tessra.h" ] || fail "no $prefix/include/tessra.h"
real=$(readlink "$libdir/libtessra.so.1" || true)
[[ $real == libtessra.so.1.*.* ]] && [ -f "$libdir/$real" ] && [ ! -L "$libdir/$real" ] ||
  fail "$libdir/libtessra.so.1 is not a link to the library libtessra.so.1.x.y"
version=${real#libtessra.so.}
[ "$(readlink "$libdir/libtessra.so")" = libtessra.so.1 ] ||
  fail "$libdir/libtessra.so is not a link to libtessra.so.1"
[ -f "$libdir/cmake/Tessra/TessraConfig.cmake" ] &&
  [ -f "$libdir/cmake/Tessra/TessraConfigVersion.cmake" ] || fail "no CMake package in $libdir"
[ -x "$prefix/bin/tessra-virtcam" ] || fail "no $prefix/bin/tessra-virtcam"

export PKG_CONFIG_PATH="$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
[ "$(pkg-config --variable=prefix tessra)" = "$prefix" ] ||
  fail "tessra.pc names the prefix $(pkg-config --variable=prefix tessra), not $prefix"
[ "$(pkg-config --modversion tessra)" = "$version" ] ||
  fail "tessra.pc has the version $(pkg-config --modversion tessra), the library $version"

# tessra.h uses GLib's types: glib-2.0 is a public requirement of tessra.pc.
pkg-config --print-requires tessra | grep -qx 'glib-2.0' ||
  fail "tessra.pc does not require glib-2.0 (Requires: $(pkg-config --print-requires tessra))"
[ -f "$prefix/include/tessra-cairo.h" ] || fail "no $prefix/include/tessra-cairo.h"

# Both ways of building, as an application's developer would.
echo "== the consumer with find_package(Tessra)"
"$cmake" -S "$here/consumer" -B "$work/cmake" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/cmake.log" ||
  { cat "$work/cmake.log" >&2; fail "configuring the consumer failed"; }
tessra_dir=$(sed -n 's/^Tessra_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
[ "$tessra_dir" -ef "$libdir/cmake/Tessra" ] || fail "CMake found Tessra in $tessra_dir"
"$cmake" --build "$work/cmake" >"$work/cmake-build.log" ||
  { cat "$work/cmake-build.log" >&2; fail "building the consumer with CMake failed"; }

echo "== the consumer with pkg-config"
# shellcheck disable=SC2046,SC2086  # word splitting of the flags is wanted
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror $flags -o "$work/consumer-pc" \
  "$here/consumer/consumer.c" $(pkg-config --cflags --libs tessra) \
  -Wl,-rpath,"$(pkg-config --variable=libdir tessra)" ||
  fail "building the consumer with pkg-config failed"

# The command lines of the README and the guide, exactly as they stand there (in a sanitized
# build with the sanitizer's flags added): each builds a.out in a directory of its own, from
# the cairo application when the line names cairo and from the plain consumer otherwise.
root=$(cd "$here/../.." && pwd)
mapfile -t cc_lines < <(sed -n 's/^ *\(cc app\.c .*\)$/\1/p' "$root/README.md" "$root/docs/guide.md")
mapfile -t run_lines < <(sed -n 's/^ *\(LD_LIBRARY_PATH=.* \.\/a\.out\)$/\1/p' \
  "$root/README.md" "$root/docs/guide.md")
[ ${#cc_lines[@]} -ge 3 ] || fail "the README and the guide have only ${#cc_lines[@]} cc lines"
[ ${#run_lines[@]} -ge 2 ] || fail "the README and the guide have no LD_LIBRARY_PATH line each"
# Without the loader's help the library is found only in the prefixes it searches.
system_libdir=0
case $libdir in /usr/lib | /usr/lib/* | /lib | /lib/*) system_libdir=1 ;; esac
documented=()
n=0
for line in "${cc_lines[@]}"; do
  n=$((n + 1))
  dir="$work/documented-$n"
  mkdir "$dir"
  source_file="$here/consumer/consumer.c"
  [[ $line == *" cairo)"* ]] && source_file="$here/consumer/cairo_app.c"
  cp "$source_file" "$dir/app.c"
  echo "== $line"
  (cd "$dir" && bash -c "$line $flags") >"$dir/build.log" 2>&1 ||
    { cat "$dir/build.log" >&2; fail "the documented line failed: $line"; }
  documented+=("$dir")
  # Runs as it is where the loader finds the library by itself.
  direct=$system_libdir
  [[ $line == *-rpath* ]] && direct=1
  echo "$direct" >"$dir/direct"
  if [[ $line == *-rpath* ]]; then
    loaded=$(cd "$dir" && env -u LD_LIBRARY_PATH ldd ./a.out |
      sed -n 's/^\s*libtessra\.so\.1 => \(\S*\).*/\1/p')
    [ -n "$loaded" ] && [ "$loaded" -ef "$libdir/libtessra.so.1" ] ||
      fail "built with '$line', a.out loads libtessra.so.1 from '$loaded', not from $libdir"
  elif [ "$system_libdir" = 0 ]; then
    # Built without the path: it does not start, with the loader's message of the guide...
    if (cd "$dir" && env -u LD_LIBRARY_PATH ./a.out) >"$dir/start.log" 2>&1; then
      fail "built with '$line', a.out started without the library's directory"
    fi
    grep -q "libtessra.so.1: cannot open shared object file" "$dir/start.log" ||
      { cat "$dir/start.log" >&2; fail "a.out did not fail with the loader's message"; }
  fi
done
# A cairo application built without cairo fails to link, as the guide's troubleshooting says.
mkdir "$work/without-cairo"
cp "$here/consumer/cairo_app.c" "$work/without-cairo/app.c"
# shellcheck disable=SC2046,SC2086  # word splitting of the flags is wanted
if (cd "$work/without-cairo" && cc app.c $(pkg-config --cflags --libs tessra) $flags) \
  >"$work/without-cairo/build.log" 2>&1; then
  fail "a cairo application linked without cairo"
fi
grep -Eq "DSO missing from command line|undefined reference to .cairo_" \
  "$work/without-cairo/build.log" ||
  { cat "$work/without-cairo/build.log" >&2; fail "linking without cairo failed otherwise"; }

# The installed library is the one the consumers load.
for exe in "$work/cmake/consumer" "$work/cmake/cairo_app" "$work/consumer-pc"; do
  loaded=$(ldd "$exe" | sed -n 's/^\s*libtessra\.so\.1 => \(\S*\).*/\1/p')
  [ -n "$loaded" ] && [ "$loaded" -ef "$libdir/libtessra.so.1" ] ||
    fail "$exe loads libtessra.so.1 from '${loaded}', not from $libdir"
done

# The installed virtual camera on a bus of its own: its first line is the bus address, the
# stream list that follows says it serves.
coproc VIRTCAM {
  exec "$prefix/bin/tessra-virtcam" --private-bus --print-streams 2>"$work/virtcam.log"
}
daemon=$VIRTCAM_PID
read -r -t 20 line <&"${VIRTCAM[0]}" && [[ $line == DBUS_SYSTEM_BUS_ADDRESS=* ]] ||
  { cat "$work/virtcam.log" >&2; fail "the virtual camera printed no bus address"; }
export DBUS_SYSTEM_BUS_ADDRESS="${line#DBUS_SYSTEM_BUS_ADDRESS=}"
read -r -t 20 line <&"${VIRTCAM[0]}" ||
  { cat "$work/virtcam.log" >&2; fail "the virtual camera did not start serving"; }

for exe in "$work/cmake/consumer" "$work/cmake/cairo_app" "$work/consumer-pc"; do
  echo "== running $(basename "$exe")"
  timeout 60 "$exe" 2>"$work/stderr.log" ||
    { cat "$work/stderr.log" "$work/virtcam.log" >&2; fail "$exe failed"; }
  cat "$work/stderr.log" >&2
done
# The consumer has the library's syslog lines copied to stderr (openlog with LOG_PERROR, as
# the guide says): the line of the backend name it got wrong is there.
grep -qF "tessra_set_backend(): Attempting to set unsupported backend: Cairo" "$work/stderr.log" ||
  fail "the library's log line did not reach the consumer's stderr"
# The documented builds, run as documented: those with the path as they are, the others with
# each LD_LIBRARY_PATH line (which runs ./a.out).
for dir in "${documented[@]}"; do
  if [ "$(cat "$dir/direct")" = 1 ]; then
    echo "== running $dir/a.out"
    (cd "$dir" && env -u LD_LIBRARY_PATH timeout 60 ./a.out) ||
      { cat "$work/virtcam.log" >&2; fail "$dir/a.out failed"; }
  else
    for line in "${run_lines[@]}"; do
      echo "== $line (in $dir)"
      (cd "$dir" && timeout 60 bash -c "$line") ||
        { cat "$work/virtcam.log" >&2; fail "'$line' failed in $dir"; }
    done
  fi
done
echo "consumer_test: both consumers ran against the installed library in $prefix"
