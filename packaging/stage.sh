#!/usr/bin/env bash
# Lays out a build's installed folder, stripped: what the package and the installer ship.
#
#   stage.sh BUILD_FOLDER APP_FOLDER
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_FOLDER APP_FOLDER" >&2
  exit 2
fi
build=$1
app=$2

rm -rf "$app"
cmake --install "$build" --prefix "$app" > /dev/null
# Debug data is for the build machine; node is a copy of the system's, stripped alike.
for program in "$app"/qyn-admin "$app"/qyn-client "$app"/qyn-tv "$app"/qyn-server-keeper \
  "$app"/qyn-install-helper "$app"/node; do
  strip --strip-unneeded --remove-section=.comment "$program"
done
