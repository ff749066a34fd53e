#!/bin/sh
# Datagram rate through negotiated ICE pairs against plain UDP, each the
# highest rate delivered with at most 1 % lost.
# $1: the optimised build directory. ICE_BENCH_SECONDS: seconds a rate step.
set -eu
here=$(dirname "$0")
exec python3 "$here/../tests/lab/ice_bench.py" "$1/tests/lab/ice_probe" "${ICE_BENCH_SECONDS:-2}"
