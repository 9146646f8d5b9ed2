// Key derivation of SSL 3.0 to TLS 1.2 against references we did not write:
// openssl's TLS1-PRF for the PRFs, master secrets, key blocks and Finished
// data, and a python re-derivation (hashlib) of the SSL 3.0 formulas and of
// the ServerKeyExchange digests.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "net/tls/TlsKeyTestUtil.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "net/tls/TlsTestUtil.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::Bytes;
using zvtest::concat;
using zvtest::dbBytes;
using zvtest::EngineRig;
using zvtest::hasLine;
using zvtest::opensslPrf;
using zvtest::randomBytes;
using zvtest::RecordingLog;
using zvtest::toHex;

// A label of n printable letters.
std::string labelOf(size_t n, uint64_t seed) {
    std::string s;
    for (uint8_t b : randomBytes(n, seed)) {
        // The remainder by 26 keeps the letter between 'a' and 'z', so byte 27 gives 'b'. No zero
        // byte can occur, which matters because the engine's PRFs take the label as a C string and
        // would otherwise see a shorter one than openssl does.
        s.push_back(static_cast<char>('a' + b % 26));
    }
    return s;
}

// Splits the id into the two bytes the table is searched by, so 0xc02f is looked up as 0xc0 and
// 0x2f. Callers dereference the result unchecked, so a new case must use a suite that
// findCipherSuite knows.
const TlsCipherSuiteInfo* row(uint16_t id) {
    return TlsProtocol::findCipherSuite(static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id));
}

// ---- The PRFs ----

TEST(TlsPrf, EqualsOpensslForEachHashSecretAndLength) {
    struct Case {
        const char* digest;  // openssl's name; MD5-SHA1 is the TLS 1.0/1.1 PRF
        // 0 picks prf10 in the loop below, which takes no hash id; 7 and 2 are handed to prf12 and
        // stand for SHA-256 and SHA-384.
        HashAlgorithmId hash;
        size_t secretLen;
        size_t labelLen;
        size_t seedLen;
        uint32_t outLen;
    };
    // The lengths aim at the edges. TLS 1.0 splits the secret into two halves that share the
    // middle byte when the length is odd, as with 1, 33 and 47. A 200-byte secret exceeds
    // SHA-256's 64-byte HMAC block and is hashed first. Three rows fill label plus seed up to the
    // limit: 20 + 88 = 108, 30 + 66 = 96 and 15 + 65 = 80. An output of 12 ends within the first
    // hash block.
    const Case cases[] = {
        {"MD5-SHA1", 0, 48, 13, 64, 48}, {"MD5-SHA1", 0, 47, 13, 64, 12},
        {"MD5-SHA1", 0, 1, 5, 20, 256},  {"MD5-SHA1", 0, 33, 20, 88, 256},
        {"MD5-SHA1", 0, 0, 10, 10, 12},  {"SHA256", 7, 48, 13, 64, 48},
        {"SHA256", 7, 47, 15, 32, 12},   {"SHA256", 7, 200, 30, 66, 256},
        {"SHA384", 2, 48, 22, 48, 48},   {"SHA384", 2, 17, 15, 65, 256},
        {"SHA384", 2, 48, 15, 36, 12},
    };
    uint64_t seed = 1;
    for (const Case& c : cases) {
        // Secret, label and seed are drawn in separate statements with their own generator
        // numbers, so the first row uses 1, 2 and 3 and the second 4, 5 and 6.
        const Bytes secret = randomBytes(c.secretLen, seed++);
        const std::string label = labelOf(c.labelLen, seed++);
        const Bytes s = randomBytes(c.seedLen, seed++);
        const Bytes want = opensslPrf(c.digest, secret, label, s, c.outLen);
        // The buffer is exactly outLen bytes long, so the PRF itself has to cut an output that is
        // no multiple of the hash size: 256 bytes with SHA-384 are five blocks of 48 and 16 bytes
        // of a sixth.
        Bytes got(c.outLen);
        const bool ok =
            c.hash == 0
                ? tls::prf10(secret.data(), static_cast<uint32_t>(secret.size()), label.c_str(),
                             s.data(), static_cast<uint32_t>(s.size()), got.data(), c.outLen)
                : tls::prf12(c.hash, secret.data(), static_cast<uint32_t>(secret.size()),
                             label.c_str(), s.data(), static_cast<uint32_t>(s.size()), got.data(),
                             c.outLen);
        // A failed call ends the test here, before a buffer that may not have been filled is
        // compared.
        ASSERT_TRUE(ok) << c.digest << " " << c.secretLen;
        EXPECT_EQ(toHex(got), toHex(want))
            << c.digest << " secret " << c.secretLen << " out " << c.outLen;
    }
}

