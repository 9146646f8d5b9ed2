// What one request of the HTTP object leaves behind (a kept connection, a
// remembered TLS session, an Authorization value, a connection authenticated
// by NTLM) serves a later request only when that request's settings would
// have made it the same way. One object per test, its settings changed
// between requests, each row beside a control where reuse is still right.
// The peers: nginx (HTTPS answering its connection number, the TLS version
// and server_name; plain servers echoing the Authorization they got),
// openssl s_server with its session cache (its page says "Reused" or "New"),
// socat as a second port to the same s_server, apache's mod_auth_digest, a
// recording SOCKS5 / CONNECT proxy and an NTLM server that authenticates
// connections (tests/http/*.py). All on 127.0.0.1, on ports chosen at run
// time, stopped by process id.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/text/XString.h"
#include "http/ApacheDigestPeer.h"
#include "http/client/ScriptedHttpFixture.h"
#include "http/conn/HttpConnPool.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpResponse.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"
#include "support/WaitUntil.h"

using namespace zavora;

namespace {

using zvtest::errorText;
using zvtest::TestHttp;
using zvtest::X;

// The certificates of the peers: a test CA, a server certificate it signed
// for 127.0.0.1 ("good") and a self-signed one nobody trusts ("rogue").
struct Pki {
    explicit Pki(const zvtest::OpenDir& d) : dir(d) {}
    bool make() {
        return run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 "
                   "-subj /CN=zv-reuse-ca -keyout ca.key -out ca.pem") &&
               run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj /CN=127.0.0.1 "
                   "-addext subjectAltName=IP:127.0.0.1 -keyout rogue.key -out rogue.pem") &&
               run("openssl req -newkey rsa:2048 -nodes -sha256 -subj /CN=good -keyout good.key "
                   "-out good.csr") &&
               run("printf 'subjectAltName=IP:127.0.0.1\\n' > good.cnf") &&
               run("openssl x509 -req -in good.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                   "-days 2 -sha256 -extfile good.cnf -out good.pem") &&
               run("chmod 644 *.key");
    }
    bool run(const std::string& cmd) const {
        bool ok = false;
        zvtest::runCommand("cd '" + dir.path() + "' && " + cmd + " 2>&1", &ok);
        return ok;
    }
    const zvtest::OpenDir& dir;
};

// A GET whose body comes back as text, or "failed".
std::string get(ClsHttp& http, const std::string& url) {
    X u(url), out;
    return http.QuickGetStr(u, out, nullptr) ? std::string(out.getUtf8()) : "failed";
}

// The first word of a "<connection> <protocol> <server_name>" answer.
std::string connOf(const std::string& answer) { return answer.substr(0, answer.find(' ')); }

void setLogin(ClsHttp& http, const char* login, const char* password) {
    http.m_httpControl.login.setFromUtf8(login);
    X pw(password);
    zvtest::RecordingLog quiet;
    ASSERT_TRUE(http.m_httpControl.setPassword(pw, quiet));
}

// ---------------------------------------------------------------------------
// nginx: the trusted and the untrusted HTTPS server answering /who with
// "$connection $ssl_protocol $ssl_server_name", TLS 1.0 to 1.3 allowed; two
// plain servers A and B whose /echo answers the Authorization they got and
// whose A/away redirects to B/echo.

class ReuseNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/sbin/nginx", X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed";
        }
        ASSERT_TRUE(m_pki.make());
        mkdir(m_dir.file("tmp").c_str(), 0777);
        ASSERT_TRUE(zvtest::startDaemon(
            m_nginx,
            [&](uint16_t port) {
                m_roguePort = zvtest::freeTcpPort();
                m_plainA = zvtest::freeTcpPort();
                m_plainB = zvtest::freeTcpPort();
                m_sessionPort = zvtest::freeTcpPort();
                writeConfig(port);
                return zvtest::nginxArgv(m_dir.path());
            },
            m_port))
            << zvtest::TempDir::read(m_dir.file("nginx.err"));
        ASSERT_TRUE(zvtest::waitForTcpPort("127.0.0.1", m_plainB, 5000));
        m_trust = std::make_unique<zvtest::ScopedEnv>("SSL_CERT_FILE", m_dir.file("ca.pem"));
        ASSERT_NE(m_http.get(), nullptr);
    }
    void writeConfig(uint16_t port) {
        const std::string d = m_dir.path();
        auto tls = [&](uint16_t p, const std::string& cert) {
            return " server {\n  listen 127.0.0.1:" + std::to_string(p) + " ssl;\n" +
                   "  ssl_certificate " + d + "/" + cert + ".pem;\n  ssl_certificate_key " + d +
                   "/" + cert + ".key;\n" +
                   "  location = /who { return 200 \"$connection $ssl_protocol $ssl_server_name\"; "
                   "}\n }\n";
        };
        auto plain = [&](uint16_t p, const std::string& name) {
            return " server {\n  listen 127.0.0.1:" + std::to_string(p) + ";\n" +
                   "  location = /echo { return 200 \"" + name + ":$http_authorization\"; }\n" +
                   "  location = /away { return 302 http://127.0.0.1:" + std::to_string(m_plainB) +
                   "/echo; }\n }\n";
        };
        // The trusted certificate once more, TLS 1.2 with a session cache:
        // /sess answers "$connection $ssl_session_reused" ("r" for a resumed
        // session, "." for a full handshake).
        const std::string sessions =
            " server {\n  listen 127.0.0.1:" + std::to_string(m_sessionPort) + " ssl;\n" +
            "  ssl_certificate " + d + "/good.pem;\n  ssl_certificate_key " + d + "/good.key;\n" +
            "  ssl_protocols TLSv1.2;\n  ssl_session_cache shared:zvreuse:1m;\n"
            "  ssl_session_tickets off;\n"
            "  location = /sess { return 200 \"$connection $ssl_session_reused\"; }\n }\n";
        m_dir.write("nginx.conf", zvtest::nginxConfigHead(d) +
                                      " access_log off;\n default_type text/plain;\n"
                                      " ssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;\n"
                                      " ssl_ciphers DEFAULT:@SECLEVEL=0;\n" +
                                      tls(port, "good") + tls(m_roguePort, "rogue") +
                                      plain(m_plainA, "A") + plain(m_plainB, "B") + sessions +
                                      "}\n");
    }
    std::string who(uint16_t port) {
        return get(*m_http, "https://127.0.0.1:" + std::to_string(port) + "/who");
    }

    zvtest::OpenDir m_dir;
    Pki m_pki{m_dir};
    zvtest::PeerProcess m_nginx;
    std::unique_ptr<zvtest::ScopedEnv> m_trust;
    uint16_t m_port = 0;
    uint16_t m_roguePort = 0;
    uint16_t m_plainA = 0;
    uint16_t m_plainB = 0;
    uint16_t m_sessionPort = 0;
    TestHttp m_http;
};

// The control: with its settings unchanged, the object keeps using one
// connection; from verification on to off it keeps it too.
TEST_F(ReuseNginx, UnchangedSettingsKeepOneConnection) {
    m_http->setRequireSslCertVerify(true);
    const std::string first = who(m_port);
    ASSERT_NE(first, "failed") << errorText(*m_http);
    EXPECT_EQ(who(m_port), first);
    m_http->setRequireSslCertVerify(false);
    EXPECT_EQ(who(m_port), first) << "verification on, then off: the verified connection serves";
    EXPECT_EQ(m_http->m_connPool->getNumConnections(), 1);
}

// A connection made without verification never answers a request that wants
// it: against the untrusted server the request with verification fails,
// where the kept connection returned the answer as verified.
TEST_F(ReuseNginx, VerificationOffThenOn) {
    const std::string first = who(m_roguePort);
    ASSERT_NE(first, "failed") << errorText(*m_http);
    m_http->setRequireSslCertVerify(true);
    EXPECT_EQ(who(m_roguePort), "failed");
    EXPECT_NE(errorText(*m_http).find("verification"), std::string::npos) << errorText(*m_http);
    // The trusted server is verified on a connection of its own.
    m_http->setRequireSslCertVerify(false);
    const std::string plain = who(m_port);
    m_http->setRequireSslCertVerify(true);
    const std::string verified = who(m_port);
    ASSERT_NE(verified, "failed") << errorText(*m_http);
    EXPECT_NE(connOf(verified), connOf(plain));
}

