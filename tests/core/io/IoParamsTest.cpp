// Stream call parameters and the socket call's result flags.
#include <gtest/gtest.h>

#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/io/TestEvents.h"
#include "core/io/zvIoParams.h"
#include "core/log/LogNull.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::FakeClock;
using zvtest::RecordingEvent;

// Checks how a stream call learns of timeouts, aborts and closed connections through _zvIoParams,
// first with the plain object and then with SocketParams. The plain object reports none of the
// results set on it and answers abort questions from the log or the optional progress monitor.
// SocketParams is driven through the same base interface but keeps its results in fields, which
// the error queries combine and logSocketResults prints. Each test builds its own objects, so no
// flag carries over from one test to the next.
TEST(IoParams, PlainWithoutMonitorAnswersFalse) {
    LogNull log;
    _zvIoParams io(nullptr);
    io.setConnectionClosed();
    io.setTimedOut();
    EXPECT_FALSE(io.isSshChannelEof());
    EXPECT_FALSE(io.hasAnyError());
    EXPECT_FALSE(io.isAborted(log));
    EXPECT_FALSE(io.isTimedOut());
    EXPECT_FALSE(io.pollAbort(log));
    EXPECT_FALSE(io.inBackgroundTask());
    EXPECT_FALSE(io.m_isSocketParams);
}

TEST(IoParams, LogAbortRequestIsConsumedByIsAbortedOnly) {
    LogNull log;
    _zvIoParams io(nullptr);
    log.m_abortRequested = true;
    // The order of the calls matters here: polling reports the request and leaves it set, while
    // isAborted reports it and clears it. A second isAborted therefore answers false, so a caller
    // has to act on the first true.
    EXPECT_TRUE(io.pollAbort(log));
    EXPECT_TRUE(log.m_abortRequested);
    EXPECT_TRUE(io.isAborted(log));
    EXPECT_FALSE(log.m_abortRequested);
    EXPECT_FALSE(io.isAborted(log));
}

TEST(IoParams, WithMonitorAsksTheMonitor) {
    FakeClock clock(70000);
    RecordingEvent ev;
    ev.abortOnQuery = true;
    LogNull log;
    ProgressMonitorPtr holder(&ev, 1000, 100, 0);
    _zvIoParams io(holder.getPm());
    // With a monitor, isAborted reads only what an earlier poll has stored. The event would abort
    // if asked, yet the answer stays false until pollAbort has put the question to it.
    EXPECT_FALSE(io.isAborted(log));  // the latch, no event fired
    EXPECT_EQ(ev.abortQueries, 0);
    EXPECT_TRUE(io.pollAbort(log));  // first poll fires the heartbeat
    EXPECT_EQ(ev.abortQueries, 1);
    EXPECT_TRUE(io.isAborted(log));
}

TEST(SocketParams, StartsWithDocumentedDefaults) {
    SocketParams sp(nullptr);
    EXPECT_TRUE(sp.m_isSocketParams);
    EXPECT_EQ(sp.m_drainMode, 1u);
    EXPECT_EQ(sp.m_sendSize, 262144u);
    EXPECT_TRUE(sp.m_logTimeouts);
    EXPECT_EQ(sp.m_tlsSessionInfo, nullptr);
    EXPECT_EQ(sp.m_incomingDataHandler, nullptr);
    EXPECT_EQ(sp.m_proxyResponse.getSize(), 0u);
    EXPECT_FALSE(sp.hasAnyError());
}

// Each row sets five result flags and lists the three expected summaries. A timeout alone counts
// as an error but not as a non-timeout error; in the third row the added closed connection turns
// nonTimeout on and onlyTimeout off.
TEST(SocketParams, ErrorQueriesTable) {
    struct Case {
        bool timedOut, aborted, fatal, closed, other;
        bool anyError, nonTimeout, onlyTimeout;
    };
    const Case cases[] = {
        {false, false, false, false, false, false, false, false},
        {true, false, false, false, false, true, false, true},
        {true, false, false, true, false, true, true, false},
        {false, true, false, false, false, true, true, false},
        {false, false, true, false, false, true, true, false},
        {false, false, false, false, true, true, true, false},
    };
    LogNull log;
    for (const Case& c : cases) {
        SocketParams sp(nullptr);
        sp.m_timedOut = c.timedOut;
        sp.m_aborted = c.aborted;
        sp.m_fatalError = c.fatal;
        sp.m_connectionClosed = c.closed;
        sp.m_otherError = c.other;
        EXPECT_EQ(sp.hasAnyError(), c.anyError);
        EXPECT_EQ(sp.hasNonTimeoutError(), c.nonTimeout);
        EXPECT_EQ(sp.hasOnlyTimeout(), c.onlyTimeout);
        EXPECT_EQ(sp.isAborted(log), c.aborted);
        EXPECT_EQ(sp.isTimedOut(), c.timedOut);
    }
}

