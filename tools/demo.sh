#!/usr/bin/env bash
# The downloader's main job, end to end on this machine:
#   - installs what is missing (Debian 12; run as root, or with the packages
#     already there);
#   - makes a test CA and a certificate for localhost and 127.0.0.1;
#   - serves a manifest, setup.exe, a readme and a 100 MB file from nginx on
#     127.0.0.1 (a port chosen now, the big file rate-limited so that the
#     progress can be seen);
#   - builds the program (release) with that server as its base address;
#   - runs it as download_vxo_it_upd_2319 trusting only the test CA
#     (SSL_CERT_FILE), with a recording xdg-open in place of the desktop's;
#   - shows the window (without a display on a private Xvfb, with a
#     screenshot), answers the final box with Return through xdotool;
#   - prints the log, where the files are, and what was launched.
# Bounded in time: the run (after the build) waits at most 120 s for the
# program (it needs about 20 s on a loaded machine), and each phase prints how
# long it took. The build reuses the compiler cache of any earlier build, so a
# fresh clone builds in a minute or two; the first build ever takes longer.
# Stops its server and X server by process id.
#   ZV_DEMO_KEEP=1 keeps the work folder (files, log, screenshot) afterwards;
#   ZV_JOBS=N caps the parallel jobs of the build (default: every processor,
#   so that a loaded machine still gives the build its share).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
phase_start=$SECONDS
phase_done() {
    echo "   ($1: $((SECONDS - phase_start)) s)"
    phase_start=$SECONDS
}

packages=(cmake ninja-build g++ gcc zlib1g-dev libbz2-dev python3 ccache libfltk1.3-dev
          libx11-dev openssl nginx xvfb xdotool imagemagick fonts-dejavu-core ca-certificates
          libpsl-dev publicsuffix)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "Missing packages: ${missing[*]}; run as root (or install them) first." >&2
        exit 2
    fi
    source tools/install_missing.sh
    for attempt in 1 2 3 4 5; do
        zv_install_missing "${packages[@]}" && break
        echo "apt-get failed (attempt $attempt); the package lock may be busy, retrying"
        sleep 10
    done
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
phase_done "packages"

# The program checks for 10,000 MiB free where it downloads: work where that is.
work_parent=""
for d in "${TMPDIR:-/tmp}" /var/tmp "$root/build" "$HOME"; do
    mkdir -p "$d" 2>/dev/null || continue
    free_kb=$(df -Pk "$d" | awk 'NR==2 {print $4}')
    if [ "${free_kb:-0}" -ge $((10000 * 1024 + 200 * 1024)) ]; then
        work_parent=$d
        break
    fi
done
if [ -z "$work_parent" ]; then
    work_parent=${TMPDIR:-/tmp}
    echo "Note: no folder with 10 GB free; the program will say so and stop."
fi
work=$(mktemp -d "$work_parent/zv-demo.XXXXXX")
chmod 755 "$work"
nginx_pid=""
xvfb_pid=""
prog_pid=""
cleanup() {
    [ -n "$prog_pid" ] && kill "$prog_pid" 2>/dev/null
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    wait 2>/dev/null || true
    if [ "${ZV_DEMO_KEEP:-0}" = 1 ]; then
        echo "Kept: $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

echo "== Test CA and server certificate"
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=Downloader Demo CA" \
    -keyout ca.key -out ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
    -keyout server.key -out server.csr 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -sha256 \
    -extfile ext.cnf -out server.pem 2>/dev/null
chmod 644 server.key

echo "== Files to serve"
product=vxo/it/upd/2319
mkdir -p "www/$product"
(printf 'MZ'; head -c 65534 /dev/urandom) > "www/$product/setup.exe"
printf 'Quorvia Verdalia 2023: note di rilascio\r\n' > "www/$product/leggimi.txt"
head -c 104857600 /dev/urandom > "www/$product/big.bin"
python3 - "www/$product" setup.exe leggimi.txt big.bin <<'EOF'
import sys
# Each byte adds its value, a zero byte its offset, modulo 2^32.
folder, names = sys.argv[1], sys.argv[2:]
lines = ["Files=%d" % len(names)]
for name in names:
    data = open(folder + "/" + name, "rb").read()
    total = sum(data)
    i = data.find(b"\0")
    while i >= 0:
        total += i
        i = data.find(b"\0", i + 1)
    lines.append("%s=%d,%d" % (name, len(data), total % 2**32))
open(folder + "/manifest.dat", "w", newline="").write("\r\n".join(lines) + "\r\n")
EOF
chmod -R a+rX www
cat "www/$product/manifest.dat"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p nginx/tmp
cat > nginx/nginx.conf <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
    access_log $work/nginx/access.log;
    client_body_temp_path $work/nginx/tmp;
    proxy_temp_path $work/nginx/tmp;
    fastcgi_temp_path $work/nginx/tmp;
    uwsgi_temp_path $work/nginx/tmp;
    scgi_temp_path $work/nginx/tmp;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port ssl;
        server_name localhost;
        ssl_certificate $work/server.pem;
        ssl_certificate_key $work/server.key;
        root $work/www;
        location ~ big\.bin\$ { limit_rate 10m; }
    }
}
EOF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 1)" 2>/dev/null && break
    sleep 0.1
