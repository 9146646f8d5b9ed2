// The client's suites and ClientHello: the bytes of each extension as RFCs
// and the engine's fixed order give them, the padding rule, the suite lists
// of AllowedCiphers, the hello after a HelloRetryRequest, the x25519 key
// share against python3-cryptography, and hellos answered by openssl
// s_server on the loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "net/socket/clsTcp.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsKeyTestUtil.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "net/tls/TlsTestUtil.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace zavora {
namespace {

using zvtest::Bytes;
using zvtest::dbBytes;
using zvtest::EngineRig;
using zvtest::fromHex;
using zvtest::hasLine;
using zvtest::ParsedHello;
using zvtest::RecordingLog;
using zvtest::toHex;

// Every suite id, in the order of preference (the table of the engine's
// documentation, typed here apart from the code).
const std::vector<uint16_t> kAllSuites = {
    0x1301, 0x1303, 0x1302, 0xc02b, 0xcca8, 0xcca9, 0xccaa, 0xc013, 0x0033, 0x002f,
    0xc014, 0x0039, 0x0035, 0xc027, 0x0067, 0x003c, 0x006b, 0x003d, 0xc028, 0xc02f,
    0x009e, 0x009c, 0xc030, 0x009f, 0x009d, 0xc009, 0xc023, 0xc00a, 0xc024, 0xc02c,
    0xc012, 0x0016, 0x000a, 0xc011, 0x0005, 0x0004, 0x0015, 0x0009};
const std::vector<uint16_t> kGcm = {0x1301, 0x1302, 0xc02b, 0xc02f, 0x009e,
                                    0x009c, 0xc030, 0x009f, 0x009d, 0xc02c};
// RFC 8446 B.4: the suites of TLS 1.3 alone, listed only by a hello that
// offers TLS 1.3.
const std::vector<uint16_t> kTls13 = {0x1301, 0x1303, 0x1302};
const std::vector<uint16_t> kWeak = {0xc012, 0x0016, 0x000a, 0xc011,
                                     0x0005, 0x0004, 0x0015, 0x0009};
const std::vector<uint16_t> kCbc = {0xc013, 0x0033, 0x002f, 0xc014, 0x0039, 0x0035, 0xc027,
                                    0x0067, 0x003c, 0x006b, 0x003d, 0xc028, 0xc009, 0xc023,
                                    0xc00a, 0xc024, 0xc012, 0x0016, 0x000a, 0x0015, 0x0009};

bool contains(const std::vector<uint16_t>& v, uint16_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// The suites minus the ones in `drop`, order kept.
std::vector<uint16_t> without(const std::vector<uint16_t>& from,
                              std::initializer_list<const std::vector<uint16_t>*> drop) {
    std::vector<uint16_t> r;
    for (uint16_t id : from) {
        bool keep = true;
        for (const std::vector<uint16_t>* d : drop) {
            keep = keep && !contains(*d, id);
        }
        if (keep) {
            r.push_back(id);
        }
    }
    return r;
}

// Builds a ClientHello of the engine with the given settings and parses it.
ParsedHello build(TlsProtocol& tls, _clsTls& settings, bool afterRetry, LogBase& log,
                  const std::string& sni = "", bool renegotiating = false) {
    SocketParams sp(nullptr);
    EXPECT_TRUE(tls.initClientHello(afterRetry, settings, sp, log));
    DataBuffer out;
    if (!TlsProtocolTestAccess::clientHello(tls)->buildMessage(
            tls, afterRetry, renegotiating, TlsProtocolTestAccess::clientVerifyData(tls),
            StringBuffer(sni.c_str()), tls.tls13Enabled(), out, log)) {
        return ParsedHello();
    }
    ParsedHello h = zvtest::parseClientHello(dbBytes(out));
    EXPECT_TRUE(h.ok);
    return h;
}

std::string extHex(const ParsedHello& h, uint16_t type) {
    const Bytes* e = h.extension(type);
    return e != nullptr ? toHex(*e) : "absent";
}

// signature_algorithms: 0401 0501 0601 0804 0805 0806 0809 080a 080b 0201
// 0403 0503 0603 0203 0101, in the hello after a retry too.
const char* kSchemes15 =
    "001e04010501060108040805080608090"
    "80a080b0201040305030603020301"
    "01";
const char* kGroups = "0008001d001700180019";

TEST(TlsClientHello, AFirstHelloUpToTls12CarriesItsExtensionsInOrder) {
    TlsProtocol tls;
    _clsTls settings;
    LogNull log;
    const ParsedHello h = build(tls, settings, false, log);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.major, 3);
    EXPECT_EQ(h.minor, 3);
    EXPECT_EQ(toHex(h.random), toHex(dbBytes(TlsProtocolTestAccess::clientHello(tls)->m_random)));
    EXPECT_TRUE(h.sessionId.empty());
    EXPECT_EQ(toHex(h.compression), "00");
    EXPECT_EQ(h.suites, without(kAllSuites, {&kTls13}));
    EXPECT_EQ(h.extensionTypes(), (std::vector<uint16_t>{13, 10, 23, 65281, 11, 5, 28, 21}));
    EXPECT_EQ(extHex(h, 13), kSchemes15);
    EXPECT_EQ(extHex(h, 10), kGroups);
    EXPECT_EQ(extHex(h, 23), "");
    EXPECT_EQ(extHex(h, 65281), "00");
    EXPECT_EQ(extHex(h, 11), "0100");
    EXPECT_EQ(extHex(h, 5), "0100000000");
    EXPECT_EQ(extHex(h, 28), "4001");
    EXPECT_EQ(h.bodyLen, 508u);
    EXPECT_EQ(toHex(*h.extension(21)), toHex(Bytes(h.extension(21)->size(), 0)));
}

TEST(TlsClientHello, WithTls13TheKeyShareIsPythonsX25519PublicKey) {
    TlsProtocol tls;
    TlsProtocolTestAccess::tls13Enabled(tls) = true;
    _clsTls settings;
    LogNull log;
    const ParsedHello h = build(tls, settings, false, log);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.minor, 3);
    EXPECT_EQ(h.suites, kAllSuites);
    EXPECT_EQ(h.extensionTypes(),
              (std::vector<uint16_t>{43, 13, 51, 10, 23, 65281, 11, 45, 28, 21}));
    EXPECT_EQ(extHex(h, 43), "080304030303020301");
    EXPECT_EQ(extHex(h, 45), "0101");
    const std::string share = extHex(h, 51);
    ASSERT_EQ(share.size(), 2u * 38u);
    EXPECT_EQ(share.substr(0, 12), "0024001d0020");
    EXPECT_EQ(share.substr(12), toHex(dbBytes(TlsProtocolTestAccess::x25519Public(tls))));
    ASSERT_EQ(TlsProtocolTestAccess::x25519Private(tls).getSize(), 32u);
    const std::string py =
        "from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey\n"
        "from cryptography.hazmat.primitives import serialization as s\n"
        "k = X25519PrivateKey.from_private_bytes(bytes.fromhex('" +
        toHex(dbBytes(TlsProtocolTestAccess::x25519Private(tls))) +
        "'))\nprint(k.public_key().public_bytes(s.Encoding.Raw, s.PublicFormat.Raw).hex())\n";
    EXPECT_EQ(zvtest::splitLines(zvtest::runPython(py))[0], share.substr(12));

