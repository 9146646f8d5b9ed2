/*
 * Exercises the entropy call first with the system's own source, then with small fakes that return
 * short counts, errors or nothing. The fakes share g_calls to know which call they are in, so it
 * has to be zeroed before each case.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/os/Entropy.h"

namespace {

using namespace zavora::os;

TEST(Entropy, DeliversDistinctBytes) {
    std::vector<uint8_t> a(64, 0);
    std::vector<uint8_t> b(64, 0);
    ASSERT_TRUE(getSystemEntropy(a.data(), a.size()));
    ASSERT_TRUE(getSystemEntropy(b.data(), b.size()));
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(64, 0));

    // A large request spans several kernel reads; every byte value appears.
    std::vector<uint8_t> big(1 << 20, 0);
    ASSERT_TRUE(getSystemEntropy(big.data(), big.size()));
    std::vector<int> seen(256, 0);
    for (uint8_t v : big) {
        ++seen[v];
    }
    for (int count : seen) {
        EXPECT_GT(count, 3000);  // about 4096 each
    }
    EXPECT_TRUE(getSystemEntropy(nullptr, 0));
    EXPECT_FALSE(getSystemEntropy(nullptr, 1));
}

int g_calls = 0;

// Gives one byte per call and is interrupted on the second, so filling 16 bytes takes 17 calls and
// a retry after EINTR.
long oneByteAtATime(void* buf, size_t) {
    ++g_calls;
    if (g_calls == 2) {
        errno = EINTR;
        return -1;
    }
    *static_cast<uint8_t*>(buf) = 0x5A;
    return 1;
}

// Fills half of the first request and then fails for good; the expected zeros show that the bytes
// already delivered are wiped too.
long failsAfterSome(void* buf, size_t n) {
    if (++g_calls > 1) {
        errno = ENOSYS;
        return -1;
    }
    std::memset(buf, 0x77, n / 2);
    return static_cast<long>(n / 2);
}

// A count of zero must end in failure, as retrying it would loop forever.
long deliversNothing(void*, size_t) { return 0; }

TEST(Entropy, ShortReadsAreContinuedAndFailuresFailClosed) {
    struct Case {
        EntropySource src;
        bool ok;
        uint8_t fill;  // every output byte afterwards
    };
    const Case cases[] = {
        {&oneByteAtATime, true, 0x5A},
        {&failsAfterSome, false, 0},
        {&deliversNothing, false, 0},
    };
    for (const Case& c : cases) {
        g_calls = 0;
        setEntropySourceForTest(c.src);
        // The 0xEE prefill differs from every expected fill, so a byte left untouched shows up.
        std::vector<uint8_t> out(16, 0xEE);
        bool ok = getSystemEntropy(out.data(), out.size());
        setEntropySourceForTest(nullptr);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(out, std::vector<uint8_t>(16, c.fill));
    }
}

}  // namespace
