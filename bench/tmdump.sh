#!/usr/bin/env bash
# tmdump's throughput: CSV, TSV and JSON lines of 4 items over a long stream
# to /dev/null beside TM_Read_Columns alone on the same stream, against one
# tmsim on loopback.
# Builds in Release (in build-bench/, like scripts/bench.sh; a build that is
# not Release is refused, see bench/build_info.sh), generates the sample
# data plus a stream of TMBENCH_EVENTS packets (default 100000), runs
# bench/bench_tmdump.cpp at text widths 256 and 4096 and writes
# bench/results/tmdump.md: each text format to /dev/null beside
# TM_Read_Columns (with the CPU per event of both in the notes), tmdump's
# resumable read beside --retries 0, and a NetCDF file beside a CSV file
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
build_line=$(bash bench/build_info.sh "$build" --require-release)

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
rows=""
: >"$work/notes"
for width in 256 4096; do
  # The NetCDF figures once, at the first width.
  out_dir=()
  [ "$width" = 256 ] && out_dir=(--out-dir "$work")
  rows+=$("$build/bench/tmbench_tmdump" --tmdump "$build/app/tmdump" --port "$port" \
    --stream bench/long_stream.ptp --events "$events" --reps "$reps" --width "$width" \
    --formats csv,tsv,jsonl "${out_dir[@]}" \
    2>>"$work/notes")$'\n'
done
rows=${rows%$'\n'}
cat "$work/notes" >&2
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)

mkdir -p bench/results
{
  echo "# tmdump throughput"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), ${cpu:-unknown CPU}, $(nproc) cores; ${build_line};" \
    "tmsim on loopback; load average ${load_before} before, ${load_after} after."
  echo
  echo "| figure | tmdump | baseline | ratio | goal |"
  echo "|---|---|---|---|---|"
  echo "$rows"
  echo
  echo "Both sides connect, select the stream and read the same four items of each event"
  echo "(CCSDS_SCET_UR8 as R8, CCSDS_APID and CCSDS_SEQUENCE_COUNT as I4, CCSDS_USER_DATA as text"
  echo "of the width named: the room for one event's text, which the C loop gets too)"
  echo "in batches of 4096 rows; tmdump also formats CSV, TSV or JSON lines and writes it to"
  echo "/dev/null, and its figure includes starting the process (user + system CPU per event"
  echo "of both sides in the notes).  tmdump reads by default through a reader that"
  echo "would reconnect after a broken link (each event's position asked in the same pipeline);"
  echo "--retries 0 is the plain column read on one connection.  Medians of $reps alternating"
  echo "rounds; the ratio is the median of the rounds' ratios.  The NetCDF rows compare tmdump"
  echo "writing a NetCDF-4 file and a CSV file of the same items into the same directory; the"
  echo "size is of the last round's files."
  echo
  sed 's/^[^:]*: /- /' "$work/notes"
} >"$results"
echo "$rows"
echo "written to $results" >&2
