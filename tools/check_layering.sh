#!/usr/bin/env bash
# Checks the rules of the source tree:
#  1. no operating-system header outside lib/core/os/;
#  2. no FLTK header outside app/ui/;
#  3. an area (lib/<area>/, and app/ as the area "app") includes only itself
#     and the areas tools/layering.txt allows; a line whose target is a header
#     path ("ssh net/conn/SshTunnelTransport.h") allows that one header only;
#  4. a sub-area never includes what a "!" line forbids it ("net/tls !net/conn"),
#     whatever its area may include, except its own headers and a header
#     allowed by name to the sub-area or its area; a line may name several
#     targets ("http/mime !http/conn !http/object"), and a forbidden area
#     ("http/url !http") forbids all of it but the sub-area itself.
#  5. no memcmp in lib/crypto/, lib/net/tls/ or lib/ssh/ (it stops at the first
#     difference, so its time tells where secrets differ: compare with ctEqual
#     from core/base/ConstantTime.h) unless the line before carries the marker
#     "// public data:" saying why the bytes compared are not secret.
# --self-test plants an unmarked and a marked memcmp in a scratch tree and
# checks that rule 5 reports the first and only it.
set -euo pipefail
cd "$(dirname "$0")/.."
fail=0

memcmp_marker='// public data:'

# Prints file:line of each memcmp call under the given folders whose previous
# line lacks the marker.
unmarked_memcmp() {
    find "$@" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.inc' \) -print0 2>/dev/null \
        | sort -z | xargs -0 -r awk -v marker="$memcmp_marker" '
            FNR == 1 { prev = "" }
            /(^|[^A-Za-z0-9_])memcmp[[:space:]]*\(/ && index(prev, marker) == 0 {
                print FILENAME ":" FNR ": " $0
            }
            { prev = $0 }'
}

if [ "${1:-}" = "--self-test" ]; then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    mkdir -p "$scratch/lib/crypto"
    cat > "$scratch/lib/crypto/Planted.cpp" <<'PLANT'
bool tagMatches(const unsigned char* a, const unsigned char* b) {
    return std::memcmp(a, b, 16) == 0;
}
bool isSentinel(const unsigned char* r) {
    // public data: a sentinel in a public random
    return std::memcmp(r, "DOWNGRD", 7) == 0;
}
PLANT
    got=$(cd "$scratch" && unmarked_memcmp lib/crypto)
    want="lib/crypto/Planted.cpp:2:     return std::memcmp(a, b, 16) == 0;"
    if [ "$got" != "$want" ]; then
        echo "self-test: the memcmp check reported"
        echo "${got:-(nothing)}"
        echo "instead of"
        echo "$want"
        exit 1
    fi
    echo "self-test: the memcmp check reports the unmarked memcmp only"
    exit 0
fi

# Any spelling of the directive ("#  include", no space before the name, quotes
# instead of angle brackets) and the C++ wrapper <csignal>.
os_headers='sys/|unistd\.h|fcntl\.h|netdb\.h|pthread\.h|dlfcn\.h|arpa/|netinet/|poll\.h|windows\.h'
os_headers+='|dirent\.h|signal\.h|csignal|pwd\.h'
os_hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($os_headers)" lib app 2>/dev/null \
          | grep -v '^lib/core/os/' || true)
if [ -n "$os_hits" ]; then
    echo "OS headers outside lib/core/os/:"
    echo "$os_hits"
    fail=1
fi

fltk_hits=$(grep -rnE '#include <FL/' lib app tests 2>/dev/null | grep -v '^app/ui/' || true)
if [ -n "$fltk_hits" ]; then
    echo "FLTK headers outside app/ui/:"
    echo "$fltk_hits"
    fail=1
fi

memcmp_hits=$(unmarked_memcmp lib/crypto lib/net/tls lib/ssh)
if [ -n "$memcmp_hits" ]; then
    echo "memcmp where secrets may be compared (use ctEqual, or mark the line before with"
    echo "\"$memcmp_marker <why>\"):"
    echo "$memcmp_hits"
    fail=1
fi

declare -A allowed
denied=()
while read -r from targets; do
    [[ -z "${from:-}" || "$from" == \#* ]] && continue
    for to in $targets; do
        if [[ "$to" == !* ]]; then
            denied+=("$from ${to#!}")
            continue
        fi
        allowed["$from $to"]=1
    done
done < tools/layering.txt

for dir in lib/*/ app/; do
    area=$(basename "$dir")
    while IFS= read -r line; do
        file=${line%%:*}
        header=${line#*#include \"}
        header=${header%%\"*}
        inc=${header%%/*}
        for rule in "${denied[@]}"; do
            sub=${rule% *}
            prefix=${rule#* }
            case "$file" in "lib/$sub/"* | "$sub/"*) ;; *) continue ;; esac
            case "$header" in "$prefix/"*) ;; *) continue ;; esac
            case "$header" in "$sub/"*) continue ;; esac
            [ -n "${allowed["$sub $header"]:-}" ] && continue
            [ -n "${allowed["$area $header"]:-}" ] && continue
            echo "layering: $file includes $header (not allowed from $sub/)"
            fail=1
        done
        [ "$inc" = "$area" ] && continue
        [ -n "${allowed["$area $header"]:-}" ] && continue
        [ -d "lib/$inc" ] || [ "$inc" = app ] || continue
        if [ -z "${allowed["$area $inc"]:-}" ]; then
            echo "layering: $file includes $inc/ (not allowed from $area/)"
            fail=1
        fi
    done < <(grep -rnE '^#include "[^/"]+/' "$dir" || true)
done
exit $fail
