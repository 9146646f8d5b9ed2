#!/usr/bin/env bash
# Configures the library alone with libpsl hidden from CMake, as on a machine
# without libpsl-dev, and checks that the configure stops with the message
# naming what to install.
#   configure_without_libpsl.sh <checkout>
# CMAKE names the cmake to run, CMAKE_GENERATOR the generator, CXX and CC the
# compilers.
set -euo pipefail
src=$1
cmake=${CMAKE:-cmake}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zv-nopsl.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
    cat "$tmp/configure.log" >&2
    echo "FAILED: $*" >&2
    exit 1
}

if "$cmake" -S "$src" -B "$tmp/build" -DZV_TESTS=OFF -DZV_BENCH=OFF -DZV_FUZZ=OFF -DZV_APP=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_LibPSL=ON -DCMAKE_CXX_COMPILER="${CXX:-g++}" \
    -DCMAKE_C_COMPILER="${CC:-gcc}" >"$tmp/configure.log" 2>&1; then
    fail "the configure succeeded without libpsl"
fi
# CMake wraps the message's lines: read it as one line.
tr -s ' \n' '  ' <"$tmp/configure.log" >"$tmp/joined.log"
grep -q "libpsl was not found" "$tmp/joined.log" || fail "no word of libpsl"
grep -q "apt-get install libpsl-dev publicsuffix" "$tmp/joined.log" ||
    fail "the packages to install are not named"
echo "== the configure without libpsl stops and names libpsl-dev and publicsuffix"
