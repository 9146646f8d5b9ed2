// Decoding into the room a sink offers in its own memory: the same bytes and
// the same errors as through a sink without room, whatever the sink does with
// its memory between calls, when it moves it, refuses room or reports less
// history than the window.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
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
using zvtest::RoomSink;

namespace {

std::string errNumOf(const zvtest::RecordingLog& log) { return zvtest::decodeErrNumIn(log.text()); }

// Output with distances up to the whole window, long enough to fill the
// decoder's own buffer several times: a fixed block of literals and matches
// whose distances cycle through every distance symbol of the format (with
// Deflate64, also lengths of symbol 285 up to 65538).
Bytes farMatchesStream(bool d64, Bytes& want) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    want.clear();
    for (int i = 0; i < 70000; ++i) {
        const uint32_t b = (static_cast<uint32_t>(i) * 2654435761u) >> 25;  // 0..127
        w.fixedLit(b);
        want.push_back(static_cast<uint8_t>(b));
    }
    const uint32_t distSyms = d64 ? 32 : 30;
    for (uint32_t k = 0; want.size() < 1300000; ++k) {
        const uint32_t ds = k % distSyms;
        const uint32_t extraBits = ds < 4 ? 0 : ds / 2 - 1;
        const uint32_t base =
            ds < 4 ? ds + 1 : (1u << (ds / 2)) + 1 + (ds & 1) * (1u << (ds / 2 - 1));
        const uint32_t extra = extraBits == 0 ? 0 : (k * 7919u) & ((1u << extraBits) - 1);
        const uint32_t dist = base + extra;
        uint32_t len = 258;
        if (d64 && k % 3 == 0) {
            len = 3 + (k * 40503u) % 65536;
            w.fixedLit(285);
            w.bits(len - 3, 16);
        } else {
            w.fixedLit(284);
            w.bits(30, 5);  // 227 + 30 = 257
            len = 257;
        }
        w.fixedDist(ds);
        w.bits(extra, extraBits);
        for (uint32_t i = 0; i < len; ++i) {
            want.push_back(want[want.size() - dist]);
        }
        w.fixedLit(k & 0x7F);
        want.push_back(static_cast<uint8_t>(k & 0x7F));
    }
    w.fixedLit(256);
    return w.take();
}

}  // namespace

// Every python stream, whole and in pieces, into a sink with room whose
// memory is overwritten after each call: the items come back, and the room
// was used for the larger ones.
TEST(InflateSinkRoom, PythonCorpusComesBackThroughTheRoom) {
    const auto& c = zvtest::pyCorpus();
    ASSERT_TRUE(c.ok);
    LogNull log;
    size_t usedRoom = 0;
    for (const auto& s : c.streams) {
        bool raw = false;
        const Bytes in = deflateData(s, raw);
        const Bytes& want = c.items[s.item];
        // The largest item at two levels of the default strategy only.
        if (want.size() > 300000 && (s.strategy != 0 || (s.level != 1 && s.level != 6))) {
            continue;
        }
        SCOPED_TRACE("item " + std::to_string(s.item) + " format " + std::to_string(s.format) +
                     " level " + std::to_string(s.level) + " strategy " +
                     std::to_string(s.strategy));
        // (A stream of 4099 bytes or less is whole in pieces of 4099: it
        // still goes through the careful decoder.)
        for (size_t chunk : zvtest::distinctChunks(in.size(), {4099, 0, 65536})) {
            for (bool fast : {true, false}) {
                // Small pieces and the careful decoder on the smaller items.
                if ((!fast && chunk != 4099) || (chunk == 4099 && want.size() > 300000)) {
                    continue;
                }
                RoomSink sink;
                sink.moveAlways = false;
                const Decoded d =
                    inflateChunks(in.data(), in.size(), chunk, raw, false, log, fast, &sink);
                ASSERT_TRUE(d.ok && d.done) << chunk << " " << fast;
                ASSERT_TRUE(d.out == want) << chunk << " " << fast;
                if (chunk == 0 && want.size() > 200000) {
                    EXPECT_GT(sink.committed, want.size() / 2);
                    ++usedRoom;
                }
            }
        }
    }
    EXPECT_GE(usedRoom, 4u);
}