// Each row changes one TLS setting after a first request: the second request
// runs its own handshake under the new setting (a new nginx connection, and
// what nginx saw of it), or fails where the server does not meet it.
TEST_F(ReuseNginx, ChangedTlsSettingsMakeTheirOwnConnection) {
    struct Row {
        const char* name;
        std::function<void(ClsHttp&)> before;
        std::function<void(ClsHttp&)> after;
        // What the second answer shows (its protocol or server_name), or
        // "failed".
        const char* expect;
    };
    const Row rows[] = {
        {"a pin the server fails", [](ClsHttp&) {},
         [](ClsHttp& h) { h.TlsPinSet.setFromUtf8("sha256, base64, AAAA"); }, "failed"},
        {"TLS 1.0 exact, then TLS 1.2 or higher", [](ClsHttp& h) { h.allowedTlsVersions = 31; },
         [](ClsHttp& h) { h.allowedTlsVersions = 333; }, " TLSv1.2 "},
        {"server_name a.test, then b.test", [](ClsHttp& h) { h.sniHostname.setFromUtf8("a.test"); },
         [](ClsHttp& h) { h.sniHostname.setFromUtf8("b.test"); }, " b.test"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestHttp http;
        ASSERT_NE(http.get(), nullptr);
        row.before(*http);
        const std::string url = "https://127.0.0.1:" + std::to_string(m_port) + "/who";
        const std::string first = get(*http, url);
        ASSERT_NE(first, "failed") << errorText(*http);
        EXPECT_EQ(get(*http, url), first) << "unchanged: the kept connection";
        row.after(*http);
        const std::string second = get(*http, url);
        if (std::string(row.expect) == "failed") {
            EXPECT_EQ(second, "failed");
        } else {
            EXPECT_NE(connOf(second), connOf(first)) << second;
            EXPECT_NE((second + " ").find(row.expect), std::string::npos) << second;
        }
    }
}

// A cross-origin redirect keeps the caller's bearer token and default
// Authorization field from the other origin without erasing them: the next
// call to the origin that was given them still sends them. Quick requests,
// downloads and full requests alike.
TEST_F(ReuseNginx, CredentialsSurviveACrossOriginRedirect) {
    const std::string a = "http://127.0.0.1:" + std::to_string(m_plainA);
    struct Row {
        const char* name;
        std::function<void(ClsHttp&)> set;
        const char* expected;
    };
    const Row rows[] = {
        {"bearer token", [](ClsHttp& h) { h.m_httpControl.bearerToken.setFromUtf8("tok"); },
         "A:Bearer tok"},
        {"default Authorization field",
         [](ClsHttp& h) {
             X name("Authorization"), value("Basic c2VjcmV0");
             h.SetRequestHeader(name, value);
         },
         "A:Basic c2VjcmV0"},
    };
    using Call = std::function<std::string(ClsHttp&, const std::string&)>;
    const std::vector<std::pair<const char*, Call>> calls = {
        {"QuickGetStr", [](ClsHttp& h, const std::string& u) { return get(h, u); }},
        {"PostBinary",
         [](ClsHttp& h, const std::string& u) {
             X url(u), ct("text/plain"), out;
             DataBuffer body;
             (void)body.append("x", 1);
             return h.PostBinary(url, body, ct, false, false, out, nullptr)
                        ? std::string(out.getUtf8())
                        : std::string("failed");
         }},
    };
    for (const Row& row : rows) {
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(std::string(row.name) + " / " + name);
            TestHttp http;
            ASSERT_NE(http.get(), nullptr);
            http->m_httpControl.redirectVerb.setString("GET");
            row.set(*http);
            EXPECT_EQ(call(*http, a + "/away"), "B:") << "nothing goes to the other origin";
            EXPECT_EQ(get(*http, a + "/echo"), row.expected) << "the settings stay the caller's";
        }
    }
}