// The engine picks the PRF from the negotiated version and the suite's PRF
// hash; a PRF hash id of 0 is SHA-256.
TEST(TlsPrf, TheEngineChoosesByVersionAndSuite) {
    struct Case {
        int minor;
        uint32_t prfHashId;
        const char* digest;
    };
    // The row with minor 2 and hash id 2 shows that the suite's hash has no say below TLS 1.2: the
    // result is still the MD5 and SHA-1 PRF, and SHA-384 applies only with minor 3.
    const Case cases[] = {{1, 7, "MD5-SHA1"},
                          {2, 2, "MD5-SHA1"},
                          {3, 7, "SHA256"},
                          {3, 0, "SHA256"},
                          {3, 2, "SHA384"}};
    const Bytes secret = randomBytes(48, 70);
    const Bytes seed = randomBytes(64, 71);
    for (const Case& c : cases) {
        TlsProtocol tls;
        // Version and PRF hash id are the only state set, so prf has to work on an engine without
        // hellos or stored secrets.
        TlsProtocolTestAccess::negotiatedMajor(tls) = 3;
        TlsProtocolTestAccess::negotiatedMinor(tls) = c.minor;
        TlsProtocolTestAccess::suite(tls).prfHashId = c.prfHashId;
        // Forty bytes are one SHA-256 block of 32 and 8 more, but less than one SHA-384 block of
        // 48, so both continuing and cutting are exercised.
        Bytes got(40);
        ASSERT_TRUE(TlsProtocolTestAccess::keys(tls).prf(secret.data(), 48, "key expansion",
                                                         seed.data(), 64, got.data(), 40));
        EXPECT_EQ(toHex(got), toHex(opensslPrf(c.digest, secret, "key expansion", seed, 40)))
            << c.minor << " " << c.prfHashId;
    }
}

// Label and seed share one 128-byte block with an HMAC output: 108 bytes for
// TLS 1.0, 96 with SHA-256, 80 with SHA-384. One more is refused, not cut.
TEST(TlsPrf, LabelAndSeedBeyondTheLimitAreRefused) {
    struct Case {
        HashAlgorithmId hash;
        const char* digest;
        size_t limit;
    };
    // The limits are 128 less the hash output: 128 - 32 = 96 and 128 - 48 = 80. For TLS 1.0 the
    // longer of its two hashes counts, SHA-1 with 20 bytes, hence 108.
    const Case cases[] = {{0, "MD5-SHA1", 108}, {7, "SHA256", 96}, {2, "SHA384", 80}};
    const Bytes secret = randomBytes(48, 80);
    for (const Case& c : cases) {
        for (size_t total : {c.limit, c.limit + 1}) {
            const std::string label = "master secret";
            // The label has 13 letters and the seed takes up the rest: 95 bytes for a total of
            // 108, 96 bytes for 109.
            const Bytes seed = randomBytes(total - label.size(), 81);
            // Zeroed beforehand, so that a refused call can be shown to have written nothing.
            uint8_t out[48] = {};
            const bool ok = c.hash == 0
                                ? tls::prf10(secret.data(), 48, label.c_str(), seed.data(),
                                             static_cast<uint32_t>(seed.size()), out, 48)
                                : tls::prf12(c.hash, secret.data(), 48, label.c_str(), seed.data(),
                                             static_cast<uint32_t>(seed.size()), out, 48);
            if (total == c.limit) {
                ASSERT_TRUE(ok) << c.digest;
                EXPECT_EQ(toHex(Bytes(out, out + 48)),
                          toHex(opensslPrf(c.digest, secret, label, seed, 48)));
            } else {
                EXPECT_FALSE(ok) << c.digest;
                EXPECT_EQ(toHex(Bytes(out, out + 48)), toHex(Bytes(48, 0))) << c.digest;
            }
        }
    }
}

// ---- Master secret ----

struct MasterCase {
    const char* name;
    int minor;
    uint16_t suite;
    // When set, the PRF is seeded with a hash of the handshake messages under a label of its own;
    // otherwise it is seeded with the two randoms.
    bool ems;
    // Names openssl's PRF and, with minor 3, also decides which hash python applies to the
    // transcript.
    const char* digest;
};

