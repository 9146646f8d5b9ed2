#pragma once
// The older Blowfish variant: 64-bit blocks read as two little-endian words.

#include <cstdint>

#include "crypto/cipher/BlowfishState.h"
#include "crypto/cipher/zvCrypt.h"

namespace zavora {

// Blowfish with little-endian halves (id 3, "blowfish", 8-byte blocks): the
// same key schedule and rounds as _zvCryptBlowfish, but each 4-byte half of a
// block is read and written as a little-endian word, so a block's encryption
// equals standard Blowfish of the block with each half byte-reversed, then
// reversed back. The framework always runs it in ECB, whatever the mode.
class _zvCryptOldBlowfish : public _zvCrypt {
public:
    _zvCryptOldBlowfish();
    ~_zvCryptOldBlowfish() override;

    // As _zvCryptBlowfish::initCrypt (same log context, same refusals), without
    // the counter: this cipher runs in ECB only.
    bool initCrypt(bool encrypt, _zvSymSettings& settings, _zvCryptContext* ctx,
                   LogBase& log) override;
    void encryptBlock(const uint8_t* in, uint8_t* out) override;
    void decryptBlock(const uint8_t* in, uint8_t* out) override;

private:
    BlowfishState m_state;
};

}  // namespace zavora
