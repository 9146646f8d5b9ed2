// The connection object over plain TCP: the route chosen from the settings,
// the receive passes and byte-source reads, the output-sink write with its
// retry, the partial-send report and the closes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/buffer/DataBufferView.h"
#include "core/io/SocketParams.h"
#include "core/io/zvIoParams.h"
#include "core/log/LogNull.h"
#include "net/conn/ConnTestUtil.h"
#include "net/conn/Socket2.h"
#include "net/socket/NetTestUtil.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/clsTls.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"

namespace zavora {
namespace {

using zvtest::hasLine;
using zvtest::steadyMs;
using zvtest::str;

// A connection object connected to a loopback listener, and the server's end.
class Socket2Tcp : public ::testing::Test {
protected:
    // The TCP handshake completes in the listener's queue, so connecting first and accepting
    // afterwards works on a single thread. A failed ASSERT leaves only this helper, not the test
    // that called it, so the test body still runs on after it.
    void connect(uint32_t timeoutMs = 30000) {
        ASSERT_TRUE(peer.listener.ok());
        ASSERT_TRUE(zvtest::connectDirect(*conn, peer.port(), timeoutMs));
        ASSERT_TRUE(peer.accept());
    }

    zvtest::ScriptedPeer peer;
    // Every test gets its own fixture object, so it starts with a connection object that has not
    // been connected yet.
    RefPin<Socket2> conn = zvtest::newSocket2();
};

TEST(Socket2Route, TheSettingsChooseAProxyOrTheDirectConnect) {
    zvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    // Nothing listens on this port, so a route through a proxy is bound to fail while the direct
    // route never touches it. That is what lets the result of the connect reveal the route.
    const uint16_t closedPort = zvtest::freeTcpPort();
    ASSERT_NE(closedPort, 0);
    // The columns up to tls are inputs; direct is the expected outcome, meaning that the connect
    // goes straight to the target and not through a proxy tunnel.
    struct Row {
        const char* what;
        int32_t socksVersion;
        bool httpProxy;
        bool tunnelOnlyTls;
        const char* proxyAuth;
        bool tls;
        bool direct;
    };
    // The rows around the HTTP proxy differ in one input at a time. A plain target goes direct
    // with an empty or Basic auth method, but NTLM, Digest and Negotiate need the tunnel, as do a
    // TLS target and tunnelOnlyTls being false. The method names vary in letter case on purpose to
    // cover different spellings.
    const Row rows[] = {
        {"no proxy", 0, false, true, "", false, true},
        {"SOCKS version 3 counts as none", 3, false, true, "", false, true},
        {"SOCKS4", 4, false, true, "", false, false},
        {"SOCKS5", 5, false, true, "", false, false},
        {"HTTP proxy, plain target", 0, true, true, "", false, true},
        {"HTTP proxy, plain target, Basic", 0, true, true, "basic", false, true},
        {"HTTP proxy, plain target, NTLM", 0, true, true, "NTLM", false, false},
        {"HTTP proxy, plain target, Digest", 0, true, true, "digest", false, false},
        {"HTTP proxy, plain target, Negotiate", 0, true, true, "Negotiate", false, false},
        {"HTTP proxy tunnelling everything", 0, true, false, "", false, false},
        {"HTTP proxy, TLS target", 0, true, true, "", true, false},
        {"no proxy, TLS target", 0, false, true, "", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        _clsTls settings;
        settings.socksVersion = row.socksVersion;
        (void)settings.socksHostname.setFromUtf8("127.0.0.1");
        // The SOCKS host and port are filled in for every row, even with version 0 or 3, so the
        // version alone must decide whether SOCKS is used.
        settings.socksPort = closedPort;
        if (row.httpProxy) {
            (void)settings.httpProxyHostname.setFromUtf8("127.0.0.1");
            settings.httpProxyPort = closedPort;
        }
        settings.proxyConnectForTlsOnly = row.tunnelOnlyTls;
        (void)settings.httpProxyAuthMethod.setFromUtf8(row.proxyAuth);
        RefPin<Socket2> conn = zvtest::newSocket2();
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        // In the row with TLS and no proxy the route is direct but the call still fails, because
        // the listener never answers a handshake.
        const bool ok = conn->socket2Connect(StringBuffer("127.0.0.1"), listener.port(), row.tls,
                                             settings, 4000, sp, log);
        // The trace line gives away the route even when the connect itself fails, which the return
        // value alone could not do for the TLS row.
        EXPECT_EQ(hasLine(log, "enter: connect2"), row.direct) << log.text();
        // Only a plain direct connect reaches the listener.
        EXPECT_EQ(ok, row.direct && !row.tls) << log.text();
        // The timeout and the kind are expected in every row, so they must hold after a failed
        // connect too.
        EXPECT_EQ(conn->getTimeoutMs(), 4000u);
        EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
        // The listener is shared by the rows, so a connection waiting in its queue is taken and
        // closed before the next one. After a failed connect there may be none, hence the wait of
        // 0.
        const int fd = listener.accept(ok ? 2000 : 0);
        if (fd >= 0) {
            close(fd);
        }
    }
}

TEST(Socket2Route, TheSystemProxyFoundFeedsTheTunnelDecision) {
    // The user's https proxy is a scripted peer; once the effective-proxy
    // lookup stored it, a connect with every connection tunnelled sends it a
    // CONNECT for the target.
    zvtest::ScriptedPeer proxy;
    ASSERT_TRUE(proxy.listener.ok());
    // Both spellings of the variable are controlled for the length of the test, so a proxy
    // configured on the machine running it cannot replace the scripted peer.
    zvtest::ScopedEnv env("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()) + "/");
    zvtest::ScopedEnv env2("HTTPS_PROXY", nullptr);
    _clsTls settings;
    settings.useSystemProxy = true;
    settings.proxyConnectForTlsOnly = false;
    StringBuffer host;
    int32_t port = 0;
    LogNull quiet;
    // Asking for the system proxy is not enough by itself: the settings report a proxy only after
    // the lookup below has run, so the lookup must come before the connect.
    EXPECT_FALSE(settings.hasHttpProxy());
    settings.getEffectiveHttpProxy(true, host, port, quiet);
    ASSERT_TRUE(settings.hasHttpProxy());
    EXPECT_EQ(port, proxy.port());

    bool ok = false;
    zvtest::RecordingLog log;
    RefPin<Socket2> conn = zvtest::newSocket2();
    // The connect blocks until the proxy answers its CONNECT, so it runs on its own thread while
    // this one plays the proxy. The variables ok and log belong to that thread until the join.
    std::thread client([&] {
        SocketParams sp(nullptr);
        // Nothing has to listen on port 4443: the target is only named in the request, and without
        // TLS no further exchange follows the proxy's 200 reply.
        ok = conn->socket2Connect(StringBuffer("127.0.0.1"), 4443, false, settings, 4000, sp, log);
    });
    ASSERT_TRUE(proxy.accept());
    // The request line is 33 bytes long: 8 for the verb and its blank, 14 for the host and port, 9
    // for the blank and version, 2 for the line end. Any header lines after it are left unread.
    const std::string request = proxy.reads(33);
    proxy.sends("HTTP/1.1 200 Connection established\r\n\r\n");
    client.join();
    EXPECT_EQ(request, "CONNECT 127.0.0.1:4443 HTTP/1.1\r\n");
    EXPECT_TRUE(ok) << log.text();
}

TEST(Socket2Route, AFailedDirectConnectLogsItsReason) {
    const uint16_t closedPort = zvtest::freeTcpPort();
    ASSERT_NE(closedPort, 0);
    RefPin<Socket2> conn = zvtest::newSocket2();
    _clsTls settings;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    // The blank and the line end around the address must not matter: a rejected connection can
    // only be reported once the address has been understood.
    EXPECT_FALSE(conn->socket2Connect(StringBuffer(" 127.0.0.1\r\n"), closedPort, false, settings,
                                      4000, sp, log));
    EXPECT_EQ(sp.m_connectFailReason, kConnectFailRejected);
    EXPECT_TRUE(hasLine(log, "data: ConnectFailReason = Connection rejected")) << log.text();
    EXPECT_TRUE(conn->isSocketInvalid());
}

TEST_F(Socket2Tcp, ConnectsAsKindOneAndClearsTheReadAheadBuffer) {
    // These bytes stand for leftovers of an earlier connection. If connecting kept them, the next
    // read would return them as data from the new peer.
    ASSERT_TRUE(conn->appendReceived(reinterpret_cast<const uint8_t*>("old"), 3));
    EXPECT_EQ(conn->getBufferedData()->getViewSize(), 3u);
    connect(1234);
    EXPECT_EQ(conn->getBufferedData()->getViewSize(), 0u);
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
    EXPECT_EQ(conn->getTimeoutMs(), 1234u);
    EXPECT_FALSE(conn->isSocketInvalid());
    LogNull log;
    EXPECT_TRUE(conn->isConnected(true, log));
    // A plain TCP connection has no SSH layer beneath it, so the channel number is 0 and there is
    // no transport.
    EXPECT_EQ(conn->getSshChannelNum(), 0);
    EXPECT_FALSE(conn->getSshTransport());
    EXPECT_NE(conn->getUnderlyingSocket(), nullptr);
    StringBuffer addr;
    int32_t port = 0;
    EXPECT_TRUE(conn->getSockName(addr, port, log));
    EXPECT_STREQ(addr.getString(), "127.0.0.1");
    EXPECT_GT(port, 0);
}

TEST(Socket2Receive, ReceiveAtLeastWithEnoughBufferedDoesNotReceive) {
    // Unconnected: any receive would fail.
    RefPin<Socket2> conn = zvtest::newSocket2();
    DataBuffer buf;
    ASSERT_TRUE(buf.append("0123456789", 10));
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    // The minimum counts bytes already in the buffer: 10 are there and 10 are asked for, so the
    // call succeeds with no receive and no log line.
    EXPECT_TRUE(conn->receiveAtLeast(buf, 10, 4096, 1000, sp, log));
    EXPECT_TRUE(log.lines.empty()) << log.text();
    EXPECT_EQ(str(buf), "0123456789");
    // One byte more than is buffered forces a receive, which fails on the unconnected object.
    EXPECT_FALSE(conn->receiveAtLeast(buf, 11, 4096, 1000, sp, log));
}

TEST_F(Socket2Tcp, ReceiveAtLeastGathersPassesUntilTheMinimum) {
    connect();
    // The first 3 bytes fall short of the minimum of 6, so a second pass has to wait for the other
    // 5. The result is all 8, since the minimum is not an upper limit.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)zvtest::writeAll(peer.fd, "abc", 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)zvtest::writeAll(peer.fd, "defgh", 5);
    });
    DataBuffer buf;
    SocketParams sp(nullptr);
    LogNull log;
    EXPECT_TRUE(conn->receiveAtLeast(buf, 6, 4096, 5000, sp, log));
    later.join();
    EXPECT_EQ(str(buf), "abcdefgh");
    // A pass receives at most maxBytesPerPass.
    peer.sends("xyz");
    DataBuffer rest;
    EXPECT_TRUE(conn->receiveAtLeast(rest, 1, 1, 5000, sp, log));
    EXPECT_EQ(str(rest), "x");
}

TEST_F(Socket2Tcp, ReadSourceServesExactlyWhatIsAskedAndKeepsTheRest) {
    connect();
    peer.sends("0123456789");
    uint8_t out[64];
    uint32_t n = 0;
    // The flag starts as true so that the check for false below proves the call resets it.
    bool eos = true;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(conn->_readSource(out, 4, n, eos, sp, 5000, log));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "0123");
    EXPECT_FALSE(eos);
    // The peer goes away: the kept bytes are still served without a receive.
    peer.closes();
    // Room for 64 bytes is offered but 6 are kept; the call returns those 6 and does not wait to
    // fill the rest.
    ASSERT_TRUE(conn->_readSource(out, sizeof(out), n, eos, sp, 5000, log));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "456789");
    // Now a receive is needed and meets the close.
    zvtest::RecordingLog rec;
    EXPECT_FALSE(conn->_readSource(out, sizeof(out), n, eos, sp, 5000, rec));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(eos);
    EXPECT_TRUE(hasLine(rec, "data: receiveBytesFailure = Socket connection closed."))
        << rec.text();
    EXPECT_TRUE(hasLine(rec, "data: numBytesInBufferAfterFail = 0")) << rec.text();
}

