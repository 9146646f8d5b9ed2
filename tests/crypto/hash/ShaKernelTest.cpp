// The SHA-1 and SHA-256 compressions on the SHA instructions against the
// portable code, and both against the FIPS 180-4 examples. (DigestTest runs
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

constexpr uint32_t kSha1Init[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u,
                                   0xc3d2e1f0u};
constexpr uint32_t kSha256Init[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                     0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};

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
    block[63] = 24;
    size_t n = 0;
    const sha::Kernel* all = sha::allKernels(&n);
    for (size_t k = 0; k < n; ++k) {
        if (!all[k].available) {
            continue;
        }
        SCOPED_TRACE(all[k].name);
        uint32_t s1[5];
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
    ASSERT_STREQ(all[0].name, "portable");
    for (size_t blocks : {0u, 1u, 2u, 3u, 7u, 16u, 33u}) {
        // Unaligned data and a state that is not the initial one.
        const Bytes data = randomBytes(64 * blocks + 3, 10 + blocks);
        const Bytes start = randomBytes(32, 20 + blocks);
        uint32_t ref1[5];
        uint32_t ref256[8];
        std::memcpy(ref1, start.data(), sizeof(ref1));
        std::memcpy(ref256, start.data(), sizeof(ref256));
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

}  // namespace
