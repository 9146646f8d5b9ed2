// Two engines over loopback with fixed keys: on each, a sender thread and a
// receiver thread use the one connection at the same time, both directions
// byte-exact. The record layer leaves the engine's lock around each
// transport call, so a receiver blocked in a read never holds up its sender.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/log/LogNull.h"
#include "net/socket/clsTcp.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "net/tls/TlsTestUtil.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

// 64 MiB each way; the sanitizers run the same test on 16 MiB so that it
// stays a few seconds long.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uint64_t kBytesEachWay = 16ull << 20;
#else
constexpr uint64_t kBytesEachWay = 64ull << 20;
#endif

uint8_t patternAt(uint64_t pos, uint8_t salt) {
    return static_cast<uint8_t>(pos ^ (pos >> 9) ^ (pos >> 17) ^ salt);
}

// Copies bytes between two accepted connections until both have ended.
void relay(int a, int b) {
    std::vector<char> buf(1 << 16);
    bool open[2] = {true, true};
    const int fds[2] = {a, b};
    while (open[0] || open[1]) {
        pollfd p[2] = {{fds[0], static_cast<short>(open[0] ? POLLIN : 0), 0},
                       {fds[1], static_cast<short>(open[1] ? POLLIN : 0), 0}};
        if (::poll(p, 2, 20000) <= 0) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (!open[i] || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            const ssize_t n = ::recv(fds[i], buf.data(), buf.size(), 0);
            if (n <= 0) {
                open[i] = false;
                ::shutdown(fds[1 - i], SHUT_WR);
                continue;
            }
            if (!zvtest::writeAll(fds[1 - i], buf.data(), static_cast<size_t>(n))) {
                return;
            }
        }
    }
}

struct Side {
    TlsEndpoint ep;
    TlsProtocol tls;
    std::atomic<uint64_t> received{0};
    std::atomic<bool> sendOk{false};
    std::atomic<bool> receiveOk{false};
    std::atomic<bool> matches{true};
    // The sender's log when a send failed (read after the join).
    std::string sendError;
};

void sender(Side& s, uint8_t salt) {
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    std::vector<uint8_t> chunk(100000);
    uint64_t pos = 0;
    while (pos < kBytesEachWay) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), kBytesEachWay - pos));
        for (size_t i = 0; i < n; ++i) {
            chunk[i] = patternAt(pos + i, salt);
        }
        if (!s.tls.sendApplicationData(chunk.data(), static_cast<uint32_t>(n), s.ep, 20000, sp,
                                       log)) {
            s.sendError = log.text();
            return;
        }
        pos += n;
    }
    s.sendOk = true;
}

void receiver(Side& s, uint8_t salt) {
    SocketParams sp(nullptr);
    LogNull log;
    DataBuffer buf;
    uint64_t pos = 0;
    while (pos < kBytesEachWay) {
        buf.clear();
        bool reneg = false;
        if (!s.tls.receiveApplicationData(s.ep, buf, 20000, true, reneg, sp, log)) {
            return;
        }
        const uint8_t* p = buf.getData();
        for (uint32_t i = 0; i < buf.getSize(); ++i) {
            if (p[i] != patternAt(pos + i, salt)) {
                s.matches = false;
            }
        }
        pos += buf.getSize();
        s.received = pos;
    }
    s.receiveOk = pos == kBytesEachWay;
}

TEST(TlsThreads, SenderAndReceiverThreadsShareOneConnectionBothWays) {
    zvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    Side a;
    Side b;
    int fds[2] = {-1, -1};
    Side* sides[2] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        TlsEndpoint::SocketPin pin = sides[i]->ep.lockSocket();
        _clsTcp settings;
        SocketParams sp(nullptr);
        LogNull quiet;
        ASSERT_TRUE(
            pin->connectSocket(StringBuffer("127.0.0.1"), listener.port(), settings, sp, quiet));
        fds[i] = listener.accept(2000);
        ASSERT_GE(fds[i], 0);
    }
    std::thread relayThread(relay, fds[0], fds[1]);

    const TlsCipherSuiteInfo& suite = zvtest::kEcdheAes128Gcm;
    const zvtest::DirKeys k1 = zvtest::DirKeys::make(suite, 3, 11, 0);
    const zvtest::DirKeys k2 = zvtest::DirKeys::make(suite, 3, 22, 0);
    zvtest::installKeys(a.tls, suite, 3, &k1, &k2);
    zvtest::installKeys(b.tls, suite, 3, &k2, &k1);
    // As after a TLS 1.2 handshake between the two.
    TlsProtocolTestAccess::recordState(a.tls) = TlsRecordState::ClientEstablished;
    TlsProtocolTestAccess::recordState(b.tls) = TlsRecordState::ServerEstablished;

    std::thread threads[] = {
        std::thread(sender, std::ref(a), 1),
        std::thread(receiver, std::ref(a), 2),
        std::thread(sender, std::ref(b), 2),
        std::thread(receiver, std::ref(b), 1),
    };
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_TRUE(a.sendOk) << a.sendError;
    EXPECT_TRUE(b.sendOk) << b.sendError;
    EXPECT_TRUE(a.receiveOk) << a.received.load();
    EXPECT_TRUE(b.receiveOk) << b.received.load();
    EXPECT_TRUE(a.matches);
    EXPECT_TRUE(b.matches);
    const uint64_t records = (kBytesEachWay + tls::kMaxFragment - 1) / tls::kMaxFragment;
    EXPECT_GE(TlsProtocolTestAccess::currentWrite(a.tls)->m_seqNum, records);
    EXPECT_EQ(TlsProtocolTestAccess::currentWrite(a.tls)->m_seqNum,
              TlsProtocolTestAccess::currentRead(b.tls)->m_seqNum);
    EXPECT_EQ(TlsProtocolTestAccess::currentWrite(b.tls)->m_seqNum,
              TlsProtocolTestAccess::currentRead(a.tls)->m_seqNum);

    // A clean close: one side's close_notify is read by the other.
    SocketParams sp(nullptr);
    LogNull log;
    EXPECT_TRUE(a.tls.sendCloseNotify(a.ep, 3000, sp, log));
    EXPECT_TRUE(b.tls.readCloseNotify(b.ep, 3000, sp, log));
    a.ep.closeConnection(300, nullptr, log, false);
    b.ep.closeConnection(300, nullptr, log, false);
    relayThread.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace zavora
