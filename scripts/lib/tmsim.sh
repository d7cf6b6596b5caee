# tmsim for the scripts: source this file, then
#
#   tmsim_start PROGRAM [tmsim options...]
#       starts PROGRAM (a tmsim) on a free port of 127.0.0.1 with the given
#       options (--data DIR at least) and waits until it listens; sets
#       TMSIM_PID, TMSIM_HOST and TMSIM_PORT.  Fails, with tmsim's reason on
#       standard error, when it does not start within 20 s.
#   tmsim_stop [PID]
#       stops that tmsim (default: TMSIM_PID) and waits for it.
#   tmsim_stop_all
#       stops every tmsim started here; for the script's EXIT trap.
#
# tmsim announces its address on its first line of output,
# "listening on ADDRESS:PORT"; what it writes later goes to a file that is
# removed once it has started.

TMSIM_STARTED=()

tmsim_start() {
  local program=$1
  shift
  local out
  out=$(mktemp "${TMPDIR:-/tmp}/tmsim.XXXXXX") || return 1
  "$program" --port 0 --bind 127.0.0.1 "$@" >"$out" 2>"$out.err" &
  TMSIM_PID=$!
  TMSIM_STARTED+=("$TMSIM_PID")
  TMSIM_HOST=
  TMSIM_PORT=
  local line _
  for _ in $(seq 200); do
    line=$(head -n 1 "$out" 2>/dev/null || true)
    if [[ $line =~ ^listening\ on\ ([0-9.]+):([0-9]+)$ ]]; then
      TMSIM_HOST=${BASH_REMATCH[1]}
      TMSIM_PORT=${BASH_REMATCH[2]}
      rm -f "$out" "$out.err"
      return 0
    fi
    kill -0 "$TMSIM_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "tmsim did not start:" >&2
  cat "$out.err" >&2
  rm -f "$out" "$out.err"
  tmsim_stop "$TMSIM_PID"
  return 1
}

tmsim_stop() {
  local pid=${1:-${TMSIM_PID:-}}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local kept=() p
  for p in "${TMSIM_STARTED[@]}"; do
    [ "$p" = "$pid" ] || kept+=("$p")
  done
  TMSIM_STARTED=("${kept[@]}")
  [ "$pid" != "${TMSIM_PID:-}" ] || TMSIM_PID=
}

tmsim_stop_all() {
  while [ ${#TMSIM_STARTED[@]} -gt 0 ]; do
    tmsim_stop "${TMSIM_STARTED[0]}"
  done
}
