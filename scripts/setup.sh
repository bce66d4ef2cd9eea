#!/usr/bin/env bash
# Installs every system and npm package the project needs on a fresh Debian 12 machine.
# Safe to run again: apt and npm skip what is already there.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

packages=(
  build-essential cmake ninja-build pkg-config clang-format git
  # compiled objects shared between checkouts and rebuilds
  ccache
  # clang with its sanitizer runtimes, libFuzzer and the symbolizer: the asan, tsan and fuzz
  # presets
  clang-14 libclang-rt-14-dev llvm-14
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev libxss-dev
  libcurl4-openssl-dev libsodium-dev libbrotli-dev brotli nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth openbox xdotool wmctrl x11-utils x11-xserver-utils imagemagick
  # the Wayland tier: a headless compositor with two outputs, keys typed and outputs captured
  # through its protocols, and the session bus's own tools
  sway wtype grim dbus dbus-bin libwayland-dev wayland-protocols acl
  minisign chromium
  procps psmisc dbus-x11 fonts-dejavu-core iproute2
  at-spi2-core gir1.2-atspi-2.0 python3-gi
  dpkg-dev lintian desktop-file-utils appstream xz-utils python3
  # the windows preset: the os layer cross-compiled with mingw-w64 (the posix thread model,
  # for std::thread) and its tests run under wine
  g++-mingw-w64-x86-64-posix wine wine64
)

# Machines that already carry a Node.js with npm (for example from NodeSource) keep it;
# Debian's npm package would conflict with such an install.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

# On a fresh machine another package manager (unattended-upgrades, a software centre) may hold
# apt's locks for minutes: wait for it rather than fail at once.
lock_wait_seconds=600

# apt-get update takes the package lists' lock without waiting (DPkg::Lock::Timeout is for
# dpkg's lock alone): it is tried again while another package manager holds that lock.
update_package_lists() {
  local deadline=$((SECONDS + lock_wait_seconds)) output
  until output=$("${sudo_cmd[@]}" apt-get update -q 2>&1); do
    if [[ $output != *"Could not get lock"* ]] || ((SECONDS >= deadline)); then
      printf '%s\n' "$output" >&2
      return 1
    fi
    echo "setup: another package manager is using apt; waiting for it..." >&2
    sleep 5
  done
  printf '%s\n' "$output"
}

export DEBIAN_FRONTEND=noninteractive
update_package_lists
"${sudo_cmd[@]}" apt-get -o "DPkg::Lock::Timeout=$lock_wait_seconds" install -y -q \
  --no-install-recommends "${packages[@]}"

# Page tests drive Debian's Chromium through playwright-core (no browser download); the unit
# tests read addresses with the URL Standard's reference implementation.
for folder in tests/page tests/unit; do
  (cd "$here/$folder" &&
    { npm ci --no-audit --no-fund --loglevel=error 2>/dev/null ||
      npm install --no-audit --no-fund --loglevel=error; })
done
