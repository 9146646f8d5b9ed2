// The lenient XML parser: element text and its joining, trimming, CDATA,
// attributes and their decoding, the prolog, markup it skips, mismatched and
// missing tags, file loading with charset conversion, and documents of great
// depth and size.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "core/text/ParseEngine.h"
#include "core/text/StringBuffer.h"
#include "doc/XmlTestUtil.h"
#include "doc/xml/AttributeSet.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"
#include "support/TempDir.h"

using zavora::TreeNode;
using zvtest::dumpProlog;
using zvtest::dumpTree;
using zvtest::ParsedXml;

namespace {

struct TreeCase {
    const char* name;
    const char* text;
    bool autoTrim;
    const char* tree;  // dumpTree of the root
};

const TreeCase kTreeCases[] = {
    // Element text: pieces separated by markup are joined with one blank.
    {"pieces joined", "<a>x<b/>y</a>", false, "E 0 a\nT x y\nE 1 b\n"},
    {"pieces joined, trimmed", "<a>x<b/>y</a>", true, "E 0 a\nT x y\nE 1 b\n"},
    {"comment splits text", "<r>a<!-- c -->b</r>", false, "E 0 r\nT a b\n"},
    {"instruction splits text", "<r>a<?p q?>b</r>", false, "E 0 r\nT a b\n"},
    {"blanks kept", "<a>  hi  </a>", false, "E 0 a\nT   hi  \n"},
    {"blanks trimmed", "<a>  hi  </a>", true, "E 0 a\nT hi\n"},
    {"white space only kept", "<a> \n </a>", false, "E 0 a\nT  \\x0a \n"},
    {"white space only trimmed", "<a> \n </a>", true, "E 0 a\n"},
    {"white space around a child", "<a>\n  <b/>\n</a>", false, "E 0 a\nE 1 b\n"},
    {"white space around a child, trimmed", "<a>\n  <b/>\n</a>", true, "E 0 a\nE 1 b\n"},
    {"pieces with blanks", "<a> x <b/> y </a>", false, "E 0 a\nT x  y\nE 1 b\n"},
    {"pieces with blanks, trimmed", "<a> x <b/> y </a>", true, "E 0 a\nT x y\nE 1 b\n"},
    {"references stay as written", "<a>&amp;&#169;&foo;&lt;</a>", false,
     "E 0 a\nT &amp;&#169;&foo;&lt;\n"},
    // CDATA.
    {"cdata, tail dropped", "<a><![CDATA[1 < 2]]>tail</a>", false, "E 0 a\nD 1 < 2\n"},
    {"cdata with bracket", "<a><![CDATA[x]]]></a>", false, "E 0 a\nD x]\n"},
    {"text before cdata", "<a>pre <![CDATA[x&y]]></a>", false, "E 0 a\nD pre x&y\n"},
    {"cdata after blanks", "<a>  <![CDATA[x]]></a>", false, "E 0 a\nD x\n"},
    {"two sections", "<a><![CDATA[x]]> dropped <![CDATA[y]]></a>", false, "E 0 a\nD xy\n"},
    {"unclosed cdata", "<a><b/><![CDATA[open <c/> text", false, "E 0 a\nD open <c/> text\nE 1 b\n"},
    {"cdata before root is skipped", "<![CDATA[x]]><r/>", false, "E 0 r\n"},
    {"empty cdata", "<a><![CDATA[]]></a>", false, "E 0 a\nD \n"},
    // Attributes.
    {"unquoted value", "<a b=c d='e'>", false, "E 0 a\nA b c d=\nA e \n"},
    {"entities decoded", "<a t='&lt;&amp;lt;' u=\"&quot;&apos;&gt;\"/>", false,
     "E 0 a\nA t <&lt;\nA u \"'>\n"},
    {"character references", "<a t='&#10;' u='&#xA;&#x9;&#xD;' v='&#xa;'/>", false,
     "E 0 a\nA t &#10;\nA u \\x0a\\x09\\x0d\nA v &#xa;\n"},
    {"raw white space kept", "<a t='x\ty\nz'/>", false, "E 0 a\nA t x\\x09y\\x0az\n"},
    {"name starting with a digit", "<a 1x='v' -y='w' .z='u'/>", false,
     "E 0 a\nA A1x v\nA A-y w\nA A.z u\n"},
    {"name filtered", "<a x~y='1' ~='2' b='3'/>", false, "E 0 a\nA xy 1\nA b 3\n"},
    {"attribute without value", "<a b c='1'/>", false, "E 0 a\nA b \nA c 1\n"},
    {"duplicates kept", "<a id='1' id='2'/>", false, "E 0 a\nA id 1\nA id 2\n"},
    {"gt inside a value", "<a b=\"x>y\" c='\"'/>", false, "E 0 a\nA b x>y\nA c \"\n"},
    {"blanks around equals", "<a b = 'x' />", false, "E 0 a\nA b x\n"},
    {"slash after the name", "<r><a / b='1'>t</a></r>", false, "E 0 r\nT t\nE 1 a\nA b 1\n"},
    // Tags.
    {"tag filtered", "<a<b><c~d/></a<b>", false, "E 0 ab\nE 1 cd\n"},
    {"name characters kept", "<a:b-c.d_e!f/>", false, "E 0 a:b-c.d_e!f\n"},
    {"blank after the angle", "< a>x</a>", false, "E 0 a\nT x\n"},
    {"empty tag", "<><b/></>", false, "E 0 \nE 1 b\n"},
    // End tags.
    {"mismatched end closes root", "<a></b><c/>", false, "E 0 a\n"},
    {"end tag closes innermost", "<a><b></a>x", false, "E 0 a\nT x\nE 1 b\n"},
    {"end tag cut by angle", "<a><b></b<c/></a>", false, "E 0 a\nE 1 b\nE 1 c\n"},
    {"end tag before root", "</x><a/>", false, "E 0 a\n"},
    {"unclosed elements", "<a><b><c>text", false, "E 0 a\nE 1 b\nE 2 c\nT text\n"},
    // Whole documents.
    {"no markup", "hello", false, "E 0 empty\n"},
    {"only blanks", " \r\n\t", false, "E 0 empty\n"},
    {"text outside root ignored", "junk<r>in</r>after<x/>", false, "E 0 r\nT in\n"},
    {"self-closing root ends the parse", "<r/><s/>", false, "E 0 r\n"},
    {"comment before root", "<!-- x --><r/>", false, "E 0 r\n"},
    {"empty comment", "<r>a<!-->b</r>", false, "E 0 r\nT a b\n"},
    {"comment in root", "<r><!-- c --></r>", false, "E 0 r\n"},
    {"unclosed comment", "<r>a<!-- x", false, "E 0 r\nT a\n"},
    {"declaration-like bang skipped", "<!ELEMENT r ANY><r/>", false, "E 0 r\n"},
    {"name at the end", "<r><abc", false, "E 0 r\n"},
    {"attribute at the end", "<r><a b='1", false, "E 0 r\nE 1 a\nA b 1\n"},
};

TEST(XmlParser, TreeTable) {
    for (const TreeCase& c : kTreeCases) {
        ParsedXml p(c.text, c.autoTrim);
        ASSERT_NE(p.root, nullptr) << c.name;
        EXPECT_EQ(dumpTree(p.root), c.tree) << c.name;
        EXPECT_EQ(p.doc()->m_treeRefCount, 0) << c.name;
    }
}

// White space read before anything else in an element is its content only
// when nothing else follows in it: an element with children trims it away at
// its end tag, and an element the text leaves open keeps it as read.
const TreeCase kLeadingSpaceCases[] = {
    {"blanks on both sides of a comment", "<a>  <!--c-->  </a>", false, "E 0 a\nT     \n"},
    {"blank before a child, text after", "<a> <b/>x</a>", false, "E 0 a\nT x\nE 1 b\n"},
    {"open element keeps its blank", "<r><a>\n <b/>", false, "E 0 r\nE 1 a\nT \\x0a \nE 2 b\n"},
    {"open element joins blank and text", "<r><a> <b/>x", false, "E 0 r\nE 1 a\nT   x\nE 2 b\n"},
    {"blanks between children only", "<a> <b/> <c/> </a>", false, "E 0 a\nE 1 b\nE 1 c\n"},
    {"tab before a comment and a child", "<a>\t<!--c--><b/></a>", false, "E 0 a\nE 1 b\n"},
    {"blank, child, then cdata", "<a> <b/> <![CDATA[ y ]]></a>", false, "E 0 a\nD y\nE 1 b\n"},
    {"unclosed root of blanks", "<a>   ", false, "E 0 a\nT    \n"},
    {"nested", "<r><a>  <b>\t</b>x</a><c> </c></r>", false,
     "E 0 r\nE 1 a\nT x\nE 2 b\nT \\x09\nE 1 c\nT  \n"},
};

TEST(XmlParser, LeadingWhiteSpaceTable) {
    for (const TreeCase& c : kLeadingSpaceCases) {
        ParsedXml p(c.text, c.autoTrim);
        ASSERT_NE(p.root, nullptr) << c.name;
        EXPECT_EQ(dumpTree(p.root), c.tree) << c.name;
    }
}

// Start tags whose attributes together pass the largest block the arena
// serves keep them on the heap; every size around that bound reads back
// whole, and edits move parsed attributes to the heap or remove them in
// place.
TEST(XmlParser, AttributeBlocksAroundTheArenaBound) {
    for (size_t len : {1u, 4000u, 4070u, 4080u, 4090u, 4096u, 5000u, 70000u}) {
        const std::string value(len, 'v');
        const std::string text = "<r><a k='" + value + "' n='2'>t</a><b x='1'/></r>";
        ParsedXml p(text);
        ASSERT_NE(p.root, nullptr) << len;
        TreeNode* a = p.root->getFirstChild();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(zvtest::attrList(a->m_attributes), "k=" + value + " n=2") << len;
        EXPECT_TRUE(a->setAttribute("m", 1, "3", 1));
        EXPECT_TRUE(a->removeAttribute("k"));
        EXPECT_EQ(zvtest::attrList(a->m_attributes), "n=2 m=3") << len;
        TreeNode* b = a->getNextSibling();
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->removeAttribute("x"));
        EXPECT_EQ(zvtest::attrList(b->m_attributes), "");
        EXPECT_TRUE(b->setAttribute("y", 1, value.c_str(), static_cast<uint32_t>(len)));
        EXPECT_EQ(zvtest::attrList(b->m_attributes), "y=" + value) << len;
    }
}

