#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets (fuzz/) with clang in build/fuzz and runs each of them for
# SECONDS (default 30) on a fresh copy of its corpus. Exits non-zero when a target finds
# something: a crash, a leak, undefined behaviour, a GLib critical or a broken expectation.
# The input that did it is kept in build/fuzz/findings/, the target's log in build/fuzz/logs/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 600 requests
#
# FUZZ_JOBS=N runs N targets at the same time (default 1), each on one core; FUZZ_BUILD_DIR
# builds and runs somewhere else than build/fuzz.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
jobs=${FUZZ_JOBS:-1}
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}

all_targets=(supported_versions default_palette get_buffer usual_reply response_error requests stream_values
             size_for_stream position_text)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

# What building needs: the library's own packages, then clang with its fuzzer runtime.
"$root/scripts/install-deps.sh"
missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTESSRA_FUZZ=ON -DTESSRA_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_all -j"$(nproc)"

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
rm -rf "$build/run" "$build/logs" "$build/findings"
mkdir -p "$build/run" "$build/logs" "$build/findings"

run_target() {
  local name=$1
  local options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
                 -artifact_prefix="$build/findings/$name-")
  case $name in
    supported_versions | default_palette | get_buffer | usual_reply | response_error)
      # One receive of at most 2048 bytes is the whole reply.
      options+=(-dict="$root/fuzz/dict/json.dict" -max_len=2048) ;;
    stream_values)
      options+=(-dict="$root/fuzz/dict/stream_values.dict") ;;
  esac
  cp -r "$root/fuzz/corpus/$name" "$build/run/$name"
  (cd "$build/run" && "$build/fuzz/fuzz_$name" "${options[@]}" "$build/run/$name") \
    >"$build/logs/$name.log" 2>&1
}

# One line per target: executions, speed, coverage and the outcome.
report() {
  local name=$1 status=$2 log="$build/logs/$1.log"
  local runs speed cov
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  if [ "$status" -eq 0 ]; then
    printf '%-20s ok      %12s execs %8s exec/s  %s\n' "$name" "${runs:-?}" "${speed:-?}" "$cov"
  else
    printf '%-20s FINDING %12s execs %8s exec/s  %s (exit %s)\n' "$name" "${runs:-?}" \
      "${speed:-?}" "$cov" "$status"
  fi
}

declare -A status
pending=("${targets[@]}")
while [ ${#pending[@]} -gt 0 ]; do
  batch=("${pending[@]:0:$jobs}")
  pending=("${pending[@]:$jobs}")
  declare -A pids=()
  for name in "${batch[@]}"; do
    run_target "$name" &
    pids[$name]=$!
  done
  for name in "${batch[@]}"; do
    if wait "${pids[$name]}"; then status[$name]=0; else status[$name]=$?; fi
  done
  unset pids
done

echo "== fuzzing, ${seconds}s per target =="
passed=0
failed=0
for name in "${targets[@]}"; do
  report "$name" "${status[$name]}"
  if [ "${status[$name]}" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
for name in "${targets[@]}"; do
  [ "${status[$name]}" -eq 0 ] && continue
  echo "== $name: $(ls "$build/findings" | grep "^$name-" | tr '\n' ' ')=="
  # The report without libFuzzer's and libc's own frames.
  grep -E -A40 'ERROR: |expectation failed|runtime error|CRITICAL' "$build/logs/$name.log" |
    grep -v -E 'fuzzer::|__sanitizer_print|libc_start|in _start|pthread_kill|raise\.c|abort\.c|libc\.so' |
    head -40 || tail -40 "$build/logs/$name.log"
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
