#!/usr/bin/env bash
# Builds and runs the tests without a display under the sanitizers, each in its own preset:
# asan (AddressSanitizer with leak checking and UndefinedBehaviorSanitizer) runs the unit,
# supervision and desktop unit tests and a normal run of every role; tsan (ThreadSanitizer)
# runs the supervision tests. The first report fails the test that made it.
#
#   scripts/sanitize.sh             both presets
#   scripts/sanitize.sh tsan        one of them
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(asan tsan)
for preset in "${presets[@]}"; do
  case "$preset" in
    asan | tsan) ;;
    *) echo "usage: $0 [asan|tsan]..." >&2; exit 2 ;;
  esac
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset" -j 2
done
