// CHANNEL_EOF from the scripted packet peer followed by more data on the
// same channel (RFC 4254 section 5.3: none may follow): what came before the
// EOF is delivered with it and nothing after it, whichever read takes the
// messages in; the session and the other channels go on.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SshRig.h"
#include "SshTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "ssh/SshTransport.h"
#include "support/RecordingLog.h"

namespace {

using zavora::DataBuffer;
using zavora::SshReadParams;
using zvtest::dataFor;
using zvtest::hasLine;
using zvtest::kA;
using zvtest::kB;
using zvtest::linesStarting;
using zvtest::Msg;
using zvtest::RecordingLog;
using zvtest::recvStep;
using zvtest::Rig;
using zvtest::sendStep;
using zvtest::str;

// n recv steps, each waiting at most timeoutMs.
std::string recvSteps(int n, int timeoutMs) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += (i != 0 ? "," : "") + recvStep(timeoutMs);
    }
    return out;
}

constexpr const char* kDiscarded = "info: Discarding data that came after the channel's EOF.";

// CHANNEL_EOF, then CHANNEL_DATA and CHANNEL_EXTENDED_DATA on A: what came
// before the EOF is delivered with it, nothing after it, whether A's own
// read or B's read takes them in (and discards them). The session goes on,
// and the bytes are granted again.
TEST(SshChannelEof, DataAfterTheEofIsNotDelivered) {
    const struct {
        const char* name;
        bool readOtherFirst;
        // The server closes A before B's data (else after it).
        bool closeBeforeB;
        // What A's window is granted again: what it held, read or
        // discarded, while A was open. When B's read takes the CLOSE in
        // (and answers it) before A's read takes its 6 bytes, no grant for
        // them follows our CLOSE.
        uint32_t granted;
        uint32_t adjusts;
    } rows[] = {{"read by the channel's own read", false, false, 6 + 13 + 20, 3},
                {"taken in by B's read", true, false, 6 + 13 + 20, 3},
                {"taken in by B's read with the CLOSE", true, true, 13 + 20, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string closeA = sendStep(Msg().b(97).u(kA).hex());
        const std::string forB = dataFor(kB, "B goes on");
        Rig g;
        ASSERT_TRUE(g.start(dataFor(kA, "before") + "," + sendStep(Msg().b(96).u(kA).hex()) + "," +
                            dataFor(kA, "after the end") + "," +
                            sendStep(Msg().b(95).u(kA).u(1).s("stderr after the end").hex()) + "," +
                            (row.closeBeforeB ? closeA + "," + forB : forB + "," + closeA) + "," +
                            recvSteps(1 + row.adjusts, 5000) + "," + recvStep(300)))
            << g.log.text();
        if (row.readOtherFirst) {
            zvtest::ReadOfB b(g);
            ASSERT_TRUE(b.ok) << b.log.text();
            EXPECT_EQ(str(b.got), "B goes on");
            EXPECT_TRUE(hasLine(b.log, kDiscarded)) << b.log.text();
        }
        DataBuffer got;
        bool eof = false;
        bool closed = false;
        RecordingLog log;
        for (int i = 0; i < 10 && !closed; ++i) {
            SshReadParams rp;
            rp.m_idleTimeoutMs = 5000;
            rp.m_dataDest = &got;
            ASSERT_TRUE(g.t->readChannelDataWait(static_cast<int32_t>(kA), rp, g.sp, log))
                << log.text();
            // Whatever a read hands over comes before the end it reports.
            EXPECT_FALSE(eof && got.getSize() > 6) << str(got);
            eof = eof || rp.m_receivedEof;
            closed = rp.m_receivedClose;
        }
        EXPECT_TRUE(eof);
        EXPECT_TRUE(closed);
        EXPECT_EQ(str(got), "before");
        if (!row.readOtherFirst) {
            EXPECT_TRUE(hasLine(log, kDiscarded)) << log.text();
            zvtest::ReadOfB b(g);
            ASSERT_TRUE(b.ok) << b.log.text();
            EXPECT_EQ(str(b.got), "B goes on");
        }
        // Our CLOSE answers the server's, and is the last word on A (server
        // channel 7); A's small window is granted again for what was
        // discarded as for what was read before it.
        const std::vector<std::string> res = g.peer.results();
        ASSERT_EQ(res.size(), g.setupPackets + 2u + row.adjusts) << ::testing::PrintToString(res);
        EXPECT_EQ(res.back(), "TIMEOUT");
        EXPECT_EQ(linesStarting(res, "payload 61").size(), 1u) << ::testing::PrintToString(res);
        EXPECT_EQ(res[res.size() - 2].rfind("payload " + Msg().b(97).u(7).hex() + " ", 0), 0u)
            << ::testing::PrintToString(res);
        uint32_t granted = 0;
        for (const std::string& l : linesStarting(res, "payload 5d")) {
            granted += static_cast<uint32_t>(
                std::stoul(zvtest::parsePeerPacket(l).payload.substr(10, 8), nullptr, 16));
        }
        EXPECT_EQ(granted, row.granted) << ::testing::PrintToString(res);
    }
}

// A server that floods channel B with data after its EOF, then closes it:
// each message is dropped, and the log of the read that takes them in (A's,
// which returns on A's data behind them) names the first drop and sums them
// all up at the CLOSE, however many came (each once wrote two lines).
TEST(SshChannelEof, DroppedDataIsLoggedOnceWithACount) {
    constexpr int kFlood = 3000;
    Rig g;
    ASSERT_TRUE(g.start(sendStep(Msg().b(96).u(kB).hex()) + ",{\"op\": \"send\", \"payload\": \"" +
                        Msg().b(94).u(kB).s("x").hex() +
                        "\", \"repeat\": " + std::to_string(kFlood) + "}," +
                        sendStep(Msg().b(97).u(kB).hex()) + "," + dataFor(kA, "done") + "," +
                        recvStep(5000) + "," + recvStep(1000) + "," + recvStep(300)))
        << g.log.text();
    RecordingLog log;
    DataBuffer got;
    SshReadParams rp;
    rp.m_idleTimeoutMs = 5000;
    rp.m_dataDest = &got;
    ASSERT_TRUE(g.t->readChannelDataWait(static_cast<int32_t>(kA), rp, g.sp, log)) << log.text();
    EXPECT_EQ(str(got), "done");
    size_t discarding = 0;
    for (const std::string& l : log.lines) {
        discarding += l == kDiscarded ? 1 : 0;
    }
    EXPECT_EQ(discarding, 1u);
    EXPECT_TRUE(hasLine(log, "data: discardedAfterEof = 3000 messages, 3000 bytes")) << log.text();
    EXPECT_LT(log.lines.size(), 100u);
    // Our CLOSE answers the server's.
    const std::vector<std::string> res = g.peer.results();
    EXPECT_EQ(linesStarting(res, "payload 61").size(), 1u) << ::testing::PrintToString(res);
}

}  // namespace
