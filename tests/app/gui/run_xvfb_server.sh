#!/usr/bin/env bash
# The private X server of tools/xvfb.sh keeps its state when its last client
# leaves: a server that resets then drops a client connecting at that moment,
# which a program started right after a window search meets as "Can't open
# display". The pointer shows it: one client moves it and leaves, the next
# finds it where it was left, not back at the middle of the screen. Exit 77
# (skipped) without the X tools.
set -u
source "$(dirname "$0")/../../../tools/xvfb.sh"
zv_require_x_tools Xvfb xdotool

work=$(mktemp -d)
xvfb=""
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

zv_start_xvfb "$work" || exit 1
xvfb=$zv_xvfb_pid

for spot in "123 45" "900 700" "1 1"; do
    set -- $spot
    timeout 10 xdotool mousemove "$1" "$2" || { echo "xdotool mousemove $spot failed"; exit 1; }
    where=$(timeout 10 xdotool getmouselocation) || { echo "xdotool getmouselocation failed"; exit 1; }
    case "$where" in
        "x:$1 y:$2 "*) ;;
        *) echo "the pointer moved to $spot is at '$where' for the next client: the server reset"
           exit 1 ;;
    esac
done
kill -0 "$xvfb" 2>/dev/null || { echo "the X server is gone:"; cat "$work/xvfb.log"; exit 1; }
echo "the X server kept the pointer from one client to the next"
