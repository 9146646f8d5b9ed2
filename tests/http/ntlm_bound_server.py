#!/usr/bin/env python3
"""An HTTP/1.1 server whose NTLM authentication holds for the TCP connection,
as servers that authenticate connections do: once a connection completed the
handshake (type 1, the server's type 2, type 3), every later request on it is
served as the user its type-3 message named, with or without an
Authorization field. For the connection reuse tests.

    ntlm_bound_server.py PORT RECORD

A request without credentials on an unauthenticated connection gets 401
"WWW-Authenticate: NTLM"; "Authorization: Bearer <token>" is answered 200
"bearer conn=<n>" whatever the connection. Authenticated answers are 200
"user=<name> conn=<n>", where n counts the connections from 1. (The user
name is read from the type-3 message; checking the response against a
password is the NTLM tests' job, not this peer's.)

RECORD receives one JSON object per request head, flushed at once:
    {"conn": n, "head": "<request head text>"}
The server stops by itself after 120 s.
"""
import base64
import struct
import sys

from http_wire import (NTLM_TYPE2, answer, content_length, field_values, ntlm_type3_user,
                       read_body, read_head, record, serve_forever)


def serve(conn, n, rec):
    conn.settimeout(30)
    user = None
    buf = b""
    try:
        while True:
            text, buf = read_head(conn, buf)
            if text is None:
                return
            record(rec, {"conn": n, "head": text})
            _, buf = read_body(conn, buf, content_length(text))
            auth = (field_values(text, "authorization") or [""])[-1]
            if auth.startswith("Bearer "):
                answer(conn, "200 OK", "", b"bearer conn=%d" % n)
            elif auth.startswith("NTLM "):
                msg = base64.b64decode(auth[5:])
                kind = struct.unpack_from("<I", msg, 8)[0]
                if kind == 1:
                    answer(conn, "401 Unauthorized", "WWW-Authenticate: NTLM %s\r\n" % NTLM_TYPE2,
                           b"")
                else:
                    user = ntlm_type3_user(msg)
                    answer(conn, "200 OK", "", ("user=%s conn=%d" % (user, n)).encode())
            elif user is not None:
                answer(conn, "200 OK", "", ("user=%s conn=%d" % (user, n)).encode())
            else:
                answer(conn, "401 Unauthorized", "WWW-Authenticate: NTLM\r\n", b"")
    except (OSError, ValueError, struct.error):
        pass
    finally:
        conn.close()


def main():
    serve_forever(int(sys.argv[1]), serve, sys.argv[2])


if __name__ == "__main__":
    main()
