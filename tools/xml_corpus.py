#!/usr/bin/python3
"""Generates a corpus of well-formed XML documents with a fixed seed and, from
python's own parsers, the trees the library's lenient parser must build.

    xml_corpus.py OUTDIR COUNT SEED

For each document NNN it writes:
  NNN.xml                  UTF-8, as generated
  NNN.u16le.xml, .u16be    the same document as UTF-16 with a byte-order mark
  NNN.cp1252.xml, .latin1  the same document declared windows-1252 / iso-8859-1
                           (only for documents whose text those charsets hold)
  NNN.expect0, .expect1    the expected tree and prolog, autoTrim off and on
  NNN.local                one line per element in document order: the local
                           name xml.etree reports and the number of children
and prints "ok COUNT" at the end.

The expected trees come from xml.dom.minidom (expat, namespace processing
off so that prefixed names stay as written, CDATA sections and comments kept
as nodes); xml.etree gives the namespace-resolved local names. The library's
documented divergences are mapped here, from python's view to the library's:
  - element text is kept as written: the five named entities and every other
    reference stay in the stored content (the generator spells each character
    one fixed way, so the written form is known from the decoded one);
  - text pieces separated by markup (children, comments, instructions) are
    joined with one blank, and with autoTrim off an element with children
    loses the white space around its text;
  - text after a CDATA section up to the next markup is dropped, text before
    it stays in front, and the content as a whole is then raw CDATA;
  - comments are dropped; processing instructions are collected in the
    document record, not in the tree;
  - attribute values decode the five named entities and &#x9; &#xA; &#xD;
    only: other references stay as written;
  - raw white space in attribute values is kept where python normalises it to
    blanks: such attributes are named "ws..." and compared with TAB, LF and
    CR taken as blanks on both sides.
The generator keeps clear of what the lenient parser reads differently by
design: no CR, no '<' or '>' in comments of the DOCTYPE's internal subset, no
"xml-stylesheet" instruction inside an element, no attribute defaults; and of
what python cannot show: no empty CDATA section (it leaves no node).
"""

import os
import random
import sys
import xml.etree.ElementTree as ET
from xml.dom import expatbuilder

WS = " \t\n"
# Characters written only as references, and how.
CHAR_REFS = {"\u00a9": "&#169;", "\u2603": "&#x2603;", "\u2192": "&#8594;"}
# Internal entities: their replacement texts are markers found nowhere else.
ENTITIES = {"e1": "\u00b61\u00b6", "e2": "\u00b62\u00b6"}
LATIN_LETTERS = "\u00e9\u00fc\u00df\u00f1\u00f8\u00c0\u00ff\u00b1\u00b5"
WIDE_LETTERS = "\u20ac\u03a9\u4e2d\U0001F600\u017e"
WORDS = ["alpha", "beta", "gamma", "x", "42", "caf\u00e9", "a.b", "k-9", "_u", "q"]
NAME_PARTS = ["item", "node", "a", "b", "data", "x1", "long-element-name", "v.2",
              "sub_part", "caf\u00e9", "Value", "n"]
PREFIXES = ["p", "ns1", "soap"]


def raw_text(decoded, in_attr=False, quote='"', rng=None):
    """The written form of a decoded text: each character one fixed way in
    element text; in attribute values a few spellings vary where both
    parsers decode them alike."""
    out = []
    i = 0
    while i < len(decoded):
        hit = None
        for name, marker in ENTITIES.items():
            if decoded.startswith(marker, i):
                hit = (name, marker)
        if hit:
            out.append("&" + hit[0] + ";")
            i += len(hit[1])
            continue
        c = decoded[i]
        i += 1
        if c in CHAR_REFS:
            out.append(CHAR_REFS[c])
        elif c == "&":
            out.append("&amp;")
        elif c == "<":
            out.append("&lt;")
        elif not in_attr:
            out.append({">": "&gt;", '"': "&quot;", "'": "&apos;"}.get(c, c))
        elif c == quote:
            out.append("&quot;" if c == '"' else "&apos;")
        elif c in "\"'>":
            out.append(c if rng.random() < 0.5 else
                       {">": "&gt;", '"': "&quot;", "'": "&apos;"}[c])
        elif c == "\t":
            out.append("&#x9;")
        elif c == "\n":
            out.append("&#xA;")
        else:
            out.append(c)
    return "".join(out)


