#pragma once
// bcrypt_pbkdf: the key derivation of OpenSSH private-key files.

#include <cstdint>

#include "crypto/cipher/BlowfishState.h"

namespace zavora {

class DataBuffer;
class LogBase;

// Derives key bytes from a password with bcrypt_pbkdf: blocks built like
// PBKDF2's, whose pseudo-random function is a bcrypt-style Blowfish hash of
// SHA-512 digests, spread over the output so that every block feeds every
// part of the key. One object serves one derivation at a time; its Blowfish
// state is wiped after each derivation and by the destructor.
class _zvBcrypt {
public:
    _zvBcrypt() = default;
    virtual ~_zvBcrypt();
    _zvBcrypt(const _zvBcrypt&) = delete;
    _zvBcrypt& operator=(const _zvBcrypt&) = delete;

    // Clears out, then appends exactly keyLen derived bytes. False, with out
    // empty and nothing logged, unless rounds >= 1, passLen >= 1,
    // 1 <= saltLen <= 1,048,576 and 1 <= keyLen <= 1024. Log context
    // "bcryptPbkdf". The cost is rounds * ceil(keyLen / stride) hashes, where
    // stride = ceil(keyLen / 32).
    [[nodiscard]] bool bcryptPbkdf(const uint8_t* pass, uint32_t passLen, const uint8_t* salt,
                                   uint32_t saltLen, uint32_t rounds, uint32_t keyLen,
                                   DataBuffer& out, LogBase& log);

private:
    // The 32-byte hash of the two 64-byte SHA-512 digests.
    void bcryptHash(const uint8_t* sha2pass, const uint8_t* sha2salt, uint8_t* out);
    // The initial P-array and S-boxes.
    void initState();
    // The salted key expansion: data (the salt digest) is mixed into the
    // running block.
    void expandState(const uint8_t* data, uint32_t dataLen, const uint8_t* key, uint32_t keyLen);
    // The unsalted key expansion.
    void expand0State(const uint8_t* key, uint32_t keyLen);
    // One Blowfish block encryption of the pair, in place.
    void encipher(uint32_t& left, uint32_t& right) const;

    BlowfishState m_state;
};

}  // namespace zavora
