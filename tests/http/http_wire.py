"""What the scripted HTTP peers share: reading a request's head, its
fields, the length of its body and the body, reading an exact count of
bytes, a record of one JSON object per line, and the accept loop."""

import json
import struct
import threading

_RECORD_LOCK = threading.Lock()


def read_head(conn, buf):
    """Reads from conn until buf holds a whole request head. Returns the
    head as text (latin-1, without its blank line) and the bytes after it,
    or None and buf when the peer closed first."""
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None, buf
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def field_values(head, name):
    """The values of the fields of a request head named name (lower case;
    case ignored in the head), in their order, blanks around them taken
    off."""
    values = []
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            values.append(value.strip())
    return values


def content_length(head):
    """The Content-Length a request head gives (0 without one)."""
    values = field_values(head, "content-length")
    return int(values[0]) if values else 0


def read_body(conn, buf, length):
    """Reads from conn until buf holds length bytes. Returns the body (short
    when the peer closed first) and the bytes after it."""
    while len(buf) < length:
        data = conn.recv(65536)
        if not data:
            break
        buf += data
    return buf[:length], buf[length:]


def recv_exact(conn, n):
    """n bytes from conn; EOFError when the peer closes first."""
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


# A server's NTLM type-2 message (challenge 0123456789abcdef, Unicode, a
# target info of one end-of-list entry).
NTLM_TYPE2 = "TlRMTVNTUAACAAAAAAAAADAAAAABgggAASNFZ4mrze8AAAAAAAAAAAQABAAwAAAAAAAAAA=="


def ntlm_type3_user(msg):
    """The user name an NTLM type-3 message (bytes) names. (Checking its
    response against a password is the NTLM tests' job.)"""
    length, _, offset = struct.unpack_from("<HHI", msg, 36)
    flags = struct.unpack_from("<I", msg, 60)[0] if len(msg) >= 64 else 1
    raw = msg[offset:offset + length]
    return raw.decode("utf-16-le") if flags & 1 else raw.decode("latin-1")


def answer(conn, status, fields, body):
    """Sends a response: the status ("200 OK"), field lines each ending with
    CR LF, a Content-Length and the body (bytes)."""
    head = "HTTP/1.1 %s\r\n%sContent-Length: %d\r\n\r\n" % (status, fields, len(body))
    conn.sendall(head.encode() + body)


def record(path, obj):
    """Appends obj to the file at path as one line of JSON, flushed at once
    (one writer at a time among the threads of the peer)."""
    with _RECORD_LOCK:
        with open(path, "a") as f:
            f.write(json.dumps(obj) + "\n")


def serve_forever(port, handle, *args, seconds=120, hosts=("127.0.0.1",)):
    """Accepts connections on port at every address of hosts (each bound
    before any listens) and runs handle(conn, n, *args) on a thread of its
    own for each, n counting the connections from 1 in the order they were
    accepted, until `seconds` have passed."""
    import select
    import socket
    import time

    listeners = []
    for host in hosts:
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind((host, port))
        srv.settimeout(0.5)
        listeners.append(srv)
    for srv in listeners:
        srv.listen(16)
    deadline = time.time() + seconds
    n = 0
    while time.time() < deadline:
        ready, _, _ = select.select(listeners, [], [], 0.5)
        for srv in ready:
            try:
                conn, _ = srv.accept()
            except OSError:
                continue
            n += 1
            threading.Thread(target=handle, args=(conn, n) + args, daemon=True).start()
