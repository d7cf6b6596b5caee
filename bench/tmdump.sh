#!/usr/bin/env bash
# tmdump's throughput: CSV of 4 items over a long stream to /dev/null beside
# TM_Read_Columns alone on the same stream, against one tmsim on loopback.
# Builds in Release (in build-bench/, like scripts/bench.sh), generates the
# sample data plus a stream of TMBENCH_EVENTS packets (default 100000),
# runs bench/bench_tmdump.cpp and writes bench/results/tmdump.md: CSV to
# /dev/null beside TM_Read_Columns, and a NetCDF file beside a CSV file
# (events/s and size).
# Knobs: TMBENCH_EVENTS, TMBENCH_REPS (rounds, default 5), TMBENCH_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TMBENCH_BUILD:-build-bench}
events=${TMBENCH_EVENTS:-100000}
reps=${TMBENCH_REPS:-5}
results=bench/results/tmdump.md

echo "== building (Release, $build) ==" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTMCLIENT_BUILD_TESTS=OFF \
  -DTMCLIENT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target tmsim tmdump tmbench_tmdump \
  tmbench_packets >/dev/null

. scripts/lib/tmsim.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/tmbench-tmdump.XXXXXX")
cleanup() {
  tmsim_stop_all
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home"
export HOME=$work/home
export VELDAN_Pelgo_Client_Home=$PWD
unset VELDAN_Server VELDAN_TM VELDAN_SERVER_THREADED VELDAN_TM_TIMEOUT

"$build/sim/tmsim" --generate "$work/data" >/dev/null
mkdir -p "$work/data/bench"
"$build/bench/tmbench_packets" --out "$work/data/bench/long_stream.ptp" --events "$events"

tmsim_start "$build/sim/tmsim" --data "$work/data"
port=$TMSIM_PORT

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
row=$("$build/bench/tmbench_tmdump" --tmdump "$build/app/tmdump" --port "$port" \
  --stream bench/long_stream.ptp --events "$events" --reps "$reps" --out-dir "$work" 2>"$work/notes")
cat "$work/notes" >&2
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)

mkdir -p bench/results
{
  echo "# tmdump throughput"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), ${cpu:-unknown CPU}, $(nproc) cores; Release build;" \
    "tmsim on loopback; load average ${load_before} before, ${load_after} after."
  echo
  echo "| figure | tmdump | baseline | ratio | goal |"
  echo "|---|---|---|---|---|"
  echo "$row"
  echo
  echo "Both sides connect, select the stream and read the same four items of each event"
  echo "(CCSDS_SCET_UR8 as R8, CCSDS_APID and CCSDS_SEQUENCE_COUNT as I4, CCSDS_USER_DATA as text)"
  echo "in batches of 4096 rows; tmdump also formats CSV and writes it to /dev/null, and its"
  echo "figure includes starting the process.  Medians of $reps alternating rounds; the ratio is"
  echo "the median of the rounds' ratios.  The NetCDF rows compare tmdump writing a NetCDF-4 file"
  echo "and a CSV file of the same items into the same directory; the size is of the last round's files."
  echo
  sed 's/^[^:]*: /- /' "$work/notes"
} >"$results"
echo "$row"
echo "written to $results" >&2