// Matches reaching as far back as the format allows, across the moves of the
// room, across calls and across a switch back to the decoder's own buffer
// when the sink stops offering room or reports too little history.
TEST(InflateSinkRoom, FarMatchesAcrossMovesRefusalsAndCalls) {
    struct Case {
        const char* what;
        int offersLeft;
        size_t historyCap;
    };
    const Case cases[] = {
        {"room every time", -1, SIZE_MAX},
        {"room refused after the first offer", 1, SIZE_MAX},
        {"room refused after the second offer", 2, SIZE_MAX},
        {"history shorter than the window", -1, 1000},
    };
    LogNull log;
    for (bool d64 : {false, true}) {
        Bytes want;
        const Bytes in = farMatchesStream(d64, want);
        for (const Case& c : cases) {
            for (size_t chunk : {size_t{0}, size_t{100003}}) {
                SCOPED_TRACE(std::string(c.what) + (d64 ? " Deflate64" : "") + " chunk " +
                             std::to_string(chunk));
                RoomSink sink;
                sink.offersLeft = c.offersLeft;
                sink.historyCap = c.historyCap;
                const Decoded d =
                    inflateChunks(in.data(), in.size(), chunk, true, d64, log, true, &sink);
                ASSERT_TRUE(d.ok && d.done);
                EXPECT_TRUE(d.out == want) << d.out.size() << " vs " << want.size();
                if (c.historyCap == SIZE_MAX && c.offersLeft != 1) {
                    EXPECT_GT(sink.committed, 0u);
                }
            }
        }
    }
}

// Damaged streams: the same end and error number through the room as through
// a sink without room (what a failing call had decoded may be delivered up
// to a different point, so the bytes are compared on success only).
TEST(InflateSinkRoom, DamagedStreamsFailAlike) {
    const auto& c = zvtest::pyCorpus();
    ASSERT_TRUE(c.ok);
    const Bytes noise = zvtest::randomBytes(1 << 14, 77);
    size_t r = 0;
    size_t cases = 0;
    for (const auto& s : c.streams) {
        if (c.items[s.item].size() < 30000 || c.items[s.item].size() > 300000 || s.level != 6) {
            continue;
        }
        bool raw = false;
        const Bytes in = deflateData(s, raw);
        for (int k = 0; k < 8; ++k) {
            Bytes m = in;
            const size_t at = (noise[r % noise.size()] | (noise[(r + 1) % noise.size()] << 8) |
                               (noise[(r + 2) % noise.size()] << 16)) %
                              m.size();
            r += 3;
            m[at] = static_cast<uint8_t>(m[at] ^ (1u << (k & 7)));
            for (size_t chunk : zvtest::distinctChunks(m.size(), {0, 4099})) {
                SCOPED_TRACE("item " + std::to_string(s.item) + " at " + std::to_string(at) +
                             " chunk " + std::to_string(chunk));
                zvtest::RecordingLog plainLog;
                const Decoded ref = inflateChunks(m.data(), m.size(), chunk, raw, false, plainLog);
                zvtest::RecordingLog roomLog;
                RoomSink sink;
                const Decoded d =
                    inflateChunks(m.data(), m.size(), chunk, raw, false, roomLog, true, &sink);
                EXPECT_EQ(d.ok, ref.ok);
                EXPECT_EQ(d.done, ref.done);
                EXPECT_EQ(errNumOf(roomLog), errNumOf(plainLog));
                if (ref.ok) {
                    EXPECT_TRUE(d.out == ref.out);
                }
                ++cases;
            }
        }
    }
    EXPECT_GT(cases, 50u);
}

// A sink that takes the room but then refuses the bytes: the decode fails as
// when a write fails.
TEST(InflateSinkRoom, RefusedCommitFailsTheDecode) {
    Bytes want;
    const Bytes in = farMatchesStream(false, want);
    zvtest::RecordingLog log;
    RoomSink sink;
    sink.hasLimit = true;
    sink.limit = 500000;
    const Decoded d = inflateChunks(in.data(), in.size(), 0, true, false, log, true, &sink);
    EXPECT_FALSE(d.ok);
    EXPECT_FALSE(d.done);
    EXPECT_LE(d.out.size(), 500000u);
    EXPECT_TRUE(Bytes(want.begin(), want.begin() + static_cast<long>(d.out.size())) == d.out);
    EXPECT_NE(errNumOf(log), "");
}

// Through the library's byte-buffer sink: what was in the buffer before is
// kept and not taken for history, and the decoded bytes follow it.
TEST(InflateSinkRoom, ByteBufferSinkAppendsAfterEarlierContents) {
    Bytes want;
    const Bytes in = farMatchesStream(false, want);
    DataBuffer db;
    const Bytes before = zvtest::randomBytes(40000, 3);
    ASSERT_TRUE(db.append(before.data(), static_cast<uint32_t>(before.size())));
    OutputDataBuffer out(&db);
    InflateState st({.zlibWrapper = false});
    LogNull log;
    for (size_t pos = 0; pos < in.size(); pos += 32768) {
        const size_t k = in.size() - pos < 32768 ? in.size() - pos : 32768;
        int32_t left = 0;
        ASSERT_TRUE(
            st.inflateBlock(in.data() + pos, static_cast<uint32_t>(k), left, &out, nullptr, log));
    }
    ASSERT_TRUE(st.isDone());
    ASSERT_EQ(db.getSize(), before.size() + want.size());
    EXPECT_TRUE(Bytes(db.getData(), db.getData() + before.size()) == before);
    EXPECT_TRUE(Bytes(db.getData() + before.size(), db.getData() + db.getSize()) == want);
    EXPECT_EQ(out.m_totalWritten, want.size());
}
