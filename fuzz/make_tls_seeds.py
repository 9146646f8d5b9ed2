#!/usr/bin/python3
# Writes the fixed PKI of the TLS fuzz targets into data/ (a root, and an RSA
# leaf for "fuzz.test" under it with its key, valid 2020-2040 so that both the
# fuzz build's fixed clock and the real one fall inside) and the seed corpora
# corpus/tls_client, corpus/tls_client_verify, corpus/tls_server and
# corpus/tls_record (files named by the SHA-1 of their bytes).
#
# Client seeds: one option byte (bit 3: TLS 1.3 offered; bits 0-2: the allowed
# versions) and the server's flights. Server seeds: one option byte and the
# client's flights. Record seeds: one byte choosing the suite and version, then
# records as read from the wire.
#
# The client corpora also hold early_app_data: a plaintext application-data
# record slipped in before the server's ChangeCipherSpec, which the engine must
# refuse (the target checks that no application data reaches the caller before
# the handshake completes). The seeds of split_seeds(), named after what they
# do, cut handshake messages into records.
import datetime, os, struct, sys
from cryptography import x509
from seedutil import write
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa, padding
from cryptography.x509.oid import NameOID

here = os.path.dirname(os.path.abspath(__file__))
data = os.path.join(here, 'data')
os.makedirs(data, exist_ok=True)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def make_pki():
    nb = datetime.datetime(2020, 1, 1)
    na = datetime.datetime(2040, 1, 1)
    rk = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    root = (x509.CertificateBuilder().subject_name(name('Fuzz Root')).issuer_name(name('Fuzz Root'))
            .public_key(rk.public_key()).serial_number(1).not_valid_before(nb).not_valid_after(na)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False),
                           critical=True)
            .sign(rk, hashes.SHA256()))
    lk = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    leaf = (x509.CertificateBuilder().subject_name(name('fuzz.test')).issuer_name(name('Fuzz Root'))
            .public_key(lk.public_key()).serial_number(2).not_valid_before(nb).not_valid_after(na)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.SubjectAlternativeName([x509.DNSName('fuzz.test')]), critical=False)
            .sign(rk, hashes.SHA256()))
    files = {
        'tls_root.pem': root.public_bytes(serialization.Encoding.PEM),
        'tls_root.der': root.public_bytes(serialization.Encoding.DER),
        'tls_leaf.der': leaf.public_bytes(serialization.Encoding.DER),
        'tls_leaf.key.der': lk.private_bytes(serialization.Encoding.DER,
                                             serialization.PrivateFormat.TraditionalOpenSSL,
                                             serialization.NoEncryption()),
    }
    for n, b in files.items():
        with open(os.path.join(data, n), 'wb') as f:
            f.write(b)


def read(n):
    with open(os.path.join(data, n), 'rb') as f:
        return f.read()


if not os.path.exists(os.path.join(data, 'tls_leaf.key.der')) or '--new-pki' in sys.argv:
    make_pki()
ROOT = read('tls_root.der')
LEAF = read('tls_leaf.der')
LEAF_KEY = serialization.load_der_private_key(read('tls_leaf.key.der'), None)


def u8(n): return struct.pack('>B', n)
def u16(n): return struct.pack('>H', n)
def u24(n): return struct.pack('>I', n)[1:]
def v8(b): return u8(len(b)) + b
def v16(b): return u16(len(b)) + b
def v24(b): return u24(len(b)) + b
def rec(t, body, minor=3): return u8(t) + b'\x03' + u8(minor) + u16(len(body)) + body
def hs(t, body): return u8(t) + v24(body)
def ext(t, body): return u16(t) + v16(body)
# A plaintext of the record target: type, 16-bit length, bytes.
def pt(t, body): return u8(t) + v16(body)


def server_hello(suite, exts=b'', minor=3, random=b'\x5a' * 32, sid=b'\x11' * 32):
    body = b'\x03' + u8(minor) + random + v8(sid) + u16(suite) + b'\x00'
    if exts is not None:
        body += v16(exts)
    return hs(2, body)


def certificate(chain): return hs(11, v24(b''.join(v24(c) for c in chain)))
def certificate13(chain): return hs(11, v8(b'') + v24(b''.join(v24(c) + v16(b'') for c in chain)))


