// The deflate decoder against python's zlib, 7-Zip's Deflate64 and
// hand-made streams for each edge and each decode error.

#include "encoding/compress/InflateState.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoding/compress/InflateTestUtil.h"
#include "core/log/LogNull.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

using namespace zavora;
using zvtest::BitWriter;
using zvtest::Bytes;
using zvtest::Decoded;
using zvtest::fromHex;
using zvtest::inflateChunks;

namespace {

Decoded decodeHex(const std::string& hex, bool raw, size_t chunk = 0, bool d64 = false) {
    LogNull log;
    const Bytes in = fromHex(hex);
    return inflateChunks(in.data(), in.size(), chunk, raw, d64, log);
}

// The decodeErrNum a decode of `in` logs ("" when it logs none).
std::string decodeErrNum(const Bytes& in, bool raw, size_t chunk, bool d64) {
    zvtest::RecordingLog log;
    const Decoded d = inflateChunks(in.data(), in.size(), chunk, raw, d64, log);
    const std::string text = log.text();
    const std::string num = zvtest::decodeErrNumIn(text);
    if (d.ok || num.empty()) {
        return "";
    }
    EXPECT_NE(text.find("error: inflate decode error."), std::string::npos);
    return num;
}

}  // namespace

TEST(InflateState, DecodesPythonZlibCorpusWhole) {
    const auto& c = zvtest::pyCorpus();
    ASSERT_TRUE(c.ok) << "python3 could not make the corpus";
    LogNull log;
    size_t checked = 0;
    for (const auto& s : c.streams) {
        SCOPED_TRACE("item " + std::to_string(s.item) + " format " + std::to_string(s.format) +
                     " level " + std::to_string(s.level) + " strategy " +
                     std::to_string(s.strategy));
        const Bytes& want = c.items[s.item];
        Decoded d;
        size_t trailer = 0;
        if (s.format == 2) {
            // python writes a plain 10-byte gzip header; the member's raw data
            // follows, then 8 trailer bytes that come back as leftover.
            ASSERT_GE(s.data.size(), 18u);
            d = inflateChunks(s.data.data() + 10, s.data.size() - 10, 0, true, false, log);
            trailer = 8;
        } else {
            d = inflateChunks(s.data.data(), s.data.size(), 0, s.format == 0, false, log);
        }
        ASSERT_TRUE(d.ok);
        ASSERT_TRUE(d.done);
        ASSERT_EQ(static_cast<size_t>(d.leftover), trailer);
        ASSERT_TRUE(d.out == want);
        ++checked;
    }
    EXPECT_GT(checked, 1000u);
}

TEST(InflateState, ZlibTrailerHoldsPythonAdler) {
    const auto& c = zvtest::pyCorpus();
    ASSERT_TRUE(c.ok);
    for (const auto& s : c.streams) {
        if (s.format != 1 || s.level != 6 || s.strategy != 0) {
            continue;
        }
        InflateState st;
        zvtest::VecSink sink;
        LogNull log;
        int32_t left = 0;
        ASSERT_TRUE(st.decodeBytes(s.data.data(), static_cast<uint32_t>(s.data.size()), left,
                                   sink, log));
        ASSERT_TRUE(st.isDone());
        const size_t n = s.data.size();
        const uint32_t want = (uint32_t{s.data[n - 4]} << 24) | (uint32_t{s.data[n - 3]} << 16) |
                              (uint32_t{s.data[n - 2]} << 8) | s.data[n - 1];
        EXPECT_EQ(st.trailerAdler32(), want);
        EXPECT_TRUE(st.zlibHeaderSeen());
        EXPECT_EQ(st.totalOut(), c.items[s.item].size());
    }
}

