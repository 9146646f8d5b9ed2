// Word-array integer: loading and output forms on the corner cases, the bit operations, the
// limits, and the wiping and allocation-failure behaviour of its arrays.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "crypto/bignum/ZavoraBignum.h"
#include "crypto/bignum/mp_int.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using zavora::DataBuffer;
using zavora::mp_int;
using zavora::ZavoraBignum;
using zvtest::Bytes;
using zvtest::fromHex;
using zvtest::RecordingLog;
using zvtest::toHex;

namespace {

// A failed assertion here ends the helper alone; the calling test continues and its later checks
// fail as well.
void load(ZavoraBignum& b, const std::string& hex) {
    Bytes bytes = fromHex(hex);
    ASSERT_TRUE(b.fromBigEndian(bytes.data(), static_cast<uint32_t>(bytes.size()))) << hex;
}

std::string hexOfBuffer(const DataBuffer& db) { return toHex(db.getData(), db.getSize()); }

std::string bigEndian(const ZavoraBignum& b) {
    DataBuffer out;
    // The helpers that return text use EXPECT, since ASSERT cannot be used in a function with a
    // return value.
    EXPECT_TRUE(b.toBigEndian(out));
    return hexOfBuffer(out);
}

std::string sshBody(const ZavoraBignum& b) {
    DataBuffer out;
    EXPECT_TRUE(b.toSshMpintBody(out));
    return hexOfBuffer(out);
}

std::string prefixed(const ZavoraBignum& b) {
    DataBuffer out;
    RecordingLog log;
    EXPECT_TRUE(b.toBitLenPrefixed(out, log));
    return hexOfBuffer(out);
}

// The words held, most significant first, as "w1 w0" in hex.
std::string words(const ZavoraBignum& b) {
    // Shows leading zero words too, so trimmed and untrimmed arrays can be told apart. A value
    // without words gives an empty string.
    std::string s;
    char buf[16];
    // i is unsigned, so it runs from the count down to 1 and indexes with i - 1; counting down to
    // 0 would wrap.
    for (uint32_t i = b.wordCount(); i > 0; --i) {
        std::snprintf(buf, sizeof(buf), "%x", b.wordAt(i - 1));
        s += (s.empty() ? "" : " ") + std::string(buf);
    }
    return s;
}

}  // namespace

