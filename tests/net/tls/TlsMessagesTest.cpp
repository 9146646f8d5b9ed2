// The handshake message classes and the cipher-suite table: factories and
// reference counts, the messages of certAt and getServerRandom, the
// CertificateRequest bounds, the wipe of Finished data on free, and the
// table's ids, names, key sizes and MACs against openssl's list of suites.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "net/conn/ConnTestUtil.h"
#include "net/tls/TlsKeyTestUtil.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "support/RecordingLog.h"

// The sanitizer runtime's free hook (present in sanitizer builds only).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace zavora {
namespace {

using zvtest::RecordingLog;

// Each factory must hand back an object that already carries its handshake type and a count of
// one, which belongs to the caller. Types 0 and 14 go through the base class factory, which takes
// the type as an argument, while the subclass factories set their own.
TEST(TlsMessages, FactoriesSetTheTypeAndOneReference) {
    struct Case {
        int32_t type;
        std::function<TlsHandshakeMessage*()> make;
    };
    const Case cases[] = {
        {0, [] { return TlsHandshakeMessage::createNew(0); }},
        {14, [] { return TlsHandshakeMessage::createNew(14); }},
        {1, [] { return TlsClientHello::createNew(); }},
        {2, [] { return TlsServerHello::createNew(); }},
        {11, [] { return TlsCertificates::createNew(); }},
        {12, [] { return TlsServerKeyExchange::createNew(); }},
        {13, [] { return TlsCertificateRequest::createNew(); }},
        {15, [] { return TlsCertificateVerify::createNew(); }},
        {16, [] { return TlsClientKeyExchange::createNew(); }},
        {20, [] { return TlsFinished::createNew(); }},
    };
    for (const Case& c : cases) {
        TlsHandshakeMessage* m = c.make();
        ASSERT_NE(m, nullptr) << c.type;
        EXPECT_EQ(m->m_handshakeType, c.type);
        EXPECT_EQ(m->getRefCount(), 1) << c.type;
        // The count goes 1, 2, 1, 0, and decRefCount returns the value after the decrement. The
        // last call gives up the final reference, so m must not be touched after it; the failure
        // text reads c.type for that reason.
        m->incRefCount();
        EXPECT_EQ(m->decRefCount(), 1) << c.type;
        EXPECT_EQ(m->decRefCount(), 0) << c.type;
    }
}

// A reset releases every message the last handshake held, and only its
// own reference.
TEST(TlsMessages, AResetReleasesTheHeldMessages) {
    TlsProtocol tls;
    std::vector<TlsHandshakeMessage*> held;
    // The slot takes over the factory's reference and the test adds a second, so each message
    // enters the reset with a count of 2. The slot is a reference to a pointer, so that the
    // assignment lands in the engine's own field, whatever its message class.
    auto hold = [&](auto*& slot, auto* m) {
        slot = m;
        m->incRefCount();  // the test's own reference
        held.push_back(m);
    };
    hold(TlsProtocolTestAccess::clientHello(tls), TlsClientHello::createNew());
    hold(TlsProtocolTestAccess::serverHello(tls), TlsServerHello::createNew());
    hold(TlsProtocolTestAccess::serverHelloDone(tls),
         TlsHandshakeMessage::createNew(tls::kServerHelloDone));
    hold(TlsProtocolTestAccess::serverCertificates(tls), TlsCertificates::createNew());
    hold(TlsProtocolTestAccess::clientCertificates(tls), TlsCertificates::createNew());
    hold(TlsProtocolTestAccess::certificateRequest(tls), TlsCertificateRequest::createNew());
    hold(TlsProtocolTestAccess::serverKeyExchange(tls), TlsServerKeyExchange::createNew());
    hold(TlsProtocolTestAccess::clientKeyExchange(tls), TlsClientKeyExchange::createNew());
    hold(TlsProtocolTestAccess::clientFinished(tls), TlsFinished::createNew());
    hold(TlsProtocolTestAccess::serverFinished(tls), TlsFinished::createNew());
    LogNull log;
    tls.resetTlsState(true, true, log);
    EXPECT_EQ(TlsProtocolTestAccess::clientHello(tls), nullptr);
    EXPECT_EQ(TlsProtocolTestAccess::serverHello(tls), nullptr);
    EXPECT_EQ(TlsProtocolTestAccess::serverHelloDone(tls), nullptr);
    EXPECT_EQ(TlsProtocolTestAccess::serverCertificates(tls), nullptr);
    EXPECT_EQ(TlsProtocolTestAccess::clientCertificates(tls), nullptr);
    EXPECT_EQ(TlsProtocolTestAccess::certificateRequest(tls), nullptr);
    EXPECT_EQ(TlsProtocolTestAccess::serverKeyExchange(tls), nullptr);
    EXPECT_EQ(TlsProtocolTestAccess::clientKeyExchange(tls), nullptr);
    EXPECT_EQ(TlsProtocolTestAccess::clientFinished(tls), nullptr);
    EXPECT_EQ(TlsProtocolTestAccess::serverFinished(tls), nullptr);
    // A count of 1 shows that the reset dropped exactly one reference. A forgotten release would
    // leave 2, and a double release would already have freed the object that the test still reads
    // here. The decrement then gives up the test's own reference.
    for (TlsHandshakeMessage* m : held) {
        EXPECT_EQ(m->getRefCount(), 1) << m->m_handshakeType;
        m->decRefCount();
    }
}

TEST(TlsMessages, CertAtNamesAMissingCertificate) {
    TlsCertificates* certs = TlsCertificates::createNew();
    // The object holds no certificates, so all three indexes are out of range: one below zero, one
    // equal to the count and one well past it. A fresh log in each round keeps an earlier round's
    // line from satisfying the check.
    for (int32_t index : {-1, 0, 5}) {
        RecordingLog log;
        EXPECT_EQ(TlsCertificates::certAt(certs, index, log), nullptr);
        EXPECT_TRUE(
            zvtest::hasLine(log, "error: Certificate not available in TlsCertificates object."));
    }
    // With no object at all the result must still be null. Only the return value is checked here,
    // not a log line.
    RecordingLog log;
    EXPECT_EQ(TlsCertificates::certAt(nullptr, 0, log), nullptr);
    certs->decRefCount();
}

TEST(TlsMessages, GetServerRandomNamesWhatIsMissing) {
    TlsProtocol tls;
    RecordingLog log;
    EXPECT_EQ(tls.getServerRandom(log), nullptr);
    EXPECT_TRUE(zvtest::hasLine(log, "error: ServerHello is missing."));
    // The engine's slot takes over the factory's reference, so the test does not release this
    // message itself.
    TlsProtocolTestAccess::serverHello(tls) = TlsServerHello::createNew();
    const zvtest::Bytes r31 = zvtest::randomBytes(31, 1);
    zvtest::setBuffer(TlsProtocolTestAccess::serverHello(tls)->m_random, r31);
    // The log is emptied so that the lines checked next can only come from the call with the
    // 31-byte random.
    log.reset();
    EXPECT_EQ(tls.getServerRandom(log), nullptr);
    EXPECT_TRUE(zvtest::hasLine(log, "error: Server random is not 32 bytes."));
    EXPECT_TRUE(zvtest::hasLine(log, "data: serverRandomSize = 31"));
    const zvtest::Bytes r32 = zvtest::randomBytes(32, 2);
    // The 32-byte value has to replace the 31 bytes set before, since the result is compared from
    // its first byte.
    zvtest::setBuffer(TlsProtocolTestAccess::serverHello(tls)->m_random, r32);
    const uint8_t* got = tls.getServerRandom(log);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(0, std::memcmp(got, r32.data(), 32));
}

// Types beyond four and signature-and-hash pairs beyond 32 are dropped,
// never written past the arrays.
TEST(TlsMessages, CertificateRequestKeepsItsArraysBounded) {
    TlsCertificateRequest* req = TlsCertificateRequest::createNew();
    ASSERT_NE(req->m_caNames, nullptr);
    RecordingLog log;
    // The first four values, 1, 2, 64 and 3, fill the array, so index 3 holds 3. The 4 and the
    // second 2 come too late, and the 2 is logged as ignored although the same type is already
    // stored.
    for (int32_t t : {1, 2, 64, 3, 4, 2}) {
        req->addCertType(t, log);
    }
    EXPECT_EQ(req->m_numCertTypes, 4u);
    EXPECT_EQ(req->m_certTypes[3], 3);
    EXPECT_TRUE(zvtest::hasLine(log, "data: ignoredCertType = 4"));
    EXPECT_TRUE(zvtest::hasLine(log, "data: ignoredCertType = 2"));
    // Calls 0 to 31 return true and calls 32 to 39 return false. The hash value is offset by 100,
    // so the last kept pair reads 31 and 131 and swapped arguments would show.
    for (int32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(req->addSigHashPair(i, 100 + i), i < 32) << i;
    }
    EXPECT_EQ(req->m_numSigHashPairs, 32u);
    EXPECT_EQ(req->m_sigAlgs[31], 31);
    EXPECT_EQ(req->m_hashAlgs[31], 131);
    req->decRefCount();
}

// ---- The wipe of Finished data ----

const volatile void* g_watched = nullptr;
// The hooks are plain functions with no context argument, so the test passes them the watched
// block and the field's offset through globals.
size_t g_watchedOffset = 0;
uint8_t g_seenAtFree[tls::kMaxFinishedLen];
bool g_freed = false;

// The installer takes a pair of hooks, and allocations are of no interest here.
void onMalloc(const volatile void*, size_t) {}

// Once installed, this runs for frees throughout the process, so it acts only on the watched
// address. It copies the bytes while the block can still be read, into a static array so that the
// hook itself allocates nothing.
void onFree(const volatile void* p) {
    if (p != nullptr && p == g_watched) {
        std::memcpy(
            g_seenAtFree,
            const_cast<const uint8_t*>(static_cast<const volatile uint8_t*>(p)) + g_watchedOffset,
            sizeof g_seenAtFree);
        g_freed = true;
    }
}

TEST(TlsMessages, FinishedDataIsWipedBeforeItsMemoryIsFreed) {
    // The hook is declared weak, so its address is null when no sanitizer runtime is linked in.
    // Calling it without this test would jump to null.
    if (__sanitizer_install_malloc_and_free_hooks == nullptr) {
        GTEST_SKIP() << "needs the sanitizer runtime's free hook";
    }
    TlsFinished* fin = TlsFinished::createNew();
    std::memset(fin->m_verifyData, 0xA5, sizeof fin->m_verifyData);
    fin->m_verifyDataLen = 64;
    // The hook receives only the address of the block, so the position of m_verifyData inside the
    // object is worked out while the object is alive.
    g_watchedOffset = static_cast<size_t>(reinterpret_cast<uint8_t*>(fin->m_verifyData) -
                                          reinterpret_cast<uint8_t*>(fin));
    g_watched = fin;
    g_freed = false;
    // The snapshot starts as 0xFF and the field as 0xA5, so zeros can come only from a wipe that
    // ran before the free.
    std::memset(g_seenAtFree, 0xFF, sizeof g_seenAtFree);
    // The hook stays installed (the runtime cannot remove one); it watches
    // nothing once g_watched is cleared.
    ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree), 0);
    // This drops the only reference, so the free, and with it the hook, runs inside this call.
    fin->decRefCount();
    // The allocator may reuse the address, and a later free of it must not overwrite the snapshot.
    g_watched = nullptr;
    ASSERT_TRUE(g_freed);
    for (uint8_t b : g_seenAtFree) {
        ASSERT_EQ(b, 0);
    }
}

