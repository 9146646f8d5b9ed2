#pragma once
// The settings every cipher call carries: mode, key, IV, padding, AAD and tag.

#include <cstdint>

#include "core/buffer/DataBuffer.h"

namespace zavora {

// Cipher algorithm codes understood by _zvCrypt::createNewCrypt.
using CipherAlgorithmId = int32_t;
// Chaining modes (field cipherMode of the settings).
using CipherModeId = int32_t;
// Block padding of the one-shot operations (field paddingScheme).
using PaddingSchemeId = int32_t;

namespace cipher {
constexpr CipherAlgorithmId kAes = 2;
constexpr CipherAlgorithmId kOldBlowfish = 3;
constexpr CipherAlgorithmId kTwofish = 4;
constexpr CipherAlgorithmId kNone = 5;
constexpr CipherAlgorithmId kBlowfish = 6;
constexpr CipherAlgorithmId kDes = 7;
constexpr CipherAlgorithmId kTripleDes = 777;
constexpr CipherAlgorithmId kRc2 = 8;
constexpr CipherAlgorithmId kArc4 = 9;
constexpr CipherAlgorithmId kChaCha = 12;
constexpr CipherAlgorithmId kChaChaSsh = 444;

constexpr CipherModeId kModeCbc = 0;
constexpr CipherModeId kModeEcb = 1;
constexpr CipherModeId kModeCfb = 2;
constexpr CipherModeId kModeCtr = 3;
constexpr CipherModeId kModeReserved = 4;
constexpr CipherModeId kModeOfb = 5;
constexpr CipherModeId kModeGcm = 6;
constexpr CipherModeId kModeAead = 7;
}  // namespace cipher

// A value object filled by the caller before a cipher call. The key and IV
// buffers are secure (wiped when released). At most 16 IV bytes are kept;
// ivLength records the length the caller gave (it may exceed 16, which GCM
// refuses).
class _zvSymSettings {
public:
    _zvSymSettings();
    virtual ~_zvSymSettings();
    _zvSymSettings(const _zvSymSettings&) = delete;
    _zvSymSettings& operator=(const _zvSymSettings&) = delete;

    // Clears iv; a null p stops there (ivLength unchanged). Otherwise
    // ivLength = n and iv receives the first min(n, 16) bytes, zero-extended
    // to 16.
    void setIvBytes(const uint8_t* p, uint32_t n);
    // The same from a buffer (ivLength = its size).
    void setIv(const DataBuffer& db);
    // Null for n < 2; otherwise zero-extends iv in place to at least n bytes
    // and returns its bytes (null when the buffer cannot grow).
    uint8_t* getIvPadded(uint32_t n);
    // Stores bits, then normalises them for the algorithm and returns the
    // normalised value.
    int32_t setKeyLength(int32_t bits, CipherAlgorithmId alg);
    // secretKey = the 32-byte key passwordToKey32 derives from the text.
    // False (secretKey empty) only when memory runs out.
    bool setKeyFromPassword(const char* password);

    CipherModeId cipherMode = 0;
    PaddingSchemeId paddingScheme = 0;
    int32_t keyLengthBits = 256;
    DataBuffer secretKey;
    int32_t ivLength = 0;
    DataBuffer iv;
    DataBuffer additionalData;
    DataBuffer authTag;
    int32_t initialBlockCounter = 0;
    int32_t rc2EffectiveBits = 128;
    uint8_t arc4Discard1536 = 0;
};

}  // namespace zavora