done
echo "nginx on https://localhost:$port/ (pid $nginx_pid)"
phase_done "certificates, files and server"

echo "== Building the program for https://localhost:$port/"
build="$root/build/demo"
# The compiler cache is keyed on paths relative to this checkout (as in
# tools/test.sh), so that a fresh clone elsewhere reuses what an earlier one
# compiled: only the file that holds the server's address is compiled anew.
if command -v ccache >/dev/null 2>&1; then
    export CCACHE_BASEDIR="$root"
    export CCACHE_NOHASHDIR=1
    export CCACHE_STATSLOG="$work/ccache.stats"
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_TESTS=OFF \
    -DZV_DOWNLOAD_BASE_URL="https://localhost:$port/" >/dev/null
cmake --build "$build" --target zv_downloader -j "${ZV_JOBS:-$(nproc)}" | tail -n 1
if [ -s "$work/ccache.stats" ]; then
    echo "Compiler cache: $(ccache --show-log-stats 2>/dev/null | grep -E '^ *(Hits|Misses):' |
        tr -s ' ' | paste -sd ';')"
fi
phase_done "build"
ln -sf "$build/app/downloader" "$work/download_vxo_it_upd_2319"

# The desktop's "open": recorded instead of run.
mkdir -p bin home/Downloads
cat > bin/xdg-open <<EOF
#!/bin/sh
echo "xdg-open \$* (in \$PWD)" >> "$work/launched.txt"
EOF
chmod 755 bin/xdg-open

if [ -z "${DISPLAY:-}" ]; then
    source "$root/tools/xvfb.sh"
    zv_start_xvfb "$work" || exit 1
    xvfb_pid=$zv_xvfb_pid
    echo "No display: running on Xvfb $DISPLAY"
fi

phase_done "display"

echo "== Running download_vxo_it_upd_2319"
# Every wait below counts against one deadline, whatever each xdotool call
# costs on a loaded machine; the program itself is stopped at the same time.
run_limit=120
deadline=$((SECONDS + run_limit))
HOME="$work/home" XDG_CONFIG_HOME="$work/config" PATH="$work/bin:$PATH" \
    SSL_CERT_FILE="$work/ca.pem" timeout -k 5 "$run_limit" "$work/download_vxo_it_upd_2319" &
prog_pid=$!

if wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^Quorvia Software Downloader$' | head -n1) && [ -n "$wid" ]; then
    sleep 3
    timeout 20 import -window root "$work/screenshot.png" 2>/dev/null &&
        echo "Screenshot: $work/screenshot.png"
fi
# The last box: "Download Complete" after success (Return: OK); after a
# failure "Errore" (Escape: Cancel, so that nothing is retried).
answered=""
while [ "$SECONDS" -lt "$deadline" ]; do
    kill -0 "$prog_pid" 2>/dev/null || break
    for caption in "Download Complete" "Errore"; do
        box=$(timeout 5 xdotool search --onlyvisible --name "^$caption\$" 2>/dev/null | head -n1 || true)
        if [ -n "$box" ]; then
            key=Return
            [ "$caption" = "Errore" ] && key=Escape
            eval "$(timeout 5 xdotool getwindowgeometry --shell "$box")"
            timeout 5 xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) || true
            timeout 5 xdotool windowfocus --sync "$box" 2>/dev/null || true
            timeout 5 xdotool key "$key" || true
            answered="$caption"
            sleep 1
        fi
    done
    [ "$answered" = "Download Complete" ] && break
    sleep 0.5
done
set +e
wait "$prog_pid"
code=$?
set -e
prog_pid=""
phase_done "run"

dest="$work/home/Downloads/Quorvia Verdalia 2023 Aggiornamento 23.19"
echo "== The log ($dest/downloader.log)"
iconv -f UTF-16LE -t UTF-8 "$dest/downloader.log" | grep -v ' Downloading: ' || true
echo "   (progress lines left out: $(iconv -f UTF-16LE -t UTF-8 "$dest/downloader.log" | grep -c ' Downloading: ' || true))"
echo "== The files in $dest"
ls -l "$dest"
echo "== Requests nginx answered"
awk '{print $7, $9, $10}' "$work/nginx/access.log"
echo "== Launched"
cat "$work/launched.txt" 2>/dev/null || echo "(nothing)"

ok=1
[ "$code" = 0 ] || ok=0
cmp -s "$dest/big.bin" "$work/www/$product/big.bin" || ok=0
cmp -s "$dest/setup.exe" "$work/www/$product/setup.exe" || ok=0
grep -q "setup.exe" "$work/launched.txt" 2>/dev/null || ok=0
if [ "$ok" = 1 ]; then
    echo "== SUCCESS: manifest and files fetched over verified HTTPS, checked, installer launched (exit code 0)"
else
    echo "== FAILED (exit code $code)"
    exit 1
fi
