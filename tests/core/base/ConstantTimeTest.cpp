// The constant-time masks, select and byte compare of core/base/ConstantTime.h.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/base/ConstantTime.h"

namespace zavora {
namespace {

constexpr uint32_t kAll = 0xFFFFFFFFu;

struct MaskCase {
    uint32_t a;
    uint32_t b;
};

// Values at the edges of the 32-bit range, where a mask built from a sign bit
// of a 32-bit difference would go wrong.
const MaskCase kMaskCases[] = {
    {0, 0},
    {0, 1},
    {1, 0},
    {1, 1},
    {0x7FFFFFFF, 0x80000000},
    {0x80000000, 0x7FFFFFFF},
    {0, 0xFFFFFFFF},
    {0xFFFFFFFF, 0},
    {0xFFFFFFFF, 0xFFFFFFFF},
    {0x80000000, 0x80000000},
    {12345, 12346},
    {255, 256},
};

TEST(ConstantTime, MasksMatchTheComparisons) {
    for (const MaskCase& c : kMaskCases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(ctMaskZero(c.a), c.a == 0 ? kAll : 0u);
        EXPECT_EQ(ctMaskLess(c.a, c.b), c.a < c.b ? kAll : 0u);
        EXPECT_EQ(ctMaskEqual(c.a, c.b), c.a == c.b ? kAll : 0u);
        EXPECT_EQ(ctSelect(kAll, c.a, c.b), c.a);
        EXPECT_EQ(ctSelect(0, c.a, c.b), c.b);
        EXPECT_EQ(ctSelect(ctMaskLess(c.a, c.b), c.a, c.b), c.a < c.b ? c.a : c.b);
    }
}

TEST(ConstantTime, EqualFindsEveryDifferingBit) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{12}, size_t{16}, size_t{33}, size_t{64}}) {
        std::vector<uint8_t> a(n);
        for (size_t i = 0; i < n; ++i) {
            a[i] = static_cast<uint8_t>(i * 37 + 11);
        }
        std::vector<uint8_t> b = a;
        SCOPED_TRACE(testing::Message() << "length " << n);
        EXPECT_TRUE(ctEqual(a.data(), b.data(), n));
        EXPECT_EQ(ctEqualMask(a.data(), b.data(), n), kAll);
        // One differing bit anywhere: first, middle and last byte, every bit.
        for (size_t at : {size_t{0}, n / 2, n - 1}) {
            if (n == 0) {
                break;
            }
            for (int bit = 0; bit < 8; ++bit) {
                b = a;
                b[at] ^= static_cast<uint8_t>(1u << bit);
                EXPECT_FALSE(ctEqual(a.data(), b.data(), n)) << "byte " << at << " bit " << bit;
                EXPECT_EQ(ctEqualMask(a.data(), b.data(), n), 0u);
                // A shorter compare that stops before the difference sees none.
                EXPECT_TRUE(ctEqual(a.data(), b.data(), at));
            }
        }
    }
}

TEST(ConstantTime, EqualAgreesWithMemcmpOnAllByteValues) {
    // Every pair of single byte values: the verdict is memcmp's.
    for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
            const uint8_t a = static_cast<uint8_t>(x);
            const uint8_t b = static_cast<uint8_t>(y);
            ASSERT_EQ(ctEqual(&a, &b, 1), std::memcmp(&a, &b, 1) == 0) << x << " " << y;
        }
    }
}

}  // namespace
}  // namespace zavora