// The raw and zlib streams of the items up to 32 KiB at levels 0, 1, 6 and 9
// (every strategy) given one byte at a time; the other streams of the items
// up to 70000 bytes in 7-byte chunks.
TEST(InflateState, DecodesPythonZlibCorpusByteByByte) {
    const auto& c = zvtest::pyCorpus();
    ASSERT_TRUE(c.ok);
    LogNull log;
    for (const auto& s : c.streams) {
        const Bytes& want = c.items[s.item];
        if (want.size() > 70000 || s.format == 2) {
            continue;
        }
        const bool oneByte = (s.level == 0 || s.level == 1 || s.level == 6 || s.level == 9) &&
                             want.size() <= 32768;
        SCOPED_TRACE("item " + std::to_string(s.item) + " level " + std::to_string(s.level));
        const Decoded d = inflateChunks(s.data.data(), s.data.size(), oneByte ? 1 : 7,
                                        s.format == 0, false, log);
        ASSERT_TRUE(d.ok);
        ASSERT_TRUE(d.done);
        ASSERT_EQ(d.leftover, 0);
        ASSERT_TRUE(d.out == want);
    }
}

TEST(InflateState, EmptyZlibStream) {
    InflateState st;
    zvtest::VecSink sink;
    LogNull log;
    const Bytes in = fromHex("789c030000000001");
    int32_t left = -1;
    ASSERT_TRUE(st.decodeBytes(in.data(), 8, left, sink, log));
    EXPECT_TRUE(st.isDone());
    EXPECT_TRUE(sink.out.empty());
    EXPECT_EQ(st.trailerAdler32(), 1u);
    EXPECT_EQ(left, 0);
}

TEST(InflateState, ZlibTrailerSplitOverTwoChunks) {
    InflateState st;
    zvtest::VecSink sink;
    LogNull log;
    // "a" at level 6, split inside the Adler-32.
    const Bytes in = fromHex("789c4b040000620062");
    int32_t left = -1;
    ASSERT_TRUE(st.decodeBytes(in.data(), 7, left, sink, log));
    EXPECT_FALSE(st.isDone());
    ASSERT_TRUE(st.decodeBytes(in.data() + 7, 2, left, sink, log));
    EXPECT_TRUE(st.isDone());
    EXPECT_EQ(st.trailerAdler32(), 0x00620062u);
    EXPECT_EQ(sink.out, zvtest::bytesOf("a"));
}

TEST(InflateState, RejectsZlibHeaders) {
    struct Case {
        const char* hex;
        const char* logged;
    };
    const Case cases[] = {
        {"789d030000000001", "0x789d"},  // not a multiple of 31
        {"78bb030000000001", "0x78bb"},  // FDICT set
        {"799c030000000001", "0x799c"},  // method 9
        {"889c030000000001", "0x889c"},  // CINFO 8
    };
    for (const auto& c : cases) {
        zvtest::RecordingLog log;
        const Bytes in = fromHex(c.hex);
        const Decoded d = inflateChunks(in.data(), in.size(), 0, false, false, log);
        EXPECT_FALSE(d.ok) << c.hex;
        EXPECT_NE(log.text().find(std::string("data: zlib_header = ") + c.logged),
                  std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("data: decodeErrNum = 1"), std::string::npos);
    }
}

TEST(InflateState, StoredBlocks) {
    // LEN 0 is accepted; a stored block split at every byte decodes the same.
    Decoded d = decodeHex("0100 00ff ff", true);
    EXPECT_TRUE(d.ok && d.done && d.out.empty());
    d = decodeHex("0005 00fa ff68 656c 6c6f 0100 00ff ff", true, 1);
    EXPECT_TRUE(d.ok && d.done);
    EXPECT_EQ(d.out, zvtest::bytesOf("hello"));
}

// Bytes after the final block come back as leftover, also those already
// pulled into the bit buffer.
TEST(InflateState, LeftoverAfterRawStream) {
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{3}}) {
        const Decoded d = decodeHex("4b0400 0102030405060708", true, chunk);
        ASSERT_TRUE(d.ok && d.done);
        EXPECT_EQ(d.out, zvtest::bytesOf("a"));
        // Whole: all 8 bytes; in chunks: the bytes of the stopping chunk and
        // any earlier ones still unread in the bit buffer.
        if (chunk == 0) {
            EXPECT_EQ(d.leftover, 8);
        } else {
            EXPECT_LE(d.leftover, 8);
        }
    }
}

