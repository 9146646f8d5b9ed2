/*
 * Checks StringBuffer's storage, formatting, ownership and comparison rules, and briefly its
 * locked wrapper. The growth tests compute exact block sizes, and their appends depend on order,
 * because each regrowth sets the step used by the next one. Number and hex output is compared with
 * snprintf or with a Python script. Tests on the hooked fixture share two globals: one counts
 * allocations to refuse, the other collects the bytes of blocks about to be freed. These make
 * failed growth and wiping visible from outside.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/LockedStringBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/ZvStr.h"
#include "support/Hex.h"

namespace zavora {
namespace {

// Builds the string from pointer and size, so that zero bytes inside the text take part in
// comparisons.
std::string textOf(const StringBuffer& sb) { return std::string(sb.getString(), sb.getSize()); }

// ---------------------------------------------------------------------------
// Allocation hooks shared by the tests below.

int g_failAllocs = 0;              // number of coming allocations to refuse
std::vector<std::string> g_freed;  // contents of blocks seen just before free

// Returning false refuses the allocation. The counter drops with each refusal, so a value of 1
// fails the next request and lets the following ones through.
bool failingAlloc(size_t) {
    if (g_failAllocs > 0) {
        --g_failAllocs;
        return false;
    }
    return true;
}

// Copies the whole block by its size, zeros included, because the bytes must not be read once the
// block is gone.
void recordFree(const char* block, uint32_t size) { g_freed.emplace_back(block, size); }

// The hooks are static and would act on other tests too, so they are removed after each test.
// Buffers local to a test body are destroyed before TearDown runs, so their final frees are still
// recorded.
class StringBufferHooked : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops refusals and recorded blocks that an earlier test may have left over.
        g_failAllocs = 0;
        g_freed.clear();
        StringBuffer::setTestHooks(failingAlloc, recordFree);
    }
    void TearDown() override { StringBuffer::setTestHooks(nullptr, nullptr); }
};

// Also true for an empty string, so the tests check the number of recorded blocks separately.
bool allZero(const std::string& s) { return s.find_first_not_of('\0') == std::string::npos; }

// ---------------------------------------------------------------------------
// Capacities and growth

TEST(StringBuffer, InlineUpTo81BytesThenHeapBlockOf285) {
    StringBuffer sb;
    ASSERT_TRUE(sb.append(std::string(81, 'a').c_str()));
    EXPECT_EQ(sb.getSize(), 81u);
    EXPECT_EQ(sb.getHeapCapacity(), 0u);
    // The 82nd byte no longer fits inline. The sum is old length 81, one new byte, the step of 202
    // and one byte for the terminator.
    ASSERT_TRUE(sb.appendChar('b'));
    EXPECT_EQ(sb.getHeapCapacity(), 81u + 1 + 202 + 1);

    // Reaching 82 bytes in a single append must give the same block: 0 + 82 + 202 + 1 = 285.
    StringBuffer one;
    ASSERT_TRUE(one.append(std::string(82, 'x').c_str()));
    EXPECT_EQ(one.getHeapCapacity(), 285u);
    EXPECT_EQ(textOf(one), std::string(82, 'x'));
}

// The step is 202 until the first regrowth, then half of each new block,
// at most 500,000; a block is length + n + step + 1 bytes.
TEST(StringBuffer, GrowthStepHalvesThenCaps) {
    StringBuffer sb;
    ASSERT_TRUE(sb.appendCharN('a', 82));
    EXPECT_EQ(sb.getHeapCapacity(), 285u);
    // Length 82 in a block of 285 leaves room for 285 - 82 - 1 = 202 bytes, so 203 is the smallest
    // append that regrows: 82 + 203 + 202 + 1 = 488.
    ASSERT_TRUE(sb.appendCharN('a', 203));
    EXPECT_EQ(sb.getHeapCapacity(), 488u);  // step was still 202
    // Length 285 in a block of 488 again leaves 202 bytes, so 203 forces another block, this time
    // of 733 bytes.
    ASSERT_TRUE(sb.appendCharN('a', 203));
    EXPECT_EQ(sb.getHeapCapacity(), 285u + 203 + 244 + 1);  // step 488 / 2
    // One byte fits into the 244 that are free, so the block stays.
    ASSERT_TRUE(sb.appendCharN('a', 1));
    EXPECT_EQ(sb.getHeapCapacity(), 733u);
    // length 489; growth by 1,000,000 with step 366 (733 / 2)
    ASSERT_TRUE(sb.appendCharN('a', 1000000));
    EXPECT_EQ(sb.getHeapCapacity(), 489u + 1000000 + 366 + 1);
    // half of 1,000,856 exceeds 500,000: the step is now capped
    uint32_t len = sb.getSize();
    // Free bytes apart from the terminator, here 366. Appending one more than that is the smallest
    // step that forces a new block.
    uint32_t room = sb.getHeapCapacity() - len - 1;
    ASSERT_TRUE(sb.appendCharN('a', room + 1));
    EXPECT_EQ(sb.getHeapCapacity(), len + room + 1 + 500000 + 1);
    len = sb.getSize();
    // The room is now the capped step itself, 500,000, so the next regrowth shows whether the step
    // holds.
    room = sb.getHeapCapacity() - len - 1;
    ASSERT_TRUE(sb.appendCharN('a', room + 1));
    EXPECT_EQ(sb.getHeapCapacity(), len + room + 1 + 500000 + 1);  // no longer changes
}

// A step given above the 500,000 cap is neither halved nor cut down to it.
TEST(StringBuffer, LargeGivenStepNeverChanges) {
    StringBuffer* sb = StringBuffer::createNewSbGrowBy(600000);
    ASSERT_NE(sb, nullptr);
    ASSERT_TRUE(sb->appendCharN('z', 100));
    EXPECT_EQ(sb->getHeapCapacity(), 100u + 600000 + 1);
    // The first block leaves exactly 600,000 bytes free, so one more forces a regrowth. Halving
    // would have given a step of 300,050 here.
    ASSERT_TRUE(sb->appendCharN('z', 600001));
    EXPECT_EQ(sb->getHeapCapacity(), 600101u + 600000 + 1);
    StringBuffer::deleteSb(sb);
}

TEST(StringBuffer, SizesPast32BitsAreRefusedWithoutWriting) {
    // A huge step: the first heap block would pass 0xFFFFFFFF.
    StringBuffer* big = StringBuffer::createNewSbGrowBy(0xFFFFFFF0u);
    ASSERT_NE(big, nullptr);
    // Three bytes fit inline, so the huge step is not used yet.
    ASSERT_TRUE(big->append("abc"));
    // The block would need 3 + 100 + 0xFFFFFFF0 + 1 bytes, which wraps to 88 in 32 bits, less than
    // the 103 characters to store. The sum has to be refused, not wrapped.
    EXPECT_FALSE(big->append(std::string(100, 'q').c_str()));
    EXPECT_EQ(textOf(*big), "abc");
    EXPECT_EQ(big->getHeapCapacity(), 0u);
    StringBuffer::deleteSb(big);

    // A count that wraps a 32-bit room test must fail before any byte is read.
    const char dummy[4] = {'1', '2', '3', '4'};
    // With length 3, adding 0xFFFFFFFF wraps to 2 and adding 0xFFFFFFFD wraps to 0, both of which
    // would seem to fit inline. The source has four bytes, so any copying would run past its end.
    StringBuffer inl("xyz");
    EXPECT_FALSE(inl.appendN(dummy, 0xFFFFFFFFu));
    EXPECT_FALSE(inl.appendN(dummy, 0xFFFFFFFDu));
    EXPECT_EQ(textOf(inl), "xyz");
    EXPECT_FALSE(inl.expandBy(0xFFFFFFFFu));

    // The same checks on a heap block: 300 + 0xFFFFFF00 wraps to 44, which looks smaller than the
    // capacity of 503.
    StringBuffer heap;
    ASSERT_TRUE(heap.appendCharN('h', 300));
    uint32_t cap = heap.getHeapCapacity();
    EXPECT_FALSE(heap.appendN(dummy, 0xFFFFFFFFu));
    EXPECT_FALSE(heap.appendN(dummy, 0xFFFFFF00u));
    EXPECT_EQ(heap.getSize(), 300u);
    EXPECT_EQ(heap.getHeapCapacity(), cap);
    // The spaced form takes three characters per byte, and 3 * 0x60000000 is 0x120000000, which no
    // longer fits in 32 bits.
    EXPECT_FALSE(heap.appendHexBytes(dummy, 0x60000000u, true));
    EXPECT_EQ(heap.getSize(), 300u);
}

// ---------------------------------------------------------------------------
// Zero rules of appendN and appendCharN

TEST(StringBuffer, AppendNDropsTrailingZerosOfWholeText) {
    StringBuffer sb;
    const char abzz[] = {'a', 'b', 0, 0};
    // Four bytes go in, but the two zeros at the end are not counted.
    ASSERT_TRUE(sb.appendN(abzz, 4));
    EXPECT_EQ(sb.getSize(), 2u);
    // Unlike appendN, appendCharN counts the zeros it writes, so the length goes from 2 to 5.
    ASSERT_TRUE(sb.appendCharN(0, 3));
    EXPECT_EQ(sb.getSize(), 5u);
    const char cz[] = {'c', 0};
    // The zero after "c" is dropped, but the three before it stay because a nonzero byte now
    // follows them.
    ASSERT_TRUE(sb.appendN(cz, 2));
    EXPECT_EQ(textOf(sb), std::string("ab\0\0\0c", 6));
    // Zeros written by appendCharN at the very end vanish at the next appendN.
    ASSERT_TRUE(sb.appendCharN(0, 2));
    EXPECT_EQ(sb.getSize(), 8u);
    const char z[] = {0};
    // The text is briefly nine bytes long, and trimming goes back to the last nonzero byte, the
    // "c" at index 5. It therefore removes zeros that this call did not add.
    ASSERT_TRUE(sb.appendN(z, 1));
    EXPECT_EQ(sb.getSize(), 6u);
    EXPECT_EQ(sb.getString()[6], 0);
    // Null or zero counts append nothing.
    EXPECT_TRUE(sb.appendN(nullptr, 5));
    EXPECT_TRUE(sb.appendN("q", 0));
    EXPECT_EQ(sb.getSize(), 6u);
}

TEST(StringBuffer, AppendCharNLimit) {
    StringBuffer sb("x");
    // One above the limit: the call returns true yet appends nothing, so the result alone does not
    // show that the text grew.
    EXPECT_TRUE(sb.appendCharN('y', 12582913));
    EXPECT_EQ(sb.getSize(), 1u);
    // Exactly the limit is accepted: 1 + 12,582,912 = 12,582,913.
    EXPECT_TRUE(sb.appendCharN('y', 12582912));
    EXPECT_EQ(sb.getSize(), 12582913u);
    EXPECT_EQ(sb.lastChar(), 'y');
    EXPECT_TRUE(sb.appendCharN('y', 0));
    EXPECT_EQ(sb.getSize(), 12582913u);
}

// ---------------------------------------------------------------------------
// Numbers and hex, checked against the C library's formatting

TEST(StringBuffer, DecimalFormsAgreeWithPrintf) {
    // Covers both ends of the 32-bit range, zero, and the change from one digit to two on both
    // sides of zero.
    std::vector<int64_t> values = {
        0, 1, -1, 9, 10, -10, 2147483647, -2147483647 - 1, 123456789, -987654321};
    for (uint8_t b : zvtest::randomBytes(64, 7)) {
        // The multiplier moves the byte into the top eight bits, so bytes from 128 up become
        // negative numbers and the samples cover both signs.
        values.push_back(static_cast<int32_t>(b * 16777259u));
    }
    for (int64_t v : values) {
        int32_t i = static_cast<int32_t>(v);
        char ref[32];
        StringBuffer sb;
        ASSERT_TRUE(sb.appendInt(i));
        std::snprintf(ref, sizeof ref, "%" PRId32, i);
        EXPECT_EQ(textOf(sb), ref);
        sb.clear();
        // The same 32 bits are read as unsigned, so -1 must come out as 4294967295.
        ASSERT_TRUE(sb.appendUInt(static_cast<uint32_t>(i)));
        std::snprintf(ref, sizeof ref, "%" PRIu32, static_cast<uint32_t>(i));
        EXPECT_EQ(textOf(sb), ref);
    }
    const uint64_t wide[] = {0,
                             1,
                             0x7FFFFFFFFFFFFFFFull,
                             0x8000000000000000ull,
                             0xFFFFFFFFFFFFFFFFull,
                             1234567890123456789ull,
                             0xFFFFFFFF00000000ull};
    for (uint64_t v : wide) {
        StringBuffer sb;
        ASSERT_TRUE(sb.appendUInt64(v));
        char ref[32];
        // The reference is the signed reading of the same 64 bits, so 0xFFFFFFFFFFFFFFFF is
        // expected as "-1".
        std::snprintf(ref, sizeof ref, "%" PRId64, static_cast<int64_t>(v));
        EXPECT_EQ(textOf(sb), ref);
    }
    StringBuffer nv;
    ASSERT_TRUE(nv.appendNameIntValue("count", -42));
    EXPECT_EQ(textOf(nv), "count=-42");
}

// snprintf with the few hex formats the table uses (literal formats only).
std::string printfHex(const std::string& fmt, uint32_t v) {
    // Eight hex digits and the terminator are the longest result, so 16 bytes are enough.
    char ref[16];
    if (fmt == "%X") {
        std::snprintf(ref, sizeof ref, "%X", v);
    } else if (fmt == "%x") {
        std::snprintf(ref, sizeof ref, "%x", v);
    } else if (fmt == "%08X") {
        std::snprintf(ref, sizeof ref, "%08X", v);
    } else if (fmt == "%08x") {
        std::snprintf(ref, sizeof ref, "%08x", v);
    } else if (fmt == "%04x") {
        std::snprintf(ref, sizeof ref, "%04x", v);
    } else {
        // Any other format string ends up here as "%02X"; a table row with a new format needs its
        // own branch above.
        std::snprintf(ref, sizeof ref, "%02X", v);
    }
    return ref;
}

// Widths 2, 4 and 8 pad with zeros and keep that many low digits: 0x1234 at width 2 gives "34".
// Widths 0 and 3 print the value whole and without padding.
TEST(StringBuffer, AppendHexWidths) {
    struct Row {
        uint32_t v;
        bool lower;
        uint32_t width;
        const char* fmt;  // printf format of the same value (after masking)
        // Removes the digits that the width cuts off, since printf's width pads but does not
        // shorten.
        uint32_t mask;
    };
    const Row rows[] = {
        {0x1F, false, 0, "%X", 0xFFFFFFFF},      {0x1F, false, 8, "%08X", 0xFFFFFFFF},
        {0x1234, false, 2, "%02X", 0xFF},        {0x1234ABCD, true, 4, "%04x", 0xFFFF},
        {0, false, 0, "%X", 0xFFFFFFFF},         {0, true, 8, "%08x", 0xFFFFFFFF},
        {0xDEADBEEF, true, 3, "%x", 0xFFFFFFFF}, {0xF, false, 2, "%02X", 0xFF},
    };
    for (const Row& r : rows) {
        StringBuffer sb;
        ASSERT_TRUE(sb.appendHex(r.v, r.lower, r.width));
        EXPECT_EQ(textOf(sb), printfHex(r.fmt, r.v & r.mask)) << r.v << " width " << r.width;
    }
    for (uint32_t seed = 1; seed < 40; ++seed) {
        // The product is shifted by 0 to 31 bits, so the samples differ in digit count. The
        // remainder keeps the shift below 32, where it stays defined.
        uint32_t v = seed * 2654435761u >> (seed % 32);
        StringBuffer sb;
        ASSERT_TRUE(sb.appendHex(v, false, 0));
        char ref[16];
        std::snprintf(ref, sizeof ref, "%X", v);
        EXPECT_EQ(textOf(sb), ref);
    }
}

TEST(StringBuffer, HexBytesAndDumpAgreeWithPython) {
    if (!zvtest::haveCommand("python3")) {
        GTEST_SKIP() << "python3 missing";
    }
    zvtest::Bytes data = zvtest::randomBytes(40, 99);
    // The script prints one line for each length from 0 to 40: dump, plain hex and spaced hex,
    // separated by commas. The dump and the spaced form are hex-encoded once more, because the
    // line breaks inside a dump would upset the reading by lines.
    std::string prog = "data = bytes.fromhex('" + zvtest::toHex(data) +
                       "')\n"
                       "for n in range(0, 41):\n"
                       "    d = data[:n]\n"
                       "    out = ''\n"
                       "    for i, b in enumerate(d):\n"
                       "        out += '%02X' % b\n"
                       "        if i % 2 == 1:\n"
                       "            out += '\\n' if i % 16 == 15 else ' '\n"
                       "    print(out.encode().hex() + ',' + d.hex().upper() + ',' + "
                       "''.join(' %02X' % b for b in d).encode().hex())\n";
    bool ok = false;
    std::string out = zvtest::runPython(prog, &ok);
    ASSERT_TRUE(ok);
    size_t pos = 0;
    // The bounds must match the script's range, since line n is compared with the first n bytes.
    for (uint32_t n = 0; n <= 40; ++n) {
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        size_t c1 = line.find(',');
        size_t c2 = line.find(',', c1 + 1);
        // The first and third fields are decoded back to text; the middle one is already the
        // expected text.
        zvtest::Bytes dump = zvtest::fromHex(line.substr(0, c1));
        std::string plain = line.substr(c1 + 1, c2 - c1 - 1);
        zvtest::Bytes spaced = zvtest::fromHex(line.substr(c2 + 1));

        StringBuffer sb;
        // The separator follows every second byte even at the end of the data: two bytes end in a
        // space, sixteen in a line break.
        ASSERT_TRUE(sb.appendHexDump(data.data(), n));
        EXPECT_EQ(textOf(sb), std::string(dump.begin(), dump.end())) << n;
        StringBuffer hb;
        ASSERT_TRUE(hb.appendHexBytes(data.data(), n, false));
        EXPECT_EQ(textOf(hb), plain);
        StringBuffer hs;
        ASSERT_TRUE(hs.appendHexBytes(data.data(), n, true));
        EXPECT_EQ(textOf(hs), std::string(spaced.begin(), spaced.end()));
    }
    // The two examples of the contract.
    const unsigned char three[] = {1, 2, 3};
    StringBuffer sb;
    ASSERT_TRUE(sb.appendHexDump(three, 3));
    EXPECT_EQ(textOf(sb), "0102 03");
    const unsigned char two[] = {0x0A, 0x1B};
    StringBuffer hs;
    // Here the space comes before each byte, so the text starts with one.
    ASSERT_TRUE(hs.appendHexBytes(two, 2, true));
    EXPECT_EQ(textOf(hs), " 0A 1B");
}

// ---------------------------------------------------------------------------
// Appending, prepending, replacing the whole text

TEST(StringBuffer, AppendFamily) {
    // A null text gives an empty buffer, and null or empty arguments to the append calls below
    // succeed without adding anything.
    StringBuffer sb(nullptr);
    EXPECT_EQ(sb.getSize(), 0u);
    EXPECT_TRUE(sb.append(nullptr));
    EXPECT_TRUE(sb.append(""));
    EXPECT_TRUE(sb.append2("ab", nullptr));
    EXPECT_TRUE(sb.append3("c", "", "d"));
    EXPECT_TRUE(sb.appendChar2('e', 'f'));
    EXPECT_TRUE(sb.appendChar3('g', 'h', 'i'));
    EXPECT_EQ(textOf(sb), "abcdefghi");
    // Passing the buffer itself is refused and changes nothing, unlike append with its own text
    // pointer further down.
    EXPECT_FALSE(sb.appendSb(sb));
    EXPECT_EQ(textOf(sb), "abcdefghi");
    StringBuffer other("XY");
    EXPECT_TRUE(sb.appendSb(other));
    EXPECT_EQ(textOf(sb), "abcdefghiXY");

    DataBuffer db;
    // The two zeros are part of the DataBuffer, but they do not arrive in the text.
    ASSERT_TRUE(db.append("12\0\0", 4));
    EXPECT_TRUE(sb.appendDb(db));
    EXPECT_EQ(textOf(sb), "abcdefghiXY12");

    // Appending the buffer's own text survives the move to a new block.
    StringBuffer self;
    ASSERT_TRUE(self.append(std::string(60, 's').c_str()));
    // 60 + 60 = 120 bytes no longer fit inline, so the source lies in the storage being left. It
    // must be read before that storage is reused.
    ASSERT_TRUE(self.append(self.getString()));
    EXPECT_EQ(textOf(self), std::string(120, 's'));
    // This time the 20 bytes fit into the block, so source and target lie side by side in the same
    // memory.
    ASSERT_TRUE(self.appendN(self.getString() + 100, 20));
    EXPECT_EQ(self.getSize(), 140u);
}

TEST(StringBuffer, PrependAndSetString) {
    StringBuffer sb;
    ASSERT_TRUE(sb.prepend("tail"));
    ASSERT_TRUE(sb.prepend("head-"));
    ASSERT_TRUE(sb.prepend(nullptr));
    EXPECT_EQ(textOf(sb), "head-tail");
    // 9 + 100 = 109 characters cross the inline limit, so the old text must land behind the new
    // one in a heap block.
    ASSERT_TRUE(sb.prepend(std::string(100, 'p').c_str()));
    EXPECT_EQ(textOf(sb), std::string(100, 'p') + "head-tail");
    // The argument points at the buffer's own "head-tail", which prepending has to move; the text
    // must be what it was before the move.
    ASSERT_TRUE(sb.prepend(sb.getString() + 100));
    EXPECT_EQ(textOf(sb), "head-tail" + std::string(100, 'p') + "head-tail");

    StringBuffer s2("0123456789");
    // Source and target overlap: the text from index 3 on moves to the front of the same storage.
    ASSERT_TRUE(s2.setString(s2.getString() + 3));
    EXPECT_EQ(textOf(s2), "3456789");
    ASSERT_TRUE(s2.setString(nullptr));
    EXPECT_EQ(s2.getSize(), 0u);
    ASSERT_TRUE(s2.setString("new"));
    EXPECT_EQ(textOf(s2), "new");

    StringBuffer s3("old text");
    ASSERT_TRUE(s3.setSb(s2));
    EXPECT_EQ(textOf(s3), "new");
    // Assigning the buffer to itself must not empty it first.
    ASSERT_TRUE(s3.setSb(s3));
    EXPECT_EQ(textOf(s3), "new");
}

TEST(StringBuffer, ShortenZeroesRemovedBytes) {
    StringBuffer sb("abcdef");
    sb.shorten(2);
    EXPECT_EQ(textOf(sb), "abcd");
    EXPECT_EQ(sb.getString()[4], 0);
    // Index 4 would be zero anyway as the terminator; index 5 proves that the other removed byte
    // is cleared too.
    EXPECT_EQ(sb.getString()[5], 0);
    // A target above the length does not extend the text. The result is the length after the call.
    EXPECT_EQ(sb.shortenTo(10), 4u);
    EXPECT_EQ(sb.shortenTo(1), 1u);
    EXPECT_EQ(sb.getString()[1], 0);
    // Asking for more than the length stops at zero instead of wrapping.
    sb.shorten(100);
    EXPECT_EQ(sb.getSize(), 0u);
}

// ---------------------------------------------------------------------------
// Construction, copies and ownership

TEST(StringBuffer, FactoriesAndCopies) {
    StringBuffer* a = StringBuffer::createNewSbStr("hello");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->equals("hello"));
    StringBuffer::deleteSb(a);
    StringBuffer::deleteSb(nullptr);

    // Follows the rule of appendN: the zero at the end of the three bytes is not counted.
    StringBuffer* n = StringBuffer::createNewSbN("ab\0", 3);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->getSize(), 2u);
    StringBuffer::deleteSb(n);

    StringBuffer src;
    ASSERT_TRUE(src.appendCharN('c', 300));
    ASSERT_TRUE(src.appendCharN(0, 2));  // trailing zeros are part of the text
    StringBuffer* copy = src.createCopy();
    ASSERT_NE(copy, nullptr);
    // The copy gets 302 bytes plus the terminator and no slack, so the next append has to regrow
    // it.
    EXPECT_EQ(copy->getHeapCapacity(), 303u);
    EXPECT_TRUE(copy->equalsSb(src));
    // The copy's step is back to 202.
    ASSERT_TRUE(copy->appendChar('d'));
    EXPECT_EQ(copy->getHeapCapacity(), 302u + 1 + 202 + 1);
    StringBuffer::deleteSb(copy);

    StringBuffer emb;
    ASSERT_TRUE(emb.append("x"));
    ASSERT_TRUE(emb.appendCharN(0, 1));
    ASSERT_TRUE(emb.append("y"));
    char* dup = emb.dupCString();
    ASSERT_NE(dup, nullptr);
    // Compares four bytes with memcmp, because a string comparison would stop at the zero after
    // "x".
    EXPECT_EQ(std::memcmp(dup, "x\0y\0", 4), 0);
    deleteBytes(dup);
}

TEST(StringBuffer, TakeStringInlineAndHeap) {
    StringBuffer sb("short");
    uint32_t len = 0;
    // Inline bytes are part of the object and cannot be handed over, so the caller gets a copy to
    // release with deleteBytes.
    char* p = sb.takeString(&len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 5u);
    EXPECT_STREQ(p, "short");
    EXPECT_EQ(sb.getSize(), 0u);
    deleteBytes(p);
    char* empty = sb.takeString(nullptr);  // empty text: a 1-byte copy
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], 0);
    deleteBytes(empty);

    StringBuffer big;
    ASSERT_TRUE(big.appendCharN('L', 100));
    // Kept to show that the heap case below hands over this very block and copies nothing.
    const char* block = big.getString();
    uint32_t size = 0;
    char* q = big.takeStringEx(len, size);
    EXPECT_EQ(q, block);  // the heap block itself
    EXPECT_EQ(len, 100u);
    // The size is the full capacity, 100 + 202 + 1, not the text length.
    EXPECT_EQ(size, 303u);
    EXPECT_EQ(big.getHeapCapacity(), 0u);
    EXPECT_EQ(big.getSize(), 0u);
    ASSERT_TRUE(big.append("again"));
    EXPECT_EQ(textOf(big), "again");
    // The block belongs to the caller now; the buffer has gone back to inline storage and no
    // longer refers to it.
    deleteBytes(q);
}

TEST(StringBuffer, TakeSbMovesBlockAndStep) {
    StringBuffer from;
    ASSERT_TRUE(from.appendCharN('f', 300));
    const char* block = from.getString();
    StringBuffer to("previous");
    to.takeSb(from);
    // The same address shows that the block was moved, not copied.
    EXPECT_EQ(to.getString(), block);
    EXPECT_EQ(to.getSize(), 300u);
    EXPECT_EQ(from.getSize(), 0u);
    EXPECT_EQ(from.getHeapCapacity(), 0u);

    StringBuffer small("tiny");
    // The source's text is inline, so its bytes are copied and the 300-byte text's block is given
    // up.
    to.takeSb(small);
    EXPECT_EQ(textOf(to), "tiny");
    EXPECT_EQ(to.getHeapCapacity(), 0u);
    EXPECT_EQ(small.getSize(), 0u);
    // Taking from itself must leave the text in place rather than clear it as the source.
    to.takeSb(to);
    EXPECT_EQ(textOf(to), "tiny");
}

TEST(StringBuffer, TakeDbTakesOwnedBlock) {
    DataBuffer db;
    ASSERT_TRUE(db.append("data bytes", 10));
    const uint8_t* block = db.getData();
    StringBuffer sb("old");
    ASSERT_TRUE(sb.takeDb(db));
    EXPECT_EQ(textOf(sb), "data bytes");
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(sb.getString()), block);
    EXPECT_EQ(db.getSize(), 0u);
    ASSERT_TRUE(sb.append(" more"));  // the taken block is ours to grow and free
    EXPECT_EQ(textOf(sb), "data bytes more");

    DataBuffer empty;
    // Taking from an empty source still succeeds and replaces the old text with nothing.
    ASSERT_TRUE(sb.takeDb(empty));
    EXPECT_EQ(sb.getSize(), 0u);

    // A borrowed block stays the caller's: its bytes are copied.
    char mine[] = {'b', 'o', 'r', 0};
    DataBuffer borrowed;
    borrowed.borrowData(mine, 4);
    // Freeing or growing a local array would be an error, so the bytes must be copied. The zero at
    // its end is dropped, leaving three characters.
    ASSERT_TRUE(sb.takeDb(borrowed));
    EXPECT_EQ(textOf(sb), "bor");
    EXPECT_NE(sb.getString(), mine);
}

TEST(StringBuffer, ClearKeepsBlockAndMinimizeGivesSlackBack) {
    StringBuffer sb;
    // The block has 500 + 202 + 1 = 703 bytes, and the next 100 characters fit into it once the
    // text is cleared.
    ASSERT_TRUE(sb.appendCharN('m', 500));
    uint32_t cap = sb.getHeapCapacity();
    sb.clear();
    EXPECT_EQ(sb.getSize(), 0u);
    EXPECT_EQ(sb.getHeapCapacity(), cap);
    EXPECT_STREQ(sb.getString(), "");

    ASSERT_TRUE(sb.appendCharN('m', 100));
    sb.minimizeMemory();  // capacity 703 > 100 + 256
    EXPECT_EQ(sb.getHeapCapacity(), 101u);
    // The second call finds no slack worth giving back and leaves the block alone.
    sb.minimizeMemory();
    EXPECT_EQ(sb.getHeapCapacity(), 101u);
    // 100 - 19 = 81, the longest text that fits inline.
    sb.shorten(19);
    sb.minimizeMemory();  // 81 bytes go back inline
    EXPECT_EQ(sb.getHeapCapacity(), 0u);
    EXPECT_EQ(textOf(sb), std::string(81, 'm'));

    StringBuffer keep;
    ASSERT_TRUE(keep.appendCharN('k', 100));  // capacity 303 <= 100 + 256
    keep.minimizeMemory();
    EXPECT_EQ(keep.getHeapCapacity(), 303u);
    // Releases the block even where minimizeMemory saw too little slack to act.
    keep.clearAndFree();
    EXPECT_EQ(keep.getHeapCapacity(), 0u);
    EXPECT_EQ(keep.getSize(), 0u);
}

// ---------------------------------------------------------------------------
// Failure and secure wiping, observed through the allocation hooks

TEST_F(StringBufferHooked, FailedGrowthLeavesTextUnchanged) {
    StringBuffer sb("start");
    g_failAllocs = 1;
    EXPECT_FALSE(sb.append(std::string(100, 'x').c_str()));
    EXPECT_EQ(textOf(sb), "start");
    // The single refusal is used up, so the same append now succeeds, which shows the buffer is
    // still usable after a failure.
    ASSERT_TRUE(sb.append(std::string(100, 'x').c_str()));
    uint32_t cap = sb.getHeapCapacity();
    g_failAllocs = 1;
    // The text of 105 bytes already sits in a heap block, so this covers a failed regrowth; the
    // old block must survive it.
    EXPECT_FALSE(sb.appendCharN('y', 1000));
    EXPECT_EQ(sb.getSize(), 105u);
    EXPECT_EQ(sb.getHeapCapacity(), cap);

    StringBuffer three;
    g_failAllocs = 1;
    // "one" fits inline and needs no allocation. The second string needs a block and meets the
    // refusal.
    EXPECT_FALSE(three.append3("one", std::string(100, '2').c_str(), "three"));
    EXPECT_EQ(textOf(three), "one");  // strings before the failure stay

    g_failAllocs = 1;
    EXPECT_EQ(StringBuffer::createNewSbN(std::string(200, 'n').c_str(), 200), nullptr);
    StringBuffer inl("abc");
    g_failAllocs = 1;
    // Inline text has to be copied to be handed over. When that fails, the buffer must keep its
    // text, or it would be lost.
    EXPECT_EQ(inl.takeString(nullptr), nullptr);
    EXPECT_EQ(textOf(inl), "abc");
    g_failAllocs = 1;
    EXPECT_EQ(inl.dupCString(), nullptr);
}

TEST_F(StringBufferHooked, SecureBufferWipesEveryReleasedBlock) {
    {
        StringBuffer sb;
        sb.setSecure(true);
        // Moving from inline to the heap frees no block, so nothing is recorded yet.
        ASSERT_TRUE(sb.append(std::string(100, 'S').c_str()));
        // The block of 303 bytes has 202 free, so 300 more replace it and the old one is freed.
        ASSERT_TRUE(sb.append(std::string(300, 'T').c_str()));  // regrowth
        ASSERT_EQ(g_freed.size(), 1u);
        EXPECT_TRUE(allZero(g_freed[0]));
        sb.clear();  // the secret stays in the block...
        ASSERT_TRUE(sb.append("x"));
        sb.clearAndFree();  // ...and is wiped when the block goes
        ASSERT_EQ(g_freed.size(), 2u);
        EXPECT_TRUE(allZero(g_freed[1]));

        ASSERT_TRUE(sb.append(std::string(500, 'U').c_str()));
        // Leaves 100 characters in a block made for 500, enough slack for minimizeMemory to
        // replace it.
        sb.shorten(400);
        sb.minimizeMemory();
        ASSERT_EQ(g_freed.size(), 3u);
        EXPECT_TRUE(allZero(g_freed[2]));

        // The donor is not secure. Its block is still wiped in the end, because the flag of the
        // buffer that holds it counts.
        StringBuffer donor;
        ASSERT_TRUE(donor.append(std::string(100, 'D').c_str()));
        ASSERT_TRUE(sb.append(std::string(300, 'V').c_str()));
        ASSERT_EQ(g_freed.size(), 4u);  // the 101-byte block, on regrowth
        sb.takeSb(donor);               // our old block is wiped
        ASSERT_EQ(g_freed.size(), 5u);
    }
    // Destruction of the secure buffer (holding the donor's block).
    ASSERT_EQ(g_freed.size(), 6u);
    // Covers the fourth to sixth blocks too, of which only the count was checked so far.
    for (const std::string& block : g_freed) {
        EXPECT_TRUE(allZero(block));
    }

    // A buffer that is not secure does not wipe (the hook does see the text).
    g_freed.clear();
    {
        StringBuffer plain;
        ASSERT_TRUE(plain.append(std::string(100, 'P').c_str()));
    }
    ASSERT_EQ(g_freed.size(), 1u);
    // The block is larger than the text, so only the first 100 bytes are compared.
    EXPECT_EQ(g_freed[0].substr(0, 100), std::string(100, 'P'));

    // secureClear wipes whatever the flag says.
    g_freed.clear();
    StringBuffer s2;
    ASSERT_TRUE(s2.append(std::string(100, 'W').c_str()));
    // The flag was not set on this buffer, yet its block must be zeroed before it is freed.
    s2.secureClear();
    ASSERT_EQ(g_freed.size(), 1u);
    EXPECT_TRUE(allZero(g_freed[0]));
}

// ---------------------------------------------------------------------------
// Accessors and queries

TEST(StringBuffer, Accessors) {
    StringBuffer sb("a/b/c");
    EXPECT_EQ(sb.charAt(0), 'a');
    // Index 5 is the terminator and 99 lies outside; charAt gives 0 for both, so its result cannot
    // tell them apart.
    EXPECT_EQ(sb.charAt(5), 0);
    EXPECT_EQ(sb.charAt(99), 0);
    // A pointer to the terminator is still allowed, but one position further gives null.
    EXPECT_EQ(sb.pCharAt(5), sb.getString() + 5);
    EXPECT_EQ(sb.pCharAt(6), nullptr);
    EXPECT_EQ(sb.lastChar(), 'c');
    EXPECT_EQ(sb.findLastChar('/'), sb.getString() + 3);
    EXPECT_EQ(sb.findLastChar('z'), nullptr);
    EXPECT_EQ(sb.countChar('/'), 2u);
    EXPECT_TRUE(sb.isValid());
    EXPECT_EQ(StringBuffer().lastChar(), 0);

    StringBuffer hi("ab\xC3\xA9");
    EXPECT_FALSE(hi.is7bit(0));
    // The argument limits how many bytes are examined, and the first two are ASCII. Zero means no
    // limit, and a limit beyond the length covers the whole text.
    EXPECT_TRUE(hi.is7bit(2));
    EXPECT_FALSE(hi.is7bit(100));
    EXPECT_TRUE(StringBuffer().is7bit(0));

    // Leading blanks are skipped and reading stops at the first character that is not a digit.
    EXPECT_EQ(StringBuffer("  -42abc").intValue(), -42);
    EXPECT_EQ(StringBuffer("").intValue(), 0);

    StringBuffer ansi("a\x81\x84\x85\x8C\x8D\xA4\xA9\xAE\xAF\xBF\xC0");
    uint32_t high = 0;
    uint32_t improbable = 0;
    ansi.countImprobableAnsi(high, improbable);
    // Counts the improbable bytes as well: eleven bytes follow the "a", and six of them go into
    // the second counter.
    EXPECT_EQ(high, 11u);
    EXPECT_EQ(improbable, 6u);  // 81 85 8C A4 AF BF
}

// Comparison and search cases: text, operation, argument, n, expected.
enum class Op {
    BeginsWith,
    BeginsWithIC,
    BeginsWithN,
    BeginsWithICN,
    EndsWith,
    EndsWithIC,
    Equals,
    EqualsIC,
    EqualsICN,
    ContainsChar,
    ContainsAny,
    Contains,
    ContainsNoCase,
    WildcardCase,
    WildcardNoCase
};

// One row of the comparison table. The count n matters only for the operations ending in N and is
// 0 elsewhere.
struct CmpRow {
    const char* text;
    Op op;
    const char* arg;
    uint32_t n;
    bool expected;
};

bool runOp(const StringBuffer& sb, const CmpRow& r) {
    switch (r.op) {
        case Op::BeginsWith:
            return sb.beginsWith(r.arg);
        case Op::BeginsWithIC:
            return sb.beginsWithIgnoreCase(r.arg);
        case Op::BeginsWithN:
            return sb.beginsWithN(r.arg, r.n);
        case Op::BeginsWithICN:
            return sb.beginsWithIgnoreCaseN(r.arg, r.n);
        case Op::EndsWith:
            return sb.endsWith(r.arg);
        case Op::EndsWithIC:
            return sb.endsWithIgnoreCase(r.arg);
        case Op::Equals:
            return sb.equals(r.arg);
        case Op::EqualsIC:
            return sb.equalsIgnoreCase(r.arg);
        case Op::EqualsICN:
            return sb.equalsIgnoreCaseN(r.arg, r.n);
        case Op::ContainsChar:
            // Passes the first byte of the argument, so "" searches for the zero byte; a null
            // argument is not possible for this operation.
            return sb.containsChar(r.arg[0]);
        case Op::ContainsAny:
            return sb.containsAnyChar(r.arg);
        case Op::Contains:
            return sb.containsSubstring(r.arg);
        case Op::ContainsNoCase:
            return sb.containsSubstringNoCase(r.arg);
        case Op::WildcardCase:
            return sb.matchesWildcard(r.arg, true);
        case Op::WildcardNoCase:
            return sb.matchesWildcard(r.arg, false);
    }
    // Reached only with a value outside the enumeration; every listed operation returns above.
    return false;
}

TEST(StringBuffer, ComparisonAndSearchTable) {
    // A null argument never counts as a prefix, suffix or substring, though it equals the empty
    // text. In the prefix rows n limits the bytes taken from the argument: "abcXYZ" matches
    // "abcdef" for 3 but not for 4. In EqualsICN it is the argument's length, so 2 fails against a
    // text of three.
    const CmpRow rows[] = {
        {"Content-Type", Op::BeginsWith, "Content", 0, true},
        {"Content-Type", Op::BeginsWith, "content", 0, false},
        {"Content-Type", Op::BeginsWith, nullptr, 0, false},
        {"Content-Type", Op::BeginsWith, "", 0, true},
        {"ab", Op::BeginsWith, "abc", 0, false},
        {"Content-Type", Op::BeginsWithIC, "CONTENT-", 0, true},
        {"abcdef", Op::BeginsWithN, "abcXYZ", 3, true},
        {"abcdef", Op::BeginsWithN, "abcXYZ", 4, false},
        {"abcdef", Op::BeginsWithN, "zzz", 0, true},
        {"abcdef", Op::BeginsWithN, nullptr, 0, false},
        {"ABCdef", Op::BeginsWithICN, "abcX", 3, true},
        {"file.TXT", Op::EndsWith, ".TXT", 0, true},
        {"file.TXT", Op::EndsWith, ".txt", 0, false},
        {"file.TXT", Op::EndsWith, "", 0, true},
        {"file.TXT", Op::EndsWith, nullptr, 0, false},
        {"txt", Op::EndsWith, "a.txt", 0, false},
        {"file.TXT", Op::EndsWithIC, ".txt", 0, true},
        {"", Op::Equals, nullptr, 0, true},
        {"a", Op::Equals, nullptr, 0, false},
        {"abc", Op::Equals, "abc", 0, true},
        {"abc", Op::Equals, "abcd", 0, false},
        {"AbC", Op::EqualsIC, "aBc", 0, true},
        {"", Op::EqualsIC, "", 0, true},
        {"\xC9", Op::EqualsIC, "\xE9", 0, false},  // only ASCII letters fold
        {"AbC", Op::EqualsICN, "abc", 3, true},
        {"AbC", Op::EqualsICN, "abc", 2, false},
        {"", Op::EqualsICN, "", 0, false},
        {"", Op::EqualsICN, nullptr, 0, true},
        {"hello", Op::ContainsChar, "l", 0, true},
        {"hello", Op::ContainsChar, "z", 0, false},
        {"hello", Op::ContainsChar, "", 0, false},  // a zero byte is never found
        {"hello", Op::ContainsAny, "xyo", 0, true},
        {"hello", Op::ContainsAny, "xyz", 0, false},
        {"hello", Op::ContainsAny, "", 0, false},
        {"hello", Op::ContainsAny, nullptr, 0, false},
        {"say hello", Op::Contains, "lo", 0, true},
        {"say hello", Op::Contains, "LO", 0, false},
        {"say hello", Op::Contains, nullptr, 0, false},
        {"xxABCxx", Op::ContainsNoCase, "abc", 0, true},
        {"x\xC9x", Op::ContainsNoCase, "\xE9", 0, true},  // the library folds 0xE0-0xFE
        {"xxABCxx", Op::ContainsNoCase, "", 0, false},
        {"xxABCxx", Op::ContainsNoCase, nullptr, 0, false},
        {"report.PDF", Op::WildcardCase, "*.PDF", 0, true},
        {"report.PDF", Op::WildcardCase, "*.pdf", 0, false},
        {"report.PDF", Op::WildcardNoCase, "rep*.pdf", 0, true},
        {"report.PDF", Op::WildcardNoCase, nullptr, 0, false},
    };
    for (const CmpRow& r : rows) {
        StringBuffer sb(r.text);
        EXPECT_EQ(runOp(sb, r), r.expected)
            << "text '" << r.text << "' op " << static_cast<int>(r.op) << " arg '"
            << (r.arg ? r.arg : "(null)") << "'";
    }
}

TEST(StringBuffer, EmbeddedZerosInComparisons) {
    // The two texts differ only after the zero, so a comparison that stopped there would call them
    // equal.
    StringBuffer a;
    ASSERT_TRUE(a.append("ab"));
    ASSERT_TRUE(a.appendCharN(0, 1));
    ASSERT_TRUE(a.append("c"));
    StringBuffer b;
    ASSERT_TRUE(b.append("ab"));
    ASSERT_TRUE(b.appendCharN(0, 1));
    ASSERT_TRUE(b.append("d"));
    EXPECT_FALSE(a.equalsSb(b));
    EXPECT_FALSE(a.equalsIgnoreCaseSb(b));
    // Equal up to the zero, but the lengths 4 and 2 differ.
    EXPECT_FALSE(a.equals("ab"));
    EXPECT_TRUE(a.endsWith("c"));
    EXPECT_FALSE(a.containsChar('c'));    // search stops at the zero
    EXPECT_TRUE(a.containsAnyChar("c"));  // walks the length
    StringBuffer up("AB");
    ASSERT_TRUE(up.appendCharN(0, 1));
    ASSERT_TRUE(up.append("C"));
    // Letters after the zero are folded too, so "c" matches "C".
    EXPECT_TRUE(a.equalsIgnoreCaseSb(up));
    // Only the sign of the result is fixed. A null argument compares like the empty text.
    EXPECT_LT(StringBuffer("abc").compare("abd"), 0);
    EXPECT_GT(StringBuffer("abc").compare(nullptr), 0);
    EXPECT_EQ(StringBuffer("").compare(nullptr), 0);
}

TEST(LockedStringBuffer, ThreeOperationsUnderTheLock) {
    LockedStringBuffer lsb;
    ASSERT_TRUE(lsb.append("line\r\n"));
    EXPECT_TRUE(lsb.endsWith("\r\n"));
    // Removes the CR LF just appended, which leaves "line".
    lsb.shorten(2);
    EXPECT_FALSE(lsb.endsWith("\r\n"));
    EXPECT_TRUE(lsb.buffer().equals("line"));
}

}  // namespace
}  // namespace zavora
