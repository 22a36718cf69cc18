#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The guide shows some examples in full: each fenced block that follows a line
# "<!-- example: NAME.c -->" in docs/guide.md is the file examples/NAME.c.
#
#   scripts/guide-code.sh           copies every such file into its block
#   scripts/guide-code.sh --check   only checks; exits 1 and names the blocks that differ
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
guide="$root/docs/guide.md"
check=0
[ "${1:-}" = --check ] && check=1

# The guide with every marked block replaced by its file.
expected=$(awk -v dir="$root/examples" '
  function fail(text) { print "guide-code: " text > "/dev/stderr"; failed = 1; exit 1 }
  skipping {
    if ($0 == "```") { skipping = 0; print }
    next
  }
  {
    print
    if (want != "") {
      if ($0 != "```c") fail("no ```c block after the marker of " want)
      file = dir "/" want
      while ((getline line < file) > 0) print line
      close(file)
      want = ""
      skipping = 1
      next
    }
    if (match($0, /^<!-- example: [a-z_]+\.c -->$/)) {
      want = substr($0, 15, length($0) - 18)
      if ((getline probe < (dir "/" want)) <= 0) fail("no examples/" want)
      close(dir "/" want)
    }
  }
  END { if (failed) exit 1; if (skipping) fail("a block that does not end") }
' "$guide")

if [ "$check" = 1 ]; then
  if ! diff -u "$guide" <(printf '%s\n' "$expected") >&2; then
    echo "guide-code: the guide's copies of the examples differ from examples/ (above);" \
      "run scripts/guide-code.sh" >&2
    exit 1
  fi
  echo "guide-code: the guide's copies of the examples are the files"
else
  printf '%s\n' "$expected" >"$guide"
fi
