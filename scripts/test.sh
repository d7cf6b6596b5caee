#!/usr/bin/env bash
# Builds the project twice, a normal build and one with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs the whole test suite on each.
# Exits non-zero on any build failure, test failure or sanitizer report.
# First installs the packages the build and the tests need when some are
# missing (scripts/lib/deps.sh), or stops with the apt-get line to run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/deps.sh
deps_ensure test

jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DTMCLIENT_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

echo "== normal build =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== sanitizer build (ASan + UBSan) =="
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTMCLIENT_SANITIZE=ON
