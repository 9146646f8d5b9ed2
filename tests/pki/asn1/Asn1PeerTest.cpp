// The ASN.1 readers and writers against openssl: every certificate of the
// system trust list node by node against `openssl asn1parse`, the lazy
// decoding of the to-be-signed part, the XML form there and back with each
// difference named, and OID text against `openssl asn1parse -genconf`.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/asn1/AsnItem.h"
#include "doc/xml/ClsXml.h"
#include "pki/asn1/Asn1TestUtil.h"
#include "support/Hex.h"
#include "support/TempDir.h"

using zavora::Asn1;
using zavora::DataBuffer;
using zavora::StringBuffer;
using zvtest::Bytes;
using zvtest::NodeRef;

namespace {

// The trust list test skips itself when this file is missing or empty, because readFile then
// returns no bytes.
const char* const kBundle = "/etc/ssl/certs/ca-certificates.crt";

// One line of `openssl asn1parse -i`.
struct Entry {
    // Counted from the start of whatever was listed. The trust list test subtracts the
    // certificate's own offset before it compares.
    uint32_t offset;
    uint32_t depth;
    // Identifier and length octets together, while length counts the content alone, so the element
    // ends at offset + headerLength + length.
    uint32_t headerLength;
    uint32_t length;
    bool constructed;
    std::string name;
    // Compares field by field, which lets two whole listings be compared as vectors with one
    // EXPECT_EQ.
    bool operator==(const Entry&) const = default;
};

// GoogleTest prints an Entry through this operator when a comparison fails, so a mismatch reads
// much like a line of openssl's own listing.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << e.offset << ":d=" << e.depth << " hl=" << e.headerLength << " l=" << e.length
              << (e.constructed ? " cons " : " prim ") << e.name;
}

// Lines that don't have the expected shape are skipped, so the callers check the number of entries
// to notice output that could not be read.
std::vector<Entry> parseListing(const std::string& text) {
    // "  123:d=4  hl=4 l=1442 cons:     SEQUENCE          " and, for values,
    // a ':' and the value after the name ("OBJECT :commonName",
    // "OCTET STRING [HEX DUMP]:3016...").
    std::vector<Entry> out;
    for (const std::string& l : zvtest::splitLines(text)) {
        unsigned off = 0, depth = 0, hl = 0, len = 0;
        // Four letters at most, as the %4[a-z] below limits, plus the terminating zero.
        char kind[5] = {0};
        int used = 0;
        // %n stores how many characters were read but does not count as a conversion, so a full
        // match returns 5 and not 6.
        if (sscanf(l.c_str(), " %u:d=%u hl=%u l=%u %4[a-z]:%n", &off, &depth, &hl, &len, kind,
                   &used) != 5) {
            continue;
        }
        std::string name = l.substr(static_cast<size_t>(used));
        // Drops the value: "OBJECT            :commonName" becomes "OBJECT" and its padding.
        name = name.substr(0, name.find(':'));
        // For "OCTET STRING      [HEX DUMP]:3016" the cut at the colon still leaves the "[HEX
        // DUMP]" mark, which is no part of the type name.
        const size_t dump = name.find("[HEX DUMP]");
        if (dump != std::string::npos) {
            name.erase(dump);
        }
        // Removes the indentation that -i adds, then the padding on the right. A name of nothing
        // but spaces ends up empty: the first erase clears it, and in the second npos + 1 wraps to
        // 0.
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        out.push_back({off, depth, hl, len, std::string(kind) == "cons", name});
    }
    return out;
}

