#pragma once
// DES (FIPS 46-3) and triple DES in encrypt-decrypt-encrypt order (NIST SP 800-67).

#include <cstdint>

#include "crypto/cipher/zvCrypt.h"

namespace zavora {

// The DES cipher (ids 7 and 777 alike, "des", 8-byte blocks). The key length in
// the settings chooses the form: below 112 bits single DES from the first 8 key
// bytes; 112 to 167 bits two-key triple DES (K1, K2, K1) from the first 16; 168
// and above three-key triple DES from the first 24. A key shorter than its form
// is zero-extended in a private copy (the settings keep the caller's bytes). The
// low bit of each key byte is ignored: parity is not checked and weak keys are
// not refused. The round keys are wiped when the object is destroyed or rekeyed.
//
// The object may also be built directly (the PEM and NTLM code keep one on the
// stack); its id is then 7.
class _zvCryptDes : public _zvCrypt {
public:
    _zvCryptDes();
    ~_zvCryptDes() override;

    // Builds both subkey sets whatever the direction (log context
    // "initCrypt_des"); loads the CTR counter in modes 3 and 4. Always true.
    bool initCrypt(bool encrypt, _zvSymSettings& settings, _zvCryptContext* ctx,
                   LogBase& log) override;
    void encryptBlock(const uint8_t* in, uint8_t* out) override;
    void decryptBlock(const uint8_t* in, uint8_t* out) override;

    // Keys the cipher from key bytes as initCrypt does for the key length in bits
    // (missing bytes are zeros).
    void setKey(const uint8_t* key, uint32_t keyLen, int32_t keyLengthBits);

    bool isTriple() const { return m_triple; }

private:
    void cryptBlock(const uint32_t* subkeys, const uint8_t* in, uint8_t* out) const;

    bool m_triple = false;
    // 16 rounds of two words per DES pass; triple DES uses all three passes.
    uint32_t m_encKeys[96];
    uint32_t m_decKeys[96];
};

}  // namespace zavora