def to_written(decoded):
    """Python's decoded element text in the form the library stores."""
    return raw_text(decoded)


def attr_as_stored(decoded):
    """Python's decoded attribute value in the form the library stores."""
    out = decoded
    for c, ref in CHAR_REFS.items():
        out = out.replace(c, ref)
    for name, marker in ENTITIES.items():
        out = out.replace(marker, "&" + name + ";")
    return out


class Generator:
    def __init__(self, rng, latin_only, entities):
        self.rng = rng
        self.latin_only = latin_only
        self.entities = entities
        self.letters = LATIN_LETTERS if latin_only else LATIN_LETTERS + WIDE_LETTERS

    def word(self):
        r = self.rng.random()
        if r < 0.15:
            return self.rng.choice(self.letters) * self.rng.randint(1, 3)
        if r < 0.25:
            return self.rng.choice(list(CHAR_REFS))
        if r < 0.32 and self.entities:
            return ENTITIES[self.rng.choice(list(ENTITIES))]
        if r < 0.45:
            return self.rng.choice("&<>\"'") + self.rng.choice(WORDS)
        return self.rng.choice(WORDS)

    def text(self, ws_edges=True):
        parts = [self.word() for _ in range(self.rng.randint(1, 5))]
        s = ""
        for p in parts:
            s += p + self.rng.choice([" ", " ", "  ", "\n", "\t", ""])
        if ws_edges and self.rng.random() < 0.4:
            s = self.rng.choice(WS) * self.rng.randint(1, 3) + s
        if not ws_edges:
            s = s.strip(WS) or "w"
        return s

    def white(self):
        return "".join(self.rng.choice(WS) for _ in range(self.rng.randint(1, 4)))

    def name(self, prefixes):
        n = self.rng.choice(NAME_PARTS)
        if self.rng.random() < 0.2:
            n += "-" + self.rng.choice(NAME_PARTS)
        if prefixes and self.rng.random() < 0.3:
            n = self.rng.choice(prefixes) + ":" + n
        return n

    def attributes(self, prefixes, declare):
        attrs = []
        for p in declare:
            attrs.append(("xmlns:" + p, "urn:" + p, '"'))
        used = set(a[0] for a in attrs)
        for _ in range(self.rng.randint(0, 4)):
            kind = self.rng.random()
            if kind < 0.2:
                n = "ws" + str(self.rng.randint(0, 9))
                v = self.rng.choice(WORDS) + self.rng.choice(["\t", "\n", " \n\t"]) + \
                    self.rng.choice(WORDS)
            else:
                n = self.rng.choice(["id", "k", "lang", "v-1", "type", "x.y", "caf\u00e9"])
                if prefixes and self.rng.random() < 0.3:
                    n = self.rng.choice(prefixes) + ":" + n
                v = "" if self.rng.random() < 0.1 else self.text(False)
                if self.rng.random() < 0.2:
                    v += self.rng.choice(["\t", "\n", "\r"])  # as references
            if n in used:
                continue
            used.add(n)
            attrs.append((n, v, self.rng.choice("\"'")))
        out = ""
        for n, v, q in attrs:
            if n.startswith("ws"):
                written = raw_text(v, True, q, self.rng).replace("&#x9;", "\t").replace(
                    "&#xA;", "\n")
            else:
                written = raw_text(v, True, q, self.rng).replace("\r", "&#xD;")
            out += " " + n + self.rng.choice(["=", "=", " = "]) + q + written + q
        return out

    def cdata(self):
        # Never empty: python keeps no node for an empty section.
        body = self.rng.choice(["x", "1 < 2 && 3 > 2", "a]]b", "tail]", "]", "<tag/>",
                                "caf\u00e9 &amp; co"])
        return "<![CDATA[" + body + "]]>"

    def element(self, depth, prefixes, out):
        declare = []
        if self.rng.random() < 0.15:
            p = self.rng.choice(PREFIXES)
            if p not in prefixes:
                declare.append(p)
        scope = prefixes + declare
        tag = self.name(scope)
        out.append("<" + tag + self.attributes(scope, declare))
        n_items = self.rng.randint(0, 6) if depth < 5 else self.rng.randint(0, 2)
        if n_items == 0 and self.rng.random() < 0.5:
            out.append(self.rng.choice(["/>", " />"]))
            return
        out.append(">")
        for _ in range(n_items):
            r = self.rng.random()
            if r < 0.35:
                out.append(raw_text(self.text()))
            elif r < 0.45:
                out.append(self.white())
            elif r < 0.7 and depth < 6:
                self.element(depth + 1, scope, out)
            elif r < 0.8:
                out.append(self.cdata())
            elif r < 0.9:
                out.append("<!--" + self.rng.choice([" c ", "", "a<b>&c", "x-y"]) + "-->")
            else:
                out.append("<?pi" + str(self.rng.randint(0, 3)) +
                           self.rng.choice(["", " data", " a='1' b=\"2\""]) + "?>")
        out.append("</" + tag + ">")

    def document(self):
        out = []
        decl = None
        if self.rng.random() < 0.7:
            decl = [("version", "1.0")]
            if self.rng.random() < 0.6:
                decl.append(("encoding", "UTF-8"))
            if self.rng.random() < 0.4:
                decl.append(("standalone", self.rng.choice(["yes", "no"])))
        prolog = []
        if self.rng.random() < 0.3:
            prolog.append("<?xml-stylesheet href='s.xsl' type='text/xsl'?>")
        if self.rng.random() < 0.3:
            prolog.append("<!-- prolog comment -->")
        if self.rng.random() < 0.3:
            prolog.append("<?app setting=\"1\"?>")
        doctype = None
        if self.entities or self.rng.random() < 0.2:
            subset = "\n<!ELEMENT root ANY>\n<!ATTLIST root id CDATA #IMPLIED>\n"
            if self.entities:
                for name, marker in ENTITIES.items():
                    subset += "<!ENTITY " + name + " \"" + marker + "\">\n"
            subset += "<!-- subset comment -->\n<?dtd-pi x?>\n"
            doctype = "<!DOCTYPE root [" + subset + "]>"
        body = []
        self.element(0, [], body)
        root = "".join(body)
        epilog = self.rng.choice(["", "\n", "<!-- after -->", "<?late pi?>\n"])
        return decl, prolog, doctype, root, epilog


