// The transport lock: socket options that must not wait, forwarders that
// do, sends from several threads that stay whole packets in sequence, and a
// send waiting for its window that leaves the other channels' readers alone.
// A channel's end taken in by another thread's read: its reader learns it
// at once, and a send on it stops. The hand-over of the socket's watch.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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
#include "net/conn/Socket2.h"
#include "net/conn/SshTunnelTransport.h"
#include "net/socket/ZavoraSocket.h"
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
// its own limit: the wait holds no lock while it waits. The send still ends
// at its own limit, alone: nothing of it went out, and the session goes on.
TEST(SshTransportThreads, ASendWaitingForItsWindowDoesNotHoldUpAnotherChannel) {
    zvtest::Rig g;
    g.windowA = 0;
    ASSERT_TRUE(g.start("{\"op\": \"sleep\", \"ms\": 1500}," +
                        zvtest::dataFor(zvtest::kB, "for B") + "," + zvtest::recvStep(2500)))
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
    // The reader begins while the send waits (it watches the socket).
    EXPECT_TRUE(zvtest::waitUntil([&] { return g.t->waitStateForTest().watched; }));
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
    EXPECT_FALSE(rp.m_disconnected);
    EXPECT_GE(sendEnd.load(), 2900);
    EXPECT_LE(sendEnd.load(), 4000);
    EXPECT_TRUE(g.t->isConnected(g.log));
    // Nothing reached the peer after the opens.
    const std::vector<std::string> res = g.peer.results();
    ASSERT_EQ(res.size(), g.setupPackets + 1u) << ::testing::PrintToString(res);
    EXPECT_EQ(res.back(), "TIMEOUT");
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
            // A's read watches the socket before B's begins.
            EXPECT_TRUE(zvtest::waitUntil([&] { return g.t->waitStateForTest().watched; }));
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

namespace {

// Whether a connection object's read ended with the end of the stream: a
// pass that brought the channel's end (nothing, its EOF or CLOSE flag), or a
// read that failed as at the end of a TCP stream.
bool endOfStream(bool ok, const DataBuffer& got, const SocketParams& sp) {
    if (ok) {
        return got.getSize() == 0 && (sp.m_sshChannelEof || sp.m_sshChannelClosed);
    }
    return sp.m_connectionClosed && !sp.m_timedOut;
}

// A connection object over one channel of the rig's transport (it holds a
// reference of its own), which gives the transport back without closing
// the channel when it goes.
struct ConnOnChannel {
    ConnOnChannel(zvtest::Rig& g, uint32_t channel) : conn(zavora::Socket2::createNew()) {
        g.t->incRefCount();
        conn->setSshTransport(&*g.t, static_cast<int32_t>(channel));
    }
    ~ConnOnChannel() {
        if (zavora::SshTunnelTransport* t = conn->takeSshTransport()) {
            t->decRefCount();
        }
    }
    // One read as the row asks: receiveOnce, or receiveAtLeast of `atLeast`
    // more bytes; timeoutMs its time-out.
    bool read(bool once, uint32_t atLeast, DataBuffer& got, SocketParams& sp, int64_t& ms,
              uint32_t timeoutMs = 8000) {
        zavora::LogNull log;
        const int64_t start = steadyMs();
        const bool ok =
            once ? conn->receiveOnce(got, 65536, timeoutMs, sp, log)
                 : conn->receiveAtLeast(got, got.getSize() + atLeast, 65536, timeoutMs, sp, log);
        ms = steadyMs() - start;
        return ok;
    }
    zavora::RefPin<zavora::Socket2> conn;
};

// A packet without keys, as the peer's "raw" step sends it: several of them
// reach us in one write.
std::string plainPacket(const zvtest::Msg& m) {
    const std::string payload = m.hex();
    const uint32_t n = static_cast<uint32_t>(payload.size() / 2);
    uint32_t padding = 8 - (5 + n) % 8;
    if (padding < 4) {
        padding += 8;
    }
    return zvtest::hex32(1 + n + padding) + zvtest::Msg().b(static_cast<uint8_t>(padding)).hex() +
           payload + std::string(2 * padding, '0');
}

}  // namespace

// Channel A's last bytes and its EOF, and the reads of A through a
// connection object (receiveOnce, and receiveAtLeast asking for exactly the
// bytes that remain): the first read gets the bytes, and once a read has
// reported the end (with the bytes or alone) the next ends at once with the
// end of the stream, as at the end of a TCP stream, instead of waiting its
// 8 s for a CLOSE the server does not send while our side is open. Whether
// the read of B in another thread took A's messages in (the end then comes
// with the bytes in one pass), A's own reads took them (the controls), or
// the EOF comes a second after the bytes (the second read ends with it).
TEST(SshTransportThreads, AChannelsReadAfterItsEndWasReportedEndsAtOnce) {
    const std::string last = "the last bytes";
    const std::string eofA = zvtest::sendStep(zvtest::Msg().b(96).u(zvtest::kA).hex());
    const struct {
        const char* name;
        std::string steps;
        bool readOfB;
        bool eofLater;
    } rows[] = {
        {"taken in by B's read",
         zvtest::dataFor(zvtest::kA, last) + "," + eofA + "," +
             zvtest::dataFor(zvtest::kB, "for B"),
         true, false},
        {"taken in by A's own reads", zvtest::dataFor(zvtest::kA, last) + "," + eofA, false, false},
        {"the EOF a second after the bytes",
         zvtest::dataFor(zvtest::kA, last) + ", {\"op\": \"sleep\", \"ms\": 1000}," + eofA, false,
         true},
    };
    for (const auto& row : rows) {
        for (const bool once : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (once ? ", receiveOnce" : ", receiveAtLeast"));
            zvtest::Rig g;
            // The peer stays until our reads are done.
            ASSERT_TRUE(g.start(row.steps + ", {\"op\": \"sleep\", \"ms\": 5000}")) << g.log.text();
            if (row.readOfB) {
                std::unique_ptr<zvtest::ReadOfB> b;
                std::thread([&] { b = std::make_unique<zvtest::ReadOfB>(g); }).join();
                ASSERT_TRUE(b->ok) << b->log.text();
                EXPECT_EQ(zvtest::str(b->got), "for B");
            }
            ConnOnChannel a(g, zvtest::kA);
            DataBuffer got;
            SocketParams sp(nullptr);
            int64_t ms = 0;
            EXPECT_TRUE(a.read(once, static_cast<uint32_t>(last.size()), got, sp, ms));
            EXPECT_EQ(zvtest::str(got), last);
            EXPECT_EQ(sp.m_sshChannelEof, row.readOfB);
            // The end: at once, or when the EOF comes.
            got.clear();
            bool ok = a.read(once, 1, got, sp, ms);
            EXPECT_TRUE(endOfStream(ok, got, sp)) << ok << " " << got.getSize();
            EXPECT_LT(ms, row.eofLater ? 2500 : 1000);
            if (row.eofLater) {
                EXPECT_GE(ms, 700);
            }
            // And every read after it.
            got.clear();
            SocketParams after(nullptr);
            ok = a.read(once, 1, got, after, ms);
            EXPECT_FALSE(ok);
            EXPECT_TRUE(after.m_connectionClosed);
            EXPECT_FALSE(after.m_timedOut);
            EXPECT_LT(ms, 1000);
            EXPECT_TRUE(g.t->isConnected(g.log));
        }
    }
}

