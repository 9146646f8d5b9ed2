#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   tools/test.sh          the asan preset, every test
#   tools/test.sh tsan     the tests labelled "threads" under ThreadSanitizer
#   tools/test.sh dev      a plain debug build, every test
# ZV_JOBS=N caps the parallel jobs of the build and the tests (default: the
# number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-asan}"

# Wall time of each phase, printed as it ends and again as a table at the end.
zv_phase_log=()
zv_phase_start=$SECONDS
zv_run_start=$SECONDS
zv_phase_end() {
    local took=$((SECONDS - zv_phase_start))
    zv_phase_log+=("$(printf '%-34s %5d s' "$1" "$took")")
    echo "== phase '$1' took ${took} s"
    zv_phase_start=$SECONDS
}
zv_phase_summary() {
    echo "== phase times"
    local line
    for line in "${zv_phase_log[@]}"; do
        echo "   $line"
    done
    echo "   $(printf '%-34s %5d s' total $((SECONDS - zv_run_start)))"
}

# Packages the build and the tests need (test peers included).
packages=(cmake ninja-build g++ gcc pkg-config libgtest-dev libgmock-dev zlib1g-dev libbz2-dev
          libpsl-dev publicsuffix
          python3 python3-cryptography ccache lld tzdata nettle-bin openssl libxml2-utils
          gzip p7zip-full bzip2 hostname socat iproute2 iptables
          libfltk1.3-dev xvfb xdotool imagemagick fonts-dejavu-core xdg-user-dirs valgrind
          python3-cryptography-vectors python3-bcrypt libcrypt-twofish-perl openssh-client
          ca-certificates nginx dante-server microsocks tinyproxy squid python3-ntlm-auth
          apache2
          python3-botocore
          python3-oauthlib
          python3-jwt
          gnutls-bin
          curl
          putty-tools
          openssh-server
          nodejs)
source tools/install_missing.sh
zv_install_missing "${packages[@]}"

# The live S3 tests run s3rver 3.7.1 (node), installed once with npm under
# /opt/s3rver; without it (no network) they are skipped.
if ! command -v npm >/dev/null 2>&1; then
    zv_install_missing npm
fi
if ! grep -qs '"version": "3.7.1"' /opt/s3rver/node_modules/s3rver/package.json; then
    mkdir -p /opt/s3rver
    npm install --no-audit --no-fund --prefix /opt/s3rver s3rver@3.7.1 ||
        echo "s3rver could not be installed: the live S3 tests will be skipped" >&2
fi

# The SSH tests run sshd under this account when they run as root (sshd
# without privileges can only log its own account in).
if [ "$(id -u)" = 0 ] && ! id zvsshd >/dev/null 2>&1; then
    useradd -m -s /bin/sh zvsshd
    usermod -p '*' zvsshd
fi

zv_phase_end install

bash tools/check_layering.sh

# The compiler cache is keyed on paths relative to this checkout, so a fresh
# clone in another folder hits what an earlier clone compiled. The cache itself
# stays in the home folder (ccache's default), outside every clone.
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$PWD"
    export CCACHE_NOHASHDIR=1
    ccache --zero-stats >/dev/null
fi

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
# The sanitizer build of every test takes about 3 GiB beside the checkout. On a
# disk shared with other work that can run short, and the compiler or linker
# then stops with a bare "No space left on device" deep in the build: say it
# first, in one line that names the need.
avail_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [[ "$avail_kib" =~ ^[0-9]+$ ]] && [ "$avail_kib" -lt $((4 * 1024 * 1024)) ]; then
    echo "warning: $((avail_kib / 1024)) MiB free on the disk of $PWD; the build needs about 3 GiB" >&2
fi
cmake --preset "$preset" -DZV_WERROR=ON >/dev/null
zv_phase_end configure
cmake --build --preset "$preset" -j "$jobs"
zv_phase_end build
if command -v ccache >/dev/null 2>&1; then
    echo "== compiler cache of this build:"
    ccache --show-stats | grep -E 'Hits|Misses|Cache size' || true
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "build/$preset"
# CTest starts the tests that took longest in the last run first, from the
# times it keeps in the build tree; a fresh build tree starts from the times
# kept in tools/ctest_costs.txt (name, runs, seconds; the tests of 2 s or more
# in a full run), so that the slow tests run beside the others from the start
# instead of alone at the end (tools/update_ctest_costs.sh rewrites that file
# from a full run).
if [ ! -s Testing/Temporary/CTestCostData.txt ]; then
    mkdir -p Testing/Temporary
    cp ../../tools/ctest_costs.txt Testing/Temporary/CTestCostData.txt
fi
# One CTest run: the portable re-runs (tests named portable.*, see
# zv_add_portable_tests) and the slow tests are scheduled among the others.
if [ "$preset" = "tsan" ]; then
    ctest -L threads --output-on-failure -j "$jobs" --timeout 600
else
    ctest --output-on-failure -j "$jobs" --timeout 900
fi
zv_phase_end tests
zv_phase_summary
