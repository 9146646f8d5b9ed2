#!/usr/bin/env python3
"""Builds the stored code-page tables of the table store.

Writes lib/encoding/charset/CodePageData.inc (the packed tables),
tests/data/encoding/codepage_dumps.txt (SHA-256 of each page's mapping dump,
which the tests recompute from the loaded tables) and
tests/data/encoding/codepage_provenance.txt (where each page's mapping came
from and every deliberate difference from that source).

Sources, all on Debian: ICU (libicuuc, the windows-NNNN converters, which are
ICU's copies of the Windows tables), python's codecs, and glibc's iconv
(through ctypes, so that every byte and unit is converted on its own). For
each page the first source in its list that knows the page is used; the lists
put the one that matches the Windows code page of that number first.

Usage: tools/gen_codepages.py            regenerate the files
       tools/gen_codepages.py --dump N   print page N's dump as hex lines
"""

import base64
import bz2
import codecs
import ctypes
import ctypes.util
import hashlib
import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT_INC = os.path.join(ROOT, "lib/encoding/charset/CodePageData.inc")
OUT_DUMPS = os.path.join(ROOT, "tests/data/encoding/codepage_dumps.txt")
OUT_PROV = os.path.join(ROOT, "tests/data/encoding/codepage_provenance.txt")

SINGLE = [37, 437, 500, 708, 720, 737, 775, 850, 852, 855, 857, 858, 860, 861, 862, 863, 864,
          865, 866, 869, 870, 874, 875, 1026, 1047] + list(range(1140, 1150)) + \
    list(range(1250, 1259)) + [10000, 10004, 10005, 10006, 10007, 10010, 10017, 10021, 10029,
                               10079, 10081, 10082, 20105, 20106, 20107, 20108, 20127, 20261,
                               20269, 20273, 20277, 20278, 20280, 20284, 20285, 20290, 20297,
                               20420, 20423, 20424, 20838, 20866, 20871, 20880, 20905, 20924,
                               21025, 21866] + list(range(28591, 28600)) + [28603, 28605, 38598]
# Multi-byte pages with stored texts of their own (51936 and 52936 use 936's).
MULTI = [932, 936, 949, 950, 51932, 51949, 1361, 10001]

# Candidate sources per page, in order of preference: ('icu', name),
# ('py', codec) or ('glibc', name). Pages not listed try windows-N in ICU,
# then python's cpN, then glibc's CPN and IBMN.
SOURCES = {
    37: [("py", "cp037"), ("glibc", "IBM037")],
    708: [("glibc", "ASMO-708")],
    870: [("glibc", "IBM870")],
    1047: [("glibc", "IBM1047")],
    10004: [("py", "mac_arabic")],
    10005: [],
    10010: [("py", "mac_romanian")],
    10017: [("glibc", "MAC-UK")],
    10021: [],
    10079: [("py", "mac_iceland")],
    10082: [("py", "mac_croatian")],
    20105: [],
    20106: [("glibc", "ISO646-DE")],
    20107: [("glibc", "ISO646-SE")],
    20108: [("glibc", "ISO646-NO")],
    20261: [("glibc", "T.61-8BIT")],
    20269: [("glibc", "ISO_6937")],
    20273: [("py", "cp273"), ("glibc", "IBM273")],
    20277: [("glibc", "IBM277")],
    20278: [("glibc", "IBM278")],
    20280: [("glibc", "IBM280")],
    20284: [("glibc", "IBM284")],
    20285: [("glibc", "IBM285")],
    20290: [("glibc", "IBM290")],
    20297: [("glibc", "IBM297")],
    20420: [("glibc", "IBM420")],
    20423: [("glibc", "IBM423")],
    20424: [("py", "cp424"), ("glibc", "IBM424")],
    20838: [("icu", "ibm-838")],
    20871: [("glibc", "IBM871")],
    20880: [("glibc", "IBM880")],
    20905: [("glibc", "IBM905")],
    20924: [],
    21025: [("glibc", "IBM1025")],
    28591: [("py", "latin_1")],
    38598: [("icu", "windows-28598"), ("py", "iso8859_8")],
    932: [("icu", "windows-932"), ("glibc", "CP932")],
    51932: [("glibc", "EUC-JP-MS")],
    1361: [("py", "johab"), ("glibc", "JOHAB")],
    10001: [],
}