    // Each hello makes a fresh key.
    const std::string first = share.substr(12);
    const ParsedHello again = build(tls, settings, false, log);
    EXPECT_NE(extHex(again, 51).substr(12), first);
}

// supported_versions lists TLS 1.3 and then only the older versions the
// allowed-versions rule accepts; the extension types the client keeps for
// checking the server's answer are the ones it sent.
TEST(TlsClientHello, SupportedVersionsStayWithinTheAllowedRange) {
    struct Case {
        int32_t code;
        const char* versions;
    };
    const std::vector<Case> cases = {
        {0, "080304030303020301"},   // SSL 3.0 or higher: never SSL 3.0 itself
        {331, "080304030303020301"}, // TLS 1.0 or higher
        {332, "06030403030302"},     // TLS 1.1 or higher
        {333, "0403040303"},         // TLS 1.2 or higher
        {33, "0403040303"},          // TLS 1.2 exact
        {111, "0403040302"},         // TLS 1.1 or lower: accepts only TLS 1.1 (an exact rule)
        {31, "0403040301"},          // TLS 1.0 exact
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        TlsProtocol tls;
        TlsProtocolTestAccess::tls13Enabled(tls) = true;
        StringBuffer jsonPath;
        LogNull log;
        tls.setAllowedVersions(c.code, jsonPath, log);
        _clsTls settings;
        const ParsedHello h = build(tls, settings, false, log);
        ASSERT_TRUE(h.ok);
        EXPECT_EQ(extHex(h, 43), c.versions);
        std::vector<uint16_t> kept;
        const DataBuffer& offered = TlsProtocolTestAccess::clientHello(tls)->m_offeredExtensions;
        for (uint32_t i = 0; i + 1 < offered.getSize(); i += 2) {
            kept.push_back(static_cast<uint16_t>(offered.getData()[i] << 8 | offered.getData()[i + 1]));
        }
        EXPECT_EQ(kept, h.extensionTypes());
    }
}

