#!/usr/bin/python3
# Writes the seed corpora of the fuzz targets x509, keys, pkcs, web, auth,
# codec, ssh, manifest and paths into corpus/<target>/ (files named by the SHA-1 of
# their bytes). Keys and certificates are made fresh by python3-cryptography,
# openssl, ssh-keygen and puttygen; the first byte of most seeds picks the
# target's reader (see each fuzz_<target>.cpp).
import base64, bz2, datetime, gzip, os, struct, subprocess, tempfile
from cryptography import x509
from seedutil import write
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa, ec, ed25519, dsa
from cryptography.hazmat.primitives.serialization import pkcs7
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID

here = os.path.dirname(os.path.abspath(__file__))
E = serialization.Encoding
P = serialization.PrivateFormat
N = serialization.NoEncryption()


def u16(n): return struct.pack('>H', n)
def u32(n): return struct.pack('>I', n)
def sshstr(b): return u32(len(b)) + b


nb, na = datetime.datetime(2020, 1, 1), datetime.datetime(2040, 1, 1)
root_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
keys = {
    'rsa': rsa.generate_private_key(public_exponent=65537, key_size=1024),
    'p256': ec.generate_private_key(ec.SECP256R1()),
    'p384': ec.generate_private_key(ec.SECP384R1()),
    'ed25519': ed25519.Ed25519PrivateKey.generate(),
    'dsa': dsa.generate_private_key(key_size=1024),
}


def name(**kw):
    attrs = [x509.NameAttribute(getattr(NameOID, k), v) for k, v in kw.items()]
    return x509.Name(attrs)


root_name = name(COMMON_NAME='Seed Root', ORGANIZATION_NAME='Fuzz', COUNTRY_NAME='IT')
root = (x509.CertificateBuilder().subject_name(root_name).issuer_name(root_name)
        .public_key(root_key.public_key()).serial_number(1).not_valid_before(nb).not_valid_after(na)
        .add_extension(x509.BasicConstraints(ca=True, path_length=1), critical=True)
        .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(root_key.public_key()), False)
        .sign(root_key, hashes.SHA256()))
certs = [root]
for i, (kn, k) in enumerate(keys.items()):
    b = (x509.CertificateBuilder()
         .subject_name(name(COMMON_NAME='leaf %s' % kn, ORGANIZATIONAL_UNIT_NAME='Unit ' + kn,
                            LOCALITY_NAME='Roma', STATE_OR_PROVINCE_NAME='RM', EMAIL_ADDRESS='a@b.test'))
         .issuer_name(root_name).public_key(k.public_key()).serial_number(1000 + i)
         .not_valid_before(nb).not_valid_after(na)
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
         .add_extension(x509.SubjectAlternativeName([
             x509.DNSName('fuzz.test'), x509.DNSName('*.fuzz.test'), x509.RFC822Name('x@fuzz.test'),
             x509.UniformResourceIdentifier('https://fuzz.test/'),
             x509.IPAddress(__import__('ipaddress').ip_address('127.0.0.1'))]), False)
         .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH,
                                               ExtendedKeyUsageOID.CLIENT_AUTH]), False)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(root_key.public_key()), False)
         .add_extension(x509.CRLDistributionPoints([x509.DistributionPoint(
             [x509.UniformResourceIdentifier('http://crl.fuzz.test/a.crl')], None, None, None)]), False)
         .add_extension(x509.AuthorityInformationAccess([x509.AccessDescription(
             x509.oid.AuthorityInformationAccessOID.OCSP,
             x509.UniformResourceIdentifier('http://ocsp.fuzz.test'))]), False)
         .add_extension(x509.CertificatePolicies([x509.PolicyInformation(
             x509.ObjectIdentifier('2.23.140.1.2.1'), None)]), False))
    if kn == 'rsa':
        b = b.add_extension(x509.NameConstraints([x509.DNSName('fuzz.test')], None), True)
    certs.append(b.sign(root_key, hashes.SHA256()))


def with_len(items):
    return b''.join(u16(len(x)) + x for x in items)


der = [c.public_bytes(E.DER) for c in certs]
x509_seeds = [with_len([d]) for d in der]
x509_seeds += [with_len([der[i], der[0]]) for i in range(1, len(der))]
x509_seeds.append(with_len([certs[1].public_bytes(E.PEM)]))
x509_seeds.append(with_len([pkcs7.serialize_certificates(certs[:2], E.DER)]))
x509_seeds.append(with_len([pkcs7.serialize_certificates(certs[:2], E.PEM)]))
x509_seeds.append(with_len([base64.b64encode(der[2])]))