NO_SOURCE_WHY = {
    10005: "Mac Hebrew: no mapping on Debian (python, glibc and ICU lack it)",
    10021: "Mac Thai: no mapping on Debian",
    20105: "IA5 IRV (ISO 646 IRV:1983, currency sign at 0x24): no mapping on Debian",
    20924: "IBM EBCDIC Latin-1 with euro (IBM 924): no mapping on Debian",
    10001: "Mac Japanese: no mapping on Debian (its from-Unicode table would be 932's "
           "plus a Mac Japanese delta that no source provides)",
}


# ---------------------------------------------------------------------------
# Sources


class PySource:
    def __init__(self, name):
        codecs.lookup(name)
        self.name = name
        self.label = "python codec " + name

    def decode(self, b):
        try:
            return b.decode(self.name)
        except (UnicodeDecodeError, UnicodeError):
            return None

    def encode(self, s):
        try:
            return s.encode(self.name)
        except (UnicodeEncodeError, UnicodeError):
            return None


class GlibcSource:
    _libc = None

    def __init__(self, name):
        if GlibcSource._libc is None:
            libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
            libc.iconv_open.restype = ctypes.c_void_p
            libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
            libc.iconv.restype = ctypes.c_size_t
            libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p),
                                   ctypes.POINTER(ctypes.c_size_t),
                                   ctypes.POINTER(ctypes.c_char_p),
                                   ctypes.POINTER(ctypes.c_size_t)]
            GlibcSource._libc = libc
        libc = GlibcSource._libc
        self.dec = libc.iconv_open(b"UTF-16LE", name.encode())
        self.enc = libc.iconv_open(name.encode(), b"UTF-16LE")
        bad = ctypes.c_void_p(-1).value
        if self.dec in (None, bad) or self.enc in (None, bad):
            raise LookupError(name)
        self.label = "glibc iconv " + name
        self.out = ctypes.create_string_buffer(64)

    def _run(self, h, data):
        libc = GlibcSource._libc
        libc.iconv(h, None, None, None, None)
        inbuf = ctypes.c_char_p(data)
        inleft = ctypes.c_size_t(len(data))
        outp = ctypes.cast(self.out, ctypes.c_char_p)
        outleft = ctypes.c_size_t(64)
        r = libc.iconv(h, ctypes.byref(inbuf), ctypes.byref(inleft), ctypes.byref(outp),
                       ctypes.byref(outleft))
        if r == ctypes.c_size_t(-1).value or inleft.value != 0:
            return None
        # Flush any shift state.
        r = libc.iconv(h, None, None, ctypes.byref(outp), ctypes.byref(outleft))
        if r == ctypes.c_size_t(-1).value:
            return None
        return self.out.raw[:64 - outleft.value]

    def decode(self, b):
        r = self._run(self.dec, b)
        return None if r is None else r.decode("utf-16-le", "surrogatepass")

    def encode(self, s):
        return self._run(self.enc, s.encode("utf-16-le", "surrogatepass"))