TEST_F(Socket2Tcp, ReadSourceRefusesBadArguments) {
    connect();
    peer.sends("xyz");
    uint8_t out[8];
    // A nonzero start value shows that the refused calls set the count to 0.
    uint32_t n = 7;
    bool eos = true;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    EXPECT_FALSE(conn->_readSource(out, 0, n, eos, sp, 1000, log));
    EXPECT_FALSE(conn->_readSource(nullptr, 8, n, eos, sp, 1000, log));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(log.lines.empty()) << log.text();
    // These are not socket parameters, and the call refuses them with an error line, whereas a
    // zero size or a null pointer is refused silently.
    _zvIoParams plain(nullptr);
    EXPECT_FALSE(conn->_readSource(out, 8, n, eos, plain, 1000, log));
    EXPECT_EQ(log.text(), "error: Internal error: Socket/IO params not valid.");
    // Nothing was consumed by the refused calls.
    ASSERT_TRUE(conn->_readSource(out, 8, n, eos, sp, 1000, log));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "xyz");
}

TEST_F(Socket2Tcp, ReadSourceDbHandsOverKeptBytesFirst) {
    connect();
    peer.sends("abcdef");
    // Taking 2 of the 6 bytes leaves "cdef" kept in the connection object for the next call.
    uint8_t out[2];
    uint32_t n = 0;
    bool eos = false;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(conn->_readSource(out, 2, n, eos, sp, 1000, log));
    DataBuffer db;
    ASSERT_TRUE(conn->_readSourceDb(db, eos, sp, 0, 1000, log));
    EXPECT_EQ(str(db), "cdef");
    peer.sends("gh");
    // The buffer is not cleared between calls: new bytes are appended after "cdef".
    ASSERT_TRUE(conn->_readSourceDb(db, eos, sp, 0, 1000, log));
    EXPECT_EQ(str(db), "cdefgh");
}