def name_constraint_chains():
    """Chains under a CA with subtrees of every form processed: leaves with a
    wildcard, a CN only (a BMPString), an address CN beside an address, and an
    internationalised CN."""
    import ipaddress
    from cryptography.x509.name import _ASN1Type
    ca_key = keys['p256']
    ca_name = name(COMMON_NAME='Seed NC CA', COUNTRY_NAME='IT')
    nc = x509.NameConstraints(
        permitted_subtrees=[x509.DNSName('example.test'), x509.DNSName('.other.test'),
                            x509.IPAddress(ipaddress.ip_network('10.0.0.0/8')),
                            x509.RFC822Name('example.test'),
                            x509.DirectoryName(name(COUNTRY_NAME='IT'))],
        excluded_subtrees=[x509.DNSName('bar.example.test'),
                           x509.IPAddress(ipaddress.ip_network('2001:db8::/32'))])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(root_name)
          .public_key(ca_key.public_key()).serial_number(2).not_valid_before(nb)
          .not_valid_after(na)
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(nc, critical=True)
          .sign(root_key, hashes.SHA256()))

    def leaf(serial, subject, sans):
        b = (x509.CertificateBuilder().subject_name(subject).issuer_name(ca_name)
             .public_key(keys['p384'].public_key()).serial_number(serial)
             .not_valid_before(nb).not_valid_after(na)
             .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True))
        if sans:
            b = b.add_extension(x509.SubjectAlternativeName(sans), False)
        return b.sign(ca_key, hashes.SHA256())

    it = (NameOID.COUNTRY_NAME, 'IT')
    leaves = [
        leaf(3000, x509.Name([x509.NameAttribute(*it),
                              x509.NameAttribute(NameOID.COMMON_NAME, '*.example.test')]),
             [x509.DNSName('*.example.test'), x509.DNSName('a.example.test'),
              x509.IPAddress(ipaddress.ip_address('10.1.2.3')),
              x509.RFC822Name('a@example.test')]),
        leaf(3001, x509.Name([x509.NameAttribute(*it), x509.NameAttribute(
            NameOID.COMMON_NAME, 'host.example.test', _type=_ASN1Type.BMPString)]), None),
        leaf(3002, x509.Name([x509.NameAttribute(*it),
                              x509.NameAttribute(NameOID.COMMON_NAME, '10.1.2.3')]),
             [x509.IPAddress(ipaddress.ip_address('10.1.2.3'))]),
        leaf(3003, x509.Name([x509.NameAttribute(*it),
                              x509.NameAttribute(NameOID.COMMON_NAME, 'b\u00fccher.other.test')]),
             [x509.DNSName('xn--bcher-kva.other.test')]),
    ]
    ca_der = ca.public_bytes(E.DER)
    return [with_len([l.public_bytes(E.DER), ca_der, der[0]]) for l in leaves]


x509_seeds += name_constraint_chains()
write('x509', x509_seeds)

