#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks (Release) and runs them against the virtual camera: every redraw case
# beside its floor, the pixel swaps beside memcpy, many pairs beside as many single redraws,
# a move, and initialisation with clean-up. Ends with the table of ratios of the medians
# (library / floor). Installs what it needs first (Debian).
#
#   bash scripts/bench.sh                      # the whole run, 5 repetitions
#   bash scripts/bench.sh --benchmark_filter=Redraw/.*/64x64   # more options for the binary
#
# BUILD_DIR overrides the build folder (default build/bench); REPETITIONS the repetitions.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build/bench}
repetitions=${REPETITIONS:-5}

"$root/scripts/install-deps.sh"
if ! dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q "install ok installed"; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends libbenchmark-dev
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSRA_BUILD_BENCH=ON \
  -DTESSRA_BUILD_TESTS=OFF -DTESSRA_SANITIZE=OFF >/dev/null
cmake --build "$build" --target tessra_bench -j"$(nproc)"
bench="$build/bench/tessra_bench"

echo "== the floor draws the same pixels as the library =="
"$bench" --verify

echo "== benchmarks ($repetitions repetitions, medians) =="
json="$build/bench-results.json"
"$bench" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true \
  --benchmark_out="$json" --benchmark_out_format=json "$@"

echo
echo "== ratios of the medians (results: $json) =="
python3 "$root/bench/ratio_table.py" "$json"
