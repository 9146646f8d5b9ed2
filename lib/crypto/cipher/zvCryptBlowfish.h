#pragma once
// Blowfish, 64-bit blocks read as two big-endian words.

#include <cstdint>

#include "crypto/cipher/BlowfishState.h"
#include "crypto/cipher/zvCrypt.h"

namespace zavora {

// Standard Blowfish (id 6, "blowfish2", 8-byte blocks) in every mode of the
// framework. Each half of a block is a big-endian 32-bit word. The P-array and
// S-boxes live inside the object and are wiped by the destructor.
class _zvCryptBlowfish : public _zvCrypt {
public:
    _zvCryptBlowfish();
    ~_zvCryptBlowfish() override;

    // The key schedule of keyLengthBits / 8 bytes of secretKey (see
    // BlowfishState::setKey), logged in the context "initCrypt_blowfish";
    // false, with the previous schedule kept, for keyLengthBits below 8 or
    // above 512. Loads the CTR counter from iv in modes 3 and 4.
    bool initCrypt(bool encrypt, _zvSymSettings& settings, _zvCryptContext* ctx,
                   LogBase& log) override;
    void encryptBlock(const uint8_t* in, uint8_t* out) override;
    void decryptBlock(const uint8_t* in, uint8_t* out) override;

private:
    BlowfishState m_state;
};

}  // namespace zavora
