#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer build, and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for pkg in g++ cmake make libgtest-dev libbenchmark-dev gzip; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then SUDO=""; else SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi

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
exit $status
