// Galois/Counter Mode (NIST SP 800-38D) over a 16-byte block cipher.
//
// GHASH runs on the key prepared for this process's multiplier (crypto/cipher/
// Ghash.h), made by the first set-up on a context and rebuilt only for a new
// key. The text is enciphered and hashed in runs of whole blocks.

#include <cstring>
#include <new>

#include "core/base/ByteOrder.h"
#include "core/base/ConstantTime.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "crypto/cipher/zvCrypt.h"

namespace zavora {

namespace {

constexpr const char* kIncompatible = "Incompatible encryption algorithm";

// ghashAcc = ghashAcc * H.
inline void multiplyByH(_zvGcmContext& g) { g.tables->key.multiply(g.ghashAcc); }

inline void xorBlock(uint8_t* dst, const uint8_t* src) {
    uint64_t a[2];
    uint64_t b[2];
    std::memcpy(a, dst, 16);
    std::memcpy(b, src, 16);
    a[0] ^= b[0];
    a[1] ^= b[1];
    std::memcpy(dst, a, 16);
}

inline void incrementCounter32(uint8_t* y) {
    for (int k = 15; k >= 12; --k) {
        if (++y[k] != 0) {
            break;
        }
    }
}

// Absorbs bytes into the hash in the IV or AAD phase: whole blocks while no
// partial block is pending, then byte-wise with a multiplication at every
// 16th byte. IV bytes are collected in workBlock (they may form the counter
// block directly); AAD bytes go straight into the accumulator.
void absorbBytes(_zvGcmContext& g, const uint8_t* p, uint32_t n, bool intoWorkBlock) {
    uint32_t i = 0;
    if (g.bufLen == 0 && n >= 16) {
        const uint32_t whole = n / 16;
        g.tables->key.absorb(g.ghashAcc, p, whole);
        g.aadBits += 128ull * whole;
        i = whole * 16;
    }
    for (; i < n; ++i) {
        if (intoWorkBlock) {
            g.workBlock[g.bufLen++] = p[i];
            if (g.bufLen == 16) {
                xorBlock(g.ghashAcc, g.workBlock);
                multiplyByH(g);
                g.aadBits += 128;
                g.bufLen = 0;
            }
        } else {
            g.ghashAcc[g.bufLen++] ^= p[i];
            if (g.bufLen == 16) {
                multiplyByH(g);
                g.aadBits += 128;
                g.bufLen = 0;
            }
        }
    }
}

}  // namespace

bool _zvCrypt::gcmSetKey(_zvGcmContext& g) {
    if (g.tables == nullptr) {
        g.tables = new (std::nothrow) _zvGcmContextTables();
        if (g.tables == nullptr) {
            return false;
        }
    }
    uint8_t zero[16] = {};
    encryptBlock(zero, g.hashKey);
    // H is secret: compared without stopping at the first difference.
    bool rebuild = !g.tables->valid || !ctEqual(g.tables->builtFor, g.hashKey, 16);
    std::memset(g.ghashAcc, 0, 16);
    std::memset(g.workBlock, 0, 16);
    g.ivMode = 0;
    g.phase = 0;
    g.bufLen = 0;
    g.aadBits = 0;
    g.textBits = 0;
    if (!rebuild) {
        // Same key as the previous message on this context (TLS records):
        // the GHASH key is already prepared for this H.
        return true;
    }
    g.tables->key.init(g.hashKey);
    std::memcpy(g.tables->builtFor, g.hashKey, 16);
    g.tables->valid = true;
    return true;
}

bool _zvCrypt::gcmAbsorbIv(_zvGcmContext& g, _zvSymSettings& settings, LogBase& log) {
    if (g.phase != 0) {
        log.logError("Not in IV mode.");
        return false;
    }
    if (g.bufLen > 15) {
        log.logError("buflen error.");
        return false;
    }
    // At most 16 IV bytes are kept in the settings: a longer IV cannot be
    // honoured and is refused rather than read past the kept bytes.
    if (settings.ivLength < 0 || settings.ivLength > 16 ||
        static_cast<uint32_t>(settings.ivLength) > settings.iv.getSize()) {
        log.logError("GCM IV longer than 16 bytes is not supported.");
        log.logDataLong("ivLength", settings.ivLength);
        return false;
    }
    // NIST SP 800-38D section 5.2.1.1: the IV holds at least one bit. With no
    // IV every message would run under the all-zero counter block and one
    // known message would give away the authentication key.
    if (settings.ivLength == 0) {
        log.logError("GCM requires an IV of at least 1 byte.");
        return false;
    }
    uint32_t n = static_cast<uint32_t>(settings.ivLength);
    if (static_cast<uint32_t>(g.bufLen) + n > 12) {
        g.ivMode = 1;
    }
    absorbBytes(g, settings.iv.getData(), n, true);
    return true;
}

bool _zvCrypt::gcmAbsorbAad(_zvGcmContext& g, _zvSymSettings& settings, LogBase& log) {
    if (g.bufLen > 16) {
        log.logError("Internal error.");
        return false;
    }
    if (g.phase == 0) {
        if (g.ivMode == 0 && g.bufLen == 12) {
            std::memcpy(g.counterBlock, g.workBlock, 12);
            g.counterBlock[12] = 0;
            g.counterBlock[13] = 0;
            g.counterBlock[14] = 0;
            g.counterBlock[15] = 1;
        } else {
            if (g.bufLen > 0) {
                for (int i = 0; i < g.bufLen; ++i) {
                    g.ghashAcc[i] ^= g.workBlock[i];
                }
                multiplyByH(g);
                g.aadBits += 8u * static_cast<uint32_t>(g.bufLen);
            }
            uint8_t lenBlock[16] = {};
            storeBe64(lenBlock + 8, g.aadBits);
            xorBlock(g.ghashAcc, lenBlock);
            multiplyByH(g);
            std::memcpy(g.counterBlock, g.ghashAcc, 16);
            std::memset(g.ghashAcc, 0, 16);
        }
        std::memcpy(g.initialCounterBlock, g.counterBlock, 16);
        std::memset(g.workBlock, 0, 16);
        g.bufLen = 0;
        g.aadBits = 0;
        g.phase = 1;
    } else if (g.phase != 1 || g.bufLen > 15) {
        log.logError("Internal error 2");
        return false;
    }
    absorbBytes(g, settings.additionalData.getData(), settings.additionalData.getSize(), false);
    return true;
}

bool _zvCrypt::gcmSetup(bool encrypt, _zvCryptContext* ctx, _zvSymSettings& settings,
                        LogBase& log) {
    if (blockSize != 16) {
        log.logError(kIncompatible);
        return false;
    }
    if (ctx == nullptr) {
        log.logError("No context for cipher mode");
        return false;
    }
    if (encrypt) {
        settings.authTag.clear();
    }
    _zvGcmContext& g = ctx->gcm;
    if (!gcmSetKey(g)) {
        log.logError("Unable to allocate GCM tables.");
        return false;
    }
    return gcmAbsorbIv(g, settings, log) && gcmAbsorbAad(g, settings, log);
}

bool _zvCrypt::gcm_encrypt_setup(_zvCryptContext* ctx, _zvSymSettings& settings, LogBase& log) {
    return gcmSetup(true, ctx, settings, log);
}

bool _zvCrypt::gcm_decrypt_setup(_zvCryptContext* ctx, _zvSymSettings& settings, LogBase& log) {
    return gcmSetup(false, ctx, settings, log);
}

void _zvCrypt::gcmNextKeyStream(_zvGcmContext& g) {
    encryptBlock(g.counterBlock, g.workBlock);
    incrementCounter32(g.counterBlock);
}

void _zvCrypt::cryptGcmRuns(_zvGcmContext& g, bool encrypting, const uint8_t* in, uint8_t* out,
                            uint32_t nblocks) {
    // The blocks use the counters from counterBlock on, which names the block
    // after them on return. Runs of 256 blocks stay in the cache between the
    // two passes. The input may be the output: ciphertext is hashed before it
    // is overwritten when decrypting, after it is written when encrypting.
    constexpr uint32_t kRun = 256;
    const ghash::Key& key = g.tables->key;
    while (nblocks > 0) {
        const uint32_t n = nblocks < kRun ? nblocks : kRun;
        if (!encrypting) {
            key.absorb(g.ghashAcc, in, n);
        }
        ctr32Blocks(g.counterBlock, in, out, n);
        if (encrypting) {
            key.absorb(g.ghashAcc, out, n);
        }
        in += 16 * n;
        out += 16 * n;
        nblocks -= n;
    }
}

bool _zvCrypt::gcm_process(int direction, _zvCryptContext* ctx, const uint8_t* data, uint32_t len,
                           DataBuffer& out, LogBase& log) {
    LogContextExitor lce(log, "gcm_process");
    if (len > 0 && data == nullptr) {
        log.logError("NULL input.");
        return false;
    }
    if (ctx == nullptr || ctx->gcm.tables == nullptr || blockSize != 16) {
        return false;
    }
    _zvGcmContext& g = ctx->gcm;
    if (g.bufLen > 16) {
        return false;
    }
    uint32_t oldSize = out.getSize();
    if (reserveTail(out, len) == nullptr) {
        log.logError("Unable to allocate GCM output buffer.");
        return false;
    }
    if (g.phase == 1) {
        if (g.bufLen > 0) {
            g.aadBits += 8u * static_cast<uint32_t>(g.bufLen);
            multiplyByH(g);
        }
        // The first text block uses the counter after the pre-counter block;
        // from here on counterBlock names the next block to start.
        incrementCounter32(g.counterBlock);
        g.phase = 2;
        g.bufLen = 0;
    } else if (g.phase != 2) {
        return false;
    }
    // SP 800-38D section 5.2.1.1: at most 2^32 - 2 blocks of text under one
    // IV; beyond them the 32-bit counter would wrap onto the block that masks
    // the tag and onto the key stream of the first blocks.
    constexpr uint64_t kMaxTextBytes = ((uint64_t{1} << 32) - 2) * 16;
    const uint64_t done = g.textBits / 8 + static_cast<uint64_t>(g.bufLen);
    if (done > kMaxTextBytes || len > kMaxTextBytes - done) {
        log.logError("GCM message too long for one IV (at most 2^32 - 2 blocks).");
        return false;
    }
    uint8_t* dst = out.getData() + oldSize;
    bool encrypting = direction == 1;
    uint32_t i = 0;
    while (i < len) {
        if (g.bufLen == 16) {
            multiplyByH(g);
            g.textBits += 128;
            g.bufLen = 0;
        }
        if (g.bufLen == 0) {
            if (len - i >= 16) {
                const uint32_t whole = (len - i) / 16;
                cryptGcmRuns(g, encrypting, data + i, dst + i, whole);
                g.textBits += 128ull * whole;
                i += 16 * whole;
                continue;
            }
            // A partial block: its key stream is kept for the bytes to come.
            gcmNextKeyStream(g);
        }
        uint8_t in = data[i];
        uint8_t o = static_cast<uint8_t>(in ^ g.workBlock[g.bufLen]);
        dst[i] = o;
        g.ghashAcc[g.bufLen] ^= encrypting ? o : in;
        ++g.bufLen;
        ++i;
    }
    out.setSize(oldSize + len);
    return true;
}

bool _zvCrypt::gcmComputeTag(bool encrypt, _zvCryptContext* ctx, _zvSymSettings& settings,
                             LogBase& log) {
    if (blockSize != 16) {
        log.logError(kIncompatible);
        return false;
    }
    if (ctx == nullptr || ctx->gcm.tables == nullptr) {
        log.logError("invalid GCM mode");
        return false;
    }
    _zvGcmContext& g = ctx->gcm;
    if (g.bufLen > 16) {
        log.logError("invalid GCM buflen");
        return false;
    }
    if (g.phase != 2) {
        log.logError("invalid GCM mode");
        return false;
    }
    if (g.bufLen > 0) {
        g.textBits += 8u * static_cast<uint32_t>(g.bufLen);
        multiplyByH(g);
    }
    storeBe64(g.workBlock, g.aadBits);
    storeBe64(g.workBlock + 8, g.textBits);
    xorBlock(g.ghashAcc, g.workBlock);
    multiplyByH(g);
    uint8_t tag[16];
    encryptBlock(g.initialCounterBlock, tag);
    xorBlock(tag, g.ghashAcc);

    uint32_t t = settings.authTag.getSize();
    uint32_t n = 16;
    if (t >= 12 && t <= 16) {
        n = t;
    } else if (t >= 1 && t <= 11) {
        n = 12;
    }
    if (encrypt) {
        settings.authTag.clear();
        bool ok = settings.authTag.appendExact(tag, 16);
        os::secureZero(tag, sizeof(tag));
        return ok;
    }
    // Constant-time comparison of the expected tag with the computed one.
    if (t != n || !ctEqual(tag, settings.authTag.getData(), n)) {
        // Only the received tag is logged: the tag computed here is the valid tag for the
        // (possibly forged) ciphertext, and writing it to a log would hand out forgeries.
        log.logError("GCM decrypt authentication tag not equal to the expected value.");
        log.logDataHexDb("expectedTag", settings.authTag);
        os::secureZero(tag, sizeof(tag));
        return false;
    }
    os::secureZero(tag, sizeof(tag));
    return true;
}

bool _zvCrypt::gcm_encrypt_finalize(_zvCryptContext* ctx, _zvSymSettings& settings, LogBase& log) {
    LogContextExitor lce(log, "gcm_encrypt_finalize");
    return gcmComputeTag(true, ctx, settings, log);
}

bool _zvCrypt::gcm_decrypt_finalize(_zvCryptContext* ctx, _zvSymSettings& settings, LogBase& log) {
    LogContextExitor lce(log, "gcm_decrypt_finalize");
    return gcmComputeTag(false, ctx, settings, log);
}

}  // namespace zavora
