#!/usr/bin/env bash
# Benchmarks name the build they measure and refuse one that is not Release:
# bench/build_info.sh against small stand-in build directories, then a
# benchmark program of this build (its own build type decides what it must
# do).
#
#   bash tests/scripts/bench_build_test.sh PROGRAM   (a tmbench_ program)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
program=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "bench build test: $*" >&2
  failures=$((failures + 1))
}

# A build directory with a CMakeCache.txt of the given entries and the
# compiler's own file.
fake_build() { # DIR TYPE SANITIZE FLAGS_OF_TYPE
  mkdir -p "$1/CMakeFiles/3.25.1"
  printf '%s\n' "CMAKE_BUILD_TYPE:STRING=$2" "TMCLIENT_SANITIZE:BOOL=$3" "CMAKE_CXX_FLAGS:STRING=" \
    "CMAKE_CXX_FLAGS_$(tr '[:lower:]' '[:upper:]' <<<"$2"):STRING=$4" \
    "CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/c++" >"$1/CMakeCache.txt"
  printf '%s\n' 'set(CMAKE_CXX_COMPILER_ID "GNU")' 'set(CMAKE_CXX_COMPILER_VERSION "12.2.0")' \
    >"$1/CMakeFiles/3.25.1/CMakeCXXCompiler.cmake"
}

# name | type | sanitize | flags | any build | status | line (a glob)
while IFS='|' read -r name type sanitize flags any want_rc want_line; do
  [ -n "$name" ] || continue
  dir=$work/$type-$sanitize
  fake_build "$dir" "$type" "$sanitize" "$flags"
  rc=0
  line=$(env TMBENCH_ANY_BUILD="$any" bash "$src/bench/build_info.sh" "$dir" --require-release 2>"$work/err") || rc=$?
  [ "$rc" = "$want_rc" ] || fail "$name: status $rc, expected $want_rc ($(cat "$work/err"))"
  # shellcheck disable=SC2053
  [[ $line == $want_line ]] || fail "$name: '$line', expected '$want_line'"
done <<'CASES'
Release is taken|Release|OFF|-O3 -DNDEBUG||0|Release build, GNU 12.2.0, flags -O3 -DNDEBUG
Debug is refused|Debug|OFF|-g||1|
sanitizers are refused|Release|ON|-O3 -DNDEBUG||1|
RelWithDebInfo is refused|RelWithDebInfo|OFF|-O2 -g -DNDEBUG||1|
any build when asked, marked|Debug|ON|-g|1|0|NOT A RELEASE BUILD: Debug build with sanitizers, GNU 12.2.0, flags -g -fsanitize=*
CASES

# The program itself: in a Release build it measures and says so; in any
# other it stops before measuring, or marks every row when asked to go on.
rc=0
"$program" --reps 1 --ms 5 >"$work/rows" 2>"$work/notes" || rc=$?
build_note=$(grep -m1 ': build: ' "$work/notes" || true)
[ -n "$build_note" ] || fail "the program does not name its build: $(head -n 3 "$work/notes")"
if [[ $build_note == *": build: Release build, "* ]]; then
  [ "$rc" = 0 ] || fail "a Release build refused to measure: $(tail -n 3 "$work/notes")"
  if grep -q 'NOT A RELEASE' "$work/rows"; then fail "Release rows marked: $(cat "$work/rows")"; fi
else
  [ "$rc" = 1 ] || fail "a non-Release build measured (status $rc)"
  grep -q 'refusing to measure' "$work/notes" || fail "no reason given: $(cat "$work/notes")"
  [ ! -s "$work/rows" ] || fail "rows written by a refused build: $(cat "$work/rows")"
  TMBENCH_ANY_BUILD=1 "$program" --reps 1 --ms 5 >"$work/rows" 2>"$work/notes" || fail "TMBENCH_ANY_BUILD=1 failed"
  [ -s "$work/rows" ] || fail "no rows with TMBENCH_ANY_BUILD=1"
  if grep -v '^| NOT A RELEASE BUILD: ' "$work/rows"; then fail "rows of a non-Release build not marked"; fi
fi

[ "$failures" = 0 ] || exit 1
echo "bench build test passed"
