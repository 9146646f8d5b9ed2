#!/usr/bin/python3
"""Reads XML files written by the library back with python's parser and
prints, for each, the tree the library's lenient parser must build from it,
in the format of xml_corpus.py's .expect files.

    xml_roundtrip.py FILE.xml...

For FILE.xml it writes FILE.rt0 and FILE.rt1 (autoTrim off and on) and
prints "ok N" at the end. The mapping from python's view to the library's is
xml_corpus.py's own, so that a tree written and read back can be compared
with the tree first read from the corpus document.
"""

import os
import sys
from xml.dom import expatbuilder

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xml_corpus  # noqa: E402


def main():
    paths = sys.argv[1:]
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        dom = expatbuilder.parseString(data, namespaces=False)
        has_decl = dom.version is not None or dom.encoding is not None or \
            dom.standalone is not None
        stem = path[:-len(".xml")] if path.endswith(".xml") else path
        for trim in (0, 1):
            with open(stem + ".rt%d" % trim, "w", encoding="ascii") as f:
                f.write(xml_corpus.expected(dom, True if has_decl else None, bool(trim)))
    print("ok", len(paths))


if __name__ == "__main__":
    main()
