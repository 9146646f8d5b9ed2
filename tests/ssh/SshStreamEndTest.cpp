// How a read ends when the server's stream stalls or ends part-way, through
// the scripted packet peer.
//
// A packet the peer drips (one byte a second, or 16 bytes 4.5 s apart) meets
// the read's total limit inside the packet as well as between packets: the
// reader whose limit is 10 s fails within a second of it with the timed-out
// flag and nothing of the packet, the session ends with DISCONNECT reason 11
// (its stream is mid-packet) and the progress monitor is left as it was. With
// no total limit the idle wait alone applies and the same drip is read to its
// end; a cancel through the monitor ends a dripped read too.
//
// A stream that ends in a packet's length, in its body, before its MAC or
// between packets ends the session at once: the waiting reader fails with the
// disconnected flag, the transport says it is no longer connected, the other
// channel is marked disconnected and every later read fails, and nothing is
// sent to the closed stream.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "SshRig.h"
#include "SshTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "ssh/SshAlgorithms.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTransport.h"
#include "support/RecordingLog.h"
#include "support/WaitUntil.h"

namespace {

using zvtest::steadyMs;

using zavora::SocketParams;
using zavora::SshChannel;
using zavora::SshReadParams;
using zvtest::hasLine;
using zvtest::Msg;
using zvtest::RecordingLog;
using zvtest::sshDisconnectHex;

// A send step of the peer for a message, with the rest of its options.
std::string packetStep(const std::string& hex, const std::string& options) {
    return "{\"op\": \"send\", \"payload\": \"" + hex + "\", " + options + "}";
}

// ---------------------------------------------------------------------------
// Dripped packets

constexpr uint32_t kLimitMs = 10000;

struct DripRow {
    const char* name;
    // The payload the peer drips (type 60, which the loop hands back), in
    // pieces of dripBytes, dripMs apart.
    std::string payload;
    int dripBytes;
    int dripMs;
    // The read's total limit (0: none) and when the monitor cancels it (0:
    // never).
    uint32_t limitMs;
    int cancelAfterMs;
};

// What one dripped read came to, gathered on its own thread and checked on
// the test's.
struct DripOutcome {
    bool started = false;
    bool ok = false;
    int64_t elapsedMs = 0;
    std::string returned;
    bool timedOut = false;
    bool aborted = false;
    bool disconnected = false;
    bool connected = true;
    bool pausedAfter = true;
    std::vector<std::string> peer;
    std::string log;
    bool ranOutInPacket = false;
    bool timedOutLine = false;
    bool abortedLine = false;
};

class Events : public zavora::ProgressEvent {};

// Reads one message while the peer drips a packet, the transport's idle
// wait (10 s) longer than the drip's gaps.
void dripRead(const DripRow& row, DripOutcome& out) {
    // 16 bytes without keys when the payload is 4 bytes, 64 when 51.
    const std::string drip =
        packetStep(row.payload, "\"drip_bytes\": " + std::to_string(row.dripBytes) +
                                    ", \"drip_ms\": " + std::to_string(row.dripMs));
    const bool ends = row.limitMs != 0 || row.cancelAfterMs != 0;
    const std::string tail =
        ends ? zvtest::recvStep(5000) + ", {\"op\": \"expect_close\"}" : zvtest::recvStep(1000);
    zvtest::SshPythonPeer peer;
    zvtest::TransportHolder t;
    if (!peer.start("[" + drip + "," + tail + "]") || !t.attach(peer.port())) {
        return;
    }
    out.started = true;
    Events events;
    zavora::ProgressMonitorPtr pmp(&events, 0, 100, 0);
    SocketParams sp(pmp.getPm());
    RecordingLog log;
    SshReadParams rp;
    rp.m_idleTimeoutMs = 5000;
    rp.m_totalTimeoutMs_wf = row.limitMs;
    std::thread canceller;
    if (row.cancelAfterMs != 0) {
        canceller = std::thread([&events, &row] {
            std::this_thread::sleep_for(std::chrono::milliseconds(row.cancelAfterMs));
            events.setAbortRequested();
        });
    }
    const int64_t start = steadyMs();
    out.ok = t->sshReadMessage(rp, sp, log);
    out.elapsedMs = steadyMs() - start;
    if (canceller.joinable()) {
        canceller.join();
    }
    out.returned = zvtest::hexOf(rp.m_dbReturnPayload);
    out.timedOut = sp.m_timedOut;
    out.aborted = sp.m_aborted;
    out.disconnected = rp.m_disconnected;
    zavora::LogNull quiet;
    out.connected = t->isConnected(quiet);
    out.pausedAfter = pmp.getPm()->m_pausePercent;
    out.peer = peer.results();
    out.log = log.text();
    out.ranOutInPacket =
        hasLine(log, "error: The read's time limit passed in the middle of a packet.");
    out.timedOutLine =
        hasLine(log, "error: SSH session ended: Timed out in the middle of a packet.");
    out.abortedLine = hasLine(log, "error: SSH session ended: Aborted in the middle of a packet.");
}

// RFC 4253 leaves the time a peer may take over a packet to the receiver:
// ours is the read's total limit, kept inside a packet as between packets.
// The rows run at once, each against its own peer.
TEST(SshReadLimit, ADrippedPacketEndsAtTheReadsTimeLimit) {
    const std::string small = "3c010203";
    const std::string large = "3c" + std::string(100, 'a');
    const std::vector<DripRow> rows = {
        {"one byte a second, 10 s limit", small, 1, 1000, kLimitMs, 0},
        {"16 bytes 4.5 s apart, 10 s limit", large, 16, 4500, kLimitMs, 0},
        {"one byte a second, no limit", small, 1, 1000, 0, 0},
        {"16 bytes 4.5 s apart, no limit", large, 16, 4500, 0, 0},
        {"one byte a second, cancelled after 2 s", small, 1, 1000, kLimitMs, 2000},
    };
    std::vector<DripOutcome> outcomes(rows.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < rows.size(); ++i) {
        threads.emplace_back([&rows, &outcomes, i] { dripRead(rows[i], outcomes[i]); });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const DripRow& row = rows[i];
        const DripOutcome& o = outcomes[i];
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(o.started);
        // Whatever ended the read, the monitor counts progress again.
        EXPECT_FALSE(o.pausedAfter);
        const uint32_t wire = row.payload == small ? 16 : 64;
        if (row.limitMs == 0) {
            // The idle wait alone: the packet is read to its end.
            ASSERT_TRUE(o.ok) << o.log;
            EXPECT_EQ(o.returned, row.payload);
            EXPECT_TRUE(o.connected);
            ASSERT_EQ(o.peer.size(), 2u) << ::testing::PrintToString(o.peer);
            EXPECT_EQ(o.peer[0], "dripped " + std::to_string(wire) + " of " + std::to_string(wire));
            EXPECT_EQ(o.peer[1], "TIMEOUT");
            continue;
        }
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.returned, "");
        EXPECT_TRUE(o.disconnected);
        EXPECT_FALSE(o.connected);
        std::string what;
        if (row.cancelAfterMs != 0) {
            EXPECT_TRUE(o.aborted);
            EXPECT_LT(o.elapsedMs, row.cancelAfterMs + 1000);
            EXPECT_TRUE(o.abortedLine) << o.log;
            what = "Aborted in the middle of a packet.";
        } else {
            EXPECT_TRUE(o.timedOut);
            EXPECT_GE(o.elapsedMs, static_cast<int64_t>(row.limitMs) - 100);
            EXPECT_LE(o.elapsedMs, static_cast<int64_t>(row.limitMs) + 1000);
            EXPECT_TRUE(o.ranOutInPacket) << o.log;
            EXPECT_TRUE(o.timedOutLine) << o.log;
            what = "Timed out in the middle of a packet.";
        }
        // The peer stopped dripping when our DISCONNECT came, and saw the
        // close after it.
        ASSERT_EQ(o.peer.size(), 3u) << ::testing::PrintToString(o.peer);
        EXPECT_EQ(o.peer[0].rfind("dripped ", 0), 0u) << o.peer[0];
        EXPECT_NE(o.peer[0], "dripped " + std::to_string(wire) + " of " + std::to_string(wire));
        EXPECT_EQ(zvtest::parsePeerPacket(o.peer[1]).payload, sshDisconnectHex(11, what));
        EXPECT_EQ(o.peer[2], "closed");
    }
}

