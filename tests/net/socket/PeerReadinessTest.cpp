// The readiness check of the test peers: a peer is ready when it, or a
// process it started, listens on its port, not when any process of the
// machine does (another test's peer given the same port meanwhile).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/Peer.h"
#include "support/WaitUntil.h"

namespace {

// A python listener on the port given as its first argument, for 30 s.
const std::string kListen =
    "import socket, sys, time\n"
    "s = socket.socket()\n"
    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
    "s.listen()\n"
    "time.sleep(30)\n";

TEST(PeerReadiness, TheProgramItselfListening) {
    zvtest::PeerProcess peer;
    ASSERT_TRUE(peer.startListening({"python3", "-c", kListen, "{port}"}));
    EXPECT_TRUE(peer.listensOn(peer.port()));
    EXPECT_TRUE(zvtest::tcpPortListening(peer.port()));
    EXPECT_FALSE(peer.listensOn(zvtest::freeTcpPort())) << "another port";
}

TEST(PeerReadiness, AProcessTheProgramStartedListening) {
    zvtest::PeerProcess peer;
    // The shell waits for python (a command follows), so python is its child.
    ASSERT_TRUE(peer.startListening(
        {"sh", "-c", "python3 -c \"$0\" \"$1\"; exit 0", kListen, "{port}"}));
    EXPECT_TRUE(peer.listensOn(peer.port()));

    // timeout puts itself and the program it runs in a group of their own.
    zvtest::PeerProcess bounded;
    ASSERT_TRUE(bounded.startListening(
        {"sh", "-c", "timeout 30 python3 -c \"$0\" \"$1\"; exit 0", kListen, "{port}"}));
    EXPECT_TRUE(bounded.listensOn(bounded.port()));
}

TEST(PeerReadiness, AnotherProcessListeningOnThePortIsNotThePeer) {
    zvtest::LoopbackListener other;
    ASSERT_TRUE(other.ok());
    zvtest::PeerProcess peer;
    ASSERT_TRUE(peer.start({"sleep", "30"}, other.port()));
    EXPECT_TRUE(zvtest::tcpPortListening(other.port()));
    EXPECT_FALSE(peer.listensOn(other.port()));
    peer.stop();
    EXPECT_FALSE(peer.listensOn(other.port())) << "not running";

    // A daemon whose port is taken fails to start there; the next port is
    // tried and the one it listens on is handed back.
    uint16_t port = 0;
    int tries = 0;
    ASSERT_TRUE(zvtest::startDaemon(
        peer,
        [&](uint16_t p) {
            ++tries;
            return std::vector<std::string>{"python3", "-c", kListen,
                                            std::to_string(tries == 1 ? other.port() : p)};
        },
        port));
    EXPECT_EQ(tries, 2);
    EXPECT_NE(port, other.port());
    EXPECT_TRUE(peer.listensOn(port));
}

bool bindsOnLoopback(bool ipv6, uint16_t port) {
    const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in a4{};
    sockaddr_in6 a6{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    a6.sin6_addr = in6addr_loopback;
    const bool bound = ipv6 ? bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof(a6)) == 0
                            : bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof(a4)) == 0;
    close(fd);
    return bound;
}

// The ports handed to peers lie outside the system's range for the local
// ports of outgoing connections: one from that range can be taken by any
// connection made before the peer binds it (nginx, listening on both
// loopbacks, then listened on ::1 only and refused 127.0.0.1).
TEST(PeerReadiness, HandedOutPortsLieOutsideTheOutgoingRange) {
    unsigned lo = 0;
    unsigned hi = 0;
    FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fscanf(f, "%u %u", &lo, &hi), 2);
    fclose(f);
    if (lo < 21024 && hi > 64511) {  // under 1024 ports on either side
        GTEST_SKIP() << "the outgoing range leaves no room: " << lo << "-" << hi;
    }
    for (int i = 0; i < 200; ++i) {
        const bool ipv6 = i % 2 == 1;
        const uint16_t port = zvtest::freeTcpPort(ipv6);
        ASSERT_NE(port, 0);
        EXPECT_TRUE(port < lo || port > hi) << port << " in " << lo << "-" << hi;
        EXPECT_GE(port, 20000);
        // Free on both loopbacks: a peer can listen on either, or both.
        for (const bool six : {false, true}) {
            EXPECT_TRUE(bindsOnLoopback(six, port)) << port << (six ? " on ::1" : " on 127.0.0.1");
        }
    }
}

// A test often takes two or more ports before starting the peers that bind
// them, all free meanwhile: the process is not handed one of them again
// (two peers started on one port; nginx merges the two listens without a
// word). Drawn at random from some 12,000 ports, 255 ports taken at once
// repeat one nine times in ten.
TEST(PeerReadiness, PortsTakenTogetherAreDistinct) {
    std::vector<uint16_t> ports;
    for (int i = 0; i < 255; ++i) {
        const uint16_t port = zvtest::freeTcpPort(i % 2 == 1);
        ASSERT_NE(port, 0);
        for (const uint16_t earlier : ports) {
            ASSERT_NE(port, earlier) << "handed out twice, call " << i;
        }
        ports.push_back(port);
    }
}

// The close of a connection by its other end, as the kernel's tables show it:
// not before that end closes, then while this end has not closed too, for
// either family.
TEST(PeerReadiness, AConnectionClosedByItsPeerIsSeen) {
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        zvtest::LoopbackListener listener(16, ipv6);
        if (!listener.ok()) {
            EXPECT_TRUE(ipv6) << "no listener on 127.0.0.1";
            continue;
        }
        const int client = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(client, 0);
        sockaddr_in a4{};
        sockaddr_in6 a6{};
        a4.sin_family = AF_INET;
        a4.sin_port = htons(listener.port());
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(listener.port());
        a6.sin6_addr = in6addr_loopback;
        ASSERT_EQ(ipv6 ? connect(client, reinterpret_cast<sockaddr*>(&a6), sizeof(a6))
                       : connect(client, reinterpret_cast<sockaddr*>(&a4), sizeof(a4)),
                  0);
        const int server = listener.accept(5000);
        ASSERT_GE(server, 0);
        EXPECT_FALSE(zvtest::tcpClosedByPeer(listener.port())) << "before the close";
        close(server);
        EXPECT_TRUE(zvtest::waitUntil([&] { return zvtest::tcpClosedByPeer(listener.port()); }));
        close(client);
        EXPECT_FALSE(zvtest::tcpClosedByPeer(listener.port())) << "after both closed";
    }
}

}  // namespace
