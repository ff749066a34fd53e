#!/bin/sh
# The VPN on Internet-like paths (needs root): TCP goodput both ways against
# wireguard-go between the same hosts over round trips of 0-80 ms and random
# loss, with CUBIC and with BBR on the server and the client host; a VPN flow
# beside a kernel flow on one bottleneck; the queueing delay a VPN download
# adds; how soon traffic resumes after a blackout. $1: the optimised build
# directory. PATHS_BENCH_SECONDS: seconds a transfer of the matrix;
# PATHS_BENCH_PARTS: the parts to run, of link matrix fairness queueing
# blackout (all by default).
set -eu
here=$(dirname "$0")
exec python3 "$here/../tests/lab/paths_bench.py" "$1/engine/zandro-engine" "$1/tests/lab/impairer" \
  "${PATHS_BENCH_SECONDS:-4}" ${PATHS_BENCH_PARTS:-}