TEST_F(Socket2Tcp, ReceiveMoreWithTimeoutZeroOnlyTakesWhatIsWaiting) {
    connect();
    DataBuffer buf;
    bool eos = true;
    SocketParams sp(nullptr);
    LogNull log;
    const int64_t t0 = steadyMs();
    // A timeout of 0 means a single look without waiting, not an endless wait. Finding nothing
    // counts as a timeout, and the 250 ms bound only leaves room for a slow machine.
    EXPECT_FALSE(conn->receiveMore(buf, 4096, 0, eos, sp, log));
    EXPECT_LT(steadyMs() - t0, 250);
    EXPECT_TRUE(sp.m_timedOut);
    EXPECT_EQ(buf.getSize(), 0u);
    peer.sends("waiting");
    EXPECT_TRUE(conn->receiveMore(buf, 4096, 0, eos, sp, log));
    EXPECT_EQ(str(buf), "waiting");
    EXPECT_FALSE(eos);
}

TEST_F(Socket2Tcp, ReceiveMoreTimesOut) {
    connect();
    DataBuffer buf;
    bool eos = false;
    SocketParams sp(nullptr);
    LogNull log;
    const int64_t t0 = steadyMs();
    EXPECT_FALSE(conn->receiveMore(buf, 4096, 150, eos, sp, log));
    const int64_t took = steadyMs() - t0;
    // The lower bound sits a little under the 150 ms asked for to allow for timer rounding; the
    // upper one tolerates a busy machine.
    EXPECT_GE(took, 120);
    EXPECT_LT(took, 2000);
    EXPECT_TRUE(sp.m_timedOut);
}

