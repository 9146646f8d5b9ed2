// The HTTP object's requests with a body, in-memory downloads, HEAD and the
// server certificate query over HTTPS against nginx, with certificate
// verification required and a test CA trusted only through SSL_CERT_FILE:
// the good server, one whose certificate names another host and one signed
// by a root nobody trusts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/ClsByteData.h"
#include "core/base/ClsTextBuilder.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpResponse.h"
#include "http/conn/HttpConnPool.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/ClsCert.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using namespace zavora;

namespace {

struct X : XString {
    X() = default;
    explicit X(const std::string& s) { setFromUtf8(s.c_str()); }
};

class ClsHttpTls : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/sbin/nginx", X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed";
        }
        ASSERT_TRUE(run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 "
                        "-subj /CN=zv-test-ca -keyout ca.key -out ca.pem") &&
                    run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 "
                        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                        "-keyout rogue.key -out rogue.pem") &&
                    sign("good", "DNS:localhost,IP:127.0.0.1") &&
                    sign("other", "DNS:other.test") && run("chmod 644 *.key"));
        mkdir(m_dir.file("www").c_str(), 0755);
        mkdir(m_dir.file("tmp").c_str(), 0777);
        m_dir.write("www/f.txt", "0123456789");
        chmod(m_dir.file("www/f.txt").c_str(), 0644);
        ASSERT_TRUE(zvtest::startDaemon(
            m_nginx,
            [&](uint16_t port) {
                // Every try picks all its ports anew: one taken meanwhile
                // keeps nginx from starting.
                m_otherPort = zvtest::freeTcpPort();
                m_roguePort = zvtest::freeTcpPort();
                m_plainPort = zvtest::freeTcpPort();
                writeConfig(port, "20m");
                return zvtest::nginxArgv(m_dir.path());
            },
            m_port))
            << zvtest::TempDir::read(m_dir.file("nginx.err"));
        ASSERT_TRUE(zvtest::waitForTcpPort("127.0.0.1", m_roguePort, 5000));
        m_trust = std::make_unique<zvtest::ScopedEnv>("SSL_CERT_FILE", m_dir.file("ca.pem"));
        m_http = ClsHttp::createNew();
        ASSERT_NE(m_http, nullptr);
        m_http->setRequireSslCertVerify(true);
        m_http->m_httpControl.readTimeoutMs = 5000;
    }
    void TearDown() override {
        if (m_http != nullptr) {
            m_http->decRefCountChecked();
        }
    }
    // The trusted server at `port` (its /slow/ files sent at `slowRate`
    // bytes per second when not empty), the other-host, unknown-root and
    // plain servers beside it.
    void writeConfig(uint16_t port, const std::string& slowRate) {
        const std::string d = m_dir.path();
        auto server = [&](uint16_t p, const std::string& cert) {
            return " server {\n  listen 127.0.0.1:" + std::to_string(p) + " ssl;\n" +
                   "  ssl_certificate " + d + "/" + cert + ".pem;\n  ssl_certificate_key " + d +
                   "/" + cert + ".key;\n  root " + d + "/www;\n" +
                   "  location = /post { return 200 \"posted\"; }\n" +
                   "  location = /reused { return 200 \"$ssl_session_reused\"; }\n" +
                   "  location /slow/ { alias " + d + "/www/;" +
                   (slowRate.empty() ? "" : " limit_rate " + slowRate + ";") + " }\n }\n";
        };
        m_dir.write("nginx.conf",
                    zvtest::nginxConfigHead(d) + " access_log off;\n"
                        " default_type text/plain;\n"
                        " ssl_protocols TLSv1.2 TLSv1.3;\n"
                        " ssl_session_cache shared:zv:1m;\n" +
                        server(port, "good") + server(m_otherPort, "other") +
                        server(m_roguePort, "rogue") + " server { listen 127.0.0.1:" +
                        std::to_string(m_plainPort) + "; root " + d + "/www; }\n}\n");
    }
    // `mb` megabytes of AES-CTR key stream (deterministic, no repeats) as
    // www/<name>, with its SHA-256 from coreutils.
    std::string makeBigFile(const std::string& name, int mb) {
        EXPECT_TRUE(run("head -c " + std::to_string(mb) +
                        "M /dev/zero | openssl enc -aes-128-ctr -nosalt "
                        "-K 000102030405060708090a0b0c0d0e0f "
                        "-iv 00000000000000000000000000000000 > www/" +
                        name + " && chmod 644 www/" + name));
        return sha256sum(m_dir.file("www/" + name));
    }
    static std::string sha256sum(const std::string& path) {
        const std::string out = zvtest::runCommand("sha256sum '" + path + "'");
        return out.substr(0, out.find(' '));
    }
    bool run(const std::string& cmd) {
        bool ok = false;
        zvtest::runCommand("cd '" + m_dir.path() + "' && " + cmd + " 2>&1", &ok);
        return ok;
    }
    bool sign(const std::string& name, const std::string& san) {
        return run("openssl req -newkey rsa:2048 -nodes -sha256 -subj /CN=" + name + " -keyout " +
                   name + ".key -out " + name + ".csr") &&
               run("printf 'subjectAltName=" + san + "\\n' > " + name + ".cnf") &&
               run("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key "
                   "-CAcreateserial -days 2 -sha256 -extfile " + name + ".cnf -out " + name +
                   ".pem");
    }
    std::string lastError() {
        XString x;
        m_http->getErrorLogText(x);
        return x.getUtf8();
    }

    zvtest::OpenDir m_dir;
    zvtest::PeerProcess m_nginx;
    std::unique_ptr<zvtest::ScopedEnv> m_trust;
    uint16_t m_port = 0;
    uint16_t m_otherPort = 0;
    uint16_t m_roguePort = 0;
    uint16_t m_plainPort = 0;
    ClsHttp* m_http = nullptr;
};

}  // namespace