TEST(TlsMasterSecret, EqualsOpensslWithAndWithoutExtendedMasterSecret) {
    // With minor 3 the suites 0x002f and 0xc02f bring SHA-256, 0xc030 and 0xc028 bring SHA-384.
    // The rows with minor 1 and 2 use the older PRF whatever the suite.
    const MasterCase cases[] = {
        {"tls10", 1, 0x002f, false, "MD5-SHA1"},    {"tls10-ems", 1, 0x002f, true, "MD5-SHA1"},
        {"tls11-ems", 2, 0x0035, true, "MD5-SHA1"}, {"tls12", 3, 0x002f, false, "SHA256"},
        {"tls12-ems", 3, 0xc02f, true, "SHA256"},   {"tls12-384-ems", 3, 0xc030, true, "SHA384"},
        {"tls12-384", 3, 0xc028, false, "SHA384"},
    };
    uint64_t seed = 200;
    for (const MasterCase& c : cases) {
        TlsProtocol tls;
        const Bytes cr = randomBytes(32, seed++);
        const Bytes sr = randomBytes(32, seed++);
        zvtest::setHellos(tls, cr, sr, c.minor, *row(c.suite));
        // Has to follow setHellos, which gives the engine the ServerHello that this flag belongs
        // to.
        TlsProtocolTestAccess::serverHello(tls)->m_extendedMasterSecret = c.ems;
        Bytes pre = randomBytes(48, seed++);
        // The first two bytes must be the ClientHello's version, here 3 and the minor. With random
        // bytes there, computeMasterSecret would put a secret of its own in place and the
        // comparison could not hold.
        pre[0] = 3;
        pre[1] = static_cast<uint8_t>(c.minor);
        zvtest::setBuffer(TlsProtocolTestAccess::premasterSecret(tls), pre);
        // The transcript is loaded in the plain cases as well, where the master secret must come
        // out independent of it.
        const Bytes transcript = randomBytes(777, seed++);
        zvtest::setBuffer(TlsProtocolTestAccess::handshakeMessages(tls), transcript);

        Bytes want;
        if (c.ems) {
            // Below minor 3 the session hash is MD5 followed by SHA-1, 36 bytes; with TLS 1.2 it
            // is the suite's PRF hash, 32 or 48 bytes.
            const std::string py =
                "import hashlib\nt=bytes.fromhex('" + toHex(transcript) + "')\n" +
                (c.minor < 3 ? "print((hashlib.md5(t).digest()+hashlib.sha1(t).digest()).hex())\n"
                             : std::string("print(hashlib.") +
                                   (std::string(c.digest) == "SHA384" ? "sha384" : "sha256") +
                                   "(t).hexdigest())\n");
            const Bytes sessionHash = zvtest::fromHex(zvtest::runPython(py));
            want = opensslPrf(c.digest, pre, "extended master secret", sessionHash, 48);
            DataBuffer ours;
            // Comparing the session hash by itself tells a wrong hash apart from a wrong PRF step
            // when the master secret does not match.
            ASSERT_TRUE(TlsProtocolTestAccess::keys(tls).computeSessionHash(false, ours));
            EXPECT_EQ(toHex(dbBytes(ours)), toHex(sessionHash)) << c.name;
        } else {
            // The client random comes first here, while the key expansion further down takes the
            // server random first. Swapping them yields a different secret without any error.
            want = opensslPrf(c.digest, pre, "master secret", concat(cr, sr), 48);
        }
        RecordingLog log;
        ASSERT_TRUE(tls.computeMasterSecret(log)) << c.name;
        EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::masterSecret(tls))), toHex(want)) << c.name;
        // A successful derivation empties the premaster secret, so it does not outlive the master
        // secret made from it.
        EXPECT_EQ(TlsProtocolTestAccess::premasterSecret(tls).getSize(), 0u) << c.name;
        // Replacing a secret with a wrong version also returns true, so the line it logs must be
        // absent here.
        EXPECT_FALSE(hasLine(log,
                             "error: PreMasterSecret version number does not match what "
                             "was in the ClientHello."));
    }
}

// RFC 5246 7.4.7.1: a premaster secret whose version is not the
// ClientHello's is replaced by a random one of the right version; the call
// succeeds, and only the Finished will fail.
TEST(TlsMasterSecret, AWrongPremasterVersionIsReplacedWithoutAnError) {
    TlsProtocol tls;
    const Bytes cr = randomBytes(32, 300);
    const Bytes sr = randomBytes(32, 301);
    zvtest::setHellos(tls, cr, sr, 3, *row(0x002f));
    Bytes pre = randomBytes(48, 302);
    // 3,1 is TLS 1.0, while the hellos above were set up with minor 3.
    pre[0] = 3;
    pre[1] = 1;
    zvtest::setBuffer(TlsProtocolTestAccess::premasterSecret(tls), pre);
    RecordingLog log;
    ASSERT_TRUE(tls.computeMasterSecret(log));
    EXPECT_TRUE(hasLine(log,
                        "error: PreMasterSecret version number does not match what was in "
                        "the ClientHello."));
    EXPECT_TRUE(hasLine(log, "info: clientHello(3,3) != premaster(3,1)"));
    EXPECT_TRUE(hasLine(log, "info: Proceeding as described in section 7.4.7.1 of RFC 5256."));
    ASSERT_EQ(TlsProtocolTestAccess::masterSecret(tls).getSize(), 48u);
    // The replacement is random and cannot be predicted, so the test can only require 48 bytes
    // that differ from what the sent secret would give.
    EXPECT_NE(toHex(dbBytes(TlsProtocolTestAccess::masterSecret(tls))),
              toHex(opensslPrf("SHA256", pre, "master secret", concat(cr, sr), 48)));

    // Without the check (a key exchange other than RSA) the secret is used.
    TlsProtocol dhe;
    zvtest::setHellos(dhe, cr, sr, 3, *row(0x002f));
    // This flag alone turns the check off: the suite is still 0x002f and the premaster secret
    // still says 3,1, yet the result now equals openssl's.
    TlsProtocolTestAccess::checkPremasterVersion(dhe) = false;
    zvtest::setBuffer(TlsProtocolTestAccess::premasterSecret(dhe), pre);
    ASSERT_TRUE(dhe.computeMasterSecret(log));
    EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::masterSecret(dhe))),
              toHex(opensslPrf("SHA256", pre, "master secret", concat(cr, sr), 48)));
}

