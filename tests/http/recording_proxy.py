#!/usr/bin/env python3
"""A SOCKS5 (RFC 1928, user name and password of RFC 1929), HTTP CONNECT and
plain forwarding HTTP proxy on one port that records who asked it for what,
for the connection reuse and proxy tunnel tests.

    recording_proxy.py PORT RECORD [--auth basic|ntlm]

The first byte of a connection tells the protocol: 5 is SOCKS5, anything
else HTTP. An HTTP CONNECT request opens a tunnel, relayed to its target
until either side closes. Any other HTTP request has an absolute target (a
request to a forwarding proxy, RFC 9112 3.2.2): it goes to the origin the
target names in origin form, without the Proxy-Authorization and
Proxy-Connection fields that were the proxy's, on one upstream connection
per client connection, and the origin's answer (framed by its
Content-Length) comes back; the client connection then carries the next
request.

--auth asks for credentials (RFC 9110 11.7): basic wants
"Proxy-Authorization: Basic" on CONNECT and forwarded requests alike (else
407 "Proxy-Authenticate: Basic" and the connection closed); ntlm wants the
NTLM handshake on CONNECT (type 1, the proxy's type 2 in a 407 on the same
connection, type 3). Without it every request is served.

RECORD receives one JSON object per tunnel or forwarded request, flushed at
once ("user" is the Basic or NTLM user name, else empty; "auth" the
Proxy-Authorization value as received, for the forwarded ones):
    {"ev": "socks5" | "connect", "user": "<user>", "target": "h:p"}
    {"ev": "forward", "user": "<user>", "auth": "<value>", "target": "<absolute URL>"}
The proxy stops by itself after 120 s.
"""
import base64
import socket
import struct
import sys
import threading
from urllib.parse import urlsplit

from http_wire import (NTLM_TYPE2, answer, content_length, field_values, ntlm_type3_user,
                       read_body, read_head, record, recv_exact, serve_forever)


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


def tunnel(conn, host, port, first=b""):
    up = socket.create_connection((host, port), timeout=10)
    up.settimeout(None)
    up.sendall(first)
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


def basic_user(text):
    """The user a Basic Proxy-Authorization of the head names, or None."""
    for value in field_values(text, "proxy-authorization"):
        if value.lower().startswith("basic "):
            return base64.b64decode(value[6:]).decode().split(":", 1)[0]
    return None


def ntlm_message(text):
    """The NTLM message (bytes) of the head's Proxy-Authorization, or None."""
    for value in field_values(text, "proxy-authorization"):
        if value.startswith("NTLM "):
            return base64.b64decode(value[5:])
    return None


def ask_basic(conn):
    answer(conn, "407 Proxy Authentication Required",
           "Proxy-Authenticate: Basic realm=\"zv-proxy\"\r\n", b"")


def connect(conn, text, buf, auth, rec):
    """A CONNECT request (and, under NTLM, the rest of its handshake on the
    same connection): the tunnel once it is granted."""
    user = basic_user(text) or ""
    if auth == "basic" and not user:
        ask_basic(conn)
        return
    if auth == "ntlm":
        msg = ntlm_message(text)
        if msg is None or struct.unpack_from("<I", msg, 8)[0] != 1:
            answer(conn, "407 Proxy Authentication Required", "Proxy-Authenticate: NTLM\r\n", b"")
            return
        answer(conn, "407 Proxy Authentication Required",
               "Proxy-Authenticate: NTLM %s\r\n" % NTLM_TYPE2, b"")
        text, buf = read_head(conn, buf)
        msg = ntlm_message(text or "")
        if msg is None or struct.unpack_from("<I", msg, 8)[0] != 3:
            return
        user = ntlm_type3_user(msg)
    target = text.split("\r\n", 1)[0].split(" ")[1]
    record(rec, {"ev": "connect", "user": user, "target": target})
    host, _, port = target.rpartition(":")
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    tunnel(conn, host.strip("[]"), int(port), buf)


def read_response(up, buf):
    """An origin's whole response (head and Content-Length body) as bytes."""
    head, buf = read_head(up, buf)
    if head is None:
        raise EOFError
    body, buf = read_body(up, buf, content_length(head))
    return head.encode("latin-1") + b"\r\n\r\n" + body, buf


def forward(conn, text, buf, auth, rec, upstream):
    """A request to the forwarding proxy: its answer, from the origin it
    names. Returns the bytes after it and whether the connection goes on."""
    body, buf = read_body(conn, buf, content_length(text))
    lines = text.split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    user = basic_user(text)
    values = field_values(text, "proxy-authorization")
    record(rec, {"ev": "forward", "user": user or "", "auth": values[0] if values else "",
                 "target": target})
    if auth == "basic" and user is None:
        ask_basic(conn)
        return buf, False
    url = urlsplit(target)
    path = url.path or "/"
    if url.query:
        path += "?" + url.query
    kept = [l for l in lines[1:]
            if l.partition(":")[0].strip().lower() not in ("proxy-authorization",
                                                           "proxy-connection")]
    request = "\r\n".join(["%s %s %s" % (method, path, version)] + kept) + "\r\n\r\n"
    key = (url.hostname, url.port or 80)
    if upstream.get("key") != key:
        if upstream.get("sock") is not None:
            upstream["sock"].close()
        upstream.update(key=key, sock=socket.create_connection(key, timeout=10), buf=b"")
    upstream["sock"].sendall(request.encode("latin-1") + body)
    response, upstream["buf"] = read_response(upstream["sock"], upstream["buf"])
    conn.sendall(response)
    return buf, True


def http(conn, buf, auth, rec):
    upstream = {}
    try:
        while True:
            text, buf = read_head(conn, buf)
            if text is None:
                return
            if text.split(" ", 1)[0] == "CONNECT":
                connect(conn, text, buf, auth, rec)
                return
            buf, go_on = forward(conn, text, buf, auth, rec, upstream)
            if not go_on:
                return
    finally:
        if upstream.get("sock") is not None:
            upstream["sock"].close()


def serve(conn, _n, rec, auth):
    try:
        conn.settimeout(30)
        first = conn.recv(1)
        if not first:
            return
        if first == b"\x05":
            socks5(conn, rec)
        else:
            http(conn, first, auth, rec)
    except (OSError, EOFError, ValueError, struct.error):
        pass
    finally:
        conn.close()


def main():
    auth = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--auth" else ""
    serve_forever(int(sys.argv[1]), serve, sys.argv[2], auth)


if __name__ == "__main__":
    main()
