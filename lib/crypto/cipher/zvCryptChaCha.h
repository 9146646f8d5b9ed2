#pragma once
// ChaCha20 (RFC 8439) and the ChaCha20-Poly1305 AEAD of RFC 8439 section 2.8.

#include <cstdint>

#include "crypto/cipher/zvCrypt.h"
#include "crypto/cipher/zvPoly1305.h"

namespace zavora {

// ChaCha20 with a 32-bit block counter and a 96-bit nonce (ids 12 and 444,
// "chacha20", block size 1). The sixteen state words live in the context's
// chachaState; initCrypt fills them and the stream calls advance the block
// counter (word 12, carrying into word 13).
//
// In cipher mode 7 the object is the ChaCha20-Poly1305 AEAD: per message
// initCrypt, the AEAD set-up slot, the stream slot once or more, then the
// finalize slot. The authenticator state (an embedded _zvPoly1305 and the
// byte count) belongs to the object, so an object used for AEAD serves one
// stream direction and nothing else.
//
// Every stream call starts on a fresh 64-byte block: the unused key stream
// of a final partial block is dropped.
class _zvCryptChaCha : public _zvCrypt {
public:
    _zvCryptChaCha();
    ~_zvCryptChaCha() override;

    // Runs initCrypt_chacha20.
    bool initCrypt(bool encrypt, _zvSymSettings& settings, _zvCryptContext* ctx,
                   LogBase& log) override;
    bool encryptStream(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                       LogBase& log) override;
    bool decryptStream(_zvCryptContext* ctx, const uint8_t* data, uint32_t len, DataBuffer& out,
                       LogBase& log) override;
    // Both run setupAead; the context is not used.
    bool aead_encrypt_setup(_zvCryptContext* ctx, _zvSymSettings& settings, LogBase& log) override;
    bool aead_decrypt_setup(_zvCryptContext* ctx, _zvSymSettings& settings, LogBase& log) override;
    // Replaces authTag with the 16-byte tag.
    bool aead_encrypt_finalize(_zvCryptContext* ctx, _zvSymSettings& settings,
                               LogBase& log) override;
    // Compares the tag with authTag (exactly 16 bytes) in constant time;
    // false on a mismatch. The deciphered text is already in the caller's
    // output then: discard it.
    bool aead_decrypt_finalize(_zvCryptContext* ctx, _zvSymSettings& settings,
                               LogBase& log) override;

    // Key and nonce into the context. In mode 7 initialBlockCounter is first
    // set to 1 (block 0 keys Poly1305) and the nonce must be exactly 12
    // bytes (ivLength); otherwise a given length of 1 to 11 is refused and
    // bytes after the twelfth are ignored. The key must be 16 or 32 bytes.
    // The direction flag is ignored.
    bool initCrypt_chacha20(_zvSymSettings& settings, _zvCryptContext* ctx, LogBase& log);
    // The stream operation of both directions; with the AEAD set up it also
    // feeds the ciphertext to the authenticator.
    bool cryptStream(bool encrypt, _zvCryptContext* ctx, const uint8_t* data, uint32_t len,
                     DataBuffer& out, LogBase& log);
    // Poly1305 keyed from block 0 of the key and nonce, the AAD absorbed and
    // padded to 16 bytes; resets the byte count. Needs a 256-bit key.
    bool setupAead(_zvSymSettings& settings, LogBase& log);

private:
    // Pads the text, absorbs both lengths and finishes the authenticator.
    // False without a set-up since the last tag.
    bool computeTag(_zvSymSettings& settings, uint8_t tag[16], LogBase& log);

    bool m_aeadActive = false;
    // A set-up whose tag is still to come; a finalize without one fails.
    bool m_tagPending = false;
    uint64_t m_aeadCount = 0;
    _zvPoly1305 m_poly;
};

}  // namespace zavora