// Each method succeeds against the trusted server and fails against a
// certificate for another host and one from an unknown root.
TEST_F(ClsHttpTls, VerificationForEachMethod) {
    using Call = std::function<bool(const std::string& base)>;
    const std::vector<std::pair<const char*, Call>> methods = {
        {"PostBinary",
         [&](const std::string& base) {
             X u(base + "/post"), ct("text/plain"), out;
             DataBuffer b;
             (void)b.append("abc", 3);
             return m_http->PostBinary(u, b, ct, false, false, out, nullptr) &&
                    std::string(out.getUtf8()) == "posted";
         }},
        {"GetHead",
         [&](const std::string& base) {
             X u(base + "/f.txt");
             ClsHttpResponse* r = m_http->GetHead(u, nullptr);
             if (r == nullptr) return false;
             const bool ok = r->getHttpResult().m_responseHeader.getStatusCode() == 200;
             r->decRefCount();
             return ok;
         }},
        {"DownloadSb",
         [&](const std::string& base) {
             X u(base + "/f.txt"), cs("utf-8");
             ClsTextBuilder* sb = ClsTextBuilder::createNew();
             const bool ok = m_http->DownloadSb(u, cs, *sb, nullptr) &&
                             std::string(sb->getText().getUtf8()) == "0123456789";
             sb->decRefCount();
             return ok;
         }},
        {"ResumeDownloadBd",
         [&](const std::string& base) {
             X u(base + "/f.txt");
             ClsByteData* bd = ClsByteData::createNew();
             (void)bd->getDb().append("0123", 4);
             const bool ok = m_http->ResumeDownloadBd(u, *bd, nullptr) &&
                             bd->getDb().getSize() == 10 &&
                             m_http->lastResponse.m_responseHeader.getStatusCode() == 206;
             bd->decRefCount();
             return ok;
         }},
    };
    struct Server {
        const char* name;
        uint16_t port;
        bool ok;
    };
    const Server servers[] = {
        {"trusted", m_port, true}, {"other host", m_otherPort, false}, {"unknown root", m_roguePort, false}};
    for (const Server& s : servers) {
        for (const auto& [name, call] : methods) {
            SCOPED_TRACE(std::string(name) + " / " + s.name);
            EXPECT_EQ(call("https://127.0.0.1:" + std::to_string(s.port)), s.ok) << lastError();
        }
    }
}

// The certificate the server presents, byte for byte as openssl writes its
// DER; a port that speaks plain HTTP gives none.
TEST_F(ClsHttpTls, GetServerSslCert) {
    ASSERT_TRUE(run("openssl x509 -in good.pem -outform der -out good.der"));
    const std::string expected = zvtest::TempDir::read(m_dir.file("good.der"));
    X host("127.0.0.1");
    ClsCert* cert = m_http->GetServerSslCert(host, m_port, nullptr);
    ASSERT_NE(cert, nullptr) << lastError();
    DataBuffer der;
    ASSERT_NE(cert->getCertificate(), nullptr);
    ASSERT_TRUE(cert->getCertificate()->getDer(der));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(der.getData()), der.getSize()), expected);
    cert->decRefCount();
    EXPECT_EQ(m_http->GetServerSslCert(host, m_plainPort, nullptr), nullptr);
    EXPECT_NE(lastError().find("Failed."), std::string::npos);
}