// A peer that reads nothing for 2 s, then everything; our socket with the
// smallest send buffer so that a large write stops part way.
TEST(Socket2Write, APartialSendIsRetriedOnlyBelow1500Ms) {
    const uint32_t kTotal = 1 << 20;
    std::string data(kTotal, '\0');
    for (uint32_t i = 0; i < kTotal; ++i) {
        // The pattern repeats every 23 bytes, which divides no power of two, so losing or
        // repeating a block of such a size would shift the letters and show up in the comparison.
        data[i] = static_cast<char>('a' + i % 23);
    }
    // The two values sit on either side of the retry limit. Both run out before the reader wakes
    // at 2000 ms, so both runs meet a timeout part way; only a retry lasts long enough for the
    // reader to drain the rest.
    for (uint32_t timeoutMs : {1499u, 1500u}) {
        SCOPED_TRACE(timeoutMs);
        zvtest::LoopbackListener listener;
        ASSERT_TRUE(listener.ok());
        // The buffer is reduced on the listening socket before the connect because accepted
        // sockets inherit it. With large buffers at both ends the kernel could absorb far more of
        // the data before the write stalls.
        zvtest::setReceiveBuffer(listener.fd(), 4096);
        RefPin<Socket2> conn = zvtest::newSocket2();
        ASSERT_TRUE(zvtest::connectDirect(*conn, listener.port(), timeoutMs));
        LogNull log;
        conn->setSoSndBuf(4096, log);
        const int server = listener.accept(2000);
        ASSERT_GE(server, 0);
        std::string got;
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2000));
            got = zvtest::readSome(server, kTotal, 10000);
        });
        SocketParams sp(nullptr);
        zvtest::RecordingLog rec;
        // The write takes no timeout argument; the one given when connecting applies.
        const bool ok =
            conn->writeOutputBytes(reinterpret_cast<const uint8_t*>(data.data()), kTotal, sp, rec);
        // Closing before the join gives the reader an end of stream in the failing run, where the
        // full count never arrives. The received text is read only after the join.
        conn->closeNoLog(true, false, 10, nullptr);
        reader.join();
        close(server);
        if (timeoutMs == 1499) {
            EXPECT_TRUE(ok) << rec.text();
            EXPECT_EQ(got.size(), kTotal);
            EXPECT_TRUE(got == data);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(sp.hasOnlyTimeout());
            // Some bytes but not all must have arrived, and they must form an unbroken start of
            // the data.
            EXPECT_GT(got.size(), 0u);
            EXPECT_LT(got.size(), kTotal);
            EXPECT_EQ(got, data.substr(0, got.size()));
        }
    }
}

