#!/usr/bin/env python3
"""A proxy on 127.0.0.1:PORT that speaks HTTP CONNECT and SOCKS5 (no
authentication, IPv4 or domain-name destinations), relays each tunnel to a
destination on the loopback and appends a line per tunnel to LOG:
"CONNECT host:port" or "SOCKS5 host:port". Every tunnel is relayed until
both sides close or 20 s pass; the proxy itself ends after 60 s.

Usage: recording_proxy.py PORT LOG
"""

import socket
import sys
import threading
import time

from tls_wire import recv_exact as wire_recv_exact

DEADLINE = time.monotonic() + 60


def recv_exact(conn, n):
    out = wire_recv_exact(conn, n)
    if out is None:
        raise EOFError
    return out


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    try:
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def handle(conn, log_path):
    conn.settimeout(20)
    try:
        first = recv_exact(conn, 1)
        if first == b"\x05":
            n = recv_exact(conn, 1)[0]
            recv_exact(conn, n)
            conn.sendall(b"\x05\x00")
            head = recv_exact(conn, 4)
            if head[3] == 1:
                host = socket.inet_ntoa(recv_exact(conn, 4))
            else:
                host = recv_exact(conn, recv_exact(conn, 1)[0]).decode()
            port = int.from_bytes(recv_exact(conn, 2), "big")
            kind = "SOCKS5"
        else:
            request = first
            while not request.endswith(b"\r\n\r\n"):
                request += recv_exact(conn, 1)
            target = request.split(b" ")[1].decode()
            host, port = target.rsplit(":", 1)
            port = int(port)
            kind = "CONNECT"
        upstream = socket.create_connection(("127.0.0.1", port), timeout=20)
        if kind == "SOCKS5":
            conn.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01" + port.to_bytes(2, "big"))
        else:
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        with open(log_path, "a") as f:
            f.write("%s %s:%d\n" % (kind, host, port))
        back = threading.Thread(target=pump, args=(upstream, conn), daemon=True)
        back.start()
        pump(conn, upstream)
        back.join(20)
        upstream.close()
    except (OSError, EOFError, ValueError, IndexError):
        pass
    conn.close()


def main():
    port, log_path = int(sys.argv[1]), sys.argv[2]
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    while time.monotonic() < DEADLINE:
        srv.settimeout(max(0.1, DEADLINE - time.monotonic()))
        try:
            conn, _ = srv.accept()
        except OSError:
            break
        threading.Thread(target=handle, args=(conn, log_path), daemon=True).start()


if __name__ == "__main__":
    main()
