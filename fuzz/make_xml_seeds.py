#!/usr/bin/python3
# Writes the seed corpus of fuzz_xml.cpp into corpus/xml/ (files named by the
# SHA-1 of their bytes): documents of tools/xml_corpus.py in UTF-8, UTF-16 and
# 8-bit forms, and short texts at the parser's corners.
import hashlib, os, subprocess, sys, tempfile
here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, 'corpus', 'xml')
os.makedirs(out, exist_ok=True)
seeds = [
    b"<a>x<b/>y</a>", b"<a>  hi  </a>", b"<a><![CDATA[1 < 2]]>tail</a>", b"<a><![CDATA[x]]]></a>",
    b"<a><![CDATA[open", b"<a b=c d='e'>", b"<a t='&lt;&amp;lt;' u='&#xA;&#10;'/>",
    b"<a 1x='v' ~='w'/>", b"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><r/>",
    b"<r><!-- c --></r>", b"<r>a<!-->b</r>", b"<a></b>", b"<a><b></a>x", b"hello",
    b"<!DOCTYPE r [<!ELEMENT r ANY><!-- x -->]><r/>", b"<!DOCTYPE r [ <r/>",
    b"<?pi data?><?xml-stylesheet href='a.xsl'?><r><?in x?></r>", b"<?xml\tversion='1.0'?><r/>",
    b"<" + b"<a>" * 200 + b"x", b"<r>" + b"<e id='1'/>" * 100 + b"</r>",
    b"\xff\xfe<\x00r\x00/\x00>\x00", b"\xef\xbb\xbf<r>\xc3\xa9</r>",
    b"<?xml version='1.0' encoding='windows-1252'?><r a='\xe9'>\x80</r>",
]
with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([sys.executable, os.path.join(here, '..', 'tools', 'xml_corpus.py'), tmp, '24',
                    '7'], check=True, stdout=subprocess.DEVNULL)
    for name in sorted(os.listdir(tmp)):
        if name.endswith('.xml') and (name.count('.') == 1 or name.startswith('00')):
            with open(os.path.join(tmp, name), 'rb') as f:
                seeds.append(f.read())
for s in seeds:
    with open(os.path.join(out, hashlib.sha1(s).hexdigest()), 'wb') as f:
        f.write(s)
print(len(seeds), 'seeds')
