// The ASN.1 node tree: BER decoding (both modes), DER encoding, the typed
// constructors and getters, dotted OID text, RSASSA-PSS parameters, and the
// nesting limit.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/base/RefCountedObjectOwner.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/os/SysTime.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/bignum/mp_int.h"
#include "pki/asn1/Asn1TestUtil.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using zavora::Asn1;
using zavora::DataBuffer;
using zavora::StringBuffer;
using zvtest::Bytes;
using zvtest::derHex;
using zvtest::fromHex;
using zvtest::NodeRef;
using zvtest::RecordingLog;

namespace {

// Whether the log holds the line exactly.
bool hasLine(const RecordingLog& log, const std::string& line) {
    // Lines are compared whole, so the caller must give the level prefix too, as in "error: ..."
    // or "data: ...".
    for (const std::string& l : log.lines) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

// decodeBer over the whole input with no count limit.
struct Decoded {
    // The fields start as a failed, empty decoding; decodeAll overwrites them from a single
    // decodeBer call.
    bool ok = false;
    // Compared by the case table on success; a failing row's count is not checked.
    uint32_t consumed = 0;
    // Filled even when decoding fails, so a test can see which nodes were produced before the
    // error.
    std::vector<std::string> der;  // each top-level node re-encoded (keep-indefinite)
    std::vector<std::string> errors;
};

// The flag full goes straight to decodeBer: true decodes nested content at once, false leaves
// definite-length constructed content undecoded. The nodes live in a local array, so they are
// turned into hex before it goes out of scope.
Decoded decodeAll(const std::string& hex, bool full) {
    Bytes b = fromHex(hex);
    zavora::ExtPtrArray nodes;
    // Makes the array delete its owner objects when it is destroyed at the end of this function.
    nodes.m_deleteItems = true;
    RecordingLog log;
    Decoded d;
    // An empty vector may return a null data pointer, and decodeBer reports null as an error of
    // its own. The "" literal gives a valid pointer with length 0 instead.
    d.ok = Asn1::decodeBer(b.empty() ? reinterpret_cast<const uint8_t*>("") : b.data(),
                           static_cast<uint32_t>(b.size()), nodes, 0, full, d.consumed, log);
    for (int32_t i = 0; i < nodes.getSize(); ++i) {
        // The array holds untyped pointers to owner objects rather than to the nodes, so the Asn1
        // has to be reached through m_obj.
        auto* owner = static_cast<zavora::RefCountedObjectOwner*>(nodes.elementAt(i));
        d.der.push_back(derHex(static_cast<Asn1*>(owner->m_obj), true));
    }
    // Keeps the error lines and drops the "data:" values logged beside them, which have a test of
    // their own below.
    d.errors = zvtest::errorLines(log);
    return d;
}

// Returns a marker that can't be mistaken for hex when newOid refuses the text, so accepted and
// refused rows can share one expected-string column.
std::string hexOfOid(const char* text) {
    NodeRef n(Asn1::newOid(text));
    return n.get() == nullptr ? "NO OID" : derHex(n.get());
}

}  // namespace

// ---------------------------------------------------------------------------
// Decoding: the cases of the BER reader, with its exact messages
// ---------------------------------------------------------------------------

TEST(Asn1, DecodesTheBerCasesWithTheirMessages) {
    struct Case {
        const char* in;
        bool ok;
        uint32_t consumed;
        std::vector<std::string> der;  // re-encoded top-level nodes, keep-indefinite
        std::vector<std::string> errors;
    };
    // The counts follow from the headers. "30 80 02 01 05 00 00" is 2 octets of header, 3 of
    // INTEGER and 2 of end-of-contents, so 7. In "30 03 02 05 01 05 00" the INTEGER claims 5
    // octets but has 1; the SEQUENCE is still stepped over by its own length, 2 + 3, and the NULL
    // after it adds 2, again 7. The broken child is dropped, which is why the SEQUENCE comes back
    // as 3000.
    const std::vector<Case> cases = {
        // Indefinite SEQUENCE holding INTEGER 5: decoded at once, EOC counted.
        {"30 80 02 01 05 00 00", true, 7, {"3080020105" "0000"}, {}},
        // 0x81 length form of a short length is kept; the single octet too.
        {"02 81 05 01 02 03 04 05", true, 8, {"0281050102030405"}, {}},
        {"02 05 01 02 03 04 05", true, 7, {"02050102030405"}, {}},
        // A single trailing byte is ignored and not counted.
        {"05 00 05 00 ff", true, 4, {"0500", "0500"}, {}},
        // End-of-contents as the whole input: success, no element.
        {"00 00", true, 2, {}, {}},
        // A tag number in four octets is accepted; five are refused.
        {"1f 81 80 80 00 00", true, 6, {"1f8180800000"}, {}},
        {"1f 81 80 80 80 00", false, 0, {}, {"cannot parse BER tag > 4 octets"}},
        {"1f 81", false, 0, {}, {"premature end of BER encoding (B)"}},
        // The high tag number form never begins with a zero octet (X.690 8.1.2.4.2 c): not as a
        // second spelling of a tag, nor as an end-of-contents in disguise.
        {"1f 80 05 00", false, 0, {}, {"error in BER encoding: tag number begins with a zero octet."}},
        {"9f 80 80 1f 00", false, 0, {}, {"error in BER encoding: tag number begins with a zero octet."}},
        {"1f 00 00 00", false, 0, {}, {"error in BER encoding: tag number begins with a zero octet."}},
        // Inside indefinite content it ends that content's decoding like any error there; the
        // node is written with its own end-of-contents.
        {"24 80 04 01 43 1f 00 00 00", false, 0, {"24800401430000"},
         {"error in BER encoding: tag number begins with a zero octet.",
          "error in BER encoding: tag number begins with a zero octet."}},
        {"1f 05", false, 0, {}, {"premature end of BER encoding (C)"}},
        {"00 05", false, 0, {}, {"error in BER encoding: tag is zero but length is not."}},
        {"30", false, 0, {}, {"invalid length passed to BER decoder"}},
        {"04 85 01 02 03 04 05 06",
         false,
         0,
         {},
         {"ASN.1 length cannot be more than 4 bytes in definite long-form.",
          "This error typically occurs when trying to decode data that is not ASN.1",
          "A common cause is when decrypting ASN.1 data with an invalid password,",
          "which results in garbage data. An attempt is made to decode the garbage bytes",
          "as ASN.1, and this error occurs..."}},
        {"04 82 01", false, 0, {}, {"premature end of BER encoding (D)"}},
        {"04 05", false, 0, {}, {"premature end of BER encoding (E)"}},
        {"04 03 01", false, 0, {}, {"premature end of BER encoding (F2)"}},
        // Nothing after the length octets: a node of length 0, decoding ends.
        {"05 00 30 00", true, 4, {"0500", "3000"}, {}},
        // An error inside constructed content is logged, not passed up.
        {"30 03 02 05 01 05 00", true, 7, {"3000", "0500"}, {"premature end of BER encoding (F2)"}},
        // The nodes before a failure stay in the output.
        {"05 00 04 05 01", false, 2, {"0500"}, {"premature end of BER encoding (F2)"}},
        // An empty constructed element has no parts and logs nothing.
        {"30 00 05 00", true, 4, {"3000", "0500"}, {}},
    };
    for (const Case& c : cases) {
        // Adds the input hex to any failure message below, since all rows share the same
        // assertions.
        SCOPED_TRACE(c.in);
        Decoded d = decodeAll(c.in, true);
        EXPECT_EQ(d.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(d.consumed, c.consumed);
        }
        EXPECT_EQ(d.der, c.der);
        EXPECT_EQ(d.errors, c.errors);
    }
}

TEST(Asn1, NullInputAndTheNamedValuesOfAShortContent) {
    zavora::ExtPtrArray nodes;
    nodes.m_deleteItems = true;
    RecordingLog log;
    // Starts at a nonzero value so that the check for 0 shows the count is written on failure too.
    uint32_t consumed = 7;
    EXPECT_FALSE(Asn1::decodeBer(nullptr, 10, nodes, 0, true, consumed, log));
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(log.text(), "error: null reference passed to BER decoder");

    log.reset();
    // The header claims 0x10 = 16 octets while 2 remain after it. These are the two numbers
    // expected in the data lines, so the whole log text is compared here rather than its error
    // lines.
    Bytes b = fromHex("04 10 01 02");
    EXPECT_FALSE(Asn1::decodeBer(b.data(), 4, nodes, 0, true, consumed, log));
    EXPECT_EQ(log.text(),
              "error: premature end of BER encoding (F2)\n"
              "data: length = 16\n"
              "data: numBytesLeft = 2");
}

TEST(Asn1, IndefiniteNodeEncodesBothWays) {
    NodeRef n(zvtest::decodeHex("30 80 02 01 05 00 00"));
    ASSERT_NE(n.get(), nullptr);
    EXPECT_TRUE(n->m_indefinite);
    ASSERT_EQ(n->numParts(), 1);
    EXPECT_EQ(n->getPart(0)->asInt(), 5);
    // The second argument of derHex picks the form: true repeats the indefinite header and its
    // end-of-contents, false works out a definite length, here 3 for the one INTEGER.
    EXPECT_EQ(derHex(n.get(), true), "30800201050000");
    EXPECT_EQ(derHex(n.get(), false), "3003020105");
}

TEST(Asn1, DecodeToAsnReportsTheFirstElementOnly) {
    uint32_t consumed = 0;
    RecordingLog log;
    Bytes b = fromHex("30 03 02 01 07 05 00");
    NodeRef n(zavora::DecodeToAsn(b.data(), 7, consumed, log));
    ASSERT_NE(n.get(), nullptr);
    // All 7 octets are offered, but the first element ends after 2 + 3 = 5. The caller can use
    // this count to find where the next element starts.
    EXPECT_EQ(consumed, 5u);
    // The node arrives with one reference and NodeRef takes that one over without adding another.
    EXPECT_EQ(n->getRefCount(), 1);
    EXPECT_EQ(log.text(), "enter: DecodeToAsn\nleave");

    uint32_t c2 = 0;
    // A lone end-of-contents yields no node although it is valid input. The count of 2 is what
    // tells this result from a refused one, where nothing is consumed.
    EXPECT_EQ(zvtest::decodeHex("00 00", &c2), nullptr);
    EXPECT_EQ(c2, 2u);
}

TEST(Asn1, LazyDecodingKeepsTheContentUntilAsked) {
    // A SEQUENCE whose content uses a 0x81 length and an indefinite length.
    const std::string der = "300b 028101 05 3080020101 0000";
    Bytes b = fromHex(der);
    zavora::LogNull log;
    NodeRef n(zavora::decodeToAsnQuiet(b.data(), static_cast<uint32_t>(b.size()), log));
    ASSERT_NE(n.get(), nullptr);
    // No parts here means "not decoded yet", not "empty": code that walks the children of a lazily
    // decoded node must call decodeDeferred first.
    EXPECT_EQ(n->numParts(), 0);
    EXPECT_EQ(n->getPart(0), nullptr);
    // While undecoded, the content is written back octet for octet, so the 81 length form and the
    // indefinite length inside it survive.
    EXPECT_EQ(derHex(n.get()), zvtest::toHex(b));

    // One level at a time: the children of the first level stay lazy.
    ASSERT_TRUE(n->decodeDeferred(false, log));
    ASSERT_EQ(n->numParts(), 2);
    // The end of indefinite content can't be known without reading through it, so this child
    // already has its part even though one level was asked for.
    EXPECT_EQ(n->getPart(1)->numParts(), 1);  // indefinite: always decoded
    EXPECT_EQ(derHex(n.get(), true), zvtest::toHex(b));
    // Dropping the indefinite form shortens the second child from 7 octets to 5, so the outer
    // length falls from 11 (0b) to 4 + 5 = 9. The INTEGER keeps its 81 length form, which is a
    // property of that node and not of the indefinite switch.
    EXPECT_EQ(derHex(n.get(), false), "3009028101053003020101");
    EXPECT_TRUE(n->decodeDeferred(true, log));  // nothing left: true at once

    // A lazy constructed child decodes on request, and only then has parts.
    NodeRef outer(zavora::decodeToAsnQuiet(fromHex("3005 3003 020109").data(), 7, log));
    // The input vector was a temporary and is gone by now. This call can work only because the
    // node holds its own copy of the undecoded octets.
    ASSERT_TRUE(outer->decodeDeferred(false, log));
    // A borrowed pointer: outer owns the child, so it must stay alive while inner is in use.
    Asn1* inner = outer->getPart(0);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->numParts(), 0);
    ASSERT_TRUE(inner->decodeDeferred(true, log));
    ASSERT_EQ(inner->numParts(), 1);
    EXPECT_EQ(inner->getPart(0)->asInt(), 9);
}

