// Loading a DataBuffer from files: whole, in chunks, and with a counted
// header.

#include <gtest/gtest.h>

#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

class FileLoadTest : public TempDirTest {};

// A load replaces what the buffer held, so the 12 old bytes must not show. The capacity of 35 is
// the 3 file bytes plus 32 zero bytes, which lie past getSize() but inside the allocation, so the
// loop may read them.
TEST_F(FileLoadTest, WholeFileIsFollowedByThirtyTwoZeroBytes) {
    std::string path = tmp.write("three.bin", "abc");
    DataBuffer db;
    (void)db.append("old contents", 12);
    RecordingLog log;
    XString p(path.c_str());
    ASSERT_TRUE(db.loadFileX(p, log));
    EXPECT_EQ(db.getSize(), 3u);
    EXPECT_EQ(db.getCapacity(), 35u);
    EXPECT_TRUE(db.equalsBytes("abc", 3));
    for (uint32_t i = 3; i < 35; ++i) {
        EXPECT_EQ(db.getData()[i], 0) << i;
    }
    std::string empty = tmp.write("empty.bin", "");
    // An empty file is a success with size 0, not an error, and the log may be null here.
    ASSERT_TRUE(db.loadFile(empty.c_str(), nullptr));
    EXPECT_EQ(db.getSize(), 0u);
}

// A failed load must not leave the old bytes behind, or a caller that ignores the result would
// take them for file contents.
TEST_F(FileLoadTest, MissingFileFailsAndEmptiesTheBuffer) {
    DataBuffer db;
    (void)db.append("old", 3);
    RecordingLog log;
    XString p(tmp.file("missing.bin").c_str());
    EXPECT_FALSE(db.loadFileX(p, log));
    EXPECT_EQ(db.getSize(), 0u);
    EXPECT_NE(log.text().find("error: Failed to open for read."), std::string::npos) << log.text();
}

TEST_F(FileLoadTest, ChunksAtOffsets) {
    std::string content = "0123456789";
    std::string path = tmp.write("ten.bin", content);
    // The length is an upper bound: offset 6 with 100 asked gives only the 4 bytes left. An offset
    // equal to the file size (10), a negative one or a zero length fails.
    struct {
        int64_t offset;
        uint32_t maxLen;
        bool ok;
        const char* expected;
    } cases[] = {
        {0, 4, true, "0123"}, {6, 100, true, "6789"}, {9, 1, true, "9"},
        {10, 5, false, ""},   {-1, 5, false, ""},     {2, 0, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "/" + std::to_string(c.maxLen));
        DataBuffer db;
        LogNull log;
        EXPECT_EQ(db.loadFileChunk(path.c_str(), c.offset, c.maxLen, log), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(db.getData()), db.getSize()),
                      c.expected);
            // A chunk is allocated at its exact size, without the zero tail that loadFileX leaves,
            // so nothing may read past getSize().
            EXPECT_EQ(db.getCapacity(), db.getSize());
        }
    }
}

TEST_F(FileLoadTest, CountedHeaderLayout) {
    // The file starts with a 4-byte little-endian count that includes itself: 08000000 is 8, so 4
    // header bytes follow and the rest is the body. The limit applies to the whole count, so 8
    // fails against 7. A count of 4 would leave no header and is refused, and 10000000 asks for 12
    // bytes where only 3 exist.
    struct {
        const char* fileHex;
        uint32_t maxHeader;
        bool ok;
        const char* headerHex;
        const char* bodyHex;
        const char* message;
    } cases[] = {
        {"080000004142434445", 8000, true, "41424344", "45", ""},
        {"0800000041424344", 8000, true, "41424344", "", ""},
        {"080000004142434445", 7, false, "", "", "error: Invalid header size"},
        {"040000004142", 8000, false, "", "", "error: Invalid header size"},
        {"414243", 8000, false, "", "", "error: File is empty or too small"},
        {"10000000414243", 8000, false, "", "", "error: Failed to read the entire header"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileHex);
        Bytes b = fromHex(c.fileHex);
        std::string path =
            tmp.write("h" + std::to_string(i++) + ".bin", std::string(b.begin(), b.end()));
        // The header starts with other bytes in it to show that a successful load replaces them
        // instead of appending.
        DataBuffer body, header;
        (void)header.append("zz", 2);
        RecordingLog log;
        EXPECT_EQ(body.loadFileWithHeader(path.c_str(), header, c.maxHeader, &log), c.ok);
        if (c.ok) {
            EXPECT_EQ(toHex(header.getData(), header.getSize()), c.headerHex);
            EXPECT_EQ(toHex(body.getData(), body.getSize()), c.bodyHex);
            // The body keeps four spare bytes, even when it is empty, which is what makes the read
            // at index getSize() on the next line valid.
            EXPECT_EQ(body.getCapacity(), body.getSize() + 4);
            EXPECT_EQ(body.getData()[body.getSize()], 0);
        } else {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
        }
    }
}

}  // namespace