X25519_PUB = bytes(range(1, 33))
RENEG = ext(0xff01, b'\x00')
EMS = ext(23, b'')
POINTS = ext(11, b'\x01\x00')
HRR_RANDOM = bytes.fromhex('CF21AD74E59A6111BE1D8C021E65B891C2A211167ABB8C5E079E09E2C8A8339C')


def ske_ecdhe(sig_alg=0x0401):
    params = b'\x03' + u16(29) + v8(X25519_PUB)
    return hs(12, params + u16(sig_alg) + v16(b'\x42' * 256))


def client_seeds():
    cert = certificate([LEAF, ROOT])
    done = hs(14, b'')
    ccs = rec(20, b'\x01')
    fin = rec(22, b'\x77' * 40)
    s = []
    # TLS 1.2, RSA key exchange, the whole server side of a full handshake.
    s.append(b'\x00' + rec(22, server_hello(0x002f, RENEG + EMS) + cert + done) + ccs + fin)
    s.append(b'\x01' + rec(22, server_hello(0x003c, RENEG) + cert + done) + ccs + fin)
    # ECDHE with a ServerKeyExchange; one with a CertificateRequest.
    s.append(b'\x00' + rec(22, server_hello(0xc02f, RENEG + EMS + POINTS) + cert + ske_ecdhe() + done)
             + ccs + fin)
    s.append(b'\x00' + rec(22, server_hello(0xc030, RENEG + POINTS) + cert + ske_ecdhe(0x0804)
                           + hs(13, v8(b'\x01\x40') + v16(u16(0x0401) + u16(0x0804))
                                + v16(v16(b'\x30\x00'))) + done) + ccs + fin)
    s.append(b'\x00' + rec(22, server_hello(0xcca8, RENEG + POINTS + ext(35, b'')) + cert
                           + ske_ecdhe() + done) + rec(22, hs(4, struct.pack('>I', 300) + v16(b'T' * 40)))
             + ccs + fin)
    # Each message in its own record, and one message cut across two records.
    sh = server_hello(0x002f, RENEG)
    s.append(b'\x00' + rec(22, sh) + rec(22, cert[:100]) + rec(22, cert[100:]) + rec(22, done) + ccs + fin)
    # Older versions.
    s.append(b'\x06' + rec(22, server_hello(0x002f, None, minor=1) + cert + done, minor=1)
             + rec(20, b'\x01', minor=1) + rec(22, b'\x66' * 36, minor=1))
    s.append(b'\x04' + rec(22, server_hello(0x0035, RENEG, minor=2) + cert + done, minor=2))
    # Alerts: a warning then a fatal one.
    s.append(b'\x00' + rec(22, server_hello(0x002f, RENEG)) + rec(21, b'\x01\x00') + rec(21, b'\x02\x28'))
    # TLS 1.3: the ServerHello, the compatibility CCS and protected records.
    v13 = ext(43, b'\x03\x04')
    s.append(b'\x08' + rec(22, server_hello(0x1301, v13 + ext(51, u16(29) + v16(X25519_PUB))))
             + ccs + rec(23, b'\x33' * 60) + rec(23, b'\x44' * 300))
    s.append(b'\x08' + rec(22, server_hello(0x1303, v13 + ext(51, u16(29) + v16(X25519_PUB))))
             + rec(23, b'\x33' * 40))
    # HelloRetryRequest for P-256, then a second ServerHello.
    s.append(b'\x08' + rec(22, server_hello(0x1301, v13 + ext(51, u16(23)) + ext(44, v16(b'C' * 8)),
                                            random=HRR_RANDOM))
             + ccs + rec(22, server_hello(0x1301, v13 + ext(51, u16(23) + v16(b'\x04' + b'\x01' * 64)))))
    # A HelloRequest and trailing garbage.
    s.append(b'\x00' + rec(22, hs(0, b'')) + rec(22, server_hello(0x002f, RENEG)) + b'\x16\x03')
    # Across a change of keys: EncryptedExtensions in the TLS 1.3
    # ServerHello's record; sizes past the limits (a plaintext record of
    # 16,385 bytes, a message whose header says more than its type may be).
    s.append(b'\x08' + rec(22, server_hello(0x1301, v13 + ext(51, u16(29) + v16(X25519_PUB)))
                           + hs(8, v16(b''))) + rec(23, b'\x33' * 40))
    s.append(b'\x00' + rec(22, server_hello(0x002f, RENEG) + b'\x00' * (16385 - 80)))
    s.append(b'\x00' + rec(22, server_hello(0xc02f, RENEG + POINTS) + cert + hs(12, b'')[:1]
                           + u24(0xffff) + b'\x03' * 100))
    return s


