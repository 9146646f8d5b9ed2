// AES on x86-64 with the processor's AES instructions. Independent blocks are
// interleaved so that the pipelined AES units stay busy: 8 blocks on 128-bit
// registers with AES-NI; with VAES, 16 blocks as 8 pairs on 256-bit registers.
// Each kernel carries its own target attribute; nothing here runs unless the
// processor reported the instructions.

#include "crypto/cipher/AesCore.h"

#include <immintrin.h>

#include "core/base/ByteOrder.h"

#if defined(__x86_64__)

// The attributes sit on single functions, so the rest of the file keeps the build's default
// instruction set. GCC inlines a function only into a caller whose target covers its own, which is
// why the shared helpers carry the smaller AES-NI set and still fold into the VAES kernels.
#define ZV_AESNI __attribute__((target("aes,sse4.1")))
#define ZV_VAES __attribute__((target("aes,sse4.1,avx2,vaes")))

namespace zavora::aes {

namespace {

// ---- AES-NI ----

ZV_AESNI inline __m128i byteSwapMask() {
    // _mm_set_epi8 lists the highest byte first, so result byte 0 takes source byte 15 and all 16
    // bytes are reversed. A big-endian count in bytes 12 to 15 becomes an ordinary integer in lane
    // 0: bytes 00 00 00 05 read as 5. Applying the same mask again restores the original order.
    return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Copies rounds + 1 keys of 16 bytes each, so k needs room for 11, 13 or 15 entries. The loads are
// unaligned, so rk may sit at any address.
ZV_AESNI inline void loadKeys(const uint8_t* rk, int rounds, __m128i* k) {
    for (int i = 0; i <= rounds; ++i) {
        k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * i));
    }
}

// N blocks through every round, interleaved round by round.
template <int N, bool Decrypt>
ZV_AESNI inline void cryptN(const __m128i* k, int rounds, __m128i* b) {
#pragma GCC unroll 8
    // Key 0 is only XORed in; the AES rounds proper start with key 1.
    for (int j = 0; j < N; ++j) {
        b[j] = _mm_xor_si128(b[j], k[0]);
    }
    // Full rounds use keys 1 to rounds - 1. The last key is left for the separate final
    // instruction, which omits the MixColumns step: with 10 rounds that is nine full rounds and
    // one final round.
    for (int r = 1; r < rounds; ++r) {
        const __m128i kr = k[r];
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) {
            // Decrypt is a template constant, so no branch remains in the loop. The decrypt
            // instruction follows the equivalent inverse cipher and therefore needs the reversed,
            // InvMixColumns-transformed schedule that makeKeysAesNi writes to dec; the encryption
            // schedule gives wrong plaintext here.
            b[j] = Decrypt ? _mm_aesdec_si128(b[j], kr) : _mm_aesenc_si128(b[j], kr);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        b[j] = Decrypt ? _mm_aesdeclast_si128(b[j], k[rounds])
                       : _mm_aesenclast_si128(b[j], k[rounds]);
    }
}

template <int N>
ZV_AESNI inline void encryptN(const __m128i* k, int rounds, __m128i* b) {
    cryptN<N, false>(k, rounds, b);
}

// All N blocks are loaded before the first store, so in and out may be the same buffer.
template <int N, bool Decrypt>
ZV_AESNI inline void cryptRun(const __m128i* k, int rounds, const uint8_t* in, uint8_t* out) {
    __m128i b[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        b[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j));
    }
    cryptN<N, Decrypt>(k, rounds, b);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), b[j]);
    }
}

// n counts 16-byte blocks, not bytes, and zero does nothing. Runs of eight go first and the
// remainder singly: 19 blocks are two runs of eight and three single blocks.
template <bool Decrypt>
ZV_AESNI void blocksAesNi(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out,
                          size_t n) {
    // Fifteen entries fit the longest schedule, 14 rounds plus the initial key.
    __m128i k[15] = {};
    loadKeys(rk, rounds, k);
    for (; n >= 8; n -= 8, in += 128, out += 128) {
        cryptRun<8, Decrypt>(k, rounds, in, out);
    }
    for (; n > 0; --n, in += 16, out += 16) {
        cryptRun<1, Decrypt>(k, rounds, in, out);
    }
}

ZV_AESNI void encryptBlocksAesNi(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out,
                                 size_t n) {
    blocksAesNi<false>(rk, rounds, in, out, n);
}

