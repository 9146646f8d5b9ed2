#!/usr/bin/env python3
"""TLS 1.2 peer for the HTTP object's closing and session tests.

    tls_hold_server.py PORT CERT KEY MODE RECORD

MODE "hold": every request on a connection gets a short keep-alive answer
("HTTP/1.1 200", body "ok"); after it the peer neither reads nor closes the
connection for 10 s, so a client that closes gracefully (its FIN sent, then
waiting for the peer's) waits as long as it allows itself.

MODE "stream": like "hold", but after the answer the peer keeps sending
small records of application data (one every 20 ms, for 10 s) and never a
close_notify, so a client waiting record by record for one never stops.

MODE "resume": the server resumes every session a client offers. A
connection that resumed one is answered (body "resumed"); any other gets a
close_notify right after its handshake, before anything is read, so that the
session stays resumable in the server's cache whatever the client does next
(a client that then drops the connection does not cancel it either).

RECORD receives one line per handshake: "full" or "resumed", flushed at once.
The server stops by itself after 60 s.
"""
import socket
import ssl
import sys
import threading
import time

PORT, CERT, KEY, MODE, RECORD = sys.argv[1:6]
LOCK = threading.Lock()


def record(line):
    with LOCK:
        with open(RECORD, "a") as f:
            f.write(line + "\n")


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def answer(conn, body):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                 str(len(body)).encode() + b"\r\n\r\n" + body)


def serve(conn):
    try:
        record("resumed" if conn.session_reused else "full")
        if MODE == "hold":
            while read_head(conn) is not None:
                answer(conn, b"ok")
                time.sleep(10)
                break
        elif MODE == "stream":
            if read_head(conn) is not None:
                answer(conn, b"ok")
                end = time.time() + 10
                while time.time() < end:
                    conn.sendall(b"x" * 64)
                    time.sleep(0.02)
        elif conn.session_reused:
            if read_head(conn) is not None:
                answer(conn, b"resumed")
            time.sleep(1)
        else:
            try:
                conn.unwrap()
            except (OSError, ssl.SSLError):
                pass
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(CERT, KEY)
    # A client that drops the connection without close_notify does not
    # cancel its session in the cache.
    ctx.options |= ssl.OP_IGNORE_UNEXPECTED_EOF
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", int(PORT)))
    lsock.listen(16)
    lsock.settimeout(0.5)
    end = time.time() + 60
    while time.time() < end:
        try:
            raw, _ = lsock.accept()
        except socket.timeout:
            continue
        raw.settimeout(15)
        try:
            conn = ctx.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
