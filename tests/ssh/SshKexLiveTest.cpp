// Key exchanges against OpenSSH's sshd on the loopback: the first exchange,
// authentication and the server's re-keys, for each method, host key type,
// cipher and MAC; fingerprints against ssh-keygen.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "SshTestUtil.h"
#include "SshdPeer.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/pk/rsa_key.h"
#include "ssh/SshTransport.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/SshConnector.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace {

using zavora::DataBuffer;
using zavora::SocketParams;
using zavora::SshTransport;

using zvtest::Sshd;
using zvtest::SshdConf;

// The set-up code's options for logging in to the sshd.
zvtest::SshConnectOptions optionsFor(const Sshd& sshd) {
    zvtest::SshConnectOptions o;
    o.port = sshd.port();
    o.user = sshd.user;
    o.key = &sshd.key;
    return o;
}

// Connects, then sends IGNORE data past the server's re-key limit a few
// times, reading between sends so the re-keys run. With checkStrict, sshd
// must have kept strict key exchange: our sequence numbers count from the
// last NEWKEYS.
void connectAndRekey(const SshdConf& c, int rounds, bool checkFingerprint = false,
                     int idleSeconds = 0, bool checkStrict = false) {
    Sshd sshd;
    ASSERT_TRUE(sshd.start(c)) << c.kex;
    SshTransport* t = SshTransport::createNew();
    ASSERT_NE(t, nullptr);
    t->incRefCount();
    zvtest::RecordingLog log;
    SocketParams sp(nullptr);
    const zvtest::SshConnectOptions o = optionsFor(sshd);
    t->setAllowCompression(c.compression);
    ASSERT_TRUE(zvtest::sshConnectAndAuth(*t, o, sp, log))
        << c.kex << " " << c.hostKeyAlgs << " " << c.cipher << " " << c.mac << "\n"
        << sshd.log();
    if (checkStrict) {
        // Since the first NEWKEYS: the service request and the
        // authentication, and their answers.
        EXPECT_TRUE(zvtest::hasLine(log, "info: The server keeps strict key exchange."))
            << log.text();
        EXPECT_LE(t->incomingSequenceNumber(), 2u);
        EXPECT_LE(t->outgoingSequenceNumber(), 2u);
    }
    if (checkFingerprint) {
        // "256 MD5:aa:bb:... comment (ED25519)" against "<type> 256 aa:bb:...".
        zavora::StringBuffer fp;
        t->getHostKeyFingerprint(fp);
        const std::string line = zvtest::runCommand("ssh-keygen -l -E md5 -f " + sshd.hostPub());
        const size_t sp1 = line.find(' ');
        const size_t md5 = line.find("MD5:");
        ASSERT_NE(md5, std::string::npos) << line;
        const std::string type = c.hostKey == "rsa" ? "ssh-rsa" : c.hostKeyAlgs;
        // The RSA and DSS forms give the size of n or p, like ssh-keygen.
        const std::string want = type + " " + line.substr(0, sp1) + " " +
                                 line.substr(md5 + 4, line.find(' ', md5) - md5 - 4);
        EXPECT_EQ(std::string(fp.getString()), want);
    }
    if (idleSeconds > 0) {
        // Idle in the read loop while sshd asks keepalive@openssh.com every
        // second: the loop answers REQUEST_FAILURE, so sshd keeps us.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(idleSeconds);
        while (std::chrono::steady_clock::now() < until) {
            zavora::SshReadParams rp;
            rp.m_idleTimeoutMs = 500;
            (void)t->sshReadMessage(rp, sp, log);
            ASSERT_FALSE(rp.m_disconnected) << sshd.log();
            ASSERT_TRUE(sp.hasOnlyTimeout() || !sp.hasAnyError()) << log.text();
        }
        EXPECT_NE(log.text().find("GLOBAL_REQUEST"), std::string::npos);
    }
    const std::string sessionId = zvtest::toHex(t->sessionId().getData(), t->sessionId().getSize());
    DataBuffer junk;
    // Random bytes: compression must not shrink them below the limit.
    // Long runs of re-keys set a small limit and send little.
    const uint32_t junkSize = rounds >= 100 ? 1500 : 8000;
    const zvtest::Bytes noise = zvtest::randomBytes(junkSize, 75);
    ASSERT_TRUE(junk.append(noise.data(), junkSize));
    int rekeys = 0;
    std::string lastH = sessionId;
    for (int i = 0; i < 40 * rounds && rekeys < rounds; ++i) {
        ASSERT_TRUE(t->sendIgnore(junk, sp, log)) << i;
        zavora::SshReadParams rp;
        rp.m_idleTimeoutMs = rounds >= 100 ? 15 : 30;
        (void)t->sshReadMessage(rp, sp, log);
        ASSERT_FALSE(rp.m_disconnected) << sshd.log();
        ASSERT_TRUE(sp.hasOnlyTimeout() || !sp.hasAnyError()) << sshd.log() << log.text();
        const std::string h =
            zvtest::toHex(t->exchangeHash().getData(), t->exchangeHash().getSize());
        if (h != lastH) {
            ++rekeys;
            lastH = h;
        }
    }
    EXPECT_EQ(rekeys, rounds) << sshd.log();
    if (checkStrict) {
        EXPECT_GT(t->getPacketsSent(), static_cast<uint32_t>(4 * rounds));
        EXPECT_LT(t->outgoingSequenceNumber(), 10u);
    }
    EXPECT_EQ(zvtest::toHex(t->sessionId().getData(), t->sessionId().getSize()), sessionId);
    EXPECT_TRUE(t->isConnected(log));
    t->sendDisconnect(sp, log);
    t->decRefCount();
}

