// Two threads loading one code-page table at once publish exactly one table.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/log/LogNull.h"
#include "encoding/charset/CodePageTables.h"
#include "encoding/charset/HashConvert.h"
#include "encoding/charset/UnicodeLookup.h"

using namespace zavora;

namespace {

// Runs `load` on two threads released together and returns what each saw
// published afterwards.
template <typename Load, typename Read>
void race(Load load, Read read, const void*& seenA, const void*& seenB) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto body = [&](const void*& seen) {
        LogNull log;
        ready.fetch_add(1);
        while (!go.load()) {
            std::this_thread::yield();
        }
        EXPECT_TRUE(load(log));
        seen = read();
    };
    std::thread a(body, std::ref(seenA));
    std::thread b(body, std::ref(seenB));
    while (ready.load() < 2) {
        std::this_thread::yield();
    }
    go.store(true);
    a.join();
    b.join();
}

}  // namespace

TEST(CodePageTablesThreads, ConcurrentFirstLoadsPublishOneTable) {
    for (int round = 0; round < 8; ++round) {
        CodePageTables::freeCodePageTables();
        const void* a = nullptr;
        const void* b = nullptr;
        race([](LogBase& log) { return CodePageTables::ensureHashFromUnicode(936, log); },
             [] { return static_cast<const void*>(CodePageTables::fromUnicodeTable(52936)); }, a,
             b);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b);
        race([](LogBase& log) { return CodePageTables::ensureHashToUnicode(936, log); },
             [] { return static_cast<const void*>(CodePageTables::toUnicodeHash(936)); }, a, b);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b);
        race([](LogBase& log) { return CodePageTables::ensureHashToUnicode(1252, log); },
             [] { return static_cast<const void*>(CodePageTables::toUnicodeLookup(1252)); }, a, b);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a, b);
        race([](LogBase&) { return CodePageTables::getJisExtensionTable() != nullptr; },
             [] { return static_cast<const void*>(CodePageTables::getJisExtensionTable()); }, a, b);
        EXPECT_EQ(a, b);
        // The published table is complete for both threads.
        uint8_t v[2];
        EXPECT_EQ(CodePageTables::toUnicodeHash(936)->lookup(0xB0, 0xA1, v), 2u);
        EXPECT_EQ(v[0] | (v[1] << 8), 0x554A);
    }
    // Losers freed their copies; the clean-up frees the winners (checked by
    // the leak checker at exit).
    CodePageTables::freeCodePageTables();
}
