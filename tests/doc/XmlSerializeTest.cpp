// Writing trees as XML text: the exact bytes of both forms, attribute
// escapes, the prolog, CDATA content holding "]]>" (read back by python,
// xmllint and our parser), any depth, and saving in other charsets.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "doc/XmlTestUtil.h"
#include "doc/xml/ClsXml.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using zavora::ClsXml;
using zavora::StringBuffer;
using zavora::TreeNode;
using zavora::XString;
using zvtest::ParsedXml;

namespace {

const char kDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

std::string write(TreeNode* node, bool compact, bool skipDecl = false) {
    StringBuffer out;
    EXPECT_TRUE(node->serialize(compact, out, 0, 0, skipDecl));
    return zvtest::str(out);
}

// A handle's XML through the public method.
std::string getXml(ClsXml* x) {
    XString out;
    EXPECT_TRUE(x->GetXml(out));
    return out.getUtf8();
}

// Releases a handle when the test ends.
struct Handle {
    explicit Handle(ClsXml* p) : x(p) {}
    ~Handle() {
        if (x != nullptr) {
            x->decRefCount();
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ClsXml* operator->() const { return x; }
    ClsXml* x;
};

TEST(XmlSerialize, NewDocumentGivesDeclarationAndEmptyRoot) {
    Handle x(ClsXml::createNew());
    ASSERT_NE(x.x, nullptr);
    EXPECT_EQ(getXml(x.x), std::string(kDecl) + "<unnamed/>\r\n");
    // Without the declaration, and with the document's compact flag.
    x->setEmitXmlDecl(false);
    x->getTreeNode()->setCompactOutput(true);
    EXPECT_EQ(getXml(x.x), "<unnamed/>");
}

TEST(XmlSerialize, IndentedAndCompactForms) {
    struct Case {
        const char* input;
        bool compact;
        const char* expected;
    };
    const Case cases[] = {
        {"<r><a>x</a><b/></r>", false, "<r>\r\n    <a>x</a>\r\n    <b/>\r\n</r>\r\n"},
        {"<r><a>x</a><b/></r>", true, "<r><a>x</a><b/></r>"},
        // Content and children: the content right after the start tag.
        {"<r>t<a><b>y</b></a>u</r>", false,
         "<r>t u\r\n    <a>\r\n        <b>y</b>\r\n    </a>\r\n</r>\r\n"},
        {"<r>t<a><b>y</b></a>u</r>", true, "<r>t u<a><b>y</b></a></r>"},
        // Stored content is written as stored: references stay.
        {"<r a='1'>&lt;&#169;&amp;</r>", true, "<r a=\"1\">&lt;&#169;&amp;</r>"},
        // An empty tag is written as "nothing".
        {"<r><></r>", true, "<r><nothing/></r>"},
    };
    for (const Case& c : cases) {
        ParsedXml p(c.input);
        ASSERT_NE(p.root, nullptr) << c.input;
        EXPECT_EQ(write(p.root, c.compact, true), c.expected) << c.input;
    }
}

TEST(XmlSerialize, AttributeEscapes) {
    ParsedXml p("<r/>");
    ASSERT_NE(p.root, nullptr);
    const std::string value = "a\tb\nc\rd\"e&f'g<h>i";
    ASSERT_TRUE(p.root->setAttribute("v", 1, value.data(), static_cast<uint32_t>(value.size())));
    EXPECT_EQ(write(p.root, true, true),
              "<r v=\"a&#x9;b&#xA;c&#xD;d&quot;e&amp;f&apos;g&lt;h&gt;i\"/>");
    // Our parser reads every escape back to the value.
    ParsedXml back(write(p.root, true, true));
    EXPECT_EQ(zvtest::attr(back.root, "v"), value);
    // Long values go through in runs.
    std::string longValue(5000, 'x');
    longValue[2500] = '"';
    ASSERT_TRUE(p.root->setAttribute("v", 1, longValue.data(),
                                     static_cast<uint32_t>(longValue.size())));
    EXPECT_EQ(write(p.root, true, true),
              "<r v=\"" + std::string(2500, 'x') + "&quot;" + std::string(2499, 'x') + "\"/>");
}

TEST(XmlSerialize, PrologWithStandaloneLast) {
    ParsedXml p(
        "<?xml standalone='yes' version=\"1.0\" encoding='UTF-8'?>\n"
        "<?xml-stylesheet href='a.xsl'?>\n<?pi x?>\n<!DOCTYPE r [<!ENTITY e 'v'>]>\n<r/>");
    ASSERT_NE(p.root, nullptr);
    const std::string prolog =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n"
        "<?xml-stylesheet href='a.xsl'?>\r\n";
    EXPECT_EQ(write(p.root, false),
              prolog + "<!DOCTYPE r [<!ENTITY e 'v'>]>\n\r\n<?pi x?>\n\r\n<r/>\r\n");
    // The document keeps the new order.
    EXPECT_EQ(zvtest::attrList(&p.doc()->m_declAttrs), "version=1.0 encoding=UTF-8 standalone=yes");
    EXPECT_EQ(write(p.root, true), prolog + "<!DOCTYPE r [<!ENTITY e 'v'>]>\n<?pi x?>\n<r/>");
    // Without the declaration the rest of the prolog stays.
    EXPECT_EQ(write(p.root, true, true),
              "<?xml-stylesheet href='a.xsl'?>\r\n<!DOCTYPE r [<!ENTITY e 'v'>]>\n<?pi x?>\n<r/>");
}

TEST(XmlSerialize, NonRootStartsWithLineEndAndNoProlog) {
    ParsedXml p("<?xml version='1.0'?><r><a k='v'><b>x</b></a></r>");
    ASSERT_NE(p.root, nullptr);
    TreeNode* a = p.root->getChild(0);
    EXPECT_EQ(write(a, false), "\r\n<a k=\"v\">\r\n    <b>x</b>\r\n</a>\r\n");
    EXPECT_EQ(write(a, true), "<a k=\"v\"><b>x</b></a>");
    // Given its depth and a later index, as a parent's writing would.
    StringBuffer out;
    ASSERT_TRUE(a->serialize(false, out, 1, 2, false));
    EXPECT_EQ(zvtest::str(out), "        <a k=\"v\">\r\n            <b>x</b>\r\n        </a>\r\n");
}

TEST(XmlSerialize, IndentationStopsAtFiftyLevels) {
    std::string text;
    for (int i = 0; i <= 60; ++i) {
        text += "<n" + std::to_string(i) + ">";
    }
    for (int i = 60; i >= 0; --i) {
        text += "</n" + std::to_string(i) + ">";
    }
    ParsedXml p(text);
    ASSERT_NE(p.root, nullptr);
    std::string out = write(p.root, false, true);
    EXPECT_NE(out.find("\r\n" + std::string(200, ' ') + "<n60/>\r\n"), std::string::npos);
    EXPECT_EQ(out.find(std::string(201, ' ')), std::string::npos);
    EXPECT_NE(out.find("\r\n" + std::string(196, ' ') + "<n49>"), std::string::npos);
    EXPECT_NE(out.find("\r\n" + std::string(200, ' ') + "</n50>\r\n"), std::string::npos);
}

// CDATA content is written whole: a "]]>" inside it splits the section.
TEST(XmlSerialize, CdataHoldingTheEndMarkerIsSplit) {
    struct Case {
        const char* content;
        const char* written;
    };
    const Case cases[] = {
        {"a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>"},
        {"]]>", "<![CDATA[]]]]><![CDATA[>]]>"},
        {"x]]>]]>y<![CDATA[", "<![CDATA[x]]]]><![CDATA[>]]]]><![CDATA[>y<![CDATA[]]>"},
        {"1 < 2 & ]]", "<![CDATA[1 < 2 & ]]]]>"},
    };
    zvtest::TempDir dir;
    const bool havePython = zvtest::haveCommand("python3");
    const bool haveLint = zvtest::haveCommand("xmllint");
    for (const Case& c : cases) {
        ParsedXml p("<r><![CDATA[x]]></r>");
        ASSERT_NE(p.root, nullptr);
        ASSERT_TRUE(p.root->m_isCdata);
        ASSERT_TRUE(p.root->setContent(c.content));
        const std::string xml = write(p.root, true, true);
        EXPECT_EQ(xml, std::string("<r>") + c.written + "</r>");
        // Our parser reads the original text back.
        ParsedXml back(xml);
        ASSERT_NE(back.root, nullptr);
        EXPECT_EQ(zvtest::content(back.root), c.content);
        EXPECT_TRUE(back.root->m_isCdata);
        const std::string path = dir.write("cdata.xml", xml);
        if (havePython) {
            bool ok = false;
            std::string text = zvtest::runCommand(
                "/usr/bin/python3 -c 'import sys,xml.etree.ElementTree as E;"
                "sys.stdout.write(E.parse(sys.argv[1]).getroot().text)' '" +
                    path + "'",
                &ok);
            EXPECT_TRUE(ok);
            EXPECT_EQ(text, c.content) << "python";
        }
        if (haveLint) {
            bool ok = false;
            std::string text =
                zvtest::runCommand("xmllint --noout '" + path + "' 2>&1 && xmllint --noent "
                                   "--nocdata --xpath 'string(/r)' '" + path + "'",
                                   &ok);
            EXPECT_TRUE(ok) << text;
            // xmllint ends its answer with a line end.
            EXPECT_EQ(text, std::string(c.content) + "\n") << "xmllint";
        }
    }
}

// 100,000 levels: both forms, without recursion (ASan's stack would not
// hold one frame per level).
TEST(XmlSerialize, HundredThousandLevels) {
    constexpr int kDepth = 100000;
    std::string text;
    text.reserve(kDepth * 8);
    for (int i = 0; i < kDepth; ++i) {
        text += "<d>";
    }
    text += "x";
    for (int i = 0; i < kDepth; ++i) {
        text += "</d>";
    }
    ParsedXml p(text);
    ASSERT_NE(p.root, nullptr);
    EXPECT_EQ(write(p.root, true, true), text);
    // The indented form, checked line by line in place: each level opens on
    // its own line, the innermost holds the content, the end tags close
    // upwards.
    const std::string out = write(p.root, false, true);
    size_t pos = 0;
    auto expectLine = [&](int level, const char* body, bool lineEndFirst) {
        std::string line = lineEndFirst ? "\r\n" : "";
        line.append(4u * static_cast<size_t>(level < 50 ? level : 50), ' ');
        line += body;
        bool same = out.compare(pos, line.size(), line) == 0;
        pos += line.size();
        return same;
    };
    int bad = 0;
    for (int i = 0; i < kDepth - 1; ++i) {
        bad += expectLine(i, "<d>", i != 0) ? 0 : 1;
    }
    bad += expectLine(kDepth - 1, "<d>x</d>\r\n", true) ? 0 : 1;
    for (int i = kDepth - 2; i >= 0; --i) {
        bad += expectLine(i, "</d>\r\n", false) ? 0 : 1;
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(pos, out.size());
}

// Saves in 8-bit and UTF-16 charsets, with and without a byte-order mark,
// read back by python's codecs; the text still declares its charset.
TEST(XmlSerialize, SaveInDeclaredCharsets) {
    if (!zvtest::haveCommand("python3")) {
        GTEST_SKIP() << "python3 not installed";
    }
    zvtest::TempDir dir;
    struct Case {
        const char* charset;
        const char* codec;
        const char* bom;
    };
    const Case cases[] = {
        {"iso-8859-1", "latin-1", ""},
        {"windows-1252", "cp1252", ""},
        {"utf-16le", "utf-16-le", "\xff\xfe"},
        {"utf-16be", "utf-16-be", "\xfe\xff"},
        {"UTF-8", "utf-8", "\xef\xbb\xbf"},
    };
    for (const Case& c : cases) {
        for (bool bom : {false, true}) {
            Handle x(ClsXml::createNew());
            XString xml(
                (std::string("<?xml version=\"1.0\" encoding=\"") + c.charset +
                 "\"?><r a=\"caf\xc3\xa9\">\xc3\xa9t\xc3\xa9 \xe2\x82\xac 5 &amp; \xc3\xbf</r>")
                    .c_str());
            if (std::string(c.codec) == "latin-1") {
                // No euro sign in Latin-1.
                xml.setFromUtf8(
                    "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><r a=\"caf\xc3\xa9\">"
                    "\xc3\xa9t\xc3\xa9 \xc2\xa3 5 &amp; \xc3\xbf</r>");
            }
            ASSERT_TRUE(x->LoadXml2(xml, false));
            x->getTreeNode()->setWriteBom(bom);
            XString utf8Text;
            ASSERT_TRUE(x->GetXml(utf8Text));
            const std::string path = dir.file(std::string(c.charset) + (bom ? ".bom" : "") + ".xml");
            XString xpath(path.c_str());
            ASSERT_TRUE(x->SaveXml(xpath)) << c.charset;
            std::string bytes = zvtest::TempDir::read(path);
            std::string expectBom = bom ? c.bom : "";
            ASSERT_EQ(bytes.substr(0, expectBom.size()), expectBom) << c.charset << " " << bom;
            bool ok = false;
            std::string decoded = zvtest::runCommand(
                std::string("/usr/bin/python3 -c 'import sys;b=open(sys.argv[1],\"rb\").read()"
                            "[") +
                    std::to_string(expectBom.size()) + ":];sys.stdout.buffer.write(b.decode(\"" +
                    c.codec + "\").encode(\"utf-8\"))' '" + path + "'",
                &ok);
            ASSERT_TRUE(ok) << decoded;
            EXPECT_EQ(decoded, utf8Text.getUtf8()) << c.charset << " " << bom;
            EXPECT_NE(decoded.find(std::string("encoding=\"") + c.charset + "\""),
                      std::string::npos);
            // Our file loader reads it back to the same text.
            Handle y(ClsXml::createNew());
            XString p2(path.c_str());
            ASSERT_TRUE(y->LoadXmlFile2(p2, false)) << c.charset;
            XString back;
            ASSERT_TRUE(y->GetXml(back));
            EXPECT_EQ(std::string(back.getUtf8()), utf8Text.getUtf8()) << c.charset;
        }
    }
}

// A character the declared charset cannot hold is written as a character
// reference rather than dropped: python reads the original text back.
TEST(XmlSerialize, SaveWritesUnmappableCharactersAsReferences) {
    zvtest::TempDir dir;
    Handle x(ClsXml::createNew());
    XString xml(
        "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>"
        "<r a=\"\xe2\x82\xac" "1\">caf\xc3\xa9 \xe2\x82\xac" "5 \xf0\x9f\x98\x80</r>");
    ASSERT_TRUE(x->LoadXml2(xml, false));
    x->getTreeNode()->setCompactOutput(true);
    const std::string path = dir.file("latin1.xml");
    XString xpath(path.c_str());
    ASSERT_TRUE(x->SaveXml(xpath));
    EXPECT_EQ(zvtest::TempDir::read(path),
              "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\r\n"
              "<r a=\"&#8364;1\">caf\xe9 &#8364;5 &#128512;</r>");
    if (!zvtest::haveCommand("python3")) {
        return;
    }
    bool ok = false;
    std::string text = zvtest::runCommand(
        "/usr/bin/python3 -c 'import sys,xml.etree.ElementTree as E;r=E.parse(sys.argv[1])"
        ".getroot();sys.stdout.buffer.write((r.get(\"a\")+\"|\"+r.text).encode())' '" +
            path + "'",
        &ok);
    ASSERT_TRUE(ok) << text;
    EXPECT_EQ(text, "\xe2\x82\xac" "1|caf\xc3\xa9 \xe2\x82\xac" "5 \xf0\x9f\x98\x80");
}

TEST(XmlSerialize, SaveWithoutDeclaredCharsetWritesUtf8AndDeclaresIt) {
    zvtest::TempDir dir;
    Handle x(ClsXml::createNew());
    XString xml("<r>\xc3\xa9</r>");
    ASSERT_TRUE(x->LoadXml2(xml, false));
    x->getTreeNode()->setCompactOutput(true);
    XString path(dir.file("plain.xml").c_str());
    ASSERT_TRUE(x->SaveXml(path));
    EXPECT_EQ(zvtest::TempDir::read(dir.file("plain.xml")),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<r>\xc3\xa9</r>");
    // A handle below the root writes its subtree only.
    ASSERT_TRUE(x->newChild("c", "v"));
    ASSERT_TRUE(x->moveToChildIndex(0));
    XString sub(("  " + dir.file("sub.xml") + " \t").c_str());
    ASSERT_TRUE(x->SaveXml(sub));
    EXPECT_EQ(zvtest::TempDir::read(dir.file("sub.xml")), "<c>v</c>");
}

TEST(XmlSerialize, SaveToUnwritablePathFailsWithFileMessages) {
    zvtest::TempDir dir;
    Handle x(ClsXml::createNew());
    XString path((dir.path() + "/no/such/dir/f.xml").c_str());
    EXPECT_FALSE(x->SaveXml(path));
    XString log;
    x->getErrorLogText(log);
    const std::string text = log.getUtf8();
    EXPECT_NE(text.find("SaveXml"), std::string::npos) << text;
    // The file layer names the path and the system's reason.
    EXPECT_NE(text.find("f.xml"), std::string::npos) << text;
    EXPECT_NE(text.find("path"), std::string::npos) << text;
}

}  // namespace

// Every document of the XML seed corpus, parsed, written in either form and
// parsed again, gives the same tree and prolog; writing that tree again gives
// the same bytes.
TEST(XmlSerialize, SeedCorpusRoundTrip) {
    std::vector<std::filesystem::path> files;
    for (const auto& e :
         std::filesystem::directory_iterator(zvtest::sourceDir() + "/fuzz/corpus/xml")) {
        files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 20u);
    int compared = 0;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ParsedXml first(text);
        if (first.root == nullptr) {
            continue;
        }
        const std::string tree = zvtest::dumpTree(first.root) + zvtest::dumpProlog(first.doc());
        // A declaration without attributes would be written as "<?xml?>",
        // which reads back as an instruction: the handle adds the version
        // and encoding before it writes; here the declaration is left out.
        const bool skipDecl = first.doc()->m_declAttrs.getNumAttributes() == 0;
        for (bool compact : {false, true}) {
            const std::string written = write(first.root, compact, skipDecl);
            ParsedXml second(written);
            ASSERT_NE(second.root, nullptr) << f;
            EXPECT_EQ(zvtest::dumpTree(second.root) + zvtest::dumpProlog(second.doc()), tree)
                << f << (compact ? " compact" : " indented");
            EXPECT_EQ(write(second.root, compact, skipDecl), written) << f;
            ++compared;
        }
    }
    EXPECT_GE(compared, 40);
}
