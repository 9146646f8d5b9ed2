/*
 * A store enciphers into the single ciphertext buffer and a read deciphers from it into the
 * caller's buffer, both under a key buffer that the caller must pass again with each call.
 */
#include "core/buffer/zvSecureData.h"

#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "crypto/cipher/AesUtil.h"
#include "crypto/random/RandomSource.h"

namespace zavora {

zvSecureData::zvSecureData() { m_cipherText.m_secure = true; }

zvSecureData::~zvSecureData() { m_cipherText.secureFree(); }

void zvSecureData::secureClear() { m_cipherText.secureClear(); }

bool zvSecureData::setData(DataBuffer& key, const uint8_t* p, uint32_t n, LogBase& log) {
    key.m_secure = true;
    if (key.getSize() == 0 && !genRandomBytes(32, key)) {
        log.logError("Failed to generate 32 random bytes.");
        return false;
    }
    // Wiped before the input is looked at, so a store of nothing or a failed encryption also ends
    // the old secret.
    m_cipherText.secureClear();
    if (p == nullptr || n == 0) {
        return true;
    }
    return aesEncryptBuffer(256, nullptr, key, p, n, m_cipherText, log);
}

bool zvSecureData::setDb(DataBuffer& key, DataBuffer& db) {
    db.m_secure = true;
    LogNull quiet;
    return setData(key, db.getData(), db.getSize(), quiet);
}

bool zvSecureData::getData(DataBuffer& key, DataBuffer& out, LogBase& log) {
    key.m_secure = true;
    out.m_secure = true;
    out.secureClear();
    // Tested before the key: with nothing stored, even an empty key gives true.
    if (m_cipherText.getSize() == 0) {
        return true;
    }
    if (key.getSize() == 0) {
        return false;
    }
    return aesDecryptBuffer(256, nullptr, key, m_cipherText.getData(), m_cipherText.getSize(), out,
                            log);
}

}  // namespace zavora
