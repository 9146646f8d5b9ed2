// The readiness check of the test peers: a peer is ready when it, or a
// process it started, listens on its port, not when any process of the
// machine does (another test's peer given the same port meanwhile).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Peer.h"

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

}  // namespace
