// The transport lock: socket options that must not wait, forwarders that
// do, sends from several threads that stay whole packets in sequence, and a
// send waiting for its window that leaves the other channels' readers alone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SshRig.h"
#include "SshTestUtil.h"
#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraCritSec.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "net/conn/SshTunnelTransport.h"
#include "ssh/SshTransport.h"
#include "support/WaitUntil.h"

using zavora::CritSecExitor;
using zavora::DataBuffer;
using zavora::SocketParams;
using zvtest::SshDirConf;
using zvtest::SshKeys;
using zvtest::SshPythonPeer;
using zvtest::TransportHolder;

using zvtest::steadyMs;

TEST(SshTransportThreads, TcpNoDelayDoesNotWaitForTheTransportLock) {
    SshPythonPeer peer;
    ASSERT_TRUE(peer.start("[{\"op\": \"sleep\", \"ms\": 4000}]"));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::thread holder([&] {
        CritSecExitor lock(&*t);
        held = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    while (!held) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    zavora::LogNull log;
    int64_t start = steadyMs();
    t->setTcpNoDelay(true, log);
    EXPECT_LT(steadyMs() - start, 500);

    // A forwarder that takes the lock waits for the holder: the holder lets
    // go once the forwarder blocks on the transport's lock.
    static std::atomic<const zavora::ZavoraCritSec*> watched;
    static std::atomic<bool> blocked;
    watched.store(&*t);
    blocked.store(false);
    zavora::ZavoraCritSec::setContentionHookForTest([](const zavora::ZavoraCritSec* section) {
        if (section == watched.load()) {
            blocked.store(true);
        }
    });
    std::atomic<int64_t> connectedAt{0};
    std::thread other([&] {
        zavora::LogNull l;
        EXPECT_TRUE(t->isConnected(l));
        connectedAt = steadyMs();
    });
    const bool forwarderWaits = zvtest::waitUntil([] { return blocked.load(); });
    zavora::ZavoraCritSec::setContentionHookForTest(nullptr);
    EXPECT_TRUE(forwarderWaits) << "the forwarder never waited for the lock";
    const int64_t releasedAt = steadyMs();
    release = true;
    holder.join();
    other.join();
    EXPECT_GE(connectedAt.load(), releasedAt);
}

// Four threads send at once: every packet arrives whole, decrypts and has a
// valid MAC, because sends are serialised from sequence number to socket.
TEST(SshTransportThreads, ConcurrentSendsStayInSequence) {
    SshKeys keys(21);
    SshDirConf c2s{"aes128-ctr", "hmac-sha1", false, 0};
    SshPythonPeer peer;
    ASSERT_TRUE(peer.start("[{\"op\": \"recv\", \"count\": 100}]", c2s, {}, &keys));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    ASSERT_TRUE(t.install(c2s, {}, keys));
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k) {
        threads.emplace_back([&, k] {
            for (int i = 0; i < 25; ++i) {
                DataBuffer msg;
                ASSERT_TRUE(msg.appendByte(static_cast<uint8_t>(k)));
                ASSERT_TRUE(msg.appendByteN(static_cast<uint8_t>(i), 50 + i));
                SocketParams sp(nullptr);
                zavora::LogNull log;
                uint32_t total = 0;
                EXPECT_TRUE(t->sendMessage("TEST", nullptr, msg, total, sp, log));
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    std::vector<std::string> res = peer.results();
    ASSERT_EQ(res.size(), 100u);
    std::set<std::string> seen;
    for (const std::string& line : res) {
        zvtest::PeerPacket p = zvtest::parsePeerPacket(line);
        ASSERT_TRUE(p.ok) << line;
        seen.insert(p.payload);
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(t->outgoingSequenceNumber(), 100u);
}

// While a send waits for its channel's window, the reader of another channel
// of the transport, in another thread, gets what the server sends it within
// its own limit: the wait holds the transport lock only to look at what has
// come. The send still ends at its own limit.
TEST(SshTransportThreads, ASendWaitingForItsWindowDoesNotHoldUpAnotherChannel) {
    zvtest::Rig g;
    g.windowA = 0;
    ASSERT_TRUE(g.start("{\"op\": \"sleep\", \"ms\": 1500}," +
                        zvtest::dataFor(zvtest::kB, "for B") + "," + zvtest::recvStep(5000) +
                        ", {\"op\": \"expect_close\"}"))
        << g.log.text();
    const int64_t start = steadyMs();
    zavora::SshReadParams rp;
    SocketParams sp(nullptr);
    bool sendOk = true;
    std::atomic<int64_t> sendEnd{0};
    std::thread sender([&] {
        rp.m_totalTimeoutMs_wf = 3000;
        zavora::LogNull log;
        const std::string twenty = "abcdefghijklmnopqrst";
        sendOk = g.t->channelSendData2(static_cast<int32_t>(zvtest::kA),
                                       reinterpret_cast<const uint8_t*>(twenty.data()), 20, 0, rp,
                                       sp, log);
        sendEnd = steadyMs() - start;
    });
    // The reader begins while the send waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    DataBuffer got;
    SocketParams readSp(nullptr);
    zavora::LogNull readLog;
    bool drop = false;
    const bool readOk = zavora::sshReadTunnelChannel(*g.t, static_cast<int32_t>(zvtest::kB), got,
                                                     5000, readSp, readLog, drop);
    const int64_t readEnd = steadyMs() - start;
    sender.join();
    EXPECT_TRUE(readOk);
    EXPECT_EQ(zvtest::str(got), "for B");
    EXPECT_GE(readEnd, 1200);
    EXPECT_LT(readEnd, 2500);
    EXPECT_FALSE(sendOk);
    EXPECT_TRUE(sp.m_timedOut);
    EXPECT_TRUE(rp.m_disconnected);
    EXPECT_GE(sendEnd.load(), 2900);
    EXPECT_LE(sendEnd.load(), 4000);
    const std::vector<std::string> res = g.peer.results();
    ASSERT_EQ(res.size(), g.setupPackets + 2u) << ::testing::PrintToString(res);
    EXPECT_EQ(zvtest::parsePeerPacket(res[g.setupPackets]).payload,
              zvtest::sshDisconnectHex(11, "Timed out sending channel data."));
    EXPECT_EQ(res.back(), "closed");
}

// Channel A's end taken in by the read of channel B, in another thread: A's
// next read ends at once with that end (its flags set, as when A's own read
// takes it in) instead of waiting out its idle limit for a message that has
// come already. In the last row both reads wait at once, whichever takes
// the messages in.
TEST(SshTransportThreads, AChannelsEndTakenInByAnotherThreadEndsItsReadAtOnce) {
    const struct {
        const char* name;
        uint8_t end;  // CHANNEL_EOF or CHANNEL_CLOSE
        bool together;
    } rows[] = {
        {"EOF taken in by B", 96, false},
        {"CLOSE taken in by B", 97, false},
        {"EOF while both wait", 96, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        zvtest::Rig g;
        ASSERT_TRUE(g.start(std::string(row.together ? "{\"op\": \"sleep\", \"ms\": 600}," : "") +
                            zvtest::sendStep(zvtest::Msg().b(row.end).u(zvtest::kA).hex()) + "," +
                            zvtest::dataFor(zvtest::kB, "for B") + "," + zvtest::recvStep(3000) +
                            ", {\"op\": \"sleep\", \"ms\": 1000}"))
            << g.log.text();
        const int64_t start = steadyMs();
        std::atomic<int64_t> aEnd{0};
        DataBuffer gotA;
        SocketParams aSp(nullptr);
        bool aOk = false;
        bool aDrop = false;
        auto readA = [&] {
            zavora::LogNull log;
            aOk = zavora::sshReadTunnelChannel(*g.t, static_cast<int32_t>(zvtest::kA), gotA, 8000,
                                               aSp, log, aDrop);
            aEnd = steadyMs() - start;
        };
        std::thread a;
        if (row.together) {
            a = std::thread(readA);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // B's read, in a thread of its own.
        std::unique_ptr<zvtest::ReadOfB> b;
        std::thread([&] { b = std::make_unique<zvtest::ReadOfB>(g); }).join();
        EXPECT_TRUE(b->ok) << b->log.text();
        EXPECT_EQ(zvtest::str(b->got), "for B");
        EXPECT_FALSE(b->rp.m_receivedEof);
        EXPECT_FALSE(b->rp.m_receivedClose);
        if (!row.together) {
            a = std::thread(readA);
        }
        a.join();
        EXPECT_TRUE(aOk);
        EXPECT_EQ(gotA.getSize(), 0u);
        EXPECT_EQ(aSp.m_sshChannelEof, row.end == 96);
        EXPECT_EQ(aSp.m_sshChannelClosed, row.end == 97);
        EXPECT_FALSE(aSp.m_timedOut);
        // CLOSE ends the holder's use of the transport; EOF does not.
        EXPECT_EQ(aDrop, row.end == 97);
        EXPECT_LT(aEnd.load(), row.together ? 2500 : 1500);
        EXPECT_TRUE(g.t->isConnected(g.log));
    }
}