// The secp256r1 share, asked by the option or by a HelloRetryRequest: group
// 23 with a 65-byte point that python3-cryptography loads as a point of the
// curve, and ECDH with python's key agrees with the engine's key.
TEST(TlsClientHello, ASecp256r1KeyShareIsAPointPythonAccepts) {
    struct Case {
        const char* name;
        bool afterRetry;
        const char* option;
    };
    for (const Case& c : {Case{"option", false, "Tls13KeyShareSecp256r1"},
                          Case{"retry request", true, ""}}) {
        TlsProtocol tls;
        TlsProtocolTestAccess::tls13Enabled(tls) = true;
        if (c.afterRetry) {
            TlsProtocolTestAccess::serverHello(tls) = TlsServerHello::createNew();
            TlsProtocolTestAccess::serverHello(tls)->m_helloRetryRequest = true;
            TlsProtocolTestAccess::serverHello(tls)->m_keyShareGroup = 23;
        }
        _clsTls settings;
        RecordingLog log;
        log.m_uncommonOptions.setString(c.option);
        const ParsedHello h = build(tls, settings, c.afterRetry, log);
        ASSERT_TRUE(h.ok) << c.name << "\n" << log.text();
        const std::string share = extHex(h, 51);
        ASSERT_EQ(share.size(), 2u * (2 + 4 + 65)) << c.name;
        EXPECT_EQ(share.substr(0, 12), "004500170041") << c.name;
        EXPECT_TRUE(TlsProtocolTestAccess::x25519Public(tls).getSize() == 0) << c.name;
        ASSERT_NE(TlsProtocolTestAccess::p256KeyShare(tls), nullptr);
        const std::string point = share.substr(12);
        // python's key pair: its public point goes to the engine, which must
        // reach the same secret as python does with the engine's point.
        const std::string py =
            "from cryptography.hazmat.primitives.asymmetric import ec\n"
            "from cryptography.hazmat.primitives import serialization as s\n"
            "peer = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), "
            "bytes.fromhex('" +
            point +
            "'))\n"
            "k = ec.generate_private_key(ec.SECP256R1())\n"
            "print(k.public_key().public_bytes(s.Encoding.X962, "
            "s.PublicFormat.UncompressedPoint).hex())\n"
            "print(k.exchange(ec.ECDH(), peer).hex())\n";
        const std::vector<std::string> lines = zvtest::splitLines(zvtest::runPython(py));
        ASSERT_EQ(lines.size(), 2u) << c.name;
        TlsServerHello* sh = TlsServerHello::createNew();
        sh->m_keyShareGroup = 23;
        zvtest::setBuffer(sh->m_keyShareData, fromHex(lines[0]));
        EXPECT_TRUE(tls.computeTls13SharedSecret(*sh, log)) << log.text();
        EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::premasterSecret(tls))), lines[1]) << c.name;
        sh->decRefCount();
    }
}

TEST(TlsClientHello, ServerNameAndAlpnTakeTheirPlaces) {
    TlsProtocol tls;
    ASSERT_TRUE(tls.ensureTlsSettings());
    tls.tlsSettings()->alpnProtocol.setFromUtf8("http/1.1");
    _clsTls settings;
    RecordingLog log;
    const ParsedHello h = build(tls, settings, false, log, "example.com");
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.extensionTypes(), (std::vector<uint16_t>{13, 10, 0, 23, 65281, 11, 16, 5, 28, 21}));
    EXPECT_EQ(extHex(h, 0), "000e00000b" + toHex(zvtest::bytesOf("example.com")));
    EXPECT_EQ(extHex(h, 16), "000908" + toHex(zvtest::bytesOf("http/1.1")));
    EXPECT_TRUE(hasLine(log, "data: ALPN_protocol = http/1.1"));
}

