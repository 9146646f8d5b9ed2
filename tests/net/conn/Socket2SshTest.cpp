// The connection object over an SSH tunnel, driven by a stand-in transport
// whose channels are real loopback connections: the kind transitions, data
// through a channel to an echo peer, what EOF, CLOSE, a disconnect and a
// failed open do, the dispatch of the forwarders and the closes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "net/conn/ConnTestUtil.h"
#include "net/conn/FakeSshTransport.h"
#include "net/conn/Socket2.h"
#include "net/conn/SshTunnelTransport.h"
#include "net/socket/NetTestUtil.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/clsTls.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::FakeSshTransport;
using zvtest::hasLine;
using zvtest::install;
using zvtest::newTransport;
using zvtest::openChannel;
using zvtest::str;

// A connection of kind 2 whose TLS channel runs over a channel stream of
// the transport with the given channel number.
void putTunnelUnderTls(Socket2& conn, FakeSshTransport* t, int32_t channel) {
    // The stream and the kind are set by hand and no TLS handshake runs, so this suits calls that
    // only look for a tunnel under TLS. The connection's own transport is not touched, so a test
    // can install one as well.
    Socket2TestAccess::tls(conn).getEndpoint().setStream(t->channelStream(channel));
    Socket2TestAccess::setKind(conn, Socket2::kKindTls);
}

// Fixture for tests that need a peer sending back what it receives. The transport is held by the
// fixture as well as by the connection, so its recorded calls and its reference count can still be
// read after the connection has let it go.
class Socket2Ssh : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests below may rely on
        // the echo peer being there.
        if (!zvtest::haveCommand("socat")) {
            GTEST_SKIP() << "socat is not available";
        }
        // With fork, socat serves each connection in a child of its own and goes on listening.
        // Tests that connect a second time to the same port need this.
        ASSERT_TRUE(echo.startListening(
            {"socat", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"}));
    }

    zvtest::PeerProcess echo;
    // Members are destroyed in reverse order: the connection goes first and gives up its channel
    // while the transport and the echo peer still exist.
    RefPin<FakeSshTransport> transport = newTransport();
    RefPin<Socket2> conn = zvtest::newSocket2();
};

// A connection of kind 3 whose channel leads to a listener the test scripts.
class Socket2SshTarget : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.listener.ok());
        LogNull quiet;
        // The channel is opened before accept() is called, in one thread. This works because the
        // kernel completes a loopback connection into the listener's backlog without waiting for
        // accept.
        ASSERT_TRUE(openChannel(*conn, transport.get(), peer.port(), sp, quiet));
        ASSERT_TRUE(peer.accept());
    }

    zvtest::ScriptedPeer peer;
    RefPin<FakeSshTransport> transport = newTransport();
    RefPin<Socket2> conn = zvtest::newSocket2();
    // Shared by the open and the reads of a test, so that the flags a read leaves here can be
    // checked after the call.
    SocketParams sp{nullptr};
};

// Follows the reference count through each way of setting and removing the transport. The test
// holds one reference throughout, so 2 means that the connection holds one too and 1 means that it
// has let go.
TEST(Socket2SshKind, InstallingAndDroppingTheTransport) {
    RefPin<FakeSshTransport> t = newTransport();
    RefPin<Socket2> conn = zvtest::newSocket2();
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);

    install(*conn, t.get(), 7);
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindSshChannel);
    EXPECT_EQ(conn->getSshChannelNum(), 7);
    EXPECT_EQ(t->getRefCount(), 2);
    EXPECT_EQ(conn->getSshTransport().get(), t.get());

    // The same transport again: the caller's reference moves in, one stays.
    install(*conn, t.get(), 8);
    EXPECT_EQ(t->getRefCount(), 2);
    EXPECT_EQ(conn->getSshChannelNum(), 8);

    // A null transport takes the connection back to plain TCP and releases the reference it held.
    conn->setSshTransport(nullptr, -1);
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
    EXPECT_EQ(t->getRefCount(), 1);

    install(*conn, t.get(), 9);
    conn->dropSshTransport();
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
    // Dropping the transport puts the channel number at 0, whereas -1 stands for a transport that
    // is installed but has no channel.
    EXPECT_EQ(conn->getSshChannelNum(), 0);
    EXPECT_EQ(t->getRefCount(), 1);

    install(*conn, t.get(), 9);
    // Taking the transport moves the connection's reference to the caller without releasing it.
    // The caller has to call decRefCount itself, and only then is the count back at 1.
    SshTunnelTransport* taken = conn->takeSshTransport();
    EXPECT_EQ(taken, t.get());
    EXPECT_FALSE(conn->getSshTransport());
    taken->decRefCount();
    EXPECT_EQ(t->getRefCount(), 1);
}