TEST(InflateState, LengthSymbol285WithBothWindows) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    w.fixedLit('a');
    w.fixedLit(285);
    BitWriter w64 = w;
    w64.bits(0xFFFF, 16);  // Deflate64: 16 extra bits, base 3
    w64.fixedDist(0);
    w64.fixedLit(256);
    w.fixedDist(0);  // deflate: 258, no extra bits
    w.fixedLit(256);
    LogNull log;
    const Bytes in64 = w64.take();
    const Bytes in = w.take();
    for (size_t chunk : {size_t{0}, size_t{1}}) {
        Decoded d = inflateChunks(in64.data(), in64.size(), chunk, true, true, log);
        ASSERT_TRUE(d.ok && d.done);
        EXPECT_EQ(d.out, Bytes(1 + 65538, 'a'));
        d = inflateChunks(in.data(), in.size(), chunk, true, false, log);
        ASSERT_TRUE(d.ok && d.done);
        EXPECT_EQ(d.out, Bytes(1 + 258, 'a'));
    }
}

TEST(InflateState, LiteralLengthSymbols286And287ProduceNothing) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    w.fixedLit('a');
    w.fixedLit(286);
    w.fixedLit(287);
    w.fixedLit('b');
    w.fixedLit(256);
    const Bytes in = w.take();
    LogNull log;
    const Decoded d = inflateChunks(in.data(), in.size(), 0, true, false, log);
    ASSERT_TRUE(d.ok && d.done);
    EXPECT_EQ(d.out, zvtest::bytesOf("ab"));
}