// f is the body without the padding extension. Up to 504 a padding
// extension brings the body to 508 bytes; above, none is added.
TEST(TlsClientHello, PaddingFillsTheBodyTo508Bytes) {
    TlsProtocol tls;
    _clsTls settings;
    LogNull log;
    const ParsedHello base = build(tls, settings, false, log);
    ASSERT_NE(base.extension(21), nullptr);
    const uint32_t fBase = base.bodyLen - 4 - static_cast<uint32_t>(base.extension(21)->size());
    struct Case {
        uint32_t f;
        int padding;  // -1: no padding extension
        uint32_t body;
    };
    const Case cases[] = {{300, 204, 508}, {504, 0, 508}, {505, -1, 505}};
    ASSERT_TRUE(tls.ensureTlsSettings());
    for (const Case& c : cases) {
        // A server_name of n bytes adds 9 + n, an ALPN name of n bytes 7 + n.
        const uint32_t extra = c.f - fBase;
        const uint32_t sniLen = extra - 9 < 200 ? extra - 9 : 200;
        const uint32_t rest = extra - 9 - sniLen;
        ASSERT_TRUE(rest == 0 || rest > 7);
        tls.tlsSettings()->alpnProtocol.setFromUtf8(
            std::string(rest != 0 ? rest - 7 : 0, 'p').c_str());
        const ParsedHello h = build(tls, settings, false, log, std::string(sniLen, 'a'));
        ASSERT_TRUE(h.ok) << c.f;
        EXPECT_EQ(h.bodyLen, c.body) << c.f;
        if (c.padding < 0) {
            EXPECT_EQ(h.extension(21), nullptr) << c.f;
        } else {
            ASSERT_NE(h.extension(21), nullptr) << c.f;
            EXPECT_EQ(h.extension(21)->size(), static_cast<size_t>(c.padding)) << c.f;
            EXPECT_EQ(h.extensionTypes().back(), 21) << c.f;
        }
    }
}

