#!/usr/bin/env bash
# The real program ($1, built for the base address $2) on a private X server,
# run as an account made for the test, with a second account that tries to
# make it launch a file of its own. The program's server name is pointed at a
# scripted HTTPS server on 127.0.0.1 inside a network and mount namespace of
# the program's own (a private /etc/hosts, a test CA trusted through
# SSL_CERT_FILE); a recording xdg-open first on PATH writes down the path it
# got, the content and the inode of the file there.
#   1. Downloads open to every account (0777) from the start: the box says
#      the folder cannot be used and names Downloads; nothing is downloaded.
#   2. Downloads made 0777 while "Download Complete" shows: the second account
#      renames the verified folder and puts a symbolic link to a folder of its
#      own in its place; on OK nothing is launched (the box says why), exit
#      code 1.
#   3. Downloads made 1777 (sticky) instead: the second account's rename
#      fails, and on OK the verified file is launched (its inode), exit 0.
#   4. Downloads 0755 with an access ACL that lets the second account write
#      (set through python's setxattr; its mask shows as the group's write
#      bit, and the group is the first account's own): the box says the
#      folder cannot be used and names Downloads; nothing is downloaded.
#   5. That ACL given to Downloads while "Download Complete" shows: the
#      second account swaps the folder; on OK nothing is launched, exit 1.
# The accounts are removed on every path; the whole run is bounded in time.
# Exit 77 (skipped) without the X tools, root, useradd or namespaces, without
# 10,000 MiB free, or when the base address is not an https one.
set -u
exe="$1"
base="$2"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../../../tools/xvfb.sh"
zv_require_x_tools Xvfb xdotool setpriv unshare openssl python3
if [ "$(id -u)" != 0 ] || ! command -v useradd >/dev/null 2>&1; then
    echo "skipped: needs root and useradd to run as other accounts"
    exit 77
fi
if ! unshare -n -m true 2>/dev/null; then
    echo "skipped: cannot make network and mount namespaces here"
    exit 77
