#!/usr/bin/python3
# Writes the session seeds of the ssh target into corpus/ssh/ (fuzz_ssh.cpp,
# first byte 0x80 or more: the low bits pick the client's actions, then
# message payloads, each after its 2-byte big-endian length). The transport
# opens channels 100 (its window 0x2000) and 101; the server confirms them
# as 7 and 8 and sends what a session after its key exchange carries, well
# formed and broken.
import struct
from seedutil import write

A, B = 100, 101
WINDOW_A = 0x2000
SEND, LOOP, CLOSE = 1, 2, 4


def u32(n): return struct.pack('>I', n)
def s(b): return u32(len(b)) + (b.encode() if isinstance(b, str) else b)
def frames(*payloads): return b''.join(struct.pack('>H', len(p)) + p for p in payloads)
def seed(mode, *payloads): return bytes([0x80 | mode]) + frames(*payloads)


def confirm(client, server, window=0x100000, packet=32768):
    return b'\x5b' + u32(client) + u32(server) + u32(window) + u32(packet)


OPEN = [confirm(A, 7), confirm(B, 8)]
data = lambda ch, b: b'\x5e' + u32(ch) + s(b)
ext = lambda ch, b: b'\x5f' + u32(ch) + u32(1) + s(b)
adjust = lambda ch, n: b'\x5d' + u32(ch) + u32(n)
eof = lambda ch: b'\x60' + u32(ch)
close = lambda ch: b'\x61' + u32(ch)
request = lambda ch, name, want, rest=b'': b'\x62' + u32(ch) + s(name) + bytes([want]) + rest
kexinit = (b'\x14' + b'\x42' * 16 + s('curve25519-sha256@libssh.org,diffie-hellman-group14-sha1')
           + s('ssh-ed25519') + s('aes128-ctr') * 2 + s('hmac-sha1') * 2 + s('none') * 2
           + s('') * 2 + b'\x00' + u32(0))

seeds = [
    # A session carrying a bit of everything, read every way.
    seed(SEND | LOOP | CLOSE, *OPEN, data(A, 'hello'), ext(A, 'stderr'), adjust(A, 4096),
         data(B, 'other channel'), b'\x50' + s('keepalive@openssh.com') + b'\x01',
         b'\x04\x01' + s('debug text') + s(''), b'\x02' + s('ignored'),
         b'\x35' + s('Welcome') + s('en'), b'\x03' + u32(2), b'\xc0' + s('local extension'),
         request(A, 'exit-status', 0, u32(3)),
         request(A, 'exit-signal', 0, s('TERM') + b'\x01' + s('killed') + s('en')),
         request(A, 'keepalive@openssh.com', 1), b'\x63' + u32(A), eof(A), close(A)),
    # The window of A filled exactly, then once more by one byte.
    seed(0, *OPEN, data(A, b'w' * WINDOW_A), data(B, 'after')),
    seed(0, *OPEN, data(A, b'w' * (WINDOW_A - 100)), ext(A, b'x' * 101)),
    # A server window that stays shut, then is opened past 2^32 - 1.
    seed(SEND, confirm(A, 7, window=0), confirm(B, 8), adjust(A, 0xffffffff), adjust(A, 1)),
    seed(SEND, confirm(A, 7, window=0), confirm(B, 8), adjust(A, 64)),
    # Answers out of place: a second confirmation, data before one, a refusal.
    seed(LOOP, *OPEN, confirm(A, 9)),
    seed(0, data(A, 'early'), *OPEN),
    seed(0, b'\x5c' + u32(A) + u32(2) + s('Connection refused') + s(''), confirm(B, 8)),
    # Messages cut short.
    seed(LOOP, *OPEN, data(A, 'abcdef')[:-3]),
    seed(LOOP, *OPEN, b'\x5d' + u32(A) + b'\x00\x01'),
    seed(LOOP, *OPEN, request(A, 'exit-status', 0)),
    seed(LOOP, *OPEN, b'\x50' + s('keepalive@openssh.com')),
    seed(LOOP, *OPEN, confirm(A, 7)[:9]),
    # Data after CLOSE, a second CLOSE, EOF for a channel that is gone.
    seed(CLOSE, *OPEN, close(A), data(A, 'late')),
    seed(LOOP, *OPEN, close(B), close(B), eof(0x7777)),
    # Data and extended data after the server's EOF, taken in by the
    # channel's own read and by the other channel's.
    seed(LOOP, *OPEN, data(A, 'before'), eof(A), data(A, 'after the end'), ext(A, 'more'),
         data(B, 'b'), close(A)),
    seed(0, *OPEN, data(B, 'b'), eof(B), data(B, 'after the end'), data(A, 'a'), eof(A),
         data(A, 'x'), data(B, 'y')),
    # A KEXINIT in mid-session, and key-exchange messages out of turn.
    seed(LOOP, *OPEN, kexinit, data(B, 'during the exchange')),
    # A KEXINIT as the client sends: the send waits for an exchange that
    # never ends.
    seed(SEND | CLOSE, *OPEN, kexinit, adjust(A, 4096)),
    seed(LOOP, *OPEN, b'\x15'),
    seed(LOOP, *OPEN, b'\x1f' + s('K_S') + s('f') + s('sig')),
    # Channels the server asks to open (refused), and one cut short.
    seed(SEND | LOOP, *OPEN,
         b'\x5a' + s('forwarded-tcpip') + u32(77) + u32(0x200000) + u32(32768) + s('127.0.0.1')
         + u32(8022) + s('10.1.2.3') + u32(40000),
         b'\x5a' + s('x11') + u32(78) + u32(0x200000) + u32(32768) + s('10.1.2.3') + u32(6010),
         b'\x5a' + s('no-such-type') + u32(79) + u32(0) + u32(0), data(B, 'after the opens')),
    seed(LOOP, *OPEN, b'\x5a' + s('x11') + u32(77) + u32(0x200000)),
    # DISCONNECT from the server.
    seed(LOOP, *OPEN, data(B, 'last'), b'\x01' + u32(11) + s('bye') + s('')),
]
write('ssh', seeds)
