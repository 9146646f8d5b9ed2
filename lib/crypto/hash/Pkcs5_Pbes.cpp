// The password-based encryption schemes: PBES1, PBES2 and PBEWithMD5AndTripleDES.

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/FuzzMode.h"
#include "core/os/SecureZero.h"
#include "crypto/cipher/AesUtil.h"
#include "crypto/cipher/zvCrypt.h"
#include "crypto/cipher/zvCryptDes.h"
#include "crypto/hash/Pkcs5.h"
#include "crypto/hash/zvMd5.h"

namespace zavora {

namespace {

uint32_t textLength(const char* s) {
    return s != nullptr ? static_cast<uint32_t>(std::strlen(s)) : 0;
}

// The one-shot cipher operation; a failure leaves out wiped and empty.
bool runCipher(_zvCrypt& c, bool encrypt, _zvSymSettings& s, DataBuffer& in, DataBuffer& out,
               LogBase& log) {
    bool ok = encrypt ? c.encryptAll(s, in, out, log) : c.decryptAll(s, in, out, log);
    // Bad padding shows only at the end of a decryption, when out may already hold plaintext.
    if (!ok) {
        out.secureClear();
    }
    return ok;
}

// Settings of the schemes' CBC mode with PKCS#7 padding; false when the key
// cannot be stored.
bool cbcSettings(_zvSymSettings& s, int32_t keyLengthBits, const uint8_t* key, uint32_t keyLen,
                 LogBase& log) {
    s.cipherMode = cipher::kModeCbc;
    s.paddingScheme = 0;
    // The bit length is stored as given and not worked out from keyLen: single DES passes 56 along
    // with 8 key bytes.
    s.keyLengthBits = keyLengthBits;
    if (!s.secretKey.append(key, keyLen)) {
        log.logMemoryAllocFailure(2, keyLen);
        return false;
    }
    return true;
}

// The shared body of pbes2Decrypt and pbes2Encrypt.
bool pbes2(bool encrypt, const char* password, const char* prfHashName, CipherAlgorithmId cipherId,
           int32_t keyLengthBits, int32_t rc2EffectiveBits, const DataBuffer& salt,
           int32_t iterations, const DataBuffer& iv, DataBuffer& in, DataBuffer& out,
           LogBase& log) {
    // out is cleared before in is read, so the two must be different buffers.
    out.m_secure = true;
    out.secureClear();
    DataBuffer dk;
    // Division drops odd bits: 128 gives 16 bytes and 130 gives 16 as well. Zero or a negative
    // length gives 0, for which PBKDF2 returns an empty key.
    uint32_t dkLen = keyLengthBits > 0 ? static_cast<uint32_t>(keyLengthBits) / 8 : 0;
    if (!Pkcs5::pbkdf2WithPasswordText(password, prfHashName, salt, iterations, dkLen, dk, log)) {
        return false;
    }
    bool ok;
    // Key wrap works from dk alone, so iv and rc2EffectiveBits are ignored on this path.
    if (cipherId == Pkcs5::kAesKeyWrap) {
        ok = encrypt ? aesKeyWrap(dk, in, out, log) : aesKeyUnwrap(dk, in, out, log);
        if (!ok) {
            out.secureClear();
        }
        return ok;
    }
    // The cipher object belongs to this function from here on, so each later path has to reach
    // deleteObject.
    _zvCrypt* c = _zvCrypt::createNewCrypt(cipherId);
    if (c == nullptr) {
        log.logError(encrypt ? "Encryption algorithm ID is invalid for PBES2 encrypt"
                             : "Encryption algorithm ID is invalid for PBES2 decrypt");
        return false;
    }
    _zvSymSettings s;
    // The IV goes in as given; the cipher takes its first block, zero-extended.
    ok = cbcSettings(s, keyLengthBits, dk.getData(), dk.getSize(), log) && s.iv.appendDb(iv);
    s.rc2EffectiveBits = rc2EffectiveBits;
    // When the key or the IV could not be stored the cipher is skipped, but control still reaches
    // deleteObject.
    ok = ok && runCipher(*c, encrypt, s, in, out, log);
    ZavoraObject::deleteObject(c);
    return ok;
}

}  // namespace

bool Pkcs5::pbes1Decrypt(const char* password, const char* hashName, CipherAlgorithmId cipherId,
                         const DataBuffer& salt, int32_t iterations, DataBuffer& encrypted,
                         DataBuffer& out, LogBase& log) {
    out.m_secure = true;
    out.secureClear();
    DataBuffer dk;
    if (!pbkdf1(password, hashName, salt, iterations, 16, dk)) {
        log.logError("PBKDF1 failed.");
        return false;
    }
    if (cipherId != cipher::kDes && cipherId != cipher::kRc2) {
        log.logInfo(
            "Using RC2.  Underlying decryption algorithm for PBES1 must be either DES or RC2.");
        // Overwriting cipherId keeps the cipher created below and the key length chosen for it in
        // step.
        cipherId = cipher::kRc2;
    }
    _zvCrypt* c = _zvCrypt::createNewCrypt(cipherId);
    if (c == nullptr) {
        log.logError("Encryption algorithm ID is invalid for PBES1 decrypt");
        return false;
    }
    // DK[0..8) is the key, DK[8..16) the IV (a digest shorter than 16 bytes gives a
    // shorter IV, zero-extended by the cipher).
    uint32_t n = dk.getSize();
    _zvSymSettings s;
    // DES counts 56 bits in its 8 key bytes because the other 8 are parity; RC2 uses all 64.
    bool ok = cbcSettings(s, cipherId == cipher::kDes ? 56 : 64, dk.getData(), n < 8 ? n : 8, log);
    // Both slices stay inside dk: 16 bytes split into 8 and 8, while a result of 8 bytes or fewer
    // all goes to the key and leaves no IV.
    s.setIvBytes(dk.getData() + (n < 8 ? n : 8), n > 8 ? n - 8 : 0);
    s.rc2EffectiveBits = 64;
    ok = ok && runCipher(*c, false, s, encrypted, out, log);
    ZavoraObject::deleteObject(c);
    return ok;
}

bool Pkcs5::pbes2Decrypt(const char* password, const char* prfHashName, CipherAlgorithmId cipherId,
                         int32_t keyLengthBits, int32_t rc2EffectiveBits, const DataBuffer& salt,
                         int32_t iterations, const DataBuffer& iv, DataBuffer& in, DataBuffer& out,
                         LogBase& log) {
    return pbes2(false, password, prfHashName, cipherId, keyLengthBits, rc2EffectiveBits, salt,
                 iterations, iv, in, out, log);
}

bool Pkcs5::pbes2Encrypt(const char* password, const char* prfHashName, CipherAlgorithmId cipherId,
                         int32_t keyLengthBits, int32_t rc2EffectiveBits, const DataBuffer& salt,
                         int32_t iterations, const DataBuffer& iv, DataBuffer& in, DataBuffer& out,
                         LogBase& log) {
    return pbes2(true, password, prfHashName, cipherId, keyLengthBits, rc2EffectiveBits, salt,
                 iterations, iv, in, out, log);
}

// Each 4-byte half of the salt starts its own MD5 chain. The two 16-byte results are joined to 32
// bytes and then split into 24 bytes of key and 8 of IV, so the key takes the whole first digest
// and half of the second.
bool Pkcs5::PBEWithMD5AndTripleDES_decrypt(bool encrypt, const char* password,
                                           const DataBuffer& salt, int32_t iterations,
                                           DataBuffer& in, DataBuffer& out, LogBase& log) {
    LogContextExitor lce(log, "PBEWithMD5AndTripleDES_decrypt");
    out.m_secure = true;
    out.secureClear();
    if (salt.getSize() != 8) {
        log.logError("Salt must be 8 bytes.");
        return false;
    }
    if (iterations < 1) {
        log.logError("Iteration count must be at least 1.");
        return false;
    }
    uint8_t s[8];
    std::memcpy(s, salt.getData(), 8);
    // public data: the salt
    if (std::memcmp(s, s + 4, 4) == 0) {
        // Key stores written with this scheme depend on exactly this rearrangement.
        uint8_t b0 = s[0];
        uint8_t b1 = s[1];
        s[0] = s[3];
        s[1] = b0;
        s[2] = b1;
    }
    uint8_t derived[32];
    uint8_t t[_zvMd5::kDigestLen];
    _zvMd5 md5;
    for (int half = 0; half < 2; ++half) {
        std::memcpy(t, s + 4 * half, 4);
        // t holds only the 4 salt bytes at first; from the second round on it holds a full 16-byte
        // digest, and tLen follows that change.
        uint32_t tLen = 4;
        for (int32_t i = 0; i < os::fuzzCapWork(iterations); ++i) {
            // The password goes into every round, unlike in PBKDF1, where only the first digest
            // sees it. The result needs its own buffer because t is one of the inputs.
            const uint8_t* pieces[2] = {t, reinterpret_cast<const uint8_t*>(password)};
            uint32_t lengths[2] = {tLen, textLength(password)};
            uint8_t next[_zvMd5::kDigestLen];
            md5.digestPieces(pieces, lengths, 2, next);
            std::memcpy(t, next, sizeof t);
            os::secureZero(next, sizeof next);
            tLen = sizeof t;
        }
        std::memcpy(derived + 16 * half, t, 16);
    }
    _zvCryptDes des;
    _zvSymSettings settings;
    // Triple DES is given its full 192 bits, parity included, to match the 24 key bytes.
    bool ok = cbcSettings(settings, 192, derived, 24, log);
    settings.setIvBytes(derived + 24, 8);
    // The settings have the key and IV by now, so the stack copies can go before the cipher runs.
    // This order relies on append and setIvBytes having copied the bytes.
    os::secureZero(t, sizeof t);
    os::secureZero(derived, sizeof derived);
    return ok && runCipher(des, encrypt, settings, in, out, log);
}

}  // namespace zavora
