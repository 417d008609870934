#!/usr/bin/env bash
# Builds the benchmark in Release (build/bench) and runs it; arguments go to ztd_bench
# (--no-million for a quicker run, --smoke for the smallest one, --reps N).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/deps.sh
install_missing_packages

# The build's output goes to standard error: standard output is the benchmark's tables.
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZTD_BUILD_TESTS=OFF \
    -DZTD_BUILD_TOOLS=OFF -DZTD_BUILD_BENCH=ON >&2
cmake --build build/bench --target ztd_bench --parallel "$(nproc 2>/dev/null || echo 2)" >&2

data=build/bench/data
mkdir -p "$data"
echo "$(date), $(nproc) cores"
exec build/bench/bench/ztd_bench --dir "$data" "$@"
