"""Record and handshake framing shared by the scripted TLS servers in this folder."""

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
