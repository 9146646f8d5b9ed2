#!/usr/bin/env python3
"""Generates tests/data/core/format_cases.txt, the oracle table of the bounded
formatter (bufPrintf) and scanner (strScanf).

The formatter and scanner are modelled here from their documented rules, with
hex and octal parsing taken from the C library's strtol (through ctypes) and
clamped to the signed 32-bit range of the original platform's long.

Line format (fields separated by tabs; \\t \\n \\r \\\\ and \\xHH escapes):
  P <size> <format> <args> <expected text>
  S <input> <format> <count> <fields converted> <outputs>
args and outputs are lists of type:value separated by '|', types d (int32),
u (uint32), w (uint16), b (uint8), x/X (uint32 printed in hex by the
formatter, given here in decimal) and s (string). Scanner outputs start as
d:-559038737, u:3735928559, b:165, s:init and show their final values.

Run: python3 tools/gen_format_cases.py > tests/data/core/format_cases.txt
"""

import ctypes
import sys

SCRIPT = "tools/gen_format_cases.py"

LIBC = ctypes.CDLL(None)
LIBC.strtol.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_int]
LIBC.strtol.restype = ctypes.c_long

SENTINEL = {"d": -559038737, "u": 3735928559, "b": 165, "s": "init"}


def u32(v):
    return v & 0xFFFFFFFF


def s32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


# ---- number helpers, as documented -------------------------------------


def skip_blanks(s, i):
    while i < len(s) and s[i] in " \t":
        i += 1
    return i


def isdigit(c):
    return "0" <= c <= "9"


def cstr_to_uint_ex(s):
    """Blanks, one optional '+', decimal digits; wraps at 32 bits."""
    i = skip_blanks(s, 0)
    if i < len(s) and s[i] == "+":
        i += 1
    if i >= len(s) or not isdigit(s[i]):
        return 0, 0
    v = 0
    while i < len(s) and isdigit(s[i]):
        v = u32(v * 10 + ord(s[i]) - 48)
        i += 1
    return v, i


def cstr_to_int_ex(s):
    i = skip_blanks(s, 0)
    neg = False
    if i < len(s) and s[i] in "+-":
        neg = s[i] == "-"
        i += 1
    if i >= len(s) or not isdigit(s[i]):
        return 0, 0
    v = 0
    while i < len(s) and isdigit(s[i]):
        v = u32(v * 10 + ord(s[i]) - 48)
        i += 1
    return s32(-v if neg else v), i


def cstr_to_int_n(s, n):
    """At most n characters of leading zeros and digits after blanks and sign."""
    if n == 0:
        return 0, 0
    i = skip_blanks(s, 0)
    neg = False
    if i < len(s) and s[i] in "+-":
        neg = s[i] == "-"
        i += 1
    if i >= len(s) or not isdigit(s[i]):
        return 0, 0
    while i < len(s) and s[i] == "0":
        i += 1
        n -= 1
        if n == 0:
            return 0, i
    v = 0
    while n > 0 and i < len(s) and isdigit(s[i]):
        v = u32(v * 10 + ord(s[i]) - 48)
        i += 1
        n -= 1
    return s32(-v if neg else v), i


def cstr_to_uint_n(s, n):
    """Blanks, then at most n digits; no sign."""
    if n == 0:
        return 0, 0
    i = skip_blanks(s, 0)
    if i >= len(s) or not isdigit(s[i]):
        return 0, 0
    v = 0
    while n > 0 and i < len(s) and isdigit(s[i]):
        v = u32(v * 10 + ord(s[i]) - 48)
        i += 1
        n -= 1
    return v, i


def strtol32(s, base):
    """The C library's strtol, clamped to a 32-bit long; value as uint32."""
    raw = s.encode("latin-1")
    buf = ctypes.create_string_buffer(raw)
    end = ctypes.c_void_p()
    v = LIBC.strtol(ctypes.addressof(buf), ctypes.byref(end), base)
    consumed = end.value - ctypes.addressof(buf)
    v = max(-0x80000000, min(0x7FFFFFFF, v))
    return u32(v), consumed


def hex_to_uint_n(s, n):
    i = skip_blanks(s, 0)
    take = min(n, 8, len(s) - i)
    v, _ = strtol32(s[i:i + take], 16)
    return v, i + take


# ---- formatter -----------------------------------------------------------