// A large file over TLS with verification on arrives whole.
TEST_F(ClsHttpTls, LargeDownload) {
    const std::string want = makeBigFile("big.bin", 100);
    zvtest::TempDir out;
    X u("https://127.0.0.1:" + std::to_string(m_port) + "/big.bin"), p(out.file("big.bin"));
    ASSERT_TRUE(m_http->Download(u, p, nullptr)) << lastError();
    EXPECT_EQ(m_http->lastResponse.m_responseHeader.getStatusCode(), 200);
    EXPECT_EQ(sha256sum(out.file("big.bin")), want);
}

// nginx, sending slowly, is stopped part way through a download; the file
// kept is completed from a restarted nginx by ResumeDownload.
TEST_F(ClsHttpTls, ResumeDownloadAfterTheServerStopped) {
    const std::string want = makeBigFile("big.bin", 100);
    zvtest::TempDir out;
    const std::string path = out.file("big.bin");
    X u("https://127.0.0.1:" + std::to_string(m_port) + "/slow/big.bin"), p(path);
    std::atomic<bool> done{false};
    bool firstOk = true;
    std::thread t([&] {
        firstOk = m_http->Download(u, p, nullptr);
        done = true;
    });
    const int64_t cut = 30 * 1024 * 1024;
    auto fileSize = [&] {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && fileSize() < cut && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_nginx.stop();
    t.join();
    EXPECT_FALSE(firstOk);
    const int64_t partial = fileSize();
    EXPECT_GE(partial, cut);
    EXPECT_LT(partial, 100 * 1024 * 1024);

    writeConfig(m_port, "");
    ASSERT_TRUE(m_nginx.start(zvtest::nginxArgv(m_dir.path())));
    ASSERT_TRUE(zvtest::waitForTcpPort("127.0.0.1", m_port, 5000));
    ASSERT_TRUE(m_http->ResumeDownload(u, p, nullptr)) << lastError();
    EXPECT_EQ(m_http->lastResponse.m_responseHeader.getStatusCode(), 206);
    EXPECT_EQ(sha256sum(path), want);
}

// The TLS sessions of the pooled connections outlive CloseAllConnections:
// the next connection to the same server resumes its session, as nginx's
// $ssl_session_reused tells ("r"; "." after a full handshake), whether the
// connections were closed cleanly or quickly. The quiet close forgets them.
// Only TLS 1.2 sessions are remembered, which the default protocol choice is.
TEST_F(ClsHttpTls, CloseAllConnectionsKeepsTlsSessions) {
    struct Case {
        const char* name;
        const char* options;
        bool quiet;
        const char* reusedAfter;
    };
    const Case cases[] = {
        {"clean", "", false, "r"},
        {"quick", "QuickDisconnect", false, "r"},
        {"quiet close", "", true, "."},
    };
    const std::string url = "https://127.0.0.1:" + std::to_string(m_port) + "/reused";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClsHttp* http = ClsHttp::createNew();
        ASSERT_NE(http, nullptr);
        http->setRequireSslCertVerify(true);
        X options(c.options);
        http->setOptionKeywords(options);
        auto get = [&] {
            X u(url), out;
            const bool ok = http->QuickGetStr(u, out, nullptr);
            return ok ? std::string(out.getUtf8()) : std::string("failed");
        };
        EXPECT_EQ(get(), ".");
        // The kept-alive connection: no new handshake.
        EXPECT_EQ(get(), ".");
        EXPECT_EQ(http->m_connPool->getNumConnections(), 1);
        if (c.quiet) {
            http->closeAllConnectionsQuiet();
        } else {
            EXPECT_TRUE(http->CloseAllConnections(nullptr));
        }
        EXPECT_EQ(http->m_connPool->getNumConnections(), 0);
        EXPECT_EQ(get(), c.reusedAfter);
        http->decRefCountChecked();
    }
}

