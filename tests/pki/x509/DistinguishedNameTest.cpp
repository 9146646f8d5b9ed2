// Algorithm identifiers of digests and distinguished names: text to DER
// against `openssl req -subj`, the attribute and string-type rules, and the
// rendering of a loaded Name.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "crypto/asn1/Asn1.h"
#include "pki/asn1/Asn1TestUtil.h"
#include "pki/x509/AlgorithmIdentifier.h"
#include "pki/x509/DistinguishedName.h"
#include "pki/x509/X509TestUtil.h"
#include "support/TempDir.h"

using zavora::AlgorithmIdentifier;
using zavora::Asn1;
using zavora::DataBuffer;
using zavora::DistinguishedName;
using zavora::LogNull;
using zavora::StringBuffer;
using zavora::XString;
using zvtest::Bytes;
using zvtest::NodeRef;

namespace {

// The subject Name DER of a certificate request openssl makes.
Bytes opensslSubjectDer(const zvtest::TempDir& dir, const std::string& subj) {
    (void)zvtest::runIn(dir.path(),
                        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                        "-keyout k.pem -subj '" + subj + "' -outform DER -out req.der");
    const std::string der = zvtest::TempDir::read(dir.file("req.der"));
    uint32_t consumed = 0;
    LogNull log;
    NodeRef req(zavora::DecodeToAsn(reinterpret_cast<const uint8_t*>(der.data()),
                                    static_cast<uint32_t>(der.size()), consumed, log));
    // Part 0 of a certificate request is its signed information, and part 1 of that, after the
    // version, is the subject Name.
    Asn1* info = req.get() != nullptr ? req->getPart(0) : nullptr;
    Asn1* name = info != nullptr ? info->getPart(1) : nullptr;
    if (name == nullptr) {
        ADD_FAILURE() << "no subject in the request";
        return {};
    }
    return zvtest::fromHex(zvtest::derHex(name));
}

// One AttributeTypeAndValue as the test reads it back.
struct Atv {
    // The value is kept as the raw content bytes, without conversion, so the tag is what tells two
    // string types with the same text apart.
    std::string oid;
    uint32_t tag;
    std::string value;
    bool operator==(const Atv&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Atv& a) {
    return os << a.oid << "/" << a.tag << "/" << a.value;
}

// The RDNs of a Name DER; each RDN must hold one value.
std::vector<Atv> readName(const DataBuffer& der) {
    std::vector<Atv> out;
    uint32_t consumed = 0;
    LogNull log;
    NodeRef name(zavora::DecodeToAsn(der.getData(), der.getSize(), consumed, log));
    EXPECT_NE(name.get(), nullptr);
    // EXPECT_NE does not leave the function, so an unreadable Name has to return here before its
    // parts are used.
    if (name.get() == nullptr) {
        return out;
    }
    for (int32_t i = 0; i < name->numParts(); ++i) {
        Asn1* set = name->getPart(i);
        EXPECT_EQ(set->numParts(), 1);
        Asn1* atv = set->getPart(0);
        StringBuffer oid;
        DataBuffer value;
        (void)atv->getPart(0)->getOidText(oid);
        (void)atv->getPart(1)->getContentBytes(value);
        // The string is built from pointer and size, so an empty value or one with zero bytes is
        // kept as it is.
        out.push_back({oid.getString(), atv->getPart(1)->m_tag,
                       std::string(reinterpret_cast<const char*>(value.getData()),
                                   value.getSize())});
    }
    return out;
}

constexpr const char* kCn = "2.5.4.3";
constexpr const char* kO = "2.5.4.10";
constexpr const char* kC = "2.5.4.6";
constexpr const char* kE = "1.2.840.113549.1.9.1";
constexpr const char* kDc = "0.9.2342.19200300.100.1.25";
// ASN.1 universal tag numbers, compared with m_tag of the value node.
constexpr uint32_t kUtf8 = 12;
constexpr uint32_t kPrintable = 19;
constexpr uint32_t kIa5 = 22;

TEST(DnTextToDer, EqualsTheSubjectOpensslWrites) {
    zvtest::TempDir dir;
    const Bytes expected = opensslSubjectDer(dir, "/CN=Test CA/O=Example Org/C=US");
    DataBuffer der;
    LogNull log;
    ASSERT_TRUE(zavora::dnTextToDer("CN=Test CA, O=Example Org, C=US", der, log));
    // The bytes are compared first. The reading below then spells out which string types that
    // implies: PrintableString for the country, UTF8String for the other two.
    EXPECT_EQ(zvtest::hexOfDb(der), zvtest::toHex(expected));
    const std::vector<Atv> want = {
        {kCn, kUtf8, "Test CA"}, {kO, kUtf8, "Example Org"}, {kC, kPrintable, "US"}};
    EXPECT_EQ(readName(der), want);
}

// The rows fix how text is split and typed. Quotes protect a comma and are dropped, while a
// backslash before a comma protects it but stays in the value. A plus sign does not start a second
// value, blanks and tabs around names and values are trimmed, and attribute names are
// case-sensitive. The string type depends on the value too: C=DE is PrintableString, but a country
// with a non-ASCII letter is UTF8String, and E is IA5String for an address but UTF8String for
// "nobody".
TEST(DnTextToDer, AttributeAndStringTypeRules) {
    struct Case {
        const char* text;
        std::vector<Atv> rdns;
        bool unrecognized;
    };
    const Case cases[] = {
        {"DC=alpha", {{kDc, kIa5, "alpha"}}, false},
        {"C=DE", {{kC, kPrintable, "DE"}}, false},
        {"C=\xC3\x9C", {{kC, kUtf8, "\xC3\x9C"}}, false},
        {"E=someone@example.org", {{kE, kIa5, "someone@example.org"}}, false},
        {"E=nobody", {{kE, kUtf8, "nobody"}}, false},
        {"O=R&D", {{kO, kIa5, "R&D"}}, false},
        {"O=\"Widgets, Inc.\"", {{kO, kUtf8, "Widgets, Inc."}}, false},
        {"O=Widgets\\, Inc", {{kO, kUtf8, "Widgets\\, Inc"}}, false},
        {"CN=a+OU=b", {{kCn, kUtf8, "a+OU=b"}}, false},
        {" CN =  spaced out ,\tO=\tx\t", {{kCn, kUtf8, "spaced out"}, {kO, kUtf8, "x"}}, false},
        {"CN", {{kCn, kUtf8, ""}}, false},
        {"ST=a, S=b, L=c, OU=d, STREET=e, SN=f, SERIALNUMBER=g",
         {{"2.5.4.8", kUtf8, "a"},
          {"2.5.4.8", kUtf8, "b"},
          {"2.5.4.7", kUtf8, "c"},
          {"2.5.4.11", kUtf8, "d"},
          {"2.5.4.9", kUtf8, "e"},
          {"2.5.4.4", kUtf8, "f"},
          {"2.5.4.5", kUtf8, "g"}},
         false},
        {"cn=x", {}, true},
        {"CN=x, bogus=y, O=z", {{kCn, kUtf8, "x"}, {kO, kUtf8, "z"}}, true},
        {"", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        zvtest::RecordingLog log;
        DataBuffer der;
        // The conversion succeeds even with an unknown attribute, which is left out while its
        // neighbours are kept: "CN=x, bogus=y, O=z" gives two RDNs.
        ASSERT_TRUE(zavora::dnTextToDer(c.text, der, log));
        EXPECT_EQ(readName(der), c.rdns);
        const std::vector<std::string> errors = zvtest::errorLines(log);
        if (c.unrecognized) {
            // One error line per unknown attribute; its name and value follow as data lines.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], "Unrecognized distinguished name attribute.");
            EXPECT_NE(log.text().find("data: dnAttr = "), std::string::npos);
            EXPECT_NE(log.text().find("data: dnValue = "), std::string::npos);
        } else {
            EXPECT_TRUE(errors.empty()) << log.text();
        }
        if (c.rdns.empty()) {
            // A name without RDNs is still valid DER: a SEQUENCE of length 0.
            EXPECT_EQ(zvtest::hexOfDb(der), "3000");
        }
    }
}

TEST(AlgorithmIdentifier, HashIdsAndTheirDer) {
    struct Case {
        int32_t id;
        const char* oid;  // null: no OID
    };
    const Case cases[] = {
        {1, "1.3.14.3.2.26"},          {2, "2.16.840.1.101.3.4.2.2"},
        {3, "2.16.840.1.101.3.4.2.3"}, {4, "1.2.840.113549.2.2"},
        {5, "1.2.840.113549.2.5"},     {7, "2.16.840.1.101.3.4.2.1"},
        {13, "1.2.643.2.2.9"},         {0, nullptr},
        {6, nullptr},                  {8, nullptr},
        {16, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Starts with text so that an id without an OID proves the output is cleared, not just
        // left alone.
        StringBuffer oid("left over");
        EXPECT_EQ(zavora::hashIdToOid(c.id, oid), c.oid != nullptr);
        EXPECT_EQ(zvtest::strOf(oid), c.oid != nullptr ? c.oid : "");
        AlgorithmIdentifier alg;
        // The object must follow the same mapping as hashIdToOid and end up with an empty m_oid
        // when the id has none.
        EXPECT_EQ(alg.setHashAlgorithm(c.id), c.oid != nullptr);
        EXPECT_EQ(zvtest::strOf(alg.m_oid), c.oid != nullptr ? c.oid : "");
    }

    LogNull log;
    AlgorithmIdentifier sha256;
    ASSERT_TRUE(sha256.setHashAlgorithm(7));
    // The second argument decides whether a NULL parameter follows the OID. The OID element takes
    // 11 bytes, so the SEQUENCE length is 0b without the NULL and 0d with its two bytes 05 00.
    NodeRef withNull(sha256.toAsn1(log, true));
    EXPECT_EQ(zvtest::derHex(withNull.get()), "300d06096086480165030402010500");
    NodeRef bare(sha256.toAsn1(log, false));
    EXPECT_EQ(zvtest::derHex(bare.get()), "300b0609608648016503040201");

    // An id without an OID leaves the text empty: SHA-1 is written and kept.
    AlgorithmIdentifier unknown;
    EXPECT_FALSE(unknown.setHashAlgorithm(6));
    NodeRef sha1(unknown.toAsn1(log, true));
    EXPECT_EQ(zvtest::derHex(sha1.get()), "300906052b0e03021a0500");
    EXPECT_EQ(zvtest::strOf(unknown.m_oid), "1.3.14.3.2.26");

    // Text that is no OID gives a SEQUENCE without it.
    AlgorithmIdentifier broken;
    (void)broken.m_oid.append("not.an.oid");
    NodeRef empty(broken.toAsn1(log, true));
    EXPECT_EQ(zvtest::derHex(empty.get()), "30020500");
}

TEST(DistinguishedName, RendersALoadedName) {
    zvtest::TempDir dir;
    const Bytes subject = opensslSubjectDer(dir, "/CN=Test CA/O=Widgets, Inc./C=US");
    DataBuffer der;
    zvtest::fill(der, subject);
    DistinguishedName dn;
    LogNull log;
    ASSERT_TRUE(dn.loadDer(der, log));
    XString text;
    dn.toDnString(text, log);
    // The value with the comma gets its quotes back on output, so the text has the form that
    // dnTextToDer reads.
    EXPECT_EQ(zvtest::utf8(text), "CN=Test CA, O=\"Widgets, Inc.\", C=US");

    // Bytes after the Name are not read.
    (void)der.appendTwoBytes(0x05, 0x00);
    (void)der.appendTwoBytes(0x02, 0x01);
    // The four added bytes end in 02 01, an INTEGER that announces one byte and has none, so a
    // reader that went on past the Name would run into broken DER.
    DistinguishedName trailing;
    ASSERT_TRUE(trailing.loadDer(der, log));
    XString again;
    trailing.toDnString(again, log);
    EXPECT_EQ(zvtest::utf8(again), zvtest::utf8(text));
}

TEST(DistinguishedName, RendersAtMost101Rdns) {
    std::string textIn;
    std::string expected;
    for (int i = 0; i < 150; ++i) {
        const std::string part = "CN=r" + std::to_string(i);
        textIn += (i > 0 ? ", " : "") + part;
        // Indexes 0 to 100 make 101 entries. The rest are dropped without an ellipsis or a
        // trailing separator.
        if (i < 101) {
            expected += (i > 0 ? ", " : "") + part;
        }
    }
    DataBuffer der;
    LogNull log;
    ASSERT_TRUE(zavora::dnTextToDer(textIn.c_str(), der, log));
    DistinguishedName dn;
    ASSERT_TRUE(dn.loadDer(der, log));
    XString out;
    dn.toDnString(out, log);
    EXPECT_EQ(zvtest::utf8(out), expected);
}

TEST(DistinguishedName, EmptyAndUnreadableNames) {
    DistinguishedName empty;
    DataBuffer der;
    zvtest::fill(der, zvtest::fromHex("3000"));
    zvtest::RecordingLog log;
    ASSERT_TRUE(empty.loadDer(der, log));
    XString out;
    (void)out.appendUtf8("kept");
    // With nothing to render, the output is left untouched and only the error line tells the
    // caller.
    empty.toDnString(out, log);
    EXPECT_EQ(zvtest::utf8(out), "kept");
    EXPECT_EQ(zvtest::errorLines(log), std::vector<std::string>{"Nothing in DistinguishedName"});

    DistinguishedName broken;
    // The outer SEQUENCE announces 5 bytes but only 3 follow, so the load itself must fail.
    zvtest::fill(der, zvtest::fromHex("3005310330"));
    EXPECT_FALSE(broken.loadDer(der, log));
    zvtest::fill(der, Bytes());
    EXPECT_FALSE(broken.loadDer(der, log));
}

TEST(DistinguishedName, RdnShapeMessages) {
    // A Name whose RDNs are not SETs of SEQUENCEs starting with an OID: each
    // bad RDN is reported and skipped, the good one is rendered.
    struct Case {
        const char* hex;
        const char* message;
    };
    // Each row breaks one level further in. In the last one, 3006 is the Name, 3104 the SET, 3002
    // the SEQUENCE, and 0500 is a NULL where the OID belongs.
    const Case cases[] = {
        {"3002" "0500", "DistinguishedName: Expected set."},
        {"3002" "3100", "DistinguishedName is empty."},
        {"3004" "31020500", "DistinguishedName: Expected sequence."},
        {"3006" "310430020500", "DistinguishedName: Expected oid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        DataBuffer der;
        zvtest::fill(der, zvtest::fromHex(c.hex));
        DistinguishedName dn;
        zvtest::RecordingLog log;
        // These names are well-formed DER, so loading succeeds; the shape of the RDNs is judged
        // only when they are rendered.
        ASSERT_TRUE(dn.loadDer(der, log));
        XString out;
        dn.toDnString(out, log);
        EXPECT_EQ(zvtest::utf8(out), "");
        // Comparing the whole list shows that no second, general message is added when nothing
        // could be rendered.
        EXPECT_EQ(zvtest::errorLines(log), std::vector<std::string>{c.message});
    }
}

}  // namespace