// Channel A's last bytes, its EOF and its CLOSE taken in by the read of B in
// another thread, which answers the CLOSE; then a third thread opens channel
// C and closes it, and its close sweeps the pool of the channels nobody needs
// any more. A stays until its owner has been told of its end: the owner gets
// the bytes and the end, through a connection object (whose next read reports
// the end of the stream) and through the transport's read, beside the same
// without C (the control). Once told, A goes at the next sweep, and the
// owner's close of it is no error.
TEST(SshTransportThreads, AChannelsLastBytesAndEndWaitForItsOwnerWhateverAnotherThreadClosed) {
    const std::string last = "fifteen bytes!!";
    for (const bool otherClose : {false, true}) {
        for (const bool viaConn : {true, false}) {
            SCOPED_TRACE(std::string(otherClose ? "C opened and closed meanwhile" : "control") +
                         (viaConn ? ", connection object" : ", transport read"));
            std::string steps = zvtest::dataFor(zvtest::kA, last) + "," +
                                zvtest::sendStep(zvtest::Msg().b(96).u(zvtest::kA).hex()) + "," +
                                zvtest::sendStep(zvtest::Msg().b(97).u(zvtest::kA).hex()) + "," +
                                zvtest::dataFor(zvtest::kB, "for B") + "," + zvtest::recvStep();
            if (otherClose) {
                // C's open and close; C is the third channel opened.
                steps += "," + zvtest::openAndConfirm(2, 9, zvtest::kServerWindow, 32768) + "," +
                         zvtest::recvStep() + "," + zvtest::sendStep("61{chan2}");
            }
            zvtest::Rig g;
            ASSERT_TRUE(g.start(steps + ", {\"op\": \"sleep\", \"ms\": 3000}")) << g.log.text();
            std::unique_ptr<zvtest::ReadOfB> b;
            std::thread([&] { b = std::make_unique<zvtest::ReadOfB>(g); }).join();
            ASSERT_TRUE(b->ok) << b->log.text();
            ASSERT_EQ(zvtest::str(b->got), "for B");
            if (otherClose) {
                std::thread([&] {
                    SocketParams sp(nullptr);
                    zvtest::RecordingLog log;
                    const zvtest::Open c(g.t, zavora::SshChannel::kDefaultWindow, sp, log);
                    ASSERT_TRUE(c.ok) << log.text();
                    bool disconnected = false;
                    zavora::SshReadParams rp;
                    rp.m_idleTimeoutMs = 5000;
                    EXPECT_TRUE(g.t->endChannel(c.num, false, disconnected, rp, sp, log))
                        << log.text();
                    EXPECT_FALSE(g.t->channelPool().hasChannel(c.num));
                }).join();
            }
            DataBuffer got;
            if (viaConn) {
                ConnOnChannel a(g, zvtest::kA);
                SocketParams sp(nullptr);
                int64_t ms = 0;
                EXPECT_TRUE(a.read(true, 0, got, sp, ms));
                EXPECT_TRUE(sp.m_sshChannelEof);
                EXPECT_TRUE(sp.m_sshChannelClosed);
                // The next read: the end of the stream, at once.
                DataBuffer more;
                SocketParams after(nullptr);
                EXPECT_FALSE(a.read(true, 0, more, after, ms));
                EXPECT_TRUE(after.m_connectionClosed);
                EXPECT_FALSE(after.m_fatalError);
                EXPECT_FALSE(after.m_timedOut);
                EXPECT_EQ(more.getSize(), 0u);
                EXPECT_LT(ms, 1000);
            } else {
                zavora::SshReadParams rp;
                rp.m_idleTimeoutMs = 5000;
                rp.m_dataDest = &got;
                SocketParams sp(nullptr);
                zvtest::RecordingLog log;
                EXPECT_TRUE(g.t->readChannelDataWait(static_cast<int32_t>(zvtest::kA), rp, sp, log))
                    << log.text();
                EXPECT_FALSE(rp.m_channelGone);
                EXPECT_TRUE(rp.m_receivedEof);
                EXPECT_TRUE(rp.m_receivedClose);
            }
            EXPECT_EQ(zvtest::str(got), last);
            // Told of its end and emptied: the next sweep deletes A, and the
            // owner's close finds nothing left to do.
            zvtest::RecordingLog log;
            g.t->releaseClosedChannels(log);
            EXPECT_FALSE(g.t->channelPool().hasChannel(static_cast<int32_t>(zvtest::kA)));
            bool disconnected = false;
            zavora::SshReadParams rp;
            rp.m_idleTimeoutMs = 5000;
            SocketParams sp(nullptr);
            EXPECT_TRUE(g.t->endChannel(static_cast<int32_t>(zvtest::kA), false, disconnected, rp,
                                        sp, log));
            EXPECT_FALSE(zvtest::hasLine(log, "error: Channel not found.")) << log.text();
            EXPECT_TRUE(g.t->isConnected(log));
        }
    }
}

