// The fast loop against the careful decoder: the same streams (python's zlib
// output, damaged forms of it, and hand-made streams that put each fault the
// fast loop hands over deep inside a long block) decoded with the fast loop on
// and off, whole and in pieces, give the same bytes, the same end and the
// same error number.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/log/LogNull.h"
#include "encoding/compress/InflateState.h"
#include "encoding/compress/InflateTestUtil.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using namespace zavora;
using zvtest::BitWriter;
using zvtest::Bytes;
using zvtest::Decoded;
using zvtest::deflateData;
using zvtest::inflateChunks;

namespace {

struct Outcome {
    Decoded d;
    std::string errNum;  // the decodeErrNum logged, "" when none
};

Outcome decode(const Bytes& in, bool raw, bool d64, size_t chunk, bool fast) {
    zvtest::RecordingLog log;
    Outcome o;
    o.d = inflateChunks(in.data(), in.size(), chunk, raw, d64, log, fast);
    o.errNum = zvtest::decodeErrNumIn(log.text());
    return o;
}

// The careful decoder's outcome and the fast loop's must be the same, for the
// whole stream and in pieces of 61 and 4099 bytes. (What a failing call had
// decoded is not delivered, so the output depends on the pieces.)
void expectSameOutcomes(const Bytes& in, bool raw, bool d64, const std::string& what) {
    for (size_t chunk : zvtest::distinctChunks(in.size(), {0, 61, 4099})) {
        const Outcome ref = decode(in, raw, d64, chunk, false);
        const Outcome o = decode(in, raw, d64, chunk, true);
        SCOPED_TRACE(what + " chunk " + std::to_string(chunk));
        EXPECT_EQ(o.d.ok, ref.d.ok);
        EXPECT_EQ(o.d.done, ref.d.done);
        EXPECT_EQ(o.errNum, ref.errNum);
        EXPECT_TRUE(o.d.out == ref.d.out) << o.d.out.size() << " vs " << ref.d.out.size();
        EXPECT_EQ(o.d.leftover, ref.d.leftover);
    }
}


}  // namespace

TEST(InflateFastLoop, AgreesWithCarefulDecoderOnPythonCorpus) {
    const auto& c = zvtest::pyCorpus();
    ASSERT_TRUE(c.ok);
    LogNull log;
    size_t checked = 0;
    for (const auto& s : c.streams) {
        bool raw = false;
        const Bytes in = deflateData(s, raw);
        SCOPED_TRACE("item " + std::to_string(s.item) + " format " + std::to_string(s.format) +
                     " level " + std::to_string(s.level) + " strategy " +
                     std::to_string(s.strategy));
        const Bytes& want = c.items[s.item];
        const Decoded careful = inflateChunks(in.data(), in.size(), 0, raw, false, log, false);
        ASSERT_TRUE(careful.ok && careful.done);
        ASSERT_TRUE(careful.out == want);
        for (size_t chunk : zvtest::distinctChunks(in.size(), {0, 61, 4099})) {
            if (chunk == 61 && want.size() > 70000) {
                continue;
            }
            const Decoded fast = inflateChunks(in.data(), in.size(), chunk, raw, false, log);
            ASSERT_TRUE(fast.ok && fast.done) << chunk;
            ASSERT_TRUE(fast.out == want) << chunk;
            if (chunk == 0) {
                ASSERT_EQ(fast.leftover, careful.leftover);
            }
        }
        ++checked;
    }
    EXPECT_GT(checked, 1000u);
}

// Bit flips, byte overwrites and truncations of corpus streams, read as
// deflate and as Deflate64: whatever the damage leads to (wrong output, an
// error, a stream that stops early), both decoders reach it alike.
TEST(InflateFastLoop, AgreesWithCarefulDecoderOnDamagedStreams) {
    const auto& c = zvtest::pyCorpus();
    ASSERT_TRUE(c.ok);
    const Bytes noise = zvtest::randomBytes(1 << 16, 1952);
    size_t r = 0;
    auto next = [&]() {
        const uint32_t v = noise[r % noise.size()] | (noise[(r + 1) % noise.size()] << 8) |
                           (noise[(r + 2) % noise.size()] << 16);
        r += 3;
        return v;
    };
    size_t cases = 0;
    for (const auto& s : c.streams) {
        const size_t size = c.items[s.item].size();
        if (size < 258 || size > 70000 || (s.level != 1 && s.level != 6 && s.level != 9)) {
            continue;
        }
        bool raw = false;
        const Bytes in = deflateData(s, raw);
        for (int k = 0; k < 6; ++k) {
            Bytes m = in;
            const size_t at = next() % m.size();
            if (k < 4) {
                m[at] = static_cast<uint8_t>(m[at] ^ (1u << (next() & 7)));
            } else if (k == 4) {
                m[at] = static_cast<uint8_t>(next());
            } else {
                m.resize(at);
            }
            expectSameOutcomes(m, raw, (k & 1) != 0, "item " + std::to_string(s.item) +
                                                        " mutation " + std::to_string(k));
            ++cases;
        }
    }
    EXPECT_GT(cases, 300u);
}

