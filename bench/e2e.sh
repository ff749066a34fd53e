#!/bin/sh
# The VPN end to end in network namespaces (needs root): TCP goodput and
# round trip through the VPN, through wireguard-go between the same hosts and
# straight; the time from connect to connected; both VPNs' goodput again over
# a 40 ms round trip. $1: the optimised build directory. E2E_BENCH_SECONDS:
# seconds a transfer.
set -eu
here=$(dirname "$0")
exec python3 "$here/../tests/lab/e2e_bench.py" "$1/engine/zandro-engine" "$1/tests/lab/impairer" \
  "${E2E_BENCH_SECONDS:-6}"
