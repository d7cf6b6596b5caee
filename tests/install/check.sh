#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a C consumer against
# it twice: through find_package(tmclient) and through pkg-config.  Also
# checks that the shared library exports the public names only.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(ls -d "$work"/prefix/lib*/ | head -n 1)
test -f "$work/prefix/share/tmclient/config/PelgoErrorDB.xml"

symbols=$(nm -D --defined-only "$libdir/libtmclient.so" | awk '{print $3}')
for hidden in SendReceive SocketRead get_xml_string; do
  if grep -qw "$hidden" <<<"$symbols"; then echo "exported by mistake: $hidden"; exit 1; fi
done
grep -qx TM_Find_Event_c <<<"$symbols" || grep -qx TM_Error_Stack_c <<<"$symbols"
if grep -q '_Z' <<<"$symbols"; then echo "C++ symbols exported:"; grep '_Z' <<<"$symbols"; exit 1; fi

cmake -S "$src" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/consumer/consumer" | grep -qx -- "-1209 -1209"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -o "$work/pc-consumer" "$src/consumer.c" $(pkg-config --cflags --libs tmclient)
LD_LIBRARY_PATH="$libdir" "$work/pc-consumer" | grep -qx -- "-1209 -1209"
echo "install check passed"
