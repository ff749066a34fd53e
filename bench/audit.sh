#!/usr/bin/env bash
# Audit journal throughput; $1 is the optimised build directory. The work
# files go under it, so the disk measured is the one the build lives on.
set -euo pipefail
build=$1
echo "machine: $(nproc) cores, $(uname -r), $(df -T "$build" | awk 'NR==2 {print $2}') under $build"
exec "$build/bench/audit_bench" "$build/audit-bench-work"