TEST(ZavoraBignum, LoadAndOutputForms) {
    struct Case {
        const char* in;
        const char* words;
        uint32_t bits;
        const char* be;
        const char* ssh;
        const char* prefixed;
    };
    // In the first row five bytes hold 0x100: the leading zero bytes are dropped, one word
    // remains, and the prefix is 0009 for 9 bits. Rows with a top byte of 0x80 or more gain a 00
    // byte in the SSH form. A loaded zero keeps one word and counts as 1 bit long.
    const Case cases[] = {
        {"0000000100", "100", 9, "0100", "0100", "00090100"},
        {"00", "0", 1, "00", "", "000100"},
        {"00000000000000", "0", 1, "00", "", "000100"},
        {"01", "1", 1, "01", "01", "000101"},
        {"80", "80", 8, "80", "0080", "000880"},
        {"7f", "7f", 7, "7f", "7f", "00077f"},
        {"7fffffff", "7fffffff", 31, "7fffffff", "7fffffff", "001f7fffffff"},
        {"ffffffff", "ffffffff", 32, "ffffffff", "00ffffffff", "0020ffffffff"},
        {"0100000000", "1 0", 33, "0100000000", "0100000000", "00210100000000"},
        {"0000ff00000001", "ff 1", 40, "ff00000001", "00ff00000001", "0028ff00000001"},
        {"123456789abcdef0", "12345678 9abcdef0", 61, "123456789abcdef0", "123456789abcdef0",
         "003d123456789abcdef0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        ZavoraBignum b;
        load(b, c.in);
        EXPECT_EQ(words(b), c.words);
        EXPECT_EQ(b.bitLength(), c.bits);
        EXPECT_EQ(bigEndian(b), c.be);
        EXPECT_EQ(sshBody(b), c.ssh);
        EXPECT_EQ(prefixed(b), c.prefixed);
    }
}

TEST(ZavoraBignum, OutputsAppendToWhatIsThere) {
    ZavoraBignum b;
    // 16 bits with the high bit set, so the three forms differ: 8001, then 008001, then 0010 for
    // the length followed by 8001.
    load(b, "8001");
    DataBuffer out;
    // A byte already in the buffer shows whether an output overwrites instead of appending.
    ASSERT_TRUE(out.append("\xAA", 1));
    RecordingLog log;
    ASSERT_TRUE(b.toBigEndian(out));
    ASSERT_TRUE(b.toSshMpintBody(out));
    ASSERT_TRUE(b.toBitLenPrefixed(out, log));
    // The old byte, then the big-endian, SSH and prefixed forms.
    EXPECT_EQ(hexOfBuffer(out), "aa800100800100108001");
    EXPECT_EQ(log.text(), "");
}

TEST(ZavoraBignum, FreshAndClearedValueIsZeroWithoutWords) {
    ZavoraBignum b;
    // Unlike a zero loaded from bytes, which holds one zero word, this one has no words. The
    // outputs below are the same for both.
    EXPECT_EQ(b.wordCount(), 0u);
    EXPECT_EQ(b.bitLength(), 1u);
    EXPECT_EQ(b.getByte(0), 0);
    EXPECT_EQ(bigEndian(b), "00");
    EXPECT_EQ(sshBody(b), "");
    EXPECT_EQ(prefixed(b), "000100");
    mp_int m;
    // Starts from 77, so isZero() proves that toMpInt overwrote the old value.
    ASSERT_EQ(m.setUint32(77), 0);
    ASSERT_TRUE(b.toMpInt(m));
    EXPECT_TRUE(m.isZero());

    load(b, "0102030405");
    b.clear();
    EXPECT_EQ(b.wordCount(), 0u);
    EXPECT_EQ(bigEndian(b), "00");
}

TEST(ZavoraBignum, FailedLoadsLeaveZero) {
    ZavoraBignum b;
    const uint8_t one = 1;
    mp_int zero;

    // A value is loaded before each refused call, so a word count of 0 shows that the failure
    // dropped the old value.
    load(b, "1234");
    // A valid pointer with no bytes; the next case is the reverse, a length with a null pointer.
    EXPECT_FALSE(b.fromBigEndian(&one, 0));
    EXPECT_EQ(b.wordCount(), 0u);

    load(b, "1234");
    EXPECT_FALSE(b.fromBigEndian(nullptr, 4));
    EXPECT_EQ(b.wordCount(), 0u);

    load(b, "1234");
    EXPECT_FALSE(b.fromMpInt(zero));
    EXPECT_EQ(b.wordCount(), 0u);

    load(b, "1234");
    // Zero is refused here and from an mp_int, while fromBigEndian accepts a zero byte.
    EXPECT_FALSE(b.fromUint32(0));
    EXPECT_EQ(b.wordCount(), 0u);

    // The object can still be used after the failures. The high bit is set, so the SSH body takes
    // five bytes.
    ASSERT_TRUE(b.fromUint32(0x80000000u));
    EXPECT_EQ(words(b), "80000000");
    EXPECT_EQ(sshBody(b), "0080000000");
}

TEST(ZavoraBignum, MpIntBothWaysKeepsMagnitude) {
    mp_int m;
    ASSERT_TRUE(m.loadRadixText("-1234567890ABCDEF1234567890", 16));
    ZavoraBignum b;
    ASSERT_TRUE(b.fromMpInt(m));
    EXPECT_EQ(bigEndian(b), "1234567890abcdef1234567890");
    mp_int back;
    // Starts out negative, so the sign check below shows that toMpInt resets the sign.
    ASSERT_TRUE(back.loadRadixText("-5", 10));
    ASSERT_TRUE(b.toMpInt(back));
    EXPECT_EQ(back.sign, 0);
    // Compares magnitudes because m is still negative while the value read back is not.
    EXPECT_EQ(back.compareMagnitude(m), 0);
}

TEST(ZavoraBignum, BitLengthPrefixedForm) {
    struct Case {
        const char* in;
        bool ok;
        const char* be;
    };
    // The prefix counts bits and the value takes that many rounded up to bytes: 0009 asks for 2
    // bytes, so 00090100 gives 0100 and 000901 is one byte short.
    const Case cases[] = {
        {"00090100", true, "0100"},   {"000901", false, ""},  // one byte short
        {"0000", false, ""},                                  // a prefix of 0 announces nothing
        {"000000", false, ""},        {"00", false, ""},      // no room for the prefix
        {"000100", true, "00"},                               // the form of zero
        {"0009010055", true, "0100"},                         // bytes after the value are not read
        {"0001ff", true, "ff"},    // the prefix is not checked against the bytes
        {"00100080", true, "80"},  // nor are leading zero bytes refused
        {"ffff80", false, ""},     // 65,535 bits announced, one byte given
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        Bytes in = fromHex(c.in);
        ZavoraBignum b;
        // The old value shows that a refused input leaves no words behind.
        load(b, "77");
        EXPECT_EQ(b.fromBitLenPrefixed(in.data(), static_cast<uint32_t>(in.size())), c.ok);
        if (c.ok) {
            EXPECT_EQ(bigEndian(b), c.be);
        } else {
            EXPECT_EQ(b.wordCount(), 0u);
        }
    }
    ZavoraBignum b;
    EXPECT_FALSE(b.fromBitLenPrefixed(nullptr, 10));

    // 0xFFFF bits fill the prefix exactly and round-trip.
    Bytes big(2 + 8192, 0xFF);
    // 8192 bytes are 65,536 bits; a first byte of 7F instead of FF leaves the top bit clear, which
    // gives the 65,535 that the prefix FFFF states.
    big[2] = 0x7F;
    ASSERT_TRUE(b.fromBitLenPrefixed(big.data(), static_cast<uint32_t>(big.size())));
    EXPECT_EQ(b.bitLength(), 65535u);
    DataBuffer out;
    RecordingLog log;
    ASSERT_TRUE(b.toBitLenPrefixed(out, log));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), toHex(big));
}