struct PrologCase {
    const char* name;
    const char* text;
    const char* prolog;  // dumpProlog
    const char* tree;
};

const PrologCase kPrologCases[] = {
    {"declaration pairs in order",
     "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><r/><x/>",
     "decl: version=1.0 encoding=UTF-8 standalone=yes\npis: doctype: ", "E 0 r\n"},
    {"apostrophes and blanks", "<?xml  version = '1.0'  encoding='a&amp;b' ?>\n<r/>",
     "decl: version=1.0 encoding=a&b\npis: doctype: ", "E 0 r\n"},
    {"white space after xml", "<?xml\tversion='1.0'\r\nencoding='latin1'?><r/>",
     "decl: version=1.0 encoding=latin1\npis: doctype: ", "E 0 r\n"},
    {"unquoted declaration value", "<?xml version=1.0 ?><r/>",
     "decl: version=1.0\npis: doctype: ", "E 0 r\n"},
    {"stylesheet and other instructions",
     "<?pi data?><?xml-stylesheet href='a.xsl' type='text/xsl'?><r>t<?in x?></r>",
     "decl: \nstyle: <?xml-stylesheet href='a.xsl' type='text/xsl'?>\npis: <?pi data?>\n<?in "
     "x?>\ndoctype: ",
     "E 0 r\nT t\n"},
    {"unclosed instruction", "<?pi data<r/>", "decl: \npis: doctype: ", "E 0 r\n"},
    {"doctype with internal subset",
     "<!DOCTYPE r [\n<!ELEMENT r (#PCDATA)>\n<!-- c -->\n<!ENTITY e \"v\">\n]>\n<r>&e;</r>",
     "decl: \npis: doctype: <!DOCTYPE r [\n<!ELEMENT r (#PCDATA)>\n<!-- c -->\n<!ENTITY e "
     "\"v\">\n]>\n",
     "E 0 r\nT &e;\n"},
    {"doctype upper and lower case", "<!doctype html><html/>",
     "decl: \npis: doctype: <!doctype html>\n", "E 0 html\n"},
    {"unterminated doctype", "<!DOCTYPE r [ <r/>", "decl: \npis: doctype: ", "E 0 empty\n"},
};

