#!/usr/bin/env bash
# Builds and runs the soak benchmark (see bench/soak_bench.cc), niced:
#   bench/soak_bench.sh [build-dir] [seconds] [clients] [streams] [users] [runs] [interval] [warmup] ...
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
shift || true
cmake -S "$root" -B "$build" -G Ninja -DVORNLINK_BENCH_CHECK_ONLY=OFF >/dev/null
ninja -C "$build" soak_bench
nice -n 10 "$build/bench/soak_bench" "$@"