TEST(TlsMasterSecret, AResumedSessionKeepsTheRememberedSecret) {
    TlsProtocol tls;
    zvtest::setHellos(tls, randomBytes(32, 310), randomBytes(32, 311), 3, *row(0x002f));
    const Bytes remembered = randomBytes(48, 312);
    const Bytes pre = randomBytes(48, 313);
    // Both secrets are filled in beforehand. Were the master secret derived anew, it would no
    // longer equal the remembered bytes, and the premaster secret would be emptied as in a full
    // handshake.
    zvtest::setBuffer(TlsProtocolTestAccess::masterSecret(tls), remembered);
    zvtest::setBuffer(TlsProtocolTestAccess::premasterSecret(tls), pre);
    TlsProtocolTestAccess::sessionReused(tls) = true;
    LogNull log;
    ASSERT_TRUE(tls.computeMasterSecret(log));
    EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::masterSecret(tls))), toHex(remembered));
    EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::premasterSecret(tls))), toHex(pre));
}

TEST(TlsMasterSecret, MissingHellosAndRandomsAreNamed) {
    struct Case {
        // When false, the hello is taken away again after setHellos has built it.
        bool clientHello;
        bool serverHello;
        size_t crLen;
        size_t srLen;
        // Each of these lines has to be in the log; further lines do not fail the case.
        std::vector<std::string> lines;
    };
    // Randoms of 31 and 33 bytes lie just below and just above the required 32. For the server
    // random the actual size is logged as well.
    const Case cases[] = {
        {true, false, 32, 32, {"error: Cannot compute master secret without ServerHello."}},
        {false, true, 32, 32, {"error: Cannot compute master secret without ClientHello."}},
        {true,
         true,
         31,
         32,
         {"error: Failed to get client random data for computing master secret."}},
        {true,
         true,
         32,
         33,
         {"error: Server random is not 32 bytes.", "data: serverRandomSize = 33",
          "error: Failed to get server random data for computing master secret."}},
    };
    for (const Case& c : cases) {
        TlsProtocol tls;
        zvtest::setHellos(tls, randomBytes(c.crLen, 1), randomBytes(c.srLen, 2), 3, *row(0x002f));
        if (!c.clientHello) {
            // The reference is released before the pointer is cleared. Clearing alone would leak
            // the message, and releasing alone would leave the engine with a pointer it no longer
            // has a claim to.
            TlsProtocolTestAccess::clientHello(tls)->decRefCount();
            TlsProtocolTestAccess::clientHello(tls) = nullptr;
        }
        if (!c.serverHello) {
            TlsProtocolTestAccess::serverHello(tls)->decRefCount();
            TlsProtocolTestAccess::serverHello(tls) = nullptr;
        }
        RecordingLog log;
        EXPECT_FALSE(tls.computeMasterSecret(log));
        for (const std::string& line : c.lines) {
            EXPECT_TRUE(hasLine(log, line)) << line;
        }
        // A failed call must leave no partial master secret behind.
        EXPECT_EQ(TlsProtocolTestAccess::masterSecret(tls).getSize(), 0u);
    }
}

// ---- Key block ----

