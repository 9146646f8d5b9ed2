// Fetches of a file served by nginx, byte-exact, over HTTP and over HTTPS
// (TLS on the connection the proxy opened, the server certificate verified
// against a test root that SSL_CERT_FILE names), through real proxies on
// 127.0.0.1: dante (SOCKS4, SOCKS5 without authentication), microsocks (SOCKS5
// with user name and password), tinyproxy (Basic after a 407) and squid with
// its fake NTLM helper. Every daemon is started by the test on a port chosen
// at run time, waited for within a bound and stopped by its process id;
// daemons that start as root drop to an unprivileged user. Through tinyproxy
// also with a misbehaving layer under the proxy step.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/RefPin.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/text/StringBuffer.h"
#include "net/conn/Socket2.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsChannelTestUtil.h"
#include "support/FaultyStream.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using zavora::DataBuffer;
using zavora::RefPin;
using zavora::Socket2;
using zavora::SocketParams;
using zavora::StringBuffer;
using zavora::_clsTls;

namespace {

constexpr uint32_t kTimeoutMs = 5000;

bool fileExists(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

class LiveProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fileExists("/usr/sbin/nginx")) {
            GTEST_SKIP() << "nginx is not installed";
        }
        m_content.resize(200000);
        const zvtest::Bytes r = zvtest::randomBytes(m_content.size(), 51);
        m_content.assign(r.begin(), r.end());
        mkdir(m_dir.file("www").c_str(), 0755);
        mkdir(m_dir.file("tmp").c_str(), 0777);
        m_dir.write("www/file.bin", m_content);
        chmod(m_dir.file("www/file.bin").c_str(), 0644);
        const std::string d = m_dir.path();
        // The TLS listener, on a port of its own, sends the test PKI's leaf
        // and intermediate; the root is trusted through SSL_CERT_FILE.
        zvtest::ChannelPki& pki = zvtest::ChannelPki::get();
        ASSERT_TRUE(pki.ok);
        m_trust = std::make_unique<zvtest::ScopedEnv>("SSL_CERT_FILE", pki.file("root.pem"));
        ASSERT_TRUE(zvtest::startDaemon(
            m_nginx,
            [&](uint16_t port) {
                // Picked anew on every try: one taken meanwhile keeps nginx
                // from starting.
                m_nginxTlsPort = zvtest::freeTcpPort();
                m_dir.write("nginx.conf",
                            zvtest::nginxConfigHead(d) + " access_log off;\n"
                            " server { listen 127.0.0.1:" + std::to_string(port) +
                                "; root " + d + "/www; }\n"
                            " server { listen 127.0.0.1:" + std::to_string(m_nginxTlsPort) +
                                " ssl; ssl_certificate " + pki.file("server-chain.pem") +
                                "; ssl_certificate_key " + pki.file("server.key") + "; root " + d +
                                "/www; }\n}\n");
                return zvtest::nginxArgv(d);
            },
            m_nginxPort))
            << zvtest::TempDir::read(m_dir.file("nginx.err"));
    }

    // Connects through the proxy the settings name (with TLS, the server
    // certificate verified), sends a GET for the file and returns the body
    // (empty on failure; the log says why).
    std::string fetch(_clsTls& settings, zvtest::RecordingLog& log, bool tls = false) {
        RefPin<Socket2> conn(Socket2::createNew());
        SocketParams sp(nullptr);
        settings.RequireSslCertVerify = tls;
        if (!conn->socket2Connect(StringBuffer("127.0.0.1"), tls ? m_nginxTlsPort : m_nginxPort,
                                  tls, settings, kTimeoutMs, sp, log)) {
            return "";
        }
        if (tls && conn->getConnectionKind() != Socket2::kKindTls) {
            ADD_FAILURE() << "not a TLS connection";
            return "";
        }
        const std::string get =
            "GET /file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        DataBuffer out;
        EXPECT_TRUE(out.append(get.data(), static_cast<uint32_t>(get.size())));
        uint32_t sent = 0;
        if (!conn->sendBytes(out, 4096, false, kTimeoutMs, sent, log, sp)) {
            return "";
        }
        DataBuffer in;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline && in.getSize() < 4 * 1048576) {
            bool end = false;
            if (!conn->receiveMore(in, 65536, 2000, end, sp, log) || end) {
                break;
            }
        }
        const std::string response(reinterpret_cast<const char*>(in.getData()), in.getSize());
        const size_t body = response.find("\r\n\r\n");
        if (response.rfind("HTTP/1.1 200", 0) != 0 || body == std::string::npos) {
            ADD_FAILURE() << response.substr(0, 200);
            return "";
        }
        return response.substr(body + 4);
    }

    zvtest::OpenDir m_dir;
    std::unique_ptr<zvtest::ScopedEnv> m_trust;
    zvtest::PeerProcess m_nginx;
    uint16_t m_nginxPort = 0;
    uint16_t m_nginxTlsPort = 0;
    std::string m_content;
};

}  // namespace

