// The transport lock: socket options that must not wait, forwarders that
// do, and sends from several threads that stay whole packets in sequence.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SshTestUtil.h"
#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraCritSec.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "ssh/SshTransport.h"
#include "support/WaitUntil.h"

using zavora::CritSecExitor;
using zavora::DataBuffer;
using zavora::SocketParams;
using zvtest::SshDirConf;
using zvtest::SshKeys;
using zvtest::SshPythonPeer;
using zvtest::TransportHolder;

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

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
    int64_t start = nowMs();
    t->setTcpNoDelay(true, log);
    EXPECT_LT(nowMs() - start, 500);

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
        connectedAt = nowMs();
    });
    const bool forwarderWaits = zvtest::waitUntil([] { return blocked.load(); });
    zavora::ZavoraCritSec::setContentionHookForTest(nullptr);
    EXPECT_TRUE(forwarderWaits) << "the forwarder never waited for the lock";
    const int64_t releasedAt = nowMs();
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
