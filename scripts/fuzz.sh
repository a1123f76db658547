#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with clang in build-fuzz/ and
# runs them one after the other on their seed corpora (tests/fuzz/corpus/).
#
#   scripts/fuzz.sh --runs N [TARGET...]    N runs each with a fixed seed: the
#                                           short, repeatable run of the test command
#   scripts/fuzz.sh [--time S] [TARGET...]  S seconds each (default 3600); what the
#                                           fuzzers learn stays in build-fuzz/corpus/
#
# TARGET is a folder name under tests/fuzz/corpus/ (rnews, article, ...); the
# default is all of them. A finding is kept in build-fuzz/artifacts/TARGET/
# and makes the script exit 1; reproduce it with
#   build-fuzz/tests/fuzz/fuzz_TARGET FILE
set -euo pipefail
cd "$(dirname "$0")/.."

mode=time
amount=3600
case "${1:-}" in
  --runs) mode=runs; amount=$2; shift 2 ;;
  --time) amount=$2; shift 2 ;;
esac
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in tests/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

dir=build-fuzz
cmake -S . -B "$dir" -DTANVIK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

failed=0
for t in "${targets[@]}"; do
  artifacts="$dir/artifacts/$t"
  mkdir -p "$artifacts"
  if [ "$mode" = runs ]; then
    work=$(mktemp -d)
    limits=(-runs="$amount" -seed=1)
  else
    work="$dir/corpus/$t"
    mkdir -p "$work"
    limits=(-max_total_time="$amount")
  fi
  log="$dir/fuzz-$t.log"
  # A hang is a run past 25 s; unbounded memory goes past libFuzzer's 2 GB.
  if "$dir/tests/fuzz/fuzz_$t" "${limits[@]}" -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz_$t: ${runs:-?} runs, ${speed:-?}/s, no finding"
  else
    echo "fuzz_$t: FINDING (log $log, input in $artifacts/)"
    grep -E 'ERROR|invariant|SUMMARY|#[0-9]+ in ' "$log" | head -20 || true
    failed=1
  fi
  [ "$mode" = runs ] && rm -rf "$work"
done
exit $failed