TEST_F(LiveProxyTest, DanteSocks4AndSocks5) {
    if (!fileExists("/usr/sbin/danted")) {
        GTEST_SKIP() << "dante-server is not installed";
    }
    zvtest::OpenDir dir;
    zvtest::PeerProcess dante;
    uint16_t port = 0;
    ASSERT_TRUE(zvtest::startDaemon(
        dante,
        [&](uint16_t p) {
            dir.write("danted.conf",
                      "logoutput: " + dir.file("danted.log") + "\ninternal: 127.0.0.1 port = " +
                          std::to_string(p) +
                          "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                          "user.privileged: root\nuser.unprivileged: nobody\n"
                          "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                          "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
            return std::vector<std::string>{"/usr/sbin/danted", "-f", dir.file("danted.conf"),
                                            "-p", dir.file("danted.pid"), "-N", "1"};
        },
        port))
        << zvtest::TempDir::read(dir.file("danted.log"));
    for (int version : {4, 5}) {
        SCOPED_TRACE(version);
        _clsTls settings;
        settings.socksVersion = version;
        (void)settings.socksHostname.setFromUtf8("127.0.0.1");
        settings.socksPort = port;
        zvtest::RecordingLog log;
        EXPECT_TRUE(fetch(settings, log) == m_content) << log.text();
        // HTTPS: TLS on the connection the proxy opened.
        zvtest::RecordingLog tlsLog;
        EXPECT_TRUE(fetch(settings, tlsLog, true) == m_content) << tlsLog.text();
    }
}

TEST_F(LiveProxyTest, MicrosocksUserAndPassword) {
    if (!fileExists("/usr/bin/microsocks")) {
        GTEST_SKIP() << "microsocks is not installed";
    }
    zvtest::PeerProcess socks;
    uint16_t port = 0;
    ASSERT_TRUE(zvtest::startDaemon(
        socks,
        [](uint16_t p) {
            return std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                            std::to_string(p), "-u", "zavora", "-P", "s3cret"};
        },
        port));
    for (const char* password : {"s3cret", "wrong"}) {
        SCOPED_TRACE(password);
        _clsTls settings;
        settings.socksVersion = 5;
        (void)settings.socksHostname.setFromUtf8("127.0.0.1");
        settings.socksPort = port;
        (void)settings.socksUsername.setFromUtf8("zavora");
        (void)settings.socksPassword.setFromUtf8(password);
        zvtest::RecordingLog log;
        const std::string body = fetch(settings, log);
        if (std::string(password) == "s3cret") {
            EXPECT_TRUE(body == m_content) << log.text();
            zvtest::RecordingLog tlsLog;
            EXPECT_TRUE(fetch(settings, tlsLog, true) == m_content) << tlsLog.text();
        } else {
            EXPECT_TRUE(body.empty());
            EXPECT_NE(log.text().find("error: SOCKS5 server rejected username/password"),
                      std::string::npos)
                << log.text();
        }
    }
}