TEST(XmlParser, PrologTable) {
    for (const PrologCase& c : kPrologCases) {
        ParsedXml p(c.text);
        ASSERT_NE(p.root, nullptr) << c.name;
        EXPECT_EQ(dumpProlog(p.doc()), c.prolog) << c.name;
        EXPECT_EQ(dumpTree(p.root), c.tree) << c.name;
    }
}

TEST(XmlParser, EmptyTextGivesNull) {
    zavora::LogNull log;
    zavora::StringBuffer empty;
    EXPECT_EQ(TreeNode::parseXmlSb(empty, log, false, false, false), nullptr);
    zavora::ParseEngine cursor;
    EXPECT_EQ(TreeNode::parseXml(cursor, log, false, false, false), nullptr);
}

TEST(XmlParser, ParsesFromAPreparedCursor) {
    zavora::ParseEngine cursor;
    const char text[] = "<r a='1'>x</r>";
    ASSERT_TRUE(cursor.appendText(text, sizeof(text) - 1));
    zavora::LogNull log;
    ParsedXml p(TreeNode::parseXml(cursor, log, false, false, false));
    ASSERT_NE(p.root, nullptr);
    EXPECT_EQ(dumpTree(p.root), "E 0 r\nA a 1\nT x\n");
}

TEST(XmlParser, DeclarationAttributesFromACursor) {
    zavora::ParseEngine cursor;
    const char text[] = " version='1.0' encoding=\"utf-8\"?>rest";
    ASSERT_TRUE(cursor.appendText(text, sizeof(text) - 1));
    zavora::AttributeSet set;
    zavora::LogNull log;
    TreeNode::parseDeclAttributes(cursor, set, log);
    EXPECT_EQ(zvtest::attrList(&set), "version=1.0 encoding=utf-8");
    EXPECT_STREQ(cursor.remaining(), "rest");
}