TEST(Asn1, DeferredDecodingFailureKeepsTheChildrenBeforeIt) {
    zavora::LogNull log;
    // A SEQUENCE whose OCTET STRING claims more than the SEQUENCE holds.
    Bytes c = fromHex("3008 020101 0405 010205");
    NodeRef n(zavora::decodeToAsnQuiet(c.data(), static_cast<uint32_t>(c.size()), log));
    ASSERT_NE(n.get(), nullptr);
    RecordingLog rec;
    // A direct call reports the failure to its caller, unlike a full decodeBer, which logs an
    // error inside constructed content and still returns true. Of the 8 content octets, the
    // INTEGER takes 3 and the next header 2, leaving 3 where 5 are claimed.
    EXPECT_FALSE(n->decodeDeferred(true, rec));
    EXPECT_EQ(n->numParts(), 1);
    EXPECT_TRUE(hasLine(rec, "error: premature end of BER encoding (F2)"));
    // The undecoded bytes are gone: the node now encodes from its parts.
    EXPECT_EQ(derHex(n.get()), "3003020101");
}

// ---------------------------------------------------------------------------
// Nesting limit
// ---------------------------------------------------------------------------

namespace {

// n nested definite-length SEQUENCEs around an INTEGER.
Bytes nestedDefinite(size_t n) {
    // lens[i] is the whole encoded size of the element at depth i, header included, so the content
    // length of SEQUENCE i is lens[i + 1]. With n = 2 the values are 7, 5, 3 and the output is 30
    // 05 30 03 02 01 00.
    std::vector<uint32_t> lens(n + 1);
    lens[n] = 3;  // 02 01 00
    // Size of the tag octet plus the length octets. It stops at three octets of length, enough
    // below 2^24; 100000 levels of at most 5 octets stay under that. It must agree with the header
    // written in the second loop, or the outer lengths would be wrong.
    auto hdr = [](uint32_t len) { return len < 128 ? 2u : (len < 256 ? 3u : (len < 65536 ? 4u : 5u)); };
    // Runs from the innermost SEQUENCE outwards, because the size of a header depends on the
    // length of what it encloses. The test-then-decrement form ends at 0 without wrapping the
    // unsigned index.
    for (size_t i = n; i-- > 0;) {
        lens[i] = hdr(lens[i + 1]) + lens[i + 1];
    }
    Bytes out;
    out.reserve(lens[0] + 8);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t len = lens[i + 1];
        out.push_back(0x30);
        if (len < 128) {
            out.push_back(static_cast<uint8_t>(len));
        } else {
            // Number of length octets after the 0x80 | nb octet. A length of 200 is written 81 c8,
            // and 300 is written 82 01 2c.
            int nb = len < 256 ? 1 : (len < 65536 ? 2 : 3);
            out.push_back(static_cast<uint8_t>(0x80 | nb));
            // Most significant octet first, as BER requires.
            for (int k = nb - 1; k >= 0; --k) {
                out.push_back(static_cast<uint8_t>(len >> (8 * k)));
            }
        }
    }
    out.insert(out.end(), {0x02, 0x01, 0x00});
    return out;
}

