#pragma once
// Twofish: 128-bit blocks, 128-, 192- or 256-bit keys.

#include <cstdint>

#include "crypto/cipher/zvCrypt.h"

namespace zavora {

// The Twofish cipher (id 4, "twofish", 16-byte blocks) in every mode of the
// framework. Blocks are read and written as four little-endian words. The
// key-dependent tables and subkeys live inside the object (no heap memory)
// and are wiped by the destructor.
class _zvCryptTwofish : public _zvCrypt {
public:
    _zvCryptTwofish();
    ~_zvCryptTwofish() override;

    // Builds the subkeys and full-key S-box tables from the first
    // keyLengthBits / 8 bytes of secretKey, logged in the context
    // "initCrypt_twofish". False, with the previous tables kept, when
    // keyLengthBits is not 128, 192 or 256 ("Invalid Twofish key length." and
    // the value "keyLengthBits") or secretKey is shorter than that ("Not
    // enough key material for twofish."). Loads the CTR counter from iv in
    // modes 3 and 4.
    bool initCrypt(bool encrypt, _zvSymSettings& settings, _zvCryptContext* ctx,
                   LogBase& log) override;
    void encryptBlock(const uint8_t* in, uint8_t* out) override;
    void decryptBlock(const uint8_t* in, uint8_t* out) override;

private:
    // Keys the cipher with 16, 24 or 32 bytes.
    void setKey(const uint8_t* key, uint32_t keyLen);

    // Four full-key S-box tables: entry x of table j is the MDS column j
    // times the key-dependent S-box j of byte x.
    uint32_t m_sbox[4][256] = {};
    // K0-K3 input whitening, K4-K7 output whitening, K8-K39 round keys.
    uint32_t m_subkeys[40] = {};
};

}  // namespace zavora