// A long send on channel A while the read of B, in another thread, takes in
// A's CLOSE (and answers it): no CHANNEL_DATA for A follows our CLOSE (the
// server may have freed the channel, and OpenSSH ends the session on data
// for a channel it no longer has), the send ends at once with the close
// (it fails with rp.m_receivedClose), and the session stays up for B. In
// the first row the send waits for A's window when the peer opens it and
// closes A in one write, which B's read takes in whole; in the second the
// CLOSE comes while the pieces go out.
TEST(SshTransportThreads, ASendEndsWithItsChannelsCloseTakenInByAnotherThread) {
    const std::string closeA = zvtest::Msg().b(97).u(zvtest::kA).hex();
    const std::string forB = zvtest::Msg().b(94).u(zvtest::kB).s("for B").hex();
    // Whatever we send until the peer has heard nothing for 1.5 s.
    const std::string collect = "{\"op\": \"recv_data\", \"total\": 1000000, \"timeout_ms\": 1500}";
    const struct {
        const char* name;
        uint32_t windowA;
        std::string steps;
    } rows[] = {
        {"while the send waits for the window", 0,
         "{\"op\": \"sleep\", \"ms\": 900}, {\"op\": \"raw\", \"data\": \"" +
             plainPacket(zvtest::Msg().b(93).u(zvtest::kA).u(1u << 20)) +
             plainPacket(zvtest::Msg().b(97).u(zvtest::kA)) +
             plainPacket(zvtest::Msg().b(94).u(zvtest::kB).s("for B")) + "\"}"},
        {"while its pieces go out", zvtest::kServerWindow,
         "{\"op\": \"recv_data\", \"total\": 30, \"timeout_ms\": 5000}," +
             zvtest::sendStep(closeA) + "," + zvtest::sendStep(forB)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        zvtest::Rig g;
        g.windowA = row.windowA;
        ASSERT_TRUE(g.start(row.steps + "," + collect + "," +
                            zvtest::dataFor(zvtest::kB, "B goes on") + "," + zvtest::recvStep(500)))
            << g.log.text();
        // B's read first: it watches the socket when the peer writes.
        std::unique_ptr<zvtest::ReadOfB> b;
        std::thread readerB([&] { b = std::make_unique<zvtest::ReadOfB>(g); });
        // The send begins once the read of B watches the socket (otherwise
        // the send may take the messages in itself, which ends it as well).
        EXPECT_TRUE(zvtest::waitUntil([&] { return g.t->waitStateForTest().watched; }));
        const zvtest::Bytes big = zvtest::randomBytes(1u << 20, 5);
        zavora::SshReadParams rp;
        rp.m_totalTimeoutMs_wf = 20000;
        SocketParams sp(nullptr);
        zavora::LogNull log;
        const int64_t start = steadyMs();
        const bool sent = g.t->channelSendData2(static_cast<int32_t>(zvtest::kA), big.data(),
                                                static_cast<uint32_t>(big.size()), 0, rp, sp, log);
        const int64_t sendMs = steadyMs() - start;
        readerB.join();
        EXPECT_FALSE(sent);
        EXPECT_TRUE(rp.m_receivedClose);
        EXPECT_FALSE(rp.m_disconnected);
        EXPECT_LT(sendMs, 10000);
        ASSERT_TRUE(b->ok) << b->log.text();
        EXPECT_EQ(zvtest::str(b->got), "for B");
        // The session goes on.
        zvtest::ReadOfB again(g);
        EXPECT_TRUE(again.ok) << again.log.text();
        EXPECT_EQ(zvtest::str(again.got), "B goes on");
        EXPECT_TRUE(g.t->isConnected(g.log));
        const std::vector<std::string> res = g.peer.results();
        // Our CLOSE of A (server channel 7), and no data for A after it.
        const std::string ourClose = "payload " + zvtest::Msg().b(97).u(7).hex() + " ";
        size_t closeAt = res.size();
        size_t dataAfter = 0;
        for (size_t i = 0; i < res.size(); ++i) {
            if (res[i].rfind(ourClose, 0) == 0 && closeAt == res.size()) {
                closeAt = i;
            }
            if (i > closeAt && res[i].rfind("payload " + zvtest::Msg().b(94).u(7).hex(), 0) == 0) {
                ++dataAfter;
            }
        }
        EXPECT_LT(closeAt, res.size()) << ::testing::PrintToString(res);
        EXPECT_EQ(dataAfter, 0u);
        EXPECT_EQ(res.back(), "TIMEOUT");
    }
}

namespace {

// Set by the receive hook once a receive of the transport's socket is about
// to wait: then a read is inside a packet that has begun to arrive, holding
// the transport.
std::atomic<bool> g_receiveWaits{false};

// The peer's flood (its result after the rig's packets) was on, and every
// request was answered, once.
void expectEveryRequestAnswered(const std::vector<std::string>& res, int setupPackets) {
    ASSERT_GT(res.size(), static_cast<size_t>(setupPackets)) << ::testing::PrintToString(res);
    unsigned sent = 0;
    unsigned replies = 0;
    EXPECT_EQ(std::sscanf(res[setupPackets].c_str(), "flood %u replies %u", &sent, &replies), 2)
        << ::testing::PrintToString(res);
    EXPECT_GT(sent, 1000u);
    EXPECT_EQ(replies, sent);
}

}  // namespace

// One thread's read of channel A holds the transport, while the read of B
// (1 s, as a connection object's) waits in another thread: a packet of A
// that arrives a byte at a time (4.8 s), or a flood of GLOBAL_REQUESTs that
// want a reply, each answered. B's read ends by its own limit, within a
// margin that holds on a loaded machine, rather than when A's read lets the
// transport go; beside the same read with nothing on A (the control). A's
// read gets its bytes in the end, every request is answered, and the session
// goes on.
TEST(SshTransportThreads, AReadEndsByItsLimitWhateverAnotherThreadsReadHolds) {
    constexpr uint32_t kLimitMs = 1000;
    // What a read may take past its limit on a CI machine under load.
    constexpr int64_t kMarginMs = 1500;
    const std::string forA = "twenty-four bytes for A!";
    const std::string request = zvtest::Msg().b(80).s("keepalive@openssh.com").b(1).hex();
    enum class Other { kDrip, kFlood, kNothing };
    const struct {
        const char* name;
        Other other;
        std::string steps;
    } rows[] = {
        {"a packet of A that arrives a byte at a time", Other::kDrip,
         "{\"op\": \"send\", \"payload\": \"" + zvtest::Msg().b(94).u(zvtest::kA).s(forA).hex() +
             "\", \"drip_bytes\": 1, \"drip_ms\": 100}"},
        {"a flood of requests that want a reply", Other::kFlood,
         "{\"op\": \"flood\", \"payload\": \"" + request + "\", \"ms\": 4000}," +
             zvtest::dataFor(zvtest::kA, forA)},
        {"nothing on A (control)", Other::kNothing,
         "{\"op\": \"sleep\", \"ms\": 1500}," + zvtest::dataFor(zvtest::kA, forA)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        zvtest::Rig g;
        ASSERT_TRUE(g.start(row.steps + ", {\"op\": \"sleep\", \"ms\": 500}")) << g.log.text();
        // The flood's backlog stays small: it ends soon after the peer stops.
        g.t->setSoRcvBuf(65536, g.log);
        g_receiveWaits = false;
        if (row.other == Other::kDrip) {
            zavora::ZavoraSocket::setReceiveHook(
                [](const zavora::ZavoraSocket*, zavora::ZavoraSocket::ReceivePoint point) {
                    if (point == zavora::ZavoraSocket::ReceivePoint::Waiting) {
                        g_receiveWaits = true;
                    }
                });
        }
        const uint64_t takesBefore = g.t->waitStateForTest().takes;
        DataBuffer gotA;
        bool okA = false;
        std::thread a([&] {
            zavora::SshReadParams rp;
            rp.m_idleTimeoutMs = 30000;
            rp.m_dataDest = &gotA;
            SocketParams sp(nullptr);
            zavora::LogNull log;
            okA = g.t->readChannelDataWait(static_cast<int32_t>(zvtest::kA), rp, sp, log);
        });
        // B's read begins once A's read holds the transport: inside the
        // dripping packet, or past the first hundred requests of the flood.
        bool holding = true;
        if (row.other == Other::kDrip) {
            holding = zvtest::waitUntil([] { return g_receiveWaits.load(); });
        } else if (row.other == Other::kFlood) {
            holding = zvtest::waitUntil(
                [&] { return g.t->waitStateForTest().takes >= takesBefore + 100; });
        }
        EXPECT_TRUE(holding);
        DataBuffer gotB;
        SocketParams spB(nullptr);
        zavora::LogNull logB;
        bool drop = false;
        const int64_t start = steadyMs();
        const bool okB = zavora::sshReadTunnelChannel(*g.t, static_cast<int32_t>(zvtest::kB), gotB,
                                                      kLimitMs, spB, logB, drop);
        const int64_t ms = steadyMs() - start;
        a.join();
        zavora::ZavoraSocket::setReceiveHook(nullptr);
        EXPECT_FALSE(okB);
        EXPECT_TRUE(spB.m_timedOut);
        EXPECT_FALSE(drop);
        EXPECT_EQ(gotB.getSize(), 0u);
        EXPECT_GE(ms, static_cast<int64_t>(kLimitMs) - 50);
        EXPECT_LT(ms, static_cast<int64_t>(kLimitMs) + kMarginMs);
        EXPECT_TRUE(okA);
        EXPECT_EQ(zvtest::str(gotA), forA);
        EXPECT_TRUE(g.t->isConnected(g.log));
        const std::vector<std::string> res = g.peer.results();
        if (row.other == Other::kFlood) {
            expectEveryRequestAnswered(res, g.setupPackets);
        }
    }
}

// Two channel reads as a connection object makes them: A's (limit given)
// first, which watches the socket, then B's (8 s) once A watches, which
// sleeps meanwhile (were it the other way round, B would watch itself: the
// tests would show nothing, and still pass); `meanwhile` runs on the test's
// thread once B sleeps. `ordered` tells that it went so.
struct WatcherAndSleeper {
    template <class Fn>
    WatcherAndSleeper(zvtest::Rig& g, uint32_t limitA, Fn meanwhile) : start(steadyMs()) {
        auto read = [&](uint32_t channel, uint32_t limitMs, DataBuffer& got, SocketParams& sp,
                        std::atomic<int64_t>& endMs, bool& ok) {
            zavora::LogNull log;
            bool drop = false;
            ok = zavora::sshReadTunnelChannel(*g.t, static_cast<int32_t>(channel), got, limitMs, sp,
                                              log, drop);
            endMs = steadyMs() - start;
        };
        std::thread a([&] { read(zvtest::kA, limitA, gotA, spA, endA, okA); });
        ordered = zvtest::waitUntil([&] { return g.t->waitStateForTest().watched; });
        std::thread b([&] { read(zvtest::kB, 8000, gotB, spB, endB, okB); });
        ordered = zvtest::waitUntil([&] { return g.t->waitStateForTest().sleeping == 1; }) &&
                  ordered && endA.load() == 0;
        meanwhile();
        a.join();
        b.join();
    }
    const int64_t start;
    bool ordered = false;
    DataBuffer gotA;
    DataBuffer gotB;
    SocketParams spA{nullptr};
    SocketParams spB{nullptr};
    std::atomic<int64_t> endA{0};
    std::atomic<int64_t> endB{0};
    bool okA = true;
    bool okB = false;
};

// A wake-up test: runs `once` on a new rig whose peer runs `steps`, until a
// round tells whether the wake-up reached the sleeper, at most eight times,
// and checks that it did (a sleep ended by a wake-up, before its slice) and
// that no sleep found what it waited for with no wake-up sent: a wake-up that
// went astray, or one counted but never sent, would cost a slice and no
// timing would show it. A round tells nothing when no sleeper was there to be
// woken (a sleeper between two slices looks again by itself), or when the
// sleeper came back past its slice's end although a wake-up was sent: woken
// in time but run late by a loaded machine, or never reached, the wait
// cannot tell. A wake-up that never reaches anyone leaves every round so.
template <class Fn>
void expectWokenSleepers(const std::string& steps, Fn once) {
    constexpr int kRounds = 8;
    int late = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        zvtest::Rig g;
        ASSERT_TRUE(g.start(steps)) << g.log.text();
        once(g);
        const zavora::SshTransport::WaitState state = g.t->waitStateForTest();
        EXPECT_EQ(state.sleepsNotWoken, 0u) << "a sleeper found what it waited for unwoken";
        if (state.wakesDue != 0 && state.sleepsWoken != 0) {
            return;
        }
        late += state.sleepsLate != 0 ? 1 : 0;
    }
    ADD_FAILURE() << "no wake-up reached a sleeper before its slice ended in " << kRounds
                  << " rounds (" << late << " with a sleeper back late)";
}

// The watch's hand-over: the read of A watches the socket and ends by its
// own limit (1 s) while the read of B sleeps; B's bytes come at 2.5 s, and
// B's read gets them then, woken by the end of A's watch, which hands it
// over, not at its own limit (8 s).
TEST(SshTransportThreads, AWatchThatEndsByItsLimitHandsOverToASleepingRead) {
    const std::string steps = "{\"op\": \"sleep\", \"ms\": 2500}," +
                              zvtest::dataFor(zvtest::kB, "late") + "," + zvtest::recvStep(3000);
    expectWokenSleepers(steps, [](zvtest::Rig& g) {
        const WatcherAndSleeper r(g, 1000, [] {});
        EXPECT_TRUE(r.ordered);
        EXPECT_FALSE(r.okA);
        EXPECT_TRUE(r.spA.m_timedOut);
        EXPECT_GE(r.endA.load(), 950);
        EXPECT_LT(r.endA.load(), 2400);
        EXPECT_TRUE(r.okB);
        EXPECT_EQ(zvtest::str(r.gotB), "late");
        EXPECT_GE(r.endB.load(), 2400);
        EXPECT_LT(r.endB.load(), 4500);
        EXPECT_TRUE(g.t->isConnected(g.log));
    });
}

// The take's wake-up: the read of A watches the socket (3 s) and takes in
// the bytes that come for B at 1 s while B's read sleeps; B's read is woken
// by that take and ends with them at once, while A's read goes on to its
// limit.
TEST(SshTransportThreads, AReadThatTakesInAnotherChannelsBytesWakesItsSleepingRead) {
    const std::string steps = "{\"op\": \"sleep\", \"ms\": 1000}," +
                              zvtest::dataFor(zvtest::kB, "for B") +
                              ", {\"op\": \"sleep\", \"ms\": 3000}";
    expectWokenSleepers(steps, [](zvtest::Rig& g) {
        const WatcherAndSleeper r(g, 3000, [] {});
        EXPECT_TRUE(r.ordered);
        EXPECT_TRUE(r.okB);
        EXPECT_EQ(zvtest::str(r.gotB), "for B");
        EXPECT_GE(r.endB.load(), 900);
        EXPECT_LT(r.endB.load(), 2500);
        EXPECT_FALSE(r.okA);
        EXPECT_TRUE(r.spA.m_timedOut);
        EXPECT_GE(r.endA.load(), 2950);
    });
}

// A sleeping read looks again every few hundred ms whatever wakes it: bytes
// put in B's channel by a path that wakes nobody (the test, under the
// transport lock, standing for a wake-up that went astray) reach B's
// sleeping read within a second, not when the watch of A's read ends (4 s).
TEST(SshTransportThreads, ASleepingReadLooksAgainWithoutAWakeUp) {
    zvtest::Rig g;
    ASSERT_TRUE(g.start("{\"op\": \"sleep\", \"ms\": 6000}")) << g.log.text();
    int64_t putAt = 0;
    const WatcherAndSleeper r(g, 4000, [&] {
        CritSecExitor lock(&*g.t);
        g.withB([](zavora::SshChannel& ch) { EXPECT_TRUE(ch.m_receivedData.append("quiet", 5)); });
        putAt = steadyMs();
    });
    EXPECT_TRUE(r.ordered);
    EXPECT_TRUE(r.okB);
    EXPECT_EQ(zvtest::str(r.gotB), "quiet");
    EXPECT_LT(r.start + r.endB.load() - putAt, 1500);
    EXPECT_FALSE(r.okA);
    EXPECT_TRUE(r.spA.m_timedOut);
}

// One thread's read of channel A holds the receive side for a packet of A
// that arrives a byte at a time (about 5 s). Meanwhile, each in a thread of
// its own: a send on B with a 2 s limit goes out at once, while the packet
// still drips; the close of F and the open of a new channel, each with a
// 2 s limit, send their CLOSE and CHANNEL_OPEN at once and end by their
// limits (no answer comes before the drip ends), alone: the session goes
// on; and the reads of D and E (100 ms each; E's through a connection
// object), whose bytes were taken in before the drip, get them at once. Then A's read gets its
// packet; the server's late confirmation of the open that ended is answered with CHANNEL_CLOSE; B
// goes on.
TEST(SshTransportThreads, ASendCloseOpenAndHeldBytesDoNotWaitForAPacketThatDrips) {
    constexpr uint32_t kLimitMs = 2000;
    // What an operation may take past its limit on a CI machine under load.
    constexpr int64_t kMarginMs = 1500;
    const std::string forA(60, 'a');
    // One piece (within 1024 less the packet's room).
    const std::string forB(900, 'b');
    // Channels D, E and F are the third to fifth opened (server channels 9
    // to 11); the open during the drip is the sixth.
    const std::string steps =
        zvtest::openAndConfirm(2, 9, zvtest::kServerWindow, 32768) + "," +
        zvtest::openAndConfirm(3, 10, zvtest::kServerWindow, 32768) + "," +
        zvtest::openAndConfirm(4, 11, zvtest::kServerWindow, 32768) + "," +
        zvtest::dataFor(zvtest::kA + 2, "held for D") + "," +
        zvtest::dataFor(zvtest::kA + 3, "held for E") + "," +
        zvtest::dataFor(zvtest::kB, "marker") +
        ", {\"op\": \"sleep\", \"ms\": 300}, {\"op\": \"send\", \"payload\": \"" +
        zvtest::Msg().b(94).u(zvtest::kA).s(forA).hex() +
        "\", \"drip_bytes\": 1, \"drip_ms\": 60, \"drip_through\": true}, " +
        "{\"op\": \"recv\", \"count\": 4, \"timeout_ms\": 5000}," + zvtest::sendStep("61{chan4}") +
        "," +
        zvtest::sendStep("5b{chan5}" + zvtest::hex32(12) + zvtest::hex32(0x100000) +
                         zvtest::hex32(32768)) +
        "," + zvtest::dataFor(zvtest::kB, "B goes on") + "," + zvtest::recvStep(5000) + "," +
        zvtest::recvStep(1000);
    // (A's read grants A's window again as the packet is in: the fourth
    // message after the drip.)
    zvtest::Rig g;
    ASSERT_TRUE(g.start(steps)) << g.log.text();
    const int32_t d = g.open(zavora::SshChannel::kDefaultWindow);
    const int32_t e = g.open(zavora::SshChannel::kDefaultWindow);
    const int32_t f = g.open(zavora::SshChannel::kDefaultWindow);
    ASSERT_EQ(d, static_cast<int32_t>(zvtest::kA + 2)) << g.log.text();
    ASSERT_EQ(e, d + 1);
    ASSERT_EQ(f, d + 2);
    // The read of B takes D's and E's bytes in on the way to its own.
    {
        const zvtest::ReadOfB b(g);
        ASSERT_TRUE(b.ok) << b.log.text();
        ASSERT_EQ(zvtest::str(b.got), "marker");
    }
    g_receiveWaits = false;
    zavora::ZavoraSocket::setReceiveHook(
        [](const zavora::ZavoraSocket*, zavora::ZavoraSocket::ReceivePoint point) {
            if (point == zavora::ZavoraSocket::ReceivePoint::Waiting) {
                g_receiveWaits = true;
            }
        });
    DataBuffer gotA;
    std::atomic<bool> okA{false};
    std::atomic<bool> aEnded{false};
    std::thread a([&] {
        zavora::SshReadParams rp;
        rp.m_idleTimeoutMs = 30000;
        rp.m_dataDest = &gotA;
        SocketParams sp(nullptr);
        zavora::LogNull log;
        okA = g.t->readChannelDataWait(static_cast<int32_t>(zvtest::kA), rp, sp, log);
        aEnded = true;
    });
    // The operations begin once A's read is inside the dripping packet.
    ASSERT_TRUE(zvtest::waitUntil([] { return g_receiveWaits.load(); }));
    zavora::ZavoraSocket::setReceiveHook(nullptr);

    struct Outcome {
        bool ok = false;
        int64_t ms = -1;
        bool timedOut = false;
        bool disconnected = false;
        std::string got;
        std::string log;
    };
    Outcome send;
    Outcome close;
    Outcome open;
    Outcome held[2];
    std::vector<std::thread> ops;
    ops.emplace_back([&] {
        zavora::SshReadParams rp;
        rp.m_totalTimeoutMs_wf = kLimitMs;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        const int64_t start = steadyMs();
        send.ok = g.t->channelSendData2(static_cast<int32_t>(zvtest::kB),
                                        reinterpret_cast<const uint8_t*>(forB.data()),
                                        static_cast<uint32_t>(forB.size()), 0, rp, sp, log);
        send.ms = steadyMs() - start;
        send.disconnected = rp.m_disconnected;
        send.log = log.text();
    });
    ops.emplace_back([&] {
        zavora::SshReadParams rp;
        rp.m_idleTimeoutMs = kLimitMs;
        rp.m_totalTimeoutMs_wf = kLimitMs;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        bool disconnected = false;
        const int64_t start = steadyMs();
        close.ok = g.t->closeChannel(f, disconnected, rp, sp, log);
        close.ms = steadyMs() - start;
        close.timedOut = sp.m_timedOut;
        close.disconnected = disconnected;
        close.log = log.text();
    });
    ops.emplace_back([&] {
        zavora::StringBuffer host("127.0.0.1");
        auto* c =
            g.t->createDirectTcpipChannel(host, 80, zavora::SshChannel::kDefaultWindow, 0x8000);
        zavora::SshReadParams rp;
        rp.m_idleTimeoutMs = kLimitMs;
        rp.m_totalTimeoutMs_wf = kLimitMs;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        int32_t num = -1;
        uint32_t code = 0;
        zavora::StringBuffer reason;
        const int64_t start = steadyMs();
        open.ok =
            g.t->sshTransportOpenChannel(c, num, code, reason, rp, sp, log, open.disconnected);
        open.ms = steadyMs() - start;
        open.timedOut = sp.m_timedOut;
        open.log = log.text();
    });
    ops.emplace_back([&] {
        DataBuffer got;
        SocketParams sp(nullptr);
        zavora::LogNull log;
        bool drop = false;
        const int64_t start = steadyMs();
        held[0].ok = zavora::sshReadTunnelChannel(*g.t, d, got, 100, sp, log, drop);
        held[0].ms = steadyMs() - start;
        held[0].got = zvtest::str(got);
    });
    ConnOnChannel connE(g, static_cast<uint32_t>(e));
    ops.emplace_back([&] {
        DataBuffer got;
        SocketParams sp(nullptr);
        held[1].ok = connE.read(true, 0, got, sp, held[1].ms, 100);
        held[1].got = zvtest::str(got);
    });
    for (std::thread& th : ops) {
        th.join();
    }
    // The packet still drips: everything above ended before it.
    const bool dripping = !aEnded.load();
    a.join();

    EXPECT_TRUE(dripping);
    EXPECT_TRUE(send.ok) << send.log;
    EXPECT_LT(send.ms, static_cast<int64_t>(kLimitMs));
    EXPECT_FALSE(send.disconnected);
    for (const Outcome* o : {&close, &open}) {
        SCOPED_TRACE(o == &close ? "close" : "open");
        EXPECT_FALSE(o->ok) << o->log;
        EXPECT_TRUE(o->timedOut) << o->log;
        EXPECT_FALSE(o->disconnected);
        EXPECT_GE(o->ms, static_cast<int64_t>(kLimitMs) - 50);
        EXPECT_LT(o->ms, static_cast<int64_t>(kLimitMs) + kMarginMs);
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "D" : "E");
        EXPECT_TRUE(held[i].ok);
        EXPECT_EQ(held[i].got, i == 0 ? "held for D" : "held for E");
        EXPECT_LT(held[i].ms, 100 + kMarginMs);
    }
    EXPECT_TRUE(okA.load());
    EXPECT_EQ(zvtest::str(gotA), forA);
    // The session goes on: B's next bytes, after the server's late answers.
    zvtest::ReadOfB again(g);
    EXPECT_TRUE(again.ok) << again.log.text();
    EXPECT_EQ(zvtest::str(again.got), "B goes on");
    EXPECT_TRUE(g.t->isConnected(g.log));
    const std::vector<std::string> res = g.peer.results();
    // After the drip: our data for B (server channel 8), our CLOSE of F (11)
    // and the open, in whatever order they went, and A's window grant (7);
    // then the CLOSE that answers the late confirmation (12), and nothing
    // after it.
    const auto dripped = std::find_if(res.begin(), res.end(), [](const std::string& line) {
        return line.rfind("dripped ", 0) == 0;
    });
    ASSERT_EQ(res.end() - dripped, 7) << ::testing::PrintToString(res);
    std::vector<std::string> during;
    for (auto it = dripped + 1; it != dripped + 5; ++it) {
        during.push_back(zvtest::parsePeerPacket(*it).payload.substr(0, 10));
    }
    std::sort(during.begin(), during.end());
    const std::vector<std::string> want = {"5a0000000c", zvtest::Msg().b(93).u(7).hex(),
                                           zvtest::Msg().b(94).u(8).hex(),
                                           zvtest::Msg().b(97).u(11).hex()};
    EXPECT_EQ(during, want) << ::testing::PrintToString(res);
    EXPECT_EQ(zvtest::parsePeerPacket(res[res.size() - 2]).payload, zvtest::Msg().b(97).u(12).hex())
        << ::testing::PrintToString(res);
    EXPECT_EQ(res.back(), "TIMEOUT");
    EXPECT_EQ(g.t->pendingOpens().count(), 0u);
}