// ---- The suite table ----

TEST(TlsCipherSuites, LookupFindsEveryRowButNeverTheEndRow) {
    for (uint32_t i = 0; i < kNumTlsCipherSuites; ++i) {
        const TlsCipherSuiteInfo& row = tlsCipherSuites[i];
        // The id is split high byte first, so 0xC02F is looked up as 0xC0, 0x2F. Comparing
        // addresses also catches a duplicated id, since a lookup can return only one of the two
        // rows.
        EXPECT_EQ(TlsProtocol::findCipherSuite(static_cast<uint8_t>(row.suiteId >> 8),
                                               static_cast<uint8_t>(row.suiteId)),
                  &row);
    }
    // The table has one row beyond kNumTlsCipherSuites, which makes this index valid. Its id is 0,
    // so a lookup of 0, 0 that ran on into it would wrongly return a row.
    EXPECT_EQ(tlsCipherSuites[kNumTlsCipherSuites].suiteId, 0);
    EXPECT_STREQ(tlsCipherSuites[kNumTlsCipherSuites].name, "TLS_NULL_WITH_NULL_NULL");
    EXPECT_EQ(TlsProtocol::findCipherSuite(0, 0), nullptr);
    EXPECT_EQ(TlsProtocol::findCipherSuite(0x13, 0x04), nullptr);
}

