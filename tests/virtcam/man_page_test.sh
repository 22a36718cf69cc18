#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The manual page of tessra-virtcam renders without a warning of groff, and says everything
# --help-all says: every line of it (spaces aside; the usage line is NAME and SYNOPSIS) is in
# the rendered page, so every option is there with its text, and nothing the program gained
# since the page was made is missing.
#
#   man_page_test.sh VIRTCAM PAGE
set -euo pipefail
set -f # lines are split into words below, never globbed
virtcam=$1 page=$2
fail() { echo "FAIL: man page: $*" >&2; exit 1; }

[ -s "$page" ] || fail "no page at $page"
warnings=$(LC_ALL=C groff -man -Tascii -ww -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns about $page: $warnings"

# The page as a reader sees it (on one page: no page breaks between the lines), without the
# bold and underlining of a terminal; its sections; and the same as one line with single
# spaces.
rendered=$(LC_ALL=C groff -man -rcR=1 -Tascii -P-c -P-b -P-u "$page")
for section in NAME SYNOPSIS DESCRIPTION OPTIONS; do
  grep -qx "$section" <<<"$rendered" || fail "no section $section"
done
text=$(tr -s ' \t\n' '   ' <<<"$rendered")
[[ $text == *"NAME tessra-virtcam - "* ]] || fail "no NAME line: ${text:0:200}"
help=$(LC_ALL=C "$virtcam" --help-all)
mapfile -t lines <<<"$help"

missing=0 options=0
for i in "${!lines[@]}"; do
  line=${lines[i]} next=${lines[i + 1]:-}
  case $line in
    Usage: | "  tessra-virtcam ["*) continue ;; # NAME and SYNOPSIS
  esac
  if [[ $line != " "* && $next == "  -"* ]]; then
    line=${line%:} # a group of options, a subsection
  elif [[ $line =~ ^[A-Z][a-z]*:$ ]]; then
    line=${line%:} line=${line^^} # "Example:", a section
  fi
  [[ $line == "  -"* ]] && options=$((options + 1))
  # shellcheck disable=SC2086 # split into words, joined with one space
  words=$(printf '%s ' $line)
  words=${words% }
  [ -n "$words" ] || continue
  if [[ $text != *"$words"* ]]; then
    echo "not in the page: $words" >&2
    missing=$((missing + 1))
  fi
done
[ $options -gt 10 ] || fail "--help-all lists only $options options"
[ $missing -eq 0 ] || fail "$missing lines of --help-all are not in $page"
echo "man page: ok ($options options)"
