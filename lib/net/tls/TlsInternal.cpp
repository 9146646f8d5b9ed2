// Names of versions, alerts and handshake messages; the message and session
// holders.

#include "net/tls/TlsInternal.h"

#include <new>

#include "core/containers/zvStringTable.h"
#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"
#include "net/tls/TlsIds.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// Turns numeric TLS codes into text for the log, defines the cipher suite table, and creates,
// fills and tears down the handshake message and session objects. The alert, handshake and
// extension tables share one lookup that returns null for an unlisted code, so each caller decides
// what to do without a name. The message factories allocate without throwing and pass the result
// through initNew, so a caller gets either a typed message holding one reference or null. What a
// message or session owns, such as key bytes, certificate references or a name table, is wiped or
// released when the object is destroyed.
struct CodeName {
    uint32_t code;
    const char* name;
};

// Rows may stand in any order because lookup scans them all. Every alert description that the
// header defines as a constant has a row here; keep it so when adding one, or tlsAlertName returns
// null for it. Code 41, for example, has no row and gives null.
constexpr CodeName kAlertNames[] = {
    {0, "close notify"},
    {10, "unexpected message"},
    {20, "bad record mac"},
    {21, "decryption failed"},
    {22, "record overflow"},
    {30, "decompression failure"},
    {40, "handshake failure"},
    {42, "bad certificate"},
    {43, "unsupported certificate"},
    {44, "certificate revoked"},
    {45, "certificate expired"},
    {46, "certificate unknown"},
    {47, "illegal parameter"},
    {48, "unknown certificate authority"},
    {49, "access denied"},
    {50, "decode error"},
    {51, "decrypt error"},
    {60, "export restriction"},
    {70, "protocol version"},
    {71, "insufficient security"},
    {80, "internal error"},
    {86, "inappropriate fallback"},
    {90, "user canceled"},
    {100, "no renegotiation"},
    {109, "missing extension"},
    {110, "unsupported extension"},
    {112, "SNI unrecognized name"},
    {116, "certificate required"},
};

// The codes are written as plain numbers and must agree with the handshake type constants in the
// header, such as 11 for tls::kCertificate. Gaps such as 6, 7 and 23 are types without a name and
// give null.
constexpr CodeName kHandshakeNames[] = {
    {0, "HelloRequest"},        {1, "ClientHello"},      {2, "ServerHello"},
    {3, "HelloVerifyRequest"},  {4, "NewSessionTicket"}, {5, "EndOfEarlyData"},
    {8, "EncryptedExtensions"}, {11, "Certificate"},     {12, "ServerKeyExchange"},
    {13, "CertificateRequest"}, {14, "ServerHelloDone"}, {15, "CertificateVerify"},
    {16, "ClientKeyExchange"},  {20, "Finished"},        {21, "CertificateUrl"},
    {22, "CertificateStatus"},  {24, "KeyUpdate"},
};

// Holds only some of the extension types in TlsIds.h. One without a row, such as ALPN (16), is
// still logged, but by its number. Type 10 appears in the log under its older name,
// elliptic_curves.
constexpr CodeName kExtensionNames[] = {
    {tls::kExtServerName, "server_name"},
    {tls::kExtStatusRequest, "status_request"},
    {tls::kExtSupportedGroups, "elliptic_curves"},
    {tls::kExtEcPointFormats, "ec_point_formats"},
    {tls::kExtSignatureAlgorithms, "signature_algorithms"},
    {tls::kExtPadding, "padding"},
    {tls::kExtExtendedMasterSecret, "extended_master_secret"},
    {tls::kExtRecordSizeLimit, "record_size_limit"},
    {tls::kExtSessionTicket, "SessionTicket"},
    {tls::kExtSupportedVersions, "supported_versions"},
    {tls::kExtPskKeyExchangeModes, "psk_key_exchange_modes"},
    {tls::kExtKeyShare, "key_share"},
    {tls::kExtNextProtocolNegotiation, "next_protocol_negotiation"},
    {tls::kExtRenegotiationInfo, "renegotiation_info"},
};

// N is deduced from the array argument, so the loop covers exactly the rows present and these
// tables need no end row, unlike tlsCipherSuites.
template <size_t N>
const char* lookup(const CodeName (&table)[N], uint32_t code) {
    // The first matching row wins, so a second row with the same code would never be reached.
    for (const CodeName& e : table) {
        if (e.code == code) {
            return e.name;
        }
    }
    return nullptr;
}

}  // namespace