fi
# https://HOST[:PORT]/PATH/
if [[ ! "$base" =~ ^https://([^/:]+)(:([0-9]+))?(/.*)$ ]]; then
    echo "skipped: the base address $base is not an https address"
    exit 77
fi
host=${BASH_REMATCH[1]}
port=${BASH_REMATCH[3]:-443}
prefix=${BASH_REMATCH[4]}

tag="zvsw$$"
zv_session_cleanup() {
    userdel "${tag}b" 2>/dev/null
    userdel "${tag}a" 2>/dev/null
    groupdel "${tag}b" 2>/dev/null
    groupdel "${tag}a" 2>/dev/null
}
zv_xvfb_session
chmod 0755 "$work"
# The program wants 10,000 MiB free where it saves.
if [ "$(df -Pk "$work" | awk 'NR==2 {print $4}')" -lt $((10000 * 1024)) ]; then
    echo "skipped: less than 10,000 MiB free in $work"
    exit 77
fi
useradd -M -U -s /usr/sbin/nologin "${tag}a" || exit 1
useradd -M -U -s /usr/sbin/nologin "${tag}b" || exit 1
a=$(id -u "${tag}a")
b=$(id -u "${tag}b")

# The server: its certificate for the program's server name, the manifest
# and setup.exe under the base address's path.
srv="$work/srv"
files="$srv/www${prefix}vxo/2319"
mkdir -p "$files"
(cd "$work" &&
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=swap-test-ca \
        -keyout ca.key -out ca.pem 2>/dev/null &&
    openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=$host" -keyout srv/key.pem \
        -out srv.csr 2>/dev/null &&
    printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
        "$host" >ext.cnf &&
    openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
        -extfile ext.cnf -out srv/cert.pem 2>/dev/null) || { echo "no certificate"; exit 1; }
chmod 644 "$work/ca.pem"
printf 'MZ the verified installer' >"$files/setup.exe"
sum=$(python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); print(sum(b if b else i for i, b in enumerate(d)) % 2**32)' "$files/setup.exe")
printf 'Files=1\r\nsetup.exe=%d,%d\r\n' "$(stat -c %s "$files/setup.exe")" "$sum" >"$files/manifest.dat"
printf '127.0.0.1 %s\n::1 localhost\n127.0.0.1 localhost\n' "$host" >"$work/hosts"

# The launcher, and the second account's folder with its own setup.exe.
mkdir -p "$work/bin" "$work/theirs"
cat >"$work/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s|%s|%s\n' "\$1" "\$(cat "\$1")" "\$(stat -L -c %i "\$1")" >> "$work/launched.txt"
EOF
chmod 755 "$work/bin/xdg-open"
printf 'MZ theirs' >"$work/theirs/setup.exe"
chown -R "$b:$b" "$work/theirs"
ln -s "$exe" "$work/download_vxo_2319"
home="$work/home"
dest="$home/Downloads/Quorvia Verdalia 2023 Aggiornamento 23.19"

# acl_write PATH UID: an access ACL on PATH that names the account UID
# with read, write and search (the mask lets it through), in the binary form
# of "system.posix_acl_access".
acl_write() {
    python3 - "$1" "$2" <<'PY' || { echo "cannot set an ACL on $1"; exit 1; }
import os, struct, sys
e = lambda tag, perm, i: struct.pack("<HHI", tag, perm, i)
none = 0xFFFFFFFF
acl = struct.pack("<I", 2) + e(1, 7, none) + e(2, 7, int(sys.argv[2])) + e(4, 5, none) \
    + e(0x10, 7, none) + e(0x20, 5, none)
os.setxattr(sys.argv[1], "system.posix_acl_access", acl)
PY
}

# start NAME DOWNLOADS_MODE [acl]: a fresh home for the first account (with
# "acl", Downloads gets an ACL naming the second account with write), then
# the server and the program (as that account) in namespaces of their own,
# in the background.
start() {
    rm -rf "$home" "$work/launched.txt"
    mkdir -p "$home/Downloads"
    chown -R "$a:$a" "$home"
    chmod "$2" "$home/Downloads"
    [ "${3:-}" = acl ] && acl_write "$home/Downloads" "$b"
    touch "$work/launched.txt"
    chown "$a:$a" "$work/launched.txt"
    unshare -n -m bash -c '
        ip link set lo up && mount --bind "$1" /etc/hosts || exit 99
        python3 "$2" "$3" "$4" 2>/dev/null &
        server=$!
        for _ in $(seq 100); do
            python3 -c "import socket; socket.create_connection((\"127.0.0.1\", $3), 1)" \
                2>/dev/null && break
            sleep 0.1
        done
        shift 4
        cd / && "$@"
        code=$?
        kill "$server"
        exit $code' _ "$work/hosts" "$here/../scripted_https_server.py" "$port" "$srv" \
        env HOME="$home" XDG_CONFIG_HOME="" XDG_DATA_HOME="" PATH="$work/bin:$PATH" \
        SSL_CERT_FILE="$work/ca.pem" ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
        timeout -k 5 90 setpriv --reuid="$a" --regid="$a" --clear-groups \
        "$work/download_vxo_2319" 2>>"$work/stderr.$1" &
    prog=$!
}
# box CAPTION: waits (60 s at most) for a visible window of that title and
# prints its id.
box() {
    local id
    for _ in $(seq 300); do
        id=$(timeout 5 xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        kill -0 "$prog" 2>/dev/null || return 1
        sleep 0.2
    done
    return 1
}
# finish NAME EXPECTED: waits for the program and checks its exit code.
finish() {
    wait "$prog"
    code=$?
    [ "$code" = "$2" ] || { echo "$1: exit code $code, expected $2"; cat "$work/stderr.$1"; exit 1; }
}
fail() {
    echo "$1"
    ls -lR "$home"
    cat "$work/stderr.$2"
    exit 1
}

# 1. Downloads open to every account from the start.
start open 0777
w=$(box Errore) || fail "open: no box" open
zv_press "$w" Return
finish open 1
grep -q "other users can write into $home/Downloads, a folder on its path" "$work/stderr.open" ||
    fail "open: no reason on stderr" open
[ ! -e "$dest" ] || fail "open: the folder was made" open

# 2. The swap while "Download Complete" shows, in a folder open to every account.
start swap 0755
w=$(box "Download Complete") || fail "swap: no Download Complete" swap
chmod 0777 "$home/Downloads"
setpriv --reuid="$b" --regid="$b" --clear-groups \
    sh -c 'mv "$1" "$1.old" && ln -s "$2" "$1"' _ "$dest" "$work/theirs" ||
    fail "swap: the second account could not swap the folder" swap
zv_press "$w" Return
w=$(box Errore) || fail "swap: no box after OK" swap
zv_press "$w" Return
finish swap 1
[ ! -s "$work/launched.txt" ] || fail "swap: launched $(cat "$work/launched.txt")" swap
log=$(iconv -f UTF-16LE -t UTF-8 "$dest.old/downloader.log")
grep -q "was not started: its folder $dest/ can no longer be used, because other users can write into $home/Downloads, a folder on its path" <<<"$log" ||
    fail "swap: no reason in the log: $log" swap

# 3. The same with the sticky bit: the rename is refused, the verified file launched.
start sticky 0755
w=$(box "Download Complete") || fail "sticky: no Download Complete" sticky
chmod 1777 "$home/Downloads"
inode=$(stat -c %i "$dest/setup.exe")
if setpriv --reuid="$b" --regid="$b" --clear-groups \
    sh -c 'mv "$1" "$1.old" 2>/dev/null && ln -s "$2" "$1"' _ "$dest" "$work/theirs"; then
    fail "sticky: the second account renamed the folder" sticky
fi
zv_press "$w" Return
finish sticky 0
expected="$dest/setup.exe|MZ the verified installer|$inode"
[ "$(cat "$work/launched.txt")" = "$expected" ] ||
    fail "sticky: launched '$(cat "$work/launched.txt")', expected '$expected'" sticky
# 4. An ACL that lets the second account write into Downloads, from the start.
if ! python3 -c 'import os, sys; os.setxattr(sys.argv[1], "system.posix_acl_access",
        bytes.fromhex("02000000010007000000000004000500000000002000050000000000"))' "$work" 2>/dev/null; then
    echo "refused at start, nothing launched after the swap, the verified file launched with the sticky bit"
    echo "skipped the ACL cases: the file system of $work keeps no POSIX ACLs"
    exit 0
fi
chmod 0755 "$work"
start aclopen 0755 acl
w=$(box Errore) || fail "aclopen: no box" aclopen
zv_press "$w" Return
finish aclopen 1
grep -q "other users can write into $home/Downloads, a folder on its path" "$work/stderr.aclopen" ||
    fail "aclopen: no reason on stderr" aclopen
[ ! -e "$dest" ] || fail "aclopen: the folder was made" aclopen

# 5. The ACL given while "Download Complete" shows, and the folder swapped.
start aclswap 0755
w=$(box "Download Complete") || fail "aclswap: no Download Complete" aclswap
acl_write "$home/Downloads" "$b"
setpriv --reuid="$b" --regid="$b" --clear-groups \
    sh -c 'mv "$1" "$1.old" && ln -s "$2" "$1"' _ "$dest" "$work/theirs" ||
    fail "aclswap: the second account could not swap the folder" aclswap
zv_press "$w" Return
w=$(box Errore) || fail "aclswap: no box after OK" aclswap
zv_press "$w" Return
finish aclswap 1
[ ! -s "$work/launched.txt" ] || fail "aclswap: launched $(cat "$work/launched.txt")" aclswap
log=$(iconv -f UTF-16LE -t UTF-8 "$dest.old/downloader.log")
grep -q "was not started: its folder $dest/ can no longer be used, because other users can write into $home/Downloads, a folder on its path" <<<"$log" ||
    fail "aclswap: no reason in the log: $log" aclswap
echo "refused at start, nothing launched after the swap, the verified file launched with the sticky bit"
echo "an ACL that lets another account write into Downloads: refused at start; given later, nothing launched after the swap"
