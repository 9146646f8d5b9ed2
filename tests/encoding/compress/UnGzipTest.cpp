// Reading gzip members: headers with every optional field, files made by the
// gzip command and by python, the trailer check and in-place un-gzipping.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/zvIoParams.h"
#include "core/io/zvMemoryDataSource.h"
#include "core/log/LogNull.h"
#include "encoding/compress/Gzip.h"
#include "encoding/compress/InflateTestUtil.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace zavora;
using zvtest::Bytes;
using zvtest::fromHex;

namespace {

struct GzResult {
    bool ok = false;
    Bytes out;
    std::string log;
};

// Runs one decode from memory through unGzipSource and keeps the result, the output and the log
// text together, so a test can check the error message as well as the bytes.
GzResult unGzip(const Bytes& in) {
    DataBuffer src;
    EXPECT_TRUE(src.append(in.data(), static_cast<uint32_t>(in.size())));
    DataBuffer out;
    // The output buffer starts with three bytes in it and r.out takes the whole buffer, so the
    // exact comparisons in the tests hold only if unGzipSource replaces old content instead of
    // appending to it.
    EXPECT_TRUE(out.append("old", 3));
    zvtest::RecordingLog log;
    GzResult r;
    r.ok = unGzipSource(src, out, log, nullptr);
    r.out.assign(out.getData(), out.getData() + out.getSize());
    r.log = log.text();
    return r;
}

// "hello hello hello" as raw deflate and its gzip trailer (CRC-32 and size),
// both from python's zlib.
const char* kDeflated = "cb48cdc9c957c8409000";
// CRC-32 in the first four bytes, then the uncompressed size, least significant byte first:
// 11000000 is 0x11 = 17, the length of "hello hello hello".
const char* kTrailer = "8088f9e511000000";

// A whole member is the given header, 10 bytes of deflate data and 8 of trailer. Some headers are
// written with spaces between their fields; these do not count as bytes.
Bytes member(const std::string& header) { return fromHex(header + kDeflated + kTrailer); }

}  // namespace

// Headers with FEXTRA, FNAME, FCOMMENT and FHCRC in every combination that
// matters, with the length consumeGzipHeader reports.
TEST(ConsumeGzipHeader, OptionalFields) {
    struct Case {
        const char* what;
        std::string header;
        // The expected return value and also the source position afterwards.
        int32_t length;
    };
    // The fourth byte holds the flags: 02 FHCRC, 04 FEXTRA, 08 FNAME, 10 FCOMMENT, so 1e sets all
    // four. In "all" the fixed 10 bytes are followed by 2 + 2 for the extra field with its length,
    // 2 for the name, 2 for the comment and 2 for the header CRC, which makes 20.
    const Case cases[] = {
        {"plain", "1f8b08000000000000ff", 10},
        {"FTEXT and reserved bits ignored", "1f8b08e1000000000003", 10},
        {"FEXTRA", "1f8b0804000000000003" "0600" "4142020061 62", 18},
        {"FEXTRA empty", "1f8b0804000000000003" "0000", 12},
        {"FNAME", "1f8b0808000000000003" "612e74787400", 16},
        {"FCOMMENT", "1f8b0810000000000003" "6869 00", 13},
        {"FHCRC", "1f8b0802000000000003" "1234", 12},
        {"all", "1f8b081e000000000003" "0200 4142" "6e00" "6300" "abcd", 20},
    };
    for (const auto& c : cases) {
        const Bytes m = member(c.header);
        _zvMemoryDataSource src;
        src.initializeMemSource(m.data(), static_cast<uint32_t>(m.size()));
        _zvIoParams params(nullptr);
        LogNull log;
        EXPECT_EQ(consumeGzipHeader(src, 0, params, log), c.length) << c.what;
        // The source must stand on the first deflate byte, because decoding goes on from there.
        EXPECT_EQ(src.getSourcePosition(), c.length) << c.what;
        const GzResult r = unGzip(m);
        EXPECT_TRUE(r.ok) << c.what << "\n" << r.log;
        EXPECT_EQ(r.out, zvtest::bytesOf("hello hello hello")) << c.what;
    }
}

