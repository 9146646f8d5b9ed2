// Digest id tables, name and OID parsing, and the dispatch edge cases.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/hash/Oid.h"
#include "crypto/hash/zvSha1.h"
#include "support/Hex.h"

namespace {

using namespace zavora;
using zvtest::Bytes;
using zvtest::toHex;

// One row of expectations for an id. The field back differs from id where a name does not lead
// back to its own id: HAVAL, GOST and "None" give 0, and ssl_shamd5 gives 5.
struct IdRow {
    HashAlgorithmId id;
    const char* name;
    uint32_t length;
    const char* oid;       // empty: none
    HashAlgorithmId back;  // what hashAlgIdFromName gives for `name`
};

// The id table, both ways: name, length, OID, and what the name parses back to.
const IdRow kRows[] = {
    {1, "SHA-1", 20, "1.3.14.3.2.26", 1},
    {2, "SHA-384", 48, "2.16.840.1.101.3.4.2.2", 2},
    {3, "SHA-512", 64, "2.16.840.1.101.3.4.2.3", 3},
    {4, "MD2", 16, "1.2.840.113549.2.2", 4},
    {5, "MD5", 16, "1.2.840.113549.2.5", 5},
    {6, "HAVAL", 16, "", 0},
    {7, "SHA-256", 32, "2.16.840.1.101.3.4.2.1", 7},
    {8, "MD4", 16, "", 8},
    {9, "RIPEMD128", 16, "", 9},
    {10, "RIPEMD160", 20, "", 10},
    {11, "RIPEMD256", 32, "", 11},
    {12, "RIPEMD320", 40, "", 12},
    {13, "GOST", 16, "", 0},
    {15, "SHA1_96", 12, "", 15},
    {16, "ssl_shamd5", 16, "", 5},
    {17, "SHA256-TREE-HASH", 32, "", 17},
    {18, "SHA256-TREE-COMBINE", 32, "", 18},
    {0, "None", 16, "", 0},
    {14, "None", 16, "", 0},
    {-1, "None", 16, "", 0},
    {99, "None", 16, "", 0},
};

TEST(HashAlgorithmTable, NamesLengthsAndOidsBothWays) {
    for (const IdRow& r : kRows) {
        SCOPED_TRACE(r.id);
        StringBuffer name("previous text");
        ASSERT_TRUE(hashAlgName(r.id, name));
        EXPECT_STREQ(name.getString(), r.name);
        EXPECT_EQ(hashLength(r.id), r.length);
        EXPECT_EQ(hashAlgIdFromName(r.name), r.back);

        Oid oid;
        // Without an OID the call returns false and leaves the new Oid empty, which prints as an
        // empty string. The comparison with r.oid below therefore holds for both kinds of row.
        bool has = hashAlgToOid(r.id, oid);
        EXPECT_EQ(has, r.oid[0] != '\0');
        StringBuffer dotted;
        ASSERT_TRUE(oid.toDottedString(dotted));
        EXPECT_STREQ(dotted.getString(), r.oid);
        if (has) {
            EXPECT_EQ(hashAlgIdFromOid(dotted), r.id);
        }
    }
}

TEST(HashAlgorithmTable, NameParsingEdgeCases) {
    // Case, spaces, hyphens, underscores and surrounding white space do not matter, and the
    // algorithm may stand inside a longer name, as in "HMAC-SHA1" or "digestsha384". A null or
    // empty name means SHA-1, while an unknown one gives 0.
    const struct {
        const char* name;
        HashAlgorithmId id;
    } cases[] = {
        {"SHA1_96", 15},
        {"sha1_96", 15},
        {"RIPEMD256", 11},
        {"RIPEMD-256", 11},
        {"md2", 4},
        {"HMAC-SHA1", 1},
        {"whirlpool", 0},
        {"", 1},
        {nullptr, 1},
        {"sha256 tree combine", 18},
        {"sha256", 7},
        {"Sha_256 Digest", 7},
        {" \tSHA-384\r\n", 2},
        {"sha-512", 3},
        {"RipeMD-128", 9},
        {"ripemd 160", 10},
        {"RIPEMD_320", 12},
        {"md5", 5},
        {"MD4", 8},
        {"gost", 0},
        {"SHA256-TREE-HASH", 17},
        {"digestsha384", 2},
        {"sha-2-256", 0},
    };
    for (const auto& c : cases) {
        // The message replaces a null name, because streaming a null char pointer is not valid.
        EXPECT_EQ(hashAlgIdFromName(c.name), c.id) << (c.name ? c.name : "(null)");
    }
}

// Every name the library knows parses to its id; digests it does not
// compute give 0, never a substitute (SHA-512/224 is not SHA-512).
TEST(HashAlgorithmTable, UnsupportedNamesGiveNoId) {
    for (HashAlgorithmId id : {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 15, 17, 18}) {
        StringBuffer name;
        ASSERT_TRUE(hashAlgName(id, name));
        EXPECT_EQ(hashAlgIdFromName(name.getString()), id) << name.getString();
    }
    // Several of these contain the text of a supported name: "SHA-512/224" and "sha512224" start
    // like SHA-512, so matching on a prefix alone would wrongly accept them.
    for (const char* name : {"SHA-224", "SHA3-256", "SHA-512/224", "SHA-512/256", "SHAKE128",
                             "sha265", "SM3", "sha512224", "HAVAL", "GOST"}) {
        EXPECT_EQ(hashAlgIdFromName(name), 0) << name;
    }
}

TEST(HashAlgorithmTable, OidParsingIsExact) {
    // OID text gets none of the tolerance that names get: a leading space or a trailing dot is
    // enough for 0. 1.2.840.113549.2.4 is the OID of MD4, but id 8 has no OID in the table, so it
    // gives 0 too.
    const struct {
        const char* text;
        HashAlgorithmId id;
    } cases[] = {
        {"2.16.840.1.101.3.4.2.1", 7}, {"1.2.840.113549.2.4", 0},     {" 1.3.14.3.2.26", 0},
        {"1.3.14.3.2.26", 1},          {"1.3.14.3.2.26.", 0},         {"", 0},
        {"1.2.840.113549.2.5", 5},     {"2.16.840.1.101.3.4.2.3", 3},
    };
    for (const auto& c : cases) {
        StringBuffer sb(c.text);
        EXPECT_EQ(hashAlgIdFromOid(sb), c.id) << c.text;
    }
}

TEST(OidValue, SetArcsLimits) {
    // An Oid holds 1 to 10 arcs. The array has 11 so that the refused call points at real data,
    // and the count must still be 0 after both refusals.
    const uint32_t arcs[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    Oid oid;
    EXPECT_EQ(oid.getNumArcs(), 0u);
    EXPECT_FALSE(oid.setArcs(arcs, 0));
    EXPECT_FALSE(oid.setArcs(arcs, 11));
    EXPECT_EQ(oid.getNumArcs(), 0u);
    EXPECT_TRUE(oid.setArcs(arcs, 10));
    EXPECT_EQ(oid.getNumArcs(), 10u);
    StringBuffer sb("x:");
    ASSERT_TRUE(oid.toDottedString(sb));
    EXPECT_STREQ(sb.getString(), "x:1.2.3.4.5.6.7.8.9.10");

    // An id without an OID leaves the value as it was.
    EXPECT_FALSE(hashAlgToOid(8, oid));
    EXPECT_FALSE(hashAlgToOid(10, oid));
    EXPECT_FALSE(hashAlgToOid(17, oid));
    EXPECT_EQ(oid.getNumArcs(), 10u);
    ASSERT_TRUE(hashAlgToOid(7, oid));
    // The SHA-256 OID 2.16.840.1.101.3.4.2.1 has nine arcs, so it replaces the ten set earlier,
    // and index 8 holds the final 1.
    EXPECT_EQ(oid.getNumArcs(), 9u);
    EXPECT_EQ(oid.getArcs()[8], 1u);
}

// Checks how the buffer form and the raw form differ. The buffer form appends hashLength bytes,
// cutting SHA-1 to 12 or 16 for these ids, while the raw form writes all 20, so a raw output needs
// more room than hashLength says.
TEST(HashDispatch, LengthsAndFallbacks) {
    Bytes abc = zvtest::bytesOf("abc");
    uint8_t sha1[20];
    _zvSha1::digestBytes(abc.data(), 3, sha1);

    // Id 15 keeps the first 12 bytes of SHA-1; label and unknown ids the first 16.
    for (HashAlgorithmId id : {15, 6, 13, 16, 0, 14, 99, -5}) {
        DataBuffer out;
        hashBytes(abc.data(), 3, id, out);
        ASSERT_EQ(out.getSize(), id == 15 ? 12u : 16u) << id;
        EXPECT_EQ(toHex(out.getData(), out.getSize()), toHex(sha1, out.getSize())) << id;
        // The raw form writes the whole 20-byte SHA-1 digest.
        uint8_t raw[kMaxHashLen] = {};
        hashBytesRaw(abc.data(), 3, id, raw);
        EXPECT_EQ(toHex(raw, 20), toHex(sha1, 20)) << id;
    }

    // Every id appends exactly hashLength bytes, after what the buffer held.
    for (const IdRow& r : kRows) {
        // Id 18 takes only whole 32-byte digests. The 3 bytes used here would be refused and
        // nothing appended, leaving 2 bytes instead of 34.
        if (r.id == 18) {
            continue;
        }
        DataBuffer out;
        ASSERT_TRUE(out.append("xy", 2));
        hashBytes(abc.data(), 3, r.id, out);
        EXPECT_EQ(out.getSize(), 2 + r.length) << r.id;
    }

    // Tree combine refuses 31 bytes: nothing appended.
    Bytes b31(31, 7);
    DataBuffer out;
    hashBytes(b31.data(), 31, 18, out);
    EXPECT_EQ(out.getSize(), 0u);
    uint8_t untouched[kMaxHashLen];
    std::memset(untouched, 0xaa, sizeof untouched);
    hashBytesRaw(b31.data(), 31, 18, untouched);
    EXPECT_EQ(untouched[0], 0xaa);
    hashBytesRaw(b31.data(), 31, 7, nullptr);  // a null output writes nothing

    // Null data hashes as empty input whatever the length says.
    DataBuffer empty;
    hashBytes(nullptr, 1000, 5, empty);
    EXPECT_EQ(toHex(empty.getData(), empty.getSize()), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(HashDispatch, PiecesEqualJoinedForEveryId) {
    Bytes m = zvtest::randomBytes(300, 11);
    // Only the first two numbers are used as lengths; the third piece is worked out from the
    // total. The cut {144, 144, 0} leaves 0 bytes for id 18 with its 288, but 12 for the other ids
    // with 300.
    const uint32_t cuts[][3] = {{0, 0, 300}, {1, 63, 236}, {64, 64, 172}, {144, 144, 0}};
    for (const IdRow& r : kRows) {
        uint8_t whole[kMaxHashLen] = {};
        // Tree combine needs whole digests: give it 288 bytes (9 digests).
        uint32_t total = r.id == 18 ? 288 : 300;
        hashBytesRaw(m.data(), total, r.id, whole);
        for (const auto& c : cuts) {
            uint32_t a = c[0], b = c[1];
            uint32_t last = total - a - b;
            const uint8_t* pieces[3] = {m.data(), m.data() + a, m.data() + a + b};
            uint32_t lens[3] = {a, b, last};
            // Both buffers start as zeros and are compared over their full size, so a difference
            // in the number of bytes written shows up as well as a difference in value.
            uint8_t got[kMaxHashLen] = {};
            hashPieces(pieces, lens, 3, r.id, got);
            EXPECT_EQ(toHex(got, kMaxHashLen), toHex(whole, kMaxHashLen))
                << "id " << r.id << " cut " << a << "/" << b;
        }
        // Zero pieces: the digest of empty input.
        uint8_t none[kMaxHashLen] = {};
        uint8_t emptyDigest[kMaxHashLen] = {};
        hashPieces(nullptr, nullptr, 0, r.id, none);
        hashBytesRaw(nullptr, 0, r.id, emptyDigest);
        EXPECT_EQ(toHex(none, kMaxHashLen), toHex(emptyDigest, kMaxHashLen)) << r.id;
    }
}

}  // namespace
