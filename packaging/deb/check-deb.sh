#!/usr/bin/env bash
# Checks a Debian package as a release requires: lintian finds no error, and its desktop
# entries and AppStream metainfo are valid.
#
#   check-deb.sh PACKAGE
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 PACKAGE" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

dpkg-deb -x "$1" "$work"
lintian --fail-on error "$1"
desktop-file-validate "$work"/usr/share/applications/*.desktop
appstreamcli validate --no-net "$work"/usr/share/metainfo/*.metainfo.xml
