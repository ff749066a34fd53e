#!/bin/sh
# The user-space stack against Linux's TCP: goodput, new connections a second
# and memory per idle connection, in network namespaces (needs root).
# $1: the optimised build directory.
set -eu
here=$(dirname "$0")
exec python3 "$here/../tests/lab/stack_bench.py" "$1/tests/lab/stack_harness" \
  "${STACK_BENCH_MIB:-256}" "${STACK_BENCH_SECONDS:-5}"
