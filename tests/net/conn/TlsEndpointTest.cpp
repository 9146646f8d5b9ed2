// The transport endpoint under TLS: exact reads over its own socket and over
// a tunnel channel stream, the bytes a tunnel brought beyond a read, the
// waits, sends, closes and the tunnel operations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "net/conn/ConnTestUtil.h"
#include "net/conn/FakeSshTransport.h"
#include "net/conn/Socket2.h"
#include "net/socket/NetTestUtil.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/clsTcp.h"
#include "net/tls/TlsEndpoint.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::FakeSshTransport;
using zvtest::steadyMs;
using zvtest::str;

// Channel reads the transport has made.
size_t readCount(FakeSshTransport& t) {
    size_t n = 0;
    for (const std::string& c : t.calls()) {
        // With a start position of 0, rfind matches only at the front of the string, so this is a
        // prefix test: a recorded "waitForData" or "close 5" adds nothing, and each channel read
        // adds one.
        n += c.rfind("read ", 0) == 0 ? 1 : 0;
    }
    return n;
}

// An endpoint over a channel stream whose channel leads to a listener the
// test scripts (opened by a connection of kind 3, then moved into the
// stream).
class TlsEndpointTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.listener.ok());
        LogNull quiet;
        ASSERT_TRUE(zvtest::openChannel(*tunnel, transport.get(), peer.port(), sp, quiet));
        ASSERT_TRUE(peer.accept());
        // The number is noted before the stream is moved out of the connection, and the close test
        // later looks for this number in the transport's recorded calls.
        channel = tunnel->getSshChannelNum();
        ch = zvtest::takeChannelStream(*tunnel);
        ASSERT_TRUE(ch);
        // The endpoint takes its own reference beside the one in ch, so both work on the same
        // stream and the same kept bytes. Tests can therefore read through one and check the
        // effect through the other.
        ep.setStream(ch.get());
        // Opening the channel may leave calls on record. Clearing them last lets the tests compare
        // exact counts and whole call lists from zero.
        transport->clearCalls();
    }

    zvtest::ScriptedPeer peer;
    RefPin<FakeSshTransport> transport = zvtest::newTransport();
    RefPin<Socket2> tunnel = zvtest::newSocket2();
    RefPin<SshChannelStream> ch;
    int32_t channel = -1;
    TlsEndpoint ep;
    SocketParams sp{nullptr};
    LogNull log;
};

TEST_F(TlsEndpointTunnel, KeptBytesAreServedFirstWithoutReceiving) {
    peer.sends("0123456789");
    // This buffer is not cleared between the reads because readN_ssh appends: each check below
    // sees the bytes of the earlier reads too, which also proves their order.
    DataBuffer out;
    // One pass brings all ten; four are asked, six are kept.
    ASSERT_TRUE(ch->readN_ssh(4, out, false, 2000, sp, log));
    EXPECT_EQ(str(out), "0123");
    EXPECT_EQ(ch->getNumBuffered(), 6u);
    EXPECT_EQ(readCount(*transport), 1u);
    // Four of the six kept, then the last two: no receive.
    ASSERT_TRUE(ch->readN_ssh(4, out, false, 2000, sp, log));
    EXPECT_EQ(str(out), "01234567");
    EXPECT_EQ(ch->getNumBuffered(), 2u);
    ASSERT_TRUE(ch->readN_ssh(2, out, false, 2000, sp, log));
    EXPECT_EQ(str(out), "0123456789");
    EXPECT_EQ(ch->getNumBuffered(), 0u);
    EXPECT_EQ(readCount(*transport), 1u);
    // Zero bytes with nothing kept: nothing to do.
    ASSERT_TRUE(ch->readN_ssh(0, out, false, 2000, sp, log));
    EXPECT_EQ(readCount(*transport), 1u);
}