const char* tlsVersionName(uint32_t major, int32_t minor) {
    // The position in this array is the minor version, so the order of the names matters: index 0
    // is SSL 3.0 and index 3 is TLS 1.2.
    static constexpr const char* kNames[] = {"SSL 3.0", "TLS 1.0", "TLS 1.1", "TLS 1.2", "TLS 1.3"};
    // minor is signed and is used directly as an index, so both ends are checked first. The upper
    // bound is kTls13 (4), the last of the five names; raising that constant without adding a name
    // would let the index run past the array.
    if (major != 3 || minor < 0 || minor > tls::kTls13) {
        return nullptr;
    }
    return kNames[minor];
}

// The result points to a string literal, so the caller must not free it, and must test it for null
// before using it as text.
const char* tlsAlertName(uint32_t descrip) { return lookup(kAlertNames, descrip); }

const char* tlsHandshakeName(int32_t type) {
    // A negative type is turned away before the cast, which would otherwise make -1 into
    // 4294967295.
    return type < 0 ? nullptr : lookup(kHandshakeNames, static_cast<uint32_t>(type));
}

// Picks a limit from the type alone: 12, 15 and 16 give 16384, while 11 (Certificate) gives
// 131396. An unknown type also gets the larger limit, so this function does not reject types.
uint32_t tls::maxHandshakeBody(uint8_t type) {
    switch (type) {
        case kServerKeyExchange:
        case kClientKeyExchange:
        case kCertificateVerify:
            return kMaxKeyExchangeBody;
        default:
            return kMaxHandshakeBody;
    }
}

void getHelloExtensionName(uint32_t type, uint32_t len, LogBase& log) {
    const char* name = lookup(kExtensionNames, type);
    if (name != nullptr) {
        log.logData("HelloExtension", name);
    } else {
        // The number goes under the same tag as the name would, so an extension leaves a
        // HelloExtension entry either way. Type 16 with 14 bytes logs 16, then a length of 14.
        log.logDataUint32("HelloExtension", type);
    }
    log.logDataUint32("HelloExtensionLen", len);
}

// ---- Cipher suites ----

namespace {

using tls::kCipher3Des;
using tls::kCipherAes;
using tls::kCipherChaCha;
using tls::kCipherDes;
using tls::kCipherRc4;
using tls::kKexDheRsa;
using tls::kKexEcdheEcdsa;
using tls::kKexEcdheRsa;
using tls::kKexRsa;
using tls::kKexTls13;
using tls::kModeCbc;
using tls::kModeChaChaPoly;
using tls::kModeGcm;
using tls::kModeStream;

// These ids fill the MAC and PRF columns below. This one and kMd5 must equal tls::kMacHashSha1 and
// tls::kMacHashMd5, because suiteBelongsTo compares the MAC column with those two to decide
// whether a CBC or stream suite may be used before TLS 1.2.
constexpr uint32_t kSha1 = 1;
// prfHashOf tests for the literal 2, so a different value here would make the SHA-384 suites
// derive their keys with SHA-256.
constexpr uint32_t kSha384 = 2;
constexpr uint32_t kMd5 = 5;
constexpr uint32_t kSha256 = 7;

}  // namespace

