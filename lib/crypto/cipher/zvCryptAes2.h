#pragma once
// AES (FIPS 197) for 128-, 192- and 256-bit keys.

#include <cstdint>

#include "crypto/cipher/AesBitsliced.h"
#include "crypto/cipher/zvCrypt.h"

namespace zavora {

namespace aes {
struct Kernels;
}

// The AES cipher (id 2, "aes", 16-byte blocks). initCrypt (or setKey) makes
// the round keys of both directions in the form its block code takes. Block
// operations run on the kernels chosen at construction (the processor's AES
// instructions, or its byte shuffles without them; AesCore.h), else on the
// portable bitsliced code (AesBitsliced.h); all are constant-time and
// allocation-free. The round keys are wiped when the object is destroyed.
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
    void encryptBlocks(const uint8_t* in, uint8_t* out, size_t n) override;
    void decryptBlocks(const uint8_t* in, uint8_t* out, size_t n) override;
    void ctr32Blocks(uint8_t counter[16], const uint8_t* in, uint8_t* out, size_t n) override;
    // On the kernels, the chaining values are XORed in as each run of blocks
    // leaves the rounds (one pass over the data).
    void cbcDecryptBlocks(uint8_t* chain, const uint8_t* in, uint8_t* out, size_t n) override;

    // Keys the cipher directly with 16, 24 or 32 bytes (other lengths are
    // zero-extended or cut as in initCrypt).
    void setKey(const uint8_t* key, uint32_t keyLen);

    int32_t rounds() const { return m_rounds; }

    // Tests and benchmarks: run on the given kernels (null: the portable
    // bitsliced code) instead of those chosen for the processor, before or
    // after keying. The caller makes sure the processor can run them.
    void setKernelsForTest(const aes::Kernels* kernels);

private:
    // The round keys in the form the kernels take (or the bitsliced form),
    // from m_encKeys.
    void makeKernelKeys();

    const aes::Kernels* m_kernels = nullptr;
    int32_t m_rounds = 14;
    // The expanded key (FIPS 197 words).
    uint32_t m_encKeys[60];
    // The encryption and decryption round keys the kernels take (AesCore.h).
    alignas(16) uint8_t m_encBytes[240];
    alignas(16) uint8_t m_decBytes[240];
    // The encryption schedule in the portable code's bitsliced form (made only
    // when the portable code runs).
    aes::SlicedKeys m_sliced;
};

}  // namespace zavora
