#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The CI checks of docs/virtual-camera.md ("A check in CI"), taken from the page as it stands
# and run on a report within the bounds and on reports beyond each of them: the python3 one
# and the jq one must pass the first and fail the others.
#   cost_check_doc_test.sh DOC
set -euo pipefail
doc=$1
for tool in python3 jq; do
  command -v $tool >/dev/null ||
    { echo "SKIPPED: $tool is not installed (scripts/install-deps.sh installs it)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The python3 check: the lines between "python3 - costs.json <<'PY'" and "PY", unindented.
awk '/python3 - costs.json <<.PY.$/ { on = 1; next } on && /^ *PY$/ { exit } on' "$doc" |
  sed 's/^    //' >"$work/check.py"
[ -s "$work/check.py" ] || { echo "no python3 check in $doc"; exit 1; }
jq_filter=$(grep -o "jq -e '[^']*'" "$doc" | head -1 | sed "s/^jq -e '//; s/'\$//")
[ -n "$jq_filter" ] || { echo "no jq check in $doc"; exit 1; }

report() { # P95_MS MISSED_FRACTION
  cat <<JSON
{"note": "Measured by the virtual camera on this machine, not on a camera.",
 "overlays": [
  {"overlay_id": 100, "stream": 0, "render_ms": {"p95": 1.5}, "missed_fraction": 0.0,
   "frames_missed": 0, "frames_expected": 300.0},
  {"overlay_id": 101, "stream": 0, "render_ms": {"p95": $1}, "missed_fraction": $2,
   "frames_missed": 30, "frames_expected": 300.0}]}
JSON
}

failed=0
while read -r what p95 missed want; do
  report "$p95" "$missed" >"$work/costs.json"
  for check in python jq; do
    status=0
    if [ $check = python ]; then
      python3 "$work/check.py" "$work/costs.json" >"$work/out" 2>&1 || status=$?
    else
      jq -e "$jq_filter" "$work/costs.json" >"$work/out" 2>&1 || status=$?
    fi
    if [ $status -ne "$want" ]; then
      echo "not ok - $check, $what: exit $status, not $want"
      cat "$work/out"
      failed=1
    else
      echo "ok - $check, $what: exit $status"
    fi
  done
done <<'CASES'
within-bounds      7.9  0.04  0
slow-p95           8.1  0.00  1
missing-frames     2.0  0.06  1
CASES
exit $failed
