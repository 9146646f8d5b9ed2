// Constant-time check of the portable AES (key expansion, encryption and decryption of full
// and partial groups of blocks, on one and on both lanes, of a block alone, CBC encryption
// block by block, counter mode) and of every processor kernel set that memcheck's processor
// can run (the byte-shuffle kernels and the AES instructions: key expansion and round keys,
// the same entry points, and CBC decryption), run under valgrind's memcheck (see
// zv_add_consttime_test in cmake/ZvHelpers.cmake).
//
// The key and the text are marked undefined: memcheck then reports every conditional jump and
// every memory address that depends on them. Each key size runs the FIPS 197 appendix C
// example through every entry point; only the outputs are marked defined again before they
// are compared with the appendix's ciphertext and with the plaintext (the kernels' outputs
// with the portable code's). Memcheck must report
// nothing. With --control the program also looks a key byte up in a table, as table-driven
// AES does, which memcheck must report: that run shows the check can see a leak.
//
// Outside valgrind the client requests do nothing and the program only checks the values.

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "crypto/cipher/AesBitsliced.h"
#include "crypto/cipher/AesCore.h"
#include "support/ConstantTimeCheck.h"

namespace {

zvtest::CheckCount checks;

// FIPS 197 appendix C: key 00 01 02 ..., plaintext 00 11 22 ... ff.
const uint8_t kCipher[3][16] = {
    {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30, 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5,
     0x5a},
    {0xdd, 0xa9, 0x7c, 0xa4, 0x86, 0x4c, 0xdf, 0xe0, 0x6e, 0xaf, 0x70, 0xa0, 0xec, 0x0d, 0x71,
     0x91},
    {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf, 0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60,
     0x89},
};

volatile uint8_t table[256];

// The kernel set k on the secret key and text (marked undefined by the caller) through every
// entry point; its outputs must be the portable code's: cipher (the blocks encrypted), cbc
// (CBC encryption from a zero chaining block) and stream (counter mode from counter0).
void checkKernels(const zavora::aes::Kernels& k, const uint8_t* key, int nk, const uint8_t* plain,
                  size_t blocks, const uint8_t* counter0, const uint8_t* cipher,
                  const uint8_t* cbc, const uint8_t* stream) {
    const int rounds = nk + 6;
    uint32_t words[60];
    zavora::aes::expandKey(key, nk, words, k.subWord);
    uint8_t enc[240];
    uint8_t dec[240];
    k.makeKeys(words, rounds, enc, dec);
    uint8_t out[16 * 16];
    uint8_t back[16 * 16];
    uint8_t ctr[16 * 16];
    uint8_t chained[16 * 16];
    k.encryptBlocks(enc, rounds, plain, out, blocks);
    k.decryptBlocks(dec, rounds, out, back, blocks);
    uint8_t counter[16];
    std::memcpy(counter, counter0, 16);
    k.ctr32(enc, rounds, counter, plain, ctr, blocks);
    uint8_t chain[16] = {};
    k.cbcEncrypt(enc, rounds, chain, plain, chained, blocks);
    // CBC decryption of the CBC encryption, out of place and in place.
    uint8_t unchained[16 * 16];
    uint8_t iv[16] = {};
    k.cbcDecrypt(dec, rounds, iv, chained, unchained, blocks);
    uint8_t inPlace[16 * 16];
    std::memcpy(inPlace, chained, 16 * blocks);
    uint8_t iv2[16] = {};
    k.cbcDecrypt(dec, rounds, iv2, inPlace, inPlace, blocks);
    VALGRIND_MAKE_MEM_DEFINED(unchained, sizeof unchained);
    VALGRIND_MAKE_MEM_DEFINED(inPlace, sizeof inPlace);
    VALGRIND_MAKE_MEM_DEFINED(out, sizeof out);
    VALGRIND_MAKE_MEM_DEFINED(back, sizeof back);
    VALGRIND_MAKE_MEM_DEFINED(ctr, sizeof ctr);
    VALGRIND_MAKE_MEM_DEFINED(chained, sizeof chained);
    VALGRIND_MAKE_MEM_DEFINED(counter, sizeof counter);
    VALGRIND_MAKE_MEM_DEFINED(plain, 16 * blocks);
    const size_t n = 16 * blocks;
    checks.expect(std::memcmp(out, cipher, n) == 0, "%s: encryption (%d-bit key)", k.name, 32 * nk);
    checks.expect(std::memcmp(back, plain, n) == 0, "%s: decryption (%d-bit key)", k.name,
                  32 * nk);
    checks.expect(std::memcmp(ctr, stream, n) == 0, "%s: counter mode (%d-bit key)", k.name,
                  32 * nk);
    checks.expect(std::memcmp(chained, cbc, n) == 0, "%s: CBC encryption (%d-bit key)", k.name,
                  32 * nk);
    checks.expect(std::memcmp(unchained, plain, n) == 0 && std::memcmp(inPlace, plain, n) == 0,
                  "%s: CBC decryption (%d-bit key)", k.name, 32 * nk);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace zavora::aes;
    const bool control = argc > 1 && std::strcmp(argv[1], "--control") == 0;
    for (int v = 0; v < 3; ++v) {
        const int nk = 4 + 2 * v;
        const int rounds = nk + 6;
        uint8_t key[32];
        for (int i = 0; i < 32; ++i) {
            key[i] = static_cast<uint8_t>(i);
        }
        // Thirteen blocks: a group of eight (both lanes), one of four and a block alone;
        // block 3 differs.
        constexpr size_t kBlocks = 13;
        uint8_t plain[16 * kBlocks];
        for (size_t b = 0; b < kBlocks; ++b) {
            for (int i = 0; i < 16; ++i) {
                plain[16 * b + i] = static_cast<uint8_t>(0x11 * i);
            }
        }
        plain[16 * 3] ^= 0x80;
        uint8_t counter[16] = {};
        counter[15] = 0xfe;  // the count carries within the group
        VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
        VALGRIND_MAKE_MEM_UNDEFINED(plain, sizeof plain);
        VALGRIND_MAKE_MEM_UNDEFINED(counter, 12);

        uint32_t enc[60];
        expandKey(key, nk, enc);
        SlicedKeys sk;
        sliceKeys(enc, rounds, sk);
        uint8_t cipher[sizeof plain];
        uint8_t back[sizeof plain];
        uint8_t stream[sizeof plain];
        encryptBlocksSliced(sk, rounds, plain, cipher, kBlocks);
        decryptBlocksSliced(sk, rounds, cipher, back, kBlocks);
        ctr32Sliced(sk, rounds, counter, plain, stream, kBlocks);
        // A group of three through the buffer, each way.
        uint8_t three[48];
        uint8_t threeBack[48];
        encryptBlocksSliced(sk, rounds, plain + 16, three, 3);
        decryptBlocksSliced(sk, rounds, three, threeBack, 3);
        // CBC encryption from a zero chaining block: the first block is the plain encryption.
        uint8_t chain[16] = {};
        uint8_t cbc[sizeof plain];
        cbcEncryptSliced(sk, rounds, chain, plain, cbc, kBlocks);
        volatile uint8_t sink = 0;
        if (control) {
            sink = table[sk.keys[1][0] & 0xff];
        }
        (void)sink;

        VALGRIND_MAKE_MEM_DEFINED(cipher, sizeof cipher);
        VALGRIND_MAKE_MEM_DEFINED(back, sizeof back);
        VALGRIND_MAKE_MEM_DEFINED(stream, sizeof stream);
        VALGRIND_MAKE_MEM_DEFINED(counter, sizeof counter);
        VALGRIND_MAKE_MEM_DEFINED(plain, sizeof plain);
        VALGRIND_MAKE_MEM_DEFINED(three, sizeof three);
        VALGRIND_MAKE_MEM_DEFINED(threeBack, sizeof threeBack);
        VALGRIND_MAKE_MEM_DEFINED(cbc, sizeof cbc);
        VALGRIND_MAKE_MEM_DEFINED(chain, sizeof chain);
        checks.expect(std::memcmp(cipher, kCipher[v], 16) == 0,
                      "block 0 is the FIPS 197 ciphertext (%d-bit key)", 32 * nk);
        checks.expect(std::memcmp(cipher + 16 * 9, kCipher[v], 16) == 0,
                      "block 9 is the FIPS 197 ciphertext (%d-bit key)", 32 * nk);
        checks.expect(std::memcmp(cipher + 16 * 12, kCipher[v], 16) == 0,
                      "block 12 is the FIPS 197 ciphertext (%d-bit key)", 32 * nk);
        checks.expect(std::memcmp(cipher + 48, kCipher[v], 16) != 0, "block 3 differs (%d-bit key)",
                      32 * nk);
        checks.expect(std::memcmp(back, plain, sizeof plain) == 0,
                      "decryption gives the plaintext (%d-bit key)", 32 * nk);
        checks.expect(
            std::memcmp(three, cipher + 16, 48) == 0 && std::memcmp(threeBack, plain + 16, 48) == 0,
            "a group of three agrees with the bulk code (%d-bit key)", 32 * nk);
        // CBC: block b is the encryption of plain_b ^ cbc_(b-1).
        bool cbcOk =
            std::memcmp(cbc, cipher, 16) == 0 && std::memcmp(chain, cbc + 16 * 12, 16) == 0;
        for (size_t b = 1; b < kBlocks; ++b) {
            uint8_t x[16];
            uint8_t y[16];
            for (int i = 0; i < 16; ++i) {
                x[i] = static_cast<uint8_t>(plain[16 * b + i] ^ cbc[16 * (b - 1) + i]);
            }
            encryptBlocksSliced(sk, rounds, x, y, 1);
            VALGRIND_MAKE_MEM_DEFINED(y, sizeof y);
            cbcOk = cbcOk && std::memcmp(y, cbc + 16 * b, 16) == 0;
        }
        checks.expect(cbcOk, "CBC encryption chains the blocks (%d-bit key)", 32 * nk);
        // Counter mode: the key stream of counter block k is the encryption of that block.
        uint8_t blocks[16 * kBlocks] = {};
        for (size_t b = 0; b < kBlocks; ++b) {
            blocks[16 * b + 15] = static_cast<uint8_t>(0xfe + b);
            blocks[16 * b + 14] = static_cast<uint8_t>((0xfe + b) >> 8);
        }
        uint8_t ks[sizeof blocks];
        encryptBlocksSliced(sk, rounds, blocks, ks, kBlocks);
        VALGRIND_MAKE_MEM_DEFINED(ks, sizeof ks);
        VALGRIND_MAKE_MEM_DEFINED(enc, sizeof enc);
        bool ctrOk = true;
        for (size_t i = 0; i < sizeof plain; ++i) {
            ctrOk = ctrOk && stream[i] == static_cast<uint8_t>(plain[i] ^ ks[i]);
        }
        checks.expect(ctrOk, "counter mode is the encrypted counter blocks (%d-bit key)", 32 * nk);
        checks.expect(counter[14] == 1 && counter[15] == 0x0b,
                      "the counter names the next block (%d-bit key)", 32 * nk);
        // The kernels on the same secrets, again undefined.
        size_t count = 0;
        const KernelEntry* all = allKernels(&count);
        uint8_t counter0[16] = {};
        counter0[15] = 0xfe;
        for (size_t i = 0; i < count; ++i) {
            if (!all[i].available) {
                continue;
            }
            VALGRIND_MAKE_MEM_UNDEFINED(key, sizeof key);
            VALGRIND_MAKE_MEM_UNDEFINED(plain, sizeof plain);
            VALGRIND_MAKE_MEM_UNDEFINED(counter0, 12);
            checkKernels(*all[i].kernels, key, nk, plain, kBlocks, counter0, cipher, cbc, stream);
            VALGRIND_MAKE_MEM_DEFINED(counter0, sizeof counter0);
            if (v == 0) {
                std::printf("kernels checked: %s\n", all[i].kernels->name);
            }
        }
    }
    return checks.finish();
}
