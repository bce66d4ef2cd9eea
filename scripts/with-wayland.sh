#!/usr/bin/env bash
# Runs a command under a headless Wayland compositor (sway) with two outputs side by side,
# HEADLESS-1 at 0,0 and HEADLESS-2 at 1280,0, 1280x720 each; the compositor ends with the
# command, whose exit status is the script's. sway refuses to run as root: run as root, the
# script runs the compositor and the command as the unprivileged user qyn-wayland, made on first
# use, which needs no home of its own; run as anyone else, as that user. Either way the command
# sees WAYLAND_DISPLAY, SWAYSOCK and a runtime folder of this run's own, and no X display.
#
# QYN_WAYLAND_WRITABLE names folders the command writes into (its test artifacts): made if need
# be, and given to the user. The user must reach this checkout (the build's programs, the tests):
# a folder above it that the user may not pass through, such as root's home, lets it pass
# (an ACL entry for it alone, removed again at the end).
set -euo pipefail
checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

user=$(id -un)
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  user=qyn-wayland
  if ! id "$user" > /dev/null 2>&1; then
    useradd --system --user-group --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin "$user"
  fi
  as_user=(runuser -u "$user" --)
fi

sway=""
runtime_dir=""
# Folders given passage for the user, taken back at the end.
passages=()
cleanup() {
  if [ -n "$sway" ]; then
    kill "$sway" 2> /dev/null || true
    wait "$sway" 2> /dev/null || true
  fi
  [ -z "$runtime_dir" ] || rm -rf "$runtime_dir"
  for folder in "${passages[@]}"; do
    setfacl -x "u:$user" "$folder" || true
  done
}
trap cleanup EXIT

if [ ${#as_user[@]} -gt 0 ]; then
  # From the root down: a folder can be passed only once the one above it can.
  IFS=/ read -r -a parts <<< "${checkout#/}"
  folder=""
  for part in "${parts[@]}"; do
    folder=$folder/$part
    if ! "${as_user[@]}" test -x "$folder"; then
      setfacl -m "u:$user:x" "$folder"
      passages+=("$folder")
    fi
  done
  if ! "${as_user[@]}" test -r "$checkout/scripts/with-wayland.sh"; then
    echo "with-wayland: $user cannot read $checkout; make it readable for others" >&2
    exit 1
  fi
fi

runtime_dir=$(mktemp -d)
chmod 700 "$runtime_dir"
for folder in ${QYN_WAYLAND_WRITABLE:-}; do
  mkdir -p "$folder"
  [ ${#as_user[@]} -eq 0 ] || chown "$user:" "$folder"
done
[ ${#as_user[@]} -eq 0 ] || chown "$user:" "$runtime_dir"

cat > "$runtime_dir/sway.config" <<CONFIG
xwayland disable
output HEADLESS-1 resolution 1280x720 position 0 0
output HEADLESS-2 resolution 1280x720 position 1280 0
# A launcher's activation token lets a window take the focus; without one it only asks.
focus_on_window_activation focus
CONFIG

# The compositor's own environment: nothing of the caller's display or session.
sway_env=(env -i PATH="$PATH" HOME="$runtime_dir" XDG_RUNTIME_DIR="$runtime_dir"
  WLR_BACKENDS=headless WLR_HEADLESS_OUTPUTS=2 WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman)

"${as_user[@]}" "${sway_env[@]}" sway --config "$runtime_dir/sway.config" \
  > "$runtime_dir/sway.log" 2>&1 &
sway=$!

# sway is ready once its IPC socket answers with both outputs.
ready=""
for _ in $(seq 200); do
  if ! kill -0 "$sway" 2> /dev/null; then
    break
  fi
  socket=$(find "$runtime_dir" -maxdepth 1 -name 'sway-ipc.*.sock' -print -quit)
  if [ -n "$socket" ] && [ -S "$runtime_dir/wayland-1" ] &&
    "${as_user[@]}" env SWAYSOCK="$socket" swaymsg -t get_outputs 2> /dev/null |
    grep -q HEADLESS-2; then
    ready=yes
    break
  fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "with-wayland: sway did not start:" >&2
  cat "$runtime_dir/sway.log" >&2
  exit 1
fi
echo "with-wayland: sway on wayland-1 as $user" >&2

status=0
"${as_user[@]}" env -u DISPLAY XDG_RUNTIME_DIR="$runtime_dir" WAYLAND_DISPLAY=wayland-1 \
  SWAYSOCK="$socket" GDK_BACKEND=wayland "$@" || status=$?
kill -0 "$sway" 2> /dev/null || echo "with-wayland: sway ended during the command" >&2
exit "$status"
