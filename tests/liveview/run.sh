#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The live view in headless Chromium (liveview.mjs), run by CTest:
#   run.sh VIRTCAM CLOCK OUTPUT_DIR
# Exits 77 (CTest's skip) when Chromium, Node.js or playwright-core is not installed, unless
# TESSRA_LIVEVIEW_REQUIRED=1 asks for a failure instead; scripts/liveview-test.sh installs all
# three and runs this test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "SKIPPED: $* (bash scripts/liveview-test.sh installs it and runs this test)"
  if [ "${TESSRA_LIVEVIEW_REQUIRED:-0}" = 1 ]; then exit 1; fi
  exit 77
}

chromium=$(command -v chromium || command -v chromium-browser || true)
[ -n "$chromium" ] || skip "the live view test needs Chromium (Debian's chromium), not installed"
command -v node >/dev/null || skip "the live view test needs Node.js, not installed"
[ -f "$here/node_modules/playwright-core/package.json" ] ||
  skip "the live view test needs playwright-core in tests/liveview/node_modules (npm ci there)"

export CHROMIUM="$chromium"
exec node "$here/liveview.mjs" "$@"
