#pragma once
// The TLS engine's internal types, section by section from the bottom of the
// stack up: versions, cipher suites, the key schedule's functions, records and
// alerts, record protection, handshake messages, sessions. The engine itself
// is TlsProtocol.h.

#include <atomic>
#include <cstdint>

#include "core/base/RefCountedObject.h"
#include "core/base/RefPin.h"
#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/zvCryptContext.h"
#include "crypto/cipher/zvSymSettings.h"
#include "crypto/hash/HashAlgorithm.h"
#include "net/tls/TlsRecordState.h"

namespace zavora {

class LogBase;
class StringBuffer;
class TlsProtocol;
class _zvCrypt;
class dsa_key;
class _zvStringTable;

// ============================================================================
// Versions
// ============================================================================

namespace tls {

// Minor versions under major 3.
constexpr int32_t kSsl30 = 0;
constexpr int32_t kTls10 = 1;
constexpr int32_t kTls11 = 2;
constexpr int32_t kTls12 = 3;
constexpr int32_t kTls13 = 4;

}  // namespace tls

// "SSL 3.0", "TLS 1.0" ... "TLS 1.3" for major 3 and minor 0 to 4; null for
// any other pair.
const char* tlsVersionName(uint32_t major, int32_t minor);

// ============================================================================
// Cipher suites
// ============================================================================

namespace tls {

// Key exchange kinds of a suite row.
constexpr uint32_t kKexRsa = 1;
constexpr uint32_t kKexDheRsa = 3;
constexpr uint32_t kKexEcdheRsa = 8;
constexpr uint32_t kKexEcdheEcdsa = 10;
constexpr uint32_t kKexTls13 = 20;

// Cipher modes of a suite row (GCM and ChaCha20-Poly1305 are the
// CipherModeId values the cipher settings take).
constexpr uint32_t kModeCbc = cipher::kModeCbc;
constexpr uint32_t kModeGcm = cipher::kModeGcm;
constexpr uint32_t kModeChaChaPoly = cipher::kModeAead;
constexpr uint32_t kModeStream = 99;

// Cipher codes of the table (CipherAlgorithmId values).
constexpr uint32_t kCipherAes = 2;
constexpr uint32_t kCipherDes = 7;
constexpr uint32_t kCipherRc4 = 9;
constexpr uint32_t kCipherChaCha = 12;
constexpr uint32_t kCipher3Des = 777;

// The record MACs of the suites older than TLS 1.2 (HashAlgorithmId values).
constexpr uint32_t kMacHashSha1 = 1;
constexpr uint32_t kMacHashMd5 = 5;

// AEAD tags are 16 bytes in every suite.
constexpr uint32_t kAeadTagLen = 16;
// The AEAD nonce is 12 bytes in every suite.
constexpr uint32_t kAeadNonceLen = 12;

}  // namespace tls

// One row of the cipher-suite table. Lengths are in bytes; the cipher and
// hash ids are the library's CipherAlgorithmId and HashAlgorithmId values.
struct TlsCipherSuiteInfo {
    uint16_t suiteId;
    const char* name;
    uint32_t keyExchange;
    uint32_t bulkCipher;
    uint32_t cipherMode;
    uint32_t macHashId;
    uint32_t prfHashId;
    uint32_t macLen;
    uint32_t keyLen;
    uint32_t fixedIvLen;
    uint32_t recordIvLen;
    uint32_t tagLen;
    uint32_t verifyDataLen;
    uint32_t reserved;
};

// The suite in force before any negotiation.
constexpr TlsCipherSuiteInfo kTlsNullSuite = {0, "NULL", 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The engine's cipher suites in the client's order of preference, ended by a
// row whose id is 0 ("TLS_NULL_WITH_NULL_NULL").
extern const TlsCipherSuiteInfo tlsCipherSuites[];
// The number of suites before the end row.
constexpr uint32_t kNumTlsCipherSuites = 38;

namespace tls {

// The digest of a suite's PRF hash id: SHA-384 (2) for id 2, SHA-256 (7)
// for every other id, 0 included.
inline HashAlgorithmId prfHashOf(uint32_t prfHashId) { return prfHashId == 2 ? 2 : 7; }

// A suite of TLS 1.3 (key exchange not part of the suite).
inline bool isTls13Suite(const TlsCipherSuiteInfo& row) { return row.keyExchange == kKexTls13; }

// Whether the row may be negotiated at the minor version (under major 3).
// RFC 8446 B.4: the TLS 1.3 suites belong to TLS 1.3 alone, and no other
// suite does (4.1.3). The AEAD suites (RFC 5288 4, RFC 7905) and those with
// a SHA-256 or SHA-384 MAC (RFC 5246, RFC 5289) are not negotiated before
// TLS 1.2.
inline bool suiteBelongsTo(const TlsCipherSuiteInfo& row, int32_t minor) {
    if (isTls13Suite(row) || minor >= kTls13) {
        return isTls13Suite(row) && minor == kTls13;
    }
    const bool tls12Only = (row.cipherMode != kModeCbc && row.cipherMode != kModeStream) ||
                           (row.macHashId != kMacHashSha1 && row.macHashId != kMacHashMd5);
    return minor >= kTls12 || !tls12Only;
}

}  // namespace tls

// ============================================================================
// Key schedule
// ============================================================================
//
// The pseudo-random functions of TLS 1.0 to 1.2 and the HKDF steps of TLS 1.3.
// Pure functions of their inputs; the engine's key derivation (TlsProtocol_Keys,
// TlsProtocol_Tls13Keys) feeds them from its state.

namespace tls {

// Label and seed together may be at most this long (the output of one HMAC,
// the label and the seed share one 128-byte block of work).
constexpr uint32_t kPrfWorkLen = 128;
// The longest HkdfLabel: output length, label and context.
constexpr uint32_t kMaxHkdfLabelLen = 112;

// The TLS 1.0/1.1 PRF (RFC 2246 5): P_MD5 over the first half of the secret
// XORed with P_SHA-1 over its second half; an odd secret shares its middle
// byte. False, out untouched, when label and seed exceed 108 bytes or out is
// null.
bool prf10(const uint8_t* secret, uint32_t secretLen, const char* label, const uint8_t* seed,
           uint32_t seedLen, uint8_t* out, uint32_t outLen);
// The TLS 1.2 PRF (RFC 5246 5): P_hash over the whole secret with HMAC of the
// given digest (7 SHA-256 or 2 SHA-384). False when label and seed exceed
// 128 less the digest's length (96 or 80) or out is null.
bool prf12(HashAlgorithmId hash, const uint8_t* secret, uint32_t secretLen, const char* label,
           const uint8_t* seed, uint32_t seedLen, uint8_t* out, uint32_t outLen);

}  // namespace tls

// HKDF-Extract (RFC 5869 2.2): HMAC(salt, ikm) with the digest, hashLength
// bytes into out. A null or empty salt, and null input key material, are
// taken as hash-length zero bytes. False for a null output.
bool Tls13HkdfExtract(uint8_t* out, const uint8_t* salt, uint32_t saltLen, const uint8_t* ikm,
                      uint32_t ikmLen, HashAlgorithmId hash, LogBase& log);
// HKDF-Expand-Label (RFC 8446 7.1): outLen bytes of HKDF-Expand(secret,
// HkdfLabel) where HkdfLabel is the output length, prefix + label and the
// context. False for a null output, a length of 0 or above 255 hash blocks,
// or an HkdfLabel longer than 112 bytes.
bool hkdfExpandLabel(uint8_t* out, uint32_t outLen, const uint8_t* secret, uint32_t secretLen,
                     const char* prefix, const char* label, const uint8_t* context,
                     uint32_t contextLen, HashAlgorithmId hash);

// ============================================================================
// Records and alerts
// ============================================================================

namespace tls {

// Record content types.
constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kAlert = 21;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;

constexpr uint32_t kRecordHeaderLen = 5;
// The largest plaintext fragment the engine writes, and takes (RFC 5246
// 6.2.1, RFC 8446 5.1).
constexpr uint32_t kMaxFragment = 16384;
// The largest protected fragment taken: 2^14 + 2048 up to TLS 1.2 (RFC 5246
// 6.2.3), 2^14 + 256 in TLS 1.3 (RFC 8446 5.2).
constexpr uint32_t kMaxCiphertext12 = 16384 + 2048;
constexpr uint32_t kMaxCiphertext13 = 16384 + 256;
// Room reserved for one outgoing record: header, a full fragment, explicit
// IV, MAC, padding and tag.
constexpr uint32_t kOutRecordReserve = 16504;

// Alert levels and the descriptions the engine sends.
constexpr uint8_t kAlertWarning = 1;
constexpr uint8_t kAlertFatal = 2;
constexpr uint8_t kCloseNotify = 0;
constexpr uint8_t kUnexpectedMessage = 10;
constexpr uint8_t kBadRecordMac = 20;
constexpr uint8_t kRecordOverflow = 22;
constexpr uint8_t kHandshakeFailure = 40;
constexpr uint8_t kBadCertificate = 42;
constexpr uint8_t kUnsupportedCertificate = 43;
constexpr uint8_t kCertificateExpired = 45;
constexpr uint8_t kCertificateUnknown = 46;
constexpr uint8_t kIllegalParameter = 47;
constexpr uint8_t kUnknownCa = 48;
constexpr uint8_t kDecodeError = 50;
constexpr uint8_t kDecryptError = 51;
constexpr uint8_t kProtocolVersion = 70;
constexpr uint8_t kInsufficientSecurity = 71;
constexpr uint8_t kInappropriateFallback = 86;
constexpr uint8_t kInternalError = 80;
constexpr uint8_t kUserCanceled = 90;
constexpr uint8_t kNoRenegotiation = 100;

// Failure codes the record layer leaves in SocketParams::m_connectFailReason.
constexpr uint32_t kFailUnexpectedMessage = 102;
constexpr uint32_t kFailWrappedHandshake = 109;
constexpr uint32_t kFailSsl2Refused = 125;

}  // namespace tls

// The log's name of an alert description ("bad record mac" ...); null for a
// code outside the table.
const char* tlsAlertName(uint32_t descrip);

// The record last read: its header fields and, after a successful read, the
// plaintext. Reading a record clears all of it first.
class TlsRawRecord {
public:
    TlsRawRecord() = default;
    virtual ~TlsRawRecord() = default;
    TlsRawRecord(const TlsRawRecord&) = delete;
    TlsRawRecord& operator=(const TlsRawRecord&) = delete;

    void clear() {
        contentType = 0;
        majorVersion = 0;
        minorVersion = 0;
        decrypted = false;
        epoch = kTlsEpochPlain;
        fragment.clear();
    }

    uint32_t contentType = 0;
    uint32_t majorVersion = 0;
    int32_t minorVersion = 0;
    bool decrypted = false;
    // The protection it came under (kTlsEpoch..., TlsRecordState.h).
    uint8_t epoch = kTlsEpochPlain;
    DataBuffer fragment;
};

// What one read met, for its caller. The creator clears it; the record layer
// only sets flags.
class TlsIncomingSummary {
public:
    TlsIncomingSummary() = default;
    virtual ~TlsIncomingSummary() = default;

    bool ccsSeen = false;
    bool fatalAlert = false;
    bool warningAlert = false;
    bool closeNotify = false;
};

// ============================================================================
// Record protection
// ============================================================================

// The cipher state of one direction: keys, sequence number, the running
// cipher context and the buffers one record is built or opened in. Nothing
// here knows of the handshake: it protects and unprotects single records with
// whatever keys were installed.
//
// Shared: the engine holds one reference to each of its four parameter
// objects, and a thread that writes or reads a record outside the engine's
// lock pins the object it uses, so that keys installed meanwhile (a
// renegotiation, a fatal alert) cannot free it under the record in progress.
// One direction's object is used by one thread at a time (the engine's send
// lock for the writing side, its single reader for the reading side).
class TlsSecurityParams : public RefCountedObject {
public:
    static constexpr uint32_t kMark = 0xab450092u;

    // A new object with one reference for the caller; null when memory runs
    // out.
    static TlsSecurityParams* createNew();

    // Installs one direction's keys for a suite: a new cipher object for the
    // suite's bulk cipher, its mode and key length, the key, the fixed IV
    // (also the settings' IV and, for a block cipher, the initial chaining
    // value), the MAC secret, and the key schedule for encryption or
    // decryption. Sets m_cipherActive and m_suite. The sequence number is not
    // touched (installing the parameters as current sets it to 0). False,
    // with the reason in the log, when the cipher is not available or the
    // key or MAC secret length does not match the suite.
    bool installKeys(const TlsCipherSuiteInfo& suite, bool encrypt, const uint8_t* key,
                     uint32_t keyLen, const uint8_t* iv, uint32_t ivLen, const uint8_t* macSecret,
                     uint32_t macLen, LogBase& log);

    // Writing: builds one whole record in m_outRecord: the header (type 23,
    // version 3.3 for a TLS 1.3 record, whose real type goes inside) and the
    // fragment protected as the suite and version say. False, m_outRecord
    // undefined, when protection fails. The sequence number is not advanced
    // (the caller does once the record has gone out).
    bool sealRecord(uint8_t type, uint8_t major, uint8_t minor, const uint8_t* data, uint32_t len,
                    LogBase& log);
    // The protected fragment of data appended to out; fragLen is the number
    // of bytes appended.
    bool encryptFragment(uint8_t type, uint8_t major, uint8_t minor, const uint8_t* data,
                         uint32_t len, DataBuffer& out, uint32_t& fragLen, LogBase& log);
    // The record MAC of data under this direction's MAC secret and sequence
    // number, written to out (room for kMaxHashLen); macLen receives its
    // length, 0 for a MAC hash id that gives none. SSL 3.0 (minor 0) uses
    // the SSL 3.0 MAC, every other version HMAC.
    bool computeRecordMac(uint8_t type, uint8_t major, uint8_t minor, const uint8_t* data,
                          uint32_t len, uint8_t* out, uint32_t& macLen);

    // Reading: checks and removes the protection of a received record in
    // place. rec holds the header fields and the fragment as received; on
    // success the fragment is the plaintext (for a CBC record of TLS 1.1 and
    // later still led by its explicit IV block), and for TLS 1.3 the type and
    // version are the inner ones. tls13 says whether TLS 1.3 is in force. On
    // failure `alert` holds the alert to send (0 for none) and the reason is
    // in the log. The sequence number is not advanced.
    bool openRecord(TlsRawRecord& rec, bool tls13, uint8_t& alert, LogBase& log);

    // seq + 1, big-endian with carry from the last byte.
    void incrementSeqNum() { ++m_seqNum; }
    // The sequence number as its 8 bytes.
    void seqBytes(uint8_t out[8]) const;

    bool isValidParams() const { return m_validityMark == kMark && isValidRefCounted(); }

    // Writing parameters replaced by a TLS 1.3 key update name the ones that
    // replaced them (one reference, taken here): a record sealed through
    // these afterwards goes out under the newest (latestSuccessor). Both are
    // used under the engine's send lock only.
    void setSuccessor(TlsSecurityParams* next);
    TlsSecurityParams* latestSuccessor();

    // ---- Record buffers ----
    DataBuffer m_outRecord;
    DataBuffer m_nonce;
    DataBuffer m_fragmentWork;
    DataBuffer m_macInput;
    // The header and body bytes of a record not yet read whole.
    DataBuffer m_headerBuf;
    DataBuffer m_bodyBuf;

    uint32_t m_validityMark = kMark;
    // Keys are installed: records of this direction are protected.
    bool m_cipherActive = false;
    // The protection epoch of these keys (kTlsEpoch..., TlsRecordState.h):
    // plain until keys are installed; the handshake marks the keys it
    // installs before its Finished messages are checked as handshake keys
    // (kTlsEpochHandshake), and confirms them afterwards.
    uint8_t m_epoch = kTlsEpochPlain;
    TlsCipherSuiteInfo m_suite = kTlsNullSuite;
    // The fixed (implicit) IV: 4 bytes for TLS 1.2 GCM, 12 for
    // ChaCha20-Poly1305 and TLS 1.3.
    DataBuffer m_fixedIv;
    // The record sequence number (a 64-bit big-endian counter on the wire).
    uint64_t m_seqNum = 0;
    _zvCryptContext m_cryptContext;
    _zvSymSettings m_symSettings;
    _zvCrypt* m_crypt = nullptr;
    DataBuffer m_macSecret;

private:
    TlsSecurityParams* m_successor = nullptr;

    TlsSecurityParams();
    ~TlsSecurityParams() override;

    // Drops the cipher object and wipes the key material.
    void clearKeys();
    // The 12-byte AEAD nonce of the current sequence number into m_nonce:
    // TLS 1.2 GCM: fixed IV and explicit part (given); otherwise the fixed
    // IV XORed with four zero bytes and the sequence number.
    bool buildNonce(bool gcm12, const uint8_t* explicitPart, LogBase& log);
    // The AEAD stages of one record (set-up, text, finalisation), sealing or
    // opening; out receives the text. Sealing appends the tag; opening
    // compares it with the given one.
    bool aeadCrypt(bool seal, const uint8_t* aad, uint32_t aadLen, const uint8_t* data,
                   uint32_t len, const uint8_t* tag, DataBuffer& out, LogBase& log);
    // The whole fragment through the running cipher (CBC, stream); the
    // plaintext replaces it.
    bool decryptInPlace(TlsRawRecord& rec, uint8_t& alert, LogBase& log);
    bool openAead(TlsRawRecord& rec, bool tls13, uint8_t& alert, LogBase& log);
    bool openCbc(TlsRawRecord& rec, uint8_t& alert, LogBase& log);
    bool openStream(TlsRawRecord& rec, uint8_t& alert, LogBase& log);
    // The log the cipher calls write to: the caller's in verbose logging,
    // else a quiet one (the record layer logs its own message on failure).
    LogBase& cipherLog(LogBase& log) { return log.m_verboseLogging ? log : m_quietLog; }

    LogNull m_quietLog;
};

// ============================================================================
// Handshake messages
// ============================================================================

namespace tls {

constexpr uint8_t kHelloRequest = 0;
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint8_t kHelloVerifyRequest = 3;
constexpr uint8_t kNewSessionTicket = 4;
constexpr uint8_t kEndOfEarlyData = 5;
constexpr uint8_t kEncryptedExtensions = 8;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kServerKeyExchange = 12;
constexpr uint8_t kCertificateRequest = 13;
constexpr uint8_t kServerHelloDone = 14;
constexpr uint8_t kCertificateVerify = 15;
constexpr uint8_t kClientKeyExchange = 16;
constexpr uint8_t kFinished = 20;
constexpr uint8_t kCertificateUrl = 21;
constexpr uint8_t kCertificateStatus = 22;
constexpr uint8_t kKeyUpdate = 24;

// The largest Finished verify data a message may carry.
constexpr uint32_t kMaxFinishedLen = 64;
// The longest body a received handshake message may have. A ClientHello's
// vectors allow 2 + 32 + 33 + 65,536 + 256 + 65,537 bytes (RFC 5246
// 7.4.1.2), and no other message is allowed more; the key exchanges and a
// CertificateVerify (public values and signatures of at most 16,384 bits,
// with their lengths and scheme) are held to one record's worth. A longer
// message is refused once its header is read, before its body is gathered.
constexpr uint32_t kMaxHandshakeBody = 131396;
constexpr uint32_t kMaxKeyExchangeBody = 16384;
uint32_t maxHandshakeBody(uint8_t type);

}  // namespace tls

// The log's name of a handshake type ("ServerHello" ...); null for a type
// outside the table.
const char* tlsHandshakeName(int32_t type);
// Logs "HelloExtension" with the extension's name (or its number) and
// "HelloExtensionLen".
void getHelloExtensionName(uint32_t type, uint32_t len, LogBase& log);

// A handshake message as the engine queues or builds it. Messages without
// fields of their own (HelloRequest, ServerHelloDone, CertificateUrl,
// CertificateStatus) are held as this class; the others derive from it.
// Released with decRefCount.
class TlsHandshakeMessage : public RefCountedObject {
public:
    // A new message of the type with one reference; null when memory runs
    // out.
    static TlsHandshakeMessage* createNew(int32_t type);

    int32_t m_handshakeType = 0;

protected:
    TlsHandshakeMessage() = default;
    ~TlsHandshakeMessage() override = default;

    // The factories' common step: the type set and one reference taken on a
    // new object; null stays null.
    template <class T>
    static T* initNew(T* m, int32_t type) {
        if (m != nullptr) {
            m->m_handshakeType = type;
            m->incRefCount();
        }
        return m;
    }
};

// Finished (type 20): the verify data, wiped when the message is freed.
class TlsFinished : public TlsHandshakeMessage {
public:
    static TlsFinished* createNew();

    uint8_t m_verifyData[tls::kMaxFinishedLen] = {};
    uint32_t m_verifyDataLen = 0;

private:
    TlsFinished() = default;
    ~TlsFinished() override;
};

// ClientKeyExchange (type 16): the exchange keys.
class TlsClientKeyExchange : public TlsHandshakeMessage {
public:
    static TlsClientKeyExchange* createNew();

    DataBuffer m_exchangeKeys;

private:
    TlsClientKeyExchange() = default;
    ~TlsClientKeyExchange() override = default;
};

// ClientHello (type 1): what the client offers, and what a server notes of a
// received one.
class TlsClientHello : public TlsHandshakeMessage {
public:
    static TlsClientHello* createNew();

    // Appends the whole message (4-byte header and body) to out: version,
    // random, session id, suites, compression methods and the extensions in
    // their fixed order, padded to 508 bytes when shorter (see the source).
    // tls13 is the engine's m_tls13Enabled; renegData the client verify data
    // of the last handshake when renegotiating. False when a key share cannot
    // be made or memory runs out (out as it was).
    bool buildMessage(TlsProtocol& engine, bool afterRetry, bool renegotiating,
                      const DataBuffer& renegData, const StringBuffer& sniHostname, bool tls13,
                      DataBuffer& out, LogBase& log);

    uint32_t m_majorVersion = 3;
    uint32_t m_minorVersion = 3;
    DataBuffer m_random;
    DataBuffer m_sessionId;
    // 2-byte big-endian suite ids.
    DataBuffer m_cipherSuites;
    DataBuffer m_compressionMethods;
    // Noted by a server: supported_groups names secp256r1, secp384r1,
    // secp521r1, secp256k1; status_request and renegotiation_info present;
    // the renegotiation data; signature_algorithms present; the suites hold
    // TLS_EMPTY_RENEGOTIATION_INFO_SCSV.
    bool m_groupSecp256r1 = false;
    bool m_groupSecp384r1 = false;
    bool m_groupSecp521r1 = false;
    bool m_groupSecp256k1 = false;
    bool m_statusRequest = false;
    bool m_renegInfo = false;
    DataBuffer m_renegData;
    bool m_sigAlgs = false;
    bool m_emptyRenegScsv = false;
    // Also noted by a server: supported_groups present and naming x25519;
    // ec_point_formats present and naming uncompressed;
    // extended_master_secret present; the suites hold TLS_FALLBACK_SCSV.
    bool m_supportedGroups = false;
    bool m_groupX25519 = false;
    bool m_ecPointFormats = false;
    bool m_ecPointUncompressed = false;
    bool m_extendedMasterSecret = false;
    bool m_fallbackScsv = false;
    // The signature_algorithms list, 2-byte schemes in the client's order.
    DataBuffer m_sigSchemes;

    // A server's parse of a received ClientHello body into this (new)
    // object. Every vector must add up exactly, within its bounds, and so
    // must the extensions the server reads; the message must end where the
    // extensions end. False with the alert to send in `alert`
    // (decode_error for anything that does not add up, illegal_parameter
    // for a well-formed value that is not allowed) and the reason in the log.
    bool parseReceived(const uint8_t* msg, uint32_t len, uint8_t& alert, LogBase& log);

    // Kept by a client: the extension types of the hello it sent last
    // (2-byte, in message order), and whether type is among them.
    DataBuffer m_offeredExtensions;
    bool offeredExtension(uint32_t type) const;
    // Also kept by a client: the groups of the TLS 1.3 key shares of the
    // hello it sent last (2-byte, in message order; empty without TLS 1.3),
    // whether group is among them, and whether that hello answered a
    // HelloRetryRequest.
    DataBuffer m_keyShareGroups;
    bool sentKeyShare(uint32_t group) const;
    bool m_afterRetry = false;

private:
    TlsClientHello() = default;
    ~TlsClientHello() override = default;
};

// ServerHello (type 2), also a HelloRetryRequest.
class TlsServerHello : public TlsHandshakeMessage {
public:
    static TlsServerHello* createNew();

    uint32_t m_majorVersion = 0;
    uint32_t m_minorVersion = 0;
    DataBuffer m_random;
    DataBuffer m_sessionId;
    // A key_share extension came, naming m_keyShareGroup.
    bool m_keyShare = false;
    uint32_t m_keyShareGroup = 0;
    // Empty in a HelloRetryRequest.
    DataBuffer m_keyShareData;
    // High byte first.
    uint8_t m_cipherSuite[2] = {0, 0};
    uint8_t m_compressionMethod = 0;
    bool m_extendedMasterSecret = false;
    bool m_statusRequest = false;
    bool m_renegInfo = false;
    // The renegotiation_info data was a well-formed length and bytes.
    bool m_renegDataValid = false;
    DataBuffer m_renegData;
    bool m_sigAlgs = false;
    bool m_helloRetryRequest = false;
    // The version came from supported_versions.
    bool m_supportedVersions = false;
    // A HelloRetryRequest's cookie extension data, as received.
    DataBuffer m_cookie;

    // A client's parse of a received ServerHello body into this (new)
    // object, against the hello it sent: every vector must add up exactly,
    // each extension be one it offered, allowed in this kind of hello and
    // present once; the suite and compression method must be ones it
    // offered. False with the alert to send in `alert` (decode_error,
    // unsupported_extension, illegal_parameter, missing_extension) and the
    // reason in the log.
    bool parseReceived(const uint8_t* msg, uint32_t len, const TlsClientHello& sent,
                       uint8_t& alert, LogBase& log);
    // Whether a received ServerHello body begins with a version and the
    // random of a HelloRetryRequest (RFC 8446 4.1.3), whatever follows.
    static bool isRetryRequest(const uint8_t* msg, uint32_t len);

private:
    TlsServerHello() = default;
    ~TlsServerHello() override = default;
};

// A client's check of a received TLS 1.3 EncryptedExtensions body against
// the hello it sent, with the same rules and alerts as a ServerHello's.
bool parseEncryptedExtensions(const uint8_t* msg, uint32_t len, const TlsClientHello& sent,
                              uint8_t& alert, LogBase& log);

class ZavoraX509;

// Certificate (type 11): the certificates in message order, each held with
// one reference.
class TlsCertificates : public TlsHandshakeMessage {
public:
    static TlsCertificates* createNew();

    // Keeps the certificate (a reference is taken); false when memory runs
    // out.
    bool appendCert(ZavoraX509* cert);
    int32_t numCerts() const { return m_certs.getSize(); }

    // The certificate at the index (no new reference), or null with
    // "Certificate not available in TlsCertificates object.".
    static ZavoraX509* certAt(TlsCertificates* msg, int32_t index, LogBase& log);

    ExtPtrArray m_certs;

private:
    TlsCertificates();
    ~TlsCertificates() override = default;
};

// ServerKeyExchange (type 12). The DH parameters are wiped when freed.
class TlsServerKeyExchange : public TlsHandshakeMessage {
public:
    static TlsServerKeyExchange* createNew();

    // TLS 1.2 hash and signature algorithm bytes.
    uint32_t m_hashAlg = 0;
    uint32_t m_sigAlg = 0;
    // The parameter bytes the signature covers.
    DataBuffer m_signedParams;
    DataBuffer m_dhP;
    DataBuffer m_dhG;
    DataBuffer m_dhYs;
    DataBuffer m_signature;
    bool m_ecdhe = false;
    uint32_t m_ecPointLen = 0;
    uint8_t m_ecPoint[256] = {};
    uint32_t m_namedCurve = 0;

private:
    TlsServerKeyExchange() = default;
    ~TlsServerKeyExchange() override;
};

// CertificateRequest (type 13).
class TlsCertificateRequest : public TlsHandshakeMessage {
public:
    static constexpr uint32_t kMaxCertTypes = 4;
    static constexpr uint32_t kMaxSigHashPairs = 32;

    // Null when memory runs out (the CA-name table included).
    static TlsCertificateRequest* createNew();

    // Keeps a certificate type while fewer than four are kept; a further one
    // is logged ("ignoredCertType") and dropped.
    void addCertType(int32_t type, LogBase& log);
    // Keeps a signature-and-hash pair while fewer than 32 are kept; false
    // (nothing written) beyond them.
    bool addSigHashPair(int32_t sigAlg, int32_t hashAlg);

    uint32_t m_numCertTypes = 0;
    // 1 "RSA Sign", 2 "DSS Sign", 3 "RSA Fixed DH", 4 "DSS Fixed DH",
    // 64 "ECDSA Sign".
    int32_t m_certTypes[kMaxCertTypes] = {};
    uint32_t m_numSigHashPairs = 0;
    int32_t m_sigAlgs[kMaxSigHashPairs] = {};
    int32_t m_hashAlgs[kMaxSigHashPairs] = {};
    // Distinguished-name texts of acceptable issuers (owned).
    _zvStringTable* m_caNames = nullptr;
    // TLS 1.3: the certificate_request_context, which the client's
    // Certificate echoes.
    DataBuffer m_requestContext;

private:
    TlsCertificateRequest() = default;
    ~TlsCertificateRequest() override;
};

// CertificateVerify (type 15).
class TlsCertificateVerify : public TlsHandshakeMessage {
public:
    static TlsCertificateVerify* createNew();

    DataBuffer m_signature;
    uint32_t m_hashAlg = 0;
    uint32_t m_sigAlg = 0;

private:
    TlsCertificateVerify() = default;
    ~TlsCertificateVerify() override = default;
};

// ============================================================================
// Sessions
// ============================================================================

// Whether a session may still be resumed, shared by the engine whose
// connection belongs to the session and by every TlsSessionInfo that
// remembers it. RFC 5246 7.2.2: a connection ended by a fatal alert, sent or
// received, during its handshake or after it, leaves its session not to be
// resumed; the engine marks the session so, and no copy of it is offered
// again. A clean close (close_notify) leaves it as it was.
class TlsSessionMark : public RefCountedObject {
public:
    // A new mark, not ended, with one reference for the caller; null when
    // memory runs out.
    static TlsSessionMark* createNew();
    void markEnded() { m_ended.store(true); }
    bool ended() const { return m_ended.load(); }

private:
    TlsSessionMark() = default;
    std::atomic<bool> m_ended{false};
};

// What a client needs to resume a session. The HTTP layer keeps one per host
// and hands it back for the next connection.
//
// A resumption proves no more than the full handshake that made the session,
// and no less is asked of it: the server must resume it under the version,
// suite and extended_master_secret state it was made with (RFC 5246
// 7.4.1.3, RFC 7627 5.3), and the remembered chain goes through the pin set
// and, with verification on, the chain and host checks of the connection
// being made, as a received one would.
class TlsSessionInfo : public ZavoraObject {
public:
    TlsSessionInfo();
    // Wipes both buffers and releases the server's certificates and the
    // mark.
    ~TlsSessionInfo() override;
    TlsSessionInfo(const TlsSessionInfo&) = delete;
    TlsSessionInfo& operator=(const TlsSessionInfo&) = delete;

    // The server's Certificate message (one reference), or null.
    TlsHandshakeMessage* serverCerts = nullptr;
    DataBuffer sessionId;
    DataBuffer masterSecret;
    // The minor version, the cipher suite (high byte first) and the
    // extended_master_secret state the session was made with.
    int32_t minorVersion = 0;
    uint8_t cipherSuite[2] = {0, 0};
    bool extendedMasterSecret = false;
    // The key exchange of the full handshake (1 RSA, 2 DHE, 3 ECDHE): the
    // use a resumption's key-usage check asks of the remembered leaf.
    uint32_t keyExchangeKind = 0;
    // The session's mark (one reference), or null for a session no engine
    // made.
    RefPin<TlsSessionMark> mark;

    // A fatal alert ended a connection of the session: it is not to be
    // resumed (RFC 5246 7.2.2).
    bool endedByFatalAlert() const { return mark.get() != nullptr && mark->ended(); }
};

// ============================================================================
// Key shares
// ============================================================================

class _zvEccKey;

// The uncompressed point (04, X, Y, each the curve's size) of an EC key,
// appended to out.
bool tlsEcPointBytes(const _zvEccKey& key, DataBuffer& out);
// A public key on the named curve from an uncompressed point; false for
// another length or form (the point itself is checked when used).
bool tlsEcPublicKeyFromPoint(const char* curveName, const uint8_t* point, uint32_t len,
                             _zvEccKey& key, LogBase& log);
// A public key from an EC SubjectPublicKeyInfo on secp256r1, secp384r1 or
// secp521r1.
bool tlsEcPublicKeyFromSpki(const DataBuffer& spki, _zvEccKey& key, LogBase& log);
// A DSA public key from a DSA SubjectPublicKeyInfo; false (the key cleared)
// for any other key.
bool tlsDsaPublicKeyFromSpki(const DataBuffer& spki, dsa_key& key, LogBase& log);

}  // namespace zavora
