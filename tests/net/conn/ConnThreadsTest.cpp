// Concurrency of the connection stack: an endpoint torn down while a reader
// uses it, a sender and a receiver on one connection, a transport dropped by
// the receiving thread while another thread asks options, and the TLS
// stream's kept bytes read, waited on and closed from three threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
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
#include "net/socket/clsTcp.h"
#include "net/tls/TlsEndpoint.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

using zvtest::FakeSshTransport;
using zvtest::steadyMs;
using zvtest::str;

// An endpoint whose own socket is connected to a listener, with a reader
// blocked in receiveUpTo on another thread.
class EndpointWithReader {
public:
    EndpointWithReader() {
        EXPECT_TRUE(peer.listener.ok());
        {
            TlsEndpoint::SocketPin pin = ep.lockSocket();
            _clsTcp settings;
            SocketParams sp(nullptr);
            LogNull log;
            EXPECT_TRUE(
                pin->connectSocket(StringBuffer("127.0.0.1"), peer.port(), settings, sp, log));
        }
        EXPECT_TRUE(peer.accept());
        reader = std::thread([this] {
            SocketParams sp(nullptr);
            LogNull log;
            DataBuffer out;
            uint32_t received = 0;
            if (ep.receiveUpTo(4, out, 20000, sp, log, received)) {
                got = str(out);
            }
            done.store(true);
        });
        // The reader is inside once the use count shows it.
        for (int i = 0; i < 400 && ep.getUseCount() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(ep.getUseCount(), 1);
    }
    ~EndpointWithReader() {
        if (reader.joinable()) {
            reader.join();
        }
    }

    zvtest::ScriptedPeer peer;
    TlsEndpoint ep;
    std::thread reader;
    std::atomic<bool> done{false};
    std::string got;
};

TEST(TlsEndpointThreads, ClearTransportWaitsForAReaderThatEndsInTime) {
    EndpointWithReader f;
    // Taken before the writer starts: the reader's bytes come 200 ms after
    // it at the earliest, however late this thread runs again.
    const int64_t t0 = steadyMs();
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)zvtest::writeAll(f.peer.fd, "data", 4);
    });
    f.ep.clearTransport();
    const int64_t took = steadyMs() - t0;
    writer.join();
    f.reader.join();
    EXPECT_EQ(f.got, "data");
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 5000);
    EXPECT_EQ(f.ep.getUseCount(), 0);
    // The socket was deleted with its connection.
    EXPECT_EQ(zvtest::readSome(f.peer.fd, 1, 2000), "");
}

TEST(TlsEndpointThreads, ClearTransportGivesUpButFreesNothingUnderTheReader) {
    EndpointWithReader f;
    {
        // The 500 polls of the wait pass at once.
        zvtest::SleepingFakeClock clock(1000);
        f.ep.clearTransport();
        const std::vector<uint32_t> sleeps = clock.sleeps();
        EXPECT_EQ(sleeps.size(), TlsEndpoint::kClearPolls);
        EXPECT_EQ(sleeps.front(), TlsEndpoint::kClearPollMs);
    }
    // The reader still holds its socket: it gets its bytes.
    EXPECT_FALSE(f.done.load());
    const int fdsWhileReading = zvtest::openDescriptorCount();
    ASSERT_TRUE(zvtest::writeAll(f.peer.fd, "late", 4));
    f.reader.join();
    EXPECT_EQ(f.got, "late");
    EXPECT_EQ(f.ep.getUseCount(), 0);
    // The reader's release was the last: the socket is gone now.
    EXPECT_EQ(zvtest::openDescriptorCount(), fdsWhileReading - 1);
    EXPECT_EQ(zvtest::readSome(f.peer.fd, 1, 2000), "");
}

