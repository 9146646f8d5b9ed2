#!/usr/bin/env python3
# Writes the seed corpus of fuzz_inflate.cpp into corpus/inflate/ (byte 0: mode, byte 1: chunk size).
import zlib, os, struct
d = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus', 'inflate') + '/'
text = b"The quick brown fox jumps over the lazy dog. " * 20 + bytes(range(256))
def raw(level, strat=0, data=text):
    c = zlib.compressobj(level, 8, -15, 8, strat); return c.compress(data) + c.flush()
def zl(level):
    c = zlib.compressobj(level, 8, 15); return c.compress(text) + c.flush()
def gz(level):
    c = zlib.compressobj(level, 8, 31); return c.compress(text) + c.flush()
seeds = {
  'raw_stored': b'\x00\x00' + raw(0),
  'raw_fixed': b'\x00\x00' + raw(6, zlib.Z_FIXED),
  'raw_dynamic_chunk7': b'\x00\x07' + raw(9),
  'raw_huffman_chunk1': b'\x00\x01' + raw(6, zlib.Z_HUFFMAN_ONLY)[:200],
  'zlib_level6': b'\x01\x00' + zl(6),
  'zlib_level1_chunk3': b'\x01\x03' + zl(1),
  'gzip_level6': b'\x03\x00' + gz(6),
  'gzip_named': b'\x03\x00' + bytes.fromhex('1f8b081e000000000003020041426e00630000ab') + raw(6) +
      struct.pack('<II', zlib.crc32(text), len(text)),
  # Deflate64: fixed block, 'a', length symbol 285 with 16 extra bits, distance 1.
}
# hand-made Deflate64 stream
bits = []
def put(v, n):
    for i in range(n): bits.append((v >> i) & 1)
def code(v, n):
    for i in reversed(range(n)): bits.append((v >> i) & 1)
put(1, 1); put(1, 2); code(0x30 + ord('a'), 8); code(0xC0 + 5, 8); put(1000, 16); code(0, 5)
code(0x30 + ord('b'), 8); code(257, 0); code(0, 7)
while len(bits) % 8: bits.append(0)
d64 = bytes(sum(bits[i + j] << j for j in range(8)) for i in range(0, len(bits), 8))
seeds['deflate64_len285'] = b'\x02\x00' + d64
# Output past 64 KiB, where the decoder moves into a sink's room: varied text
# whole and in 200-byte chunks, and Deflate64 matches of 60000 bytes.
import random
rnd = random.Random(56)
words = [bytes(rnd.choice(b'abcdefghij') for _ in range(rnd.randint(2, 7))) for _ in range(300)]
big = b' '.join(rnd.choice(words) for _ in range(25000))
seeds['raw_big_text'] = b'\x00\x00' + raw(6, data=big)
seeds['zlib_big_text_chunk200'] = b'\x01\xc8' + zlib.compress(big, 6)
bits = []
put(1, 1); put(1, 2); code(0x30 + ord('a'), 8); code(0x30 + ord('b'), 8)
for _ in range(3):
    code(0xC0 + 5, 8); put(60000 - 3, 16); code(1, 5)
code(0, 7)
while len(bits) % 8: bits.append(0)
seeds['deflate64_big'] = b'\x02\x00' + bytes(sum(bits[i + j] << j for j in range(8)) for i in range(0, len(bits), 8))
for k, v in seeds.items():
    open(d + k, 'wb').write(v)