TEST(Socket2SshKind, ClosingTheTunnelDisconnectsOnlyTheLastReference) {
    // The tunnel is closed once as the only holder and once with a second holder, as when another
    // connection shares the transport. Only the first case may end the SSH connection.
    for (const bool heldElsewhere : {false, true}) {
        SCOPED_TRACE(heldElsewhere);
        std::vector<std::string> seen;
        FakeSshTransport* t = FakeSshTransport::createNew();
        // The events go to a vector outside the transport, because the transport's own record is
        // gone once it has been deleted, and the deletion is one of the events to be seen.
        t->externalLog = &seen;
        RefPin<FakeSshTransport> other;
        if (heldElsewhere) {
            // Without this pin the reference made by install is the only one, so closing the
            // tunnel deletes the transport and t must not be used afterwards.
            other = RefPin<FakeSshTransport>(t);
        }
        RefPin<Socket2> conn = zvtest::newSocket2();
        install(*conn, t, 3);
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        EXPECT_TRUE(conn->sshCloseTunnel(sp, log));
        EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
        EXPECT_FALSE(conn->getSshTransport());
        EXPECT_EQ(conn->getSshChannelNum(), 0);
        // The order counts: the SSH disconnect has to go out while the TCP connection is still
        // open, and the object is deleted last.
        const std::vector<std::string> last = {"disconnect", "closeTcp", "deleted"};
        if (heldElsewhere) {
            // With another holder left, closing the tunnel only gives up a reference. Neither the
            // disconnect nor the TCP close is called, since that would cut off the other holder.
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(t->getRefCount(), 1);
            other.reset();
            // Releasing the last reference this way deletes the transport without a disconnect.
            // The disconnect belongs to sshCloseTunnel, not to the destruction.
            EXPECT_EQ(seen, std::vector<std::string>{"deleted"});
        } else {
            EXPECT_EQ(seen, last);
        }
    }
}

TEST(Socket2SshKind, ClosingTheTunnelWithoutATransportSucceeds) {
    RefPin<Socket2> conn = zvtest::newSocket2();
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    // Having no tunnel to close counts as success, so a caller need not check for one first.
    EXPECT_TRUE(conn->sshCloseTunnel(sp, log));
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
    EXPECT_EQ(log.text(), "enter: sshCloseTunnel\nleave");
}

TEST(Socket2SshKind, ASocksRouteDiscardsTheTunnel) {
    // A port that nothing listens on makes the connect through the proxy fail at once. The test is
    // about what has become of the tunnel by then, not about the proxy.
    const uint16_t closedPort = zvtest::freeTcpPort();
    ASSERT_NE(closedPort, 0);
    // Both versions take the same course, and the number ends up in the message: 4 gives "SOCKS4
    // proxy.", 5 gives "SOCKS5 proxy.".
    for (const int32_t version : {4, 5}) {
        SCOPED_TRACE(version);
        RefPin<FakeSshTransport> t = newTransport();
        RefPin<Socket2> conn = zvtest::newSocket2();
        install(*conn, t.get(), 3);
        _clsTls settings;
        settings.socksVersion = version;
        (void)settings.socksHostname.setFromUtf8("127.0.0.1");
        settings.socksPort = closedPort;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        EXPECT_FALSE(
            conn->socket2Connect(StringBuffer("127.0.0.1"), 80, false, settings, 2000, sp, log));
        const std::string found =
            "error: Found existing SSH Tunnel when trying to connect via SOCKS" +
            std::to_string(version) + " proxy.";
        EXPECT_TRUE(hasLine(log, found)) << log.text();
        EXPECT_TRUE(hasLine(log, "error: discarding the SSH tunnel...")) << log.text();
        // The tunnel is gone although the connect failed: it is not put back for a later attempt.
        EXPECT_FALSE(conn->getSshTransport());
        EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
        EXPECT_EQ(t->getRefCount(), 1);
    }
}

// Goes from opening a channel, through a round trip of data, to a second connect on the same
// transport, which has to replace the channel and keep the tunnel.
TEST_F(Socket2Ssh, Connect2OpensAChannelAndCarriesBytesBothWays) {
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    ASSERT_TRUE(openChannel(*conn, transport.get(), echo.port(), sp, log)) << log.text();
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindSshChannel);
    const int32_t channel = conn->getSshChannelNum();
    EXPECT_GE(channel, 100);
    EXPECT_TRUE(hasLine(log, "data: clientChannelNum = " + std::to_string(channel))) << log.text();
    EXPECT_TRUE(transport->called("open 127.0.0.1:" + std::to_string(echo.port())));
    // The window offered for the channel is 0x200000 = 2097152 bytes (2 MiB), and the largest
    // packet is 32768 bytes.
    EXPECT_EQ(transport->lastOpenWindow.load(), 0x200000u);
    EXPECT_EQ(transport->lastOpenMaxPacket.load(), 32768u);

    // 64 KiB of distinct bytes out and back through the channel.
    std::string data(65536, '\0');
    // i * 7 alone would repeat every 256 bytes, so a lost or doubled block of that size could go
    // unseen. Adding i / 251 shifts the pattern: byte 0 is 0, while byte 256 is (1792 + 1) & 0xff
    // = 1.
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    }
    uint32_t sent = 0;
    LogNull quiet;
    // All 64 KiB are sent before the test reads anything, so the echoed bytes have to wait in the
    // buffers along the way. A much larger size could block both directions.
    ASSERT_TRUE(conn->sendBytesPartial(reinterpret_cast<const uint8_t*>(data.data()),
                                       static_cast<uint32_t>(data.size()), 0, false, 5000, sent,
                                       quiet, sp));
    EXPECT_EQ(sent, data.size());
    DataBuffer back;
    ASSERT_TRUE(
        conn->receiveAtLeast(back, static_cast<uint32_t>(data.size()), 4096, 5000, sp, quiet));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 64 KiB.
    EXPECT_TRUE(str(back) == data);

    // Connecting again closes the channel in use and opens a new one.
    ASSERT_TRUE(zvtest::connectDirect(*conn, echo.port()));
    EXPECT_TRUE(transport->called("close " + std::to_string(channel)));
    EXPECT_TRUE(transport->called("release " + std::to_string(channel)));
    EXPECT_NE(conn->getSshChannelNum(), channel);
    // One channel is left after two connects, so the old one was really removed and not just
    // replaced in the connection.
    EXPECT_EQ(transport->channelCount(), 1u);
}

