#!/usr/bin/env bash
# Builds the benchmarks (release preset, -DZV_BENCH=ON) and runs them.
#   tools/bench.sh                 every benchmark executable
#   tools/bench.sh bignum [args]   one of them (bench_bignum), with Google Benchmark arguments
# ZV_JOBS=N caps the parallel build jobs (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
packages=(libbenchmark-dev libssl-dev zlib1g-dev)
source tools/install_missing.sh
zv_install_missing "${packages[@]}"
cmake --preset release >/dev/null
if [ $# -gt 0 ]; then
    name="bench_$1"
    shift
    cmake --build --preset release -j "${ZV_JOBS:-4}" --target "$name"
    "build/release/bench/$name" "$@"
else
    cmake --build --preset release -j "${ZV_JOBS:-4}"
    for b in build/release/bench/bench_*; do
        if [ -x "$b" ]; then
            "$b"
        fi
    done
fi
