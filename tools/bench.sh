#!/usr/bin/env bash
# Builds the release preset and runs the speed comparisons of the crypto and
# checksum code with their peers (OpenSSL's EVP, zlib, libdeflate), each
# benchmark printing its table of ours, the peer's and the ratio.
#   tools/bench.sh            every benchmark
#   tools/bench.sh cipher     only those whose name contains "cipher"
# ZV_JOBS=N caps the parallel build jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ libbenchmark-dev libssl-dev zlib1g-dev libdeflate-dev
          libxml2-dev libpugixml-dev)
bash tools/ensure_packages.sh "${packages[@]}"

jobs="${ZV_JOBS:-$(nproc)}"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

filter="${1:-}"
for b in build/release/bench/bench_*; do
    [ -x "$b" ] || continue
    name=$(basename "$b")
    if [ -n "$filter" ] && [[ "$name" != *"$filter"* ]]; then
        continue
    fi
    echo "== $name"
    "$b" --benchmark_min_time=0.2
done
