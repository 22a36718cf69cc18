# SPDX-License-Identifier: MIT
# shellcheck shell=bash disable=SC2034  # the variables set here are read by the scripts that source it
# Shared by the measuring scripts (source it): starting a tessra-virtcam daemon on a private
# bus and ending it, and reading its CPU time and memory from /proc.
#
#   virtcam_start DAEMON WORK [OPTION...]
#       starts DAEMON --private-bus --address-file WORK/address --pid-file WORK/pid OPTION...
#       (stdout in WORK/out, stderr in WORK/errors), pinned with taskset to VIRTCAM_CPUS when
#       that is set, and returns once it serves (its address file is written once everything
#       it was asked for serves, the live view included); sets virtcam_pid and
#       virtcam_address. When it does not start, prints its errors and exits 1.
#   virtcam_stop    SIGTERM to the daemon started last and waits for it (recordings and the
#                   report are finished then); its exit status in virtcam_status
#   virtcam_cpu     its user + system time so far, in clock ticks (getconf CLK_TCK a second)
#   virtcam_rss     its resident memory now, in kB
#   virtcam_hwm     the peak of its resident memory, in kB
#   virtcam_live_url WORK   the live view's address (http://127.0.0.1:PORT/), with --http
virtcam_pid=""
virtcam_address=""
virtcam_status=0

virtcam_start() { # daemon work [option...]
  local daemon=$1 work=$2
  shift 2
  local pin=()
  [ -z "${VIRTCAM_CPUS:-}" ] || pin=(taskset -c "$VIRTCAM_CPUS")
  rm -f "$work/address" "$work/pid"
  "${pin[@]}" "$daemon" --private-bus --address-file "$work/address" --pid-file "$work/pid" \
    "$@" >"$work/out" 2>"$work/errors" &
  virtcam_pid=$!
  local _
  for _ in $(seq 400); do
    [ -s "$work/address" ] && break
    kill -0 "$virtcam_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -s "$work/address" ]; then
    echo "the camera did not start ($daemon):" >&2
    cat "$work/errors" >&2
    kill "$virtcam_pid" 2>/dev/null || true
    wait "$virtcam_pid" 2>/dev/null || true
    virtcam_pid=""
    exit 1
  fi
  virtcam_address=$(cat "$work/address")
}

virtcam_stop() {
  [ -n "$virtcam_pid" ] || return 0
  kill -TERM "$virtcam_pid" 2>/dev/null || true
  virtcam_status=0
  wait "$virtcam_pid" 2>/dev/null || virtcam_status=$?
  virtcam_pid=""
}

virtcam_cpu() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$virtcam_pid/stat"; }
virtcam_rss() { awk '/^VmRSS/ { print $2 }' "/proc/$virtcam_pid/status"; }
virtcam_hwm() { awk '/^VmHWM/ { print $2 }' "/proc/$virtcam_pid/status"; }
virtcam_live_url() { sed -n 's/^tessra-virtcam: live view on //p' "$1/errors"; }