// One read hands out between 1 and maxBytes bytes, kept bytes first,
// wherever maxBytes falls against a tunnel pass (up to 4096 bytes): below a
// pass, at it, above it, and above the whole payload. The bytes come out
// whole and in order and nothing stays kept.
TEST_F(TlsEndpointTunnel, ReadsOfEverySizeGiveTheBytesWholeAndInOrder) {
    std::string payload(6000, '\0');
    for (size_t i = 0; i < payload.size(); ++i) {
        // As 7 and 26 share no factor, the letters run a, h, o, v, c and so on through the whole
        // alphabet before repeating. Neighbouring bytes differ, so a piece that is swapped,
        // doubled or shifted by anything but a multiple of 26 shows in the comparison.
        payload[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    const uint32_t sizes[] = {1, 3, 100, 4095, 4096, 4097, 10000};
    for (uint32_t maxBytes : sizes) {
        SCOPED_TRACE("maxBytes = " + std::to_string(maxBytes));
        peer.sends(payload);
        DataBuffer got;
        // A read may return fewer than maxBytes, so the loop counts bytes and not reads. With
        // maxBytes 10000 the request can't be filled from 6000 bytes and must still succeed with
        // what came. The lower bound inside also guarantees progress, without which the loop would
        // not end.
        while (got.getSize() < payload.size()) {
            const uint32_t before = got.getSize();
            ASSERT_TRUE(ch->read(got, maxBytes, 2000, sp, log));
            ASSERT_GE(got.getSize(), before + 1);
            ASSERT_LE(got.getSize(), before + maxBytes);
        }
        EXPECT_EQ(str(got), payload);
        // The stream is shared by the rounds, so a byte left here would turn up at the front of
        // the next size's payload.
        EXPECT_EQ(ch->getNumBuffered(), 0u);
    }
}

// The arithmetic: "abcdef" less the two bytes read leaves "cdef" kept. The ten asked for are those
// four, the four of "ghij" and "kl" from the last write, which leaves "mnop" kept for the closing
// read.
TEST_F(TlsEndpointTunnel, AReadSpanningPassesTakesKeptBytesThenReceives) {
    peer.sends("abcdef");
    DataBuffer out;
    ASSERT_TRUE(ch->readN_ssh(2, out, false, 2000, sp, log));
    EXPECT_EQ(ch->getNumBuffered(), 4u);
    // The pauses let the request start with only the kept bytes at hand and spread the rest over
    // separate arrivals, so a read that stopped after its first receive would come back short.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        (void)zvtest::writeAll(peer.fd, "ghij", 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        (void)zvtest::writeAll(peer.fd, "klmnop", 6);
    });
    uint32_t received = 0;
    out.clear();
    ASSERT_TRUE(ep.receiveUpTo(10, out, 5000, sp, log, received));
    later.join();
    EXPECT_EQ(received, 10u);
    EXPECT_EQ(str(out), "cdefghijkl");
    EXPECT_EQ(ch->getNumBuffered(), 4u);
    uint8_t rest[8];
    // The length goes in as the number of bytes wanted and comes back as the number delivered,
    // which is why the string below is built from it.
    uint32_t len = 4;
    ASSERT_TRUE(ep.readBytes(rest, len, false, 2000, sp, log));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), len), "mnop");
}

TEST_F(TlsEndpointTunnel, TheNoWaitMarkerFailsAtOnceWhenNothingWaits) {
    DataBuffer out;
    // Starting from 7 shows that the failing call itself sets the count to 0 and doesn't leave the
    // caller's old value in place.
    uint32_t received = 7;
    zvtest::RecordingLog rec;
    const int64_t t0 = steadyMs();
    EXPECT_FALSE(ep.receiveUpTo(5, out, kNoWaitTimeoutMs, sp, rec, received));
    EXPECT_LT(steadyMs() - t0, 250);
    EXPECT_EQ(received, 0u);
    // The failure has to read as a time-out and nothing else: a caller that polls must be able to
    // tell "no data yet" from a closed or broken connection.
    EXPECT_TRUE(sp.hasOnlyTimeout());
    EXPECT_TRUE(zvtest::hasLine(rec, "data: readN_ssh = Socket operation timeout.")) << rec.text();
    // The channel read polled.
    EXPECT_EQ(transport->lastReadIdleTimeoutMs.load(), 0u);
}

