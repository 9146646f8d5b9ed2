// The named-curve table against openssl's explicit parameters, its names, aliases and OIDs, and
// the EC key's clear and copy.

#include <gtest/gtest.h>

#include <string>

#include "core/log/LogNull.h"
#include "crypto/ec/zvEccCurve.h"
#include "crypto/ec/zvEccKey.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using zavora::_zvEccCurve;
using zavora::_zvEccKey;
using zavora::LogNull;
using zavora::mp_int;
using zvtest::RecordingLog;

namespace {

struct Row {
    const char* canonical;
    const char* opensslName;
    const char* oid;
    uint32_t byteSize;
    bool aGiven;
};

constexpr Row kRows[] = {
    {"secp256r1", "prime256v1", "1.2.840.10045.3.1.7", 32, false},
    {"secp384r1", "secp384r1", "1.3.132.0.34", 48, false},
    {"secp521r1", "secp521r1", "1.3.132.0.35", 66, false},
    {"secp256k1", "secp256k1", "1.3.132.0.10", 32, false},
    {"secp192r1", "prime192v1", "1.2.840.10045.3.1.1", 24, false},
    {"secp224r1", "secp224r1", "1.3.132.0.33", 28, false},
    {"brainpoolp256r1", "brainpoolP256r1", "1.3.36.3.3.2.8.1.1.7", 32, true},
    {"brainpoolp160r1", "brainpoolP160r1", "1.3.36.3.3.2.8.1.1.1", 20, true},
    {"brainpoolp192r1", "brainpoolP192r1", "1.3.36.3.3.2.8.1.1.3", 24, true},
    {"brainpoolp224r1", "brainpoolP224r1", "1.3.36.3.3.2.8.1.1.5", 28, true},
    {"brainpoolp320r1", "brainpoolP320r1", "1.3.36.3.3.2.8.1.1.9", 40, true},
    {"brainpoolp384r1", "brainpoolP384r1", "1.3.36.3.3.2.8.1.1.11", 48, true},
    {"brainpoolp512r1", "brainpoolP512r1", "1.3.36.3.3.2.8.1.1.13", 64, true},
};

// The value of a hexadecimal text, as lower-case hex without leading zeros.
std::string normHex(const zavora::StringBuffer& text) {
    mp_int v;
    EXPECT_TRUE(v.loadRadixText(text.getString(), 16));
    zavora::StringBuffer out;
    v.appendRadixText(out, 16);
    std::string s = out.getString();
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s.empty() ? "0" : s;
}

// One field of openssl ecparam's explicit text ("Prime:", "A:", ...), as lower-case hex
// without leading zeros; a small value written on the label line ("A:    0") as its hex.
std::string opensslField(const std::string& text, const std::string& label) {
    const std::string key = "\n" + label + ":";
    size_t at = text.find(key);
    if (at == std::string::npos) {
        return "";
    }
    at += key.size();
    const size_t eol = text.find('\n', at);
    std::string inline_ = text.substr(at, eol - at);
    const size_t digit = inline_.find_first_not_of(' ');
    if (digit != std::string::npos && std::isdigit(static_cast<unsigned char>(inline_[digit]))) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%lx", std::stoul(inline_.substr(digit)));
        return buf;
    }
    std::string hex;
    for (size_t pos = eol + 1; pos < text.size() && text.compare(pos, 4, "    ") == 0;) {
        const size_t end = text.find('\n', pos);
        for (size_t i = pos; i < end; ++i) {
            if (std::isxdigit(static_cast<unsigned char>(text[i]))) {
                hex += text[i];
            }
        }
        pos = end + 1;
    }
    const size_t nz = hex.find_first_not_of('0');
    return nz == std::string::npos ? "0" : hex.substr(nz);
}

}  // namespace

