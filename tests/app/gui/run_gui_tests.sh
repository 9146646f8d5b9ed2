#!/usr/bin/env bash
# Runs the window tests ($1, a GoogleTest program; further arguments go to it)
# on a private X server: Xvfb on a free display it picks itself, 1024x768 in
# 24-bit colour, stopped by its pid on every path. Exit 77 (skipped) when the
# X tools are missing; the whole run is bounded in time.
set -u
exe="$1"
shift
for tool in Xvfb xdotool import; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "window tests skipped: $tool is not installed (tools/test.sh installs it)"
        exit 77
    fi
done

work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
cleanup() {
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
if [ ! -s "$work/display" ]; then
    echo "Xvfb did not start:"
    cat "$work/xvfb.log"
    exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
# The X, font and toolkit libraries keep caches for the life of the process.
export LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan_gui.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
timeout -k 5 150 "$exe" "$@"
