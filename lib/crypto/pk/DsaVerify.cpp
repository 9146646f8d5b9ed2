/*
 * Verifies DSA signatures and computes the MD5 fingerprint of a DSA key in SSH form. The DER and
 * SSH entry points only extract r and s, then hand them to one routine that does the range checks
 * and the arithmetic. The return value says whether the check could be carried out, and the
 * separate valid flag says whether the signature matches, so a caller must look at both. The flag
 * is cleared on entry to each verifying function, so early failures leave it false.
 */
#include "crypto/pk/DsaVerify.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "crypto/bignum/mp_int.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/DerSignature.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/dsa_key.h"

namespace zavora {

namespace {

// The SSH string "ssh-dss" as it begins a signature or key blob.
constexpr uint8_t kSshDss[11] = {0, 0, 0, 7, 's', 's', 'h', '-', 'd', 's', 's'};

// H: the leftmost min(N, 8 hashLen) bits of the hash as a number, N being the
// bit length of q (FIPS 186-4 section 4.7).
bool hashToNumber(const uint8_t* hash, uint32_t hashLen, const mp_int& q, mp_int& h) {
    // With a 160-bit q, a 20-byte hash is used whole, while a 32-byte hash is cut to its first 20
    // bytes. If q had 157 bits, 20 bytes would be taken and the number shifted right by 3, which
    // keeps the leftmost 157 bits.
    const uint64_t qBits = static_cast<uint64_t>(q.bitCount());
    if (static_cast<uint64_t>(hashLen) * 8 <= qBits) {
        return h.loadUnsignedBytes(hash, static_cast<int>(hashLen));
    }
    const uint32_t takeBytes = static_cast<uint32_t>((qBits + 7) / 8);
    const int extraBits = static_cast<int>(takeBytes * 8 - qBits);
    return h.loadUnsignedBytes(hash, static_cast<int>(takeBytes)) &&
           (extraBits == 0 || h.shiftRightBits(extraBits, h, nullptr) == mp_int::Ok);
}

}  // namespace

bool dsaVerifyRs(const mp_int& r, const mp_int& s, const uint8_t* hash, uint32_t hashLen,
                 const dsa_key& key, bool& valid, LogBase& log) {
    valid = false;
    if (hash == nullptr || hashLen == 0) {
        log.logError("null hash input in DSA verify");
        return false;
    }
    // Both numbers must lie between 1 and q - 1. Zero has no inverse modulo q, and without the
    // upper bound r + q would be a second form of the same r.
    if (r.isZero() || s.isZero() || r.sign != 0 || s.sign != 0 || r.compareMagnitude(key.q) >= 0 ||
        s.compareMagnitude(key.q) >= 0) {
        log.logError("Invalid r/s in DSA signature validation");
        return false;
    }
    mp_int w;
    mp_int h;
    mp_int u1;
    mp_int u2;
    mp_int v1;
    mp_int v2;
    mp_int v;
    // v = ((g^u1 y^u2) mod p) mod q with w = s^-1, u1 = H w, u2 = r w (mod q).
    const bool ok =
        s.inverseModulo(key.q, w) == mp_int::Ok && hashToNumber(hash, hashLen, key.q, h) &&
        h.multiplyModulo(w, key.q, u1) == mp_int::Ok &&
        r.multiplyModulo(w, key.q, u2) == mp_int::Ok &&
        key.g.powerModulo(u1, key.p, v1) == mp_int::Ok &&
        key.y.powerModulo(u2, key.p, v2) == mp_int::Ok &&
        v1.multiplyModulo(v2, key.p, v) == mp_int::Ok && v.modulo(key.q, v) == mp_int::Ok;
    // The chain stops at the first step that fails, so the later numbers may be unset and must not
    // be compared.
    if (!ok) {
        log.logError("DSA verification arithmetic failed.");
        return false;
    }
    // v was reduced modulo q and r is already known to be below q, so plain equality decides. A
    // mismatch still returns true, with valid false.
    valid = v.compareSigned(r) == 0;
    return true;
}

bool dsaVerifyDerSig(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash, uint32_t hashLen,
                     const dsa_key& key, bool& valid, LogBase& log) {
    valid = false;
    if (sig == nullptr || sigLen == 0 || hash == nullptr || hashLen == 0) {
        log.logError("null input to DSA verify");
        return false;
    }
    mp_int r;
    mp_int s;
    // r and s are unspecified after a failed decode, so nothing may use them; the decoder has
    // already logged the reason.
    if (!decodeDerSignature(sig, sigLen, r, s, log)) {
        return false;
    }
    return dsaVerifyRs(r, s, hash, hashLen, key, valid, log);
}

// Takes either the bare 40 bytes of r and s or an SSH blob that wraps them. The data is hashed
// here unless preHashed says that it is the digest already.
bool dssVerifySig(const dsa_key& key, const uint8_t* sig, uint32_t sigLen, bool preHashed,
                  const uint8_t* data, uint32_t dataLen, bool& valid, LogBase& log) {
    LogContextExitor ctx(log, "dssVerifySig");
    valid = false;
    if (log.m_verboseLogging) {
        log.logDataUint32("siglen", sigLen);
        log.logDataUint32("datalen", dataLen);
    }
    // A null signature becomes one of length 0, which then fails the length test below before
    // memcmp can read from it.
    if (sig == nullptr) {
        sigLen = 0;
    }
    uint32_t pos = 0;
    // Exactly 40 bytes means there is no wrapper. Otherwise the r and s bytes start at 15: 11 for
    // the name with its length prefix, and 4 for the length of the string that follows.
    if (sigLen != 40) {
        // public data: the signature blob's format name
        if (sigLen < sizeof(kSshDss) || std::memcmp(sig, kSshDss, sizeof(kSshDss)) != 0) {
            log.logError("Expected ssh-dss");
            return false;
        }
        // The length of the r || s string is not looked at.
        pos = sizeof(kSshDss) + 4;
    }
    mp_int r;
    mp_int s;
    // A 55-byte blob leaves exactly 40 bytes after position 15. The first test has to come first:
    // with 12 bytes, the unsigned 12 - 15 would wrap to a huge number and pass the second.
    if (pos > sigLen || sigLen - pos < 40) {
        log.logError("Failed to get r/s");
        return false;
    }
    // Each half is a fixed 20 bytes with the most significant first, so this format only carries
    // values of up to 160 bits.
    if (!r.loadUnsignedBytes(sig + pos, 20) || !s.loadUnsignedBytes(sig + pos + 20, 20)) {
        log.logError("Failed to parse r/s");
        return false;
    }
    uint8_t digest[kMaxHashLen];
    const uint8_t* hash = data;
    uint32_t hashLen = dataLen;
    if (!preHashed) {
        hashBytesRaw(data, dataLen, 1, digest);
        hash = digest;
        hashLen = hashLength(1);
    }
    const bool ok = dsaVerifyRs(r, s, hash, hashLen, key, valid, log);
    // Logged when the check could not be carried out. A signature that simply does not match gets
    // no error, only the false flag.
    if (!ok) {
        log.logError("Failed to verify DSS signature hash.");
    }
    if (log.m_verboseLogging) {
        log.logDataBool("dsaSigValid", valid);
    }
    return ok;
}

// The hash covers the SSH public key blob, so the fields must stay in the order name, p, q, g, y;
// another order gives another fingerprint. The name constant already includes its length prefix
// and is appended raw. The output is cleared first, so a failed write leaves it empty.
bool sshDssFingerprint(const dsa_key& key, StringBuffer& out) {
    out.clear();
    DataBuffer blob;
    if (!blob.append(kSshDss, sizeof(kSshDss)) || !writeSshMpint(key.p, blob) ||
        !writeSshMpint(key.q, blob) || !writeSshMpint(key.g, blob) || !writeSshMpint(key.y, blob)) {
        return false;
    }
    // The size shown for a DSA key is the bit length of p, not of q.
    return sshMd5Fingerprint("ssh-dss", static_cast<uint32_t>(key.p.bitCount()), blob, out);
}

}  // namespace zavora
