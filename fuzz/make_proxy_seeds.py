#!/usr/bin/python3
# Writes the seed corpus of the proxy target into corpus/proxy/: what SOCKS4,
# SOCKS5 (RFC 1928, RFC 1929) and HTTP proxies answer, including the 407
# exchanges (Basic, NTLM) and reply bodies. The first byte is the target's
# option byte (see fuzz_proxy.cpp); connections are separated by NEXT.
import struct
from seedutil import write

NEXT = b'--next-conn--'
SOCKS4, SOCKS5, HTTP, HTTPS = 0, 1, 2, 3
CREDS, NAME = 0x04, 0x20
BASIC, NTLM, NTLM_DOMAIN = 1 << 3, 2 << 3, 3 << 3
TUNNEL = b'\x16\x03\x01\x00\x05hello'


def seed(options, *conns):
    return bytes([options]) + NEXT.join(conns)


def socks5_reply(status=0, atyp=1, addr=b'\x7f\x00\x00\x01', port=1080):
    body = addr if atyp != 3 else bytes([len(addr)]) + addr
    return bytes([5, status, 0, atyp]) + body + struct.pack('>H', port)


# A Type 2 message (challenge 0123456789abcdef, target info with a domain).
TYPE2 = b'TlRMTVNTUAACAAAAAAAAADAAAAABgggAASNFZ4mrze8AAAAAAAAAAAQABAAwAAAAAAAAAA=='

seeds = [
    # SOCKS4: granted, denied, cut short.
    seed(SOCKS4, b'\x00\x5a\x1f\x90\x7f\x00\x00\x01' + TUNNEL),
    seed(SOCKS4 | CREDS, b'\x00\x5a\x00\x00\x00\x00\x00\x00'),
    seed(SOCKS4, b'\x00\x5b\x00\x00\x00\x00\x00\x00'),
    seed(SOCKS4, b'\x00\x5a\x00'),
    # SOCKS5: no authentication with each address type; user/password.
    seed(SOCKS5, b'\x05\x00' + socks5_reply() + TUNNEL),
    seed(SOCKS5 | NAME, b'\x05\x00' + socks5_reply(atyp=3, addr=b'bound.proxy.test', port=443)),
    seed(SOCKS5, b'\x05\x00' + socks5_reply(atyp=4, addr=bytes(range(16)), port=8080) + TUNNEL),
    seed(SOCKS5 | CREDS, b'\x05\x02\x01\x00' + socks5_reply(addr=b'\x0a\x00\x00\x02', port=1)),
    seed(SOCKS5 | CREDS, b'\x05\x02\x01\x01'),
    seed(SOCKS5, b'\x05\x02\x01\x00' + socks5_reply()),
    seed(SOCKS5, b'\x05\xff'),
    seed(SOCKS5, b'\x05\x00' + socks5_reply(status=5)),
    seed(SOCKS5, b'\x05\x00' + socks5_reply(atyp=7)),
    seed(SOCKS5 | NAME, b'\x05\x00\x05\x00\x00\x03\x20short'),
    # HTTP CONNECT: plain success, bodies by length and chunked, refusals.
    seed(HTTP, b'HTTP/1.1 200 Connection established\r\n\r\n' + TUNNEL),
    seed(HTTPS | NAME, b'HTTP/1.0 200 OK\r\nProxy-Agent: fuzz\r\nContent-Length: 5\r\n\r\nabcde' + TUNNEL),
    seed(HTTP, b'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n'
         b'3;ext=1\r\nxyz\r\n0\r\n\r\n' + TUNNEL),
    seed(HTTP, b'HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\n\r\nForbidden'),
    seed(HTTPS, b'HTTP/1.1 502 Bad Gateway\r\n\r\n'),
    seed(HTTP, b'HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n'),
    # 407 then Basic on a new connection.
    seed(HTTP | CREDS | BASIC,
         b'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="fuzz"\r\n'
         b'Content-Length: 4\r\n\r\ndeny',
         b'HTTP/1.1 200 Connection established\r\n\r\n' + TUNNEL),
    seed(HTTP | BASIC,
         b'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="x"\r\n\r\n'),
    # NTLM: Type 1, the challenge, Type 3, then the answer.
    seed(HTTP | CREDS | NTLM,
         b'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM ' + TYPE2 +
         b'\r\nContent-Length: 0\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n' + TUNNEL),
    seed(HTTPS | CREDS | NTLM_DOMAIN,
         b'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM ' + TYPE2 +
         b'\r\nVia: ISA Server requires authorization\r\n\r\nHTTP/1.1 200 OK\r\n\r\n',
         b'HTTP/1.1 200 Connection established\r\n\r\n' + TUNNEL),
    # A 407 without Basic falls back to NTLM.
    seed(HTTP | CREDS,
         b'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n\r\n',
         b'HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM ' + TYPE2 +
         b'\r\n\r\nHTTP/1.1 407 Again\r\n\r\n'),
]
write('proxy', seeds)
