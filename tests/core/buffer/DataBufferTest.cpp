/*
 * Checks how DataBuffer manages its memory: how far a block grows, who owns it, and whether it is
 * wiped before release, followed by the editing and reading calls. Tests on the DataBufferAlloc
 * fixture pass allocations and releases through two hooks that share the global g_hooks: one can
 * refuse a request, the other copies each block as it is released. SetUp resets that record and
 * TearDown removes the hooks, and some tests clear parts of it between steps so that only the
 * release under test is judged. The other tests run without hooks and look at sizes, capacities
 * and contents. Exact capacities are asserted throughout, so a change of growth policy has to be
 * made here too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "support/Hex.h"

namespace {

using zavora::DataBuffer;
using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::toHex;

// Covers the bytes up to the size, not the reserved part of the block.
std::string hexOf(const DataBuffer& db) { return toHex(db.getData(), db.getSize()); }

// ---- Allocation hooks ------------------------------------------------------

struct HookState {
    size_t failSize = 0;                      // allocations of exactly this size fail (0: none)
    bool failAll = false;                     // every allocation fails
    int allocations = 0;                      // allocation requests seen
    std::vector<std::vector<uint8_t>> freed;  // contents of freed blocks
    // Filled together with freed, so entries match by index while neither is cleared alone. The
    // addresses are for comparison only, because the blocks they name have been released.
    std::vector<const uint8_t*> freedPtrs;
};
// Global because the hooks are plain function pointers, which have no way to carry a test's own
// state.
HookState g_hooks;

// Returning false makes the request fail as if memory had run out. Refused requests are counted
// too, so a count of 0 proves that none was even attempted.
bool allocHook(size_t n) {
    ++g_hooks.allocations;
    if (g_hooks.failAll) {
        return false;
    }
    return g_hooks.failSize == 0 || n != g_hooks.failSize;
}

// Copies the full capacity and not just the used size, because the wiping tests look at bytes past
// the size. The copy has to be made here, as the block can't be read after its release.
void freeObserver(const uint8_t* block, uint32_t capacity) {
    g_hooks.freed.emplace_back(block, block + capacity);
    g_hooks.freedPtrs.push_back(block);
}

// Installs the hooks for the life of a test.
class DataBufferAlloc : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset before the hooks go in, so that failure settings and records of an earlier test
        // cannot leak into this one.
        g_hooks = HookState();
        DataBuffer::setTestHooks(&allocHook, &freeObserver);
    }
    // Without this, buffers in the tests without the fixture would still be recorded and could be
    // refused memory.
    void TearDown() override { DataBuffer::setTestHooks(nullptr, nullptr); }
};

// A buffer holding exactly `size` bytes in a block of exactly `size` bytes.
void makeFull(DataBuffer& db, uint32_t size) {
    // reallocTo sets an exact capacity, so the very next byte appended must cause a growth. It has
    // to come before setSize, which cuts the size to the capacity. A failed ASSERT leaves only
    // this helper, not the test that called it.
    ASSERT_TRUE(db.reallocTo(size));
    std::memset(db.getData(), 0x5A, size);
    db.setSize(size);
    ASSERT_EQ(db.getSize(), size);
    ASSERT_EQ(db.getCapacity(), size);
}

// ---- Growth policy ---------------------------------------------------------

TEST(DataBufferGrowth, BandsGiveTheDocumentedCapacities) {
    struct Case {
        uint32_t size;  // a full buffer of this size (0: empty)
        uint32_t n;     // bytes appended
        uint32_t capacity;
    };
    // The step depends on the size before the append. 49999 grows by 20000 to 69999, but 50000 by
    // 50000 to 100000; 999999 grows by 100000 to 1099999, but 1000000 by 1000000 to 2000000. When
    // n is not below the step, growth is by n exactly: 100000 + 150000 = 250000.
    const Case cases[] = {
        {0, 1, 20000},
        {0, 19999, 20000},
        {0, 20000, 20000},  // n not below the smallest band: exactly n
        {0, 25000, 25000},
        {20000, 1, 40000},
        {49999, 1, 69999},
        {50000, 1, 100000},
        {100000, 10, 200000},
        {100000, 150000, 250000},
        {999999, 10, 1099999},
        {1000000, 10, 2000000},
        {2000000, 10, 4000000},
        {3000000, 10, 6000000},
        {4000000, 10, 8000000},
        {8000000, 10, 16000000},
        {12000000, 1, 24000000},
        {12000000, 12000000, 24000000},  // n not below 12,000,000: exactly n more
        {12000000, 13000000, 25000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " n " << c.n);
        DataBuffer db;
        // A size of 0 must skip makeFull, because reallocTo(0) fails.
        if (c.size > 0) {
            makeFull(db, c.size);
        }
        std::vector<uint8_t> more(c.n, 0x33);
        ASSERT_TRUE(db.append(more.data(), c.n));
        EXPECT_EQ(db.getCapacity(), c.capacity);
        EXPECT_EQ(db.getSize(), c.size + c.n);
        // The last new byte and, below, the last old byte are checked, so the data on both sides
        // of the seam survived the move.
        EXPECT_EQ(db.byteAt(c.size + c.n - 1), 0x33);
        if (c.size > 0) {
            EXPECT_EQ(db.byteAt(c.size - 1), 0x5A);
        }
    }
}

// The fixed-width calls share the steps of append: the first two bytes reserve 20000, and four
// bytes behind a full 100000 lead to 200000.
TEST(DataBufferGrowth, FixedWidthAppendsGrowAsAppend) {
    DataBuffer a;
    ASSERT_TRUE(a.appendUint16Be(0x0102));
    EXPECT_EQ(a.getCapacity(), 20000u);
    ASSERT_TRUE(a.appendUint16Le(0x0304));
    ASSERT_TRUE(a.appendUint32Le(0x08070605));
    double x = 1.5;
    ASSERT_TRUE(a.appendDouble(x));
    // Big-endian 0102 stays 01 02, little-endian 0304 becomes 04 03, and 08070605 becomes 05 06 07
    // 08.
    Bytes expect = fromHex("0102 0403 05060708");
    // The double is expected in the machine's own byte order, so the bytes are taken from x itself
    // instead of being spelled out.
    expect.insert(expect.end(), reinterpret_cast<uint8_t*>(&x), reinterpret_cast<uint8_t*>(&x) + 8);
    EXPECT_EQ(hexOf(a), toHex(expect));

    DataBuffer full;
    makeFull(full, 100000);
    ASSERT_TRUE(full.appendUint32Le(1));
    EXPECT_EQ(full.getCapacity(), 200000u);
}

// Appending byte by byte uses smaller steps than append: 64 at first, then 256, 1024 and 10000
// more, which gives 64, 320, 1344 and 11344. 1400 bytes are just enough to pass the third
// capacity.
TEST(DataBufferGrowth, SingleBytesGrowBySmallSteps) {
    DataBuffer db;
    std::vector<uint32_t> capacities;
    for (uint32_t i = 0; i < 1400; ++i) {
        ASSERT_TRUE(db.appendByte(static_cast<uint8_t>(i)));
        // Records a capacity only when it changes, so the vector ends up as the list of growth
        // steps.
        if (capacities.empty() || capacities.back() != db.getCapacity()) {
            capacities.push_back(db.getCapacity());
        }
    }
    EXPECT_EQ(capacities, (std::vector<uint32_t>{64, 320, 1344, 11344}));
    for (uint32_t i = 0; i < 1400; ++i) {
        ASSERT_EQ(db.byteAt(i), static_cast<uint8_t>(i));
    }

    DataBuffer two;
    ASSERT_TRUE(two.appendTwoBytes('a', 'b'));
    EXPECT_EQ(two.getCapacity(), 64u);
    EXPECT_EQ(hexOf(two), "6162");
}

TEST(DataBufferGrowth, ExactGrowthOperations) {
    DataBuffer db;
    ASSERT_TRUE(db.appendByteN('z', 5));
    // The count plus 10000 in reserve: 5 + 10000.
    EXPECT_EQ(db.getCapacity(), 10005u);
    EXPECT_EQ(hexOf(db), "7a7a7a7a7a");

    DataBuffer term;
    ASSERT_TRUE(term.appendUtf16WithNul(nullptr));
    // A null text writes just the two-byte terminator, and 2 + 10000 bytes are reserved.
    EXPECT_EQ(term.getCapacity(), 10002u);
    EXPECT_EQ(hexOf(term), "0000");
    ASSERT_TRUE(term.appendUtf16WithNul(u"hi"));
    // The terminator from the first call stays in the data; "hi" and its own terminator go behind
    // it.
    EXPECT_EQ(hexOf(term), "0000680069000000");

    DataBuffer pre;
    ASSERT_TRUE(pre.prepend("cd", 2));
    // Prepending reserves nothing extra, so each call that doesn't fit grows to the exact total:
    // 2, then 4.
    EXPECT_EQ(pre.getCapacity(), 2u);
    ASSERT_TRUE(pre.prepend("ab", 2));
    EXPECT_EQ(pre.getCapacity(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pre.getData()), pre.getSize()), "abcd");

    DataBuffer ap;
    uint8_t* p = ap.getAppendPtr(10);
    ASSERT_NE(p, nullptr);
    // One byte more than asked for is reserved. The size stays as it was until addToSize commits
    // the bytes written through the pointer.
    EXPECT_EQ(ap.getCapacity(), 11u);
    std::memcpy(p, "0123456789", 10);
    ap.addToSize(10);
    // 10 + 2 would pass the capacity of 11. The whole call is ignored, whereas setSize below cuts
    // its value to the capacity.
    ap.addToSize(2);  // past the capacity: ignored
    EXPECT_EQ(ap.getSize(), 10u);
    ap.setSize(500);  // cut to the capacity
    EXPECT_EQ(ap.getSize(), 11u);
    ap.setSize(10);

    // A request that the block already covers succeeds without shrinking it.
    EXPECT_TRUE(ap.ensureCapacity(0));
    EXPECT_TRUE(ap.ensureCapacity(5));
    EXPECT_EQ(ap.getCapacity(), 11u);
    EXPECT_TRUE(ap.ensureCapacity(100));
    EXPECT_EQ(ap.getCapacity(), 100u);
    ap.minimizeMemory();
    // The block shrinks to the size plus 4: 10 + 4 = 14.
    EXPECT_EQ(ap.getCapacity(), 14u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ap.getData()), ap.getSize()), "0123456789");
    EXPECT_FALSE(ap.reallocTo(0));

    // appendExact grows to the bytes held, never by the banded step, and
    // not at all while they fit.
    DataBuffer ex;
    ASSERT_TRUE(ex.appendExact("key", 3));
    EXPECT_EQ(ex.getCapacity(), 3u);
    ASSERT_TRUE(ex.appendExact("iv", 2));
    EXPECT_EQ(ex.getCapacity(), 5u);
    ASSERT_TRUE(ex.ensureCapacity(12));
    // The buffer's own five bytes are the source, and 5 + 5 fits in 12, so the block stays where
    // it is.
    ASSERT_TRUE(ex.appendExact(ex.getData(), 5));
    EXPECT_EQ(ex.getCapacity(), 12u);
    // 10 + 4 passes 12, so the block grows while its own bytes are the source. Offsets 3 to 6 hold
    // "ivke", which must be read from wherever the data now is.
    ASSERT_TRUE(ex.appendExact(ex.getData() + 3, 4));
    EXPECT_EQ(ex.getCapacity(), 14u);
    // A null source is a successful no-op even with a length, and so is a length of 0.
    EXPECT_TRUE(ex.appendExact(nullptr, 4));
    EXPECT_TRUE(ex.appendExact("x", 0));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ex.getData()), ex.getSize()), "keyivkeyivivke");
}

TEST_F(DataBufferAlloc, FailedLargeStepFallsBackToSizePlusNPlus400) {
    DataBuffer db;
    makeFull(db, 12000000);
    // Only the banded request of 12000000 + 12000000 is refused. The smaller retry has another
    // size and passes the hook.
    g_hooks.failSize = 24000000;
    ASSERT_TRUE(db.append("abc", 3));
    EXPECT_EQ(db.getCapacity(), 12000000u + 3 + 400);
    EXPECT_EQ(db.getSize(), 12000003u);
    EXPECT_EQ(db.lastByte(), 'c');
}

TEST_F(DataBufferAlloc, OutOfMemoryLeavesTheBufferAsItWas) {
    DataBuffer db;
    ASSERT_TRUE(db.append("hello", 5));
    // Kept to show below that the failed calls neither moved nor replaced the block.
    uint8_t* block = db.getData();
    g_hooks.failAll = true;
    std::vector<uint8_t> big(30000, 1);
    // The 30000-byte request is its own step: no fallback is possible.
    EXPECT_FALSE(db.append(big.data(), 30000));
    DataBuffer small;
    EXPECT_FALSE(small.appendByte(1));
    EXPECT_FALSE(small.append("x", 1));
    EXPECT_FALSE(small.appendExact("x", 1));
    EXPECT_FALSE(db.appendExact(big.data(), 30000));
    // A failed first allocation leaves the buffer without a block, as it was when created.
    EXPECT_EQ(small.getData(), nullptr);
    EXPECT_EQ(db.getData(), block);
    EXPECT_EQ(db.getCapacity(), 20000u);
    EXPECT_EQ(std::memcmp(db.getData(), "hello", 5), 0);
    // A growth that failed released nothing.
    EXPECT_TRUE(g_hooks.freed.empty());
    g_hooks.failAll = false;
}

TEST_F(DataBufferAlloc, SizesPastThirtyTwoBitsFailWithoutAllocating) {
    // A borrowed block with a huge claimed size: every growth must fail on
    // arithmetic alone, before touching memory or allocating.
    uint8_t real[16] = {};
    DataBuffer db;
    // The real array has 16 bytes while the claimed size is near the 32-bit limit, so touching
    // memory at the claimed end would go far outside it.
    db.borrowData(real, 0xFFFFFFF0u);
    uint8_t p[32] = {};
    // fffffff0 + 10 hex is exactly 2 to the 32nd and would wrap to 0. With 20 hex the sum wraps to
    // 10 hex, which would look as if it fitted.
    EXPECT_FALSE(db.append(p, 0x10));
    EXPECT_FALSE(db.append(p, 0x20));
    EXPECT_FALSE(db.appendExact(p, 0x10));
    EXPECT_FALSE(db.appendNoNuls(p, 0x20));
    EXPECT_FALSE(db.appendByteN(7, 0x10));
    EXPECT_FALSE(db.prepend(p, 0x10));
    // fffffff0 + 0f is still ffffffff, but the spare byte that getAppendPtr adds takes it over the
    // limit.
    EXPECT_EQ(db.getAppendPtr(0x0F), nullptr);
    EXPECT_FALSE(db.expandBy(0x10));
    EXPECT_FALSE(db.appendByte(1));  // the small step of 10000 would pass the limit
    // The two bytes of the terminator would fit; the 10000 bytes of reserve would not.
    EXPECT_FALSE(db.appendUtf16WithNul(nullptr));
    // Raised to fffffffd so that 4 and 8 more bytes pass the limit; from fffffff0 both sums would
    // still fit.
    db.borrowData(real, 0xFFFFFFFDu);
    EXPECT_FALSE(db.appendUint32Le(1));
    EXPECT_FALSE(db.appendDouble(1.0));
    EXPECT_EQ(g_hooks.allocations, 0);
    EXPECT_EQ(db.getSize(), 0xFFFFFFFDu);
    EXPECT_EQ(db.getData(), real);
    // Lets go of the borrowed array without releasing it, as the empty record on the next line
    // confirms.
    db.dropData();
    EXPECT_TRUE(g_hooks.freed.empty());
}

// ---- Secure wiping -----------------------------------------------------------

bool allZero(const std::vector<uint8_t>& v) {
    // An empty vector counts as zero too, so callers have to check the length of a block before
    // relying on the result.
    for (uint8_t b : v) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

// Each row gives up the block in a different way. The buffer holds 20 secret bytes in a block of
// 20000, and the first release recorded after the call must be that block, already wiped.
TEST_F(DataBufferAlloc, SecureBufferWipesEveryReleasedBlock) {
    struct Case {
        const char* name;
        void (*release)(DataBuffer& db);
    };
    // Static so that a lambda without captures can name it. A capturing lambda would not convert
    // to the function pointer in Case.
    static uint8_t borrowed[4] = {1, 2, 3, 4};
    const Case cases[] = {
        {"growth",
         [](DataBuffer& db) {
             // 20 + 30000 is more than the 20000 reserved, so the append has to give up the old
             // block.
             std::vector<uint8_t> more(30000, 0x11);
             ASSERT_TRUE(db.append(more.data(), 30000));
         }},
        {"exact growth",
         [](DataBuffer& db) {
             std::vector<uint8_t> more(30000, 0x11);
             ASSERT_TRUE(db.appendExact(more.data(), 30000));
         }},
        {"clearAndFree", [](DataBuffer& db) { db.clearAndFree(); }},
        {"secureFree", [](DataBuffer& db) { db.secureFree(); }},
        {"minimizeMemory", [](DataBuffer& db) { db.minimizeMemory(); }},
        {"ensureCapacity", [](DataBuffer& db) { ASSERT_TRUE(db.ensureCapacity(50000)); }},
        {"takeData", [](DataBuffer& db) { db.takeData(std::malloc(8), 8); }},
        {"borrowData", [](DataBuffer& db) { db.borrowData(borrowed, 4); }},
        {"takeDb",
         [](DataBuffer& db) {
             // The source must hold something: taking from an empty buffer is only a clear and
             // would release no block.
             DataBuffer other;
             ASSERT_TRUE(other.append("new", 3));
             db.takeDb(other);
         }},
        {"takeSb",
         [](DataBuffer& db) {
             zavora::StringBuffer sb("text");
             ASSERT_TRUE(db.takeSb(sb));
         }},
        {"destructor",
         [](DataBuffer& db) {
             db.~DataBuffer();
             // Puts a live object back in the same place, because the scope destroys db once more
             // when the round ends.
             new (&db) DataBuffer();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer of the previous round was destroyed after its checks, and that release must
        // not become the first entry here.
        g_hooks.freed.clear();
        DataBuffer db;
        // Set before the secret is written, so no release in this round can happen without the
        // flag.
        db.m_secure = true;
        ASSERT_TRUE(db.append("secret-secret-secret", 20));
        const uint8_t* old = db.getData();
        g_hooks.freedPtrs.clear();
        c.release(db);
        // The old block was released, with every byte ever written zero
        // (the reserved bytes past them were never touched).
        ASSERT_FALSE(g_hooks.freedPtrs.empty());
        // Only the first entry is compared, since a row may release further blocks, such as those
        // of its own temporary objects.
        EXPECT_EQ(g_hooks.freedPtrs.front(), old);
        ASSERT_EQ(g_hooks.freed.front().size(), 20000u);
        EXPECT_TRUE(allZero(std::vector<uint8_t>(g_hooks.freed.front().begin(),
                                                 g_hooks.freed.front().begin() + 20)));
    }
}

// The wipe cannot be limited to the size at the time of release. Each row leaves secret bytes
// beyond the size, and the destructor's single release must show them as zero.
TEST_F(DataBufferAlloc, SecureWipeCoversBytesWrittenBeforeShrinking) {
    // 1000 secret bytes are written, then the size drops (or they were
    // written through a raw pointer past the size): the released block is
    // still zero over all 1000.
    struct Case {
        const char* name;
        void (*writeThenShrink)(DataBuffer& db);
    };
    const Case cases[] = {
        {"shorten", [](DataBuffer& db) { (void)db.shorten(990); }},
        {"clear", [](DataBuffer& db) { db.clear(); }},
        {"setSize", [](DataBuffer& db) { db.setSize(3); }},
        {"removeHead", [](DataBuffer& db) { db.removeHead(999); }},
        {"keepTail", [](DataBuffer& db) { db.keepTail(1); }},
        {"removeChunk", [](DataBuffer& db) { ASSERT_TRUE(db.removeChunk(5, 990)); }},
        {"unpad", [](DataBuffer& db) { ASSERT_TRUE(db.unpad(1, 255)); }},
        {"clearThenAppend",
         [](DataBuffer& db) {
             db.clear();
             ASSERT_TRUE(db.append("ab", 2));
         }},
        {"rawPastSize",
         [](DataBuffer& db) {
             db.clear();
             // The first append already reserved 20000 bytes, so the block doesn't move and the
             // old secret is still in it.
             ASSERT_TRUE(db.ensureCapacity(1500));
             // Fills offsets 1000 to 1499 through the raw pointer while the size is 0, so the
             // buffer is never told about these bytes.
             std::memset(db.getData() + 1000, 0x5A, 500);
         }},
        {"appendPtrNotCommitted",
         [](DataBuffer& db) {
             // Offsets 1000 to 1399 are written without a following addToSize, so the size stays
             // 1000.
             uint8_t* p = db.getAppendPtr(400);
             ASSERT_NE(p, nullptr);
             std::memset(p, 0x5A, 400);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_hooks.freed.clear();
        {
            DataBuffer db;
            db.m_secure = true;
            const std::vector<uint8_t> secret(1000, 0x5A);
            ASSERT_TRUE(db.append(secret.data(), 1000));
            c.writeThenShrink(db);
            // Shrinking keeps the block. The one release checked below therefore comes from the
            // destructor at the end of this scope.
            ASSERT_EQ(g_hooks.freed.size(), 0u);
        }
        ASSERT_EQ(g_hooks.freed.size(), 1u);
        const std::vector<uint8_t>& block = g_hooks.freed[0];
        // Makes sure that the range examined below, 1500 bytes at most, lies inside the copied
        // block.
        ASSERT_GE(block.size(), 1500u);
        const bool rawPast = std::string(c.name) == "rawPastSize";
        // How many bytes from the start were ever written: 1000 + 500 for the raw write, 1000 +
        // 400 for the append pointer, otherwise the 1000 of the secret.
        const uint32_t written = rawPast                                          ? 1500
                                 : std::string(c.name) == "appendPtrNotCommitted" ? 1400
                                                                                  : 1000;
        EXPECT_TRUE(allZero(std::vector<uint8_t>(block.begin(), block.begin() + written)));
    }
}

// The counterpart to the two tests above: without m_secure the same kind of growth releases a
// block that still holds its text.
TEST_F(DataBufferAlloc, PlainBufferReleasesWithoutWiping) {
    // The observer sees a released block as it was: wiping is the secure
    // flag's doing, not an artefact of the hook.
    DataBuffer db;
    ASSERT_TRUE(db.append("visible", 7));
    std::vector<uint8_t> more(30000, 0x11);
    ASSERT_TRUE(db.append(more.data(), 30000));
    ASSERT_EQ(g_hooks.freed.size(), 1u);
    EXPECT_EQ(std::memcmp(g_hooks.freed[0].data(), "visible", 7), 0);
}

TEST_F(DataBufferAlloc, BorrowedMemoryIsCopiedOnGrowthAndNeverFreed) {
    uint8_t mine[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    DataBuffer db;
    // With the flag set, a wipe applied to the caller's array by mistake would show up in the last
    // two checks.
    db.m_secure = true;
    db.borrowData(mine, 4);
    // Heap capacity counts owned memory only, so it is 0 while the block is borrowed.
    EXPECT_EQ(db.getHeapCapacity(), 0u);
    db.getData()[0] = 0xB1;  // written in place
    // The borrowed block is full at 4 of 4 bytes, so one more byte forces a move to an owned block
    // of 4 + 20000.
    ASSERT_TRUE(db.append("\x01", 1));
    EXPECT_NE(db.getData(), mine);
    EXPECT_EQ(hexOf(db), "b1a2a3a401");
    EXPECT_EQ(db.getHeapCapacity(), 20004u);
    db.clearAndFree();
    for (const uint8_t* p : g_hooks.freedPtrs) {
        EXPECT_NE(p, mine);
    }
    // Borrowed memory is the caller's: not freed and not wiped.
    EXPECT_EQ(mine[0], 0xB1);
    // The array keeps its contents after clearAndFree. Its first byte is b1 only because of the
    // write in place above.
    EXPECT_EQ(mine[3], 0xA4);
}

// clear only sets the size to 0 and leaves the bytes in the block, which is why setSize(3) can
// bring them back. secureClear zeroes them but keeps the capacity.
TEST(DataBufferSecure, SecureClearWipesAndClearDoesNot) {
    DataBuffer db;
    ASSERT_TRUE(db.append("abc", 3));
    db.clear();
    EXPECT_EQ(db.getSize(), 0u);
    EXPECT_EQ(std::memcmp(db.getData(), "abc", 3), 0);
    db.setSize(3);
    db.secureClear();
    EXPECT_EQ(db.getSize(), 0u);
    EXPECT_EQ(db.getCapacity(), 20000u);
    // The size is 0 here; reading three bytes works because the block itself is still there.
    EXPECT_EQ(toHex(db.getData(), 3), "000000");
}

// ---- Ownership -----------------------------------------------------------------

TEST(DataBufferOwnership, TakeReleaseExchange) {
    // Follows one block, blockA, from a through b, c and d to e by comparing addresses, so a copy
    // in place of a transfer would be noticed.
    DataBuffer a;
    ASSERT_TRUE(a.append("abc", 3));
    uint8_t* blockA = a.getData();

    DataBuffer b;
    b.takeDb(a);
    EXPECT_EQ(b.getData(), blockA);
    EXPECT_EQ(b.getSize(), 3u);
    EXPECT_EQ(b.getCapacity(), 20000u);
    EXPECT_EQ(a.getData(), nullptr);
    EXPECT_EQ(a.getCapacity(), 0u);

    // Taking from an empty buffer is only a clear: b keeps its block.
    DataBuffer empty;
    // An owned block survives this call, ready for the append that follows without a new
    // allocation.
    b.takeDb(empty);
    EXPECT_EQ(b.getSize(), 0u);
    EXPECT_EQ(b.getData(), blockA);
    ASSERT_TRUE(b.append("xyz", 3));

    DataBuffer c;
    ASSERT_TRUE(c.append("12345", 5));
    uint8_t* blockC = c.getData();
    // Not a full swap: c receives the block and contents of b, while b receives c's block with its
    // size set to 0.
    c.exchangeData(b);
    EXPECT_EQ(c.getData(), blockA);
    EXPECT_EQ(hexOf(c), "78797a");
    EXPECT_EQ(b.getData(), blockC);  // c's former block, emptied
    EXPECT_EQ(b.getSize(), 0u);
    EXPECT_EQ(b.getCapacity(), 20000u);

    uint8_t local[2] = {9, 9};
    DataBuffer d;
    d.borrowData(local, 2);
    d.exchangeData(c);  // a borrowed block is not handed over
    EXPECT_EQ(c.getData(), nullptr);
    EXPECT_EQ(c.getCapacity(), 0u);
    EXPECT_EQ(d.getData(), blockA);

    // Read before releaseData, after which d no longer holds the block. From then on the caller
    // owns raw and has to hand it on, as e.takeDataSized does.
    uint32_t size = d.getSize();
    uint8_t* raw = d.releaseData();
    EXPECT_EQ(raw, blockA);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(d.getData(), nullptr);
    DataBuffer e;
    // The size and the capacity are given apart: 2 of the 3 bytes are used, and 20000 is what the
    // block really has.
    e.takeDataSized(raw, 2, 20000);
    EXPECT_EQ(hexOf(e), "7879");
    EXPECT_EQ(e.getHeapCapacity(), 20000u);

    DataBuffer f;
    f.borrowData(local, 2);
    // With borrowed memory, clear gives up the block altogether, whereas an owned block is kept
    // for reuse.
    f.clear();
    EXPECT_EQ(f.getData(), nullptr);
    EXPECT_EQ(f.getCapacity(), 0u);
}

// Describing the buffer's own block as larger than it is would let the next
// appends write past it: refused, the buffer unchanged; a smaller or equal
// description is taken. (ASan checks the appends that follow.)
TEST(DataBufferOwnership, OwnBlockIsNeverDescribedAsLarger) {
    struct Case {
        const char* what;
        bool borrow;
        uint32_t size;
        uint32_t capacityDelta;  // over the block's real capacity
        bool ok;
    } cases[] = {
        {"borrow, larger", true, 0, 1, false}, {"borrow, far larger", true, 0, 1u << 20, false},
        {"borrow, same", true, 0, 0, true},    {"take, larger", false, 5, 64, false},
        {"take, same", false, 5, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DataBuffer db;
        ASSERT_TRUE(db.append("abcdef", 6));
        uint8_t* block = db.getData();
        const uint32_t cap = db.getCapacity();
        // A delta of 0 describes the block exactly as it is, and any other delta claims bytes that
        // don't belong to it.
        const uint32_t claimed = cap + c.capacityDelta;
        const bool ok =
            c.borrow ? db.borrowData(block, claimed) : db.takeDataSized(block, c.size, claimed);
        EXPECT_EQ(ok, c.ok);
        // The address is the same whether the call was accepted or refused, so an accepted one
        // must not free the block it is being given.
        EXPECT_EQ(db.getData(), block);
        if (!c.ok) {
            EXPECT_EQ(db.getCapacity(), cap);
            EXPECT_EQ(db.getSize(), 6u);
        }
        // Appending until the block is full and beyond stays inside it.
        std::vector<uint8_t> more(db.getCapacity() - db.getSize() + 100, 0x5A);
        // The data is 100 bytes longer than the space left, so it fills the block up and then
        // forces a growth.
        ASSERT_TRUE(db.append(more.data(), static_cast<uint32_t>(more.size())));
        // The block grew (moved, or extended in place by realloc) with the data
        // kept; writing past the real block is what the address sanitizer run catches.
        EXPECT_GT(db.getCapacity(), cap);
        // Only five bytes are compared, because the "take, same" row sets the size to 5 and the
        // append then overwrites the sixth.
        EXPECT_EQ(std::memcmp(db.getData(), "abcde", 5), 0);
    }
    // A borrowed block is the caller's: its size is the caller's word.
    uint8_t mine[8] = {};
    DataBuffer b;
    ASSERT_TRUE(b.borrowData(mine, 4));
    // The same address with a larger size is accepted here because the block is borrowed, not
    // owned by b.
    EXPECT_TRUE(b.borrowData(mine, 8));
    EXPECT_EQ(b.getCapacity(), 8u);
}

// A short and a long text are taken over in turn. Either way the buffer ends up with the text and
// the StringBuffer's earlier content is replaced, not extended.
TEST(DataBufferOwnership, TakeSbAndAppendSb) {
    zavora::StringBuffer shortText("inline");
    DataBuffer db;
    ASSERT_TRUE(db.takeSb(shortText));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(db.getData()), db.getSize()), "inline");
    EXPECT_EQ(shortText.getSize(), 0u);

    std::string longText(300, 'q');
    zavora::StringBuffer heapText(longText.c_str());
    // Saved before the transfer, to prove that the long text changes owner without being copied.
    const char* block = heapText.getString();
    ASSERT_TRUE(db.takeSb(heapText));
    EXPECT_EQ(reinterpret_cast<const char*>(db.getData()), block);
    EXPECT_EQ(db.getSize(), 300u);
    // 300 characters and the terminator, which lies in the block but is not counted in the size.
    EXPECT_GE(db.getCapacity(), 301u);

    DataBuffer other;
    zavora::StringBuffer sb("a b");
    ASSERT_TRUE(other.appendSb(sb));
    EXPECT_EQ(hexOf(other), "612062");
}

TEST(DataBufferValidity, HeapFactoryAndMarker) {
    DataBuffer* heap = DataBuffer::createNew();
    ASSERT_NE(heap, nullptr);
    EXPECT_TRUE(heap->isValidObject());
    EXPECT_TRUE(heap->append("x", 1));
    // An object from createNew is released with a plain delete, which also frees the block
    // allocated by the append.
    delete heap;
}

// ---- Editing ---------------------------------------------------------------------

TEST(DataBufferEdit, AppendVariants) {
    DataBuffer db;
    EXPECT_TRUE(db.append(nullptr, 5));
    EXPECT_TRUE(db.append("x", 0));
    // Appending nothing doesn't allocate, so the buffer still has no block.
    EXPECT_EQ(db.getData(), nullptr);
    EXPECT_EQ(db.getSize(), 0u);

    ASSERT_TRUE(db.appendStr("ab"));
    // The source is 00 'c' 00 'd'. The zero bytes are dropped and "cd" is added.
    ASSERT_TRUE(db.appendNoNuls("\0c\0d", 4));
    ASSERT_TRUE(db.appendStr(nullptr));
    EXPECT_EQ(hexOf(db), "61626364");

    DataBuffer src;
    ASSERT_TRUE(src.append("0123456789", 10));
    // Five bytes from offset 8 are cut to the two that exist, "89". A start equal to the size, as
    // in the next call, fails instead.
    ASSERT_TRUE(db.appendRange(src, 8, 5));
    EXPECT_FALSE(db.appendRange(src, 10, 1));
    ASSERT_TRUE(db.appendDb(src));
    // The buffer is its own source: the 16 bytes held double to 32, so the length must be fixed
    // before the copy begins.
    ASSERT_TRUE(db.appendDb(db));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(db.getData()), db.getSize()),
              "abcd890123456789abcd890123456789");
}

TEST_F(DataBufferAlloc, OwnBytesAsSourceSurviveGrowth) {
    // Appending or prepending a piece of the buffer itself while it grows
    // must copy from the new block, never from the released one.
    DataBuffer db;
    // With wiping on, a copy from the released block would bring zeros, so a wrong source cannot
    // pass by luck.
    db.m_secure = true;
    ASSERT_TRUE(db.reallocTo(6));
    std::memcpy(db.getData(), "abcdef", 6);
    db.setSize(6);
    ASSERT_TRUE(db.append(db.getData() + 1, 3));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(db.getData()), db.getSize()), "abcdefbcd");
    ASSERT_TRUE(db.appendNoNuls(db.getData(), 2));
    // Making room at the front shifts the data, the source included. The bytes wanted are "de",
    // found at offset 3 before the shift.
    ASSERT_TRUE(db.prepend(db.getData() + 3, 2));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(db.getData()), db.getSize()), "deabcdefbcdab");
    ASSERT_TRUE(db.appendDb(db));
    EXPECT_EQ(db.getSize(), 26u);
    // Offset 25 plus 2 is 27, one past the 26 bytes held. A source that starts inside the buffer
    // must also end inside it.
    EXPECT_FALSE(db.prepend(db.getData() + 25, 2));  // reaches past the held bytes
    // Only the first append had to grow. The later calls fitted in the reserve it left, so one
    // block was released.
    EXPECT_EQ(g_hooks.freed.size(), 1u);

    DataBuffer q;
    q.m_secure = true;
    ASSERT_TRUE(q.reallocTo(4));
    std::memcpy(q.getData(), "wxyz", 4);
    q.setSize(4);
    ASSERT_TRUE(q.prepend(q.getData() + 2, 2));  // grows to exactly 6
    EXPECT_EQ(q.getCapacity(), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(q.getData()), q.getSize()), "yzwxyz");
    // The count runs on across both buffers: one release from db and one from q.
    EXPECT_EQ(g_hooks.freed.size(), 2u);
    ASSERT_TRUE(q.appendExact(q.getData() + 1, 4));  // grows to exactly 10
    EXPECT_EQ(q.getCapacity(), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(q.getData()), q.getSize()), "yzwxyzzwxy");
    EXPECT_EQ(g_hooks.freed.size(), 3u);
}

TEST(DataBufferGrowth, PlainBlockKeepsItsBytesAndOwnSourcesAcrossReallocation) {
    // A plain block grows by realloc: small and mapped sizes, each appending a
    // piece of itself that must be read from where the block now is.
    for (uint32_t size : {6u, 19999u, 20000u, 300000u}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes(size);
        for (uint32_t i = 0; i < size; ++i) {
            // Makes neighbouring bytes differ, so data copied from a shifted position does not
            // compare equal.
            bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        DataBuffer db;
        ASSERT_TRUE(db.reallocTo(size));
        std::memcpy(db.getData(), bytes.data(), size);
        db.setSize(size);
        ASSERT_EQ(db.getCapacity(), size);
        // The source is the second half of the full block itself, so it has to be found again
        // after the block has moved.
        ASSERT_TRUE(db.append(db.getData() + size / 2, size / 2));
        ASSERT_GT(db.getCapacity(), size);
        // The end is size / 2 * 2 and not size: for 19999 the half is 9999 bytes, which ends at
        // 19998 and leaves out the last byte.
        const std::vector<uint8_t> half(bytes.begin() + size / 2, bytes.begin() + size / 2 * 2);
        bytes.insert(bytes.end(), half.begin(), half.end());
        ASSERT_EQ(db.getSize(), bytes.size());
        EXPECT_EQ(std::memcmp(db.getData(), bytes.data(), bytes.size()), 0);
        // A shrink keeps what fits.
        db.setSize(3);
        db.minimizeMemory();
        // The size plus 4, as in the growth test: 3 + 4. The byte at offset 2 is 2 * 7 + 1 = 15.
        EXPECT_EQ(db.getCapacity(), 7u);
        EXPECT_EQ(db.getData()[2], 15);
    }
}

TEST(DataBufferEdit, RemovingAndCutting) {
    struct Case {
        const char* start;
        int chunkStart;
        int chunkLen;
        bool ok;
        const char* result;
    };
    // A length past the end is cut, so start 3 with length 10 removes the last two bytes. A zero
    // or negative length, or a start at the end, succeeds and removes nothing. A negative start
    // fails and leaves the data alone.
    const Case cases[] = {
        {"0102030405", 3, 10, true, "010203"},     {"0102030405", -1, 1, false, "0102030405"},
        {"0102030405", 1, 2, true, "010405"},      {"0102030405", 0, 0, true, "0102030405"},
        {"0102030405", 2, -3, true, "0102030405"}, {"0102030405", 5, 1, true, "0102030405"},
        {"0102030405", 2, 3, true, "0102"},
    };
    for (const Case& c : cases) {
        DataBuffer db;
        Bytes in = fromHex(c.start);
        ASSERT_TRUE(db.append(in.data(), static_cast<uint32_t>(in.size())));
        EXPECT_EQ(db.removeChunk(c.chunkStart, c.chunkLen), c.ok);
        EXPECT_EQ(hexOf(db), c.result) << c.chunkStart << "," << c.chunkLen;
    }

    DataBuffer db;
    ASSERT_TRUE(db.append("abcdef", 6));
    EXPECT_EQ(db.shorten(2), 2u);
    // The return value is the number of bytes really removed: 4 were left, so asking for 10 gives
    // 4.
    EXPECT_EQ(db.shorten(10), 4u);
    ASSERT_TRUE(db.append("abcdef", 6));
    // Zero leaves the data as it is rather than emptying it, as the size check two lines on shows.
    db.keepTail(0);
    db.keepTail(6);
    EXPECT_EQ(db.getSize(), 6u);
    db.keepTail(4);
    EXPECT_EQ(hexOf(db), "63646566");
    db.removeHead(1);
    EXPECT_EQ(hexOf(db), "646566");
    db.removeHead(3);
    EXPECT_EQ(db.getSize(), 0u);
}

// The result ends in exactly one zero byte: missing ones are added, surplus ones cut. An empty
// buffer becomes a single 00.
TEST(DataBufferEdit, EnsureNulTerminated) {
    const std::pair<const char*, const char*> cases[] = {
        {"6162000000", "616200"}, {"6162", "616200"}, {"", "00"}, {"00", "00"}, {"0000", "00"}};
    for (const auto& [in, out] : cases) {
        DataBuffer db;
        Bytes b = fromHex(in);
        ASSERT_TRUE(db.append(b.data(), static_cast<uint32_t>(b.size())));
        ASSERT_TRUE(db.ensureNulTerminated());
        EXPECT_EQ(hexOf(db), out) << in;
    }
}

TEST(DataBufferEdit, ByteTransforms) {
    struct Case {
        const char* in;
        void (*op)(DataBuffer&);
        const char* out;
    };
    // byteSwap32 reverses a short tail as well, so 05 06 07 becomes 07 06 05, while byteSwap16
    // leaves an odd last byte in place. dropNonAscii removes zero bytes along with those from 80
    // up. chopAtWideChar puts a zero unit at the match and cuts what follows; when it finds
    // nothing it returns false, yet an odd last byte is still dropped. Replacing with 0 and
    // searching for 0 change nothing.
    const Case cases[] = {
        {"01020304050607", [](DataBuffer& d) { d.byteSwap32(); }, "04030201070605"},
        {"010203040506", [](DataBuffer& d) { d.byteSwap32(); }, "040302010605"},
        {"01020304050607", [](DataBuffer& d) { d.byteSwap16(); }, "02010403060507"},
        {"010203", [](DataBuffer& d) { d.reverseBytes(); }, "030201"},
        {"01", [](DataBuffer& d) { d.reverseBytes(); }, "01"},
        {"00417f80ff42", [](DataBuffer& d) { d.dropNonAscii(); }, "417f42"},
        {"610062", [](DataBuffer& d) { d.replaceByte(0, ' '); }, "612062"},
        {"410042000000", [](DataBuffer& d) { d.removeWideChar(u'B'); }, "41000000"},
        {"4100420043", [](DataBuffer& d) { d.replaceWideChar(u'B', u'b'); }, "4100620043"},
        {"4100420043", [](DataBuffer& d) { d.replaceWideChar(u'B', 0); }, "4100420043"},
        {"410042004300", [](DataBuffer& d) { EXPECT_TRUE(d.chopAtWideChar(u'B')); }, "41000000"},
        {"4100420043", [](DataBuffer& d) { EXPECT_FALSE(d.chopAtWideChar(u'Z')); }, "41004200"},
        {"4100", [](DataBuffer& d) { EXPECT_FALSE(d.chopAtWideChar(0)); }, "4100"},
    };
    for (const Case& c : cases) {
        DataBuffer db;
        Bytes b = fromHex(c.in);
        ASSERT_TRUE(db.append(b.data(), static_cast<uint32_t>(b.size())));
        c.op(db);
        EXPECT_EQ(hexOf(db), c.out) << c.in;
    }
}

TEST(DataBufferEdit, SetXor) {
    DataBuffer a;
    DataBuffer b;
    DataBuffer r;
    ASSERT_TRUE(a.append("\x0f\xf0\xaa", 3));
    ASSERT_TRUE(b.append("\xff\xff\x55", 3));
    ASSERT_TRUE(r.setXor(a, b));
    EXPECT_EQ(hexOf(r), "f00fff");
    // The result gets a block of exactly its own length, without the usual reserve.
    EXPECT_EQ(r.getCapacity(), 3u);
    // The target may be one of the operands, so each byte has to be read before it is overwritten.
    ASSERT_TRUE(a.setXor(a, b));  // in place
    EXPECT_EQ(hexOf(a), "f00fff");
    ASSERT_TRUE(b.append("x", 1));
    // The lengths are now 3 and 4, and operands of unequal length are refused.
    EXPECT_FALSE(r.setXor(a, b));
    DataBuffer e1;
    DataBuffer e2;
    EXPECT_TRUE(r.setXor(e1, e2));
    EXPECT_EQ(r.getSize(), 0u);
}

// ---- Reading, comparing, searching ---------------------------------------------

TEST(DataBufferRead, OffsetsAndByteOrder) {
    DataBuffer db;
    Bytes b = fromHex("1011121314");
    ASSERT_TRUE(db.append(b.data(), 5));
    uint8_t out[8] = {};
    // False returns the bytes in reverse order: 12 13 14 from offset 2 come out as 14 13 12. True
    // keeps their order.
    ASSERT_TRUE(db.getBytesAt(false, 2, 3, out));
    EXPECT_EQ(toHex(out, 3), "141312");
    ASSERT_TRUE(db.getBytesAt(true, 1, 4, out));
    EXPECT_EQ(toHex(out, 4), "11121314");
    EXPECT_FALSE(db.getBytesAt(true, 2, 4, out));
    // An offset equal to the size is out of range even for a length of 0.
    EXPECT_FALSE(db.getBytesAt(true, 5, 0, out));
    EXPECT_FALSE(db.getBytesAt(true, 0, 3, nullptr));

    DataBuffer big;
    std::vector<uint8_t> z(64, 1);
    ASSERT_TRUE(big.append(z.data(), 64));
    EXPECT_TRUE(big.getBytesAt(true, 0, 40, z.data()));
    // One call returns at most 40 bytes, even though the buffer holds 64.
    EXPECT_FALSE(big.getBytesAt(true, 0, 41, z.data()));

    DataBuffer u;
    ASSERT_TRUE(u.append("\x01\x02\x03", 3));
    uint32_t pos = 0;
    uint16_t v = 7;
    // True reads little-endian, so 01 02 gives 0201, and the position moves on by 2.
    ASSERT_TRUE(u.parseUint16(pos, true, v));
    EXPECT_EQ(v, 0x0201);
    EXPECT_EQ(pos, 2u);
    // Only one byte is left. The failed call sets the value to 0 instead of leaving the earlier
    // result in it.
    EXPECT_FALSE(u.parseUint16(pos, true, v));
    EXPECT_EQ(v, 0);
    pos = 0;
    ASSERT_TRUE(u.parseUint16(pos, false, v));
    EXPECT_EQ(v, 0x0102);

    EXPECT_EQ(u.byteAt(2), 3);
    // Past the end the result is 0, which cannot be told from a stored zero byte without checking
    // the size.
    EXPECT_EQ(u.byteAt(3), 0);
    EXPECT_EQ(u.firstByte(), 1);
    EXPECT_EQ(u.lastByte(), 3);
    EXPECT_EQ(u.getDataAt(3), nullptr);
    // Offset 3 is past the size but inside the block: getDataAt is bounded by the size, this call
    // by the capacity.
    EXPECT_NE(u.getPtrWithinCapacity(3), nullptr);
    DataBuffer empty;
    EXPECT_EQ(empty.lastByte(), 0);
    EXPECT_TRUE(empty.is7bit(0));
    ASSERT_TRUE(u.appendByte(0x80));
    // The argument limits how many bytes are examined. 3 stops before the 80 just added, 0
    // examines all four, and 100 is cut to the size.
    EXPECT_TRUE(u.is7bit(3));
    EXPECT_FALSE(u.is7bit(0));
    EXPECT_FALSE(u.is7bit(100));
}

TEST(DataBufferRead, CompareAndSearch) {
    DataBuffer db;
    ASSERT_TRUE(db.append("hello world", 11));
    DataBuffer same;
    ASSERT_TRUE(same.append("hello world", 11));
    EXPECT_TRUE(db.equals(same));
    EXPECT_TRUE(db.equalsBytes("hello world", 11));
    // The lengths must be equal; a matching beginning is not enough.
    EXPECT_FALSE(db.equalsBytes("hello", 5));
    EXPECT_FALSE(db.equalsBytes(nullptr, 11));
    DataBuffer e1;
    DataBuffer e2;
    EXPECT_TRUE(e1.equals(e2));
    EXPECT_TRUE(e1.equalsBytes(nullptr, 0));

    EXPECT_TRUE(db.beginsWith("hell", 4));
    EXPECT_TRUE(db.beginsWith("", 0));
    // An empty buffer begins with nothing, not even the empty prefix, although a filled buffer
    // accepts that prefix.
    EXPECT_FALSE(e1.beginsWith("", 0));
    EXPECT_FALSE(db.beginsWith("world", 5));
    EXPECT_TRUE(db.endsWithStr("world"));
    EXPECT_TRUE(db.endsWithStr(""));
    EXPECT_FALSE(db.endsWithStr(nullptr));
    EXPECT_FALSE(db.endsWithStr("hello"));

    EXPECT_TRUE(db.containsStr("o w", 0));
    // The second argument limits the search to the first bytes, with 0 meaning all of them. "o w"
    // occupies offsets 4 to 6, so 7 bytes are enough and 6 are not.
    EXPECT_TRUE(db.containsStr("o w", 7));
    EXPECT_FALSE(db.containsStr("o w", 6));
    EXPECT_TRUE(db.containsStr("", 0));
    EXPECT_FALSE(db.containsStr(nullptr, 0));
    EXPECT_FALSE(e1.containsStr("", 0));

    EXPECT_EQ(db.findBytes("o", 1), db.getData() + 4);
    EXPECT_EQ(db.findBytes("world", 5), db.getData() + 6);
    // Six bytes from offset 6 would end at 12, beyond the 11 held, so the partial match at the end
    // must not count.
    EXPECT_EQ(db.findBytes("worlds", 6), nullptr);
    // The search starts at offset 5, which skips the 'o' at 4 and finds the one at 7.
    EXPECT_EQ(DataBuffer::findBytesInRange(db.getData() + 5, 6, "o", 1), db.getData() + 7);
    // "llo" starts at offset 2 but ends outside the three-byte range. A match has to lie entirely
    // within it.
    EXPECT_EQ(DataBuffer::findBytesInRange(db.getData(), 3, "llo", 3), nullptr);
}

}  // namespace
