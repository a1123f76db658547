#!/usr/bin/env bash
# Counts the tests of one ctest run from its JUnit report
# (ctest --output-junit FILE) and prints "N passed, N failed, N skipped".
set -euo pipefail
awk '
  /<testsuite[ \t>]/ { head = 1 }
  head {
    for (i = 1; i <= NF; i++)
      if (match($i, /^(tests|failures|skipped|disabled)="[0-9]+"/)) {
        split(substr($i, 1, RLENGTH), kv, "=\"")
        n[kv[1]] = kv[2] + 0
      }
    if (index($0, ">")) { done = 1; exit }
  }
  END {
    if (!done || !("tests" in n)) { print "no test report in " FILENAME; exit 1 }
    skipped = n["skipped"] + n["disabled"]
    printf "%d passed, %d failed, %d skipped\n", n["tests"] - n["failures"] - skipped, n["failures"], skipped
  }
' "$1"