ZV_AESNI void decryptBlocksAesNi(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out,
                                 size_t n) {
    blocksAesNi<true>(rk, rounds, in, out, n);
}

// Key stream of N counter blocks from the byte-reversed counter (whose lane 0
// is the 32-bit count), XORed over N blocks of input.
template <int N>
ZV_AESNI inline void ctrRun(const __m128i* k, int rounds, __m128i ctrRev, const uint8_t* in,
                            uint8_t* out) {
    const __m128i swap = byteSwapMask();
    __m128i b[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        // The addition touches lane 0 alone, so the count wraps modulo 2^32 without carrying into
        // the other 96 bits: from 0xffffffff, block j = 1 uses count 0. The shuffle then restores
        // the big-endian block layout the cipher has to see.
        b[j] = _mm_shuffle_epi8(_mm_add_epi32(ctrRev, _mm_set_epi32(0, 0, 0, j)), swap);
    }
    encryptN<N>(k, rounds, b);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), _mm_xor_si128(d, b[j]));
    }
}

// Encrypts and decrypts alike, since the input is only XORed with key stream; rk is the encryption
// schedule in both directions. On return counter holds the next unused block, so a later call
// carries on where this one stopped.
ZV_AESNI void ctr32AesNi(const uint8_t* rk, int rounds, uint8_t counter[16], const uint8_t* in,
                         uint8_t* out, size_t n) {
    __m128i k[15] = {};
    loadKeys(rk, rounds, k);
    const __m128i swap = byteSwapMask();
    // The counter stays byte-reversed throughout the loops so that a plain 32-bit add can advance
    // it; ctrRun swaps its own copies back.
    __m128i ctr = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counter)), swap);
    for (; n >= 8; n -= 8, in += 128, out += 128) {
        ctrRun<8>(k, rounds, ctr, in, out);
        // ctrRun takes the counter by value, so the advance by the blocks just used happens here.
        ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, 8));
    }
    for (; n > 0; --n, in += 16, out += 16) {
        ctrRun<1>(k, rounds, ctr, in, out);
        ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, 1));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(counter), _mm_shuffle_epi8(ctr, swap));
}

// Each block's input depends on the previous ciphertext block, so a single message cannot be
// interleaved and goes through one block at a time.
ZV_AESNI void cbcEncryptAesNi(const uint8_t* rk, int rounds, uint8_t iv[16], const uint8_t* in,
                              uint8_t* out, size_t n) {
    __m128i k[15] = {};
    loadKeys(rk, rounds, k);
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    for (; n > 0; --n, in += 16, out += 16) {
        // chain holds the previous ciphertext block, or the IV at first; after the XOR it is the
        // cipher's input, and encryptN turns it in place into the next ciphertext block.
        chain = _mm_xor_si128(chain, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
        encryptN<1>(k, rounds, &chain);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), chain);
    }
    // The last ciphertext block becomes the IV for a following call. With n zero the IV is written
    // back unchanged.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), chain);
}

// The instance of a kernel unrolled for the key's number of rounds (10, 12 or 14).
template <typename Fn>
inline Fn forRounds(int rounds, Fn r10, Fn r12, Fn r14) {
    // Any count other than 10 or 12 selects the 14-round instance, which reads 15 round keys, so
    // rounds must already be one of the three valid values.
    return rounds == 10 ? r10 : (rounds == 12 ? r12 : r14);
}

// CBC decryption: the blocks are independent, so N of them go through the
// rounds interleaved; the rounds are unrolled for their number (a template
// argument), so the loop around them is the one over runs of blocks. The
// plaintext blocks are stored last first: in place, each ciphertext block is
// then read (as its own input and as the next block's chaining value) before
// its plaintext overwrites it.
template <int N, int Rounds>
ZV_AESNI inline void cbcDecryptRun(const __m128i* k, __m128i& chain, const uint8_t* in,
                                   uint8_t* out) {
    __m128i b[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        b[j] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j)), k[0]);
    }
#pragma GCC unroll 14
    for (int r = 1; r < Rounds; ++r) {
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) {
            b[j] = _mm_aesdec_si128(b[j], k[r]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        b[j] = _mm_aesdeclast_si128(b[j], k[Rounds]);
    }
    // Saved before any store: when decrypting in place, the first store below overwrites exactly
    // this last ciphertext block, which the next run needs as its chaining value.
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (N - 1)));
#pragma GCC unroll 8
    // Block 0 is left out because its chaining value comes from the previous run, not from in.
    // With N = 1 the loop body does not run.
    for (int j = N - 1; j > 0; --j) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * (j - 1)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), _mm_xor_si128(b[j], c));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(b[0], chain));
    chain = next;
}

