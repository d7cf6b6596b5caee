#!/usr/bin/env bash
# Runs the benchmarks: builds the library, tmsim and the benchmark programs
# in Release (in build-bench/), generates sample data plus one long packet
# stream, starts tmsim on a free loopback port, runs every figure, prints
# one table and writes it to bench/results/latest.md; then runs tmdump's
# figure (bench/tmdump.sh) and the Python package's (bench/bench_python.py),
# which write bench/results/tmdump.md and python.md, the Python package's
# streams read in parallel (python_threads.md) and the Dask partitions
# (dask.md), and adds their tables to latest.md, so that one command
# refreshes every figure.  The results
# name the build type, compiler and flags; a build that is not Release is
# refused (bench/build_info.sh; TMBENCH_ANY_BUILD=1 runs it anyway, every
# figure marked).
#
# Each figure is the median of several repetitions; library and baseline
# repetitions alternate.  The whole run takes two to three minutes on a
# 2-core machine, plus the column figures.  Knobs (environment): TMBENCH_EVENTS (events per
# event-loop pass, default 100000), TMBENCH_REPS (event-loop passes per
# side, default 3), TMBENCH_SPEC_EVENTS (events of the single-request loop
# in the column figure 7a, default TMBENCH_EVENTS), TMBENCH_BUILD (build
# directory).  The reply-limit figure (7c) reads half the events on each
# side, at most 30 000.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/deps.sh
DEPS_PREFIX=bench deps_ensure bench

build=${TMBENCH_BUILD:-build-bench}
events=${TMBENCH_EVENTS:-100000}
reps=${TMBENCH_REPS:-3}
results=bench/results/latest.md

echo "== building (Release, $build) ==" >&2
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTMCLIENT_BUILD_TESTS=OFF \
  -DTMCLIENT_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target tmsim tmbench_stream \
  tmbench_timeconv tmbench_catalogue tmbench_parameter tmbench_packets tmbench_sim tmbench_columns tmbench_reader \
  tmclient tmdump tmbench_tmdump \
  >/dev/null
build_line=$(bash bench/build_info.sh "$build" --require-release)
echo "== $build_line ==" >&2

. scripts/lib/tmsim.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/tmbench.XXXXXX")
cleanup() {
  tmsim_stop_all
  rm -rf "$work"
}
trap cleanup EXIT

# The programs must not read the user's settings: an empty home, the
# shipped error catalogue, the default connection mode.
mkdir -p "$work/home"
export HOME=$work/home
export VELDAN_Pelgo_Client_Home=$PWD
unset VELDAN_Server VELDAN_TM VELDAN_SERVER_THREADED

echo "== data: sample set and a stream of $events events ==" >&2
"$build/sim/tmsim" --generate "$work/data" >/dev/null
mkdir -p "$work/data/bench"
long_stream=bench/long_stream.ptp
"$build/bench/tmbench_packets" --out "$work/data/$long_stream" --events "$events"
# A large file (27.7 MB, 1 260 000 packets) in a directory of the domain, so
# that a time range reaches it too.
big_stream=bench/veldan/tirsal/big_stream.ptp
mkdir -p "$work/data/bench/veldan/tirsal"
"$build/bench/tmbench_packets" --out "$work/data/$big_stream" --events 1260000

tmsim_start "$build/sim/tmsim" --data "$work/data"
sim_pid=$TMSIM_PID
port=$TMSIM_PORT
echo "== tmsim listening on 127.0.0.1:$port ==" >&2

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)
rows=$work/rows.md
: >"$rows"

failed=0
# run NAME PROGRAM ARGS...: its table rows go to $rows, its notes to the
# terminal and to $work/notes.NAME; a failing program leaves a row saying so.
run() {
  local name=$1
  shift
  if ! "$@" 2>&1 >>"$rows" | tee "$work/notes.$name" >&2; then
    echo "| $name | failed: $(tail -n 1 "$work/notes.$name") | | | |" >>"$rows"
    failed=1
  fi
}

echo "== 1, 2: event loops and stream opening against tmsim ==" >&2
run stream "$build/bench/tmbench_stream" --host 127.0.0.1 --port "$port" --stream "$long_stream" \
  --events "$events" --block 5000 --reps "$reps" --text-item CCSDS_USER_DATA --opens 200 --open-reps 15
echo "== 7: column reads against the single-request loop, a raw pipelining client and the least-work client ==" >&2
# The 20 ms link needs tmsim's --latency option; without it the figure's
# row says it was skipped.
latency_port=0
slow_pid=
if "$build/sim/tmsim" --help 2>&1 | grep -q -- '--latency' &&
  tmsim_start "$build/sim/tmsim" --data "$work/data" --latency 20; then
  slow_pid=$TMSIM_PID
  latency_port=$TMSIM_PORT
fi
run columns "$build/bench/tmbench_columns" --host 127.0.0.1 --port "$port" --stream "$long_stream" \
  --events "$events" --batch 4096 --reps "$reps" --spec-events "${TMBENCH_SPEC_EVENTS:-$events}" \
  --latency-port "$latency_port" --latency-events 2000 --long-stream "$big_stream" \
  --timeout-events "$((events / 2 < 30000 ? events / 2 : 30000))"
