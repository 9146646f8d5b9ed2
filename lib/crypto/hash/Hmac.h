#pragma once
// HMAC (RFC 2104) over every digest of the HashAlgorithmId dispatch.

#include <cstdint>

#include "crypto/hash/HashAlgorithm.h"

namespace zavora {

class DataBuffer;
class _zvBufferSet;

// Stateless HMAC: every operation takes key, data, algorithm and output as
// arguments. Block size B is 128 for SHA-384 and SHA-512 and 64 for every other id;
// keys longer than B are first replaced by their digest. The raw forms write
// hashLength(id) bytes; nothing is allocated on the heap and the key pads and the
// inner digest are wiped before returning.
class Hmac {
public:
    virtual ~Hmac() {}

    // False only for a null output pointer, or when the id's digest refuses its input
    // (the tree combine, id 18, takes only whole 32-byte digests).
    static bool hmacRaw(const void* data, uint32_t dataLen, const void* key, uint32_t keyLen,
                        HashAlgorithmId id, uint8_t* out);
    // Appends hashLength(id) bytes; false when the buffer cannot grow (nothing appended).
    static bool hmacAppend(const void* data, uint32_t dataLen, const void* key, uint32_t keyLen,
                           HashAlgorithmId id, DataBuffer& out);

    // Gather-list form: slot 0 of `data`/`lengths` belongs to HMAC (it writes the
    // inner-pad block there); the message is slots 1..count-1 in order. The result
    // equals hmacRaw over the joined message. False for a null output, a null list
    // or a count of 0.
    static bool hmacPiecesRaw(const uint8_t** data, uint32_t* lengths, uint32_t count,
                              const void* key, uint32_t keyLen, HashAlgorithmId id, uint8_t* out);
    static bool hmacPiecesAppend(const uint8_t** data, uint32_t* lengths, uint32_t count,
                                 const void* key, uint32_t keyLen, HashAlgorithmId id,
                                 DataBuffer& out);
    // The gather-list forms over a buffer set: piece 0 belongs to HMAC (left empty by
    // the caller), the message is pieces 1..count-1. Piece 0 is empty again afterwards.
    static bool hmacBufferSetRaw(_zvBufferSet& set, const void* key, uint32_t keyLen,
                                 HashAlgorithmId id, uint8_t* out);
    static bool hmacBufferSetAppend(_zvBufferSet& set, const void* key, uint32_t keyLen,
                                    HashAlgorithmId id, DataBuffer& out);

    // Fixed-algorithm forms (key first): MD5 16 bytes, SHA-1 20, SHA-256 32, SHA-384 48.
    static bool hmacMd5(const void* key, uint32_t keyLen, const void* data, uint32_t dataLen,
                        uint8_t* out);
    static bool hmacSha1(const void* key, uint32_t keyLen, const void* data, uint32_t dataLen,
                         uint8_t* out);
    static bool hmacSha256(const void* key, uint32_t keyLen, const void* data, uint32_t dataLen,
                           uint8_t* out);
    static bool hmacSha384(const void* key, uint32_t keyLen, const void* data, uint32_t dataLen,
                           uint8_t* out);
};

}  // namespace zavora
