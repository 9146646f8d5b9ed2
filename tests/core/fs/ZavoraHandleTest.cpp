// The file handle and the 64-bit integer helpers.

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>

#include "core/fs/FileHelpers.h"
#include "core/fs/ZavoraHandle.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace zavora;
using zvtest::RecordingLog;
using zvtest::TempDirTest;

namespace {

// Opens for reading and writing and creates the file if it is missing, which the tests below rely
// on. The caller owns the handle and must delete it. The error kind is dropped, so null is the
// only sign of failure.
ZavoraHandle* openRw(const std::string& path) {
    XString x(path.c_str());
    int32_t kind = 0;
    return openFileWin32(x, true, true, false, false, false, false, kind, nullptr);
}

}  // namespace

TEST_F(TempDirTest, ReadingPastTheEndSetsEndOfFile) {
    std::string content(40, '\0');
    for (int i = 0; i < 40; ++i) {
        content[i] = static_cast<char>('A' + i % 26);
    }
    std::string p = tmp.write("forty.bin", content);
    XString x(p.c_str());
    int32_t kind = 0;
    ZavoraHandle* h = openFileForRead(x, false, false, kind, nullptr);
    ASSERT_NE(h, nullptr);
    char buf[100];
    // Starts with a wrong count so that the 40 expected below must come from the call.
    uint32_t got = 1234;
    bool eof = false;
    // Asking for 100 bytes of a 40-byte file is a success with a smaller count, not an error. The
    // end is reported because the read came up short.
    ASSERT_TRUE(h->readBytes(buf, 100, got, eof, nullptr));
    EXPECT_EQ(got, 40u);
    EXPECT_TRUE(eof);
    EXPECT_EQ(std::string(buf, got), content);

    // An exact read does not report the end; the next one does, with nothing.
    ASSERT_TRUE(h->seekAbsolute(0, nullptr));
    ASSERT_TRUE(h->readBytes(buf, 40, got, eof, nullptr));
    EXPECT_EQ(got, 40u);
    EXPECT_FALSE(eof);
    ASSERT_TRUE(h->readBytes(buf, 10, got, eof, nullptr));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(eof);

    RecordingLog log;
    // A null buffer is refused with its own message, even though this handle is open and already
    // at the end.
    EXPECT_FALSE(h->readBytes(nullptr, 10, got, eof, &log));
    EXPECT_EQ(log.text(), "error: NULL buf pointer.");
    delete h;
}

TEST_F(TempDirTest, LargeReadsAndWritesGoInPieces) {
    // More than one 64 KiB read piece.
    zvtest::Bytes data = zvtest::randomBytes(200000, 7);
    std::string p = tmp.file("big.bin");
    ZavoraHandle* h = openRw(p);
    ASSERT_NE(h, nullptr);
    uint64_t written = 0;
    ASSERT_TRUE(h->writeBytes(data.data(), static_cast<int64_t>(data.size()), &written, nullptr));
    EXPECT_EQ(written, data.size());
    EXPECT_EQ(h->getFilePosition(nullptr), 200000);
    EXPECT_EQ(h->getFileSize64(nullptr), 200000);
    EXPECT_EQ(h->getFileSize32(nullptr), 200000u);
    // Writing left the position at 200000, so without this seek the read would start at the end
    // and return nothing.
    ASSERT_TRUE(h->seekAbsolute(0, nullptr));
    zvtest::Bytes back(data.size());
    uint32_t got = 0;
    bool eof = false;
    // 200000 bytes are three pieces of 65536 and a last one of 3392, so both full pieces and a
    // partial one have to be joined in the right order.
    ASSERT_TRUE(h->readBytes(back.data(), static_cast<uint32_t>(back.size()), got, eof, nullptr));
    EXPECT_EQ(got, data.size());
    EXPECT_EQ(back, data);
    delete h;
    // What reached the disk, read by the standard library.
    std::string onDisk = zvtest::TempDir::read(p);
    EXPECT_EQ(onDisk, std::string(data.begin(), data.end()));
}