TEST_F(Socket2Ssh, Socket2ConnectAppliesTheLimitsAndTheBulkSendSwitchThroughTheTunnel) {
    // Channel number -1 installs the transport without a channel. The connect then opens one on it
    // instead of making a TCP connection of its own.
    install(*conn, transport.get(), -1);
    _clsTls settings;
    settings.maxSendBandwidth = 50000;
    settings.maxRecvBandwidth = 60000;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(conn->socket2Connect(StringBuffer("127.0.0.1"), echo.port(), false, settings, 777,
                                     sp, log));
    // The whole record is compared, so order and repeats count: the limits are set before the
    // channel is opened and again after it, with the bulk-send switch in between. The time-out is
    // not among the calls; it is checked on the connection itself.
    const std::vector<std::string> want = {
        "setRecvBandwidthLimit 60000",
        "setSendBandwidthLimit 50000",
        "open 127.0.0.1:" + std::to_string(echo.port()),
        "setBulkSendBehavior 0 0",
        "setRecvBandwidthLimit 60000",
        "setSendBandwidthLimit 50000",
    };
    EXPECT_EQ(transport->calls(), want);
    EXPECT_EQ(conn->getTimeoutMs(), 777u);
}

// The echo peer returns the client's own handshake message, which is no valid answer from a TLS
// server, so the handshake is bound to fail after the channel has been opened.
TEST_F(Socket2Ssh, TlsThroughTheTunnelThatFailsLeavesKindOneAndClosesTheChannel) {
    install(*conn, transport.get(), -1);
    _clsTls settings;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    EXPECT_FALSE(conn->socket2Connect(StringBuffer("127.0.0.1"), echo.port(), true, settings, 5000,
                                      sp, log));
    EXPECT_TRUE(hasLine(log, "info: Setting up SSL/TLS to run through an SSH tunnel..."))
        << log.text();
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
    // The channel had already moved under the TLS layer, so this failure costs the connection its
    // transport as well. A plain open that the server refuses leaves the transport installed.
    EXPECT_FALSE(conn->getSshTransport());
    // The channel stream that took the channel was released and closed it.
    EXPECT_EQ(transport->channelCount(), 0u);
    // Only the test's reference is left, so neither the connection nor the discarded channel
    // stream still holds the transport.
    EXPECT_EQ(transport->getRefCount(), 1);
}

TEST_F(Socket2SshTarget, EofAndCloseReachTheCallFlags) {
    LogNull quiet;
    // Data and EOF in one read.
    peer.sends("last");
    // The event is tied to the next read, so that one call has to deliver both the bytes and the
    // end. The data must not be lost because the EOF came with it.
    transport->nextReadEvent = FakeSshTransport::kEof;
    DataBuffer buf;
    bool eos = false;
    zvtest::RecordingLog log;
    ASSERT_TRUE(conn->receiveMore(buf, 4096, 2000, eos, sp, log));
    EXPECT_EQ(str(buf), "last");
    EXPECT_TRUE(eos);
    EXPECT_TRUE(sp.m_sshChannelEof);
    EXPECT_FALSE(sp.m_sshChannelClosed);
    EXPECT_EQ(log.text(), "info: Received EOF on SSH channel.");
    // In SSH an EOF only says that the other side sends no more. The channel stays open for
    // sending, so the connection keeps its kind and its transport until a CLOSE arrives.
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindSshChannel);

    // Once a pass has reported the end, the next ends at once, as at the end
    // of a TCP stream: the channel is not read again.
    transport->clearCalls();
    log.reset();
    // The call returns false with m_connectionClosed set and m_timedOut clear, which is how a
    // caller tells the end of the stream from a read that ran out of time.
    EXPECT_FALSE(conn->receiveOnce(buf, 4096, 2000, sp, log));
    EXPECT_TRUE(sp.m_connectionClosed);
    EXPECT_FALSE(sp.m_timedOut);
    EXPECT_EQ(str(buf), "last");
    EXPECT_TRUE(transport->calls().empty()) << ::testing::PrintToString(transport->calls());
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindSshChannel);
}

