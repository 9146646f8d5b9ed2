#!/usr/bin/env bash
# The private X server of tools/xvfb.sh keeps its state when its last client
# leaves: a server that resets then drops a client connecting at that moment,
# which a program started right after a window search meets as "Can't open
# display". The pointer shows it: one client moves it and leaves, the next
# finds it where it was left, not back at the middle of the screen.
# A script of the helper's that fails at a step leaves nothing behind: its
# programs still running and its server stopped, its own cleanup run, its
# folder removed. Exit 77 (skipped) without the X tools.
set -u
helper="$(dirname "$0")/../../../tools/xvfb.sh"
source "$helper"
zv_require_x_tools Xvfb xdotool

zv_xvfb_session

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
kill -0 "$zv_xvfb_pid" 2>/dev/null || { echo "the X server is gone:"; cat "$work/xvfb.log"; exit 1; }
echo "the X server kept the pointer from one client to the next"

# A script that fails with a program still running.
marker=$(mktemp -u)
inner=$(mktemp)
timeout -k 5 20 bash -c 'set -u
    source "$1"
    marker=$2
    zv_session_cleanup() { touch "$marker"; }
    zv_xvfb_session
    sleep 300 &
    echo "$work $zv_xvfb_pid $!" > "$3"
    exit 1' _ "$helper" "$marker" "$inner" </dev/null >/dev/null 2>&1
read -r inner_work inner_xvfb inner_prog < "$inner"
rm -f "$inner"
left=""
kill -0 "$inner_prog" 2>/dev/null && left="$left program"
kill -0 "$inner_xvfb" 2>/dev/null && left="$left X-server"
[ -e "$inner_work" ] && left="$left folder"
[ -e "$marker" ] || left="$left no-cleanup"
rm -f "$marker"
[ -z "$left" ] || { echo "a failed script left behind:$left"; exit 1; }
echo "a failed script left nothing behind"
