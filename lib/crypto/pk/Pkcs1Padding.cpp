/*
 * Builds and opens the padded blocks used around an RSA operation: OAEP and v1.5 type 2 for
 * encryption, PSS and v1.5 type 1 for signatures. OAEP and PSS share mgf1, which stretches a seed
 * or hash into an XOR mask, and their decoders undo the encoder's masking in reverse order.
 * Encoders clear the output first, while decoders append to it. OAEP and type 2 decoding leave the
 * inspection of secret bytes to the constant-time scans; PSS and type 1 use plain loops and early
 * returns. The result flags are set last, so an early return leaves them false.
 */
#include "crypto/pk/Pkcs1Padding.h"

#include <cstring>

#include "core/base/ConstantTime.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/SecureZero.h"
#include "crypto/pk/Pkcs1ConstantTime.h"
#include "crypto/random/RandomSource.h"

namespace zavora {

namespace {

// Rounds up to whole bytes: 2048 bits give 256 and 1025 bits give 129.
uint32_t blockBytes(uint32_t modulusBits) { return (modulusBits + 7) / 8; }

// RFC 8017 9.1: the PSS block carries modBits - 1 bits.
uint32_t pssEmLen(uint32_t modulusBits) {
    // Zero is handled apart because modulusBits - 1 would wrap. For 2048 bits the result is 256,
    // as in blockBytes, but for 1025 bits it is 128, one byte less than the modulus.
    return modulusBits == 0 ? 0 : (modulusBits - 1 + 7) / 8;
}

// Digest of one buffer into out (room for kMaxHashLen).
void digest(HashAlgorithmId id, const uint8_t* p, uint32_t n, uint8_t* out) {
    hashBytesRaw(p, n, id, out);
}

// Zero-fills and frees a work buffer's bytes when it goes.
struct SecretBuffer {
    DataBuffer db;
    SecretBuffer() { db.m_secure = true; }
    ~SecretBuffer() { db.secureClear(); }
};

// The message part of a decoded block, appended. False when out cannot grow.
bool appendTail(const uint8_t* p, uint32_t n, DataBuffer& out, LogBase& log) {
    // An empty message is a success that leaves the output untouched.
    if (n == 0) {
        return true;
    }
    if (!out.appendExact(p, n)) {
        log.logError("Memory error");
        return false;
    }
    return true;
}

}  // namespace

bool mgf1(HashAlgorithmId hashId, const uint8_t* seed, uint32_t seedLen, uint32_t maskLen,
          DataBuffer& out, LogBase& log) {
    // The output is emptied before the seed is read, so the seed must not lie in it.
    out.clear();
    if (seed == nullptr || seedLen == 0 || maskLen == 0) {
        log.logError("NULL input param in Mask Generation Function");
        return false;
    }
    const uint32_t hLen = hashLength(hashId);
    // The pointer gives room without changing the size; the bytes count as content only after
    // addToSize below, so a failure leaves the output empty.
    uint8_t* dst = out.getAppendPtr(maskLen);
    if (dst == nullptr) {
        log.logError("Memory error");
        log.logDataUint32("SeedLen", seedLen);
        return false;
    }
    uint8_t block[kMaxHashLen];
    uint8_t counter[4];
    const uint8_t* pieces[2] = {seed, counter};
    const uint32_t lengths[2] = {seedLen, 4};
    uint32_t done = 0;
    // Each round hashes the seed followed by the round number as four big-endian bytes. A 223-byte
    // mask from a 32-byte hash takes seven rounds, and the last one contributes 223 - 192 = 31
    // bytes.
    for (uint32_t c = 0; done < maskLen; ++c) {
        counter[0] = static_cast<uint8_t>(c >> 24);
        counter[1] = static_cast<uint8_t>(c >> 16);
        counter[2] = static_cast<uint8_t>(c >> 8);
        counter[3] = static_cast<uint8_t>(c);
        hashPieces(pieces, lengths, 2, hashId, block);
        const uint32_t take = maskLen - done < hLen ? maskLen - done : hLen;
        std::memcpy(dst + done, block, take);
        done += take;
    }
    // The last digest is part of a mask that may cover secret data, so it is not left on the
    // stack.
    os::secureZero(block, sizeof(block));
    out.addToSize(maskLen);
    return true;
}

// The block is 00, the masked seed (hLen bytes) and the masked DB, where DB is the label hash,
// zero bytes, 01 and the message. A random seed masks DB, and the masked DB then masks the seed,
// so a decoder needs the whole block to recover either.
bool oaep_encode(const uint8_t* msg, uint32_t msgLen, const uint8_t* label, uint32_t labelLen,
                 uint32_t modulusBits, HashAlgorithmId oaepHash, HashAlgorithmId mgfHash,
                 DataBuffer& out, LogBase& log) {
    out.clear();
    if (msg == nullptr) {
        log.logError("null input to OAEP encoder");
        return false;
    }
    const uint32_t k = blockBytes(modulusBits);
    const uint32_t hLen = hashLength(oaepHash);
    if (k <= 2 * hLen + 2) {  // 2 hLen >= k - 2, without wrapping
        log.logError("Encoded message size too small given hash size in OAEP");
        log.logDataUint32("EncodedLen", k);
        log.logDataUint32("HashLen", hLen);
        return false;
    }
    // The check above keeps this subtraction from wrapping. With k = 256 and a 32-byte hash the
    // limit is 190 bytes.
    if (msgLen > k - 2 * hLen - 2) {
        log.logError("Message length too large for OAEP");
        log.logDataUint32("EncodedLen", k);
        log.logDataUint32("HashLen", hLen);
        log.logDataUint32("MessageLen", msgLen);
        return false;
    }
    const uint32_t dbLen = k - hLen - 1;
    SecretBuffer db;
    uint8_t* p = db.db.getAppendPtr(dbLen);
    if (p == nullptr) {
        log.logError("Memory error");
        return false;
    }
    uint8_t lHash[kMaxHashLen];
    // A null label counts as the empty label and its labelLen is ignored. Both sides must hash the
    // same label, since the decoder compares this digest.
    digest(oaepHash, label != nullptr ? label : reinterpret_cast<const uint8_t*>(""),
           label != nullptr ? labelLen : 0, lHash);
    std::memcpy(p, lHash, hLen);
    // May be zero, when the message has the greatest length allowed. For k = 256, a 32-byte hash
    // and 100 message bytes it is 90, and DB is 32 + 90 + 1 + 100 = 223 bytes.
    const uint32_t psLen = k - 2 * hLen - msgLen - 2;
    std::memset(p + hLen, 0, psLen);
    p[hLen + psLen] = 0x01;
    if (msgLen > 0) {
        std::memcpy(p + hLen + psLen + 1, msg, msgLen);
    }
    db.db.addToSize(dbLen);

    SecretBuffer seed;
    // A fresh seed makes two encryptions of the same message differ; without one the encoding
    // stops.
    if (!genRandomBytesLogged(hLen, seed.db, log)) {
        return false;
    }
    SecretBuffer dbMask;
    SecretBuffer seedMask;
    if (!mgf1(mgfHash, seed.db.getData(), hLen, dbLen, dbMask.db, log)) {
        return false;
    }
    uint8_t* d = db.db.getData();
    const uint8_t* m = dbMask.db.getData();
    for (uint32_t i = 0; i < dbLen; ++i) {
        d[i] ^= m[i];
    }
    // This must follow the masking of DB, because the seed's mask is computed from the masked
    // bytes that the decoder will see.
    if (!mgf1(mgfHash, d, dbLen, hLen, seedMask.db, log)) {
        return false;
    }
    uint8_t* s = seed.db.getData();
    const uint8_t* sm = seedMask.db.getData();
    for (uint32_t i = 0; i < hLen; ++i) {
        s[i] ^= sm[i];
    }
    // The parts add up to 1 + hLen + dbLen = k bytes, which the size check below confirms before
    // the block is handed out.
    if (!out.appendByte(0) || !out.appendDb(seed.db) || !out.appendDb(db.db)) {
        log.logError("Memory error");
        out.clear();
        return false;
    }
    if (out.getSize() != k) {
        log.logError("OAEP encoding output size error");
        log.logDataUint32("OutputSize", out.getSize());
        log.logDataUint32("ExpectedSize", k);
        out.clear();
        return false;
    }
    return true;
}

bool oaep_decode(const uint8_t* em, uint32_t emLen, const uint8_t* label, uint32_t labelLen,
                 uint32_t modulusBits, HashAlgorithmId oaepHash, HashAlgorithmId mgfHash,
                 DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "oaep_decode");
    const uint32_t k = blockBytes(modulusBits);
    const uint32_t hLen = hashLength(oaepHash);
    // The exact length is required before the pointers below are formed, so that the seed and DB
    // slices stay inside the block.
    if (em == nullptr || k <= 2 * hLen + 2 || emLen != k) {
        log.logError("Invalid OAEP hash / message size");
        log.logDataUint32("messageLen", emLen);
        log.logDataUint32("hashLen", hLen);
        log.logDataUint32("modulusLen", k);
        return false;
    }
    const uint32_t dbLen = k - hLen - 1;
    const uint8_t* maskedSeed = em + 1;
    const uint8_t* maskedDb = em + 1 + hLen;

