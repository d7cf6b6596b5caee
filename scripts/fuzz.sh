#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build directory and
# runs each for a bounded time on a copy of its seed corpus
# (fuzz/corpus/<target>/, copied to fuzz/corpus-work/<target>/).
#
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (targets run
# side by side, default: the number of processors), FUZZ_MAX_LEN (default
# 16384).
# Exits non-zero when a build fails or any target crashes, leaks, times out
# or runs out of memory; the input that did it is kept under
# <build dir>/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}
max_len=${FUZZ_MAX_LEN:-16384}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTMCLIENT_BUILD_FUZZ=ON -DTMCLIENT_BUILD_TESTS=OFF -DTMCLIENT_BUILD_BENCH=OFF \
  -DTMCLIENT_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target fuzzers

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^$' "$build/fuzz/targets.txt")
fi

mkdir -p "$build/artifacts" "$build/logs"
run_target() {
  local t=$1
  local work=fuzz/corpus-work/$t
  rm -rf "$work"
  mkdir -p "$work"
  cp -r "fuzz/corpus/$t/." "$work/"
  local dict=()
  [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
  ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len="$max_len" -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "${dict[@]}" "$work" >"$build/logs/$t.log" 2>&1
}

failed=()
pids=()
names=()
finish_one() {
  local pid=$1 t=$2
  if wait "$pid"; then status=ok; else status=FAILED; failed+=("$t"); fi
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$' || echo '?')
  printf '%-28s %-6s executions: %s\n' "$t" "$status" "$runs"
  if [ "$status" = FAILED ]; then
    grep -E 'ERROR|SUMMARY|check failed|Test unit written' "$build/logs/$t.log" | head -n 20 || true
  fi
}

for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
  names+=("$t")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    finish_one "${pids[0]}" "${names[0]}"
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
while [ ${#pids[@]} -gt 0 ]; do
  finish_one "${pids[0]}" "${names[0]}"
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found failures in: ${failed[*]} (logs in $build/logs, inputs in $build/artifacts)"
  exit 1
fi
echo "fuzzing clean: ${#targets[@]} targets, $seconds s each"
