#!/usr/bin/env bash
# Builds and runs the directory read benchmark (see bench/ad_bench.cc):
#   bench/ad_bench.sh [build-dir] [users] [groups] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$build" -G Ninja -DVORNLINK_BENCH_CHECK_ONLY=OFF >/dev/null
ninja -C "$build" ad_bench
"$build/bench/ad_bench" "$@"
