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

# The page as a reader sees it (on one page: no page breaks between the lines), as one line
# with single spaces, and without the bold and underlining of a terminal.
text=$(LC_ALL=C groff -man -rcR=1 -Tascii -P-c -P-b -P-u "$page" | tr -s ' \t\n' '   ')
[[ $text == *"tessra-virtcam - "* ]] || fail "no NAME line: ${text:0:200}"
help=$(LC_ALL=C "$virtcam" --help-all)

missing=0 options=0
while IFS= read -r line; do
  case $line in
    Usage: | "  tessra-virtcam ["*) continue ;;    # NAME and SYNOPSIS
    *" Options:") line=${line%:} ;;                # a subsection
    [A-Z]*:) [[ $line == *" "* ]] || { line=${line%:}; line=${line^^}; } ;; # "Example:": a section
  esac
  [[ $line == "  -"* ]] && options=$((options + 1))
  # shellcheck disable=SC2086 # split into words, joined with one space
  words=$(printf '%s ' $line)
  words=${words% }
  [ -n "$words" ] || continue
  if [[ $text != *"$words"* ]]; then
    echo "not in the page: $words" >&2
    missing=$((missing + 1))
  fi
done <<<"$help"
[ $options -gt 10 ] || fail "--help-all lists only $options options"
[ $missing -eq 0 ] || fail "$missing lines of --help-all are not in $page"
echo "man page: ok ($options options)"
