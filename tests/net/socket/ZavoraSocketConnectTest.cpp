// Connecting: real peers on the loopback (socat, listeners whose accept
// queue is full), every failure reason, host normalisation, binding and the
// buffer-size options.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "net/socket/IpAddressText.h"
#include "net/socket/NetTestUtil.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTcp.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::steadyMs;

// socat echoing through cat, on 127.0.0.1 or ::1.
bool startEcho(zvtest::PeerProcess& peer, bool ipv6) {
    // A false result makes the caller skip its test instead of failing it, since socat is a tool
    // the machine may lack.
    if (!zvtest::haveCommand("socat")) {
        return false;
    }
    if (ipv6) {
        // With fork, socat serves a connection in a child process and goes on listening, so the
        // port stays open after the first connection.
        return peer.startListening(
            {"socat", "TCP6-LISTEN:{port},bind=[::1],reuseaddr,fork", "EXEC:cat"}, "::1");
    }
    return peer.startListening(
        {"socat", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"});
}

// Sends 1 MiB of seeded random bytes in 64 KiB pieces and reads each piece
// back; the echo must be byte-exact.
void roundTrip(ZavoraSocket& sock) {
    const zvtest::Bytes data = zvtest::randomBytes(1 << 20, 1234);
    LogNull log;
    // The size divides the data exactly: 1048576 / 65536 is 16 pieces, the last at offset 983040,
    // so data.data() + off + piece never passes the end. Another piece size has to divide 1 MiB
    // too. Reading a piece back before sending the next also keeps little data under way, so the
    // two ends cannot block each other with full buffers.
    const uint32_t piece = 65536;
    for (uint32_t off = 0; off < data.size(); off += piece) {
        SocketParams sp(nullptr);
        uint32_t sent = 0;
        // A failed ASSERT leaves this function and not the test that called it, and it needs a
        // void return type, which is why the helper returns nothing.
        ASSERT_TRUE(sock.sendBytes(data.data() + off, piece, 0, false, false, 5000, sent, sp, log));
        ASSERT_EQ(sent, piece);
        std::vector<uint8_t> back(piece);
        // The length goes both ways: the number of bytes wanted on the way in, the number received
        // on the way out. It is set anew for each piece.
        uint32_t got = piece;
        ASSERT_TRUE(sock.receiveExactly(back.data(), got, false, 5000, sp, log));
        ASSERT_EQ(got, piece);
        ASSERT_EQ(0, std::memcmp(back.data(), data.data() + off, piece)) << "at " << off;
    }
}

// Runs the whole life of a connection for both families: connect, look at both ends' addresses,
// exchange data, terminate. The peer and the socket are created inside the loop, so the IPv6 round
// inherits nothing from the IPv4 one.
TEST(ZavoraSocketConnect, MebibyteRoundTripThroughSocatOnBothLoopbacks) {
    for (bool ipv6 : {false, true}) {
        zvtest::PeerProcess peer;
        if (!startEcho(peer, ipv6)) {
            GTEST_SKIP() << "socat is not available";
        }
        ZavoraSocket sock;
        _clsTcp settings;
        settings.connectTimeoutMs = 5000;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        // The brackets belong to the way the IPv6 host is written and not to the address, so the
        // remote IP below reads "::1" without them.
        const char* host = ipv6 ? "[::1]" : "127.0.0.1";
        ASSERT_TRUE(sock.connectSocket(StringBuffer(host), peer.port(), settings, sp, log))
            << log.text();
        EXPECT_EQ(sp.m_connectFailReason, 0u);
        EXPECT_STREQ(sock.getRemoteIp().getString(), ipv6 ? "::1" : "127.0.0.1");
        EXPECT_EQ(sock.getAddressFamily(), ipv6 ? os::kAfInet6 : os::kAfInet);
        StringBuffer myIp;
        int32_t myPort = 0;
        EXPECT_TRUE(sock.getSockName(myIp, myPort, log));
        EXPECT_STREQ(myIp.getString(), ipv6 ? "::1" : "127.0.0.1");
        // No local port was asked for, so the system picks one and the test can just require that
        // it is not 0.
        EXPECT_GT(myPort, 0);
        roundTrip(sock);
        EXPECT_TRUE(sock.terminateConnection(false, 2000, nullptr, log));
        // The handle must be gone right after the terminate, while the socket object still exists,
        // and not just when it is destroyed.
        EXPECT_TRUE(sock.isInvalidSocket());
    }
}

// The name is replaced by the IPv4 loopback address before the connect starts, whatever its case.
// The log shows which path was taken, because the two connect paths write different "enter:"
// lines.
TEST(ZavoraSocketConnect, LocalhostInAnyCaseConnectsAs127001) {
    zvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    ZavoraSocket sock;
    _clsTcp settings;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    ASSERT_TRUE(sock.connectSocket(StringBuffer("LOCALHOST"), listener.port(), settings, sp, log));
    EXPECT_STREQ(sock.getRemoteIp().getString(), "127.0.0.1");
    // The IPv4 path: no two-family attempt.
    EXPECT_NE(log.text().find("enter: connect_ipv4"), std::string::npos);
    EXPECT_EQ(log.text().find("connect_ipv6_or_ipv4"), std::string::npos);
    // Accepting here and reading "hello" from that descriptor shows that the connection ended at
    // this listener, which the remote IP text alone would not.
    const int server = listener.accept(2000);
    ASSERT_GE(server, 0);
    SocketParams sp2(nullptr);
    ASSERT_TRUE(sock.sendStringBuffer(StringBuffer("hello"), 0, false, 2000, sp2, log));
    EXPECT_EQ(zvtest::readSome(server, 5, 2000), "hello");
    close(server);
}

// Nothing listens on the port, so the loopback answers at once with a refusal. The one-second
// bound lies below the two-second connect time-out and so separates a refusal from an expired
// wait.
TEST(ZavoraSocketConnect, RefusedConnectionIsReasonSevenAndLeavesNoDescriptor) {
    // Counted before the socket is made, so that a descriptor left over from the failed connect
    // shows up as a difference at the end.
    const int fdsBefore = zvtest::openDescriptorCount();
    const uint16_t port = zvtest::freeTcpPort();
    ASSERT_NE(port, 0);
    ZavoraSocket sock;
    _clsTcp settings;
    settings.connectTimeoutMs = 2000;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    const int64_t t0 = steadyMs();
    EXPECT_FALSE(sock.connectSocket(StringBuffer("127.0.0.1"), port, settings, sp, log));
    EXPECT_LT(steadyMs() - t0, 1000);
    EXPECT_EQ(sp.m_connectFailReason, kConnectFailRejected);
    EXPECT_TRUE(sock.isInvalidSocket());
    EXPECT_NE(log.text().find("WSAECONNREFUSED No connection could be made because the target "
                              "machine actively refused it."),
              std::string::npos)
        << log.text();
    // A log of its own lets the reason's text be compared whole, without the lines the connect
    // wrote before it.
    zvtest::RecordingLog reason;
    logConnectFailReason(sp.m_connectFailReason, reason);
    EXPECT_EQ(reason.text(),
              "data: ConnectFailReason = Connection rejected\n"
              "error: A few possible causes for a connection being rejected are:\n"
              "error: - A firewall (software or hardware), such as Windows Firewall, is blocking "
              "the connection .\n"
              "error: - Nothing is listening at the remote host:port");
    // sock is still in scope here, so it is the failing connect that must have closed the
    // descriptor and not the destructor.
    EXPECT_EQ(zvtest::openDescriptorCount(), fdsBefore);
}

TEST(ZavoraSocketConnect, RefusedDottedTextIsAttemptedTwice) {
    const uint16_t port = zvtest::freeTcpPort();
    ZavoraSocket sock;
    _clsTcp settings;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    EXPECT_FALSE(sock.connectSocket(StringBuffer("127.0.0.2"), port, settings, sp, log));
    EXPECT_EQ(sp.m_connectFailReason, kConnectFailRejected);
    size_t attempts = 0;
    for (const std::string& line : log.lines) {
        // The comparison counts as 1 or 0, so the sum is the number of times the path was entered.
        attempts += line == "enter: connect_ipv6_or_ipv4";
    }
    EXPECT_EQ(attempts, 2u);
}

// Listeners on 127.0.0.1, 127.0.0.8 and 127.0.0.10, all on one port.
class ThreeLoopbacks {
public:
    // The order matters: m_fds[i] listens on kAddresses[i], and reached() turns the index of a
    // descriptor back into its address.
    static constexpr const char* kAddresses[] = {"127.0.0.1", "127.0.0.8", "127.0.0.10"};

    // The first bind asks for port 0 and the system chooses one. It is read back into m_port, and
    // the two later addresses bind that same number. The constructor stops at the first failure,
    // for instance when the port is already taken on a later address, and ok() is then false. The
    // descriptors are non-blocking because reached() polls them in turn and must not hang on one
    // without a connection.
    ThreeLoopbacks() {
        for (const char* a : kAddresses) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(m_port);
            inet_pton(AF_INET, a, &sa.sin_addr);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
                listen(fd, 8) != 0) {
                close(fd);
                return;
            }
            // getsockname reads the size of the buffer from len and writes the size of the address
            // back to it, so it has to be set before the call.
            socklen_t len = sizeof(sa);
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
            m_port = ntohs(sa.sin_port);
            m_fds.push_back(fd);
        }
    }
    ~ThreeLoopbacks() {
        for (int fd : m_fds) {
            close(fd);
        }
    }
    // Three descriptors mean that the constructor got through the whole list. Fewer mean that it
    // stopped early.
    bool ok() const { return m_fds.size() == 3; }
    uint16_t port() const { return m_port; }
    // The address whose listener has a connection waiting (taken and
    // closed), or "" when none has one within timeoutMs.
    std::string reached(int timeoutMs) {
        const int64_t end = steadyMs() + timeoutMs;
        // The listeners are looked at before the clock is, so even a time-out of 0 checks them
        // once.
        do {
            for (size_t i = 0; i < m_fds.size(); ++i) {
                const int c = accept4(m_fds[i], nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    // Taking the connection out of the queue matters as much as finding it:
                    // otherwise the next case would see this one's connection and report a wrong
                    // address.
                    close(c);
                    return kAddresses[i];
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (steadyMs() < end);
        return "";
    }

private:
    // Owned by this object and closed in the destructor. They stand in the order of kAddresses,
    // also after an early stop.
    std::vector<int> m_fds;
    // In host byte order, and 0 until the first listener is bound, which is what makes that bind
    // pick a free port.
    uint16_t m_port = 0;
};

// A dotted host reaches the address the system's resolver reads from it
// (getaddrinfo with AI_NUMERICHOST, the reference) in every form it reads:
// leading zeros are octal, "0x" is hexadecimal, fewer than four parts fill
// the rest. The certificate host check reads the same text to the same
// address (readHostAddress): "0177.0.0.1" reaches 127.0.0.1 and a
// certificate is checked for 127.0.0.1, never for 177.0.0.1.
TEST(ZavoraSocketConnect, ADottedHostReachesTheAddressTheResolverAndTheHostCheckRead) {
    ThreeLoopbacks listeners;
    ASSERT_TRUE(listeners.ok());
    // Some values worked out: 0177 is octal for 127, and 012 is 10. In "127.1" the last part fills
    // 24 bits, in "127.0.8" it fills 16. 2130706433 is 127 * 16777216 + 1. In 017700000012 the
    // last eight octal digits are the low 24 bits, 012 or 10, and the 177 before them is 127.
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "127.0.0.1"},    {"127.0.0.10", "127.0.0.10"},
        {"0177.0.0.1", "127.0.0.1"},   {"127.0.0.010", "127.0.0.8"},
        {"127.0.0.012", "127.0.0.10"}, {"127.000.000.010", "127.0.0.8"},
        {"0x7f.0.0.1", "127.0.0.1"},   {"0X7F.0.0.0xa", "127.0.0.10"},
        {"127.1", "127.0.0.1"},        {"127.0.8", "127.0.0.8"},
        {"2130706433", "127.0.0.1"},   {"017700000012", "127.0.0.10"},
        {"0x7f000008", "127.0.0.8"},
    };
    for (const auto& [text, address] : cases) {
        SCOPED_TRACE(text);
        addrinfo hints{};
        hints.ai_family = AF_INET;
        // With this flag getaddrinfo parses the text and never asks a name server, so the
        // reference does not depend on the network.
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* list = nullptr;
        ASSERT_EQ(getaddrinfo(text, nullptr, &hints, &list), 0);
        char ref[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, ref,
                  sizeof(ref));
        // The address was copied out as text into ref, so the list can be freed before the
        // comparison.
        freeaddrinfo(list);
        EXPECT_STREQ(ref, address);

        // The buffer has room for an IPv6 address of 16 bytes. The result is the number of bytes
        // that were read, 4 for an IPv4 address.
        uint8_t read[16];
        ASSERT_EQ(readHostAddress(text, read), 4u);
        StringBuffer readText;
        ASSERT_TRUE(ipv4ToText(read, readText));
        EXPECT_STREQ(readText.getString(), address);

        ZavoraSocket sock;
        _clsTcp settings;
        settings.connectTimeoutMs = 5000;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        ASSERT_TRUE(sock.connectSocket(StringBuffer(text), listeners.port(), settings, sp, log))
            << log.text();
        // Two separate checks: the address the socket reports, and the listener at which the
        // connection really arrived.
        EXPECT_STREQ(sock.getRemoteIp().getString(), address);
        EXPECT_EQ(listeners.reached(2000), address);
    }
}

// A listener with backlog 0 that never accepts: once its queue is full, SYNs
// are dropped and a connect can only time out.
class FullQueue {
public:
    // Eight connects that nobody accepts are more than a backlog of 0 holds, so the later ones
    // stay stuck in the handshake and keep the queue full. They are non-blocking because a
    // blocking connect would hang here. The pause of 20 ms lets one attempt settle before the
    // next, which makes the constructor take about 160 ms. If the listener failed there are no
    // attempts, and the tests check listener.ok() first.
    FullQueue() : listener(0) {
        for (int i = 0; i < 8 && listener.ok(); ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(listener.port());
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            // Kept whatever connect returned, as a non-blocking connect usually reports that it is
            // still in progress. The descriptor has to stay open to hold its place in the queue.
            fillers.push_back(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~FullQueue() {
        // Runs before the members are destroyed, so the filling connections are closed while the
        // listener still exists.
        for (int fd : fillers) {
            close(fd);
        }
    }
    zvtest::LoopbackListener listener;
    std::vector<int> fillers;
};

// The lower bound shows that the time-out was really waited for, with 20 ms of slack below the 500
// for the granularity of the clocks. The upper bound shows that the socket's own time-out ended
// the wait.
TEST(ZavoraSocketConnect, FullAcceptQueueTimesOutWithReasonSix) {
    FullQueue full;
    ASSERT_TRUE(full.listener.ok());
    // Counted after the queue was filled, so the listener and its fillers are part of the baseline
    // and just the descriptor of the connect under test can change it.
    const int fdsBefore = zvtest::openDescriptorCount();
    ZavoraSocket sock;
    _clsTcp settings;
    settings.connectTimeoutMs = 500;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    const int64_t t0 = steadyMs();
    EXPECT_FALSE(
        sock.connectSocket(StringBuffer("127.0.0.1"), full.listener.port(), settings, sp, log));
    const int64_t took = steadyMs() - t0;
    EXPECT_EQ(sp.m_connectFailReason, kConnectFailTimeout) << log.text();
    EXPECT_GE(took, 480);
    EXPECT_LT(took, 2000);  // the system's own wait for the handshake is over a minute
    EXPECT_NE(log.text().find("error: timeout waiting for connect to complete;"),
              std::string::npos);
    EXPECT_NE(log.text().find("data: failedWaitToConnect = Socket operation timeout."),
              std::string::npos);
    EXPECT_TRUE(sock.isInvalidSocket());
    EXPECT_EQ(zvtest::openDescriptorCount(), fdsBefore);
}

// The full queue gives the connect something to wait for: a refused or accepted one would be over
// before the event could abort it. Returning within one second of a five-second time-out shows
// that the abort ended the wait, and reason 4 together with m_aborted tells it from a time-out.
TEST(ZavoraSocketConnect, AbortDuringTheConnectWaitIsReasonFour) {
    FullQueue full;
    ASSERT_TRUE(full.listener.ok());
    zvtest::AbortingEvent ev;
    ev.abortAfter.store(2);
    ProgressMonitorPtr holder(&ev, 50, 100, 0);
    ZavoraSocket sock;
    _clsTcp settings;
    settings.connectTimeoutMs = 5000;
    SocketParams sp(holder.getPm());
    zvtest::RecordingLog log;
    const int64_t t0 = steadyMs();
    EXPECT_FALSE(
        sock.connectSocket(StringBuffer("127.0.0.1"), full.listener.port(), settings, sp, log));
    EXPECT_LT(steadyMs() - t0, 1000);
    EXPECT_EQ(sp.m_connectFailReason, kConnectFailAborted);
    EXPECT_TRUE(sp.m_aborted);
    // The text speaks of a write because a pending connect is waited for by waiting until the
    // socket becomes writable.
    EXPECT_NE(log.text().find("error: socket write aborted by application.."), std::string::npos);
    EXPECT_TRUE(sock.isInvalidSocket());
}

// A progress sink of a background task.
class BackgroundEvent : public ProgressEvent {
public:
    // The flag is what makes a monitor built on this event answer true to inBackgroundTask(),
    // which the test below checks before it relies on it.
    BackgroundEvent() { m_isAsync = true; }
};

// The monitor is created with 0 as its second argument and reports a poll interval of 66 ms after
// the connect. The connect has to reach its wait for this, so the listener's queue is full and the
// attempt runs into its 200 ms time-out.
TEST(ZavoraSocketConnect, ABackgroundCallsConnectWaitGivesItsMonitorAHeartbeat) {
    FullQueue full;
    ASSERT_TRUE(full.listener.ok());
    BackgroundEvent ev;
    ProgressMonitorPtr holder(&ev, 0, 100, 0);
    ASSERT_TRUE(holder.getPm()->inBackgroundTask());
    ZavoraSocket sock;
    _clsTcp settings;
    settings.connectTimeoutMs = 200;
    SocketParams sp(holder.getPm());
    LogNull log;
    EXPECT_FALSE(
        sock.connectSocket(StringBuffer("127.0.0.1"), full.listener.port(), settings, sp, log));
    EXPECT_EQ(sp.m_connectFailReason, kConnectFailTimeout);
    EXPECT_EQ(holder.getPm()->abortPollMs(), 66u);
}

// The host is trimmed before it is tested for length, so a text of nothing but blanks and line
// ends fails in the same way as an empty one.
TEST(ZavoraSocketConnect, EmptyHostIsReasonOne) {
    for (const char* host : {"", " \t\r\n"}) {
        ZavoraSocket sock;
        _clsTcp settings;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        EXPECT_FALSE(sock.connectSocket(StringBuffer(host), 80, settings, sp, log)) << host;
        EXPECT_EQ(sp.m_connectFailReason, kConnectFailEmptyHost) << host;
        EXPECT_NE(log.text().find("error: Cannot connect, hostname is zero length"),
                  std::string::npos);
    }
}

TEST(ZavoraSocketConnect, HostNormalisationTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"  example.com \r\n", "example.com"},
        {"[::1]", "::1"},
        {"LocalHost", "127.0.0.1"},
        // An address keeps its form and its zone id: the connect, the
        // certificate check and server_name read the same text.
        {"0x7f.1", "0x7f.1"},
        {"fe80::1%lo", "fe80::1%lo"},
        {" [fe80::1%2] ", "fe80::1%2"},
    };
    for (const auto& c : cases) {
        ZavoraSocket sock;
        SocketParams sp(nullptr);
        LogNull log;
        StringBuffer h(c.first);
        EXPECT_TRUE(normalizeConnectHost(&sock, h, sp, log)) << c.first;
        EXPECT_STREQ(h.getString(), c.second) << c.first;
    }
    // For localhost the call also sets the remote IP of the socket passed in, although no
    // connection has been made yet.
    ZavoraSocket sock;
    SocketParams sp(nullptr);
    LogNull log;
    StringBuffer h("localhost");
    EXPECT_TRUE(normalizeConnectHost(&sock, h, sp, log));
    EXPECT_STREQ(sock.getRemoteIp().getString(), "127.0.0.1");
}

// A host text is read once, as an address or a host name, and nothing is
// cut from it or stripped: a text that is neither reaches nothing, where a
// scheme, a path or a port was dropped and 127.0.0.1 reached.
TEST(ZavoraSocketConnect, AHostTextThatIsNeitherAnAddressNorANameIsRefused) {
    zvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    const std::string port = std::to_string(listener.port());
    const std::vector<std::string> texts = {
        "127.0.0.1:" + port,
        "https://127.0.0.1",
        "http://127.0.0.1/",
        "127.0.0.1/",
        "HTTP://127.0.0.1",
        "[127.0.0.1]",
        "[localhost]",
        "local host",
        "localhost%2f",
        "1.2.3.300",
        "::1%",
        "::1%lo%x",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        ZavoraSocket sock;
        _clsTcp settings;
        settings.connectTimeoutMs = 2000;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        EXPECT_FALSE(
            sock.connectSocket(StringBuffer(text.c_str()), listener.port(), settings, sp, log));
        // The refusal shares its reason number with a failed lookup, so the error text checked
        // next is what tells the two apart.
        EXPECT_EQ(sp.m_connectFailReason, kConnectFailDnsFailed);
        EXPECT_NE(log.text().find(
                      "error: Cannot connect, the host is neither an IP address nor a host name."),
                  std::string::npos)
            << log.text();
        // A short wait is enough, since a loopback connection would already be in the queue when
        // connectSocket returns. It is spent in full on each of the twelve texts, about 1.2 s
        // together.
        const int server = listener.accept(100);
        EXPECT_LT(server, 0) << "the text reached the listener";
        if (server >= 0) {
            close(server);
        }
    }
}

// An IPv6 address with a zone id is an address, as getaddrinfo reads it:
// ::1 on the loopback's interface is reached, with or without brackets; a
// link-local address with an interface name is handed to the resolver whole,
// as a numeric host, where "fe80" alone was looked up as a name.
TEST(ZavoraSocketConnect, AnIpv6AddressWithAZoneIdIsAnAddress) {
    zvtest::LoopbackListener listener(16, true);
    if (!listener.ok()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    const std::string lo = std::to_string(if_nametoindex("lo"));
    // if_nametoindex returns 0 when there is no such interface, and the test would then build a
    // zone id that means nothing.
    ASSERT_NE(lo, "0");
    for (const std::string& text : {"::1%" + lo, "[::1%" + lo + "]"}) {
        SCOPED_TRACE(text);
        ZavoraSocket sock;
        _clsTcp settings;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        ASSERT_TRUE(
            sock.connectSocket(StringBuffer(text.c_str()), listener.port(), settings, sp, log))
            << log.text();
        // The zone id selects the interface for the connect and is not part of the remote IP that
        // is reported.
        EXPECT_STREQ(sock.getRemoteIp().getString(), "::1");
        const int server = listener.accept(2000);
        ASSERT_GE(server, 0);
        close(server);
    }

    // Created after the loop, so the connects above used the system's resolver. This one has no
    // answer for the address, so the connect below fails, and what matters is the text it was
    // asked for.
    zvtest::ScriptedResolver resolver;
    ZavoraSocket sock;
    _clsTcp settings;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    EXPECT_FALSE(sock.connectSocket(StringBuffer("fe80::1%lo"), 443, settings, sp, log));
    EXPECT_NE(log.text().find("info: This is an IPV6 numeric address."), std::string::npos)
        << log.text();
    const std::vector<std::string> asked = resolver.asked();
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(asked.empty());
    for (const std::string& host : asked) {
        EXPECT_EQ(host, "fe80::1%lo");
    }
}

TEST(ZavoraSocketConnect, BindsTheLocalAddressAndPort) {
    zvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    zvtest::ScriptedResolver resolver;
    // Lets a name resolve to the listener's address without DNS, which is needed to reach the
    // two-family path with a host that is not an address.
    resolver.answer("loop.test", "127.0.0.1");
    // "127.0.0.1" takes the IPv4 path, "loop.test" the two-family path.
    for (const char* host : {"127.0.0.1", "loop.test"}) {
        // A fresh port for each host, so the second bind does not depend on the state in which the
        // first connection left its port.
        const uint16_t local = zvtest::freeTcpPort();
        ZavoraSocket sock;
        _clsTcp settings;
        settings.bindIp.setString("127.0.0.1");
        settings.bindPort = local;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        ASSERT_TRUE(sock.connectSocket(StringBuffer(host), listener.port(), settings, sp, log))
            << log.text();
        StringBuffer ip;
        int32_t port = 0;
        ASSERT_TRUE(sock.getSockName(ip, port, log));
        EXPECT_STREQ(ip.getString(), "127.0.0.1");
        // The port the system reports for the local end must be the one asked for. Without the
        // bind it would be one of the system's choosing.
        EXPECT_EQ(port, local) << host;
        // The first character is enough to tell the two hosts apart. The number in the label
        // differs by path: bindIpAddr1 comes from the IPv4 one, bindIpAddr3 from the two-family
        // one.
        EXPECT_NE(log.text().find(host[0] == '1' ? "data: bindIpAddr1 = 127.0.0.1"
                                                 : "data: bindIpAddr3 = 127.0.0.1"),
                  std::string::npos)
            << log.text();
        const int server = listener.accept(2000);
        EXPECT_GE(server, 0);
        close(server);
    }
}

// A failed bind counts as an internal error (5) and not as a rejected connection, since the remote
// end was never contacted. Both connect paths have to report it alike and leave no descriptor
// behind.
TEST(ZavoraSocketConnect, BindToAPortInUseFailsWithReasonFive) {
    zvtest::LoopbackListener listener;
    // Holds its port for the whole test. Binding the same address and port a second time is what
    // fails below.
    zvtest::LoopbackListener taken;
    ASSERT_TRUE(listener.ok() && taken.ok());
    const int fdsBefore = zvtest::openDescriptorCount();
    for (const char* host : {"127.0.0.1", "127.0.0.5"}) {
        ZavoraSocket sock;
        _clsTcp settings;
        settings.bindIp.setString("127.0.0.1");
        settings.bindPort = taken.port();
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        EXPECT_FALSE(sock.connectSocket(StringBuffer(host), listener.port(), settings, sp, log));
        EXPECT_EQ(sp.m_connectFailReason, kConnectFailInternal) << host;
        const std::string text = log.text();
        EXPECT_NE(text.find("data: SocketError = WSAEADDRINUSE Only one usage of each socket "
                            "address (protocol/network address/port) is normally permitted."),
                  std::string::npos)
            << text;
        EXPECT_NE(
            text.find("error: Socket bind failed.\nerror: Failed to bind to local IP address"),
            std::string::npos);
        EXPECT_TRUE(sock.isInvalidSocket());
    }
    // An IPv6 socket cannot bind an IPv4 address text.
    zvtest::LoopbackListener six(4, true);
    ASSERT_TRUE(six.ok());
    ZavoraSocket sock;
    _clsTcp settings;
    settings.bindIp.setString("127.0.0.1");
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    // The target listens and could be reached. The attempt fails on the local address, whose text
    // cannot be read as IPv6.
    EXPECT_FALSE(sock.connectSocket(StringBuffer("::1"), six.port(), settings, sp, log));
    EXPECT_EQ(sp.m_connectFailReason, kConnectFailInternal);
    EXPECT_NE(log.text().find("error: Invalid IPv6 address\ndata: ipv6Addr = 127.0.0.1"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(zvtest::openDescriptorCount(), fdsBefore + 1);  // the IPv6 listener
}

// Sizes below 4096 (100 and 4095) leave the defaults of 4194304 and 262144 in place. Larger ones
// are rounded down, 10000 to 8192 and 65537 to 65536, both multiples of 4096, and 10000000 is cut
// to the upper limit of 8388608.
TEST(ZavoraSocketConnect, BufferSizeOptions) {
    ZavoraSocket sock;
    zvtest::RecordingLog log;
    EXPECT_EQ(sock.getRecvBufSize(), 4194304u);
    EXPECT_EQ(sock.getSendBufSize(), 262144u);
    sock.setSoRcvBuf(100, log);
    EXPECT_EQ(sock.getRecvBufSize(), 4194304u);
    sock.setSoRcvBuf(10000000, log);
    EXPECT_EQ(sock.getRecvBufSize(), 8388608u);
    sock.setSoRcvBuf(10000, log);
    EXPECT_EQ(sock.getRecvBufSize(), 8192u);
    sock.setSoSndBuf(4095, log);
    EXPECT_EQ(sock.getSendBufSize(), 262144u);
    sock.setSoSndBuf(65537, log);
    EXPECT_EQ(sock.getSendBufSize(), 65536u);
    EXPECT_TRUE(log.lines.empty());  // no handle: nothing applied

    // Applied to a live socket (the system doubles what it is given).
    zvtest::LoopbackListener listener;
    _clsTcp settings;
    SocketParams sp(nullptr);
    ASSERT_TRUE(sock.connectSocket(StringBuffer("127.0.0.1"), listener.port(), settings, sp, log));
    // The connect has logged lines of its own, and the next check compares the whole text.
    log.reset();
    log.m_verboseLogging = true;
    sock.setSoSndBuf(32768, log);
    EXPECT_EQ(log.text(), "info: Setting SO_SNDBUF size\ndata: sendBufSize = 32768");
    log.reset();
    sock.logSocketOptions(log);
    // Reads the option back from the system: 32768 was set, and twice that is reported.
    EXPECT_NE(log.text().find("data: SO_SNDBUF = 65536"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("data: SO_KEEPALIVE = 0"), std::string::npos);
    // SO_KEEPALIVE was 0 a moment ago, so the 1 read below comes from this call.
    EXPECT_TRUE(sock.setKeepAlive(true));
    sock.setTcpNoDelay(true, log);
    log.reset();
    sock.logSocketOptions(log);
    EXPECT_NE(log.text().find("data: SO_KEEPALIVE = 1"), std::string::npos);
    EXPECT_NE(log.text().find("data: TCP_NODELAY = 1"), std::string::npos);
}

TEST(ZavoraSocketConnect, TcpSocketsStartWithNagleOff) {
    // Whole records and messages go out at once: a short final segment must
    // not wait for the peer's delayed acknowledgement. Both creation paths
    // (the local IPv4 one and the looked-up one) and an adopted accepted
    // handle; the caller can still turn it off.
    struct Case {
        const char* host;
        bool ipv6;
    };
    for (const Case& c : {Case{"127.0.0.1", false}, Case{"::1", true}}) {
        SCOPED_TRACE(c.host);
        zvtest::LoopbackListener listener(16, c.ipv6);
        if (!listener.ok()) {
            continue;  // no IPv6 loopback here
        }
        ZavoraSocket sock;
        _clsTcp settings;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        ASSERT_TRUE(sock.connectSocket(StringBuffer(c.host), listener.port(), settings, sp, log))
            << log.text();
        log.reset();
        sock.logSocketOptions(log);
        EXPECT_NE(log.text().find("data: TCP_NODELAY = 1"), std::string::npos) << log.text();

        ZavoraSocket accepted;
        const int server = listener.accept(2000);
        ASSERT_GE(server, 0);
        // The accepted descriptor belongs to the socket object from here on, so the test does not
        // close it itself.
        ASSERT_TRUE(accepted.adoptAcceptedHandle(server));
        log.reset();
        accepted.logSocketOptions(log);
        EXPECT_NE(log.text().find("data: TCP_NODELAY = 1"), std::string::npos) << log.text();

        // Shows that the option set at creation is a default that a later call overrides on the
        // live socket.
        sock.setTcpNoDelay(false, log);
        log.reset();
        sock.logSocketOptions(log);
        EXPECT_NE(log.text().find("data: TCP_NODELAY = 0"), std::string::npos) << log.text();
    }
}

// A size of 0 means that the system's default is kept: the flags are set and the connect does not
// touch the options. On Linux this matters for the receive buffer, since setting SO_RCVBUF turns
// off its automatic tuning.
TEST(ZavoraSocketConnect, SystemDefaultBufferSizesAreLeftAlone) {
    zvtest::LoopbackListener listener;
    ZavoraSocket sock;
    _clsTcp settings;
    settings.setSoSndBuf(0);
    settings.setSoRcvBuf(0);
    EXPECT_TRUE(settings.soSndBufSystemDefault);
    EXPECT_TRUE(settings.soRcvBufSystemDefault);
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    ASSERT_TRUE(sock.connectSocket(StringBuffer("127.0.0.1"), listener.port(), settings, sp, log));
    EXPECT_EQ(log.text().find("Setting SO_SNDBUF size"), std::string::npos);
    EXPECT_EQ(log.text().find("Setting SO_RCVBUF size"), std::string::npos);
    // The counterpart: with untouched settings the sizes are logged. Without it, the missing lines
    // above could also mean that the connect never logs them.
    ZavoraSocket other;
    _clsTcp defaults;
    log.reset();
    ASSERT_TRUE(other.connectSocket(StringBuffer("127.0.0.1"), listener.port(), defaults, sp, log));
    EXPECT_NE(log.text().find("data: sendBufSize = 262144"), std::string::npos);
    EXPECT_NE(log.text().find("data: recvBufSize = 4194304"), std::string::npos);
}

// After the move the first object holds no handle, so the descriptor has one owner and is not
// closed twice. The server end was accepted from the first object's connect, and "moved" arrives
// on it from the second, so the same connection was handed over and not a new one made.
TEST(ZavoraSocketConnect, TakeSocketMovesTheConnection) {
    zvtest::LoopbackListener listener;
    ZavoraSocket first;
    _clsTcp settings;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(first.connectSocket(StringBuffer("127.0.0.1"), listener.port(), settings, sp, log));
    const int server = listener.accept(2000);
    ASSERT_GE(server, 0);
    ZavoraSocket second;
    EXPECT_TRUE(second.takeSocket(first));
    EXPECT_TRUE(first.isInvalidSocket());
    EXPECT_FALSE(first.isConnectedFlag());
    EXPECT_TRUE(second.isConnectedFlag());
    EXPECT_STREQ(second.getRemoteIp().getString(), "127.0.0.1");
    EXPECT_TRUE(second.sendStringBuffer(StringBuffer("moved"), 0, false, 2000, sp, log));
    EXPECT_EQ(zvtest::readSome(server, 5, 2000), "moved");
    close(server);
}

// The comparison ignores case, the service's domain may have other labels in front of it, and a
// null host counts as no match.
TEST(ZavoraSocketConnect, CloudServiceHosts) {
    EXPECT_TRUE(isCloudServiceHost("bucket.s3.AmazonAWS.com"));
    EXPECT_TRUE(isCloudServiceHost("acct.blob.core.windows.net"));
    EXPECT_TRUE(isCloudServiceHost("storage.googleapis.com"));
    EXPECT_FALSE(isCloudServiceHost("example.com"));
    EXPECT_FALSE(isCloudServiceHost(nullptr));
}

}  // namespace
}  // namespace zavora