def assemble(decl, encoding, prolog, doctype, root, epilog, rng):
    s = ""
    if decl is not None or encoding is not None:
        pairs = list(decl or [("version", "1.0")])
        if encoding is not None:
            pairs = [p for p in pairs if p[0] != "encoding"]
            pairs.insert(1, ("encoding", encoding))
        s += "<?xml" + "".join(" %s=\"%s\"" % p for p in pairs) + "?>\n"
    for p in prolog:
        s += p + "\n"
    if doctype:
        s += doctype + "\n"
    return s + root + epilog


def esc(text):
    """Bytes outside printable ASCII, and the backslash, as \\xHH."""
    out = []
    for b in text.encode("utf-8"):
        if b < 0x20 or b > 0x7E or b == 0x5C:
            out.append("\\x%02x" % b)
        else:
            out.append(chr(b))
    return "".join(out)


def blanks(text):
    return text.replace("\t", " ").replace("\n", " ").replace("\r", " ")


class Expect:
    """The library's reading of a minidom tree."""

    def __init__(self, auto_trim):
        self.auto_trim = auto_trim
        self.lines = []
        self.pis = []

    def element(self, el, depth):
        self.lines.append("E %d %s" % (depth, esc(el.tagName)))
        for name, value in el.attributes.items():
            stored = attr_as_stored(value)
            if name.startswith("ws"):
                stored = blanks(stored)
            self.lines.append("A %s %s" % (esc(name), esc(stored)))
        content_at = len(self.lines)
        content = None
        cdata = False
        has_children = False
        nodes = list(el.childNodes)
        i = 0
        after_cdata = False
        while True:
            run = ""
            while i < len(nodes) and nodes[i].nodeType == nodes[i].TEXT_NODE:
                run += to_written(nodes[i].data)
                i += 1
            markup = nodes[i] if i < len(nodes) else None
            i += 1
            is_cdata = markup is not None and markup.nodeType == markup.CDATA_SECTION_NODE
            if after_cdata:
                run = ""  # text between a CDATA section and the next markup is dropped
            if not after_cdata or not is_cdata:
                content = self.text_run(run, content, has_children, is_cdata)
            if is_cdata:
                content = (content or "") + markup.data
                cdata = True
                after_cdata = True
                continue
            after_cdata = False
            if markup is None:
                break
            if markup.nodeType == markup.ELEMENT_NODE:
                has_children = True
                self.element(markup, depth + 1)
            elif markup.nodeType == markup.PROCESSING_INSTRUCTION_NODE:
                self.pis.append(pi_text(markup))
        if not self.auto_trim and has_children and content is not None:
            content = content.strip(" \t\r\n") or None
        if content is not None:
            self.lines.insert(content_at, ("D " if cdata else "T ") + esc(content))

    def text_run(self, run, content, has_children, cdata_follows):
        stripped = run.lstrip(" \t\r\n")
        ws = run[: len(run) - len(stripped)]
        piece = stripped
        if cdata_follows and piece == "":
            return content  # the section is read right after the white space
        if self.auto_trim:
            piece = piece.rstrip(" \t\r\n")
        if piece:
            if not self.auto_trim and ws:
                return (content or "") + ws + piece
            if content is None:
                return piece
            return content + (" " if content else "") + piece
        if not self.auto_trim and ws and not has_children:
            return (content or "") + ws
        return content


