// The exchanges and drivers over HTTPS against nginx (TLS 1.2 and 1.3) and
// openssl s_server, with a test CA trusted only through SSL_CERT_FILE and
// certificate verification required: socket reuse, a download whose bytes
// and percent events are checked, Basic answered once over TLS, the refusal
// to leave HTTPS on a redirect, a CONNECT tunnel through tinyproxy with
// proxy credentials only in the CONNECT, and TLS 1.2 session resumption.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/HttpExchangeTestUtil.h"
#include "http/conn/HttpConnPool.h"
#include "http/conn/HttpConnection.h"
#include "http/url/UrlObject.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace zavora;

namespace {

// Deliberately uneven against the 1 MiB blocks of the download test: 19 blocks make 19,922,944
// bytes, and the last 77,056 come from a partial one.
constexpr size_t kBig = 20u * 1000u * 1000u;

// Keeps the percent values in the order they arrive, so a test can check their number, order and
// end; abort is set to false at each event to let the transfer run on.
class Percents : public ProgressEvent {
public:
    void PercentDone(uint32_t percent, bool* abort) override {
        seen.push_back(percent);
        *abort = false;
    }
    std::vector<uint32_t> seen;
};

// Gives each test its own certificates, web root and nginx with an HTTPS and a plain HTTP
// listener. The helpers run requests through one pool per test, so connections carry over between
// the Exchanges of a test but not between tests.
class HttpExchangeTls : public ::testing::Test {
protected:
    // A skip or a failed ASSERT in here keeps the test body from running, so the tests can rely on
    // a started server and a valid m_port.
    void SetUp() override {
        if (access("/usr/sbin/nginx", X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed";
        }
        // The order matters, as the signing step reads the CA, the request and ext.cnf from the
        // steps before it, and the chain stops at the first failure. The subjectAltName has to
        // cover localhost, the host that url() puts in its addresses.
        ASSERT_TRUE(run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 "
                        "-subj /CN=zv-test-ca -keyout ca.key -out ca.pem") &&
                    run("openssl req -newkey rsa:2048 -nodes -sha256 -subj /CN=localhost "
                        "-keyout server.key -out server.csr") &&
                    run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf") &&
                    run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key "
                        "-CAcreateserial -days 2 -sha256 -extfile ext.cnf -out server.pem") &&
                    run("chmod 644 server.key"));
        // www must exist before the put calls, since put creates just the last directory level.
        mkdir(m_dir.file("www").c_str(), 0755);
        mkdir(m_dir.file("tmp").c_str(), 0777);
        put("www/hello.txt", "hello over tls\n");
        put("www/secret/s.txt", "tls secret\n");
        m_dir.write("htpasswd", "alice:{PLAIN}wonder\n");
        // nginx workers open this file when a request needs it, under another account if nginx was
        // started as root, so it must be readable for others.
        chmod(m_dir.file("htpasswd").c_str(), 0644);
        const std::string d = m_dir.path();
        // The callback writes the configuration for the port it is offered and returns the command
        // line; the port that worked ends up in m_port.
        ASSERT_TRUE(zvtest::startDaemon(
            m_nginx,
            [&](uint16_t port) {
                // Picked anew on every try: one taken meanwhile keeps nginx
                // from starting.
                m_plainPort = zvtest::freeTcpPort();
                // $connection is the serial number of the client connection, so equal first fields
                // in two log lines prove reuse. A header that was not sent is logged as "-", which
                // gives "[-]". The last brace closes the http block that nginxConfigHead leaves
                // open.
                m_dir.write("nginx.conf",
                            zvtest::nginxConfigHead(d) +
                                " log_format c '$connection $status $request_uri "
                                "[$http_proxy_authorization]';\n"
                                " access_log " +
                                d +
                                "/access.log c;\n"
                                " default_type application/octet-stream;\n"
                                " ssl_protocols TLSv1.2 TLSv1.3;\n"
                                " server {\n  listen 127.0.0.1:" +
                                std::to_string(port) +
                                " ssl;\n"
                                "  server_name localhost;\n"
                                "  ssl_certificate " +
                                d +
                                "/server.pem;\n"
                                "  ssl_certificate_key " +
                                d +
                                "/server.key;\n"
                                "  root " +
                                d +
                                "/www;\n"
                                "  location /secret/ { auth_basic \"zv\"; auth_basic_user_file " +
                                d +
                                "/htpasswd; }\n"
                                "  location = /leave { return 302 http://127.0.0.1:" +
                                std::to_string(m_plainPort) +
                                "/hello.txt; }\n }\n"
                                " server { listen 127.0.0.1:" +
                                std::to_string(m_plainPort) + "; root " + d + "/www; }\n}\n");
                return zvtest::nginxArgv(d);
            },
            m_port))
            << zvtest::TempDir::read(m_dir.file("nginx.err"));
        // Set once nginx is up and before the first exchange, because the client side in this
        // process has to find the test CA when it verifies.
        m_trust = std::make_unique<zvtest::ScopedEnv>("SSL_CERT_FILE", m_dir.file("ca.pem"));
    }

