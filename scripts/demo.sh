#!/usr/bin/env bash
# The main job: the test client against the server simulator.
#
#   bash scripts/demo.sh              event times of the sample stream, then
#                                     the end-of-data report
#   bash scripts/demo.sh --chooser    pick the stream in the full-screen
#                                     chooser first (tmclient -c)
#   bash scripts/demo.sh --threaded   the same over one connection
#                                     (VELDAN_SERVER_THREADED) instead of the
#                                     set-up connection with a ticket
#
# Builds tmsim, tmclient and the libraries in build/ (TMCLIENT_BUILD_DIR
# overrides), generates the sample data into build/sample-data, starts tmsim
# on a free loopback port, runs tmclient against it with a private HOME (so no
# ~/.pelgorc interferes) and the error catalogue of this source tree, and
# stops the simulator.  Exits 0 when the client ended with the end-of-data
# report, 1 otherwise.  Missing build packages are installed first
# (scripts/lib/deps.sh), or the script stops with the apt-get line to run.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=${TMCLIENT_BUILD_DIR:-build}

client_args=()
threaded=
for arg in "$@"; do
  case $arg in
    --chooser | -c) client_args=(-c) ;;
    --threaded) threaded=1 ;;
    *)
      echo "usage: $0 [--chooser] [--threaded]" >&2
      exit 2
      ;;
  esac
done

say() { echo "demo: $*" >&2; }

. scripts/lib/deps.sh
DEPS_PREFIX=demo deps_ensure build

# Build the two programs and the libraries, which is everything that
# `cmake --install` copies, but not the tests and benchmarks.
log="$build/demo-build.log"
mkdir -p "$build"
say "building tmsim, tmclient and the libraries in $build/ (log: $log)"
if ! { [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build"; } >"$log" 2>&1 ||
  ! cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target tmsim tmclient_program tmclient tmclient_static >>"$log" 2>&1; then
  cat "$log" >&2
  say "build failed"
  exit 1
fi

data="$build/sample-data"
say "generating the sample data into $data/"
rm -rf "$data"
"$build/sim/tmsim" --generate "$data"

. scripts/lib/tmsim.sh
tmp=$(mktemp -d)
cleanup() {
  tmsim_stop_all
  rm -rf "$tmp"
}
trap cleanup EXIT

# The sample data's packet definitions: their fields are items too (README,
# "Serving your own packets").
if ! tmsim_start "$build/sim/tmsim" --data "$data" --definitions "$data/level_zero/VELDAN/definitions"; then
  say "tmsim did not start"
  exit 1
fi
say "tmsim listening on $TMSIM_HOST:$TMSIM_PORT"

mkdir "$tmp/home"
export HOME="$tmp/home"
export VELDAN_Pelgo_Client_Home="$src"
export VELDAN_Server=$TMSIM_HOST
export VELDAN_TM=$TMSIM_PORT
if [ -n "$threaded" ]; then export VELDAN_SERVER_THREADED=1; else unset VELDAN_SERVER_THREADED; fi

say "running: VELDAN_Server=$VELDAN_Server VELDAN_TM=$VELDAN_TM $build/app/tmclient ${client_args[*]}"
status=0
"$build/app/tmclient" "${client_args[@]}" 2>"$tmp/client.err" || status=$?
cat "$tmp/client.err" >&2

tmsim_stop

if [ "$status" -eq 255 ] && grep -q '^Error Name: END_OF_DATA$' "$tmp/client.err"; then
  say "the client read the stream to its end and stopped with the end-of-data report"
  exit 0
fi
say "the client ended with status $status without the end-of-data report"
exit 1
