#pragma once
// Finite-field Diffie-Hellman over a prime p with generator g, for TLS DHE and the SSH
// Diffie-Hellman key exchanges.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "crypto/bignum/ZavoraBignum.h"

namespace zavora {

class DataBuffer;
class LogBase;

// Holds the group, chooses the private exponent x, computes the own public value
// e = g^x mod p and the shared secret K = f^x mod p from the peer's public value f. The
// order of use is: set the group, create_E, send e, receive f, computeK, read K.
//
// The values are public members: callers read e and K directly. All seven are zero at
// construction and wiped when released (by the destructor or a new group). After a failure
// the members hold whatever the last completed step left; the caller abandons the exchange.
// Neither p nor g is validated (no primality, range or generator-order test).
class ZavoraDh : public ZavoraObject {
public:
    ZavoraDh();
    ~ZavoraDh() override;
    ZavoraDh(const ZavoraDh&) = delete;
    ZavoraDh& operator=(const ZavoraDh&) = delete;

    // Releases all seven values, then sets g = 2 and p = the 2048-bit MODP prime of RFC 3526
    // (group 14) when groupNumber is 14, otherwise the 1024-bit MODP prime of RFC 2409
    // (Oakley group 2); derives q and mask. False when memory runs out.
    [[nodiscard]] bool useOakleyGroup(int groupNumber);
    // Copies p and g (SSH group exchange) and derives q and mask.
    [[nodiscard]] bool setPG(const ZavoraBignum& pIn, const ZavoraBignum& gIn);
    // Loads p and g from big-endian bytes (TLS ServerKeyExchange) and derives q and mask.
    [[nodiscard]] bool setPGBytes(const DataBuffer& pBytes, const DataBuffer& gBytes);

    // Chooses x and computes e. When the group's q has fewer than `bitCount` bits, x is q's
    // bit mask ANDed with random bytes; otherwise x has exactly bitCount + 1 bits (top bit
    // set, the rest random). Up to 1000 draws are made for 1 < x < q. False, with e zero,
    // for a bit count outside 1..60000 or a group not set (nothing drawn), when the random
    // source fails ("Failed to get random bytes." and "numRandom"), when x cannot be loaded
    // ("Invalid bignum for x.") or when e cannot be computed or comes out as zero.
    [[nodiscard]] bool create_E(uint32_t bitCount, LogBase& log);

    // Computes K = f^x mod p. The peer's value must lie in 1 < f < p - 1 (RFC 7919 section
    // 5.1): f = 1 would force K = 1 and p - 1 gives K = +-1 whatever x is. False, with K zero,
    // for f outside that range, before create_E (x zero), when a conversion fails or K comes
    // out as zero.
    [[nodiscard]] bool computeK(const ZavoraBignum& f);

    // Clears the three buffers, writes p and g as big-endian bytes and, when both succeeded,
    // e as well (a missing value is the single byte 00). Always true.
    bool getPGE(DataBuffer& pOut, DataBuffer& gOut, DataBuffer& eOut);

    ZavoraBignum g;     // the generator
    ZavoraBignum p;     // the prime modulus
    ZavoraBignum q;     // (p - 1) / 2, computed as p >> 1
    ZavoraBignum mask;  // 2^b - 1 with b the bit length of q
    ZavoraBignum x;     // the private exponent
    ZavoraBignum e;     // the own public value
    ZavoraBignum K;     // the shared secret

private:
    // Releases all seven values.
    void clearAll();
    // q = p >> 1 and mask = the bit mask of q.
    bool deriveQAndMask();
    // One draw of x (b: bit length of q, n: the caller's bit count). False after logging
    // when the random source fails or x cannot be loaded.
    bool drawX(uint32_t b, uint32_t n, LogBase& log);
    // out = base^x mod p; false when a conversion fails or the result is zero.
    bool powerOfX(const ZavoraBignum& base, ZavoraBignum& out) const;
};

}  // namespace zavora
