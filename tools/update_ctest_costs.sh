#!/usr/bin/env bash
# Rewrites tools/ctest_costs.txt from the times CTest kept in a build tree
# after a full test run (tools/test.sh): the tests that took 2 s or more, the
# slowest first, as "name runs seconds", then the "---" line CTest expects.
#   tools/update_ctest_costs.sh [build/asan]
set -euo pipefail
cd "$(dirname "$0")/.."
data="${1:-build/asan}/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$data" ]; then
    echo "no CTest cost data in $data: run the whole suite there first" >&2
    exit 1
fi
{
    awk '/^---/ { exit } NF == 3 && $3 >= 2 { printf "%s 1 %.1f\n", $1, $3 }' "$data" |
        sort -k3,3 -g -r
    echo "---"
} > tools/ctest_costs.txt.new
mv tools/ctest_costs.txt.new tools/ctest_costs.txt
echo "tools/ctest_costs.txt: $(($(wc -l < tools/ctest_costs.txt) - 1)) tests of 2 s or more"
