#pragma once
// The Fortuna generator: 32 SHA-256 entropy pools and AES-256 in counter mode.

#include <cstdint>

#include "crypto/cipher/zvCryptAes2.h"
#include "crypto/random/zvPrng.h"

namespace zavora {

class _zvSha2;

// Fortuna: entropy is spread over 32 SHA-256 pools; a reseed hashes the key
// with the digests of pools 0..i (pool i takes part when 2^i divides the
// reseed count); output is AES-256 of a 128-bit little-endian counter, and
// the key is replaced by two further blocks after every request. A request
// reseeds first when it is the tenth since the last reseed or pool 0 holds
// 64 bytes. prngInitialize must run before first use. Every operation holds
// the object's lock. Key, counter and pools are wiped on destruction.
class _zvPrngFortuna : public _zvPrng {
public:
    _zvPrngFortuna();
    ~_zvPrngFortuna() override;

    bool prngInitialize(LogBase& log) override;
    // Adds at most the first 32 bytes to the next pool in turn.
    bool prngAddEntropy(const uint8_t* data, uint32_t n, LogBase& log) override;
    bool prngReseed(LogBase& log) override;
    bool genRandom(uint32_t n, DataBuffer& out, LogBase& log) override;
    // Base64 text, each whole 32-byte chunk (at most 32) added as entropy.
    bool importEntropy(const StringBuffer& b64, LogBase& log) override;
    // Base64 of the digests of the existing pools (each pool restarts
    // holding its digest).
    bool exportEntropy(StringBuffer& out) override;

    // Fills n bytes at p (the genRandom algorithm without a buffer).
    bool genRandomFill(uint32_t n, uint8_t* p, LogBase& log);

    uint64_t reseedCount() const { return m_reseedCount; }

private:
    bool reseedLocked(LogBase& log);
    void nextBlock(uint8_t* out);

    _zvSha2* m_pools[32];
    _zvCryptAes2 m_aes;
    uint8_t m_key[32];
    uint8_t m_counter[16];
    uint32_t m_nextPool = 0;
    uint32_t m_pool0Bytes = 0;
    uint32_t m_requests = 0;
    uint64_t m_reseedCount = 0;
};

}  // namespace zavora