TEST(EccCurve, EveryRowHoldsTheParametersOpensslPublishes) {
    if (!zvtest::haveCommand("openssl")) {
        GTEST_SKIP() << "openssl missing";
    }
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.canonical);
        bool ok = false;
        const std::string text = zvtest::runCommand(
            std::string("openssl ecparam -name ") + row.opensslName +
                " -param_enc explicit -text -noout",
            &ok);
        ASSERT_TRUE(ok);
        _zvEccCurve curve;
        LogNull log;
        ASSERT_TRUE(curve.loadCurveByName(row.canonical, log));
        EXPECT_STREQ(curve.m_name.getString(), row.canonical);
        EXPECT_STREQ(curve.m_oid.getString(), row.oid);
        EXPECT_EQ(curve.m_byteSize, row.byteSize);
        EXPECT_EQ(curve.m_aGiven, row.aGiven ? 1 : 0);
        const std::string p = normHex(curve.m_p);
        EXPECT_EQ(p, opensslField(text, "Prime"));
        EXPECT_EQ(normHex(curve.m_b), opensslField(text, "B"));
        EXPECT_EQ(normHex(curve.m_n), opensslField(text, "Order"));
        // The generator: 04 || Gx || Gy, each the curve's byte size.
        std::string g = opensslField(text, "Generator (uncompressed)");
        ASSERT_EQ(g.size(), 1 + 4 * row.byteSize);
        auto strip = [](std::string s) {
            const size_t nz = s.find_first_not_of('0');
            return nz == std::string::npos ? std::string("0") : s.substr(nz);
        };
        EXPECT_EQ(normHex(curve.m_gx), strip(g.substr(1, 2 * row.byteSize)));
        EXPECT_EQ(normHex(curve.m_gy), strip(g.substr(1 + 2 * row.byteSize)));
        const std::string a = opensslField(text, "A");
        if (row.aGiven) {
            EXPECT_EQ(normHex(curve.m_a), a);
        } else {
            EXPECT_TRUE(curve.m_a.getSize() == 0);
            if (std::string(row.canonical) != "secp256k1") {
                // a = p - 3: the last hex digit of p is 3 more than a's.
                mp_int pv, av, three, diff;
                ASSERT_TRUE(pv.loadRadixText(p.c_str(), 16));
                ASSERT_TRUE(av.loadRadixText(a.c_str(), 16));
                ASSERT_EQ(pv.subtractSigned(av, diff), mp_int::Ok);
                EXPECT_EQ(diff.compareDigit(3), 0);
            } else {
                EXPECT_EQ(a, "0");
            }
        }
        // The same row by OID.
        _zvEccCurve byOid;
        ASSERT_TRUE(byOid.loadCurveByOid(row.oid, log));
        EXPECT_STREQ(byOid.m_name.getString(), row.canonical);
    }
}

TEST(EccCurve, NamesAliasesAndOidsLoadTheirRow) {
    struct Case {
        const char* given;
        const char* canonical;  // null: refused
    };
    const Case cases[] = {
        {"P-256", "secp256r1"},
        {"  prime256v1 \t", "secp256r1"},
        {"ECDSA-SHA2-NISTP256", "secp256r1"},
        {"nistp256", "secp256r1"},
        {"p-384", "secp384r1"},
        {"ecdsa-sha2-nistp384", "secp384r1"},
        {"nistp521", "secp521r1"},
        {"P-521", "secp521r1"},
        {"prime192v1", "secp192r1"},
        {"prime224v1", "secp224r1"},
        {"ecdsa-sha2-nistp224", "secp224r1"},
        {"SECP256K1", "secp256k1"},
        {"brainpoolP384r1", "brainpoolp384r1"},
        {"1.3.36.3.3.2.8.1.1.11", "brainpoolp384r1"},
        {"1.2.840.10045.3.1.7", "secp256r1"},
        {"1.3.132.0.10", "secp256k1"},
        {"prime384v1", nullptr},
        {"secp256r2", nullptr},
        {"", nullptr},
        {"1.2.840.10045.3.1.7 ", nullptr},  // an OID is compared exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        _zvEccCurve curve;
        RecordingLog log;
        const bool ok = curve.loadCurveByName(c.given, log);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(curve.m_byteSize, 0u);
            EXPECT_NE(log.text().find("error: Unsupported ECC curve.\n"), std::string::npos);
            EXPECT_NE(log.text().find("error: Unsupported ECC curve.."), std::string::npos);
        } else {
            ASSERT_TRUE(ok) << log.text();
            EXPECT_STREQ(curve.m_name.getString(), c.canonical);
        }
    }
}