TEST_F(Socket2SshTarget, CloseReachesTheCallFlagsAndDropsTheTransport) {
    LogNull quiet;
    DataBuffer buf;
    zvtest::RecordingLog log;
    transport->nextReadEvent = FakeSshTransport::kClose;
    // The read that brings the CLOSE returns true although it adds no data. The flags tell what
    // happened, and only the read after it fails.
    EXPECT_TRUE(conn->receiveOnce(buf, 4096, 2000, sp, log));
    EXPECT_TRUE(sp.m_sshChannelClosed);
    EXPECT_FALSE(sp.m_sshChannelEof);
    EXPECT_EQ(log.text(), "info: Received Close on SSH channel.");
    // Unlike an EOF, a CLOSE ends the channel for both directions, so the connection gives up its
    // reference to the transport and goes back to the TCP kind.
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
    EXPECT_FALSE(conn->getSshTransport());
    EXPECT_EQ(transport->getRefCount(), 1);
    // The next read ends at once as the end of the stream, as TCP does.
    EXPECT_FALSE(conn->receiveOnce(buf, 4096, 100, sp, quiet));
    EXPECT_TRUE(sp.m_connectionClosed);
    EXPECT_FALSE(sp.m_fatalError);
}

// After a channel's CLOSE the channel stream answers the reads with the end
// of the stream (and is readable at once), until the next connect, which
// runs over a TCP connection of its own.
TEST_F(Socket2Ssh, TheEndOfAChannelAnswersTheReadsUntilTheNextConnect) {
    SocketParams sp(nullptr);
    LogNull quiet;
    ASSERT_TRUE(openChannel(*conn, transport.get(), echo.port(), sp, quiet));
    transport->nextReadEvent = FakeSshTransport::kClose;
    DataBuffer buf;
    ASSERT_TRUE(conn->receiveOnce(buf, 4096, 2000, sp, quiet));
    ASSERT_TRUE(sp.m_sshChannelClosed);
    // Two rounds, because the end must not be used up by the first read that reports it. The wait
    // succeeds each time, so a caller that waits before reading does not hang.
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(conn->waitForData(sp, quiet));
        EXPECT_FALSE(conn->receiveOnce(buf, 4096, 2000, sp, quiet));
        EXPECT_TRUE(sp.m_connectionClosed);
        EXPECT_FALSE(sp.m_fatalError);
    }
    EXPECT_EQ(buf.getSize(), 0u);

    // The CLOSE dropped the transport, so this connect no longer finds a tunnel and goes straight
    // to the echo peer. The "abc" round trip shows that the ended channel stream is no longer in
    // the way.
    ASSERT_TRUE(zvtest::connectDirect(*conn, echo.port()));
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
    uint32_t sent = 0;
    ASSERT_TRUE(conn->sendBytesPartial(reinterpret_cast<const uint8_t*>("abc"), 3, 0, false, 5000,
                                       sent, quiet, sp));
    ASSERT_TRUE(conn->receiveAtLeast(buf, 3, 4096, 5000, sp, quiet));
    EXPECT_EQ(str(buf), "abc");
}

TEST_F(Socket2Ssh, LosingTheServerOrTheChannelWhileReceivingDropsTheTransport) {
    struct Row {
        int event;
        const char* info;
    };
    const Row rows[] = {
        {FakeSshTransport::kDisconnect, "info: Disconnected from SSH server."},
        {FakeSshTransport::kChannelGone, "info: Channel no longer exists.."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.info);
        // Each row needs a new transport and connection, since the event it tries makes the
        // connection drop the transport.
        RefPin<FakeSshTransport> t = newTransport();
        RefPin<Socket2> c = zvtest::newSocket2();
        SocketParams sp(nullptr);
        LogNull quiet;
        ASSERT_TRUE(openChannel(*c, t.get(), echo.port(), sp, quiet));
        t->nextReadEvent = row.event;
        DataBuffer buf;
        zvtest::RecordingLog log;
        // Losing the server or the channel makes this very read fail, whereas a CLOSE sent by the
        // server lets the read succeed and shows only in the flags.
        EXPECT_FALSE(c->receiveOnce(buf, 4096, 2000, sp, log));
        EXPECT_TRUE(hasLine(log, row.info)) << log.text();
        EXPECT_EQ(c->getConnectionKind(), Socket2::kKindTcp);
        EXPECT_FALSE(c->getSshTransport());
        EXPECT_EQ(t->getRefCount(), 1);
    }
}

