#pragma once
// Compression functions and block buffering shared by Ripemd128, Ripemd160,
// Ripemd256 and Ripemd320. Internal to lib/crypto/hash.

#include <cstdint>

namespace zavora {
namespace ripemd {

void compress128(uint32_t* state, const uint8_t* block);
void compress160(uint32_t* state, const uint8_t* block);
void compress256(uint32_t* state, const uint8_t* block);
void compress320(uint32_t* state, const uint8_t* block);

using CompressFn = void (*)(uint32_t*, const uint8_t*);

// Initial state words of each variant.
void initState(uint32_t* state, uint32_t words);

// Buffered update and final common to the family: whole blocks are compressed
// straight from the caller's data when nothing waits in the buffer.
void update(CompressFn fn, uint32_t* state, uint64_t& bitCount, uint8_t* block, uint32_t& fill,
            const uint8_t* data, uint32_t len);
void final(CompressFn fn, uint32_t* state, uint32_t words, uint64_t& bitCount, uint8_t* block,
           uint32_t& fill, uint8_t* out);

}  // namespace ripemd
}  // namespace zavora