    SecretBuffer seed;
    SecretBuffer db;
    // The seed comes first: its mask depends on the masked DB, which is readable as it stands, and
    // DB can be unmasked only with the recovered seed.
    if (!mgf1(mgfHash, maskedDb, dbLen, hLen, seed.db, log)) {
        return false;
    }
    uint8_t* s = seed.db.getData();
    for (uint32_t i = 0; i < hLen; ++i) {
        s[i] ^= maskedSeed[i];
    }
    if (!mgf1(mgfHash, s, hLen, dbLen, db.db, log)) {
        return false;
    }
    uint8_t* d = db.db.getData();
    for (uint32_t i = 0; i < dbLen; ++i) {
        d[i] ^= maskedDb[i];
    }

    uint8_t lHash[kMaxHashLen];
    digest(oaepHash, label != nullptr ? label : reinterpret_cast<const uint8_t*>(""),
           label != nullptr ? labelLen : 0, lHash);

    uint32_t firstZero = 0;
    uint32_t lHashOk = 0;
    uint32_t start = 0;
    // The scan combines the leading byte, label hash and padding into one mask, so nothing has
    // been branched on before this point.
    if (scanOaepBlock(em[0], d, dbLen, lHash, hLen, firstZero, lHashOk, start) == 0) {
        // The one branch on the block: which message the failure gets.
        if (firstZero == 0) {
            log.logError("No leading zero byte for OAEP decoding.");
        } else if (lHashOk != 0) {
            log.logError("0x01 byte not found in OAEP padding");
        }
        return false;
    }
    // Valid: the message length is the caller's to know from here on.
    return appendTail(d + start, dbLen - start, out, log);
}

