#!/usr/bin/env bash
# Memory checks with valgrind (memcheck, --leak-check=full) in the normal
# build (build/, or VALGRIND_BUILD_DIR):
#   1. every test case labelled `memcheck` (tests/CMakeLists.txt says which
#      are left out and why), one valgrind run per test program with a gtest
#      filter naming its labelled cases; `ctest -L memcheck -T memcheck`
#      checks the same cases one valgrind run each, which takes several times
#      longer;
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

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# check NAME STATUS LOG OUTPUT: records a failure when valgrind reported
# errors (LOG) or the program failed (OUTPUT).
check() {
  local name=$1 status=$2 log=$3 output=$4
  if [ "$status" -eq 97 ]; then
    say "$name: valgrind reported errors"
    cat "$log" >&2
    failures+=("$name")
  elif [ "$status" -ne 0 ]; then
    say "$name: exit status $status"
    tail -n 40 "$output" >&2
    failures+=("$name")
  else
    say "$name: clean"
  fi
}

if [[ " $steps " == *" 1 "* ]]; then
  say "1. the tests labelled memcheck"
  # Lines of "directory <TAB> program <TAB> gtest filter" from CTest's list.
  ctest --test-dir "$build" -L memcheck -N --show-only=json-v1 >"$tmp/tests.json"
  /usr/bin/python3 - "$tmp/tests.json" >"$tmp/runs" <<'PY'
import json, sys
runs = {}
for test in json.load(open(sys.argv[1]))["tests"]:
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    if props.get("DISABLED"):
        continue
    program, *args = test["command"]
    case = next(a[len("--gtest_filter="):] for a in args if a.startswith("--gtest_filter="))
    runs.setdefault((props.get("WORKING_DIRECTORY", "."), program), []).append(case)
for (directory, program), cases in runs.items():
    print(directory, program, ":".join(cases), sep="\t")
PY
  while IFS=$'\t' read -r dir program filter; do
    name=$(basename "$program")
    status=0
    (cd "$dir" && $vg --log-file="$tmp/$name.vg" "$program" --gtest_filter="$filter") \
      >"$tmp/$name.out" 2>&1 || status=$?
    check "$name" "$status" "$tmp/$name.vg" "$tmp/$name.out"
  done <"$tmp/runs"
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
