// PKCS #12 bag attributes in their "Bag Attributes" text form: the blocks of
// `openssl pkcs12 -nodes` output read and written back, and the reader's and
// writer's rules on small texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/pk/SafeBagAttributes.h"
#include "pki/store/CertStoreTestUtil.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using namespace zavora;
using namespace zvtest;

namespace {

// Only spaces and CRs go, so a tab at the end stays. A line of nothing but these becomes empty,
// which is how sortedLines recognises a blank one.
std::string rtrim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

// The lines of a block, trailing blanks and CRs dropped, sorted.
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : splitLines(text)) {
        if (!rtrim(l).empty()) {
            out.push_back(rtrim(l));
        }
    }
    // Sorting lets two blocks match when their attributes come in a different order. Repeated
    // lines are kept, so an attribute written twice still shows as a difference.
    std::sort(out.begin(), out.end());
    return out;
}

std::string exported(SafeBagAttributes& a) {
    StringBuffer out;
    LogNull log;
    // The expectation is not fatal: after a failed export the caller still gets whatever was
    // written so far. An object without attributes must also export successfully, as an empty
    // text.
    EXPECT_TRUE(a.exportPemBagAttributes(out, log));
    return out.getString();
}

TEST(SafeBagAttributes, OpensslPkcs12BlocksRoundTrip) {
    const std::string text = certstoreBytes("leaf_p12_nodes.pem");
    size_t at = 0;
    int blocks = 0;
    int refused = 0;
    // Each pass has to move `at` beyond the header it just handled, or the same block would be
    // found again. Both paths do so by going on from the end of the header line.
    while ((at = text.find("Bag Attributes", at)) != std::string::npos) {
        SafeBagAttributes a;
        RecordingLog log;
        // The reader is given the whole rest of the file, not one block. It must stop at the
        // block's end by itself, or attributes of later blocks would be mixed in.
        const bool ok = a.setBagAttributes(text.c_str() + at, log);
        const size_t lineEnd = text.find('\n', at);
        // 31 is the full length of the literal: 14 for "Bag Attributes", 2 for the colon and
        // space, 15 for "<No Attributes>". Such a header is refused and leaves the object empty.
        if (text.compare(at, 31, "Bag Attributes: <No Attributes>") == 0) {
            EXPECT_FALSE(ok);
            EXPECT_FALSE(a.hasAny());
            ++refused;
            at = lineEnd;
            continue;
        }
        ASSERT_TRUE(ok) << log.text();
        // openssl's attribute lines: from the block's first line to the
        // subject=, Key Attributes or BEGIN line.
        size_t end = text.find("\nsubject=", at);
        // A marker that is not found gives npos, the largest size_t, so std::min ignores it and
        // the nearest marker present wins.
        end = std::min(end, text.find("\nKey Attributes", at));
        end = std::min(end, text.find("\n-----BEGIN", at));
        const std::string original = text.substr(at, end - at);
        const std::string written = exported(a);
        // CRLF is checked on the raw text because sortedLines drops the CRs before the comparison
        // below.
        EXPECT_EQ(written.find("\r\n") != std::string::npos, true);
        EXPECT_EQ(sortedLines(written), sortedLines(original));
        // The name holds markup characters and must come back unescaped, although other attributes
        // are kept as XML.
        EXPECT_EQ(a.m_friendlyName.getString(), std::string("Zv <Leaf> & Co"));
        EXPECT_EQ(a.m_localKeyId.getSize(), 20u);
        ++blocks;
        at = lineEnd;
    }
    // Without these counts the test would pass on a fixture with no header at all, since every
    // check sits inside the loop.
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(refused, 1);
}

