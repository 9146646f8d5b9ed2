// Concurrency: one receiver at a time, a sender and a receiver together on
// one socket, a close while another thread receives, and many lookups whose
// time-outs expire while their workers are still running.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "net/socket/DnsCache.h"
#include "net/socket/DomainLookup.h"
#include "net/socket/LookupWorker.h"
#include "net/socket/NetTestUtil.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTcp.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/WaitUntil.h"

namespace zavora {
namespace {

using zvtest::steadyMs;

TEST(SocketThreads, ASecondReceiverIsRefusedAtOnce) {
    zvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    ZavoraSocket sock;
    _clsTcp settings;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(sock.connectSocket(StringBuffer("127.0.0.1"), listener.port(), settings, sp, log));
    const int server = listener.accept(2000);
    ASSERT_GE(server, 0);

    // The second receive starts once the first holds the receive guard.
    static std::promise<void>* guardRaised;
    std::promise<void> raised;
    guardRaised = &raised;
    ZavoraSocket::setReceiveHook([](const ZavoraSocket*, ZavoraSocket::ReceivePoint point) {
        if (point == ZavoraSocket::ReceivePoint::GuardRaised && guardRaised != nullptr) {
            guardRaised->set_value();
            guardRaised = nullptr;
        }
    });
    std::atomic<bool> firstDone{false};
    std::string firstData;
    std::thread first([&] {
        uint8_t buf[8];
        uint32_t len = sizeof(buf);
        SocketParams mine(nullptr);
        LogNull quiet;
        if (sock.receiveBytes(buf, len, false, 30000, mine, quiet)) {
            firstData.assign(reinterpret_cast<char*>(buf), len);
        }
        firstDone.store(true);
    });
    const bool firstReceiving =
        raised.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ZavoraSocket::setReceiveHook(nullptr);
    if (!firstReceiving) {
        ADD_FAILURE() << "the first receive never started";
        ASSERT_TRUE(zvtest::writeAll(server, "x", 1));
        first.join();
        close(server);
        return;
    }
    uint8_t buf[8];
    uint32_t len = sizeof(buf);
    SocketParams mine(nullptr);
    zvtest::RecordingLog rec;
    const int64_t t0 = steadyMs();
    EXPECT_FALSE(sock.receiveBytes(buf, len, false, 5000, mine, rec));
    // Refused, not left to wait out its time-out behind the first receive
    // (which waits up to 30 s for data that only comes below).
    EXPECT_LT(steadyMs() - t0, 5000);
    EXPECT_EQ(rec.text(), "error: Another thread is already receiving on this socket.");
    // The receive in progress is trusted: the connection counts as standing
    // without a peek.
    EXPECT_TRUE(sock.isConnected_recv_peek(rec));
    EXPECT_FALSE(firstDone.load());
    ASSERT_TRUE(zvtest::writeAll(server, "data", 4));
    first.join();
    EXPECT_EQ(firstData, "data");
    close(server);
}

TEST(SocketThreads, SendAndReceiveTogetherThroughAnEcho) {
    if (!zvtest::haveCommand("socat")) {
        GTEST_SKIP() << "socat is not available";
    }
    zvtest::PeerProcess peer;
    ASSERT_TRUE(
        peer.startListening({"socat", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr", "EXEC:cat"}));
    ZavoraSocket sock;
    _clsTcp settings;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(sock.connectSocket(StringBuffer("127.0.0.1"), peer.port(), settings, sp, log));
    const zvtest::Bytes data = zvtest::randomBytes(1 << 20, 99);
    std::atomic<bool> sendOk{false};
    std::thread sender([&] {
        SocketParams mine(nullptr);
        LogNull quiet;
        uint32_t sent = 0;
        sendOk.store(sock.sendBytes(data.data(), static_cast<uint32_t>(data.size()), 0, true, false,
                                    10000, sent, mine, quiet) &&
                     sent == data.size());
    });
    std::vector<uint8_t> back(data.size());
    uint32_t len = static_cast<uint32_t>(back.size());
    SocketParams mine(nullptr);
    EXPECT_TRUE(sock.receiveExactly(back.data(), len, false, 10000, mine, log));
    sender.join();
    EXPECT_TRUE(sendOk.load());
    EXPECT_EQ(len, data.size());
    EXPECT_TRUE(back == data);
}

TEST(SocketThreads, CloseWhileAnotherThreadReceivesEndsTheReceiveWithinASlice) {
    zvtest::LoopbackListener listener;
    ZavoraSocket sock;
    _clsTcp settings;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(sock.connectSocket(StringBuffer("127.0.0.1"), listener.port(), settings, sp, log));
    const int server = listener.accept(2000);
    // The close comes once the receiver is about to wait for data.
    static std::atomic<bool> waiting;
    waiting.store(false);
    ZavoraSocket::setReceiveHook([](const ZavoraSocket*, ZavoraSocket::ReceivePoint point) {
        if (point == ZavoraSocket::ReceivePoint::Waiting) {
            waiting.store(true);
        }
    });
    std::atomic<int64_t> ended{0};
    std::thread receiver([&] {
        uint8_t buf[8];
        uint32_t len = sizeof(buf);
        SocketParams mine(nullptr);
        LogNull quiet;
        (void)sock.receiveBytes(buf, len, false, 60000, mine, quiet);
        ended.store(steadyMs());
    });
    const bool receiverWaits = zvtest::waitUntil([] { return waiting.load(); });
    ZavoraSocket::setReceiveHook(nullptr);
    EXPECT_TRUE(receiverWaits) << "the receive never waited for data";
    const int64_t closedAt = steadyMs();
    sock.closeSocketHandle();
    receiver.join();
    // Ended by the close, long before the receive's own minute is up; the
    // margin is for a loaded machine, a slice itself is at most 333 ms.
    EXPECT_LT(ended.load() - closedAt, 30000);
    EXPECT_TRUE(sock.isInvalidSocket());
    close(server);
}

// Fifty lookups at once on both worker kinds, the DNS cache switched on.
// Thirty are answered after 150 ms, around their time-outs (50..250 ms), so
// that callers stop waiting just as their workers finish; twenty are held by
// the resolver until every call has returned, so those calls can only have
// ended by their own time-out, however slowly the machine runs. The workers
// that outlive their callers clean up after themselves once the resolver lets
// go of them.
TEST(SocketThreads, FiftyConcurrentLookupsWithExpiringTimeouts) {
    constexpr int kCalls = 50;
    constexpr int kHeld = 20;
    // Blocks of five, so that the held names cover both worker kinds and
    // every time-out.
    const auto isHeld = [](int i) { return (i / 5) % 3 == 0; };
    zvtest::ScriptedResolver resolver;
    resolver.delayMs.store(150);
    for (int i = 0; i < kCalls; ++i) {
        const std::string host = "host" + std::to_string(i) + ".example";
        resolver.answer(host, "127.0.0." + std::to_string(i + 1));
        if (isHeld(i)) {
            resolver.hold(host);
        }
    }
    dnsCacheSetEnabledForTest(true, 0);
    std::vector<std::thread> threads;
    std::atomic<int> returned{0};
    std::atomic<int> heldTimedOut{0};
    std::atomic<int> answeredEnded{0};
    for (int i = 0; i < kCalls; ++i) {
        threads.emplace_back([&, i] {
            const std::string host = "host" + std::to_string(i) + ".example";
            const uint32_t timeoutMs = 50 + static_cast<uint32_t>(i % 5) * 50;  // 50..250
            bool ok = false;
            bool late = false;
            if (i % 2 == 0) {
                SocketParams sp(nullptr);
                LogNull log;
                StringBuffer ip;
                ok = dnsLookup(StringBuffer(host.c_str()), timeoutMs, sp, log, ip);
                late = sp.m_timedOut;
            } else {
                zvtest::AbortingEvent ev;
                ProgressMonitorPtr holder(&ev, 5, 100, 0);
                ZavoraSocket sock;
                _clsTcp settings;
                settings.connectTimeoutMs = static_cast<int32_t>(timeoutMs);
                SocketParams sp(holder.getPm());
                LogNull log;
                // Port 9 of the loopback is closed: a resolved name ends as a
                // refused connection, an expired lookup as a DNS time-out.
                (void)sock.connectSocket(StringBuffer(host.c_str()), 9, settings, sp, log);
                ok = sp.m_connectFailReason == kConnectFailRejected;
                late = sp.m_connectFailReason == kConnectFailDnsTimeout;
            }
            if (isHeld(i)) {
                heldTimedOut.fetch_add(!ok && late ? 1 : 0);
            } else {
                answeredEnded.fetch_add(ok != late ? 1 : 0);
            }
            returned.fetch_add(1);
        });
    }
    // A call that waits for its worker past its time-out is still waiting
    // here, behind a held name.
    (void)zvtest::waitUntil([&] { return returned.load() == kCalls; }, std::chrono::seconds(60));
    const int returnedWhileHeld = returned.load();
    resolver.releaseHeld();
    for (std::thread& t : threads) {
        t.join();
    }
    dnsCacheSetEnabledForTest(false, 0);
    EXPECT_EQ(returnedWhileHeld, kCalls) << "calls still waiting for a held lookup";
    EXPECT_EQ(heldTimedOut.load(), kHeld);
    // The others either have their answer or timed out, nothing else.
    EXPECT_EQ(answeredEnded.load(), kCalls - kHeld);
    EXPECT_TRUE(resolver.waitIdle(5000));
    // The last workers release their jobs before the process ends.
    EXPECT_TRUE(zvtest::waitUntil([] { return g_lookupWorkersRunning.load() == 0; }));
}

}  // namespace
}  // namespace zavora