TEST_F(TlsEndpointTunnel, WaitForDataAnswersFromKeptBytesWithoutTheTransport) {
    // With nothing kept the question goes on to the transport, whose record then holds exactly
    // that one call. After the one-byte read below, "yz" is kept and the answer comes without any
    // call.
    EXPECT_FALSE(ep.waitForData(sp, log));
    EXPECT_EQ(transport->calls(), std::vector<std::string>{"waitForData"});
    peer.sends("xyz");
    DataBuffer out;
    ASSERT_TRUE(ch->readN_ssh(1, out, false, 2000, sp, log));
    transport->clearCalls();
    EXPECT_TRUE(ep.waitForData(sp, log));
    EXPECT_TRUE(transport->calls().empty());
}

TEST_F(TlsEndpointTunnel, ReadBytesArguments) {
    // A null destination is accepted only with a length of zero, where there is nothing to store.
    // With a length of 3 it is refused before the transport is asked, so no byte is taken from the
    // channel and lost.
    uint32_t len = 0;
    EXPECT_TRUE(ep.readBytes(nullptr, len, false, 100, sp, log));
    len = 3;
    EXPECT_FALSE(ep.readBytes(nullptr, len, false, 100, sp, log));
    EXPECT_TRUE(transport->calls().empty());
    peer.sends("xyz!");
    uint8_t dest[3];
    len = 3;
    ASSERT_TRUE(ep.readBytes(dest, len, false, 2000, sp, log));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), len), "xyz");
    // Four bytes were sent and three asked for: the "!" stays in the stream for the next read.
    EXPECT_EQ(ch->getNumBuffered(), 1u);
}

TEST_F(TlsEndpointTunnel, SendsAndQueriesGoThroughTheTunnel) {
    DataBuffer data;
    ASSERT_TRUE(data.append("hello", 5));
    uint32_t sent = 0;
    ASSERT_TRUE(ep.sendBytes(data, 2000, sent, log, sp));
    EXPECT_EQ(sent, 5u);
    EXPECT_EQ(zvtest::readSome(peer.fd, 5, 2000), "hello");
    EXPECT_EQ(ep.pinStream().get(), ch.get());
    EXPECT_EQ(ch->transport().get(), transport.get());
    EXPECT_EQ(ch->channelNum(), channel);
    EXPECT_FALSE(ep.isSocketInvalid());
    // Only the validity answer follows this flag. The endpoint still counts as connected
    // afterwards, so the two queries can't stand in for each other.
    transport->socketInvalid = true;
    EXPECT_TRUE(ep.isSocketInvalid());
    EXPECT_TRUE(ep.isConnected(log));
    // The socket handed out for a tunnel is the transport's.
    TlsEndpoint::SocketPin pin = ep.lockSocket();
    EXPECT_EQ(pin.get(), transport->getUnderlyingSocket());
    EXPECT_EQ(ep.getUseCount(), 1);
    // Unlocking gives back the use count and also empties the caller's pin, so the pin can't be
    // used or released a second time by mistake.
    ep.unlockSocket(pin);
    EXPECT_EQ(ep.getUseCount(), 0);
    EXPECT_FALSE(pin);
}

// One of the three bytes is read and two stay kept. Closing must discard them along with the
// channel, or a later read could hand out data of a connection that has ended.
TEST_F(TlsEndpointTunnel, CloseConnectionClosesTheChannelAndDropsKeptBytes) {
    peer.sends("abc");
    DataBuffer out;
    ASSERT_TRUE(ch->readN_ssh(1, out, false, 2000, sp, log));
    ASSERT_EQ(ch->getNumBuffered(), 2u);
    ep.closeConnection(100, nullptr, log, false);
    EXPECT_EQ(ch->getNumBuffered(), 0u);
    EXPECT_TRUE(transport->called("close " + std::to_string(channel)));
    EXPECT_FALSE(ep.isConnected(log));
}