TEST(SafeBagAttributes, ReaderAndWriterRules) {
    // The result tells whether the block was accepted, not whether every line was: a line with an
    // unknown name is dropped and the reader still returns true. An attribute line needs a later
    // line of dashes, otherwise the block is refused and nothing is kept, while a header followed
    // only by line ends is accepted without one.
    const struct {
        const char* what;
        const char* text;
        bool ok;
        const char* written;  // the export, CRLFs as "|"
    } cases[] = {
        {"first line with more text", "Bag Attributes: x\n    friendlyName: a\n-----BEGIN X", false,
         ""},
        {"only line ends", "Bag Attributes\r\n\r\n", true, ""},
        {"lines end at the BEGIN line", "Bag Attributes\n    friendlyName: a\n-----BEGIN X-----\n"
         "    localKeyID: 01\n", true, "Bag Attributes|    friendlyName: a|"},
        {"no dashes at all", "Bag Attributes\n    friendlyName: a\n", false, ""},
        {"key id bytes", "Bag Attributes\n    localKeyID: 01 02 03 \n-----BEGIN", true,
         "Bag Attributes|    localKeyID: 01 02 03|"},
        {"friendly name trimmed", "Bag Attributes\n    friendlyName:    My Name   \n---", true,
         "Bag Attributes|    friendlyName: My Name|"},
        {"CSP name without value",
         "Bag Attributes\n    Microsoft CSP Name: <No Values>\n---", true,
         "Bag Attributes|    Microsoft CSP Name: <No Values>|"},
        {"CSP name", "Bag Attributes\n    Microsoft CSP Name:   Zv CSP \xC3\xA9\n---", true,
         "Bag Attributes|    Microsoft CSP Name: Zv CSP \xC3\xA9|"},
        {"local key set", "Bag Attributes\n    microsoft local key set: <No Values>\n---", true,
         "Bag Attributes|    Microsoft Local Key set: <No Values>|"},
        {"dotted OID with octets", "Bag Attributes\n    1.2.3.4: 0A FF\n---", true,
         "Bag Attributes|    1.2.3.4: 0A FF|"},
        {"dotted OID without value", "Bag Attributes\n    1.3.6.1.4.1.99: <No Values>\n---", true,
         "Bag Attributes|    1.3.6.1.4.1.99: <No Values>|"},
        {"unknown name refused, later lines read",
         "Bag Attributes\n    color: red\n    friendlyName: b\n---", true,
         "Bag Attributes|    friendlyName: b|"},
        {"a name holding a dot is no OID",
         "Bag Attributes\n    1.2<a>: 01\n    a.b: 02\n    1..2: 03\n    .1.2: 04\n---", true,
         ""},
        {"Key Attributes ends the lines",
         "Bag Attributes\n    friendlyName: k\nKey Attributes: <No Attributes>\n"
         "    localKeyID: 05\n-----BEGIN", true, "Bag Attributes|    friendlyName: k|"},
        {"subject=/ ends the lines",
         "Bag Attributes\n    friendlyName: s\nsubject=/CN=a:b\n-----BEGIN", true,
         "Bag Attributes|    friendlyName: s|"},
    };
    for (const auto& c : cases) {
        SafeBagAttributes a;
        LogNull log;
        EXPECT_EQ(a.setBagAttributes(c.text, log), c.ok) << c.what;
        // The export is compared for refused texts too, which shows that a refusal leaves no
        // attribute behind.
        std::string w = exported(a);
        std::replace(w.begin(), w.end(), '\n', '|');
        // "a\r\n" has become "a\r|" and now ends as "a|". A bare LF would give the same result, so
        // only the round trip test notices a missing CR.
        w.erase(std::remove(w.begin(), w.end(), '\r'), w.end());
        EXPECT_EQ(w, c.written) << c.what;
    }
    SafeBagAttributes none;
    LogNull log;
    // A null text counts as nothing to read, not as an error.
    EXPECT_TRUE(none.setBagAttributes(nullptr, log));
}

TEST(SafeBagAttributes, RefusedNamesAreLoggedAndNeverReachTheXml) {
    SafeBagAttributes a;
    RecordingLog log;
    StringBuffer name("1.2<a>");
    StringBuffer value("01");
    EXPECT_FALSE(a.setFromText(name, value, log));
    EXPECT_NE(log.text().find("error: Unrecognized bag attribute."), std::string::npos);
    EXPECT_NE(log.text().find("data: bagAttrName = 1.2<a>"), std::string::npos);
    // The name is checked before a snippet is built, so a refusal adds no entry.
    EXPECT_EQ(a.m_attributes.getSize(), 0);

    // The snippet writer escapes what it is given.
    ASSERT_TRUE(a.addXmlSnippet("1.2</oid><x>", value, log));
    // addXmlSnippet does not check the OID itself, so escaping is what keeps the name from closing
    // the element. The value is read as hex: "01" is one byte, in base64 "AQ==".
    EXPECT_EQ(std::string(a.m_attributes.sbAt(0)->getString()),
              "<sequence><oid>1.2&lt;/oid&gt;&lt;x&gt;</oid><set><octets>AQ==</octets></set>"
              "</sequence>");
}