// The name openssl prints for a tag.
std::string opensslName(uint8_t tagClass, uint32_t tag) {
    // Keyed by universal tag number. The spellings have to equal openssl's, since listTree's
    // entries are compared with the parsed ones as text.
    static const std::map<uint32_t, std::string> kUniversal = {
        {1, "BOOLEAN"},          {2, "INTEGER"},        {3, "BIT STRING"},
        {4, "OCTET STRING"},     {5, "NULL"},           {6, "OBJECT"},
        {10, "ENUMERATED"},      {12, "UTF8STRING"},    {16, "SEQUENCE"},
        {17, "SET"},             {18, "NUMERICSTRING"}, {19, "PRINTABLESTRING"},
        {20, "T61STRING"},       {22, "IA5STRING"},     {23, "UTCTIME"},
        {24, "GENERALIZEDTIME"}, {26, "VISIBLESTRING"}, {28, "UNIVERSALSTRING"},
        {30, "BMPSTRING"}};
    static const char* const kClass[4] = {"univ", "appl", "cont", "priv"};
    // Class 0 is universal. A number that is not in the table becomes "tag N" and does not end the
    // listing.
    if (tagClass == 0) {
        auto it = kUniversal.find(tag);
        return it == kUniversal.end() ? "tag " + std::to_string(tag) : it->second;
    }
    // The mask keeps the index inside the four names. Class 2 with tag 0 gives "cont [ 0 ]", the
    // same text by which the trust list test finds the certificates.
    return std::string(kClass[tagClass & 3]) + " [ " + std::to_string(tag) + " ]";
}

// Header length of an encoding (identifier and length octets).
uint32_t headerLengthOf(const DataBuffer& der) {
    // Expects a complete encoding, since nothing here checks the size. For 30 82 05 A2 the length
    // octet is 82, pos is then 2, and the result is 2 + 2 = 4.
    const uint8_t* p = der.getData();
    uint32_t pos = 1;
    // Five low bits set mean that the tag number follows in further octets. All but the last of
    // these have the top bit set, so the loop stops on the last one and the step after it moves
    // past it.
    if ((p[0] & 0x1F) == 0x1F) {
        while (p[pos] & 0x80) {
            ++pos;
        }
        ++pos;
    }
    const uint8_t lb = p[pos++];
    // Below 0x80 the octet is the length itself. Otherwise its low seven bits tell how many length
    // octets follow.
    return lb < 0x80 ? pos : pos + (lb & 0x7F);
}

// The listing of our tree, in the form of openssl's.
void listTree(Asn1* node, uint32_t offset, uint32_t depth, std::vector<Entry>& out) {
    // Sizes are measured on the re-encoded node and not taken from its fields, so the listing
    // shows what the writer produces. The function returns void because ASSERT_TRUE needs that,
    // hence the out parameter.
    DataBuffer der;
    zavora::LogNull log;
    ASSERT_TRUE(node->encodeToDer(der, false, log));
    const uint32_t hl = headerLengthOf(der);
    // The parent is added before its children, which is the order openssl prints and the order the
    // vectors are compared in.
    out.push_back({offset, depth, hl, der.getSize() - hl, !node->m_primitive,
                   opensslName(node->m_tagClass, node->m_tag)});
    // The first child starts right after the header, and each later one where the previous
    // encoding ends.
    uint32_t at = offset + hl;
    for (int32_t i = 0; i < node->numParts(); ++i) {
        DataBuffer child;
        ASSERT_TRUE(node->getPart(i)->encodeToDer(child, false, log));
        listTree(node->getPart(i), at, depth + 1, out);
        at += child.getSize();
    }
}

// Used for the message about an unexplained difference, where the old and new content stand side
// by side.
std::string contentHex(Asn1* n) {
    DataBuffer c;
    (void)n->getContentBytes(c);
    return zvtest::hexOfDb(c);
}

Bytes contentOf(Asn1* n) {
    DataBuffer c;
    (void)n->getContentBytes(c);
    return zvtest::bytesOfDb(c);
}

