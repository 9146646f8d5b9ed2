#!/usr/bin/env bash
# Checks the rules of the source tree:
#  1. no operating-system header outside lib/core/os/;
#  2. no FLTK header outside app/ui/;
#  3. an area (lib/<area>/, and app/ as the area "app") includes only itself
#     and the areas tools/layering.txt allows; a line whose target is a header
#     path ("crypto ssh/SshMessage.h") allows that one header only.
set -euo pipefail
cd "$(dirname "$0")/.."
fail=0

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

declare -A allowed
while read -r from to; do
    [[ -z "${from:-}" || "$from" == \#* ]] && continue
    allowed["$from $to"]=1
done < tools/layering.txt

for dir in lib/*/ app/; do
    area=$(basename "$dir")
    while IFS= read -r line; do
        file=${line%%:*}
        inc=$(echo "$line" | sed -E 's/.*#include "([^/"]+)\/.*/\1/')
        header=${line#*#include \"}
        header=${header%%\"*}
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
