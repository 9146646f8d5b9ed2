// The channel stream of an SSH transport as the layers above read it: a full
// read told not to wait, the end of the channel after its last bytes, the
// connection object's receive pass and a channel opened in place of another.
// (Kept bytes and reads of every size: TlsEndpointTest.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/conn/ConnTestUtil.h"
#include "net/conn/FakeSshTransport.h"
#include "net/conn/Socket2.h"
#include "ssh/SshChannelStream.h"

namespace zavora {
namespace {

using zvtest::FakeSshTransport;
using zvtest::newTransport;
using zvtest::openChannel;

// A channel stream whose channel leads to a listener the test scripts.
class SshChannelStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(peer.listener.ok());
        ASSERT_TRUE(openChannel(*conn, transport.get(), peer.port(), sp, quiet));
        ASSERT_TRUE(peer.accept());
        stream = zvtest::takeChannelStream(*conn);
        ASSERT_TRUE(stream);
    }

    std::string readFully(uint32_t n, bool* ok = nullptr) {
        std::string out(n, '\0');
        uint32_t len = n;
        const bool r =
            stream->readFully(reinterpret_cast<uint8_t*>(out.data()), len, false, 3000, sp, quiet);
        if (ok != nullptr) {
            *ok = r;
        }
        out.resize(len);
        return out;
    }

    std::string readSome(uint32_t max, bool* ok = nullptr) {
        DataBuffer b;
        const bool r = stream->read(b, max, 3000, sp, quiet);
        if (ok != nullptr) {
            *ok = r;
        }
        return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
    }

    LogNull quiet;
    zvtest::ScriptedPeer peer;
    RefPin<FakeSshTransport> transport = newTransport();
    RefPin<Socket2> conn = zvtest::newSocket2();
    RefPin<SshChannelStream> stream;
    SocketParams sp{nullptr};
};

