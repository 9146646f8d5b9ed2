/*
 * Reference values come from running the openssl command line and turning its printed hex into
 * bytes, which a test can compare with what the engine derives. Engine state is written directly
 * through TlsProtocolTestAccess, so a derivation can run without a handshake. The parser walks a
 * raw handshake message with one moving offset and returns whatever it had read when a check
 * failed. Expectation failures are recorded in the running test, and the ASSERT ones leave just
 * the helper, not its caller.
 */
#pragma once
// Helpers of the key-derivation and ClientHello tests: openssl's KDFs as the
// reference, engine state with given hellos, and a ClientHello parser.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "support/Hex.h"

namespace zvtest {

// `openssl kdf -keylen <n> <options> <alg>` as bytes (empty when it failed).
inline Bytes opensslKdf(uint32_t n, const std::string& options, const std::string& alg) {
    bool ok = false;
    const std::string out = runCommand(
        "timeout 20 openssl kdf -keylen " + std::to_string(n) + " " + options + " " + alg + " 2>&1",
        &ok);
    EXPECT_TRUE(ok) << out;
    std::string hex;
    // Keeping just the hex digits drops separators and line ends: "0A:1B" and a newline become
    // "0A1B".
    for (char c : out) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            hex.push_back(c);
        }
    }
    return ok ? fromHex(hex) : Bytes();
}

// TLS1-PRF of openssl: the seed it takes is label + seed.
inline Bytes opensslPrf(const std::string& digest, const Bytes& secret, const std::string& label,
                        const Bytes& seed, uint32_t n) {
    return opensslKdf(n,
                      "-kdfopt digest:" + digest + " -kdfopt hexsecret:" + toHex(secret) +
                          " -kdfopt hexseed:" + toHex(bytesOf(label)) + toHex(seed),
                      "TLS1-PRF");
}