def early_app_data():
    """TLS 1.2: a plaintext application-data record after ServerHelloDone,
    before the server's ChangeCipherSpec."""
    cert = certificate([LEAF, ROOT])
    return (b'\x00' + rec(22, server_hello(0x002f, RENEG) + cert + hs(14, b''))
            + rec(23, b'early data before ChangeCipherSpec') + rec(20, b'\x01') + rec(22, b'\x77' * 40))


def client_hello(suites, exts, minor=3, random=b'\x21' * 32, sid=b''):
    body = b'\x03' + u8(minor) + random + v8(sid) + v16(b''.join(u16(c) for c in suites)) + b'\x01\x00'
    if exts is not None:
        body += v16(exts)
    return hs(1, body)


def server_seeds():
    full = (ext(0, v16(b'\x00' + v16(b'fuzz.test'))) + ext(10, v16(u16(29) + u16(23) + u16(24)))
            + POINTS + ext(13, v16(b''.join(u16(a) for a in (0x0401, 0x0804, 0x0403, 0x0201))))
            + RENEG + ext(35, b'') + ext(16, v16(v8(b'http/1.1'))) + EMS + ext(5, b'\x01\x00\x00\x00\x00')
            + ext(21, b'\x00' * 20))
    ccs = rec(20, b'\x01')
    fin = rec(22, b'\x77' * 40)
    s = []
    pms = b'\x03\x03' + b'\x09' * 46
    enc = LEAF_KEY.public_key().encrypt(pms, padding.PKCS1v15())
    s.append(b'\x00' + rec(22, client_hello([0x002f, 0x0035, 0x003c], full)) + rec(22, hs(16, v16(enc)))
             + ccs + fin)
    s.append(b'\x00' + rec(22, client_hello([0xc02f, 0xc030, 0xcca8], full))
             + rec(22, hs(16, v8(X25519_PUB))) + ccs + fin)
    s.append(b'\x00' + rec(22, client_hello([0x000a, 0x0005, 0x0004], None, minor=1), minor=1)
             + rec(22, hs(16, v16(enc)), minor=1) + rec(20, b'\x01', minor=1))
    # A ClientHello in two records, and an empty extension block.
    ch = client_hello([0x002f], full)
    s.append(b'\x00' + rec(22, ch[:50]) + rec(22, ch[50:]))
    s.append(b'\x00' + rec(22, client_hello([0x002f], b'')))
    # The SSLv2-format hello (RFC 5246 appendix E.2).
    specs = b''.join(b'\x00' + u16(c) for c in (0x002f, 0x0035, 0x000a)) + b'\x07\x00\xc0'
    challenge = b'\x55' * 16
    v2 = b'\x01\x03\x01' + u16(len(specs)) + u16(0) + u16(len(challenge)) + specs + challenge
    s.append(b'\x00' + u16(0x8000 | len(v2)) + v2 + rec(22, hs(16, v16(enc)), minor=1))
    # TLS 1.3 offered: supported_versions and an X25519 share.
    t13 = full + ext(43, v8(u16(0x0304) + u16(0x0303))) + ext(51, v16(u16(29) + v16(X25519_PUB))) \
        + ext(45, v8(b'\x01'))
    s.append(b'\x08' + rec(22, client_hello([0x1301, 0x1303, 0xc02f], t13, sid=b'\x12' * 32)) + ccs
             + rec(23, b'\x66' * 50))
    # Client authentication asked for (bit 4): Certificate, key exchange,
    # CertificateVerify.
    s.append(b'\x10' + rec(22, client_hello([0x002f], full)) + rec(22, certificate([LEAF])
             + hs(16, v16(enc)) + hs(15, u16(0x0401) + v16(b'\x13' * 256))) + ccs + fin)
    # Key exchange values the server refuses: DHE values 0, 1 and longer
    # than the group, a P-256 point off the curve, an empty x25519 key, a
    # CertificateVerify of 0 bytes.
    for yc in (b'\x00', b'\x01', b'\x00' + b'\xff' * 256):
        s.append(b'\x00' + rec(22, client_hello([0x009e, 0x0033], full)) + rec(22, hs(16, v16(yc)))
                 + ccs + fin)
    p256 = ext(10, v16(u16(23))) + POINTS + ext(13, v16(u16(0x0401))) + EMS + RENEG
    s.append(b'\x00' + rec(22, client_hello([0xc02f], p256))
             + rec(22, hs(16, v8(b'\x04' + b'\x00' * 63 + b'\x01'))) + ccs + fin)
    s.append(b'\x00' + rec(22, client_hello([0xc02f], full)) + rec(22, hs(16, v8(b''))))
    s.append(b'\x00' + rec(22, client_hello([0xc02f], full)) + rec(22, hs(16, v8(X25519_PUB))
             + hs(15, b'')) + ccs + fin)
    # Hellos the server refuses: no null compression, ec_point_formats
    # without the uncompressed form, a message longer than its type may be;
    # one taken down to TLS 1.1, and an empty SSLv2-format record.
    ch = client_hello([0xc02f], full)
    s.append(b'\x00' + rec(22, ch[:-len(full) - 4] + b'\x01\x01' + v16(full)))
    s.append(b'\x00' + rec(22, client_hello([0xc02f], full.replace(POINTS, ext(11, b'\x01\x01')))))
    s.append(b'\x00' + rec(22, client_hello([0x002f], full)) + rec(22, hs(16, b'')[:1] + u24(0xffff)
                                                                   + b'\x07' * 200))
    s.append(b'\x00' + rec(22, client_hello([0x002f, 0xc013], full, minor=2), minor=2))
    s.append(b'\x00' + b'\x80\x00')
    return s


