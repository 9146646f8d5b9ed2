// Connection objects over one SSH transport, each driven by its own thread:
// the transport lock serialises their sends and reads, and each channel's
// echo comes back whole to its own connection, also while sshd re-keys every
// 128 KiB (each exchange run by whichever thread reads or sends when it
// comes, the other one's sends waiting for the new keys). Whichever thread
// takes in a channel's EOF, that channel's read ends with it at once, and a
// read waiting for its channel holds up no other channel. A read of a quiet
// channel ends by its own limit whatever the others carry, and a send on a
// connection never waits for a read of the same connection.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SshTestUtil.h"
#include "SshdPeer.h"
#include "core/base/RefPin.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/conn/Socket2.h"
#include "net/conn/SshTunnelTransport.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTls.h"
#include "ssh/SshTransport.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/SshConnector.h"
#include "support/WaitUntil.h"

namespace {

using zavora::DataBuffer;
using zavora::RefPin;
using zavora::Socket2;
using zavora::SocketParams;
using zavora::SshTransport;
using zvtest::steadyMs;
using zvtest::str;

// sshd on the loopback (forwarding allowed, the extra lines first) and one
// transport connected and authenticated to it, which the holder holds a
// reference to.
class SharedTransport {
public:
    bool start(const std::string& extra) {
        if (!sshd.start(zvtest::SshdConf("curve25519-sha256@libssh.org", "ed25519", "ssh-ed25519",
                                         "aes128-ctr", "hmac-sha2-256", false,
                                         "AllowTcpForwarding yes\n" + extra))) {
            return false;
        }
        t = SshTransport::createNew();
        if (t == nullptr) {
            return false;
        }
        t->incRefCount();
        zvtest::SshConnectOptions o;
        o.port = sshd.port();
        o.user = sshd.user;
        o.key = &sshd.key;
        return zvtest::sshConnectAndAuth(*t, o, sp, quiet);
    }
    ~SharedTransport() {
        if (t != nullptr) {
            (void)t->sendDisconnect(sp, quiet);
            t->decRefCount();
        }
    }
    zvtest::Sshd sshd;
    SshTransport* t = nullptr;
    SocketParams sp{nullptr};
    zavora::LogNull quiet;
};

// socat on the loopback, echoing what each connection sends.
bool startEcho(zvtest::PeerProcess& echo) {
    return echo.startListening(
        {"socat", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"});
}

// A connection object of its own over the shared transport, connected to
// an echo on 127.0.0.1:port through a direct-tcpip channel (conn is empty
// when that failed), with what it sent and what came back.
struct EchoClient {
    // overSsh false: the same over plain TCP, the transport unused.
    EchoClient(SharedTransport& st, uint16_t port, bool overSsh = true)
        : conn(Socket2::createNew()) {
        if (overSsh) {
            st.t->incRefCount();
            conn->setSshTransport(st.t, -1);
        }
        zavora::_clsTls settings;
        if (!conn->socket2Connect(zavora::StringBuffer("127.0.0.1"), port, false, settings, 10000,
                                  s, log)) {
            conn.reset();
        }
    }
    ~EchoClient() {
        if (conn) {
            conn->closeConnection(false, false, 1000, log, nullptr, false);
        }
    }
    // Sends `n` pieces of `size` random bytes (seeded by seed), each echo
    // read back in full within timeoutMs before the next piece goes. False
    // when a send or read failed.
    bool rounds(int n, uint32_t size, uint64_t seed, uint32_t timeoutMs) {
        for (int round = 0; conn && round < n; ++round) {
            const zvtest::Bytes b = zvtest::randomBytes(size, seed + static_cast<uint64_t>(round));
            const std::string piece(b.begin(), b.end());
            sent += piece;
            uint32_t got = 0;
            if (!conn->sendBytesPartial(reinterpret_cast<const uint8_t*>(piece.data()),
                                        static_cast<uint32_t>(piece.size()), 0, false, timeoutMs,
                                        got, log, s) ||
                !conn->receiveAtLeast(back, static_cast<uint32_t>(sent.size()), 65536, timeoutMs, s,
                                      log)) {
                return false;
            }
        }
        return static_cast<bool>(conn);
    }
    bool whole() const { return str(back) == sent; }

    SocketParams s{nullptr};
    zavora::LogNull log;
    RefPin<Socket2> conn;
    std::string sent;
    DataBuffer back;
};

void twoConnectionsShareOneTransport(const std::string& rekeyLimit) {
    SharedTransport st;
    ASSERT_TRUE(st.start("RekeyLimit " + rekeyLimit + "\n"));
    SshTransport* t = st.t;
    zvtest::PeerProcess echo;
    ASSERT_TRUE(startEcho(echo));
    const std::string firstH =
        zvtest::toHex(t->exchangeHash().getData(), t->exchangeHash().getSize());

    bool ok[2] = {false, false};
    auto run = [&](int i) {
        EchoClient c(st, echo.port());
        // 20 rounds of 50000 + 1000 i bytes, seeds 300 + 40 i + round.
        ok[i] = c.rounds(20, 50000 + 1000 * i, 300 + 40 * i, 10000) && c.whole();
    };
    std::thread a(run, 0);
    std::thread b(run, 1);
    a.join();
    b.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
    EXPECT_EQ(t->channelPool().openCount(), 0);
    EXPECT_TRUE(t->isConnected(st.quiet));
    // The server re-keyed (or, with its limit of 1G, did not).
    const std::string lastH =
        zvtest::toHex(t->exchangeHash().getData(), t->exchangeHash().getSize());
    EXPECT_EQ(lastH != firstH, rekeyLimit != "1G");
}

TEST(SshChannelThreads, TwoConnectionsShareOneTransport) { twoConnectionsShareOneTransport("1G"); }

TEST(SshChannelThreads, TwoConnectionsShareOneTransportWhileTheServerRekeys) {
    twoConnectionsShareOneTransport("128K");
}

// Channels of one session, each driven by its own thread, to an echo that
// ends after 20,000 bytes: sshd sends each channel's EOF when its echo
// ends, and whichever thread takes it in, the read of that channel that
// comes after the last bytes ends at once with the end of the stream, also
// when the EOF came with them (the last round's read asks for exactly what
// remains, and may take both in one pass), while the session stays up for
// every other channel. One thread is the control.
TEST(SshChannelThreads, EachChannelsReadEndsWithItsEndWhateverThreadTookItIn) {
    constexpr uint32_t kEchoBytes = 20000;
    constexpr uint32_t kReadLimitMs = 15000;
    zvtest::PeerProcess echo;
    // head writes each piece as it comes (stdbuf: no stdio buffer), then
    // exits: socat ends the connection.
    ASSERT_TRUE(echo.startListening({"socat", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                                     "EXEC:stdbuf -o0 head -c " + std::to_string(kEchoBytes)}));
    // One session for both rows: it goes on after the first.
    SharedTransport st;
    ASSERT_TRUE(st.start("RekeyLimit 1G\n"));
    for (const int threads : {1, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        struct Outcome {
            bool echoed = false;
            bool whole = false;
            bool ended = false;
            int64_t endMs = -1;
        };
        std::vector<Outcome> out(static_cast<size_t>(threads));
        auto run = [&](int i) {
            Outcome& o = out[static_cast<size_t>(i)];
            EchoClient c(st, echo.port());
            o.echoed =
                c.rounds(10, kEchoBytes / 10, 900 + 20 * static_cast<uint64_t>(i), kReadLimitMs);
            if (o.echoed) {
                // Nothing follows the 20,000 bytes but the channel's end:
                // it came with the last bytes (a pass reported it), or it
                // comes now.
                const bool withLastBytes = c.s.m_sshChannelEof || c.s.m_sshChannelClosed;
                const int64_t start = steadyMs();
                const bool more =
                    c.conn->receiveAtLeast(c.back, kEchoBytes + 1, 65536, kReadLimitMs, c.s, c.log);
                o.endMs = steadyMs() - start;
                o.ended = !more && c.s.m_connectionClosed && !c.s.m_timedOut &&
                          (withLastBytes || c.s.m_sshChannelEof || c.s.m_sshChannelClosed);
            }
            o.whole = c.whole();
        };
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            pool.emplace_back(run, i);
        }
        for (std::thread& th : pool) {
            th.join();
        }
        for (int i = 0; i < threads; ++i) {
            SCOPED_TRACE("thread " + std::to_string(i));
            const Outcome& o = out[static_cast<size_t>(i)];
            EXPECT_TRUE(o.echoed);
            EXPECT_TRUE(o.whole);
            EXPECT_TRUE(o.ended);
            // At once, not at the read's limit.
            EXPECT_GE(o.endMs, 0);
            EXPECT_LT(o.endMs, 5000);
        }
        EXPECT_TRUE(st.t->isConnected(st.quiet));
        EXPECT_EQ(st.t->channelPool().openCount(), 0);
    }
}

// A read waiting with a long limit for a channel that says nothing holds
// up no other thread: another connection over the same transport opens its
// channel and runs its echo rounds meanwhile, well within the idle read's
// wait, and the idle read still ends with what comes for its own channel.
TEST(SshChannelThreads, AnIdleChannelsReadDoesNotDelayAnotherThreadsEcho) {
    zvtest::PeerProcess echo;
    ASSERT_TRUE(startEcho(echo));
    SharedTransport st;
    ASSERT_TRUE(st.start("RekeyLimit 1G\n"));
    zavora::LogNull log;
    zavora::SshChannelOpen idle;
    {
        zavora::SshReadParams rp;
        rp.m_idleTimeoutMs = 5000;
        ASSERT_TRUE(st.t->openDirectChannel(zavora::StringBuffer("127.0.0.1"), echo.port(),
                                            0x200000, 0x8000, idle, rp, st.sp, log));
    }
    std::atomic<int64_t> idleEnd{0};
    bool idleOk = false;
    DataBuffer idleGot;
    const int64_t start = steadyMs();
    std::thread reader([&] {
        SocketParams s(nullptr);
        zavora::LogNull l;
        bool drop = false;
        idleOk = zavora::sshReadTunnelChannel(*st.t, idle.channelNum, idleGot, 10000, s, l, drop);
        idleEnd = steadyMs() - start;
    });
    // The echo rounds begin once the idle read waits (it watches the socket).
    EXPECT_TRUE(zvtest::waitUntil([&] { return st.t->waitStateForTest().watched; }));
    {
        const int64_t roundsStart = steadyMs();
        EchoClient c(st, echo.port());
        // (No assertion may end the test while the reader runs.)
        EXPECT_TRUE(c.conn);
        EXPECT_TRUE(c.rounds(10, 2000, 700, 5000));
        const int64_t roundsMs = steadyMs() - roundsStart;
        EXPECT_TRUE(c.whole());
        EXPECT_LT(roundsMs, 3000);
        // The rounds did not wait for the idle read, which waits still.
        EXPECT_EQ(idleEnd.load(), 0);
    }

    // Its channel's own bytes end it.
    zavora::SshReadParams rp;
    rp.m_totalTimeoutMs_wf = 5000;
    SocketParams sendSp(nullptr);
    const std::string wake = "wake";
    EXPECT_TRUE(st.t->channelSendData2(
        idle.channelNum, reinterpret_cast<const uint8_t*>(wake.data()), 4, 0, rp, sendSp, log));
    reader.join();
    EXPECT_TRUE(idleOk);
    EXPECT_EQ(str(idleGot), wake);
    EXPECT_LT(idleEnd.load(), 9000);
    bool disconnected = false;
    zavora::SshReadParams closeRp;
    closeRp.m_idleTimeoutMs = 5000;
    EXPECT_TRUE(st.t->endChannel(idle.channelNum, false, disconnected, closeRp, st.sp, log));
    EXPECT_FALSE(disconnected);
    EXPECT_TRUE(st.t->isConnected(st.quiet));
}

// Reads of quiet channels, each with its own limit (0.5 to 4 s), end within
// a margin of it, whether the other channels of the session are quiet too
// (the control) or other threads run echo rounds on them all along: what
// comes for the other channels does not prolong a read. Each limit is held
// by a connection object's read (receiveOnce, its time-out) and by a
// transport read (readChannelDataWait, its idle time-out, beside the 60 s
// total it keeps).
TEST(SshChannelThreads, AQuietChannelsReadEndsByItsOwnLimitWhateverTheOthersCarry) {
    constexpr uint32_t kLimitsMs[] = {500, 1000, 2000, 4000};
    // What a read may take past its limit on a CI machine under load.
    constexpr int64_t kMarginMs = 1500;
    // The echo rounds stop at the latest then (a read that waits for them
    // to stop ends about then).
    constexpr int64_t kTrafficCapMs = 12000;
    zvtest::PeerProcess echo;
    ASSERT_TRUE(startEcho(echo));
    SharedTransport st;
    ASSERT_TRUE(st.start("RekeyLimit 1G\n"));
    for (const bool traffic : {false, true}) {
        SCOPED_TRACE(traffic ? "beside echo traffic on other channels" : "no traffic elsewhere");
        // The quiet ones: a connection object and a bare channel per limit,
        // all open before any thread starts.
        std::vector<std::unique_ptr<EchoClient>> conns;
        std::vector<int32_t> channels;
        for (uint32_t limit : kLimitsMs) {
            (void)limit;
            conns.push_back(std::make_unique<EchoClient>(st, echo.port()));
            ASSERT_TRUE(conns.back()->conn);
            zavora::SshChannelOpen opened;
            zavora::SshReadParams rp;
            rp.m_idleTimeoutMs = 5000;
            zavora::LogNull log;
            ASSERT_TRUE(st.t->openDirectChannel(zavora::StringBuffer("127.0.0.1"), echo.port(),
                                                0x200000, 0x8000, opened, rp, st.sp, log));
            channels.push_back(opened.channelNum);
        }
        std::atomic<bool> stop{false};
        std::vector<int> echoOk(4, 0);
        std::vector<std::thread> echoes;
        if (traffic) {
            for (int i = 0; i < 4; ++i) {
                echoes.emplace_back([&, i] {
                    EchoClient c(st, echo.port());
                    const int64_t start = steadyMs();
                    bool ok = static_cast<bool>(c.conn);
                    for (int round = 0; ok && !stop && steadyMs() - start < kTrafficCapMs;
                         ++round) {
                        ok = c.rounds(1, 16384, 5000 + 100 * static_cast<uint64_t>(i) + round,
                                      10000) &&
                             c.whole();
                        // Each round on its own: nothing piles up.
                        c.sent.clear();
                        c.back.clear();
                    }
                    echoOk[static_cast<size_t>(i)] = ok ? 1 : 2;
                });
            }
            // The rounds run by now (their first replies come within the
            // wait; no result depends on it).
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        struct Outcome {
            bool ok = true;
            bool timedOut = false;
            uint32_t got = 0;
            int64_t ms = -1;
        };
        const size_t n = std::size(kLimitsMs);
        std::vector<Outcome> viaConn(n);
        std::vector<Outcome> viaTransport(n);
        std::vector<std::thread> readers;
        for (size_t k = 0; k < n; ++k) {
            readers.emplace_back([&, k] {
                EchoClient& c = *conns[k];
                DataBuffer got;
                const int64_t start = steadyMs();
                Outcome& o = viaConn[k];
                o.ok = c.conn->receiveOnce(got, 65536, kLimitsMs[k], c.s, c.log);
                o.ms = steadyMs() - start;
                o.timedOut = c.s.m_timedOut;
                o.got = got.getSize();
            });
            readers.emplace_back([&, k] {
                DataBuffer got;
                zavora::SshReadParams rp;
                rp.m_idleTimeoutMs = kLimitsMs[k];
                rp.m_dataDest = &got;
                SocketParams s(nullptr);
                zavora::LogNull log;
                const int64_t start = steadyMs();
                Outcome& o = viaTransport[k];
                o.ok = st.t->readChannelDataWait(channels[k], rp, s, log);
                o.ms = steadyMs() - start;
                o.timedOut = s.m_timedOut;
                o.got = got.getSize();
            });
        }
        for (std::thread& th : readers) {
            th.join();
        }
        stop = true;
        for (std::thread& th : echoes) {
            th.join();
        }
        for (size_t k = 0; k < n; ++k) {
            SCOPED_TRACE("limit " + std::to_string(kLimitsMs[k]) + " ms");
            for (const Outcome* o : {&viaConn[k], &viaTransport[k]}) {
                SCOPED_TRACE(o == &viaConn[k] ? "connection object" : "transport");
                EXPECT_FALSE(o->ok);
                EXPECT_TRUE(o->timedOut);
                EXPECT_EQ(o->got, 0u);
                EXPECT_GE(o->ms, static_cast<int64_t>(kLimitsMs[k]) - 50);
                EXPECT_LT(o->ms, static_cast<int64_t>(kLimitsMs[k]) + kMarginMs);
            }
        }
        for (int i = 0; i < static_cast<int>(echoes.size()); ++i) {
            EXPECT_EQ(echoOk[static_cast<size_t>(i)], 1) << "echo thread " << i;
        }
        zavora::LogNull log;
        for (int32_t ch : channels) {
            bool disconnected = false;
            zavora::SshReadParams rp;
            rp.m_idleTimeoutMs = 5000;
            EXPECT_TRUE(st.t->endChannel(ch, false, disconnected, rp, st.sp, log));
        }
        conns.clear();
        EXPECT_TRUE(st.t->isConnected(st.quiet));
    }
}

// Set by the receive hook once a TCP receive is about to wait.
std::atomic<bool> g_tcpReceiveWaits{false};

// One thread reads a connection while another sends on it, as a port
// forwarder does, to an echo: the send goes out at once, however long the
// read waits, and the read gets the echo; then the two move 1 MiB at once,
// each piece sent while the other thread reads, and it comes back whole
// and in order. Over a channel of the session as over plain TCP (the
// control).
TEST(SshChannelThreads, ASendOnAConnectionDoesNotWaitForItsRead) {
    constexpr uint32_t kReadLimitMs = 10000;
    constexpr uint32_t kVolume = 1u << 20;
    constexpr uint32_t kPiece = 16384;
    zvtest::PeerProcess echo;
    ASSERT_TRUE(startEcho(echo));
    SharedTransport st;
    ASSERT_TRUE(st.start("RekeyLimit 1G\n"));
    for (const bool overSsh : {false, true}) {
        SCOPED_TRACE(overSsh ? "SSH channel" : "plain TCP");
        EchoClient c(st, echo.port(), overSsh);
        ASSERT_TRUE(c.conn);
        SocketParams readSp(nullptr);
        zavora::LogNull readLog;
        DataBuffer back;
        bool readOk = false;
        std::atomic<int64_t> readAt{0};
        g_tcpReceiveWaits = false;
        if (!overSsh) {
            zavora::ZavoraSocket::setReceiveHook(
                [](const zavora::ZavoraSocket*, zavora::ZavoraSocket::ReceivePoint point) {
                    if (point == zavora::ZavoraSocket::ReceivePoint::Waiting) {
                        g_tcpReceiveWaits = true;
                    }
                });
        }
        const int64_t start = steadyMs();
        std::thread reader([&] {
            readOk = c.conn->receiveAtLeast(back, 3, 65536, kReadLimitMs, readSp, readLog);
            readAt = steadyMs() - start;
        });
        // The send goes once the read waits (a read that starts later finds
        // the echo at once, and the test shows nothing): over SSH once it
        // watches the transport's socket, over TCP once its receive waits.
        EXPECT_TRUE(zvtest::waitUntil(
            [&] { return overSsh ? st.t->waitStateForTest().watched : g_tcpReceiveWaits.load(); }));
        zavora::ZavoraSocket::setReceiveHook(nullptr);
        EXPECT_EQ(readAt.load(), 0);
        const int64_t sendStart = steadyMs() - start;
        uint32_t sent = 0;
        EXPECT_TRUE(c.conn->sendBytesPartial(reinterpret_cast<const uint8_t*>("abc"), 3, 0, false,
                                             kReadLimitMs, sent, c.log, c.s));
        const int64_t sendMs = steadyMs() - start - sendStart;
        reader.join();
        EXPECT_EQ(sent, 3u);
        EXPECT_LT(sendMs, 2000);
        EXPECT_TRUE(readOk);
        EXPECT_EQ(str(back), "abc");
        EXPECT_LT(readAt.load() - sendStart, 3000);

        // Both ways at once.
        const zvtest::Bytes bytes = zvtest::randomBytes(kVolume, 77);
        std::atomic<bool> writeOk{true};
        std::thread writer([&] {
            SocketParams s(nullptr);
            zavora::LogNull log;
            for (uint32_t off = 0; off < kVolume && writeOk; off += kPiece) {
                uint32_t n = 0;
                writeOk = c.conn->sendBytesPartial(bytes.data() + off, kPiece, 0, false,
                                                   kReadLimitMs, n, log, s) &&
                          n == kPiece;
            }
        });
        back.clear();
        readOk = c.conn->receiveAtLeast(back, kVolume, 65536, kReadLimitMs, readSp, readLog);
        writer.join();
        EXPECT_TRUE(writeOk.load());
        EXPECT_TRUE(readOk);
        ASSERT_EQ(back.getSize(), kVolume);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.getData()));
    }
    EXPECT_TRUE(st.t->isConnected(st.quiet));
}

}  // namespace

namespace {

// A listener on the loopback whose accept queue is full: a connect to it
// waits (its SYN is dropped and sent again) for as long as the listener
// lives. Stopped, with the connections that filled it, on destruction.
class StalledListener {
public:
    bool start() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_fd, 0) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return false;
        }
        port = ntohs(a.sin_port);
        // Connections nobody accepts until one no longer completes.
        for (int i = 0; i < 16; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            m_fillers.push_back(c);
            (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            pollfd p{c, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0) {
                return true;
            }
        }
        return false;
    }
    ~StalledListener() {
        for (const int c : m_fillers) {
            ::close(c);
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    uint16_t port = 0;

private:
    int m_fd = -1;
    std::vector<int> m_fillers;
};

}  // namespace

// An open that waits for its answer holds up no other channel: sshd answers
// a direct-tcpip open only once its own connect ends, and a destination
// whose accept queue is full keeps that connect waiting. While another
// thread opens a channel to it (5 s limit), a channel's echo pinged every
// 20 ms keeps its round trip, a send with a 2 s limit on a third channel
// goes through at once, and the open ends by its limit, alone (timed out);
// the session goes on. Beside an open answered at once (the control).
TEST(SshChannelThreads, AnOpenWaitingForItsAnswerHoldsUpNoOtherChannel) {
    constexpr uint32_t kOpenLimitMs = 5000;
    constexpr uint32_t kSendLimitMs = 2000;
    // What an operation may take past its limit, or a round trip, on a CI
    // machine under load; the fault these show takes the open's 5 s.
    constexpr int64_t kMarginMs = 1500;
    SharedTransport st;
    ASSERT_TRUE(st.start(""));
    zvtest::PeerProcess echo;
    ASSERT_TRUE(startEcho(echo));
    StalledListener stalled;
    ASSERT_TRUE(stalled.start());
    for (const bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "an open answered at once (control)" : "a destination that waits");
        EchoClient pinger(st, echo.port());
        EchoClient sender(st, echo.port());
        ASSERT_TRUE(pinger.conn);
        ASSERT_TRUE(sender.conn);
        std::atomic<bool> opening{true};
        std::atomic<int64_t> worstPingMs{0};
        std::atomic<int> pings{0};
        bool pingsOk = true;
        std::thread ping([&] {
            while (opening.load()) {
                const int64_t start = steadyMs();
                pingsOk = pinger.rounds(1, 16, 7000 + pings.load(), 5000) && pingsOk;
                const int64_t ms = steadyMs() - start;
                worstPingMs = std::max(worstPingMs.load(), ms);
                ++pings;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // The open, from a thread of its own.
        struct {
            bool ok = false;
            int64_t ms = -1;
            bool timedOut = false;
            bool disconnected = false;
            int32_t num = -1;
        } open;
        std::thread opener([&] {
            zavora::StringBuffer host("127.0.0.1");
            auto* c = st.t->createDirectTcpipChannel(host, answered ? echo.port() : stalled.port,
                                                     0x200000, 0x8000);
            zavora::SshReadParams rp;
            rp.m_idleTimeoutMs = kOpenLimitMs;
            SocketParams sp(nullptr);
            zavora::LogNull log;
            uint32_t code = 0;
            zavora::StringBuffer reason;
            const int64_t start = steadyMs();
            open.ok = st.t->sshTransportOpenChannel(c, open.num, code, reason, rp, sp, log,
                                                    open.disconnected);
            open.ms = steadyMs() - start;
            open.timedOut = sp.m_timedOut;
            if (!answered) {
                opening = false;
            }
        });
        // The send, while the open waits for its answer.
        bool sendWhileWaiting = answered;
        if (!answered) {
            sendWhileWaiting = zvtest::waitUntil([&] { return st.t->pendingOpens().count() == 1; });
        }
        const zvtest::Bytes payload = zvtest::randomBytes(4096, 77);
        uint32_t got = 0;
        const int64_t sendStart = steadyMs();
        const bool sent =
            sender.conn->sendBytesPartial(payload.data(), static_cast<uint32_t>(payload.size()), 0,
                                          false, kSendLimitMs, got, sender.log, sender.s);
        const int64_t sendMs = steadyMs() - sendStart;
        const bool sendDuringOpen = !answered && st.t->pendingOpens().count() == 1;
        DataBuffer back;
        const bool echoed =
            sender.conn->receiveAtLeast(back, 4096, 65536, 5000, sender.s, sender.log);
        opener.join();
        if (answered) {
            // Some pings beside the quick open.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            opening = false;
        }
        ping.join();

        EXPECT_TRUE(sendWhileWaiting);
        EXPECT_TRUE(sent);
        EXPECT_LT(sendMs, static_cast<int64_t>(kSendLimitMs));
        EXPECT_TRUE(echoed);
        EXPECT_EQ(back.getSize(), 4096u);
        EXPECT_TRUE(pingsOk);
        EXPECT_GT(pings.load(), 5);
        EXPECT_LT(worstPingMs.load(), kMarginMs);
        EXPECT_FALSE(open.disconnected);
        if (answered) {
            EXPECT_TRUE(open.ok);
            EXPECT_LT(open.ms, 2000);
            bool disconnected = false;
            zavora::SshReadParams rp;
            rp.m_idleTimeoutMs = 5000;
            SocketParams sp(nullptr);
            zavora::LogNull log;
            EXPECT_TRUE(st.t->endChannel(open.num, false, disconnected, rp, sp, log));
        } else {
            EXPECT_TRUE(sendDuringOpen);
            EXPECT_FALSE(open.ok);
            EXPECT_TRUE(open.timedOut);
            EXPECT_GE(open.ms, static_cast<int64_t>(kOpenLimitMs) - 50);
            EXPECT_LT(open.ms, static_cast<int64_t>(kOpenLimitMs) + kMarginMs);
        }
        // The session goes on.
        EXPECT_TRUE(pinger.rounds(3, 100, 900, 5000));
        EXPECT_TRUE(pinger.whole());
        EXPECT_TRUE(st.t->isConnected(st.quiet));
    }
}
