#!/bin/sh
# The exit peer's relay on a direct ICE pair: TCP goodput against the same
# client straight to the server and against ICE alone, new flows a second,
# memory per idle flow, and one flow each way over a 40 ms round trip.
# $1: the optimised build directory. RELAY_BENCH_SECONDS: seconds a transfer
# or rate run; ICE_BENCH_SECONDS: seconds an ICE rate step.
set -eu
here=$(dirname "$0")
exec python3 "$here/../tests/lab/relay_bench.py" "$1/engine/zandro-engine" "$1/tests/lab/relay_client" \
  "$1/tests/lab/ice_probe" "$1/tests/lab/impairer" "${RELAY_BENCH_SECONDS:-6}"
