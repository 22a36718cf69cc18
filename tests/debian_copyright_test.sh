#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages' copyright file (cmake/debian-copyright) gives the licence of LICENSE:
# its last "License: Expat" paragraph holds the text of LICENSE after the copyright line,
# indented by one space, empty lines written as " .".
#
#   debian_copyright_test.sh SOURCE_DIR
set -euo pipefail
root=$1
expected=$(sed -n '5,$p' "$root/LICENSE")
given=$(awk '/^License: Expat$/ { text = ""; next }
             { line = $0; sub(/^ /, "", line); if (line == ".") line = ""; text = text line "\n" }
             END { printf "%s", text }' "$root/cmake/debian-copyright")
if [ "$expected" != "$given" ]; then
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$given") >&2 || true
  echo "debian_copyright_test: cmake/debian-copyright does not give the text of LICENSE" >&2
  exit 1
fi
grep -qx "Copyright: 2026 The Tessra developers" "$root/cmake/debian-copyright"
grep -qx "Copyright (c) 2026 The Tessra developers" "$root/LICENSE"
echo "debian_copyright_test: the copyright file gives the licence"