TEST(TlsClientHello, AllowedCiphersChooseTheSuites) {
    const std::vector<uint16_t> aes256 = {0x1302, 0xc014, 0x0039, 0x0035, 0x006b, 0x003d, 0xc028,
                                          0xc030, 0x009f, 0x009d, 0xc00a, 0xc024, 0xc02c};
    std::vector<uint16_t> aes256Then2f = aes256;
    aes256Then2f.push_back(0x002f);
    struct Case {
        const char* allowed;
        int maxMinor;
        bool afterRetry;
        std::vector<uint16_t> suites;
        int32_t minRsa;  // what the settings hold afterwards (777 before)
        bool tls13 = false;
    };
    const std::vector<uint16_t> noTls13 = without(kAllSuites, {&kTls13});
    const std::vector<uint16_t> gcm12 = without(kGcm, {&kTls13});
    const Case cases[] = {
        {"", 3, false, noTls13, 777},
        {"all", 3, false, noTls13, 777},
        {" \tALL \r\n", 3, false, noTls13, 777},
        {"Best-Practices", 3, false, without(kAllSuites, {&kWeak, &kTls13}), 1024},
        {"", 2, false, without(kAllSuites, {&kGcm, &kTls13}), 777},
        {"", 1, false, without(kAllSuites, {&kGcm, &kTls13}), 777},
        {"AES256, tls_rsa_with_aes_128_cbc_sha, AES256", 3, false, without(aes256Then2f, {&kTls13}),
         777},
        {"RSA2048,RSA512", 3, false, {}, 512},
        {"RSA512, RSA2048", 3, false, {}, 512},
        {"rsa1024,RSA2048", 3, false, {}, 1024},
        {"GCM", 3, false, without(kGcm, {&kTls13}), 777},
        {"GCM,aes128-cbc",
         2,
         false,
         {0xc013, 0x0033, 0x002f, 0xc027, 0x0067, 0x003c, 0xc009, 0xc023},
         777},
        {"RC4, 3DES, SECURE-RENEGOTIATION, bogus",
         3,
         false,
         {0xc011, 0x0005, 0x0004, 0xc012, 0x0016, 0x000a},
         777},
        {"RC4, 3DES", 3, true, {}, 777},
        {"", 3, true, without(kAllSuites, {&kCbc, &kWeak, &kTls13}), 777},
        {"TLS_AES_128_GCM_SHA256, TLS_RSA_WITH_AES_128_CBC_SHA", 3, false, {0x002f}, 777},
        // A hello that offers TLS 1.3 lists its suites, the ones with GCM
        // whatever the highest version before it.
        {"", 3, false, kAllSuites, 777, true},
        {"Best-Practices", 3, false, without(kAllSuites, {&kWeak}), 1024, true},
        {"", 2, false, without(kAllSuites, {&gcm12}), 777, true},
        {"AES256, tls_rsa_with_aes_128_cbc_sha, AES256", 3, false, aes256Then2f, 777, true},
        {"GCM", 3, false, kGcm, 777, true},
        {"TLS_AES_128_GCM_SHA256, TLS_RSA_WITH_AES_128_CBC_SHA",
         3,
         false,
         {0x1301, 0x002f},
         777,
         true},
        {"", 3, true, without(kAllSuites, {&kCbc, &kWeak}), 777, true},
    };
    for (const Case& c : cases) {
        TlsProtocol tls;
        TlsProtocolTestAccess::reqMinorVersion(tls) = c.maxMinor;
        TlsProtocolTestAccess::tls13Enabled(tls) = c.tls13;
        _clsTls settings;
        settings.minAcceptableRsaSize = 777;
        settings.allowedCiphers.setFromUtf8(c.allowed);
        RecordingLog log;
        SocketParams sp(nullptr);
        ASSERT_TRUE(tls.initClientHello(c.afterRetry, settings, sp, log)) << c.allowed;
        std::vector<uint16_t> got;
        const DataBuffer& ids = TlsProtocolTestAccess::clientHello(tls)->m_cipherSuites;
        for (uint32_t i = 0; i + 1 < ids.getSize(); i += 2) {
            got.push_back(static_cast<uint16_t>((ids.byteAt(i) << 8) | ids.byteAt(i + 1)));
        }
        EXPECT_EQ(got, c.suites) << "'" << c.allowed << "' max " << c.maxMinor
                                 << (c.tls13 ? " and TLS 1.3" : "");
        EXPECT_EQ(settings.minAcceptableRsaSize, c.minRsa) << c.allowed;
        if (std::string(c.allowed).find("bogus") != std::string::npos) {
            EXPECT_TRUE(hasLine(log, "data: unrecognizedAllowedCipher = BOGUS"));
        }
    }
    // Best practices raise a lower RSA minimum to 1024 bits but keep a stricter one.
    TlsProtocol tls;
    _clsTls settings;
    settings.minAcceptableRsaSize = 2048;
    settings.allowedCiphers.setFromUtf8("best-practices");
    LogNull log;
    SocketParams sp(nullptr);
    ASSERT_TRUE(tls.initClientHello(false, settings, sp, log));
    EXPECT_EQ(settings.minAcceptableRsaSize, 2048);
}

// RFC 8446 4.1.2: the hello after a HelloRetryRequest is the first one again
// (random, suites, versions, signature schemes, every extension) with only
// the key share (one, of the group asked for), the cookie and the padding
// changed.
TEST(TlsClientHello, TheHelloAfterARetryRequestIsTheFirstWithItsKeyShareAndCookie) {
    TlsProtocol tls;
    TlsProtocolTestAccess::tls13Enabled(tls) = true;
    _clsTls settings;
    LogNull log;
    const ParsedHello first = build(tls, settings, false, log);
    ASSERT_TRUE(first.ok);
    TlsProtocolTestAccess::serverHello(tls) = TlsServerHello::createNew();
    TlsProtocolTestAccess::serverHello(tls)->m_helloRetryRequest = true;
    TlsProtocolTestAccess::serverHello(tls)->m_keyShareGroup = 23;
    zvtest::setBuffer(TlsProtocolTestAccess::retryCookie(tls), zvtest::fromHex("0004c00c1e00"));
    DataBuffer out;
    ASSERT_TRUE(TlsProtocolTestAccess::clientHello(tls)->buildMessage(
        tls, true, false, DataBuffer(), StringBuffer(), true, out, log));
    const ParsedHello h = zvtest::parseClientHello(dbBytes(out));
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(toHex(h.random), toHex(first.random));
    EXPECT_EQ(h.suites, first.suites);
    EXPECT_EQ(h.extensionTypes(),
              (std::vector<uint16_t>{43, 13, 51, 44, 10, 23, 65281, 11, 45, 28, 21}));
    for (const uint16_t kept : {43, 13, 10, 23, 65281, 11, 45, 28}) {
        EXPECT_EQ(extHex(h, kept), extHex(first, kept)) << kept;
    }
    EXPECT_EQ(extHex(h, 13), kSchemes15);
    EXPECT_EQ(extHex(h, 51).substr(0, 12), "004500170041");
    EXPECT_EQ(extHex(h, 44), "0004c00c1e00");
    EXPECT_EQ(h.bodyLen, 508u);
}