# Record seeds: byte 0 picks the row of the record target's suite table.
def record_seeds():
    s = []
    for row in range(12):
        body = b''
        for n in (0, 1, 16, 31, 64, 300):
            body += rec(23, bytes((row * 7 + i) & 0xff for i in range(n)))
        s.append(u8(row) + body + rec(21, b'\x01\x00') + rec(22, b'\x00' * 20))
    # Records past the limits: 16,385 bytes in the clear, 2^14 + 2,049
    # protected.
    s.append(u8(0) + rec(23, b'\x01' * 16385))
    s.append(u8(1) + rec(23, b'\x02' * (16384 + 2049)))
    return s


def cut(t, data, n, minor=3):
    """The bytes of records of type t carrying data in pieces of n bytes."""
    return b''.join(rec(t, data[at:at + n], minor) for at in range(0, len(data), n))


def split_seeds():
    """Handshake messages cut into records: every flight in records of 1, 8
    and 100 bytes, a message cut with a ChangeCipherSpec inside it, and runs
    of warning alerts and empty records (named seeds of their own)."""
    ccs = rec(20, b'\x01')
    fin = rec(22, b'\x77' * 40)
    cert = certificate([LEAF, ROOT])
    flight12 = server_hello(0xc02f, RENEG + EMS + POINTS) + cert + ske_ecdhe() + hs(14, b'')
    v13 = ext(43, b'\x03\x04')
    hello13 = server_hello(0x1301, v13 + ext(51, u16(29) + v16(X25519_PUB)))
    hello = client_hello([0xc02f, 0xc030], ext(10, v16(u16(29))) + POINTS
                         + ext(13, v16(u16(0x0401))) + EMS + RENEG)
    cke = hs(16, v8(X25519_PUB))
    warnings = rec(21, b'\x01\x70') * 5
    client, server = {}, {}
    for n in (1, 8, 100):
        client['split_records_%d' % n] = b'\x00' + cut(22, flight12, n) + ccs + fin
        server['split_records_%d' % n] = b'\x00' + cut(22, hello, n) + cut(22, cke, n) + ccs + fin
    client['split_records_tls13'] = b'\x08' + cut(22, hello13, 8) + ccs + rec(23, b'\x33' * 60)
    client['split_done_ccs_inside'] = (b'\x00' + rec(22, flight12[:-2]) + ccs + rec(22, flight12[-2:]))
    client['warnings_before_flight'] = b'\x00' + warnings + rec(22, flight12) + ccs + fin
    server['split_hello_ccs_inside'] = b'\x00' + rec(22, hello[:40]) + ccs + rec(22, hello[40:])
    server['warnings_after_hello'] = b'\x00' + rec(22, hello) + warnings + rec(22, cke) + ccs + fin
    server['empty_after_hello'] = b'\x00' + rec(22, hello) + rec(22, b'') * 5 + rec(22, cke)
    # Record target, plaintexts sealed: 40 empty application-data records;
    # data records under RC4 and TLS 1.0 CBC, whose state runs on from
    # record to record.
    two = b'\x17\x00\x17' + b'\x17' * 23 + b'\x17\x00\x3a' + b'\x5a' * 58
    record = {'empty_data_records': b'\x83' + b'\x17\x00\x00' * 40 + b'\x17\x00\x01x',
              'sealed_data_rc4': b'\x8b' + two, 'sealed_data_cbc_tls10': b'\x89' + two}
    return client, server, record