namespace {

// A fixed block of `n` literals (a pattern of 20 letters), then `fault`, then
// more literals and the end of the block.
Bytes longFixedBlock(size_t n, const std::function<void(BitWriter&)>& fault) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    for (size_t i = 0; i < n; ++i) {
        w.fixedLit('a' + i % 20);
    }
    fault(w);
    for (size_t i = 0; i < 100; ++i) {
        w.fixedLit('a');
    }
    w.fixedLit(256);
    return w.take();
}

}  // namespace

// Each symbol the fast loop hands over, deep in a long block where it runs:
// the outcome and the error number are those of the careful decoder.
TEST(InflateFastLoop, HandsOverEachUnusualSymbol) {
    struct Case {
        const char* what;
        Bytes in;
        bool d64;
        const char* err;  // "" for success
        size_t outLen;    // on success
    };
    std::vector<Case> cases;
    cases.push_back({"distance symbol 30", longFixedBlock(500, [](BitWriter& w) {
                         w.fixedLit(257);
                         w.fixedDist(30);
                     }),
                     false, "5", 500});
    cases.push_back({"distance symbol 31", longFixedBlock(500, [](BitWriter& w) {
                         w.fixedLit(257);
                         w.fixedDist(31);
                     }),
                     false, "5", 500});
    cases.push_back({"distance before the start", longFixedBlock(500, [](BitWriter& w) {
                         w.fixedLit(258);
                         w.fixedDist(18);  // 513 back
                         w.bits(0, 8);
                     }),
                     false, "10", 500});
    cases.push_back({"distance to the first byte", longFixedBlock(500, [](BitWriter& w) {
                         w.fixedLit(258);
                         w.fixedDist(17);  // 385 + 115 = 500 back
                         w.bits(115, 7);
                     }),
                     false, "", 500 + 4 + 100});
    // A whole window behind the output, where the fast loop no longer tests
    // distances against the start: the farthest distance one byte before
    // that point and at it, and well past it, each at the start of a second
    // block, where the fast loop starts again.
    const auto farthest = [](size_t n) {
        BitWriter w;
        w.bits(0, 1);
        w.bits(1, 2);
        for (size_t i = 0; i < n; ++i) {
            w.fixedLit('a' + i % 20);
        }
        w.fixedLit(256);
        w.bits(1, 1);
        w.bits(1, 2);
        w.fixedLit(258);
        w.fixedDist(29);  // 24577 + 8191 = 32768 back
        w.bits(8191, 13);
        for (size_t i = 0; i < 100; ++i) {
            w.fixedLit('a');
        }
        w.fixedLit(256);
        return w.take();
    };
    cases.push_back(
        {"farthest distance a byte before the start", farthest(32767), false, "10", 32767});
    cases.push_back(
        {"farthest distance to the first byte", farthest(32768), false, "", 32768 + 4 + 100});
    cases.push_back(
        {"farthest distance past a window", farthest(50000), false, "", 50000 + 4 + 100});
    cases.push_back({"Deflate64 distance before the start", longFixedBlock(600, [](BitWriter& w) {
                         w.fixedLit(285);
                         w.bits(1000, 16);
                         w.fixedDist(30);  // 32769 back
                         w.bits(0, 14);
                     }),
                     true, "10", 600});
    cases.push_back({"Deflate64 long matches past the buffer end",
                     longFixedBlock(600, [](BitWriter& w) {
                         for (int i = 0; i < 6; ++i) {
                             w.fixedLit(285);
                             w.bits(40000, 16);
                             w.fixedDist(4);  // 5 back
                             w.bits(0, 1);
                         }
                     }),
                     true, "", 600 + 6 * 40003 + 100});
    cases.push_back({"symbols 286 and 287", longFixedBlock(500, [](BitWriter& w) {
                         w.fixedLit(286);
                         w.fixedLit(287);
                         w.fixedLit(286);
                     }),
                     false, "", 600});
    cases.push_back({"end of block and a stored block", [] {
                         BitWriter w;
                         w.bits(0, 1);
                         w.bits(1, 2);
                         for (size_t i = 0; i < 400; ++i) {
                             w.fixedLit('a' + i % 20);
                         }
                         w.fixedLit(256);
                         w.bits(1, 1);
                         w.bits(0, 2);
                         w.alignByte();
                         w.bits(3, 16);
                         w.bits(0xFFFC, 16);
                         w.byte('x');
                         w.byte('y');
                         w.byte('z');
                         return w.take();
                     }(),
                     false, "", 403});
    {
        // A dynamic block whose only distance code is "0": "1" is no code.
        // Its literal/length code has 'a' as the only literal.
        std::vector<uint8_t> lit(258, 0);
        lit['a'] = 1;
        lit[256] = 2;
        lit[257] = 2;
        const std::vector<uint32_t> codes = zvtest::canonicalCodes(lit);
        BitWriter w;
        zvtest::dynamicHeaderFor(w, true, lit, {1});
        for (int i = 0; i < 800; ++i) {
            w.code(codes['a'], 1);
        }
        w.code(codes[257], 2);
        w.code(1, 1);
        w.code(codes[256], 2);
        w.bits(0, 32);
        w.bits(0, 32);
        cases.push_back({"distance without a code", w.take(), false, "5", 800});
    }
    {
        // A long block of literals, then a block whose only literal/length
        // code is the end of block "0": "1" is no code.
        BitWriter w;
        w.bits(0, 1);
        w.bits(1, 2);
        for (size_t i = 0; i < 800; ++i) {
            w.fixedLit('a' + i % 20);
        }
        w.fixedLit(256);
        std::vector<uint8_t> lit(257, 0);
        lit[256] = 1;
        zvtest::dynamicHeaderFor(w, true, lit, {1});
        w.code(1, 1);
        w.bits(0, 32);
        w.bits(0, 32);
        cases.push_back({"literal/length without a code", w.take(), false, "3", 800});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool fast : {false, true}) {
            for (size_t chunk : {size_t{0}, size_t{1}, size_t{37}}) {
                const Outcome o = decode(c.in, true, c.d64, chunk, fast);
                SCOPED_TRACE(std::string(fast ? "fast" : "careful") + " chunk " +
                             std::to_string(chunk));
                EXPECT_EQ(o.errNum, c.err);
                EXPECT_EQ(o.d.ok, c.err[0] == '\0');
                if (o.d.ok) {
                    EXPECT_EQ(o.d.out.size(), c.outLen);
                }
            }
        }
        expectSameOutcomes(c.in, true, c.d64, c.what);
    }
}

