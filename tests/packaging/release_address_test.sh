#!/usr/bin/env bash
# The update address a release is built with, as scripts/release.sh checks it before anything
# is built: https, or plain http on the loopback address only with --local-test. The shell asks
# nothing else, so a release built for any other address could never update again; a plain http
# address elsewhere would let anyone between a shop and its update site answer its checks.
#
# Every case runs release.sh with a secret key file that is not there: an address that passes
# the check ends at the key, before the build.
#
#   release_address_test.sh SOURCE_FOLDER
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAILED: $1" >&2
  failures=$((failures + 1))
}

# release_with ADDRESS [--local-test]: runs release.sh; its status in $status, what it printed
# in $output. An empty ADDRESS leaves QYN_UPDATE_BASE_URL unset.
release_with() {
  local address=$1
  shift
  local environment=(env -u QYN_UPDATE_BASE_URL)
  [ -z "$address" ] || environment+=("QYN_UPDATE_BASE_URL=$address")
  status=0
  output=$("${environment[@]}" "$source/scripts/release.sh" "$@" 2.1.0 "$work/no-such.key" \
    "$work/out" 2>&1) || status=$?
}

# refused ADDRESS SWITCH REASON: release.sh stops at the address, saying REASON, and makes nothing.
refused() {
  release_with "$1" ${2:+"$2"}
  local case="\"$1\" ${2:-without a switch}"
  [ "$status" -eq 2 ] || fail "$case: status $status instead of 2: $output"
  [[ $output == *"$3"* ]] || fail "$case: does not say \"$3\": $output"
  [ ! -e "$work/out" ] || fail "$case: made $work/out"
}

# accepted ADDRESS SWITCH: the address passes; release.sh goes on to the secret key.
accepted() {
  release_with "$1" ${2:+"$2"}
  local case="\"$1\" ${2:-without a switch}"
  if [ "$status" -ne 1 ] || [[ $output != "release: cannot read $work/no-such.key" ]]; then
    fail "$case: was not taken (status $status): $output"
  fi
}

refused http://updates.example.com "" "is plain http: a release looks for updates over https"
refused http://127.0.0.1:8747 "" "to try updates on this machine only, add --local-test"
refused "" "" "QYN_UPDATE_BASE_URL is not set"
refused ftp://updates.example.com "" "must be an https address"
refused https:// "" "must be an https address"
refused updates.example.com "" "must be an https address"
refused http://10.0.0.1:8747 --local-test "on the loopback address only, not at 10.0.0.1"
refused http://127.0.0.1.example.com --local-test "on the loopback address only"
refused http://localhost.example.com/ --local-test "on the loopback address only"
refused http://127.0.0.1@updates.example.com --local-test "on the loopback address only"
refused "http://[::2]:8747" --local-test "on the loopback address only"

accepted https://updates.example.com ""
accepted https://updates.example.com/qyn/ ""
accepted "" --local-test
accepted http://127.0.0.1:9000/site --local-test
accepted http://localhost:8747 --local-test
accepted "http://[::1]:8747" --local-test
accepted https://updates.example.com --local-test

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "release.sh takes https addresses, and plain http on this machine with --local-test only"