def idle_seeds():
    """Records that move nothing on and what a hostile peer sends for
    nothing: compatibility ChangeCipherSpecs past the bound after a TLS 1.3
    ServerHello, a ServerHelloDone with a body, a close_notify during the
    handshake; an SSL 2.0-format hello after the first bytes of a TLS one;
    and, sealed under the record target's keys after a handshake, runs of
    warnings, empty TLS 1.3 handshake and alert records, records of another
    type inside a TLS 1.3 message, a KeyUpdate in 2-byte records,
    tickets, a HelloRequest with a body (named seeds of their own)."""
    ccs = rec(20, b'\x01')
    fin = rec(22, b'\x77' * 40)
    cert = certificate([LEAF, ROOT])
    hello12 = server_hello(0xc02f, RENEG + EMS + POINTS)
    v13 = ext(43, b'\x03\x04')
    hello13 = server_hello(0x1301, v13 + ext(51, u16(29) + v16(X25519_PUB)))
    client = {
        'tls13_ccs_run': b'\x08' + rec(22, hello13) + ccs * 33 + rec(23, b'\x33' * 60),
        'done_with_body': b'\x00' + rec(22, hello12 + cert + ske_ecdhe() + hs(14, b'\x00')) + ccs
                          + fin,
        'close_notify_in_flight': b'\x00' + rec(22, hello12 + cert) + rec(21, b'\x01\x00')
                                  + rec(22, ske_ecdhe() + hs(14, b'')),
    }
    ch = client_hello([0x009e, 0x002f], ext(13, v16(u16(0x0401))))
    specs = b'\x00\x00\x9e\x00\x00\x2f'
    challenge = b'\x55' * 16
    v2 = b'\x01\x03\x03' + u16(len(specs)) + u16(0) + u16(len(challenge)) + specs + challenge
    server = {'sslv2_after_tls_start': b'\x00' + rec(22, ch[:8]) + u16(0x8000 | len(v2)) + v2}
    ticket = hs(4, struct.pack('>II', 300, 7) + v8(b'\x00') + v16(b'T' * 40) + v16(b''))
    key_update = hs(24, b'\x00')
    warning = pt(21, b'\x01\x70')
    canceled = pt(21, b'\x01\x5a')
    data = pt(23, b'data')
    # Rows 3 (TLS 1.2, AES-128-GCM) and 6 (TLS 1.3, AES-128-GCM), sealed.
    record = {
        'warnings_after_handshake': b'\x83' + warning * 4 + data + warning * 5 + data,
        'hello_request_with_body': b'\x83' + pt(22, hs(0, b'\x00')) + data,
        'tls13_empty_handshake': b'\x86' + data + pt(22, b'') + data,
        'tls13_empty_alert': b'\x86' + data + pt(21, b'') + data,
        'tls13_data_inside_ticket': b'\x86' + pt(22, ticket[:3]) + data + pt(22, ticket[3:]) + data,
        'tls13_alert_inside_key_update': b'\x86' + pt(22, key_update[:2]) + canceled
                                         + pt(22, key_update[2:]) + data,
        'tls13_key_update_in_2_bytes': b'\x86' + b''.join(pt(22, key_update[at:at + 2])
                                                           for at in range(0, 5, 2)) + data,
        'tls13_warning_as_error': b'\x86' + data + warning + data,
        'tls13_user_canceled_run': b'\x86' + canceled * 4 + data + canceled * 5 + data,
        'tls13_tickets': b'\x86' + pt(22, ticket) * 30 + data,
    }
    return client, server, record


