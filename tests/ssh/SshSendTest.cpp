// How a channel send ends when the server stops reading, through the
// scripted packet peer: a send that leaves part of a packet on the wire
// ends the session without another byte, so the server never reads a packet
// whose front went missing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "SshRig.h"
#include "SshTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "net/conn/SshTunnelTransport.h"
#include "ssh/SshTransport.h"
#include "support/RecordingLog.h"

namespace {

using zavora::DataBuffer;
using zavora::SocketParams;
using zavora::SshReadParams;
using zvtest::hasLine;
using zvtest::RecordingLog;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The server's channel number for the channel the tests open.
constexpr uint32_t kServerChannel = 7;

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
    const int64_t start = nowMs();
    EXPECT_FALSE(t->channelSendData2(open.num, bytesOf(big), static_cast<uint32_t>(big.size()),
                                     32768, rp, sp, log));
    EXPECT_LT(nowMs() - start, 4500);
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
    const int64_t later = nowMs();
    EXPECT_FALSE(t->channelSendData2(open.num, bytesOf("hello"), 5, 0, rp2, sp2, quiet));
    EXPECT_TRUE(rp2.m_disconnected);
    EXPECT_FALSE(zavora::sshSendTunnelChannel(*t, open.num, bytesOf("hello"), 5, 0, false, 5000,
                                              sp2, quiet));
    EXPECT_TRUE(sp2.m_connectionClosed);
    EXPECT_LT(nowMs() - later, 200);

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