TEST(TlsClientHello, KeyShareGroupsThatCannotBeMadeFailTheBuild) {
    struct Case {
        const char* name;
        bool haveServerHello;
        uint32_t group;
        bool afterRetry;
        const char* option;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"secp384r1 asked",
         true,
         24,
         true,
         "",
         {"error: TLS 1.3 server does not support x25519 or secp256r1 key share groups.",
          "data: serverRequestedKeyShareGroup = 0x18"}},
        {"no ServerHello",
         false,
         0,
         true,
         "",
         {"error: No previous ServerHello when trying to build 2nd TLS 1.3 ClientHello"}},
    };
    for (const Case& c : cases) {
        TlsProtocol tls;
        TlsProtocolTestAccess::tls13Enabled(tls) = true;
        if (c.haveServerHello) {
            TlsProtocolTestAccess::serverHello(tls) = TlsServerHello::createNew();
            TlsProtocolTestAccess::serverHello(tls)->m_keyShareGroup = c.group;
        }
        _clsTls settings;
        RecordingLog log;
        log.m_uncommonOptions.setString(c.option);
        SocketParams sp(nullptr);
        ASSERT_TRUE(tls.initClientHello(c.afterRetry, settings, sp, log));
        DataBuffer out;
        EXPECT_FALSE(TlsProtocolTestAccess::clientHello(tls)->buildMessage(
            tls, c.afterRetry, false, DataBuffer(), StringBuffer(), true, out, log))
            << c.name;
        EXPECT_EQ(out.getSize(), 0u) << c.name;
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(hasLine(log, line)) << c.name << ": " << line << "\n" << log.text();
        }
    }
}

TEST(TlsClientHello, SendingAppendsToTheTranscriptWithTheRecordVersion) {
    EngineRig r;
    _clsTls settings;
    RecordingLog log;
    EXPECT_FALSE(r.tls.sendClientHello(false, false, r.ep, 3000, r.sp, log));
    EXPECT_TRUE(hasLine(log, "error: No client hello to send!"));

    // A remembered session's id is offered.
    TlsSessionInfo session;
    const Bytes sid = zvtest::randomBytes(32, 5);
    zvtest::setBuffer(session.sessionId, sid);
    r.sp.m_resumeTlsSession = true;
    r.sp.m_tlsSessionInfo = &session;
    ASSERT_TRUE(r.tls.initClientHello(false, settings, r.sp, log));
    r.sp.m_resumeTlsSession = false;
    r.sp.m_tlsSessionInfo = nullptr;
    EXPECT_TRUE(hasLine(log, "info: Attempting to re-use SSL/TLS session."));
    ASSERT_TRUE(r.tls.sendClientHello(false, false, r.ep, 3000, r.sp, log));
    std::string rec = r.peerReadsRecord();
    ASSERT_GT(rec.size(), 5u);
    EXPECT_EQ(rec.substr(0, 3), std::string("\x16\x03\x01", 3));
    EXPECT_EQ(zvtest::strOf(dbBytes(TlsProtocolTestAccess::handshakeMessages(r.tls))),
              rec.substr(5));
    const ParsedHello h = zvtest::parseClientHello(zvtest::bytesFrom(rec.substr(5)));
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(toHex(h.sessionId), toHex(sid));

    // Renegotiating: the negotiated record version and the client verify
    // data of the last handshake in renegotiation_info.
    TlsProtocolTestAccess::negotiatedMajor(r.tls) = 3;
    TlsProtocolTestAccess::negotiatedMinor(r.tls) = 3;
    const Bytes verify = zvtest::randomBytes(12, 6);
    zvtest::setBuffer(TlsProtocolTestAccess::clientVerifyData(r.tls), verify);
    ASSERT_TRUE(r.tls.sendClientHello(false, true, r.ep, 3000, r.sp, log));
    rec = r.peerReadsRecord();
    EXPECT_EQ(rec.substr(0, 3), std::string("\x16\x03\x03", 3));
    const ParsedHello reneg = zvtest::parseClientHello(zvtest::bytesFrom(rec.substr(5)));
    EXPECT_EQ(extHex(reneg, 65281), "0c" + toHex(verify));
    EXPECT_TRUE(
        hasLine(log, "info: Adding a non-empty renegotiation_info extension for renegotiate..."));
}