def session_seeds():
    """Resumption and tickets. Client seeds with option bit 0x20, which
    offers a remembered session (the id server_hello() echoes, suite c02f,
    extended_master_secret): ServerHellos that resume it rightly, under
    another suite, without extended_master_secret and under TLS 1.1, each
    with a ChangeCipherSpec and a Finished. Record seeds (row 6, TLS 1.3):
    NewSessionTickets of each shape, well-formed (lifetimes of 7 days and
    0xFFFFFFFF, early_data and an unknown extension) and malformed (an empty
    ticket, a ticket or extensions past the message, bytes after the
    extensions)."""
    ccs = rec(20, b'\x01')
    fin = rec(22, b'\x77' * 40)
    client = {
        'resumed_server_hello': b'\x20' + rec(22, server_hello(0xc02f, RENEG + EMS + POINTS)) + ccs
                                + fin,
        'resumed_under_another_suite': b'\x20' + rec(22, server_hello(0xc030, RENEG + EMS + POINTS))
                                       + ccs + fin,
        'resumed_without_ems': b'\x20' + rec(22, server_hello(0xc02f, RENEG + POINTS)) + ccs + fin,
        'resumed_under_tls11': b'\x20' + rec(22, server_hello(0xc013, RENEG + EMS, minor=2), minor=2)
                               + rec(20, b'\x01', minor=2) + rec(22, b'\x77' * 40, minor=2),
    }

    def nst(lifetime, ticket, exts, tail=b''):
        return pt(22, hs(4, struct.pack('>II', lifetime, 0x11223344) + v8(b'\x01') + ticket
                         + exts + tail))
    data = pt(23, b'data')
    week = 604800
    record = {
        'tls13_ticket_week': b'\x86' + nst(week, v16(b'T' * 16), v16(b'')) + data,
        'tls13_ticket_forever': b'\x86' + nst(0xffffffff, v16(b'T' * 16), v16(b'')) + data,
        'tls13_ticket_early_data': b'\x86' + nst(week, v16(b'T' * 16),
                                                 v16(ext(42, struct.pack('>I', 16384)))) + data,
        'tls13_ticket_unknown_ext': b'\x86' + nst(week, v16(b'T' * 16), v16(ext(0xfafa, b'abc')))
                                    + data,
        'tls13_ticket_empty': b'\x86' + nst(week, v16(b''), v16(b'')) + data,
        'tls13_ticket_past_message': b'\x86' + nst(week, u16(0xffff) + b'T' * 16, v16(b'')) + data,
        'tls13_ticket_ext_past_message': b'\x86' + nst(week, v16(b'T' * 16),
                                                       u16(8) + u16(0xfafa) + u16(5) + b'abc')
                                         + data,
        'tls13_ticket_trailing': b'\x86' + nst(week, v16(b'T' * 16), v16(b''), b'\xee') + data,
    }
    return client, record


def write_named(target, seeds):
    for n, b in seeds.items():
        with open(os.path.join(here, 'corpus', target, n), 'wb') as f:
            f.write(b)


write('tls_client', client_seeds())
write('tls_client_verify', client_seeds())
write('tls_server', server_seeds())
write('tls_record', record_seeds())
for target in ('tls_client', 'tls_client_verify'):
    with open(os.path.join(here, 'corpus', target, 'early_app_data'), 'wb') as f:
        f.write(early_app_data())
split_client, split_server, split_record = split_seeds()
write_named('tls_client', split_client)
write_named('tls_client_verify', split_client)
write_named('tls_server', split_server)
write_named('tls_record', split_record)
idle_client, idle_server, idle_record = idle_seeds()
write_named('tls_client', idle_client)
write_named('tls_client_verify', idle_client)
write_named('tls_server', idle_server)
write_named('tls_record', idle_record)
session_client, session_record = session_seeds()
write_named('tls_client', session_client)
write_named('tls_client_verify', session_client)
write_named('tls_record', session_record)
print('tls seeds written')
