// The SHA-1 and SHA-256 compressions on the SHA instructions and SHA-512 on
// the AVX2 schedule against the portable code, and all against the FIPS
// 180-4 examples. (DigestTest runs
// the digests on the kernel chosen for the processor, and the test script
// runs it again under ZAVORA_CPU=portable.)

#include <gtest/gtest.h>

#include <cstring>

#include "core/base/ByteOrder.h"
#include "crypto/hash/ShaCore.h"
#include "support/Hex.h"

using namespace zavora;
using namespace zvtest;

namespace {

// Calls the listed compression kernels directly on raw state words and hand-padded blocks, with no
// digest object in between. Two tests start from the standard initial values and expect published
// digests; two others run random blocks and compare each kernel with entry 0 of its list, the
// portable one. In all of them a kernel is run only if its available flag is set, and the
// resulting words pass through stateHex or stateHex64, so a mismatch prints as hex text.
constexpr uint32_t kSha1Init[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u,
                                   0xc3d2e1f0u};
constexpr uint32_t kSha256Init[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                     0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

// Writes the words big-endian, the order in which a SHA digest is printed, so 0xa9993e36 becomes
// "a9993e36" on any host. The buffer holds 32 bytes, so words must not exceed 8.
std::string stateHex(const uint32_t* s, int words) {
    uint8_t b[32];
    for (int i = 0; i < words; ++i) {
        storeBe32(b + 4 * i, s[i]);
    }
    return toHex(b, 4 * static_cast<size_t>(words));
}

TEST(ShaKernelTest, EveryKernelHashesTheFipsExampleAbc) {
    // "abc" padded to one block (FIPS 180-4 / the NIST example values).
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // The block ends with the message length in bits as a big-endian 64-bit number: 3 * 8 = 24
    // fits in the last byte, and the initializer has already zeroed the rest.
    block[63] = 24;
    size_t n = 0;
    const sha::Kernel* all = sha::allKernels(&n);
    for (size_t k = 0; k < n; ++k) {
        // One flag covers both functions of the entry. Calling a kernel the processor lacks could
        // stop the whole run with an illegal instruction.
        if (!all[k].available) {
            continue;
        }
        SCOPED_TRACE(all[k].name);
        uint32_t s1[5];
        // The compression updates the state in place, so each kernel needs its own copy of the
        // initial words.
        std::memcpy(s1, kSha1Init, sizeof(s1));
        all[k].sha1(s1, block, 1);
        EXPECT_EQ(stateHex(s1, 5), "a9993e364706816aba3e25717850c26c9cd0d89d");
        uint32_t s256[8];
        std::memcpy(s256, kSha256Init, sizeof(s256));
        all[k].sha256(s256, block, 1);
        EXPECT_EQ(stateHex(s256, 8),
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
}

TEST(ShaKernelTest, EveryKernelGivesThePortableStateOverRunsOfBlocks) {
    size_t n = 0;
    const sha::Kernel* all = sha::allKernels(&n);
    // The comparison loop starts at index 1 and trusts entry 0 as the reference, so a different
    // order must end the test here.
    ASSERT_STREQ(all[0].name, "portable");
    // With 0 blocks a kernel must still agree with the portable code; the larger counts chain the
    // state from block to block within one call.
    for (size_t blocks : {0u, 1u, 2u, 3u, 7u, 16u, 33u}) {
        // Unaligned data and a state that is not the initial one.
        const Bytes data = randomBytes(64 * blocks + 3, 10 + blocks);
        // One 32-byte start serves both hashes: SHA-1 takes the first 20 bytes, SHA-256 all of
        // them.
        const Bytes start = randomBytes(32, 20 + blocks);
        uint32_t ref1[5];
        uint32_t ref256[8];
        std::memcpy(ref1, start.data(), sizeof(ref1));
        std::memcpy(ref256, start.data(), sizeof(ref256));
        // The 3 extra bytes allocated above let the blocks begin at offset 3 and still end exactly
        // at the buffer's end.
        all[0].sha1(ref1, data.data() + 3, blocks);
        all[0].sha256(ref256, data.data() + 3, blocks);
        for (size_t k = 1; k < n; ++k) {
            if (!all[k].available) {
                continue;
            }
            SCOPED_TRACE(std::string(all[k].name) + " blocks " + std::to_string(blocks));
            uint32_t s1[5];
            uint32_t s256[8];
            std::memcpy(s1, start.data(), sizeof(s1));
            std::memcpy(s256, start.data(), sizeof(s256));
            all[k].sha1(s1, data.data() + 3, blocks);
            all[k].sha256(s256, data.data() + 3, blocks);
            EXPECT_EQ(stateHex(s1, 5), stateHex(ref1, 5));
            EXPECT_EQ(stateHex(s256, 8), stateHex(ref256, 8));
        }
    }
}

// The 64-bit counterpart of stateHex; eight words fill the 64-byte buffer exactly.
std::string stateHex64(const uint64_t* s, int words) {
    uint8_t b[64];
    for (int i = 0; i < words; ++i) {
        storeBe64(b + 8 * i, s[i]);
    }
    return toHex(b, 8 * static_cast<size_t>(words));
}

constexpr uint64_t kSha512Init[8] = {
    0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull,
    0x510e527fade682d1ull, 0x9b05688c2b3e6c1full, 0x1f83d9abfb41bd6bull, 0x5be0cd19137e2179ull};

TEST(ShaKernelTest, EverySha512KernelHashesTheFipsExamples) {
    // "abc" in one block and the 896-bit message in two (the NIST examples).
    uint8_t one[128] = {'a', 'b', 'c', 0x80};
    // SHA-512 blocks are 128 bytes and end in a 16-byte length, of which 24 bits needs only the
    // last byte.
    one[127] = 24;
    const std::string msg =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
        "lmnopqrsmnopqrstnopqrstu";
    uint8_t two[256] = {};
    std::memcpy(two, msg.data(), msg.size());
    // The message is 112 bytes. With the 0x80 marker and the 16-byte length it needs 129, one more
    // than a block holds, so the padding runs into a second block.
    two[msg.size()] = 0x80;
    // 0x0380 is 3 * 256 + 128 = 896.
    two[254] = 0x03;  // 896 bits
    two[255] = 0x80;
    size_t n = 0;
    const sha::Kernel512* all = sha::sha512Kernels(&n);
    for (size_t k = 0; k < n; ++k) {
        if (!all[k].available) {
            continue;
        }
        SCOPED_TRACE(all[k].name);
        uint64_t s[8];
        std::memcpy(s, kSha512Init, sizeof(s));
        all[k].sha512(s, one, 1);
        EXPECT_EQ(stateHex64(s, 8),
                  "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                  "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
        // The first call has overwritten s, so the initial words are restored before the two-block
        // message.
        std::memcpy(s, kSha512Init, sizeof(s));
        all[k].sha512(s, two, 2);
        EXPECT_EQ(stateHex64(s, 8),
                  "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
                  "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
    }
}

TEST(ShaKernelTest, EverySha512KernelGivesThePortableStateOverRunsOfBlocks) {
    size_t n = 0;
    const sha::Kernel512* all = sha::sha512Kernels(&n);
    ASSERT_STREQ(all[0].name, "portable");
    for (size_t blocks : {0u, 1u, 2u, 3u, 9u, 17u}) {
        // Unaligned data and a state that is not the initial one.
        const Bytes data = randomBytes(128 * blocks + 5, 30 + blocks);
        // 64 bytes fill all eight 64-bit state words.
        const Bytes start = randomBytes(64, 40 + blocks);
        uint64_t ref[8];
        std::memcpy(ref, start.data(), sizeof(ref));
        all[0].sha512(ref, data.data() + 5, blocks);
        for (size_t k = 1; k < n; ++k) {
            if (!all[k].available) {
                continue;
            }
            SCOPED_TRACE(std::string(all[k].name) + " blocks " + std::to_string(blocks));
            uint64_t s[8];
            std::memcpy(s, start.data(), sizeof(s));
            all[k].sha512(s, data.data() + 5, blocks);
            EXPECT_EQ(stateHex64(s, 8), stateHex64(ref, 8));
        }
    }
}

}  // namespace
