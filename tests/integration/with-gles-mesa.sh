#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a test program against the Mesa that scripts/gles-mesa.sh unpacked, whose software
# driver imports dma-bufs, instead of the machine's own:
#   with-gles-mesa.sh LIBRARY_FOLDER PROGRAM [ARGUMENT...]
set -euo pipefail
libdir=$1
shift
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export EGL_PLATFORM=surfaceless
# Under ASan: the slow unwinder, run at every allocation, takes the lock that LLVM's JIT holds
# while it registers the code it made, and the two wait for each other. The fast one does not.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=1"
exec "$@"
