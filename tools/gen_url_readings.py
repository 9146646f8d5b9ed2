#!/usr/bin/env python3
"""Generates tests/data/http/url_readings.txt: URLs whose scheme could be read
as a host, beside what two references read in each and what the URL splitter
(crackUrl, UrlObject) reads.

References:
  curl    curl's URL parser, libcurl's curl_url_set through ctypes with the
          flags libcurl's own transfers pass (CURLU_GUESS_SCHEME and
          CURLU_NON_SUPPORT_SCHEME); the port with CURLU_DEFAULT_PORT.
  tool    whether the curl tool takes the URL: "refused" when the parser
          refuses it or its scheme is not among the protocols
          `curl --version` lists, else "ok". Nothing is fetched.
  python  urllib.parse.urlsplit: scheme, hostname (lower case), port.

The splitter's reading (the "expect" column) is written below beside each
URL; tests/http/UrlTest.cpp checks it against the code and against the
references (an accepted URL names curl's host and port; a refused one is one
curl's tool refuses, whose scheme is not http or https, or whose host the two
references read differently).

Line format (fields separated by tabs; bytes outside printable ASCII and the
backslash written \\xHH, and the blank too but in a "refused:" text):
  <url> <expect> <curl> <tool> <python>
expect: "refused:<the error the load logs>" or
        "host=<h> port=<p> tls=<0|1> path=<p> query=<q>"
curl:   "refused:<curl's error text>" or
        "scheme=<s> host=<h> port=<p> path=<p> query=<q>"
python: "scheme=<s> host=<h> port=<p>" ("port=bad" when .port raises)
A value that is absent is written as "-".

Run: python3 tools/gen_url_readings.py > tests/data/http/url_readings.txt
     python3 tools/gen_url_readings.py --check tests/data/http/url_readings.txt
"""

import ctypes
import subprocess
import sys
from urllib.parse import urlsplit

UNKNOWN = "refused:The URL's scheme is not one this library speaks."
NO_SLASHES = 'refused:The URL\'s scheme is not followed by "//".'
NO_FILE_SLASHES = 'refused:The URL\'s scheme is not followed by "///".'
NOT_A_PORT = "refused:The URL's port is not a decimal number."
NO_DOMAIN = "refused:No domain in URL"
FILE_URL = "refused:A file URL names a local file: no HTTP request is sent for it."


def ok(host, port, tls, path="/", query="-"):
    return "host=%s port=%d tls=%d path=%s query=%s" % (host, port, tls, path, query)


# (url, what the splitter reads)
CASES = [
    # A scheme the library does not speak is never read as host:port.
    ("https.evil.example://good.example/", UNKNOWN),
    ("evil.example://good.example/", UNKNOWN),
    ("HTTPS+evil://good.example/", UNKNOWN),
    ("1http://good.example/", UNKNOWN),
    ("javascript://good.example/%0aalert(1)", UNKNOWN),
    ("gopher://good.example/", UNKNOWN),
    ("evil.example:/good.example/", UNKNOWN),
    # scheme:/host and scheme:host: never a host named after the scheme.
    ("https:/good.example/", NO_SLASHES),
    ("http:/good.example/x", NO_SLASHES),
    ("HTTP:/good.example", NO_SLASHES),
    ("https:good.example", NO_SLASHES),
    ("http:good.example/x", NO_SLASHES),
    ("https:443", NO_SLASHES),
    ("https:", NO_SLASHES),
    ("file://good.example/x", NO_FILE_SLASHES),
    ("file:/etc/passwd", NO_FILE_SLASHES),
    # A file URL names a file of this machine, never a server: what stands
    # where a host would is a folder.
    ("file:///evil.example/", FILE_URL),
    ("file:///etc/passwd", FILE_URL),
    ("FILE:///evil.example:8080/x", FILE_URL),
    ("file:///c:/dir/f.txt", NO_DOMAIN),
    ("https:///good.example/", NO_DOMAIN),
    # Without a scheme: host[:port], and a colon a port does not follow is a
    # scheme.
    ("evil:good.example", NOT_A_PORT),
    ("good.example:", NOT_A_PORT),
    ("good.example:81x", NOT_A_PORT),
    ("host:81", ok("host", 81, 0)),
    ("good.example:8080/x?q=1", ok("good.example", 8080, 0, "/x", "q=1")),
    ("alice:pw@good.example/p", ok("good.example", 80, 0, "/p")),
    ("mailto:alice@good.example", ok("good.example", 80, 0)),
    ("c:/dir/f", NO_DOMAIN),
    # The schemes it reads.
    ("http://good.example/", ok("good.example", 80, 0)),
    ("HTTPS://Good.Example:8443/p?q", ok("good.example", 8443, 1, "/p", "q")),
    ("https://good.example", ok("good.example", 443, 1)),
    ("ws://good.example/s", ok("good.example", 80, 0, "/s")),
    # UTF-8 hosts keep their bytes; only ASCII letters are lower-cased.
    ("http://b\u00fccher.example/", ok("b\u00fccher.example", 80, 0)),
    ("http://B\u00dcCHER.Example/", ok("b\u00dccher.example", 80, 0)),
    ("https://\u00c4\u00d6\u00dc.example:8443/x", ok("\u00c4\u00d6\u00dc.example", 8443, 1, "/x")),
    ("https://xn--bcher-kva.example/", ok("xn--bcher-kva.example", 443, 1)),
]

