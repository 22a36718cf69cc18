#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# "First overlay in five minutes" of the README, run as it stands in a folder of its own: the
# shell blocks after its "first-overlay" markers, in one shell, with the C block saved as
# app.c. Left out, since the test runs in a build that is already there: installing the
# packages and configuring and building (the first three commands); `build` is this build
# tree, which the recipe then installs as written. In a sanitized build the flags of the
# sanitizers are added to the recipe's cc line, as the library needs. Then frame.png must show
# the application's overlay (a blue square with a white disc in stream 0's top-left corner),
# the application and the camera must have ended, and nothing the recipe started may be left
# running: whatever happens, the camera, its bus and the application are stopped by their pids.
#
#   readme_first_overlay_test.sh README BUILD_DIR PNG_PROBE [--sanitize]
set -uo pipefail
[ $# -ge 3 ] || { echo "usage: $0 README BUILD_DIR PNG_PROBE [--sanitize]" >&2; exit 2; }
readme=$(realpath "$1") build=$(realpath "$2") png_probe=$(realpath "$3")
flags=""
[ "${4:-}" != --sanitize ] || flags="-fsanitize=address,undefined -fno-omit-frame-pointer"
fail() { echo "FAIL: README first overlay: $*" >&2; exit 1; }

# The recipe installs into prefix/ and reads prefix/lib/pkgconfig, as a build configured with
# the default prefix installs.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ "$libdir" != lib ]; then
  echo "SKIPPED: this build installs its library into $libdir, the README's prefix into lib"
  exit 77
fi

work=$(mktemp -d)
# What the recipe started and left: every process whose working folder is the recipe's.
left_running() {
  local proc
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/cwd" 2>/dev/null)" = "$work" ] && echo "${proc#/proc/}"
  done
}
cleanup() {
  local pids
  pids=$(left_running)
  [ -z "$pids" ] || kill $pids 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The shell blocks after the markers, and the C block between them.
awk '/^<!-- first-overlay:/ { marker = 1; next }
     marker && /^```sh$/ { inside = 1; marker = 0; next }
     inside && /^```$/ { inside = 0; next }
     inside { print }' "$readme" >"$work/recipe.sh"
awk '/^<!-- first-overlay:/ { after = 1 }
     after && /^```c$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" >"$work/app.c"
grep -q "int main" "$work/app.c" || fail "no C program between the markers of $readme"
grep -q -- "--write-reference 0:frame.png" "$work/recipe.sh" ||
  fail "no recipe after the markers of $readme"

# The commands left out, which must be the first three.
skipped=("bash scripts/install-deps.sh" "cmake -S . -B build" "cmake --build build")
for i in 0 1 2; do
  line=$(sed -n "$((i + 1))p" "$work/recipe.sh")
  [[ $line == "${skipped[$i]}"* ]] || fail "command $((i + 1)) is '$line', not '${skipped[$i]}...'"
  echo "skipped (this build is there already): $line"
done
sed -i '1,3d' "$work/recipe.sh"
if [ -n "$flags" ]; then
  sed -i "s/^\(cc app\.c .*\)$/\1 $flags/" "$work/recipe.sh"
  echo "added to the cc line (a sanitized build): $flags"
fi
ln -s "$build" "$work/build"

echo "== the recipe"
status=0
(cd "$work" && timeout 120 bash -e -o pipefail ./recipe.sh) >"$work/out" 2>&1 || status=$?
cat "$work/out"
if [ $status -ne 0 ]; then
  [ ! -f "$work/cam.log" ] || { echo "== cam.log"; cat "$work/cam.log"; }
  fail "the recipe exited with status $status"
fi

# The camera was asked to stop last: it ends, with its bus, and the application has gone.
for _ in $(seq 200); do # 20 s at most
  [ -z "$(left_running)" ] && break
  sleep 0.1
done
pids=$(left_running)
[ -z "$pids" ] || fail "still running after the recipe: $(ps -o pid=,args= -p "${pids//$'\n'/,}")"
[ ! -e "$work/cam.address" ] || fail "the camera did not end cleanly (cam.address is still there)"

# The overlay on the test pattern: blue, the white disc in its middle, the pattern beside and
# below it.
"$png_probe" "$work/frame.png" 16,16=0066CC~2 250,250=0066CC~2 128,128=FFFFFF~2 \
  300,16!=0066CC~40 16,300!=0066CC~40 || fail "frame.png does not show the overlay"
echo "README first overlay: ok"