TEST(XmlParser, ParserOptionsReachTheAttributeSets) {
    zavora::StringBuffer text("<r ID='1' Id='2' id='3'/>");
    zavora::LogNull log;
    ParsedXml p(TreeNode::parseXmlSb(text, log, false, true, true));
    ASSERT_NE(p.root, nullptr);
    EXPECT_EQ(zvtest::attrList(p.root->m_attributes), "id=3");
}

TEST(XmlParser, DecodedReadingOfParsedContent) {
    ParsedXml p("<a>x &amp; y &lt;z&gt; &quot;&apos; &#169; &e;</a>");
    zavora::StringBuffer out("pre:");
    ASSERT_TRUE(p.root->appendContentDecoded(out));
    EXPECT_EQ(zvtest::str(out), "pre:x & y <z> \"' &#169; &e;");
}

// Tags of 15 and 16 bytes from the parser: inline and on the heap.
TEST(XmlParser, TagStorageFromTheParser) {
    ParsedXml p("<abcdefghijklmno><abcdefghijklmnop/></abcdefghijklmno>");
    ASSERT_NE(p.root, nullptr);
    EXPECT_EQ(p.root->m_tagInline, 1);
    EXPECT_STREQ(p.root->getTag(), "abcdefghijklmno");
    TreeNode* child = p.root->getChild(0);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->m_tagInline, 0);
    EXPECT_STREQ(child->getTag(), "abcdefghijklmnop");
}

// The parser searches the text sixteen bytes at a time and copies names,
// values and texts by whole blocks: every piece is read whole and nothing
// past it, whatever its length and wherever it ends, also at the very end of
// the text (ParsedXml hands the parser an exact block, so ASan sees a read
// past it). The table runs the lengths across two blocks and puts each
// piece in front of its markup or at the end of the text.
TEST(XmlParser, PiecesAcrossTheSearchBlocks) {
    struct Case {
        std::string text;
        std::string tree;
    };
    for (size_t len = 0; len <= 40; ++len) {
        const std::string n(len + 1, 'n');  // a name is never empty
        const std::string v(len, 'v');
        const std::string t(len, 't');
        const std::string tree = "E 0 r\nE 1 " + n + "\nA a " + v + "\n";
        const Case cases[] = {
            {"<r><" + n + " a=\"" + v + "\">" + t + "</" + n + "></r>",
             tree + (len != 0 ? "T " + t + "\n" : "")},
            // Cut by the end of the text: the text, a value, a name.
            {"<r><" + n + " a='" + v + "'>" + t, tree + (len != 0 ? "T " + t + "\n" : "")},
            {"<r><" + n + " a='" + v, tree},
            {"<r><" + n + " a=" + v, tree},
            {"<r><" + n, "E 0 r\n"},
            // A reference at each position of a value.
            {"<r><" + n + " a='" + v + "&amp;" + v + "'/>",
             "E 0 r\nE 1 " + n + "\nA a " + v + "&" + v + "\n"},
            // Comments, CDATA and end tags of every length.
            {"<r>" + t + "<!--" + v + "-->" + t + "</r>",
             "E 0 r\n" + (len != 0 ? "T " + t + " " + t + "\n" : std::string())},
            {"<r><![CDATA[" + v + "]]>" + t + "</r>", "E 0 r\nD " + v + "\n"},
            {"<r><![CDATA[" + v, "E 0 r\nD " + v + "\n"},
            {"<r><a></a" + v + "><b/></r>", "E 0 r\nE 1 a\nE 1 b\n"},
            // White space of every length before a piece.
            {"<r>" + std::string(len, ' ') + "<a/></r>", "E 0 r\nE 1 a\n"},
            {"<r a" + std::string(len, '\n') + "=" + std::string(len, '\t') + "'x'/>",
             "E 0 r\nA a x\n"},
            // A byte outside the tag characters at each position of a name.
            {"<r><" + n + "~" + n + " " + n + "\x01" + "b='1'/></r>",
             "E 0 r\nE 1 " + n + n + "\nA " + n + "b 1\n"},
        };
        for (const Case& c : cases) {
            ParsedXml p(c.text);
            ASSERT_NE(p.root, nullptr) << c.text;
            EXPECT_EQ(dumpTree(p.root), c.tree) << c.text;
        }
    }
}