class SshKexLiveRow : public ::testing::TestWithParam<SshdConf> {};

// Every method's first exchange runs under sshd's strict key exchange: the
// messages each sends in it (31, and 33 for group exchange) are taken.
TEST_P(SshKexLiveRow, ConnectsAuthenticatesAndRekeys) {
    connectAndRekey(GetParam(), 1, false, 0, true);
}

const SshdConf kRows[] = {
    {"curve25519-sha256@libssh.org", "ed25519", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256"},
    {"curve25519-sha256@libssh.org", "rsa", "rsa-sha2-256", "chacha20-poly1305@openssh.com",
     "hmac-sha1"},
    {"curve25519-sha256@libssh.org", "rsa", "rsa-sha2-512", "aes256-ctr", "hmac-sha2-512"},
    {"curve25519-sha256@libssh.org", "rsa", "ssh-rsa", "aes192-ctr", "hmac-md5"},
    {"ecdh-sha2-nistp256", "ecdsa", "ecdsa-sha2-nistp256", "aes128-ctr", "hmac-sha2-256"},
    {"ecdh-sha2-nistp384", "ecdsa", "ecdsa-sha2-nistp256", "aes256-ctr", "hmac-sha1"},
    {"ecdh-sha2-nistp521", "rsa", "rsa-sha2-512", "chacha20-poly1305@openssh.com", "hmac-sha1"},
    {"diffie-hellman-group1-sha1", "ed25519", "ssh-ed25519", "aes128-cbc", "hmac-sha1-96"},
    {"diffie-hellman-group14-sha1", "dsa", "ssh-dss", "aes192-cbc", "hmac-md5"},
    {"diffie-hellman-group14-sha1", "rsa", "rsa-sha2-256", "aes256-cbc", "hmac-sha1"},
    {"diffie-hellman-group-exchange-sha1", "ed25519", "ssh-ed25519", "aes192-cbc", "hmac-sha2-256"},
    {"diffie-hellman-group-exchange-sha256", "ed25519", "ssh-ed25519", "3des-cbc", "hmac-sha2-256"},
};

std::string rowName(const ::testing::TestParamInfo<SshdConf>& info) {
    std::string n = info.param.kex + "_" + info.param.hostKeyAlgs + "_" + info.param.cipher;
    for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return n;
}

INSTANTIATE_TEST_SUITE_P(Methods, SshKexLiveRow, ::testing::ValuesIn(kRows), rowName);

TEST(SshKexLive, DelayedCompressionAcrossTwoRekeys) {
    connectAndRekey({"curve25519-sha256@libssh.org", "ed25519", "ssh-ed25519", "aes128-ctr",
                     "hmac-sha2-256", true},
                    2);
}

TEST(SshKexLive, KeepAliveRequestsAreAnswered) {
    SshdConf c{"curve25519-sha256@libssh.org", "ed25519", "ssh-ed25519", "aes128-ctr",
               "hmac-sha2-256"};
    c.extra = "ClientAliveInterval 1\nClientAliveCountMax 2\n";
    connectAndRekey(c, 1, false, 5);
}

// Many ECDH exchanges with an ECDSA host key in a row: each signature has a
// fresh r and s, about one in 128 shorter than 32 bytes.
TEST(SshKexLive, ManyEcdsaRekeys) {
    connectAndRekey({"ecdh-sha2-nistp256", "ecdsa", "ecdsa-sha2-nistp256", "aes128-ctr",
                     "hmac-sha1", false, "RekeyLimit 1K\n"},
                    500);
}

// sshd keeps OpenSSH's strict key exchange, which we offer: both sides
// start their sequence numbers again at every NEWKEYS (sshd would refuse
// the first MAC otherwise), under chacha20-poly1305 too, whose nonce is the
// sequence number, and re-keys every kilobyte still run.
TEST(SshKexLive, StrictKeyExchangeAcrossRekeys) {
    for (const char* cipher : {"chacha20-poly1305@openssh.com", "aes128-ctr"}) {
        SCOPED_TRACE(cipher);
        connectAndRekey({"curve25519-sha256@libssh.org", "ed25519", "ssh-ed25519", cipher,
                         "hmac-sha2-256", false, "RekeyLimit 1K\n"},
                        20, false, 0, true);
    }
}

// The NEWKEYS sshd received, as its debug log counts them.
size_t newKeysReceived(const std::string& sshdLog) {
    size_t n = 0;
    for (size_t at = sshdLog.find("SSH2_MSG_NEWKEYS received"); at != std::string::npos;
         at = sshdLog.find("SSH2_MSG_NEWKEYS received", at + 1)) {
        ++n;
    }
    return n;
}

// The session keys made to fail (the transport's test seam): no NEWKEYS
// goes out. In the first exchange the set-up fails there; in a re-key the
// message loop ends the session with DISCONNECT reason 3, which sshd logs
// as it decoded it, under the keys of the first exchange.
TEST(SshKexLive, FailedKeyCalculationSendsNoNewKeys) {
    SshdConf c{"curve25519-sha256@libssh.org",
               "ed25519",
               "ssh-ed25519",
               "aes128-ctr",
               "hmac-sha2-256",
               false,
               "LogLevel DEBUG\n"};
    for (const bool rekey : {false, true}) {
        SCOPED_TRACE(rekey ? "re-key" : "first exchange");
        Sshd sshd;
        ASSERT_TRUE(sshd.start(c));
        zvtest::TransportHolder t;
        zvtest::RecordingLog log;
        SocketParams sp(nullptr);
        const zvtest::SshConnectOptions o = optionsFor(sshd);
        if (!rekey) {
            t->failNextKeyCalculationForTest();
            EXPECT_FALSE(zvtest::sshConnectAndAuth(*t, o, sp, log));
            EXPECT_TRUE(zvtest::hasLine(log, "error: Failed to calculate keys.")) << log.text();
            t->closeTcpConnection(log);
        } else {
            ASSERT_TRUE(zvtest::sshConnectAndAuth(*t, o, sp, log)) << sshd.log();
            t->failNextKeyCalculationForTest();
            DataBuffer junk;
            const zvtest::Bytes noise = zvtest::randomBytes(8000, 76);
            ASSERT_TRUE(junk.append(noise.data(), 8000));
            bool ended = false;
            for (int i = 0; i < 40 && !ended; ++i) {
                ASSERT_TRUE(t->sendIgnore(junk, sp, log)) << i << sshd.log();
                zavora::SshReadParams rp;
                rp.m_idleTimeoutMs = 30;
                (void)t->sshReadMessage(rp, sp, log);
                ended = rp.m_disconnected;
            }
            EXPECT_TRUE(ended);
            EXPECT_TRUE(zvtest::hasLine(log, "error: SSH protocol error: Key exchange failed."))
                << log.text();
        }
        // sshd logs the end of the connection last.
        const std::string end = rekey ? ":3: Key exchange failed." : "Connection closed by";
        (void)zvtest::waitUntil([&] { return sshd.log().find(end) != std::string::npos; },
                                std::chrono::seconds(2));
        const std::string slog = sshd.log();
        EXPECT_NE(slog.find(end), std::string::npos) << slog;
        EXPECT_EQ(newKeysReceived(slog), rekey ? 1u : 0u) << slog;
    }
}

TEST(SshKexLive, FingerprintsMatchSshKeygen) {
    const SshdConf cases[] = {
        {"curve25519-sha256@libssh.org", "ed25519", "ssh-ed25519", "aes128-ctr", "hmac-sha2-256"},
        {"curve25519-sha256@libssh.org", "rsa", "rsa-sha2-256", "aes128-ctr", "hmac-sha2-256"},
        {"curve25519-sha256@libssh.org", "ecdsa", "ecdsa-sha2-nistp256", "aes128-ctr",
         "hmac-sha2-256"},
        {"curve25519-sha256@libssh.org", "dsa", "ssh-dss", "aes128-ctr", "hmac-sha2-256"},
    };
    for (const SshdConf& c : cases) {
        SCOPED_TRACE(c.hostKeyAlgs);
        connectAndRekey(c, 1, true);
    }
}

}  // namespace