// n nested indefinite-length SEQUENCEs around an INTEGER.
Bytes nestedIndefinite(size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) {
        // No lengths have to be worked out in this form: n openings, the INTEGER and n
        // end-of-contents pairs give 4n + 3 octets.
        out.insert(out.end(), {0x30, 0x80});
    }
    out.insert(out.end(), {0x02, 0x01, 0x00});
    for (size_t i = 0; i < n; ++i) {
        out.insert(out.end(), {0x00, 0x00});
    }
    return out;
}

}  // namespace

TEST(Asn1, NestingUpToTheLimitDecodesAndDeeperFailsTheWholeDecoding) {
    // Both length forms are tried because they take different paths: definite content is bounded
    // by its header, indefinite content by the end-of-contents found while reading.
    for (auto make : {nestedDefinite, nestedIndefinite}) {
        // 63 SEQUENCEs and the INTEGER: 64 levels.
        Bytes ok = make(Asn1::kMaxNesting - 1);
        uint32_t consumed = 0;
        RecordingLog log;
        NodeRef n(zavora::DecodeToAsn(ok.data(), static_cast<uint32_t>(ok.size()), consumed, log));
        ASSERT_NE(n.get(), nullptr);
        EXPECT_EQ(consumed, ok.size());
        // Re-encoding to the same octets shows that the innermost level was really decoded and
        // kept, not silently cut off.
        EXPECT_EQ(derHex(n.get(), true), zvtest::toHex(ok));

        // One SEQUENCE more, so the INTEGER sits on level 65.
        Bytes deep = make(Asn1::kMaxNesting);
        log.reset();
        EXPECT_EQ(zavora::DecodeToAsn(deep.data(), static_cast<uint32_t>(deep.size()), consumed, log),
                  nullptr);
        // This error does end the whole decoding, whereas other errors inside definite-length
        // content leave the outer node in place. It is logged once, not again by each enclosing
        // level.
        EXPECT_EQ(zvtest::errorLines(log), std::vector<std::string>{"ASN.1 nesting is too deep."});
    }
}