// The key block is cut client MAC, server MAC, client key, server key,
// client IV, server IV; the client writes with the client's part, a server
// with the server's.
TEST(TlsKeyBlock, IsCutPerSuiteIntoTheParametersOfEachSide) {
    struct Case {
        uint16_t suite;
        int minor;
        // Lengths in bytes of one side's part; the block holds each of them twice, first the
        // client's and then the server's.
        uint32_t mac, key, iv;
        const char* digest;
    };
    // The suites with a mac of 0 authenticate through the cipher itself, so their block starts
    // directly with the client key. RC4 has no IV, so its block ends after the server key.
    const Case cases[] = {
        {0x002f, 3, 20, 16, 16, "SHA256"},   // TLS_RSA_WITH_AES_128_CBC_SHA
        {0xc02f, 3, 0, 16, 4, "SHA256"},     // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
        {0xc030, 3, 0, 32, 4, "SHA384"},     // TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384
        {0xcca8, 3, 0, 32, 12, "SHA256"},    // ChaCha20-Poly1305
        {0x000a, 1, 20, 24, 8, "MD5-SHA1"},  // triple DES, TLS 1.0
        {0x0004, 2, 16, 16, 0, "MD5-SHA1"},  // RC4 with MD5, TLS 1.1
    };
    uint64_t seed = 400;
    for (const Case& c : cases) {
        for (bool asClient : {true, false}) {
            EngineRig r;
            const Bytes cr = randomBytes(32, seed++);
            const Bytes sr = randomBytes(32, seed++);
            const Bytes master = randomBytes(48, seed++);
            zvtest::setHellos(r.tls, cr, sr, c.minor, *row(c.suite));
            // The master secret is put in directly, which tests derive_keys apart from
            // computeMasterSecret.
            zvtest::setBuffer(TlsProtocolTestAccess::masterSecret(r.tls), master);
            LogNull log;
            ASSERT_TRUE(r.tls.derive_keys(r.ep, r.sp, asClient, log)) << c.suite;
            // The PRF's output for a shorter length is a prefix of that for a longer one, so 256
            // bytes serve all rows whatever amount the engine asks for. The longest cut needs 2 *
            // (20 + 16 + 16) = 104.
            const Bytes block = opensslPrf(c.digest, master, "key expansion", concat(sr, cr), 256);
            // A length of 0 gives an empty string, which the comparisons below then expect of the
            // engine's buffer, as for the MAC secret of GCM or the IV of RC4.
            auto part = [&](uint32_t off, uint32_t n) {
                return toHex(Bytes(block.begin() + off, block.begin() + off + n));
            };
            const std::string clientMac = part(0, c.mac), serverMac = part(c.mac, c.mac);
            // For triple DES the MAC secrets lie at 0 and 20, the keys at 2 * 20 = 40 and at 64,
            // the IVs at 2 * (20 + 24) = 88 and at 96. Without a MAC, as in 0xc030, the keys lie
            // at 0 and 32 and the IVs at 64 and 68.
            const std::string clientKey = part(2 * c.mac, c.key);
            const std::string serverKey = part(2 * c.mac + c.key, c.key);
            const std::string clientIv = part(2 * (c.mac + c.key), c.iv);
            const std::string serverIv = part(2 * (c.mac + c.key) + c.iv, c.iv);
            const TlsSecurityParams& w = *TlsProtocolTestAccess::pendingWrite(r.tls);
            const TlsSecurityParams& rd = *TlsProtocolTestAccess::pendingRead(r.tls);
            // What one side writes with, the other reads with, so the expected parts of write and
            // read change places with asClient.
            EXPECT_EQ(toHex(dbBytes(w.m_macSecret)), asClient ? clientMac : serverMac);
            EXPECT_EQ(toHex(dbBytes(rd.m_macSecret)), asClient ? serverMac : clientMac);
            EXPECT_EQ(toHex(dbBytes(w.m_symSettings.secretKey)), asClient ? clientKey : serverKey);
            EXPECT_EQ(toHex(dbBytes(rd.m_symSettings.secretKey)), asClient ? serverKey : clientKey);
            EXPECT_EQ(toHex(dbBytes(w.m_fixedIv)), asClient ? clientIv : serverIv);
            EXPECT_EQ(toHex(dbBytes(rd.m_fixedIv)), asClient ? serverIv : clientIv);
            EXPECT_TRUE(w.m_cipherActive && rd.m_cipherActive);
            EXPECT_EQ(w.m_suite.suiteId, c.suite);
            // Still pending: the current parameters are untouched.
            EXPECT_FALSE(TlsProtocolTestAccess::currentWrite(r.tls)->m_cipherActive);
        }
    }
}

TEST(TlsKeyBlock, MissingRandomsAndMasterSecretSendTheirAlerts) {
    struct Case {
        size_t crLen;
        size_t srLen;
        size_t masterLen;
        const char* line;
        uint8_t alert;
    };
    // In the last row the first 47 is a length, one byte short of a master secret, and the second
    // is the alert illegal_parameter. The 80 in the other rows is internal_error.
    const Case cases[] = {
        {0, 32, 48, "error: Failed to get client random data for deriving keys.", 80},
        {32, 0, 48, "error: Failed to get server random data for deriving keys.", 80},
        {32, 32, 47, "error: Master secret not set.", 47},
    };
    for (const Case& c : cases) {
        EngineRig r;
        zvtest::setHellos(r.tls, randomBytes(c.crLen, 1), randomBytes(c.srLen, 2), 3, *row(0x002f));
        zvtest::setBuffer(TlsProtocolTestAccess::masterSecret(r.tls), randomBytes(c.masterLen, 3));
        RecordingLog log;
        EXPECT_FALSE(r.tls.derive_keys(r.ep, r.sp, true, log));
        EXPECT_TRUE(hasLine(log, c.line)) << c.line;
        // The alert goes out unencrypted as 7 bytes: type, two bytes of version, two of length,
        // then the level at index 5 and the description at index 6.
        const std::string alert = r.peerReadsRecord();
        ASSERT_EQ(alert.size(), 7u) << c.line;
        EXPECT_EQ(static_cast<uint8_t>(alert[6]), c.alert) << c.line;
    }
}