// ---------------------------------------------------------------------------
// The stream's end

struct EndCase {
    const char* cipher;
    const char* mac;
    // The bytes of the first block and of the MAC or tag on the wire.
    uint32_t firstBlock;
    uint32_t macLen;
};

// Where the peer's stream ends: after `cut` wire bytes of a packet of data
// for B (negative: all but the last -cut), or after a whole IGNORE packet.
struct EndRow {
    const char* name;
    int cut;
    bool between;
};

// RFC 4253 section 6 frames the stream packet by packet: once it ends, in a
// packet or between two, nothing more can come. Under each protection the
// peer closes its side part-way through a packet of data for B (or after a
// whole IGNORE) while the reader of B waits. The reader fails at once
// (long before its 5 s idle wait) with the disconnected and
// connection-closed flags and none of the data, the log says where the
// stream ended, the transport reports itself disconnected, A is marked,
// every later read fails, and nothing goes to the closed stream (no
// DISCONNECT, only our close).
TEST(SshStreamEnd, TheStreamsEndEndsTheSessionWhereverItFalls) {
    const EndCase cases[] = {
        {"none", "none", 4, 0},
        {"none", "hmac-sha1", 4, 20},
        {"aes256-ctr", "hmac-sha2-256", 16, 32},
        {"chacha20-poly1305@openssh.com", "none", 4, 16},
    };
    const std::string data = Msg().b(94).u(zvtest::kB).s(std::string(40, 'x')).hex();
    for (const EndCase& c : cases) {
        const EndRow rows[] = {
            {"in the length", 2, false},
            {"in the body", static_cast<int>(c.firstBlock) + 4, false},
            {"before the MAC", -static_cast<int>(c.macLen), false},
            {"between packets", 0, true},
        };
        const bool keyed = std::string(c.cipher) != "none" || std::string(c.mac) != "none";
        const zvtest::Protection protection{{c.cipher, c.mac, false, 0}, zvtest::SshKeys(53)};
        for (const EndRow& row : rows) {
            if (!row.between && row.cut == 0) {
                // No MAC: "before the MAC" is the whole packet.
                continue;
            }
            SCOPED_TRACE(std::string(c.cipher) + " " + c.mac + ", " + row.name);
            const std::string last = row.between
                                         ? zvtest::sendStep(Msg().b(2).s("").hex())
                                         : packetStep(data, "\"cut\": " + std::to_string(row.cut));
            zvtest::Rig g;
            ASSERT_TRUE(g.start("{\"op\": \"sleep\", \"ms\": 100}," + last +
                                    ", {\"op\": \"close\"}, {\"op\": \"expect_close\"}",
                                false, keyed ? &protection : nullptr))
                << g.log.text();
            const int64_t start = steadyMs();
            const zvtest::ReadOfB r(g);
            EXPECT_LT(steadyMs() - start, 2000);
            EXPECT_FALSE(r.ok);
            EXPECT_TRUE(r.rp.m_disconnected);
            EXPECT_TRUE(r.sp.m_connectionClosed);
            EXPECT_EQ(r.got.getSize(), 0u);
            EXPECT_TRUE(hasLine(
                r.log, std::string("error: SSH session ended: ") +
                           (row.between ? "The connection ended."
                                        : "The connection ended in the middle of a packet.")))
                << r.log.text();
            zavora::LogNull quiet;
            EXPECT_FALSE(g.t->isConnected(quiet));
            g.withA([](SshChannel& a) { EXPECT_TRUE(a.m_disconnected); });
            zvtest::expectLaterReadsFail(g);
            const std::vector<std::string> res = g.peer.results();
            ASSERT_EQ(res.size(), g.setupPackets + 1u) << ::testing::PrintToString(res);
            EXPECT_EQ(res.back(), "closed");
        }
    }
}

}  // namespace