namespace {

// A dynamic block header whose code-length code has three codes of length 2
// (symbols 1, 2 and 18: codes 00, 01, 10; 11 is unused), describing a
// literal/length code with 256 as "0" and 'A' as "10" ("11" unused) and one
// distance code. Both the code-length code and the literal/length code are
// incomplete, so the header is refused.
void incompleteDynamicHeader(BitWriter& w, bool last) {
    w.bits(last ? 1 : 0, 1);
    w.bits(2, 2);
    w.bits(0, 5);   // HLIT: 257
    w.bits(0, 5);   // HDIST: 1
    w.bits(14, 4);  // HCLEN: 18
    // Order 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1.
    const uint32_t lens[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
    for (uint32_t l : lens) {
        w.bits(l, 3);
    }
    w.code(2, 2);  // 18: 11 + 54 zeros
    w.bits(54, 7);
    w.code(1, 2);  // 'A': length 2
    w.code(2, 2);  // 18: 138 zeros
    w.bits(127, 7);
    w.code(2, 2);  // 18: 52 zeros
    w.bits(41, 7);
    w.code(0, 2);  // 256: length 1
    w.code(0, 2);  // distance 0: length 1
}

// Literal/length lengths of 257 symbols with the given non-zero ones.
std::vector<uint8_t> litLengths(std::initializer_list<std::pair<uint32_t, uint8_t>> set,
                                size_t count = 257) {
    std::vector<uint8_t> lens(count, 0);
    for (const auto& p : set) {
        lens.at(p.first) = p.second;
    }
    return lens;
}

}  // namespace

// Codes that zlib's decoder accepts besides complete ones: a single
// distance code of one bit, no distance code at all (a block of literals),
// and a literal/length code holding only the end of block.
TEST(InflateState, DynamicBlocksWithOneOrNoDistanceCode) {
    struct Case {
        const char* what;
        std::vector<uint8_t> lit;
        std::vector<uint8_t> dist;
        bool match;  // "AB", then length 3 at distance 1
    } cases[] = {
        {"one distance code of one bit",
         litLengths({{256, 2}, {'A', 2}, {'B', 2}, {257, 2}}, 258),
         {1},
         true},
        {"no distance code", litLengths({{256, 1}, {'A', 2}, {'B', 2}}), {0}, false},
        {"no distance code among 30", litLengths({{256, 1}, {'A', 2}, {'B', 2}}),
         std::vector<uint8_t>(30, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint32_t> codes = zvtest::canonicalCodes(c.lit);
        BitWriter w;
        zvtest::dynamicHeaderFor(w, true, c.lit, c.dist);
        w.code(codes['A'], c.lit['A']);
        w.code(codes['B'], c.lit['B']);
        std::string want = "AB";
        if (c.match) {
            w.code(codes[257], c.lit[257]);
            w.code(0, 1);  // distance symbol 0: distance 1
            want += "BBB";
        }
        w.code(codes[256], c.lit[256]);
        const Bytes in = w.take();
        LogNull log;
        for (size_t chunk : {size_t{0}, size_t{1}}) {
            const Decoded d = inflateChunks(in.data(), in.size(), chunk, true, false, log);
            ASSERT_TRUE(d.ok && d.done);
            EXPECT_EQ(d.out, zvtest::bytesOf(want));
        }
    }
    // Only an end of block: "0" ends it, "1" is no code at all.
    const std::vector<uint8_t> eobOnly = litLengths({{256, 1}});
    for (uint32_t bit : {0u, 1u}) {
        BitWriter w;
        zvtest::dynamicHeaderFor(w, true, eobOnly, {1});
        w.code(bit, 1);
        const Bytes in = w.take();
        EXPECT_EQ(decodeErrNum(in, true, 0, false), bit == 0 ? "" : "3");
    }
}

TEST(InflateState, RepeatCode16FirstFails) {
    // The lengths start with "repeat the previous length": there is none.
    // (The two streams are bit flips of valid ones that zlib rejects with
    // "invalid bit length repeat".)
    std::vector<zvtest::LenSym> seq = {{16, 3}, {18, 127}, {18, 112}, {1, 0}, {1, 0}};
    BitWriter w;
    zvtest::dynamicHeaderFrom(w, true, 257, 1, seq);
    for (const Bytes& in : {w.take(), fromHex("05c081080000000020b6fda50620"),
                            fromHex("05c0050900000000a078e6ff5342")}) {
        for (size_t chunk : {size_t{0}, size_t{1}}) {
            zvtest::RecordingLog log;
            const Decoded d = inflateChunks(in.data(), in.size(), chunk, true, false, log);
            EXPECT_FALSE(d.ok);
            EXPECT_FALSE(d.done);
            EXPECT_NE(log.text().find("data: decodeErrNum = 12"), std::string::npos) << log.text();
        }
    }
}

TEST(InflateState, EachDecodeErrorNumber) {
    struct Case {
        const char* what;
        Bytes in;
        bool raw;
        bool d64;
        const char* err;
    };
    std::vector<Case> cases;
    cases.push_back({"zlib header", fromHex("789d0300"), false, false, "1"});
    {
        // A code-length code of three 2-bit codes: incomplete.
        BitWriter w;
        incompleteDynamicHeader(w, true);
        w.code(0, 1);
        cases.push_back({"incomplete code-length code", w.take(), true, false, "13"});
    }
    {
        // The only literal/length code is the end of block ("0"): "1" is no code.
        BitWriter w;
        zvtest::dynamicHeaderFor(w, true, litLengths({{256, 1}}), {1});
        w.code(1, 1);
        w.bits(0, 16);
        cases.push_back({"literal/length code", w.take(), true, false, "3"});
    }
    auto header = [](std::vector<uint8_t> lit, std::vector<uint8_t> dist,
                     std::vector<uint8_t> clLens = {}) {
        BitWriter w;
        if (clLens.empty()) {
            zvtest::dynamicHeaderFor(w, true, lit, dist);
        } else {
            std::vector<uint8_t> all = lit;
            all.insert(all.end(), dist.begin(), dist.end());
            zvtest::dynamicHeaderFrom(w, true, static_cast<uint32_t>(lit.size()),
                                      static_cast<uint32_t>(dist.size()),
                                      zvtest::lengthSymbols(all), clLens);
        }
        w.bits(0, 16);
        return w.take();
    };
    {
        BitWriter w;
        zvtest::dynamicHeaderFrom(w, true, 257, 1, {{16, 0}});
        cases.push_back({"repeat of no previous length", w.take(), true, false, "12"});
    }
    {
        // 250 zeros, then a repeat of 11 zeros with only 8 lengths left.
        BitWriter w;
        zvtest::dynamicHeaderFrom(w, true, 257, 1, {{18, 127}, {18, 101}, {18, 0}});
        cases.push_back({"repeat past the last length", w.take(), true, false, "12"});
    }
    {
        // 257 + 1 lengths given exactly, then a 17 repeat of 3 that would
        // spill over: the lengths end after the repeat's first zero.
        BitWriter w;
        zvtest::dynamicHeaderFrom(w, true, 257, 2, {{18, 127}, {18, 107}, {1, 0}, {1, 0}, {17, 0}});
        cases.push_back({"repeat 17 past the last length", w.take(), true, false, "12"});
    }
    {
        std::vector<uint8_t> cl(19, 0);
        cl[0] = cl[1] = cl[18] = 1;  // three codes of one bit
        cases.push_back({"over-subscribed code-length code",
                         header(litLengths({{256, 1}, {'a', 1}}), {1}, cl), true, false, "13"});
    }
    {
        // A single one-bit code is an incomplete code-length code (unlike a
        // single distance code).
        std::vector<uint8_t> cl(19, 0);
        cl[0] = 1;
        BitWriter w;
        zvtest::dynamicHeaderFrom(w, true, 257, 1, {}, cl);
        w.bits(0, 16);
        cases.push_back({"single code-length code", w.take(), true, false, "13"});
    }
    cases.push_back(
        {"no end-of-block code", header(litLengths({{'a', 1}, {'b', 1}}), {1}), true, false, "14"});
    cases.push_back({"over-subscribed literal/length code",
                     header(litLengths({{256, 1}, {'a', 1}, {'b', 1}}), {1}), true, false, "15"});
    cases.push_back({"incomplete literal/length code",
                     header(litLengths({{256, 1}, {'a', 2}}), {1}), true, false, "15"});
    cases.push_back({"over-subscribed distance code",
                     header(litLengths({{256, 1}, {'a', 1}}), {1, 1, 1}), true, false, "16"});
    cases.push_back({"incomplete distance code", header(litLengths({{256, 1}, {'a', 1}}), {1, 2}),
                     true, false, "16"});
    cases.push_back({"two-bit single distance code", header(litLengths({{256, 1}, {'a', 1}}), {2}),
                     true, false, "16"});
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        w.fixedLit('a');
        w.fixedLit(257);
        w.fixedDist(30);  // no such distance outside Deflate64
        w.fixedLit(256);
        cases.push_back({"distance symbol 30", w.take(), true, false, "5"});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        w.fixedLit('a');
        w.fixedLit(257);
        w.fixedDist(31);
        w.fixedLit(256);
        cases.push_back({"distance symbol 31", w.take(), true, false, "5"});
    }
    cases.push_back({"stored NLEN", fromHex("010500fbff68656c6c6f"), true, false, "7"});
    cases.push_back({"block type 3", fromHex("07000000"), true, false, "9"});
    cases.push_back({"block type 3, not final", fromHex("06000000"), true, false, "9"});
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        w.fixedLit('a');
        w.fixedLit(257);
        w.fixedDist(1);  // distance 2 after one byte
        w.fixedLit(256);
        cases.push_back({"distance before the start", w.take(), true, false, "10"});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        w.fixedLit(257);
        w.fixedDist(0);  // distance 1 with no output at all
        w.fixedLit(256);
        cases.push_back({"distance with no output", w.take(), true, false, "10"});
    }
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(1, 2);
        w.fixedLit('a');
        w.fixedLit(257);
        w.fixedDist(31);  // Deflate64: 49153 or more back, after one byte
        w.bits(0, 14);
        w.fixedLit(256);
        cases.push_back({"Deflate64 distance before the start", w.take(), true, true, "10"});
    }
    for (const auto& c : cases) {
        for (size_t chunk : {size_t{0}, size_t{1}}) {
            EXPECT_EQ(decodeErrNum(c.in, c.raw, chunk, c.d64), c.err)
                << c.what << " chunk " << chunk;
        }
        // Followed by more input, so that the header's code lengths are
        // read a word at a time: the same error.
        Bytes padded = c.in;
        padded.insert(padded.end(), 24, 0);
        for (size_t chunk : {size_t{0}, size_t{7}}) {
            EXPECT_EQ(decodeErrNum(padded, c.raw, chunk, c.d64), c.err)
                << c.what << " padded, chunk " << chunk;
        }
    }
}

