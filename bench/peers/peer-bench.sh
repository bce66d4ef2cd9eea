#!/usr/bin/env bash
# The admin shell's supervision beside PM2 and cat: restart latency, output-log throughput,
# idle CPU and memory; and its frame beside PM2 with Chromium in app mode. See README.md beside
# this script.
#
#   bench/peers/peer-bench.sh [--quick] [--build-dir build/dev]
#                             [--only restart|throughput|idle|frame]
#
# Builds the shell and the children, installs PM2 7 into the build folder (not globally), gives
# PM2 a home of its own that is removed afterwards with its daemon ended, and runs the rounds
# in a private network namespace under a virtual display and a session bus. The table and one
# JSON line go to standard output, progress to standard error, every sample to
# <build>/bench/peers/last-run.json.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=$repo/build/dev
bench_args=()
while (($#)); do
  case $1 in
    --build-dir) build_dir=$(realpath "$2"); shift 2 ;;
    *) bench_args+=("$1"); shift ;;
  esac
done
peer_dir=$build_dir/bench/peers

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  echo "peer-bench: $build_dir is not configured; run: cmake --preset dev" >&2
  exit 1
fi
cmake --build "$build_dir" --target qyn-peer-bench >&2

pm2_prefix=$peer_dir/pm2
pm2=$pm2_prefix/node_modules/.bin/pm2
pm2_package=$pm2_prefix/node_modules/pm2/package.json
# Read from the package: almost every pm2 command, --version too, starts a daemon.
pm2_version() { node -p "require(process.argv[1]).version" "$pm2_package" 2>/dev/null || true; }
if [ "$(pm2_version | cut -d. -f1)" != 7 ]; then
  echo "peer-bench: installing PM2 7 into $pm2_prefix" >&2
  if ! npm install --prefix "$pm2_prefix" --no-audit --no-fund --loglevel=error pm2@7 >&2; then
    echo "peer-bench: could not install PM2 from the npm registry; no figures" >&2
    exit 1
  fi
fi

# PM2 keeps its daemon, sockets and logs in PM2_HOME; a private one leaves any other PM2 alone.
export PM2_HOME
PM2_HOME=$(mktemp -d /tmp/qyn-peer-bench-pm2.XXXXXX)
export PM2_DISABLE_VERSION_CHECK=true
finish() {
  # Only a daemon that is there: without one, "pm2 kill" would start one to end it.
  if [ -s "$PM2_HOME/pm2.pid" ]; then "$pm2" kill >/dev/null 2>&1 || true; fi
  rm -rf "$PM2_HOME"
}
trap finish EXIT

run=(python3 "$repo/bench/peers/peer_bench.py" --build-dir "$build_dir" --pm2 "$pm2"
     --pm2-version "$(pm2_version)"
     --samples "$peer_dir/last-run.json" --results-fd 9 "${bench_args[@]}")
# Under a session bus, as a desktop session has one: without it GLib would start a bus from
# inside the shell. Its services may write to standard output, so the results take fd 9.
run=("$repo/scripts/with-display.sh" dbus-run-session -- "${run[@]}")
if unshare -n true 2>/dev/null; then
  # A private network namespace: port 4200 of a test running beside the bench is not ours.
  unshare -n bash -c 'ip link set lo up && exec "$@"' bash "${run[@]}" --network-namespace private 9>&1 1>&2
else
  echo "peer-bench: cannot make a network namespace; running in the machine's own" >&2
  "${run[@]}" --network-namespace shared 9>&1 1>&2
fi
