#!/usr/bin/env bash
# Kills "tanvik TOSS" with SIGKILL at 1,000 seeded random moments (the test
# suite does 50) and checks after each kill that the areas are readable as
# left, and that the next run loses nothing and tosses at most one article
# twice; the same for runs that delete (a toss into an area at its -$m
# limit, a scan deleting KillSent netmail), whose areas must be valid or
# repaired by the next run, with no deleted message back; then sends SIGTERM
# at 300 moments. Uses an existing build directory (default build-normal, as
# scripts/test.sh makes it).
#   scripts/crash-points.sh [build-dir] [kills] [seed]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-normal}
kills=${2:-1000}
seed=${3:-$(date +%s)}
cmake --build "$build" --target tanvik test_interrupted -j "$(nproc)" >/dev/null
echo "kills: $kills, seed: $seed"
TANVIK_CRASH_KILLS=$kills TANVIK_CRASH_SEED=$seed \
  "$build/tests/test_interrupted" --gtest_filter='CrashPoints.*:DeletionKills.KillNine*'
TANVIK_SIGNAL_COUNT=300 TANVIK_SIGNAL_SEED=$seed \
  "$build/tests/test_interrupted" --gtest_filter='Signals.*'
