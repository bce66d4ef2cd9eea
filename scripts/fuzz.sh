#!/usr/bin/env bash
# Builds the libFuzzer harnesses (the fuzz preset) and runs one of them, or all in turn, for the
# given number of seconds each, starting from its seed corpus in fuzz/corpus/<harness>/.
#
#   scripts/fuzz.sh all 30         every harness for 30 seconds
#   scripts/fuzz.sh url 240        the url harness for four minutes
#
# New inputs the fuzzer finds go to a scratch folder, not into the seed corpus; an input that
# crashes a harness is kept in build/fuzz/artifacts/ and fails the run. One summary line per
# harness tells how many inputs it ran.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

usage() {
  echo "usage: $0 HARNESS|all SECONDS" >&2
  echo "harnesses: $(ls fuzz/corpus | tr '\n' ' ')" >&2
  exit 2
}
[ $# -eq 2 ] || usage
which=$1
seconds=$2
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -gt 0 ] || usage
if [ "$which" = all ]; then
  harnesses=$(ls fuzz/corpus)
elif [ -d "fuzz/corpus/$which" ]; then
  harnesses=$which
else
  usage
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A finding ends the harness at once; the symbolizer names the lines of every frame.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# Words of the input's language spare the fuzzer finding them byte by byte.
dictionary_of() {
  case "$1" in
    shell_config | milestone_line | update_answer) echo fuzz/dictionaries/json.dict ;;
    url | download_name) echo fuzz/dictionaries/url.dict ;;
  esac
}

failed=()
for harness in $harnesses; do
  log="$scratch/$harness.log"
  mkdir -p "$scratch/$harness"
  options=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/$harness-")
  dictionary=$(dictionary_of "$harness")
  [ -n "$dictionary" ] && options+=(-dict="$dictionary")
  status=0
  # One job, one process: the machine is shared, and a second worker would only halve each.
  "build/fuzz/fuzz/qyn-fuzz-$harness" "${options[@]}" "$scratch/$harness" "fuzz/corpus/$harness" \
    >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $harness FAILED (exit status $status) after ${runs:-?} runs:" >&2
    grep -v '^#' "$log" | tail -n 60 >&2
    failed+=("$harness")
  else
    echo "fuzz: $harness ran ${runs:-?} inputs in ${seconds} s"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $artifacts/)" >&2
  exit 1
fi
