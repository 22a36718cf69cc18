#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Counts the system calls of one redraw (one 64x64 ARGB32 overlay on one stream) of the library
# and of the floor that does the same work without it: 1000 redraws of each under strace, on
# the thread that draws, between the two marker calls the benchmark makes. Not timed.
#
#   bash scripts/syscalls.sh            # builds the benchmarks first (as scripts/bench.sh does)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}

if ! command -v strace >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends strace
fi
if [ ! -x "$build/bench/tessra_bench" ]; then
  BUILD_DIR=$build bash "$root/scripts/bench.sh" --benchmark_filter=none >/dev/null
fi
bench="$build/bench/tessra_bench"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

for which in library floor; do
  strace -f -qq -o "$out/$which.trace" "$bench" --syscalls="$which" >/dev/null 2>&1
  python3 - "$out/$which.trace" "$which" <<'PY'
import collections, re, sys
path, which = sys.argv[1], sys.argv[2]
lines = open(path).read().splitlines()
# The thread that made the markers; its calls between them.
markers = [l for l in lines if re.match(r'^\d+\s+getppid\(', l)]
if len(markers) < 2:
    sys.exit(f"{which}: no markers in the trace")
tid = markers[0].split()[0]
calls = collections.Counter()
inside = False
for l in lines:
    fields = l.split(None, 1)
    if len(fields) < 2 or fields[0] != tid:
        continue
    name = re.match(r'(\w+)\(|<\.\.\. (\w+) resumed>', fields[1])
    if name is None:
        continue
    if fields[1].startswith('getppid('):
        if inside:
            break
        inside = True
        continue
    if inside and not fields[1].startswith('<...'):
        calls[name.group(1)] += 1
total = sum(calls.values())
print(f"{which}: {total / 1000:.2f} system calls per redraw: " +
      ", ".join(f"{n} {c / 1000:.2f}" for n, c in calls.most_common()))
PY
done