// Names the change of the XML form (as documented with the reader) that
// explains each difference between an original tree and the tree that came
// back through der_to_xml and xml_to_der. Anything else is "UNEXPLAINED".
void explain(Asn1* a, Asn1* b, const std::string& where, std::vector<std::string>& out) {
    // The shapes must agree before anything else: the equal part counts are what make the same
    // index valid in both trees further down.
    if (a->m_tagClass != b->m_tagClass || a->m_tag != b->m_tag || a->m_primitive != b->m_primitive ||
        a->numParts() != b->numParts()) {
        out.push_back("UNEXPLAINED structure at " + where);
        return;
    }
    const std::string ha = zvtest::derHex(a), hb = zvtest::derHex(b);
    // Equal encodings end the descent, so just the branches that differ are followed.
    if (ha == hb) {
        return;
    }
    if (!a->m_primitive) {
        // Below 128 a length fits in the short form, and that is what the writer chose for b. From
        // 128 on the long form is needed, so it would be no change.
        if (a->m_longFormLength && a->m_contentLength < 128 && !b->m_longFormLength) {
            out.push_back("long-form length at " + where);
        }
        // The children are visited even after a length change was named, because both can differ
        // at once. A parent that differs merely through a child adds no line of its own.
        for (int32_t i = 0; i < a->numParts(); ++i) {
            explain(a->getPart(i), b->getPart(i), where + "/" + std::to_string(i), out);
        }
        return;
    }
    const Bytes ca = contentOf(a), cb = contentOf(b);
    // Same tag and same content but different encodings: what is left to differ is the length
    // octets.
    if (ca == cb) {
        out.push_back("long-form length at " + where);
        return;
    }
    const bool universal = a->m_tagClass == 0;
    // The XML form puts a zero octet in front, so content 80 01 is expected back as 00 80 01.
    if (universal && a->m_tag == 2 && !ca.empty() && (ca[0] & 0x80) != 0) {
        Bytes expect = ca;
        expect.insert(expect.begin(), 0x00);
        if (cb == expect) {
            out.push_back("INTEGER with the top bit set at " + where);
            return;
        }
    }
    // The first octet counts the unused bits. The XML form resets it to 0 and clears those bits in
    // the last octet: for 07 81 the mask's low byte is 80, so 00 80 is expected. The size test
    // makes sure that the last octet is not the count itself.
    if (universal && a->m_tag == 3 && ca.size() > 1 && (ca[0] & 7) != 0) {
        Bytes expect = ca;
        expect[0] = 0;
        expect.back() = static_cast<uint8_t>(expect.back() & (0xFF << (ca[0] & 7)));
        if (cb == expect) {
            out.push_back("BIT STRING unused bits at " + where);
            return;
        }
    }
    // A BOOLEAN byte that is neither 00 nor FF comes back as 00. An original 00 would already have
    // matched above.
    if (universal && a->m_tag == 1 && ca.size() == 1 && ca[0] != 0xFF && cb == Bytes{0x00}) {
        out.push_back("BOOLEAN byte other than FF at " + where);
        return;
    }
    // Octets from 0x80 up are dropped from both string types: 41 e9 42 comes back as 41 42.
    if (universal && (a->m_tag == 19 || a->m_tag == 22)) {
        Bytes expect;
        for (uint8_t c : ca) {
            if (c < 0x80) {
                expect.push_back(c);
            }
        }
        if (cb == expect) {
            out.push_back("high bytes in PrintableString or IA5String at " + where);
            return;
        }
    }
    // Here one octet from 0x80 up is enough to name the change; the octets that came back are not
    // predicted.
    if (universal && a->m_tag == 20) {
        for (uint8_t c : ca) {
            if (c >= 0x80) {
                out.push_back("high bytes in T61String at " + where);
                return;
            }
        }
    }
    // The word has to stand at the start of the text, because the trust list test looks for it
    // there.
    out.push_back("UNEXPLAINED content at " + where + ": " + contentHex(a) + " -> " +
                  contentHex(b));
}

// DER through der_to_xml, a ClsXml and xml_to_der; empty when a step fails.
Bytes throughXml(const Bytes& der) {
    DataBuffer in;
    zvtest::fill(in, der);
    StringBuffer xml;
    zavora::LogNull log;
    // Lenient, and reading the first element only, which is how certificates are read.
    if (!zavora::der_to_xml(in, false, true, xml, log)) {
        return {};
    }
    zavora::ClsXml* x = zavora::ClsXml::createNew();
    DataBuffer out;
    // The result is kept before the reference is dropped, since xml_to_der still reads the object.
    // The release then happens whether or not a step failed.
    const bool ok = x->loadXmlSb(xml, false, log) && zavora::xml_to_der(*x, out, log);
    x->decRefCountChecked();
    return ok ? zvtest::bytesOfDb(out) : Bytes{};
}

