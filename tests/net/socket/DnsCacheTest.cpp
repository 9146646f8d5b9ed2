// The process-wide DNS cache: off by default, two generations of 800
// records, expiry, and the global clean-up.
#include <gtest/gtest.h>

#include <string>

#include "core/text/StringBuffer.h"
#include "http/api/LibraryGlobals.h"
#include "net/socket/DnsCache.h"
#include "net/socket/NetTestUtil.h"

namespace zavora {
namespace {

// Switches the cache on for one test.
class CacheOn {
public:
    explicit CacheOn(uint32_t ttlMs) { dnsCacheSetEnabledForTest(true, ttlMs); }
    ~CacheOn() { dnsCacheSetEnabledForTest(false, 0); }
    CacheOn(const CacheOn&) = delete;
    CacheOn& operator=(const CacheOn&) = delete;
};

std::string get(const std::string& host) {
    StringBuffer ip;
    return dnsCacheGet(host.c_str(), ip) ? ip.getString() : std::string("(miss)");
}

std::string ipOf(int i) {
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

TEST(DnsCache, OffByDefaultStoresNothing) {
    dnsCacheAdd("off.example", "10.9.9.9");
    EXPECT_EQ(get("off.example"), "(miss)");
    CacheOn on(0);
    EXPECT_EQ(get("off.example"), "(miss)");
    dnsCacheAdd("on.example", "10.9.9.8");
    EXPECT_EQ(get("on.example"), "10.9.9.8");
}

TEST(DnsCache, TheEightHundredFirstInsertRollsTheGenerations) {
    CacheOn on(0);
    dnsCacheAdd("", "");  // start from an empty current generation
    for (int i = 0; i < 800; ++i) {
        dnsCacheAdd(("gen1-" + std::to_string(i) + ".example").c_str(), ipOf(i).c_str());
    }
    dnsCacheAdd("roll.example", "10.200.0.1");  // the 801st
    // The 800 records now form the previous generation and are still found.
    for (int i = 0; i < 800; i += 37) {
        EXPECT_EQ(get("gen1-" + std::to_string(i) + ".example"), ipOf(i));
    }
    EXPECT_EQ(get("gen1-799.example"), ipOf(799));
    EXPECT_EQ(get("roll.example"), "10.200.0.1");
    // 799 more fill the current generation; the next insert rolls again and
    // the first generation is gone.
    for (int i = 0; i < 799; ++i) {
        dnsCacheAdd(("gen2-" + std::to_string(i) + ".example").c_str(), ipOf(i + 1000).c_str());
    }
    EXPECT_EQ(get("gen1-0.example"), ipOf(0));
    dnsCacheAdd("roll2.example", "10.200.0.2");
    EXPECT_EQ(get("gen1-0.example"), "(miss)");
    EXPECT_EQ(get("gen1-799.example"), "(miss)");
    EXPECT_EQ(get("roll.example"), "10.200.0.1");
    EXPECT_EQ(get("gen2-798.example"), ipOf(1798));
}

TEST(DnsCache, AnEmptyHostRollsWithoutStoring) {
    CacheOn on(0);
    dnsCacheAdd("keep.example", "10.1.1.1");
    dnsCacheAdd("", "10.1.1.2");
    EXPECT_EQ(get(""), "(miss)");
    EXPECT_EQ(get("keep.example"), "10.1.1.1");  // now in the previous generation
    dnsCacheAdd("", "10.1.1.3");
    EXPECT_EQ(get("keep.example"), "(miss)");
}

TEST(DnsCache, RecordsExpireAfterTheTimeToLive) {
    zvtest::SleepingFakeClock clock(1000000);
    CacheOn on(1000);
    dnsCacheAdd("ttl.example", "10.2.2.2");
    clock.advance(1000);
    EXPECT_EQ(get("ttl.example"), "10.2.2.2");
    clock.advance(1);
    EXPECT_EQ(get("ttl.example"), "(miss)");
    // Removed: it does not come back when the clock is set back.
    clock.set(1000000);
    EXPECT_EQ(get("ttl.example"), "(miss)");
    // A tick count below the insertion counts as expired too.
    dnsCacheAdd("past.example", "10.2.2.3");
    clock.set(999999);
    EXPECT_EQ(get("past.example"), "(miss)");
}

TEST(DnsCache, GlobalCleanupFinishesTheCacheForGood) {
    // The clean-up is process-wide and final, so it runs in a child process.
    EXPECT_EXIT(
        {
            dnsCacheSetEnabledForTest(true, 0);
            dnsCacheAdd("before.example", "10.3.3.3");
            StringBuffer ip;
            bool before = dnsCacheGet("before.example", ip);
            finalizeLibraryGlobals();
            finalizeLibraryGlobals();  // a second call does nothing
            dnsCacheAdd("after.example", "10.3.3.4");
            bool after = dnsCacheGet("after.example", ip) || dnsCacheGet("before.example", ip);
            std::exit(before && !after ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zavora