// A sink that refuses to take more than it has: a literal, a match or a
// stored byte that fills the output buffer (the window and kOutputRoom) for
// the first time fails with 4, 6 or 8; a failed flush at the end of the call
// is "Failed to flush to output.".
TEST(InflateState, SinkFailures) {
    const size_t fill = InflateState::kDefaultWindow + InflateState::kOutputRoom;
    BitWriter lit;
    lit.bits(1, 1);
    lit.bits(1, 2);
    for (size_t i = 0; i < fill + 1000; ++i) {
        lit.fixedLit('a' + (i % 7));
    }
    lit.fixedLit(256);
    BitWriter match;
    match.bits(1, 1);
    match.bits(1, 2);
    match.fixedLit('a');
    for (size_t i = 0; i < fill / 258 + 10; ++i) {
        match.fixedLit(285);
        match.fixedDist(0);
    }
    match.fixedLit(256);
    // Stored blocks of 60000 bytes, the last one final.
    Bytes stored;
    for (size_t done = 0; done < fill + 1000; done += 60000) {
        const Bytes head = fromHex(done + 60000 >= fill + 1000 ? "0160ea9f15" : "0060ea9f15");
        stored.insert(stored.end(), head.begin(), head.end());
        stored.resize(stored.size() + 60000, 's');
    }
    struct Case {
        Bytes in;
        const char* err;
    };
    const Case cases[] = {{lit.take(), "4"}, {match.take(), "6"}, {stored, "8"}};
    for (const auto& c : cases) {
        for (size_t chunk : {size_t{0}, size_t{1}}) {
            InflateState st({.zlibWrapper = false});
            zvtest::VecSink sink;
            sink.hasLimit = true;
            sink.limit = fill - 1;  // the write that fills the buffer first fails
            zvtest::RecordingLog log;
            bool ok = true;
            int32_t left = 0;
            for (size_t pos = 0; ok && pos < c.in.size();) {
                const size_t k = chunk == 0 ? c.in.size() : 1;
                ok = st.decodeBytes(c.in.data() + pos, static_cast<uint32_t>(k), left, sink, log);
                pos += k;
            }
            EXPECT_FALSE(ok);
            EXPECT_NE(log.text().find(std::string("data: decodeErrNum = ") + c.err),
                      std::string::npos)
                << c.err << " chunk " << chunk << "\n"
                << log.text();
        }
    }
    InflateState st({.zlibWrapper = false});
    zvtest::VecSink sink;
    sink.hasLimit = true;
    zvtest::RecordingLog log;
    const Bytes in = fromHex("4b0400");
    int32_t left = 0;
    EXPECT_FALSE(st.decodeBytes(in.data(), 3, left, sink, log));
    EXPECT_EQ(log.text(), "error: Failed to flush to output.");
}

