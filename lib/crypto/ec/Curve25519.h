#pragma once
// X25519 key agreement (RFC 7748): the public key of a private key and the shared secret of a
// private key with a peer's public key. Keys and secrets are 32-byte little-endian strings.
//
// Both run in constant time with respect to the private key: clamping, the Montgomery ladder
// (conditional swaps by masks), the final reduction and the all-zero test have no branch and
// no memory index that depends on secret data. State lives on the caller's stack only; the
// functions may run on any number of threads at once.

#include <cstdint>

namespace zavora {

// Copies the 32 private-key bytes unchanged into privateKeyCopy (the caller's storage for
// the key; clamping happens inside every scalar multiplication) and writes
// X25519(privateKey, 9) into publicKey. The three buffers may overlap. False only for a null
// pointer.
bool curve25519PublicKey(const uint8_t* privateKey, uint8_t* publicKey, uint8_t* privateKeyCopy);

// Writes X25519(privateKey, peerPublicKey) into sharedSecret. Bit 255 of the peer's
// u-coordinate is ignored (RFC 7748 section 5); non-canonical values are reduced modulo p.
// An all-zero result (the peer key has small order) is refused, as RFC 8446 section 7.4.2,
// RFC 8422 section 5.11 and RFC 7748 section 6.1 require: false, with the 32 output bytes
// zero. Also false, with nothing written, for a null pointer.
[[nodiscard]] bool curve25519SharedSecret(const uint8_t* privateKey, const uint8_t* peerPublicKey,
                                          uint8_t* sharedSecret);

}  // namespace zavora

namespace zavora::x25519 {

// One build of the scalar multiplication: out = X25519(scalar, u) for 32-byte little-endian
// strings, constant time in the scalar. Exposed for the tests.
using Ladder = void (*)(uint8_t* out, const uint8_t* scalar, const uint8_t* u);

// The portable build (radix 2^51), and the BMI2/ADX build over four 64-bit limbs (null when
// the processor lacks either or ZAVORA_CPU=portable).
Ladder portableLadder();
Ladder adxLadder();
// The BMI2/ADX build whatever the processor (null when not compiled in): for the checks run
// under an emulator, which hides the extensions from CPUID but runs their instructions.
Ladder adxBuild();

}  // namespace zavora::x25519
