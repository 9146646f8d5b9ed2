#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, fixed randomness and clock) and
# runs every fuzz target for the given time, at most `jobs` of them at once:
#
#   tools/fuzz.sh [minutes per target, default 10] [jobs, default 2] [target ...]
#
# Each target reads its tracked seeds (fuzz/corpus/<target>, never written)
# and keeps what it finds in a scratch corpus beside them
# (build/fuzz/scratch/<target>, kept between runs); crashing inputs land in
# build/fuzz/crashes/<target>/ (a target's run ends at its first crash). One
# table follows (target, inputs executed, coverage, features, crashes) and
# the exit status is non-zero when any target crashed or did not run. FUZZ_BUILD_JOBS
# sets the build's parallelism (default 4); FUZZ_TIMEOUT the wall-clock
# seconds one input may take before it counts as a hang (default 20; raise it
# when the fuzzers run under nice on a busy machine, where a quick input can
# wait that long for the processor).
set -uo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
jobs=${2:-2}
shift $(( $# < 2 ? $# : 2 ))

cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j"${FUZZ_BUILD_JOBS:-4}" >/dev/null || {
    echo "fuzz build failed" >&2
    exit 1
}

bin=build/fuzz/fuzz
if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for f in "$bin"/fuzz_*; do
        [ -x "$f" ] && [ -f "$f" ] && targets+=("${f##*/fuzz_}")
    done
fi

# The longest input of each target: whole flights, certificate chains, key
# files and manifests need more than libFuzzer's 4096 bytes.
max_len() {
    case "$1" in
        tls_client|tls_client_verify|tls_server) echo 16384 ;;
        tls_record|x509|keys|pkcs|manifest|inflate|bzip2) echo 32768 ;;
        http_response|xml|json|asn1|ssh) echo 16384 ;;
        *) echo 4096 ;;
    esac
}

seconds=$(( minutes * 60 ))
logs=build/fuzz/logs
mkdir -p "$logs"

run_one() {
    local t=$1
    local scratch=build/fuzz/scratch/$t crashes=build/fuzz/crashes/$t
    rm -rf "$crashes"
    mkdir -p "$scratch" "$crashes"
    "$bin/fuzz_$t" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout="${FUZZ_TIMEOUT:-20}" \
        -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$crashes/" \
        "$scratch" "fuzz/corpus/$t" >"$logs/$t.log" 2>&1
    echo $? >"$logs/$t.rc"
}

running=0
for t in "${targets[@]}"; do
    if [ ! -x "$bin/fuzz_$t" ]; then
        echo "no fuzz target $t" >&2
        echo 127 >"$logs/$t.rc"
        continue
    fi
    rm -f "$logs/$t.rc"
    run_one "$t" &
    running=$(( running + 1 ))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$(( running - 1 ))
    fi
done
wait

status=0
printf '%-20s %14s %10s %10s %8s\n' target execs coverage features crashes
for t in "${targets[@]}"; do
    log=$logs/$t.log
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" 2>/dev/null | grep -o '[0-9]*$' | tail -1)
    [ -n "$execs" ] || execs=$(grep -o '^#[0-9]*' "$log" 2>/dev/null | tail -1 | tr -d '#')
    cov=$(grep -o 'cov: [0-9]*' "$log" 2>/dev/null | tail -1 | grep -o '[0-9]*')
    ft=$(grep -o 'ft: [0-9]*' "$log" 2>/dev/null | tail -1 | grep -o '[0-9]*')
    crashes=$(find "build/fuzz/crashes/$t" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) 2>/dev/null | wc -l)
    rc=$(cat "$logs/$t.rc" 2>/dev/null || echo 127)
    printf '%-20s %14s %10s %10s %8s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$crashes"
    if [ "$crashes" -ne 0 ] || [ "$rc" -ne 0 ]; then
        status=1
    fi
done
exit $status