def fmt_directive(room, fmt, pos, arg):
    """Returns (text written, new format position)."""
    width, wlen = cstr_to_uint_ex(fmt[pos:])
    has_width = wlen > 0
    zero_pad = False
    for c in fmt[pos:pos + wlen]:
        if isdigit(c):
            zero_pad = c == "0"
            break
    lp = pos + wlen
    letter = fmt[lp] if lp < len(fmt) else ""
    if letter not in ("d", "u", "w", "b", "x", "X", "s"):
        return "", lp
    kind, value = arg
    if letter == "s":
        text = value
    else:
        if letter == "d":
            digits = str(s32(value))
        elif letter in "uwb":
            digits = str(value)
        elif letter == "x":
            digits = "%x" % value
        else:
            digits = "%X" % value
        if zero_pad and width > len(digits):
            digits = "0" * (min(width, 39) - len(digits)) + digits
        text = digits
    text = text[:room - 1]
    if has_width:
        text = text[:width]
    return text, lp + 1


def buf_printf(size, fmt, args):
    out = []
    room = size
    i = 0
    nxt = 0
    while i < len(fmt):
        if room == 0:
            out = out[:size - 1]
            return "".join(out)
        c = fmt[i]
        if c != "%":
            out.append(c)
            room -= 1
            i += 1
            continue
        i += 1
        if i >= len(fmt):
            break
        arg = args[nxt] if nxt < len(args) else ("d", 0)
        nxt += 1
        text, i = fmt_directive(room, fmt, i, arg)
        out.extend(text)
        room -= len(text)
    if room == 0:
        out = out[:size - 1]
    return "".join(out)


# ---- scanner -------------------------------------------------------------

SCAN_SPACE = " \t\n\r"


def scan_directive(inp, ip, fmt, fp, out_type, out_val):
    """Returns (ok, new ip, new fp, new value)."""
    width, wlen = cstr_to_uint_ex(fmt[fp:])
    has_width = wlen > 0
    lp = fp + wlen
    letter = fmt[lp] if lp < len(fmt) else ""
    rest = inp[ip:]
    if letter == "s":
        out_val = ""  # emptied before reading
        if has_width:
            used = min(width, len(rest))
        else:
            used = 0
            while used < len(rest) and rest[used] not in SCAN_SPACE:
                used += 1
        if used == 0:
            return False, ip, fp, out_val
        return True, ip + used, lp + 1, rest[:used]
    if letter in ("u", "b"):
        v, used = cstr_to_uint_n(rest, width) if has_width else cstr_to_uint_ex(rest)
        if letter == "b":
            v &= 0xFF
    elif letter == "d":
        v, used = cstr_to_int_n(rest, width) if has_width else cstr_to_int_ex(rest)
    elif letter in ("x", "X"):
        v, used = hex_to_uint_n(rest, width) if has_width else strtol32(rest, 16)
    elif letter == "o":
        if has_width:
            return False, ip, fp, out_val
        v, used = strtol32(rest, 8)
    else:
        return False, ip, fp, out_val
    if used == 0:
        return False, ip, fp, out_val
    return True, ip + min(used, len(rest)), lp + 1, v


def str_scanf(inp, fmt, count, types):
    vals = [SENTINEL[t] for t in types]
    if count == 0:
        return 0, vals
    ip = fp = 0
    n = 0
    while fp < len(fmt):
        c = fmt[fp]
        if c in SCAN_SPACE:
            while ip < len(inp) and inp[ip] in SCAN_SPACE:
                ip += 1
            fp += 1
        elif c == "%":
            if fp + 1 >= len(fmt):
                break
            ok, ip, nfp, v = scan_directive(inp, ip, fmt, fp + 1, types[n], vals[n])
            vals[n] = v
            if not ok:
                break
            fp = nfp
            n += 1
        else:
            if ip >= len(inp) or inp[ip] != c:
                break
            ip += 1
            fp += 1
        if n >= count or ip >= len(inp):
            break
    return n, vals


# ---- output --------------------------------------------------------------


def esc(s):
    out = []
    for c in s:
        if c == "\\":
            out.append("\\\\")
        elif c == "\t":
            out.append("\\t")
        elif c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif c == "|" or ord(c) < 0x20 or ord(c) > 0x7E:
            out.append("\\x%02x" % ord(c))
        else:
            out.append(c)
    return "".join(out)


def typed(items):
    return "|".join("%s:%s" % (t, esc(str(v))) for t, v in items)


PRINT_VALUES = {
    "d": [0, 7, 12, 42, -5, 12345, 2147483647, -2147483648],
    "u": [0, 7, 12345, 4294967295],
    "w": [0, 7, 65535],
    "b": [0, 7, 255],
    "x": [0, 0xABC, 0xDEADBEEF],
    "X": [0, 0xABC, 0xDEADBEEF],
    "s": ["", "a", "hello", "abcdefghij"],
}
PRINT_WIDTHS = ["", "0", "1", "2", "3", "5", "02", "03", "04", "08", "012", "10", "39"]
PRINT_SIZES = [1, 2, 3, 5, 9, 40, 64]