    // Commands run inside the temporary directory, which is why they use bare file names. The path
    // is put in single quotes and so must not contain one itself.
    bool run(const std::string& cmd) {
        bool ok = false;
        zvtest::runCommand("cd '" + m_dir.path() + "' && " + cmd + " 2>&1", &ok);
        return ok;
    }
    // rel needs a slash, as the part before the last one is made a directory: "www/secret/s.txt"
    // creates "www/secret". The mkdir result is ignored because the directory may already exist.
    void put(const std::string& rel, const std::string& content) {
        const size_t slash = rel.rfind('/');
        mkdir(m_dir.file(rel.substr(0, slash)).c_str(), 0755);
        m_dir.write(rel, content);
        // Sets the mode regardless of the umask, so that nginx workers under another account can
        // read the file.
        chmod(m_dir.file(rel).c_str(), 0644);
    }
    // The access-log lines once there are at least `n` (nginx writes a line
    // as the request ends, a moment after the response went out); 10 s at
    // most, for a loaded machine.
    std::vector<std::string> accessLines(size_t n) const {
        std::vector<std::string> lines;
        for (int i = 0; i < 500; ++i) {
            lines = zvtest::splitLines(zvtest::TempDir::read(m_dir.file("access.log")));
            if (lines.size() >= n) {
                break;
            }
            usleep(20000);
        }
        // After a timeout this returns the lines read last, possibly fewer than n, so callers
        // check the size before they index.
        return lines;
    }
    std::string url(const std::string& path) const {
        return "https://localhost:" + std::to_string(m_port) + path;
    }
    // Every exchange here verifies the server certificate against the test root.
    void secure(zvtest::Exchange& x) { x.settings.RequireSslCertVerify = true; }
    // Returns the connection and also fills u, which the caller passes on to the driver. The
    // settings of x go into the lookup, so secure() and similar changes come first.
    HttpConnection* connFor(zvtest::Exchange& x, UrlObject& u, const std::string& text) {
        EXPECT_TRUE(u.urlObject_loadUrl(text.c_str(), x.log));
        return m_pool.findAddHttpConn(u.m_host, u.m_port, u.m_tls, false, x.settings, x.ctrl,
                                      x.log);
    }
    // Uses the fixture's pool and not x.conn, so even a fresh Exchange can meet a connection
    // opened earlier in the test.
    bool quick(zvtest::Exchange& x, const std::string& text) {
        UrlObject u;
        HttpConnection* c = connFor(x, u, text);
        return HttpConnection::retryAfterLostConnectionDiscovered3(
            c, m_pool, u, "GET", x.ctrl, x.settings, x.body, x.result, x.sp, x.log);
    }

    // Members are destroyed in reverse order: the pool goes first, then the environment setting,
    // then the nginx process object, and the directory with the files nginx works on goes last.
    zvtest::OpenDir m_dir;
    zvtest::PeerProcess m_nginx;
    uint16_t m_port = 0;
    // The plain HTTP listener that /leave redirects to; it serves the same www directory as the
    // HTTPS one.
    uint16_t m_plainPort = 0;
    std::unique_ptr<zvtest::ScopedEnv> m_trust;
    HttpConnPool m_pool;
};

TEST_F(HttpExchangeTls, QuickGetsReuseTheSecureChannel) {
    zvtest::Exchange x;
    secure(x);
    ASSERT_TRUE(quick(x, url("/hello.txt"))) << x.log.text();
    EXPECT_EQ(x.bodyText(), "hello over tls\n");
    EXPECT_TRUE(x.logged("info: HTTPS secure channel established."));
    ASSERT_TRUE(quick(x, url("/hello.txt"))) << x.log.text();
    EXPECT_TRUE(x.logged("info: Using existing connection."));
    const auto lines = accessLines(2);
    // Exactly two, so a request that was sent again would show up as an extra line.
    ASSERT_EQ(lines.size(), 2u);
    // Compares the text before the first space, the connection number: "7 200 /hello.txt [-]"
    // gives "7".
    EXPECT_EQ(lines[0].substr(0, lines[0].find(' ')), lines[1].substr(0, lines[1].find(' ')));
}

