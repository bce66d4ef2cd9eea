#!/usr/bin/env bash
# Runs a command on a private Xvfb display with openbox; the display ends with the command.
set -euo pipefail
exec 3>&- 2>/dev/null || true
display_fd=$(mktemp)
Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp >"$display_fd" 2>/dev/null &
xvfb=$!
trap 'kill $openbox $xvfb 2>/dev/null || true; rm -f "$display_fd"' EXIT
for _ in $(seq 100); do [ -s "$display_fd" ] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$display_fd")"
openbox >/dev/null 2>&1 &
openbox=$!
echo "display $DISPLAY" >&2
"$@"
