#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer build, and runs every test in both.
# Ends with one line per build (tests passed, failed, skipped) and one saying whether all passed.
set -euo pipefail
cd "$(dirname "$0")/.."

# INN and exim are the peers that test_peers runs privately; dpkg-dev,
# man-db and groff check the Debian package and the manual pages.
bash scripts/install-deps.sh g++ cmake make libgtest-dev libbenchmark-dev gzip \
  pkg-config libgmime-3.0-dev libxml2-dev python3 \
  dpkg-dev man-db groff-base lintian inn2 inn2-inews exim4-daemon-light crashmail

jobs=$(nproc)
status=0
summary=()
for kind in normal sanitize; do
  dir=build-$kind
  flag=OFF; [ "$kind" = sanitize ] && flag=ON
  if ! { cmake -S . -B "$dir" -DTANVIK_SANITIZE=$flag -DTANVIK_BENCH=ON >/dev/null &&
         cmake --build "$dir" -j "$jobs"; }; then
    summary+=("$kind build: does not build")
    status=1
    continue
  fi
  echo "== tests: $kind build"
  rm -f "$dir/tests.xml"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --output-junit tests.xml) || status=1
  summary+=("$kind build: $(bash scripts/test-summary.sh "$dir/tests.xml" || true)")
done

# Every parser of outside data under libFuzzer: a short, fixed number of runs
# on the seed corpora (scripts/fuzz.sh without --runs fuzzes for hours).
bash scripts/install-deps.sh clang libclang-rt-14-dev
echo "== fuzz targets"
if bash scripts/fuzz.sh --runs 2000; then
  summary+=("fuzz targets: no finding")
else
  summary+=("fuzz targets: FAILED")
  status=1
fi

echo
printf '%s\n' "${summary[@]}"
if [ $status = 0 ]; then echo "all tests passed"; else echo "NOT all tests passed"; fi
exit $status
