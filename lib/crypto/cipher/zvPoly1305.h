#pragma once
// The Poly1305 one-time authenticator (RFC 8439 section 2.5).

#include <cstdint>

#include "crypto/cipher/Poly1305Core.h"

namespace zavora {

// Poly1305: a 32-byte one-time key in, a message fed in pieces of any size,
// a 16-byte tag out. init must run before the first update of every message;
// the object keeps no record of whether it did. A key must never
// authenticate two messages.
//
// The accumulator and r are five 26-bit limbs in 32-bit words with 64-bit
// products. No heap memory; whole blocks are processed straight from the
// caller's data (long runs several blocks at a time where the processor has
// a wide step), only a partial block is buffered. finish and the destructor wipe
// the key, r, its powers, the accumulator and the buffer.
class _zvPoly1305 {
public:
    _zvPoly1305();
    virtual ~_zvPoly1305();
    _zvPoly1305(const _zvPoly1305&) = delete;
    _zvPoly1305& operator=(const _zvPoly1305&) = delete;

    // Loads the key (r = bytes 0-15, clamped; s = bytes 16-31) and starts a
    // new message. False for a null key.
    [[nodiscard]] bool init(const uint8_t* key);
    // Feeds bytes; a null pointer or a zero length does nothing. Always true.
    bool update(const uint8_t* data, uint32_t len);
    // Writes the 16-byte tag and wipes the key material. False for a null
    // output. A second finish without a new init gives no usable tag.
    [[nodiscard]] bool finish(uint8_t* out);
    // The block step behind update: every whole 16-byte block of data is
    // absorbed (with the 2^128 term unless `final`), a remainder of 1 to 15
    // bytes is kept in the buffer. Expects an empty buffer. Always true.
    bool blocks(bool final, const uint8_t* data, uint32_t len);

private:
    void wipe();

    uint8_t m_key[32];
    poly1305::Limbs m_h;
    poly1305::Limbs m_r;
    // The powers of r for the wide step, made on its first use per key.
    poly1305::Powers m_powers;
    bool m_havePowers;
    uint8_t m_buf[16];
    uint32_t m_bufLen;
};

}  // namespace zavora