// A failed header returns 0, which cannot be mistaken for a length, as a valid header has at least
// 10 bytes.
TEST(ConsumeGzipHeader, Errors) {
    struct Case {
        const char* hex;
        const char* error;
    };
    // The truncated inputs end inside the field their message names. In the extra field case XLEN
    // is 0500, that is 5, but a single byte follows; the name and comment cases lack the closing
    // zero.
    const Case cases[] = {
        {"1f8b0800000000", "Failed to read 1st 10 bytes."},
        {"1f8c0800000000000003", "Invalid GZip ID"},
        {"1f8b0900000000000003", "Invalid GZip compression method"},
        {"1f8b080400000000000305", "Failed to read XLEN"},
        {"1f8b0804000000000003050041", "Failed to read extra field"},
        {"1f8b0808000000000003616263", "Failed to read original filename"},
        {"1f8b0810000000000003616263", "Failed to read comment"},
        {"1f8b080200000000000312", "Failed to read CRC"},
    };
    for (const auto& c : cases) {
        const Bytes in = fromHex(c.hex);
        _zvMemoryDataSource src;
        src.initializeMemSource(in.data(), static_cast<uint32_t>(in.size()));
        _zvIoParams params(nullptr);
        zvtest::RecordingLog log;
        EXPECT_EQ(consumeGzipHeader(src, 0, params, log), 0) << c.hex;
        EXPECT_NE(log.text().find(std::string("error: ") + c.error), std::string::npos)
            << log.text();
    }
    // The bad ID once more, now for the data line of the log, which must show the ten bytes read
    // as upper-case hex.
    const Bytes in = fromHex("1f8c0800000000000003");
    _zvMemoryDataSource src;
    src.initializeMemSource(in.data(), 10);
    _zvIoParams params(nullptr);
    zvtest::RecordingLog log;
    EXPECT_EQ(consumeGzipHeader(src, 0, params, log), 0);
    EXPECT_NE(log.text().find("data: initialBytes = 1F8C0800000000000003"), std::string::npos)
        << log.text();
}

// The trailer is checked: a wrong CRC-32, a wrong size or a missing trailer
// fail; what follows a complete member is ignored.
TEST(UnGzipSource, TrailerIsChecked) {
    const Bytes good = member("1f8b08000000000000ff");
    GzResult r = unGzip(good);
    ASSERT_TRUE(r.ok) << r.log;
    EXPECT_EQ(r.out, zvtest::bytesOf("hello hello hello"));

    // A second member and a zero byte follow, so the trailer has to be found where the deflate
    // data ends, not in the last eight bytes of the input.
    Bytes extra = good;
    extra.insert(extra.end(), good.begin(), good.end());
    extra.push_back(0);
    EXPECT_TRUE(unGzip(extra).ok);

    struct Case {
        const char* what;
        Bytes in;
        const char* error;
    };
    // Keeps the offsets from the end used below inside the buffer.
    ASSERT_GE(good.size(), 18u);  // header and trailer
    Bytes badCrc = good;
    badCrc[badCrc.size() - 8] ^= 0x01;
    Bytes badSize = good;
    // Flips the lowest bit of the stored size, so it says 16 where 17 bytes were decoded; the
    // CRC-32 still matches.
    badSize[badSize.size() - 4] ^= 0x01;
    // The member has 28 bytes, so the cuts leave 20 (no trailer), 24 (CRC-32 without size) and 15
    // (half of the deflate data).
    const Case cases[] = {
        {"crc", badCrc, "Gzip CRC-32 does not match the data."},
        {"size", badSize, "Gzip size does not match the data."},
        {"no trailer", Bytes(good.begin(), good.end() - 8), "Missing gzip trailer."},
        {"half a trailer", Bytes(good.begin(), good.end() - 4), "Missing gzip trailer."},
        {"cut data", Bytes(good.begin(), good.begin() + 15),
         "Compressed data ended before the end of the deflate stream."},
        {"empty", Bytes(), "Failed to read 1st 10 bytes."},
    };
    for (const auto& c : cases) {
        r = unGzip(c.in);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_NE(r.log.find(std::string("error: ") + c.error), std::string::npos)
            << c.what << "\n"
            << r.log;
    }
}

TEST(UnGzipSource, DecodesPythonGzipStreams) {
    const auto& c = zvtest::pyCorpus();
    ASSERT_TRUE(c.ok);
    size_t n = 0;
    for (const auto& s : c.streams) {
        // Keeps the gzip streams whose level is a multiple of three, to limit the work.
        if (s.format != 2 || (s.level % 3) != 0) {
            continue;
        }
        const GzResult r = unGzip(s.data);
        ASSERT_TRUE(r.ok) << r.log;
        ASSERT_TRUE(r.out == c.items[s.item]);
        ++n;
    }
    // Without this count the test would pass even if the filter matched nothing.
    EXPECT_GT(n, 100u);
}

