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
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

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
