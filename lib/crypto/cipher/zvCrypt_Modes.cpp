// Block-cipher modes of operation (NIST SP 800-38A): CBC, ECB, CFB, OFB, CTR.
// State between calls lives in the context, so a stream can be processed in
// any number of pieces with the result of one piece.

#include <cstring>

#include "core/log/LogBase.h"
#include "crypto/cipher/zvCrypt.h"

namespace zavora {

namespace {

struct WorkerText {
    const char* nullData;
    const char* badLength;
    const char* noRoom;
};

// Messages of each worker: [Cbc, Cfb, Ofb][encrypt, decrypt].
constexpr WorkerText kTexts[3][2] = {
    {{"NULL passed to CBC encryptor", "CBC input not a multiple of the cipher block size.",
      "Unable to allocate CBC encrypt output buffer."},
     {"NULL passed to CBC decryptor", "CBC decrypt input not a multiple of the cipher block size.",
      "Unable to allocate CBC decrypt output buffer."}},
    {{"NULL passed to CFB encryptor", "CFB input not a multiple of the cipher block size.",
      "Unable to allocate CFB encrypt output buffer."},
     {"NULL passed to CFB decryptor", "CFB decrypt input not a multiple of the cipher block size.",
      "Unable to allocate CFB decrypt output buffer."}},
    {{"NULL passed to OFB encryptor", "OFB input not a multiple of the cipher block size.",
      "Unable to allocate OFB encrypt output buffer."},
     {"NULL passed to OFB decryptor", "OFB decrypt input not a multiple of the cipher block size.",
      "Unable to allocate OFB decrypt output buffer."}},
};

// Grows out once to size + len + 32 and returns its old end; null on failure.
inline void xorInto(uint8_t* dst, const uint8_t* a, const uint8_t* b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        dst[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    }
}

}  // namespace

uint8_t* _zvCrypt::reserveTail(DataBuffer& out, uint32_t len) {
    uint32_t oldSize = out.getSize();
    if (len > 0xFFFFFFFFu - 32 - oldSize || !out.ensureCapacity(oldSize + len + 32)) {
        return nullptr;
    }
    return out.getData() + oldSize;
}

bool _zvCrypt::cbcCfbOfb(Worker w, bool encrypt, _zvCryptContext* ctx, const uint8_t* data,
                         uint32_t len, DataBuffer& out, LogBase& log) {
    const WorkerText& t = kTexts[static_cast<int>(w)][encrypt ? 0 : 1];
    if (len == 0) {
        return true;
    }
    if (data == nullptr) {
        log.logError(t.nullData);
        return false;
    }
    if (blockSize < 2) {
        return encrypt ? encryptStream(ctx, data, len, out, log)
                       : decryptStream(ctx, data, len, out, log);
    }
    uint32_t bs = blockSize;
    if (len % bs != 0) {
        log.logError(t.badLength);
        return false;
    }
    if (ctx == nullptr || bs > 16) {
        log.logError("No context for cipher mode");
        return false;
    }
    uint8_t* dst = reserveTail(out, len);
    if (dst == nullptr) {
        log.logError(t.noRoom);
        return false;
    }
    // reg is the chaining register carried between blocks and calls.
    uint8_t reg[16];
    uint8_t tmp[16];
    uint8_t cipherBlock[16];
    std::memcpy(reg, ctx->chainBlock, bs);
    for (uint32_t off = 0; off < len; off += bs) {
        switch (w) {
            case Worker::Cbc:
                if (encrypt) {
                    xorInto(tmp, data + off, reg, bs);
                    encryptBlock(tmp, reg);
                    std::memcpy(dst + off, reg, bs);
                } else {
                    // The source may be the output's own block: keep the
                    // ciphertext before writing.
                    std::memcpy(cipherBlock, data + off, bs);
                    decryptBlock(cipherBlock, tmp);
                    xorInto(dst + off, tmp, reg, bs);
                    std::memcpy(reg, cipherBlock, bs);
                }
                break;
            case Worker::Cfb:
                if (encrypt) {
                    encryptBlock(reg, tmp);
                    xorInto(reg, data + off, tmp, bs);
                    std::memcpy(dst + off, reg, bs);
                } else {
                    std::memcpy(cipherBlock, data + off, bs);
                    encryptBlock(reg, tmp);
                    xorInto(dst + off, cipherBlock, tmp, bs);
                    std::memcpy(reg, cipherBlock, bs);
                }
                break;
            case Worker::Ofb:
                // The same in both directions.
                encryptBlock(reg, reg);
                xorInto(dst + off, data + off, reg, bs);
                break;
        }
    }
    std::memcpy(ctx->chainBlock, reg, bs);
    out.setSize(out.getSize() + len);
    return true;
}

bool _zvCrypt::decryptCbc(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                          LogBase& log) {
    return cbcCfbOfb(Worker::Cbc, false, ctx, data, len, out, log);
}

bool _zvCrypt::encryptCfb(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                          LogBase& log) {
    return cbcCfbOfb(Worker::Cfb, true, ctx, data, len, out, log);
}

bool _zvCrypt::decryptCfb(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                          LogBase& log) {
    return cbcCfbOfb(Worker::Cfb, false, ctx, data, len, out, log);
}

bool _zvCrypt::encryptOfb(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                          LogBase& log) {
    return cbcCfbOfb(Worker::Ofb, true, ctx, data, len, out, log);
}

bool _zvCrypt::decryptOfb(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                          LogBase& log) {
    return cbcCfbOfb(Worker::Ofb, false, ctx, data, len, out, log);
}

bool _zvCrypt::encryptEcb(const uint8_t* data, uint32_t len, DataBuffer& out, LogBase& log) {
    return cryptEcb(true, data, len, out, log);
}

bool _zvCrypt::decryptEcb(const uint8_t* data, uint32_t len, DataBuffer& out, LogBase& log) {
    return cryptEcb(false, data, len, out, log);
}

bool _zvCrypt::cryptEcb(bool encrypt, const uint8_t* data, uint32_t len, DataBuffer& out,
                        LogBase& log) {
    if (len == 0) {
        return true;
    }
    if (data == nullptr) {
        log.logError(encrypt ? "NULL passed to ECB encryptor" : "NULL passed to ECB decryptor");
        return false;
    }
    if (blockSize < 2 || blockSize > 16 || len % blockSize != 0) {
        log.logError(encrypt ? "ECB input not a multiple of the cipher block size."
                             : "ECB decrypt input not a multiple of the cipher block size.");
        return false;
    }
    uint8_t* dst = reserveTail(out, len);
    if (dst == nullptr) {
        return false;
    }
    // Each block goes through a copy: the source may be the output's own bytes.
    uint8_t tmp[16];
    for (uint32_t off = 0; off < len; off += blockSize) {
        std::memcpy(tmp, data + off, blockSize);
        if (encrypt) {
            encryptBlock(tmp, dst + off);
        } else {
            decryptBlock(tmp, dst + off);
        }
    }
    out.setSize(out.getSize() + len);
    return true;
}

bool _zvCrypt::cryptCtr(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                        LogBase& log) {
    if (data == nullptr || len == 0) {
        return true;
    }
    if (ctx == nullptr || blockSize < 2 || blockSize > 32) {
        log.logError("No context for cipher mode");
        return false;
    }
    uint8_t* dst = reserveTail(out, len);
    if (dst == nullptr) {
        log.logError("Unable to allocate CTR mode output buffer.");
        return false;
    }
    CtrModeContext& c = ctx->ctr;
    uint32_t bs = blockSize;
    uint32_t i = 0;
    while (i < len) {
        if (c.keyStreamPos == 0) {
            encryptBlock(c.counter, c.keyStream);
            for (uint32_t k = bs; k-- > 0;) {
                if (++c.counter[k] != 0) {
                    break;
                }
            }
            // Whole blocks at once while aligned.
            if (bs == 16) {
                while (len - i >= 16) {
                    xorInto(dst + i, data + i, c.keyStream, 16);
                    i += 16;
                    if (len - i == 0) {
                        break;
                    }
                    encryptBlock(c.counter, c.keyStream);
                    for (uint32_t k = bs; k-- > 0;) {
                        if (++c.counter[k] != 0) {
                            break;
                        }
                    }
                }
                if (i == len) {
                    // The last key-stream block was used whole.
                    c.keyStreamPos = 0;
                    break;
                }
            }
        }
        dst[i] = static_cast<uint8_t>(data[i] ^ c.keyStream[c.keyStreamPos]);
        c.keyStreamPos = (c.keyStreamPos + 1) % bs;
        ++i;
    }
    out.setSize(out.getSize() + len);
    return true;
}

}  // namespace zavora