// Fields: id, name, key exchange, cipher, mode, MAC hash, PRF hash, MAC,
// key, fixed IV, record IV and tag lengths, verify-data length, 0.
// clang-format off
const TlsCipherSuiteInfo tlsCipherSuites[kNumTlsCipherSuites + 1] = {
    {0x1301, "TLS_AES_128_GCM_SHA256", kKexTls13, kCipherAes, kModeGcm, 0, kSha256, 0, 16, 4, 8, 16, 12, 0},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256", kKexTls13, kCipherChaCha, kModeChaChaPoly, 0, kSha256, 0, 32, 12, 0, 16, 12, 0},
    {0x1302, "TLS_AES_256_GCM_SHA384", kKexTls13, kCipherAes, kModeGcm, 0, kSha384, 0, 32, 4, 8, 16, 12, 0},
    {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", kKexEcdheEcdsa, kCipherAes, kModeGcm, 0, kSha256, 0, 16, 4, 8, 16, 12, 0},
    {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", kKexEcdheRsa, kCipherChaCha, kModeChaChaPoly, 0, kSha256, 0, 32, 12, 0, 16, 12, 0},
    {0xcca9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", kKexEcdheEcdsa, kCipherChaCha, kModeChaChaPoly, 0, kSha256, 0, 32, 12, 0, 16, 12, 0},
    {0xccaa, "TLS_DHE_RSA_WITH_CHACHA20_POLY1305_SHA256", kKexDheRsa, kCipherChaCha, kModeChaChaPoly, 0, kSha256, 0, 32, 12, 0, 16, 12, 0},
    {0xc013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", kKexEcdheRsa, kCipherAes, kModeCbc, kSha1, kSha256, 20, 16, 16, 16, 0, 12, 0},
    {0x0033, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA", kKexDheRsa, kCipherAes, kModeCbc, kSha1, kSha256, 20, 16, 16, 16, 0, 12, 0},
    {0x002f, "TLS_RSA_WITH_AES_128_CBC_SHA", kKexRsa, kCipherAes, kModeCbc, kSha1, kSha256, 20, 16, 16, 16, 0, 12, 0},
    {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", kKexEcdheRsa, kCipherAes, kModeCbc, kSha1, kSha256, 20, 32, 16, 16, 0, 12, 0},
    {0x0039, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA", kKexDheRsa, kCipherAes, kModeCbc, kSha1, kSha256, 20, 32, 16, 16, 0, 12, 0},
    {0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", kKexRsa, kCipherAes, kModeCbc, kSha1, kSha256, 20, 32, 16, 16, 0, 12, 0},
    {0xc027, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", kKexEcdheRsa, kCipherAes, kModeCbc, kSha256, kSha256, 32, 16, 16, 16, 0, 12, 0},
    {0x0067, "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256", kKexDheRsa, kCipherAes, kModeCbc, kSha256, kSha256, 32, 16, 16, 16, 0, 12, 0},
    {0x003c, "TLS_RSA_WITH_AES_128_CBC_SHA256", kKexRsa, kCipherAes, kModeCbc, kSha256, kSha256, 32, 16, 16, 16, 0, 12, 0},
    {0x006b, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256", kKexDheRsa, kCipherAes, kModeCbc, kSha256, kSha256, 32, 32, 16, 16, 0, 12, 0},
    {0x003d, "TLS_RSA_WITH_AES_256_CBC_SHA256", kKexRsa, kCipherAes, kModeCbc, kSha256, kSha256, 32, 32, 16, 16, 0, 12, 0},
    {0xc028, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", kKexEcdheRsa, kCipherAes, kModeCbc, kSha384, kSha384, 48, 32, 16, 16, 0, 12, 0},
    {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", kKexEcdheRsa, kCipherAes, kModeGcm, 0, kSha256, 0, 16, 4, 8, 16, 12, 0},
    {0x009e, "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", kKexDheRsa, kCipherAes, kModeGcm, 0, kSha256, 0, 16, 4, 8, 16, 12, 0},
    {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256", kKexRsa, kCipherAes, kModeGcm, 0, kSha256, 0, 16, 4, 8, 16, 12, 0},
    {0xc030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", kKexEcdheRsa, kCipherAes, kModeGcm, 0, kSha384, 0, 32, 4, 8, 16, 12, 0},
    {0x009f, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", kKexDheRsa, kCipherAes, kModeGcm, 0, kSha384, 0, 32, 4, 8, 16, 12, 0},
    {0x009d, "TLS_RSA_WITH_AES_256_GCM_SHA384", kKexRsa, kCipherAes, kModeGcm, 0, kSha384, 0, 32, 4, 8, 16, 12, 0},
    {0xc009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", kKexEcdheEcdsa, kCipherAes, kModeCbc, kSha1, kSha256, 20, 16, 16, 16, 0, 12, 0},
    {0xc023, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", kKexEcdheEcdsa, kCipherAes, kModeCbc, kSha256, kSha256, 32, 16, 16, 16, 0, 12, 0},
    {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", kKexEcdheEcdsa, kCipherAes, kModeCbc, kSha1, kSha256, 20, 32, 16, 16, 0, 12, 0},
    {0xc024, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384", kKexEcdheEcdsa, kCipherAes, kModeCbc, kSha384, kSha384, 48, 32, 16, 16, 0, 12, 0},
    {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", kKexEcdheEcdsa, kCipherAes, kModeGcm, 0, kSha384, 0, 32, 4, 8, 16, 12, 0},
    {0xc012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", kKexEcdheRsa, kCipher3Des, kModeCbc, kSha1, kSha256, 20, 24, 8, 8, 0, 12, 0},
    {0x0016, "TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA", kKexDheRsa, kCipher3Des, kModeCbc, kSha1, kSha256, 20, 24, 8, 8, 0, 12, 0},
    {0x000a, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", kKexRsa, kCipher3Des, kModeCbc, kSha1, kSha256, 20, 24, 8, 8, 0, 12, 0},
    {0xc011, "TLS_ECDHE_RSA_WITH_RC4_128_SHA", kKexEcdheRsa, kCipherRc4, kModeStream, kSha1, kSha256, 20, 16, 0, 0, 0, 12, 0},
    {0x0005, "TLS_RSA_WITH_RC4_128_SHA", kKexRsa, kCipherRc4, kModeStream, kSha1, kSha256, 20, 16, 0, 0, 0, 12, 0},
    {0x0004, "TLS_RSA_WITH_RC4_128_MD5", kKexRsa, kCipherRc4, kModeStream, kMd5, kSha256, 16, 16, 0, 0, 0, 12, 0},
    {0x0015, "TLS_DHE_RSA_WITH_DES_CBC_SHA", kKexDheRsa, kCipherDes, kModeCbc, kSha1, kSha256, 20, 8, 8, 8, 0, 12, 0},
    {0x0009, "TLS_RSA_WITH_DES_CBC_SHA", kKexRsa, kCipherDes, kModeCbc, kSha1, kSha256, 20, 8, 8, 8, 0, 12, 0},
    {0, "TLS_NULL_WITH_NULL_NULL", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
// clang-format on

// ---- Handshake messages ----

TlsHandshakeMessage* TlsHandshakeMessage::createNew(int32_t type) {
    return initNew(new (std::nothrow) TlsHandshakeMessage(), type);
}

TlsFinished* TlsFinished::createNew() {
    return initNew(new (std::nothrow) TlsFinished(), tls::kFinished);
}

// The whole 64-byte array is wiped, whatever m_verifyDataLen says. A plain memset just before the
// memory is freed could be dropped by the compiler as a dead store.
TlsFinished::~TlsFinished() { os::secureZero(m_verifyData, sizeof m_verifyData); }

TlsClientKeyExchange* TlsClientKeyExchange::createNew() {
    TlsClientKeyExchange* m =
        initNew(new (std::nothrow) TlsClientKeyExchange(), tls::kClientKeyExchange);
    // initNew passes a failed allocation on as null, hence the test. The flag is set before the
    // caller receives the message, so it is in place before any key bytes are stored.
    if (m != nullptr) {
        m->m_exchangeKeys.m_secure = true;
    }
    return m;
}

TlsClientHello* TlsClientHello::createNew() {
    return initNew(new (std::nothrow) TlsClientHello(), tls::kClientHello);
}

TlsServerHello* TlsServerHello::createNew() {
    return initNew(new (std::nothrow) TlsServerHello(), tls::kServerHello);
}

// Hands the entries to the array to delete. The destructor is defaulted, so nothing else in this
// class would free them or drop the certificate references they hold.
TlsCertificates::TlsCertificates() { m_certs.m_deleteItems = true; }

TlsCertificates* TlsCertificates::createNew() {
    return initNew(new (std::nothrow) TlsCertificates(), tls::kCertificate);
}

namespace {

// One certificate of a Certificate message: a reference for the message.
class CertEntry : public ZavoraObject {
public:
    // Dereferences the pointer at once, so it must not be null; appendCert checks that before it
    // creates an entry.
    explicit CertEntry(ZavoraX509* c) : cert(c) { cert->incRefCount(); }
    ~CertEntry() override { cert->decRefCount(); }
    // A copy would release the certificate a second time for a single reference taken, so copying
    // is ruled out.
    CertEntry(const CertEntry&) = delete;
    CertEntry& operator=(const CertEntry&) = delete;

    ZavoraX509* cert;
};

}  // namespace

bool TlsCertificates::appendCert(ZavoraX509* cert) {
    if (cert == nullptr) {
        return false;
    }
    CertEntry* e = new (std::nothrow) CertEntry(cert);
    if (e == nullptr) {
        return false;
    }
    // On failure the array has not taken the entry. Deleting it also drops the reference its
    // constructor took, so the certificate's count ends as it began.
    if (!m_certs.appendObject(e)) {
        delete e;
        return false;
    }
    return true;
}

// Being static, it can accept a null message and treat it like a missing entry. The returned
// pointer is borrowed: a caller that keeps it beyond the message's life must take its own
// reference.
ZavoraX509* TlsCertificates::certAt(TlsCertificates* msg, int32_t index, LogBase& log) {
    ZavoraObject* holder = msg != nullptr ? msg->m_certs.elementAt(index) : nullptr;
    if (holder == nullptr) {
        log.logError("Certificate not available in TlsCertificates object.");
        return nullptr;
    }
    // The cast is unchecked and relies on m_certs holding nothing but CertEntry objects, which is
    // what appendCert puts there. m_certs is public, so adding any other object to it directly
    // would break this.
    return static_cast<CertEntry*>(holder)->cert;
}

TlsServerKeyExchange* TlsServerKeyExchange::createNew() {
    return initNew(new (std::nothrow) TlsServerKeyExchange(), tls::kServerKeyExchange);
}

TlsServerKeyExchange::~TlsServerKeyExchange() {
    m_dhP.secureClear();
    m_dhG.secureClear();
    m_dhYs.secureClear();
}

TlsCertificateRequest* TlsCertificateRequest::createNew() {
    TlsCertificateRequest* m =
        initNew(new (std::nothrow) TlsCertificateRequest(), tls::kCertificateRequest);
    if (m != nullptr) {
        // The name table is a second allocation, made only once the message exists, so the caller
        // never receives a message without its table.
        m->m_caNames = _zvStringTable::createNew();
        if (m->m_caNames == nullptr) {
            // Gives up the one reference taken by initNew, which frees the half-built message; its
            // destructor then runs with m_caNames still null.
            m->decRefCount();
            return nullptr;
        }
    }
    return m;
}

TlsCertificateRequest::~TlsCertificateRequest() { ZavoraObject::deleteObject(m_caNames); }

void TlsCertificateRequest::addCertType(int32_t type, LogBase& log) {
    // Keeps the write below inside the four-element array. With three types kept, the next goes to
    // index 3 and makes the count 4; the one after that is only logged.
    if (m_numCertTypes >= kMaxCertTypes) {
        log.logDataLong("ignoredCertType", type);
        return;
    }
    m_certTypes[m_numCertTypes++] = type;
}

// The signature algorithm comes first here, the reverse of the TLS 1.2 wire order, where the hash
// byte leads. Unlike addCertType, it logs nothing when full and leaves that to the caller.
bool TlsCertificateRequest::addSigHashPair(int32_t sigAlg, int32_t hashAlg) {
    if (m_numSigHashPairs >= kMaxSigHashPairs) {
        return false;
    }
    // The two arrays run in parallel: index i in both describes one pair, so they are written
    // together before the shared count moves on.
    m_sigAlgs[m_numSigHashPairs] = sigAlg;
    m_hashAlgs[m_numSigHashPairs] = hashAlg;
    ++m_numSigHashPairs;
    return true;
}

TlsCertificateVerify* TlsCertificateVerify::createNew() {
    return initNew(new (std::nothrow) TlsCertificateVerify(), tls::kCertificateVerify);
}

TlsSessionMark* TlsSessionMark::createNew() {
    auto* mark = new (std::nothrow) TlsSessionMark();
    if (mark != nullptr) {
        // A mark is not a handshake message and cannot go through initNew, so the caller's
        // reference is taken here.
        mark->incRefCount();
    }
    return mark;
}

TlsSessionInfo::TlsSessionInfo() {
    // Both flags are set before the buffers reserve storage, so the first allocation is already
    // made under them. The reservations' results are ignored, as a constructor has no return value
    // to report them. A TLS session id (at most 32 bytes) and a master secret (48 bytes) fit the
    // reserved sizes.
    sessionId.m_secure = true;
    masterSecret.m_secure = true;
    (void)sessionId.ensureCapacity(128);
    (void)masterSecret.ensureCapacity(64);
}

TlsSessionInfo::~TlsSessionInfo() {
    sessionId.secureClear();
    masterSecret.secureClear();
    // Null when no Certificate message was remembered. The mark needs no line here, since its
    // RefPin member releases it.
    if (serverCerts != nullptr) {
        serverCerts->decRefCount();
        serverCerts = nullptr;
    }
}

}  // namespace zavora
