// Two connection objects over one SSH transport, each driven by its own
// thread: the transport lock serialises their sends and reads, and each
// channel's echo comes back whole to its own connection, also while sshd
// re-keys every 128 KiB (each exchange run by whichever thread reads or
// sends when it comes, the other one's sends waiting for the new keys).

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "SshdPeer.h"
#include "core/base/RefPin.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/conn/Socket2.h"
#include "net/socket/clsTls.h"
#include "ssh/SshTransport.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/SshConnector.h"

namespace {

using zavora::DataBuffer;
using zavora::RefPin;
using zavora::Socket2;
using zavora::SocketParams;
using zavora::SshTransport;

void twoConnectionsShareOneTransport(const std::string& rekeyLimit) {
    zvtest::Sshd sshd;
    ASSERT_TRUE(sshd.start(zvtest::SshdConf(
        "curve25519-sha256@libssh.org", "ed25519", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256",
        false, "AllowTcpForwarding yes\nRekeyLimit " + rekeyLimit + "\n")));
    zvtest::PeerProcess echo;
    ASSERT_TRUE(echo.startListening(
        {"socat", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"}));
    SshTransport* t = SshTransport::createNew();
    ASSERT_NE(t, nullptr);
    t->incRefCount();
    SocketParams sp(nullptr);
    zavora::LogNull quiet;
    zvtest::SshConnectOptions o;
    o.port = sshd.port();
    o.user = sshd.user;
    o.key = &sshd.key;
    ASSERT_TRUE(zvtest::sshConnectAndAuth(*t, o, sp, quiet));
    const std::string firstH =
        zvtest::toHex(t->exchangeHash().getData(), t->exchangeHash().getSize());

    bool ok[2] = {false, false};
    auto run = [&](int i) {
        RefPin<Socket2> conn(Socket2::createNew());
        t->incRefCount();
        conn->setSshTransport(t, -1);
        zavora::_clsTls settings;
        SocketParams s(nullptr);
        zavora::LogNull log;
        if (!conn->socket2Connect(zavora::StringBuffer("127.0.0.1"), echo.port(), false, settings,
                                  10000, s, log)) {
            return;
        }
        std::string sent;
        DataBuffer back;
        for (int round = 0; round < 20; ++round) {
            const zvtest::Bytes b = zvtest::randomBytes(50000 + 1000 * i, 300 + 40 * i + round);
            const std::string piece(b.begin(), b.end());
            sent += piece;
            uint32_t n = 0;
            if (!conn->sendBytesPartial(reinterpret_cast<const uint8_t*>(piece.data()),
                                        static_cast<uint32_t>(piece.size()), 0, false, 10000, n,
                                        log, s) ||
                !conn->receiveAtLeast(back, static_cast<uint32_t>(sent.size()), 65536, 10000, s,
                                      log)) {
                return;
            }
        }
        ok[i] = std::string(reinterpret_cast<const char*>(back.getData()), back.getSize()) == sent;
        conn->closeConnection(false, false, 1000, log, nullptr, false);
    };
    std::thread a(run, 0);
    std::thread b(run, 1);
    a.join();
    b.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
    EXPECT_EQ(t->channelPool().openCount(), 0);
    EXPECT_TRUE(t->isConnected(quiet));
    // The server re-keyed (or, with its limit of 1G, did not).
    const std::string lastH =
        zvtest::toHex(t->exchangeHash().getData(), t->exchangeHash().getSize());
    EXPECT_EQ(lastH != firstH, rekeyLimit != "1G");
    (void)t->sendDisconnect(sp, quiet);
    t->decRefCount();
}

TEST(SshChannelThreads, TwoConnectionsShareOneTransport) { twoConnectionsShareOneTransport("1G"); }

TEST(SshChannelThreads, TwoConnectionsShareOneTransportWhileTheServerRekeys) {
    twoConnectionsShareOneTransport("128K");
}

}  // namespace