TEST(Asn1, AHundredThousandLevelsAreRefusedInBothModes) {
    for (auto make : {nestedDefinite, nestedIndefinite}) {
        // Far beyond the limit, so the refusal has to come early and not after descending through
        // all the levels.
        Bytes deep = make(100000);
        const uint32_t n = static_cast<uint32_t>(deep.size());
        uint32_t consumed = 0;
        RecordingLog log;
        EXPECT_EQ(zavora::DecodeToAsn(deep.data(), n, consumed, log), nullptr);
        EXPECT_EQ(zvtest::errorLines(log), std::vector<std::string>{"ASN.1 nesting is too deep."});

        // Lazy mode decodes indefinite-length content at once, definite not.
        zavora::ExtPtrArray nodes;
        nodes.m_deleteItems = true;
        // The expected result depends on the generator. The definite form succeeds because one
        // header is read and the rest is kept as undecoded octets; the indefinite form has to be
        // descended into and so meets the limit.
        EXPECT_EQ(Asn1::decodeBer(deep.data(), n, nodes, 0, false, consumed, log),
                  make == nestedDefinite);
    }
    // Lazy mode reads one level; the deferred full decoding meets the limit.
    Bytes deep = nestedDefinite(100000);
    zavora::LogNull quiet;
    NodeRef lazy(zavora::decodeToAsnQuiet(deep.data(), static_cast<uint32_t>(deep.size()), quiet));
    ASSERT_NE(lazy.get(), nullptr);
    // Encoding an undecoded node copies its content without visiting the levels in it, so the
    // depth does not matter here.
    EXPECT_EQ(derHex(lazy.get()), zvtest::toHex(deep));
    RecordingLog log;
    // Asking for full decoding carries the same limit as decoding at once, so a lazily read node
    // can't be used to get round it.
    EXPECT_FALSE(lazy->decodeDeferred(true, log));
    EXPECT_EQ(zvtest::errorLines(log), std::vector<std::string>{"ASN.1 nesting is too deep."});
}

// ---------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------

TEST(Asn1, WritesDefiniteLengthsInTheFewestBytes) {
    struct Case {
        uint32_t len;
        bool longForm;
        const char* hex;
    };
    // The rows sit on the edges where the form grows: 127 fits the single octet, 128 needs 81 80,
    // 255 is the last for one length octet and 256 needs two. The longForm flag forces the 81 form
    // on a length that would fit one octet, so 5 becomes 81 05; where the long form is needed
    // anyway it adds nothing.
    const Case cases[] = {{0, false, "00"},           {127, false, "7f"},
                          {5, true, "8105"},          {128, false, "8180"},
                          {255, false, "81ff"},       {256, false, "820100"},
                          {65536, false, "83010000"}, {0x01000000, false, "8401000000"},
                          {0xFFFFFFFF, true, "84ffffffff"}};
    for (const Case& c : cases) {
        DataBuffer out;
        ASSERT_TRUE(Asn1::writeDerLength(c.len, c.longForm, out));
        EXPECT_EQ(zvtest::hexOfDb(out), c.hex) << c.len;
    }
}

TEST(Asn1, EncodesHighTagNumbersAndReportsBrokenContent) {
    // 31 is the first tag number that no longer fits the five low bits of the first octet. With
    // all five set (1f) they announce that the number follows, here in one octet, also 1f.
    NodeRef t31(Asn1::newPrimitive(Asn1::kUniversal, 31, nullptr, 0));
    EXPECT_EQ(derHex(t31.get()), "1f1f00");
    // 0x4000 is 2^14, which needs three base-128 digits: 1, 0, 0, written 81 80 00 with the top
    // bit set on all but the last. The first octet bf is context class and constructed plus the
    // five set bits, and the final 00 is the length.
    NodeRef ctx(Asn1::newContextConstructed(0x4000));
    EXPECT_EQ(derHex(ctx.get()), "bf81800000");

    const uint8_t five[5] = {1, 2, 3, 4, 5};
    NodeRef p(Asn1::newOctetString(five, 5));
    // The fields are public, so the recorded length can be made to differ from the 5 octets in the
    // buffer. The encoder checks them against each other before trusting the length.
    p->m_contentLength = 6;
    RecordingLog log;
    DataBuffer out;
    EXPECT_FALSE(p->encodeToDer(out, false, log));
    EXPECT_EQ(log.text(), "error: Length disagreement");

    NodeRef q(Asn1::newNull());
    q->m_contentLength = 9;  // a long content without a buffer
    log.reset();
    EXPECT_FALSE(q->encodeToDer(out, false, log));
    EXPECT_EQ(log.text(), "error: No content for primitive!");

    // A failing child fails its parent after every child was tried.
    NodeRef seq(Asn1::newSequence());
    Asn1* bad = Asn1::newNull();
    // Same trick as with q: a length without content makes the child fail to encode. No NodeRef is
    // needed for either child, since appendPart hands the reference to seq.
    bad->m_contentLength = 9;
    ASSERT_TRUE(seq->appendPart(bad));
    Asn1* bad2 = Asn1::newNull();
    bad2->m_contentLength = 7;
    ASSERT_TRUE(seq->appendPart(bad2));
    log.reset();
    EXPECT_FALSE(seq->encodeToDer(out, false, log));
    // Two identical lines, one for each child, show that the first failure did not stop the loop.
    EXPECT_EQ(zvtest::errorLines(log), (std::vector<std::string>{"No content for primitive!",
                                                     "No content for primitive!"}));
}

// ---------------------------------------------------------------------------
// Constructors and tree operations
// ---------------------------------------------------------------------------

TEST(Asn1, NewIntegerIsTheMinimalTwosComplement) {
    struct Case {
        int32_t v;
        const char* hex;
    };
    // The rows lie around the points where one more octet is needed. 128 is 00 80 because 80 alone
    // would read as -128, and -129 is ff 7f because 7f alone would read as 127.
    const Case cases[] = {{0, "020100"},          {-1, "0201ff"},         {127, "02017f"},
                          {128, "02020080"},      {-128, "020180"},       {-129, "0202ff7f"},
                          {255, "020200ff"},      {-256, "0202ff00"},     {65535, "020300ffff"},
                          {INT_MAX, "02047fffffff"}, {INT_MIN, "020480000000"}};
    for (const Case& c : cases) {
        NodeRef n(Asn1::newInteger(c.v));
        EXPECT_EQ(derHex(n.get()), c.hex) << c.v;
        // Four octets are enough for any int32_t, whose two's complement form needs no extra sign
        // octet.
        uint8_t bytes[4];
        // The expected count comes from the hex: four characters are tag and length, the rest is
        // two per content octet. "02020080" gives (8 - 4) / 2 = 2.
        EXPECT_EQ(zavora::intToDerBytes(c.v, bytes), (strlen(c.hex) - 4) / 2);
    }
}