// ---- Finished ----

TEST(TlsFinishedData, TlsVerifyDataEqualsOpenssl) {
    struct Case {
        int minor;
        uint16_t suite;
        const char* digest;
        const char* transcriptHash;  // python: the seed's digest
    };
    const Case cases[] = {
        {1, 0x002f, "MD5-SHA1", "hashlib.md5(t).digest()+hashlib.sha1(t).digest()"},
        {2, 0x002f, "MD5-SHA1", "hashlib.md5(t).digest()+hashlib.sha1(t).digest()"},
        {3, 0x002f, "SHA256", "hashlib.sha256(t).digest()"},
        {3, 0xc030, "SHA384", "hashlib.sha384(t).digest()"},
    };
    uint64_t seed = 500;
    for (const Case& c : cases) {
        // With whole false the hash covers only the messages up to lenBeforeFinished, 600 of the
        // 1000 bytes.
        for (bool whole : {true, false}) {
            EngineRig r;
            // C++ leaves open in which order a call evaluates its arguments. Fixed offsets keep
            // the two randoms the same either way, which two seed++ in one call would not; the
            // four numbers used are skipped afterwards.
            zvtest::setHellos(r.tls, randomBytes(32, seed), randomBytes(32, seed + 1), c.minor,
                              *row(c.suite));
            const Bytes master = randomBytes(48, seed + 2);
            const Bytes transcript = randomBytes(1000, seed + 3);
            seed += 4;
            zvtest::setBuffer(TlsProtocolTestAccess::masterSecret(r.tls), master);
            zvtest::setBuffer(TlsProtocolTestAccess::handshakeMessages(r.tls), transcript);
            // Set in both runs; with whole true it must have no effect.
            TlsProtocolTestAccess::lenBeforeFinished(r.tls) = 600;
            const Bytes used(transcript.begin(), transcript.begin() + (whole ? 1000 : 600));
            // The digest has 36 bytes below TLS 1.2 and 32 or 48 with it, and serves as the seed
            // of the Finished PRF.
            const Bytes hash = zvtest::fromHex(
                zvtest::runPython("import hashlib\nt=bytes.fromhex('" + toHex(used) +
                                  "')\nprint((" + c.transcriptHash + ").hex())\n"));
            // Both labels run on the same engine without setting it up again, so calc_finished
            // must leave the master secret and the transcript as they were.
            for (bool client : {true, false}) {
                uint8_t out[64];
                uint32_t len = 0;
                LogNull log;
                ASSERT_TRUE(r.tls.calc_finished(r.ep, r.sp, whole, client, log, out, len));
                ASSERT_EQ(len, 12u);
                EXPECT_EQ(
                    toHex(Bytes(out, out + len)),
                    toHex(opensslPrf(c.digest, master,
                                     client ? "client finished" : "server finished", hash, 12)))
                    << c.minor << " " << whole << " " << client;
            }
        }
    }
}