[ -z "$slow_pid" ] || tmsim_stop "$slow_pid"
echo "== R: readers that resume, unbroken and through a link reset every 200 KB ==" >&2
run reader "$build/bench/tmbench_reader" --port "$port" --stream "$long_stream" --events "$events" \
  --reps "$reps"
echo "== 3: time conversions ==" >&2
run timeconv "$build/bench/tmbench_timeconv" --reps 7 --ms 150
echo "== 4: catalogue query ==" >&2
run catalogue "$build/bench/tmbench_catalogue" --reps 7
echo "== 5: parameter from the sites file ==" >&2
run parameter "$build/bench/tmbench_parameter" --reps 7 --ms 150
echo "== 6: tmsim under load: memory with idle connections, clients at once ==" >&2
run sim "$build/bench/tmbench_sim" --host 127.0.0.1 --port "$port" --pid "$sim_pid" --stream "$long_stream" \
  --big-stream "$big_stream" --seconds 3 --reps 3 --connections 40

elapsed=$(($(date +%s) - started))
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
tmsim_stop_all

# tmdump and the Python package, each with its own tmsim and data, on the
# same build; their scripts write their own results files, whose tables
# are added below.
# A script whose goal is not met still writes its file (and may exit
# non-zero): a file written during this run is taken, otherwise the figure
# failed.
ran=()
extra() { # NUMBER NAME RESULTS-FILE COMMAND...
  local number=$1 name=$2 file=$3
  shift 3
  echo "== $number: $name against the C loop ==" >&2
  touch "$work/stamp.$number"
  "$@" >"$work/out.$number" 2>"$work/notes.$number" || true
  if [ -f "$file" ] && [ "$file" -nt "$work/stamp.$number" ]; then
    ran+=("$name:$file")
  else
    tail -n 20 "$work/notes.$number" >&2
    echo "| $number. $name | failed: $(tail -n 1 "$work/notes.$number") | | | |" >>"$rows"
    failed=1
  fi
}
extra 8 tmdump bench/results/tmdump.md env TMBENCH_BUILD="$build" TMBENCH_EVENTS="$events" bash bench/tmdump.sh
extra 9 "the Python package" bench/results/python.md \
  /usr/bin/python3 bench/bench_python.py --build "$build" --events "$events"
extra 10 "Python streams in parallel" bench/results/python_threads.md \
  /usr/bin/python3 bench/bench_python.py --build "$build" --threads --output bench/results/python_threads.md
extra 11 "Dask partitions" bench/results/dask.md \
  /usr/bin/python3 bench/bench_dask.py --build "$build" --events 200000 --reps 5 \
  --out bench/results/dask.md

table() {
  echo "| figure | measured | against (the floor or baseline) | ratio | goal |"
  echo "|---|---|---|---|---|"
  cat "$rows"
}
# The table of another results file (its lines from the header row to the
# first blank line after it).
table_of() {
  [ -f "$1" ] && awk '/^\|/ {on = 1} on && /^$/ {exit} on' "$1"
}

mkdir -p bench/results
{
  echo "# Benchmark results"
  echo
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), ${cpu:-unknown CPU}, $(nproc) cores;" \
    "$build_line; tmsim on loopback; ${elapsed} s;" \
    "load average ${load_before} before, ${load_after} after."
  echo
  table
  echo
  for part in "${ran[@]}"; do
    echo "### ${part%%:*} (${part#*:})"
    echo
    table_of "${part#*:}" || echo "(no results)"
    echo
  done
  echo "Baselines: a hand-written client with plain send/recv against the same tmsim (1, 2; in 7b one"
  echo "that pipelines the same frames by hand; in 7e the least-work pipelined client, a writer thread"
  echo "sending pre-encoded frames and a reader copying values out, the floor the server allows;"
  echo "in 7a and 7d the library's own single-request loop),"
  echo "the bare C library calls (3), libxml2 alone parsing the same text (4, 5). Each figure"
  echo "is the median of its repetitions, and each ratio the median of the ratios of the"
  echo "repetitions, in which library and baseline alternate; the notes give the spread of each series"
  echo "((max - min) / median), a sign of how busy the machine was, and the client's own CPU"
  echo "time per event, which waiting does not inflate. Figures 6 have no baseline: 6a compares"
  echo "N clients with one, 6b and 6c give tmsim's memory beside its memory before."
  echo
  for name in stream columns reader timeconv catalogue parameter sim; do
    if [ -f "$work/notes.$name" ]; then
      grep -hE 'spread|CPU|KiB|MiB|failed|result' "$work/notes.$name" | sed 's/^[^:]*: /- /' || true
    fi
  done
} >"$results"

echo
table
for part in "${ran[@]}"; do
  echo
  echo "${part%%:*}:"
  table_of "${part#*:}" || true
done
echo
echo "written to $results"
exit "$failed"
