/*
 * Checks the behaviour that loggers share through their base class, using LogNull, which keeps no
 * log text, and RecordingLog, whose lines can be compared exactly. The typed writers turn a value
 * into text and hand it to logData, unless the null-logging flag is set. That flag can be set
 * directly or through a push and pop stack that restores earlier values. The elapsed-time cases
 * replace the process-wide tick source and must put it back afterwards. The JSON record is
 * separate from the text lines: it is made by the first fact stored and lasts until it is
 * released.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "core/text/StringBuffer.h"
#include "doc/json/ClsJsonObject.h"
#include "support/RecordingLog.h"

namespace {

using zavora::LogBase;
using zavora::LogContextExitor;
using zavora::LogNull;
using zavora::StringBuffer;
using zvtest::RecordingLog;

TEST(LogBase, PlainLogAnswersSuccessAndLeavesRenderingsUntouched) {
    LogNull log;
    // The answer is true even though the directory does not exist, so true from a plain log is no
    // proof that a file was written.
    EXPECT_TRUE(log.saveXmlToFile("/nonexistent/dir/x.xml"));
    EXPECT_TRUE(log.logError("e"));
    EXPECT_TRUE(log.logInfo("i"));
    EXPECT_TRUE(log.logXml("<x/>"));
    EXPECT_TRUE(log.clearLog());
    EXPECT_TRUE(log.enterContext("ctx", true));
    EXPECT_TRUE(log.leaveContext());
    EXPECT_TRUE(log.logData("n", "v"));
    EXPECT_TRUE(log.logToFile("t"));
    EXPECT_TRUE(log.logDataToFile("n", "v"));
    EXPECT_TRUE(log.logIntToFile("n", 5));

    // The buffer starts with text so that a rendering call that cleared it or appended to it would
    // show.
    StringBuffer out("keep");
    log.getLogText(out);
    log.getLogXml(out);
    log.getLogHtml(out);
    EXPECT_STREQ(out.getString(), "keep");
}

TEST(LogBase, FlagsStartCleared) {
    LogNull log;
    EXPECT_FALSE(log.m_nullLogging);
    EXPECT_FALSE(log.m_verboseLogging);
    EXPECT_FALSE(log.m_abortRequested);
    EXPECT_FALSE(log.m_verboseTlsHandshake || log.m_verboseTls13Kex || log.m_verboseSshTransport ||
                 log.m_verboseMimeFields || log.m_verboseMimeData || log.m_verboseRateMeasure ||
                 log.m_verboseAsn1 || log.m_verboseCodePage);
    // Reading the record does not create one; it stays null until a fact is stored.
    EXPECT_EQ(log.getJsonRecord(), nullptr);
    EXPECT_EQ(log.m_uncommonOptions.getSize(), 0u);
    EXPECT_EQ(log.getNullLoggingDepth(), 0);
}

// Each typed writer and the exact value text it hands to logData.
TEST(LogBase, TypedValueWriters) {
    RecordingLog log;
    const uint8_t bytes[] = {0x0a, 0xff};
    const uint8_t allBytes[] = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff};
    StringBuffer seven("abcdefg");
    StringBuffer five("abcde");
    StringBuffer four("abcd");
    zavora::DataBuffer db;
    ASSERT_TRUE(db.append(allBytes, sizeof allBytes));
    zavora::DataBuffer emptyDb;

    EXPECT_TRUE(log.logDataSb("sb", seven));
    // With a limit of 5, both the seven-character and the five-character text become "abcde...",
    // and only the four-character one is logged whole. A text exactly as long as the limit is
    // therefore marked as cut although no character was lost.
    EXPECT_TRUE(log.logDataSbMax("max7", seven, 5));
    EXPECT_TRUE(log.logDataSbMax("max5", five, 5));
    EXPECT_TRUE(log.logDataSbMax("max4", four, 5));
    EXPECT_TRUE(log.logDataBracketed("br", "x y"));
    EXPECT_TRUE(log.logDataBool("t", true));
    EXPECT_TRUE(log.logDataBool("f", false));
    // The smallest 32-bit and 64-bit values have no positive counterpart of the same width, so a
    // conversion that simply negated them would overflow.
    EXPECT_TRUE(log.logDataLong("lmin", INT32_MIN));
    EXPECT_TRUE(log.logDataLong("lneg", -1));
    EXPECT_TRUE(log.logDataUint32("u", 0xFFFFFFFFu));
    EXPECT_TRUE(log.logDataInt64("i64", INT64_MIN));
    EXPECT_TRUE(log.logDataInt64("i64max", INT64_MAX));
    // Numbers are written in lower case with a 0x prefix and no leading zeros, while the byte
    // dumps below use two upper-case digits per byte and no prefix.
    EXPECT_TRUE(log.logDataHex32("h255", 255));
    EXPECT_TRUE(log.logDataHex32("h0", 0));
    EXPECT_TRUE(log.logDataHex32("hmax", 0xDEADBEEFu));
    EXPECT_TRUE(log.logDataHex("hex", bytes, 2));
    // A length of zero is logged as "(empty)" even though the pointer is valid; the empty
    // DataBuffer below gives the same text.
    EXPECT_TRUE(log.logDataHex("hex0", bytes, 0));
    EXPECT_TRUE(log.logDataHexDb("db", db));
    EXPECT_TRUE(log.logDataHexDb("db0", emptyDb));

    std::vector<std::string> expected = {
        "data: sb = abcdefg",
        "data: max7 = abcde...",
        "data: max5 = abcde...",
        "data: max4 = abcd",
        "data: br = [x y]",
        "data: t = True",
        "data: f = False",
        "data: lmin = -2147483648",
        "data: lneg = -1",
        "data: u = 4294967295",
        "data: i64 = -9223372036854775808",
        "data: i64max = 9223372036854775807",
        "data: h255 = 0xff",
        "data: h0 = 0x0",
        "data: hmax = 0xdeadbeef",
        "data: hex = 0AFF",
        "data: hex0 = (empty)",
        "data: db = 00017F80ABCDEFFF",
        "data: db0 = (empty)",
    };
    // Comparing the whole list also checks that each call produced exactly one line, in call
    // order.
    EXPECT_EQ(log.lines, expected);
}

TEST(LogBase, LongHexDumpIsComplete) {
    RecordingLog log;
    // 1000 bytes need 2000 hex digits, enough to reveal a dump that is cut off or that loses bytes
    // where it joins pieces.
    std::vector<uint8_t> data(1000);
    std::string want;
    for (size_t i = 0; i < data.size(); ++i) {
        // The cast keeps the low eight bits, so i = 37 gives 259 - 256 = 3. Since 7 is odd, the
        // first 256 entries cover all byte values.
        data[i] = static_cast<uint8_t>(i * 7);
        // Two digits and the terminating zero.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02X", data[i]);
        want += pair;
    }
    log.logDataHex("big", data.data(), static_cast<uint32_t>(data.size()));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "data: big = " + want);
}

TEST(LogBase, NullLoggingSuppressesEveryValueWriter) {
    RecordingLog log;
    // The flag is set directly, without a push, so the writers must obey the flag itself and not
    // the stack depth.
    log.m_nullLogging = true;
    StringBuffer sb("abc");
    zavora::DataBuffer db;
    const uint8_t b = 1;
    EXPECT_TRUE(log.logDataSb("a", sb));
    EXPECT_TRUE(log.logDataSbMax("a", sb, 1));
    EXPECT_TRUE(log.logDataBracketed("a", "x"));
    EXPECT_TRUE(log.logDataBool("a", true));
    EXPECT_TRUE(log.logDataLong("a", 1));
    EXPECT_TRUE(log.logDataUint32("a", 1));
    EXPECT_TRUE(log.logDataInt64("a", 1));
    EXPECT_TRUE(log.logDataHex32("a", 1));
    EXPECT_TRUE(log.logDataHex("a", &b, 1));
    EXPECT_TRUE(log.logDataHexDb("a", db));
    EXPECT_TRUE(log.logElapsedMs("a", 0));
    log.logLastWindowsError();
    EXPECT_TRUE(log.lines.empty()) << log.text();
}

TEST(LogBase, NullLoggingStackHolds64Levels) {
    LogNull log;
    // Alternate the pushed values so every level restores something different.
    for (int i = 0; i < 65; ++i) {
        // Even i pushes true and odd i false. Pushes 0 to 63 fill the stack, and the one for i =
        // 64 finds it full and leaves the flag alone.
        log.pushNullLogging(i % 2 == 0);
    }
    EXPECT_EQ(log.getNullLoggingDepth(), 64);
    // The 65th push (true) changed nothing: the 64th pushed false.
    EXPECT_FALSE(log.m_nullLogging);
    // Each pop restores the value that was current before the matching push. The first one, at i =
    // 63, undoes the push of false and brings back the true pushed for i = 62.
    for (int i = 63; i >= 1; --i) {
        log.popNullLogging();
        EXPECT_EQ(log.m_nullLogging, (i - 1) % 2 == 0) << "after pop to depth " << i;
    }
    log.popNullLogging();  // back to the flag before the first push
    EXPECT_FALSE(log.m_nullLogging);
    log.popNullLogging();  // empty: nothing
    EXPECT_FALSE(log.m_nullLogging);
    EXPECT_EQ(log.getNullLoggingDepth(), 0);

    // Starting from true, 65 pushes and 65 pops bring true back.
    log.m_nullLogging = true;
    // The first push saves true and the 65th is ignored. On the way back the 64th pop restores
    // true and the 65th finds an empty stack, so equal numbers of pushes and pops balance even
    // past the limit.
    for (int i = 0; i < 65; ++i) {
        log.pushNullLogging(false);
    }
    EXPECT_FALSE(log.m_nullLogging);
    for (int i = 0; i < 65; ++i) {
        log.popNullLogging();
    }
    EXPECT_TRUE(log.m_nullLogging);
}

// The tick source is a plain function pointer that can carry no state, so the current tick lives
// in a global that each case sets before it logs.
uint32_t g_tick = 0;
uint32_t testTick() { return g_tick; }

class ElapsedMs : public ::testing::Test {
protected:
    void SetUp() override { zavora::os::setTickSourceForTest(&testTick); }
    // A null source brings back the real clock. TearDown also runs after a fatal assertion, so a
    // failed case cannot leave later tests with a frozen tick.
    void TearDown() override { zavora::os::setTickSourceForTest(nullptr); }
};

TEST_F(ElapsedMs, WrapAndLimitCases) {
    struct Case {
        uint32_t start;
        uint32_t now;
        const char* expected;  // null: nothing logged
    };
    // Only differences below 900000000 are logged. The limit applies to the difference and not to
    // the current tick: 900000004 - 5 = 899999999 is still logged. When now is below start nothing
    // is logged, even where the true distance is short, as with 0xFFFFFFF0 to 0x10, which is 32
    // ticks.
    const Case cases[] = {
        {1000, 1000, "data: t = Elapsed time: 0 millisec"},
        {1000, 1250, "data: t = Elapsed time: 250 millisec"},
        {0, 899999999, "data: t = Elapsed time: 899999999 millisec"},
        {0, 900000000, nullptr},  // at the limit
        {5, 900000004, "data: t = Elapsed time: 899999999 millisec"},
        {2000, 1999, nullptr},         // start later than now: wrapped
        {0xFFFFFFF0u, 0x10, nullptr},  // across the wrap: not measured
        {0, 0xFFFFFFFFu, nullptr},
    };
    for (const Case& c : cases) {
        RecordingLog log;
        g_tick = c.now;
        // The answer is true even when the time is left out, so it does not tell whether a line
        // was logged.
        EXPECT_TRUE(log.logElapsedMs("t", c.start));
        if (c.expected == nullptr) {
            EXPECT_TRUE(log.lines.empty()) << c.start << " " << c.now << ": " << log.text();
        } else {
            ASSERT_EQ(log.lines.size(), 1u) << c.start << " " << c.now;
            EXPECT_EQ(log.lines[0], c.expected);
        }
    }
}

TEST(LogBase, MemoryAllocFailureAndCleanupMisuse) {
    RecordingLog log;
    log.logMemoryAllocFailure(12, 4096);
    // Neither 0 nor 2 adds a line, so the text below holds only the allocation failure; the value
    // 1 further down does log.
    log.logCleanupMemoryMisuse(0);
    log.logCleanupMemoryMisuse(2);
    EXPECT_EQ(log.text(),
              "error: Memory allocation failed.\n"
              "data: failurePoint = 12\n"
              "data: numBytes = 4096");
    // Drops the lines recorded so far, so the expected list below can start with the first misuse
    // message.
    log.reset();
    log.logCleanupMemoryMisuse(1);
    std::vector<std::string> expected = {
        "error: IMPORTANT: An application should only call ZvSettings::cleanupMemory after "
        "all Zavora objects are destructed and just before exiting.",
        "error: The cleanupMemory function is provided to help in diagnosing application "
        "memory leaks.  It is not necessary to call before exiting.",
        "error: The above error is caused by trying to use a Zavora object after calling "
        "cleanupMemory.",
    };
    EXPECT_EQ(log.lines, expected);
}

TEST(LogBase, WindowsErrorValues) {
    RecordingLog log;
    // Zero means no error and leaves no line at all.
    log.logWindowsError(0);
    EXPECT_TRUE(log.lines.empty());
    log.logWindowsError(5);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "data: WindowsError = Access is denied.");

    log.reset();
    // The last error is taken from errno here. It is set directly before the call because other
    // library calls in between could change it.
    errno = 2;  // ENOENT: "The system cannot find the file specified."
    log.logLastWindowsError();
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[0], "data: WindowsError = The system cannot find the file specified.");
    // The code follows the message as a separate value in hex, whereas logWindowsError logs the
    // message alone.
    EXPECT_EQ(log.lines[1], "data: WindowsErrorCode = 0x2");
}

TEST(LogContextExitor, EntersAndLeavesOnEveryPath) {
    RecordingLog log;
    {
        // The destructor does the leaving, so each object must be a named local in the block it
        // describes; an unnamed temporary would leave again at once.
        LogContextExitor outer(log, "outer");
        {
            LogContextExitor inner(&log, "inner");
            log.logInfo("work");
        }
        // With false as the last argument it neither enters nor leaves. The two must go together,
        // since an unmatched leave would close "outer" early.
        LogContextExitor skipped(log, "detail", false);
        // The cast picks the pointer constructor, and a null log makes the object do nothing on
        // both ends.
        LogContextExitor none(static_cast<LogBase*>(nullptr), "nothing");
        EXPECT_TRUE(outer.isValid());
    }
    EXPECT_EQ(log.text(),
              "enter: outer\n"
              "enter: inner\n"
              "info: work\n"
              "leave\n"
              "leave");
}

// The JSON record of named facts: the log calls the JSON object directly, so
// the record works in this program, which makes no JSON object of its own and
// would not otherwise link the JSON code.
std::string recordText(LogBase& log) {
    // The log keeps ownership of the record, so the pointer is only borrowed here and is not
    // deleted.
    zavora::ClsJsonObject* rec = log.getJsonRecord();
    if (rec == nullptr) {
        return "(none)";
    }
    StringBuffer out;
    // Rendering gets a log of its own, so the log under test is only read.
    LogNull quiet;
    EXPECT_TRUE(rec->emitSb(out, quiet));
    return out.getString();
}

TEST(LogBaseJson, PathIsExtendedThenCutBack) {
    LogNull log;
    // The caller's buffer serves as a prefix: "version" is added for one call, giving tls.version,
    // and is then removed, so the same buffer can be used for the next member.
    StringBuffer path("tls");
    log.updateJsonPath(path, "version", "TLS 1.3");
    zavora::ClsJsonObject* first = log.getJsonRecord();
    ASSERT_NE(first, nullptr);  // made on first use
    // Stored as a JSON number, hence 443 without quotes in the text below.
    log.updateJsonInt(path, "port", 443);
    // The dot in the path creates the nested object "ssh" next to "tls".
    log.updateJsonValue("ssh.kex", "curve25519-sha256");
    EXPECT_STREQ(path.getString(), "tls");
    EXPECT_EQ(log.getJsonRecord(), first);  // made once
    EXPECT_EQ(recordText(log),
              "{\"tls\":{\"version\":\"TLS 1.3\",\"port\":443},"
              "\"ssh\":{\"kex\":\"curve25519-sha256\"}}");
}

// Releasing gives up the record; the next fact starts a new, empty one. The
// destructor gives up the second (a leak shows under ASan).
TEST(LogBaseJson, ReleasedRecordIsMadeAgain) {
    LogNull log;
    EXPECT_EQ(recordText(log), "(none)");
    log.updateJsonValue("a", "b");
    log.releaseJson();
    EXPECT_EQ(log.getJsonRecord(), nullptr);
    log.releaseJson();  // nothing to release
    log.updateJsonValue("c", "d");
    EXPECT_EQ(recordText(log), "{\"c\":\"d\"}");
}

}  // namespace
