// How a channel send ends when the server holds its window shut, opens it a
// byte at a time or stops reading, through the scripted packet peer.
//
// A send's total limit counts from its start across every wait for the
// server's window and every piece: a window that stays 0, and one the
// server opens a byte at a time, end a 20-byte send with a 3 s limit within
// a second of the limit, through channelSendData2 and through the tunnel's
// send with a 3 s time-out. When pieces went out the session ends
// (DISCONNECT reason 11, the TCP close) and the next send fails at once;
// when nothing went, the send fails alone and the session goes on. A window opened before the limit
// lets the send complete. A send that leaves part of a packet on the wire
// ends the session without another byte, so the server never reads a packet
// whose front went missing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SshRig.h"
#include "SshTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "net/conn/SshTunnelTransport.h"
#include "ssh/SshTransport.h"
#include "support/RecordingLog.h"
#include "support/WaitUntil.h"

namespace {

using zvtest::steadyMs;

using zavora::DataBuffer;
using zavora::SocketParams;
using zavora::SshReadParams;
using zvtest::hasLine;
using zvtest::hex32;
using zvtest::Msg;
using zvtest::RecordingLog;
using zvtest::recvStep;
using zvtest::sendStep;
using zvtest::sshDisconnectHex;

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The server's channel number for the channel the tests open.
constexpr uint32_t kServerChannel = 7;

// CHANNEL_DATA of the bytes as the peer reads it from us.
std::string dataToServer(const std::string& bytes) {
    return Msg().b(94).u(kServerChannel).s(bytes).hex();
}

// WINDOW_ADJUST of n bytes for our first channel.
std::string adjustStep(uint32_t n) { return sendStep("5d{chan0}" + hex32(n)); }

// ---------------------------------------------------------------------------
// The send's time limit

constexpr uint32_t kLimitMs = 3000;
const std::string kTwenty = "abcdefghijklmnopqrst";

enum class Window { kStaysShut, kOpenedByteByByte, kOpensInTime };
enum class Entry { kChannelSend, kTunnelSend };

struct LimitRow {
    const char* name;
    Window window;
    Entry entry;
};

// What one send came to, gathered on its own thread and checked on the
// test's.
struct LimitOutcome {
    bool started = false;
    bool ok = false;
    int64_t elapsedMs = 0;
    bool timedOut = false;
    bool connectionClosed = false;
    // rp's flag (the channel send's only).
    bool disconnected = false;
    bool connected = true;
    bool laterOk = true;
    int64_t laterMs = 0;
    bool laterClosed = false;
    std::vector<std::string> peer;
    std::string log;
    bool endedLine = false;
    bool noAdjustLine = false;
};

// The peer's steps after the open is confirmed with a window of 0.
std::string windowSteps(Window w) {
    const std::string closing = recvStep(5000) + ", {\"op\": \"expect_close\"}";
    switch (w) {
        case Window::kStaysShut:
            // Nothing comes from us: neither send goes out.
            return recvStep(7500);
        case Window::kOpenedByteByByte: {
            // A byte every 1.3 s: past the limit, counted from the send's
            // start, after two.
            const std::string drip =
                "{\"op\": \"sleep\", \"ms\": 1300}," + adjustStep(1) + "," + recvStep(3000) + ",";
            return drip + drip + closing;
        }
        case Window::kOpensInTime:
            return "{\"op\": \"sleep\", \"ms\": 1000}," + adjustStep(1000) + "," + recvStep(3000) +
                   "," + recvStep(500);
    }
    return "";
}

bool sendThrough(Entry entry, zvtest::TransportHolder& t, int32_t num, const std::string& bytes,
                 SshReadParams& rp, SocketParams& sp, RecordingLog& log) {
    if (entry == Entry::kChannelSend) {
        rp.m_totalTimeoutMs_wf = kLimitMs;
        return t->channelSendData2(num, bytesOf(bytes), static_cast<uint32_t>(bytes.size()), 0, rp,
                                   sp, log);
    }
    return zavora::sshSendTunnelChannel(
        *t, num, bytesOf(bytes), static_cast<uint32_t>(bytes.size()), 0, false, kLimitMs, sp, log);
}

void limitedSend(const LimitRow& row, LimitOutcome& out) {
    zvtest::SshPythonPeer peer;
    zvtest::TransportHolder t;
    if (!peer.start("[" + zvtest::openAndConfirm(0, kServerChannel, 0, 32768) + "," +
                    windowSteps(row.window) + "]") ||
        !t.attach(peer.port())) {
        return;
    }
    SocketParams sp(nullptr);
    RecordingLog log;
    const zvtest::Open open(t, zavora::SshChannel::kDefaultWindow, sp, log);
    if (!open.ok) {
        out.log = log.text();
        return;
    }
    out.started = true;
    SshReadParams rp;
    const int64_t start = steadyMs();
    out.ok = sendThrough(row.entry, t, open.num, kTwenty, rp, sp, log);
    out.elapsedMs = steadyMs() - start;
    out.timedOut = sp.m_timedOut;
    out.connectionClosed = sp.m_connectionClosed;
    out.disconnected = rp.m_disconnected;
    zavora::LogNull quiet;
    out.connected = t->isConnected(quiet);
    out.endedLine = hasLine(log, "error: SSH session ended: Timed out sending channel data.");
    out.noAdjustLine = hasLine(log, "error: No WINDOW_ADJUST seems to be coming...");
    // The next send, through the same entry.
    SshReadParams rp2;
    SocketParams sp2(nullptr);
    RecordingLog log2;
    const int64_t later = steadyMs();
    out.laterOk = sendThrough(row.entry, t, open.num, "hello", rp2, sp2, log2);
    out.laterMs = steadyMs() - later;
    out.laterClosed = sp2.m_connectionClosed;
    out.peer = peer.results();
    out.log = log.text();
}

// RFC 4254 section 5.2 lets the server hold its window shut for as long as
// it likes; the client bounds how long a send waits for it by the send's
// own limit, counted from its start. The rows run at once, each against its
// own peer.
TEST(SshSendLimit, AWindowThatStaysShutOrOpensByTheByteEndsTheSendAtItsLimit) {
    const std::vector<LimitRow> rows = {
        {"window stays shut, channel send", Window::kStaysShut, Entry::kChannelSend},
        {"window stays shut, tunnel send", Window::kStaysShut, Entry::kTunnelSend},
        {"window opened a byte at a time, channel send", Window::kOpenedByteByByte,
         Entry::kChannelSend},
        {"window opened a byte at a time, tunnel send", Window::kOpenedByteByByte,
         Entry::kTunnelSend},
        {"window opens in time, channel send", Window::kOpensInTime, Entry::kChannelSend},
        {"window opens in time, tunnel send", Window::kOpensInTime, Entry::kTunnelSend},
    };
    std::vector<LimitOutcome> outcomes(rows.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < rows.size(); ++i) {
        threads.emplace_back([&rows, &outcomes, i] { limitedSend(rows[i], outcomes[i]); });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    const std::string disconnect = sshDisconnectHex(11, "Timed out sending channel data.");
    for (size_t i = 0; i < rows.size(); ++i) {
        const LimitRow& row = rows[i];
        const LimitOutcome& o = outcomes[i];
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(o.started) << o.log;
        const std::vector<std::string>& peer = o.peer;
        if (row.window == Window::kOpensInTime) {
            // The control: the window opened at 1 s, the send completed and
            // the session goes on.
            EXPECT_TRUE(o.ok) << o.log;
            EXPECT_GE(o.elapsedMs, 900);
            EXPECT_LT(o.elapsedMs, static_cast<int64_t>(kLimitMs));
            EXPECT_TRUE(o.connected);
            EXPECT_FALSE(o.endedLine) << o.log;
            EXPECT_TRUE(o.laterOk);
            ASSERT_EQ(peer.size(), 3u) << ::testing::PrintToString(peer);
            EXPECT_EQ(zvtest::parsePeerPacket(peer[1]).payload, dataToServer(kTwenty));
            EXPECT_EQ(zvtest::parsePeerPacket(peer[2]).payload, dataToServer("hello"));
            continue;
        }
        EXPECT_FALSE(o.ok);
        EXPECT_GE(o.elapsedMs, static_cast<int64_t>(kLimitMs) - 100);
        EXPECT_LE(o.elapsedMs, static_cast<int64_t>(kLimitMs) + 1000);
        EXPECT_TRUE(o.timedOut);
        EXPECT_TRUE(o.noAdjustLine) << o.log;
        if (row.window == Window::kStaysShut) {
            // Nothing of it went out: the send fails alone, the session goes
            // on, and the next send waits for the window again.
            EXPECT_FALSE(o.connectionClosed);
            EXPECT_FALSE(o.disconnected);
            EXPECT_TRUE(o.connected);
            EXPECT_FALSE(o.endedLine) << o.log;
            EXPECT_FALSE(o.laterOk);
            EXPECT_GE(o.laterMs, static_cast<int64_t>(kLimitMs) - 100);
            EXPECT_FALSE(o.laterClosed);
            ASSERT_EQ(peer.size(), 2u) << ::testing::PrintToString(peer);
            EXPECT_EQ(peer[1], "TIMEOUT");
            continue;
        }
        EXPECT_TRUE(o.connectionClosed);
        EXPECT_EQ(o.disconnected, row.entry == Entry::kChannelSend);
        EXPECT_FALSE(o.connected);
        EXPECT_TRUE(o.endedLine) << o.log;
        // The next send fails at once.
        EXPECT_FALSE(o.laterOk);
        EXPECT_LT(o.laterMs, 200);
        EXPECT_TRUE(o.laterClosed);
        // The peer got the bytes its window allowed, then our DISCONNECT
        // and the close.
        std::vector<std::string> want = {"open", dataToServer("a"), dataToServer("b"), disconnect};
        ASSERT_EQ(peer.size(), want.size() + 1) << ::testing::PrintToString(peer);
        for (size_t k = 1; k < want.size(); ++k) {
            EXPECT_EQ(zvtest::parsePeerPacket(peer[k]).payload, want[k]) << k;
        }
        EXPECT_EQ(peer.back(), "closed");
    }
}

// ---------------------------------------------------------------------------
// A packet cut short on the wire

// The value of a "data: name = value" line of the log, or "" when none.
std::string dataValue(const RecordingLog& log, const std::string& name) {
    const std::string prefix = "data: " + name + " = ";
    for (const std::string& line : log.lines) {
        if (line.rfind(prefix, 0) == 0) {
            return line.substr(prefix.size());
        }
    }
    return "";
}

// RFC 4253 section 6: the server reads our stream packet after packet. A
// peer that stops reading makes a 4 MB send fail part-way through a packet
// (the socket's 3 s wait for room); the session ends there: the send fails
// with the disconnected flag, the next sends fail at once, and the peer,
// reading everything once we have closed, finds our whole packets (their
// MACs checked) and then exactly the bytes the failed write handed to the
// socket, nothing behind them.
TEST(SshSendCut, APacketCutShortOnTheWireEndsTheSession) {
    const zvtest::SshKeys keys(61);
    const zvtest::SshDirConf c2s{"none", "hmac-sha1", false, 0};
    zvtest::SshPythonPeer peer;
    ASSERT_TRUE(peer.start("[{\"op\": \"rcvbuf\", \"bytes\": 16384}," +
                               zvtest::openAndConfirm(0, kServerChannel, 64u << 20, 32768) +
                               ", {\"op\": \"sleep\", \"ms\": 5000}, {\"op\": \"drain\"}]",
                           c2s, {}, &keys));
    zvtest::TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    ASSERT_TRUE(t.install(c2s, {}, keys));
    RecordingLog log;
    t->setSoSndBuf(16384, log);
    // The socket waits at most 3 s for room.
    t->setTimeoutMs(1000);
    SocketParams sp(nullptr);
    const zvtest::Open open(t, zavora::SshChannel::kDefaultWindow, sp, log);
    ASSERT_TRUE(open.ok) << log.text();

    const std::string big(4u << 20, 'q');
    SshReadParams rp;
    rp.m_totalTimeoutMs_wf = 0;
    const int64_t start = steadyMs();
    EXPECT_FALSE(t->channelSendData2(open.num, bytesOf(big), static_cast<uint32_t>(big.size()),
                                     32768, rp, sp, log));
    EXPECT_LT(steadyMs() - start, 4500);
    EXPECT_TRUE(rp.m_disconnected);
    EXPECT_TRUE(sp.m_connectionClosed);
    const std::string sent = dataValue(log, "numBytesSent");
    EXPECT_TRUE(hasLine(log, sent.empty() ? "error: SSH session ended: A packet could not be sent."
                                          : "error: SSH session ended: A packet we sent was cut "
                                            "short."))
        << log.text();
    zavora::LogNull quiet;
    EXPECT_FALSE(t->isConnected(quiet));

    // The next sends fail at once, through the channel and the tunnel.
    SshReadParams rp2;
    SocketParams sp2(nullptr);
    const int64_t later = steadyMs();
    EXPECT_FALSE(t->channelSendData2(open.num, bytesOf("hello"), 5, 0, rp2, sp2, quiet));
    EXPECT_TRUE(rp2.m_disconnected);
    EXPECT_FALSE(zavora::sshSendTunnelChannel(*t, open.num, bytesOf("hello"), 5, 0, false, 5000,
                                              sp2, quiet));
    EXPECT_TRUE(sp2.m_connectionClosed);
    EXPECT_LT(steadyMs() - later, 200);

    const std::vector<std::string> res = peer.results();
    ASSERT_EQ(res.size(), 2u) << ::testing::PrintToString(res);
    // "drained COUNT TAIL FULL": the bytes end in the cut packet, where the
    // failed write left them (or, when no byte of it went, on a packet's
    // end).
    std::istringstream in(res[1]);
    std::string word;
    uint32_t count = 0;
    std::string tail;
    std::string full;
    in >> word >> count >> tail >> full;
    EXPECT_EQ(word, "drained");
    EXPECT_GT(count, 1u);
    EXPECT_EQ(tail, sent.empty() ? "0" : sent) << res[1];
    EXPECT_EQ(full, sent.empty() ? "0" : dataValue(log, "packetSize")) << res[1];
}

}  // namespace