TEST_F(Socket2SshTarget, ATargetThatClosesEndsTheChannel) {
    LogNull quiet;
    peer.sends("bye");
    peer.closes();
    DataBuffer buf;
    // The first read returns the data alone, even though the target has already closed its end.
    ASSERT_TRUE(conn->receiveOnce(buf, 4096, 2000, sp, quiet));
    EXPECT_EQ(str(buf), "bye");
    zvtest::RecordingLog log;
    // The second read meets the end of the target's connection, which the transport reports as an
    // EOF and a CLOSE in one pass. It still returns true, with both flags set.
    EXPECT_TRUE(conn->receiveOnce(buf, 4096, 2000, sp, log));
    EXPECT_TRUE(sp.m_sshChannelEof);
    EXPECT_TRUE(sp.m_sshChannelClosed);
    // Only the info lines are compared, so other log lines do not matter, but their order does:
    // the EOF has to be reported before the CLOSE.
    std::vector<std::string> infos;
    for (const std::string& line : log.lines) {
        if (line.rfind("info: ", 0) == 0) {
            infos.push_back(line);
        }
    }
    const std::vector<std::string> want = {"info: Received EOF on SSH channel.",
                                           "info: Received Close on SSH channel."};
    EXPECT_EQ(infos, want);
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
    EXPECT_FALSE(conn->getSshTransport());
    // After a pass that brought the EOF and the CLOSE together: the end of
    // the stream, not a failure.
    SocketParams after(nullptr);
    // These SocketParams are new, so m_connectionClosed must come from this read and cannot be
    // left over from the pass before.
    EXPECT_FALSE(conn->receiveOnce(buf, 4096, 2000, after, quiet));
    EXPECT_TRUE(after.m_connectionClosed);
    EXPECT_FALSE(after.m_fatalError);
}

TEST_F(Socket2Ssh, AFailedOpenLogsTheServersReason) {
    struct Row {
        bool disconnects;
        int32_t kindAfter;
    };
    // The open fails in two ways: the server refuses the channel but stays connected, or it
    // disconnects. The reason is logged in both cases.
    for (const Row row : {Row{false, Socket2::kKindSshChannel}, Row{true, Socket2::kKindTcp}}) {
        SCOPED_TRACE(row.disconnects);
        RefPin<FakeSshTransport> t = newTransport();
        RefPin<Socket2> c = zvtest::newSocket2();
        install(*c, t.get(), -1);
        t->failOpen = true;
        t->failOpenDisconnects = row.disconnects;
        t->failCode = 1;
        t->failReason = "administratively prohibited";
        _clsTls settings;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        EXPECT_FALSE(c->socket2Connect(StringBuffer("127.0.0.1"), echo.port(), false, settings,
                                       5000, sp, log));
        EXPECT_TRUE(hasLine(log, "error: Failed to open direct-tcpip channel")) << log.text();
        EXPECT_TRUE(hasLine(log, "data: failCode = 1")) << log.text();
        EXPECT_TRUE(hasLine(log, "data: failReason = administratively prohibited")) << log.text();
        EXPECT_EQ(hasLine(log, "error: SSH server disconnected."), row.disconnects);
        // After a mere refusal the transport can still carry another channel, so it stays
        // installed and the kind stays that of an SSH channel. After a disconnect it is of no more
        // use and is dropped.
        EXPECT_EQ(c->getConnectionKind(), row.kindAfter);
        EXPECT_EQ(static_cast<bool>(c->getSshTransport()), !row.disconnects);
        EXPECT_EQ(t->channelCount(), 0u);
    }
}

TEST(Socket2SshChannel, OperationsWithoutATransport) {
    RefPin<Socket2> conn = zvtest::newSocket2();
    SshReadParams rp;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    // Without a transport both the open and the close return false and log an error. The
    // connection does not fall back to TCP.
    EXPECT_FALSE(conn->sshOpenChannel(StringBuffer("h"), 80, 32768, rp, sp, log));
    EXPECT_TRUE(hasLine(log, "error: No SSH connection established!")) << log.text();
    log.reset();
    EXPECT_FALSE(conn->sshCloseChannel(rp, sp, log));
    EXPECT_EQ(log.text(), "enter: sshCloseChannel\nerror: No SSH connection exists.\nleave");
    log.reset();
    rp.m_expectHandler = true;
    RefPin<FakeSshTransport> t = newTransport();
    install(*conn, t.get(), -1);
    // Once a transport is installed, the close returns true even though it logs the missing
    // handler, so its result alone does not show that a channel was closed.
    EXPECT_TRUE(conn->sshCloseChannel(rp, sp, log));
    EXPECT_EQ(log.text(), "enter: sshCloseChannel\nerror: No m_pHandler.\nleave");
}

