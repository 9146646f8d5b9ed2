#pragma once
// Ed25519 signature verification (RFC 8032 section 5.1.7) in the "open" form: a signed message
// is the 64-byte signature (R, then S) followed by the message, and a valid one yields the
// message. The library makes no Ed25519 signatures and no Ed25519 keys.
//
// Everything verified is public, so the arithmetic is variable-time. State lives on the
// caller's stack only; the function may run on any number of threads at once.

#include <cstdint>

namespace zavora {

// Checks the signed message sm (smLen bytes) against the 32-byte public key pk.
//
// Refused: smLen below 64; a buffer m of fewer than smLen bytes (mSize); S (bytes 32 to 63)
// not below the group order L, which also refuses any of the top three bits of byte 63 set
// (a malleable signature, RFC 8032 section 5.1.7); a key that does not decode to a curve
// point; and a recomputed R that differs from bytes 0 to 31 (compared in constant time; a
// non-canonical R never matches). The check is the equation without the cofactor. The
// key's decoding is lenient: its y need not be below p, and x = 0 with the sign bit set is
// taken as x = 0; the hash covers the key's 32 bytes as given.
//
// Valid: the message (the bytes after the first 64) is written at the start of m, the 64
// bytes after it are zeroed, mLen is smLen - 64, true. Not valid: mLen is all ones
// (2^64 - 1), the first min(smLen, mSize) bytes of m are zeroed, false. m may be the same
// buffer as sm.
[[nodiscard]] bool ed25519SignOpen(uint8_t* m, uint64_t mSize, uint64_t& mLen, const uint8_t* sm,
                                   uint64_t smLen, const uint8_t* pk);

}  // namespace zavora