// ---- openssl s_server on the loopback ----

class OpensslServer {
public:
    // The server's output goes to dir/logName when one is given.
    explicit OpensslServer(const std::vector<std::string>& extra, const std::string& logName = "") {
        const std::string key = dir.file("key.pem");
        const std::string cert = dir.file("cert.pem");
        bool ok = false;
        zvtest::runCommand("timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key +
                               "' -out '" + cert + "' -days 2 -subj /CN=localhost 2>/dev/null",
                           &ok);
        EXPECT_TRUE(ok);
        std::vector<std::string> argv = {"openssl",  "s_server", "-accept", "127.0.0.1:{port}",
                                         "-cert",    cert,       "-key",    key,
                                         "-naccept", "1",        "-quiet"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!logName.empty()) {
            peer.logPath = dir.file(logName);
        }
        started = peer.startListening(argv);
        EXPECT_TRUE(started);
    }

    zvtest::TempDir dir;
    zvtest::PeerProcess peer;
    bool started = false;
};

// Sends the engine's hello and reads the first record back raw: a
// ServerHello (a HelloRetryRequest when asked), never an alert.
void expectServerHello(const std::vector<std::string>& serverArgs, bool tls13, int maxMinor,
                       bool afterRetry, bool retryRequest = false) {
    OpensslServer server(serverArgs);
    ASSERT_TRUE(server.started);
    TlsEndpoint ep;
    SocketParams sp(nullptr);
    RecordingLog log;
    {
        TlsEndpoint::SocketPin pin = ep.lockSocket();
        _clsTcp tcp;
        ASSERT_TRUE(
            pin->connectSocket(StringBuffer("127.0.0.1"), server.peer.port(), tcp, sp, log));
    }
    TlsProtocol tls;
    TlsProtocolTestAccess::tls13Enabled(tls) = tls13;
    TlsProtocolTestAccess::reqMinorVersion(tls) = maxMinor;
    TlsProtocolTestAccess::sniHostname(tls).setString("localhost");
    if (afterRetry) {
        // As after a HelloRetryRequest that asked for x25519.
        TlsProtocolTestAccess::serverHello(tls) = TlsServerHello::createNew();
        TlsProtocolTestAccess::serverHello(tls)->m_helloRetryRequest = true;
        TlsProtocolTestAccess::serverHello(tls)->m_keyShareGroup = 29;
    }
    _clsTls settings;
    ASSERT_TRUE(tls.initClientHello(afterRetry, settings, sp, log));
    ASSERT_TRUE(tls.sendClientHello(afterRetry, false, ep, 5000, sp, log)) << log.text();
    ASSERT_TRUE(tls.readTlsRecord(*TlsProtocolTestAccess::currentRead(tls), ep, 10000, sp, log))
        << log.text();
    const TlsRawRecord& rec = TlsProtocolTestAccess::record(tls);
    EXPECT_EQ(rec.contentType, tls::kHandshake) << "an alert instead of a ServerHello";
    ASSERT_GT(rec.fragment.getSize(), 40u);
    EXPECT_EQ(rec.fragment.byteAt(0), tls::kServerHello);
    // RFC 8446 4.1.3: a HelloRetryRequest is a ServerHello whose random is
    // SHA-256 of "HelloRetryRequest".
    const Bytes random(rec.fragment.getData() + 6, rec.fragment.getData() + 38);
    const std::string hrr = "cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c";
    EXPECT_EQ(toHex(random) == hrr, retryRequest);
    ep.closeConnection(100, nullptr, log, false);
}

TEST(TlsClientHelloLive, OpensslAnswersOurTls12Hello) {
    expectServerHello({"-no_tls1_3"}, false, 3, false);
}