// dk is the decryption schedule. The key array is sized exactly for Rounds, and chain is passed by
// reference from run to run, so the runs must go in input order.
template <int Rounds>
ZV_AESNI void cbcDecryptAesNiFor(const uint8_t* dk, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                                 size_t n) {
    __m128i k[Rounds + 1];
    loadKeys(dk, Rounds, k);
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    for (; n >= 8; n -= 8, in += 128, out += 128) {
        cbcDecryptRun<8, Rounds>(k, chain, in, out);
    }
    // At most seven blocks are left here, so runs of 4, 2 and 1 are each needed at most once: 7 is
    // 4 + 2 + 1. This keeps the tail interleaved instead of decrypting it block by block.
    if (n >= 4) {
        cbcDecryptRun<4, Rounds>(k, chain, in, out);
        n -= 4;
        in += 64;
        out += 64;
    }
    if (n >= 2) {
        cbcDecryptRun<2, Rounds>(k, chain, in, out);
        n -= 2;
        in += 32;
        out += 32;
    }
    // This is the last block, so n and the pointers need no further update.
    if (n != 0) {
        cbcDecryptRun<1, Rounds>(k, chain, in, out);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), chain);
}

ZV_AESNI void cbcDecryptAesNi(const uint8_t* dk, int rounds, uint8_t iv[16], const uint8_t* in,
                              uint8_t* out, size_t n) {
    forRounds(rounds, cbcDecryptAesNiFor<10>, cbcDecryptAesNiFor<12>, cbcDecryptAesNiFor<14>)(
        dk, iv, in, out, n);
}

// ---- VAES: two blocks per 256-bit register ----

ZV_VAES inline void loadKeys256(const uint8_t* rk, int rounds, __m256i* k) {
    // The 256-bit AES instructions work on each 128-bit half separately, so both halves need the
    // same round key.
    for (int i = 0; i <= rounds; ++i) {
        k[i] = _mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 16 * i)));
    }
}

// The same sequence as cryptN, but N counts registers: 2 * N blocks are processed.
template <int N, bool Decrypt>
ZV_VAES inline void crypt256(const __m256i* k, int rounds, __m256i* b) {
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        b[j] = _mm256_xor_si256(b[j], k[0]);
    }
    for (int r = 1; r < rounds; ++r) {
        const __m256i kr = k[r];
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) {
            b[j] = Decrypt ? _mm256_aesdec_epi128(b[j], kr) : _mm256_aesenc_epi128(b[j], kr);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        b[j] = Decrypt ? _mm256_aesdeclast_epi128(b[j], k[rounds])
                       : _mm256_aesenclast_epi128(b[j], k[rounds]);
    }
}

template <int N, bool Decrypt>
ZV_VAES inline void cryptRun256(const __m256i* k, int rounds, const uint8_t* in, uint8_t* out) {
    __m256i b[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        b[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j));
    }
    crypt256<N, Decrypt>(k, rounds, b);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), b[j]);
    }
}

// Eight registers take 16 blocks, then single registers take pairs: 21 blocks are one run of 16,
// two pairs and one leftover block.
template <bool Decrypt>
ZV_VAES void blocksVaes(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out, size_t n) {
    __m256i k[15] = {};
    loadKeys256(rk, rounds, k);
    for (; n >= 16; n -= 16, in += 256, out += 256) {
        cryptRun256<8, Decrypt>(k, rounds, in, out);
    }
    for (; n >= 2; n -= 2, in += 32, out += 32) {
        cryptRun256<1, Decrypt>(k, rounds, in, out);
    }
    // Exactly one block can remain. It goes to the 128-bit kernel, which loads its own keys from
    // rk, and in and out already point at it.
    if (n != 0) {
        blocksAesNi<Decrypt>(rk, rounds, in, out, n);
    }
}

ZV_VAES void encryptBlocksVaes(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out,
                               size_t n) {
    blocksVaes<false>(rk, rounds, in, out, n);
}

ZV_VAES void decryptBlocksVaes(const uint8_t* rk, int rounds, const uint8_t* in, uint8_t* out,
                               size_t n) {
    blocksVaes<true>(rk, rounds, in, out, n);
}

