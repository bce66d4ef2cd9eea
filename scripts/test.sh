#!/usr/bin/env bash
# Builds and runs every test, tier by tier; CI runs exactly this.
#
#   dev    the development build's tests: C++ units, real child processes, the page in Chromium
#          and the real shell under a virtual display. The script's arguments go to this ctest
#          (CI passes --repeat until-pass:2).
#   wayland the end-to-end tests of the tv keys, the TV window's monitor and a later start's
#          activation under a headless Wayland compositor (sway, as an unprivileged user:
#          scripts/with-wayland.sh)
#   asan   the tests without a display and a normal run of every role under AddressSanitizer,
#          LeakSanitizer and UndefinedBehaviorSanitizer (scripts/sanitize.sh asan)
#   tsan   the supervision tests under ThreadSanitizer (scripts/sanitize.sh tsan)
#   fuzz   each libFuzzer harness for a short while, QYN_FUZZ_SECONDS each, 15 by default
#          (scripts/fuzz.sh all)
#   windows  the os room and supervision cross-compiled for Windows with mingw-w64, their
#          tests run under wine (the windows presets)
#
# QYN_TEST_TIERS names the tiers to run, default "dev wayland asan tsan fuzz windows";
# QYN_TEST_TIERS=dev runs the development tests alone. Every tier runs even when an earlier one failed, so that one run
# shows every failure; the script fails if any tier did. The time each tier took is printed at
# the end.
set -uo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

tiers=${QYN_TEST_TIERS:-dev wayland asan tsan fuzz windows}
for tier in $tiers; do
  case "$tier" in
    dev | wayland | asan | tsan | fuzz | windows) ;;
    *)
      echo "test.sh: unknown tier \"$tier\" in QYN_TEST_TIERS (dev wayland asan tsan fuzz windows)" >&2
      exit 2
      ;;
  esac
done

run_tier() {
  case "$1" in
    dev) ./scripts/build.sh && ctest --preset dev -j 2 "${@:2}" ;;
    wayland) ./scripts/build.sh && ctest --preset wayland "${@:2}" ;;
    asan | tsan) ./scripts/sanitize.sh "$1" ;;
    fuzz) ./scripts/fuzz.sh all "${QYN_FUZZ_SECONDS:-15}" ;;
    windows) cmake --preset windows && cmake --build --preset windows -j 2 && ctest --preset windows ;;
  esac
}

summary=()
failed=()
for tier in $tiers; do
  echo "=== test.sh: $tier ==="
  started=$SECONDS
  if run_tier "$tier" "$@"; then outcome=passed; else outcome=FAILED; failed+=("$tier"); fi
  took=$((SECONDS - started))
  summary+=("$(printf '%-7s %-6s %3d min %02d s' "$tier" "$outcome" $((took / 60)) $((took % 60)))")
done

echo "=== test.sh: summary ==="
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
