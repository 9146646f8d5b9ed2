#!/usr/bin/env python3
"""Writes the inflate test corpus and its python-zlib compressed forms.

usage: make_streams.py OUTDIR

OUTDIR/corpus.bin   u32 count, then per item: u32 length, bytes
OUTDIR/streams.bin  per stream: u32 item, u8 format (0 raw, 1 zlib, 2 gzip),
                    u8 level, u8 strategy, u32 length, bytes
All integers little-endian. The corpus is deterministic. The tests keep one
copy per build tree (inflate_corpus_v1): change that name in
tests/encoding/compress/InflateTestUtil.h whenever this output changes.
"""
import random
import struct
import sys
import zlib

STRATEGIES = [zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED, zlib.Z_HUFFMAN_ONLY, zlib.Z_RLE,
              zlib.Z_FIXED]


def corpus():
    rnd = random.Random(1951)
    words = [bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(1, 9)))
             for _ in range(500)]

    def text(n):
        out = bytearray()
        while len(out) < n:
            out += rnd.choice(words) + rnd.choice([b" ", b" ", b", ", b".\n"])
        return bytes(out[:n])

    def noise(n):
        return bytes(rnd.getrandbits(8) for _ in range(n))

    def mixed(n):
        out = bytearray()
        while len(out) < n:
            k = rnd.randint(1, 3000)
            out += text(k) if rnd.random() < 0.6 else (noise(k) if rnd.random() < 0.5 else
                                                        bytes([rnd.getrandbits(8)]) * k)
        return bytes(out[:n])

    items = [b"", b"a", b"abcabcabc", text(258), noise(300), b"\0" * 4095, text(32768),
             mixed(65537), noise(70000), mixed(200000)]
    big = bytearray(text(1 << 20))
    big += mixed(3 << 20)
    items.append(bytes(big))
    return items


def main():
    out = sys.argv[1]
    items = corpus()
    with open(out + "/corpus.bin", "wb") as f:
        f.write(struct.pack("<I", len(items)))
        for it in items:
            f.write(struct.pack("<I", len(it)))
            f.write(it)
    with open(out + "/streams.bin", "wb") as f:
        for idx, it in enumerate(items):
            big = len(it) > 1000000
            for level in range(10):
                for strategy in STRATEGIES:
                    # The 4 MB item: levels 0, 1, 6 and 9, every strategy at
                    # level 6, all three formats only once (keeps ASan runs short).
                    if big and (level not in (0, 1, 6, 9) or
                                (level != 6 and strategy != zlib.Z_DEFAULT_STRATEGY)):
                        continue
                    for fmt, wbits in ((0, -15), (1, 15), (2, 31)):
                        if big and fmt != 1 and (level, strategy) != (6, 0):
                            continue
                        c = zlib.compressobj(level, zlib.DEFLATED, wbits, 8, strategy)
                        data = c.compress(it) + c.flush()
                        f.write(struct.pack("<IBBBI", idx, fmt, level, strategy, len(data)))
                        f.write(data)


if __name__ == "__main__":
    main()