TEST_F(HttpExchangeTls, DownloadOverTls12And13) {
    // One random block is repeated to reach the size, which is cheaper than 20 MB of random data.
    const zvtest::Bytes block = zvtest::randomBytes(1 << 20, 11);
    std::string big;
    for (uint32_t i = 0; big.size() < kBig; ++i) {
        big.append(block.begin(), block.end());
        // The first byte of block i, at offset i * 1 MiB, becomes i. Otherwise the blocks would be
        // identical, and a swapped or doubled one would leave the hash unchanged.
        big[static_cast<size_t>(i) << 20] = static_cast<char>(i);
    }
    // The loop ends after 20 blocks with 20,971,520 bytes, so the excess is cut off here.
    big.resize(kBig);
    put("www/big.bin", big);
    const std::string want = zvtest::runCommand("sha256sum '" + m_dir.file("www/big.bin") + "'");
    for (int version : {12, 13}) {
        SCOPED_TRACE(version);
        zvtest::Exchange x;
        // Without this the second pass could be given the open TLS 1.2 connection of the first and
        // would not negotiate TLS 1.3.
        m_pool.removeAllHttpConnections(true, nullptr, x.log);
        secure(x);
        // TLS 1.2 is the default; the log option switches TLS 1.3 on.
        if (version == 13) {
            x.log.m_uncommonOptions.setString("EnableTls13");
        }
        Percents ev;
        // x.sp receives a pointer obtained from pm, and pm was built on ev, so both must live
        // until the download returns.
        ProgressMonitorPtr pm(&ev, 0, 100, 0);
        x.sp.m_progressMonitor = pm.getPm();
        UrlObject u;
        HttpConnection* c = connFor(x, u, url("/big.bin"));
        uint64_t written = 0;
        const std::string out = m_dir.file("out" + std::to_string(version) + ".bin");
        ASSERT_TRUE(HttpConnection::retryAfterLostConnectionDiscovered1(
            c, m_pool, u, x.ctrl, x.settings, out.c_str(), false, false, x.result, written, x.sp,
            x.log))
            << x.log.text();
        EXPECT_EQ(written, kBig);
        const std::string got = zvtest::runCommand("sha256sum '" + out + "'");
        // sha256sum prints 64 hex digits and then the file name; the names differ, so the digits
        // alone are compared.
        EXPECT_EQ(got.substr(0, 64), want.substr(0, 64));
        // Fatal on purpose: back() below needs at least one element.
        ASSERT_FALSE(ev.seen.empty());
        // The whole percents from 0 to 100 are 101 values, so with the strict rise checked below,
        // no value may come twice.
        EXPECT_LE(ev.seen.size(), 101u);
        for (size_t i = 1; i < ev.seen.size(); ++i) {
            EXPECT_GT(ev.seen[i], ev.seen[i - 1]);
        }
        EXPECT_EQ(ev.seen.back(), 100u);
        EXPECT_TRUE(x.logged(version == 13 ? "TLS 1.3" : "TLS 1.2")) << "the version used";
    }
}

TEST_F(HttpExchangeTls, BasicIsAnsweredOnceOverTls) {
    zvtest::Exchange x;
    secure(x);
    x.ctrl.login.setFromUtf8("alice");
    XString pw;
    pw.setFromUtf8("wonder");
    ASSERT_TRUE(x.ctrl.setPassword(pw, x.log));
    ASSERT_TRUE(quick(x, url("/secret/s.txt"))) << x.log.text();
    EXPECT_EQ(x.status(), 200);
    // An exact match also shows that no text of a 401 page was left in front of the file.
    EXPECT_EQ(x.bodyText(), "tls secret\n");
}

TEST_F(HttpExchangeTls, LeavingHttpsIsRefusedWhileVerifying) {
    zvtest::Exchange x;
    secure(x);
    EXPECT_FALSE(quick(x, url("/leave")));
    EXPECT_TRUE(x.logged(
        "error: Redirect from HTTPS to HTTP refused while certificate verification is required."));
    // Tells a refused redirect from other failures, which would make the call return false as
    // well.
    EXPECT_TRUE(x.result.m_redirectFailed);

    zvtest::Exchange y;  // without verification the redirect is followed
    ASSERT_TRUE(quick(y, url("/leave"))) << y.log.text();
    // The same text arrives over plain HTTP here, since both listeners share one root; it proves
    // that the redirect was followed, not that TLS was used.
    EXPECT_EQ(y.bodyText(), "hello over tls\n");
}

