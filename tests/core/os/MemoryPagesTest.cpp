// Giving the pages of a live block back to the system: the whole pages
// inside the range read as zeros afterwards and take writes again; the bytes
// around them are kept.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/os/MemoryPages.h"

namespace {

TEST(MemoryPages, WholePagesInsideTheRangeReadZeroAndTheRestIsKept) {
    constexpr size_t kSize = 1 << 20;
    auto* block = static_cast<unsigned char*>(std::malloc(kSize));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xA5, kSize);
    // From an odd place to another, so that the range starts and ends inside
    // pages.
    const size_t from = 5000;
    const size_t to = kSize - 7000;
    zavora::os::releasePages(block + from, to - from);
    const size_t page = zavora::os::memoryPageSize();
    const size_t firstWhole = (reinterpret_cast<uintptr_t>(block + from) + page - 1) / page * page -
                              reinterpret_cast<uintptr_t>(block);
    const size_t endWhole =
        reinterpret_cast<uintptr_t>(block + to) / page * page - reinterpret_cast<uintptr_t>(block);
    for (size_t i = 0; i < kSize; ++i) {
        const unsigned char want = i >= firstWhole && i < endWhole ? 0 : 0xA5;
        if (block[i] != want) {
            ADD_FAILURE() << "byte " << i;
            break;
        }
    }
    // The released pages take writes again.
    std::memset(block + from, 0x3C, to - from);
    EXPECT_EQ(block[(from + to) / 2], 0x3C);
    // A range inside one page, and none at all, change nothing.
    zavora::os::releasePages(block + 10, 100);
    zavora::os::releasePages(nullptr, 4096);
    zavora::os::releasePages(block, 0);
    EXPECT_EQ(block[50], 0xA5);
    std::free(block);
}

}  // namespace
