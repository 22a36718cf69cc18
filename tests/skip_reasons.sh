#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST, see CTestCustom.cmake.in): lists the
# tests of the run that were skipped, each with its reason, which ctest itself does not show.
# A gtest's reason is what follows "Skipped" up to "[  SKIPPED ]"; a script's, the text after
# "SKIPPED: " at the start of a line of its output. Always exits 0.
#
#   skip_reasons.sh BUILD_DIR
# While ctest runs (and so when it runs this) the log of the run is still LastTest.log.tmp;
# LastTest.log is the one of the run before.
log="${1:-.}/Testing/Temporary/LastTest.log.tmp"
[ -f "$log" ] || log="${1:-.}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); reason = ""; taking = 0; next }
  /^<end of output>$/ { if (reason != "") reasons[++n] = name ": " reason; name = ""; next }
  name == "" { next }
  /^\[  SKIPPED \] / { taking = 0; if (reason == "") reason = "(no reason given)"; next }
  /: Skipped$/ { taking = 1; next }
  taking { reason = reason (reason == "" ? "" : " ") $0; next }
  /^SKIPPED: / { sub(/^SKIPPED: /, ""); reason = $0 }
  END {
    if (n == 0) exit
    print ""
    print "Skipped, and why:"
    for (i = 1; i <= n; i++) print "  " reasons[i]
  }
' "$log"
exit 0