inline Bytes concat(const Bytes& a, const Bytes& b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

inline Bytes dbBytes(const zavora::DataBuffer& db) {
    return Bytes(db.getData(), db.getData() + db.getSize());
}

// Gives the engine a ClientHello and a ServerHello with these randoms and
// the version 3.minor, negotiated with the suite.
inline void setHellos(zavora::TlsProtocol& tls, const Bytes& cr, const Bytes& sr, int minor,
                      const zavora::TlsCipherSuiteInfo& suite) {
    // An existing hello is reused, so a second call replaces the fields set below and leaves its
    // others as they were.
    if (zavora::TlsProtocolTestAccess::clientHello(tls) == nullptr) {
        zavora::TlsProtocolTestAccess::clientHello(tls) = zavora::TlsClientHello::createNew();
    }
    if (zavora::TlsProtocolTestAccess::serverHello(tls) == nullptr) {
        zavora::TlsProtocolTestAccess::serverHello(tls) = zavora::TlsServerHello::createNew();
    }
    // Cleared first because append adds to the end; a repeated call would otherwise leave two
    // randoms in a row.
    zavora::TlsProtocolTestAccess::clientHello(tls)->m_random.clear();
    ASSERT_TRUE(zavora::TlsProtocolTestAccess::clientHello(tls)->m_random.append(
        cr.data(), static_cast<uint32_t>(cr.size())));
    zavora::TlsProtocolTestAccess::clientHello(tls)->m_majorVersion = 3;
    zavora::TlsProtocolTestAccess::clientHello(tls)->m_minorVersion = static_cast<uint32_t>(minor);
    zavora::TlsProtocolTestAccess::serverHello(tls)->m_random.clear();
    ASSERT_TRUE(zavora::TlsProtocolTestAccess::serverHello(tls)->m_random.append(
        sr.data(), static_cast<uint32_t>(sr.size())));
    // High byte first, as on the wire: a suiteId of 0x1301 is stored as 0x13, 0x01.
    zavora::TlsProtocolTestAccess::serverHello(tls)->m_cipherSuite[0] =
        static_cast<uint8_t>(suite.suiteId >> 8);
    zavora::TlsProtocolTestAccess::serverHello(tls)->m_cipherSuite[1] =
        static_cast<uint8_t>(suite.suiteId);
    zavora::TlsProtocolTestAccess::negotiatedMajor(tls) = 3;
    zavora::TlsProtocolTestAccess::negotiatedMinor(tls) = minor;
    zavora::TlsProtocolTestAccess::suite(tls) = suite;
}

inline void setBuffer(zavora::DataBuffer& db, const Bytes& b) {
    db.clear();
    ASSERT_TRUE(db.append(b.data(), static_cast<uint32_t>(b.size())));
}

// A ClientHello taken apart: the header's type and length, the fields and the
// extensions in order. ok is false when the bytes do not parse exactly.
struct ParsedHello {
    // Set as the very last step of parsing, so check it before trusting the other fields; after a
    // failure they may be partly filled.
    bool ok = false;
    uint32_t bodyLen = 0;
    int major = 0;
    int minor = 0;
    Bytes random;
    Bytes sessionId;
    std::vector<uint16_t> suites;
    Bytes compression;
    std::vector<std::pair<uint16_t, Bytes>> extensions;

    std::vector<uint16_t> extensionTypes() const {
        std::vector<uint16_t> t;
        for (const auto& e : extensions) {
            t.push_back(e.first);
        }
        return t;
    }
    // The first match wins if a type occurs twice. The pointer refers into this object, so it must
    // not outlive it; nullptr means absent, while an extension without a body gives a pointer to
    // empty Bytes.
    const Bytes* extension(uint16_t type) const {
        for (const auto& e : extensions) {
            if (e.first == type) {
                return &e.second;
            }
        }
        return nullptr;
    }
};

inline ParsedHello parseClientHello(const Bytes& m) {
    ParsedHello h;
    size_t p = 0;
    // The readers below do no bounds check of their own, so each read must be covered by an
    // earlier need().
    auto need = [&](size_t n) { return p + n <= m.size(); };
    auto u8 = [&]() { return m[p++]; };
    auto u16 = [&]() {
        const uint16_t v = static_cast<uint16_t>((m[p] << 8) | m[p + 1]);
        p += 2;
        return v;
    };
    auto take = [&](size_t n) {
        Bytes b(m.begin() + static_cast<long>(p), m.begin() + static_cast<long>(p + n));
        p += n;
        return b;
    };
    // The length has three bytes; its top one must be 0, so the two read next hold all of it.
    if (!need(4) || m[0] != 1 || m[1] != 0) {
        return h;
    }
    p = 2;
    h.bodyLen = u16();
    // 35 is the version (2), the random (32) and the session id's length byte (1).
    if (h.bodyLen + 4 != m.size() || !need(35)) {
        return h;
    }
    h.major = u8();
    h.minor = u8();
    h.random = take(32);
    const size_t sidLen = u8();
    // Each check also covers the length field that follows: here the two bytes of the suites'
    // length.
    if (!need(sidLen + 2)) {
        return h;
    }
    h.sessionId = take(sidLen);
    const size_t suitesLen = u16();
    if (suitesLen % 2 != 0 || !need(suitesLen + 1)) {
        return h;
    }
    for (size_t i = 0; i < suitesLen / 2; ++i) {
        h.suites.push_back(u16());
    }
    const size_t compLen = u8();
    // The extensions' length is required even when it is 0, so the shortest accepted message has
    // 44 bytes and a bodyLen of 40.
    if (!need(compLen + 2)) {
        return h;
    }
    h.compression = take(compLen);
    const size_t extLen = u16();
    if (p + extLen != m.size()) {
        return h;
    }
    while (p < m.size()) {
        if (!need(4)) {
            return h;
        }
        // Separate statements fix the order of the two reads, as each moves p.
        const uint16_t type = u16();
        const size_t len = u16();
        if (!need(len)) {
            return h;
        }
        h.extensions.emplace_back(type, take(len));
    }
    h.ok = true;
    return h;
}

}  // namespace zvtest