// Counter blocks ctr + 2j and ctr + 2j + 1 in register j, from the byte-reversed
// counter duplicated in both halves with 0 and 1 added to the low lane.
template <int N>
ZV_VAES inline void ctrRun256(const __m256i* k, int rounds, __m256i ctrPair, const uint8_t* in,
                              uint8_t* out) {
    const __m256i swap = _mm256_broadcastsi128_si256(byteSwapMask());
    __m256i b[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        // Adding 2j to the low lane of both halves turns the pair c, c + 1 into c + 2j, c + 2j +
        // 1; register 3 gets c + 6 and c + 7. The byte shuffle works within each 128-bit half,
        // which is why the mask is duplicated too.
        b[j] = _mm256_shuffle_epi8(
            _mm256_add_epi32(ctrPair, _mm256_set_epi32(0, 0, 0, 2 * j, 0, 0, 0, 2 * j)), swap);
    }
    crypt256<N, false>(k, rounds, b);
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), _mm256_xor_si256(d, b[j]));
    }
}

ZV_VAES void ctr32Vaes(const uint8_t* rk, int rounds, uint8_t counter[16], const uint8_t* in,
                       uint8_t* out, size_t n) {
    // A call with fewer than two blocks skips the 256-bit key setup and goes straight to the
    // AES-NI kernel below.
    if (n >= 2) {
        __m256i k[15] = {};
        loadKeys256(rk, rounds, k);
        const __m128i swap = byteSwapMask();
        __m128i ctr =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(counter)), swap);
        // The 1 lands in lane 4, the lowest lane of the upper half, so the halves hold counts c
        // and c + 1.
        __m256i pair = _mm256_add_epi32(_mm256_broadcastsi128_si256(ctr),
                                        _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0));
        // Must be taken before the loops reduce n. It is n rounded down to even, the number of
        // blocks the two loops consume together.
        const size_t done = n & ~static_cast<size_t>(1);
        for (; n >= 16; n -= 16, in += 256, out += 256) {
            ctrRun256<8>(k, rounds, pair, in, out);
            // Both halves advance by the 16 blocks consumed, which keeps them one apart.
            pair = _mm256_add_epi32(pair, _mm256_set_epi32(0, 0, 0, 16, 0, 0, 0, 16));
        }
        for (; n >= 2; n -= 2, in += 32, out += 32) {
            ctrRun256<1>(k, rounds, pair, in, out);
            pair = _mm256_add_epi32(pair, _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2));
        }
        // Truncating done to 32 bits matches the lane's own wrap modulo 2^32, so the result equals
        // the count reached by stepping.
        ctr = _mm_add_epi32(ctr, _mm_set_epi32(0, 0, 0, static_cast<int>(static_cast<uint32_t>(done))));
        // Has to be stored before the call below, which reads its start from counter. With n = 19
        // the loops use 18 blocks, c + 18 is stored, and the last block leaves c + 19.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(counter), _mm_shuffle_epi8(ctr, swap));
    }
    if (n != 0) {
        ctr32AesNi(rk, rounds, counter, in, out, n);
    }
}

// CBC decryption with two blocks per register, as cbcDecryptRun: register j
// holds blocks 2j and 2j + 1, whose chaining values are blocks 2j - 1 and 2j
// of the input, one unaligned 32-byte load (register 0 takes the carried
// chaining block for its low half).
template <int N, int Rounds>
ZV_VAES inline void cbcDecryptRun256(const __m256i* k, __m128i& chain, const uint8_t* in,
                                     uint8_t* out) {
    __m256i b[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        b[j] = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j)),
                                k[0]);
    }
#pragma GCC unroll 14
    for (int r = 1; r < Rounds; ++r) {
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) {
            b[j] = _mm256_aesdec_epi128(b[j], k[r]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        b[j] = _mm256_aesdeclast_epi128(b[j], k[Rounds]);
    }
    // The last of the 2N ciphertext blocks, saved before the stores can overwrite it in place; for
    // N = 8 it starts at byte 240.
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32 * N - 16));
#pragma GCC unroll 8
    for (int j = N - 1; j > 0; --j) {
        // For j = 1 this reads bytes 16 to 47, blocks 1 and 2, which are the chaining values of
        // blocks 2 and 3. Going downwards, the stores so far have only touched bytes from 32 * (j
        // + 1) on, so in place this range is still ciphertext.
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * j - 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), _mm256_xor_si256(b[j], c));
    }
    // _mm256_set_m128i takes the high half first: input block 0 goes above, for block 1, and the
    // carried block below, for block 0. The load must precede the store to out.
    const __m256i c0 =
        _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), chain);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_xor_si256(b[0], c0));
    chain = next;
}