std::vector<std::string> roundTripDifferences(const Bytes& der) {
    std::vector<std::string> out;
    Bytes back = throughXml(der);
    // throughXml reports failure as empty bytes, and this turns it into an unexplained difference
    // so that it cannot pass as "no change".
    if (back.empty()) {
        out.push_back("UNEXPLAINED: the XML form did not convert");
        return out;
    }
    if (back == der) {
        return out;
    }
    uint32_t consumed = 0;
    zavora::LogNull log;
    // Both sides are decoded in full, because explain walks down through the parts.
    NodeRef a(zavora::DecodeToAsn(der.data(), static_cast<uint32_t>(der.size()), consumed, log));
    NodeRef b(zavora::DecodeToAsn(back.data(), static_cast<uint32_t>(back.size()), consumed, log));
    if (a.get() == nullptr || b.get() == nullptr) {
        out.push_back("UNEXPLAINED: no tree");
        return out;
    }
    // The root has an empty path, its first child is "/0" and that one's second child "/0/1".
    explain(a.get(), b.get(), "", out);
    return out;
}

// A file that cannot be opened gives empty bytes and no error.
Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(Asn1Peer, XmlRoundTripNamesEachDocumentedChange) {
    // One value for each change the XML form makes, in one SEQUENCE.
    const Bytes der = zvtest::fromHex(
        "3081 21"           // a 0x81 length of a short SEQUENCE
        "0202 8001"         // a negative INTEGER
        "0302 0781"         // BIT STRING, 7 unused bits, a padding bit set
        "0101 01"           // BOOLEAN 01
        "1303 41e942"       // PrintableString with a high byte
        "1602 ff41"         // IA5String with a high byte
        "1402 41e9"         // T61String with a high byte
        "0481 02 4142"      // OCTET STRING with a 0x81 length
        "0c02 c3a9");       // UTF8String: unchanged
    // Guards the hand-written length: 3 header octets and 33 octets of content.
    ASSERT_EQ(der.size(), 3u + 0x21);
    const std::vector<std::string> expect = {
        "long-form length at ",
        "INTEGER with the top bit set at /0",
        "BIT STRING unused bits at /1",
        "BOOLEAN byte other than FF at /2",
        "high bytes in PrintableString or IA5String at /3",
        "high bytes in PrintableString or IA5String at /4",
        "high bytes in T61String at /5",
        "long-form length at /6",
    };
    // The root comes first and then the parts in order. The UTF8String at /7 must not appear.
    EXPECT_EQ(roundTripDifferences(der), expect);
}