// The URL's password appears in no line of the error text, on success and on
// failure, with or without verbose logging, for the URL's every form.
TEST_F(ReuseNginx, NoUrlPasswordInTheErrorText) {
    const std::string closed = std::to_string(zvtest::freeTcpPort());
    const std::string a = std::to_string(m_plainA);
    const std::vector<std::string> urls = {
        "http://alice:s3cr3t@127.0.0.1:" + a + "/echo",
        "http://alice:s3cr3t@127.0.0.1:" + a + "/missing",
        "http://:s3cr3t@127.0.0.1:" + a + "/echo",
        "http://alice:s3cr3t@127.0.0.1:" + closed + "/echo",
    };
    using Call = std::function<void(ClsHttp&, const std::string&)>;
    zvtest::TempDir out;
    const std::vector<std::pair<const char*, Call>> calls = {
        {"Download",
         [&](ClsHttp& h, const std::string& u) {
             X url(u), path(out.file("f.txt"));
             (void)h.Download(url, path, nullptr);
         }},
        {"QuickGetStr", [](ClsHttp& h, const std::string& u) { (void)get(h, u); }},
        {"GetHead",
         [](ClsHttp& h, const std::string& u) {
             X url(u);
             ClsHttpResponse* r = h.GetHead(url, nullptr);
             if (r != nullptr) {
                 r->decRefCount();
             }
         }},
    };
    for (bool verbose : {false, true}) {
        for (const std::string& url : urls) {
            for (const auto& [name, call] : calls) {
                SCOPED_TRACE(std::string(name) + " " + url + (verbose ? " verbose" : ""));
                TestHttp http;
                ASSERT_NE(http.get(), nullptr);
                http->setVerboseLogging(verbose);
                call(*http, url);
                const std::string text = errorText(*http);
                EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
                EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << "the URL is still logged";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Remembered TLS sessions against openssl s_server and its session cache
// (its page names the session "New" or "Reused"); socat makes a second port
// of the same server, which would resume a session offered there.

class ReuseSessions : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/socat", X_OK) != 0) {
            GTEST_SKIP() << "socat is not installed";
        }
        ASSERT_TRUE(m_pki.make());
        m_trust = std::make_unique<zvtest::ScopedEnv>("SSL_CERT_FILE", m_dir.file("ca.pem"));
    }
    // s_server with the certificate, and socat forwarding a second port.
    void startServer(const std::string& cert) {
        ASSERT_TRUE(m_server.startListening({"openssl", "s_server", "-accept", "127.0.0.1:{port}",
                                             "-cert", m_dir.file(cert + ".pem"), "-key",
                                             m_dir.file(cert + ".key"), "-www", "-tls1_2"}));
        ASSERT_TRUE(
            m_forward.startListening({"socat", "TCP-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr",
                                      "TCP:127.0.0.1:" + std::to_string(m_server.port())}));
    }
    // "New", "Reused" or "failed" for one GET and a close of every
    // connection, so that the next GET takes the remembered session.
    std::string session(ClsHttp& http, uint16_t port) {
        const std::string page = get(http, "https://127.0.0.1:" + std::to_string(port) + "/");
        EXPECT_TRUE(http.CloseAllConnections(nullptr));
        if (page.find("Reused, TLSv1.2") != std::string::npos) {
            return "Reused";
        }
        if (page.find("New, TLSv1.2") != std::string::npos) {
            return "New";
        }
        return page == "failed" ? page : "unexpected page";
    }

    zvtest::OpenDir m_dir;
    Pki m_pki{m_dir};
    std::unique_ptr<zvtest::ScopedEnv> m_trust;
    zvtest::PeerProcess m_server;
    zvtest::PeerProcess m_forward;
};

// The control: the same settings resume the session; from verification on to
// off too. A session of one port is not offered to another port, even of the
// same server.
TEST_F(ReuseSessions, ASessionGoesToItsPortOnly) {
    startServer("good");
    TestHttp http;
    ASSERT_NE(http.get(), nullptr);
    http->setRequireSslCertVerify(true);
    EXPECT_EQ(session(*http, m_server.port()), "New") << errorText(*http);
    EXPECT_EQ(session(*http, m_server.port()), "Reused") << "unchanged settings resume";
    http->setRequireSslCertVerify(false);
    EXPECT_EQ(session(*http, m_server.port()), "Reused") << "verification on, then off";
    EXPECT_EQ(session(*http, m_forward.port()), "New") << "another port";
}

// A session made without verification is not offered to a connection with
// verification: the trusted server gets a full, verified handshake, and the
// untrusted one is refused instead of resumed, and remembered by nobody.
TEST_F(ReuseSessions, ASessionWithoutVerificationIsNotOfferedWithIt) {
    for (const char* cert : {"good", "rogue"}) {
        SCOPED_TRACE(cert);
        m_forward.stop();
        m_server.stop();
        startServer(cert);
        TestHttp http;
        ASSERT_NE(http.get(), nullptr);
        EXPECT_EQ(session(*http, m_server.port()), "New") << errorText(*http);
        EXPECT_EQ(session(*http, m_server.port()), "Reused") << "the control";
        http->setRequireSslCertVerify(true);
        const int32_t remembered = http->m_connPool->getNumTlsSessions();
        const bool good = std::string(cert) == "good";
        EXPECT_EQ(session(*http, m_server.port()), good ? "New" : "failed") << errorText(*http);
        // A refused handshake leaves no session behind to offer later.
        EXPECT_EQ(http->m_connPool->getNumTlsSessions(), remembered + (good ? 1 : 0));
    }
}

// ---------------------------------------------------------------------------
// The route: a recording SOCKS5 / CONNECT proxy before the trusted nginx.

class ReuseRoute : public ReuseNginx {
protected:
    void SetUp() override {
        ReuseNginx::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(m_proxy.startListening({"/usr/bin/python3",
                                            zvtest::sourceDir() + "/tests/http/recording_proxy.py",
                                            "{port}", m_dir.file("proxy.jsonl")}));
    }
    std::vector<std::string> asked() {
        return zvtest::splitLines(zvtest::TempDir::read(m_dir.file("proxy.jsonl")));
    }
    zvtest::PeerProcess m_proxy;
};

// A SOCKS proxy set after a request is asked (a new connection through it),
// and once removed it is not used again: the direct connection of the first
// request serves again.
TEST_F(ReuseRoute, SocksSetAndRemoved) {
    const std::string direct = who(m_port);
    ASSERT_NE(direct, "failed") << errorText(*m_http);
    EXPECT_EQ(who(m_port), direct) << "the control: one connection";
    m_http->socksVersion = 5;
    m_http->socksHostname.setFromUtf8("127.0.0.1");
    m_http->socksPort = m_proxy.port();
    const std::string viaSocks = who(m_port);
    ASSERT_NE(viaSocks, "failed") << errorText(*m_http);
    EXPECT_NE(connOf(viaSocks), connOf(direct));
    ASSERT_EQ(asked().size(), 1u);
    EXPECT_NE(asked()[0].find("\"socks5\""), std::string::npos) << asked()[0];
    m_http->socksVersion = 0;
    EXPECT_EQ(who(m_port), direct) << "SOCKS removed: the direct connection";
    EXPECT_EQ(asked().size(), 1u);
}

// A proxy login changed after a request opens a tunnel as the new login; the
// same login keeps its tunnel.
TEST_F(ReuseRoute, ProxyLoginChanged) {
    m_http->httpProxyHostname.setFromUtf8("127.0.0.1");
    m_http->httpProxyPort = m_proxy.port();
    m_http->httpProxyAuthMethod.setFromUtf8("basic");
    m_http->httpProxyUsername.setFromUtf8("u1");
    m_http->httpProxyPassword.setFromUtf8("p1");
    const std::string first = who(m_port);
    ASSERT_NE(first, "failed") << errorText(*m_http);
    EXPECT_EQ(who(m_port), first) << "the control: one tunnel";
    ASSERT_EQ(asked().size(), 1u);
    EXPECT_NE(asked()[0].find("\"user\": \"u1\""), std::string::npos) << asked()[0];
    m_http->httpProxyUsername.setFromUtf8("u2");
    m_http->httpProxyPassword.setFromUtf8("p2");
    const std::string second = who(m_port);
    EXPECT_NE(connOf(second), connOf(first));
    ASSERT_EQ(asked().size(), 2u);
    EXPECT_NE(asked()[1].find("\"user\": \"u2\""), std::string::npos) << asked()[1];
}

// Each row changes one setting that shapes a connection between two requests
// to nginx's /sess, which names the connection and whether its TLS session
// was resumed: the request after the change gets a connection of its own
// beside the kept one, and a session remembered before the change is not
// resumed (a full handshake). The control of each row, its settings
// unchanged, keeps one connection and resumes. The trust rows change only
// what the settings name (another file of the same CA, a folder beside it):
// the repository object stays the same.
TEST_F(ReuseRoute, EachSettingOfTheProfileGivesANewConnectionAndNoResumption) {
    const std::string url = "https://127.0.0.1:" + std::to_string(m_sessionPort) + "/sess";
    const std::string ca = zvtest::TempDir::read(m_dir.file("ca.pem"));
    const std::string caCopy = m_dir.write("ca-copy.pem", ca);
    ASSERT_EQ(mkdir(m_dir.file("cadir").c_str(), 0755), 0);
    (void)m_dir.write("cadir/ca.pem", ca);
    // The environment a row sets, put back after each phase.
    std::vector<std::unique_ptr<zvtest::ScopedEnv>> env;
    auto none = [](ClsHttp&) {};
    auto verify = [](ClsHttp& h) { h.setRequireSslCertVerify(true); };
    struct Row {
        const char* name;
        std::function<void(ClsHttp&)> before;
        std::function<void(ClsHttp&)> after;
    };
    const Row rows[] = {
        {"minimum RSA key size 1024, then 2048", [](ClsHttp& h) { h.minAcceptableRsaSize = 1024; },
         [](ClsHttp& h) { h.minAcceptableRsaSize = 2048; }},
        {"local address any, then 127.0.0.1", none,
         [](ClsHttp& h) { h.bindIp.setString("127.0.0.1"); }},
        {"local port any, then a chosen one", none,
         [](ClsHttp& h) { h.bindPort = zvtest::freeTcpPort(); }},
        {"SSL_CERT_FILE names another file of the same CA", verify,
         [&](ClsHttp&) {
             env.push_back(std::make_unique<zvtest::ScopedEnv>("SSL_CERT_FILE", caCopy));
         }},
        {"SSL_CERT_DIR names a folder beside it", verify,
         [&](ClsHttp&) {
             env.push_back(
                 std::make_unique<zvtest::ScopedEnv>("SSL_CERT_DIR", m_dir.file("cadir")));
         }},
        {"the proxy method Basic, then Digest",
         [this](ClsHttp& h) {
             h.httpProxyHostname.setFromUtf8("127.0.0.1");
             h.httpProxyPort = m_proxy.port();
             h.httpProxyUsername.setFromUtf8("u1");
             h.httpProxyPassword.setFromUtf8("p1");
             h.httpProxyAuthMethod.setFromUtf8("basic");
         },
         [](ClsHttp& h) { h.httpProxyAuthMethod.setFromUtf8("digest"); }},
    };
    // "r" for a resumed session, "." for a full handshake.
    auto resumed = [](const std::string& answer) { return answer.substr(answer.rfind(' ') + 1); };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            TestHttp http;
            ASSERT_NE(http.get(), nullptr);
            row.before(*http);
            const std::string first = get(*http, url);
            ASSERT_NE(first, "failed") << errorText(*http);
            EXPECT_EQ(get(*http, url), first) << "the control: one connection";
            row.after(*http);
            const std::string changed = get(*http, url);
            env.clear();
            ASSERT_NE(changed, "failed") << errorText(*http);
            EXPECT_NE(connOf(changed), connOf(first)) << changed;
            EXPECT_EQ(resumed(changed), ".") << changed;
            EXPECT_EQ(http->m_connPool->getNumConnections(), 2) << "the kept one stays";
        }
        {
            TestHttp http;
            ASSERT_NE(http.get(), nullptr);
            row.before(*http);
            ASSERT_NE(get(*http, url), "failed") << errorText(*http);
            EXPECT_TRUE(http->CloseAllConnections(nullptr));
            const std::string again = get(*http, url);
            EXPECT_EQ(resumed(again), "r") << "the control: unchanged settings resume; " << again;
            EXPECT_TRUE(http->CloseAllConnections(nullptr));
            row.after(*http);
            const std::string changed = get(*http, url);
            env.clear();
            ASSERT_NE(changed, "failed") << errorText(*http);
            EXPECT_EQ(resumed(changed), ".") << "no resumption across the change; " << changed;
        }
    }
}

