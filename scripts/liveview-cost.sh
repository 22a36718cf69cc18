#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The live view's cost to the daemon, paired: two daemon binaries in turns (RUNS runs each,
# A B A B ...), each with one 1920x1080 stream that the clock example redraws 30 times a
# second and headless Chromium showing the page for SECONDS. Prints each run and the median
# and spread (lowest to highest) of the daemon's CPU (share of one core) and of the frames a
# second the page showed. A measurement to read, not a test.
#
#   scripts/liveview-cost.sh VIRTCAM_A VIRTCAM_B [RUNS [SECONDS [nobody|zoomed]]]
#
# (default 3 runs of 10 s); with "nobody", no browser looks: the yardstick of the daemon's
# cost with the clock drawing alone; with "zoomed", the page shows the stream at 1:1.
#
# Needs Chromium and tests/liveview/node_modules (scripts/liveview-test.sh installs both) and
# the clock example of the build in $TESSRA_BUILD (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
a=$1 b=$2 runs=${3:-3} seconds=${4:-10} mode=${5:-}
clock=${TESSRA_BUILD:-$root/build}/examples/tessra-clock
export CHROMIUM=${CHROMIUM:-$(command -v chromium)}
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for i in $(seq "$runs"); do
  for which in A B; do
    bin=$a
    [ "$which" = B ] && bin=$b
    line=$(node "$root/scripts/liveview-cost.mjs" "$bin" "$clock" "$seconds" $mode)
    echo "run $i $which: $line"
    echo "$which $line" >>"$results"
  done
done
for which in A B; do
  grep "^$which " "$results" | sed 's/^. //' | node -e '
    const rows = require("fs").readFileSync(0, "utf8").trim().split("\n").map(JSON.parse);
    const stat = (k) => { const v = rows.map((r) => r[k]).sort((x, y) => x - y);
                          return [v[Math.floor(v.length / 2)], v[0], v[v.length - 1]]; };
    const [c, c0, c1] = stat("cpu"), [f, f0, f1] = stat("frames_per_s");
    console.log(`${process.argv[1]}: daemon CPU ${(c * 100).toFixed(1)}% of a core ` +
                `(${(c0 * 100).toFixed(1)} to ${(c1 * 100).toFixed(1)}), page ${f.toFixed(1)} ` +
                `frames/s (${f0.toFixed(1)} to ${f1.toFixed(1)}), ${rows.length} runs`);
  ' "$which"
done