TEST(Asn1Peer, TrustListCertificatesMatchOpenssl) {
    if (!zvtest::haveCommand("openssl") || readFile(kBundle).empty()) {
        GTEST_SKIP() << "openssl or the system trust list is missing";
    }
    // One PKCS#7 bundle of every certificate (openssl writes each one's DER
    // unchanged) and one listing of it: two processes for the whole list.
    zvtest::TempDir tmp;
    const std::string p7 = tmp.file("all.p7");
    bool ok = false;
    // The && stops before the listing when the bundle could not be written.
    const std::string listing = zvtest::runCommand(
        std::string("openssl crl2pkcs7 -nocrl -certfile ") + kBundle + " -outform DER -out " + p7 +
            " && openssl asn1parse -inform DER -i -in " + p7,
        &ok);
    ASSERT_TRUE(ok);
    const Bytes bundle = readFile(p7);
    const std::vector<Entry> all = parseListing(listing);
    ASSERT_GT(all.size(), 100u);

    // The certificates: depth 4 inside the [0] at depth 3.
    uint32_t setStart = 0, setEnd = 0;
    // In a PKCS#7 SignedData the certificates are the [0] at this depth. Its content range is kept
    // to tell them from other elements.
    for (const Entry& e : all) {
        if (e.depth == 3 && e.name == "cont [ 0 ]") {
            setStart = e.offset + e.headerLength;
            setEnd = setStart + e.length;
        }
    }
    ASSERT_GT(setEnd, setStart);

    size_t certs = 0;
    std::map<std::string, int> changes;
    for (size_t i = 0; i < all.size(); ++i) {
        const Entry& top = all[i];
        // Depth alone is not enough: the content type inside the inner ContentInfo is at depth 4
        // too, but outside this range.
        if (top.depth != 4 || top.offset < setStart || top.offset >= setEnd) {
            continue;
        }
        ++certs;
        SCOPED_TRACE("certificate at " + std::to_string(top.offset));
        const uint32_t size = top.headerLength + top.length;
        const Bytes der(bundle.begin() + top.offset, bundle.begin() + top.offset + size);
        std::vector<Entry> expect;
        // The listing has parents before children, so the certificate's entries run until the next
        // one at depth 4 or less. Offset and depth are rebased to match listTree, which starts at
        // 0 and 0.
        for (size_t j = i; j < all.size() && (j == i || all[j].depth > 4); ++j) {
            Entry e = all[j];
            e.offset -= top.offset;
            e.depth -= 4;
            expect.push_back(e);
        }

        // Full decoding: the DER back byte for byte and openssl's listing.
        uint32_t consumed = 0;
        zavora::LogNull log;
        NodeRef cert(zavora::DecodeToAsn(der.data(), size, consumed, log));
        ASSERT_NE(cert.get(), nullptr);
        // No octet may be left over after the certificate.
        EXPECT_EQ(consumed, size);
        EXPECT_EQ(zvtest::derHex(cert.get()), zvtest::toHex(der));
        std::vector<Entry> ours;
        listTree(cert.get(), 0, 0, ours);
        EXPECT_EQ(ours, expect);

        // Lazy decoding: the to-be-signed part re-encodes byte for byte.
        NodeRef lazy(zavora::decodeToAsnQuiet(der.data(), size, log));
        ASSERT_NE(lazy.get(), nullptr);
        ASSERT_TRUE(lazy->decodeDeferred(false, log));
        ASSERT_EQ(lazy->numParts(), 3);
        // Entry 0 is the certificate itself, so entry 1 is its first child.
        const Entry& tbs = expect[1];
        ASSERT_EQ(tbs.depth, 1u);
        const Bytes tbsDer(der.begin() + tbs.offset,
                           der.begin() + tbs.offset + tbs.headerLength + tbs.length);
        // No parts yet means the to-be-signed part is still undecoded, so the comparison below
        // covers the writing of a deferred node.
        EXPECT_EQ(lazy->getPart(0)->numParts(), 0);
        EXPECT_EQ(zvtest::derHex(lazy->getPart(0)), zvtest::toHex(tbsDer));
        EXPECT_EQ(zvtest::derHex(lazy.get()), zvtest::toHex(der));
        DataBuffer sig;
        EXPECT_TRUE(lazy->getPart(2)->getBitString(sig));
        Asn1* alg = lazy->getPart(1);
        // The algorithm is deferred as well and has to be decoded before its first part, the OID,
        // can be read.
        ASSERT_TRUE(alg->decodeDeferred(true, log));
        StringBuffer oid;
        EXPECT_TRUE(alg->getPart(0)->getOidText(oid));

        // The XML form: back to the same DER except where a change is named.
        for (const std::string& d : roundTripDifferences(der)) {
            // rfind with position 0 tests for a prefix, and npos means that the text does not
            // start with the word.
            EXPECT_EQ(d.rfind("UNEXPLAINED", 0), std::string::npos) << d;
            std::cout << "certificate at " << top.offset << ": " << d << "\n";
            // Cutting at " at " removes the path, so "BIT STRING unused bits at /0/3" is counted
            // with the others of its kind.
            ++changes[d.substr(0, d.find(" at "))];
        }
    }
    EXPECT_GT(certs, 100u);
    for (const auto& [change, count] : changes) {
        std::cout << count << " x " << change << "\n";
    }
}