// The SSL 3.0 formulas re-derived in python: master secret, key block and
// the 36-byte Finished hashes.
TEST(TlsFinishedData, Ssl3MasterKeyBlockAndFinishedEqualPython) {
    EngineRig r;
    const Bytes cr = randomBytes(32, 600);
    const Bytes sr = randomBytes(32, 601);
    Bytes pre = randomBytes(48, 602);
    // Version 3,0 is what the ClientHello carries, so the secret is kept and python can start from
    // the same bytes.
    pre[0] = 3;
    pre[1] = 0;
    const Bytes transcript = randomBytes(700, 603);
    zvtest::setHellos(r.tls, cr, sr, 0, *row(0x002f));
    zvtest::setBuffer(TlsProtocolTestAccess::premasterSecret(r.tls), pre);
    zvtest::setBuffer(TlsProtocolTestAccess::handshakeMessages(r.tls), transcript);
    TlsProtocolTestAccess::lenBeforeFinished(r.tls) = 500;
    LogNull log;
    // The order matters: computeMasterSecret turns the premaster secret into the master secret,
    // which derive_keys and calc_finished both refuse to go without.
    ASSERT_TRUE(r.tls.computeMasterSecret(log));
    ASSERT_TRUE(r.tls.derive_keys(r.ep, r.sp, true, log));
    uint8_t client[64];
    uint8_t server[64];
    uint32_t clientLen = 0;
    uint32_t serverLen = 0;
    // The client's hash covers all 700 bytes and the server's only the first 500, matching the two
    // fin calls at the end of the script.
    ASSERT_TRUE(r.tls.calc_finished(r.ep, r.sp, true, true, log, client, clientLen));
    ASSERT_TRUE(r.tls.calc_finished(r.ep, r.sp, false, false, log, server, serverLen));
    // 36 is an MD5 of 16 bytes followed by a SHA-1 of 20.
    EXPECT_EQ(clientLen, 36u);
    EXPECT_EQ(serverLen, 36u);

    // In expand, round i puts i copies of the letter 64 + i in front: A, BB, CCC. Each round adds
    // an MD5 of 16 bytes, so the 48-byte master secret takes three rounds and the 256-byte block
    // sixteen. The two calls take the randoms in opposite order. The pads in fin are 48 bytes for
    // MD5 and 40 for SHA-1. Being a raw string, it passes its \x escapes on to python unchanged.
    const std::string py = R"(import hashlib
md5 = lambda b: hashlib.md5(b).digest()
sha1 = lambda b: hashlib.sha1(b).digest()
pre = bytes.fromhex(')" + toHex(pre) +
                           R"(')
cr = bytes.fromhex(')" + toHex(cr) +
                           R"(')
sr = bytes.fromhex(')" + toHex(sr) +
                           R"(')
t = bytes.fromhex(')" + toHex(transcript) +
                           R"(')
def expand(secret, r1, r2, n):
    out = b''
    i = 1
    while len(out) < n:
        out += md5(secret + sha1(bytes([64 + i]) * i + secret + r1 + r2))
        i += 1
    return out[:n]
master = expand(pre, cr, sr, 48)
block = expand(master, sr, cr, 256)
def fin(t, sender):
    return (md5(master + b'\x5c' * 48 + md5(t + sender + master + b'\x36' * 48)) +
            sha1(master + b'\x5c' * 40 + sha1(t + sender + master + b'\x36' * 40)))
print(master.hex())
print(block.hex())
print(fin(t, b'CLNT').hex())
print(fin(t[:500], b'SRVR').hex())
)";
    const std::vector<std::string> lines = zvtest::splitLines(zvtest::runPython(py));
    // The lines are master secret, key block, client Finished and server Finished. If the script
    // failed, the indexing below would read past the end without this check.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::masterSecret(r.tls))), lines[0]);
    // TLS_RSA_WITH_AES_128_CBC_SHA: client MAC 20, server MAC 20, client key
    // 16 at 40, server key at 56, client IV 16 at 72, server IV at 88.
    const Bytes block = zvtest::fromHex(lines[1]);
    // The keys were derived as the client, so the write side holds the client's parts, while the
    // IV of the read side checked below is the server's.
    EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::pendingWrite(r.tls)->m_macSecret)),
              toHex(Bytes(block.begin(), block.begin() + 20)));
    EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::pendingWrite(r.tls)->m_symSettings.secretKey)),
              toHex(Bytes(block.begin() + 40, block.begin() + 56)));
    EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::pendingRead(r.tls)->m_fixedIv)),
              toHex(Bytes(block.begin() + 88, block.begin() + 104)));
    EXPECT_EQ(toHex(Bytes(client, client + 36)), lines[2]);
    EXPECT_EQ(toHex(Bytes(server, server + 36)), lines[3]);
}

TEST(TlsFinishedData, WithoutAMasterSecretTheAlertIsIllegalParameter) {
    EngineRig r;
    zvtest::setHellos(r.tls, randomBytes(32, 1), randomBytes(32, 2), 3, *row(0x002f));
    uint8_t out[64];
    // Starts at a value other than 0, so that the check below shows the failing call resetting it.
    uint32_t len = 7;
    RecordingLog log;
    EXPECT_FALSE(r.tls.calc_finished(r.ep, r.sp, true, true, log, out, len));
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(hasLine(log, "error: Master secret is not ready."));
    // 0x15 marks an alert record, 03 03 is the version, 00 02 the length, 02 the fatal level and
    // 0x2f the description 47. The explicit length of 7 is needed because the literal contains a
    // zero byte.
    EXPECT_EQ(r.peerReadsRecord(), std::string("\x15\x03\x03\x00\x02\x02\x2f", 7));
}

// ---- ServerKeyExchange digest ----

TEST(TlsComposeVerifyData, HashesTheRandomsAndParametersByHashId) {
    struct Case {
        int minor;
        int32_t hashId;
        const char* python;  // the digest of m; empty: no bytes
    };
    // With minor 3 the id picks a single hash, and id 0 succeeds with an empty result. In the last
    // two rows the id has no influence: 7 and 0 both give the 36 bytes of MD5 and SHA-1.
    const Case cases[] = {
        {3, 1, "hashlib.sha1(m).digest()"},
        {3, 2, "hashlib.sha384(m).digest()"},
        {3, 3, "hashlib.sha512(m).digest()"},
        {3, 5, "hashlib.md5(m).digest()"},
        {3, 7, "hashlib.sha256(m).digest()"},
        {3, 0, "b''"},
        {2, 7, "hashlib.md5(m).digest()+hashlib.sha1(m).digest()"},
        {1, 0, "hashlib.md5(m).digest()+hashlib.sha1(m).digest()"},
    };
    const Bytes cr = randomBytes(32, 700);
    const Bytes sr = randomBytes(32, 701);
    const Bytes params = randomBytes(329, 702);
    for (const Case& c : cases) {
        TlsProtocol tls;
        zvtest::setHellos(tls, cr, sr, c.minor, *row(0xc02f));
        TlsProtocolTestAccess::serverKeyExchange(tls) = TlsServerKeyExchange::createNew();
        // The digest runs over client random, server random and these parameters in that order, 32
        // + 32 + 329 = 393 bytes.
        zvtest::setBuffer(TlsProtocolTestAccess::serverKeyExchange(tls)->m_signedParams, params);
        DataBuffer out;
        LogNull log;
        ASSERT_TRUE(tls.composeVerifyData(c.hashId, out, log)) << c.hashId;
        const std::string want = zvtest::splitLines(zvtest::runPython(
            "import hashlib\nm=bytes.fromhex('" + toHex(concat(concat(cr, sr), params)) +
            "')\nprint((" + c.python + ").hex())\n"))[0];
        EXPECT_EQ(toHex(dbBytes(out)), want) << c.minor << " " << c.hashId;
    }
}

