#pragma once
// AES (FIPS 197) for 128-, 192- and 256-bit keys.

#include <cstdint>

#include "crypto/cipher/zvCrypt.h"

namespace zavora {

// The AES cipher (id 2, "aes", 16-byte blocks). initCrypt builds both the
// encryption and the equivalent-inverse decryption schedules. Block
// operations are table-driven and allocation-free; the round keys are wiped
// when the object is destroyed or rekeyed.
class _zvCryptAes2 : public _zvCrypt {
public:
    _zvCryptAes2();
    ~_zvCryptAes2() override;

    // CBC encryption straight into the output's tail.
    bool encryptCbc(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                    LogBase& log) override;
    // Normalises keyLengthBits (>= 193 -> 256, <= 128 -> 128, else 192) and
    // writes it back; the key is the first keyLengthBits / 8 bytes of
    // secretKey zero-extended to 32 bytes. Loads the CTR counter in modes 3
    // and 4. Always true.
    bool initCrypt(bool encrypt, _zvSymSettings& settings, _zvCryptContext* ctx,
                   LogBase& log) override;
    void encryptBlock(const uint8_t* in, uint8_t* out) override;
    void decryptBlock(const uint8_t* in, uint8_t* out) override;

    // Keys the cipher directly with 16, 24 or 32 bytes (other lengths are
    // zero-extended or cut as in initCrypt).
    void setKey(const uint8_t* key, uint32_t keyLen);

    int32_t rounds() const { return m_rounds; }

private:
    int32_t m_rounds = 14;
    uint32_t m_encKeys[60];
    uint32_t m_decKeys[60];
};

}  // namespace zavora
