// Reading a file at offsets (FileAccess) and windowed file data (MemoryData).

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/buffer/DataBuffer.h"
#include "core/fs/FileAccess.h"
#include "core/fs/MemoryData.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using zavora::DataBuffer;
using zavora::FileAccess;
using zavora::MemoryData;
using zvtest::RecordingLog;

namespace {

std::string bytesOf(const DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

std::string digits(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(static_cast<char>('0' + i % 10));
    }
    return s;
}

void appendToFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << data;
}

void overwriteFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

}  // namespace

class FileAccessTest : public zvtest::TempDirTest {};

TEST_F(FileAccessTest, ReadsAtOffsetsAndContinuesWithoutSeeking) {
    std::string content = digits(100000);  // more than one 64 KiB system read
    std::string path = tmp.write("data.bin", content);
    RecordingLog log;
    FileAccess fa;
    DataBuffer out;
    EXPECT_FALSE(fa.readAt(0, 4, out, log));  // nothing open: no message
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(fa.openFileUtf8("", log));
    EXPECT_FALSE(fa.openFileUtf8(nullptr, log));
    ASSERT_TRUE(fa.openFileUtf8(path.c_str(), log));
    EXPECT_EQ(fa.nextReadPosition(), 0);

    ASSERT_TRUE(fa.readAt(10, 5, out, log));
    EXPECT_EQ(bytesOf(out), content.substr(10, 5));
    EXPECT_EQ(fa.nextReadPosition(), 15);
    // The next read continues where this one ended.
    ASSERT_TRUE(fa.readAt(15, 70000, out, log));
    EXPECT_EQ(bytesOf(out), content.substr(15, 70000));
    EXPECT_EQ(fa.nextReadPosition(), 70015);
    // Backwards: a seek.
    ASSERT_TRUE(fa.readAt(3, 2, out, log));
    EXPECT_EQ(bytesOf(out), "34");
    EXPECT_TRUE(log.lines.empty()) << log.text();

    fa.closeFile();
    EXPECT_EQ(fa.nextReadPosition(), 0);
    EXPECT_FALSE(fa.readAt(0, 1, out, log));
}

TEST_F(FileAccessTest, ShortReadForgetsThePosition) {
    std::string path = tmp.write("grow.bin", "0123456789");
    RecordingLog log;
    FileAccess fa;
    ASSERT_TRUE(fa.openFileUtf8(path.c_str(), log));
    DataBuffer out;
    EXPECT_FALSE(fa.readAt(0, 20, out, log));
    EXPECT_NE(log.text().find("error: File access error: did not read full requested amount of "
                              "data."),
              std::string::npos)
        << log.text();
    EXPECT_EQ(fa.nextReadPosition(), -1);
    // The file grows; a read at 20 must come from offset 20, not from where
    // the short read left the file (10).
    appendToFile(path, "abcdefghijKLMNOPQRST");
    ASSERT_TRUE(fa.readAt(20, 5, out, log));
    EXPECT_EQ(bytesOf(out), "KLMNO");
    EXPECT_EQ(fa.nextReadPosition(), 25);
}

TEST_F(FileAccessTest, MissingFile) {
    RecordingLog log;
    FileAccess fa;
    std::string path = tmp.file("absent.bin");
    EXPECT_FALSE(fa.openFileUtf8(path.c_str(), log));
    EXPECT_FALSE(fa.isOpen());
}

class MemoryDataTest : public zvtest::TempDirTest {};

TEST_F(MemoryDataTest, ReusesItsCachedWindow) {
    std::string path = tmp.write("win.bin", digits(1000));
    RecordingLog log;
    MemoryData md;
    ASSERT_TRUE(md.setDataFromFileUtf8(path.c_str(), log));
    EXPECT_TRUE(md.isFileBacked());
    const uint8_t* p = md.getMemData64(100, 50, log);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 50), digits(150).substr(100));

    // Change the file behind its back: a request within the cached window is
    // served from the cache, without reading the file.
    overwriteFile(path, std::string(1000, 'z'));
    const uint8_t* q = md.getMemData64(100, 20, log);
    EXPECT_EQ(q, p);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(q), 20), digits(120).substr(100));
    // A longer request, or another address, reads the file again.
    q = md.getMemData64(100, 60, log);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(q), 60), std::string(60, 'z'));
    q = md.getMemData64(0, 4, log);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(q), 4), "zzzz");
    EXPECT_TRUE(log.lines.empty()) << log.text();

    // Past the end: null, and the failed window is not served afterwards.
    EXPECT_EQ(md.getMemData64(990, 20, log), nullptr);
    EXPECT_EQ(md.getMemData64(990, 5, log), md.getMemData64(990, 5, log));
    ASSERT_NE(md.getMemData64(990, 5, log), nullptr);

    md.clearMemData();
    EXPECT_TRUE(md.isFileBacked());
    EXPECT_EQ(md.getMemData64(0, 4, log), nullptr);
}

TEST_F(MemoryDataTest, FailuresAreLogged) {
    RecordingLog log;
    MemoryData md;
    std::string path = tmp.file("none.bin");
    EXPECT_FALSE(md.setDataFromFileUtf8(path.c_str(), log));
    EXPECT_FALSE(md.isFileBacked());
    EXPECT_NE(
        log.text().find("error: Failed to set MemoryData from file.\ndata: filePath = " + path),
        std::string::npos)
        << log.text();

    // No data in memory: every address is beyond it.
    log.reset();
    EXPECT_EQ(md.getMemData64(0, 1, log), nullptr);
    EXPECT_EQ(log.text(),
              "error: Address is beyond data length\ndata: addr64 = 0\ndata: dataLen = 0");
}