TEST(ZavoraBignum, BitLengthPrefixRefusesValuesAbove65535Bits) {
    ZavoraBignum b;
    // 2^65535 has its one set bit at position 65535, so it is 65,536 bits long, one more than 16
    // bits can state.
    ASSERT_TRUE(b.setPowerOfTwo(65535));
    EXPECT_EQ(b.bitLength(), 65536u);
    DataBuffer out;
    // Earlier content shows that the refusal leaves the buffer alone, without a stray prefix.
    ASSERT_TRUE(out.append("ab", 2));
    RecordingLog log;
    EXPECT_FALSE(b.toBitLenPrefixed(out, log));
    EXPECT_EQ(log.text(), "error: Bignum too large for a bit-length prefix.");
    EXPECT_EQ(hexOfBuffer(out), "6162");
    // The other forms carry it.
    DataBuffer be;
    ASSERT_TRUE(b.toBigEndian(be));
    // 65,536 bits make 8192 bytes; this form has no prefix to limit it.
    EXPECT_EQ(be.getSize(), 8192u);
}

TEST(ZavoraBignum, BitLenPrefixedSize) {
    // Two prefix bytes plus the bits rounded up to bytes, so 9 bits give 2 + 2 = 4. The last row
    // guards against overflow: adding 7 to 0xFFFFFFFF in 32 bits wraps to 6, and the size would
    // come out as 2.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 2}, {1, 3}, {8, 3}, {9, 4}, {65535, 8194}, {0xFFFFFFFFu, 0x20000002u}};
    for (const auto& c : cases) {
        EXPECT_EQ(zavora::bitLenPrefixedSize(c.first), c.second) << c.first;
    }
}