// Separates results, which initFlags clears before an object is used again, from the settings of
// the call, which have to survive. The proxy response text belongs to the surviving side, although
// it is filled during a call.
TEST(SocketParams, InitFlagsClearsResultsButKeepsCallFields) {
    SocketParams sp(nullptr);
    // Setting two flags through the base reference shows that SocketParams overrides the setters,
    // which have no visible effect on a plain _zvIoParams.
    _zvIoParams& io = sp;
    io.setTimedOut();
    io.setConnectionClosed();
    sp.m_sshChannelEof = true;
    EXPECT_TRUE(io.isSshChannelEof());
    sp.m_aborted = sp.m_fatalError = sp.m_sendWouldBlock = sp.m_sshChannelClosed = true;
    sp.m_otherError = true;
    sp.m_resultCode = 7;
    sp.m_connectFailReason = SocketParams::kConnectFailProxyHttpError;
    sp.m_viaProxy = true;
    sp.m_proxyTargetPort = 443;
    ASSERT_TRUE(sp.m_proxyResponse.append("HTTP/1.1 407"));
    sp.initFlags();
    EXPECT_FALSE(sp.m_timedOut || sp.m_aborted || sp.m_fatalError || sp.m_connectionClosed ||
                 sp.m_sendWouldBlock || sp.m_sshChannelClosed || sp.m_sshChannelEof ||
                 sp.m_otherError);
    EXPECT_EQ(sp.m_resultCode, 0u);
    EXPECT_EQ(sp.m_connectFailReason, 0u);
    EXPECT_TRUE(sp.m_viaProxy);
    EXPECT_EQ(sp.m_proxyTargetPort, 443u);
    EXPECT_STREQ(sp.m_proxyResponse.getString(), "HTTP/1.1 407");
}

TEST(SocketParams, LogSocketResultsInFixedOrder) {
    zvtest::RecordingLog log;
    SocketParams sp(nullptr);
    // The flags are set in exactly the reverse of the order expected in the log, so the output
    // cannot simply follow the order of assignment.
    sp.m_sendWouldBlock = true;
    sp.m_sshChannelClosed = true;
    sp.m_sshChannelEof = true;
    sp.m_fatalError = true;
    sp.m_connectionClosed = true;
    sp.m_aborted = true;
    sp.m_timedOut = true;
    sp.logSocketResults("sockRecv", log);
    EXPECT_EQ(log.text(),
              "data: sockRecv = Socket operation timeout.\n"
              "data: sockRecv = Socket operation aborted by application.\n"
              "data: sockRecv = Socket connection closed.\n"
              "data: sockRecv = Socket fatal error.\n"
              "data: sockRecv = SSH channel EOF.\n"
              "data: sockRecv = SSH channel closed.\n"
              "data: sockRecv = Socket send would block on poll.");
}

TEST(SocketParams, QuietTimeoutLeavesOnlyClosed) {
    zvtest::RecordingLog log;
    SocketParams sp(nullptr);
    sp.m_timedOut = true;
    sp.m_connectionClosed = true;
    sp.logSocketResults("ctx", log);
    EXPECT_EQ(log.lines.size(), 2u);
    log.reset();
    // Turning m_logTimeouts off hides the timeout line only. The flag m_timedOut stays set, and
    // hasOnlyTimeout is false because the connection is closed as well, not because the log is
    // quiet.
    sp.m_logTimeouts = false;
    sp.logSocketResults("ctx", log);
    EXPECT_EQ(log.text(), "data: ctx = Socket connection closed.");
    EXPECT_FALSE(sp.hasOnlyTimeout());
}

}  // namespace
}  // namespace zavora
