// Damaged deflate streams judged by python's zlib: bit flips of raw, zlib and
// gzip streams (made by python, flipped here with a fixed seed at every run)
// go through our decoders and through zlib. Wherever zlib refuses a stream
// for a bad code table (code lengths over-subscribed or incomplete, a length
// repeat outside the lengths, no end-of-block code) we refuse it too, for the
// same reason; wherever zlib accepts a stream we accept it with the same
// output.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/zvIoParams.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/zvMemoryDataSource.h"
#include "crypto/hash/zvSha2.h"
#include "encoding/compress/Gzip.h"
#include "encoding/compress/InflateTestUtil.h"
#include "encoding/compress/ZlibFormat.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace zavora;
using zvtest::Bytes;

namespace {

struct Case {
    uint8_t format;  // 0 raw, 1 zlib, 2 gzip
    Bytes data;
};

struct Ours {
    bool ok = false;
    Bytes out;
    std::string errNum;  // the decodeErrNum logged, if any
};

Ours decodeOurs(const Case& c) {
    zvtest::RecordingLog log;
    DataBuffer in;
    EXPECT_TRUE(in.append(c.data.data(), static_cast<uint32_t>(c.data.size())));
    DataBuffer out;
    Ours r;
    if (c.format == 2) {
        r.ok = unGzipSource(in, out, log, nullptr);
    } else {
        _zvMemoryDataSource src;
        src.initializeMemSource(in.getData(), in.getSize());
        OutputDataBuffer sink(&out);
        _zvIoParams params(nullptr);
        r.ok = inflateFromSource(c.format == 1, src, sink, false, params, 0, log);
    }
    r.out.assign(out.getData(), out.getData() + out.getSize());
    r.errNum = zvtest::decodeErrNumIn(log.text());
    return r;
}

std::string sha256Hex(const Bytes& b) {
    uint8_t d[32];
    EXPECT_TRUE(_zvSha2::sha256Bytes(b.data(), static_cast<uint32_t>(b.size()), d));
    return zvtest::toHex(d, 32);
}

const char* kJudge = R"(
import hashlib, struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
pos = 0
while pos < len(data):
    fmt = data[pos]
    n = struct.unpack('<I', data[pos + 1:pos + 5])[0]
    s = data[pos + 5:pos + 5 + n]
    pos += 5 + n
    try:
        d = zlib.decompressobj({0: -15, 1: 15, 2: 31}[fmt])
        out = d.decompress(s) + d.flush()
        print('ok ' + hashlib.sha256(out).hexdigest() if d.eof else 'err truncated')
    except zlib.error as e:
        print('err ' + str(e))
)";

// zlib's messages for a bad code table, and our error numbers for them.
const std::map<std::string, std::string> kTableErrors = {
    {"invalid bit length repeat", "12"},
    {"invalid code lengths set", "13"},
    {"invalid code -- missing end-of-block", "14"},
    {"invalid literal/lengths set", "15"},
    {"invalid distances set", "16"},
};

TEST(InflateZlibJudge, BitFlippedStreamsAgreeWithZlibOnCodeTables) {
    const auto& corpus = zvtest::pyCorpus();
    ASSERT_TRUE(corpus.ok);
    // Small streams of every format, strategy and three levels; each whole,
    // then flipped: mostly in its first 64 bytes past the format's header
    // (where the first block's code tables are), some anywhere.
    std::vector<Case> cases;
    const Bytes noise = zvtest::randomBytes(1 << 16, 1951);
    size_t r = 0;
    auto next = [&]() {
        uint32_t v = noise[r % noise.size()] | (noise[(r + 1) % noise.size()] << 8) |
                     (noise[(r + 2) % noise.size()] << 16);
        r += 3;
        return v;
    };
    for (const auto& s : corpus.streams) {
        if (s.data.size() > 4096 || s.data.size() < 8 ||
            (s.level != 1 && s.level != 6 && s.level != 9)) {
            continue;
        }
        const size_t head = s.format == 0 ? 0 : s.format == 1 ? 2 : 10;
        const size_t tail = s.format == 0 ? 0 : s.format == 1 ? 4 : 8;
        const size_t body = s.data.size() - head - tail;
        if (body == 0) {
            continue;
        }
        cases.push_back({s.format, s.data});
        for (int k = 0; k < 16; ++k) {
            Bytes m = s.data;
            const int flips = k >= 13 ? 2 : 1;
            for (int f = 0; f < flips; ++f) {
                const size_t span = k < 10 || k >= 13 ? std::min<size_t>(body, 64) : body;
                const size_t at = head + next() % span;
                m[at] = static_cast<uint8_t>(m[at] ^ (1u << (next() & 7)));
            }
            cases.push_back({s.format, std::move(m)});
        }
    }
    ASSERT_GT(cases.size(), 1000u);

    std::string file;
    for (const Case& c : cases) {
        file += static_cast<char>(c.format);
        const uint32_t n = static_cast<uint32_t>(c.data.size());
        for (int i = 0; i < 4; ++i) {
            file += static_cast<char>((n >> (8 * i)) & 0xFF);
        }
        file.append(reinterpret_cast<const char*>(c.data.data()), c.data.size());
    }
    zvtest::TempDir dir;
    bool ran = false;
    const std::string verdicts = zvtest::runCommand(
        "/usr/bin/python3 " + dir.write("judge.py", kJudge) + " " + dir.write("cases.bin", file),
        &ran);
    ASSERT_TRUE(ran) << verdicts;
    std::istringstream lines(verdicts);
    size_t tableErrors = 0;
    size_t accepted = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string verdict;
        ASSERT_TRUE(std::getline(lines, verdict)) << i;
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + " format " + std::to_string(c.format) + " " +
                     zvtest::toHex(Bytes(c.data.begin(),
                                         c.data.begin() + std::min<size_t>(c.data.size(), 48))) +
                     ": zlib says " + verdict);
        const Ours ours = decodeOurs(c);
        if (verdict.rfind("ok ", 0) == 0) {
            ++accepted;
            EXPECT_TRUE(ours.ok);
            EXPECT_EQ(sha256Hex(ours.out), verdict.substr(3));
            continue;
        }
        const std::string reason =
            verdict.substr(verdict.find(": ") == std::string::npos ? 4 : verdict.find(": ") + 2);
        auto it = kTableErrors.find(reason);
        if (it == kTableErrors.end()) {
            continue;
        }
        ++tableErrors;
        EXPECT_FALSE(ours.ok);
        EXPECT_EQ(ours.errNum, it->second);
    }
    EXPECT_GT(tableErrors, 100u);
    EXPECT_GT(accepted, 200u);
    RecordProperty("tableErrors", static_cast<int>(tableErrors));
    RecordProperty("accepted", static_cast<int>(accepted));
}

}  // namespace
