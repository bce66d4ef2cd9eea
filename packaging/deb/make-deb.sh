#!/usr/bin/env bash
# Makes the Debian package: the application folder in /opt/qyn, a desktop entry and a systemd
# user unit per role, the icons in the hicolor theme, the AppStream metainfo, and dependencies
# computed from the programs' libraries.
#
#   make-deb.sh APP_FOLDER VERSION OUTPUT [xz|gzip]
#
# APP_FOLDER has the installed layout, stripped (packaging/stage.sh makes one). Needs
# dpkg-dev (dpkg-shlibdeps) and nothing run as root.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
packaging=$(dirname "$here")
# shellcheck source=../arguments.sh
source "$packaging/arguments.sh"
# shellcheck source=../installed-folder.sh
. "$packaging/installed-folder.sh"

installed=/opt/qyn

# A pre-release sorts before its release for dpkg only behind a tilde: 2.1.0-rc.1 becomes
# 2.1.0~rc.1. Any other hyphen would start a Debian revision: it becomes a dot.
deb_version() {
  local base=${1%%+*} build=""
  [[ $1 == *+* ]] && build=+${1#*+}
  if [[ $base == *-* ]]; then
    local prerelease=${base#*-}
    base=${base%%-*}~${prerelease//-/.}
  fi
  printf '%s\n' "$base${build//-/.}"
}
deb_version=$(deb_version "$version")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The package's tree where dpkg-shlibdeps looks for it: debian/<package> of a source folder.
root=$work/source/debian/qyn

install -d "$root$installed"
cp -a "$app/." "$root$installed/"
: > "$root$installed/$package_manager_marker"
printf '%s\n' "$version" > "$root$installed/$installed_version_file"
write_desktop_entries "$packaging/desktop" "$root$installed" "$root/usr/share/applications" "$installed"
install_icons "$root$installed/icons" "$root/usr/share/icons/hicolor"
write_user_units "$packaging/systemd" "$root$installed" "$root/usr/lib/systemd/user" "$installed"
install -d "$root/usr/share/metainfo" "$root/usr/share/doc/qyn" "$root/usr/share/lintian/overrides"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -u +%F)/" "$here/app.qyn.admin.metainfo.xml.in" \
  > "$root/usr/share/metainfo/app.qyn.admin.metainfo.xml"
sed "s/@YEAR@/$(date -u +%Y)/" "$here/copyright.in" > "$root/usr/share/doc/qyn/copyright"
install -m 644 "$here/lintian-overrides" "$root/usr/share/lintian/overrides/qyn"
printf 'qyn (%s) stable; urgency=medium\n\n  * QYN %s.\n\n -- %s  %s\n' \
  "$deb_version" "$version" "$(sed -n 's/^Maintainer: //p' "$here/control.in")" \
  "$(date -u -R)" | gzip -9n > "$root/usr/share/doc/qyn/changelog.gz"

# Only the programs are executable; whatever the build folder's umask made of the rest.
find "$root" -type d -exec chmod 755 {} +
find "$root" -type f -exec chmod 644 {} +
for role in $qyn_roles; do
  [ -f "$root$installed/qyn-$role" ] && chmod 755 "$root$installed/qyn-$role"
done
chmod 755 "$root$installed/node" "$root$installed/qyn-server-keeper" \
  "$root$installed/qyn-install-helper"

# dpkg-shlibdeps reads the package's name from a debian/control of its own and finds the
# package's tree by its DEBIAN folder. Node is linked against a few libraries it does not use:
# not worth a warning here.
install -d "$root/DEBIAN"
printf 'Source: qyn\n\nPackage: qyn\nArchitecture: amd64\n' > "$work/source/debian/control"
programs=()
for program in "$root$installed"/qyn-* "$root$installed/node"; do
  [ -x "$program" ] && programs+=("-edebian/qyn${program#"$root"}")
done
shlibs=$(cd "$work/source" && dpkg-shlibdeps -O "${programs[@]}" 2> >(grep -v 'useless dependency' >&2))
depends=${shlibs#shlibs:Depends=}
# The updater opens libcurl and libsodium only when the user checks for updates, so the
# programs do not name them for dpkg-shlibdeps; CURLOPT_PROTOCOLS_STR came with 7.85.0.
depends="$depends, libcurl4 (>= 7.85.0), libsodium23"

(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) > "$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/md5sums"
installed_size=$(du -sk --exclude=DEBIAN "$root" | cut -f 1)
sed -e "s/@DEB_VERSION@/$deb_version/" -e "s/@INSTALLED_SIZE@/$installed_size/" \
  -e "s/@DEPENDS@/$depends/" "$here/control.in" > "$root/DEBIAN/control"
chmod 644 "$root/DEBIAN/control"

dpkg-deb --root-owner-group -Z"$compression" --build "$root" "$output" > /dev/null
