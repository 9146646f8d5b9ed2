// Record protection: one direction's keys and the sealing and opening of
// single records (RFC 5246 6.2.3, RFC 8446 5.2, RFC 6101 5.2.3).

#include <cstring>
#include <new>

#include "core/base/ByteOrder.h"
#include "core/base/ConstantTime.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "crypto/cipher/zvCrypt.h"
#include "crypto/hash/Hmac.h"
#include "crypto/random/RandomSource.h"
#include "net/tls/TlsInternal.h"

namespace zavora {

namespace {

// Zero bytes hashed to spend a chosen number of compression blocks.
constexpr uint8_t kZeros[1024] = {};

// The MAC length a received record carries, by MAC hash id.
uint32_t receivedMacLen(uint32_t macHashId) {
    // Ids that are not listed get 16, and so would 0, which stands for a suite without a MAC hash.
    // Callers therefore test for 0 before they ask.
    switch (macHashId) {
        case 1:
            return 20;
        case 7:
            return 32;
        case 2:
            return 48;
        default:
            return 16;
    }
}

// These modes authenticate with their own tag, so no separate MAC is computed for them, whatever
// hash id the suite carries.
bool isAeadMode(uint32_t mode) { return mode == tls::kModeGcm || mode == tls::kModeChaChaPoly; }

// A macLen2 of 0 in the log means that no MAC was computed at all, because the record was too
// short, the hash is not handled or the hashing failed. Equal lengths mean that the bytes
// differed.
void logMacMismatch(uint32_t macLen, uint32_t computedLen, LogBase& log) {
    log.logError("Invalid MAC");
    log.logDataUint32("macLen", macLen);
    log.logDataUint32("macLen2", computedLen);
    log.logDataUint32("dbMacSize", macLen);
}

// The record's own 13-byte MAC and AEAD header: seq, type, version, length.
void pseudoHeader(const uint8_t seq[8], uint8_t type, uint8_t major, uint8_t minor, uint32_t len,
                  uint8_t out[13]) {
    // The length is that of the plaintext, not of the fragment on the wire, and is cut to 16 bits.
    // For sequence number 1, type 23, version 3.3 and 5 bytes of data the 13 bytes are 00 00 00 00
    // 00 00 00 01 17 03 03 00 05.
    std::memcpy(out, seq, 8);
    out[8] = type;
    out[9] = major;
    out[10] = minor;
    storeBe16(out + 11, static_cast<uint16_t>(len));
}

}  // namespace

TlsSecurityParams::TlsSecurityParams() {
    // The record buffer is reserved by the first record sealed (see
    // sealRecord): most parameter objects never write one.
    (void)m_headerBuf.ensureCapacity(64);
    m_macSecret.m_secure = true;
    m_fixedIv.m_secure = true;
    m_nonce.m_secure = true;
}

// Wipes the keys, then gives back the one reference that setSuccessor took on the next object.
// Further objects in the chain are not touched directly.
TlsSecurityParams::~TlsSecurityParams() {
    clearKeys();
    setSuccessor(nullptr);
    m_validityMark = 0;
}

// Holds a counted reference on the successor; null unlinks it. The new object is counted before
// the old one is released, so that setting the same successor again cannot drop its last reference
// in between. The chain must not lead back to this object, since latestSuccessor walks it until it
// meets null.
void TlsSecurityParams::setSuccessor(TlsSecurityParams* next) {
    if (next != nullptr) {
        next->incRefCount();
    }
    if (m_successor != nullptr) {
        m_successor->decRefCount();
    }
    m_successor = next;
}

// Returns this object itself when it has no successor. The pointer is borrowed: no reference is
// added, so it is good only while the chain holds the object, unless the caller takes its own.
TlsSecurityParams* TlsSecurityParams::latestSuccessor() {
    TlsSecurityParams* p = this;
    while (p->m_successor != nullptr) {
        p = p->m_successor;
    }
    return p;
}

// Takes one reference on behalf of the caller, who must release it. Null when memory runs out.
TlsSecurityParams* TlsSecurityParams::createNew() {
    TlsSecurityParams* p = new (std::nothrow) TlsSecurityParams();
    if (p != nullptr) {
        p->incRefCount();
    }
    return p;
}

// Returns the object to the unprotected state and can be called repeatedly, as the cipher pointer
// is nulled once deleted. The suite in m_suite and the sequence number are left as they are, so
// code that starts a new key period has to see to the number itself.
void TlsSecurityParams::clearKeys() {
    if (m_crypt != nullptr) {
        ZavoraObject::deleteObject(m_crypt);
        m_crypt = nullptr;
    }
    m_macSecret.secureClear();
    m_fixedIv.secureClear();
    m_nonce.secureClear();
    m_symSettings.secretKey.secureClear();
    m_symSettings.iv.secureClear();
    m_symSettings.ivLength = 0;
    m_cipherActive = false;
    m_epoch = kTlsEpochPlain;
}

// Big-endian, as the MAC input and the nonces need it: the number 258 gives six zero bytes, then 1
// and 2.
void TlsSecurityParams::seqBytes(uint8_t out[8]) const { storeBe64(out, m_seqNum); }

// Replaces the keys of this direction. The old keys go first, so a failure leaves the object
// without keys instead of with the former ones. The key and MAC lengths must be exactly those of
// the suite, and a pointer may be null only where its length is 0.
bool TlsSecurityParams::installKeys(const TlsCipherSuiteInfo& suite, bool encrypt,
                                    const uint8_t* key, uint32_t keyLen, const uint8_t* iv,
                                    uint32_t ivLen, const uint8_t* macSecret, uint32_t macLen,
                                    LogBase& log) {
    clearKeys();
    // The IV length is checked per record: TLS 1.3 takes a 12-byte IV for
    // every suite.
    if (keyLen != suite.keyLen || macLen != suite.macLen || (keyLen != 0 && key == nullptr) ||
        (ivLen != 0 && iv == nullptr) || (macLen != 0 && macSecret == nullptr)) {
        log.logError("Key material does not match the cipher suite.");
        log.logDataUint32("keyLen", keyLen);
        log.logDataUint32("ivLen", ivLen);
        log.logDataUint32("macLen", macLen);
        return false;
    }
    m_crypt = _zvCrypt::createNewCrypt(static_cast<CipherAlgorithmId>(suite.bulkCipher));
    if (m_crypt == nullptr) {
        log.logError("The cipher suite's bulk cipher is not available.");
        log.logDataUint32("bulkCipher", suite.bulkCipher);
        return false;
    }
    m_symSettings.cipherMode = static_cast<CipherModeId>(suite.cipherMode);
    // The length is given in bits: a key of 16 bytes is passed as 128.
    m_symSettings.setKeyLength(static_cast<int32_t>(8 * keyLen),
                               static_cast<CipherAlgorithmId>(suite.bulkCipher));
    // One of these may succeed before another fails, so the failure path wipes whatever has been
    // copied.
    if (!m_symSettings.secretKey.appendExact(key, keyLen) ||
        !m_macSecret.appendExact(macSecret, macLen) || !m_fixedIv.appendExact(iv, ivLen)) {
        clearKeys();
        return false;
    }
    if (ivLen != 0) {
        m_symSettings.setIvBytes(iv, ivLen);
    }
    m_suite = suite;
    // The IV becomes the first chaining value, so it has to be in the settings before this call
    // and in the context before the cipher is initialized. A cipher with a block size of 1 has no
    // chain to load.
    if (m_crypt->blockSize > 1) {
        m_cryptContext.loadInitialIv(m_crypt->blockSize, m_symSettings);
    }
    if (!m_crypt->initCrypt(encrypt, m_symSettings, &m_cryptContext, log)) {
        log.logError("Failed to initialize the record cipher.");
        clearKeys();
        return false;
    }
    // Set only now that every step has succeeded. The other methods take this flag as the sign
    // that the cipher can be used.
    m_cipherActive = true;
    // Overwrites whatever epoch was there. For keys that a Finished has yet to confirm, the
    // handshake epoch must be set after this call; set before, it would be lost.
    m_epoch = kTlsEpochApplication;
    return true;
}

// ==== MAC ====

bool TlsSecurityParams::computeRecordMac(uint8_t type, uint8_t major, uint8_t minor,
                                         const uint8_t* data, uint32_t len, uint8_t* out,
                                         uint32_t& macLen) {
    // Starts at 0 and stays 0 when the hash id is not handled, although the method then returns
    // true. Success alone does not prove that a MAC was written: the openers also compare this
    // length with the expected one. The buffer at out must have room for the longest hash.
    macLen = 0;
    uint8_t seq[8];
    seqBytes(seq);
    const HashAlgorithmId id = static_cast<HashAlgorithmId>(m_suite.macHashId);
    if (major == 3 && minor == tls::kSsl30) {
        // SSL 3.0: hash(secret, pad2, hash(secret, pad1, seq, type, length, data)).
        uint32_t padLen = 0;
        // The pad length depends on the hash: 40 bytes bring a 20-byte secret and the pad to 60,
        // 48 bytes bring a 16-byte secret to 64. Both pads are filled to 48 and used up to padLen.
        if (id == 1) {
            padLen = 40;
        } else if (id == 5) {
            padLen = 48;
        } else {
            return true;
        }
        uint8_t pad1[48];
        uint8_t pad2[48];
        std::memset(pad1, 0x36, sizeof pad1);
        std::memset(pad2, 0x5c, sizeof pad2);
        // Eleven bytes: sequence number, type and length. SSL 3.0 does not cover the version,
        // which is why the 13-byte header of the later versions cannot be used here.
        uint8_t mid[11];
        std::memcpy(mid, seq, 8);
        mid[8] = type;
        storeBe16(mid + 9, static_cast<uint16_t>(len));
        uint8_t inner[kMaxHashLen];
        const uint8_t* p1[4] = {m_macSecret.getData(), pad1, mid, data};
        const uint32_t l1[4] = {m_macSecret.getSize(), padLen, sizeof mid, len};
        if (!hashdetail::hashPiecesChecked(p1, l1, 4, id, inner)) {
            return false;
        }
        const uint32_t innerLen = hashLength(id);
        const uint8_t* p2[3] = {m_macSecret.getData(), pad2, inner};
        const uint32_t l2[3] = {m_macSecret.getSize(), padLen, innerLen};
        const bool ok = hashdetail::hashPiecesChecked(p2, l2, 3, id, out);
        // The inner hash is derived from the MAC secret, so it is wiped whether or not the outer
        // hash succeeded.
        os::secureZero(inner, sizeof inner);
        if (ok) {
            macLen = innerLen;
        }
        return ok;
    }
    if (id != 1 && id != 7 && id != 2 && id != 5) {
        return true;
    }
    uint8_t header[13];
    pseudoHeader(seq, type, major, minor, len, header);
    // The first piece is empty, so the MAC covers the header and then the data.
    const uint8_t* pieces[3] = {nullptr, header, data};
    uint32_t lengths[3] = {0, sizeof header, len};
    if (!Hmac::hmacPiecesRaw(pieces, lengths, 3, m_macSecret.getData(), m_macSecret.getSize(), id,
                             out)) {
        return false;
    }
    macLen = hashLength(id);
    return true;
}

// ==== Sealing ====

bool TlsSecurityParams::buildNonce(bool gcm12, const uint8_t* explicitPart, LogBase& log) {
    // Builds the 12-byte nonce in m_nonce, where aeadCrypt picks it up, so it has to run before
    // each call of that method. With gcm12 the caller must have made sure that the fixed IV holds
    // 4 bytes; that length is not checked here.
    m_nonce.clear();
    uint8_t* n = m_nonce.getAppendPtr(tls::kAeadNonceLen);
    if (n == nullptr) {
        return false;
    }
    if (gcm12) {
        std::memcpy(n, m_fixedIv.getData(), 4);
        std::memcpy(n + 4, explicitPart, 8);
    } else {
        if (m_fixedIv.getSize() != tls::kAeadNonceLen) {
            log.logError("m_fixedIv should be 12 bytes");
            return false;
        }
        uint8_t seq[8];
        seqBytes(seq);
        std::memcpy(n, m_fixedIv.getData(), tls::kAeadNonceLen);
        // The 8-byte number is lined up with the end of the IV, so the first 4 bytes stay as they
        // are. For record 0 the nonce is the IV itself; for record 1 only the last byte changes.
        for (uint32_t i = 0; i < 8; ++i) {
            n[4 + i] ^= seq[i];
        }
    }
    m_nonce.addToSize(tls::kAeadNonceLen);
    return true;
}

// Appends the protected fragment to out, behind whatever is there, and reports its length in
// fragLen. There are three ways through: plain copy, AEAD, and MAC-then-encrypt. The sequence
// number is read but not advanced; the next record needs a new one, since an AEAD nonce must not
// repeat under the same key.
bool TlsSecurityParams::encryptFragment(uint8_t type, uint8_t major, uint8_t minor,
                                        const uint8_t* data, uint32_t len, DataBuffer& out,
                                        uint32_t& fragLen, LogBase& log) {
    LogContextExitor ctx(log, "encryptFragment", log.m_verboseLogging);
    fragLen = 0;
    // Refused even when len is 0, so an empty fragment still needs a pointer that is not null.
    if (data == nullptr) {
        log.logError("Nothing to TLS encrypt.");
        return false;
    }
    // Remembered so that a failure of the cipher can cut off what was appended, and so that the
    // fragment length can be taken as a difference.
    const uint32_t start = out.getSize();
    const uint32_t mode = m_suite.cipherMode;
    const bool aead = isAeadMode(mode);
    const bool tls13 = major == 3 && minor == tls::kTls13;
    const bool hasMac = m_suite.macHashId != 0 && !aead;
    if (!m_cipherActive && !hasMac) {
        if (!out.append(data, len)) {
            return false;
        }
        fragLen = len;
        return true;
    }
    if (m_cipherActive && m_crypt == nullptr) {
        return false;
    }
    uint8_t seq[8];
    seqBytes(seq);

    if (m_cipherActive && aead) {
        const bool gcm = mode == tls::kModeGcm;
        if (gcm) {
            // The suite describes the TLS 1.2 split, 8 explicit and 4 fixed bytes. It is checked
            // for TLS 1.3 as well, although there all 12 bytes come from the fixed IV, as the next
            // check demands.
            if (m_suite.recordIvLen + m_suite.fixedIvLen != tls::kAeadNonceLen) {
                log.logError("Nonce length not correct for GCM mode.");
                return false;
            }
            const uint32_t want = tls13 ? 12 : 4;
            if (m_fixedIv.getSize() != want) {
                log.logError(tls13 ? "WriteIV is not the correct length for TLS 1.3 GCM mode."
                                   : "WriteIV is not the correct length for GCM mode.");
                log.logDataUint32("fixedIV_len", m_fixedIv.getSize());
                return false;
            }
        }
        // In TLS 1.2 GCM the sequence number doubles as the explicit part of the nonce, which
        // makes it different for each record as long as the number is.
        if (!buildNonce(gcm && !tls13, seq, log)) {
            return false;
        }
        uint8_t aad[13];
        uint32_t aadLen = 13;
        const uint8_t* plain = data;
        uint32_t plainLen = len;
        if (tls13) {
            // The inner plaintext: the data, then the real content type.
            m_fragmentWork.clear();
            if (!m_fragmentWork.ensureCapacity(len + 1) || !m_fragmentWork.append(data, len) ||
                !m_fragmentWork.appendByte(type)) {
                return false;
            }
            plain = m_fragmentWork.getData();
            plainLen = m_fragmentWork.getSize();
            aad[0] = tls::kApplicationData;
            aad[1] = 3;
            aad[2] = 3;
            // The length authenticated is that of the finished fragment, so it must be worked out
            // before encryption: 100 bytes of data plus the type byte plus a 16-byte tag give 117.
            // It has to equal the length that sealRecord later writes into the header, or the peer
            // cannot verify the record.
            storeBe16(aad + 3, static_cast<uint16_t>(plainLen + tls::kAeadTagLen));
            aadLen = 5;
        } else {
            pseudoHeader(seq, type, major, minor, len, aad);
            // The explicit nonce goes out in the clear ahead of the ciphertext and counts as part
            // of the fragment: 100 bytes of data become 8 + 100 + 16 = 124. ChaCha20-Poly1305
            // sends none, as both sides derive the nonce.
            if (gcm && !out.append(seq, 8)) {
                return false;
            }
        }
        if (!aeadCrypt(true, aad, aadLen, plain, plainLen, nullptr, out, log)) {
            out.setSize(start);
            return false;
        }
        fragLen = out.getSize() - start;
        return true;
    }

    // MAC-then-encrypt: [explicit IV] data MAC [padding].
    const bool cbc = m_cipherActive && mode != tls::kModeStream && m_crypt->blockSize > 1;
    // Only TLS 1.1 and 1.2 carry an IV in each record. SSL 3.0 and TLS 1.0 records leave the
    // chaining value alone, so their records must be sealed in the order in which they are sent.
    const bool explicitIv = cbc && major == 3 && (minor == tls::kTls11 || minor == tls::kTls12) &&
                            m_suite.recordIvLen > 0;
    DataBuffer& w = m_fragmentWork;
    w.clear();
    // Explicit IV, data, MAC (written through a pointer with room for the
    // longest) and at most a block of padding.
    if (!w.ensureCapacity(m_suite.recordIvLen + len + kMaxHashLen + 1 + 16)) {
        return false;
    }
    // The IV has to come first in the buffer, because it is encrypted along with the rest. It is
    // not covered by the MAC, which is computed from data and not from the buffer.
    if (explicitIv && !genRandomBytes(m_suite.recordIvLen, w)) {
        log.logError("Failed to generate random bytes.");
        return false;
    }
    if (!w.append(data, len)) {
        return false;
    }
    if (hasMac) {
        // The MAC is written into reserved space, and the size then grows by its real length only.
        // The capacity ensured above leaves room for the longest hash.
        uint8_t* mac = w.getAppendPtr(kMaxHashLen);
        uint32_t macLen = 0;
        if (mac == nullptr || !computeRecordMac(type, major, minor, data, len, mac, macLen)) {
            return false;
        }
        w.addToSize(macLen);
    }
    if (!m_cipherActive) {
        if (!out.appendDb(w)) {
            return false;
        }
        fragLen = w.getSize();
        return true;
    }
    if (cbc) {
        // L + 1 bytes of value L so that the whole is a multiple of the block.
        const uint32_t b = m_suite.recordIvLen != 0 ? m_suite.recordIvLen : m_crypt->blockSize;
        // With 16 bytes of IV, 5 of data and 20 of MAC the buffer holds 41; 42 % 16 is 10, so pad
        // is 6 and seven bytes of value 6 bring it to 48. With 47 bytes the formula gives 16,
        // which is turned into 0: the length byte alone fills the block.
        uint32_t pad = b - ((w.getSize() + 1) % b);
        if (pad == b) {
            pad = 0;
        }
        if (!w.appendByteN(static_cast<uint8_t>(pad), pad + 1)) {
            return false;
        }
        if (explicitIv) {
            // Each record starts its own chain; the random first block is
            // the IV the receiver sees.
            std::memset(m_cryptContext.chainBlock, 0, sizeof m_cryptContext.chainBlock);
        }
    }
    if (!m_crypt->encryptSegment(&m_cryptContext, m_symSettings, w.getData(), w.getSize(), out,
                                 cipherLog(log))) {
        log.logError(explicitIv ? "Failed to encrypt TLS fragment"
                                : "Failed to encrypt TLS fragment.");
        out.setSize(start);
        return false;
    }
    fragLen = out.getSize() - start;
    return true;
}

// Leaves the complete record in m_outRecord, which holds it until the next call clears it. The
// buffer counts only when this returns true, since a failure can leave a header with length 0 in
// it. Any pointer taken from it earlier may be stale after the next call.
bool TlsSecurityParams::sealRecord(uint8_t type, uint8_t major, uint8_t minor, const uint8_t* data,
                                   uint32_t len, LogBase& log) {
    m_outRecord.clear();
    // Room for the header, this fragment and its protection, as much as a
    // full record reserves beyond its fragment. The block grows at least
    // twofold (up to a full record's room) and is kept for later records.
    const uint32_t room = len + (tls::kOutRecordReserve - tls::kMaxFragment);
    if (m_outRecord.getCapacity() < room) {
        const uint32_t doubled = 2 * m_outRecord.getCapacity();
        const uint32_t step = doubled < tls::kOutRecordReserve ? doubled : tls::kOutRecordReserve;
        // Takes the larger of the two sizes: with a capacity of 1000 and a need of 1200 it asks
        // for 2000, provided that a full record's room is not less than that. On the first record
        // the capacity to double may be small, and the need decides.
        if (!m_outRecord.ensureCapacity(room > step ? room : step)) {
            return false;
        }
    }
    // The length is not known until the fragment has been encrypted, so it goes out as 0 here and
    // is filled in at the end.
    uint8_t header[tls::kRecordHeaderLen] = {type, major, minor, 0, 0};
    if (major == 3 && minor == tls::kTls13) {
        // TLS 1.3 records carry 3.3; a protected one also hides its type.
        header[2] = tls::kTls12;
        if (m_cipherActive) {
            header[0] = tls::kApplicationData;
        }
    }
    if (!m_outRecord.append(header, sizeof header)) {
        return false;
    }
    uint32_t fragLen = 0;
    // Gets the real version and type, not those in the header: minor selects the TLS 1.3 layout,
    // and the type is hidden inside the ciphertext.
    if (!encryptFragment(type, major, minor, data, len, m_outRecord, fragLen, log)) {
        return false;
    }
    // The data pointer is fetched only now, because appending the fragment may have moved the
    // buffer.
    storeBe16(m_outRecord.getData() + 3, static_cast<uint16_t>(fragLen));
    return true;
}

// ==== Opening ====

bool TlsSecurityParams::aeadCrypt(bool seal, const uint8_t* aad, uint32_t aadLen,
                                  const uint8_t* data, uint32_t len, const uint8_t* tag,
                                  DataBuffer& out, LogBase& log) {
    // The messages of each stage, sealing then opening.
    struct Texts {
        const char* setup;
        const char* process;
        const char* finalize;
    };
    static constexpr Texts kGcm[2] = {
        {"TLS gcm_encrypt_setup failed.", "Failed to encrypt TLS fragment.",
         "TLS gcm_encrypt_finalize failed."},
        {"GCM decrypt setup failed.", "Failed to decrypt SSL/TLS record.",
         "GCM decrypt finalize failed."}};
    static constexpr Texts kChaCha[2] = {
        {"TLS aead_encrypt_setup failed.", "Failed to encrypt TLS fragment.",
         "TLS aead_encrypt_finalize failed."},
        {"AEAD decrypt setup failed.", "Failed to decrypt SSL/TLS record.",
         "AEAD decrypt finalize failed."}};
    const bool gcm = m_suite.cipherMode == tls::kModeGcm;
    // The table has the sealing texts at 0 and the opening texts at 1. They serve the log only and
    // do not affect the result.
    const Texts& t = (gcm ? kGcm : kChaCha)[seal ? 0 : 1];
    LogBase& clog = cipherLog(log);
    _zvSymSettings& s = m_symSettings;
    _zvCryptContext* ctx = &m_cryptContext;
    // The nonce, additional data and tag of the previous record are replaced before the setup
    // calls read them. buildNonce must have filled m_nonce for this record.
    s.setIvBytes(m_nonce.getData(), tls::kAeadNonceLen);
    s.additionalData.clear();
    s.authTag.clear();
    if (!s.additionalData.appendExact(aad, aadLen) ||
        (!seal && !s.authTag.appendExact(tag, tls::kAeadTagLen))) {
        return false;
    }
    bool ok = false;
    if (gcm) {
        ok = seal ? m_crypt->gcm_encrypt_setup(ctx, s, clog)
                  : m_crypt->gcm_decrypt_setup(ctx, s, clog);
    } else {
        // This cipher is initialized again for every record, so that it starts from the new nonce.
        ok = m_crypt->initCrypt(seal, s, ctx, clog) &&
             (seal ? m_crypt->aead_encrypt_setup(ctx, s, clog)
                   : m_crypt->aead_decrypt_setup(ctx, s, clog));
    }
    if (!ok) {
        log.logError(t.setup);
        return false;
    }
    if (gcm) {
        // When opening, plaintext reaches out here, before the tag has been checked by the
        // finalize step. A caller must throw away out if this method returns false, as openAead
        // does.
        ok = m_crypt->gcm_process(seal ? 1 : 0, ctx, data, len, out, clog);
    } else {
        ok = seal ? m_crypt->encryptSegment(ctx, s, data, len, out, clog)
                  : m_crypt->decryptSegment(ctx, s, data, len, out, clog);
    }
    if (!ok) {
        log.logError(t.process);
        return false;
    }
    if (gcm) {
        ok = seal ? m_crypt->gcm_encrypt_finalize(ctx, s, clog)
                  : m_crypt->gcm_decrypt_finalize(ctx, s, clog);
    } else {
        ok = seal ? m_crypt->aead_encrypt_finalize(ctx, s, clog)
                  : m_crypt->aead_decrypt_finalize(ctx, s, clog);
    }
    if (!ok) {
        log.logError(t.finalize);
        return false;
    }
    if (!seal) {
        return true;
    }
    if (s.authTag.getSize() != tls::kAeadTagLen) {
        log.logError(gcm ? "GCM auth tag is not 16 bytes." : "AEAD auth tag is not 16 bytes.");
        return false;
    }
    // The tag follows the ciphertext directly, where openAead looks for it: in the last 16 bytes
    // of the fragment.
    return out.appendDb(s.authTag);
}

// Replaces the fragment with its plaintext once the tag has been verified. Explicit nonce and tag
// are gone from the result, and for TLS 1.3 so are the padding and type byte, with the record's
// type and version set to the inner ones.
bool TlsSecurityParams::openAead(TlsRawRecord& rec, bool tls13, uint8_t& alert, LogBase& log) {
    const bool gcm = m_suite.cipherMode == tls::kModeGcm;
    const uint32_t n = rec.fragment.getSize();
    const uint8_t* p = rec.fragment.getData();
    uint32_t explicitLen = 0;
    if (gcm) {
        // The tag alone takes 16 bytes, and TLS 1.2 puts 8 bytes of explicit nonce in front. These
        // minimums keep the subtraction for textLen from wrapping below 0.
        const uint32_t minLen = tls13 ? 16 : 24;
        if (n < minLen) {
            log.logError("GCM fragment not large enough.");
            log.logDataUint32("tlsMsgLen", n);
            alert = tls::kBadRecordMac;
            return false;
        }
        if (tls13 && m_fixedIv.getSize() != tls::kAeadNonceLen) {
            log.logError("m_fixedIv for TLS 1.3 GCM should be 12 bytes");
            return false;
        }
        if (!tls13 && m_fixedIv.getSize() != 4) {
            log.logError("GCM fixed IV not equal to 4.");
            alert = tls::kBadRecordMac;
            return false;
        }
        explicitLen = tls13 ? 0 : 8;
    } else {
        if (n < tls::kAeadTagLen) {
            log.logError("AEAD fragment not large enough.");
            alert = tls::kBadRecordMac;
            return false;
        }
        if (m_fixedIv.getSize() != tls::kAeadNonceLen) {
            log.logError("m_fixedIv should be 12 bytes");
            return false;
        }
    }
    // For TLS 1.2 GCM the first 8 bytes of the fragment are used as the sender chose them. In the
    // other cases p is ignored and the nonce comes from our own count, so a lost or repeated
    // record fails the tag check.
    if (!buildNonce(gcm && !tls13, p, log)) {
        return false;
    }
    const uint32_t textLen = n - explicitLen - tls::kAeadTagLen;
    uint8_t aad[13];
    uint32_t aadLen = 13;
    if (tls13) {
        // The record header as it came: type, version, fragment length.
        aad[0] = static_cast<uint8_t>(rec.contentType);
        aad[1] = static_cast<uint8_t>(rec.majorVersion);
        aad[2] = static_cast<uint8_t>(rec.minorVersion);
        storeBe16(aad + 3, static_cast<uint16_t>(n));
        aadLen = 5;
    } else {
        uint8_t seq[8];
        seqBytes(seq);
        // The explicit nonce names only the sender's choice; it is our own sequence number in the
        // header that ties the record to its place in the stream.
        pseudoHeader(seq, static_cast<uint8_t>(rec.contentType),
                     static_cast<uint8_t>(rec.majorVersion), static_cast<uint8_t>(rec.minorVersion),
                     textLen, aad);
    }
    const uint8_t* tag = p + n - tls::kAeadTagLen;
    if (gcm && log.m_debugLogging) {
        log.logDataHex("aesGcmAad", aad, aadLen);
        log.logDataHexDb("aesGcmNonce", m_nonce);
        log.logDataHex("expected_aesGcmAuthTag", tag, tls::kAeadTagLen);
    }
    DataBuffer& plain = m_fragmentWork;
    plain.clear();
    // Any failure in here is answered as a bad MAC, whichever stage it came from, and the
    // unverified plaintext is dropped.
    if (!aeadCrypt(false, aad, aadLen, p + explicitLen, textLen, tag, plain, log)) {
        plain.clear();
        alert = tls::kBadRecordMac;
        return false;
    }
    rec.fragment.exchangeData(plain);
    plain.clear();
    rec.decrypted = true;
    if (tls13) {
        // RFC 8446 5.4: the content type is the last non-zero byte of the
        // authenticated plaintext; zeros after it are padding.
        uint32_t end = rec.fragment.getSize();
        // Fetched anew: after the exchange p and tag point into the block that m_fragmentWork now
        // holds.
        const uint8_t* q = rec.fragment.getData();
        // For the plaintext 68 69 16 00 00 the loop stops with end at 3: the type is 0x16, a
        // handshake, and the size becomes 2. A fragment that held only a tag has empty plaintext,
        // so end is 0, inner is 0 and the record is refused below.
        while (end > 0 && q[end - 1] == 0) {
            --end;
        }
        const uint8_t inner = end > 0 ? q[end - 1] : 0;
        // A protected ChangeCipherSpec passes this range check. It is the record table that
        // refuses it: tlsRecordEpochs takes that type only in the clear during the TLS 1.3
        // handshake, and the established state has no row for it.
        if (inner < tls::kChangeCipherSpec || inner > tls::kApplicationData) {
            // The record is authentic: a plaintext of zeros alone (no
            // content type, RFC 8446 5.4) or of a type that does not exist
            // is an unexpected record (RFC 8446 5), not a bad MAC.
            log.logError(gcm ? "Invalid TLS 1.3 actual content type.."
                             : "Invalid TLS 1.3 actual content type.");
            log.logDataLong("actualContentType", inner);
            alert = tls::kUnexpectedMessage;
            return false;
        }
        rec.fragment.setSize(end - 1);
        rec.contentType = inner;
        rec.majorVersion = 3;
        rec.minorVersion = tls::kTls13;
    }
    return true;
}

// Nothing has been authenticated when this returns true; the caller still has to check the MAC
// before it uses the fragment. Pointers into the fragment taken earlier are stale afterwards.
bool TlsSecurityParams::decryptInPlace(TlsRawRecord& rec, uint8_t& alert, LogBase& log) {
    DataBuffer& plain = m_fragmentWork;
    plain.clear();
    if (!m_crypt->decryptSegment(&m_cryptContext, m_symSettings, rec.fragment.getData(),
                                 rec.fragment.getSize(), plain, cipherLog(log))) {
        log.logError("Failed to decrypt SSL/TLS record.");
        alert = tls::kBadRecordMac;
        return false;
    }
    // The plaintext's block and the fragment's trade places: no copy.
    rec.fragment.exchangeData(plain);
    plain.clear();
    rec.decrypted = true;
    return true;
}

// Also serves a suite that has a MAC but no active cipher; the decryption is then skipped and the
// MAC is checked on the bytes as they came.
bool TlsSecurityParams::openStream(TlsRawRecord& rec, uint8_t& alert, LogBase& log) {
    if (m_cipherActive && !decryptInPlace(rec, alert, log)) {
        return false;
    }
    if (m_suite.macHashId == 0) {
        return true;
    }
    const uint32_t macLen = receivedMacLen(m_suite.macHashId);
    const uint32_t n = rec.fragment.getSize();
    if (n < macLen) {
        log.logError("SSL/TLS record shorter than MAC length!");
        alert = tls::kBadRecordMac;
        return false;
    }
    const uint8_t major = static_cast<uint8_t>(rec.majorVersion);
    const uint8_t minor = static_cast<uint8_t>(rec.minorVersion);
    const uint32_t dataEnd = n - macLen;
    uint32_t skip = 0;
    if (major == 3 && (minor == tls::kTls11 || minor == tls::kTls12)) {
        skip = m_suite.recordIvLen;
    }
    uint8_t mac[kMaxHashLen];
    uint32_t computedLen = 0;
    bool good = false;
    // Tested before the subtraction in the call below, which would otherwise wrap. The record then
    // falls through to the common mismatch path with a computed length of 0.
    if (dataEnd < skip) {
        log.logError("Message not long enough for the MAC.");
        log.logDataUint32("tlsMsgSize", n);
        log.logDataUint32("cipherSuiteRecordIvLen", m_suite.recordIvLen);
    } else if (computeRecordMac(static_cast<uint8_t>(rec.contentType), major, minor,
                                rec.fragment.getData() + skip, dataEnd - skip, mac, computedLen) &&
               computedLen == macLen) {
        good = ctEqual(mac, rec.fragment.getData() + dataEnd, macLen);
    }
    if (!good) {
        logMacMismatch(macLen, computedLen, log);
        alert = tls::kBadRecordMac;
        return false;
    }
    // Only the MAC is cut off. Where skip is not 0, the explicit IV bytes are still at the front
    // of the fragment.
    rec.fragment.setSize(dataEnd);
    return true;
}

// Decrypts, then checks padding and MAC together. Whatever is wrong with them, the alert is the
// same and comes only after all the work is done, so that the peer cannot learn from the answer
// which of the two failed.
bool TlsSecurityParams::openCbc(TlsRawRecord& rec, uint8_t& alert, LogBase& log) {
    const uint32_t bs = m_crypt->blockSize;
    const uint32_t n = rec.fragment.getSize();
    // Block mode yields whole blocks and at least one. The division is defined because openRecord
    // comes here only with a block size above 1.
    if (n == 0 || n % bs != 0) {
        log.logError("Failed to decrypt SSL/TLS record.");
        alert = tls::kBadRecordMac;
        return false;
    }
    if (!decryptInPlace(rec, alert, log)) {
        return false;
    }

    const uint8_t major = static_cast<uint8_t>(rec.majorVersion);
    const uint8_t minor = static_cast<uint8_t>(rec.minorVersion);
    const uint8_t type = static_cast<uint8_t>(rec.contentType);
    const bool ssl3 = major == 3 && minor == tls::kSsl30;
    const HashAlgorithmId id = static_cast<HashAlgorithmId>(m_suite.macHashId);
    const uint32_t macLen = id != 0 ? receivedMacLen(m_suite.macHashId) : 0;
    uint32_t skip = 0;
    if (major == 3 && (minor == tls::kTls11 || minor == tls::kTls12)) {
        skip = m_suite.recordIvLen;
    }
    // Lengths known to anyone who sees the record: checked openly.
    if (n < macLen + 1) {
        log.logError("SSL/TLS record shorter than MAC length!");
        alert = tls::kBadRecordMac;
        return false;
    }
    // The smallest record holds the explicit IV, a MAC and one padding length byte. This also
    // ensures that maxPad below cannot wrap.
    if (n < skip + macLen + 1) {
        log.logError("Message not long enough for the MAC.");
        log.logDataUint32("tlsMsgSize", n);
        log.logDataUint32("cipherSuiteRecordIvLen", m_suite.recordIvLen);
        log.logError("Invalid MAC");
        alert = tls::kBadRecordMac;
        return false;
    }

    // From here on the time taken must not depend on the padding (RFC 5246
    // 6.2.3.2): the padding is checked with masks over every byte it could
    // cover, a bad padding is taken as none, and the MAC is always computed,
    // over the data the padding leaves and then over as many blocks more as
    // the longest data would have needed.
    const uint8_t* p = rec.fragment.getData();
    // With 64 bytes, a 16-byte IV and a 20-byte MAC, 27 bytes are left for data and padding. A
    // padding length of 6 then leaves 21 bytes of data: 16 + 21 + 20 + 6 + 1 = 64.
    const uint32_t maxPad = n - skip - macLen - 1;
    uint32_t padLen = p[n - 1];
    uint32_t padGood = ~ctMaskLess(maxPad, padLen);
    if (ssl3) {
        // RFC 6101 5.2.3.2: the padding bytes are arbitrary; only the length
        // is bounded by the block.
        padGood &= ctMaskLess(padLen, bs);
    } else {
        // The number of rounds depends on the record length alone, never on the padding length
        // that was found. 255 is the largest value the length byte can have.
        const uint32_t toCheck = n - 1 < 255 ? n - 1 : 255;
        for (uint32_t i = 1; i <= toCheck; ++i) {
            // All ones while i lies within the claimed padding, else 0. Bytes outside the padding
            // are read and compared as well, but the mask keeps their differences out of padGood.
            const uint32_t inPad = ~ctMaskLess(padLen, i);
            padGood &= ~(inPad & (0u - static_cast<uint32_t>(p[n - 1 - i] != padLen)));
        }
    }
    // A bad padding turns into length 0, so that dataLen becomes maxPad and the MAC still runs
    // over a valid range. padGood keeps the verdict until the end.
    padLen &= padGood;
    const uint32_t dataLen = maxPad - padLen;

    uint8_t computed[kMaxHashLen] = {};
    uint32_t computedLen = 0;
    const bool macRan =
        id != 0 && computeRecordMac(type, major, minor, p + skip, dataLen, computed, computedLen);
    if (id != 0) {
        // Compression blocks the MAC over maxPad bytes would have taken,
        // spent on a hash of zeros (always at least one block).
        const uint32_t blockLen = hashBlockLength(id);
        const uint32_t lenField = blockLen == 128 ? 16 : 8;
        const uint32_t prefix =
            ssl3 ? m_macSecret.getSize() + (id == 5 ? 48 : 40) + 11 : blockLen + 13;
        // Take 320 bytes, a 16-byte IV, a 20-byte MAC, a 64-byte hash block and a padding of 255.
        // maxPad is 283 and dataLen 28, so most is (77 + 283 + 8) / 64 = 5 and used is 113 / 64 =
        // 1. The difference of 4, plus the one always spent, gives 5 extra blocks.
        const uint32_t most = (prefix + maxPad + lenField) / blockLen;
        const uint32_t used = (prefix + dataLen + lenField) / blockLen;
        uint32_t extraBlocks = most - used + 1;
        // Keeps the read inside kZeros: 16 blocks of 64 bytes, or 8 blocks of 128.
        const uint32_t cap = (sizeof kZeros + lenField + 1) / blockLen;
        extraBlocks = extraBlocks < cap ? extraBlocks : cap;
        uint8_t sink[kMaxHashLen];
        // The hash adds one marker byte and its length field, so leaving those out of the input
        // makes it fill exactly extraBlocks blocks: for one block of 64, 55 bytes are hashed. The
        // digest itself is not used.
        hashBytesRaw(kZeros, extraBlocks * blockLen - 1 - lenField, id, sink);
    }

    // The received MAC sits at a position that depends on the padding: it is
    // gathered from a window covering every possible position, then rotated
    // into place, without an index or branch that depends on the position.
    uint8_t received[kMaxHashLen] = {};
    if (macLen != 0) {
        const uint32_t macEnd = skip + dataLen + macLen;
        const uint32_t macStart = skip + dataLen;
        // The padding with its length byte takes at most 256 bytes, so the MAC cannot start before
        // this point. The window depends on the record length only.
        const uint32_t windowStart = n > macLen + 256 ? n - macLen - 256 : 0;
        uint8_t rotated[kMaxHashLen] = {};
        uint32_t rotateBy = 0;
        uint32_t j = 0;
        for (uint32_t i = windowStart; i < n; ++i) {
            // Keeps the value that j has at the first MAC byte. In a 64-byte record with a 20-byte
            // MAC starting at 37, the window starts at 0 and j is then 37 % 20 = 17.
            rotateBy |= j & ctMaskEqual(i, macStart);
            const uint32_t inMac = ~ctMaskLess(i, macStart) & ctMaskLess(i, macEnd);
            // Every byte of the window is read and written back through the mask, so memory is
            // touched in the same pattern wherever the MAC lies. The MAC ends up complete but
            // rotated, since j wraps at macLen.
            rotated[j] |= static_cast<uint8_t>(p[i] & inMac);
            if (++j == macLen) {
                j = 0;
            }
        }
        for (uint32_t k = 0; k < macLen; ++k) {
            uint32_t src = rotateBy + k;
            // Wraps the index without a branch. With a rotation of 17 and a length of 20, k = 0
            // takes byte 17 and k = 3 takes 20 - 20 = 0. Below macLen the subtraction wraps
            // around, but that value is not selected.
            src = ctSelect(~ctMaskLess(src, macLen), src - macLen, src);
            uint8_t v = 0;
            // Reads all the bytes of rotated and keeps the one wanted, because indexing with src
            // directly would show the position through the memory access.
            for (uint32_t m = 0; m < macLen; ++m) {
                v |= static_cast<uint8_t>(rotated[m] & ctMaskEqual(m, src));
            }
            received[k] = v;
        }
    }
    // Joined with & so that the result of the comparison is not branched on here. The second half
    // refuses a MAC that failed to compute or came out at another length than expected.
    const bool macGood = ctEqual(computed, received, macLen) & (macRan && computedLen == macLen);

    // The verdicts are looked at only here, after the MAC has been computed and compared in either
    // case. Moving this test up would make a record with bad padding return sooner.
    if (padGood == 0) {
        log.logError("Invalid block cipher padding detected.");
        alert = tls::kBadRecordMac;
        return false;
    }
    if (!macGood) {
        logMacMismatch(macLen, computedLen, log);
        alert = tls::kBadRecordMac;
        return false;
    }
    // Drops padding and MAC but keeps the explicit IV block, so the data starts at skip. This
    // differs from openAead, whose result begins with the data.
    rec.fragment.setSize(skip + dataLen);
    return true;
}

// Picks the opener by the installed suite. Records must come in the order in which they were sent,
// because each opener works with the current sequence number, which is not advanced here. The
// fragment may be used only when this returns true.
bool TlsSecurityParams::openRecord(TlsRawRecord& rec, bool tls13, uint8_t& alert, LogBase& log) {
    // Cleared first because some failures do not set it, such as a missing cipher or a TLS 1.3 IV
    // of the wrong length. The caller must be ready for false with alert 0.
    alert = 0;
    const uint32_t mode = m_suite.cipherMode;
    if (!m_cipherActive) {
        // Without an active cipher there is no AEAD tag to check, and without a MAC hash nothing
        // else either: the record passes unchanged and its decrypted flag is not set.
        if (isAeadMode(mode) || m_suite.macHashId == 0) {
            return true;
        }
        return openStream(rec, alert, log);
    }
    if (m_crypt == nullptr) {
        return false;
    }
    if (isAeadMode(mode)) {
        return openAead(rec, tls13, alert, log);
    }
    // A block size of 1 or less goes this way whatever the mode says, as there is neither padding
    // to remove nor a chain of blocks.
    if (mode == tls::kModeStream || m_crypt->blockSize <= 1) {
        return openStream(rec, alert, log);
    }
    return openCbc(rec, alert, log);
}

}  // namespace zavora