// A clean close sends the FIN and waits a bounded time (300 ms) for the
// peer's; "QuickDisconnect" closes at once. Against a TLS peer that never
// answers the close the two are told apart by the time CloseAllConnections
// takes.
TEST_F(ClsHttpTls, QuickDisconnectClosesWithoutWaitingForThePeer) {
    zvtest::PeerProcess peer;
    ASSERT_TRUE(peer.startListening(
        {"/usr/bin/python3", zvtest::sourceDir() + "/tests/http/tls_hold_server.py", "{port}",
         m_dir.file("good.pem"), m_dir.file("good.key"), "hold", m_dir.file("hold.log")}));
    struct Case {
        const char* options;
        int64_t minMs;
        int64_t maxMs;
    };
    const Case cases[] = {{"", 250, 2000}, {"QuickDisconnect", 0, 150}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        ClsHttp* http = ClsHttp::createNew();
        ASSERT_NE(http, nullptr);
        http->setRequireSslCertVerify(true);
        X options(c.options);
        http->setOptionKeywords(options);
        X u("https://127.0.0.1:" + std::to_string(peer.port()) + "/"), out;
        EXPECT_TRUE(http->QuickGetStr(u, out, nullptr));
        EXPECT_EQ(std::string(out.getUtf8()), "ok");
        EXPECT_EQ(http->m_connPool->getNumConnections(), 1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(http->CloseAllConnections(nullptr));
        const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        EXPECT_GE(ms, c.minMs);
        EXPECT_LE(ms, c.maxMs);
        EXPECT_EQ(http->m_connPool->getNumConnections(), 0);
        http->decRefCountChecked();
    }
}

// The clean close waits for the peer's close_notify within one deadline for
// the whole close: a peer that keeps streaming records does not hold it for
// the 10 s it streams.
TEST_F(ClsHttpTls, ACloseAgainstAStreamingPeerEndsOnTime) {
    zvtest::PeerProcess peer;
    ASSERT_TRUE(peer.startListening(
        {"/usr/bin/python3", zvtest::sourceDir() + "/tests/http/tls_hold_server.py", "{port}",
         m_dir.file("good.pem"), m_dir.file("good.key"), "stream", m_dir.file("stream.log")}));
    ClsHttp* http = ClsHttp::createNew();
    ASSERT_NE(http, nullptr);
    http->setRequireSslCertVerify(true);
    X u("https://127.0.0.1:" + std::to_string(peer.port()) + "/"), out;
    EXPECT_TRUE(http->QuickGetStr(u, out, nullptr));
    EXPECT_EQ(std::string(out.getUtf8()), "ok");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(http->CloseAllConnections(nullptr));
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    EXPECT_LE(ms, 2000);
    http->decRefCountChecked();
}

// A session made with a server whose certificate failed verification is not
// remembered: a server that would resume it (one in the middle knows its
// keys) gets a full handshake again, and the certificate check fails again
// instead of being skipped for a resumed session. Without verification the
// same server resumes the session of the first connection.
TEST_F(ClsHttpTls, ASessionThatFailedVerificationIsNotResumed) {
    struct Case {
        const char* name;
        bool verify;
        const char* handshakes;
        const char* secondBody;
    };
    const Case cases[] = {
        {"verified", true, "full\nfull\n", nullptr},
        {"not verified", false, "full\nresumed\n", "resumed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string record = m_dir.file(std::string("resume-") + (c.verify ? "1" : "0"));
        zvtest::PeerProcess peer;
        ASSERT_TRUE(peer.startListening(
            {"/usr/bin/python3", zvtest::sourceDir() + "/tests/http/tls_hold_server.py", "{port}",
             m_dir.file("other.pem"), m_dir.file("other.key"), "resume", record}));
        ClsHttp* http = ClsHttp::createNew();
        ASSERT_NE(http, nullptr);
        http->setRequireSslCertVerify(c.verify);
        const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE(attempt);
            X u(url), out;
            const bool ok = http->QuickGetStr(u, out, nullptr);
            XString err;
            http->getErrorLogText(err);
            if (c.verify) {
                EXPECT_FALSE(ok);
                EXPECT_NE(std::string(err.getUtf8()).find("Server certificate verification failed."),
                          std::string::npos);
            } else if (attempt == 1) {
                EXPECT_TRUE(ok);
                EXPECT_EQ(std::string(out.getUtf8()), c.secondBody);
            }
            EXPECT_TRUE(http->CloseAllConnections(nullptr));
        }
        http->decRefCountChecked();
        EXPECT_EQ(zvtest::TempDir::read(record), c.handshakes);
    }
}