// Matches at every short distance and length, across the point where the
// output buffer is handed to the sink and the window moves to its front:
// the same bytes as a copy made one byte at a time.
TEST(InflateFastLoop, MatchesOfShortDistancesAcrossTheBufferEnd) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    Bytes want;
    for (int i = 0; i < 40; ++i) {
        w.fixedLit('A' + i % 26);
        want.push_back(static_cast<uint8_t>('A' + i % 26));
    }
    // Length symbols 257..284 without extra bits where they have none, and
    // distance symbols 0..9 (distances 1 to 24) with their extra bits zero.
    const uint32_t distBase[10] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25};
    const uint32_t distExtra[10] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3};
    const uint32_t lenBase[28] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23,
                                  27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
    const uint32_t lenExtra[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                   2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
    size_t k = 0;
    while (want.size() < InflateState::kDefaultWindow + InflateState::kOutputRoom + 20000) {
        const uint32_t ds = k % 10;
        const uint32_t ls = (k / 10) % 28;
        ++k;
        w.fixedLit(257 + ls);
        w.bits(0, lenExtra[ls]);
        w.fixedDist(ds);
        w.bits(0, distExtra[ds]);
        for (uint32_t i = 0; i < lenBase[ls]; ++i) {
            want.push_back(want[want.size() - distBase[ds]]);
        }
        w.fixedLit('a' + k % 26);
        want.push_back(static_cast<uint8_t>('a' + k % 26));
    }
    w.fixedLit(256);
    const Bytes in = w.take();
    LogNull log;
    for (bool fast : {false, true}) {
        for (size_t chunk : {size_t{0}, size_t{7}, size_t{1000}}) {
            const Decoded d = inflateChunks(in.data(), in.size(), chunk, true, false, log, fast);
            ASSERT_TRUE(d.ok && d.done) << fast << " " << chunk;
            EXPECT_TRUE(d.out == want) << fast << " " << chunk;
        }
    }
}
