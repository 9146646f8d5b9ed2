#!/usr/bin/env bash
# The real program ($1) on a private X server, run as other accounts (this
# script runs as root; skipped otherwise):
#   - an account that does not exist, with HOME empty: the box "Errore", a
#     line on standard error, exit code 1, nothing made in the working folder;
#   - an account made for the test whose group can write into the existing
#     destination folder (mode 0770): while another account has that group as
#     its primary group, the box, the reason on standard error, exit code 1
#     and nothing written into the folder; once that account is gone, the
#     folder is taken (the log starts there) and the run goes on to its retry
#     box (the server address does not resolve), which Escape cancels.
# The accounts are removed on every path; Xvfb start-up is retried; the whole
# run is bounded in time. Exit 77 (skipped) without the X tools, root or
# useradd.
set -u
exe="$1"
source "$(dirname "$0")/../../../tools/xvfb.sh"
zv_require_x_tools Xvfb xdotool setpriv
if [ "$(id -u)" != 0 ] || ! command -v useradd >/dev/null 2>&1; then
    echo "skipped: needs root and useradd to run as other accounts"
    exit 77
fi

tag="zvgui$$"
zv_session_cleanup() {
    userdel "${tag}b" 2>/dev/null
    userdel "${tag}a" 2>/dev/null
    groupdel "${tag}g" 2>/dev/null
}
zv_xvfb_session
chmod 0755 "$work"
ln -s "$exe" "$work/download_vxo_2319"

# run NAME UID GID HOME CWD: the program as that account, in the background.
run() {
    (cd "$5" && HOME="$4" XDG_CONFIG_HOME="" XDG_DATA_HOME="" \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
        timeout -k 5 60 setpriv --reuid="$2" --regid="$3" --clear-groups \
        "$work/download_vxo_2319" 2>>"$work/stderr.$1") &
}
# finish NAME EXPECTED: presses Return (or $3) on the next box, waits for the
# program and checks its exit code.
finish() {
    box=$(zv_new_box) || { echo "$1: no box appeared"; cat "$work/stderr.$1"; exit 1; }
    zv_press "$box" "${3:-Return}"
    wait "$prog"
    code=$?
    [ "$code" = "$2" ] || { echo "$1: exit code $code, expected $2"; cat "$work/stderr.$1"; exit 1; }
}

# 1. No home folder: an account that does not exist, HOME empty.
uid=3998000
while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done
mkdir -m 0777 "$work/cwd"
run nohome "$uid" "$uid" "" "$work/cwd"
prog=$!
finish nohome 1
grep -q "No home folder is known" "$work/stderr.nohome" ||
    { echo "no reason on stderr:"; cat "$work/stderr.nohome"; exit 1; }
[ -z "$(ls -A "$work/cwd")" ] || { echo "the program wrote into its working folder:"; ls -lA "$work/cwd"; exit 1; }

# 2. A folder of the user's group, which another account has as its primary group.
groupadd "${tag}g" || exit 1
useradd -M -N -s /usr/sbin/nologin -g "${tag}g" "${tag}a" || exit 1
useradd -M -N -s /usr/sbin/nologin -g "${tag}g" "${tag}b" || exit 1
uid=$(id -u "${tag}a")
gid=$(getent group "${tag}g" | cut -d: -f3)
home="$work/home"
dest="$home/Downloads/Quorvia Verdalia 2023 Aggiornamento 23.19"
mkdir -p "$dest"
chown -R "$uid:$gid" "$home"
chmod 0770 "$dest"
run shared "$uid" "$gid" "$home" "$home"
prog=$!
finish shared 1
grep -q "its group has other members" "$work/stderr.shared" ||
    { echo "no reason on stderr:"; cat "$work/stderr.shared"; exit 1; }
[ -z "$(ls -A "$dest")" ] || { echo "the program wrote into the refused folder:"; ls -lA "$dest"; exit 1; }

# 3. The other account is gone: the group is the user's alone.
userdel "${tag}b" || exit 1
run private "$uid" "$gid" "$home" "$home"
prog=$!
finish private 1 Escape
grep -q "Dest=$dest/" <(iconv -f UTF-16LE -t UTF-8 "$dest/downloader.log") ||
    { echo "the folder was not taken:"; ls -lA "$dest"; cat "$work/stderr.private"; exit 1; }
echo "no home folder, a shared group refused, a private group taken"