TEST(Socket2SshChannel, KindTwoGivesTheTunnelsTransportBackOnChannelClose) {
    RefPin<FakeSshTransport> t = newTransport();
    RefPin<Socket2> conn = zvtest::newSocket2();
    putTunnelUnderTls(*conn, t.get(), 9);
    // The connection has no transport of its own here. The number and the transport are found by
    // looking through the TLS channel at the stream beneath it.
    EXPECT_EQ(conn->getSshChannelNum(), 9);
    EXPECT_EQ(conn->getSshTransport().get(), t.get());
    SshReadParams rp;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    EXPECT_TRUE(conn->sshCloseChannel(rp, sp, log));
    EXPECT_TRUE(t->called("close 9"));
    EXPECT_TRUE(t->called("release 9"));
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
    // The transport now belongs to this connection, without a channel: the
    // next connect opens one on it.
    EXPECT_EQ(conn->getSshTransport().get(), t.get());
    EXPECT_EQ(conn->getSshChannelNum(), -1);
    // The stream below TLS may be gone or may still be there, but if it is a channel stream it
    // must have let go of the transport. Otherwise two owners would use the same tunnel.
    RefPin<ByteStream> below = Socket2TestAccess::tls(*conn).getEndpoint().pinStream();
    auto* channel = dynamic_cast<SshChannelStream*>(below.get());
    EXPECT_FALSE(channel != nullptr && channel->transport());
    // The test and the connection hold one reference each. The pin on the stream below is still
    // alive here, so a transport kept by that stream would show up as a third.
    EXPECT_EQ(t->getRefCount(), 2);
}

// Kind 2 with no tunnel under the TLS channel: closing the channel or the
// tunnel says so in the contexts of the TLS channel and its endpoint.
TEST(Socket2SshChannel, KindTwoWithoutATunnelSaysSoOnClose) {
    RefPin<Socket2> conn = zvtest::newSocket2();
    Socket2TestAccess::setKind(*conn, Socket2::kKindTls);
    SshReadParams rp;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    // Returns true even though there was nothing to close, just as closing the tunnel does below.
    EXPECT_TRUE(conn->sshCloseChannel(rp, sp, log));
    // Searched for rather than compared with the whole log, so only these nested contexts and
    // their order are fixed and other lines may stand around them.
    EXPECT_NE(log.text().find("enter: sshCloseChannel\nenter: sshTlsCloseChannel\n"
                              "enter: sshTlsEndpointCloseChannel\n"
                              "info: No SSH tunnel connection exists.\nleave\nleave"),
              std::string::npos)
        << log.text();
    // Set again so that the second call also starts from kind 2, whatever kind the first close has
    // left.
    Socket2TestAccess::setKind(*conn, Socket2::kKindTls);
    log.reset();
    EXPECT_TRUE(conn->sshCloseTunnel(sp, log));
    EXPECT_NE(log.text().find("enter: sshCloseTunnel\nenter: sshTlsCloseTunnel\n"
                              "enter: sshTlsEndpointCloseTunnel\n"
                              "info: No SSH tunnel connection exists.\nleave\nleave"),
              std::string::npos)
        << log.text();
}