bool pss_encode(const uint8_t* mHash, uint32_t mHashLen, HashAlgorithmId hashId, int32_t saltLen,
                uint32_t modulusBits, DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "pss_encode");
    out.clear();
    if (mHash == nullptr || mHashLen == 0) {
        log.logError("Null or zero-length input to PSS encoder");
        return false;
    }
    const uint32_t hLen = hashLength(hashId);
    const uint32_t emLen = pssEmLen(modulusBits);
    if (log.m_verboseLogging) {
        log.logDataUint32("emLen", emLen);
    }
    // Wraps to a huge value when the block cannot hold the hash and two more bytes. The cap then
    // has no effect, and the size check below refuses the request: emLen = 32 with a 32-byte hash
    // and salt would need 66.
    const uint32_t maxSalt = emLen - hLen - 2;
    uint32_t sLen;
    // A requested salt is shortened to what fits rather than refused, and a negative value asks
    // for the hash length. With emLen = 256 and a 32-byte hash, 300 becomes 222 and -1 becomes 32.
    if (saltLen >= 0) {
        sLen = static_cast<uint32_t>(saltLen) < maxSalt ? static_cast<uint32_t>(saltLen) : maxSalt;
    } else {
        sLen = hLen < maxSalt ? hLen : maxSalt;
    }
    if (log.m_verboseLogging) {
        log.logDataUint32("pssSaltLen", sLen);
    }
    // The last test catches a sum that wraps past 32 bits, which would otherwise look small
    // enough.
    if (sLen > emLen || emLen < hLen + sLen + 2 || hLen + sLen + 2 < hLen) {
        log.logError("Invalid size(s) in PSS encoding");
        log.logDataUint32("emLen", emLen);
        log.logDataUint32("hLen", hLen);
        return false;
    }
    DataBuffer salt;
    if (sLen > 0 && !genRandomBytes(sLen, salt)) {
        log.logError("Failed to generate random bytes.");
        return false;
    }
    // H = Hash(00 x 8 || mHash || salt)
    static const uint8_t kZeros[8] = {0};
    uint8_t h[kMaxHashLen];
    const uint8_t* pieces[3] = {kZeros, mHash, salt.getData()};
    const uint32_t lengths[3] = {8, mHashLen, sLen};
    // Without a salt just two pieces are hashed, so the empty buffer's pointer is not used.
    hashPieces(pieces, lengths, sLen > 0 ? 3 : 2, hashId, h);

    const uint32_t dbLen = emLen - hLen - 1;
    DataBuffer mask;
    if (!mgf1(hashId, h, hLen, dbLen, mask, log)) {
        return false;
    }
    // DB is assembled and masked directly in the output. The size is set at the end, so the
    // unmasked salt is not exposed as content on the way.
    uint8_t* em = out.getAppendPtr(emLen);
    if (em == nullptr) {
        log.logError("Memory error");
        return false;
    }
    // For emLen = 256, a 32-byte hash and a 32-byte salt, dbLen is 223 and this is 190; it reaches
    // zero with the longest salt.
    const uint32_t psLen = dbLen - sLen - 1;
    std::memset(em, 0, psLen);
    em[psLen] = 0x01;
    if (sLen > 0) {
        std::memcpy(em + psLen + 1, salt.getData(), sLen);
    }
    const uint8_t* m = mask.getData();
    for (uint32_t i = 0; i < dbLen; ++i) {
        em[i] ^= m[i];
    }
    // The hash is stored unmasked after DB, because the verifier needs it to regenerate the mask.
    // The closing BC marks the block's end.
    std::memcpy(em + dbLen, h, hLen);
    em[emLen - 1] = 0xBC;
    // Clear the leftmost 8 emLen - (modBits - 1) bits.
    em[0] &= static_cast<uint8_t>(0xFF >> (8 * emLen - (modulusBits - 1)));
    out.addToSize(emLen);
    return true;
}