TEST(SafeBagAttributes, SnippetShapes) {
    SafeBagAttributes a;
    LogNull log;
    StringBuffer csp("Microsoft CSP Name");
    StringBuffer cspValue(" AB ");
    // The value is trimmed to "AB" and stored as two-byte characters, high byte first: 00 41 00 42
    // is "AEEAQg==" in base64.
    ASSERT_TRUE(a.setFromText(csp, cspValue, log));
    StringBuffer none("<no values>");
    // The marker for no values is recognised in lower case too and gives an empty set.
    ASSERT_TRUE(a.addXmlSnippet("1.3.6.1.4.1.311.17.2", none, log));
    StringBuffer hex("01 02");
    ASSERT_TRUE(a.addXmlSnippet("2.5.29.99", hex, log));
    ASSERT_EQ(a.m_attributes.getSize(), 3);
    EXPECT_EQ(std::string(a.m_attributes.sbAt(0)->getString()),
              "<sequence><oid>1.3.6.1.4.1.311.17.1</oid><set><universal tag=\"30\" "
              "constructed=\"0\">AEEAQg==</universal></set></sequence>");
    EXPECT_EQ(std::string(a.m_attributes.sbAt(1)->getString()),
              "<sequence><oid>1.3.6.1.4.1.311.17.2</oid><set /></sequence>");
    EXPECT_EQ(std::string(a.m_attributes.sbAt(2)->getString()),
              "<sequence><oid>2.5.29.99</oid><set><octets>AQI=</octets></set></sequence>");
}

// The XML reader takes almost any text; an empty entry is what it refuses.
TEST(SafeBagAttributes, WriterStopsAtBadXmlAndSkipsBadShapes) {
    SafeBagAttributes a;
    ASSERT_TRUE(a.m_friendlyName.append("n"));
    ASSERT_TRUE(a.m_attributes.appendSb(StringBuffer::createNewSbStr("<oid>1.2</oid>")));
    ASSERT_TRUE(a.m_attributes.appendSb(
        StringBuffer::createNewSbStr("<sequence><oid>1.2</oid><set /></sequence>")));
    // The writer treats the two faults differently: the entry without a sequence is skipped, while
    // this empty one ends the export.
    ASSERT_TRUE(a.m_attributes.appendSb(StringBuffer::createNewSb()));
    ASSERT_TRUE(a.m_attributes.appendSb(
        StringBuffer::createNewSbStr("<sequence><oid>1.3</oid><set /></sequence>")));
    RecordingLog log;
    StringBuffer out;
    EXPECT_FALSE(a.exportPemBagAttributes(out, log));
    // Text written before the failure stays in the buffer, and the valid 1.3 entry after the empty
    // one is not reached.
    EXPECT_EQ(std::string(out.getString()),
              "Bag Attributes\r\n    friendlyName: n\r\n    1.2: <No Values>\r\n");
    EXPECT_NE(log.text().find("error: Invalid bag attribute XML."), std::string::npos);
}

TEST(SafeBagAttributes, DottedDecimalOids) {
    // The whole text must be groups of digits joined by single dots, with at least one dot. Even a
    // trailing space is refused, so callers have to trim first.
    const struct {
        const char* text;
        bool oid;
    } cases[] = {{"1.2", true},    {"1.2.840.113549.1.9.20", true}, {"1", false},
                 {"1.", false},     {".1.2", false},                 {"1..2", false},
                 {"1.2a", false},   {"1.2 ", false},                 {"", false},
                 {"1.2<a>", false}, {"a.b", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(isDottedDecimalOid(c.text), c.oid) << c.text;
    }
    EXPECT_FALSE(isDottedDecimalOid(nullptr));
}

}  // namespace