TEST(Socket2Threads, ASenderAndAReceiverShareOneConnection) {
    if (!zvtest::haveCommand("socat")) {
        GTEST_SKIP() << "socat is not available";
    }
    zvtest::PeerProcess echo;
    ASSERT_TRUE(
        echo.startListening({"socat", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr", "EXEC:cat"}));
    RefPin<Socket2> conn = zvtest::newSocket2();
    ASSERT_TRUE(zvtest::connectDirect(*conn, echo.port()));

    const uint32_t kTotal = 1 << 20;
    std::string data(kTotal, '\0');
    for (uint32_t i = 0; i < kTotal; ++i) {
        data[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xff);
    }
    std::atomic<bool> sendOk{true};
    std::atomic<bool> finished{false};
    std::thread sender([&] {
        SocketParams sp(nullptr);
        LogNull log;
        for (uint32_t off = 0; off < kTotal; off += 16384) {
            uint32_t sent = 0;
            if (!conn->sendBytesPartial(reinterpret_cast<const uint8_t*>(data.data()) + off, 16384,
                                        0, false, 10000, sent, log, sp)) {
                sendOk.store(false);
                return;
            }
        }
    });
    DataBuffer back;
    std::thread receiver([&] {
        SocketParams sp(nullptr);
        LogNull log;
        (void)conn->receiveAtLeast(back, kTotal, 65536, 10000, sp, log);
        finished.store(true);
    });
    // Options and queries from a third thread meanwhile.
    LogNull log;
    while (!finished.load()) {
        conn->setTimeoutMs(5000);
        EXPECT_EQ(conn->getSshChannelNum(), 0);
        EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
        EXPECT_FALSE(conn->isSocketInvalid());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sender.join();
    receiver.join();
    EXPECT_TRUE(sendOk.load());
    ASSERT_EQ(back.getSize(), kTotal);
    EXPECT_TRUE(str(back) == data);
}

TEST(Socket2Threads, TheReceiverDropsTheTransportWhileAnotherThreadAsksOptions) {
    RefPin<FakeSshTransport> t = zvtest::newTransport();
    RefPin<Socket2> conn = zvtest::newSocket2();
    for (int round = 0; round < 100; ++round) {
        zvtest::install(*conn, t.get(), 5);
        // No channel 5 exists: the read reports it gone and drops the
        // transport.
        std::atomic<bool> go{false};
        std::thread receiver([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            SocketParams sp(nullptr);
            LogNull log;
            DataBuffer buf;
            (void)conn->receiveOnce(buf, 4096, 100, sp, log);
        });
        LogNull log;
        go.store(true);
        for (int i = 0; i < 20; ++i) {
            conn->setTimeoutMs(1000 + i);
            (void)conn->getSshChannelNum();
            (void)conn->isSocketInvalid();
            (void)conn->setKeepAlive(true);
            (void)conn->isConnected(true, log);
            RefPin<SshTunnelTransport> seen = conn->getSshTransport();
            EXPECT_TRUE(!seen || seen.get() == t.get());
        }
        receiver.join();
        EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
        EXPECT_EQ(t->getRefCount(), 1);
    }
}

// A TLS connection whose peer sends one record of kSent bytes: one thread
// reads them back a byte at a time (the stream keeps the rest of the record
// between reads), another waits for readability meanwhile, and a third
// closes the connection. The reader stops short of the record's end, so it
// never waits in the engine while the close runs: what the three threads
// share is the stream's kept bytes, which ThreadSanitizer watches.
TEST(Socket2Threads, TlsKeptBytesAreReadWaitedOnAndClosedFromThreeThreads) {
    constexpr uint32_t kSent = 16000;
    constexpr uint32_t kReadUpTo = kSent - 4000;
    zvtest::TempDir dir;
    bool made = false;
    (void)zvtest::runCommand(
        "timeout 60 openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout '" +
            dir.file("key.pem") + "' -out '" + dir.file("cert.pem") +
            "' -days 2 -subj /CN=localhost >/dev/null 2>&1",
        &made);
    ASSERT_TRUE(made);
    const std::string script =
        dir.write("one_record.py",
                  "import socket, ssl, sys\n"
                  "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
                  "ctx.maximum_version = ssl.TLSVersion.TLSv1_2\n"
                  "ctx.load_cert_chain(sys.argv[2], sys.argv[3])\n"
                  "ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                  "ls.bind(('127.0.0.1', int(sys.argv[1]))); ls.listen(1)\n"
                  "c, _ = ls.accept(); c.settimeout(20)\n"
                  "s = ctx.wrap_socket(c, server_side=True)\n"
                  "s.sendall(bytes(i % 251 for i in range(" +
                      std::to_string(kSent) +
                      ")))\n"
                      "try:\n"
                      "    s.recv(1)\n"
                      "except Exception:\n"
                      "    pass\n");
    zvtest::PeerProcess server;
    ASSERT_TRUE(server.startListening({"timeout", "40", "/usr/bin/python3", script, "{port}",
                                       dir.file("cert.pem"), dir.file("key.pem")}));
    RefPin<Socket2> conn = zvtest::newSocket2();
    {
        _clsTls settings;
        SocketParams sp(nullptr);
        LogNull log;
        ASSERT_TRUE(conn->socket2Connect(StringBuffer("127.0.0.1"), server.port(), true, settings,
                                         10000, sp, log));
    }
    TlsChannelStream& stream = Socket2TestAccess::tlsStream(*conn);

    std::atomic<bool> filled{false};
    std::atomic<bool> firstWaitDone{false};
    std::atomic<bool> readerDone{false};
    std::atomic<bool> firstWaitReadable{false};
    std::string got;
    std::thread reader([&] {
        SocketParams sp(nullptr);
        LogNull log;
        DataBuffer buf;
        while (got.size() < kReadUpTo) {
            buf.clear();
            if (!stream.read(buf, 1, 10000, sp, log)) {
                break;
            }
            got += str(buf);
            filled.store(true);
        }
        filled.store(true);
        readerDone.store(true);
    });
    std::thread waiter([&] {
        while (!filled.load()) {
            std::this_thread::yield();
        }
        SocketParams sp(nullptr);
        LogNull log;
        firstWaitReadable.store(conn->waitForData(sp, log));
        firstWaitDone.store(true);
        while (!readerDone.load()) {
            (void)conn->waitForData(sp, log);
        }
    });
    std::thread closer([&] {
        while (!firstWaitDone.load()) {
            std::this_thread::yield();
        }
        LogNull log;
        conn->closeConnection(false, false, 0, log, nullptr, true);
    });
    reader.join();
    waiter.join();
    closer.join();

    // Before the close the record's rest was kept: readable at once.
    EXPECT_TRUE(firstWaitReadable.load());
    // Whatever was read is the start of what the peer sent, byte for byte.
    ASSERT_GE(got.size(), 1u);
    ASSERT_LE(got.size(), kReadUpTo);
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(static_cast<uint8_t>(got[i]), i % 251) << i;
    }
    // The close dropped what was kept.
    SocketParams sp(nullptr);
    LogNull log;
    EXPECT_FALSE(conn->waitForData(sp, log));
    DataBuffer after;
    EXPECT_FALSE(stream.read(after, 1, 1000, sp, log));
    EXPECT_EQ(after.getSize(), 0u);
}

}  // namespace
}  // namespace zavora