TEST(TlsComposeVerifyData, RefusesUnknownHashesAndMissingMessages) {
    TlsProtocol tls;
    RecordingLog log;
    DataBuffer out;
    // One engine is completed step by step, first empty, then with hellos, then with a
    // ServerKeyExchange, so each call gets one check further. The log is not cleared in between;
    // as the messages differ, an earlier one cannot satisfy a later check.
    EXPECT_FALSE(tls.composeVerifyData(7, out, log));
    EXPECT_TRUE(hasLine(log, "error: No client hello."));
    zvtest::setHellos(tls, randomBytes(32, 1), randomBytes(32, 2), 3, *row(0xc02f));
    EXPECT_FALSE(tls.composeVerifyData(7, out, log));
    EXPECT_TRUE(hasLine(log, "error: No server key exchange."));
    TlsProtocolTestAccess::serverKeyExchange(tls) = TlsServerKeyExchange::createNew();
    // 4 is not among the ids with a digest in the test above.
    EXPECT_FALSE(tls.composeVerifyData(4, out, log));
    EXPECT_TRUE(hasLine(log, "data: hashAlg = 4"));
    EXPECT_TRUE(hasLine(log, "error: Unsupported server key exchange hash algorithm"));
    EXPECT_EQ(out.getSize(), 0u);
}

// ---- Secure renegotiation ----

TEST(TlsSecureRenegotiation, KeepsThePeersFlagAndBothVerifyData) {
    TlsProtocol tls;
    zvtest::setHellos(tls, randomBytes(32, 1), randomBytes(32, 2), 3, *row(0xc02f));
    TlsProtocolTestAccess::serverHello(tls)->m_renegInfo = true;
    TlsProtocolTestAccess::clientFinished(tls) = TlsFinished::createNew();
    TlsProtocolTestAccess::serverFinished(tls) = TlsFinished::createNew();
    const Bytes c = randomBytes(12, 3);
    const Bytes s = randomBytes(12, 4);
    // The copy fills only the bytes; the length is a field of its own and has to be set along with
    // it.
    std::copy(c.begin(), c.end(), TlsProtocolTestAccess::clientFinished(tls)->m_verifyData);
    TlsProtocolTestAccess::clientFinished(tls)->m_verifyDataLen = 12;
    std::copy(s.begin(), s.end(), TlsProtocolTestAccess::serverFinished(tls)->m_verifyData);
    TlsProtocolTestAccess::serverFinished(tls)->m_verifyDataLen = 12;
    RecordingLog log;
    // True stands for the client's side, which takes the peer's flag from the ServerHello, where
    // it was set above.
    tls.saveSecureRenegInfo(true, log);
    EXPECT_TRUE(TlsProtocolTestAccess::peerRenegInfo(tls));
    EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::clientVerifyData(tls))), toHex(c));
    EXPECT_EQ(toHex(dbBytes(TlsProtocolTestAccess::serverVerifyData(tls))), toHex(s));
    EXPECT_TRUE(hasLine(log, "data: clientFinishedVerifyDataSize = 12"));

    // Called by a server: the ClientHello's flag; a missing Finished leaves
    // the data wiped.
    TlsProtocolTestAccess::serverFinished(tls)->decRefCount();
    TlsProtocolTestAccess::serverFinished(tls) = nullptr;
    // Emptied so that the error line checked below can only come from the second call.
    log.reset();
    tls.saveSecureRenegInfo(false, log);
    // The test leaves the ClientHello's flag unset, so the true kept by the first call has to be
    // overwritten.
    EXPECT_FALSE(TlsProtocolTestAccess::peerRenegInfo(tls));
    // The 12 bytes saved by the first call must be gone, not carried over as if they belonged to
    // this handshake.
    EXPECT_EQ(TlsProtocolTestAccess::serverVerifyData(tls).getSize(), 0u);
    EXPECT_TRUE(hasLine(log, "error: No server_finished message available."));
}

}  // namespace
}  // namespace zavora