// With neither a stream nor a socket, each operation answers false and logs nothing. That includes
// isSocketInvalid: having no socket is not reported as having an invalid one, so false there
// doesn't mean that a usable socket exists.
TEST(TlsEndpointEmpty, WithoutAStream) {
    TlsEndpoint ep;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    StringBuffer addr;
    int32_t port = 0;
    EXPECT_FALSE(ep.getSockName(addr, port, log));
    EXPECT_FALSE(ep.setKeepAlive(true));
    EXPECT_FALSE(ep.isSocketInvalid());
    EXPECT_FALSE(ep.isConnected(log));
    EXPECT_FALSE(ep.waitForData(sp, log));
    EXPECT_FALSE(ep.pinStream());
    DataBuffer buf;
    uint32_t received = 0;
    EXPECT_FALSE(ep.receiveUpTo(4, buf, 100, sp, log, received));
    uint32_t sent = 0;
    EXPECT_FALSE(ep.sendBytes(buf, 100, sent, log, sp));
    EXPECT_TRUE(log.lines.empty()) << log.text();
}

// An endpoint whose own socket is connected to a listener.
class TlsEndpointSocket : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.listener.ok());
        // A new endpoint has no stream to pin, yet locking it yields a socket that can be
        // connected. The pin ends with this method, which returns the use count to 0 before a test
        // starts.
        TlsEndpoint::SocketPin pin = ep.lockSocket();
        ASSERT_TRUE(pin);
        _clsTcp settings;
        ASSERT_TRUE(pin->connectSocket(StringBuffer("127.0.0.1"), peer.port(), settings, sp, log));
        ASSERT_TRUE(peer.accept());
    }

    zvtest::ScriptedPeer peer;
    TlsEndpoint ep;
    SocketParams sp{nullptr};
    LogNull log;
};

// Seven bytes arrive as three and four. The first call needs both arrivals to reach five and must
// leave "fg" unread for the second call, as an exact read may not swallow what belongs to the next
// one.
TEST_F(TlsEndpointSocket, ReceiveUpToReadsExactlyN) {
    std::thread later([&] {
        (void)zvtest::writeAll(peer.fd, "abc", 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        (void)zvtest::writeAll(peer.fd, "defg", 4);
    });
    DataBuffer out;
    uint32_t received = 0;
    ASSERT_TRUE(ep.receiveUpTo(5, out, 5000, sp, log, received));
    later.join();
    EXPECT_EQ(received, 5u);
    EXPECT_EQ(str(out), "abcde");
    ASSERT_TRUE(ep.receiveUpTo(2, out, 5000, sp, log, received));
    EXPECT_EQ(str(out), "abcdefg");

    // Nothing waiting: the marker fails at once as a time-out.
    const int64_t t0 = steadyMs();
    EXPECT_FALSE(ep.receiveUpTo(5, out, kNoWaitTimeoutMs, sp, log, received));
    EXPECT_LT(steadyMs() - t0, 250);
    EXPECT_TRUE(sp.hasOnlyTimeout());
    EXPECT_EQ(received, 0u);
    // The failed poll leaves the seven bytes of the earlier reads in the buffer untouched.
    EXPECT_EQ(out.getSize(), 7u);
}

TEST_F(TlsEndpointSocket, SendsAndReadsBytes) {
    DataBuffer data;
    ASSERT_TRUE(data.append("ping", 4));
    uint32_t sent = 0;
    ASSERT_TRUE(ep.sendBytes(data, 2000, sent, log, sp));
    EXPECT_EQ(sent, 4u);
    EXPECT_EQ(zvtest::readSome(peer.fd, 4, 2000), "ping");
    ASSERT_TRUE(zvtest::writeAll(peer.fd, "pong", 4));
    uint8_t dest[4];
    uint32_t len = 4;
    ASSERT_TRUE(ep.readBytes(dest, len, false, 2000, sp, log));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), len), "pong");
    EXPECT_TRUE(ep.isConnected(log));
    EXPECT_FALSE(ep.isSocketInvalid());
}