# Keys: byte 0 picks the reader (fuzz_keys.cpp).
ks = []
tmp = tempfile.mkdtemp()
for kn, k in keys.items():
    ks.append(b'\x00' + k.private_bytes(E.PEM, P.PKCS8, N))
    ks.append(b'\x01' + k.public_key().public_bytes(E.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
    ks.append(b'\x02' + k.private_bytes(E.DER, P.PKCS8, N))
    ks.append(b'\x03' + k.private_bytes(E.DER, P.PKCS8,
                                        serialization.BestAvailableEncryption(b'fuzz')))
    ks.append(b'\x06' + k.private_bytes(E.PEM, P.OpenSSH if kn == 'ed25519' else P.PKCS8, N))
    try:
        ks.append(b'\x0d' + k.private_bytes(E.PEM, P.OpenSSH, N))
        ks.append(b'\x0b' + k.public_key().public_bytes(E.OpenSSH, serialization.PublicFormat.OpenSSH)
                  + b' seed@fuzz')
        blob = base64.b64decode(k.public_key().public_bytes(E.OpenSSH,
                                                           serialization.PublicFormat.OpenSSH).split()[1])
        ks.append(b'\x08' + blob)
    except (ValueError, TypeError):
        pass
    if kn in ('rsa', 'p256', 'dsa'):
        ks.append(b'\x00' + k.private_bytes(E.PEM, P.TraditionalOpenSSL, N))
        path = os.path.join(tmp, kn + '.pem')
        with open(path, 'wb') as f:
            f.write(k.private_bytes(E.PEM, P.TraditionalOpenSSL, N))
        enc = subprocess.run(['openssl', kn if kn != 'p256' else 'ec', '-in', path, '-aes128',
                              '-passout', 'pass:fuzz', '-traditional'],
                             capture_output=True).stdout
        if enc:
            ks.append(b'\x06' + enc)
        ppk = os.path.join(tmp, kn + '.ppk')
        if subprocess.run(['puttygen', path, '-O', 'private', '-o', ppk, '--new-passphrase',
                           '/dev/null'], capture_output=True).returncode == 0:
            ks.append(b'\x07' + open(ppk, 'rb').read())
        rfc = subprocess.run(['ssh-keygen', '-e', '-f', path], capture_output=True).stdout
        if rfc:
            ks.append(b'\x0c' + rfc)
# PVK (RSA) and an encrypted openssh-key-v1 file.
rsa_pem = os.path.join(tmp, 'rsa.pem')
pvk = subprocess.run(['openssl', 'rsa', '-in', rsa_pem, '-outform', 'PVK', '-pvk-none'],
                     capture_output=True).stdout
if pvk:
    ks.append(b'\x0a' + pvk)
ks.append(b'\x0d' + keys['ed25519'].private_bytes(E.PEM, P.OpenSSH,
                                                  serialization.BestAvailableEncryption(b'fuzz')))
n = keys['rsa'].public_key().public_numbers()
b64u = lambda i: base64.urlsafe_b64encode(i.to_bytes((i.bit_length() + 7) // 8, 'big')).rstrip(b'=')
ks.append(b'\x04' + b'{"kty":"RSA","n":"' + b64u(n.n) + b'","e":"' + b64u(n.e) + b'"}')
pn = keys['p256'].public_key().public_numbers()
ks.append(b'\x04' + b'{"kty":"EC","crv":"P-256","x":"' + b64u(pn.x) + b'","y":"' + b64u(pn.y) + b'"}')
ks.append(b'\x05' + b'<RSAKeyValue><Modulus>' + base64.b64encode(n.n.to_bytes(128, 'big'))
          + b'</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>')
write('keys', ks)

# PKCS #8 / #12 / JKS (fuzz_pkcs.cpp): byte 0 picks the reader.
ps = []
for kn in ('rsa', 'p256'):
    k = keys[kn]
    ps.append(b'\x00' + k.private_bytes(E.DER, P.PKCS8, serialization.BestAvailableEncryption(b'fuzz')))
    path = os.path.join(tmp, kn + '.pem')
    for alg in (['-v1', 'PBE-SHA1-3DES'], ['-v1', 'PBE-SHA1-RC2-40'], ['-v2', 'aes-256-cbc'],
                ['-v2', 'des3', '-v2prf', 'hmacWithSHA1'], ['-v1', 'PBE-MD5-DES']):
        out = subprocess.run(['openssl', 'pkcs8', '-topk8', '-in', path, '-outform', 'DER',
                              '-passout', 'pass:fuzz', '-iter', '8'] + alg, capture_output=True).stdout
        if out:
            ps.append(b'\x00' + out)
ps.append(b'\x01' + b'\x11' * 20 + b'\x22' * 40 + b'\x33' * 20)
ps.append(b'\x02' + keys['rsa'].private_bytes(E.DER, P.PKCS8, N))
ps.append(b'\x06' + b'short key')
write('pkcs', ps)

# Web texts (fuzz_web.cpp).
ws = [b'\x00https://user:pw@www.fuzz.test:8443/a/b/../c/./d?x=1&y=%20#frag',
      b'\x00../../up/and?q', b'\x00//other.test/p', b'\x00http://[::1]:80/x', b'\x00?only#f',
      b'\x00HTTP://FUZZ.TEST', b'\x00/abs/path;param', b'\x00mailto:x@y',
      b'\x00https://good.fuzz.test#@evil.fuzz.test/', b'\x00https://good.fuzz.test%2e.evil.test/',
      b'\x00https://a@b:pw@good.fuzz.test', b'\x00https://good.fuzz.test\\@evil.fuzz.test/',
      b'\x00http://[fe80::1%25eth0]:8443/x?q#f', b'\x00http://[::1]evil/', b'\x00https://h:65536/',
      b'\x01Set-Cookie: a=b; Domain=.fuzz.test; Path=/; Expires=Wed, 09 Jun 2027 10:18:14 GMT; Secure; HttpOnly\r\n'
      b'Set-Cookie: c="q u"; Max-Age=3600; SameSite=Lax\r\nSet-Cookie2: d=e; Version=1; Port="80,443"\r\n\r\n',
      b'\x01Set-Cookie: x*|%[]=1; Domain=www.fuzz.test\r\nSet-Cookie: y=2; Domain=evil.test\r\n\r\n',
      b'\x01Set-Cookie: old=1; Expires=Thu, 01-Jan-1970 00:00:01 GMT\r\n\r\n',
      b'\x01Set-Cookie: q="x; admin=1"; Path=docs; Partitioned\r\nSet-Cookie: sid=1; Path=/; admin=1\r\n'
      b'Set-Cookie: s=1; Secure=no; HttpOnly=1\r\nSet-Cookie: noequals; Path=/\r\nSet-Cookie: =v\r\n\r\n',
      b'\x01Set-Cookie: a=1; Domain=fuzz.test.\r\nSet-Cookie: b=2; Domain=test\r\n'
      b'Set-Cookie: c=3; Domain=github.io\r\nSet-Cookie: d=4; Domain=0x7f.0.0.2\r\n'
      b'Set-Cookie: e=5; Domain=.0.2\r\nSet-Cookie: f=6; Domain=\r\n\r\n',
      b'\x02<?xml version="1.0" encoding="utf-8"?><cookies><cookie key="fuzz.test,/,a" v="0" expire="Wed, 09 Jun 2027 10:18:14 GMT"><a>b</a></cookie></cookies>',
      b'\x02<?xml version="1.0" encoding="utf-8"?><cookies><cookie key="www.fuzz.test,/,h" v="0" hostOnly="yes"><h>1</h></cookie>'
      b'<cookie key="fuzz.test,/,d" v="0" hostOnly="no"><d>2</d></cookie><cookie key="0x7f.1,,ip" v="0" hostOnly="yes"><ip>3</ip></cookie></cookies>',
      b'\x03Wed, 09 Jun 2027 10:18:14 GMT', b'\x03Sunday, 06-Nov-94 08:49:37 GMT',
      b'\x03Sun Nov  6 08:49:37 1994', b'\x032027-06-09T10:18:14.123+02:00', b'\x0320270609T101814Z',
      b'\x03Thu, 1 Jan 70 00:00:00 +0000 (UTC)']
write('web', ws)

# Authentication (fuzz_auth.cpp).
def ntlm_type2(flags=0x628a8215, info=True):
    target = 'FUZZ'.encode('utf-16-le')
    ti = b''
    if info:
        for t, v in ((2, 'FUZZ'), (1, 'SERVER'), (4, 'fuzz.test'), (3, 'server.fuzz.test')):
            vv = v.encode('utf-16-le')
            ti += struct.pack('<HH', t, len(vv)) + vv
        ti += struct.pack('<HHQ', 7, 8, 0x01d0000000000000) + b'\x00\x00\x00\x00'
    off = 48
    msg = b'NTLMSSP\x00' + struct.pack('<I', 2) + struct.pack('<HHI', len(target), len(target), off)
    msg += struct.pack('<I', flags) + b'\x01\x23\x45\x67\x89\xab\xcd\xef' + b'\x00' * 8
    msg += struct.pack('<HHI', len(ti), len(ti), off + len(target))
    return msg + target + ti
aus = [b'\x00Digest realm="fuzz@test", qop="auth,auth-int", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41"',
       b'\x00Digest realm="r", nonce="n", algorithm=MD5-sess, qop=auth, stale=true',
       b'\x00Digest realm=unquoted, nonce="a\\"b,c", domain="/a /b"',
       b'\x01' + ntlm_type2(), b'\x01' + ntlm_type2(0x00008201, False),
       b'\x025\r\nhello\r\n0\r\n\r\n', b'\x02a;ext=1\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n']
write('auth', aus)

# Codecs (fuzz_codec.cpp): the first byte picks the decoder.
cs = [b'\x00SGVsbG8sIHdvcmxkIQ==', b'\x01SGVs\r\nbG8=', b'\x02SGVsbG8*', b'\x03SGVsbG8_-w',
      b'\x04JBSWY3DPEBLW64TMMQ======', b'\x05StV1DL6CwTryKyV', b'\x06deadBEEF00',
      b'\x07caf=C3=A9 =\r\nsoft', b'\x08a%20b+c%zz%4', b'\x09begin 644 x\n#86)C\n`\nend\n',
      b'\x0a=?utf-8?q?caf=C3=A9_x?=', b'\x0b=?iso-8859-1?b?Y2Fm6Q==?=', b'\x0c72 101 108',
      b'\x0d1,2,3,255', b'\x0e\\u00e9\\n\\"x\\ud83d\\ude00', b'\x0fabc',
      b'\x10' + 'café ✓ 日本語 😀'.encode('utf-8'),
      b'\x10\x1b$B$3$s$K$A$O\x1b(B', b'\x10\x82\xb1\x82\xf1\x82\xc9\x82\xbf', b'\x10\xa4\xb3\xa4\xf3',
      b'\x10+AGEAYgBj-x+-', b'\x10\xff\xfeh\x00i\x00', b'\x10\x81\x30\x81\x30\xa1\xa1',
      b'\x11=?utf-8?B?w6k=?= and =?windows-1252?Q?=E9?= <~87cURD]i,"Ebo80~>',
      b'\x12' + b'\xe1\xa7\x94\xb3' + struct.pack('<I', 26) + bz2.compress(b'abcdefghijklmnopqrstuvwxyz'),
      b'\x12' + b'\xe1\xa7\x94\xb3' + struct.pack('<I', 5) + bz2.compress(b'x' * 100)]
write('codec', cs)

# SSH (fuzz_ssh.cpp): byte 0 picks the cipher row; row 0 is plain packets.
def packet(payload, block=8):
    pad = block - (len(payload) + 5) % block
    if pad < 4:
        pad += block
    return u32(len(payload) + pad + 1) + bytes([pad]) + payload + b'\x00' * pad
def namelist(*names): return sshstr(','.join(names).encode())
kexinit = (b'\x14' + b'\x42' * 16 + namelist('curve25519-sha256', 'diffie-hellman-group14-sha256')
           + namelist('ssh-ed25519', 'rsa-sha2-256') + namelist('aes128-ctr', 'chacha20-poly1305@openssh.com') * 2
           + namelist('hmac-sha2-256') * 2 + namelist('none', 'zlib@openssh.com') * 2 + namelist() * 2
           + b'\x00' + u32(0))
ed = keys['ed25519']
ed_pub = ed.public_key().public_bytes(E.Raw, serialization.PublicFormat.Raw)
h = b'\x5a' * 32
ed_sig = sshstr(b'ssh-ed25519') + sshstr(ed.sign(h))
hostkey = b'\xfe\x03' + sshstr(sshstr(b'ssh-ed25519') + sshstr(ed_pub)) + sshstr(ed_sig)
ss = [b'\x00' + packet(kexinit), b'\x00' + packet(b'\x01' + u32(11) + sshstr(b'bye') + sshstr(b'')),
      b'\x00' + packet(b'\x5e' + u32(0) + sshstr(b'channel data')),
      b'\x00' + packet(b'\x62' + u32(0) + sshstr(b'exit-signal') + b'\x00' + sshstr(b'KILL') + b'\x01'
                       + sshstr(b'killed') + sshstr(b'')),
      b'\x00' + packet(hostkey), b'\x00' + packet(b'\x02' + sshstr(b'ignored')) + packet(b'\x04\x00' + sshstr(b'debug')),
      b'\x01' + b'\x11' * 64, b'\x02' + b'\x22' * 80, b'\x03' + b'\x33' * 60, b'\x05' + b'\x44' * 48]
write('ssh', ss)

# Manifests (byte 0 even) and gzip files (odd), fuzz_manifest.cpp.
ms = [b'\x00Files=2\r\nsetup.exe=1048576,123456789\r\nreadme.txt=2048,99000\r\n',
      b'\x00files=1\nname with spaces.bin= +42 ,-7\n', b'\x00Files=3\rA=1,1\rB=2,2\r',
      b'\x00' + b'\xff\xfe' + 'Files=1\r\ncafé.txt=10,20\r\n'.encode('utf-16-le'),
      b'\x00Files=2\r\n../evil=1,1\r\nok=1,1\r\n', b'\x00Files=1\r\n' + b'x' * 400 + b'=1,1\r\n',
      b'\x00<html>Not found</html>',
      b'\x01' + gzip.compress(b'payload ' * 100), b'\x01' + gzip.compress(b'') + b'trailing',
      b'\x01' + gzip.compress(b'abc', mtime=0)[:-2]]
write('manifest', ms)
# Path texts (fuzz_paths.cpp): byte 0 even for JSON, odd for XML.
PATHS = ([b'\x00' + t for t in (b'a.b[1].c', b'a.b[2][0]', b'g.h', b'f[0]', b'new.path[3].x', b'a.d', b'.',
                                 b'n', b'a.b[-1]', b'a..b')]
         + [b'\x01' + t for t in (b'b|c[1]|*', b'b|(id)', b'/T/c,2|*', b'/A/c,k,v|*', b'ns:d|e[1]|*',
                                   b'b|..|f|*', b'2|$', b'b|c{2}|*', b'/C/e,3|*', b'++|--|*')])
write('paths', PATHS)
print('seeds written')