TEST(TlsClientHelloLive, OpensslAnswersOurTls13Hello) {
    expectServerHello({"-tls1_3", "-groups", "X25519"}, true, 3, false);
}

// The suites of the ClientHello as openssl s_server -trace decodes it.
std::vector<uint16_t> tracedHelloSuites(const std::string& trace) {
    std::vector<uint16_t> ids;
    const size_t hello = trace.find("ClientHello");
    const size_t list = trace.find("cipher_suites (len=", hello);
    if (hello == std::string::npos || list == std::string::npos) {
        return ids;
    }
    size_t at = trace.find('\n', list);
    // One line per suite: "{0xC0, 0x2C} TLS_...".
    while (at != std::string::npos) {
        const size_t start = trace.find_first_not_of(' ', at + 1);
        if (start == std::string::npos || trace.compare(start, 3, "{0x") != 0) {
            break;
        }
        const unsigned hi = std::stoul(trace.substr(start + 1, 4), nullptr, 16);
        const unsigned lo = std::stoul(trace.substr(start + 7, 4), nullptr, 16);
        ids.push_back(static_cast<uint16_t>((hi << 8) | lo));
        at = trace.find('\n', start);
    }
    return ids;
}

// RFC 8446 B.4: the TLS 1.3 suites are negotiated in TLS 1.3 alone. The
// ClientHello as it leaves, decoded by openssl s_server -trace: a TLS
// 1.2-only client (by default, and with the downloader's TLS 1.2 or higher
// and best-practices) lists no TLS 1.3 suite (0x1301 to 0x1305), a TLS 1.2
// + 1.3 client (with the downloader's settings too) the three it knows;
// each handshake completes, in TLS 1.2 or TLS 1.3.
TEST(TlsClientHelloLive, ACapturedHelloListsTls13SuitesOnlyWhenItOffersTls13) {
    struct Case {
        const char* options;
        int32_t versions;
        const char* ciphers;
        bool tls13;
    };
    const Case cases[] = {
        {"", 0, "", false},
        {"", 333, "best-practices", false},
        {"EnableTls13", 0, "", true},
        {"EnableTls13", 333, "best-practices", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " " + std::to_string(c.versions) + " " + c.ciphers);
        OpensslServer server({"-trace", "-www"}, "trace.log");
        ASSERT_TRUE(server.started);
        TlsEndpoint ep;
        TlsProtocol tls;
        SocketParams sp(nullptr);
        RecordingLog log;
        log.m_uncommonOptions.setString(c.options);
        ASSERT_TRUE(zvtest::connectLoopbackClient(ep, tls, server.peer.port(), sp, log));
        _clsTls settings;
        settings.allowedTlsVersions = c.versions;
        settings.allowedCiphers.setFromUtf8(c.ciphers);
        EXPECT_TRUE(
            tls.clientHandshake(false, StringBuffer("localhost"), ep, settings, 10000, sp, log))
            << log.text();
        EXPECT_STREQ(tls.getVersionName(), c.tls13 ? "TLS 1.3" : "TLS 1.2");
        ep.closeConnection(100, nullptr, log, false);
        // The server ends after its one connection, its trace written.
        (void)zvtest::waitUntil([&] { return !server.peer.running(); }, std::chrono::seconds(5));
        const std::vector<uint16_t> suites =
            tracedHelloSuites(zvtest::TempDir::read(server.dir.file("trace.log")));
        ASSERT_FALSE(suites.empty()) << zvtest::TempDir::read(server.dir.file("trace.log"));
        std::vector<uint16_t> tls13;
        for (uint16_t id : suites) {
            if (id >= 0x1301 && id <= 0x1305) {
                tls13.push_back(id);
            }
        }
        EXPECT_EQ(tls13, c.tls13 ? kTls13 : std::vector<uint16_t>{});
    }
}

// A server without x25519 asks for another group of our supported_groups.
TEST(TlsClientHelloLive, OpensslWithoutX25519AnswersWithARetryRequest) {
    expectServerHello({"-tls1_3", "-groups", "P-384"}, true, 3, false, true);
}

TEST(TlsClientHelloLive, OpensslAnswersOurHelloAfterARetryRequest) {
    expectServerHello({"-tls1_3", "-groups", "X25519"}, true, 3, true);
}

}  // namespace
}  // namespace zavora
