#!/usr/bin/env python3
"""A TLS peer that closes first, for the close_notify tests.

As a server it accepts one connection on 127.0.0.1:PORT with CERT_PEM and
KEY_PEM and sends "hello"; as a client it connects to 127.0.0.1:PORT and
sends "ping". Either way it then sends its close_notify, reads on (10 s at
most) and writes to OUT what ended the connection: "close_notify" when the
other side answered with its own, "closed" when the connection ended without
one, "timeout" when nothing came. MAXVER (1.2 or 1.3) is the highest version
it offers or accepts.

Python's ssl module (OpenSSL) does the TLS over memory buffers, so that the
close_notify is sent alone and what follows is read as records: a blocking
unwrap() cannot tell the other side's close_notify from a plain end of the
connection.

Usage: close_notify_peer.py server PORT OUT MAXVER CERT_PEM KEY_PEM
       close_notify_peer.py client PORT OUT MAXVER
"""

import socket
import ssl
import sys


class Peer:
    def __init__(self, raw, ctx, server_side):
        self.raw = raw
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.incoming, self.outgoing, server_side=server_side)

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.raw.sendall(data)

    def pump(self):
        """More bytes from the socket into the TLS object (its end too)."""
        data = self.raw.recv(65536)
        if data:
            self.incoming.write(data)
        else:
            self.incoming.write_eof()

    def run(self, op):
        """op, fed from the socket until it no longer wants to read."""
        while True:
            try:
                result = op()
                self.flush()
                return result
            except ssl.SSLWantReadError:
                self.flush()
                self.pump()


def main():
    role, port, out_path, maxver = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    if role == "server":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[5], sys.argv[6])
        listener = socket.socket()
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(1)
        listener.settimeout(20)
        raw, _ = listener.accept()
    else:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_3 if maxver == "1.3" else ssl.TLSVersion.TLSv1_2
    raw.settimeout(10)
    peer = Peer(raw, ctx, role == "server")
    peer.run(peer.tls.do_handshake)
    peer.run(lambda: peer.tls.write(b"hello" if role == "server" else b"ping"))
    # Our close_notify goes out; unwrap then wants the other side's.
    try:
        peer.tls.unwrap()
    except ssl.SSLWantReadError:
        pass
    peer.flush()
    try:
        while peer.run(lambda: peer.tls.read(65536)):
            pass
        said = "closed"
    except ssl.SSLZeroReturnError:
        said = "close_notify"
    except socket.timeout:
        said = "timeout"
    except (ssl.SSLError, OSError):
        said = "closed"
    raw.close()
    with open(out_path, "w") as f:
        f.write(said + "\n")


if __name__ == "__main__":
    main()
