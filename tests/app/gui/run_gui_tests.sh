#!/usr/bin/env bash
# Runs the window tests ($1, a GoogleTest program; further arguments go to it)
# on a private X server (tools/xvfb.sh), stopped by its pid on every path. Exit
# 77 (skipped) when the X tools are missing; the whole run is bounded in time.
set -u
exe="$1"
shift
source "$(dirname "$0")/../../../tools/xvfb.sh"
zv_require_x_tools Xvfb xdotool import

zv_xvfb_session

# The X, font and toolkit libraries keep caches for the life of the process.
export LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan_gui.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
timeout -k 5 150 "$exe" "$@"
