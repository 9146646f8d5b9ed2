// The parser against python's XML parsers on a generated corpus of
// well-formed documents (tools/xml_corpus.py, fixed seed), each checked by
// xmllint: namespaces, attributes, the five named entities, character
// references, internal entities, CDATA, comments, processing instructions and
// a DOCTYPE with an internal subset.
//
// python's trees (xml.dom.minidom with prefixes kept as written, and
// xml.etree for namespace-resolved local names) are mapped to the library's
// reading by the generator script, which lists the divergences it maps:
// element text kept as written (references other than the five named ones
// included), text pieces joined with one blank, text after a CDATA section
// dropped, comments dropped, instructions kept in the document record, raw
// white space in attribute values kept where python turns it into blanks.
//
// The same documents saved as UTF-16LE and UTF-16BE with byte-order marks,
// and as windows-1252 and iso-8859-1 declared files, must give the same tree
// through parseXmlFile.
//
// Every tree read from the corpus, written back indented and compact, must be
// well-formed for xmllint, and python (through the generator's mapping,
// tools/xml_roundtrip.py) and our parser must read the same tree from it.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "doc/XmlTestUtil.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"
#include "support/Hex.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using zavora::TreeNode;
using zvtest::escapeBytes;
using zvtest::ParsedXml;

namespace {

constexpr int kDocuments = 150;
constexpr int kSeed = 20240;

// The tree and prolog in the generator's format.
std::string libraryView(const ParsedXml& p, bool withDecl) {
    std::string out = zvtest::dumpTree(p.root, true);
    const zavora::TreeInfo* doc = p.doc();
    if (withDecl) {
        std::string decl = zvtest::attrList(&doc->m_declAttrs);
        out += "decl: " + escapeBytes(decl.data(), decl.size()) + "\n";
    }
    for (int32_t i = 0; i < doc->m_stylesheets.getSize(); ++i) {
        std::string s = zvtest::str(*doc->m_stylesheets.sbAt(i));
        out += "style: " + escapeBytes(s.data(), s.size()) + "\n";
    }
    std::string pis = zvtest::str(doc->m_otherPis);
    std::string doctype = zvtest::str(doc->m_doctype);
    out += "pis: " + escapeBytes(pis.data(), pis.size());
    out += "doctype: " + escapeBytes(doctype.data(), doctype.size()) + "\n";
    return out;
}

// The expected text without its "decl:" line.
std::string withoutDecl(const std::string& s) {
    size_t at = s.find("\ndecl: ");
    if (at == std::string::npos) {
        return s;
    }
    size_t end = s.find('\n', at + 1);
    return s.substr(0, at) + s.substr(end);
}

TreeNode* parseFile(const std::string& path, bool autoTrim) {
    zavora::LogNull log;
    return TreeNode::parseXmlFile(path.c_str(), log, autoTrim, false, false);
}

// The reverse of escapeBytes.
std::string unescapeBytes(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Every element in document order against xml.etree's namespace-resolved
// local name, asked through the "*:" query, and its number of children.
void checkLocalNames(const TreeNode* root, const std::string& expected, const std::string& what) {
    size_t pos = 0;
    zvtest::walkDocumentOrder(root, [&](const TreeNode* n, int) {
        size_t eol = expected.find('\n', pos);
        if (eol == std::string::npos) {
            ADD_FAILURE() << what << ": more elements than xml.etree saw";
            return;
        }
        std::string line = expected.substr(pos, eol - pos);
        pos = eol + 1;
        size_t blank = line.rfind(' ');
        std::string query = "*:" + unescapeBytes(line.substr(0, blank));
        EXPECT_TRUE(n->tagMatches(query.c_str(), false))
            << what << ": " << n->getTag() << " / " << query;
        EXPECT_EQ(n->getNumChildren(), std::stoi(line.substr(blank + 1)))
            << what << ": " << n->getTag();
    });
    EXPECT_EQ(pos, expected.size()) << what << ": fewer elements than xml.etree saw";
}

// Makes the corpus in `dir`; false (the test failed) when the generator
// fails.
bool makeCorpus(const zvtest::TempDir& dir) {
    bool ok = false;
    std::string made = zvtest::runCommand(
        "/usr/bin/python3 '" + zvtest::sourceDir() + "/tools/xml_corpus.py' '" + dir.path() + "' " +
            std::to_string(kDocuments) + " " + std::to_string(kSeed),
        &ok);
    EXPECT_TRUE(ok) << made;
    EXPECT_EQ(made, "ok " + std::to_string(kDocuments) + "\n");
    return ok;
}

TEST(XmlDifferential, PythonAndXmllintCorpus) {
    if (!zvtest::haveCommand("xmllint") || !zvtest::haveCommand("python3")) {
        GTEST_SKIP() << "xmllint or python3 not installed";
    }
    zvtest::TempDir dir;
    ASSERT_TRUE(makeCorpus(dir));
    bool ok = false;
    // Every file is well-formed XML for an independent parser.
    std::string lint = zvtest::runCommand("xmllint --noout '" + dir.path() + "'/*.xml 2>&1", &ok);
    ASSERT_TRUE(ok) << lint;

    int variants = 0;
    for (int i = 0; i < kDocuments; ++i) {
        char base[16];
        std::snprintf(base, sizeof(base), "%03d", i);
        const std::string stem = dir.file(base);
        for (int trim = 0; trim < 2; ++trim) {
            const std::string what = std::string(base) + (trim ? " (autoTrim)" : "");
            const std::string expected =
                zvtest::TempDir::read(stem + ".expect" + std::to_string(trim));
            ASSERT_FALSE(expected.empty()) << what;
            ParsedXml p(parseFile(stem + ".xml", trim != 0));
            ASSERT_NE(p.root, nullptr) << what;
            const std::string view = libraryView(p, true);
            EXPECT_EQ(view, expected) << what << "\n" << zvtest::TempDir::read(stem + ".xml");
            // The same text handed over in memory.
            ParsedXml mem(zvtest::TempDir::read(stem + ".xml"), trim != 0);
            EXPECT_EQ(libraryView(mem, true), view) << what;
            if (trim == 0) {
                checkLocalNames(p.root, zvtest::TempDir::read(stem + ".local"), what);
            }
            // Other charsets: the same tree; the declaration names them.
            for (const char* suffix : {".u16le.xml", ".u16be.xml", ".cp1252.xml", ".latin1.xml"}) {
                std::string path = stem + suffix;
                if (zvtest::TempDir::read(path).empty()) {
                    continue;
                }
                ++variants;
                ParsedXml v(parseFile(path, trim != 0));
                ASSERT_NE(v.root, nullptr) << what << suffix;
                EXPECT_EQ(libraryView(v, false), withoutDecl(expected)) << what << suffix;
            }
        }
    }
    // Two UTF-16 forms of every document, two 8-bit forms of every third.
    EXPECT_EQ(variants, 2 * (2 * kDocuments + 2 * ((kDocuments + 2) / 3)));
}

TEST(XmlDifferential, WrittenCorpusReadsBack) {
    if (!zvtest::haveCommand("xmllint") || !zvtest::haveCommand("python3")) {
        GTEST_SKIP() << "xmllint or python3 not installed";
    }
    zvtest::TempDir dir;
    ASSERT_TRUE(makeCorpus(dir));
    // Each document read in both trimming modes and written in both forms.
    std::string written;
    std::vector<std::string> views;
    for (int i = 0; i < kDocuments; ++i) {
        char base[16];
        std::snprintf(base, sizeof(base), "%03d", i);
        for (int trim = 0; trim < 2; ++trim) {
            ParsedXml p(parseFile(dir.file(base) + ".xml", trim != 0));
            ASSERT_NE(p.root, nullptr) << base;
            const std::string view = withoutDecl(libraryView(p, true));
            // A declaration names the charset the text is in.
            ASSERT_TRUE(p.root->setDeclEncodingIfAbsent("utf-8"));
            for (bool compact : {false, true}) {
                zavora::StringBuffer out;
                ASSERT_TRUE(p.root->serialize(compact, out, 0, 0, false));
                const std::string name = std::string(base) + (compact ? ".c" : ".i") +
                                         std::to_string(trim) + ".xml";
                const std::string path = dir.write(name, zvtest::str(out));
                written += " '" + path + "'";
                views.push_back(view);
                // Our parser reads the same tree back.
                ParsedXml back(zvtest::str(out), trim != 0);
                ASSERT_NE(back.root, nullptr) << name;
                EXPECT_EQ(withoutDecl(libraryView(back, true)), view) << name;
            }
        }
    }
    bool ok = false;
    std::string lint = zvtest::runCommand("xmllint --noout" + written + " 2>&1", &ok);
    ASSERT_TRUE(ok) << lint;
    std::string rt = zvtest::runCommand(
        "/usr/bin/python3 '" + zvtest::sourceDir() + "/tools/xml_roundtrip.py'" + written, &ok);
    ASSERT_TRUE(ok) << rt;
    ASSERT_EQ(rt, "ok " + std::to_string(views.size()) + "\n");
    size_t k = 0;
    for (int i = 0; i < kDocuments; ++i) {
        char base[16];
        std::snprintf(base, sizeof(base), "%03d", i);
        for (int trim = 0; trim < 2; ++trim) {
            for (const char* form : {".i", ".c"}) {
                const std::string name = std::string(base) + form + std::to_string(trim);
                const std::string python =
                    zvtest::TempDir::read(dir.file(name) + ".rt" + std::to_string(trim));
                EXPECT_EQ(withoutDecl(python), views[k]) << name << "\n"
                                                         << zvtest::TempDir::read(
                                                                dir.file(name) + ".xml");
                ++k;
            }
        }
    }
}

}  // namespace
