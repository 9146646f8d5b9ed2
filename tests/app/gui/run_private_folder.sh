#!/usr/bin/env bash
# The real program ($1) on a private X server, without Downloads or Desktop,
# so that it saves below ~/.local/share:
#   - the destination folder was made beforehand with mode 0777 (and, when
#     this runs as root, given to another user): the box "Errore" says it
#     cannot be used, the program ends with exit code 1 having written
#     nothing into it;
#   - with a fresh folder, a first run waits in its retry box (the server
#     address does not resolve) holding the folder; a second run shows its
#     own box, says on standard error that a download is already running and
#     ends with exit code 1; then the first one is cancelled (exit code 1).
# Xvfb start-up is retried; the whole run is bounded in time. Exit 77
# (skipped) without the X tools.
set -u
exe="$1"
source "$(dirname "$0")/../../../tools/xvfb.sh"
zv_require_x_tools Xvfb xdotool

zv_xvfb_session

mkdir -p "$work/home/.local/share"
dest="$work/home/.local/share/Quorvia Verdalia 2023 Aggiornamento 23.19"
ln -s "$exe" "$work/download_vxo_2319"
start() {
    HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="" \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
        timeout -k 5 60 "$work/download_vxo_2319" 2>>"$work/stderr.$1" &
}

# 1. The folder someone else made.
mkdir -m 0777 "$dest"
chmod 0777 "$dest"
[ "$(id -u)" = 0 ] && chown 65534:65534 "$dest"
start one
first=$!
box=$(zv_new_box "") || { echo "no box for the refused folder"; exit 1; }
zv_press "$box" Return
wait "$first"
code=$?
[ "$code" = 1 ] || { echo "refused folder: exit code $code, expected 1"; exit 1; }
[ -z "$(ls -A "$dest")" ] || { echo "the program wrote into the refused folder:"; ls -l "$dest"; exit 1; }
grep -q "cannot be used" "$work/stderr.one" || { echo "no reason on stderr:"; cat "$work/stderr.one"; exit 1; }
rm -rf "$dest"

# 2. Two runs on one folder.
start two
first=$!
box1=$(zv_new_box "") || { echo "the first run showed no box"; exit 1; }
[ "$(stat -c %a "$dest")" = 700 ] || { echo "the new folder is not 0700"; exit 1; }
start three
second=$!
box2=$(zv_new_box "$box1") || { echo "the second run showed no box"; exit 1; }
grep -q "is already running" "$work/stderr.three" || { echo "no reason on stderr:"; cat "$work/stderr.three"; exit 1; }
zv_press "$box2" Return
wait "$second"
code=$?
[ "$code" = 1 ] || { echo "second run: exit code $code, expected 1"; exit 1; }
zv_press "$box1" Escape
wait "$first"
code=$?
[ "$code" = 1 ] || { echo "cancelled first run: exit code $code, expected 1"; exit 1; }
echo "refused folder and second run: boxes shown, exit code 1"
