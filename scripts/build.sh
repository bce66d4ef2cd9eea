#!/usr/bin/env bash
# Configures and builds the development preset; the output folder is build/dev/out.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"
