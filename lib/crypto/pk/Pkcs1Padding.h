#pragma once
// The PKCS #1 message encodings (RFC 8017) wrapped around the RSA primitive:
// block types 1 and 2 of v1.5, EME-OAEP, EMSA-PSS and MGF1.

#include <cstdint>

#include "crypto/hash/HashAlgorithm.h"

namespace zavora {

class DataBuffer;
class LogBase;

// Every function takes the modulus size in bits; k, the length of an encoded
// block, is that size in bytes rounded up. Encoders clear their output first
// and leave it empty on failure; decoders append to theirs and append nothing
// on failure. Failures return false with the reason in the log. No state is
// kept: any thread may call them.

// MGF1 (RFC 8017 B.2.1) of the seed under the hash: maskLen bytes into the
// cleared output.
bool mgf1(HashAlgorithmId hashId, const uint8_t* seed, uint32_t seedLen, uint32_t maskLen,
          DataBuffer& out, LogBase& log);

// EME-OAEP encoding of the message (at most k - 2 hLen - 2 bytes) with the
// label (null or empty: the empty label) and a seed from the random source.
bool oaep_encode(const uint8_t* msg, uint32_t msgLen, const uint8_t* label, uint32_t labelLen,
                 uint32_t modulusBits, HashAlgorithmId oaepHash, HashAlgorithmId mgfHash,
                 DataBuffer& out, LogBase& log);
// EME-OAEP decoding of a k-byte block. The checks run without a branch or a
// memory index on the block's bytes; which check failed is told only at the
// end (a wrong label digest fails without a message).
bool oaep_decode(const uint8_t* em, uint32_t emLen, const uint8_t* label, uint32_t labelLen,
                 uint32_t modulusBits, HashAlgorithmId oaepHash, HashAlgorithmId mgfHash,
                 DataBuffer& out, LogBase& log);

// EMSA-PSS encoding of a message hash into the emLen = ceil((modulusBits - 1)
// / 8) byte block. A negative salt length asks for min(hLen, emLen - hLen - 2);
// a larger request is cut to emLen - hLen - 2. MGF1 uses the PSS hash.
bool pss_encode(const uint8_t* mHash, uint32_t mHashLen, HashAlgorithmId hashId, int32_t saltLen,
                uint32_t modulusBits, DataBuffer& out, LogBase& log);
// EMSA-PSS verification of the RSA output (at most k bytes; shorter ones are
// read as zero-extended to k), accepting any salt length. True when the block
// decoded, with `verified` telling whether the hashes match.
bool pss_decode(const uint8_t* mHash, uint32_t mHashLen, HashAlgorithmId hashId,
                const uint8_t* em, uint32_t emLen, HashAlgorithmId mgfHash, uint32_t modulusBits,
                bool& verified, LogBase& log);
// pss_decode that also requires a salt of saltLen bytes when saltLen is not
// negative: "The PSS salt length is not the one expected." and false otherwise.
bool pssDecodeSaltLen(const uint8_t* mHash, uint32_t mHashLen, HashAlgorithmId hashId,
                      const uint8_t* em, uint32_t emLen, HashAlgorithmId mgfHash, int32_t saltLen,
                      uint32_t modulusBits, bool& verified, LogBase& log);
// pss_decode with the given MGF1 hash, then the signature's hash, SHA-256 and
// SHA-1 as MGF1 hash; true as soon as one verifies.
bool pssVerifyRetryMgf(const uint8_t* mHash, uint32_t mHashLen, HashAlgorithmId hashId,
                       const uint8_t* em, uint32_t emLen, HashAlgorithmId mgfHash,
                       uint32_t modulusBits, bool& verified, LogBase& log);
// The salt length for signing with a certificate's key: min(hLen, emLen -
// hLen - 2), hLen when the modulus is too small for the hash.
int32_t pssMaxSaltLen(HashAlgorithmId hashId, uint32_t modulusBits);

// PKCS #1 v1.5 block 00 BT PS 00 M of k bytes: PS is 0xFF bytes for block type
// 1, non-zero random bytes for type 2 (fails when the random source fails).
bool Pkcs1_5_encode(const uint8_t* msg, uint32_t msgLen, int32_t blockType, uint32_t modulusBits,
                    DataBuffer& out, LogBase& log);
// Reads a v1.5 block of at most k bytes; a block of exactly k - 1 bytes is read
// as having lost its leading zero. Type 2 is checked without a branch or a
// memory index on the block's bytes. `decoded` is set on success.
bool Pkcs1_5_decode(const uint8_t* block, uint32_t blockLen, int32_t blockType,
                    uint32_t modulusBits, DataBuffer& out, bool& decoded, LogBase& log);

}  // namespace zavora
