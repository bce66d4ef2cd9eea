#!/usr/bin/env bash
# The Debian package of this build, made and checked as a release makes and checks it, and
# what it must hold: the installed layout in /opt/qyn marked as the package manager's, an
# entry and a systemd user unit per role starting it from there, the icons, the metainfo, a
# Debian version that sorts a pre-release first, and dependencies on the libraries the
# programs load.
#
#   deb_test.sh BUILD_FOLDER SOURCE_FOLDER
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
expect() {
  if ! eval "$2"; then
    echo "FAILED: $1" >&2
    failures=$((failures + 1))
  fi
}

"$source/packaging/stage.sh" "$build" "$work/app"
"$source/packaging/deb/make-deb.sh" "$work/app" 2.1.0-rc.1 "$work/qyn.deb" gzip
"$source/packaging/deb/check-deb.sh" "$work/qyn.deb"

dpkg-deb -x "$work/qyn.deb" "$work/root"
field() { dpkg-deb -f "$work/qyn.deb" "$1"; }
expect "a pre-release sorts before its release" \
  '[ "$(field Version)" = 2.1.0~rc.1 ] && dpkg --compare-versions "$(field Version)" lt 2.1.0'
for library in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libbrotli1 libxss1 "libcurl4 (>= 7.85.0)" libsodium23; do
  expect "depends on $library" '[[ ", $(field Depends), " == *", $library"[,\ ]* ]]'
done
for file in qyn-admin qyn-client qyn-tv qyn-server-keeper node server/dist/src/main.js icons/128x128.png \
            qyn-install-helper .managed-by-package-manager .installed-version; do
  expect "/opt/qyn/$file is there" '[ -f "$work/root/opt/qyn/$file" ]'
done
for folder in ui media; do
  expect "/opt/qyn/$folder is there" '[ -d "$work/root/opt/qyn/$folder" ]'
done
for program in qyn-admin qyn-client qyn-tv qyn-server-keeper qyn-install-helper node; do
  expect "$program is executable" '[ -x "$work/root/opt/qyn/$program" ]'
  expect "$program is stripped" '! readelf -S "$work/root/opt/qyn/$program" | grep -q "\.debug_info"'
done
for role in admin client tv; do
  expect "the $role entry starts /opt/qyn/qyn-$role" \
    'grep -qx "Exec=/opt/qyn/qyn-$role" "$work/root/usr/share/applications/app.qyn.$role.desktop"'
done
units=$work/root/usr/lib/systemd/user
for role in admin client tv; do
  arguments=""
  [ "$role" = tv ] && arguments=" --fullscreen"
  expect "the $role unit starts /opt/qyn/qyn-$role$arguments and again after a crash" \
    'grep -qx "ExecStart=/opt/qyn/qyn-$role$arguments" "$units/qyn-$role.service" &&
     grep -qx "Restart=on-failure" "$units/qyn-$role.service"'
done
# systemd-analyze verify wants each unit's program where the unit names it, which is /opt/qyn
# only once the package is installed: it checks copies that name the unpacked programs. It says
# nothing about a good unit; a warning is a failure here too.
mkdir "$work/verify" "$work/runtime"
chmod 700 "$work/runtime"
for unit in "$units"/*.service; do
  sed "s|^ExecStart=/opt/qyn/|ExecStart=$work/root/opt/qyn/|" "$unit" > "$work/verify/${unit##*/}"
done
verified=$(XDG_RUNTIME_DIR=$work/runtime systemd-analyze --user verify "$work/verify"/*.service 2>&1) ||
  verified="$verified (status $?)"
expect "systemd-analyze verify finds nothing to say about the units" '[ -z "$verified" ] || { echo "$verified" >&2; false; }'
for size in 32x32 128x128 256x256 512x512; do
  expect "a $size icon" '[ -f "$work/root/usr/share/icons/hicolor/$size/apps/qyn.png" ]'
done
expect "the folder records its version" '[ "$(cat "$work/root/opt/qyn/.installed-version")" = 2.1.0-rc.1 ]'
expect "the metainfo names the release" \
  'grep -q "<release version=\"2.1.0-rc.1\"" "$work/root/usr/share/metainfo/app.qyn.admin.metainfo.xml"'

[ "$failures" -eq 0 ]
