// Receiving until a byte pattern arrives, over a scripted receiving source.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/buffer/DataBufferView.h"
#include "core/io/ReadUntilMatchSrc.h"
#include "core/io/zvIoParams.h"
#include "core/log/LogNull.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::RecordingLog;

// The tests pass the lengths 4 and 2 alongside these, so the terminating zero is not part of
// either pattern.
const char kCrlf2[] = "\r\n\r\n";
const char kLf2[] = "\n\n";

std::string contents(const DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

std::string viewContents(DataBufferView& v) {
    return std::string(reinterpret_cast<const char*>(v.getViewData()), v.getViewSize());
}

// Delivers scripted pieces, each cut to the receive maximum, then reports the
// end of the stream (or fails) when the script runs out.
class ScriptedSource : public ReadUntilMatchSrc {
public:
    // Whatever the reader leaves over after a match, or puts back after a failure, ends up in this
    // view, where the tests inspect it.
    DataBufferView* getBufferedData() override { return noBuffer ? nullptr : &buffered; }
    // There are three outcomes: true with eos false means bytes were appended, true with eos true
    // means the stream ended with nothing added, and false means the receive failed.
    bool receiveMore(DataBuffer& out, uint32_t max, uint32_t waitMs, bool& eos, _zvIoParams&,
                     LogBase&) override {
        eos = false;
        // Recorded ahead of every return, so the calls that end the stream or fail are counted
        // too. An empty waits list therefore means that receiveMore was not called.
        waits.push_back(waitMs);
        maxima.push_back(max);
        if (pieces.empty()) {
            if (failAtEnd) {
                return false;
            }
            eos = true;
            return true;
        }
        std::string& p = pieces.front();
        // A piece longer than max is handed out over several calls. With max 65536, a piece of
        // 70000 bytes gives 65536 and then 4464.
        const size_t n = p.size() < max ? p.size() : max;
        if (!out.append(p.data(), static_cast<uint32_t>(n))) {
            return false;
        }
        // The unread rest stays at the front of the queue, and a used-up piece is removed, so
        // pieces holds just what has not been received yet. Several tests rely on that to see
        // where reading stopped.
        p.erase(0, n);
        if (p.empty()) {
            pieces.pop_front();
        }
        return true;
    }
    bool isStillConnected(LogBase&) override { return connected; }

    DataBufferView buffered;
    std::deque<std::string> pieces;
    std::vector<uint32_t> waits;
    std::vector<uint32_t> maxima;
    bool connected = true;
    bool noBuffer = false;
    bool failAtEnd = false;
};

// Searches for the CRLF pair first and the LF pair second, with receives of at most 65536 bytes.
// The mode decides the result when the stream ends without a match; the default of 2 makes that a
// failure.
bool receiveHeader(ScriptedSource& src, DataBuffer& out, bool& eos, LogBase& log, int32_t mode = 2,
                   uint32_t timeout = 30000) {
    _zvIoParams io(nullptr);
    return src.rumReceiveUntilMatchDb(kCrlf2, 4, kLf2, 2, out, 65536, timeout, mode, eos, io, log);
}

TEST(ReadUntilMatch, BufferedHeaderIsReturnedWithoutReceiving) {
    ScriptedSource src;
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
    ASSERT_TRUE(src.buffered.append((header + "BODY").data(), header.size() + 4));
    src.pieces.push_back("never read");
    DataBuffer out;
    // Starts as true so that the check below shows the call clears it, even when nothing is
    // received.
    bool eos = true;
    LogNull log;
    ASSERT_TRUE(receiveHeader(src, out, eos, log));
    EXPECT_FALSE(eos);
    EXPECT_EQ(contents(out), header);
    EXPECT_EQ(viewContents(src.buffered), "BODY");
    EXPECT_TRUE(src.waits.empty());
}

// Every way of cutting the reply in two or three receives, the pattern itself
// included, finds the same header and leaves the same body.
TEST(ReadUntilMatch, HeaderSplitAcrossReceivesIsFound) {
    const std::string header = "HTTP/1.1 204 No Content\r\nA: b\r\n\r\n";
    const std::string reply = header + "rest";
    // i is the number of bytes already buffered and j the end of the second part. The header is 33
    // bytes long, so i = 30 buffers one byte of the final pattern; with j = 33 the other three
    // arrive in one receive and "rest" is left in the script.
    for (size_t i = 0; i <= reply.size(); ++i) {
        for (size_t j = i; j <= reply.size(); j += 3) {
            ScriptedSource src;
            // The first part is already buffered; the others arrive.
            ASSERT_TRUE(src.buffered.append(reply.data(), static_cast<uint32_t>(i)));
            // Empty parts are left out, since the source would deliver them as a receive of zero
            // bytes without an end of stream.
            if (j > i) {
                src.pieces.push_back(reply.substr(i, j - i));
            }
            if (j < reply.size()) {
                src.pieces.push_back(reply.substr(j));
            }
            DataBuffer out;
            bool eos = false;
            RecordingLog log;
            ASSERT_TRUE(receiveHeader(src, out, eos, log)) << i << " " << j << log.text();
            EXPECT_EQ(contents(out), header) << i << " " << j;
            // What followed the pattern is buffered, or still to be received.
            std::string after = viewContents(src.buffered);
            for (const std::string& p : src.pieces) {
                after += p;
            }
            EXPECT_EQ(after, "rest") << i << " " << j;
        }
    }
}

// The pattern split 2 + 2 over two receives, each receive one byte at a time.
TEST(ReadUntilMatch, ByteByByteReceives) {
    ScriptedSource src;
    const std::string reply = "GET / HTTP/1.1\r\nHost: x\r\n\r\nnext";
    for (char c : reply) {
        src.pieces.push_back(std::string(1, c));
    }
    DataBuffer out;
    bool eos = false;
    LogNull log;
    ASSERT_TRUE(receiveHeader(src, out, eos, log));
    EXPECT_EQ(contents(out), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The four pieces left are the letters of "next": reading stops at the byte that completes the
    // pattern and asks for nothing beyond it.
    EXPECT_EQ(src.pieces.size(), 4u);
}

// Each reply arrives in one receive, so both patterns are looked for in the same bytes. In the
// first case the LF pair comes earlier, yet the CRLF pair wins and the result runs through it. In
// the second case the CRLF pair is incomplete, so the LF pair decides.
TEST(ReadUntilMatch, FirstPatternIsPreferredWithinTheSearchedRange) {
    struct Case {
        const char* reply;
        const char* expect;
    };
    const Case cases[] = {{"a\n\nb\r\n\r\nc", "a\n\nb\r\n\r\n"},
                          {"a\n\nb\r\nc", "a\n\n"},
                          {"x\r\n\r\ny\n\nz", "x\r\n\r\n"}};
    for (const Case& c : cases) {
        ScriptedSource src;
        src.pieces.push_back(c.reply);
        DataBuffer out;
        bool eos = false;
        LogNull log;
        ASSERT_TRUE(receiveHeader(src, out, eos, log)) << c.reply;
        EXPECT_EQ(contents(out), c.expect);
    }
}

// Filler without CR or LF, so the only match is the one placed.
std::string filler(size_t n, uint64_t seed) {
    zvtest::Bytes b = zvtest::randomBytes(n, seed);
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i) {
        // The remainder maps a byte to A..Z, so 27 becomes 'B'. Varied letters let a comparison
        // notice lost or swapped blocks, which a constant fill would hide.
        s[i] = static_cast<char>('A' + b[i] % 26);
    }
    return s;
}

TEST(ReadUntilMatch, LongReplyComesBackWholeAndInOrder) {
    // The body is 3,158,145 bytes, well past the 1,048,600 at which gathered bytes are set aside,
    // so the result has to be joined from parts in the right order.
    const std::string body = filler(3 * 1048600 + 12345, 5);
    ScriptedSource src;
    src.pieces.push_back(body + "\r\n\r\nTAIL");
    DataBuffer out;
    bool eos = false;
    LogNull log;
    ASSERT_TRUE(receiveHeader(src, out, eos, log));
    // Size, beginning and end together cover the whole result: the body fills all but the last
    // four bytes, and those are the pattern. The size is asserted first because the other two
    // checks alone would miss extra bytes in between.
    ASSERT_EQ(out.getSize(), body.size() + 4);
    EXPECT_TRUE(out.beginsWith(body.data(), static_cast<uint32_t>(body.size())));
    EXPECT_TRUE(out.endsWithStr("\r\n\r\n"));
    EXPECT_EQ(viewContents(src.buffered), "TAIL");
    // The receive size grows with the result up to 65536 and never shrinks.
    for (size_t k = 1; k < src.maxima.size(); ++k) {
        EXPECT_GE(src.maxima[k], src.maxima[k - 1]);
        EXPECT_LE(src.maxima[k], 65536u);
    }
}

// Receives of 65536 bytes first pass 1,048,600 bytes after 17 of them, at
// 1,114,112: a pattern lying across that cut is found all the same.
TEST(ReadUntilMatch, PatternAcrossTheSetAsideCutIsFound) {
    const size_t cut = 17 * 65536;
    // The pattern starts at cut + delta. From -6 to -4 it ends at or before the cut, -3 to -1
    // split it 3+1, 2+2 and 1+3, and 0 and 1 place it after the cut. The last value splits it 2+2
    // over the following receive boundary.
    for (long delta : {-6L, -5L, -4L, -3L, -2L, -1L, 0L, 1L, 65536L - 2}) {
        // A negative delta is converted to size_t, and the unsigned sum wraps back to the intended
        // position below cut.
        const size_t at = cut + delta;
        const std::string before = filler(at, 9);
        ScriptedSource src;
        src.pieces.push_back(before + "\r\n\r\n" + filler(70000, 10));
        DataBuffer out;
        bool eos = false;
        LogNull log;
        ASSERT_TRUE(receiveHeader(src, out, eos, log)) << delta;
        ASSERT_EQ(out.getSize(), at + 4) << delta;
        EXPECT_TRUE(out.beginsWith(before.data(), static_cast<uint32_t>(at))) << delta;
        EXPECT_TRUE(out.endsWithStr("\r\n\r\n")) << delta;
    }
}

// When the stream ends without a match, mode 2 fails while 0 and 1 succeed. In all three modes eos
// is set and the bytes gathered so far are in the output.
TEST(ReadUntilMatch, EndOfDataBeforeThePattern) {
    for (int32_t mode : {2, 0, 1}) {
        ScriptedSource src;
        ASSERT_TRUE(src.buffered.append("HTTP/1.1", 8));
        src.pieces.push_back(" 200 OK\r\n");
        DataBuffer out;
        bool eos = false;
        LogNull log;
        EXPECT_EQ(receiveHeader(src, out, eos, log, mode), mode != 2) << mode;
        EXPECT_TRUE(eos);
        EXPECT_EQ(contents(out), "HTTP/1.1 200 OK\r\n");
    }
    // The same with more than 1,048,600 bytes gathered: nothing set aside is lost.
    const std::string big = filler(2500000, 3);
    ScriptedSource src;
    src.pieces.push_back(big);
    DataBuffer out;
    bool eos = false;
    LogNull log;
    EXPECT_TRUE(receiveHeader(src, out, eos, log, 0));
    EXPECT_TRUE(eos);
    EXPECT_EQ(contents(out), big);
}

TEST(ReadUntilMatch, FailuresPutTheGatheredBytesBack) {
    {
        ScriptedSource src;
        // getBufferedData now returns null, so the call has nowhere to keep surplus bytes and
        // fails at once with its own error.
        src.noBuffer = true;
        DataBuffer out;
        bool eos = false;
        RecordingLog log;
        EXPECT_FALSE(receiveHeader(src, out, eos, log));
        EXPECT_EQ(log.text(), "error: No buffer for reading until match.");
    }
    {
        ScriptedSource src;
        ASSERT_TRUE(src.buffered.append("partial", 7));
        // The seven buffered bytes hold no match, so more data is needed. The connection is
        // checked before any receive, which is why waits stays empty.
        src.connected = false;
        DataBuffer out;
        bool eos = false;
        RecordingLog log;
        log.m_verboseLogging = true;
        EXPECT_FALSE(receiveHeader(src, out, eos, log));
        EXPECT_EQ(log.text(), "info: No longer connected.");
        EXPECT_EQ(viewContents(src.buffered), "partial");
        EXPECT_TRUE(src.waits.empty());
    }
    {
        // A failed receive after more than 1,048,600 bytes: everything
        // gathered goes back, in order.
        const std::string big = filler(1200000, 4);
        ScriptedSource src;
        ASSERT_TRUE(src.buffered.append("head", 4));
        src.pieces.push_back(big);
        // Once the big piece is used up, the source reports a failure and not an end of stream, so
        // the put-back path runs.
        src.failAtEnd = true;
        DataBuffer out;
        bool eos = false;
        RecordingLog log;
        EXPECT_FALSE(receiveHeader(src, out, eos, log));
        EXPECT_EQ(log.text(), "error: Failed to receive more bytes.");
        EXPECT_EQ(viewContents(src.buffered), "head" + big);
        // The output also keeps a copy of the gathered bytes although the call failed, so a caller
        // must go by the return value and not by whether the output is empty.
        EXPECT_EQ(contents(out), "head" + big);
    }
}

TEST(ReadUntilMatch, TimeoutValuesPassedToTheReceive) {
    struct Case {
        uint32_t given;
        uint32_t passed;
    };
    // A timeout of 0 does not mean "do not wait": it becomes 21,600,000 ms, which is six hours.
    // The one special value in the second row is what reaches the source as 0, and ordinary values
    // pass unchanged.
    const Case cases[] = {{0, 21600000}, {0xABCD0123u, 0}, {1, 1}, {30000, 30000}};
    for (const Case& c : cases) {
        ScriptedSource src;
        src.pieces.push_back("a\r\n\r\n");
        DataBuffer out;
        bool eos = false;
        LogNull log;
        ASSERT_TRUE(receiveHeader(src, out, eos, log, 2, c.given));
        ASSERT_EQ(src.waits.size(), 1u);
        EXPECT_EQ(src.waits[0], c.passed) << c.given;
    }
}

}  // namespace
}  // namespace zavora

