/*
 * Turns hex, PEM and openssl text into key objects, big integers and byte strings for the
 * elliptic-curve tests, and big integers back into bytes. The key setters clear the key, load the
 * curve by name and then fill in numbers through loadBytes. Failures are reported through gtest
 * inside the helpers; an ASSERT here returns only from the helper, so the calling test runs on
 * unless it checks for fatal failures.
 */
#include "EcTestUtil.h"

#include <gtest/gtest.h>

#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/zvPublicKey.h"
#include "support/RecordingLog.h"

namespace ectest {

using zvtest::Bytes;

void setPublicKey(zavora::_zvEccKey& key, const char* curve, const Bytes& x, const Bytes& y) {
    zavora::LogNull log;
    key.clearEccKey();
    ASSERT_TRUE(key.m_curve.loadCurveByName(curve, log)) << curve;
    loadBytes(key.m_point.x, x);
    loadBytes(key.m_point.y, y);
    // With z = 1 the projective coordinates x and y are the affine ones.
    key.m_point.z.setDigit(1);
}

void setPrivateKey(zavora::_zvEccKey& key, const char* curve, const Bytes& d) {
    zavora::LogNull log;
    key.clearEccKey();
    ASSERT_TRUE(key.m_curve.loadCurveByName(curve, log)) << curve;
    key.m_keyType = 1;
    loadBytes(key.m_scalar, d);
}

void loadPemKey(const std::string& pem, bool wantPrivate, zavora::_zvEccKey& key) {
    zavora::XString text;
    ASSERT_TRUE(text.setFromUtf8(pem.c_str()));
    zvtest::RecordingLog log;
    zavora::_zvPublicKey container;
    ASSERT_TRUE(container.loadPem(wantPrivate, text, log)) << log.text() << pem;
    ASSERT_NE(container.m_ecc, nullptr) << pem;
    // The container is local and ends with this function, so the key is copied out of it.
    ASSERT_TRUE(key.copyFrom(*container.m_ecc));
}

Bytes digest(const std::string& sha, const Bytes& msg) {
    // digest and digests call each other on opposite conditions, so the recursion ends after one
    // step.
    if (sha == "SHA-224") {
        return digests(sha, {msg}).at(0);
    }
    const zavora::HashAlgorithmId id = sha == "SHA-256"   ? 7
                                       : sha == "SHA-384" ? 2
                                       : sha == "SHA-512" ? 3
                                                          : 1;
    Bytes out(zavora::hashLength(id));
    zavora::hashBytesRaw(msg.data(), static_cast<uint32_t>(msg.size()), id, out.data());
    return out;
}

std::vector<Bytes> digests(const std::string& sha, const std::vector<Bytes>& msgs) {
    std::vector<Bytes> out;
    if (sha != "SHA-224") {
        for (const Bytes& m : msgs) {
            out.push_back(digest(sha, m));
        }
        return out;
    }
    // Python accepts the trailing comma that the loop leaves, so one list literal serves any
    // number of messages.
    std::string program = "import hashlib\nfor m in [";
    for (const Bytes& m : msgs) {
        program += "'" + zvtest::toHex(m) + "',";
    }
    program += "]:\n    print(hashlib.sha224(bytes.fromhex(m)).hexdigest())\n";
    bool ok = false;
    const std::vector<std::string> lines = zvtest::splitLines(zvtest::runPython(program, &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(lines.size(), msgs.size());
    for (const std::string& line : lines) {
        out.push_back(zvtest::fromHex(line));
    }
    // Keeps one entry per message even if python failed; missing digests are empty, and at(0) in
    // digest stays in range.
    out.resize(msgs.size());
    return out;
}

Bytes opensslHexField(const std::string& text, const std::string& label) {
    size_t at = text.find(label + ":");
    if (at == std::string::npos) {
        return {};
    }
    at = text.find('\n', at);
    std::string hex;
    // Value lines are indented by four spaces, and the first line that is not ends the field:
    // "pub:\n    04:ab\n    cd\nASN1" gives 04abcd.
    while (at != std::string::npos && text.compare(at + 1, 4, "    ") == 0) {
        const size_t end = text.find('\n', at + 1);
        for (size_t i = at + 1; i < end && i < text.size(); ++i) {
            if (std::isxdigit(static_cast<unsigned char>(text[i]))) {
                hex += text[i];
            }
        }
        at = end;
    }
    return zvtest::fromHex(hex);
}

void loadBytes(zavora::mp_int& v, const Bytes& b) {
    if (b.empty()) {
        v.setZero();
        return;
    }
    ASSERT_TRUE(v.loadUnsignedBytes(b.data(), static_cast<int>(b.size())));
}

Bytes fixedBytes(const zavora::mp_int& v, size_t len) {
    Bytes out(static_cast<size_t>(v.unsignedByteCount()));
    EXPECT_EQ(v.storeUnsignedBytes(out.data(), static_cast<uint32_t>(out.size())), 0);
    // Leading zero bytes are restored here: 0x1234 with len 4 becomes 00 00 12 34.
    if (out.size() < len) {
        out.insert(out.begin(), len - out.size(), 0);
    }
    return out;
}

}  // namespace ectest
