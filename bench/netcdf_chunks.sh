#!/usr/bin/env bash
# tmdump's NetCDF layouts measured: rows per chunk (1024 to 65536) by
# compression (none; deflate level 1 without and with shuffle), the writer
# alone on the same events read once, then tmdump as a whole writing NetCDF
# beside CSV.  Builds in Release (in build-bench/, like scripts/bench.sh;
# a build that is not Release is refused, see bench/build_info.sh), serves
# a stream of TMBENCH_EVENTS packets (default 100000) from one tmsim on
# loopback and runs bench/bench_netcdf.cpp.  Prints the tables (markdown)
# with the build and the machine's load; bench/results/netcdf.md keeps them
# with what was chosen from them.
# Knobs: TMBENCH_EVENTS, TMBENCH_REPS (rounds, default 7), TMBENCH_BUILD,
# TMBENCH_LAYOUTS (ROWS:LEVEL:SHUFFLE,...; default: the whole grid).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TMBENCH_BUILD:-build-bench}
events=${TMBENCH_EVENTS:-100000}
reps=${TMBENCH_REPS:-7}

echo "== building (Release, $build) ==" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTMCLIENT_BUILD_TESTS=OFF \
  -DTMCLIENT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target tmsim tmdump tmbench_netcdf \
  tmbench_packets >/dev/null
build_line=$(bash bench/build_info.sh "$build" --require-release)

. scripts/lib/tmsim.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/tmbench-netcdf.XXXXXX")
cleanup() {
  tmsim_stop_all
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/out"
export HOME=$work/home
export VELDAN_Pelgo_Client_Home=$PWD
unset VELDAN_Server VELDAN_TM VELDAN_SERVER_THREADED VELDAN_TM_TIMEOUT

"$build/sim/tmsim" --generate "$work/data" >/dev/null
mkdir -p "$work/data/bench"
"$build/bench/tmbench_packets" --out "$work/data/bench/long_stream.ptp" --events "$events"
tmsim_start "$build/sim/tmsim" --data "$work/data"

layouts=()
[ -n "${TMBENCH_LAYOUTS:-}" ] && layouts=(--layouts "$TMBENCH_LAYOUTS")
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
tables=$("$build/bench/tmbench_netcdf" --port "$TMSIM_PORT" --stream bench/long_stream.ptp \
  --events "$events" --reps "$reps" --out-dir "$work/out" --tmdump "$build/app/tmdump" "${layouts[@]}")
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), ${cpu:-unknown CPU}, $(nproc) cores; ${build_line};" \
  "NetCDF $(nc-config --version 2>/dev/null | sed 's/^netCDF //' || echo '?');" \
  "tmsim on loopback, $events events, medians of $reps rounds; load average ${load_before} before," \
  "${load_after} after."
echo
echo "$tables"
