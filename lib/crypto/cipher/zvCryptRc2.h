#pragma once
// RC2 (RFC 2268) with its key length and effective key bits taken from the settings.

#include <cstdint>

#include "crypto/cipher/zvCrypt.h"

namespace zavora {

// The RC2 cipher (id 8, "rc2", 8-byte blocks, little-endian 16-bit words). The
// expanded key is wiped when the object is destroyed or rekeyed.
class _zvCryptRc2 : public _zvCrypt {
public:
    _zvCryptRc2();
    ~_zvCryptRc2() override;

    // Loads the CTR counter in modes 3 and 4, then expands secretKey with
    // keyLengthBits / 8 key bytes and rc2EffectiveBits (log context
    // "initCrypt_rc2"). Always true.
    bool initCrypt(bool encrypt, _zvSymSettings& settings, _zvCryptContext* ctx,
                   LogBase& log) override;
    void encryptBlock(const uint8_t* in, uint8_t* out) override;
    void decryptBlock(const uint8_t* in, uint8_t* out) override;

    // The key expansion of RFC 2268 section 2 into the cipher. The key length in
    // bytes is brought into 1..128 (0 or less gives 1) and the effective bits into
    // 1..1024 (0, less, or above 1024 give 1024). The key is the first keyLen bytes
    // of `key`; when the buffer holds fewer, the missing bytes are zeros (nothing is
    // read past its end). Always true.
    static bool rc2ExpandKey(_zvCryptRc2& cipher, const DataBuffer& key, int32_t keyLen,
                             int32_t effectiveBits);

private:
    uint16_t m_k[64];
};

}  // namespace zavora