TEST_F(LiveProxyTest, TinyproxyBasicAfterA407) {
    if (!fileExists("/usr/bin/tinyproxy")) {
        GTEST_SKIP() << "tinyproxy is not installed";
    }
    zvtest::OpenDir dir;
    zvtest::PeerProcess proxy;
    uint16_t port = 0;
    ASSERT_TRUE(zvtest::startTinyproxy(dir, proxy, port, "BasicAuth zavora s3cret\n"))
        << zvtest::TempDir::read(dir.file("tinyproxy.log"));
    _clsTls settings;
    (void)settings.httpProxyHostname.setFromUtf8("127.0.0.1");
    settings.httpProxyPort = port;
    settings.proxyConnectForTlsOnly = false;
    (void)settings.httpProxyUsername.setFromUtf8("zavora");
    (void)settings.httpProxyPassword.setFromUtf8("s3cret");
    zvtest::RecordingLog log;
    EXPECT_TRUE(fetch(settings, log) == m_content) << log.text();
    EXPECT_NE(log.text().find("info: Re-sending with Basic Authorization header..."),
              std::string::npos)
        << log.text();
    // HTTPS goes through CONNECT, which meets the same 407 first.
    zvtest::RecordingLog tlsLog;
    EXPECT_TRUE(fetch(settings, tlsLog, true) == m_content) << tlsLog.text();
    EXPECT_NE(tlsLog.text().find("info: Re-sending with Basic Authorization header..."),
              std::string::npos)
        << tlsLog.text();

    // The same with a misbehaving layer under the proxy step, which the plain
    // connection and TLS then run over. At most 1000 bytes per read: every
    // full TLS record arrives in pieces (the proxy's reply header is read a
    // byte at a time anyway).
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "HTTPS over the layer" : "HTTP over the layer");
        zvtest::FaultyLayer layer;
        layer.maxPerRead = 1000;
        settings.streamLayer = &layer;
        zvtest::RecordingLog layerLog;
        EXPECT_TRUE(fetch(settings, layerLog, tls) == m_content) << layerLog.text();
        settings.streamLayer = nullptr;
        // The 407 came on the first connection, the tunnel on the second,
        // each with a layer of its own, and the whole response came up
        // through the second.
        EXPECT_EQ(layer.made, 2);
        ASSERT_TRUE(layer.last);
        EXPECT_GT(layer.last->bytesRead(), m_content.size());
        EXPECT_FALSE(layer.last->wasReset());
    }
    // A factory that makes no layer leaves the connection as it is.
    struct NoLayer : zavora::StreamLayerFactory {
        zavora::ByteStream* layerOver(zavora::ByteStream*) override {
            ++asked;
            return nullptr;
        }
        int asked = 0;
    } none;
    settings.streamLayer = &none;
    zvtest::RecordingLog noneLog;
    EXPECT_TRUE(fetch(settings, noneLog, true) == m_content) << noneLog.text();
    EXPECT_EQ(none.asked, 2);
}

TEST_F(LiveProxyTest, SquidNtlm) {
    if (!fileExists("/usr/sbin/squid") || !fileExists("/usr/lib/squid/ntlm_fake_auth")) {
        GTEST_SKIP() << "squid with ntlm_fake_auth is not installed";
    }
    zvtest::OpenDir dir;
    // The helper's own challenge has a target-name offset outside the
    // message, which the decoder refuses; a relay lays the same values out
    // soundly (see the script).
    const std::string relay = dir.write(
        "ntlm_relay.py",
        zvtest::TempDir::read(zvtest::sourceDir() + "/tests/net/conn/ntlm_fake_auth_fix.py"));
    chmod(relay.c_str(), 0755);
    zvtest::PeerProcess squid;
    uint16_t port = 0;
    ASSERT_TRUE(zvtest::startSquid(dir, squid, port,
                                   "auth_param ntlm program /usr/bin/python3 " + relay + "\n"
                                   "auth_param ntlm children 2\nacl authed proxy_auth REQUIRED\n"
                                   "http_access allow authed\nhttp_access deny all\n"))
        << zvtest::TempDir::read(dir.file("cache.log"));
    _clsTls settings;
    (void)settings.httpProxyHostname.setFromUtf8("127.0.0.1");
    settings.httpProxyPort = port;
    (void)settings.httpProxyAuthMethod.setFromUtf8("NTLM");
    (void)settings.httpProxyUsername.setFromUtf8("zavora");
    (void)settings.httpProxyPassword.setFromUtf8("s3cret");
    (void)settings.httpProxyDomain.setFromUtf8("WORKGROUP");
    zvtest::RecordingLog log;
    EXPECT_TRUE(fetch(settings, log) == m_content) << log.text();
    EXPECT_NE(log.text().find("info: NTLM proxy connect success"), std::string::npos)
        << log.text();
    zvtest::RecordingLog tlsLog;
    EXPECT_TRUE(fetch(settings, tlsLog, true) == m_content) << tlsLog.text();
    EXPECT_NE(tlsLog.text().find("info: NTLM proxy connect success"), std::string::npos)
        << tlsLog.text();
}


