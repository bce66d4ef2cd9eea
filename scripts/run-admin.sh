#!/usr/bin/env bash
# Builds and runs the admin shell with the demo shop server. Without a display it starts a
# virtual one (Xvfb with openbox).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
./scripts/build.sh
shell=build/dev/out/qyn-admin
if [ -n "${DISPLAY:-}" ]; then
  exec "$shell"
fi
exec ./scripts/with-display.sh "$shell"