TEST(Socket2Write, ATimeoutAfterAPartialSendIsReportedWithTheCounts) {
    zvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    zvtest::setReceiveBuffer(listener.fd(), 4096);
    RefPin<Socket2> conn = zvtest::newSocket2();
    ASSERT_TRUE(zvtest::connectDirect(*conn, listener.port()));
    LogNull quiet;
    conn->setSoSndBuf(4096, quiet);
    const int server = listener.accept(2000);
    ASSERT_GE(server, 0);
    const std::string data(1 << 20, 'x');
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    // Nobody reads from the accepted socket, so the send fills the buffers and then stalls until
    // its 200 ms are over.
    EXPECT_FALSE(conn->sendBytesLogPartial(reinterpret_cast<const uint8_t*>(data.data()),
                                           static_cast<uint32_t>(data.size()), 0, 200, log, sp));
    EXPECT_TRUE(hasLine(log, "error: Timeout after partial send.")) << log.text();
    uint32_t sent = 0;
    uint32_t unsent = 0;
    for (const std::string& line : log.lines) {
        if (line.rfind("data: numBytesSent = ", 0) == 0) {
            // 21 is the length of the prefix matched above, so only the digits are converted; the
            // longer name below makes it 23.
            sent = static_cast<uint32_t>(std::stoul(line.substr(21)));
        }
        if (line.rfind("data: numBytesUnsent = ", 0) == 0) {
            unsent = static_cast<uint32_t>(std::stoul(line.substr(23)));
        }
    }
    EXPECT_GT(sent, 0u);
    // The two counts must add up to the full 1048576 bytes, so no byte goes unreported. A missing
    // line would leave its count at 0 and fail the checks.
    EXPECT_EQ(sent + unsent, data.size());
    close(server);
}

TEST_F(Socket2Tcp, CloseNoLogWaitsAtMost100Ms) {
    connect();
    const int64_t t0 = steadyMs();
    // The peer never closes: a graceful close drains until its limit.
    conn->closeNoLog(true, false, 5000, nullptr);
    const int64_t took = steadyMs() - t0;
    // The call was given 5000 ms, so an end between these bounds shows that its own cap of about
    // 100 ms took over, and that it did wait for the peer first.
    EXPECT_GE(took, 80);
    EXPECT_LT(took, 1000);
    EXPECT_TRUE(conn->isSocketInvalid());
}

TEST_F(Socket2Tcp, ASendAndReceiveRoundTrip) {
    connect();
    SocketParams sp(nullptr);
    LogNull log;
    uint32_t sent = 0;
    DataBuffer out;
    ASSERT_TRUE(out.append("ping", 4));
    ASSERT_TRUE(conn->sendBytes(out, 0, false, 2000, sent, log, sp));
    EXPECT_EQ(sent, 4u);
    EXPECT_EQ(peer.reads(4), "ping");
    peer.sends("pong");
    DataBuffer in;
    ASSERT_TRUE(conn->receiveOnce(in, 4096, 2000, sp, log));
    EXPECT_EQ(str(in), "pong");
}

}  // namespace
}  // namespace zavora
