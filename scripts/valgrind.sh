#!/usr/bin/env bash
# Memory checks with valgrind (memcheck, --leak-check=full) in the normal
# build (build/, or VALGRIND_BUILD_DIR):
#   1. every test labelled `memcheck`, each under valgrind
#      (ctest -L memcheck -T memcheck; tests/CMakeLists.txt says which tests
#      are left out and why);
#   2. tmclient reading a whole stream from tmsim, in both connection modes
#      (sim_test's case, with tmclient under valgrind);
#   3. tmclient -c: a stream picked in the chooser in a terminal
#      (chooser_e2e_test, with tmclient under valgrind).
# Steps 2 and 3 run the C++ tests with TM_PROGRAM_WRAPPER set to valgrind,
# which the tests' program runner puts before the program they start.
# VALGRIND_STEPS (default "1 2 3") picks the steps.
# Exits non-zero on any invalid access, use of uninitialised memory, leak
# (definite, indirect or possible), or when a checked program fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VALGRIND_BUILD_DIR:-build}
steps=${VALGRIND_STEPS:-1 2 3}
jobs=$(nproc 2>/dev/null || echo 2)

say() { echo "valgrind.sh: $*" >&2; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTMCLIENT_WERROR=ON >/dev/null
fi
cmake --build "$build" -j "$jobs" >/dev/null

# The same valgrind options as the CTest memory check (MEMORYCHECK_COMMAND_OPTIONS
# in CMakeLists.txt), with its own exit code for errors, distinct from every
# program's.
vg="valgrind -q --leak-check=full --show-leak-kinds=definite,indirect,possible"
vg+=" --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=97"
failures=()

if [[ " $steps " == *" 1 "* ]]; then
  say "1. the tests labelled memcheck"
  ctest --test-dir "$build" -L memcheck -T memcheck -j "$jobs" --output-on-failure ||
    failures+=("tests under valgrind")
fi

if [[ " $steps " == *" 2 "* ]]; then
  say "2. tmclient reading a whole stream, both connection modes"
  (cd "$build/tests" && TM_PROGRAM_WRAPPER=$vg ./sim_test \
    --gtest_filter=SimTest.TestClientPrintsEveryEventTimeAndEndsWithTheEndOfDataReport) ||
    failures+=("tmclient whole stream")
fi

if [[ " $steps " == *" 3 "* ]]; then
  say "3. tmclient -c in a terminal"
  if ! command -v tmux >/dev/null 2>&1; then
    say "tmux is not installed"
    failures+=("tmclient -c in a terminal")
  else
    (cd "$build/tests" && TM_PROGRAM_WRAPPER=$vg ./chooser_e2e_test) || failures+=("tmclient -c in a terminal")
  fi
fi

if [ ${#failures[@]} -gt 0 ]; then
  say "FAILED: ${failures[*]}"
  exit 1
fi
say "all clean"
