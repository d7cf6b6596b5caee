#!/usr/bin/env bash
# Builds the library and the two-thread error-record test with
# ThreadSanitizer and runs that test.  Exits non-zero on a build failure, a
# test failure or any race report.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc 2>/dev/null || echo 2)
dir=build-tsan
flags="-fsanitize=thread -fno-omit-frame-pointer"

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTMCLIENT_WERROR=ON -DTMCLIENT_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  "$@" >/dev/null
cmake --build "$dir" -j "$jobs" --target host_threads_test
TSAN_OPTIONS="halt_on_error=1 exitcode=66 ${TSAN_OPTIONS:-}" "$dir/tests/host_threads_test"
