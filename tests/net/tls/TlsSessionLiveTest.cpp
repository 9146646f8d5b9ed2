// A TLS session resumed or renegotiated proves what a full handshake proves.
// Live, through connection objects: openssl s_server with its session cache
// (the test PKI's leaves, a self-signed one, an ECDSA leaf whose keyUsage
// allows signatures only), directly and through a recording HTTP CONNECT /
// SOCKS5 proxy; and a scripted TLS 1.2 server (tls12_session_server.py) that
// resumes under another suite or extended_master_secret state, and that
// renegotiates with another certificate. Each refusal sits beside a control
// that completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "net/conn/ConnTestUtil.h"
#include "net/conn/FakeSshTransport.h"
#include "net/conn/Socket2.h"
#include "net/socket/clsTls.h"
#include "net/tls/SChannelZavora.h"
#include "net/tls/TlsChannelTestUtil.h"
#include "net/tls/TlsInternal.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace zavora {
namespace {

using zvtest::ChannelPki;
using zvtest::hasLine;

enum class Route { Direct, Connect, Socks5 };

// Whether a log's text holds the line.
bool logHas(const std::string& text, const std::string& line) {
    return text.find(line) != std::string::npos;
}

const char* routeName(Route r) {
    return r == Route::Direct ? "direct" : r == Route::Connect ? "CONNECT" : "SOCKS5";
}

// What one connection came to.
struct Outcome {
    bool connected = false;
    // The server resumed the offered session (the engine said so in the log).
    bool resumed = false;
    uint32_t failCode = 0;
    // What a GET of /page.txt (s_server) or the first read (scripted
    // server) returned.
    std::string data;
    std::string log;
};

// A connection object to localhost:port, by the route, offering `offer`
// when given and keeping its session in `keep` when given.
// With `get`, an HTTP/1.0 GET of /page.txt; otherwise reads until "hello"
// has come (a renegotiation may come first) or a read fails.
Outcome connectTo(uint16_t port, Route route, uint16_t proxyPort, _clsTls& settings,
                  TlsSessionInfo* offer, TlsSessionInfo* keep, bool get) {
    if (route == Route::Connect) {
        (void)settings.httpProxyHostname.setFromUtf8("127.0.0.1");
        settings.httpProxyPort = proxyPort;
    } else if (route == Route::Socks5) {
        settings.socksVersion = 5;
        (void)settings.socksHostname.setFromUtf8("127.0.0.1");
        settings.socksPort = proxyPort;
    }
    Outcome o;
    RefPin<Socket2> conn = zvtest::newSocket2();
    SocketParams sp(nullptr);
    if (offer != nullptr) {
        sp.m_resumeTlsSession = true;
        sp.m_tlsSessionInfo = offer;
    }
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    o.connected =
        conn->socket2Connect(StringBuffer("localhost"), port, true, settings, 10000, sp, log);
    o.failCode = sp.m_connectFailReason;
    o.resumed = hasLine(log, "info: Server will allow for re-using the session.");
    // Kept as the HTTP connection keeps it: right after the handshake,
    // before what the connection comes to.
    if (o.connected && keep != nullptr) {
        EXPECT_TRUE(conn->getTlsSessionInfo(*keep));
    }
    LogNull quiet;
    if (o.connected && get) {
        (void)zvtest::httpGet(*conn, "localhost", "/page.txt", o.data, quiet);
    } else if (o.connected) {
        DataBuffer got;
        for (int i = 0; i < 4 && got.getSize() < 5; ++i) {
            SocketParams rsp(nullptr);
            if (!conn->receiveOnce(got, 65536, 5000, rsp, log) || rsp.m_connectionClosed) {
                break;
            }
        }
        o.data.assign(reinterpret_cast<const char*>(got.getData()), got.getSize());
    }
    conn->closeConnection(true, true, 1000, quiet, nullptr, false);
    o.log = log.text();
    return o;
}

// ---- openssl s_server with a session cache ----

class SessionLive : public zvtest::WwwServerTest {
protected:
    SessionLive() : WwwServerTest(20000) {}

    void SetUp() override {
        WwwServerTest::SetUp();
        ASSERT_TRUE(
            m_proxy.startListening({"timeout", "90", "/usr/bin/python3",
                                    zvtest::sourceDir() + "/tests/http/recording_proxy.py",
                                    "{port}", m_dir.file("proxy.log")}));
    }

    // s_server -WWW in TLS 1.2 (its session cache on) over the leaf NAME.
    void startServer(const std::string& name) { WwwServerTest::startServer(name, {"-tls1_2"}); }