TEST_F(TlsEndpointSocket, CloseConnectionKeepsTheSocketObject) {
    // This pointer serves only to compare identity. The inner block ends the pin before the close,
    // which shows that the scope alone gives back the use count and that the endpoint itself keeps
    // the object alive.
    ZavoraSocket* before = nullptr;
    {
        TlsEndpoint::SocketPin pin = ep.lockSocket();
        before = pin.get();
        EXPECT_EQ(ep.getUseCount(), 1);
    }
    EXPECT_EQ(ep.getUseCount(), 0);
    ep.closeConnection(50, nullptr, log, true);
    EXPECT_TRUE(ep.isSocketInvalid());
    TlsEndpoint::SocketPin after = ep.lockSocket();
    EXPECT_EQ(after.get(), before);
    EXPECT_EQ(ep.getSocket(), before);
}

TEST_F(TlsEndpointSocket, ATunnelReplacesTheSocket) {
    RefPin<FakeSshTransport> transport = zvtest::newTransport();
    RefPin<SshChannelStream> ch(SshChannelStream::createNew(transport.get(), 4));
    ep.setStream(ch.get());
    // Two holders each: the transport is held here and by the stream, the stream here and by the
    // endpoint. The counts further down fall back to 1 as the endpoint and then the stream let go.
    EXPECT_EQ(transport->getRefCount(), 2);
    EXPECT_EQ(ch->getRefCount(), 2);
    EXPECT_EQ(ep.getSocket(), transport->getUnderlyingSocket());
    // The socket that was dropped is gone with its connection.
    const int64_t t0 = steadyMs();
    // An empty result well before the 3000 ms limit means that the peer saw the connection end;
    // had the old socket stayed open, the read would have run to its time-out.
    EXPECT_EQ(zvtest::readSome(peer.fd, 1, 3000), "");
    EXPECT_LT(steadyMs() - t0, 2000);
    ep.clearTransport();
    EXPECT_FALSE(ep.pinStream());
    EXPECT_EQ(ch->getRefCount(), 1);
    ch.reset();
    EXPECT_EQ(transport->getRefCount(), 1);
}

TEST(TlsEndpointPins, ALockedTunnelSocketOutlivesTheTransportsOtherHolders) {
    // The record lives outside the transport and is declared before the objects that use it, so
    // the transport can still write "deleted" to it while being destroyed.
    std::vector<std::string> seen;
    FakeSshTransport* transport = FakeSshTransport::createNew();
    transport->externalLog = &seen;
    RefPin<SshChannelStream> ch(SshChannelStream::createNew(transport, 4));
    TlsEndpoint ep;
    ep.setStream(ch.get());
    ch.reset();  // the stream holds the only reference
    TlsEndpoint::SocketPin pin = ep.lockSocket();
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin.get(), transport->getUnderlyingSocket());
    // The stream loses its transport (as when the server closes the channel).
    RefPin<ByteStream> stream = ep.pinStream();
    // takeTransport hands over the stream's reference, and adopt takes it without adding another,
    // so the reset really drops it. The empty record that follows shows that the locked pin still
    // keeps the transport alive.
    RefPin<SshTunnelTransport>::adopt(static_cast<SshChannelStream*>(stream.get())->takeTransport())
        .reset();
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(pin->isInvalidSocket());
    // This gives up the last hold and deletes the transport on the spot, so the raw transport
    // pointer must not be used from here on.
    ep.unlockSocket(pin);
    EXPECT_EQ(seen, std::vector<std::string>{"deleted"});
}

}  // namespace
}  // namespace zavora
