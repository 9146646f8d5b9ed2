// The connection layers as byte streams: TCP at the bottom, a misbehaving
// layer over it, options forwarded down the chain, and every fault ending in
// its documented failure rather than a hang.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/RefPin.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/socket/ByteStream.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/TcpStream.h"
#include "net/socket/clsTcp.h"
#include "net/socket/NetTestUtil.h"
#include "support/FaultyStream.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::FaultyStream;

std::string text(const DataBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

// A new TCP stream connected to the listener; peer gets the accepted end.
void connectTcp(zvtest::LoopbackListener& listener, RefPin<TcpStream>& tcp, int& peer) {
    tcp = RefPin<TcpStream>(TcpStream::createNew());
    ASSERT_TRUE(tcp);
    _clsTcp settings;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(tcp->socket().connectSocket(StringBuffer("127.0.0.1"), listener.port(), settings,
                                            sp, log));
    peer = listener.accept(2000);
    ASSERT_GE(peer, 0);
}

// A TCP stream connected to a scripted loopback peer.
class ByteStreamTcp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener.ok());
        connectTcp(listener, tcp, server);
    }
    void TearDown() override {
        if (server >= 0) {
            close(server);
        }
    }
    void serverSends(const std::string& s) {
        ASSERT_TRUE(zvtest::writeAll(server, s.data(), s.size()));
    }

    zvtest::LoopbackListener listener;
    RefPin<TcpStream> tcp;
    int server = -1;
};

TEST_F(ByteStreamTcp, MovesBytesBothWaysAndReportsTheEnd) {
    SocketParams sp(nullptr);
    LogNull log;
    uint32_t sent = 0;
    ASSERT_TRUE(tcp->write(reinterpret_cast<const uint8_t*>("ping"), 4, 2000, sent, sp, log));
    EXPECT_EQ(sent, 4u);
    EXPECT_EQ(zvtest::readSome(server, 4, 2000), "ping");

    serverSends("pong and more");
    DataBuffer in;
    ASSERT_TRUE(tcp->readExact(in, 13, 2000, sp, log));
    EXPECT_EQ(text(in), "pong and more");

    // Nothing waiting: a poll fails at once as a time-out and appends nothing.
    EXPECT_FALSE(tcp->read(in, 100, kNoWaitTimeoutMs, sp, log));
    EXPECT_TRUE(sp.m_timedOut);
    EXPECT_EQ(in.getSize(), 13u);

    // The peer's close ends a read with the connection-closed flag.
    close(server);
    server = -1;
    EXPECT_FALSE(tcp->read(in, 100, 2000, sp, log));
    EXPECT_TRUE(sp.m_connectionClosed);
    EXPECT_EQ(in.getSize(), 13u);
}

TEST_F(ByteStreamTcp, OptionsGoDownTheChainOnceAndTheChainDescribesItself) {
    RefPin<FaultyStream> faulty(new FaultyStream(tcp.get()));
    LogNull log;
    const struct {
        StreamOption option;
        int32_t value;
    } options[] = {
        {StreamOption::kRecvBufferSize, 65536},  {StreamOption::kSendBufferSize, 65536},
        {StreamOption::kTcpNoDelay, 1},          {StreamOption::kKeepAlive, 1},
        {StreamOption::kRecvBandwidthLimit, 0},  {StreamOption::kSendBandwidthLimit, 0},
        {StreamOption::kPerfMonitor, 1},
    };
    for (const auto& o : options) {
        EXPECT_TRUE(faulty->setOption(o.option, o.value, log)) << static_cast<int>(o.option);
    }
    // The bottom layer applied them to its socket.
    EXPECT_TRUE(tcp->socket().m_rateMetering);

    StringBuffer d;
    faulty->describe(d);
    EXPECT_STREQ(d.getString(), "Faulty over TCP");
    EXPECT_TRUE(faulty->isConnected(log));
    EXPECT_EQ(faulty->below(), tcp.get());
}

// Each fault against a peer that sends `payload` and closes: reading it
// whole through the faulty layer either succeeds with the bytes unchanged or
// fails with the fault's flag, and never waits beyond the time-out.
TEST_F(ByteStreamTcp, FaultsEndInSuccessOrTheirDocumentedFailure) {
    const std::string payload = "0123456789abcdefghijklmnopqrstuvwxyz";
    struct Case {
        const char* name;
        uint32_t maxPerRead;
        uint64_t resetAfter;
        uint64_t stallAfter;
        bool ok;
        bool closedFlag;
        bool timedOutFlag;
    };
    const uint64_t n = payload.size();
    const Case cases[] = {
        {"one byte at a time", 1, FaultyStream::kNever, FaultyStream::kNever, true, false, false},
        {"short reads", 7, FaultyStream::kNever, FaultyStream::kNever, true, false, false},
        {"reset at once", 0, 0, FaultyStream::kNever, false, true, false},
        {"reset after 1", 0, 1, FaultyStream::kNever, false, true, false},
        {"reset one short", 3, n - 1, FaultyStream::kNever, false, true, false},
        {"reset at the end", 0, n, FaultyStream::kNever, true, false, false},
        {"stall at once", 0, FaultyStream::kNever, 0, false, false, true},
        {"stall midway", 1, FaultyStream::kNever, n / 2, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connection for each case.
        RefPin<TcpStream> t;
        int peer = -1;
        connectTcp(listener, t, peer);
        ASSERT_GE(peer, 0);
        SocketParams sp(nullptr);
        ASSERT_TRUE(zvtest::writeAll(peer, payload.data(), payload.size()));

        RefPin<FaultyStream> f(new FaultyStream(t.get()));
        f->setMaxPerRead(c.maxPerRead);
        f->setResetAfter(c.resetAfter);
        f->setStallAfter(c.stallAfter);
        zvtest::RecordingLog log;
        DataBuffer got;
        const int64_t t0 = zvtest::steadyMs();
        const bool ok = f->readExact(got, static_cast<uint32_t>(n), 2000, sp, log);
        EXPECT_LT(zvtest::steadyMs() - t0, 2500);
        EXPECT_EQ(ok, c.ok) << log.text();
        EXPECT_EQ(text(got), payload.substr(0, got.getSize()));
        if (c.ok) {
            EXPECT_EQ(got.getSize(), n);
        }
        EXPECT_EQ(sp.m_connectionClosed, c.closedFlag);
        EXPECT_EQ(sp.m_timedOut, c.timedOutFlag);
        if (c.closedFlag) {
            EXPECT_TRUE(f->wasReset());
            EXPECT_EQ(got.getSize(), c.resetAfter);
            uint32_t sent = 0;
            EXPECT_FALSE(f->write(reinterpret_cast<const uint8_t*>("x"), 1, 100, sent, sp, log));
            EXPECT_FALSE(f->isConnected(log));
            EXPECT_NE(log.text().find("Connection reset (injected)."), std::string::npos);
        }
        close(peer);
    }
}

}  // namespace
}  // namespace zavora