def pi_text(node):
    return "<?" + node.target + (" " + node.data if node.data else "") + "?>\n"


def expected(dom, decl, auto_trim):
    ex = Expect(auto_trim)
    styles = []
    for node in dom.childNodes:
        if node.nodeType == node.ELEMENT_NODE:
            ex.element(node, 0)
            break
        if node.nodeType == node.PROCESSING_INSTRUCTION_NODE:
            if node.target == "xml-stylesheet":
                styles.append("<?" + node.target + " " + node.data + "?>")
            else:
                ex.pis.append(pi_text(node))
    # The declaration as python read it, in the order XML fixes.
    pairs = []
    if dom.version is not None:
        pairs.append("version=" + dom.version)
    if dom.encoding is not None:
        pairs.append("encoding=" + dom.encoding)
    if dom.standalone is not None:
        pairs.append("standalone=" + ("yes" if dom.standalone else "no"))
    assert (decl is None) == (not pairs)
    out = "\n".join(ex.lines) + "\n"
    out += "decl: " + esc(" ".join(pairs)) + "\n"
    for s in styles:
        out += "style: " + esc(s) + "\n"
    out += "pis: " + esc("".join(ex.pis))
    doctype = ""
    if dom.doctype is not None:
        doctype = "<!DOCTYPE %s [%s]>\n" % (dom.doctype.name, dom.doctype.internalSubset)
    out += "doctype: " + esc(doctype) + "\n"
    return out


def local_names(text):
    lines = []
    for el in ET.fromstring(text.encode("utf-8")).iter():
        tag = el.tag.split("}", 1)[1] if el.tag.startswith("{") else el.tag
        lines.append("%s %d" % (esc(tag), len(el)))
    return "\n".join(lines) + "\n"


def main():
    outdir, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = random.Random(seed)
    for i in range(count):
        latin_only = i % 3 == 0
        gen = Generator(rng, latin_only, entities=rng.random() < 0.25)
        decl, prolog, doctype, root, epilog = gen.document()
        text = assemble(decl, None, prolog, doctype, root, epilog, rng)
        base = os.path.join(outdir, "%03d" % i)
        with open(base + ".xml", "wb") as f:
            f.write(text.encode("utf-8"))
        for suffix, codec, bom in (("u16le", "utf-16-le", b"\xff\xfe"),
                                   ("u16be", "utf-16-be", b"\xfe\xff")):
            t = assemble(decl, "UTF-16", prolog, doctype, root, epilog, rng)
            with open(base + "." + suffix + ".xml", "wb") as f:
                f.write(bom + t.encode(codec))
        if latin_only:
            for suffix, name, codec in (("cp1252", "windows-1252", "cp1252"),
                                        ("latin1", "iso-8859-1", "latin-1")):
                t = assemble(decl, name, prolog, doctype, root, epilog, rng)
                with open(base + "." + suffix + ".xml", "wb") as f:
                    f.write(t.encode(codec))
        dom = expatbuilder.parseString(text.encode("utf-8"), namespaces=False)
        for trim in (0, 1):
            with open(base + ".expect%d" % trim, "w", encoding="ascii") as f:
                f.write(expected(dom, decl, bool(trim)))
        with open(base + ".local", "w", encoding="ascii") as f:
            f.write(local_names(text))
    print("ok", count)


if __name__ == "__main__":
    main()