// ---------------------------------------------------------------------------
// Authentication that a request leaves behind.

// A Digest value computed for alice (apache's mod_auth_digest) serves alice's
// later requests on the connection, and no one else's: bob answers his own
// challenge, a request after the login was cleared goes without, and a
// bearer token set later is sent in its place. The access log names the
// user apache took each request for, and the Authorization it got.
TEST(ReuseAuth, DigestValueBelongsToItsLogin) {
    if (!zvtest::apacheDigestAvailable()) {
        GTEST_SKIP() << "apache2 with mod_auth_digest is not installed";
    }
    zvtest::OpenDir dir;
    zvtest::PeerProcess apache;
    uint16_t port = 0;
    ASSERT_TRUE(zvtest::startApacheDigest(dir, apache, port,
                                          {{"alice", "wonder"}, {"bob", "builder"}},
                                          "digest secret\n"))
        << zvtest::TempDir::read(dir.file("error.log"));
    size_t seen = 0;
    // The access lines of one call (apache writes each after its answer).
    auto call = [&](ClsHttp& http, size_t lines) {
        X u("http://127.0.0.1:" + std::to_string(port) + "/secret.txt"), out;
        (void)http.QuickGetStr(u, out, nullptr);
        std::vector<std::string> all;
        (void)zvtest::waitUntil([&] {
            all = zvtest::splitLines(zvtest::TempDir::read(dir.file("access.log")));
            return all.size() >= seen + lines;
        });
        usleep(100000);
        all = zvtest::splitLines(zvtest::TempDir::read(dir.file("access.log")));
        std::vector<std::string> mine(all.begin() + static_cast<long>(std::min(seen, all.size())),
                                      all.end());
        seen = all.size();
        std::string joined;
        for (const std::string& l : mine) {
            joined += l.substr(0, l.find(' ', l.find(' ') + 1)) + "|";
        }
        return joined;
    };
    TestHttp http;
    ASSERT_NE(http.get(), nullptr);
    setLogin(*http, "alice", "wonder");
    EXPECT_EQ(call(*http, 2), "- 401|alice 200|");
    EXPECT_EQ(call(*http, 1), "alice 200|") << "the control: alice's value serves alice";
    setLogin(*http, "bob", "builder");
    EXPECT_EQ(call(*http, 2), "- 401|bob 200|") << "bob answers his own challenge";
    setLogin(*http, "", "");
    EXPECT_EQ(call(*http, 1), "- 401|") << "no login: no Authorization";
    setLogin(*http, "alice", "wonder");
    EXPECT_EQ(call(*http, 2), "- 401|alice 200|");
    // The bearer token set now goes out, not the Digest value computed
    // before it; apache's 401 to it is then answered for alice.
    http->m_httpControl.bearerToken.setFromUtf8("tok");
    EXPECT_EQ(call(*http, 2), "- 401|alice 200|");
    const std::vector<std::string> lines =
        zvtest::splitLines(zvtest::TempDir::read(dir.file("access.log")));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "- 401 Bearer tok");
}