template <int Rounds>
ZV_VAES void cbcDecryptVaesFor(const uint8_t* dk, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                               size_t n) {
    __m256i k[Rounds + 1];
    loadKeys256(dk, Rounds, k);
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    for (; n >= 16; n -= 16, in += 256, out += 256) {
        cbcDecryptRun256<8, Rounds>(k, chain, in, out);
    }
    // The template argument counts registers, so each run covers twice as many blocks. At most 15
    // remain, and 15 splits into 8, 4, 2 and 1.
    if (n >= 8) {
        cbcDecryptRun256<4, Rounds>(k, chain, in, out);
        n -= 8;
        in += 128;
        out += 128;
    }
    if (n >= 4) {
        cbcDecryptRun256<2, Rounds>(k, chain, in, out);
        n -= 4;
        in += 64;
        out += 64;
    }
    if (n >= 2) {
        cbcDecryptRun256<1, Rounds>(k, chain, in, out);
        n -= 2;
        in += 32;
        out += 32;
    }
    if (n != 0) {
        __m128i k128[Rounds + 1];
        // Both halves of each k entry hold the same round key, so the low halves give the 128-bit
        // schedule without reading dk again.
        for (int i = 0; i <= Rounds; ++i) {
            k128[i] = _mm256_castsi256_si128(k[i]);
        }
        cbcDecryptRun<1, Rounds>(k128, chain, in, out);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), chain);
}

ZV_VAES void cbcDecryptVaes(const uint8_t* dk, int rounds, uint8_t iv[16], const uint8_t* in,
                            uint8_t* out, size_t n) {
    forRounds(rounds, cbcDecryptVaesFor<10>, cbcDecryptVaesFor<12>, cbcDecryptVaesFor<14>)(
        dk, iv, in, out, n);
}

// ---- VAES on 512-bit registers: four blocks per register ----

#define ZV_VAES512 __attribute__((target("aes,sse4.1,avx2,vaes,avx512f")))

// x in every lane. (Here and below the zero-masked forms with every lane
// kept: g++ 12 reports the plain forms' undefined pass-through operand.)
ZV_VAES512 inline __m512i broadcast512(__m128i x) {
    return _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(0xffff), x);
}

// As cbcDecryptRun256 with four blocks per register: register j holds blocks
// 4j .. 4j + 3, whose chaining values are the 64 bytes before them (register 0
// takes the carried chaining block in its lowest lane below blocks 0 to 2).
template <int N, int Rounds>
ZV_VAES512 inline void cbcDecryptRun512(const __m512i* k, __m128i& chain, const uint8_t* in,
                                        uint8_t* out) {
    __m512i b[N];
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        b[j] = _mm512_xor_si512(_mm512_loadu_si512(in + 64 * j), k[0]);
    }
#pragma GCC unroll 14
    for (int r = 1; r < Rounds; ++r) {
#pragma GCC unroll 8
        for (int j = 0; j < N; ++j) {
            b[j] = _mm512_aesdec_epi128(b[j], k[r]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) {
        b[j] = _mm512_aesdeclast_epi128(b[j], k[Rounds]);
    }
    // As in the narrower versions, the final ciphertext block is kept before the stores; for N = 8
    // it starts at byte 496.
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 64 * N - 16));
#pragma GCC unroll 8
    for (int j = N - 1; j > 0; --j) {
        // For j = 1 these are bytes 48 to 111, blocks 3 to 6, chaining into blocks 4 to 7.
        const __m512i c = _mm512_loadu_si512(in + 64 * j - 16);
        _mm512_storeu_si512(out + 64 * j, _mm512_xor_si512(b[j], c));
    }
    // Shifts the 128-byte pair of input (high) and duplicated chain (low) right by six 64-bit
    // words. The lowest 16 bytes of the result are the top copy of chain, and the first 48 input
    // bytes follow, so blocks 0 to 3 line up with chain and blocks 0 to 2.
    const __m512i c0 = _mm512_maskz_alignr_epi64(static_cast<__mmask8>(0xff),
                                                 _mm512_loadu_si512(in), broadcast512(chain), 6);
    _mm512_storeu_si512(out, _mm512_xor_si512(b[0], c0));
    chain = next;
}