CURLU_DEFAULT_PORT = 1 << 0
CURLU_NON_SUPPORT_SCHEME = 1 << 3
CURLU_GUESS_SCHEME = 1 << 9
PARTS = (("scheme", 1), ("host", 5), ("port", 6), ("path", 7), ("query", 8))


def esc(text, blanks=False):
    out = []
    for b in text.encode("utf-8"):
        if (b == 0x20 and not blanks) or b < 0x20 or b >= 0x7F or b == 0x5C:
            out.append("\\x%02X" % b)
        else:
            out.append(chr(b))
    return "".join(out)


def curl_lib():
    lib = ctypes.CDLL("libcurl.so.4")
    lib.curl_url.restype = ctypes.c_void_p
    lib.curl_url_set.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    lib.curl_url_get.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                 ctypes.POINTER(ctypes.c_char_p), ctypes.c_uint]
    lib.curl_url_cleanup.argtypes = [ctypes.c_void_p]
    lib.curl_url_strerror.restype = ctypes.c_char_p
    lib.curl_url_strerror.argtypes = [ctypes.c_int]
    return lib


def curl_reading(lib, url):
    h = lib.curl_url()
    try:
        rc = lib.curl_url_set(h, 0, url.encode("utf-8"),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME)
        if rc != 0:
            return None, "refused:" + esc(lib.curl_url_strerror(rc).decode(), True)
        got = {}
        for name, part in PARTS:
            value = ctypes.c_char_p()
            r = lib.curl_url_get(h, part, ctypes.byref(value), CURLU_DEFAULT_PORT)
            got[name] = value.value.decode("utf-8") if r == 0 and value.value else "-"
        return got, " ".join("%s=%s" % (n, esc(got[n])) for n, _ in PARTS)
    finally:
        lib.curl_url_cleanup(h)


def tool_protocols():
    out = subprocess.run(["curl", "--version"], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        if line.startswith("Protocols:"):
            return set(line.split()[1:])
    return set()


def python_reading(url):
    s = urlsplit(url)
    try:
        port = str(s.port) if s.port is not None else "-"
    except ValueError:
        port = "bad"
    return "scheme=%s host=%s port=%s" % (esc(s.scheme or "-"), esc(s.hostname or "-"), port)


def lines():
    lib = curl_lib()
    protocols = tool_protocols()
    out = ["# Generated by tools/gen_url_readings.py (curl %s, python %d.%d); do not edit."
           % (subprocess.run(["curl", "--version"], capture_output=True, text=True)
              .stdout.split()[1], sys.version_info[0], sys.version_info[1])]
    for url, expect in CASES:
        got, curl = curl_reading(lib, url)
        tool = "ok" if got is not None and got["scheme"] in protocols else "refused"
        expect = (esc(expect, True) if expect.startswith("refused:")
                  else " ".join(esc(kv) for kv in expect.split(" ")))
        out.append("\t".join((esc(url), expect, curl, tool, python_reading(url))))
    return out


def main():
    produced = lines()
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        with open(sys.argv[2], encoding="ascii") as f:
            committed = f.read().splitlines()
        # The first line names the versions; the rows must match.
        if committed[1:] != produced[1:]:
            for a, b in zip(committed[1:], produced[1:]):
                if a != b:
                    print("committed: " + a + "\nnow:       " + b)
            print("the table differs from what the references read now")
            return 1
        return 0
    print("\n".join(produced))
    return 0


if __name__ == "__main__":
    sys.exit(main())
