#!/usr/bin/env bash
# tmdump against the bundled simulator and its sample data.
#
#   bash scripts/tmdump-demo.sh                 the first four events of the
#                                               default stream: APID, sequence
#                                               count and length as CSV
#   bash scripts/tmdump-demo.sh ARGS...         tmdump ARGS... instead
#
# Builds tmsim and tmdump in build/ (TMCLIENT_BUILD_DIR overrides),
# generates the sample data into build/sample-data, starts tmsim on a free
# loopback port, runs tmdump against it with a private HOME and the error
# catalogue of this source tree, stops the simulator and exits with
# tmdump's status.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TMCLIENT_BUILD_DIR:-build}

if [ $# -eq 0 ]; then
  set -- --stream +level_zero/VELDAN/Tenvar/TIRSAL/tirsal_tenvar_2006_350_1_02.ptp --limit 4 \
    CCSDS_APID:i4 CCSDS_SEQUENCE_COUNT:i4 CCSDS_PACKET_LENGTH:i4
fi

mkdir -p "$build"
if ! { [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build"; } >"$build/tmdump-demo-build.log" 2>&1 ||
  ! cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target tmsim tmdump \
    >>"$build/tmdump-demo-build.log" 2>&1; then
  cat "$build/tmdump-demo-build.log" >&2
  echo "tmdump-demo: build failed" >&2
  exit 1
fi
rm -rf "$build/sample-data"
"$build/sim/tmsim" --generate "$build/sample-data" >/dev/null

. scripts/lib/tmsim.sh
tmp=$(mktemp -d)
cleanup() {
  tmsim_stop_all
  rm -rf "$tmp"
}
trap cleanup EXIT

if ! tmsim_start "$build/sim/tmsim" --data "$build/sample-data"; then
  echo "tmdump-demo: tmsim did not start" >&2
  exit 1
fi

mkdir "$tmp/home"
status=0
HOME="$tmp/home" VELDAN_Pelgo_Client_Home="$PWD" VELDAN_Server=$TMSIM_HOST VELDAN_TM=$TMSIM_PORT \
  "$build/app/tmdump" "$@" || status=$?
exit "$status"