PRINT_FORMATS = [
    ("%04d-%02d-%02dT%02d:%02d:%02dZ",
     [("d", 2024), ("d", 1), ("d", 31), ("d", 5), ("d", 7), ("d", 9)]),
    ("0x%x", [("x", 255)]),
    ("Elapsed time: %u millisec", [("u", 1234)]),
    ("%q", [("d", 1)]),
    ("a%qb%d", [("d", 1), ("d", 2)]),
    ("%5q", [("d", 1)]),
    ("100%", []),
    ("%", []),
    ("%s=%s", [("s", "name"), ("s", "value")]),
    ("[%3s]", [("s", "abcdef")]),
    ("%w/%b/%X", [("w", 443), ("b", 10), ("X", 48879)]),
    ("%02d:%02d %s", [("d", 9), ("d", 5), ("s", "GMT")]),
]

SCAN_INPUTS = ["", "0", "7", "12", "-12", "+5", "  42", "\t9", "007", "00012", "20240131",
               "abc", "ABCdef", "0x1A", "0X1g", "FFFFFFFF", "7fffffff", "80000000", "-1",
               "644", "777777777777", "99999999999", "300", "12:34", "-0", " ", "-", "+",
               "1 2", "x12", "deadBEEF", "0x"]
SCAN_TYPE = {"s": "s", "u": "u", "d": "d", "b": "b", "x": "u", "X": "u", "o": "u"}
SCAN_WIDTHS = ["", "1", "2", "4", "5", "8"]

SCAN_FORMATS = [
    ("%d:%d", 2, "dd", ["12:34", "12", "12:", "12;34", " 1: 2", "12:34:56"]),
    ("%d:%d", 1, "dd", ["12:34"]),
    ("%d:%d:%d", 3, "ddd", ["1:2:3", "10:20", "10:20:x", "23:59:60"]),
    ("%04d%02d%02d", 3, "ddd", ["20240131", "2024013", "2024", "-0240131", "20240131T"]),
    ("%4d-%2d-%2dT%2d:%2d:%2d", 4, "dddd", ["2024-01-31T05:07:09"]),
    ("begin %o", 1, "u", ["begin 644 file.txt", "begin 8", "begin   755", "begun 644", "begin"]),
    ("qp-%d", 1, "d", ["qp-76", "qp-", "QP-76"]),
    ("%s %s", 2, "ss", ["ab cd", "ab", "ab\t\tcd ef", "  ab", "ab\r\ncd"]),
    ("%5s", 1, "s", ["abc", "abcdefg"]),
    ("%d %d", 2, "dd", ["1 2", "1\t\r\n2", "1", "12"]),
    ("%u%", 1, "u", ["5"]),
    ("%u%", 2, "uu", ["5x"]),
    ("%q", 1, "u", ["5"]),
    ("%3o", 1, "u", ["777"]),
    ("%2x%2x%2x", 3, "uuu", ["a1b2c3", "a1 b2", "a1"]),
    ("%d,%b", 2, "db", ["7,300", "7,-1"]),
    ("HTTP/%u.%u %u", 3, "uuu", ["HTTP/1.1 200 OK", "HTTP/1.0 404", "HTTP/2 200"]),
]


def main():
    w = sys.stdout.write
    w("# Generated by %s; do not edit.\n" % SCRIPT)
    for letter, values in PRINT_VALUES.items():
        for width in PRINT_WIDTHS:
            fmt = "%" + width + letter
            for v in values:
                for size in PRINT_SIZES:
                    args = [(letter, v)]
                    w("P\t%d\t%s\t%s\t%s\n" % (size, esc(fmt), typed(args),
                                               esc(buf_printf(size, fmt, args))))
    for fmt, args in PRINT_FORMATS:
        for size in list(range(1, 26)) + [64]:
            w("P\t%d\t%s\t%s\t%s\n" % (size, esc(fmt), typed(args),
                                       esc(buf_printf(size, fmt, args))))
    for letter, t in SCAN_TYPE.items():
        for width in SCAN_WIDTHS:
            fmt = "%" + width + letter
            for inp in SCAN_INPUTS:
                n, vals = str_scanf(inp, fmt, 1, [t])
                w("S\t%s\t%s\t1\t%d\t%s\n" % (esc(inp), esc(fmt), n, typed(zip([t], vals))))
    for fmt, count, types, inputs in SCAN_FORMATS:
        for inp in inputs:
            n, vals = str_scanf(inp, fmt, count, list(types))
            w("S\t%s\t%s\t%d\t%d\t%s\n" % (esc(inp), esc(fmt), count, n,
                                           typed(zip(types, vals))))


if __name__ == "__main__":
    main()
