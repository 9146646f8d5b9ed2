// The client's key exchange: ServerKeyExchange parsing, its signature
// checked against signatures made by python3-cryptography (PKCS#1 v1.5,
// RSA-PSS, ECDSA, DSA; TLS 1.2 and 1.0 forms), the RSA key-size floor, the SSL 3.0
// ClientKeyExchange framing, and hostile ServerKeyExchange bytes.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/socket/clsTls.h"
#include "net/tls/TlsKeyTestUtil.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "net/tls/TlsTestUtil.h"
#include "pki/x509/ZavoraX509.h"
#include "support/RecordingLog.h"
#include "support/TestPaths.h"

namespace zavora {
namespace {

using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::hasLine;
using zvtest::RecordingLog;

// Hex text for 32 bytes of 0xaa; the server's is 32 bytes of 0xbb. As they differ, swapping the
// two randoms changes the signed data and breaks the signature.
const std::string kClientRandom(64, 'a');
const std::string kServerRandom(64, 'b');
// ECDHE parameters: named curve secp256r1 and a 65-byte point.
const std::string kParams = "03001741" + std::string("04") + std::string(128, '7');

// python's certificates and signatures over client random, server random
// and kParams, made once.
struct Signed {
    // Maps a certificate kind, such as rsa or small, to its DER encoding in hex.
    std::map<std::string, std::string> certs;
    // Maps a signature name, as used in the case tables, to the signature in hex.
    std::map<std::string, std::string> sigs;

