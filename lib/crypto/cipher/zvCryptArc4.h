#pragma once
// The ARC4 (RC4) stream cipher.

#include <cstdint>

#include "crypto/cipher/zvCrypt.h"

namespace zavora {

// ARC4 (id 9, "arc4", block size 1). The key stream lives in the context's
// _zvArc4Context, so successive stream calls on one context continue one
// stream; the object itself holds no key state. With the settings'
// arc4Discard1536 set, the first 1536 key-stream bytes are dropped, as the
// SSH ciphers arcfour128 and arcfour256 require (RFC 4345).
class _zvCryptArc4 : public _zvCrypt {
public:
    _zvCryptArc4();
    ~_zvCryptArc4() override;

    // Runs initCrypt_arc4.
    bool initCrypt(bool encrypt, _zvSymSettings& settings, _zvCryptContext* ctx,
                   LogBase& log) override;
    // Appends the input XORed with the key stream. Length 0 does nothing;
    // false for null input or when the output cannot grow.
    bool encryptStream(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                       LogBase& log) override;
    // The same operation as encryptStream.
    bool decryptStream(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                       LogBase& log) override;

    // Key scheduling into the context: the key is keyLengthBits / 8 bytes
    // (at least 1, at most 256) of secretKey, zero bytes standing in for any
    // the buffer lacks. The direction flag is ignored. False without a context.
    bool initCrypt_arc4(_zvSymSettings& settings, _zvCryptContext* ctx, LogBase& log);
};

}  // namespace zavora