TEST_F(TempDirTest, SeekAndTruncateBeyondFourGigabytes) {
    std::string p = tmp.file("sparse.bin");
    ZavoraHandle* h = openRw(p);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->getFileSize64(nullptr), 0);  // empty is a size, not a failure
    // The Windows call SetFilePointer returns the low half of the position and uses 0xffffffff to
    // signal an error as well. Code that looked at the low half alone would take this valid
    // position for a failure.
    const int64_t pos = 0xffffffffLL;         // low 32 bits all ones
    ASSERT_TRUE(h->seekAbsolute(pos, nullptr));
    EXPECT_EQ(h->getFilePosition(nullptr), pos);
    // The file is empty at this point, so truncateAt has to lengthen it: it sets the size in
    // either direction.
    ASSERT_TRUE(h->truncateAt(pos, nullptr));
    EXPECT_EQ(h->getFileSize64(nullptr), pos);
    EXPECT_EQ(fs::file_size(p), static_cast<uintmax_t>(pos));
    // Moves from 0xffffffff to 0x100000001, so the sum has to carry into the high 32 bits.
    ASSERT_TRUE(h->seekRelative(2, nullptr));
    EXPECT_EQ(h->getFilePosition(nullptr), pos + 2);
    ASSERT_TRUE(h->truncateAt(pos + 10, nullptr));
    // The size is now 0xffffffff + 10 = 0x100000009, and its low half is 9. Files of 4 GiB or more
    // need getFileSize64.
    EXPECT_EQ(h->getFileSize32(nullptr), 9u);  // the low 32 bits only
    ASSERT_TRUE(h->seekToEnd(nullptr));
    EXPECT_EQ(h->getFilePosition(nullptr), pos + 10);

    RecordingLog log;
    EXPECT_FALSE(h->seekAbsolute(-5, &log));
    EXPECT_EQ(log.lines.front(), "data: WindowsError = The parameter is incorrect.");
    EXPECT_NE(log.text().find("error: Failed to SetFilePointer to absolute file position"),
              std::string::npos);
    EXPECT_NE(log.text().find("data: position = -5"), std::string::npos);
    // Shrinks the file again so that one with a nominal size of over 4 GiB is not left for the
    // clean-up.
    ASSERT_TRUE(h->truncateAt(0, nullptr));
    delete h;
}

TEST(ZavoraHandle, ClosedHandleOperations) {
    ZavoraHandle h;
    RecordingLog log;
    EXPECT_FALSE(h.isHandleOpen());
    // The 32-bit size signals failure with 0xffffffff, which is also the low half of some real
    // sizes, such as the 4294967295 bytes used above. The 64-bit size uses -1, which no file can
    // have.
    EXPECT_EQ(h.getFileSize32(&log), 0xffffffffu);
    EXPECT_EQ(h.getFileSize64(&log), -1);
    EXPECT_EQ(h.getFilePosition(&log), -1);
    EXPECT_FALSE(h.seekAbsolute(0, &log));
    EXPECT_FALSE(h.truncateAt(0, &log));
    EXPECT_TRUE(log.lines.empty());  // a closed handle fails quietly...
    uint64_t written = 99;
    EXPECT_FALSE(h.writeBytes("x", 1, &written, &log));  // ...except writing
    EXPECT_EQ(log.text(), "error: Failed to write because file is not open.");
    log.reset();
    char buf[4];
    uint32_t got = 0;
    bool eof = false;
    EXPECT_FALSE(h.readBytes(buf, 4, got, eof, &log));  // and reading
    EXPECT_EQ(log.text(), "error: No file is open.");
}

