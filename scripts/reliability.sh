#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The reliability runs of docs/reliability.md: the fault tests (tests/reliability/) and the soak,
# in a plain build and under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer;
# the soak and the fault tests under valgrind memcheck; both under ThreadSanitizer.
#
#   scripts/reliability.sh [--quick]
#
#                          full      --quick (CI)
#   soak, plain build      10,000    1,000 redraws
#   soak, ASan/LSan        10,000    1,000
#   soak, valgrind          1,000      200
#   soak, TSan              2,000      300
#   fault tests            every build; the two 25-second timeout tests in the plain build only
#                          with --quick, and no fault tests under valgrind
#   virtual camera soak    300 s     60 s (scripts/virtcam-soak.sh, plain build): the
#                          daemon's RSS under 30 redraws a second on four streams
#
# Build folders: RELIABILITY_RELEASE_DIR, RELIABILITY_ASAN_DIR and RELIABILITY_TSAN_DIR (default
# build/reliability-release, -asan and -tsan). Exits non-zero when any run fails; the figures
# of every soak are printed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
esac

release_dir=${RELIABILITY_RELEASE_DIR:-$root/build/reliability-release}
asan_dir=${RELIABILITY_ASAN_DIR:-$root/build/reliability-asan}
tsan_dir=${RELIABILITY_TSAN_DIR:-$root/build/reliability-tsan}

if [ $quick -eq 1 ]; then
  soak_plain=1000 soak_asan=1000 soak_valgrind=200 soak_tsan=300 virtcam_soak_s=60
else
  soak_plain=10000 soak_asan=10000 soak_valgrind=1000 soak_tsan=2000 virtcam_soak_s=300
fi

"$root/scripts/install-deps.sh"
if ! command -v valgrind >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get -o DPkg::Lock::Timeout=600 update -qq
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends valgrind
fi

# Criticals of GLib abort the test that causes them.
export G_DEBUG=fatal-criticals
export EGL_PLATFORM=surfaceless

faults='^([A-Za-z]+/)?(DaemonRestart|OverlayServiceAlone|NeverAnswered|CommandFaults|(Device)?DbusFaults|Bursts)\.'
faults_fast='^(DaemonRestart|OverlayServiceAlone|CommandFaults|(Device)?DbusFaults|Bursts)\.'
targets=(reliability_tests soak_tests tessra-virtcam)

results=()
figures=()
failed=0
record() { # name status
  if [ "$2" -eq 0 ]; then results+=("ok      $1"); else results+=("FAILED  $1"); failed=1; fi
}

build() { # dir cmake-options...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DTESSRA_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
}

run_faults() { # name dir regex
  local status=0
  ctest --test-dir "$2" -R "$3" -j"$jobs" --output-on-failure || status=$?
  record "$1" "$status"
}

run_soak() { # name redraws command...
  local name=$1 redraws=$2 log status=0
  shift 2
  log=$(mktemp)
  TESSRA_SOAK_REDRAWS=$redraws "$@" >"$log" 2>&1 || status=$?
  grep -E '^soak: |Failure|ERROR SUMMARY|definitely lost|indirectly lost|ThreadSanitizer|ERROR: ' \
    "$log" | head -40 || true
  [ $status -eq 0 ] || tail -60 "$log"
  figures+=("$name: $(grep '^soak: redraws=' "$log" | tail -1 || true)")
  rm -f "$log"
  record "$name" "$status"
}

# The timeout tests wait 25 seconds each; --quick runs them in the plain build only.
faults_sanitized=$faults
[ $quick -eq 0 ] || faults_sanitized=$faults_fast
started=$(date +%s)

echo "== plain build =="
build "$release_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_faults "fault tests, plain" "$release_dir" "$faults"
run_soak "soak, plain" "$soak_plain" "$release_dir/tests/reliability/soak_tests"
status=0
VIRTCAM_SOAK_BUILD=$release_dir VIRTCAM_SOAK_JOBS=$jobs \
  "$root/scripts/virtcam-soak.sh" "$virtcam_soak_s" >"$release_dir/virtcam-soak.out" 2>&1 ||
  status=$?
cat "$release_dir/virtcam-soak.out"
figures+=("virtual camera soak, $virtcam_soak_s s: $(grep '^virtcam soak: rss_' \
  "$release_dir/virtcam-soak.out" || true)")
record "virtual camera soak" "$status"

echo "== AddressSanitizer, UndefinedBehaviorSanitizer, LeakSanitizer =="
build "$asan_dir" -DCMAKE_BUILD_TYPE=Debug -DTESSRA_SANITIZE=ON
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_faults "fault tests, ASan" "$asan_dir" "$faults_sanitized"
# The soak loads no EGL driver, so the fast unwinder is enough for its stacks; it makes 10,000
# redraws take minutes rather than most of an hour.
ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=1" \
  run_soak "soak, ASan" "$soak_asan" "$asan_dir/tests/reliability/soak_tests"
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS

echo "== valgrind memcheck =="
# shellcheck disable=SC2054 # the commas are inside one option
valgrind=(valgrind --leak-check=full --errors-for-leak-kinds=definite,indirect --error-exitcode=1
          --suppressions="$root/tests/reliability/valgrind.supp" --num-callers=40)
# GLib's slice allocator keeps freed blocks for reuse; valgrind is to see every free.
export G_SLICE=always-malloc
run_soak "soak, valgrind" "$soak_valgrind" "${valgrind[@]}" \
  "$release_dir/tests/reliability/soak_tests"
if [ $quick -eq 0 ]; then
  status=0
  "${valgrind[@]}" "$release_dir/tests/reliability/reliability_tests" \
    --gtest_filter='DaemonRestart.*:CommandFaults.*' >"$release_dir/valgrind-faults.log" 2>&1 ||
    status=$?
  grep -E 'ERROR SUMMARY|definitely lost|indirectly lost|^\[  (FAILED|PASSED)' \
    "$release_dir/valgrind-faults.log" || true
  record "fault tests, valgrind" "$status"
fi
unset G_SLICE

echo "== ThreadSanitizer =="
build "$tsan_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSRA_TSAN=ON
export TSAN_OPTIONS="halt_on_error=1:suppressions=$root/tests/reliability/tsan.supp"
run_faults "fault tests, TSan" "$tsan_dir" "$faults_sanitized"
run_soak "soak, TSan" "$soak_tsan" "$tsan_dir/tests/reliability/soak_tests"
unset TSAN_OPTIONS

echo "== reliability: $(($(date +%s) - started)) s =="
printf '%s\n' "${results[@]}"
printf '%s\n' "${figures[@]}"
exit $failed
