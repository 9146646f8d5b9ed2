#!/usr/bin/env python3
"""HTTP peer that answers each request with exact bytes, for the response
reader tests.

    exact_bytes_server.py PORT CASES.json

CASES.json maps a request path to a list of steps, run in order on the
connection that sent the request:
    ["send", "<hex>"]            the bytes at once
    ["dribble", "<hex>", ms]     the bytes one at a time, ms apart
    ["repeat", "<hex>", count]   the bytes count times over (in large writes)
    ["sleep", ms]
    ["close"]                    close the connection (else the next request
                                 on it is read and answered)
Unknown paths get a 404 with no body. The server stops by itself after 120 s.
"""
import json
import socket
import sys
import time

from http_wire import read_head, serve_forever


def serve(conn, _n, cases):
    conn.settimeout(30)
    buf = b""
    try:
        while True:
            head, buf = read_head(conn, buf)
            if head is None:
                return
            path = head.split("\r\n", 1)[0].split(" ")[1]
            steps = cases.get(path, [["send", b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n".hex()]])
            for step in steps:
                op = step[0]
                if op == "send":
                    conn.sendall(bytes.fromhex(step[1]))
                elif op == "dribble":
                    for b in bytes.fromhex(step[1]):
                        conn.sendall(bytes([b]))
                        time.sleep(step[2] / 1000.0)
                elif op == "repeat":
                    unit = bytes.fromhex(step[1])
                    block = unit * max(1, 65536 // len(unit))
                    per = len(block) // len(unit)
                    left = step[2]
                    while left > 0:
                        n = min(left, per)
                        conn.sendall(block[: n * len(unit)])
                        left -= n
                elif op == "sleep":
                    time.sleep(step[1] / 1000.0)
                elif op == "close":
                    conn.shutdown(socket.SHUT_RDWR)
                    return
    except OSError:
        pass
    finally:
        conn.close()


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2]) as f:
        cases = json.load(f)
    serve_forever(port, serve, cases)


if __name__ == "__main__":
    main()