bool pss_decode(const uint8_t* mHash, uint32_t mHashLen, HashAlgorithmId hashId,
                const uint8_t* em, uint32_t emLen, HashAlgorithmId mgfHash, uint32_t modulusBits,
                bool& verified, LogBase& log) {
    // The -1 accepts whatever salt length the block turns out to hold.
    return pssDecodeSaltLen(mHash, mHashLen, hashId, em, emLen, mgfHash, -1, modulusBits,
                            verified, log);
}

bool pssDecodeSaltLen(const uint8_t* mHash, uint32_t mHashLen, HashAlgorithmId hashId,
                      const uint8_t* em, uint32_t emLen, HashAlgorithmId mgfHash, int32_t saltLen,
                      uint32_t modulusBits, bool& verified, LogBase& log) {
    // Cleared before the argument checks, so a refused call cannot leave an old true in place.
    verified = false;
    if (mHash == nullptr) {
        log.logError("mHash is null");
        return false;
    }
    if (mHashLen == 0) {
        log.logError("hLen is zero");
        return false;
    }
    if (em == nullptr) {
        log.logError("EM is null");
        return false;
    }
    if (emLen == 0) {
        log.logError("emLen is zero");
        return false;
    }
    const uint32_t k = blockBytes(modulusBits);
    const uint32_t pssLen = pssEmLen(modulusBits);
    // Also keeps k - emLen below from wrapping.
    if (emLen > k) {
        log.logError("Inconsistent PSS verify params.");
        log.logDataUint32("emLen", emLen);
        log.logDataUint32("mHashLen", mHashLen);
        return false;
    }
    // The RSA output read as k bytes; when the PSS block is one byte shorter
    // than k, that first byte must be zero and is dropped.
    DataBuffer block;
    // Restores leading zeros missing from a number written in fewer than k bytes, so the offsets
    // below can be counted from a fixed start.
    if (!block.ensureCapacity(k) || !block.appendByteN(0, k - emLen) || !block.append(em, emLen)) {
        log.logError("Memory error");
        return false;
    }
    const uint8_t* p = block.getData();
    // Happens when modulusBits - 1 is a multiple of 8: 1025 bits give k = 129 and a PSS block of
    // 128 bytes.
    if (pssLen < k) {
        if (p[0] != 0) {
            log.logError("Invalid PSS encoded message content (2)");
            return false;
        }
        ++p;
    }
    // The layout follows the length of the hash supplied, not hashId; the two are reconciled at
    // the final comparison.
    const uint32_t hLen = mHashLen;
    if (pssLen < hLen + 2) {
        log.logError("Inconsistent PSS verify params.");
        log.logDataUint32("emLen", pssLen);
        log.logDataUint32("mHashLen", mHashLen);
        return false;
    }
    if (p[pssLen - 1] != 0xBC) {
        log.logError("Invalid PSS encoded message content (1)");
        return false;
    }
    const uint32_t maskedLen = pssLen - hLen - 1;
    if (maskedLen < hLen + 1) {
        log.logError("maskedLen is less than hLen+1");
        return false;
    }
    const uint8_t* h = p + maskedLen;
    // The unused high bits of the first byte: 2048 - 2047 = 1 for a 2048-bit key, so topMask is
    // 7F; for 1025 bits it is 0 and topMask is FF.
    const uint32_t zeroBits = 8 * pssLen - (modulusBits - 1);
    const uint8_t topMask = static_cast<uint8_t>(0xFF >> zeroBits);
    if ((p[0] & ~topMask) != 0) {
        log.logError("Invalid PSS encoded message content (2)");
        return false;
    }
    DataBuffer db;
    if (!mgf1(mgfHash, h, hLen, maskedLen, db, log)) {
        return false;
    }
    uint8_t* d = db.getData();
    for (uint32_t i = 0; i < maskedLen; ++i) {
        d[i] ^= p[i];
    }
    // The encoder cleared these bits after masking, so the XOR puts mask bits there. They must go
    // before the search for 01, or the padding would seem non-zero.
    d[0] &= topMask;
    uint32_t i = 0;
    while (i < maskedLen && d[i] == 0) {
        ++i;
    }
    // DB was zero throughout, so there is no 01 to mark where the salt starts.
    if (i == maskedLen) {
        log.logError("Invalid PSS encoded message content (3)");
        return false;
    }
    if (d[i] != 0x01) {
        log.logError("Invalid PSS encoded message content (4)");
        if (log.m_verboseLogging) {
            log.logDataHex("DB", d, maskedLen);
        }
        return false;
    }
    const uint8_t* salt = d + i + 1;
    // The salt is whatever follows the 01. With maskedLen = 223 and the 01 at index 190 it has 32
    // bytes; with the 01 in the last byte it is empty, and `salt` points just past DB without
    // being read.
    const uint32_t sLen = maskedLen - i - 1;
    if (saltLen >= 0 && sLen != static_cast<uint32_t>(saltLen)) {
        log.logError("The PSS salt length is not the one expected.");
        log.logDataUint32("saltLen", sLen);
        log.logDataLong("expectedSaltLen", saltLen);
        return false;
    }
    static const uint8_t kZeros[8] = {0};
    uint8_t hPrime[kMaxHashLen];
    const uint8_t* pieces[3] = {kZeros, mHash, salt};
    const uint32_t lengths[3] = {8, mHashLen, sLen};
    hashPieces(pieces, lengths, 3, hashId, hPrime);
    // The length test comes first, because hPrime holds no more than hashLength(hashId) digest
    // bytes and comparing further would read unset memory. A mismatch returns true with `verified`
    // clear: the block was well formed and the check ran.
    if (hashLength(hashId) < hLen || !ctEqual(hPrime, h, hLen)) {
        log.logInfo("PSS encoding is OK, but hashes do not match");
        log.logDataHex("Hprime", hPrime, hashLength(hashId));
        log.logDataUint32("Hprime_sz", hashLength(hashId));
        log.logDataHex("H", h, hLen);
        log.logDataUint32("H_sz", hLen);
        return true;
    }
    if (log.m_verboseLogging) {
        log.logInfo("Success: PSS encoding is OK and hashes match.");
    }
    verified = true;
    return true;
}

