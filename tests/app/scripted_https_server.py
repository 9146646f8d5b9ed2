#!/usr/bin/env python3
"""A scripted HTTPS file server on 127.0.0.1 for the downloader's tests.

    scripted_https_server.py PORT FOLDER

FOLDER holds cert.pem and key.pem (the server's chain and key), www/ (the
files served, by path) and, optionally, script.json: per path, how to answer
    {"/a/setup.exe": {"gzip": 10485760,    # a gzip body inflating to N zeros
                      "trickle": 1.0,      # one byte every N seconds
                      "silent": true,      # the header, then nothing
                      "encoding": "gzip",  # the file as stored, with this
                                           # Content-Encoding
                      "gzip_file": true,   # the file gzip-compressed, with
                                           # Content-Encoding: gzip
                      "endless": "close",  # zeros without end, no length,
                                           # until the client goes ("chunked":
                                           # in chunks); 64 MiB at most
                      "redirect": "URL",   # 302 to URL; "{n}" in it becomes
                                           # the count of this path's requests
                      "continues": 100000}}  # N "100 Continue" interim
                                             # responses before the answer
and the server-wide keys
    "max_tls": "1.1"                      # highest version the server speaks
    "hello_only": true                    # record the ClientHello and close
    "hello_silent": true                  # take the ClientHello, then say
                                          # nothing until the client goes
Each request line is appended to FOLDER/requests.log as it arrives, and a
line "closed" to FOLDER/closed.log as each connection ends (a trickled body
ends as soon as the client goes); with
hello_only or hello_silent the ClientHello's offered suites and versions go
to FOLDER/hello.json. Runs until killed; each connection on its own thread.
"""

import gzip
import warnings
import json
import os
import select
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

port = int(sys.argv[1])
folder = sys.argv[2]
script = {}
if os.path.exists(os.path.join(folder, "script.json")):
    with open(os.path.join(folder, "script.json")) as f:
        script = json.load(f)
lock = threading.Lock()
counts = {}
warnings.simplefilter("ignore")


def note(name, text):
    with lock:
        with open(os.path.join(folder, name), "a") as f:
            f.write(text)


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def record_hello(conn):
    """Parses the first handshake record: cipher suites and supported_versions."""
    head = read_exact(conn, 5)
    if len(head) < 5:
        return
    body = read_exact(conn, struct.unpack(">H", head[3:5])[0])
    p = 4 + 2 + 32  # handshake header, legacy version, random
    p += 1 + body[p]  # session id
    n = struct.unpack(">H", body[p:p + 2])[0]
    suites = [struct.unpack(">H", body[p + 2 + i:p + 4 + i])[0] for i in range(0, n, 2)]
    p += 2 + n
    p += 1 + body[p]  # compression methods
    versions = []
    end = p + 2 + struct.unpack(">H", body[p:p + 2])[0]
    p += 2
    while p + 4 <= end:
        ext, length = struct.unpack(">HH", body[p:p + 4])
        if ext == 43:
            data = body[p + 5:p + 4 + length]
            versions = [struct.unpack(">H", data[i:i + 2])[0] for i in range(0, len(data), 2)]
        p += 4 + length
    note("hello.json", json.dumps({"legacy_version": struct.unpack(">H", body[4:6])[0],
                                   "suites": suites, "versions": versions}) + "\n")


def answer(conn):
    request = b""
    while b"\r\n\r\n" not in request:
        chunk = conn.recv(4096)
        if not chunk:
            raise OSError("client gone")
        request += chunk
    line = request.split(b"\r\n", 1)[0].decode("latin-1")
    note("requests.log", line + "\n")
    path = line.split(" ")[1]
    path_only = path.split("?")[0]
    how = script.get(path_only, {})
    local = os.path.join(folder, "www", urllib.parse.unquote(path_only).lstrip("/"))
    if "continues" in how:
        interim = b"HTTP/1.1 100 Continue\r\n\r\n"
        left = how["continues"]
        while left > 0:
            n = min(left, 4096)
            conn.sendall(interim * n)
            left -= n
    if "redirect" in how:
        with lock:
            counts[path_only] = counts.get(path_only, 0) + 1
            n = counts[path_only]
        head = ("HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                % how["redirect"].replace("{n}", str(n)))
        conn.sendall(head.encode("latin-1"))
        return
    if "endless" in how:
        chunked = how["endless"] == "chunked"
        head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        head += "Transfer-Encoding: chunked\r\n\r\n" if chunked else "Connection: close\r\n\r\n"
        conn.sendall(head.encode("latin-1"))
        piece = b"\0" * 16384
        if chunked:
            piece = b"4000\r\n" + piece + b"\r\n"
        for _ in range(4096):
            conn.sendall(piece)
        raise OSError("endless body sent")
    if "gzip" in how:
        body = gzip.compress(b"\0" * how["gzip"], 9)
        head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
    elif os.path.isfile(local):
        with open(local, "rb") as f:
            body = f.read()
        head = "HTTP/1.1 200 OK\r\n"
        if how.get("gzip_file"):
            body = gzip.compress(body, 9)
            head += "Content-Encoding: gzip\r\n"
        elif "encoding" in how:
            head += "Content-Encoding: %s\r\n" % how["encoding"]
    else:
        body = b"not here"
        head = "HTTP/1.1 404 Not Found\r\n"
    head += "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n" % len(body)
    conn.sendall(head.encode("latin-1"))
    if how.get("silent"):
        time.sleep(3600)
    if "trickle" in how:
        for i in range(len(body)):
            conn.sendall(body[i:i + 1])
            # The client sends nothing more on this connection unless it
            # goes: then the trickle ends at once.
            if select.select([conn], [], [], how["trickle"])[0]:
                raise OSError("client gone")
    else:
        conn.sendall(body)


def serve(raw, context):
    try:
        if script.get("hello_only"):
            record_hello(raw)
            return
        if script.get("hello_silent"):
            record_hello(raw)
            # Nothing more is sent; the connection ends when the client goes
            # (an hour at most).
            raw.settimeout(3600)
            while raw.recv(4096):
                pass
            return
        with context.wrap_socket(raw, server_side=True) as conn:
            while True:
                answer(conn)
    except (OSError, ssl.SSLError, ValueError, IndexError):
        pass
    finally:
        raw.close()
        note("closed.log", "closed\n")


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem"))
if script.get("max_tls") == "1.1":
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.minimum_version = ssl.TLSVersion.TLSv1_1
    context.maximum_version = ssl.TLSVersion.TLSv1_1
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
while True:
    client, _ = listener.accept()
    threading.Thread(target=serve, args=(client, context), daemon=True).start()
