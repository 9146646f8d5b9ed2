#!/usr/bin/env bash
# Installs the benchmark peers, builds the release preset and runs benchmarks,
# each printing its comparison table (ours beside the peer, with the ratio).
#   tools/bench.sh                 every benchmark executable
#   tools/bench.sh json charset    bench_json and bench_charset only
# Extra Google Benchmark flags go in ZV_BENCH_FLAGS (for example
# --benchmark_filter=Parse). ZV_JOBS=N caps the parallel jobs of the build.
set -euo pipefail
cd "$(dirname "$0")/.."

# The peers: Google Benchmark, OpenSSL, zlib and libdeflate for crypto and
# compression, RapidJSON and nlohmann::json for JSON, libxml2 and pugixml for
# XML; the C library's iconv needs no package.
packages=(cmake ninja-build g++ libbenchmark-dev libssl-dev zlib1g-dev libdeflate-dev python3
          rapidjson-dev nlohmann-json3-dev libxml2-dev libpugixml-dev shared-mime-info)
source tools/install_missing.sh
zv_install_missing "${packages[@]}"

jobs=$(nproc)
if [ -n "${ZV_JOBS:-}" ]; then
    if ! [[ "$ZV_JOBS" =~ ^[1-9][0-9]*$ ]]; then
        echo "ZV_JOBS must be a positive number, not '$ZV_JOBS'" >&2
        exit 2
    fi
    if [ "$ZV_JOBS" -lt "$jobs" ]; then
        jobs=$ZV_JOBS
    fi
fi

names=()
for n in "$@"; do
    names+=("bench_${n#bench_}")
done

cmake --preset release >/dev/null
if [ ${#names[@]} -gt 0 ]; then
    cmake --build --preset release -j "$jobs" --target "${names[@]}"
else
    cmake --build --preset release -j "$jobs"
    for exe in build/release/bench/bench_*; do
        [ -x "$exe" ] && names+=("$(basename "$exe")")
    done
fi

read -r -a flags <<< "${ZV_BENCH_FLAGS:-}"
for n in "${names[@]}"; do
    echo "== $n"
    "build/release/bench/$n" "${flags[@]}"
done
