#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The privacy mask example against reference pictures, as an application's own CI would test
# its overlays: the virtual camera compares each stream's composed frame with a PNG
# (tessra-virtcam --compare), first in the normal look, then, after SIGUSR1, in the set-up look.
#
#   privacy_mask_test.sh VIRTCAM EXAMPLE REFERENCE_DIR OUTPUT_DIR
#
# A failed comparison leaves the difference image in OUTPUT_DIR. With
# TESSRA_UPDATE_REFERENCES=1 the references are written anew instead (--write-reference);
# look at them before committing them. The camera and the example are run by run_example.sh.
set -uo pipefail

virtcam=$1 example=$2 references=$3 output=$4
# Two small streams keep the references small: camera 1 scaled by 1/3, and camera 2 (from
# 1280x720) on a stream that swaps the byte and bit order.
streams=(0 2)
args=(--name privacy_mask --diff-dir "$output"
      --camera-arg --stream --camera-arg 0:1:640x360:h264
      --camera-arg --stream --camera-arg 2:2:640x480:h264:0:0:true)

# Every stream's frame equals its reference in the given look.
look() {
  local stream
  for stream in "${streams[@]}"; do
    args+=(--compare "$stream:$references/privacy_mask-$1-stream$stream.png")
  done
}

args+=(--await "privacy_mask: normal look")
look normal
args+=(--signal USR1 --await "privacy_mask: set-up look")
look set-up
# No run time: it is ended with SIGTERM once both looks were seen.
args+=(--end-with TERM)

# No pixel checks, so no probe ("-").
exec bash "$(dirname "$0")/run_example.sh" "$virtcam" - "$example" "${args[@]}"