TEST(Asn1Peer, OidTextAndDerMatchOpenssl) {
    if (!zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "openssl is missing";
    }
    // Random OIDs with arcs of every size up to 2^32 - 1, seeded.
    Bytes rnd = zvtest::randomBytes(4096, 0x0A5A1D);
    size_t at = 0;
    auto next32 = [&]() {
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            // The index wraps around, so the numbers start over from the first bytes when the
            // buffer is used up.
            v = (v << 8) | rnd[at++ % rnd.size()];
        }
        return v;
    };
    auto arc = [&]() {
        // Choosing the bit count first makes short and long arcs equally likely; plain 32-bit
        // values would nearly all need the longest encoding.
        const uint32_t bits = next32() % 33;  // 0 .. 32 significant bits
        const uint32_t v = next32();
        // A shift of a 32-bit value by 32 is undefined, so the full width skips the mask. With 7
        // bits the mask is 127.
        return bits == 32 ? v : (v & ((1u << bits) - 1));
    };
    // Edge cases: the first two arcs share one number, 40 * first + second, so 2.4294967295 gives
    // 4294967375, which does not fit in 32 bits.
    std::vector<std::string> oids = {"2.4294967295", "2.4294967295.4294967295", "0.0",
                                     "1.39.4294967295", "2.999.1"};
    for (int i = 0; i < 120; ++i) {
        // Under 0 and 1 the second arc must stay below 40, or the shared number would be read back
        // as another pair. Under 2 it has no such limit.
        const uint32_t first = next32() % 3;
        std::string text = std::to_string(first) + "." +
                           std::to_string(first < 2 ? next32() % 40 : arc());
        const uint32_t more = next32() % 8;
        for (uint32_t k = 0; k < more; ++k) {
            text += "." + std::to_string(arc());
        }
        oids.push_back(text);
    }
    zvtest::TempDir tmp;
    std::string conf = "asn1 = SEQUENCE:seq\n[seq]\n";
    for (size_t i = 0; i < oids.size(); ++i) {
        // The numbered keys keep the entries distinct, and the SEQUENCE takes them in this order.
        conf += "o" + std::to_string(i) + " = OID:" + oids[i] + "\n";
    }
    const std::string cnf = tmp.write("oids.cnf", conf);
    const std::string out = tmp.file("oids.der");
    bool ok = false;
    (void)zvtest::runCommand("openssl asn1parse -genconf " + cnf + " -out " + out + " -noout", &ok);
    ASSERT_TRUE(ok);
    const Bytes der = readFile(out);

    uint32_t consumed = 0;
    zavora::LogNull log;
    NodeRef seq(zavora::DecodeToAsn(der.data(), static_cast<uint32_t>(der.size()), consumed, log));
    ASSERT_NE(seq.get(), nullptr);
    // With equal counts, part i belongs to oids[i].
    ASSERT_EQ(seq->numParts(), static_cast<int32_t>(oids.size()));
    zavora::AsnItem* items = zavora::decodeAsn(der.data(), static_cast<uint32_t>(der.size()),
                                               consumed, log);
    ASSERT_NE(items, nullptr);
    for (size_t i = 0; i < oids.size(); ++i) {
        SCOPED_TRACE(oids[i]);
        // Belongs to seq and is not released here, unlike the node from newOid, which gets its own
        // NodeRef.
        Asn1* theirs = seq->getPart(static_cast<int32_t>(i));
        // Text to DER.
        NodeRef mine(Asn1::newOid(oids[i].c_str()));
        ASSERT_NE(mine.get(), nullptr);
        EXPECT_EQ(zvtest::derHex(mine.get()), zvtest::derHex(theirs));
        // DER to text, both models.
        StringBuffer text;
        ASSERT_TRUE(theirs->getOidText(text));
        EXPECT_EQ(zvtest::strOf(text), oids[i]);
        const zavora::AsnItem* item = items->getSubItem(static_cast<int32_t>(i));
        ASSERT_NE(item, nullptr);
        StringBuffer itemText;
        ASSERT_TRUE(item->getOidText(itemText));
        EXPECT_EQ(zvtest::strOf(itemText), oids[i]);
        DataBuffer itemDer;
        ASSERT_TRUE(item->encodeDer(itemDer));
        EXPECT_EQ(zvtest::hexOfDb(itemDer), zvtest::derHex(theirs));
    }
    // This tree is a plain pointer, and the sub-items read in the loop belong to it, so it is
    // deleted after the last use.
    delete items;
}
