// StringBuffer: conversions between code pages in place, loading a whole file
// with its byte-order mark, and replacing a character in UTF-8 text.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/log/LogNull.h"
#include "core/os/CodePages.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace zavora;
using namespace zvtest;

namespace {

std::string hexOf(const StringBuffer& sb) { return toHex(sb.getString(), sb.getSize()); }

void setHex(StringBuffer& sb, const std::string& hex) {
    Bytes b = fromHex(hex);
    sb.clear();
    ASSERT_TRUE(sb.appendN(b.data(), static_cast<uint32_t>(b.size())));
}

TEST(StringBufferCodePage, ConvertEncodingShortcutsAndConversions) {
    struct {
        uint32_t from;
        uint32_t to;
        const char* inHex;
        bool ok;
        const char* outHex;
    } cases[] = {
        // US-ASCII to a page that shares ASCII: untouched, even non-ASCII.
        {20127, 1252, "41e9ff", true, "41e9ff"},
        {20127, 65001, "41e9", true, "41e9"},
        // OEM 437: 0x82 is e with acute accent; pure ASCII is left alone.
        {437, 65001, "4182", true, "41c3a9"},
        {437, 65001, "414243", true, "414243"},
        {437, 1252, "82", true, "e9"},
        // Page 0 or equal pages: nothing done.
        {0, 65001, "e9", true, "e9"},
        {1252, 1252, "e9", true, "e9"},
        {1252, 65001, "636166e980", true, "636166c3a9e282ac"},
        {65001, 1252, "c3a9e282ac", true, "e980"},
        {65001, 1200, "41c3a9", true, "4100e9"},
        // A character the target lacks: false, and the partial output
        // replaces the text.
        {65001, 1252, "41e697a542", false, "4142"},
    };
    for (const auto& c : cases) {
        StringBuffer sb;
        setHex(sb, c.inHex);
        LogNull log;
        EXPECT_EQ(sb.convertEncoding(c.from, c.to, log), c.ok) << c.from << "->" << c.to;
        EXPECT_EQ(hexOf(sb), c.outHex) << c.from << "->" << c.to << " " << c.inHex;
    }
    StringBuffer empty;
    LogNull log;
    EXPECT_TRUE(empty.convertEncoding(1252, 65001, log));
    EXPECT_EQ(empty.getSize(), 0u);
}

// Every byte of the OEM and Windows pages against python's codecs.
TEST(StringBufferCodePage, ConvertEncodingEqualsPython) {
    // The library's page 437 keeps 7F as the control 1A and E6 as the Greek
    // mu (U+03BC); python's gives U+007F and the micro sign: both left out.
    const char* prog =
        "d = bytes(b for b in range(0x20, 0x100) if b not in (0x7f, 0xe6))\n"
        "for page, codec in ((437, 'cp437'), (1252, 'cp1252'), (1251, 'cp1251'),\n"
        "                    (28592, 'iso8859_2'), (20866, 'koi8_r')):\n"
        "    src = bytes(b for b in d if len(bytes([b]).decode(codec, 'ignore')))\n"
        "    print(page, src.hex(), src.decode(codec).encode().hex())\n";
    bool ok = false;
    std::string out = runPython(prog, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    uint32_t page = 0;
    std::string src, utf8;
    int n = 0;
    while (lines >> page >> src >> utf8) {
        StringBuffer sb;
        setHex(sb, src);
        LogNull log;
        EXPECT_TRUE(sb.convertEncoding(page, 65001, log)) << page;
        EXPECT_EQ(hexOf(sb), utf8) << page;
        EXPECT_TRUE(sb.convertEncoding(65001, page, log)) << page;
        EXPECT_EQ(hexOf(sb), src) << page;
        ++n;
    }
    EXPECT_EQ(n, 5);
}

TEST(StringBufferCodePage, AnsiConversions) {
    StringBuffer sb;
    setHex(sb, "636166e9");
    sb.ansiToCodePage(65001);
    EXPECT_EQ(hexOf(sb), "636166c3a9");
    sb.utf8ToAnsi();
    EXPECT_EQ(hexOf(sb), "636166e9");
    setHex(sb, "004100e9");
    sb.codePageToAnsi(1201);
    EXPECT_EQ(hexOf(sb), "41e9");

    // The process page is read at each call: under 932 the same calls go
    // through Shift-JIS.
    os::setProcessCodePagesForTest(932, 932);
    setHex(sb, "e697a5e69cac");  // two CJK characters in UTF-8
    sb.utf8ToAnsi();
    EXPECT_EQ(hexOf(sb), "93fa967b");
    sb.ansiToCodePage(65001);
    EXPECT_EQ(hexOf(sb), "e697a5e69cac");
    os::setProcessCodePagesForTest(1252, 850);
}

class StringBufferLoadTest : public TempDirTest {};

TEST_F(StringBufferLoadTest, ByteOrderMarksOfTheFile) {
    struct {
        const char* oldHex;   // text held before the load
        const char* fileHex;
        const char* outHex;
    } cases[] = {
        {"", "", ""},
        {"6f6c64", "", "6f6c64"},
        {"", "616263", "616263"},
        {"", "fffe4100e900", "41c3a9"},
        {"", "feff004100e9", "41c3a9"},
        {"", "efbbbf41", "41"},
        {"", "efbbbf", "efbbbf"},  // only the mark: kept
        // Appending: the mark is looked for in the file's bytes, and only
        // they are converted.
        {"616263", "fffe4100e900", "61626341c3a9"},
        {"616263", "efbbbf41", "61626341"},
        {"fffe", "4100", "fffe4100"},
        {"efbbbf", "4142", "efbbbf4142"},
    };
    int i = 0;
    for (const auto& c : cases) {
        Bytes fileBytes = fromHex(c.fileHex);
        std::string path = tmp.write("f" + std::to_string(i++) + ".txt",
                                     std::string(fileBytes.begin(), fileBytes.end()));
        StringBuffer sb;
        setHex(sb, c.oldHex);
        XString p(path.c_str());
        RecordingLog log;
        EXPECT_TRUE(sb.loadFromFile(p, &log)) << c.fileHex << log.text();
        EXPECT_EQ(hexOf(sb), c.outHex) << c.oldHex << " + " << c.fileHex;
        EXPECT_EQ(sb.getString()[sb.getSize()], 0);
    }
}

TEST_F(StringBufferLoadTest, LargeUtf16FileEqualsPython) {
    bool ok = false;
    std::string path = tmp.file("big16.txt");
    runPython("import random\nrandom.seed(5)\n"
              "t = ''.join(chr(random.choice([random.randint(0x20, 0x7e), "
              "random.randint(0xa0, 0x2fff), random.randint(0x10000, 0x1f000)])) "
              "for _ in range(70000))\n"
              "open('" + path + "', 'wb').write(t.encode('utf-16'))\n"
              "open('" + path + ".utf8', 'wb').write(t.encode())\n", &ok);
    ASSERT_TRUE(ok);
    StringBuffer sb;
    XString p(path.c_str());
    ASSERT_TRUE(sb.loadFromFile(p, nullptr));
    std::string want = TempDir::read(path + ".utf8");
    ASSERT_EQ(sb.getSize(), want.size());
    EXPECT_TRUE(sb.equals(want.c_str()));
}

TEST_F(StringBufferLoadTest, FailuresLeaveTheTextAsItWas) {
    StringBuffer sb("kept");
    RecordingLog log;
    XString missing(tmp.file("missing.txt").c_str());
    EXPECT_FALSE(sb.loadFromFile(missing, &log));
    EXPECT_STREQ(sb.getString(), "kept");
    EXPECT_FALSE(sb.loadFromFile(missing, nullptr));
    EXPECT_STREQ(sb.getString(), "kept");
}

// A sparse file just over 4 GiB: its size modulo 2^32 is 1, which must not be
// taken for the file.
TEST_F(StringBufferLoadTest, FileBeyond32BitsFails) {
    std::string path = tmp.file("sparse.bin");
    bool ok = false;
    runCommand("truncate -s 4294967297 " + path, &ok);
    if (!ok) {
        GTEST_SKIP() << "cannot make a sparse file here";
    }
    StringBuffer sb("kept");
    XString p(path.c_str());
    RecordingLog log;
    EXPECT_FALSE(sb.loadFromFile(p, &log));
    EXPECT_STREQ(sb.getString(), "kept");
    EXPECT_NE(log.text().find("data: fileSize = 4294967297"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("error: File too large to load into a string"), std::string::npos)
        << log.text();
}

TEST(StringBufferCodePage, ReplaceCharUtf8) {
    struct {
        const char* in;
        char from;
        char to;
        const char* out;
    } cases[] = {
        {"a\\b\\c", '\\', '/', "a/b/c"},
        {"\xc3\xa9\\\xe2\x82\xac\\", '\\', '/', "\xc3\xa9/\xe2\x82\xac/"},
        {"\xc3\xa9x", '"', '\'', "\xc3\xa9x"},
        {"", 'a', 'b', ""},
        {"abc", 0, 'b', "abc"},
    };
    for (const auto& c : cases) {
        StringBuffer sb(c.in);
        sb.replaceCharUtf8(c.from, c.to);
        EXPECT_STREQ(sb.getString(), c.out) << c.in;
    }
}

}  // namespace