// A connection that NTLM authenticated as alice serves alice alone: bob
// authenticates on a connection of his own, a request without a login or
// with a bearer token gets another connection, and alice keeps hers.
TEST(ReuseAuth, NtlmConnectionServesItsLoginOnly) {
    zvtest::TempDir dir;
    zvtest::PeerProcess server;
    ASSERT_TRUE(server.startListening({"/usr/bin/python3",
                                       zvtest::sourceDir() + "/tests/http/ntlm_bound_server.py",
                                       "{port}", dir.file("record.jsonl")}));
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
    TestHttp http;
    ASSERT_NE(http.get(), nullptr);
    setLogin(*http, "alice", "wonder");
    const std::string alice = get(*http, url);
    EXPECT_EQ(alice.substr(0, 11), "user=alice ") << errorText(*http);
    EXPECT_EQ(get(*http, url), alice) << "the control: alice's connection serves alice";
    setLogin(*http, "bob", "builder");
    const std::string bob = get(*http, url);
    EXPECT_EQ(bob.substr(0, 9), "user=bob ");
    EXPECT_NE(bob.substr(bob.find("conn=")), alice.substr(alice.find("conn=")));
    setLogin(*http, "", "");
    EXPECT_EQ(get(*http, url), "failed") << "no login: the server's 401";
    EXPECT_EQ(http->lastResponse.m_responseHeader.getStatusCode(), 401);
    http->m_httpControl.bearerToken.setFromUtf8("tok");
    const std::string bearer = get(*http, url);
    EXPECT_EQ(bearer.substr(0, 7), "bearer ");
    EXPECT_NE(bearer.substr(bearer.find("conn=")), alice.substr(alice.find("conn=")));
    EXPECT_NE(bearer.substr(bearer.find("conn=")), bob.substr(bob.find("conn=")));
    http->m_httpControl.bearerToken.clear();
    setLogin(*http, "alice", "wonder");
    EXPECT_EQ(get(*http, url), alice) << "alice's connection still serves alice";
}

}  // namespace