    Outcome connect(Route route, _clsTls& settings, TlsSessionInfo* offer,
                    TlsSessionInfo* keep = nullptr) {
        return connectTo(m_server.port(), route, m_proxy.port(), settings, offer, keep, true);
    }

    // A session made by a full handshake with verification off and no pin.
    void makeSession(TlsSessionInfo& session) {
        _clsTls settings;
        const Outcome o = connect(Route::Direct, settings, nullptr, &session);
        ASSERT_TRUE(o.connected) << o.log;
        ASSERT_FALSE(o.resumed);
        ASSERT_EQ(o.data, m_page);
    }

    zvtest::PeerProcess m_proxy;
};

// A session made with verification off is offered to connections that
// require it, directly and through CONNECT and SOCKS5 proxies. Its
// remembered chain is checked as a received one would be: the server
// resumes, and the self-signed chain is refused on every path (code 106,
// as a full handshake to it gets), where the proxy paths used to skip both
// checks after a resumption. The same session resumed with verification
// off, and a session of a server whose chain does validate resumed with
// verification on, go through each path (the chain verified). curl and
// s_client refuse the self-signed server too.
TEST_F(SessionLive, ASessionMadeWithoutVerificationIsCheckedOnEveryPath) {
    struct Case {
        const char* leaf;
        bool trusted;
    };
    for (const Case& c : {Case{"self", false}, Case{"server", true}}) {
        SCOPED_TRACE(c.leaf);
        m_server.stop();
        startServer(c.leaf);
        zvtest::ScopedEnv bundle("SSL_CERT_FILE", ChannelPki::get().file("root.pem"));
        for (Route route : {Route::Connect, Route::Socks5, Route::Direct}) {
            SCOPED_TRACE(routeName(route));
            TlsSessionInfo session;
            makeSession(session);
            // Control: verification off, the session resumed.
            _clsTls off;
            const Outcome control = connect(route, off, &session);
            EXPECT_TRUE(control.connected) << control.log;
            EXPECT_TRUE(control.resumed) << control.log;
            EXPECT_EQ(control.data, m_page);

            _clsTls on;
            on.RequireSslCertVerify = true;
            const Outcome checked = connect(route, on, &session);
            EXPECT_TRUE(checked.resumed) << checked.log;
            EXPECT_TRUE(logHas(checked.log, "info: Verifying server certificate..."))
                << checked.log;
            EXPECT_EQ(checked.connected, c.trusted) << checked.log;
            if (c.trusted) {
                EXPECT_TRUE(logHas(checked.log, "info: Server certificate is verified."));
                EXPECT_EQ(checked.data, m_page);
            } else {
                EXPECT_EQ(checked.failCode, 106u) << checked.log;
                EXPECT_TRUE(
                    logHas(checked.log, "error: SSL server certificate verification failed."))
                    << checked.log;
            }
        }
    }
    // Each proxied connection went through its proxy.
    const std::string proxied = zvtest::TempDir::read(m_dir.file("proxy.log"));
    // One JSON line per tunnel: {"ev": "connect" | "socks5", "user": ..., "target": ...}.
    const auto tunnels = [&](const std::string& ev) {
        const std::string key = "\"ev\": \"" + ev + "\"";
        size_t n = 0;
        for (size_t at = proxied.find(key); at != std::string::npos;
             at = proxied.find(key, at + 1)) {
            ++n;
        }
        return n;
    };
    const size_t connects = tunnels("connect");
    const size_t socks = tunnels("socks5");
    EXPECT_EQ(connects, 4u) << proxied;
    EXPECT_EQ(socks, 4u) << proxied;
}

// The SPKI pin of a leaf, as a TlsPinSet.
std::string pinSetOf(const std::string& name) {
    const std::string pin = zvtest::runCommand(
        "openssl x509 -in '" + ChannelPki::get().file(name + ".pem") +
        "' -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | "
        "base64 | tr -d '\\n'");
    return "sha256, base64, " + pin;
}

// A session made without a pin is offered to a connection whose pin set the
// server's key does not match: the remembered chain is held to the pin set
// as a received Certificate is (handshake_failure, code 126), directly and
// through a CONNECT proxy, where the resumption was used. With the server's
// own pin the session resumes and the page comes. curl refuses the
// mismatch too.
TEST_F(SessionLive, AResumedSessionPassesThePinSet) {
    startServer("server");
    for (Route route : {Route::Direct, Route::Connect}) {
        SCOPED_TRACE(routeName(route));
        TlsSessionInfo session;
        makeSession(session);
        _clsTls matching;
        (void)matching.TlsPinSet.setFromUtf8(pinSetOf("server").c_str());
        const Outcome good = connect(route, matching, &session);
        EXPECT_TRUE(good.connected) << good.log;
        EXPECT_TRUE(good.resumed) << good.log;
        EXPECT_EQ(good.data, m_page);

        _clsTls other;
        (void)other.TlsPinSet.setFromUtf8(
            "sha256, base64, AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
        const Outcome bad = connect(route, other, &session);
        EXPECT_FALSE(bad.connected);
        EXPECT_TRUE(bad.resumed) << bad.log;
        EXPECT_EQ(bad.failCode, 126u) << bad.log;
        EXPECT_TRUE(logHas(
            bad.log,
            "error: Server certificate does not match any SPKI fingerprints in the TlsPinSet"))
            << bad.log;
    }
}

// With verification on, a session with a server whose ECDSA leaf allows
// signatures only (keyUsage digitalSignature, the usual profile) is resumed:
// the key-usage rule of the resumption is that of the session's ECDHE key
// exchange, where the abbreviated handshake was taken for RSA key exchange
// ("does not allow key encipherment") and every connection after the first
// failed. curl resumes and succeeds.
TEST_F(SessionLive, AnEcdsaServersSessionResumesWithVerificationOn) {
    ASSERT_TRUE(
        ChannelPki::get().leaf("ecdsa-sign", "/CN=localhost", "DNS:localhost", "digitalSignature"));
    startServer("ecdsa-sign");
    zvtest::ScopedEnv bundle("SSL_CERT_FILE", ChannelPki::get().file("root.pem"));
    _clsTls settings;
    settings.RequireSslCertVerify = true;
    TlsSessionInfo session;
    const Outcome first = connect(Route::Direct, settings, nullptr, &session);
    ASSERT_TRUE(first.connected) << first.log;
    EXPECT_EQ(session.keyExchangeKind, 3u);
    for (int i = 0; i < 2; ++i) {
        const Outcome again = connect(Route::Direct, settings, &session);
        EXPECT_TRUE(again.connected) << again.log;
        EXPECT_TRUE(again.resumed) << again.log;
        EXPECT_TRUE(logHas(again.log, "info: Server certificate is verified.")) << again.log;
        EXPECT_EQ(again.data, m_page);
    }
}

// ---- A scripted TLS 1.2 server ----

// tls12_session_server.py in one mode; its report, one line a connection.
struct ScriptedSessionServer {
    bool start(const std::string& mode) {
        out = dir.file("report.txt");
        server.logPath = dir.file("server.log");
        return server.startListening(
            {"timeout", "60", "/usr/bin/python3",
             zvtest::sourceDir() + "/tests/net/tls/tls12_session_server.py", "{port}", mode,
             ChannelPki::get().dir.path(), out});
    }
    Outcome connect(_clsTls& settings, TlsSessionInfo* offer, TlsSessionInfo* keep) {
        return connectTo(server.port(), Route::Direct, 0, settings, offer, keep, false);
    }
    std::string report() const { return zvtest::TempDir::readOnceWritten(out); }

    zvtest::TempDir dir;
    zvtest::PeerProcess server;
    std::string out;
};

// RFC 5246 7.4.1.3: a resumed session keeps its cipher suite; RFC 7627 5.3:
// and its extended_master_secret state. A server that resumes the offered
// session under another suite, or without the extended_master_secret it was
// made with, gets illegal_parameter; one that resumes a session made without
// it with it, handshake_failure (each had the handshake complete). The
// server reads our alert. OpenSSL's s_client refuses the three as well
// (illegal_parameter for the suite, handshake_failure for either change of
// extended_master_secret). Resumed rightly, with or without the extension,
// the session is resumed and data comes.
TEST(TlsSessionScripted, AResumptionKeepsTheSessionsSuiteAndExtendedMasterSecret) {
    ASSERT_TRUE(ChannelPki::get().ok);
    struct Case {
        const char* mode;
        const char* said;
        const char* line;  // our log's error, or null for a control
    };
    const Case cases[] = {
        {"resume-good", "full\nresumed\n", nullptr},
        {"resume-good-noems", "full\nresumed\n", nullptr},
        {"resume-suite", "full\nalert 2 47\n",
         "The server resumes the session under another cipher suite."},
        {"resume-drop-ems", "full\nalert 2 47\n",
         "The server resumes a session made with extended_master_secret without it."},
        {"resume-add-ems", "full\nalert 2 40\n",
         "The server resumes a session made without extended_master_secret with it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ScriptedSessionServer run;
        ASSERT_TRUE(run.start(c.mode));
        _clsTls settings;
        TlsSessionInfo session;
        const Outcome first = run.connect(settings, nullptr, &session);
        ASSERT_TRUE(first.connected) << first.log;
        EXPECT_EQ(first.data, "hello");
        EXPECT_EQ(session.extendedMasterSecret,
                  std::string(c.mode).find("ems") == std::string::npos ||
                      std::string(c.mode) == "resume-drop-ems");
        const Outcome second = run.connect(settings, &session, nullptr);
        // A refused hello is refused as it is parsed, before the resumption
        // is taken up.
        EXPECT_EQ(second.resumed, c.line == nullptr) << second.log;
        EXPECT_EQ(second.connected, c.line == nullptr) << second.log;
        if (c.line == nullptr) {
            EXPECT_EQ(second.data, "hello");
        } else {
            EXPECT_TRUE(logHas(second.log, std::string("error: ") + c.line)) << second.log;
        }
        EXPECT_EQ(run.report(), c.said) << zvtest::TempDir::read(run.server.logPath);
    }
}

// A server that renegotiates (HelloRequest) and presents a certificate: with
// verification on, a self-signed one gets unknown_ca, an expired one
// certificate_expired, another host's bad_certificate, as the first
// handshake's would (s_client answers them with the same alerts); another
// valid certificate for the same host gets illegal_parameter (s_client
// refuses it too), with verification on or off: the
// server's identity may not change inside a connection (RFC 7627's note on
// the triple handshake). Each was taken unchecked. The same chain
// renegotiates and the data after it comes, with verification on and off.
TEST(TlsSessionScripted, ARenegotiationsCertificateIsCheckedAsTheFirstWas) {
    ASSERT_TRUE(ChannelPki::get().ok);
    struct Case {
        const char* mode;
        bool verify;
        const char* said;
        const char* line;  // our log's error, or null for a control
    };
    const char* changed =
        "The renegotiation presents another server certificate than the connection was "
        "established with.";
    const char* chain = "SSL server certificate verification failed.";
    const Case cases[] = {
        {"reneg-same", true, "renegotiated\n", nullptr},
        {"reneg-same", false, "renegotiated\n", nullptr},
        {"reneg-self", true, "alert 2 48\n", chain},
        {"reneg-expired", true, "alert 2 45\n", chain},
        {"reneg-otherhost", true, "alert 2 42\n",
         "The server certificate does not match the host name."},
        {"reneg-otherserver", true, "alert 2 47\n", changed},
        {"reneg-otherserver", false, "alert 2 47\n", changed},
    };
    zvtest::ScopedEnv bundle("SSL_CERT_FILE", ChannelPki::get().file("root.pem"));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.verify ? " verified" : " unverified"));
        ScriptedSessionServer run;
        ASSERT_TRUE(run.start(c.mode));
        _clsTls settings;
        settings.RequireSslCertVerify = c.verify;
        const Outcome o = run.connect(settings, nullptr, nullptr);
        ASSERT_TRUE(o.connected) << o.log;
        if (c.line == nullptr) {
            EXPECT_EQ(o.data, "hello") << o.log;
        } else {
            EXPECT_EQ(o.data, "") << o.log;
            EXPECT_TRUE(logHas(o.log, std::string("error: ") + c.line)) << o.log;
        }
        EXPECT_EQ(run.report(), c.said) << zvtest::TempDir::read(run.server.logPath);
    }
}