TEST(ZavoraBignum, GetByteAndCompare) {
    ZavoraBignum a;
    load(a, "1234");
    // Index 0 is the least significant byte. Indexes past the value read as 0, up to the largest
    // one.
    EXPECT_EQ(a.getByte(0), 0x34);
    EXPECT_EQ(a.getByte(1), 0x12);
    EXPECT_EQ(a.getByte(2), 0);
    EXPECT_EQ(a.getByte(5), 0);
    EXPECT_EQ(a.getByte(0xFFFFFFFFu), 0);

    // Leading zero words, as allocateWords leaves them, do not count.
    ZavoraBignum wide;
    // Five words for a value of 4 + 16 = 0x14, which needs one. The comparison and the bit length
    // must depend on the value, not on the word count.
    ASSERT_TRUE(wide.allocateWords(5));
    ASSERT_TRUE(wide.setBitValue(2, true));
    ASSERT_TRUE(wide.setBitValue(4, true));
    ZavoraBignum narrow;
    ASSERT_TRUE(narrow.fromUint32(0x14));
    EXPECT_EQ(wide.compare(narrow), 0);
    EXPECT_EQ(narrow.compare(wide), 0);
    EXPECT_EQ(wide.bitLength(), 5u);
    // The top bit of the fifth word, 4 * 32 + 31 = 159, makes the wide value the larger one.
    ASSERT_TRUE(wide.setBitValue(159, true));
    EXPECT_EQ(wide.compare(narrow), 1);
    EXPECT_EQ(narrow.compare(wide), -1);

    // One zero without words and one with a zero word must compare as equal in both directions.
    ZavoraBignum zero;
    ZavoraBignum loadedZero;
    load(loadedZero, "000000");
    EXPECT_EQ(zero.compare(loadedZero), 0);
    EXPECT_EQ(loadedZero.compare(zero), 0);
    EXPECT_EQ(zero.compare(narrow), -1);
    EXPECT_EQ(loadedZero.bitLength(), 1u);
}

TEST(ZavoraBignum, WordAllocationAndBits) {
    ZavoraBignum b;
    // Both ends of the size range: no words, and one more than MaxWords.
    EXPECT_FALSE(b.allocateWords(0));
    EXPECT_FALSE(b.allocateWords(ZavoraBignum::MaxWords + 1));
    EXPECT_EQ(b.wordCount(), 0u);
    EXPECT_FALSE(b.setBitValue(0, true));  // nothing allocated: nothing grows

    ASSERT_TRUE(b.allocateWords(2));
    EXPECT_EQ(words(b), "0 0");
    // Two words hold bits 0 to 63, so 63 is the last one accepted and 64 is refused without
    // changing the words.
    ASSERT_TRUE(b.setBitValue(63, true));
    ASSERT_TRUE(b.setBitValue(0, true));
    EXPECT_FALSE(b.setBitValue(64, true));
    EXPECT_EQ(words(b), "80000000 1");
    ASSERT_TRUE(b.setBitValue(63, false));
    ASSERT_TRUE(b.setBitValue(5, false));  // clearing a clear bit
    EXPECT_EQ(words(b), "0 1");
    // The cleared top word stays in the array, but the output skips it.
    EXPECT_EQ(bigEndian(b), "01");

    // Bit p is bit p % 32 of word p / 32: 70 is bit 6 of word 2, hence 40 above two zero words.
    // The same object is used throughout, so nothing of the previous power may remain.
    const std::pair<uint32_t, const char*> powers[] = {
        {0, "1"}, {31, "80000000"}, {32, "1 0"}, {70, "40 0 0"}};
    for (const auto& p : powers) {
        ASSERT_TRUE(b.setPowerOfTwo(p.first));
        EXPECT_EQ(words(b), p.second) << p.first;
        EXPECT_EQ(b.bitLength(), p.first + 1);
    }
    // This bit would need MaxWords + 1 words. The failure also drops the power set just before.
    EXPECT_FALSE(b.setPowerOfTwo(ZavoraBignum::MaxWords * 32));
    EXPECT_EQ(b.wordCount(), 0u);
}