namespace zavora {
namespace {

TEST(ReadUntilMatch, MaxSizeStopsALongResultWithoutAMatch) {
    struct Case {
        const char* what;
        std::string buffered;
        std::vector<std::string> pieces;
        bool ok;
        std::string expect;  // when ok
    };
    const std::string a300(300, 'a');
    // With a bound of 1000, the second case gathers 300, 600, 900 and then 1200 bytes, passes the
    // bound without a match and gives up before the fifth piece. The third case starts with 1200
    // buffered bytes, so it fails without receiving its piece. The first matches at 306 bytes.
    const Case cases[] = {
        {"match within the bound", "", {a300, "xy\r\n\r\nrest"}, true, a300 + "xy\r\n\r\n"},
        {"no match past the bound", "", {a300, a300, a300, a300, "\r\n\r\n"}, false, ""},
        {"buffered bytes past the bound", a300 + a300 + a300 + a300, {"\r\n\r\n"}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSource src;
        ASSERT_TRUE(
            src.buffered.append(c.buffered.data(), static_cast<uint32_t>(c.buffered.size())));
        for (const std::string& p : c.pieces) {
            src.pieces.push_back(p);
        }
        DataBuffer out;
        bool eos = false;
        LogNull log;
        _zvIoParams io(nullptr);
        // The final argument of 1000 is the size bound, which the other tests leave at its
        // default.
        const bool ok = src.rumReceiveUntilMatchDb(kCrlf2, 4, kLf2, 2, out, 65536, 30000, 2, eos,
                                                   io, log, 1000);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(contents(out), c.expect);
            EXPECT_EQ(viewContents(src.buffered), "rest");
        } else {
            // The bound is checked after bytes are added, so the output may run past 1000 by part
            // of a piece, but by no more than the four 300-byte blocks allow.
            EXPECT_GT(out.getSize(), 1000u);
            EXPECT_LE(out.getSize(), 1200u);
            // The final piece with the terminator was never received.
            EXPECT_FALSE(src.pieces.empty());
        }
        // The bound also caps each single request, although 65536 was passed as the receive size.
        for (uint32_t m : src.maxima) {
            EXPECT_LE(m, 1000u);
        }
    }
}

}  // namespace
}  // namespace zavora
