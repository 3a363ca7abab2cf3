#!/usr/bin/env bash
# Builds and runs the sync engine benchmarks (see bench/sync_bench.cc and
# bench/sync_log_bench.cc):
#   bench/sync_bench.sh [build-dir] [users] [groups] [latencyMs] [batchSize] [changedPercents] [budgetMinutes]
# then the run log extract against grep -F over 1 GiB of logs.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$build" -G Ninja -DVORNLINK_BENCH_CHECK_ONLY=OFF >/dev/null
ninja -C "$build" sync_bench sync_log_bench vorn-standin
"$build/bench/sync_bench" "$@"
"$build/bench/sync_log_bench" 1024 10