// The three forwarders whose target the tests can see, in each arrangement:
// own transport A, the tunnel under TLS (transport B), both, the TLS channel
// alone, and the TCP socket.
TEST(Socket2SshDispatch, OwnTransportThenTunnelUnderTlsThenTlsChannelThenTcpSocket) {
    struct Row {
        const char* what;
        bool own;
        bool tunnel;
        bool tls;
        bool aInvalid;
        bool bInvalid;
        const char* timeoutGoesTo;  // "A", "B" or ""
        int32_t channel;
        bool invalid;
    };
    // The invalid flags of A and B are chosen to differ where the answer should show who was
    // asked. With the tunnel alone, for instance, A says valid and B says invalid, and the
    // connection must say invalid.
    const Row rows[] = {
        {"own transport", true, false, false, true, false, "A", 5, true},
        {"own transport, valid socket", true, false, false, false, false, "A", 5, false},
        {"tunnel under TLS", false, true, true, false, true, "B", 9, true},
        {"tunnel under TLS, valid socket", false, true, true, false, false, "B", 9, false},
        // Own transport first, except isSocketInvalid asks the TLS channel
        // first for kind 2.
        {"own transport and tunnel under TLS", true, true, true, true, false, "A", 5, false},
        {"TLS channel without a tunnel", false, false, true, false, false, "", 0, false},
        {"TCP socket without a handle", false, false, false, false, false, "", 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RefPin<FakeSshTransport> a = newTransport();
        RefPin<FakeSshTransport> b = newTransport();
        a->socketInvalid = row.aInvalid;
        b->socketInvalid = row.bInvalid;
        RefPin<Socket2> conn = zvtest::newSocket2();
        if (row.tunnel) {
            putTunnelUnderTls(*conn, b.get(), 9);
        }
        if (row.own) {
            install(*conn, a.get(), 5);
        }
        // This has to come last: install sets the kind to the SSH channel, so a row with both its
        // own transport and TLS would otherwise be tested as kind 3.
        if (row.tls) {
            Socket2TestAccess::setKind(*conn, Socket2::kKindTls);
        }
        // Clears what the set-up itself recorded, so that only the calls made from here on are
        // counted.
        a->clearCalls();
        b->clearCalls();
        conn->setTimeoutMs(1234);
        // The connection keeps the time-out itself, so it reads back as 1234 in every row, even
        // where no transport receives it.
        EXPECT_EQ(conn->getTimeoutMs(), 1234u);
        const std::string timeoutTo = row.timeoutGoesTo;
        EXPECT_EQ(a->called("setTimeoutMs 1234"), timeoutTo == "A");
        EXPECT_EQ(b->called("setTimeoutMs 1234"), timeoutTo == "B");
        EXPECT_EQ(conn->getSshChannelNum(), row.channel);
        // The row with both transports shows the exception: A says invalid and B says valid, and
        // the result is valid, so A was not asked, although the time-out and the channel number
        // still come from A.
        EXPECT_EQ(conn->isSocketInvalid(), row.invalid);
    }
}

TEST(Socket2SshDispatch, OptionsGoToTheOwnTransport) {
    RefPin<FakeSshTransport> t = newTransport();
    RefPin<Socket2> conn = zvtest::newSocket2();
    install(*conn, t.get(), 5);
    LogNull log;
    struct Row {
        // Each row pairs one call on the connection with the single entry it must leave in the
        // transport's record. A buffer size of 0 must not reach the transport at all.
        std::function<void()> call;
        const char* recorded;  // null: nothing
    };
    // Filled by the getSockName row through the lambda's reference and checked after the loop, so
    // both have to be declared outside it.
    StringBuffer addr;
    int32_t port = 0;
    const Row rows[] = {
        {[&] { EXPECT_TRUE(conn->setKeepAlive(true)); }, "setKeepAlive 1"},
        {[&] { conn->setTcpNoDelay(true, log); }, "setTcpNoDelay 1"},
        {[&] { conn->setSoRcvBuf(0, log); }, nullptr},
        {[&] { conn->setSoRcvBuf(8192, log); }, "setSoRcvBuf 8192"},
        {[&] { conn->setSoSndBuf(0, log); }, nullptr},
        {[&] { conn->setSoSndBuf(16384, log); }, "setSoSndBuf 16384"},
        {[&] { conn->setRecvBandwidthLimit(1000); }, "setRecvBandwidthLimit 1000"},
        {[&] { conn->setSendBandwidthLimit(2000); }, "setSendBandwidthLimit 2000"},
        {[&] { conn->setBulkSendBehavior(true, false); }, "setBulkSendBehavior 1 0"},
        {[&] { conn->setPerfMonitorEnabled(true); }, "setPerfMonitorEnabled 1"},
        {[&] { conn->beginPerformanceChunk(true, log); }, "beginPerformanceChunk 1"},
        {[&] { conn->endPerformanceChunk(false, nullptr, log); }, "endPerformanceChunk 0"},
        {[&] { conn->logSocketOptions(log); }, "logSocketOptions"},
        {[&] { EXPECT_TRUE(conn->getSockName(addr, port, log)); }, "getSockName"},
    };
    for (const Row& row : rows) {
        t->clearCalls();
        row.call();
        const std::vector<std::string> calls = t->calls();
        if (row.recorded == nullptr) {
            // The streamed message is evaluated only when the expectation fails, which means calls
            // is not empty, so calls[0] exists whenever it is read.
            EXPECT_TRUE(calls.empty()) << calls[0];
        } else {
            // An ASSERT, because the next line reads calls[0]. It also makes sure that an option
            // is forwarded once and not repeated.
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0], row.recorded);
        }
    }
    EXPECT_STREQ(addr.getString(), "10.9.8.7");
    EXPECT_EQ(port, 2222);
    EXPECT_EQ(conn->getUnderlyingSocket(), t->getUnderlyingSocket());
}

TEST(Socket2SshConnected, TheTransportAndTheChannelBothCount) {
    RefPin<FakeSshTransport> t = newTransport();
    RefPin<Socket2> conn = zvtest::newSocket2();
    install(*conn, t.get(), -1);
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    // The flag decides whether the channel counts too. With a live transport and channel -1, the
    // answer is true without the channel check and false with it.
    EXPECT_TRUE(conn->isConnected(false, log));
    EXPECT_FALSE(conn->isConnected(true, log));
    EXPECT_TRUE(hasLine(log, "info: Checking SSH channel..."));
    install(*conn, t.get(), 12);
    EXPECT_TRUE(conn->isConnected(true, log));
    EXPECT_FALSE(conn->isEndOfStream());
    // Losing the transport overrides the channel: number 12 is still set, yet the connection is no
    // longer connected and reports the end of the stream.
    t->connected = false;
    log.reset();
    EXPECT_FALSE(conn->isConnected(false, log));
    EXPECT_EQ(log.text(), "info: SSH tunnel is not connected.");
    EXPECT_TRUE(conn->isEndOfStream());
}