TEST(Asn1, TypedConstructorsMakeTheirContent) {
    const uint8_t a5 = 0xA5;
    const uint8_t top[2] = {0x80, 0x01};
    const uint8_t zeros[3] = {0x00, 0x00, 0x7F};
    struct Case {
        Asn1* node;
        const char* hex;
    };
    // Contents differ from the input where the type asks for it. A BIT STRING of a5 gets a leading
    // 00 for "no unused bits", but without data even that octet is absent. The unsigned integer 80
    // 01 gets a leading 00 so that its top bit isn't read as a sign. String text is copied octet
    // by octet, and null text gives an empty string.
    Case cases[] = {
        {Asn1::newBitString(nullptr, 0), "0300"},
        {Asn1::newBitString(&a5, 1), "030200a5"},
        {Asn1::newUnsignedInteger(top, 2), "0203008001"},
        {Asn1::newUnsignedInteger(zeros, 3), "020300007f"},  // leading zeros stay
        {Asn1::newOctetString(top, 2), "04028001"},
        {Asn1::newNull(), "0500"},
        {Asn1::newSequence(), "3000"},
        {Asn1::newSet(), "3100"},
        {Asn1::newContextConstructed(3), "a300"},
        {Asn1::newString(12, "caf\xc3\xa9"), "0c05636166c3a9"},
        {Asn1::newString(19, nullptr), "1300"},
    };
    for (Case& c : cases) {
        // The nodes were made with the table; wrapping each one here is what releases it.
        NodeRef n(c.node);
        EXPECT_EQ(derHex(n.get()), c.hex);
        EXPECT_EQ(n->getRefCount(), 1);
    }
    // An INTEGER must have at least one content octet, so an empty magnitude gives no node rather
    // than a zero.
    EXPECT_EQ(Asn1::newUnsignedInteger(nullptr, 0), nullptr);

    zavora::mp_int big;
    // A 13-octet value, wider than any built-in integer. Its top octet f0 has the high bit set, so
    // a 00 goes in front and the content is 14 (0e) octets.
    ASSERT_TRUE(big.loadRadixText("F0000000000000000000000001", 16));
    NodeRef mp(Asn1::newIntegerMp(big));
    EXPECT_EQ(derHex(mp.get()), "020e00f0000000000000000000000001");
}

