// Deterministic mutations of valid documents (bit flips, byte changes,
// truncations) through the parser in both trimming modes, the searches, both
// written forms (parsed again), a detach and the destruction of every
// document: nothing may crash, hang, read past the text or leak (ASan
// watches).

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "doc/XmlTestUtil.h"
#include "doc/xml/TreeInfo.h"
#include "doc/xml/TreeNode.h"
#include "support/Hex.h"
#include "support/Mutate.h"

using zavora::TreeNode;

namespace {

const char* const kSeeds[] = {
    "<?xml version=\"1.0\" encoding='utf-8' standalone=\"yes\"?>\n"
    "<?xml-stylesheet href='a.xsl'?><?pi data?>\n"
    "<!DOCTYPE r [<!ELEMENT r ANY><!ENTITY e \"v\"><!-- c -->]>\n"
    "<r xmlns:p='urn:p' a=\"1&amp;2&#xA;\" p:b='x'>text &e; &lt;<p:c k='v'>in</p:c>"
    "<!-- note --><![CDATA[raw < ]]]>dropped<d/><e x=y z='w'>t<f><g/></f></e>tail</r>",
    "<a>  x <b/> y <![CDATA[c]]> <c>1</c><c>2</c><?p q?><!--x--></a>",
    "<s:Envelope xmlns:s='urn:s'><s:Body><m:Get xmlns:m='urn:m' id='7'>"
    "<m:Key>caf\xc3\xa9 &#169;</m:Key></m:Get></s:Body></s:Envelope>",
};

void exercise(const std::string& text) {
    for (bool autoTrim : {false, true}) {
        zvtest::ParsedXml p(text, autoTrim);
        if (p.root == nullptr) {
            continue;
        }
        TreeNode* r = p.root;
        (void)zvtest::dumpTree(r);
        (void)r->searchByTag(nullptr, "*:c");
        TreeNode* first = r->searchByTag(nullptr, "*:e");
        (void)r->searchByTag(first, "*:e");
        (void)r->searchByAttr(nullptr, nullptr, "*:k", false, "v*");
        (void)r->searchByContent(nullptr, "c", "*");
        zavora::StringBuffer out;
        (void)r->appendContentDecoded(out);
        for (bool compact : {false, true}) {
            zavora::StringBuffer written;
            (void)r->serialize(compact, written, 0, 0, false);
            zvtest::ParsedXml again(zvtest::str(written), autoTrim);
        }
        // A child with its subtree into a document of its own.
        TreeNode* child = r->getChild(r->getNumChildren() / 2);
        if (child != nullptr && child->detach(false) != nullptr) {
            (void)zvtest::dumpTree(child);
            zavora::ZavoraObject::deleteObject(child->m_treeInfo);
        }
    }
}

TEST(XmlMutation, BitFlipsOfEveryByte) {
    for (const char* seed : kSeeds) {
        zvtest::forEachBitFlip(seed, exercise);
    }
}

TEST(XmlMutation, TruncationsAtEveryLength) {
    for (const char* seed : kSeeds) {
        zvtest::forEachTruncation(seed, exercise);
    }
}

TEST(XmlMutation, SeededRandomByteChanges) {
    zvtest::Bytes r = zvtest::randomBytes(4 * 3000, 0x786d6c);
    size_t k = 0;
    static const char kInteresting[] = "<>/!?[]-=\"' &;#x\t\n\x00\xff";
    for (const char* seed : kSeeds) {
        std::string base = seed;
        for (int round = 0; round < 1000; ++round) {
            std::string m = base;
            for (int c = 0; c < 4; ++c, ++k) {
                size_t pos = r[k % r.size()] * 131u % m.size();
                m[pos] = kInteresting[r[(k + 1) % r.size()] % (sizeof(kInteresting) - 1)];
            }
            exercise(m);
        }
    }
}

// The same mutations after the charset conversion of file loading, which may
// turn the bytes into UTF-16 or 8-bit text read through a code page.
TEST(XmlMutation, ConvertedBytes) {
    std::string utf16 = "\xff\xfe";
    for (char c : std::string("<r a='1'>\xe9<b>x</b></r>")) {
        utf16 += c;
        utf16 += '\0';
    }
    const std::string bases[] = {utf16, "<?xml version='1.0' encoding='windows-1252'?><r>\x80</r>"};
    for (const std::string& base : bases) {
        zvtest::forEachBitFlip(base, [](const std::string& m) {
            zavora::DataBuffer db;
            ASSERT_TRUE(db.append(m.data(), static_cast<uint32_t>(m.size())));
            zavora::LogNull log;
            (void)db.convertXmlToUtf8(log);
            exercise(std::string(reinterpret_cast<const char*>(db.getData()), db.getSize()));
        });
    }
}

}  // namespace