TEST_F(Socket2SshTarget, ReceiveMoreWithTimeoutZeroWaitsThenAllows30000Ms) {
    LogNull quiet;
    DataBuffer buf;
    // Starts as true so that the later check proves the call has cleared it.
    bool eos = true;
    // Nothing waiting: the wait fails and no read happens.
    transport->clearCalls();
    EXPECT_FALSE(conn->receiveMore(buf, 4096, 0, eos, sp, quiet));
    // Time-out 0 asks first whether anything is there. If not, the call fails after the wait and
    // the channel is never read.
    EXPECT_EQ(transport->calls(), std::vector<std::string>{"waitForData"});
    peer.sends("hi");
    transport->clearCalls();
    ASSERT_TRUE(conn->receiveMore(buf, 4096, 0, eos, sp, quiet));
    EXPECT_EQ(str(buf), "hi");
    EXPECT_FALSE(eos);
    // Once the wait has succeeded, the read that follows does not inherit the 0 but gets a limit
    // of 30000 ms.
    const std::vector<std::string> calls = {
        "waitForData", "read " + std::to_string(conn->getSshChannelNum()) + " 30000"};
    EXPECT_EQ(transport->calls(), calls);
}

TEST_F(Socket2Ssh, ReadAndSendTimeoutsBecomeIdleTimeouts) {
    SocketParams sp(nullptr);
    LogNull quiet;
    ASSERT_TRUE(openChannel(*conn, transport.get(), echo.port(), sp, quiet));
    const int32_t ch = conn->getSshChannelNum();
    struct Row {
        uint32_t timeoutMs;
        bool noWait;
        uint32_t idle;
        uint32_t total;  // the read's limit: 60 s, or the time-out when longer
        // The send's limit: the time-out itself (none for one that does
        // not wait).
        uint32_t sendTotal;
    };
    // Traced for 777: the idle limit is 777, a read may take 60000 in all because 777 is shorter,
    // and a send may take 777. For 120000 the read's limit grows to 120000 too. With noWait the
    // send's idle limit is 0 whatever the time-out.
    const Row rows[] = {
        {0, false, kDefaultSendTimeoutMs, kDefaultSendTimeoutMs, kDefaultSendTimeoutMs},
        {kNoWaitTimeoutMs, false, 0, 60000, 0},
        {777, false, 777, 60000, 777},
        {777, true, 0, 0, 777},
        {120000, false, 120000, 120000, 120000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.timeoutMs);
        transport->clearCalls();
        uint32_t sent = 0;
        ASSERT_TRUE(conn->sendBytesPartial(reinterpret_cast<const uint8_t*>("x"), 1, 0, row.noWait,
                                           row.timeoutMs, sent, quiet, sp));
        // The transport is told the time-out as given, while the send itself carries the idle
        // limit worked out from it. In the first row these differ: 0 is passed on, but the send
        // gets kDefaultSendTimeoutMs.
        const std::vector<std::string> want = {
            "setTimeoutMs " + std::to_string(row.timeoutMs),
            "send " + std::to_string(ch) + " 1 " + std::to_string(row.idle)};
        EXPECT_EQ(transport->calls(), want);
        EXPECT_EQ(transport->lastSendTotalTimeoutMs.load(), row.sendTotal);
        DataBuffer buf;
        // noWait is an argument of the send only, so a read in that row would merely repeat the
        // one before it.
        if (!row.noWait) {
            // Gives the echoed byte time to come back, since the row with kNoWaitTimeoutMs does
            // not wait for it. The read's result is ignored all the same: only the limits passed
            // to the transport are checked.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            (void)conn->receiveOnce(buf, 4096, row.timeoutMs, sp, quiet);
            EXPECT_EQ(transport->lastReadIdleTimeoutMs.load(), row.idle);
            EXPECT_EQ(transport->lastReadTotalTimeoutMs.load(), row.total);
        }
    }
}

TEST_F(Socket2Ssh, CloseAndDestructionReleaseTheChannel) {
    SocketParams sp(nullptr);
    LogNull quiet;
    ASSERT_TRUE(openChannel(*conn, transport.get(), echo.port(), sp, quiet));
    const int32_t ch = conn->getSshChannelNum();
    transport->clearCalls();
    conn->closeConnection(true, true, 1000, quiet, nullptr, false);
    // The channel is closed on the wire first and its number given back afterwards. The complete
    // list also shows that closing the connection does not disconnect the tunnel.
    const std::vector<std::string> closed = {"close " + std::to_string(ch),
                                             "release " + std::to_string(ch)};
    EXPECT_EQ(transport->calls(), closed);
    // The tunnel stays for the next channel.
    EXPECT_EQ(conn->getSshTransport().get(), transport.get());
    EXPECT_EQ(conn->getSshChannelNum(), -1);

    ASSERT_TRUE(zvtest::connectDirect(*conn, echo.port()));
    const int32_t ch2 = conn->getSshChannelNum();
    transport->clearCalls();
    // Destroying the connection closes and releases the channel as an explicit close does, and
    // then calls releaseClosed on the transport as well, before giving up its reference.
    conn.reset();
    const std::vector<std::string> destroyed = {"close " + std::to_string(ch2),
                                                "release " + std::to_string(ch2), "releaseClosed"};
    EXPECT_EQ(transport->calls(), destroyed);
    EXPECT_EQ(transport->getRefCount(), 1);
    EXPECT_EQ(transport->channelCount(), 0u);
}

}  // namespace
}  // namespace zavora
