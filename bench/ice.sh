#!/bin/sh
# Datagram throughput through negotiated ICE pairs against plain UDP.
# $1: the optimised build directory.
set -eu
here=$(dirname "$0")
exec python3 "$here/../tests/lab/ice_bench.py" "$1/tests/lab/ice_probe" "${ICE_BENCH_SECONDS:-5}"
