#!/usr/bin/env bash
# Memory checks with valgrind (memcheck, --leak-check=full):
#   1. the unit tests of the normal build (build/, or VALGRIND_BUILD_DIR);
#   2. tmclient reading a whole stream from tmsim, in both connection modes;
#   3. tmclient -c: a stream picked in the chooser, driven through tmux.
# VALGRIND_STEPS (default "1 2 3") picks the steps.
# Exits non-zero on any invalid access, use of uninitialised memory, leak
# (definite, indirect or possible), or when a checked program fails.
#
# Left out of step 1, because they mostly wait and valgrind adds nothing but
# time: chooser_e2e_test (its terminal runs are child processes, which
# valgrind does not follow; step 3 covers that path with tmclient itself
# under valgrind), fault_injection_test (it replaces operator new and wraps
# malloc to watch allocation sizes, which clashes with valgrind's own
# replacement; the sanitizer run checks it), ConfigTest.TwoProcessesChangingKeysAtOnceKeepEveryChange
# (two processes contending for the file lock) and
# SimTest.WrongUnknownOrReusedTicketIsRefusedAndTheConnectionClosed (waits
# out tmsim's ticket time-out).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=${VALGRIND_BUILD_DIR:-build}
steps=${VALGRIND_STEPS:-1 2 3}

declare -A skip_tests=([chooser_e2e_test]=1 [fault_injection_test]=1)
declare -A test_filters=(
  [config_test]='-ConfigTest.TwoProcessesChangingKeysAtOnceKeepEveryChange'
  [sim_test]='-SimTest.WrongUnknownOrReusedTicketIsRefusedAndTheConnectionClosed'
)