// The replacements of an attribute value, done one form at a time over the
// whole value in the order the format gives (the numeric ones only when
// the value holds a '#').
std::string decodeInTurn(std::string v) {
    auto replaceAll = [&v](const std::string& from, const std::string& to) {
        std::string out;
        size_t at = 0;
        for (size_t hit; (hit = v.find(from, at)) != std::string::npos; at = hit + from.size()) {
            out.append(v, at, hit - at);
            out += to;
        }
        out.append(v, at, std::string::npos);
        v = out;
    };
    if (v.find('#') != std::string::npos) {
        replaceAll("&#x9;", "\t");
        replaceAll("&#xA;", "\n");
        replaceAll("&#xD;", "\r");
    }
    replaceAll("&lt;", "<");
    replaceAll("&gt;", ">");
    replaceAll("&quot;", "\"");
    replaceAll("&apos;", "'");
    replaceAll("&amp;", "&");
    return v;
}

// The parser decodes a value in one pass as it writes it: the same result as
// the replacements in turn, for values made of the forms' own pieces.
TEST(XmlParser, ValueDecodingEqualsTheReplacementsInTurn) {
    const char* const kPieces[] = {"&", "amp;", "lt;", "gt;", "quot;", "apos;", "#x9;",
                                   "#xA;", "#xD;", "#xa;", "a", "l", "t", ";", "#", "x"};
    uint32_t seed = 2463534242u;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        return seed;
    };
    for (int i = 0; i < 3000; ++i) {
        std::string v;
        const uint32_t parts = next() % 12;
        for (uint32_t k = 0; k < parts; ++k) {
            v += kPieces[next() % (sizeof(kPieces) / sizeof(kPieces[0]))];
        }
        ParsedXml p("<r a=\"" + v + "\"/>");
        ASSERT_NE(p.root, nullptr) << v;
        EXPECT_EQ(zvtest::attr(p.root, "a"), decodeInTurn(v)) << v;
    }
}

// ---------------------------------------------------------------------------
// Files and their charsets

class XmlParserFile : public zvtest::TempDirTest {
protected:
    std::string parseFile(const std::string& bytes, std::string* prolog = nullptr) {
        std::string path = tmp.write("doc.xml", bytes);
        zavora::LogNull log;
        ParsedXml p(TreeNode::parseXmlFile(path.c_str(), log, false, false, false));
        if (p.root == nullptr) {
            return "<null>";
        }
        if (prolog != nullptr) {
            *prolog = dumpProlog(p.doc());
        }
        return dumpTree(p.root);
    }
};

std::string utf16(const std::u16string& s, bool bigEndian, bool bom) {
    std::string out;
    auto put = [&](char16_t u) {
        char hi = static_cast<char>(u >> 8);
        char lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    };
    if (bom) {
        put(0xFEFF);
    }
    for (char16_t u : s) {
        put(u);
    }
    return out;
}