TEST(ZavoraBignum, ShiftRight) {
    ZavoraBignum v;
    // 2^32 + 1, 33 bits in two words. Shifting by 1 moves the upper bit into the lower word and
    // drops the lowest bit; shifting by 32 leaves 1.
    load(v, "0100000001");
    ZavoraBignum out;
    ASSERT_TRUE(v.shiftRightInto(out, 1));
    EXPECT_EQ(words(out), "80000000");
    ASSERT_TRUE(v.shiftRightInto(out, 32));
    EXPECT_EQ(words(out), "1");
    ASSERT_TRUE(v.shiftRightInto(out, 0));
    EXPECT_EQ(words(out), "1 1");
    // By the full bit length (or more) it fails and leaves out as it was.
    EXPECT_FALSE(v.shiftRightInto(out, 33));
    EXPECT_FALSE(v.shiftRightInto(out, 0xFFFFFFFFu));
    EXPECT_EQ(words(out), "1 1");

    // The zero value shifts by 0 only.
    ZavoraBignum zero;
    ASSERT_TRUE(zero.shiftRightInto(out, 0));
    // The result has one zero word even though the source has none.
    EXPECT_EQ(words(out), "0");
    EXPECT_FALSE(zero.shiftRightInto(out, 1));

    // In place.
    load(v, "f00000000000000001");
    ASSERT_TRUE(v.shiftRightInto(v, 4));
    EXPECT_EQ(bigEndian(v), "0f0000000000000000");
    EXPECT_EQ(v.wordCount(), 3u);
}

TEST(ZavoraBignum, BitMask) {
    struct Case {
        const char* in;
        const char* mask;
    };
    // The mask has as many one bits as the input is long: 0x1234 has 13 bits, which gives 1fff.
    const Case cases[] = {
        {"1234", "1fff"},
        {"010000000000000000", "01ffffffffffffffff"},  // 2^64 gives 2^65 - 1
        {"01", "01"},
        {"80000000", "ffffffff"},
        {"ffffffff", "ffffffff"},
        {"0100000000", "01ffffffff"},
        {"00", "00"},  // zero stays zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        ZavoraBignum in;
        load(in, c.in);
        ZavoraBignum m;
        // An unrelated value first, to show that the mask replaces it.
        load(m, "abcdef");
        ASSERT_TRUE(m.setBitMaskOf(in));
        EXPECT_EQ(bigEndian(m), c.mask);
        EXPECT_EQ(m.bitLength(), in.bitLength());
        // The input serves as its own destination. This comes last because it overwrites the input
        // that the checks above use.
        ASSERT_TRUE(in.setBitMaskOf(in));
        EXPECT_EQ(bigEndian(in), c.mask);
    }
    // The mask keeps the other's words, leading zero words included.
    ZavoraBignum wide;
    ASSERT_TRUE(wide.allocateWords(4));
    // Bit 40 makes the value 41 bits long: 32 ones fill the lowest word, 9 ones make 1ff in the
    // next, and two zero words stay on top.
    ASSERT_TRUE(wide.setBitValue(40, true));
    ZavoraBignum m;
    ASSERT_TRUE(m.setBitMaskOf(wide));
    EXPECT_EQ(words(m), "0 0 1ff ffffffff");
    ZavoraBignum none;
    ASSERT_TRUE(m.setBitMaskOf(none));
    EXPECT_EQ(m.wordCount(), 0u);
}

