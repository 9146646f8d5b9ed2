#!/usr/bin/env python3
"""HTTP peer of the cookie tests: it sets the cookies a request asks for and
answers with the Cookie header it received.

    cookie_server.py [--tls CERT KEY] PORT ADDRESS [ADDRESS ...]

Listens on PORT at every ADDRESS (127.0.0.x, 127.x.y.z), so that several host
names and address spellings reach one peer; with --tls it speaks HTTPS with
the certificate and key (PEM files). For each request, every "c" parameter of
the query is the hex of one Set-Cookie value sent back with the answer, an
"n" parameter adds that many Set-Cookie lines "f00000=v0; Path=/" and on
(names of five digits), an "s" parameter NAME:SIZE one cookie of that name
whose value is SIZE bytes (with Path=/, or NAME:SIZE:ATTRS with the
attributes ATTRS, "," between them: "Domain=good.example,Path=/app"), and an
"h" parameter that many other header lines;
the body of the answer is the request's Cookie value, or "<none>" when it
carried none (several Cookie lines joined by " | "). A request body
(Content-Length) is read and dropped. Connections are kept alive. The server
stops by itself after 60 s.
"""
import ssl
import sys
from urllib.parse import parse_qsl, urlsplit

from http_wire import content_length, read_body, read_head, serve_forever


def answer(head):
    lines = head.split("\r\n")
    target = lines[0].split(" ")[1]
    cookies = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "cookie":
            cookies.append(value.strip())
    body = (" | ".join(cookies) if cookies else "<none>").encode("latin-1")
    fields = ""
    for key, value in parse_qsl(urlsplit(target).query, keep_blank_values=True):
        if key == "c":
            fields += "Set-Cookie: " + bytes.fromhex(value).decode("latin-1") + "\r\n"
        elif key == "n":
            fields += "".join("Set-Cookie: f%05d=v%d; Path=/\r\n" % (i, i)
                              for i in range(int(value)))
        elif key == "s":
            name, size, attrs = (value.split(":", 2) + ["Path=/"])[:3]
            fields += "Set-Cookie: %s=%s; %s\r\n" % (name, "v" * int(size),
                                                      "; ".join(attrs.split(",")))
        elif key == "h":
            fields += "".join("X-Filler-%05d: v%d; Path=/\r\n" % (i, i)
                              for i in range(int(value)))
    return ("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + fields +
            "Content-Length: %d\r\n\r\n" % len(body)).encode("latin-1") + body


def serve(conn, _n, tls):
    conn.settimeout(10)
    if tls is not None:
        try:
            conn = tls.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            return
    buf = b""
    try:
        while True:
            text, buf = read_head(conn, buf)
            if text is None:
                return
            length = content_length(text)
            body, buf = read_body(conn, buf, length)
            if len(body) < length:
                return
            conn.sendall(answer(text))
    except OSError:
        pass
    finally:
        conn.close()


def main():
    args = sys.argv[1:]
    tls = None
    if args[0] == "--tls":
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args[1], args[2])
        args = args[3:]
    serve_forever(int(args[0]), serve, tls, seconds=60, hosts=args[1:])


if __name__ == "__main__":
    main()
