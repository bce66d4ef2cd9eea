#!/usr/bin/env bash
# Builds and runs every test: C++ units, real child processes, the page in Chromium and the
# real shell under a virtual display.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
./scripts/build.sh
ctest --preset dev -j 2 "$@"