bool pssVerifyRetryMgf(const uint8_t* mHash, uint32_t mHashLen, HashAlgorithmId hashId,
                       const uint8_t* em, uint32_t emLen, HashAlgorithmId mgfHash,
                       uint32_t modulusBits, bool& verified, LogBase& log) {
    verified = false;
    // The caller's mask hash is tried first, then the signature's own hash, then two fixed ids.
    // Repeats are skipped: if the first two are both 7, the ids tried are 7 and 1.
    const HashAlgorithmId candidates[4] = {mgfHash, hashId, 7, 1};
    for (int c = 0; c < 4; ++c) {
        bool tried = false;
        for (int j = 0; j < c; ++j) {
            tried = tried || candidates[j] == candidates[c];
        }
        if (tried) {
            continue;
        }
        // A fresh flag per candidate; both it and the return value must be true, since pss_decode
        // also returns true for a mismatch.
        bool ok = false;
        if (pss_decode(mHash, mHashLen, hashId, em, emLen, candidates[c], modulusBits, ok, log) &&
            ok) {
            verified = true;
            return true;
        }
    }
    // Unlike pss_decode, a plain mismatch is false here, so the return value equals `verified`.
    return false;
}

int32_t pssMaxSaltLen(HashAlgorithmId hashId, uint32_t modulusBits) {
    const uint32_t hLen = hashLength(hashId);
    // The block must have room for the hash and two more bytes, or this subtraction wraps.
    const uint32_t room = pssEmLen(modulusBits) - hLen - 2;
    // The result is capped at the hash length even where more would fit: 2048 bits with a 32-byte
    // hash leave 222 but give 32, while 1024 bits with a 64-byte hash give 62.
    return static_cast<int32_t>(hLen < room ? hLen : room);
}

