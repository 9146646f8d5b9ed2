#pragma once
// The portable AES: bitsliced, with no table and no branch or memory index
// that depends on the key or the data (the processor's AES instructions, or
// its byte shuffles (SSSE3), where present, run instead; see AesCore.h).
//
// The state of four blocks is eight 64-bit planes, plane i holding bit i of
// all 64 bytes; SubBytes is a Boolean circuit over the planes, ShiftRows and
// MixColumns are shifts and rotations of them. Bulk calls run eight blocks as
// two such states side by side in 128-bit vectors. One block costs as much as
// four: the circuit's gate count per round is the same whatever the width of
// the planes, so chained CBC encryption and single-block calls are the slow
// cases (a layout of one block in 32-bit planes measured no faster). The key
// schedule uses the same S-box circuit, so it is constant-time as well; the
// sliced round keys are made once per key.

#include <cstddef>
#include <cstdint>

namespace zavora::aes {

// The round keys of one key in the bitsliced form: round r is keys[r].
struct SlicedKeys {
    uint64_t keys[15][8];
};

// The S-box on each byte of w, through the bitsliced circuit.
uint32_t subWordSliced(uint32_t w);

// The FIPS 197 key expansion for a key of nk 32-bit words (4, 6 or 8):
// rounds + 1 = nk + 7 round keys, big-endian words, into enc (the bitsliced
// decryption runs the inverse cipher on these; the kernels of AesCore.h make
// their own decryption keys). subWord is its S-box on the bytes of a word
// (subWordSliced, or a processor kernel's: both constant-time).
void expandKey(const uint8_t* key, int nk, uint32_t* enc,
               uint32_t (*subWord)(uint32_t) = subWordSliced);

// The round keys of enc (in the layout of expandKey) in the bitsliced form.
void sliceKeys(const uint32_t* enc, int rounds, SlicedKeys& out);

// n independent blocks (in and out may be the same buffer, not otherwise
// overlapping).
void encryptBlocksSliced(const SlicedKeys& k, int rounds, const uint8_t* in, uint8_t* out,
                         size_t n);
void decryptBlocksSliced(const SlicedKeys& k, int rounds, const uint8_t* in, uint8_t* out,
                         size_t n);

// CBC encryption of n blocks, one at a time; iv is the chaining block, updated
// (in and out as above).
void cbcEncryptSliced(const SlicedKeys& k, int rounds, uint8_t iv[16], const uint8_t* in,
                      uint8_t* out, size_t n);

// Counter mode with a 32-bit big-endian count in bytes 12-15 of the counter
// block (wrapping); the counter names the next block on return.
void ctr32Sliced(const SlicedKeys& k, int rounds, uint8_t counter[16], const uint8_t* in,
                 uint8_t* out, size_t n);

}  // namespace zavora::aes