TEST(ZavoraBignum, CopyLimit) {
    ZavoraBignum src;
    ZavoraBignum dst;
    ASSERT_TRUE(src.allocateWords(ZavoraBignum::MaxCopyWords));
    // The top bit of the last word allowed and a bit in the first word show that the copy covers
    // the whole array.
    ASSERT_TRUE(src.setBitValue(ZavoraBignum::MaxCopyWords * 32 - 1, true));
    ASSERT_TRUE(src.setBitValue(3, true));
    ASSERT_TRUE(dst.copyFrom(src));
    EXPECT_EQ(dst.wordCount(), ZavoraBignum::MaxCopyWords);
    EXPECT_EQ(dst.compare(src), 0);

    // One word above the limit: the copy is refused and the destination loses its old value.
    ASSERT_TRUE(src.allocateWords(ZavoraBignum::MaxCopyWords + 1));
    ASSERT_TRUE(src.setBitValue(7, true));
    EXPECT_FALSE(dst.copyFrom(src));
    EXPECT_EQ(dst.wordCount(), 0u);
    // Loaded again, because the failed copy left no words. setBitMaskOf keeps the same limit and
    // also clears its destination on failure.
    load(dst, "05");
    EXPECT_FALSE(dst.setBitMaskOf(src));
    EXPECT_EQ(dst.wordCount(), 0u);

    // Copies of the zero without words, and of itself.
    ZavoraBignum zero;
    load(dst, "05");
    ASSERT_TRUE(dst.copyFrom(zero));
    EXPECT_EQ(dst.wordCount(), 0u);
    load(dst, "0506");
    // Copying onto itself must not drop the words before they are read.
    ASSERT_TRUE(dst.copyFrom(dst));
    EXPECT_EQ(bigEndian(dst), "0506");
}

TEST(ZavoraBignum, ReadBignum20) {
    Bytes in = fromHex(
        "000102030405060708090a0b0c0d0e0f10111213"
        "ff000000000000000000000000000000000000ee"
        "99");
    // readBignum20 moves cursor and remaining itself, so two calls in a row read the two 20-byte
    // numbers and leave the final 99.
    const uint8_t* cursor = in.data();
    uint32_t remaining = static_cast<uint32_t>(in.size());
    ZavoraBignum r;
    ZavoraBignum s;
    ASSERT_TRUE(zavora::readBignum20(cursor, remaining, r));
    ASSERT_TRUE(zavora::readBignum20(cursor, remaining, s));
    // The field starts with a 00 byte, which belongs to its fixed width and not to the number, so
    // 19 bytes come out.
    EXPECT_EQ(bigEndian(r), "0102030405060708090a0b0c0d0e0f10111213");
    EXPECT_EQ(bigEndian(s), "ff000000000000000000000000000000000000ee");
    EXPECT_EQ(cursor, in.data() + 40);
    EXPECT_EQ(remaining, 1u);

    // Fewer than 20 bytes: refused, nothing moved, the value untouched.
    remaining = 19;
    cursor = in.data();
    EXPECT_FALSE(zavora::readBignum20(cursor, remaining, s));
    EXPECT_EQ(cursor, in.data());
    EXPECT_EQ(remaining, 19u);
    EXPECT_EQ(bigEndian(s), "ff000000000000000000000000000000000000ee");
    // A null cursor is refused although the length would be enough, and the count stays as it was.
    const uint8_t* none = nullptr;
    remaining = 40;
    EXPECT_FALSE(zavora::readBignum20(none, remaining, s));
    EXPECT_EQ(remaining, 40u);
}