template <int Rounds>
ZV_VAES512 void cbcDecryptVaes512For(const uint8_t* dk, uint8_t iv[16], const uint8_t* in,
                                     uint8_t* out, size_t n) {
    __m512i k[Rounds + 1];
    for (int i = 0; i <= Rounds; ++i) {
        k[i] = broadcast512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(dk + 16 * i)));
    }
    __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
    for (; n >= 32; n -= 32, in += 512, out += 512) {
        cbcDecryptRun512<8, Rounds>(k, chain, in, out);
    }
    // Runs of 16, 8 and 4 blocks, each at most once, leave no more than three. For example, 47
    // blocks are 32, 8 and 4, with three handed on.
    if (n >= 16) {
        cbcDecryptRun512<4, Rounds>(k, chain, in, out);
        n -= 16;
        in += 256;
        out += 256;
    }
    if (n >= 8) {
        cbcDecryptRun512<2, Rounds>(k, chain, in, out);
        n -= 8;
        in += 128;
        out += 128;
    }
    if (n >= 4) {
        cbcDecryptRun512<1, Rounds>(k, chain, in, out);
        n -= 4;
        in += 64;
        out += 64;
    }
    // Stored before the tail call, because cbcDecryptVaesFor takes its chaining value from iv and
    // writes the final one back there.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(iv), chain);
    if (n != 0) {
        cbcDecryptVaesFor<Rounds>(dk, iv, in, out, n);
    }
}

ZV_VAES512 void cbcDecryptVaes512(const uint8_t* dk, int rounds, uint8_t iv[16], const uint8_t* in,
                                  uint8_t* out, size_t n) {
    forRounds(rounds, cbcDecryptVaes512For<10>, cbcDecryptVaes512For<12>, cbcDecryptVaes512For<14>)(
        dk, iv, in, out, n);
}

// SubWord of the key expansion: AESKEYGENASSIST gives the S-box of the word in lane 1
// in its lane 0.
ZV_AESNI uint32_t subWordAesNi(uint32_t w) {
    // The word goes in lane 1 because result lane 0 is its plain S-box substitution, with neither
    // rotation nor round constant. Those two steps of the key expansion are therefore not done
    // here.
    const __m128i x = _mm_set_epi32(0, 0, static_cast<int>(w), 0);
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_aeskeygenassist_si128(x, 0)));
}

// The schedules in byte order; the decryption keys through AESIMC (InvMixColumns).
ZV_AESNI void makeKeysAesNi(const uint32_t* words, int rounds, uint8_t* enc, uint8_t* dec) {
    for (int i = 0; i < 4 * (rounds + 1); ++i) {
        storeBe32(enc + 4 * i, words[i]);
    }
    for (int r = 0; r <= rounds; ++r) {
        // The decryption schedule runs backwards, so this reads what the loop above has just
        // stored in enc. With 10 rounds, dec key 0 is enc key 10 and dec key 10 is enc key 0.
        __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(enc + 16 * (rounds - r)));
        // The first and last keys stay untransformed because they are applied outside the rounds
        // that contain InvMixColumns.
        if (r != 0 && r != rounds) {
            k = _mm_aesimc_si128(k);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dec + 16 * r), k);
    }
}

}  // namespace

// The entries are positional, so their order must match the members of Kernels.
const Kernels kAesNi = {"aesni",         encryptBlocksAesNi, decryptBlocksAesNi, ctr32AesNi,
                        cbcEncryptAesNi, cbcDecryptAesNi,    subWordAesNi,       makeKeysAesNi};
// CBC encryption stays on the 128-bit kernel, since its chained blocks would leave the second half
// of a wider register idle. The single-word substitution and the key setup are shared as well.
const Kernels kVaesAvx2 = {"vaes",          encryptBlocksVaes, decryptBlocksVaes, ctr32Vaes,
                           cbcEncryptAesNi, cbcDecryptVaes,    subWordAesNi,      makeKeysAesNi};
// Apart from the name, only CBC decryption differs from kVaesAvx2. The 512-bit kernel hands its
// tail to the 256-bit one, so this table needs AVX2 and VAES as well as AVX-512F.
const Kernels kVaes512 = {"vaes512",       encryptBlocksVaes, decryptBlocksVaes, ctr32Vaes,
                          cbcEncryptAesNi, cbcDecryptVaes512, subWordAesNi,      makeKeysAesNi};

}  // namespace zavora::aes

#endif
