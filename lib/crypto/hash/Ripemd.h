#pragma once
// The RIPEMD digests: RIPEMD-128, -160, -256 and -320.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class _zvDataSource;

// One RIPEMD variant as a plain value, chosen by its digest width in bits
// (128, 160, 256 or 320). The variants share the block buffering and padding
// (64-byte blocks, little-endian words and bit count) and differ in their
// compression function and state size. Callers use the named classes below.
// digestBytes sets the initial state itself; when driving update()/final()
// directly, call initialize() first.
template <uint32_t Bits>
class RipemdDigest {
public:
    static_assert(Bits == 128 || Bits == 160 || Bits == 256 || Bits == 320,
                  "RIPEMD is defined for 128, 160, 256 and 320 bits");
    static constexpr uint32_t kDigestLen = Bits / 8;

    RipemdDigest();
    virtual ~RipemdDigest();

    void initialize();
    // Adds bytes; a null pointer changes nothing.
    void update(const void* data, uint32_t len);
    // Pads and writes the kDigestLen-byte digest; nothing when out is null.
    void final(uint8_t* out);
    // Initial values, update, final.
    void digestBytes(const void* data, uint32_t len, uint8_t* out);
    // Initial values, then the digest of the source read to its end (the copy, when
    // given, receives every byte read). False, with out untouched, for a null out, a
    // failed read or an abort ("RIPEMD160 aborted by application", with the width of
    // the variant).
    bool digestDataSource(_zvDataSource& src, ProgressMonitor* pm, LogBase& log, uint8_t* out,
                          DataBuffer* copy);

private:
    static constexpr uint32_t kStateWords = Bits / 32;

    uint64_t m_bitCount;
    uint8_t m_block[64];
    uint32_t m_fill;
    uint32_t m_state[kStateWords];
};

extern template class RipemdDigest<128>;
extern template class RipemdDigest<160>;
extern template class RipemdDigest<256>;
extern template class RipemdDigest<320>;

class Ripemd128 : public RipemdDigest<128> {};
class Ripemd160 : public RipemdDigest<160> {};
class Ripemd256 : public RipemdDigest<256> {};
class Ripemd320 : public RipemdDigest<320> {};

}  // namespace zavora