// RFC 5246 7.2.2: the session of a connection that a fatal alert ended is
// not resumed. The client keeps the session of a full handshake (as the
// HTTP connection does, right after it), then the connection ends: the
// client refuses a record whose tag does not verify (bad_record_mac) or a
// renegotiation that changes the server (illegal_parameter), or the server
// sends internal_error; the next connection offers no session id, where it
// offered the ended session's id. The same for a session ended on a
// connection that resumed it (the server's alert after the handshake, the
// client's refusal of a resumption under another suite during it, the
// server's handshake_failure answering the ClientHello that offered it):
// the third connection offers nothing. Beside each, the control: a
// connection closed by close_notify leaves its session resumable, a first
// time and after a resumption. OpenSSL drops such sessions too.
TEST(TlsSessionScripted, AFatalAlertEndsTheSessionACleanCloseKeepsIt) {
    ASSERT_TRUE(ChannelPki::get().ok);
    struct Case {
        const char* mode;
        // A fatal alert ended the session the last connection is offered.
        bool ended;
        // The server's report (see tls12_session_server.py), a line for
        // each connection.
        const char* said;
    };
    const Case cases[] = {
        {"end-close", false, "full no-id alert 1 0\nresumed id alert 1 0\n"},
        {"end-badmac", true, "full no-id alert 2 20\nfull no-id alert 1 0\n"},
        {"end-server-alert", true, "full no-id none\nfull no-id alert 1 0\n"},
        {"end-reneg-refused", true, "full no-id alert 2 47\nfull no-id alert 1 0\n"},
        {"end-resumed-close", false,
         "full no-id alert 1 0\nresumed id alert 1 0\nresumed id alert 1 0\n"},
        {"end-resumed-alert", true,
         "full no-id alert 1 0\nresumed id none\nfull no-id alert 1 0\n"},
        {"end-resume-refused", true,
         "full no-id alert 1 0\nresumed id alert 2 47\nfull no-id alert 1 0\n"},
        {"end-hello-alert", true, "full no-id alert 1 0\nrefused id none\nfull no-id alert 1 0\n"},
    };
    const std::string notOffered =
        "info: The remembered SSL/TLS session ended with a fatal alert: it is not re-used.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ScriptedSessionServer run;
        ASSERT_TRUE(run.start(c.mode));
        const std::string said = c.said;
        const auto connections = std::count(said.begin(), said.end(), '\n');
        _clsTls settings;
        // One session object, offered to each connection and refilled by
        // each one that completes, as the HTTP connection keeps it.
        TlsSessionInfo session;
        Outcome last;
        for (int i = 0; i < connections; ++i) {
            SCOPED_TRACE(i);
            if (i == connections - 1) {
                EXPECT_EQ(session.endedByFatalAlert(), c.ended);
            }
            last = run.connect(settings, i == 0 ? nullptr : &session, &session);
        }
        EXPECT_TRUE(last.connected) << last.log;
        EXPECT_EQ(last.data, "hello");
        EXPECT_EQ(logHas(last.log, notOffered), c.ended) << last.log;
        EXPECT_EQ(last.resumed, !c.ended) << last.log;
        EXPECT_FALSE(session.endedByFatalAlert()) << "a clean close keeps the last session";
        EXPECT_EQ(run.report(), c.said) << zvtest::TempDir::read(run.server.logPath);
    }
}

