#!/usr/bin/env bash
# Builds and runs the cloud client benchmark (see bench/cloud_bench.cc):
#   bench/cloud_bench.sh [build-dir] [users] [threads] [latencyMs] [wrkSeconds]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$build" -G Ninja -DVORNLINK_BENCH_CHECK_ONLY=OFF >/dev/null
ninja -C "$build" cloud_bench vorn-standin
"$build/bench/cloud_bench" "$@"
