#!/usr/bin/env bash
# Runs a command on a private Xvfb display with the openbox window manager. The display and the
# window manager end with the command; the command's exit status is the script's.
set -euo pipefail

display_file=$(mktemp)
# A runtime folder of the command's own: without one, the accessibility bus of a session bus
# started under the command puts its socket in ~/.cache/at-spi, where the bus of another display
# with the same number, on the same machine, takes it over.
runtime_dir=$(mktemp -d)
export XDG_RUNTIME_DIR="$runtime_dir"
xvfb=""
openbox=""
cleanup() {
  # The window manager first, so that it does not see its display vanish under it.
  if [ -n "$openbox" ]; then
    kill "$openbox" 2>/dev/null || true
    wait "$openbox" 2>/dev/null || true
  fi
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -f "$display_file"
  rm -rf "$runtime_dir"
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

# Windows mapped before the window manager runs would be placed and sized without it, and full
# screen, focus and activation need it: without one the command's results mean nothing. On a
# busy machine openbox has been seen to end at once without a word, so it gets three tries.
wm_ready=""
for _ in 1 2 3; do
  openbox --sm-disable >/dev/null &
  openbox=$!
  for _ in $(seq 600); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
      wm_ready=yes
      break
    fi
    kill -0 "$openbox" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$wm_ready" ] && break
  wait "$openbox" 2>/dev/null || true
  echo "with-display: the window manager ended while starting" >&2
done
[ -n "$wm_ready" ] || { echo "with-display: the window manager did not start" >&2; exit 1; }
echo "with-display: $DISPLAY" >&2

status=0
"$@" || status=$?
kill -0 "$openbox" 2>/dev/null || echo "with-display: the window manager ended during the command" >&2
exit "$status"
