#!/usr/bin/env bash
# Builds the library alone in Release, installs it into a fresh prefix and
# checks what was installed; then builds the project in consumer/ in a folder
# outside the checkout twice, through find_package(zavora) and through g++ with
# pkg-config alone, and runs each build.
#   install_and_consume.sh <checkout> <library build folder> <jobs>
# The library build folder is kept between runs (it is rebuilt incrementally);
# the prefix and the consumer's folders are removed at the end.
# CMAKE names the cmake to run, CXX and CC the compilers.
set -euo pipefail
src=$1
libbuild=$2
jobs=$3
cmake=${CMAKE:-cmake}
cxx=${CXX:-g++}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/zv-package.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

start=$SECONDS
"$cmake" -S "$src" -B "$libbuild" -DCMAKE_BUILD_TYPE=Release -DZV_TESTS=OFF -DZV_BENCH=OFF \
    -DZV_FUZZ=OFF -DZV_APP=OFF -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="${CC:-gcc}" \
    >"$tmp/configure.log" || { cat "$tmp/configure.log"; fail "the library's configure"; }
"$cmake" --build "$libbuild" -j "$jobs" >"$tmp/build.log" ||
    { tail -n 50 "$tmp/build.log"; fail "the library's build"; }
echo "== library configured and built in $((SECONDS - start)) s (-j $jobs)"
"$cmake" --install "$libbuild" --prefix "$prefix" >/dev/null

# Installed: every header of lib/ at its path under include/zavora, the
# archive, the CMake package and the pkg-config file; nothing else (no
# program, test, benchmark or fuzzer, no source).
(cd "$src/lib" && find . -name '*.h' | sed 's|^\./|include/zavora/|') >"$tmp/want"
cat >>"$tmp/want" <<'LIST'
lib/cmake/zavora/FindLibPSL.cmake
lib/cmake/zavora/zavoraConfig.cmake
lib/cmake/zavora/zavoraConfigVersion.cmake
lib/cmake/zavora/zavoraTargets-release.cmake
lib/cmake/zavora/zavoraTargets.cmake
lib/libzavora.a
lib/pkgconfig/zavora.pc
LIST
(cd "$prefix" && find . -type f | sed 's|^\./||') | sort >"$tmp/got"
sort -o "$tmp/want" "$tmp/want"
if ! diff -u "$tmp/want" "$tmp/got" >"$tmp/layout.diff"; then
    cat "$tmp/layout.diff"
    fail "the installed files are not the expected ones (- expected, + installed)"
fi
echo "== installed $(wc -l <"$tmp/got") files as expected"

# The consumer, built and run outside the checkout.
cp -r "$src/tests/package/consumer" "$tmp/consumer"
run_consumer() {
    local out
    out=$("$1") || fail "$2: the consumer exited with $?"
    [ "$out" = "consumer ok" ] || fail "$2: the consumer printed '$out'"
    echo "== $2: consumer ok"
}

"$cmake" -S "$tmp/consumer" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >"$tmp/consumer-configure.log" ||
    { cat "$tmp/consumer-configure.log"; fail "find_package: the consumer's configure"; }
"$cmake" --build "$tmp/cmake-build" >"$tmp/consumer-build.log" ||
    { cat "$tmp/consumer-build.log"; fail "find_package: the consumer's build"; }
run_consumer "$tmp/cmake-build/consumer" "find_package"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# Every installed header compiles, all in one unit, from the installed tree
# alone: none reaches for a file that was not installed.
(cd "$prefix/include/zavora" && find . -name '*.h' | sort |
    sed 's|^\./\(.*\)$|#include "\1"|') >"$tmp/all_headers.cpp"
# shellcheck disable=SC2046 # the flags are words
"$cxx" -fsyntax-only $(pkg-config --cflags zavora) "$tmp/all_headers.cpp" ||
    fail "the installed headers do not compile together"
echo "== the $(wc -l <"$tmp/all_headers.cpp") installed headers compile together"

version=$(pkg-config --modversion zavora)
# shellcheck disable=SC2046 # the flags are words
"$cxx" -o "$tmp/consumer-pc" "$tmp/consumer/main.cpp" "-DZV_EXPECT_VERSION=\"$version\"" \
    $(pkg-config --cflags --libs --static zavora) || fail "pkg-config: the consumer's build"
run_consumer "$tmp/consumer-pc" "pkg-config"
