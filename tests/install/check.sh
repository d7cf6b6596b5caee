#!/usr/bin/env bash
# The installed package as a user meets it.  Installs the build into a
# temporary prefix and checks:
#   - an install of an incomplete build stops before copying anything;
#   - the shared library exports the public names only;
#   - a C consumer builds through find_package(tmclient) and pkg-config,
#     against the shared library and against the static one;
#   - the installed error catalogue is found without VELDAN_Pelgo_Client_Home,
#     also after the prefix has moved, and the variable wins when set; a
#     static program with no catalogue file names errors from the copy
#     compiled into the library;
#   - the header's version macros, pkg-config's and the CMake package's
#     versions and the library's own agree; find_package accepts an older
#     version of the same major number and refuses another major number;
#   - users get no compile flags of the library's private dependencies
#     (libxml2's include path, ncurses' definitions), through pkg-config or
#     the CMake package;
#   - a program defining names the library exports does not change what the
#     library itself uses;
#   - the examples build against the install and run against tmsim.
#
#   bash tests/install/check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")" && pwd)
examples=$(cd "$src/../../examples" && pwd)
work=$(mktemp -d)
static_lib=$build/lib/libtmclient.a
. "$src/../../scripts/lib/tmsim.sh"
cleanup() {
  if [ -f "$work/libtmclient.a.aside" ]; then mv "$work/libtmclient.a.aside" "$static_lib"; fi
  tmsim_stop_all
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "install check: $*" >&2
  exit 1
}
# Runs a program with the environment of a user who set nothing up.
as_user() { env -u VELDAN_Pelgo_Client_Home -u LD_LIBRARY_PATH HOME="$work/home" "$@"; }
mkdir "$work/home"

# An incomplete build (here: the static library missing) is refused before
# anything is copied.
mv "$static_lib" "$work/libtmclient.a.aside"
if cmake --install "$build" --prefix "$work/partial" >"$work/partial.log" 2>&1; then
  fail "install of an incomplete build succeeded"
fi
grep -q "has not been built" "$work/partial.log" || fail "unexpected install failure: $(cat "$work/partial.log")"
[ ! -e "$work/partial" ] || fail "install of an incomplete build copied: $(find "$work/partial" -type f)"
mv "$work/libtmclient.a.aside" "$static_lib"

cmake --install "$build" --prefix "$work/prefix" >/dev/null
prefix=$work/prefix
libdir=$(ls -d "$prefix"/lib*/ | head -n 1)
libdir=${libdir%/}
for installed in share/tmclient/config/PelgoErrorDB.xml share/man/man3/tmclient.3 include/tmclient.h; do
  [ -f "$prefix/$installed" ] || fail "not installed: $installed"
done

symbols=$(nm -D --defined-only "$libdir/libtmclient.so" | awk '{print $3}')
for hidden in SendReceive SocketRead get_xml_string; do
  if grep -qw "$hidden" <<<"$symbols"; then fail "exported by mistake: $hidden"; fi
done
grep -qx TM_Find_Event_c <<<"$symbols" || fail "TM_Find_Event_c not exported"
if grep -q '_Z' <<<"$symbols"; then fail "C++ symbols exported: $(grep '_Z' <<<"$symbols")"; fi

# The C consumer, four ways.  A static one must not need libtmclient.so.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --static --libs tmclient | grep -q -- '-lstdc++ -lm' || fail "Libs.private lacks -lstdc++ -lm"
cc_flags=(-std=c11 -Wall -Wextra -Werror)
version=$(pkg-config --modversion tmclient)
IFS=. read -r major minor patch <<<"$version"
for kind in shared static; do
  # An older version of the same major number is good enough.
  cmake -S "$src" -B "$work/cmake-$kind" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="${cc_flags[*]}" -DTM_STATIC=$([ $kind = static ] && echo ON || echo OFF) \
    -DTM_WANT_VERSION="$major.0" >"$work/cmake-$kind.log" 2>&1 ||
    fail "find_package(tmclient $major.0) $kind: $(cat "$work/cmake-$kind.log")"
  cmake --build "$work/cmake-$kind" --verbose >"$work/cmake-$kind.log" 2>&1 || fail "find_package $kind build: $(cat "$work/cmake-$kind.log")"
  if grep -E -- ' -c ' "$work/cmake-$kind.log" | grep -E 'libxml2|_XOPEN_SOURCE|_DEFAULT_SOURCE'; then
    fail "find_package $kind hands the private dependencies' compile flags to users"
  fi
  cp "$work/cmake-$kind/consumer" "$work/cmake-$kind-consumer"
done
for want in "$major.$((minor + 1))" "$((major + 1)).0" "$((major - 1)).0"; do
  if cmake -S "$src" -B "$work/cmake-want-$want" -DCMAKE_PREFIX_PATH="$prefix" -DTM_WANT_VERSION="$want" \
    >"$work/cmake-want.log" 2>&1; then
    fail "find_package(tmclient $want) accepted version $version"
  fi
done
cflags=$(pkg-config --cflags tmclient)
[[ $cflags =~ ^-I[^\ ]*/include\ *$ ]] ||
  fail "pkg-config --cflags hands users more than the include directory: $cflags"

