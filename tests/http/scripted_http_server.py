#!/usr/bin/env python3
"""HTTP peer that runs a script per request path and records what clients
send, for the request exchange tests.

    scripted_http_server.py PORT CASES.json RECORD [--host ADDR] [--tls CERT KEY]

--host binds another loopback address than 127.0.0.1 (127.0.0.2 is another
host of the same machine); --tls serves HTTPS with the certificate chain
and key of those PEM files (a handshake that fails is recorded as
{"ev": "tls-failed", "conn": n} and the connection closed).

CASES.json maps a request path (the request target as sent, so an absolute
target of a proxy request is looked up too) to a list of steps, run in order
on the connection that sent the request:
    ["send", "<hex>"]      the bytes at once
    ["sendfile", "<path>"] the bytes of a file, as fast as the client reads
    ["readbody"]           read the request body announced by Content-Length
    ["readbody", "size"]   the same, recording only its size (large bodies)
    ["sleep", ms]
    ["waitfile", "<path>"] hold the next steps until the file exists (30 s
                           at most): the test says when
    ["mark", "<name>"]     record {"ev": "mark", "conn": n, "name": name} once
                           the steps before it have run and the bytes sent
                           are acknowledged, so in the peer's receive queue
                           (5 s at most)
    ["close"]              close the connection (else the next request on it
                           is read and answered)
A request whose body is not read by a step has its body bytes left for the
next request's parsing, which shows a client that sent a body it should not.
A case may instead be {"seq": [steps, steps, ...]}: the n-th request for
the path runs the n-th list (the last one for any later request).
Unknown paths get a 404 with no body.

RECORD receives one JSON object per line, flushed at once:
    {"ev": "accept", "conn": n}
    {"ev": "request", "conn": n, "head": "<request head text>"}
    {"ev": "body", "conn": n, "hex": "<body bytes>"}   (or "size": n)
    {"ev": "end", "conn": n, "rest": "<hex of unread bytes>"}
The server stops by itself after 120 s.
"""
import fcntl
import json
import os
import socket
import ssl
import struct
import sys
import termios
import threading
import time

from http_wire import content_length, read_body, read_head, record, serve_forever

LOCK = threading.Lock()
SEEN = {}


def wait_sent(conn, seconds=5):
    """Waits until the kernel holds no byte of conn unacknowledged: a return
    of sendall says only that the bytes were queued here, which on a busy
    machine may be a while before the client can read them."""
    until = time.time() + seconds
    while time.time() < until:
        try:
            left = struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]
        except OSError:
            return
        if left == 0:
            return
        time.sleep(0.001)


def serve(conn, n, cases, rec):
    conn.settimeout(30)
    buf = b""
    try:
        while True:
            text, buf = read_head(conn, buf)
            if text is None:
                return
            record(rec, {"ev": "request", "conn": n, "head": text})
            target = text.split("\r\n", 1)[0].split(" ")[1]
            length = content_length(text)
            steps = cases.get(target)
            if isinstance(steps, dict):
                with LOCK:
                    i = SEEN.get(target, 0)
                    SEEN[target] = i + 1
                seq = steps["seq"]
                steps = seq[min(i, len(seq) - 1)]
            if steps is None:
                steps = [["send", b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n".hex()]]
            for step in steps:
                op = step[0]
                if op == "send":
                    conn.sendall(bytes.fromhex(step[1]))
                elif op == "sendfile":
                    with open(step[1], "rb") as f:
                        while True:
                            chunk = f.read(1 << 20)
                            if not chunk:
                                break
                            conn.sendall(chunk)
                elif op == "readbody":
                    body, buf = read_body(conn, buf, length)
                    if step[1:] == ["size"]:
                        record(rec, {"ev": "body", "conn": n, "size": len(body)})
                    else:
                        record(rec, {"ev": "body", "conn": n, "hex": body.hex()})
                elif op == "sleep":
                    time.sleep(step[1] / 1000.0)
                elif op == "mark":
                    wait_sent(conn)
                    record(rec, {"ev": "mark", "conn": n, "name": step[1]})
                elif op == "waitfile":
                    # Hold the answer until the test says so, 30 s at most.
                    until = time.time() + 30
                    while not os.path.exists(step[1]) and time.time() < until:
                        time.sleep(0.01)
                elif op == "close":
                    conn.shutdown(socket.SHUT_RDWR)
                    return
    except OSError:
        pass
    finally:
        try:
            conn.settimeout(0.2)
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                buf += data
        except OSError:
            pass
        record(rec, {"ev": "end", "conn": n, "rest": buf.hex()})
        conn.close()


def accepted(conn, n, ctx, cases, rec):
    record(rec, {"ev": "accept", "conn": n})
    if ctx is not None:
        try:
            conn.settimeout(10)
            conn = ctx.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            record(rec, {"ev": "tls-failed", "conn": n})
            conn.close()
            return
    serve(conn, n, cases, rec)


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2]) as f:
        cases = json.load(f)
    rec = sys.argv[3]
    host = "127.0.0.1"
    ctx = None
    args = sys.argv[4:]
    while args:
        if args[0] == "--host":
            host, args = args[1], args[2:]
        elif args[0] == "--tls":
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args[1], args[2])
            args = args[3:]
        else:
            sys.exit("unknown argument " + args[0])
    serve_forever(port, accepted, ctx, cases, rec, hosts=(host,))


if __name__ == "__main__":
    main()