TEST_F(XmlParserFile, CharsetsGiveTheSameTree) {
    const std::string expected = "E 0 r\nA a caf\\xc3\\xa9\nT \\xe2\\x82\\xac \\xc3\\xbf\n";
    const std::u16string text16 = u"<r a='caf\u00e9'>\u20ac \u00ff</r>";
    EXPECT_EQ(parseFile("<r a='caf\xc3\xa9'>\xe2\x82\xac \xc3\xbf</r>"), expected);
    EXPECT_EQ(parseFile("\xef\xbb\xbf<r a='caf\xc3\xa9'>\xe2\x82\xac \xc3\xbf</r>"), expected);
    EXPECT_EQ(parseFile(utf16(text16, false, true)), expected);
    EXPECT_EQ(parseFile(utf16(text16, true, true)), expected);
    EXPECT_EQ(parseFile(utf16(text16, false, false)), expected);
    std::string prolog;
    EXPECT_EQ(parseFile("<?xml version='1.0' encoding='windows-1252'?><r a='caf\xe9'>\x80 "
                        "\xff</r>",
                        &prolog),
              expected);
    EXPECT_EQ(prolog, "decl: version=1.0 encoding=windows-1252\npis: doctype: ");
    // In iso-8859-1, 0x80 is a control character, not the euro sign.
    EXPECT_EQ(parseFile("<?xml version='1.0' encoding='iso-8859-1'?><r a='caf\xe9'>\x80 \xff</r>"),
              "E 0 r\nA a caf\\xc3\\xa9\nT \\xc2\\x80 \\xc3\\xbf\n");
}

TEST_F(XmlParserFile, MissingAndEmptyFilesGiveNull) {
    zavora::LogNull log;
    EXPECT_EQ(TreeNode::parseXmlFile(tmp.file("absent.xml").c_str(), log, false, false, false),
              nullptr);
    EXPECT_EQ(parseFile(""), "<null>");
}

// ---------------------------------------------------------------------------
// Great depth and size: no recursion anywhere, searches and walks finish,
// deleting the document frees every node (ASan's leak check watches).

void exerciseWholeTree(TreeNode* root, const char* lastTag, int64_t expectedCount) {
    // Every node, found last by a breadth-first search.
    TreeNode* last = root->searchByTag(nullptr, lastTag);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(root->searchByTag(last, lastTag), nullptr);
    EXPECT_EQ(root->searchByTag(nullptr, "absent"), nullptr);
    EXPECT_EQ(root->searchByContent(nullptr, lastTag, "deep*"), last);
    EXPECT_EQ(root->searchByAttr(nullptr, nullptr, "k", true, "v"), last);
    // The counts walk the whole subtree.
    ASSERT_TRUE(last->incRef());
    EXPECT_EQ(root->sumSubtreeRefs(), 1);
    EXPECT_EQ(root->getTreeRefCount(), 1);
    ASSERT_TRUE(last->decRef());
    // A walk of the whole tree in document order through the links.
    int64_t count = 0;
    zvtest::walkDocumentOrder(root, [&count](const TreeNode*, int) { ++count; });
    EXPECT_EQ(count, expectedCount);
    EXPECT_TRUE(root->setTreeRecursive(root->m_treeInfo));
}

TEST(XmlParser, HundredThousandLevelsDeep) {
    const int kDepth = 100000;
    std::string text;
    text.reserve(kDepth * 8 + 64);
    for (int i = 0; i < kDepth - 1; ++i) {
        text += "<a>";
    }
    text += "<z k='v'>deep end</z>";
    for (int i = 0; i < kDepth - 1; ++i) {
        text += "</a>";
    }
    ParsedXml p(text);
    ASSERT_NE(p.root, nullptr);
    exerciseWholeTree(p.root, "z", kDepth);
    // A deep subtree detached into a document of its own, then both freed.
    TreeNode* mid = p.root;
    for (int i = 0; i < kDepth / 2; ++i) {
        mid = mid->getFirstChild();
    }
    zavora::TreeInfo* old = mid->detach(false);
    EXPECT_EQ(old, p.doc());
    ASSERT_NE(mid->m_treeInfo, old);
    EXPECT_EQ(mid->searchByTag(nullptr, "z")->m_treeInfo, mid->m_treeInfo);
    zavora::ZavoraObject::deleteObject(mid->m_treeInfo);
}

TEST(XmlParser, MillionElementsFlat) {
    const int kCount = 1000000;
    std::string text = "<r>";
    text.reserve(kCount * 4 + 64);
    for (int i = 0; i < kCount - 1; ++i) {
        text += "<e/>";
    }
    text += "<z k='v'>deep</z></r>";
    ParsedXml p(text);
    ASSERT_NE(p.root, nullptr);
    ASSERT_EQ(p.root->getNumChildren(), kCount);
    EXPECT_EQ(p.root->nthChildWithTag(kCount - 2, "e"), p.root->getChild(kCount - 2));
    exerciseWholeTree(p.root, "z", kCount + 1);
}

}  // namespace
