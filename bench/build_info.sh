#!/usr/bin/env bash
# The build a benchmark measures, for the scripts that write results files
# (scripts/bench.sh, bench/tmdump.sh, bench/bench_python.py):
#
#   bash bench/build_info.sh BUILD_DIR [--require-release]
#
# prints one line, "Release build, GNU 12.2.0, flags -O3 -DNDEBUG", from the
# build's CMakeCache.txt.  With --require-release it fails (status 1, the
# reason on standard error) when the build is not Release or has
# sanitizers, as a results file from it would mislead; TMBENCH_ANY_BUILD=1
# lets it pass with a loud warning, and the line then starts with
# "NOT A RELEASE BUILD: ".
set -euo pipefail
build=${1:?usage: build_info.sh BUILD_DIR [--require-release]}
cache=$build/CMakeCache.txt
[ -f "$cache" ] || {
  echo "build_info.sh: no CMakeCache.txt in $build" >&2
  exit 1
}
value() { sed -n "s/^$1:[A-Z]*=//p" "$cache" | head -n 1; }

type=$(value CMAKE_BUILD_TYPE)
type=${type:-none}
upper=$(tr '[:lower:]' '[:upper:]' <<<"$type")
compiler=$(value CMAKE_CXX_COMPILER)
id=$(sed -n 's/^set(CMAKE_CXX_COMPILER_ID "\(.*\)")/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake 2>/dev/null | head -n 1)
version=$(sed -n 's/^set(CMAKE_CXX_COMPILER_VERSION "\(.*\)")/\1/p' "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake 2>/dev/null | head -n 1)
flags=$(echo $(value CMAKE_CXX_FLAGS) $(value "CMAKE_CXX_FLAGS_$upper"))
sanitize=$(value TMCLIENT_SANITIZE)
line="$type build"
case $sanitize in ON | on | TRUE | true | 1) line+=" with sanitizers"; flags+=" -fsanitize=address,undefined" ;; esac
[[ $flags == *-fsanitize* && $line != *sanitizers* ]] && line+=" with sanitizers"
line+=", ${id:-$(basename "${compiler:-unknown}")} ${version:-}, flags ${flags:-(none)}"

if [ "${2:-}" = --require-release ] && { [ "$type" != Release ] || [[ $line == *sanitizers* ]]; }; then
  if [ "${TMBENCH_ANY_BUILD:-}" != 1 ]; then
    echo "build_info.sh: refusing results from a $line: such figures say nothing about the code as users build it (build with -DCMAKE_BUILD_TYPE=Release; TMBENCH_ANY_BUILD=1 writes them anyway, marked)" >&2
    exit 1
  fi
  echo "build_info.sh: NOT A RELEASE BUILD ($line): the results are marked as such" >&2
  line="NOT A RELEASE BUILD: $line"
fi
echo "$line"