TEST(InflateState, DecodesDeflate64From7z) {
    if (!zvtest::haveCommand("7z")) {
        GTEST_SKIP() << "7z (p7zip-full) is not installed";
    }
    zvtest::TempDir dir;
    // Repeats between 32 and 64 KiB apart (distance symbols 30 and 31) and
    // long runs. 7-Zip's Deflate64 encoder caps matches at 257 bytes, so its
    // output holds no length symbol 285; LengthSymbol285WithBothWindows
    // covers that symbol.
    Bytes data(300000, 0);
    const Bytes noise = zvtest::randomBytes(60000, 64);
    std::copy(noise.begin(), noise.end(), data.begin() + 100000);
    std::copy(noise.begin(), noise.begin() + 20000, data.begin() + 150000);
    std::copy(noise.begin() + 30000, noise.end(), data.begin() + 210000);
    const Bytes text = zvtest::randomBytes(1000, 7);
    for (size_t i = 260000; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>('a' + text[i % 1000] % 4);
    }
    const std::string path =
        dir.write("data.bin", std::string(data.begin(), data.end()));
    bool ok = false;
    zvtest::runCommand("cd " + dir.path() + " && 7z a -tzip -mm=Deflate64 -mx=9 out.zip data.bin",
                       &ok);
    ASSERT_TRUE(ok);
    uint16_t method = 0;
    const Bytes member =
        zvtest::zipFirstMember(zvtest::readFileBytes(dir.file("out.zip")), &method);
    ASSERT_EQ(method, 9);
    ASSERT_FALSE(member.empty());
    LogNull log;
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{4096}}) {
        const Decoded d = inflateChunks(member.data(), member.size(), chunk, true, true, log);
        ASSERT_TRUE(d.ok && d.done) << chunk;
        EXPECT_TRUE(d.out == data) << chunk;
    }
    // Read as plain deflate it fails: it holds the Deflate64-only distances.
    const Decoded plain = inflateChunks(member.data(), member.size(), 0, true, false, log);
    EXPECT_FALSE(plain.ok && plain.out == data);
}