bool Pkcs1_5_encode(const uint8_t* msg, uint32_t msgLen, int32_t blockType, uint32_t modulusBits,
                    DataBuffer& out, LogBase& log) {
    out.clear();
    const uint32_t k = blockBytes(modulusBits);
    // Eleven bytes are the two header bytes, eight of padding and the separator. Testing k first
    // keeps k - 11 from wrapping; k = 256 allows 245 message bytes.
    if (k < 11 || msgLen > k - 11) {
        log.logError("PKCS v1.5 message length too large");
        log.logDataUint32("MessageLen", msgLen);
        log.logDataUint32("ModulusLen", k);
        return false;
    }
    // The padding fills the block exactly: with k = 256 and a 32-byte message it is 221, and 2 +
    // 221 + 1 + 32 = 256.
    const uint32_t psLen = k - msgLen - 3;
    if (!out.ensureCapacity(k) || !out.appendByte(0) ||
        !out.appendByte(static_cast<uint8_t>(blockType))) {
        log.logError("Memory error");
        out.clear();
        return false;
    }
    if (blockType == 2) {
        // A block with predictable padding must never leave: no fallback.
        if (!genRandomNonZeroBytes(psLen, out, log)) {
            out.secureClear();
            return false;
        }
    } else if (!out.appendByteN(0xFF, psLen)) {
        log.logError("Memory error");
        out.clear();
        return false;
    }
    if (!out.appendByte(0) || (msgLen > 0 && !out.append(msg, msgLen))) {
        log.logError("Memory error");
        // Part of the message may already be in the block, so it is wiped.
        out.secureClear();
        return false;
    }
    return true;
}