class IcuSource:
    _lib = None
    _ver = None

    def __init__(self, name):
        if IcuSource._lib is None:
            path = ctypes.util.find_library("icuuc")
            if path is None:
                raise LookupError("icu")
            lib = ctypes.CDLL(path)
            ver = None
            for v in range(80, 50, -1):
                if hasattr(lib, "ucnv_open_%d" % v):
                    ver = v
                    break
            if ver is None:
                raise LookupError("icu")
            IcuSource._lib, IcuSource._ver = lib, ver
        lib, v = IcuSource._lib, IcuSource._ver
        self.f_open = getattr(lib, "ucnv_open_%d" % v)
        self.f_open.restype = ctypes.c_void_p
        self.f_open.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
        err = ctypes.c_int(0)
        self.cnv = self.f_open(name.encode(), ctypes.byref(err))
        if err.value > 0 or not self.cnv:
            raise LookupError(name)
        stop_to = ctypes.cast(getattr(lib, "UCNV_TO_U_CALLBACK_STOP_%d" % v), ctypes.c_void_p)
        stop_from = ctypes.cast(getattr(lib, "UCNV_FROM_U_CALLBACK_STOP_%d" % v),
                                ctypes.c_void_p)
        set_to = getattr(lib, "ucnv_setToUCallBack_%d" % v)
        set_to.argtypes = [ctypes.c_void_p] * 5 + [ctypes.POINTER(ctypes.c_int)]
        set_from = getattr(lib, "ucnv_setFromUCallBack_%d" % v)
        set_from.argtypes = [ctypes.c_void_p] * 5 + [ctypes.POINTER(ctypes.c_int)]
        set_to(self.cnv, stop_to, None, None, None, ctypes.byref(err))
        set_from(self.cnv, stop_from, None, None, None, ctypes.byref(err))
        if err.value > 0:
            raise LookupError(name)
        self.f_to = getattr(lib, "ucnv_toUChars_%d" % v)
        self.f_to.restype = ctypes.c_int
        self.f_to.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p,
                              ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        self.f_from = getattr(lib, "ucnv_fromUChars_%d" % v)
        self.f_from.restype = ctypes.c_int
        self.f_from.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                                ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        self.ubuf = ctypes.create_string_buffer(64)
        self.bbuf = ctypes.create_string_buffer(64)
        self.label = "ICU %d converter %s" % (v, name)

    def decode(self, b):
        err = ctypes.c_int(0)
        n = self.f_to(self.cnv, self.ubuf, 32, b, len(b), ctypes.byref(err))
        if err.value > 0:
            return None
        return self.ubuf.raw[:2 * n].decode("utf-16-le", "surrogatepass")

    def encode(self, s):
        err = ctypes.c_int(0)
        u = s.encode("utf-16-le", "surrogatepass")
        ubuf = ctypes.create_string_buffer(u, len(u))
        n = self.f_from(self.cnv, self.bbuf, 64, ubuf, len(u) // 2, ctypes.byref(err))
        if err.value > 0:
            return None
        return self.bbuf.raw[:n]


def open_source(kind, name):
    try:
        if kind == "py":
            return PySource(name)
        if kind == "glibc":
            return GlibcSource(name)
        return IcuSource(name)
    except (LookupError, OSError, AttributeError):
        return None


def candidates(page):
    if page in SOURCES:
        return SOURCES[page]
    return [("icu", "windows-%d" % page), ("py", "cp%d" % page), ("glibc", "CP%d" % page),
            ("glibc", "IBM%d" % page)]


def find_source(page):
    for kind, name in candidates(page):
        s = open_source(kind, name)
        if s is not None:
            return s
    return None


# ---------------------------------------------------------------------------
# The mapping of one page, as the tables can hold it


def one_unit(s):
    """The single BMP unit of a decoded text, or None."""
    if s is None or len(s) != 1:
        return None
    u = ord(s)
    if u == 0 or u > 0xFFFF or 0xD800 <= u <= 0xDFFF:
        return None
    return u


def read_mapping(page, src):
    """Returns (singles, pairs, encode, notes): byte -> unit, (lead, trail) ->
    unit, unit -> bytes, and a dict of exception counts."""
    notes = {}
    singles = {}
    for b in range(1, 256):
        s = src.decode(bytes([b]))
        u = one_unit(s)
        if u is not None:
            singles[b] = u
        elif s is not None and len(s) > 0:
            notes["bytes decoding to more than one BMP unit, left out"] = \
                notes.get("bytes decoding to more than one BMP unit, left out", 0) + 1
    pairs = {}
    if page not in SINGLE:
        for lead in range(0x80, 0x100):
            if lead in singles:
                continue
            for trail in range(1, 0x100):
                s = src.decode(bytes([lead, trail]))
                u = one_unit(s)
                if u is not None:
                    pairs[(lead << 8) | trail] = u
                elif s is not None and len(s) == 1:
                    k = "two-byte codes decoding outside the BMP, left out"
                    notes[k] = notes.get(k, 0) + 1
    encode = {}
    for u in range(1, 0x10000):
        if 0xD800 <= u <= 0xDFFF:
            continue
        e = src.encode(chr(u))
        if e is None or len(e) == 0:
            continue
        if len(e) == 1 or (len(e) == 2 and page not in SINGLE and e[0] >= 0x80):
            encode[u] = e
        else:
            k = "units encoding to %d-byte sequences, left out" % len(e)
            notes[k] = notes.get(k, 0) + 1
    return singles, pairs, encode, notes


def ascii_identity(singles, encode):
    return all(singles.get(b) == b and encode.get(b) == bytes([b]) for b in range(1, 0x80))


def run_body(singles, pairs, ascii_flag):
    out = bytearray()
    code = 0
    unit = 0
    for b in sorted(singles):
        if ascii_flag and b < 0x80:
            continue
        out += struct.pack("<BH", b - code, (singles[b] - unit) & 0xFFFF)
        code, unit = b, singles[b]
    out.append(0)
    code = 0
    unit = 0
    for c in sorted(pairs):
        out += struct.pack("<HH", c - code, (pairs[c] - unit) & 0xFFFF)
        code, unit = c, pairs[c]
    out += b"\0\0"
    return bytes(out)


def from_map_of_run(singles, pairs, ascii_flag):
    """What the from-Unicode table answers after the run text: first insertion
    wins, single-byte part first, codes ascending."""
    m = {}
    for b in sorted(singles):
        if ascii_flag and b < 0x80:
            continue
        m.setdefault(singles[b], bytes([b]))
    for c in sorted(pairs):
        m.setdefault(pairs[c], bytes([c >> 8, c & 0xFF]))
    return m


def delta_body(current, wanted, ascii_flag):
    removals = []
    one = []
    two = []
    for u in range(1, 0x10000):
        if ascii_flag and u < 0x80:
            continue
        have = current.get(u)
        want = wanted.get(u)
        if have == want:
            continue
        if want is None:
            # Twice: the first empties the primary slot, the second drops any
            # shadowed duplicate from the overflow list.
            removals += [u, u]
        elif len(want) == 1:
            one.append((want[0], u))
        else:
            two.append((want, u))
    if not removals and not one and not two:
        return None
    out = bytearray()
    for u in removals:
        out += struct.pack("<H", u)
    out += b"\0\0"
    for c, u in one:
        out += struct.pack("<BH", c, u)
    out.append(0)
    for c, u in two:
        out += c + struct.pack("<H", u)
    out += b"\0\0"
    return bytes(out), len(removals) // 2, len(one) + len(two)


def pack(table):
    data = bz2.compress(table, 9)
    container = struct.pack("<II", 0xB394A7E1, len(table)) + data
    return "b" + base64.b64encode(container).decode()


def chunks_of(text):
    # 400 base64 characters a chunk; the first carries the kind character too.
    out = [text[:401]]
    i = 401
    while i < len(text):
        out.append(text[i:i + 400])
        i += 400
    return out


def dump_bytes(page, singles, pairs, encode):
    """The canonical dump: 256 LE units of the one-byte codes, for multi-byte
    pages 65536 LE units of the two-byte codes, then 65536 entries of
    (count, byte 0, byte 1) from Unicode. 0 means no mapping."""
    out = bytearray()
    for b in range(256):
        out += struct.pack("<H", singles.get(b, 0))
    if page not in SINGLE:
        for c in range(0x10000):
            out += struct.pack("<H", pairs.get(c, 0))
    for u in range(0x10000):
        e = encode.get(u)
        if e is None:
            out += b"\0\0\0"
        else:
            out += bytes([len(e), e[0], e[1] if len(e) == 2 else 0])
    return bytes(out)


def jis_extension_table(src932):
    """Shift-JIS codes of the JIS rows 0x79-0x7C: each cell's NEC-selected code
    (the plain JIS to Shift-JIS arithmetic) re-encoded with the page 932
    mapping, which prefers the IBM extension codes 0xFA-0xFC."""
    out = bytearray()
    for row in range(0x79, 0x7D):
        for col in range(0x21, 0x7F):
            lead = (row + 1) // 2 + (0x70 if row < 0x5F else 0xB0)
            if row & 1:
                trail = col + (0x1F if col < 0x60 else 0x20)
            else:
                trail = col + 0x7E
            code = bytes([lead, trail])
            s = src932.decode(code)
            if s is not None and len(s) == 1:
                e = src932.encode(s)
                if e is not None and len(e) == 2:
                    code = e
            out += code
    assert len(out) == 752
    return bytes(out)


def c_string(s):
    return '"' + s + '"'


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--dump":
        page = int(sys.argv[2])
        src = find_source(page)
        singles, pairs, encode, _ = read_mapping(page, src)
        d = dump_bytes(page, singles, pairs, encode)
        for i in range(0, len(d), 32):
            print(d[i:i + 32].hex())
        return
    inc = ["// Generated by tools/gen_codepages.py; do not edit.",
           "// The packed code-page tables: per page a main text and an optional",
           "// from-Unicode supplement, each a kind character and base64 in chunks.", ""]
    entries = []
    dumps = ["# SHA-256 of each page's mapping dump (see tools/gen_codepages.py, dump_bytes).",
             "# Generated by tools/gen_codepages.py; do not edit."]
    prov = ["# Generated by tools/gen_codepages.py; do not edit.",
            "# Source of each code-page table and every deliberate difference from it.",
            "# Best-fit mappings: none are stored; from Unicode, every table answers exactly",
            "# what its source encodes (duplicates: the code the source prefers).", ""]
    missing = []
    src932 = None
    total = 0
    for page in SINGLE + MULTI:
        src = find_source(page)
        if src is None:
            missing.append(page)
            prov.append("%d: NO TABLE. %s" % (page, NO_SOURCE_WHY.get(page, "no source")))
            continue
        if page == 932:
            src932 = src
        singles, pairs, encode, notes = read_mapping(page, src)
        flag = ascii_identity(singles, encode)
        table = (b"a" if flag else b"-") + b"r" + run_body(singles, pairs, flag)
        text = pack(table)
        inc.append("static const char* const kMain_%d[] = {" % page)
        parts = chunks_of(text)
        total += len(text)
        for p in parts:
            inc.append("    " + c_string(p) + ",")
        inc.append("};")
        current = from_map_of_run(singles, pairs, flag)
        delta = delta_body(current, encode, flag)
        line = "%d: %s" % (page, src.label)
        if delta is None:
            entries.append("    {%d, kMain_%d, %d, nullptr, 0}," % (page, page, len(parts)))
        else:
            body, nrem, nrep = delta
            dtext = pack((b"a" if flag else b"-") + b"d" + body)
            dparts = chunks_of(dtext)
            total += len(dtext)
            inc.append("static const char* const kFrom_%d[] = {" % page)
            for p in dparts:
                inc.append("    " + c_string(p) + ",")
            inc.append("};")
            entries.append("    {%d, kMain_%d, %d, kFrom_%d, %d}," %
                           (page, page, len(parts), page, len(dparts)))
            line += "; from-Unicode supplement: %d units removed (decoded to but not " \
                    "encoded), %d units whose code is not the reverse of the decoding (a " \
                    "preferred duplicate or a one-way mapping)" % (nrem, nrep)
        undefined = [b for b in range(0x80 if flag else 1, 256)
                     if b not in singles and not any((b << 8) | t in pairs for t in range(256))]
        if undefined:
            line += "; undefined bytes: " + " ".join("%02X" % b for b in undefined)
        for k in sorted(notes):
            line += "; %s: %d" % (k, notes[k])
        prov.append(line)
        h = hashlib.sha256(dump_bytes(page, singles, pairs, encode)).hexdigest()
        dumps.append("%d %s" % (page, h))
        sys.stderr.write("%d done (%s)\n" % (page, src.label))
    prov.append("51936: the table of 936 (EUC-CN is the two-byte subset of GBK).")
    prov.append("52936: the tables of 936.")
    prov.append("")
    prov.append("Pages without a table: " + " ".join(str(p) for p in missing))
    inc.append("")
    inc.append("static const StoredText kStoredTexts[] = {")
    inc += entries
    inc.append("};")
    jis = jis_extension_table(src932)
    inc.append("")
    inc.append("static const char kJisExtensionText[] =")
    j = base64.b64encode(jis).decode()
    for i in range(0, len(j), 90):
        inc.append("    " + c_string(j[i:i + 90]) + ("" if i + 90 < len(j) else ";"))
    prov.append("JIS extension table (ISO-2022-JP rows 0x79-0x7C): the NEC-selected "
                "Shift-JIS code of each cell re-encoded with " + src932.label)
    with open(OUT_INC, "w") as f:
        f.write("\n".join(inc) + "\n")
    with open(OUT_DUMPS, "w") as f:
        f.write("\n".join(dumps) + "\n")
    with open(OUT_PROV, "w") as f:
        f.write("\n".join(prov) + "\n")
    sys.stderr.write("packed text: %d characters\n" % total)


if __name__ == "__main__":
    main()