TEST(UnGzipSource, DecodesFilesOfTheGzipCommand) {
    if (!zvtest::haveCommand("gzip")) {
        GTEST_SKIP() << "gzip is not installed";
    }
    zvtest::TempDir dir;
    const Bytes data = zvtest::randomBytes(100000, 5);
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        // 7919 and 1000 share no factor, so the numbers run through 0 to 999 in mixed order, three
        // times in 3000 lines: 0, 919, 838 and so on.
        text += "line " + std::to_string(i * 7919 % 1000) + " of the gzip test\n";
    }
    struct Case {
        std::string content;
        const char* flags;
    };
    // Without -n gzip stores the file name, so both header forms occur. Random bytes barely
    // compress, and the empty file must give empty output.
    const Case cases[] = {
        {text, "-1"}, {text, "-9"}, {text, "-6 -n"}, {std::string(data.begin(), data.end()), "-6"},
        {"", "-6"},
    };
    for (const auto& c : cases) {
        dir.write("f.txt", c.content);
        bool ok = false;
        // gzip removes f.txt but leaves f.txt.gz, so -f is needed to overwrite the one from the
        // round before.
        zvtest::runCommand("cd " + dir.path() + " && gzip -f " + c.flags + " f.txt", &ok);
        ASSERT_TRUE(ok);
        const Bytes gz = zvtest::readFileBytes(dir.file("f.txt.gz"));
        const GzResult r = unGzip(gz);
        ASSERT_TRUE(r.ok) << c.flags << "\n" << r.log;
        EXPECT_EQ(std::string(r.out.begin(), r.out.end()), c.content) << c.flags;
    }
}

TEST(InPlaceUnGzipFile, ReplacesTheFile) {
    zvtest::TempDir dir;
    const Bytes gz = member("1f8b0808000000000003" "682e74787400");
    const std::string prefix = "HTTP body prefix";
    const std::string path =
        dir.write("a.gz", prefix + std::string(gz.begin(), gz.end()) + "trailing junk");
    zvtest::RecordingLog log;
    // Un-gzipping starts at offset 16, after the prefix. The prefix must survive in the file and
    // the junk after the member must vanish.
    EXPECT_TRUE(inPlaceUnGzipFile(path.c_str(), prefix.size(), log, nullptr)) << log.text();
    EXPECT_EQ(zvtest::TempDir::read(path), prefix + "hello hello hello");
    // Starts as true so that the check below fails unless the command really reports the file as
    // absent.
    bool exists = true;
    zvtest::runCommand("test -e '" + path + ".tmp'", &exists);
    EXPECT_FALSE(exists);

    const std::string plain = dir.write("b.gz", std::string(gz.begin(), gz.end()));
    EXPECT_TRUE(inPlaceUnGzipFile(plain.c_str(), 0, log, nullptr));
    EXPECT_EQ(zvtest::TempDir::read(plain), "hello hello hello");
}

// A file that does not un-gzip stays exactly as it was, with no temporary
// file left behind, and the call reports the failure.
TEST(InPlaceUnGzipFile, FailureKeepsTheOriginal) {
    zvtest::TempDir dir;
    const Bytes gz = member("1f8b08000000000000ff");
    Bytes badCrc = gz;
    // Damages the third CRC-32 byte, so the failure shows only after all the data has been
    // decoded.
    badCrc[badCrc.size() - 6] ^= 0x40;
    // The three contents fail at different stages: at the gzip ID, within the deflate data (4 of
    // its 10 bytes are left) and at the trailer.
    const std::string cases[] = {
        "not gzip at all",
        std::string(gz.begin(), gz.begin() + 14),
        std::string(badCrc.begin(), badCrc.end()),
    };
    for (const auto& content : cases) {
        const std::string path = dir.write("c.gz", content);
        zvtest::RecordingLog log;
        EXPECT_FALSE(inPlaceUnGzipFile(path.c_str(), 0, log, nullptr));
        EXPECT_NE(log.text().find("error: Failed to unGzip output file"), std::string::npos)
            << log.text();
        EXPECT_EQ(zvtest::TempDir::read(path), content);
        bool exists = true;
        zvtest::runCommand("test -e '" + path + ".tmp'", &exists);
        EXPECT_FALSE(exists);
    }
    // A path that does not exist must also be reported as a failure.
    zvtest::RecordingLog log;
    EXPECT_FALSE(inPlaceUnGzipFile(dir.file("missing.gz").c_str(), 0, log, nullptr));
}