// A resumption skips the key exchange, where the full handshake holds the
// server's RSA key to the minimum size in force: the remembered leaf is held
// to it instead, the minimum of the connection being made rather than of
// the one that made the session. A session made under 1024 bits with a
// 2048-bit RSA leaf is refused when resumed under 4096 (internal_error,
// code 100, as the full handshake to the same server under 4096 is refused)
// and resumed under 2048.
TEST(TlsSessionScripted, AResumedSessionsRsaKeyMeetsTheMinimumInForce) {
    ASSERT_TRUE(ChannelPki::get().ok);
    struct Case {
        const char* mode;
        // The minimum of each connection.
        std::vector<int32_t> minimum;
        const char* said;
    };
    const Case cases[] = {
        {"rsa-resume", {1024, 2048}, "full no-id alert 1 0\nresumed id alert 1 0\n"},
        {"rsa-resume", {1024, 4096}, "full no-id alert 1 0\nresumed id alert 2 80\n"},
        {"rsa-full", {4096}, "full no-id alert 2 80\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.minimum.back()));
        ScriptedSessionServer run;
        ASSERT_TRUE(run.start(c.mode));
        TlsSessionInfo session;
        Outcome last;
        for (size_t i = 0; i < c.minimum.size(); ++i) {
            _clsTls settings;
            settings.minAcceptableRsaSize = c.minimum[i];
            last = run.connect(settings, i == 0 ? nullptr : &session, &session);
        }
        const bool refused = c.minimum.back() > 2048;
        EXPECT_EQ(last.resumed, c.minimum.size() > 1) << last.log;
        EXPECT_EQ(last.connected, !refused) << last.log;
        if (refused) {
            EXPECT_EQ(last.failCode, 100u) << last.log;
            EXPECT_TRUE(logHas(last.log,
                               "error: RSA key size is too small.\n"
                               "data: minAcceptableRsaSize = 4096\n"
                               "data: tooSmallKeySize = 2048\n"))
                << last.log;
        } else {
            EXPECT_EQ(last.data, "hello");
        }
        EXPECT_EQ(run.report(), c.said) << zvtest::TempDir::read(run.server.logPath);
    }
}

}  // namespace
}  // namespace zavora