namespace {

// Shared by observeFree and the wiping test, which has to reset them before it installs the hook.
uint32_t g_freedArrays = 0;
uint32_t g_freedWithSecrets = 0;
uint32_t g_largestFreed = 0;

// Reads the block, so it has to be called while the memory is still valid, after the wipe and
// before the free.
void observeFree(const uint32_t* block, uint32_t words) {
    ++g_freedArrays;
    g_largestFreed = std::max(g_largestFreed, words);
    for (uint32_t i = 0; i < words; ++i) {
        if (block[i] != 0) {
            ++g_freedWithSecrets;
            // Stops at the first non-zero word, so an unwiped array is counted once however many
            // words it still holds.
            return;
        }
    }
}

int g_allocationsLeft = 0;

// The value before the decrement decides: a budget of 2 allows two calls, and after that the
// counter goes negative and the answer stays false. Returning true lets the allocation proceed.
bool allowAllocation(uint32_t) { return g_allocationsLeft-- > 0; }

// The hooks are static, so they would stay in force for later tests. The destructor removes them
// even when an ASSERT leaves the test early.
struct HookScope {
    HookScope(ZavoraBignum::AllocFailHook a, ZavoraBignum::FreeObserver f) {
        ZavoraBignum::setTestHooks(a, f);
    }
    ~HookScope() { ZavoraBignum::setTestHooks(nullptr, nullptr); }
};

}  // namespace

TEST(ZavoraBignum, EveryArrayIsWipedBeforeItIsFreed) {
    g_freedArrays = 0;
    g_freedWithSecrets = 0;
    g_largestFreed = 0;
    {
        // Declared before a and b, so it is destroyed after them and still sees the arrays freed
        // by their destructors. The counters are read after the block for the same reason.
        HookScope hooks(nullptr, observeFree);
        ZavoraBignum a;
        ZavoraBignum b;
        load(a, "ffffffffffffffffff");        // freed by the next load
        load(a, "00000000ffffffffffffffff");  // trimmed: the array is larger than the count
        ASSERT_TRUE(b.copyFrom(a));           // b freed by the destructor
        ASSERT_TRUE(a.shiftRightInto(a, 3));  // the old array of a freed
        ASSERT_TRUE(b.setBitMaskOf(a));       // the copy of b freed
        // Beyond the copy limit too.
        ASSERT_TRUE(a.allocateWords(ZavoraBignum::MaxCopyWords + 10));
        // Bits in the first word past the copy limit and near the bottom, so a wipe that stopped
        // at the limit would be noticed.
        ASSERT_TRUE(a.setBitValue(ZavoraBignum::MaxCopyWords * 32, true));
        ASSERT_TRUE(a.setBitValue(77, true));
        a.clear();
    }
    // The second load, the shift, the mask, the large allocation and clear() free one array each;
    // the destructor of b frees the sixth.
    EXPECT_EQ(g_freedArrays, 6u);
    EXPECT_EQ(g_freedWithSecrets, 0u);
    // The request was for MaxCopyWords + 10 words, but the array is 3 words longer. The observer
    // receives the full array size, so the spare words are checked as well.
    EXPECT_EQ(g_largestFreed, ZavoraBignum::MaxCopyWords + 13);
}

TEST(ZavoraBignum, AllocationFailure) {
    HookScope hooks(allowAllocation, nullptr);
    const uint8_t bytes[] = {1, 2, 3};
    // Enough for the two loads below, one array each.
    g_allocationsLeft = 2;
    ZavoraBignum src;
    ZavoraBignum out;
    ASSERT_TRUE(src.fromBigEndian(bytes, 3));
    ASSERT_TRUE(out.fromUint32(0x90));

    // No allocation succeeds from here on.
    ZavoraBignum b;
    EXPECT_FALSE(b.fromBigEndian(bytes, 3));
    // Refused calls on an empty object must leave it empty, not with a word count and no array
    // behind it.
    EXPECT_EQ(b.wordCount(), 0u);
    EXPECT_FALSE(b.fromUint32(5));
    EXPECT_FALSE(b.allocateWords(1));
    EXPECT_FALSE(b.setPowerOfTwo(9));
    EXPECT_FALSE(b.copyFrom(src));
    EXPECT_EQ(b.wordCount(), 0u);
    // A shift that cannot allocate leaves its destination as it was.
    EXPECT_FALSE(out.shiftRightInto(out, 1));
    EXPECT_EQ(words(out), "90");
    // Unlike the shift, a mask that cannot allocate leaves its destination without words.
    EXPECT_FALSE(src.setBitMaskOf(out));
    EXPECT_EQ(src.wordCount(), 0u);
}
