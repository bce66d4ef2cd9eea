#!/usr/bin/env bash
# Builds and runs the admin shell with the demo shop server. Without a display it starts a
# virtual one (Xvfb with openbox).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# Only what the installed folder holds (the executables, the server keeper, the install helper,
# node, the icons and the demo server): the tests and benchmarks are most of the build.
cmake --preset dev > /dev/null
cmake --build --preset dev -j "$(nproc)" --target qyn-app
shell=build/dev/out/qyn-admin
if [ -n "${DISPLAY:-}" ]; then
  exec "$shell"
fi
exec ./scripts/with-display.sh "$shell"
