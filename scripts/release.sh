#!/usr/bin/env bash
# Builds a release and everything that ships it, from a clean build folder:
#
#   scripts/release.sh [--local-test] VERSION SECRET_KEY_FILE OUT_DIR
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
# says where OUT_DIR/shop will be served from, an https address (the README's Release section
# tells how); QYN_RELEASE_NOTES, when set, becomes the answer's notes.
#
# --local-test makes a release for trying updates on this machine: it may look for them over
# plain http on the loopback address, by default at http://127.0.0.1:8747. Such a release must
# never ship: anyone between a shop and its update site could answer its update checks.
set -euo pipefail

usage="usage: $0 [--local-test] VERSION SECRET_KEY_FILE OUT_DIR"
local_test=false
if [ "${1:-}" = --local-test ]; then
  local_test=true
  shift
fi
if [ $# -ne 3 ]; then
  echo "$usage" >&2
  exit 2
fi
version=$1
secret_key=$(realpath "$2")
out=$3
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The shell itself asks over https only, or over http on the loopback address: the build would
# otherwise trust an address it then refuses to ask.
if $local_test; then
  base_url=${QYN_UPDATE_BASE_URL:-http://127.0.0.1:8747}
else
  base_url=${QYN_UPDATE_BASE_URL:-}
fi
case $base_url in
  https://?*) ;;
  http://?*)
    if ! $local_test; then
      echo "release: $base_url is plain http: a release looks for updates over https." >&2
      echo "release: to try updates on this machine only, add --local-test." >&2
      exit 2
    fi
    # The host: what stands between "http://" and the port or the path.
    host=${base_url#http://}
    host=${host%%/*}
    case $host in
      \[*) host=${host%%]*}] ;;
      *) host=${host%%:*} ;;
    esac
    case $host in
      127.0.0.1 | localhost | '[::1]') ;;
      *)
        echo "release: --local-test looks for updates over http on the loopback address only," \
          "not at $host" >&2
        exit 2
        ;;
    esac
    ;;
  '')
    echo "release: QYN_UPDATE_BASE_URL is not set: name the https address the update site will" \
      "be served from (or add --local-test to try updates on this machine)" >&2
    exit 2
    ;;
  *)
    echo "release: QYN_UPDATE_BASE_URL must be an https address, not $base_url" >&2
    exit 2
    ;;
esac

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
