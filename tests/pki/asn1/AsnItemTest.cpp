// ASN.1 items: decoding with its value rules, the DER writer and SET OF
// order, the XML form of ASN.1 (der_to_xml, xml_to_der) with its escapes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/asn1/AsnItem.h"
#include "crypto/asn1/Der.h"
#include "crypto/bignum/mp_int.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/hash/Oid.h"
#include "doc/xml/ClsXml.h"
#include "doc/xml/TreeNode.h"
#include "pki/asn1/Asn1TestUtil.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using zavora::AsnItem;
using zavora::ClsXml;
using zavora::DataBuffer;
using zavora::StringBuffer;
using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::RecordingLog;

namespace {

// Keeps the error lines next to the result because success does not mean a quiet log: a lenient
// decode can return true and still have reported a stray byte.
struct XmlResult {
    bool ok = false;
    std::string xml;
    std::vector<std::string> errors;
};

XmlResult toXml(const std::string& hex, bool strict, bool firstItem) {
    DataBuffer der;
    zvtest::fill(der, fromHex(hex));
    StringBuffer out;
    RecordingLog log;
    XmlResult r;
    // The text is copied out whatever the return value is, so after a failure xml holds whatever
    // the call left in the buffer. Callers look at ok before they compare it.
    r.ok = zavora::der_to_xml(der, strict, firstItem, out, log);
    r.xml = zvtest::strOf(out);
    r.errors = zvtest::errorLines(log);
    return r;
}

// Loads the text into a new XML object and converts it back to DER; "FAILED"
// when either step fails.
std::string backToDer(const std::string& xml, RecordingLog* logOut = nullptr) {
    // The object is reference counted and released by hand at the end. Leave the function only
    // through that release: an early return or an ASSERT in between would leak it.
    ClsXml* x = ClsXml::createNew();
    RecordingLog own;
    RecordingLog& log = logOut != nullptr ? *logOut : own;
    StringBuffer text;
    (void)text.append(xml.c_str());
    // Overwritten only after both loading and conversion succeed. The word contains letters that
    // are not hex digits, so it can never equal a real encoding.
    std::string result = "FAILED";
    if (x->loadXmlSb(text, false, log)) {
        DataBuffer der;
        if (zavora::xml_to_der(*x, der, log)) {
            result = zvtest::hexOfDb(der);
        }
    }
    x->decRefCountChecked();
    return result;
}

// Turns a refused encoding into "FAILED", so one EXPECT_EQ against a string covers both the bytes
// and the refusals of the writer.
std::string itemDer(const AsnItem& item) {
    DataBuffer out;
    return item.encodeDer(out) ? zvtest::hexOfDb(out) : "FAILED";
}

// The element structure of an XML text: tags and nesting, without content.
std::string shape(const zavora::TreeNode* n) {
    // Calls itself for the children and closes the bracket after the last one, which keeps
    // siblings and nested elements apart: a sequence with two strings gives
    // "sequence(utf8()utf8())", while a string inside a string would give "utf8(utf8())".
    std::string s = n->getTag();
    s += "(";
    for (const zavora::TreeNode* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
        s += shape(c);
    }
    return s + ")";
}

std::string xmlShape(const std::string& xml) {
    StringBuffer text;
    (void)text.append(xml.c_str());
    zavora::LogNull log;
    ClsXml* x = ClsXml::createNew();
    // Text that does not load gives "NONE", which has no brackets and so differs from the shape of
    // a loaded document. Two texts that both fail would compare equal, so a test that compares two
    // shapes also needs proof that they load.
    std::string s = x->loadXmlSb(text, false, log) ? shape(x->getTreeNode()) : "NONE";
    x->decRefCountChecked();
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// DER to XML: the cases of the reader and writer, with their messages
// ---------------------------------------------------------------------------

TEST(AsnItem, DerToXmlCases) {
    // In this table an empty errors list is a claim of its own: no error line may be logged. The
    // xml column counts only for rows with ok set.
    struct Case {
        const char* der;
        bool strict;
        bool firstItem;
        bool ok;
        const char* xml;
        std::vector<std::string> errors;
    };
    // Some rows worked out: 30 05 covers five content bytes, so the element ends after seven and
    // 01 is left over, which the three opening rows treat by mode. 03 03 04 ab c0 holds 16 bits
    // less 4 unused, so n is 12. 06 02 81 34 is 1 * 128 + 52 = 180, and 180 - 80 gives 2.100. The
    // arc in 2a 90 80 80 80 00 is 16 * 2^28 = 2^32, one more than 32 bits hold. In df 82 00 the
    // tag is 2 * 128 + 0 = 256.
    const std::vector<Case> cases = {
        // A SEQUENCE and one stray byte.
        {"30 05 02 01 05 05 00 01", false, true, true,
         "<sequence><int>05</int><null /></sequence>", {}},
        {"30 05 02 01 05 05 00 01", false, false, true,
         "<sequence><int>05</int><null /></sequence>",
         {"premature end of BER encoding (C)", "Failed to parse ASN.1 header."}},
        {"30 05 02 01 05 05 00 01", true, false, false, "",
         {"premature end of BER encoding (C)", "Failed to parse ASN.1 header."}},
        // BOOLEAN: any byte but FF is false; the length must be 1.
        {"01 01 01", true, false, true, "<bool>0</bool>", {}},
        {"01 01 ff", true, false, true, "<bool>1</bool>", {}},
        {"01 02 ff ff", true, false, false, "",
         {"Invalid ASN.1 - cannot decode boolean.", "DER contains no ASN.1 nodes."}},
        {"02 01 ff", true, false, true, "<int>FF</int>", {}},
        {"02 02 00 80", true, false, true, "<int>0080</int>", {}},
        {"02 00", true, false, false, "",
         {"Invalid ASN.1 - cannot decode integer.", "DER contains no ASN.1 nodes."}},
        // BIT STRING: unused bits, at least one bit.
        {"03 02 07 80", true, false, true, "<bits n=\"1\">80</bits>", {}},
        {"03 03 04 ab c0", true, false, true, "<bits n=\"12\">ABC0</bits>", {}},
        {"03 01 00", true, false, false, "",
         {"Invalid ASN.1 - cannot decode bit string.", "DER contains no ASN.1 nodes."}},
        // OIDs; an unfinished last subidentifier is dropped.
        {"06 03 55 04 03", true, false, true, "<oid>2.5.4.3</oid>", {}},
        {"06 02 81 34", true, false, true, "<oid>2.100</oid>", {}},
        {"06 02 55 84", true, false, true, "<oid>2.5</oid>", {}},
        {"06 01 84", true, false, false, "",
         {"Invalid ASN.1 - cannot decode OID.", "DER contains no ASN.1 nodes."}},
        {"06 06 2a 90 80 80 80 00", true, false, false, "",
         {"Invalid ASN.1 - cannot decode OID.", "DER contains no ASN.1 nodes."}},
        {"0d 03 05 81 00", true, false, true, "<relativeOid>5.128</relativeOid>", {}},
        // A constructed OCTET STRING of indefinite length is joined.
        {"24 80 04 02 41 42 04 01 43 00 00", true, false, true, "<octets>QUJD</octets>", {}},
        {"24 00", true, false, true, "<octets></octets>", {}},
        // A context-specific primitive [0]: the tagged form with base64 lines.
        {"80 03 01 02 03", true, false, true,
         "<contextSpecific tag=\"0\" constructed=\"0\">AQID\r\n</contextSpecific>", {}},
        {"a0 00", true, false, true,
         "<contextSpecific tag=\"0\" constructed=\"1\"></contextSpecific>", {}},
        {"80 00", true, false, true, "<contextSpecific tag=\"0\" constructed=\"0\" />", {}},
        {"41 01 ff", true, false, true,
         "<application tag=\"1\" constructed=\"0\">/w==\r\n</application>", {}},
        {"df 82 00 00", true, false, true, "<private tag=\"256\" constructed=\"0\" />", {}},
        // Two top-level elements become one sequence element.
        {"02 01 01 02 01 02", true, false, true, "<sequence><int>01</int><int>02</int></sequence>",
         {}},
        {"02 01 01 02 01 02", true, true, true, "<int>01</int>", {}},
        {"", true, false, false, "", {"Failed to decode DER -- number of bytes in DER is zero."}},
        {"00 00", true, false, false, "", {"DER contains no ASN.1 nodes."}},
        // Strings: trailing NULs of printable, ia5 and utctime are not written.
        {"13 03 41 42 00", true, false, true, "<printable>AB</printable>", {}},
        {"16 02 61 00", true, false, true, "<ia5>a</ia5>", {}},
        {"17 0d 32 35 30 31 30 31 31 32 30 30 30 30 5a", true, false, true,
         "<utctime>250101120000Z</utctime>", {}},
        {"14 02 41 e9", true, false, true, "<t61>A\xc3\xa9</t61>", {}},
        {"0c 02 c3 a9", true, false, true, "<utf8>\xc3\xa9</utf8>", {}},
        {"0c 02 c3 41", true, false, false, "",
         {"invalid input byte value", "Invalid ASN.1 - cannot decode UTF-8 string.",
          "DER contains no ASN.1 nodes."}},
        {"0c 02 f8 80", true, false, false, "",
         {"invalid count", "Invalid ASN.1 - cannot decode UTF-8 string.",
          "DER contains no ASN.1 nodes."}},
        // Other universal types keep their bytes in the tagged form.
        {"1e 04 00 41 00 42", true, false, true,
         "<universal tag=\"30\" constructed=\"0\">AEEAQg==\r\n</universal>", {}},
        {"18 00", true, false, true, "<universal tag=\"24\" constructed=\"0\" />", {}},
        // A primitive SEQUENCE is read as an OCTET STRING.
        {"10 01 41", true, false, true, "<octets>QQ==</octets>",
         {"Found primitive SEQUENCE or SETOF in ASN.1!"}},
        // The empty NULL and a NULL with content (skipped).
        {"05 01 00", true, false, true, "<null />", {}},
        // Constructed encodings of other universal types keep their parts.
        {"23 04 03 02 00 41", true, false, true,
         "<universal tag=\"3\" constructed=\"1\"><bits n=\"8\">41</bits></universal>", {}},
        {"24 03 02 01 05", true, false, true,
         "<universal tag=\"4\" constructed=\"1\"><int>05</int></universal>", {}},
        // Context-specific [4] is not an OCTET STRING, whatever it holds.
        {"a4 03 04 01 41", true, false, true,
         "<contextSpecific tag=\"4\" constructed=\"1\"><octets>QQ==</octets></contextSpecific>", {}},
    };
    for (const Case& c : cases) {
        // The expectations below are shared by the whole table, so without this trace a failure
        // would not tell which row or which flags caused it.
        SCOPED_TRACE(std::string(c.der) + (c.strict ? " strict" : " lenient") +
                     (c.firstItem ? " first" : ""));
        XmlResult r = toXml(c.der, c.strict, c.firstItem);
        EXPECT_EQ(r.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(r.xml, c.xml);
        }
        // Compared for successes as well: the lenient row with the stray byte and the primitive
        // SEQUENCE both return true and still log errors. The order and the number of lines count
        // too.
        EXPECT_EQ(r.errors, c.errors);
    }
}

// These inputs fail although elements before the bad one may have been read. Returning the
// readable part as success would hide lost data, so the conversion must also notice that it did
// not reach the end.
TEST(AsnItem, DerToXmlFailsWhenTheDecodingStoppedEarly) {
    struct Case {
        const char* der;
        bool strict;
        std::vector<std::string> errors;
    };
    // The numbers behind the length rows: 30 06 has six content bytes, the INTEGER uses three, and
    // 04 05 41 then asks for five bytes with one left. In the second row 30 10 asks for 16 bytes
    // with three left. The repeated messages are expected, since an outer level can meet the same
    // bad bytes after the inner one gave up.
    const std::vector<Case> cases = {
        // A primitive element runs past its SEQUENCE's content: abort.
        {"30 06 02 01 05 04 05 41", false,
         {"Data length exceeds remaining amount of ASN.1 data.",
          "The DER was not decoded to its end."}},
        // A constructed element runs past the end, after a first element.
        {"05 00 30 10 02 01 05", false,
         {"ASN data length exceeds remaining number of bytes available.",
          "The DER was not decoded to its end."}},
        // A value rule fails inside a SEQUENCE. The enclosing level goes on
        // after the bytes its nested level counted, so it meets the bad
        // element again.
        {"30 07 02 01 05 01 02 ff ff", true,
         {"Invalid ASN.1 - cannot decode boolean.", "Invalid ASN.1 - cannot decode boolean.",
          "The DER was not decoded to its end."}},
        // A header that cannot be read inside constructed content (lenient);
        // the outermost level then ignores the same trailing byte.
        {"30 04 02 01 05 1f", false,
         {"premature end of BER encoding (A)", "Failed to parse ASN.1 header.",
          "premature end of BER encoding (A)", "Failed to parse ASN.1 header.",
          "The DER was not decoded to its end."}},
        // A high tag number that begins with a zero octet (X.690 8.1.2.4.2 c) is no header: as
        // 1F 00 it would be an end-of-contents in disguise, written back as 00 00.
        {"1f 80 00 00", false,
         {"error in BER encoding: tag number begins with a zero octet.",
          "Failed to parse ASN.1 header.", "DER contains no ASN.1 nodes."}},
        {"24 80 04 01 43 1f 00 00 00 00", false,
         {"error in BER encoding: tag number begins with a zero octet.",
          "Failed to parse ASN.1 header.",
          "error in BER encoding: tag number begins with a zero octet.",
          "Failed to parse ASN.1 header.", "The DER was not decoded to its end."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der);
        XmlResult r = toXml(c.der, c.strict, false);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.errors, c.errors);
    }
    // The abort is reported on the way out with the depth of each level.
    DataBuffer der;
    // The overrun of the first row, wrapped in one more SEQUENCE, so the abort has to pass through
    // two constructed levels. Both depths are searched for separately; their order in the log is
    // not tested.
    zvtest::fill(der, fromHex("30 08 30 06 02 01 05 04 05 41"));
    StringBuffer out;
    RecordingLog log;
    EXPECT_FALSE(zavora::der_to_xml(der, false, false, out, log));
    const std::string text = log.text();
    EXPECT_NE(text.find("info: Abort ASN.1 processing...\ndata: recursiveDepth = 2"),
              std::string::npos);
    EXPECT_NE(text.find("info: Abort ASN.1 processing...\ndata: recursiveDepth = 1"),
              std::string::npos);
}

TEST(AsnItem, OverLongConstructedElementLogsItsSixValues) {
    DataBuffer der;
    // How the logged values follow from the bytes: a1 is 1010 0001, so the class bits give 2, the
    // constructed bit is set and the tag is 1. The header is two bytes long, 0x10 asks for 16
    // bytes, and just 02 01 05, three bytes, remain. The leading NULL makes the faulty element the
    // second one.
    zvtest::fill(der, fromHex("05 00 a1 10 02 01 05"));
    StringBuffer out;
    RecordingLog log;
    EXPECT_FALSE(zavora::der_to_xml(der, true, false, out, log));
    EXPECT_NE(log.text().find("error: ASN data length exceeds remaining number of bytes available.\n"
                              "data: tag = 1\n"
                              "data: idClass = 2\n"
                              "data: bConstructed = True\n"
                              "data: headerLen = 2\n"
                              "data: dataLen = 16\n"
                              "data: inlen = 3"),
              std::string::npos)
        << log.text();
}

TEST(AsnItem, StrictModeFailsOnANestedHeader) {
    // The same bytes as a lenient row of the test before. There the outer level goes on and
    // reports the stray 1f again; in strict mode the first failure ends the decoding, so the
    // header messages come once. The texts are compared letter for letter, spelling included.
    XmlResult r = toXml("30 04 02 01 05 1f", true, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.errors, (std::vector<std::string>{"premature end of BER encoding (A)",
                                                  "Failed to parse ASN.1 header.",
                                                  "Failed to decode ASN.1 contructed."}));
}

TEST(AsnItem, DecodeAsnReturnsTheFirstItemAndItsLength) {
    struct Case {
        const char* der;
        bool found;
        uint32_t consumed;
        const char* xml;
    };
    // The count includes header and end-of-contents bytes: 24 80 04 01 41 00 00 is seven, and the
    // 05 00 behind it stays unread. In the row with the bad BOOLEAN the count is 2 for the header
    // plus 3 for the INTEGER, so 5 of 9 bytes. That gap is how a caller can tell a partial item
    // from a whole one.
    const Case cases[] = {
        {"30 05 02 01 05 05 00 01", true, 7, "<sequence><int>05</int><null /></sequence>"},
        // The first-item flag stops after a primitive first element too.
        {"02 01 05 02 01 06", true, 3, "<int>05</int>"},
        {"24 80 04 01 41 00 00 05 00", true, 7, "<octets>QQ==</octets>"},
        // A value rule inside: the item holds what was read before it, and the
        // count stops there (callers that compare it with the length refuse).
        {"30 07 02 01 05 01 02 ff ff", true, 5, "<sequence><int>05</int></sequence>"},
        {"01 02 ff ff", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der);
        Bytes b = fromHex(c.der);
        // No row expects 99, so for a row that yields an item, a decoder that left the count
        // untouched would fail the comparison.
        uint32_t consumed = 99;
        zavora::LogNull log;
        AsnItem* item = zavora::decodeAsn(b.data(), static_cast<uint32_t>(b.size()), consumed, log);
        // Has to be an ASSERT: the lines after it use the item according to the pointer, and a row
        // with the wrong outcome has nothing useful left to check.
        ASSERT_EQ(item != nullptr, c.found);
        if (item != nullptr) {
            EXPECT_EQ(consumed, c.consumed);
            StringBuffer xml;
            ASSERT_TRUE(item->toXml(xml));
            EXPECT_EQ(zvtest::strOf(xml), c.xml);
            // The decoded item belongs to the caller, who frees it with delete. AsnItem is not
            // reference counted here the way ClsXml is.
            delete item;
        }
    }
    // With verbose logging the decoding runs in its own context.
    Bytes b = fromHex("06 09 2a 86 48 86 f7 0d 01 07 01");
    RecordingLog log;
    log.m_verboseLogging = true;
    uint32_t consumed = 0;
    AsnItem* item = zavora::decodeAsn(b.data(), static_cast<uint32_t>(b.size()), consumed, log);
    ASSERT_NE(item, nullptr);
    delete item;
    const std::string text = log.text();
    // Searching backwards from position 0 can only match at the very start, so this requires the
    // context to be opened before anything else is logged.
    EXPECT_EQ(text.rfind("enter: decodeAsn\n", 0), 0u);
    EXPECT_NE(text.find("data: Oid = 1.2.840.113549.1.7.1 (PKCS7 Data)"), std::string::npos);
}

TEST(AsnItem, VerboseDecodingDescribesEachElement) {
    DataBuffer der;
    // Two top-level elements. The SET has 0x0f = 15 content bytes: 3 for the INTEGER, 4 for the
    // PrintableString and 8 for the OID. The empty constructed OCTET STRING after it is there to
    // bring out the messages for indefinite length and end-of-contents.
    zvtest::fill(der, fromHex("31 0f 02 01 05 13 02 41 42 06 06 2a 86 48 86 f7 0d 24 80 00 00"));
    StringBuffer out;
    RecordingLog log;
    log.m_verboseLogging = true;
    ASSERT_TRUE(zavora::der_to_xml(der, true, false, out, log)) << log.text();
    const std::string text = log.text();
    // Each text is looked for on its own, so neither the order nor extra lines matter. A text that
    // is not found is printed with the failure.
    for (const char* line :
         {"info: SET", "enter: decodeAsnConstructed", "info: Integer", "data: intBytes = 05",
          "info: Printable String", "data: Oid = 1.2.840.113549", "enter: parseAsnHeader",
          "data: id = 31", "info: constructed", "info: primitive", "info: Constructed Octet String",
          "info: Indefinite length...", "info: end-of-contents marker."}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

// ---------------------------------------------------------------------------
// XML to DER
// ---------------------------------------------------------------------------

TEST(AsnItem, XmlToDerCases) {
    struct Case {
        const char* xml;
        const char* der;  // "FAILED" when no DER comes out
    };
    // The writer does not simply mirror the reader. FF becomes 00ff, since a leading bit of 1
    // would make the INTEGER negative. Characters outside a string type are dropped: "12 3a4"
    // loses its a and keeps the space. A child without a usable value is left out of its sequence,
    // yet the same element fails when it stands alone. Without attributes a contextSpecific
    // element is written as primitive [0], so its first byte is 80. For private tag 256, ff is
    // followed by 82 00, which is 2 * 128 + 0.
    const Case cases[] = {
        {"<int>FF</int>", "020200ff"},
        {"<int>0080</int>", "02020080"},
        {"<bits n=\"1\">80</bits>", "03020080"},
        {"<bits n=\"0\" />", "0300"},
        {"<bool>1</bool>", "0101ff"},
        {"<bool>0</bool>", "010100"},
        {"<null />", "0500"},
        {"<octets>QUJD</octets>", "0403414243"},
        {"<oid>2.5.4.3</oid>", "0603550403"},
        {"<relativeOid>5.128</relativeOid>", "0d03058100"},
        {"<sequence><int></int><null /></sequence>", "30020500"},
        {"<sequence><bits>00</bits><null /></sequence>", "30020500"},
        {"<set><int>02</int><int>01</int></set>", "3106020102020101"},  // not sorted here
        {"<utctime>250101120000Z</utctime>", "170d3235303130313132303030305a"},
        {"<printable>A&amp;B</printable>", "1303412642"},
        {"<printable>caf\xc3\xa9</printable>", "1303636166"},
        {"<ia5>x\xe2\x82\xac</ia5>", "160178"},
        {"<numeric>12 3a4</numeric>", "120531322033 34"},
        {"<visible>hi</visible>", "1a026869"},
        {"<t61>A&amp;B</t61>", "1403412642"},
        {"<utf8>a&lt;b&amp;c&gt;</utf8>", "0c06613c6226633e"},
        {"<contextSpecific tag=\"0\" constructed=\"1\"><int>02</int></contextSpecific>",
         "a003020102"},
        {"<contextSpecific tag=\"3\" constructed=\"0\">AQID\r\n</contextSpecific>", "8303010203"},
        {"<contextSpecific>AQID</contextSpecific>", "8003010203"},
        {"<application tag=\"1\" constructed=\"0\">/w==</application>", "4101ff"},
        {"<private tag=\"256\" constructed=\"1\" />", "ff820000"},
        {"<universal tag=\"30\" constructed=\"0\">AEEAQg==\r\n</universal>", "1e0400410042"},
        {"<universal tag=\"4\" constructed=\"1\"><int>05</int></universal>", "2403020105"},
        {"<oid>1.2.x</oid>", "FAILED"},
        {"<int></int>", "FAILED"},
        {"<bits>00</bits>", "FAILED"},
        {"<bits n=\"-1\">00</bits>", "FAILED"},
        {"<unknown>1</unknown>", "FAILED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        std::string expect = c.der;
        // Blanks in the der column are only for reading; the encoder's hex has none, so they are
        // removed before the comparison.
        expect.erase(std::remove(expect.begin(), expect.end(), ' '), expect.end());
        EXPECT_EQ(backToDer(c.xml), expect);
    }
    RecordingLog log;
    EXPECT_EQ(backToDer("<bits>00</bits>", &log), "FAILED");
    EXPECT_EQ(zvtest::errorLines(log),
              (std::vector<std::string>{"XML is missing the 'n' attribute that specifies the number "
                                        "of bits in an ASN.1 bitstring.",
                                        "Failed to convert XML to DER."}));
    // Loading and conversion share this log, so the first line also shows that the XML loader
    // wrote nothing before xml_to_der began.
    EXPECT_EQ(log.lines.front(), "enter: xml_to_der");
}

TEST(AsnItem, UtcTimeOfFourCharactersOrLessIsTheCurrentTime) {
    const std::string der = backToDer("<utctime>2501</utctime>");
    // The content depends on the clock, so only its form can be tested: two header bytes and the
    // 13 characters of YYMMDDHHMMSSZ make 15 bytes, or 30 hex digits. The last byte, at digit 28,
    // must be 5a for Z.
    ASSERT_EQ(der.size(), 2u * 15);
    EXPECT_EQ(der.substr(0, 4), "170d");
    EXPECT_EQ(der.substr(28), "5a");
    EXPECT_NE(der, "170d32353031");
}

TEST(AsnItem, TextValuesAreEscapedAndSurviveTheXmlForm) {
    struct Case {
        const char* der;
        const char* xml;
    };
    // The emoji literal is split before "a" because a hex escape in C++ takes in as many hex
    // digits as follow, and a is one. The UTCTime value has five characters on purpose: with four
    // or fewer, the way back would write the current time instead.
    const Case cases[] = {
        // UTF8String "a<b&c>"
        {"0c06613c6226633e", "<utf8>a&lt;b&amp;c&gt;</utf8>"},
        // PrintableString holding '&'
        {"1303412642", "<printable>A&amp;B</printable>"},
        // A character beyond U+FFFF: one 4-byte sequence both ways.
        {"0c05f09f988061", "<utf8>\xf0\x9f\x98\x80" "a</utf8>"},
        // BMPString
        {"1e0600e900e0263a", "<universal tag=\"30\" constructed=\"0\">AOkA4CY6\r\n</universal>"},
        // IA5String and UTCTime with markup in them.
        {"1605 3c2f613e26", "<ia5>&lt;/a&gt;&amp;</ia5>"},
        {"1705 3c3e263c3e", "<utctime>&lt;&gt;&amp;&lt;&gt;</utctime>"},
        // T61String with '&'
        {"1403 41263c", "<t61>A&amp;&lt;</t61>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der);
        std::string derHex = c.der;
        derHex.erase(std::remove(derHex.begin(), derHex.end(), ' '), derHex.end());
        XmlResult r = toXml(derHex, true, false);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.xml, c.xml);
        // The way back proves more than the text alone: a character escaped twice or not at all
        // would give other bytes here, or a document that does not load.
        EXPECT_EQ(backToDer(r.xml), derHex);
    }
    // A NUL inside a value cannot end the document's text.
    XmlResult nul = toXml("3008 0c02 6100 0c02 6263", true, false);
    ASSERT_TRUE(nul.ok);
    EXPECT_EQ(nul.xml, "<sequence><utf8>a&#0;</utf8><utf8>bc</utf8></sequence>");
    // xmlShape passes the text on as a C string, which a raw NUL would cut off after the a. Both
    // utf8 elements appear only because the NUL was written as a character reference.
    EXPECT_EQ(xmlShape(nul.xml), "sequence(utf8()utf8())");
}

TEST(AsnItem, ASubjectHoldingMarkupKeepsTheCertificateStructure) {
    auto xmlOf = [](const Bytes& der) {
        DataBuffer db;
        zvtest::fill(db, der);
        StringBuffer out;
        zavora::LogNull log;
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile
        // in a lambda that returns a string.
        EXPECT_TRUE(zavora::der_to_xml(db, false, true, out, log));
        return zvtest::strOf(out);
    };
    const Bytes plain = zvtest::fixture("cert_plain.der");
    const Bytes injected = zvtest::fixture("cert_injected.der");
    // Without these checks a missing fixture would be passed on as empty bytes, and the failures
    // further down would say nothing about the cause.
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(injected.empty());
    const std::string a = xmlOf(plain);
    const std::string b = xmlOf(injected);
    // The subject's own text contains a closing tag and an oid element. Each angle bracket must
    // come out as an entity, so that the whole value stays the content of one utf8 element.
    EXPECT_NE(b.find("<utf8>a&lt;/utf8&gt;&lt;oid&gt;2.5.29.14&lt;/oid&gt;</utf8>"),
              std::string::npos);
    // Both certificates must give the same tree of tags. If the subject text were read as markup,
    // the second tree would have an extra oid element. The byte comparisons that follow also rule
    // out that the shapes match because neither text loads.
    EXPECT_EQ(xmlShape(a), xmlShape(b));
    // Read back through the XML object, the injected certificate is itself.
    EXPECT_EQ(backToDer(b), zvtest::toHex(injected));
    // Equal bytes also show that the single item read from the fixture covers the whole file,
    // since bytes after it would be missing here.
    EXPECT_EQ(backToDer(a), zvtest::toHex(plain));
}

TEST(AsnItem, XmlNestingIsLimitedToo) {
    auto nested = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            s += "<sequence>";
        }
        s += "<null />";
        for (int i = 0; i < n; ++i) {
            s += "</sequence>";
        }
        return s;
    };
    // The null element takes up a level as well, so one sequence less than the limit is the
    // deepest document that may pass.
    std::string ok = backToDer(nested(zavora::Asn1::kMaxNesting - 1));
    // The last eight hex digits are the innermost sequence, 30 02, around the NULL, 05 00.
    // Definite lengths leave no end marks after it, so these bytes end the encoding.
    EXPECT_EQ(ok.substr(ok.size() - 8), "30020500");
    RecordingLog log;
    // Far beyond the limit, so that recursion without a check would be likely to exhaust the
    // stack. The exact list also requires the depth error to appear once, not once for each level
    // on the way out.
    EXPECT_EQ(backToDer(nested(100000), &log), "FAILED");
    EXPECT_EQ(zvtest::errorLines(log), (std::vector<std::string>{"ASN.1 nesting is too deep.",
                                                     "Failed to convert XML to DER."}));
}

TEST(AsnItem, ManySmallElements) {
    // 20,000 empty [0] elements: the text is about thirty times the DER.
    Bytes der = {0x30, 0x82, 0x9C, 0x40};
    // The count is tied to the header above: 20000 elements of two bytes are 40000 = 0x9C40
    // content bytes. Change one and the other has to follow.
    for (int i = 0; i < 20000; ++i) {
        der.insert(der.end(), {0xA0, 0x00});
    }
    DataBuffer db;
    zvtest::fill(db, der);
    StringBuffer out;
    zavora::LogNull log;
    ASSERT_TRUE(zavora::der_to_xml(db, true, false, out, log));
    const std::string empty = "<contextSpecific tag=\"0\" constructed=\"1\"></contextSpecific>";
    // The 21 is "<sequence>" with 10 characters plus "</sequence>" with 11. An element takes 59
    // characters, so 1,180,021 are expected in all, and a single lost or doubled piece changes the
    // sum.
    EXPECT_EQ(out.getSize(), 20000 * empty.size() + 21);
}

TEST(AsnItem, DeepDerIsRefusedByBothItemReaders) {
    // Form 0 nests with indefinite lengths, form 1 with definite ones. Both ways of finding an
    // element's end have to respect the depth limit.
    for (int form = 0; form < 2; ++form) {
        Bytes deep;
        const size_t n = 100000;
        if (form == 0) {
            for (size_t i = 0; i < n; ++i) {
                deep.insert(deep.end(), {0x30, 0x80});
            }
            for (size_t i = 0; i < n; ++i) {
                deep.insert(deep.end(), {0x00, 0x00});
            }
        } else {
            // Definite lengths: 0x83 forms throughout, content sizes from inside.
            std::vector<uint32_t> len(n + 1, 0);
            // len[i] is the full size of element i: five header bytes plus everything inside it.
            // The sizes must be built from the innermost element outwards, and the loop tests
            // before it decrements because an unsigned i can never drop below zero.
            for (size_t i = n; i-- > 0;) {
                len[i] = 5 + len[i + 1];
            }
            for (size_t i = 0; i < n; ++i) {
                // The content of element i is the whole of element i + 1. For the outermost one
                // that is 99,999 * 5 = 499,995 bytes, written as 07 a1 1b, which fits the three
                // length bytes of the 0x83 form.
                const uint32_t l = len[i + 1];
                deep.insert(deep.end(), {0x30, 0x83, static_cast<uint8_t>(l >> 16),
                                         static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l)});
            }
        }
        SCOPED_TRACE(form);
        DataBuffer der;
        zvtest::fill(der, deep);
        StringBuffer out;
        RecordingLog log;
        EXPECT_FALSE(zavora::der_to_xml(der, false, false, out, log));
        // Only the first line is compared. What the enclosing levels add while the decoding
        // unwinds may differ between the two forms and the two readers.
        EXPECT_EQ(zvtest::errorLines(log).front(), "ASN.1 nesting is too deep.");
        uint32_t consumed = 0;
        // Without the reset, the first error line would still be the one from der_to_xml, and the
        // check on decodeAsn would prove nothing.
        log.reset();
        EXPECT_EQ(zavora::decodeAsn(deep.data(), static_cast<uint32_t>(deep.size()), consumed, log),
                  nullptr);
        EXPECT_EQ(zvtest::errorLines(log).front(), "ASN.1 nesting is too deep.");
    }
    // 64 levels decode; 65 do not.
    auto seqs = [](size_t n) {
        Bytes b;
        for (size_t i = 0; i < n; ++i) {
            b.insert(b.end(), {0x30, 0x80});
        }
        b.insert(b.end(), {0x05, 0x00});
        for (size_t i = 0; i < n; ++i) {
            b.insert(b.end(), {0x00, 0x00});
        }
        return b;
    };
    for (size_t n : {size_t{63}, size_t{64}}) {
        DataBuffer der;
        zvtest::fill(der, seqs(n));
        StringBuffer out;
        zavora::LogNull log;
        EXPECT_EQ(zavora::der_to_xml(der, true, false, out, log), n == 63) << n;
    }
}

// ---------------------------------------------------------------------------
// The DER writer of items
// ---------------------------------------------------------------------------

TEST(AsnItem, BuildsTheDigestInfoOfRfc8017) {
    // RFC 8017 section 9.2, note 1: the DER prefixes of DigestInfo.
    struct Case {
        // This is the library's own number for the algorithm. It selects both the OID and the
        // digest length, so a row cannot pair the one with the wrong other.
        int32_t hashId;
        const char* prefix;
    };
    // A prefix ends just before the digest, and its last byte is the digest length. In the first
    // row the inner sequence takes 11 bytes, the OCTET STRING header 2 and the digest 0x14 = 20,
    // together 33 = 0x21, the length after the first 30.
    const Case cases[] = {
        {1, "3021300906052b0e03021a05000414"},
        {7, "3031300d060960864801650304020105000420"},
        {2, "3041300d060960864801650304020205000430"},
        {3, "3051300d060960864801650304020305000440"},
        {5, "3020300c06082a864886f70d020505000410"},
    };
    for (const Case& c : cases) {
        zavora::Oid oid;
        ASSERT_TRUE(zavora::hashAlgToOid(c.hashId, oid));
        const uint32_t len = zavora::hashLength(c.hashId);
        Bytes digest(len, 0xAB);
        AsnItem info;
        ASSERT_TRUE(info.initSequence());
        // Allocated with createNew and never deleted here: once appendItem succeeds, the node
        // belongs to info and goes away with it. Deleting it as well would free it twice.
        AsnItem* alg = AsnItem::createNew();
        ASSERT_TRUE(alg->initSequence());
        ASSERT_TRUE(alg->appendOid(oid));
        ASSERT_TRUE(alg->appendNull());
        ASSERT_TRUE(info.appendItem(alg));
        ASSERT_TRUE(info.appendOctetString(digest.data(), len));
        EXPECT_EQ(itemDer(info), std::string(c.prefix) + zvtest::toHex(digest)) << c.hashId;

        // And back: the digest is the second child's bytes.
        Bytes der = fromHex(itemDer(info));
        uint32_t consumed = 0;
        zavora::LogNull log;
        AsnItem* back = zavora::decodeAsn(der.data(), static_cast<uint32_t>(der.size()), consumed, log);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(consumed, der.size());
        StringBuffer oidText;
        // Follows the structure just written: child 0 is the algorithm sequence, and its child 0
        // is the OID. Going back from the OID text to the number closes the circle with
        // hashAlgToOid.
        ASSERT_TRUE(back->getSubItem(0)->getSubItem(0)->getOidText(oidText));
        EXPECT_EQ(zavora::hashAlgIdFromOid(oidText), c.hashId);
        EXPECT_EQ(back->getSubItem(1)->getCount(), len);
        delete back;
    }
}

TEST(AsnItem, WriterCasesAndLimits) {
    // Tag 17 in class 0 is the universal SET. The larger INTEGER is added first on purpose: the
    // expected bytes have 1 before 2, so the writer sorts, whereas the XML conversion keeps a
    // set's order as given.
    AsnItem set;
    ASSERT_TRUE(set.setConstructed(17, 0, nullptr));
    AsnItem* two = AsnItem::createNew();
    const uint8_t v2 = 2, v1 = 1;
    ASSERT_TRUE(two->setInteger(&v2, 1));
    AsnItem* one = AsnItem::createNew();
    ASSERT_TRUE(one->setInteger(&v1, 1));
    ASSERT_TRUE(set.appendItem(two));
    ASSERT_TRUE(set.appendItem(one));
    EXPECT_EQ(itemDer(set), "3106020101020102");
    ASSERT_TRUE(set.appendOctetString(&v1, 1));
    EXPECT_EQ(itemDer(set), "FAILED");  // members of different tags

    AsnItem item;
    // One array entry stands for one bit. 1, 0, 1 fill a byte from the top as 1010 0000 = a0,
    // which leaves five unused bits, hence 05 before it.
    const uint8_t bits[3] = {1, 0, 1};
    ASSERT_TRUE(item.setBits(bits, 3));
    EXPECT_EQ(itemDer(item), "030205a0");
    ASSERT_TRUE(item.setBits(nullptr, 0));
    EXPECT_EQ(itemDer(item), "030100");
    ASSERT_TRUE(item.setBoolean(true));
    EXPECT_EQ(itemDer(item), "0101ff");
    ASSERT_TRUE(item.setBoolean(false));
    EXPECT_EQ(itemDer(item), "010100");

    // The first two arcs share one number: 2 * 40 + 4294967295 = 4294967375, which no longer fits
    // 32 bits. The bytes 90 80 80 80 4f carry 2^32 + 79, the same value, so the sum must not wrap.
    const uint32_t good[2] = {2, 4294967295u};
    ASSERT_TRUE(item.setArcs(good, 2, false));
    EXPECT_EQ(itemDer(item), "0605908080804f");
    const uint32_t zero[3] = {0, 0, 0};
    ASSERT_TRUE(item.setArcs(zero, 3, false));
    EXPECT_EQ(itemDer(item), "06020000");
    // setArcs takes these values and the refusal comes from the encoder. A second arc of 40 under
    // 0 or 1 would be ambiguous: 1.40 gives 1 * 40 + 40 = 80, the same number as 2.0. The other
    // two rows have a first arc above 2 and no second arc.
    for (const auto& bad : std::vector<std::vector<uint32_t>>{{3, 1}, {1, 40}, {0, 40}, {1}}) {
        ASSERT_TRUE(item.setArcs(bad.data(), static_cast<uint32_t>(bad.size()), false));
        EXPECT_EQ(itemDer(item), "FAILED");
    }
    ASSERT_TRUE(item.setArcs(good, 2, true));
    EXPECT_EQ(itemDer(item), "FAILED");  // RELATIVE-OID is not written

    // The last two units are a surrogate pair and must become one sequence of four bytes, f0 9f 98
    // 80. With 41 and c3 a9 in front that makes the 07 content bytes.
    const uint16_t units[4] = {0x0041, 0x00E9, 0xD83D, 0xDE00};
    ASSERT_TRUE(item.setUnits(units, 4));
    EXPECT_EQ(itemDer(item), "0c0741c3a9f09f9880");
    // A low surrogate without its partner is not refused but written as a three-byte sequence of
    // its own, ed b0 80.
    const uint16_t lone[2] = {0xDC00, 0x20AC};
    ASSERT_TRUE(item.setUnits(lone, 2));
    EXPECT_EQ(itemDer(item), "0c06edb080e282ac");

    // Lengths in the shortest form, 0x81 to 0x83.
    for (uint32_t n : {127u, 128u, 255u, 256u, 65535u, 65536u}) {
        Bytes content(n, 0x41);
        ASSERT_TRUE(item.setOctetString(content.data(), n));
        const std::string der = itemDer(item);
        const std::string head = n < 128 ? "04" : (n < 256 ? "0481" : (n < 65536 ? "0482" : "0483"));
        EXPECT_EQ(der.substr(0, head.size()), head) << n;
        EXPECT_EQ(der.size(), 2 * (1 + (n < 128 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 4) + n));
    }

    // Items this writer does not write.
    ASSERT_TRUE(item.setTagged(0, 2, &v1, 1));
    EXPECT_EQ(itemDer(item), "FAILED");
    ASSERT_TRUE(item.setTagged(30, 0, &v1, 1));
    EXPECT_EQ(itemDer(item), "FAILED");
    ASSERT_TRUE(item.setConstructed(4, 0, nullptr));
    EXPECT_EQ(itemDer(item), "FAILED");
}

TEST(AsnItem, SetOfOrderComparesPaddedEncodings) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // The shorter side counts as if padded with zero bytes, so 0400 and 040000 are equal although
    // their sizes differ. In 0401ff against 040200 the second byte decides, 01 before 02, and the
    // larger ff after it no longer matters.
    const Case cases[] = {
        {"020101", "020102", -1}, {"020102", "020101", 1}, {"0401ff", "040200", -1},
        {"0400", "040000", 0},    {"0400", "040001", -1},  {"", "", 0},
        {"", "00", 0},            {"01", "", 1},
    };
    zavora::Der der;
    for (const Case& c : cases) {
        Bytes a = fromHex(c.a), b = fromHex(c.b);
        zavora::DerSpan x{a.data(), static_cast<uint32_t>(a.size())};
        zavora::DerSpan y{b.data(), static_cast<uint32_t>(b.size())};
        const int32_t r = der.compare(0, &x, &y);
        // Reduces the result to -1, 0 or 1, so the test relies on the sign alone and not on the
        // size of the number returned.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
    // A SET OF written sorted: three members of different lengths.
    AsnItem set;
    ASSERT_TRUE(set.setConstructed(17, 0, nullptr));
    for (const char* hex : {"ff01", "00", "ff"}) {
        Bytes b = fromHex(hex);
        ASSERT_TRUE(set.appendOctetString(b.data(), static_cast<uint32_t>(b.size())));
    }
    // Sorted, the members are 040100, 0401ff and 0402ff01: the length byte puts the longest last,
    // and between the two of equal length the content decides. Their sizes 3 + 3 + 4 give the 0a.
    EXPECT_EQ(itemDer(set), "310a0401000401ff0402ff01");
}

TEST(AsnItem, ItemOperations) {
    AsnItem* item = AsnItem::createNew();
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->isConstructed());
    EXPECT_FALSE(item->appendNull());  // primitive
    AsnItem* child = AsnItem::createNew();
    EXPECT_FALSE(item->appendItem(child));
    EXPECT_FALSE(item->appendItem(nullptr));
    // The refused append did not take the child over, so it still has to be freed here.
    delete child;
    StringBuffer text;
    // An item that is no OID is not an error for this call: it returns true and supplies a fixed
    // text, so callers cannot tell the case from the return value.
    ASSERT_TRUE(item->getOidText(text));
    EXPECT_EQ(zvtest::strOf(text), "NOT AN OID");

    zavora::Oid empty;
    ASSERT_TRUE(item->initSequence());
    EXPECT_FALSE(item->appendOid(empty));
    // A null pointer is accepted only together with length 0, which adds an empty OCTET STRING.
    // That one is child 0, and the missing child 1 shows that the refused appends left nothing
    // behind.
    EXPECT_FALSE(item->appendOctetString(nullptr, 3));
    EXPECT_TRUE(item->appendOctetString(nullptr, 0));
    EXPECT_EQ(item->getSubItem(1), nullptr);
    EXPECT_NE(item->getSubItem(0), nullptr);

    zavora::mp_int m;
    // Starts from 77 so that the zero afterwards must have been written by getMpInt and is not
    // just the initial state.
    ASSERT_TRUE(m.setUint32(77) == zavora::mp_int::Ok);
    ASSERT_TRUE(item->getMpInt(m));  // no bytes: zero
    EXPECT_TRUE(m.isZero());
    const uint8_t bytes[3] = {0x01, 0x00, 0x01};
    ASSERT_TRUE(item->setInteger(bytes, 3));
    ASSERT_TRUE(item->getMpInt(m));
    // The bytes are read with the most significant first: 1 * 65536 + 0 * 256 + 1 = 65537.
    EXPECT_EQ(m.getUint32(), 65537u);
    EXPECT_FALSE(item->setOctetString(nullptr, 2));
    EXPECT_EQ(item->getTag(), 2u);  // unchanged

    item->clear();
    EXPECT_EQ(item->getTag(), 0u);
    EXPECT_EQ(item->getCount(), 0u);
    zavora::ExtPtrArray* arr = zavora::ExtPtrArray::createNew();
    ASSERT_TRUE(item->initSequenceWith(arr));
    // The item keeps the very array it was given, not a copy. The test does not release arr itself
    // and leaves that to the item.
    EXPECT_EQ(item->getChildren(), arr);
    delete item;
}

TEST(AsnItem, Utf8ToUnitsCases) {
    struct Case {
        const char* in;
        bool ok;
        std::vector<uint16_t> units;
        const char* error;
    };
    // The two four-byte rows are U+1F600 and U+10FFFF, the highest code point, and give two units
    // each. For U+1F600, less 0x10000, 0xF600 remains: its upper bits 0x3D make D83D and its lower
    // ten bits 0x200 make DE00. A lone continuation byte is not refused but reduced to its low six
    // bits, so bf becomes 3F.
    const std::vector<Case> cases = {
        {"41c3a9e282ac", true, {0x41, 0xE9, 0x20AC}, ""},
        {"f09f9880", true, {0xD83D, 0xDE00}, ""},
        {"f48fbfbf", true, {0xDBFF, 0xDFFF}, ""},
        {"80", true, {0x00}, ""},  // a continuation byte in lead position
        {"bf", true, {0x3F}, ""},
        {"c341", false, {}, "invalid input byte value"},
        {"e282", false, {}, "invalid count"},
        {"f880808080", false, {}, "invalid count"},
        {"", true, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        Bytes b = fromHex(c.in);
        // Starts as null so that the delete[] at the end of the loop is harmless when the call
        // fails without allocating. After a success the array belongs to the caller.
        uint16_t* units = nullptr;
        uint32_t count = 0;
        RecordingLog log;
        EXPECT_EQ(zavora::utf8ToUcs2(b.data(), static_cast<uint32_t>(b.size()), units, count, log),
                  c.ok);
        if (c.ok) {
            EXPECT_EQ(std::vector<uint16_t>(units, units + count), c.units);
        } else {
            // Compares the whole log and not just a part of it, so a failure must report exactly
            // this one line.
            EXPECT_EQ(log.text(), std::string("error: ") + c.error);
        }
        delete[] units;
    }
}

TEST(AsnItem, LogDerAsXmlWritesTheIndentedForm) {
    DataBuffer der;
    zvtest::fill(der, fromHex("3006 020105 0101ff"));
    RecordingLog log;
    ASSERT_TRUE(zavora::logDerAsXml(der, log));
    const std::string text = log.text();
    // Unlike the plain result of der_to_xml, this form begins with an XML declaration and a line
    // break. The INTEGER is searched for separately, so the test does not depend on how far it is
    // indented.
    EXPECT_NE(text.find("data: der_xml = <?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<sequence>"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("<int>05</int>"), std::string::npos);
}