bool Pkcs1_5_decode(const uint8_t* block, uint32_t blockLen, int32_t blockType,
                    uint32_t modulusBits, DataBuffer& out, bool& decoded, LogBase& log) {
    LogContextExitor ctx(log, "Pkcs1_5_decode");
    decoded = false;
    if (block == nullptr || blockLen == 0) {
        log.logError("PKCS v1.5 decode NULL input.");
        return false;
    }
    const uint32_t k = blockBytes(modulusBits);
    if (blockLen > k || k < 11) {
        log.logError("Invalid PKCS v1.5 decode length");
        log.logDataUint32("messageLen", blockLen);
        log.logDataUint32("modulusLen", k);
        return false;
    }
    if (blockType != 1 && blockType != 2) {
        log.logError("Invalid PKCS v1.5 block type.");
        return false;
    }
    // A block of k - 1 bytes is the RSA result without its leading zero: read
    // it with a zero before it. (Decided by the length alone, so that type 2
    // takes no branch on the bytes.)
    SecretBuffer work;
    // Only a block one byte short gets the zero, such as 255 bytes for k = 256. Shorter ones are
    // read as they are and must carry their own 00 at the front.
    if (!work.db.ensureCapacity(blockLen + 1) || (blockLen == k - 1 && !work.db.appendByte(0)) ||
        !work.db.append(block, blockLen)) {
        log.logError("Memory error");
        return false;
    }
    const uint8_t* em = work.db.getData();
    const uint32_t len = work.db.getSize();
    // A one-byte block passes the length checks above, but both the scan and the type 1 test read
    // two bytes.
    if (len < 2) {
        log.logError("Invalid PKCS v1.5 block type.");
        return false;
    }

    if (blockType == 2) {
        uint32_t typeOk = 0;
        uint32_t start = 0;
        // typeOk merely chooses the log text; either way the caller gets false and no output.
        if (scanPkcs1Type2(em, len, typeOk, start) == 0) {
            log.logError(typeOk == 0 ? "Invalid PKCS v1.5 block type."
                                     : "Invalid PKCS v1.5 PS length");
            return false;
        }
        // The scan puts `start` at most at len, so equality means an empty message, which counts
        // as decoded.
        if (start == len) {
            log.logInfo("PKCS1.5 contains no data.");
        } else if (!appendTail(em + start, len - start, out, log)) {
            return false;
        }
        decoded = true;
        return true;
    }

    // Block type 1 carries public data (signatures): plain checks.
    if (em[0] != 0 || em[1] != 1) {
        log.logError("Invalid PKCS v1.5 block type.");
        if (log.m_verboseLogging) {
            log.logDataHex("pkcsData", em, len);
        }
        return false;
    }
    uint32_t i = 2;
    while (i < len && i < k - 1 && em[i] == 0xFF) {
        ++i;
    }
    // The bound is tested first, so a block of FF up to its end is refused without reading past
    // it.
    if (i >= len || em[i] != 0) {
        log.logError("Invalid PKCS v1.5 PS separator");
        if (log.m_verboseLogging) {
            log.logDataHex("pkcsData", em, len);
        }
        return false;
    }
    // The count began at index 2, so a separator at index 10 means eight FF bytes and passes,
    // while one at index 9 means seven and is refused.
    if (i - 2 < 8) {
        log.logError("ps_len is too short for PKCS1.5 padding.");
        if (log.m_verboseLogging) {
            log.logDataHex("pkcsData", em, len);
        }
        return false;
    }
    // The rest after the separator: a 256-byte block with 221 FF bytes has it at index 223,
    // leaving 32 bytes.
    const uint32_t msgLen = len - i - 1;
    if (msgLen == 0) {
        log.logInfo("PKCS1.5 contains no data.");
    } else if (!appendTail(em + i + 1, msgLen, out, log)) {
        return false;
    }
    decoded = true;
    return true;
}

}  // namespace zavora
