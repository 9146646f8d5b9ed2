// Galois/Counter Mode (NIST SP 800-38D) over a 16-byte block cipher.
//
// GHASH multiplies by H with a per-context table of 16 x 256 products (entry
// [i][b] = H times the block whose byte i is b), so one multiplication is 16
// look-ups and XORs. The table is made by the first set-up on a context and
// rebuilt for every new key.

#include <cstring>
#include <new>

#include "core/base/ByteOrder.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "crypto/cipher/zvCrypt.h"

namespace zavora {

namespace {

constexpr const char* kIncompatible = "Incompatible encryption algorithm";

// Multiplication in GF(2^128) with the bit order and polynomial of GCM
// (bit 0 is the most significant bit of byte 0; R = 11100001 || 0^120).
void ghashMultiply(const uint8_t* x, const uint8_t* y, uint8_t* out) {
    uint64_t zh = 0;
    uint64_t zl = 0;
    uint64_t vh = loadBe64(y);
    uint64_t vl = loadBe64(y + 8);
    for (int i = 0; i < 128; ++i) {
        if (((x[i / 8] >> (7 - i % 8)) & 1) != 0) {
            zh ^= vh;
            zl ^= vl;
        }
        bool lsb = (vl & 1) != 0;
        vl = (vl >> 1) | (vh << 63);
        vh >>= 1;
        if (lsb) {
            vh ^= 0xE100000000000000ull;
        }
    }
    storeBe64(out, zh);
    storeBe64(out + 8, zl);
}

// Multiplies an entry by x^8 (one byte position to the right).
void shiftEntryByte(const uint8_t* in, uint8_t* out) {
    uint64_t vh = loadBe64(in);
    uint64_t vl = loadBe64(in + 8);
    for (int k = 0; k < 8; ++k) {
        bool lsb = (vl & 1) != 0;
        vl = (vl >> 1) | (vh << 63);
        vh >>= 1;
        if (lsb) {
            vh ^= 0xE100000000000000ull;
        }
    }
    storeBe64(out, vh);
    storeBe64(out + 8, vl);
}

// ghashAcc = ghashAcc * H through the table.
inline void multiplyByH(_zvGcmContext& g) {
    uint64_t r[2] = {0, 0};
    const uint8_t* z = g.ghashAcc;
    for (int i = 0; i < 16; ++i) {
        uint64_t e[2];
        std::memcpy(e, g.tables->entry[i][z[i]], 16);
        r[0] ^= e[0];
        r[1] ^= e[1];
    }
    std::memcpy(g.ghashAcc, r, 16);
}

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
    while (g.bufLen == 0 && n - i >= 16) {
        xorBlock(g.ghashAcc, p + i);
        multiplyByH(g);
        g.aadBits += 128;
        i += 16;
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
    bool rebuild = !g.tables->valid || std::memcmp(g.tables->builtFor, g.hashKey, 16) != 0;
    std::memset(g.ghashAcc, 0, 16);
    std::memset(g.workBlock, 0, 16);
    g.ivMode = 0;
    g.phase = 0;
    g.bufLen = 0;
    g.aadBits = 0;
    g.textBits = 0;
    if (!rebuild) {
        // Same key as the previous message on this context (TLS records):
        // the table is already the one for this H.
        return true;
    }
    uint8_t x[16] = {};
    for (int b = 0; b < 256; ++b) {
        x[0] = static_cast<uint8_t>(b);
        ghashMultiply(x, g.hashKey, g.tables->entry[0][b]);
    }
    for (int i = 1; i < 16; ++i) {
        for (int b = 0; b < 256; ++b) {
            shiftEntryByte(g.tables->entry[i - 1][b], g.tables->entry[i][b]);
        }
    }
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
    incrementCounter32(g.counterBlock);
    encryptBlock(g.counterBlock, g.workBlock);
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
    if (len > 0xFFFFFFFFu - 32 - oldSize || !out.ensureCapacity(oldSize + len + 32)) {
        log.logError("Unable to allocate GCM output buffer.");
        return false;
    }
    if (g.phase == 1) {
        if (g.bufLen > 0) {
            g.aadBits += 8u * static_cast<uint32_t>(g.bufLen);
            multiplyByH(g);
        }
        gcmNextKeyStream(g);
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
            gcmNextKeyStream(g);
            g.bufLen = 0;
        }
        if (g.bufLen == 0 && len - i >= 16) {
            // A whole block: the key stream block is consumed at once and the
            // next one prepared.
            uint8_t c[16];
            if (encrypting) {
                std::memcpy(c, data + i, 16);
                xorBlock(c, g.workBlock);
                std::memcpy(dst + i, c, 16);
            } else {
                std::memcpy(c, data + i, 16);
                std::memcpy(dst + i, c, 16);
                xorBlock(dst + i, g.workBlock);
            }
            xorBlock(g.ghashAcc, c);
            multiplyByH(g);
            g.textBits += 128;
            gcmNextKeyStream(g);
            i += 16;
            continue;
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
        bool ok = settings.authTag.append(tag, 16);
        os::secureZero(tag, sizeof(tag));
        return ok;
    }
    // Constant-time comparison of the expected tag with the computed one.
    uint8_t diff = t == n ? 0 : 1;
    const uint8_t* expected = settings.authTag.getData();
    for (uint32_t k = 0; k < n && t == n; ++k) {
        diff |= static_cast<uint8_t>(tag[k] ^ expected[k]);
    }
    if (diff != 0) {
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
