// Block-cipher modes of operation (NIST SP 800-38A): CBC, ECB, CFB, OFB, CTR.
// State between calls lives in the context, so a stream can be processed in
// any number of pieces with the result of one piece.

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"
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

// dst = a ^ b over n bytes; dst may be a or b.
inline void xorInto(uint8_t* dst, const uint8_t* a, const uint8_t* b, uint32_t n) {
    uint32_t i = 0;
    for (; n - i >= 8; i += 8) {
        uint64_t x;
        uint64_t y;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        x ^= y;
        std::memcpy(dst + i, &x, 8);
    }
    for (; i < n; ++i) {
        dst[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    }
}

}  // namespace

uint8_t* _zvCrypt::reserveTail(DataBuffer& out, uint32_t len) {
    uint32_t oldSize = out.getSize();
    // In 64 bits: near 4 GiB the 32-bit sum would wrap and pass the check.
    const uint64_t need = static_cast<uint64_t>(oldSize) + len + 32;
    if (need > 0xFFFFFFFFu || !out.ensureCapacity(static_cast<uint32_t>(need))) {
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
    if (!encrypt && (w == Worker::Cbc || w == Worker::Cfb)) {
        // Decryption of these modes is parallel: whole runs of blocks.
        decryptChainedRuns(w == Worker::Cbc, ctx, data, dst, len);
        out.setSize(out.getSize() + len);
        return true;
    }
    // reg is the chaining register carried between blocks and calls; the
    // encryptions of CBC and CFB, and OFB, are serial.
    uint8_t reg[16];
    uint8_t tmp[16];
    std::memcpy(reg, ctx->chainBlock, bs);
    for (uint32_t off = 0; off < len; off += bs) {
        switch (w) {
            case Worker::Cbc:
                xorInto(tmp, data + off, reg, bs);
                encryptBlock(tmp, reg);
                std::memcpy(dst + off, reg, bs);
                break;
            case Worker::Cfb:
                encryptBlock(reg, tmp);
                xorInto(reg, data + off, tmp, bs);
                std::memcpy(dst + off, reg, bs);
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

void _zvCrypt::cbcDecryptBlocks(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t n) {
    if (n == 0) {
        return;
    }
    const uint32_t bs = blockSize;
    if (in != out) {
        // P[i] = D(C[i]) ^ C[i-1], with C[-1] the chaining block: straight from
        // the input, which stays intact.
        const uint32_t len = static_cast<uint32_t>(n * bs);
        decryptBlocks(in, out, n);
        xorInto(out, out, chain, bs);
        xorInto(out + bs, out + bs, in, len - bs);
        std::memcpy(chain, in + len - bs, bs);
        return;
    }
    // In place: a run of ciphertext is copied first, as each block's chaining
    // value is the ciphertext block before it.
    constexpr uint32_t kRun = 2048;
    uint8_t saved[kRun];
    const size_t runBlocks = kRun / bs;
    for (size_t done = 0; done < n;) {
        const size_t nb = n - done < runBlocks ? n - done : runBlocks;
        const uint32_t len = static_cast<uint32_t>(nb * bs);
        uint8_t* p = out + done * bs;
        std::memcpy(saved, p, len);
        decryptBlocks(saved, p, nb);
        xorInto(p, p, chain, bs);
        xorInto(p + bs, p + bs, saved, len - bs);
        std::memcpy(chain, saved + len - bs, bs);
        done += nb;
    }
}

void _zvCrypt::decryptChainedRuns(bool cbc, _zvCryptContext* ctx, const uint8_t* data,
                                  uint8_t* dst, uint32_t len) {
    const uint32_t bs = blockSize;
    uint8_t* reg = ctx->chainBlock;
    const uintptr_t from = reinterpret_cast<uintptr_t>(data);
    const uintptr_t to = reinterpret_cast<uintptr_t>(dst);
    const bool apart = from + len <= to || to + len <= from;
    if (!apart && from != to) {
        // The output lies partly over the input: the ciphertext is moved to
        // where the output goes and deciphered there in place. Run by run from
        // where it lies, the output of one run would overwrite the ciphertext
        // of a later one whenever it lies ahead of the input.
        std::memmove(dst, data, len);
        data = dst;
    }
    if (cbc) {
        cbcDecryptBlocks(reg, data, dst, len / bs);
        return;
    }
    // CFB, P[i] = C[i] ^ E(C[i-1]): the chaining values are the register, then
    // every ciphertext block but the last; a run of ciphertext is copied first,
    // as in place its output overwrites it.
    constexpr uint32_t kRun = 2048;
    uint8_t saved[kRun];
    uint8_t work[kRun];
    const uint32_t runMax = kRun / bs * bs;
    for (uint32_t off = 0; off < len;) {
        const uint32_t n = len - off < runMax ? len - off : runMax;
        const size_t nb = n / bs;
        std::memcpy(saved, data + off, n);
        std::memcpy(work, reg, bs);
        std::memcpy(work + bs, saved, n - bs);
        encryptBlocks(work, work, nb);
        xorInto(dst + off, saved, work, n);
        std::memcpy(reg, saved + n - bs, bs);
        off += n;
    }
    os::secureZero(work, sizeof(work));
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
    // The source may be the output's own bytes: the bulk primitives allow in == out.
    if (encrypt) {
        encryptBlocks(data, dst, len / blockSize);
    } else {
        decryptBlocks(data, dst, len / blockSize);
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
    const uint32_t bs = blockSize;
    uint32_t i = 0;
    while (i < len) {
        if (c.keyStreamPos == 0) {
            if (bs == 16 && len - i >= 16) {
                // Whole blocks at once, in runs where the low 32 bits of the
                // counter do not wrap; the carry into the upper bytes follows.
                uint64_t nb = (len - i) / 16;
                const uint64_t room = 0x100000000ull - loadBe32(c.counter + 12);
                if (nb > room) {
                    nb = room;
                }
                ctr32Blocks(c.counter, data + i, dst + i, static_cast<size_t>(nb));
                if (nb == room) {
                    for (int k = 11; k >= 0; --k) {
                        if (++c.counter[k] != 0) {
                            break;
                        }
                    }
                }
                i += static_cast<uint32_t>(nb * 16);
                continue;
            }
            encryptBlock(c.counter, c.keyStream);
            for (uint32_t k = bs; k-- > 0;) {
                if (++c.counter[k] != 0) {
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
