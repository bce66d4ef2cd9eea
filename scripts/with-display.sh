#!/usr/bin/env bash
# Runs a command on a private Xvfb display with the openbox window manager. The display and the
# window manager end with the command; the command's exit status is the script's.
set -euo pipefail

display_file=$(mktemp)
xvfb=""
openbox=""
cleanup() {
  [ -n "$openbox" ] && kill "$openbox" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -f "$display_file"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to the file once it accepts clients.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 200); do
  [ -s "$display_file" ] && break
  kill -0 "$xvfb" 2>/dev/null || { echo "with-display: Xvfb did not start" >&2; exit 1; }
  sleep 0.05
done
[ -s "$display_file" ] || { echo "with-display: Xvfb gave no display number" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$display_file")"

openbox --sm-disable >/dev/null 2>&1 &
openbox=$!
# Windows mapped before the window manager runs would be placed and sized without it.
for _ in $(seq 200); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done
echo "with-display: $DISPLAY" >&2

status=0
"$@" || status=$?
exit "$status"