TEST_F(TempDirTest, WriteZeroBytesAndTakeHandle) {
    ZavoraHandle* a = openRw(tmp.file("t.bin"));
    ASSERT_NE(a, nullptr);
    // Starts at 99 to show that a write of zero bytes still sets the count.
    uint64_t written = 99;
    EXPECT_TRUE(a->writeBytes("abc", 0, &written, nullptr));
    EXPECT_EQ(written, 0u);
    ZavoraHandle b;
    // The open file moves from a to b, leaving a closed. Deleting a later therefore does not
    // affect what b writes.
    b.takeHandle(*a);
    EXPECT_FALSE(a->isHandleOpen());
    EXPECT_TRUE(b.isHandleOpen());
    // Taking from itself must leave the file open; closing the target first and then copying would
    // lose it.
    b.takeHandle(b);  // itself: nothing changes
    EXPECT_TRUE(b.isHandleOpen());
    EXPECT_TRUE(b.writeBytes("abc", 3, &written, nullptr));
    b.closeHandle();
    EXPECT_FALSE(b.isHandleOpen());
    delete a;
    EXPECT_EQ(zvtest::TempDir::read(tmp.file("t.bin")), "abc");
}

TEST(Int64Helpers, ConversionsTable) {
    struct Case {
        int64_t v;
        int radix;
        const char* text;
    };
    // Only radix 10 writes a minus sign. In radix 16 the 64-bit pattern is printed, so -1 becomes
    // sixteen f digits.
    const Case cases[] = {
        {-42, 10, "-42"},
        {0, 10, "0"},
        {INT64_MAX, 10, "9223372036854775807"},
        {INT64_MIN, 10, "-9223372036854775808"},
        {255, 16, "ff"},
        {-1, 16, "ffffffffffffffff"},
        {5, 2, "101"},
        {35, 36, "z"},
    };
    for (const Case& c : cases) {
        // The longest possible text is 64 binary digits and the terminator, 65 characters, so 72
        // is enough for any radix from 2 up.
        char buf[72];
        EXPECT_STREQ(int64ToString(c.v, buf, c.radix), c.text) << c.v;
    }
    StringBuffer sb;
    ASSERT_TRUE(appendInt64ToSb(0, sb));
    ASSERT_TRUE(appendInt64ToSb(-7, sb));
    EXPECT_STREQ(sb.getString(), "0-7");

    // Parsing skips leading spaces, accepts a sign and stops at the first character that is not a
    // digit. Values out of range stop at the nearest limit instead of wrapping. Text without a
    // number and null both give 0, so 0 does not prove that a number was present.
    const std::pair<const char*, int64_t> parsed[] = {{"  -12abc", -12},
                                                      {"+77", 77},
                                                      {"99999999999999999999", INT64_MAX},
                                                      {"-99999999999999999999", INT64_MIN},
                                                      {"x1", 0},
                                                      {nullptr, 0}};
    for (auto& [text, v] : parsed) {
        EXPECT_EQ(stringToInt64(text), v) << (text ? text : "(null)");
    }

    // The low half is unsigned: extending its sign would give -1 here instead of 4294967295. The
    // high half is signed, so -1 with a low half of 0 is -1 x 4294967296.
    EXPECT_EQ(makeInt64(0xffffffffu, 0), 0xffffffffLL);
    EXPECT_EQ(makeInt64(0, -1), -4294967296LL);
    uint32_t lo = 0;
    int32_t hi = 0;
    splitInt64(0x123456789abcdef0LL, lo, hi);
    EXPECT_EQ(lo, 0x9abcdef0u);
    EXPECT_EQ(hi, 0x12345678);
    EXPECT_EQ(makeInt64(lo, hi), 0x123456789abcdef0LL);
    EXPECT_FALSE(isBeyond32Bits(0xffffffffu));
    EXPECT_TRUE(isBeyond32Bits(0x100000000ull));
    // Values that do not fit become the largest 32-bit number. Plain truncation would turn
    // 0x100000000 into 0.
    EXPECT_EQ(toUInt32Clamped(0x100000000ull), 0xffffffffu);
    EXPECT_EQ(toUInt32Clamped(12), 12u);
}