// A full read told not to wait polls for its first bytes only (kept bytes
// count): the rest of the request waits as long as asked, so that a record
// whose tail is still on its way is neither cut nor lost. Nothing waiting
// still fails at once.
TEST_F(SshChannelStreamTest, AFullReadThatPollsWaitsForTheRestOnceBytesCame) {
    struct Row {
        const char* name;
        uint32_t keep;  // bytes read ahead of the polling read and kept
    };
    const Row rows[] = {{"first bytes from the channel", 0}, {"first bytes kept", 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string first = row.keep != 0 ? "xyab" : "ab";
        peer.sends(first);
        if (row.keep != 0) {
            EXPECT_EQ(readFully(row.keep), first.substr(0, row.keep));
            ASSERT_EQ(stream->getNumBuffered(), 2u);
        }
        std::thread late([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            peer.sends("cdef");
        });
        std::string out(4, '\0');
        uint32_t len = 4;
        const bool ok =
            stream->readFully(reinterpret_cast<uint8_t*>(out.data()), len, true, 3000, sp, quiet);
        late.join();
        EXPECT_TRUE(ok);
        out.resize(len);
        EXPECT_EQ(out, "abcd");
        EXPECT_EQ(readSome(100), "ef");
    }
    std::string none(3, '\0');
    uint32_t len = 3;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(
        stream->readFully(reinterpret_cast<uint8_t*>(none.data()), len, true, 3000, sp, quiet));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_EQ(len, 0u);
}

TEST_F(SshChannelStreamTest, TheEndOfTheChannelEndsTheStreamAfterItsLastBytes) {
    peer.sends("last");
    peer.closes();
    bool ok = false;
    EXPECT_EQ(readFully(2, &ok), "la");
    EXPECT_TRUE(ok);
    // The kept bytes, then the end: a short full read says false with what came.
    EXPECT_EQ(readFully(6, &ok), "st");
    EXPECT_FALSE(ok);
    EXPECT_EQ(readSome(100, &ok), "");
    EXPECT_FALSE(ok);
}

TEST_F(SshChannelStreamTest, ReadingAClosedChannelReportsTheClose) {
    peer.closes();
    bool ok = true;
    EXPECT_EQ(readSome(100, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(sp.m_connectionClosed);
    EXPECT_TRUE(sp.m_sshChannelEof || sp.m_sshChannelClosed);
}

// EOF without CLOSE (the target half-closed): no byte can follow, so every
// later read, of either kind, ends at once as the end of the stream instead
// of waiting for its time-out. Bytes that came with the EOF are served first.
TEST_F(SshChannelStreamTest, AfterTheChannelsEofReadsEndAtOnce) {
    peer.sends("ab");
    transport->nextReadEvent = FakeSshTransport::kEof;
    EXPECT_EQ(readSome(100), "ab");
    EXPECT_TRUE(sp.m_sshChannelEof);
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = true;
    EXPECT_EQ(readSome(100, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(sp.m_connectionClosed);
    EXPECT_EQ(readFully(4, &ok), "");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(sp.m_connectionClosed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
}

// The connection object's receive pass over its own channel: bytes kept by
// an earlier read come first and whole, then each pass is one channel read
// that appends all it brings; the channel's EOF and CLOSE end a pass that
// succeeds with the flags set (with the last bytes, or empty), and CLOSE
// takes the transport with it. Once a pass has reported the end, the next
// fails at once with the connection-closed flag, as at the end of a TCP
// stream, without reading the channel.
TEST_F(SshChannelStreamTest, AReceivePassIsOneChannelReadEndingEmptyWithTheFlags) {
    peer.sends("abcdef");
    EXPECT_EQ(readFully(2), "ab");
    DataBuffer b;
    ASSERT_TRUE(stream->receivePass(b, 1, 3000, sp, quiet));
    EXPECT_EQ(zvtest::str(b), "cdef");

    peer.sends("gh");
    transport->nextReadEvent = FakeSshTransport::kEof;
    b.clear();
    ASSERT_TRUE(stream->receivePass(b, 1, 3000, sp, quiet));
    EXPECT_EQ(zvtest::str(b), "gh");
    EXPECT_TRUE(sp.m_sshChannelEof);

    transport->clearCalls();
    b.clear();
    EXPECT_FALSE(stream->receivePass(b, 4096, 3000, sp, quiet));
    EXPECT_EQ(b.getSize(), 0u);
    EXPECT_TRUE(sp.m_connectionClosed);
    EXPECT_FALSE(sp.m_timedOut);
    EXPECT_TRUE(transport->calls().empty()) << ::testing::PrintToString(transport->calls());
    // As at the end of a TCP stream, the stream is readable (a read ends at
    // once) without a wait on the transport's connection.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(stream->waitReadable(sp, quiet));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(SshChannelStreamTest, AReceivePassEndingWithTheCloseTakesTheTransport) {
    transport->nextReadEvent = FakeSshTransport::kClose;
    DataBuffer b;
    ASSERT_TRUE(stream->receivePass(b, 4096, 3000, sp, quiet));
    EXPECT_EQ(b.getSize(), 0u);
    EXPECT_TRUE(sp.m_sshChannelClosed);
    EXPECT_FALSE(stream->transport());
    EXPECT_EQ(transport->getRefCount(), 1);
    EXPECT_FALSE(stream->receivePass(b, 4096, 3000, sp, quiet));
    EXPECT_TRUE(sp.m_connectionClosed);
}

// A channel opened in place of one whose EOF came reads as a new channel:
// the end of the old one is forgotten, and the old one was closed first.
TEST_F(SshChannelStreamTest, ANewChannelForgetsTheEndOfTheOldOne) {
    zvtest::ScriptedPeer second;
    ASSERT_TRUE(second.listener.ok());
    transport->nextReadEvent = FakeSshTransport::kEof;
    bool ok = true;
    EXPECT_EQ(readSome(100, &ok), "");
    EXPECT_FALSE(ok);
    const int32_t old = stream->channelNum();

    transport->clearCalls();
    SshChannelOpen opened;
    SshReadParams rp;
    ASSERT_TRUE(stream->openChannel(StringBuffer("127.0.0.1"), second.port(), 0x200000, 32768,
                                    opened, rp, sp, quiet));
    ASSERT_TRUE(second.accept());
    EXPECT_EQ(stream->channelNum(), opened.channelNum);
    EXPECT_NE(opened.channelNum, old);
    EXPECT_TRUE(transport->called("close " + std::to_string(old)));
    EXPECT_TRUE(transport->called("release " + std::to_string(old)));
    second.sends("new");
    EXPECT_EQ(readFully(3, &ok), "new");
    EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace zavora