# The header, the package and the library state one version, and the
# library keeps its own names when the program defines the same.
cc "${cc_flags[@]}" -o "$work/own-names" "$src/own_names.c" $(pkg-config --cflags --libs tmclient) \
  -Wl,-rpath,"$libdir"
out=$(as_user "$work/own-names") || fail "own-names failed"
number=$((major * 1000000 + minor * 10000 + patch))
[ "$out" = "$version $number $version none" ] ||
  fail "own-names: '$out', expected '$version $number $version none'"
cc "${cc_flags[@]}" -o "$work/pc-shared-consumer" "$src/consumer.c" $(pkg-config --cflags --libs tmclient) \
  -Wl,-rpath,"$libdir"
cc "${cc_flags[@]}" -o "$work/pc-static-consumer" "$src/consumer.c" $(pkg-config --cflags tmclient) \
  "$libdir/libtmclient.a" -Wl,--as-needed $(pkg-config --static --libs tmclient)
for kind in static; do
  for way in cmake pc; do
    if readelf -d "$work/$way-$kind-consumer" | grep -q 'libtmclient'; then fail "$way-$kind-consumer needs libtmclient.so"; fi
  done
done

# Error names: each consumer records -1209 and prints its code, tmerrno and
# name.  The shared library finds the installed catalogue by itself, the
# variable wins when set, and a static program (not installed beside the
# catalogue) names it through the variable.
mkdir -p "$work/other-home/config"
sed 's/name="BAD_BUFFER_SIZE"/name="OTHER_CATALOGUE"/' "$prefix/share/tmclient/config/PelgoErrorDB.xml" \
  >"$work/other-home/config/PelgoErrorDB.xml"
check_name() { # expected-name program [VAR=value...]
  local expected=$1 program=$2
  shift 2
  local out
  out=$(as_user "$@" "$program") || fail "$program failed"
  [ "$out" = "-1209 -1209 $expected" ] || fail "$program $*: '$out', expected '-1209 -1209 $expected'"
}
for program in cmake-shared-consumer pc-shared-consumer; do
  run=(LD_LIBRARY_PATH="$libdir")
  [ $program = pc-shared-consumer ] && run=()  # linked with an rpath
  check_name BAD_BUFFER_SIZE "$work/$program" "${run[@]}"
  check_name OTHER_CATALOGUE "$work/$program" "${run[@]}" VELDAN_Pelgo_Client_Home="$work/other-home"
  check_name "Cannot not find XML error database!" "$work/$program" "${run[@]}" VELDAN_Pelgo_Client_Home="$work/home"
done
for program in cmake-static-consumer pc-static-consumer; do
  check_name BAD_BUFFER_SIZE "$work/$program" VELDAN_Pelgo_Client_Home="$prefix/share/tmclient"
  check_name BAD_BUFFER_SIZE "$work/$program"
done

# The installed program names a connection failure from the installed
# catalogue; after the prefix moves it still does.
refused_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
port=$(refused_port)
for dir in prefix moved; do
  [ $dir = moved ] && mv "$prefix" "$work/moved"
  set +e
  as_user VELDAN_Server=127.0.0.1 VELDAN_TM=$port "$work/$dir/bin/tmclient" >/dev/null 2>"$work/client.err"
  set -e
  grep -qx 'Error Name: CONNECTION_FAILED' "$work/client.err" ||
    fail "installed tmclient in $dir/: $(cat "$work/client.err")"
done
mv "$work/moved" "$prefix"

# The examples, built against the install as their comments say, run
# against tmsim serving the sample data.
"$build/sim/tmsim" --generate "$work/data" >/dev/null
tmsim_start "$build/sim/tmsim" --data "$work/data" || fail "tmsim did not start"
server=(VELDAN_Server="$TMSIM_HOST" VELDAN_TM="$TMSIM_PORT")

cc "${cc_flags[@]}" -o "$work/event_times" "$examples/event_times.c" $(pkg-config --cflags --libs tmclient) \
  -Wl,-rpath,"$libdir"
as_user "${server[@]}" "$work/event_times" >"$work/event_times.out" 2>"$work/event_times.err" ||
  fail "event_times: $(cat "$work/event_times.err")"
grep -qx 'event_times: 360 events' "$work/event_times.err" || fail "event_times: $(cat "$work/event_times.err")"
[ "$(grep -Ec '^2006-12-16 [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}  apid [0-9]+  sequence [0-9]+$' "$work/event_times.out")" = 360 ] ||
  fail "event_times printed: $(head "$work/event_times.out")"

cmake -S "$examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/examples" >"$work/examples.log" 2>&1 || fail "examples: $(cat "$work/examples.log")"
as_user "${server[@]}" "$work/examples/apid_summary" >"$work/apid_summary.out" 2>&1 ||
  fail "apid_summary: $(cat "$work/apid_summary.out")"
total=$(awk '/^apid [0-9]+: [0-9]+ events, 2006-12-16 .* to 2006-12-16 / {sum += $3} END {print sum + 0}' \
  "$work/apid_summary.out")
[ "$total" = 360 ] || fail "apid_summary printed: $(cat "$work/apid_summary.out")"
echo "install check passed"