TEST(Asn1, UtcTimeNowIsTheCurrentTimeInThirteenBytes) {
    // Read from the clock the encoder reads: time() is a coarser clock that can
    // still show the second before.
    const auto before = static_cast<time_t>(zavora::os::currentUnixSeconds(nullptr));
    NodeRef n(Asn1::newUtcTimeNow());
    // Read after the node is made, so the encoded second lies somewhere from before to after, even
    // if the clock ticked in between.
    const auto after = static_cast<time_t>(zavora::os::currentUnixSeconds(nullptr));
    DataBuffer content;
    ASSERT_TRUE(n->getContentBytes(content));
    // Two digits each for year, month, day, hour, minute and second, then "Z".
    ASSERT_EQ(content.getSize(), 13u);
    std::string text(reinterpret_cast<const char*>(content.getData()), 13);
    bool matched = false;
    // Tries each second of the interval; comparing with a single clock reading would fail now and
    // then at a second boundary.
    for (time_t t = before; t <= after; ++t) {
        struct tm tm {};
        gmtime_r(&t, &tm);
        char expect[64];  // room for any int the compiler assumes
        // tm_year counts from 1900, so the remainder by 100 gives the two-digit year (131 becomes
        // 31), and tm_mon starts at 0.
        snprintf(expect, sizeof expect, "%02d%02d%02d%02d%02d%02dZ", tm.tm_year % 100,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        matched = matched || text == expect;
    }
    EXPECT_TRUE(matched) << text;
}

TEST(Asn1, TreeOperationsOwnTheirChildren) {
    NodeRef seq(Asn1::newSequence());
    Asn1* a = Asn1::newInteger(1);
    Asn1* b = Asn1::newInteger(2);
    ASSERT_TRUE(seq->appendPart(a));
    ASSERT_TRUE(seq->appendPart(b));
    EXPECT_EQ(a->getRefCount(), 1);  // the parent's reference, taken over
    EXPECT_EQ(seq->numParts(), 2);
    EXPECT_EQ(seq->getPart(1), b);
    // An index outside the parts gives null in both directions, so a caller can probe for optional
    // children without checking the count first.
    EXPECT_EQ(seq->getPart(2), nullptr);
    EXPECT_EQ(seq->getPart(-1), nullptr);
    EXPECT_FALSE(seq->appendPart(nullptr));

    // The parent holds the sole reference, so without this one removePart would free b and the
    // checks below would read freed memory.
    b->incRefCount();  // keep b alive past its removal
    EXPECT_TRUE(seq->removePart(1));
    EXPECT_EQ(b->getRefCount(), 1);
    // The index is now past the end, since one child is left; this is a refusal, not an error that
    // changes the tree.
    EXPECT_FALSE(seq->removePart(1));
    EXPECT_EQ(derHex(seq.get()), "3003020101");

    NodeRef prim(Asn1::newNull());
    EXPECT_FALSE(prim->appendPart(b));  // the reference stays with us
    EXPECT_EQ(b->getRefCount(), 1);
    EXPECT_EQ(prim->numParts(), 0);
    // Gives back the reference taken above. It is the last one, because the refused append took
    // none, so b must not be used after this.
    b->decRefCount();

    Asn1* fresh = Asn1::createNew();
    ASSERT_NE(fresh, nullptr);
    // Unlike the typed constructors, which return a node with one reference, createNew starts at
    // 0. The caller has to take a reference before it can release the node.
    EXPECT_EQ(fresh->getRefCount(), 0);
    fresh->incRefCount();
    // A blank node has tag 0 and length 0, which are the same two octets as an end-of-contents.
    EXPECT_EQ(derHex(fresh), "0000");
    fresh->decRefCount();
}

namespace {

// Copies of the buffers as they were when freed, filled by the hook and read after the nodes are
// gone.
std::vector<std::vector<uint8_t>> g_freed;

// Copies the full capacity and not just the used size, so leftovers behind the data are checked as
// well. A copy is needed because the block itself is no longer readable later.
void recordFree(const uint8_t* block, uint32_t capacity) {
    g_freed.emplace_back(block, block + capacity);
}

}  // namespace

TEST(Asn1, ContentAndUndecodedBytesAreWipedWhenFreed) {
    g_freed.clear();
    // The hook is shared by all DataBuffers, so it is set just before the inner scope and cleared
    // right after it. The scope makes the nodes release their buffers while the hook is in place.
    DataBuffer::setTestHooks(nullptr, recordFree);
    {
        // One repeated, easily recognised octet, so that any part of the content left behind in a
        // block is found.
        const uint8_t secret[8] = {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
        NodeRef n(Asn1::newOctetString(secret, 8));
        // The second node is kept undecoded, so that its raw content, with four more 5a octets, is
        // held in a buffer of its own. The vector der is not a DataBuffer and doesn't reach the
        // hook.
        Bytes der = fromHex("3006 04045a5a5a5a");
        zavora::LogNull log;
        NodeRef lazy(zavora::decodeToAsnQuiet(der.data(), 8, log));
        ASSERT_NE(lazy.get(), nullptr);
    }
    DataBuffer::setTestHooks(nullptr, nullptr);
    // Without this the loop below would pass on an empty list, proving nothing.
    ASSERT_GE(g_freed.size(), 2u);
    for (const auto& block : g_freed) {
        for (uint8_t byte : block) {
            EXPECT_NE(byte, 0x5A);
        }
    }
}

// ---------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------

TEST(Asn1, IntegerGettersFollowTheirStrippingRules) {
    struct Case {
        const char* der;
        const char* intBytes;
        const char* b64;
        const char* unsignedStd;
        const char* unsignedUrl;
        int32_t value;
    };
    // Read the rows against each other. The signed getters drop the leading 00 from 00 ff 80 but
    // keep it in 00 ff 7f and 00 80 01. The unsigned ones drop it when the length is odd: 00 80 01
    // becomes 80 01 (gAE=), while the two octets 00 80 stay as AIA=. In the last row the integer
    // value is 2, since of the five octets the low 32 bits are kept.
    const Case cases[] = {
        {"020300ff80", "ff80", "/4A=", "/4A=", "_4A", static_cast<int32_t>(0xff80)},
        {"02020080", "0080", "AIA=", "AIA=", "AIA", 0x80},
        {"020300ff7f", "00ff7f", "AP9/", "/38=", "_38", 0xff7f},
        {"0203008001", "008001", "AIAB", "gAE=", "gAE", 0x8001},
        {"02050100000002", "0100000002", "AQAAAAI=", "AQAAAAI=", "AQAAAAI", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der);
        NodeRef n(zvtest::decodeHex(c.der));
        ASSERT_NE(n.get(), nullptr);
        DataBuffer bytes;
        (void)bytes.appendByte(0x99);  // cleared first
        ASSERT_TRUE(n->getIntegerBytes(bytes));
        EXPECT_EQ(zvtest::hexOfDb(bytes), c.intBytes);
        StringBuffer b64, std64, url64;
        ASSERT_TRUE(n->getIntegerBase64(b64));
        EXPECT_EQ(zvtest::strOf(b64), c.b64);
        ASSERT_TRUE(n->getUnsignedBase64(std64, true));
        EXPECT_EQ(zvtest::strOf(std64), c.unsignedStd);
        // The false flag gives the URL alphabet: "_" in place of "/" and no "=" at the end.
        ASSERT_TRUE(n->getUnsignedBase64(url64, false));
        EXPECT_EQ(zvtest::strOf(url64), c.unsignedUrl);
        int32_t v = -1;
        EXPECT_TRUE(n->getIntValue(v));
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(n->asInt(), c.value);
    }
    NodeRef empty(zvtest::decodeHex("0200"));
    // Starts at 7 to show that a failing getIntValue still sets the value to 0. The return value
    // is therefore needed to tell an empty INTEGER from a real zero.
    int32_t v = 7;
    EXPECT_FALSE(empty->getIntValue(v));
    EXPECT_EQ(v, 0);
    StringBuffer sb;
    EXPECT_FALSE(empty->getIntegerBase64(sb));
    zavora::mp_int m;
    EXPECT_FALSE(empty->getMpInt(m));

    // Padding to a minimum length comes before the odd-length rule.
    NodeRef two(zvtest::decodeHex("02020102"));
    StringBuffer p4, p3;
    // Padded to 4 the octets are 00 00 01 02; the length is even, so both zeros stay. Padded to 3
    // they are 00 01 02, and the odd-length rule takes the zero away again, leaving 01 02, one
    // less than the minimum asked for.
    ASSERT_TRUE(two->getUnsignedBase64Padded(p4, true, 4));
    EXPECT_EQ(zvtest::strOf(p4), "AAABAg==");
    ASSERT_TRUE(two->getUnsignedBase64Padded(p3, true, 3));
    EXPECT_EQ(zvtest::strOf(p3), "AQI=");
}

TEST(Asn1, BitStringGettersAndTheirMessages) {
    // After the unused-bits octet 00 comes a complete INTEGER, 02 02 01 00, and then a stray ff.
    NodeRef n(zvtest::decodeHex("0306 00 020201 00 ff"));
    DataBuffer bits;
    ASSERT_TRUE(n->getBitString(bits));
    EXPECT_EQ(zvtest::hexOfDb(bits), "02020100ff");
    zavora::mp_int m;
    RecordingLog log;
    ASSERT_TRUE(n->getBitStringMpInt(m, log));
    // The bit string's content is decoded as a nested INTEGER and its value 01 00 = 256 is
    // returned; the ff after it is ignored. Reading the raw octets as a number would give a
    // different result.
    EXPECT_EQ(m.getUint32(), 256u);
    StringBuffer b64;
    ASSERT_TRUE(n->getBitStringIntegerBase64(b64, log));
    EXPECT_EQ(zvtest::strOf(b64), "AQA=");

    NodeRef notBits(zvtest::decodeHex("0401 00"));
    // Fails on the tag number, although the content octet would pass as a count of unused bits.
    EXPECT_FALSE(notBits->getBitString(bits));
    log.reset();
    EXPECT_FALSE(notBits->getBitStringMpInt(m, log));
    EXPECT_EQ(log.text(), "error: Failed to get bit string from ASN.1");

    // The content is just the unused-bits octet. That is a valid bit string with no bits, so
    // getBitString succeeds with an empty buffer, but there is no INTEGER to read from it.
    NodeRef empty(zvtest::decodeHex("0301 00"));
    log.reset();
    EXPECT_FALSE(empty->getBitStringIntegerBase64(b64, log));
    EXPECT_EQ(log.text(), "error: ASN.1 is empty.");
    EXPECT_TRUE(empty->getBitString(bits));
    EXPECT_EQ(bits.getSize(), 0u);

    log.reset();
    NodeRef oct(zvtest::decodeHex("0400"));
    EXPECT_FALSE(oct->getOctetStringMpInt(m, log));
    EXPECT_EQ(log.text(), "error: ASN.1 is empty.");
    NodeRef oct2(zvtest::decodeHex("0402 0102"));
    // An OCTET STRING is handled differently from a BIT STRING: its raw octets are the big-endian
    // number, 01 02 = 0x102, with no nested INTEGER expected.
    EXPECT_TRUE(oct2->getOctetStringMpInt(m, log));
    EXPECT_EQ(m.getUint32(), 0x102u);
}

TEST(Asn1, TypeTestsLookAtTheTagNumberOnly) {
    // 82 is context class with number 2, and 43 below is application class with number 3. Both
    // pass as the universal types of the same number, so a caller that cares about the class has
    // to test it separately.
    NodeRef ctx2(zvtest::decodeHex("8201 05"));
    EXPECT_TRUE(ctx2->isInteger());
    NodeRef seq(zvtest::decodeHex("3000"));
    EXPECT_TRUE(seq->isSequence());
    EXPECT_FALSE(seq->isOid());
    NodeRef app3(zvtest::decodeHex("4300"));
    EXPECT_TRUE(app3->isBitString());
    NodeRef oct(zvtest::decodeHex("0400"));
    EXPECT_TRUE(oct->isOctetString());
}

// ---------------------------------------------------------------------------
// Object identifiers
// ---------------------------------------------------------------------------

TEST(Asn1, OidTextToContentAndBack) {
    struct Case {
        const char* text;
        const char* der;       // "NO OID" when refused
        const char* readBack;  // getOidText of the result
    };
    // The first two arcs share one subidentifier, 40 * first + second. 2.5 gives 85 = 55, and
    // 2.100 gives 180 = 128 + 52, written 81 34. Under 2 the second arc may reach the 32-bit
    // maximum, so the sum can pass 2^32: 4294967295 + 80 takes the five octets 90 80 80 80 4f. An
    // empty arc in the middle reads as 0, but one at the end is refused.
    const Case cases[] = {
        {"2.5.4.3", "0603550403", "2.5.4.3"},
        {"1.2.840.113549.1.1.10", "06092a864886f70d01010a", "1.2.840.113549.1.1.10"},
        {"2.100.3", "0603813403", "2.100.3"},
        {"1. 3 . 6", "06022b06", "1.3.6"},
        {"  1.2.3 \r\n", "06022a03", "1.2.3"},
        {"+1.+2", "06012a", "1.2"},
        {"1..3", "06022803", "1.0.3"},
        {"0.39", "060127", "0.39"},
        {"2.4294967295", "0605908080804f", "2.4294967295"},
        {"1.2.4294967295", "06062a8fffffff7f", "1.2.4294967295"},
        {"1", "NO OID", ""},
        {"1.2.x", "NO OID", ""},
        {"1.2.", "NO OID", ""},
        {"1 .3", "NO OID", ""},
        {"1.2.3x", "NO OID", ""},
        {"", "NO OID", ""},
        {"1.40", "NO OID", ""},        // X.690: second arc below 40 under 0 and 1
        {"3.1", "NO OID", ""},         // first arc 0, 1 or 2
        {"1.2.4294967296", "NO OID", ""},  // arcs are 32-bit
        {"2.4294967296", "NO OID", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hexOfOid(c.text), c.der);
        // Refused rows have an empty readBack, as there is no node to read.
        if (c.readBack[0] != 0) {
            NodeRef n(Asn1::newOid(c.text));
            StringBuffer text;
            (void)text.append("junk");
            // The buffer already holds "junk", so the exact comparison shows that the text is
            // replaced and not appended to.
            ASSERT_TRUE(n->getOidText(text));
            EXPECT_EQ(zvtest::strOf(text), c.readBack);
        }
    }
    // 511 content bytes is the most: 1.2 then 509 one-byte arcs, then one more.
    std::string longText = "1.2";
    // 1.2 packs into the single octet 2a and every ".5" adds one, so 510 rounds give 511 content
    // octets.
    for (int i = 0; i < 510; ++i) {
        longText += ".5";
    }
    // 511 is above 255, so the header is 06 82 01 ff, four octets; the factor 2 is for hex digits.
    EXPECT_EQ(hexOfOid(longText.c_str()).size(), 2u * (4 + 511));
    longText += ".5";
    EXPECT_EQ(hexOfOid(longText.c_str()), "NO OID");
    EXPECT_EQ(Asn1::newOid(nullptr), nullptr);
}

TEST(Asn1, OidContentToTextCases) {
    struct Case {
        const char* der;
        bool ok;
        const char* text;
    };
    // Decoding reverses the packing: 55 is 85 = 80 + 5, hence 2.5, and 88 80 37 is 8 * 16384 + 55
    // = 131127, less 80 gives 2.131047. The 32-bit limit applies to the arc after this
    // subtraction, so a first subidentifier of 2^32 is still good for 2.4294967216, while the same
    // octets as a later arc are refused.
    const Case cases[] = {
        {"0603550403", true, "2.5.4.3"},
        {"06028134", true, "2.100"},
        {"06025584", true, "2.5"},           // an unfinished last subidentifier is left out
        {"060184", false, ""},               // nothing finished
        {"06062a9080808000", false, ""},     // an arc of 2^32
        {"06059080808000", true, "2.4294967216"},  // the first may pass 2^32
        {"060100", true, "0.0"},
        {"060150", true, "2.0"},
        {"0603888037", true, "2.131047"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.der);
        NodeRef n(zvtest::decodeHex(c.der));
        ASSERT_NE(n.get(), nullptr);
        StringBuffer text;
        EXPECT_EQ(n->getOidText(text), c.ok);
        if (c.ok) {
            EXPECT_EQ(zvtest::strOf(text), c.text);
        }
    }
    // The octet 01 would be a valid OID content; it is the INTEGER tag that makes this fail.
    NodeRef notOid(zvtest::decodeHex("020101"));
    StringBuffer text;
    EXPECT_FALSE(notOid->getOidText(text));

    // setOid turns any node into a primitive OID.
    NodeRef seq(zvtest::decodeHex("3003020101"));
    // The child INTEGER and the constructed form are both gone from the encoding afterwards.
    ASSERT_TRUE(seq->setOid("1.2.840.113549.1.7.1"));
    EXPECT_EQ(derHex(seq.get()), "06092a864886f70d010701");
    // A refused text leaves the node as it was, so the earlier OID is still written.
    EXPECT_FALSE(seq->setOid("junk"));
    EXPECT_EQ(derHex(seq.get()), "06092a864886f70d010701");
}

// ---------------------------------------------------------------------------
// RSASSA-PSS parameters
// ---------------------------------------------------------------------------

TEST(Asn1, ReadsRsaSsaPssParameters) {
    // AlgorithmIdentifier of RSASSA-PSS: SHA-256, MGF1 with SHA-256 (RFC 4055
    // section 3.1), without and with a salt length.
    const std::string hashAlg = "a00f 300d 0609608648016503040201 0500";
    const std::string mgf = "a11c 301a 06092a864886f70d010108 300d 0609608648016503040201 0500";
    const std::string oid = "06092a864886f70d01010a";
    // The lengths are fixed by hand and must be changed together with the pieces. hashAlg is 17
    // octets and mgf 30, so the parameters hold 47 (2f); with the 11-octet OID and a 2-octet
    // header the outer length is 60 (3c). The salt field adds 5 to both, giving 34 and 41.
    const std::string noSalt = "303c" + oid + "302f" + hashAlg + mgf;
    const std::string salt20 = "3041" + oid + "3034" + hashAlg + mgf + "a203020114";
    // Set to -1 so that an output the parser leaves alone would show up in the checks.
    int32_t h = -1, m = -1, s = -1;
    RecordingLog log;
    NodeRef a(zvtest::decodeHex(noSalt));
    ASSERT_NE(a.get(), nullptr);
    ASSERT_TRUE(a->parseRsaSsaPssParams(h, m, s, log));
    EXPECT_EQ(h, 7);
    EXPECT_EQ(m, 7);
    // Reported when the salt field is absent; the second input carries 14, which is 20.
    EXPECT_EQ(s, 32);
    // The mask generation line shows the digest OID found inside the MGF1 parameters, not the OID
    // of MGF1 itself.
    EXPECT_EQ(log.text(),
              "enter: parseRsaSsaPssParams\n"
              "data: rsaSsaPssHashAlgOid = 2.16.840.1.101.3.4.2.1\n"
              "data: rsaSsaPssMaskGenAlgOid = 2.16.840.1.101.3.4.2.1\n"
              "leave");

    NodeRef b(zvtest::decodeHex(salt20));
    ASSERT_NE(b.get(), nullptr);
    log.reset();
    ASSERT_TRUE(b->parseRsaSsaPssParams(h, m, s, log));
    EXPECT_EQ(s, 20);
    EXPECT_TRUE(hasLine(log, "data: saltLen = 20"));

    // A digest OID without an id counts as SHA-1.
    std::string unknown = noSalt;
    // find returns the first match, which is the digest of the hash algorithm. The one inside MGF1
    // is left as it was, so below h changes to 1 while m stays 7.
    unknown.replace(unknown.find("608648016503040201"), 18, "608648016503040209");
    NodeRef c(zvtest::decodeHex(unknown));
    log.reset();
    ASSERT_TRUE(c->parseRsaSsaPssParams(h, m, s, log));
    EXPECT_EQ(h, 1);
    EXPECT_EQ(m, 7);

    NodeRef wrong(zvtest::decodeHex("300d06092a864886f70d0101010500"));
    log.reset();
    EXPECT_FALSE(wrong->parseRsaSsaPssParams(h, m, s, log));
    // h held 1 from the call before, so a 0 here shows that the outputs are reset before the OID
    // is checked.
    EXPECT_EQ(h, 0);
    EXPECT_EQ(log.text(),
              "enter: parseRsaSsaPssParams\n"
              "error: Expected OID of 1.2.840.113549.1.1.10\n"
              "data: oid = 1.2.840.113549.1.1.1\n"
              "leave");

    NodeRef missing(zvtest::decodeHex("3000"));
    log.reset();
    EXPECT_FALSE(missing->parseRsaSsaPssParams(h, m, s, log));
    // Without an OID as first child the result is false with no error line, so a caller can't rely
    // on the log to explain the refusal.
    EXPECT_TRUE(zvtest::errorLines(log).empty());

    // No maskGenAlgorithm: false, with the hash already set.
    NodeRef noMgf(zvtest::decodeHex("301e" + oid + "3011" + hashAlg));
    // A false result can leave the outputs partly filled, so they must be used only after true.
    EXPECT_FALSE(noMgf->parseRsaSsaPssParams(h, m, s, log));
    EXPECT_EQ(h, 7);
    EXPECT_EQ(m, 0);
}
