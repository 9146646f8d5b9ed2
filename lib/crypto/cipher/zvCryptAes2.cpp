/*
 * Keys AES and runs its block, counter and CBC work on one of two back ends: a kernel table picked
 * in the constructor, or the bitsliced code when that pointer is null. initCrypt settles the key
 * size and calls setKey, which expands the key into words and has makeKernelKeys convert them to
 * the form the chosen back end reads. The data methods work from that converted form, so keying
 * must come first. The CBC chaining block and the counter live in the caller's context.
 */
#include "crypto/cipher/zvCryptAes2.h"

#include <cstring>

#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"
#include "crypto/cipher/AesCore.h"

namespace zavora {

_zvCryptAes2::_zvCryptAes2()
    : m_kernels(aes::accelerated()),
      m_encKeys{},
      m_encBytes{},
      m_decBytes{},
      m_sliced{} {
    algorithmId = 2;
    algorithmName.setString("aes");
    blockSize = 16;
}

_zvCryptAes2::~_zvCryptAes2() {
    os::secureZero(m_encKeys, sizeof(m_encKeys));
    os::secureZero(m_encBytes, sizeof(m_encBytes));
    os::secureZero(m_decBytes, sizeof(m_decBytes));
    os::secureZero(&m_sliced, sizeof(m_sliced));
}

void _zvCryptAes2::setKey(const uint8_t* key, uint32_t keyLen) {
    uint8_t k[32] = {};
    if (key != nullptr) {
        std::memcpy(k, key, keyLen < 32 ? keyLen : 32);
    }
    // The key length in 32-bit words, rounded up to a size AES has: 16 bytes give 4, 20 bytes (160
    // bits) give 6, and 25 bytes (200 bits) give 8.
    uint32_t nk;
    if (keyLen * 8 >= 193) {
        nk = 8;
    } else if (keyLen * 8 <= 128) {
        nk = 4;
    } else {
        nk = 6;
    }
    // 10, 12 or 14 rounds. The schedule takes 4 * (rounds + 1) words, so the largest, 4 * 15 = 60,
    // exactly fills m_encKeys.
    m_rounds = static_cast<int32_t>(nk) + 6;
    aes::expandKey(k, static_cast<int>(nk), m_encKeys,
                   m_kernels != nullptr ? m_kernels->subWord : aes::subWordSliced);
    os::secureZero(k, sizeof(k));
    makeKernelKeys();
}

// Fills just the form the current back end reads, so it has to run again whenever m_encKeys or
// m_kernels changes.
void _zvCryptAes2::makeKernelKeys() {
    if (m_kernels == nullptr) {
        aes::sliceKeys(m_encKeys, m_rounds, m_sliced);
        return;
    }
    m_kernels->makeKeys(m_encKeys, m_rounds, m_encBytes, m_decBytes);
}

void _zvCryptAes2::setKernelsForTest(const aes::Kernels* kernels) {
    // The expanded words stay in m_encKeys, so an object that is already keyed can switch back
    // ends without the original key.
    m_kernels = kernels;
    makeKernelKeys();
}

bool _zvCryptAes2::initCrypt(bool /*encrypt*/, _zvSymSettings& settings, _zvCryptContext* ctx,
                             LogBase& /*log*/) {
    int32_t bits = settings.keyLengthBits;
    bits = bits >= 193 ? 256 : (bits <= 128 ? 128 : 192);
    settings.keyLengthBits = bits;
    uint8_t k[32] = {};
    uint32_t have = settings.secretKey.getSize();
    if (have != 0) {
        std::memcpy(k, settings.secretKey.getData(), have < 32 ? have : 32);
    }
    // bits is now 128, 192 or 256, so setKey gets 16, 24 or 32 bytes and picks the same size as
    // the one written back to the settings.
    setKey(k, static_cast<uint32_t>(bits / 8));
    os::secureZero(k, sizeof(k));
    if (ctx != nullptr &&
        (settings.cipherMode == cipher::kModeCtr || settings.cipherMode == cipher::kModeReserved)) {
        ctx->ctr.initCounter(settings.iv.getData(), settings.iv.getSize());
    }
    return true;
}

void _zvCryptAes2::encryptBlock(const uint8_t* in, uint8_t* out) { encryptBlocks(in, out, 1); }

void _zvCryptAes2::decryptBlock(const uint8_t* in, uint8_t* out) { decryptBlocks(in, out, 1); }

void _zvCryptAes2::encryptBlocks(const uint8_t* in, uint8_t* out, size_t n) {
    if (m_kernels != nullptr) {
        m_kernels->encryptBlocks(m_encBytes, m_rounds, in, out, n);
    } else {
        aes::encryptBlocksSliced(m_sliced, m_rounds, in, out, n);
    }
}

void _zvCryptAes2::decryptBlocks(const uint8_t* in, uint8_t* out, size_t n) {
    if (m_kernels != nullptr) {
        m_kernels->decryptBlocks(m_decBytes, m_rounds, in, out, n);
    } else {
        aes::decryptBlocksSliced(m_sliced, m_rounds, in, out, n);
    }
}

void _zvCryptAes2::ctr32Blocks(uint8_t counter[16], const uint8_t* in, uint8_t* out, size_t n) {
    if (m_kernels != nullptr) {
        m_kernels->ctr32(m_encBytes, m_rounds, counter, in, out, n);
    } else {
        aes::ctr32Sliced(m_sliced, m_rounds, counter, in, out, n);
    }
}

void _zvCryptAes2::cbcDecryptBlocks(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t n) {
    if (m_kernels != nullptr) {
        m_kernels->cbcDecrypt(m_decBytes, m_rounds, chain, in, out, n);
    } else {
        // The base version calls the virtual decryptBlocks, which leads back to the bitsliced
        // code, and does the chaining XOR itself.
        _zvCrypt::cbcDecryptBlocks(chain, in, out, n);
    }
}

bool _zvCryptAes2::encryptCbc(_zvCryptContext* ctx, const uint8_t* data, uint32_t len,
                              DataBuffer& out, LogBase& log) {
    if (len == 0) {
        return true;
    }
    if (data == nullptr) {
        log.logError("NULL passed to CBC encryptor");
        return false;
    }
    if (len % 16 != 0) {
        log.logError("AES CBC input not a multiple of the cipher block size.");
        return false;
    }
    if (ctx == nullptr) {
        log.logError("No context for cipher mode");
        return false;
    }
    // Taken before the reservation because the new blocks start here. The size changes only at the
    // setSize below, once the ciphertext is written.
    uint32_t oldSize = out.getSize();
    if (reserveTail(out, len) == nullptr) {
        log.logError("Unable to allocate CBC encrypt output buffer.");
        return false;
    }
    uint8_t* dst = out.getData() + oldSize;
    if (m_kernels != nullptr) {
        m_kernels->cbcEncrypt(m_encBytes, m_rounds, ctx->chainBlock, data, dst, len / 16);
    } else {
        aes::cbcEncryptSliced(m_sliced, m_rounds, ctx->chainBlock, data, dst, len / 16);
    }
    out.setSize(oldSize + len);
    return true;
}

}  // namespace zavora
