#pragma once
// chacha20-poly1305@openssh.com: ChaCha20 in its first published form (64-bit
// block counter, 64-bit nonce) and the packet authenticator built on it.

#include <cstdint>

#include "crypto/cipher/zvPoly1305.h"

namespace zavora {

// One ChaCha20 instance with a 64-bit block counter (state words 12 and 13,
// low first) and a 64-bit nonce (words 14 and 15), 20 rounds. The key stream
// is made a 64-byte block at a time; whole blocks go through the library's
// ChaCha20 kernels. Key material is wiped when replaced or destroyed.
class SshChaCha {
public:
    SshChaCha();
    ~SshChaCha();
    SshChaCha(const SshChaCha&) = delete;
    SshChaCha& operator=(const SshChaCha&) = delete;

    // Loads the constants and a 32-byte key; a new block is due.
    void setKey(const uint8_t key[32]);
    // Sets the nonce (8 bytes, as they stand on the wire) and the counter; a
    // new block is due.
    void setNonceAndCounter(const uint8_t nonce[8], uint64_t counter);
    // Computes one key-stream block from the state and adds 1 to the counter.
    void makeBlock();
    // XORs n bytes with the key stream in place.
    void crypt(uint8_t* data, uint32_t n);
    // The key-stream block last made (for keying Poly1305).
    const uint8_t* block() const { return m_block; }
    // Wipes the key and the key stream.
    void wipe();

private:
    uint32_t m_state[16];
    uint8_t m_block[64];
    uint32_t m_pos = 64;
};

// The packet protection of one direction: the length instance (keyed with
// K_1, the second half of the 64 key bytes) encrypts the 4-byte
// packet_length, the main instance (K_2, the first half) the rest of the
// packet from block counter 1 on, and block 0 of the main instance keys
// Poly1305 over the encrypted length and packet. Both nonces are the 32-bit
// sequence number as a 64-bit big-endian value.
class SshChaChaPoly {
public:
    SshChaChaPoly() = default;
    ~SshChaChaPoly() = default;
    SshChaChaPoly(const SshChaChaPoly&) = delete;
    SshChaChaPoly& operator=(const SshChaChaPoly&) = delete;

    // key: 64 bytes, K_2 then K_1.
    void setKeys(const uint8_t key[64]);
    // Sets both nonces to the sequence number (length counter 0, main
    // counter 1) and XORs the 4 length bytes with the length instance.
    void cryptLength(uint32_t seq, uint8_t len[4]);
    // XORs the packet bytes after the length field with the main instance
    // (counter 1 onward, as cryptLength left it).
    void cryptPacket(uint8_t* data, uint32_t n) { m_main.crypt(data, n); }
    // Starts a new authenticator: the next 4 bytes given are the big-endian
    // sequence number.
    void resetAuth();
    // The first 4 bytes after resetAuth are the sequence number: when the
    // fourth arrives, block 0 of the main instance under that nonce keys
    // Poly1305. Later bytes are authenticated.
    void authUpdate(const uint8_t* data, uint32_t n);
    // Writes the 16-byte tag. False when the authenticator was never keyed.
    [[nodiscard]] bool authFinish(uint8_t tag[16]);
    void wipe();

private:
    SshChaCha m_len;
    SshChaCha m_main;
    _zvPoly1305 m_poly;
    uint8_t m_collected[4] = {};
    uint32_t m_collectedCount = 0;
};

}  // namespace zavora