TEST_F(HttpExchangeTls, ConnectTunnelThroughTinyproxy) {
    if (access("/usr/bin/tinyproxy", X_OK) != 0) {
        GTEST_SKIP() << "tinyproxy is not installed";
    }
    // Declared before the proxy process and so destroyed after it, which keeps the configuration
    // and log in place while the proxy object exists.
    zvtest::OpenDir dir;
    zvtest::PeerProcess proxy;
    uint16_t port = 0;
    ASSERT_TRUE(zvtest::startDaemon(
        proxy,
        [&](uint16_t p) {
            // ConnectPort limits CONNECT to the port of the nginx under test, and the BasicAuth
            // pair must match the proxy settings of x below. The log level is high enough to help
            // when startup fails.
            dir.write("tinyproxy.conf",
                      "User nobody\nGroup nogroup\nPort " + std::to_string(p) +
                          "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
                          "ConnectPort " +
                          std::to_string(m_port) + "\nBasicAuth zavora s3cret\nLogFile \"" +
                          dir.file("tinyproxy.log") + "\"\nLogLevel Info\n");
            // -d keeps tinyproxy in the foreground, so the process started here is the proxy
            // itself and not a parent that exits.
            return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c",
                                            dir.file("tinyproxy.conf")};
        },
        port))
        << zvtest::TempDir::read(dir.file("tinyproxy.log"));
    zvtest::Exchange x;
    secure(x);
    x.settings.httpProxyHostname.setFromUtf8("127.0.0.1");
    x.settings.httpProxyPort = port;
    x.settings.httpProxyAuthMethod.setFromUtf8("basic");
    x.settings.httpProxyUsername.setFromUtf8("zavora");
    x.settings.httpProxyPassword.setFromUtf8("s3cret");
    ASSERT_TRUE(quick(x, url("/hello.txt"))) << x.log.text();
    EXPECT_EQ(x.bodyText(), "hello over tls\n");
    // The test does not set this flag itself; it is switched on during the exchange, when an HTTPS
    // URL meets a proxy.
    EXPECT_TRUE(x.ctrl.useConnectTunnel);
    EXPECT_EQ(std::string(x.result.m_requestHeader.getString()).find("Proxy-Authorization"),
              std::string::npos);
    // rfind with position 0 is a starts-with test. The request inside the tunnel names just the
    // path, where a plain proxy request would carry the full URL.
    EXPECT_EQ(std::string(x.result.m_requestHeader.getString()).rfind("GET /hello.txt ", 0), 0u);
    const auto lines = accessLines(1);
    ASSERT_EQ(lines.size(), 1u);
    // The origin's own log confirms it from the other side: "[-]" means that nginx received no
    // Proxy-Authorization header.
    EXPECT_NE(lines[0].find("[-]"), std::string::npos) << "no proxy credentials reach the origin";
}

// Connects twice to a server that reports the kind of handshake in its page. It stands outside the
// fixture because it needs no nginx, just openssl.
TEST(HttpExchangeTlsResume, Tls12ReconnectResumesItsSession) {
    zvtest::OpenDir dir;
    bool ok = false;
    // The certificate is self-signed, so the same c.pem serves as the server's certificate and as
    // the trusted root.
    zvtest::runCommand("cd '" + dir.path() +
                           "' && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 "
                           "-subj /CN=localhost -addext subjectAltName=DNS:localhost "
                           "-keyout k.pem -out c.pem 2>&1",
                       &ok);
    ASSERT_TRUE(ok);
    zvtest::PeerProcess server;
    // {port} stands for the port that server.port() reports later. With -www, s_server answers a
    // GET with a status page that says "New" for a full handshake and "Reused" for a resumed
    // session.
    ASSERT_TRUE(
        server.startListening({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-tls1_2",
                               "-www", "-cert", dir.file("c.pem"), "-key", dir.file("k.pem")}));
    zvtest::ScopedEnv trust("SSL_CERT_FILE", dir.file("c.pem"));
    // Declared outside the loop so that it spans both rounds, while each round has its own
    // Exchange.
    HttpConnPool pool;
    const std::string text = "https://localhost:" + std::to_string(server.port()) + "/";
    std::vector<std::string> pages;
    for (int i = 0; i < 2; ++i) {
        zvtest::Exchange x;
        x.ctrl.readTimeoutMs = 3000;
        UrlObject u;
        ASSERT_TRUE(u.urlObject_loadUrl(text.c_str(), x.log));
        // The driver's return value is dropped on purpose, as the page text collected below
        // decides the test.
        HttpConnection* c =
            pool.findAddHttpConn(u.m_host, u.m_port, true, false, x.settings, x.ctrl, x.log);
        (void)HttpConnection::retryAfterLostConnectionDiscovered3(
            c, pool, u, "GET", x.ctrl, x.settings, x.body, x.result, x.sp, x.log);
        // The log is added so that a failed check prints what happened in that round.
        pages.push_back(x.bodyText() + x.log.text());
        // Closes the round's connection, so the second one has to perform a new handshake; on a
        // connection still open there would be nothing to resume.
        pool.removeAllHttpConnections(true, nullptr, x.log);
    }
    EXPECT_NE(pages[0].find("New, TLSv1.2"), std::string::npos) << pages[0];
    // Index 1 is the second round, the first that has an earlier session to resume.
    EXPECT_NE(pages[1].find("Reused, TLSv1.2"), std::string::npos) << pages[1];
}

}  // namespace
