#!/usr/bin/env bash
# The real program ($1) on a private X server, started under a name whose
# product it does not know (download_xyz_2319, a symbolic link): it shows the
# box "Unknown Product" (caption "Errore"); Return closes it and the program
# ends with exit code 1, having written nothing. Xvfb start-up is retried; the
# whole run is bounded in time. Exit 77 (skipped) without the X tools.
set -u
exe="$1"
source "$(dirname "$0")/../../../tools/xvfb.sh"
zv_require_x_tools Xvfb xdotool

zv_xvfb_session

mkdir -p "$work/home/Downloads"
ln -s "$exe" "$work/download_xyz_2319"
HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
    timeout -k 5 60 "$work/download_xyz_2319" &
prog=$!

wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Errore$' | head -n1)
if [ -z "$wid" ]; then
    echo "no box titled Errore appeared"
    exit 1
fi
eval "$(xdotool getwindowgeometry --shell "$wid")"
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
xdotool windowfocus --sync "$wid" 2>/dev/null || true
xdotool key Return

wait "$prog"
code=$?
if [ "$code" -ne 1 ]; then
    echo "exit code $code, expected 1"
    exit 1
fi
if [ -n "$(ls -A "$work/home/Downloads")" ]; then
    echo "the program wrote into Downloads:"
    ls -lR "$work/home/Downloads"
    exit 1
fi
echo "Unknown Product shown, exit code 1"
