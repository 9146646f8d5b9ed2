"""Record and handshake framing shared by the scripted TLS peers in this folder."""

import socket
import struct


def handshake(msg_type, body):
    """A handshake message: type, 3-byte length, body."""
    return bytes([msg_type]) + len(body).to_bytes(3, "big") + body


def recv_exact(conn, n):
    """n bytes from the socket, or None when the peer closes first."""
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def read_record(conn):
    """(header, body) of the next record, (None, None) at the end of the stream."""
    header = recv_exact(conn, 5)
    if header is None:
        return None, None
    return header, recv_exact(conn, struct.unpack(">H", header[3:5])[0])


def cut(messages, how):
    """The payloads of the records that carry the handshake messages, in order.

    how is None for one record; an int N for records of N bytes (the last one
    shorter), whatever messages they cut; (i, k) for two records, the second
    starting k bytes into message i."""
    data = b"".join(messages)
    if how is None:
        return [data]
    if isinstance(how, int):
        return [data[at:at + how] for at in range(0, len(data), how)]
    i, k = how
    at = len(b"".join(messages[:i])) + k
    return [data[:at], data[at:]]


def split_offsets(message):
    """Every place a message can be cut into two non-empty pieces."""
    return range(1, len(message))


def listen(port):
    """A listener on 127.0.0.1:port whose accept waits 20 s at most."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(1)
    listener.settimeout(20)
    return listener


def serve_connections(listener, mode, offsets, serve):
    """Serves a mode: serve(conn, mode) for one connection, and for MODE-all
    one connection for each K in offsets(MODE) with the mode MODE-K, as lines
    "K result". Returns the report."""
    if mode.endswith("-all"):
        base = mode[:-len("-all")]
        runs = [(k, "%s-%d" % (base, k)) for k in offsets(base)]
    else:
        runs = [(None, mode)]
    lines = []
    for k, one in runs:
        conn, _ = listener.accept()
        conn.settimeout(10)
        result = serve(conn, one)
        conn.close()
        lines.append(result if k is None else "%d %s" % (k, result))
    return "\n".join(lines)
