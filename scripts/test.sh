#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer build, and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."

# INN and exim are the peers that test_peers runs privately.
bash scripts/install-deps.sh g++ cmake make libgtest-dev libbenchmark-dev gzip \
  inn2 inn2-inews exim4-daemon-light

jobs=$(nproc)
status=0
for kind in normal sanitize; do
  dir=build-$kind
  flag=OFF; [ "$kind" = sanitize ] && flag=ON
  cmake -S . -B "$dir" -DTANVIK_SANITIZE=$flag -DTANVIK_BENCH=ON >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== tests: $kind build"
  (cd "$dir" && ctest --output-on-failure -j "$jobs") || status=1
done

# Every parser of outside data under libFuzzer: a short, fixed number of runs
# on the seed corpora (scripts/fuzz.sh without --runs fuzzes for hours).
bash scripts/install-deps.sh clang libclang-rt-14-dev
echo "== fuzz targets"
bash scripts/fuzz.sh --runs 2000 || status=1
exit $status