// Truncations and bit flips of valid streams: no crash, no hang, nothing read
// out of bounds; a cut stream is never reported done with the full data.
TEST(InflateState, MutationsNeverCrash) {
    const auto& c = zvtest::pyCorpus();
    ASSERT_TRUE(c.ok);
    std::vector<const zvtest::PyStream*> picked;
    for (const auto& s : c.streams) {
        if (c.items[s.item].size() <= 32768 && c.items[s.item].size() >= 258 && s.format != 2 &&
            (s.level == 1 || s.level == 9) && s.strategy == (s.level == 1 ? 4 : 0)) {
            picked.push_back(&s);
        }
    }
    ASSERT_FALSE(picked.empty());
    LogNull log;
    const Bytes flips = zvtest::randomBytes(4096, 99);
    size_t f = 0;
    for (const auto* s : picked) {
        const Bytes& in = s->data;
        const size_t n = in.size();
        for (size_t cut = 0; cut < n; cut += 1 + n / 30) {
            const Decoded d = inflateChunks(in.data(), cut, cut % 7 == 0 ? 1 : 0, s->format == 0,
                                            false, log);
            EXPECT_FALSE(d.done && d.out == c.items[s->item] && s->format == 1);
        }
        for (int k = 0; k < 60; ++k) {
            Bytes m = in;
            const size_t at = (flips[f % 4096] | (flips[(f + 1) % 4096] << 8)) % n;
            m[at] = static_cast<uint8_t>(m[at] ^ (1u << (flips[(f + 2) % 4096] & 7)));
            f += 3;
            (void)inflateChunks(m.data(), m.size(), k % 10 == 0 ? 1 : 0, s->format == 0,
                                k % 5 == 0, log);
        }
    }
}
