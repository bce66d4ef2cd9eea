#!/usr/bin/env bash
# Builds a release and everything that ships it, from a clean build folder:
#
#   scripts/release.sh VERSION SECRET_KEY_FILE OUT_DIR
#
# OUT_DIR receives
#   qyn_VERSION_amd64.deb                                         for machines managed by IT
#   shop/admin/linux/x86_64/qyn_VERSION_linux-x86_64.run          the per-user installer,
#                                                                 also the update package
#   shop/admin/linux/x86_64/qyn_VERSION_linux-x86_64.run.minisig  its signature
#   shop/admin/linux/x86_64/update.json                           the update answer
# and the package is checked with lintian, desktop-file-validate and appstreamcli: any error
# fails the release.
#
# The build trusts the minisign public key of SECRET_KEY_FILE for updates. QYN_UPDATE_BASE_URL
# says where OUT_DIR/shop will be served from (the README's Release section tells how);
# QYN_RELEASE_NOTES, when set, becomes the answer's notes.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 VERSION SECRET_KEY_FILE OUT_DIR" >&2
  exit 2
fi
version=$1
secret_key=$(realpath "$2")
out=$3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
base_url=${QYN_UPDATE_BASE_URL:-http://127.0.0.1:8747}
if [ -z "${QYN_UPDATE_BASE_URL:-}" ]; then
  echo "release: QYN_UPDATE_BASE_URL is not set: this release looks for updates at $base_url" >&2
fi

cmake "-DQYN_VERSION=$version" -P "$root/cmake/QynVersion.cmake"
[ -r "$secret_key" ] || { echo "release: cannot read $secret_key" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The public key of the secret key (minisign asks for the key's password, if it has one),
# packaged as the shell expects it: the key file in base64.
minisign -R -s "$secret_key" -p "$work/update.pub" > /dev/null
public_key=$(base64 -w 0 "$work/update.pub")

# An optimised build with Debian's hardening flags; its debug data is stripped when staged.
build="$root/build/release"
rm -rf "$build"
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"  # CMake reads no CPPFLAGS
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  "-DQYN_VERSION=$version" "-DQYN_UPDATE_PUBLIC_KEY=$public_key" \
  "-DQYN_UPDATE_ENDPOINT=$("$root/packaging/update-site.sh" endpoint "$base_url")" \
  -DQYN_BUILD_TESTS=OFF -DQYN_BUILD_BENCH=OFF > /dev/null
cmake --build "$build" -j "$(nproc)"
"$root/packaging/stage.sh" "$build" "$work/app"

deb="$out/qyn_${version}_amd64.deb"
installer="$work/qyn_${version}_linux-x86_64.run"
"$root/packaging/deb/make-deb.sh" "$work/app" "$version" "$deb"
"$root/packaging/installer/make-installer.sh" "$work/app" "$version" "$installer"
"$root/packaging/update-site.sh" publish "$installer" "$version" "$secret_key" "$base_url" "$out"

"$root/packaging/deb/check-deb.sh" "$deb"

echo "release: QYN $version is in $out"