    static const Signed& get() {
        // A static local is initialised once, at first use, so the script runs a single time for
        // all tests in the process. If it fails, EXPECT_TRUE records that, and a lookup with at()
        // for a missing entry throws instead of handing on an empty value.
        static Signed s = [] {
            Signed r;
            bool ok = false;
            const std::string out =
                zvtest::runCommand("timeout 120 /usr/bin/python3 '" + zvtest::sourceDir() +
                                       "/tests/net/tls/tls_kex_sign.py' " + kClientRandom + " " +
                                       kServerRandom + " " + kParams,
                                   &ok);
            EXPECT_TRUE(ok);
            for (const std::string& line : zvtest::splitLines(out)) {
                // A line has three fields parted by spaces: the word cert or another word, a name,
                // and hex data. Without a first space, a + 1 wraps around to 0 and the second
                // search finds nothing either, so one check after both is enough.
                const size_t a = line.find(' ');
                const size_t b = line.find(' ', a + 1);
                if (a == std::string::npos || b == std::string::npos) {
                    continue;
                }
                auto& m = line.substr(0, a) == "cert" ? r.certs : r.sigs;
                m[line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
            }
            return r;
        }();
        return s;
    }
};

// An engine that has seen both hellos and the server's Certificate.
void prepare(TlsProtocol& tls, const std::string& certKind, int minor) {
    TlsProtocolTestAccess::negotiatedMajor(tls) = 3;
    TlsProtocolTestAccess::negotiatedMinor(tls) = minor;
    // The suite is 0xc02f for the ec and dsa certificates too, because it is what makes kParams
    // parse as ECDHE parameters.
    TlsProtocolTestAccess::suite(tls) = *TlsProtocol::findCipherSuite(0xc0, 0x2f);
    TlsProtocolTestAccess::clientHello(tls) = TlsClientHello::createNew();
    zvtest::setBuffer(TlsProtocolTestAccess::clientHello(tls)->m_random, fromHex(kClientRandom));
    TlsProtocolTestAccess::serverHello(tls) = TlsServerHello::createNew();
    zvtest::setBuffer(TlsProtocolTestAccess::serverHello(tls)->m_random, fromHex(kServerRandom));
    TlsProtocolTestAccess::serverCertificates(tls) = TlsCertificates::createNew();
    ZavoraX509* cert = ZavoraX509::createNew();
    // This reference keeps the certificate alive while it is loaded and appended, and is given
    // back at the end of the function.
    cert->incRefCount();
    DataBuffer der;
    zvtest::setBuffer(der, fromHex(Signed::get().certs.at(certKind)));
    LogNull quiet;
    EXPECT_TRUE(cert->loadX509Der(der, quiet));
    EXPECT_TRUE(TlsProtocolTestAccess::serverCertificates(tls)->appendCert(cert));
    cert->decRefCount();
}

// The ServerKeyExchange body: params, the scheme bytes (TLS 1.2) and the
// signature.
Bytes skeBody(int minor, int hashByte, int sigByte, const std::string& sigHex) {
    Bytes b = fromHex(kParams);
    // Only TLS 1.2 names the signature scheme in the message. For minor 1 the two bytes are left
    // out, so the zeros in those rows of the table are unused.
    if (minor == 3) {
        b.push_back(static_cast<uint8_t>(hashByte));
        b.push_back(static_cast<uint8_t>(sigByte));
    }
    const Bytes sig = fromHex(sigHex);
    // The length goes out high byte first: a signature of 256 bytes is announced as 01 00.
    b.push_back(static_cast<uint8_t>(sig.size() >> 8));
    b.push_back(static_cast<uint8_t>(sig.size() & 0xff));
    b.insert(b.end(), sig.begin(), sig.end());
    return b;
}

TEST(TlsKeyExchange, ServerKeyExchangeSignatures) {
    struct Case {
        const char* name;
        const char* cert;
        int minor;
        // This and the next are the scheme bytes in wire order, so 4 and 1 are 0x0401. In the PSS
        // schemes, such as 0x0804, the first byte names no hash; the pair counts as a whole.
        int hashByte;
        int sigByte;
        const char* sig;
        bool valid;
        // The log line expected of a refused signature; empty in the valid rows, which look for
        // one common line instead.
        const char* line;
    };
    const Case cases[] = {
        {"pkcs1 sha256", "rsa", 3, 4, 1, "pkcs1-sha256", true, ""},
        {"pss sha256 (0x0804)", "rsa", 3, 8, 4, "pss-sha256", true, ""},
        {"pss sha512 (0x0806)", "rsa", 3, 8, 6, "pss-sha512", true, ""},
        {"ecdsa sha256", "ec", 3, 4, 3, "ecdsa-sha256", true, ""},
        {"ecdsa sha384", "ec", 3, 5, 3, "ecdsa-sha384", true, ""},
        {"tls 1.0 rsa over md5 and sha1", "rsa", 1, 0, 0, "tls10-rsa", true, ""},
        {"tls 1.0 ecdsa over sha1", "ec", 1, 0, 0, "tls10-ecdsa", true, ""},
        // A well-formed PKCS#1 block whose DigestInfo names SHA-1 is not a
        // SHA-256 signature.
        {"sha1 digest info under 0x0401", "rsa", 3, 4, 1, "pkcs1-sha1-as-sha256", false,
         "error: Server key exchange signature was not valid."},
        {"other data", "rsa", 3, 4, 1, "pkcs1-other-data", false,
         "error: Server key exchange signature was not valid."},
        {"pss claimed for pkcs1", "rsa", 3, 8, 4, "pkcs1-sha256", false,
         "error: Server key exchange signature was not valid."},
        // Hash byte 3 (SHA-224) is checked as SHA-256.
        {"hash byte 3", "rsa", 3, 3, 1, "pkcs1-sha224", false,
         "error: Server key exchange signature was not valid."},
        {"hash byte 0", "rsa", 3, 0, 1, "pkcs1-sha256", false,
         "error: Unsupported server key exchange hash algorithm"},
        {"ecdsa over the wrong hash", "ec", 3, 5, 3, "ecdsa-sha256", false,
         "error: Server key exchange signature was not valid."},
        {"ecdsa claimed with an rsa key", "rsa", 3, 4, 3, "ecdsa-sha256", false,
         "error: Unable to parse ECC public key."},
        {"dsa sha256 (0x0402)", "dsa", 3, 4, 2, "dsa-sha256", true, ""},
        {"dsa sha1 (0x0202)", "dsa", 3, 2, 2, "dsa-sha1", true, ""},
        {"tls 1.0 dsa over sha1", "dsa", 1, 0, 0, "tls10-dsa", true, ""},
        {"dsa other data", "dsa", 3, 4, 2, "dsa-other-data", false,
         "error: Server key exchange signature was not valid."},
        {"dsa signature tampered", "dsa", 3, 4, 2, "dsa-sha256-flipped", false,
         "error: Server key exchange signature was not valid."},
        // The hash is cut to q's 256 bits, so SHA-384 differs from SHA-256.
        {"dsa over the wrong hash", "dsa", 3, 5, 2, "dsa-sha256", false,
         "error: Server key exchange signature was not valid."},
        {"tls 1.0 dsa over the wrong data", "dsa", 1, 0, 0, "dsa-other-data", false,
         "error: Server key exchange signature was not valid."},
        {"dsa claimed with an rsa key", "rsa", 3, 4, 2, "dsa-sha256", false,
         "error: Unable to parse DSA public key."},
        {"dsa claimed with an ec key", "ec", 3, 4, 2, "dsa-sha256", false,
         "error: Unable to parse DSA public key."},
        {"rsa claimed with a dsa key", "dsa", 3, 4, 1, "pkcs1-sha256", false,
         "error: Unable to parse RSA public key."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsProtocol tls;
        prepare(tls, c.cert, c.minor);
        RecordingLog log;
        const Bytes body = skeBody(c.minor, c.hashByte, c.sigByte, Signed::get().sigs.at(c.sig));
        // Parsing has to succeed in the invalid rows as well: processServerKeyExchange takes the
        // message apart and queues it, and the signature is judged only by
        // verifyServerKeyExchange.
        ASSERT_TRUE(tls.processServerKeyExchange(body.data(), static_cast<uint32_t>(body.size()),
                                                 log))
            << log.text();
        // verifyServerKeyExchange works on the engine's own message, so the queued one is moved
        // there first. The cast holds because the ServerKeyExchange is the only message this
        // engine was given.
        TlsProtocolTestAccess::serverKeyExchange(tls) =
            static_cast<TlsServerKeyExchange*>(tls.dequeueNextMessage(log));
        ASSERT_NE(TlsProtocolTestAccess::serverKeyExchange(tls), nullptr);
        EXPECT_TRUE(TlsProtocolTestAccess::serverKeyExchange(tls)->m_ecdhe);
        // 23 is the 0x0017 in kParams, secp256r1.
        EXPECT_EQ(TlsProtocolTestAccess::serverKeyExchange(tls)->m_namedCurve, 23u);
        EXPECT_EQ(tls.verifyServerKeyExchange(log), c.valid) << log.text();
        if (c.valid) {
            EXPECT_TRUE(hasLine(log, "info: ServerKeyExchange signature is valid."));
        } else {
            EXPECT_TRUE(hasLine(log, c.line)) << log.text();
        }
    }
}

// The minimum RSA size of the settings holds for the signing key and for
// the RSA key exchange.
TEST(TlsKeyExchange, RsaKeysBelowTheMinimumAreRefused) {
    TlsProtocol tls;
    prepare(tls, "small", 3);
    // The settings must exist before the next line writes through their pointer.
    ASSERT_TRUE(tls.ensureTlsSettings());
    tls.tlsSettings()->minAcceptableRsaSize = 2048;
    RecordingLog log;
    EXPECT_FALSE(tls.buildClientKeyExchangeRsa(log));
    EXPECT_TRUE(hasLine(log, "error: RSA key size is too small.")) << log.text();
    EXPECT_TRUE(hasLine(log, "error: RSA key size is not correct."));

    // This signature is made with the small key and is valid, so the refusal below can only come
    // from the key size; the same message passes once the floor is lowered.
    const Bytes body = skeBody(3, 4, 1, Signed::get().sigs.at("small-pkcs1"));
    ASSERT_TRUE(tls.processServerKeyExchange(body.data(), static_cast<uint32_t>(body.size()), log));
    TlsProtocolTestAccess::serverKeyExchange(tls) =
        static_cast<TlsServerKeyExchange*>(tls.dequeueNextMessage(log));
    EXPECT_FALSE(tls.verifyServerKeyExchange(log));
    // 1024 is exactly the size of this key, so the floor is inclusive: a key of the minimum size
    // is accepted.
    tls.tlsSettings()->minAcceptableRsaSize = 1024;
    EXPECT_TRUE(tls.verifyServerKeyExchange(log)) << log.text();
    // At the floor the RSA exchange encrypts a 48-byte premaster secret
    // led by the ClientHello's version.
    EXPECT_TRUE(tls.buildClientKeyExchangeRsa(log)) << log.text();
    // RSA output is as long as the modulus: 1024 bits are 128 bytes.
    EXPECT_EQ(TlsProtocolTestAccess::clientKeyExchange(tls)->m_exchangeKeys.getSize(), 128u);
    ASSERT_EQ(TlsProtocolTestAccess::premasterSecret(tls).getSize(), 48u);
    EXPECT_EQ(TlsProtocolTestAccess::premasterSecret(tls).byteAt(0), 3);
    EXPECT_EQ(TlsProtocolTestAccess::premasterSecret(tls).byteAt(1), 3);
}

// ServerKeyExchange bodies the parser refuses.
TEST(TlsKeyExchange, MalformedServerKeyExchanges) {
    struct Case {
        const char* name;
        // Decides how the body is read: as ECDHE for 0xc02f, as DHE for 0x009e, and not at all for
        // 0x002f, whose key exchange has no such message.
        uint16_t suite;
        std::string hex;
        const char* line;
    };
    // Each body breaks off or goes wrong at one point. 0016 is curve 22, secp256k1. In
    // 030017410401 the 41 announces a point of 65 bytes and two follow. In 03001d010904010003aabb
    // curve 29 has a one-byte point 09 and scheme 0401, then a length of 3 before only two bytes.
    // The short DHE body ends after p = 17 and g = 02, without Ys.
    const Case cases[] = {
        {"secp256k1", 0xc02f, "0300160141" + std::string("0401000102"), "error: Unsupported named curve."},
        {"explicit curve", 0xc02f, "010017", "error: Unsupported curve type."},
        {"point past the end", 0xc02f, "030017410401", "error: ServerKeyExchange message too short"},
        {"ecdhe signature length", 0xc02f, "03001d010904010003aabb",
         "error: Invalid ECDHE signature length."},
        // DHE: p, g, Ys, scheme, and a signature one byte longer than the
        // length says.
        {"dhe signature length", 0x009e, "0001170001020001050401" "0001" "aabb",
         "error: Invalid signature length."},
        {"dhe short", 0x009e, "000117000102", "error: ServerKeyExchange message too short"},
        {"rsa suite", 0x002f, "000117", "error: Unexpected ServerKeyExchange message."},
        {"too short", 0xc02f, "0300", "error: Invalid ServerKeyExchange message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsProtocol tls;
        // Version, ServerHello and suite are enough here; no certificate is needed, as parsing
        // does not check the signature.
        TlsProtocolTestAccess::negotiatedMajor(tls) = 3;
        TlsProtocolTestAccess::negotiatedMinor(tls) = 3;
        TlsProtocolTestAccess::serverHello(tls) = TlsServerHello::createNew();
        TlsProtocolTestAccess::suite(tls) = *TlsProtocol::findCipherSuite(
            static_cast<uint8_t>(c.suite >> 8), static_cast<uint8_t>(c.suite & 0xff));
        RecordingLog log;
        const Bytes body = fromHex(c.hex);
        EXPECT_FALSE(tls.processServerKeyExchange(body.data(), static_cast<uint32_t>(body.size()),
                                                  log));
        EXPECT_TRUE(hasLine(log, c.line)) << log.text();
        // -1 means that the queue is empty: a refused body must not leave a message behind.
        EXPECT_EQ(tls.peekHandshakeType(), -1);
    }

    // Every truncation and single-bit flip of valid ECDHE and DHE bodies is
    // parsed without harm.
    const std::vector<std::pair<uint16_t, std::string>> valid = {
        {0xc02f, kParams + "04010003aabbcc"}, {0x009e, "0001170001020001050401" "0002aabb"}};
    for (const auto& [suite, hex] : valid) {
        const Bytes good = fromHex(hex);
        TlsProtocol tls;
        TlsProtocolTestAccess::negotiatedMajor(tls) = 3;
        TlsProtocolTestAccess::negotiatedMinor(tls) = 3;
        TlsProtocolTestAccess::serverHello(tls) = TlsServerHello::createNew();
        TlsProtocolTestAccess::suite(tls) = *TlsProtocol::findCipherSuite(
            static_cast<uint8_t>(suite >> 8), static_cast<uint8_t>(suite & 0xff));
        LogNull quiet;
        // The unchanged body has to parse first; otherwise the variants would merely be refused
        // for the same early reason.
        ASSERT_TRUE(tls.processServerKeyExchange(good.data(), static_cast<uint32_t>(good.size()),
                                                 quiet));
        for (size_t n = 0; n <= good.size(); ++n) {
            // With bit at -1 the prefix of n bytes is used as cut; 0 to 7 flip that bit in its
            // last byte. An empty prefix has no last byte, so its flips are skipped.
            for (int bit = -1; bit < 8; ++bit) {
                Bytes m(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
                if (bit >= 0) {
                    if (n == 0) {
                        continue;
                    }
                    m[n - 1] = static_cast<uint8_t>(m[n - 1] ^ (1 << bit));
                }
                (void)tls.processServerKeyExchange(m.data(), static_cast<uint32_t>(m.size()),
                                                   quiet);
                // Some variants still parse and are queued. Emptying the queue keeps them from
                // piling up in the one engine that serves all variants of a body.
                TlsProtocolTestAccess::handshakeQueue(tls).removeAllObjects();
            }
        }
    }
}

// In SSL 3.0 the RSA ClientKeyExchange carries no length before the
// encrypted premaster secret; TLS puts two bytes, ECDHE one.
TEST(TlsKeyExchange, ClientKeyExchangeFraming) {
    struct Case {
        const char* name;
        int minor;
        uint32_t kind;
        std::string expectedHead;
    };
    // A head is the type 0x10, a length of three bytes and the inner length, if there is one. For
    // four key bytes the message length is 4 in SSL 3.0, 2 + 4 = 6 with RSA in TLS and 1 + 4 = 5
    // with ECDHE. The sizes passed to std::string keep the zero bytes.
    const Case cases[] = {
        {"ssl 3.0 rsa", 0, 1, std::string("\x10\x00\x00\x04", 4)},
        {"tls rsa", 3, 1, std::string("\x10\x00\x00\x06\x00\x04", 6)},
        {"tls ecdhe", 3, 3, std::string("\x10\x00\x00\x05\x04", 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::EngineRig r;
        RecordingLog log;
        TlsProtocolTestAccess::negotiatedMajor(r.tls) = 3;
        TlsProtocolTestAccess::negotiatedMinor(r.tls) = c.minor;
        TlsProtocolTestAccess::keyExchangeKind(r.tls) = c.kind;
        TlsProtocolTestAccess::clientKeyExchange(r.tls) = TlsClientKeyExchange::createNew();
        // Any four bytes will do, since sending only frames what is stored here and encrypts
        // nothing itself.
        zvtest::setBuffer(TlsProtocolTestAccess::clientKeyExchange(r.tls)->m_exchangeKeys,
                          Bytes{1, 2, 3, 4});
        ASSERT_TRUE(r.tls.sendClientKeyExchange(r.ep, 3000, r.sp, log)) << log.text();
        const std::string rec = r.peerReadsRecord();
        // The first five bytes are the record header; the handshake message follows in the clear,
        // as no cipher is active yet.
        EXPECT_EQ(rec.substr(5), c.expectedHead + std::string("\x01\x02\x03\x04", 4));
        // The transcript must hold the message exactly as sent but without the record header,
        // since the Finished hashes are computed over it.
        EXPECT_EQ(zvtest::strOf(zvtest::dbBytes(TlsProtocolTestAccess::handshakeMessages(r.tls))),
                  rec.substr(5));
    }
}

// An all-zero X25519 result from the server's key share is refused.
TEST(TlsKeyExchange, AZeroX25519PointIsRefused) {
    TlsProtocol tls;
    RecordingLog log;
    TlsServerHello* sh = TlsServerHello::createNew();
    // 29 is the TLS number of the X25519 group, whose key shares are 32 bytes long.
    sh->m_keyShareGroup = 29;
    // With a point of zero, X25519 gives zero for any private key, so the secret would not depend
    // on the client's key at all.
    zvtest::setBuffer(sh->m_keyShareData, Bytes(32, 0));
    zvtest::setBuffer(TlsProtocolTestAccess::x25519Private(tls), Bytes(32, 0x42));
    EXPECT_FALSE(tls.computeTls13SharedSecret(*sh, log));
    EXPECT_TRUE(hasLine(log, "error: X25519 shared secret is all zeros.")) << log.text();
    // The refused result must not be left behind as a premaster secret.
    EXPECT_EQ(TlsProtocolTestAccess::premasterSecret(tls).getSize(), 0u);
    // The ServerHello was only lent to the call and not stored in the engine, so the test gives up
    // its own reference.
    sh->decRefCount();
}

}  // namespace
}  // namespace zavora
