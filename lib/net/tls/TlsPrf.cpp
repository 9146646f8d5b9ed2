// The pseudo-random functions of TLS 1.0 to 1.2 and the HKDF steps of TLS
// 1.3: pure functions of their inputs, every temporary wiped before return.

#include <cstring>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "crypto/hash/Hmac.h"
#include "net/tls/TlsInternal.h"

namespace zavora {

namespace {

// P_hash (RFC 5246 5): HMAC(secret, A(i) + label + seed) for A(i) =
// HMAC(secret, A(i-1)), A(0) = label + seed, its blocks XORed onto out (xor)
// or copied (the first pass of the TLS 1.0 PRF and of P_hash alone). The
// caller has checked that A(i), label and seed fit the work block.
void pHash(HashAlgorithmId hash, const uint8_t* secret, uint32_t secretLen,
           const uint8_t* labelSeed, uint32_t labelSeedLen, bool xorInto, uint8_t* out,
           uint32_t outLen) {
    const uint32_t hLen = hashLength(hash);
    uint8_t work[kMaxHashLen + tls::kPrfWorkLen];
    uint8_t block[kMaxHashLen];
    // work holds A(i) followed by label + seed; A(1) = HMAC(secret, A(0)).
    std::memcpy(work + hLen, labelSeed, labelSeedLen);
    (void)Hmac::hmacRaw(work + hLen, labelSeedLen, secret, secretLen, hash, work);
    uint32_t done = 0;
    while (done < outLen) {
        (void)Hmac::hmacRaw(work, hLen + labelSeedLen, secret, secretLen, hash, block);
        const uint32_t n = outLen - done < hLen ? outLen - done : hLen;
        for (uint32_t i = 0; i < n; ++i) {
            out[done + i] = xorInto ? static_cast<uint8_t>(out[done + i] ^ block[i]) : block[i];
        }
        done += n;
        if (done < outLen) {
            (void)Hmac::hmacRaw(work, hLen, secret, secretLen, hash, work);
        }
    }
    os::secureZero(work, sizeof work);
    os::secureZero(block, sizeof block);
}

// label + seed into one buffer; false when they exceed `limit`.
bool joinLabelSeed(const char* label, const uint8_t* seed, uint32_t seedLen, uint32_t limit,
                   uint8_t* joined, uint32_t& joinedLen) {
    const size_t labelLen = label != nullptr ? std::strlen(label) : 0;
    if (labelLen > limit || seedLen > limit - labelLen || (seed == nullptr && seedLen != 0)) {
        return false;
    }
    if (labelLen != 0) {
        std::memcpy(joined, label, labelLen);
    }
    if (seedLen != 0) {
        std::memcpy(joined + labelLen, seed, seedLen);
    }
    joinedLen = static_cast<uint32_t>(labelLen + seedLen);
    return true;
}

}  // namespace

namespace tls {

bool prf10(const uint8_t* secret, uint32_t secretLen, const char* label, const uint8_t* seed,
           uint32_t seedLen, uint8_t* out, uint32_t outLen) {
    constexpr HashAlgorithmId kMd5 = 5;
    constexpr HashAlgorithmId kSha1 = 1;
    uint8_t labelSeed[kPrfWorkLen];
    uint32_t labelSeedLen = 0;
    if (out == nullptr || !joinLabelSeed(label, seed, seedLen, kPrfWorkLen - hashLength(kSha1),
                                         labelSeed, labelSeedLen)) {
        return false;
    }
    // S1 is the first and S2 the last ceil(s/2) bytes: an odd secret's middle
    // byte belongs to both.
    const uint32_t half = (secretLen + 1) / 2;
    pHash(kMd5, secret, half, labelSeed, labelSeedLen, false, out, outLen);
    pHash(kSha1, secret + (secretLen - half), half, labelSeed, labelSeedLen, true, out, outLen);
    os::secureZero(labelSeed, sizeof labelSeed);
    return true;
}

bool prf12(HashAlgorithmId hash, const uint8_t* secret, uint32_t secretLen, const char* label,
           const uint8_t* seed, uint32_t seedLen, uint8_t* out, uint32_t outLen) {
    uint8_t labelSeed[kPrfWorkLen];
    uint32_t labelSeedLen = 0;
    if (out == nullptr || !joinLabelSeed(label, seed, seedLen, kPrfWorkLen - hashLength(hash),
                                         labelSeed, labelSeedLen)) {
        return false;
    }
    pHash(hash, secret, secretLen, labelSeed, labelSeedLen, false, out, outLen);
    os::secureZero(labelSeed, sizeof labelSeed);
    return true;
}

}  // namespace tls

bool Tls13HkdfExtract(uint8_t* out, const uint8_t* salt, uint32_t saltLen, const uint8_t* ikm,
                      uint32_t ikmLen, HashAlgorithmId hash, LogBase& log) {
    LogContextExitor ctx(log, "Tls13HkdfExtract", log.m_verboseLogging);
    if (out == nullptr) {
        return false;
    }
    const uint8_t zeros[kMaxHashLen] = {};
    const uint32_t hLen = hashLength(hash);
    if (salt == nullptr || saltLen == 0) {
        salt = zeros;
        saltLen = hLen;
    }
    if (ikm == nullptr) {
        ikm = zeros;
        ikmLen = hLen;
    }
    return Hmac::hmacRaw(ikm, ikmLen, salt, saltLen, hash, out);
}

bool hkdfExpandLabel(uint8_t* out, uint32_t outLen, const uint8_t* secret, uint32_t secretLen,
                     const char* prefix, const char* label, const uint8_t* context,
                     uint32_t contextLen, HashAlgorithmId hash) {
    const uint32_t hLen = hashLength(hash);
    const size_t prefixLen = prefix != nullptr ? std::strlen(prefix) : 0;
    const size_t labelLen = label != nullptr ? std::strlen(label) : 0;
    if (out == nullptr || outLen == 0 || outLen > 255 * hLen || prefixLen + labelLen > 255 ||
        contextLen > 255 || (context == nullptr && contextLen != 0) ||
        4 + prefixLen + labelLen + contextLen > tls::kMaxHkdfLabelLen) {
        return false;
    }
    // work: T(i-1), then HkdfLabel, then the counter byte.
    uint8_t work[kMaxHashLen + tls::kMaxHkdfLabelLen + 1];
    uint8_t block[kMaxHashLen];
    uint8_t* info = work + hLen;
    uint32_t infoLen = 0;
    info[infoLen++] = static_cast<uint8_t>(outLen >> 8);
    info[infoLen++] = static_cast<uint8_t>(outLen);
    info[infoLen++] = static_cast<uint8_t>(prefixLen + labelLen);
    std::memcpy(info + infoLen, prefix, prefixLen);
    infoLen += static_cast<uint32_t>(prefixLen);
    std::memcpy(info + infoLen, label, labelLen);
    infoLen += static_cast<uint32_t>(labelLen);
    info[infoLen++] = static_cast<uint8_t>(contextLen);
    if (contextLen != 0) {
        std::memcpy(info + infoLen, context, contextLen);
        infoLen += contextLen;
    }
    bool ok = true;
    uint32_t done = 0;
    for (uint32_t i = 1; done < outLen && ok; ++i) {
        info[infoLen] = static_cast<uint8_t>(i);
        // T(1) covers HkdfLabel and the counter only; later blocks start with
        // the previous one.
        const uint8_t* in = i == 1 ? info : work;
        const uint32_t inLen = i == 1 ? infoLen + 1 : hLen + infoLen + 1;
        ok = Hmac::hmacRaw(in, inLen, secret, secretLen, hash, block);
        const uint32_t n = outLen - done < hLen ? outLen - done : hLen;
        std::memcpy(out + done, block, n);
        std::memcpy(work, block, hLen);
        done += n;
    }
    os::secureZero(work, sizeof work);
    os::secureZero(block, sizeof block);
    return ok;
}

}  // namespace zavora
