#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The CI recipe of docs/virtual-camera.md, run as it stands (the shell block between its
# marker comments) with the built tessra-virtcam first on PATH:
#   - with the privacy mask example and its references: the job passes;
#   - with the clock example against the same references: the job fails, saying that the
#     frame differs, and leaves its difference image.
# Either way the job leaves no process and no temporary file behind.
#
#   ci_recipe_test.sh DOC VIRTCAM PRIVACY_MASK CLOCK REFERENCE_DIR
set -uo pipefail
[ $# -eq 5 ] || { echo "usage: $0 DOC VIRTCAM PRIVACY_MASK CLOCK REFERENCE_DIR" >&2; exit 2; }
# The job runs in a folder of its own: every path absolute.
doc=$(realpath "$1") virtcam=$(realpath "$2") privacy_mask=$(realpath "$3")
clock=$(realpath "$4") reference_dir=$(realpath "$5")
bin=$(dirname "$virtcam")
fail() { echo "FAIL: CI recipe: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
recipe=$work/recipe.sh
awk '/^<!-- ci-recipe:/ { inside = 1; next }
     /^<!-- \/ci-recipe -->/ { inside = 0 }
     inside && !/^```/ { print }' "$doc" >"$recipe"
grep -q "tessra-virtcam --compare" "$recipe" || fail "no recipe between the markers of $doc"

# The references under the names the recipe gives them.
mkdir "$work/references"
for s in 0 2; do
  ln -s "$reference_dir/privacy_mask-normal-stream$s.png" "$work/references/stream$s.png"
done

# name, application, expected status (0, or 1 for any failure), a line the job prints,
# a difference image it leaves (or -)
cases=(
  "draws-its-references $privacy_mask 0 the-application-draws-what-its-references-show -"
  "draws-something-else $clock 1 stream-0-differs-from stream0-diff.png"
)
for c in "${cases[@]}"; do
  read -r name app expected line diff <<<"$c"
  line=${line//-/ }
  dir=$work/$name
  mkdir -p "$dir/tmp"
  status=0
  (cd "$dir" && PATH="$bin:$PATH" TMPDIR="$dir/tmp" APP=$app \
    REFERENCES="$work/references" bash "$recipe") >"$dir/out" 2>&1 || status=$?
  [ $status -eq 0 ] || status=1
  # Nothing left: the trap waited for the application and the camera, and the camera ended its
  # bus; their temporary folder is gone. What is left (started here: its command line names
  # this folder) is ended before anything else is said.
  left=()
  for proc in /proc/[0-9]*; do
    args=$(tr '\0' ' ' 2>/dev/null <"$proc/cmdline") || continue
    [[ $args != *"$dir/tmp/"* ]] || { left+=("${proc#/proc/}"); echo "left running: $args" >&2; }
  done
  if [ ${#left[@]} -gt 0 ]; then
    kill "${left[@]}" 2>/dev/null || true
    fail "$name: the job left the processes above running"
  fi
  [ -z "$(ls -A "$dir/tmp")" ] || fail "$name: left behind in TMPDIR: $(ls -A "$dir/tmp")"
  if [ $status -ne "$expected" ] || ! grep -qF "$line" "$dir/out"; then
    cat "$dir/out" >&2
    fail "$name: status $status (expected $expected), output without \"$line\""
  fi
  [ "$diff" = - ] || [ -s "$dir/$diff" ] || fail "$name: no difference image $diff"
  [ "$diff" != - ] || [ -z "$(ls "$dir"/*-diff.png 2>/dev/null)" ] ||
    fail "$name: a difference image although the frames match"
  echo "CI recipe: $name: ok"
done
