"""What the scripted HTTP peers share: reading a request's head, the
length of its body and the body."""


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


def content_length(head):
    """The Content-Length a request head gives (0 without one)."""
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            return int(value.strip())
    return 0


def read_body(conn, buf, length):
    """Reads from conn until buf holds length bytes. Returns the body (short
    when the peer closed first) and the bytes after it."""
    while len(buf) < length:
        data = conn.recv(65536)
        if not data:
            break
        buf += data
    return buf[:length], buf[length:]


def serve_forever(port, handle, *args, seconds=120):
    """Accepts connections on 127.0.0.1:port and runs handle(conn, *args) on
    a thread of its own for each, until `seconds` have passed."""
    import socket
    import threading
    import time

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(16)
    srv.settimeout(0.5)
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        threading.Thread(target=handle, args=(conn,) + args, daemon=True).start()
