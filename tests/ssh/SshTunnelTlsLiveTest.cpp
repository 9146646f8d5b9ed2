// HTTPS through our SSH transport: the connection object opens a
// direct-tcpip channel through sshd to nginx serving the test PKI's chain,
// runs the TLS handshake over the channel with verification on (the test
// root as the only trusted certificate) and fetches a 10 MB file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SshdPeer.h"
#include "core/base/RefPin.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/conn/Socket2.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsChannelTestUtil.h"
#include "ssh/SshTransport.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/SshConnector.h"

namespace {

using zavora::RefPin;
using zavora::Socket2;
using zavora::SocketParams;
using zavora::SshTransport;
using zavora::StringBuffer;

// One authenticated SSH transport carries both connection attempts, so the second row also shows
// that a refused TLS handshake leaves the transport able to carry another connection. The nginx
// and sshd peers must be running before the transport logs in, and the test holds its own
// reference to the transport across the loop.
TEST(SshTunnelTls, HttpsWithVerificationFetchesTenMegabytes) {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
        GTEST_SKIP() << "nginx is not installed";
    }
    zvtest::ChannelPki& pki = zvtest::ChannelPki::get();
    ASSERT_TRUE(pki.ok);
    zvtest::OpenDir dir;
    const std::string d = dir.path();
    mkdir(dir.file("www").c_str(), 0755);
    mkdir(dir.file("tmp").c_str(), 0777);
    // Random content makes lost, repeated or reordered blocks show up in the final comparison. A
    // TLS record holds at most 16384 bytes of plaintext, so 10000000 bytes need at least 611
    // records.
    const zvtest::Bytes bytes = zvtest::randomBytes(10000000, 76);
    const std::string file(bytes.begin(), bytes.end());
    dir.write("www/ten.bin", file);
    chmod(dir.file("www/ten.bin").c_str(), 0644);
    zvtest::PeerProcess nginx;
    uint16_t port = 0;
    // The config is written inside the callback because the listen port is known only once
    // startDaemon passes it in.
    ASSERT_TRUE(zvtest::startDaemon(
        nginx,
        [&](uint16_t p) {
            dir.write("nginx.conf",
                      zvtest::nginxConfigHead(d) + " access_log off;\n" +
                          " types { application/octet-stream bin; }\n server {\n" +
                          "  listen 127.0.0.1:" + std::to_string(p) + " ssl;\n" +
                          "  ssl_certificate " + pki.file("server-chain.pem") + ";\n" +
                          "  ssl_certificate_key " + pki.file("server.key") + ";\n  root " + d +
                          "/www;\n }\n}\n");
            return zvtest::nginxArgv(d);
        },
        port))
        << zvtest::TempDir::read(dir.file("nginx.err"));

    zvtest::Sshd sshd;
    // The direct-tcpip channel needs TCP forwarding allowed. The 1G rekey limit is about a hundred
    // times the file size, so the transfer does not reach it.
    ASSERT_TRUE(sshd.start(zvtest::SshdConf("curve25519-sha256@libssh.org", "ed25519",
                                            "ssh-ed25519", "aes128-ctr", "hmac-sha2-256", false,
                                            "AllowTcpForwarding yes\nRekeyLimit 1G\n")));
    SshTransport* t = SshTransport::createNew();
    ASSERT_NE(t, nullptr);
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    zvtest::SshConnectOptions o;
    o.port = sshd.port();
    o.user = sshd.user;
    o.key = &sshd.key;
    // This is the test's own reference, held until the decRefCount after the loop, so the
    // transport outlives the first row's connection.
    t->incRefCount();
    ASSERT_TRUE(zvtest::sshConnectAndAuth(*t, o, sp, log)) << sshd.log();

    // With only another root trusted the handshake is refused; with the
    // test root the file arrives whole.
    struct Row {
        const char* bundle;
        bool ok;
    };
    for (const Row row : {Row{"self.pem", false}, Row{"root.pem", true}}) {
        SCOPED_TRACE(row.bundle);
        zvtest::ScopedEnv bundle("SSL_CERT_FILE", pki.file(row.bundle));
        zvtest::ScopedEnv noDir("SSL_CERT_DIR", nullptr);
        RefPin<Socket2> conn(Socket2::createNew());
        t->incRefCount();
        conn->setSshTransport(t, -1);  // the connection takes that reference
        zavora::_clsTls settings;
        // The self.pem row depends on this flag: without required verification, an untrusted chain
        // would be no reason to fail.
        settings.RequireSslCertVerify = true;
        zvtest::RecordingLog clog;
        const bool connected =
            conn->socket2Connect(StringBuffer("localhost"), port, true, settings, 10000, sp, clog);
        // The refused row must return false here, and a fatal assertion keeps httpGet from running
        // on a connection that failed unexpectedly.
        ASSERT_EQ(connected, row.ok) << clog.text();
        if (!row.ok) {
            continue;
        }
        EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTls);
        std::string body;
        zavora::LogNull quiet;
        ASSERT_TRUE(zvtest::httpGet(*conn, "localhost", "/ten.bin", body, quiet));
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 10 MB strings; only the
        // received size is reported.
        EXPECT_TRUE(body == file) << body.size();
        conn->closeConnection(true, true, 2000, quiet, nullptr, false);
    }
    t->decRefCount();
}

}  // namespace
