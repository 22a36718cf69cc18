#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test suite, again and again, on two cores with a CPU load beside it: a plain build
# and the same suite under AddressSanitizer and UndefinedBehaviorSanitizer. A test that waits
# for an event by hoping that time has passed fails here sooner or later.
#
#   scripts/stress-test.sh [ROUNDS]          (default 20)
#
# Builds once (build/stress-release, RelWithDebInfo, and build/stress-asan, Debug with the
# sanitizers), then runs ctest ROUNDS times per build, pinned to the cores with taskset, while
# stress-ng (installed when missing; plain busy loops where it cannot be) keeps one worker per
# core busy on the same cores. Prints every failing test with its round and its output, and
# ends with "N passed, M failed": the suite runs (a round of one build is one run).
#
# STRESS_CPUS   the cores (default 0,1)
# STRESS_JOBS   tests at a time (default: twice the number of cores)
# STRESS_BUILDS which builds, in order (default "plain asan")
# STRESS_DIR    prefix of the build folders (default build/stress: build/stress-release, -asan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

rounds=${1:-20}
case "$rounds" in
  '' | *[!0-9]* | 0) echo "usage: $0 [ROUNDS]" >&2; exit 2 ;;
esac
cpus=${STRESS_CPUS:-0,1}
builds=${STRESS_BUILDS:-plain asan}
prefix=${STRESS_DIR:-$root/build/stress}
ncpus=$(taskset -c "$cpus" nproc)
jobs=${STRESS_JOBS:-$((2 * ncpus))}

"$root/scripts/install-deps.sh"
if ! command -v stress-ng >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  { $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq &&
      $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends stress-ng; } ||
    echo "stress-ng could not be installed: busy loops make the load instead" >&2
fi

dir_of() { # build
  case "$1" in
    plain) echo "$prefix-release" ;;
    asan) echo "$prefix-asan" ;;
    *) echo "unknown build '$1' (plain or asan)" >&2; exit 2 ;;
  esac
}

# The Mesa whose driver imports dma-bufs, for the OpenGL ES render tests (as in test.sh).
gles_mesa=$("$root/scripts/gles-mesa.sh" "$root/build/gles-mesa")

# Building is not what is stressed: every core this script may use builds.
build_started=$(date +%s)
for build in $builds; do
  dir=$(dir_of "$build")
  case "$build" in
    plain) options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan) options=(-DCMAKE_BUILD_TYPE=Debug -DTESSRA_SANITIZE=ON) ;;
  esac
  echo "== building $build in $dir =="
  cmake -S "$root" -B "$dir" -DTESSRA_BUILD_TESTS=ON -DTESSRA_GLES_MESA="$gles_mesa" \
    "${options[@]}" >/dev/null
  cmake --build "$dir" -j"$(nproc)"
done
echo "== built in $(($(date +%s) - build_started)) s =="

# The environment of scripts/test.sh.
export G_DEBUG=fatal-criticals
export EGL_PLATFORM=surfaceless
sanitizer_env=(
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1"
  "LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
)

# The load: one busy worker per core, on the tests' cores. Ended by its pids on every exit.
load_pids=()
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${load_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  load_pids=()
}
trap stop_load EXIT
if command -v stress-ng >/dev/null; then
  taskset -c "$cpus" stress-ng --cpu "$ncpus" --quiet &
  load_pids+=($!)
  load="stress-ng --cpu $ncpus"
else
  for ((i = 0; i < ncpus; ++i)); do
    taskset -c "$cpus" bash -c 'while :; do :; done' &
    load_pids+=($!)
  done
  load="$ncpus busy loops"
fi

# The output of one test in ctest's log of the last run.
test_output() { # dir name
  awk -v name="$2" '
    !inside && $0 ~ /^[0-9]+\/[0-9]+ Test: / && substr($0, index($0, "Test: ") + 6) == name {
      inside = 1
    }
    inside { print }
    inside && index($0, "\"" name "\" end time:") == 1 { exit }
  ' "$1/Testing/Temporary/LastTest.log"
}

echo "== $rounds rounds of: ${builds// /, }; cores $cpus, $jobs tests at a time, load: $load =="
started=$(date +%s)
passed=0 failed=0 test_runs=0 test_failures=0
failures=()
for ((round = 1; round <= rounds; ++round)); do
  for build in $builds; do
    dir=$(dir_of "$build")
    env=()
    [ "$build" != asan ] || env=("${sanitizer_env[@]}")
    rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
    round_started=$(date +%s)
    status=0
    env "${env[@]}" taskset -c "$cpus" ctest --test-dir "$dir" -j"$jobs" \
      >"$dir/stress-round.log" 2>&1 || status=$?
    count=$(grep -oE 'tests passed, [0-9]+ tests failed out of [0-9]+' "$dir/stress-round.log" |
      grep -oE '[0-9]+$' || echo 0)
    test_runs=$((test_runs + count))
    seconds=$(($(date +%s) - round_started))
    if [ "$status" -eq 0 ]; then
      passed=$((passed + 1))
      echo "round $round, $build: $count tests passed ($seconds s)"
      continue
    fi
    failed=$((failed + 1))
    echo "round $round, $build: FAILED ($seconds s)"
    if [ ! -s "$dir/Testing/Temporary/LastTestsFailed.log" ]; then
      tail -40 "$dir/stress-round.log"
      failures+=("round $round, $build: ctest failed (exit status $status)")
      continue
    fi
    while IFS=: read -r _ name; do
      test_failures=$((test_failures + 1))
      failures+=("round $round, $build: $name")
      echo "---- round $round, $build: $name ----"
      test_output "$dir" "$name"
    done <"$dir/Testing/Temporary/LastTestsFailed.log"
  done
done
stop_load

took=$(($(date +%s) - started))
echo "== $((took / 60)) min $((took % 60)) s, $test_runs tests run, $test_failures failed =="
printf '%s\n' "${failures[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