TEST(EccCurve, UnknownOidIsRefusedAndEmptiesTheCurve) {
    _zvEccCurve curve;
    LogNull quiet;
    ASSERT_TRUE(curve.loadCurveByName("secp384r1", quiet));
    RecordingLog log;
    EXPECT_FALSE(curve.loadCurveByOid("1.3.132.0.99", log));
    EXPECT_FALSE(curve.isLoaded());
    EXPECT_TRUE(curve.m_p.getSize() == 0);
    EXPECT_NE(log.text().find("error: Unsupported ECC curve."), std::string::npos);
    EXPECT_FALSE(curve.loadCurveByOid(nullptr, log));
}

TEST(EccKey, BitLengthIsTheByteSizeTimesEight) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"secp256k1", 256}, {"brainpoolp160r1", 160}, {"secp521r1", 528}, {"secp224r1", 224}};
    for (const auto& [name, bits] : cases) {
        _zvEccKey key;
        LogNull log;
        ASSERT_TRUE(key.m_curve.loadCurveByName(name, log));
        EXPECT_EQ(key.getCurveBitLength(), bits) << name;
    }
    _zvEccKey empty;
    EXPECT_EQ(empty.getCurveBitLength(), 0u);
}

TEST(EccKey, CopyKeepsEverythingAndClearEmptiesIt) {
    _zvEccKey key;
    LogNull log;
    ASSERT_TRUE(key.m_curve.loadCurveByName("brainpoolP256r1", log));
    key.m_keyType = 1;
    ASSERT_TRUE(key.m_scalar.loadRadixText("1234567890ABCDEF", 16));
    ASSERT_TRUE(key.m_point.x.loadRadixText("11", 16));
    ASSERT_TRUE(key.m_point.y.loadRadixText("22", 16));
    key.m_point.z.setDigit(1);
    key.m_point.m_format = 6;
    key.m_keyAttributes.setString("<contextSpecific/>");

    _zvEccKey copy;
    ASSERT_TRUE(copy.copyFrom(key));
    EXPECT_TRUE(copy.isPrivate());
    EXPECT_EQ(copy.m_scalar.compareSigned(key.m_scalar), 0);
    EXPECT_STREQ(copy.m_curve.m_name.getString(), "brainpoolp256r1");
    EXPECT_STREQ(copy.m_curve.m_a.getString(), key.m_curve.m_a.getString());
    EXPECT_EQ(copy.m_curve.m_aGiven, 1);
    EXPECT_EQ(copy.m_point.m_format, 6);
    EXPECT_EQ(copy.m_point.x.compareSigned(key.m_point.x), 0);
    EXPECT_EQ(copy.m_point.y.compareSigned(key.m_point.y), 0);
    EXPECT_EQ(copy.m_point.z.compareDigit(1), 0);
    EXPECT_STREQ(copy.m_keyAttributes.getString(), "<contextSpecific/>");

    copy.clearEccKey();
    EXPECT_FALSE(copy.isPrivate());
    EXPECT_FALSE(copy.m_curve.isLoaded());
    EXPECT_TRUE(copy.m_scalar.isZero());
    EXPECT_TRUE(copy.m_point.x.isZero() && copy.m_point.y.isZero() && copy.m_point.z.isZero());
    EXPECT_EQ(copy.m_point.m_format, 4);
    EXPECT_EQ(copy.m_keyAttributes.getSize(), 0u);

    _zvEccKey* heap = _zvEccKey::createNewObject();
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->m_point.m_format, 4);
    zavora::ZavoraObject::deleteObject(heap);
}