say() { echo "valgrind.sh: $*" >&2; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTMCLIENT_WERROR=ON >/dev/null
fi
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
build=$(cd "$build" && pwd)

tmp=$(mktemp -d)
sim_pid=
tmux_socket=
cleanup() {
  if [ -n "$tmux_socket" ]; then env -u TMUX tmux -S "$tmux_socket" kill-server 2>/dev/null || true; fi
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# valgrind's own exit code for errors, distinct from every program's.
vg_errors=97
vg=(valgrind -q --leak-check=full --show-leak-kinds=definite,indirect,possible
  --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=$vg_errors)
failures=()

# check NAME STATUS LOG [EXPECTED_STATUS]: records a failure when valgrind
# reported errors or the program ended otherwise than expected.
check() {
  local name=$1 status=$2 log=$3 expected=${4:-0}
  if [ "$status" -eq "$vg_errors" ]; then
    say "$name: valgrind reported errors"
    cat "$log" >&2
    failures+=("$name")
  elif [ "$status" -ne "$expected" ]; then
    say "$name: exit status $status, expected $expected"
    failures+=("$name")
  else
    say "$name: clean"
  fi
}

# ---- 1. unit tests
for exe in "$build"/tests/*_test; do
  [[ " $steps " == *" 1 "* ]] || break
  [ -x "$exe" ] || continue
  name=$(basename "$exe")
  [ -n "${skip_tests[$name]:-}" ] && continue
  args=()
  [ -n "${test_filters[$name]:-}" ] && args=(--gtest_filter="${test_filters[$name]}")
  status=0
  (cd "$build/tests" && "${vg[@]}" --log-file="$tmp/$name.vg" "./$name" "${args[@]}") \
    >"$tmp/$name.out" 2>&1 || status=$?
  [ "$status" -ne 0 ] && [ "$status" -ne "$vg_errors" ] && tail -n 30 "$tmp/$name.out" >&2
  check "$name" "$status" "$tmp/$name.vg"
done

# ---- tmsim on a free loopback port, serving freshly generated sample data
"$build/sim/tmsim" --generate "$tmp/data" >/dev/null
mkfifo "$tmp/sim.out"
"$build/sim/tmsim" --port 0 --bind 127.0.0.1 --data "$tmp/data" >"$tmp/sim.out" &
sim_pid=$!
# tmsim announces its port on its first line: "listening on ADDRESS:PORT".
if ! read -r -t 20 first_line <"$tmp/sim.out" || [[ $first_line != "listening on "* ]]; then
  say "tmsim did not start"
  exit 1
fi
exec 3<"$tmp/sim.out"  # keep the pipe drained of tmsim's further output
cat <&3 >/dev/null &
address=${first_line#listening on }
mkdir "$tmp/home"
client_env=(HOME="$tmp/home" VELDAN_Pelgo_Client_Home="$src" VELDAN_Server="${address%:*}"
  VELDAN_TM="${address##*:}")

# ---- 2. a whole stream; the client ends with status -1 (255) and the
# end-of-data report.
for mode in ticket threaded; do
  [[ " $steps " == *" 2 "* ]] || break
  threaded=()
  [ "$mode" = threaded ] && threaded=(VELDAN_SERVER_THREADED=1)
  status=0
  env -u VELDAN_SERVER_THREADED "${client_env[@]}" "${threaded[@]}" \
    "${vg[@]}" --log-file="$tmp/stream-$mode.vg" "$build/app/tmclient" \
    >"$tmp/stream-$mode.out" 2>"$tmp/stream-$mode.err" || status=$?
  if [ "$status" -ne "$vg_errors" ] && ! grep -q '^Error Name: END_OF_DATA$' "$tmp/stream-$mode.err"; then
    say "tmclient ($mode): no end-of-data report"
    cat "$tmp/stream-$mode.err" >&2
    status=1
  fi
  check "tmclient whole stream ($mode, $(wc -l <"$tmp/stream-$mode.out") events)" "$status" \
    "$tmp/stream-$mode.vg" 255
done

# ---- 3. the chooser through tmux: down to level_zero/VELDAN/Tenvar/TIRSAL,
# then the first file of the file pane.
if [[ " $steps " != *" 3 "* ]]; then
  :
elif ! command -v tmux >/dev/null 2>&1; then
  say "tmux is not installed"
  failures+=("tmclient -c through tmux")
else
tmux_socket="$tmp/tmux.sock"
tm() { env -u TMUX tmux -S "$tmux_socket" -f /dev/null "$@"; }
printf -v client_cmd '%q ' cd "$tmp/home"
printf -v run_cmd '%q ' env -u VELDAN_SERVER_THREADED "${client_env[@]}" "${vg[@]}" \
  --log-file="$tmp/chooser.vg" "$build/app/tmclient" -c
# Standard output stays on the terminal: the chooser draws there.
tm new-session -d -x 80 -y 24 "${client_cmd}&& ${run_cmd} 2>$tmp/chooser.err; echo \$? >$tmp/chooser.status"

# wait_for TEST...: polls (up to 120 s; the chooser is slow under valgrind).
wait_for() {
  local i
  for ((i = 0; i < 1200; i++)); do
    if "$@"; then return 0; fi
    [ -f "$tmp/chooser.status" ] && return 1
    sleep 0.1
  done
  return 1
}
screen_shows() { tm capture-pane -p 2>/dev/null | grep -qF -- "$1"; }
# The row of the directory pane (rows 1-4) listing NAME/.
row_of() { tm capture-pane -p | sed -n '2,5p' | grep -n -- "$1/" | head -n 1 | cut -d: -f1; }
cursor_row() { tm display -p '#{cursor_y}'; }
cursor_past() { [ "$(cursor_row)" -gt "$1" ]; }
cursor_at() { [ "$(cursor_row)" -eq "$1" ]; }

chooser_ok=1
enter_directory() {
  local name=$1 path=$2 row
  row=$(row_of "$name") || true
  if [ -z "$row" ]; then
    say "chooser: $name/ not listed"
    return 1
  fi
  local at
  while at=$(cursor_row) && [ "$at" -lt "$row" ]; do
    tm send-keys Down
    wait_for cursor_past "$at" || {
      say "chooser: the highlight does not move"
      return 1
    }
  done
  tm send-keys Enter
  wait_for screen_shows "Path: $path" || {
    say "chooser: no screen for $path"
    return 1
  }
}

if wait_for screen_shows "Path: /" &&
  enter_directory level_zero /level_zero &&
  enter_directory VELDAN /level_zero/VELDAN &&
  enter_directory Tenvar /level_zero/VELDAN/Tenvar &&
  enter_directory TIRSAL /level_zero/VELDAN/Tenvar/TIRSAL; then
  # The file pane's first row is screen row 6.
  tm send-keys Tab
  wait_for cursor_at 6 || say "chooser: the file pane did not take the focus"
  tm send-keys Enter
else
  chooser_ok=0
  tm capture-pane -p >&2 || true
  tm send-keys x || true
fi
wait_for test -f "$tmp/chooser.status" || true
[ -f "$tmp/chooser.status" ] || {
  say "chooser: tmclient did not end"
  tm send-keys x || true
  sleep 2
}
status=$(cat "$tmp/chooser.status" 2>/dev/null || echo 1)
if [ "$status" -ne "$vg_errors" ] && { [ "$chooser_ok" -eq 0 ] || ! grep -q '^Error Name: END_OF_DATA$' "$tmp/chooser.err"; }; then
  say "tmclient -c: the chosen stream was not read to its end"
  cat "$tmp/chooser.err" >&2
  status=1
fi
check "tmclient -c through tmux" "$status" "$tmp/chooser.vg" 255
fi

if [ ${#failures[@]} -gt 0 ]; then
  say "FAILED: ${failures[*]}"
  exit 1
fi
say "all clean"
