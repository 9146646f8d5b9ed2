/*
 * Wraps and unwraps key material with AES in the manner of RFC 3394, and runs whole buffers
 * through AES-CBC. The wrap pair drives single block operations on a cipher keyed by keyWithKek
 * and shuffles its registers inside the output buffer. The two buffer functions are fronts for
 * cryptBuffer, which fills a settings object and passes it to the same cipher class. Both paths
 * clear out before their first check, so a refused input leaves it empty.
 */
#include "crypto/cipher/AesUtil.h"

#include <cstring>

#include "core/base/ConstantTime.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"
#include "crypto/cipher/zvCryptAes2.h"

namespace zavora {

namespace {

// The initial value that wrapping puts in front of the key data; unwrapping must arrive at the
// same eight bytes again, which is its integrity check.
constexpr uint8_t kDefaultIv[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

// KEK size normalised as the cipher's initCrypt does.
void keyWithKek(_zvCryptAes2& aes, const DataBuffer& kek) {
    uint32_t n = kek.getSize();
    uint32_t bits = n * 8;
    // Rounds up to the next AES key size: a 20-byte KEK is 160 bits and becomes 24 bytes, the last
    // four of them zero.
    uint32_t keyLen = bits >= 193 ? 32 : (bits <= 128 ? 16 : 24);
    uint8_t k[32] = {};
    if (n != 0) {
        std::memcpy(k, kek.getData(), n < 32 ? n : 32);
    }
    aes.setKey(k, keyLen);
    os::secureZero(k, sizeof(k));
}

bool cryptBuffer(bool encrypt, int32_t keyBits, const char* password, const DataBuffer& key,
                 const uint8_t* data, uint32_t n, DataBuffer& out, LogBase& log) {
    // data must not point into out, because out is cleared before data is read.
    out.clear();
    // Tested before the null check, so null data with a zero length counts as success.
    if (n == 0) {
        return true;
    }
    if (data == nullptr) {
        return false;
    }
    _zvSymSettings settings;
    settings.setKeyLength(keyBits, cipher::kAes);
    settings.cipherMode = cipher::kModeCbc;
    settings.paddingScheme = 0;
    // Only a null pointer selects the key buffer; an empty password string still takes the
    // password path.
    bool keyed = password != nullptr ? settings.setKeyFromPassword(password)
                                     : settings.secretKey.appendDb(key);
    if (!keyed) {
        return false;
    }
    _zvCryptAes2 aes;
    DataBuffer in;
    if (encrypt) {
        in.m_secure = true;
        if (!in.append(data, n)) {
            return false;
        }
        return aes.encryptAll(settings, in, out, log);
    }
    // Decryption reads the caller's bytes in place.
    in.borrowData(data, n);
    // The result is held back so that the borrowed bytes are detached on failure too, before the
    // destructor of in runs.
    bool ok = aes.decryptAll(settings, in, out, log);
    in.dropData();
    return ok;
}

}  // namespace

bool aesKeyWrap(const DataBuffer& kek, const DataBuffer& keyData, DataBuffer& out, LogBase& log) {
    out.clear();
    uint32_t len = keyData.getSize();
    if (len == 0 || len % 8 != 0) {
        log.logError("Key data must be a multiple of 8 bytes in length.");
        log.logDataUint32("keyDataLen", len);
        return false;
    }
    if (len < 16) {
        // One block would be wrapped by a form that RFC 3394 does not define
        // and that its unwrapping rejects.
        log.logError("Key data must be at least 16 bytes in length.");
        log.logDataUint32("keyDataLen", len);
        return false;
    }
    _zvCryptAes2 aes;
    keyWithKek(aes, kek);
    uint32_t n = len / 8;
    // out is laid out as the register A (8 bytes) followed by the blocks R1 to Rn, so the loop
    // works in place and leaves the finished result there.
    if (!out.append(kDefaultIv, 8) || !out.append(keyData.getData(), len)) {
        out.secureClear();
        return false;
    }
    // Taken after both appends, since a growing buffer may move its storage.
    uint8_t* a = out.getData();
    uint8_t* r = a + 8;
    uint8_t b[16];
    for (uint32_t j = 0; j <= 5; ++j) {
        for (uint32_t i = 1; i <= n; ++i) {
            std::memcpy(b, a, 8);
            std::memcpy(b + 8, r + 8 * (i - 1), 8);
            aes.encryptBlock(b, b);
            // The step number, counting from 1 to 6n. A 16-byte key has n = 2, so t runs from 1 to
            // 12.
            uint64_t t = static_cast<uint64_t>(n) * j + i;
            // XORs t big-endian into the A half: t = 258 changes b[7] by 2 and b[6] by 1.
            for (int k = 7; k >= 0; --k) {
                b[k] ^= static_cast<uint8_t>(t);
                t >>= 8;
            }
            std::memcpy(a, b, 8);
            std::memcpy(r + 8 * (i - 1), b + 8, 8);
        }
    }
    os::secureZero(b, sizeof(b));
    if (out.getSize() != len + 8) {
        log.logError("Output is not the expected size.");
        log.logDataUint32("outNumBytes", out.getSize());
        return false;
    }
    return true;
}

bool aesKeyUnwrap(const DataBuffer& kek, const DataBuffer& wrapped, DataBuffer& out, LogBase& log) {
    out.clear();
    uint32_t len = wrapped.getSize();
    if (len < 16 || len % 8 != 0) {
        log.logError("Key data must be a multiple of 8 bytes in length.");
        log.logDataUint32("keyDataLen", len);
        return false;
    }
    if (len < 24) {
        log.logError("Wrapped key data must be at least 24 bytes in length.");
        log.logDataUint32("keyDataLen", len);
        return false;
    }
    _zvCryptAes2 aes;
    keyWithKek(aes, kek);
    // The first block is the register A, not key data: 24 wrapped bytes give n = 2.
    uint32_t n = len / 8 - 1;
    uint8_t a[8];
    std::memcpy(a, wrapped.getData(), 8);
    // Only the R blocks go into out; A stays in a local, so the result needs no trimming.
    if (!out.append(wrapped.getData() + 8, len - 8)) {
        out.secureClear();
        return false;
    }
    uint8_t* r = out.getData();
    uint8_t b[16];
    // Runs the wrap steps backwards, t falling from 6n to 1. j is signed because the loop ends
    // when it drops below zero, while the unsigned i stops at 1.
    for (int j = 5; j >= 0; --j) {
        for (uint32_t i = n; i >= 1; --i) {
            uint64_t t = static_cast<uint64_t>(n) * static_cast<uint32_t>(j) + i;
            std::memcpy(b, a, 8);
            // Wrapping XORs t in after encrypting, so here it has to come off before decrypting.
            for (int k = 7; k >= 0; --k) {
                b[k] ^= static_cast<uint8_t>(t);
                t >>= 8;
            }
            std::memcpy(b + 8, r + 8 * (i - 1), 8);
            aes.decryptBlock(b, b);
            std::memcpy(a, b, 8);
            std::memcpy(r + 8 * (i - 1), b + 8, 8);
        }
    }
    os::secureZero(b, sizeof(b));
    if (out.getSize() != n * 8) {
        log.logError("Output is not the expected size.");
        log.logDataUint32("outNumBytes", out.getSize());
        out.secureClear();
        return false;
    }
    // Integrity check in constant time; on failure nothing unwrapped stays.
    if (!ctEqual(a, kDefaultIv, 8)) {
        out.secureClear();
        log.logError("KEK is not the correct key.");
        return false;
    }
    return true;
}

bool aesEncryptBuffer(int32_t keyBits, const char* password, const DataBuffer& key,
                      const uint8_t* data, uint32_t n, DataBuffer& out, LogBase& log) {
    return cryptBuffer(true, keyBits, password, key, data, n, out, log);
}

bool aesDecryptBuffer(int32_t keyBits, const char* password, const DataBuffer& key,
                      const uint8_t* data, uint32_t n, DataBuffer& out, LogBase& log) {
    return cryptBuffer(false, keyBits, password, key, data, n, out, log);
}

}  // namespace zavora