// A read takes in one message per look and looks at its limits after each:
// the read of B (1 s), alone on the transport, while the server floods it
// with requests that want a reply for 3 s (each waiting before the last is
// answered), ends by its own limit, not when the flood stops. The read of A
// afterwards takes the rest in: every request is answered, once, and the
// session goes on.
TEST(SshTransportThreads, AReadLooksAtItsLimitsAfterEachMessageItTakesIn) {
    constexpr uint32_t kLimitMs = 1000;
    constexpr int64_t kMarginMs = 1500;
    const std::string request = zvtest::Msg().b(80).s("keepalive@openssh.com").b(1).hex();
    zvtest::Rig g;
    ASSERT_TRUE(g.start("{\"op\": \"flood\", \"payload\": \"" + request + "\", \"ms\": 3000}," +
                        zvtest::dataFor(zvtest::kA, "after the flood") +
                        ", {\"op\": \"sleep\", \"ms\": 500}"))
        << g.log.text();
    g.t->setSoRcvBuf(65536, g.log);
    const uint64_t takesBefore = g.t->waitStateForTest().takes;
    DataBuffer gotB;
    SocketParams spB(nullptr);
    zavora::LogNull logB;
    bool drop = false;
    const int64_t start = steadyMs();
    const bool okB = zavora::sshReadTunnelChannel(*g.t, static_cast<int32_t>(zvtest::kB), gotB,
                                                  kLimitMs, spB, logB, drop);
    const int64_t ms = steadyMs() - start;
    EXPECT_FALSE(okB);
    EXPECT_TRUE(spB.m_timedOut);
    EXPECT_GE(ms, static_cast<int64_t>(kLimitMs) - 50);
    EXPECT_LT(ms, static_cast<int64_t>(kLimitMs) + kMarginMs);
    // The flood was on: the read took requests in all along.
    EXPECT_GT(g.t->waitStateForTest().takes, takesBefore + 100);
    DataBuffer gotA;
    SocketParams spA(nullptr);
    zavora::LogNull logA;
    EXPECT_TRUE(zavora::sshReadTunnelChannel(*g.t, static_cast<int32_t>(zvtest::kA), gotA, 10000,
                                             spA, logA, drop));
    EXPECT_EQ(zvtest::str(gotA), "after the flood");
    EXPECT_TRUE(g.t->isConnected(g.log));
    expectEveryRequestAnswered(g.peer.results(), g.setupPackets);
}
