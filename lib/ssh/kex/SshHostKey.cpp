// The check that ends every key exchange: the server's signature of the
// exchange hash H with its host key (RFC 4253 section 6.6; ecdsa-sha2-nistp256
// of RFC 5656, rsa-sha2-256/512 of RFC 8332, ssh-ed25519 of RFC 8709), and
// the host key's fingerprint.

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "crypto/ec/Ed25519.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/DsaVerify.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/dsa_key.h"
#include "crypto/pk/rsa_key.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/SshSessionLog.h"
#include "ssh/kex/SshKexMethod.h"

namespace zavora {

namespace {

// The blobs of one check.
struct HostKeyCheck {
    // The members are references, so a HostKeyCheck must not outlive the call to sshVerifyHostKey
    // that builds it.
    const DataBuffer& hostKey;
    const DataBuffer& sig;
    const DataBuffer& h;
    // Output of the check. The verify functions fill it before they test the signature, so a
    // fingerprint being present does not mean the check succeeded.
    StringBuffer& fingerprint;
    SshSessionLog& sessionLog;
    LogBase& log;
};

// An ECDSA r or s of an SSH signature as 32 bytes: leading zero bytes
// dropped (an mpint may carry a sign byte), at most 32 significant bytes,
// left-padded with zeros.
bool appendScalar32(const uint8_t* p, uint32_t n, DataBuffer& out) {
    // The length is tested before the byte is read, so an empty or all-zero value ends with n at 0
    // and is refused below. ECDSA does not allow r or s to be zero.
    while (n > 0 && *p == 0) {
        ++p;
        --n;
    }
    if (n == 0 || n > 32) {
        return false;
    }
    uint8_t buf[32] = {};
    // Right-aligns the value: 33 bytes with a leading zero become n = 32 and are copied to offset
    // 0, while a 31-byte value goes to offset 1 and keeps one zero in front.
    std::memcpy(buf + (32 - n), p, n);
    return out.append(buf, 32);
}

// A successful check: the verbose line and the session-log line.
bool verified(const HostKeyCheck& c, const char* success, const char* session) {
    // The verbose flag gates just the log line; the session log gets its entry on every success.
    // The constant true result lets callers end with a plain return of this call.
    if (c.log.m_verboseLogging) {
        c.log.logInfo(success);
    }
    c.sessionLog.append("TRAN* ", session, "\r\n");
    return true;
}

// Reads the key, takes its fingerprint, then reads the signature blob (algorithm name, signature
// bytes) and checks it against a digest of H. The fingerprint is therefore set even when the
// signature turns out malformed or wrong.
bool rsaHostKeyVerify(const HostKeyCheck& c) {
    rsa_key key;
    SshReader k(c.hostKey);
    const uint8_t* type = nullptr;
    uint32_t typeLen = 0;
    // An ssh-rsa key blob holds the type name, then e, then n, so the reads must stay in this
    // order. The type name is read to step past it and is not compared with anything.
    if (c.hostKey.getSize() < 4 || !k.view(type, typeLen) || !k.mpint(key.e) || !k.mpint(key.n)) {
        c.log.logError("Failed to parse RSA host key");
        return false;
    }
    key.setModulusBitLen(0);
    (void)sshRsaFingerprint(key, c.fingerprint);

    SshReader s(c.sig);
    StringBuffer alg;
    const uint8_t* sig = nullptr;
    uint32_t sigLen = 0;
    if (!s.text(alg) || alg.getSize() == 0 || !s.view(sig, sigLen) || sigLen == 0) {
        c.log.logError("RSA host key signature verification failure.");
        return false;
    }
    c.log.logDataSb("alg", alg);
    if (c.log.m_verboseLogging) {
        c.log.logDataUint32("hostKeyNumBits", key.getModulusBitLen());
    }
    // The blob's name picks the digest, whatever was negotiated.
    const HashAlgorithmId hashId = alg.equals("rsa-sha2-256")   ? 7
                                   : alg.equals("rsa-sha2-512") ? 3
                                                                : 1;
    // Sized for the longest hash because the digest length depends on the name in the blob;
    // hashLength(hashId) below passes on just the part that was filled. A name other than the two
    // rsa-sha2 ones gets id 1.
    uint8_t digest[kMaxHashLen];
    hashBytesRaw(c.h.getData(), c.h.getSize(), hashId, digest);
    bool valid = false;
    // Both results count: the call must return true and also set valid. Starting valid at false
    // keeps a call that returns early from passing as a match.
    if (!verifyHashSsh(sig, sigLen, digest, hashLength(hashId), valid, key, c.log) || !valid) {
        c.log.logError("RSA host key signature verification failure.");
        return false;
    }
    return verified(c, "RSA host key signature verification success.",
                    "RSA host key signature verified");
}

// Loads p, q, g and y from the key blob into key. On failure key may be partly filled, so callers
// must drop it.
bool parseDssHostKey(const HostKeyCheck& c, dsa_key& key) {
    SshReader k(c.hostKey);
    const uint8_t* p = nullptr;
    uint32_t n = 0;
    if (c.hostKey.getSize() == 0) {
        c.log.logError("DSS key is 0-length");
        return false;
    }
    // Steps past the key type name; the loop below reuses p and n for the numbers.
    if (!k.view(p, n)) {
        c.log.logError("Failed to decode DSS key from binary string.");
        return false;
    }
    static const char* const kBitNames[4] = {"pNumBits", "qNumBits", "gNumBits", "yNumBits"};
    mp_int* parts[4] = {&key.p, &key.q, &key.g, &key.y};
    // The blob stores the numbers in the order p, q, g, y, and both arrays above must keep that
    // order.
    for (int i = 0; i < 4; ++i) {
        // Empty or negative values are no key.
        if (!k.view(p, n) || n == 0 || (p[0] & 0x80) != 0) {
            c.log.logError("Failed to get DSS key component values.");
            return false;
        }
        if (c.log.m_verboseLogging) {
            // Counts whole bytes, including a leading sign byte: a 1024-bit p sent as 129 bytes is
            // logged as 1032.
            c.log.logDataUint32(kBitNames[i], 8 * n);
        }
        // The top bit was found clear above, so reading the bytes as unsigned gives the same value
        // as the signed mpint.
        if (!parts[i]->loadUnsignedBytes(p, static_cast<int>(n))) {
            c.log.logError("Failed to convert DSS key component values.");
            return false;
        }
    }
    return true;
}

bool dssHostKeyVerify(const HostKeyCheck& c) {
    dsa_key key;
    if (!parseDssHostKey(c, key)) {
        c.log.logError("Failed to parse DSS host key");
        return false;
    }
    (void)sshDssFingerprint(key, c.fingerprint);
    bool valid = false;
    // Unlike the RSA and ECDSA paths, this hands over the signature blob whole and H itself, with
    // no unpacking or hashing done here.
    if (!dssVerifySig(key, c.sig.getData(), c.sig.getSize(), false, c.h.getData(), c.h.getSize(),
                      valid, c.log) ||
        !valid) {
        c.log.logError("DSS host key signature verification failure");
        return false;
    }
    return verified(c, "DSS host key signature verification success",
                    "DSS host key signature verified");
}

bool parseEccHostKey(const HostKeyCheck& c, _zvEccKey& key) {
    if (c.hostKey.getSize() == 0) {
        c.log.logError("ECC key is 0-length");
        return false;
    }
    SshReader k(c.hostKey);
    StringBuffer alg;
    if (!k.text(alg)) {
        c.log.logError("Failed to decode ECC key from binary string.");
        return false;
    }
    c.log.logDataSb("hostKeyAlg", alg);
    StringBuffer curveName;
    const uint8_t* q = nullptr;
    uint32_t n = 0;
    // The blob holds the type name, the curve name and the encoded point. The curve name must not
    // be empty, but the type name is what selects how sshLoadEcPoint loads the point. No error is
    // logged here; the caller does that.
    if (!k.text(curveName) || curveName.getSize() == 0 || !k.view(q, n) || n == 0 ||
        !sshLoadEcPoint(alg.getString(), q, n, key, c.log)) {
        return false;
    }
    c.log.logDataSb("curveName", curveName);
    return true;
}

// The signature: string name, string { mpint r, mpint s }, as r || s of 32
// bytes each.
bool readEcdsaSignature(const DataBuffer& sig, DataBuffer& rs) {
    SshReader s(sig);
    StringBuffer name;
    // Starts empty and is pointed at the nested string by s.inner below.
    SshReader inner(nullptr, 0);
    const uint8_t* r = nullptr;
    uint32_t rLen = 0;
    const uint8_t* sv = nullptr;
    uint32_t sLen = 0;
    // The chain stops at the first failure, and its order follows the wire layout. On success an
    // initially empty rs holds 64 bytes; if s is refused it may already hold r, so rs is to be
    // used only after a true result.
    return s.text(name) && name.getSize() != 0 && s.inner(inner) && inner.remaining() != 0 &&
           inner.view(r, rLen) && inner.view(sv, sLen) && rLen != 0 && sLen != 0 &&
           appendScalar32(r, rLen, rs) && appendScalar32(sv, sLen, rs);
}

bool eccHostKeyVerify(const HostKeyCheck& c) {
    (void)sshMd5Fingerprint("ecdsa-sha2-nistp256", 256, c.hostKey, c.fingerprint);
    _zvEccKey key;
    if (!parseEccHostKey(c, key)) {
        c.log.logError("Failed to parse ECDSA host key");
        return false;
    }
    DataBuffer rs;
    bool valid = false;
    // An unreadable signature leaves valid false and so ends in the same error as a wrong one.
    if (readEcdsaSignature(c.sig, rs)) {
        uint8_t digest[kMaxHashLen];
        hashBytesRaw(c.h.getData(), c.h.getSize(), 7, digest);
        if (!key.eccVerifyHash(rs.getData(), rs.getSize(), digest, 32, valid, c.log)) {
            c.log.logError("Failed to verify ECDSA signature hash.");
            // Resets the flag in case the failed call had already written to it.
            valid = false;
        } else {
            c.log.logDataBool("ecdsaSigValid", valid);
        }
    }
    if (!valid) {
        c.log.logError("ECDSA host key signature verification failure");
        return false;
    }
    return verified(c, "ECDSA host key signature verification success",
                    "ECDSA host key signature verified");
}

// Ed25519 signs H itself: signature || H is the signed message "open"
// takes.
bool ed25519VerifyHostKey(const HostKeyCheck& c) {
    SshReader k(c.hostKey);
    StringBuffer keyType;
    const uint8_t* key = nullptr;
    uint32_t keyLen = 0;
    if (!k.text(keyType) || !k.view(key, keyLen)) {
        return false;
    }
    c.log.logDataSb("keyType", keyType);
    c.log.logDataUint32("keyLen", keyLen);
    SshReader s(c.sig);
    StringBuffer sigName;
    const uint8_t* sig = nullptr;
    uint32_t sigLen = 0;
    if (!s.text(sigName) || !s.view(sig, sigLen)) {
        return false;
    }
    c.log.logDataSb("sigName", sigName);
    c.log.logDataUint32("sigLen", sigLen);
    // These exact lengths must be checked before the code below, which appends 64 signature bytes
    // and passes the key pointer without a length.
    if (sigLen != 64 || keyLen != 32) {
        return false;
    }
    // With a 32-byte H this buffer holds 64 + 32 = 96 bytes.
    DataBuffer sm;
    if (!sm.append(sig, 64) || !sm.appendDb(c.h)) {
        return false;
    }
    DataBuffer m;
    // The open call writes its recovered message to m, so room for the full signed length is
    // reserved first. The message and mLen are not used afterwards; the return value alone
    // decides.
    if (!m.ensureCapacity(sm.getSize())) {
        return false;
    }
    uint64_t mLen = 0;
    if (!ed25519SignOpen(m.getData(), sm.getSize(), mLen, sm.getData(), sm.getSize(), key)) {
        c.log.logError("ed25519 host key failed to verify.");
        return false;
    }
    return true;
}

}  // namespace

// Returns true only when the signature over H verifies with the key in hostKey. Whether that key
// belongs to the expected server is not decided here; the fingerprint is handed back for that.
bool sshVerifyHostKey(SshHostKeyAlgId alg, const DataBuffer& hostKey, const DataBuffer& sig,
                      const DataBuffer& h, StringBuffer& fingerprint, SshSessionLog& sessionLog,
                      LogBase& log) {
    LogContextExitor ctx(log, "verifyHostKey");
    // Each exchange starts without a fingerprint, so a caller pinning the key
    // never matches the key of an earlier exchange.
    fingerprint.clear();
    const HostKeyCheck c{hostKey, sig, h, fingerprint, sessionLog, log};
    switch (alg) {
        case ssh::kHostKeySshDss:
            log.logData("hostKeyAlg", "ssh-dss");
            return dssHostKeyVerify(c);
        case ssh::kHostKeyEcdsaP256:
            log.logData("hostKeyAlg", "ecdsa-sha2-nistp256");
            return eccHostKeyVerify(c);
        case ssh::kHostKeyEd25519:
            log.logData("hostKeyAlg", "ssh-ed25519");
            log.logInfo("SSH_HOSTKEY_ED25519 ...");
            log.logDataHexDb("m_hostKey", hostKey);
            log.logDataHexDb("m_sigH", sig);
            (void)sshMd5Fingerprint("ssh-ed25519", 256, hostKey, fingerprint);
            if (!ed25519VerifyHostKey(c)) {
                log.logError("ED25519 host key signature verification failure");
                return false;
            }
            return verified(c, "ED25519 host key signature verification success",
                            "ED25519 host key signature verified");
        default:
            // Every id without a case of its own is treated as RSA, so a new key type needs its
            // own case above.
            log.logData("hostKeyAlg", "ssh-rsa");
            return rsaHostKeyVerify(c);
    }
}

}  // namespace zavora
