#!/usr/bin/env bash
# Makes the per-user installer, which is also the update package: a POSIX shell script
# followed by the application folder and its desktop entries as a compressed tar archive.
#
#   make-installer.sh APP_FOLDER VERSION OUTPUT [xz|gzip]
#
# APP_FOLDER has the installed layout (packaging/stage.sh makes one). xz, the default, makes
# the smaller download; gzip is much quicker to make, which the tests use.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
packaging=$(dirname "$here")
# shellcheck source=../arguments.sh
source "$packaging/arguments.sh"

[ -x "$app/qyn-admin" ] || [ -x "$app/qyn-client" ] || [ -x "$app/qyn-tv" ] || {
  echo "make-installer: $app holds no QYN executable" >&2
  exit 1
}
# The installer swaps the installed folder with the helper the payload brings.
[ -x "$app/qyn-install-helper" ] || {
  echo "make-installer: $app holds no qyn-install-helper" >&2
  exit 1
}
case $compression in
  xz) compress=(xz -T0 -6 -c) ;;
  gzip) compress=(gzip -6 -n -c) ;;
  *) echo "make-installer: unknown compression $compression" >&2; exit 2 ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The archive holds app/ (the application folder as it is installed), desktop/ (the entry
# templates) and systemd/ (the user units' templates); links stand for them so that nothing
# large is copied.
mkdir "$work/tree"
ln -s "$app" "$work/tree/app"
ln -s "$packaging/desktop" "$work/tree/desktop"
ln -s "$packaging/systemd" "$work/tree/systemd"
tar -C "$work/tree" --dereference --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@${SOURCE_DATE_EPOCH:-$(date +%s)}" \
    -c app desktop systemd | "${compress[@]}" > "$work/payload"
payload_size=$(stat -c %s "$work/payload")
payload_sha256=$(sha256sum "$work/payload" | cut -d ' ' -f 1)

# The payload starts right after the script; its offset is written padded to a fixed width so
# that writing it does not move it.
header() {
  cat <<HEADER
#!/bin/sh
# QYN $version for Linux x86_64: the per-user installer and update package.
# Run it with sh; "sh $(basename "$output") --help" tells how.
qyn_version='$version'
payload_offset=$(printf '%-12s' "$1")
payload_size=$payload_size
payload_sha256=$payload_sha256
payload_compression=$compression

HEADER
  cat "$packaging/installed-folder.sh"
  echo
  cat "$here/installer.sh"
}
offset=$(header 0 | wc -c)
header "$offset" > "$work/installer"
[ "$(stat -c %s "$work/installer")" -eq "$offset" ] || {
  echo "make-installer: the script's length moved" >&2
  exit 1
}
cat "$work/payload" >> "$work/installer"
chmod 755 "$work/installer"
mv "$work/installer" "$output"
