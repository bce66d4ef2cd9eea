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
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev
  libcurl4-openssl-dev libsodium-dev libbrotli-dev brotli nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  xvfb xauth openbox xdotool wmctrl x11-utils imagemagick
  minisign chromium
  procps psmisc dbus-x11 fonts-dejavu-core iproute2
  at-spi2-core gir1.2-atspi-2.0 python3-gi
  dpkg-dev lintian desktop-file-utils appstream xz-utils python3
)

# Machines that already carry a Node.js with npm (for example from NodeSource) keep it;
# Debian's npm package would conflict with such an install.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${packages[@]}"

# Page tests drive Debian's Chromium through playwright-core (no browser download); the unit
# tests read addresses with the URL Standard's reference implementation.
for folder in tests/page tests/unit; do
  (cd "$here/$folder" &&
    { npm ci --no-audit --no-fund --loglevel=error 2>/dev/null ||
      npm install --no-audit --no-fund --loglevel=error; })
done
