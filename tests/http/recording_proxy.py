#!/usr/bin/env python3
"""A SOCKS5 (RFC 1928, user name and password of RFC 1929) and HTTP CONNECT
proxy on one port that records who asked it for what, for the connection
reuse tests.

    recording_proxy.py PORT RECORD

The first byte of a connection tells the protocol: 5 is SOCKS5, anything
else an HTTP CONNECT request (whose Proxy-Authorization, when Basic, names
the user). Every tunnel is relayed to its target until either side closes.
RECORD receives one JSON object per tunnel, flushed at once:
    {"ev": "socks5" | "connect", "user": "<user or empty>", "target": "h:p"}
The proxy stops by itself after 120 s.
"""
import base64
import socket
import sys
import threading

from http_wire import field_values, read_head, record, recv_exact, serve_forever


def relay(a, b):
    try:
        while True:
            data = a.recv(65536)
            if not data:
                break
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def tunnel(conn, host, port):
    up = socket.create_connection((host, port), timeout=10)
    up.settimeout(None)
    threading.Thread(target=relay, args=(up, conn), daemon=True).start()
    relay(conn, up)
    up.close()


def socks5(conn, rec):
    n = recv_exact(conn, 2)[1]
    methods = recv_exact(conn, n)
    user = ""
    if 2 in methods:
        conn.sendall(b"\x05\x02")
        ver, ulen = recv_exact(conn, 2)
        user = recv_exact(conn, ulen).decode()
        plen = recv_exact(conn, 1)[0]
        recv_exact(conn, plen)
        conn.sendall(b"\x01\x00")
    else:
        conn.sendall(b"\x05\x00")
    _, cmd, _, atyp = recv_exact(conn, 4)
    if atyp == 1:
        host = socket.inet_ntoa(recv_exact(conn, 4))
    elif atyp == 3:
        host = recv_exact(conn, recv_exact(conn, 1)[0]).decode()
    else:
        host = socket.inet_ntop(socket.AF_INET6, recv_exact(conn, 16))
    port = int.from_bytes(recv_exact(conn, 2), "big")
    record(rec, {"ev": "socks5", "user": user, "target": "%s:%d" % (host, port)})
    conn.sendall(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00")
    tunnel(conn, host, port)


def connect(conn, first, rec):
    text, _ = read_head(conn, first)
    if text is None:
        return
    target = text.split("\r\n", 1)[0].split(" ")[1]
    user = ""
    for value in field_values(text, "proxy-authorization"):
        if value.lower().startswith("basic "):
            user = base64.b64decode(value[6:]).decode().split(":", 1)[0]
    record(rec, {"ev": "connect", "user": user, "target": target})
    host, _, port = target.rpartition(":")
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    tunnel(conn, host.strip("[]"), int(port))


def serve(conn, _n, rec):
    try:
        conn.settimeout(30)
        first = conn.recv(1)
        if not first:
            return
        if first == b"\x05":
            socks5(conn, rec)
        else:
            connect(conn, first, rec)
    except (OSError, EOFError, ValueError):
        pass
    finally:
        conn.close()


def main():
    serve_forever(int(sys.argv[1]), serve, sys.argv[2])


if __name__ == "__main__":
    main()