// openssl lists, per suite it knows: id, IANA name, key exchange,
// authentication, cipher with its key bits and MAC. Every row it knows must
// agree (its build has no RC4, DES and triple DES suites).
TEST(TlsCipherSuites, RowsAgreeWithOpensslsSuiteList) {
    bool ok = false;
    // COMPLEMENTOFALL adds the suites that ALL leaves out, and security level 0 keeps weak ones
    // from being filtered away. A failed command fails the test rather than skipping it.
    const std::string out = zvtest::runCommand(
        "timeout 20 openssl ciphers -V -stdname 'ALL:COMPLEMENTOFALL:@SECLEVEL=0' 2>/dev/null",
        &ok);
    ASSERT_TRUE(ok);
    struct Known {
        std::string name, kx, au, enc, mac;
    };
    std::map<uint16_t, Known> known;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // "0xC0,0x2F - NAME - OPENSSLNAME TLSv1.2 Kx=ECDH Au=RSA Enc=AESGCM(128) Mac=AEAD"
        std::istringstream f(line);
        std::string id, dash1, name, dash2, osslName, version, kx, au, enc, mac;
        f >> id >> dash1 >> name >> dash2 >> osslName >> version >> kx >> au >> enc >> mac;
        // An id such as "0xC0,0x2F" has nine characters; a line whose first word has another
        // length is passed over.
        if (id.size() != 9) {
            continue;
        }
        // Characters 2-3 and 7-8 are the hex digits: "C0" and "2F" give 0xC000 | 0x2F, which is
        // 0xC02F.
        const uint16_t v = static_cast<uint16_t>(std::stoul(id.substr(2, 2), nullptr, 16) << 8 |
                                                 std::stoul(id.substr(7, 2), nullptr, 16));
        known[v] = {name, kx, au, enc, mac};
    }
    ASSERT_GT(known.size(), 30u);
    int compared = 0;
    for (uint32_t i = 0; i < kNumTlsCipherSuites; ++i) {
        const TlsCipherSuiteInfo& r = tlsCipherSuites[i];
        auto it = known.find(r.suiteId);
        if (it == known.end()) {
            EXPECT_TRUE(r.bulkCipher == tls::kCipherRc4 || r.bulkCipher == tls::kCipherDes ||
                        r.bulkCipher == tls::kCipher3Des)
                << r.name << " is unknown to openssl";
            continue;
        }
        const Known& k = it->second;
        SCOPED_TRACE(r.name);
        ++compared;
        EXPECT_EQ(k.name, r.name);
        // keyLen is in bytes, so 16 becomes "(128)". The parentheses make the whole number match,
        // not just part of a longer one.
        const std::string bits = "(" + std::to_string(8 * r.keyLen) + ")";
        EXPECT_NE(k.enc.find(bits), std::string::npos) << k.enc;
        const bool aead = r.cipherMode == tls::kModeGcm || r.cipherMode == tls::kModeChaChaPoly;
        EXPECT_EQ(k.mac == "Mac=AEAD", aead);
        // An AEAD suite authenticates with the cipher's own tag, so its row has a MAC length of 0;
        // other rows need the digest length of their hash, such as 20 for SHA-1.
        EXPECT_EQ(r.macLen, aead ? 0u : hashLength(static_cast<HashAlgorithmId>(r.macHashId)));
        EXPECT_EQ(k.enc.find("GCM") != std::string::npos, r.cipherMode == tls::kModeGcm);
        if (!aead) {
            // Any id other than 1 or 7 is expected to be SHA-384, so a row with a wrong id fails
            // against openssl's text.
            const char* mac = r.macHashId == 1   ? "Mac=SHA1"
                              : r.macHashId == 7 ? "Mac=SHA256"
                                                 : "Mac=SHA384";
            EXPECT_EQ(k.mac, mac);
        }
        // A TLS 1.3 suite does not fix the key exchange, hence "any". The last branch serves both
        // ECDHE kinds, and the check below tells the ECDSA one apart by its authentication.
        const char* kx = r.keyExchange == tls::kKexTls13    ? "Kx=any"
                         : r.keyExchange == tls::kKexRsa    ? "Kx=RSA"
                         : r.keyExchange == tls::kKexDheRsa ? "Kx=DH"
                                                            : "Kx=ECDH";
        EXPECT_EQ(k.kx, kx);
        if (r.keyExchange == tls::kKexEcdheEcdsa) {
            EXPECT_EQ(k.au, "Au=ECDSA");
        }
        // The suite name ends in its PRF hash for TLS 1.2 AEAD and 1.3 rows.
        if (aead) {
            EXPECT_EQ(r.prfHashId,
                      std::string(r.name).find("SHA384") != std::string::npos ? 2u : 7u);
        }
    }
    // The exact count keeps the loop from passing with few rows compared. Adding or removing a row
    // that openssl knows means changing this number too.
    EXPECT_EQ(compared, 30);
}

}  // namespace
}  // namespace zavora
