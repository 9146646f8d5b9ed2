// The connection pool: eviction of the least recently used, the idle limit
// on the injected tick clock (its wrap, the 20 s cloud-store rule), matching
// by origin, route and the settings that shaped a connection, connections
// bound to the login NTLM authenticated, and the remembered TLS sessions
// with the port and settings they were made under.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/os/Clock.h"
#include "core/text/StringBuffer.h"
#include "http/conn/HttpConnPool.h"
#include "http/conn/HttpConnection.h"
#include "http/request/HttpControl.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsInternal.h"
#include "pki/x509/CertChainRef.h"
#include "support/CertChain.h"
#include "support/RecordingLog.h"
#include "support/TestPaths.h"

using namespace zavora;

namespace {

uint32_t g_tick = 1000;
uint32_t fakeTick() { return g_tick; }

class HttpConnPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_tick = 1000;
        os::setTickSourceForTest(fakeTick);
    }
    void TearDown() override { os::setTickSourceForTest(nullptr); }

    HttpConnection* get(const char* host, int32_t port = 80, bool tls = false,
                        bool forceNew = false) {
        return m_pool.findAddHttpConn(StringBuffer(host), port, tls, forceNew, m_settings,
                                      m_control, m_log);
    }
    // The serial number of the connection handed out: a freed connection's
    // address may come back for a new one, its serial never does.
    uint64_t id(const char* host, int32_t port = 80, bool tls = false) {
        HttpConnection* c = get(host, port, tls);
        return c != nullptr ? c->serial() : 0;
    }

    HttpConnPool m_pool;
    _clsTls m_settings;
    HttpControl m_control;
    zvtest::RecordingLog m_log;
};

// A chain of one certificate of the test data (no key: the pool only tells
// chains apart), with one reference for the caller.
CertChainRef* chainOf(const char* file) {
    zvtest::RecordingLog log;
    return zvtest::chainOfDerFiles(zvtest::testDataDir() + "/pki/certstore/" + file, "", log);
}

void setChain(_clsTls& s, const char* file) {
    CertChainRef* ref = chainOf(file);
    s.setClientCertChain(ref);
    ref->decRefCount();
}

void setLogin(HttpControl& c, const char* login, const char* password) {
    c.login.setFromUtf8(login);
    XString pw;
    pw.setFromUtf8(password);
    zvtest::RecordingLog log;
    ASSERT_TRUE(c.setPassword(pw, log));
}

using SettingsFn = std::function<void(_clsTls&, zvtest::RecordingLog&)>;

// One setting that shapes a connection: made under `before`, is the kept
// connection used for a request under `after`?
struct SettingRow {
    const char* name;
    bool tls;
    SettingsFn before;
    SettingsFn after;
    bool reused;
};

std::vector<SettingRow> settingRows() {
    auto none = [](_clsTls&, zvtest::RecordingLog&) {};
    auto proxy = [](_clsTls& s, zvtest::RecordingLog&) {
        s.httpProxyHostname.setFromUtf8("127.0.0.1");
        s.httpProxyPort = 3128;
        s.httpProxyUsername.setFromUtf8("pu");
        s.httpProxyPassword.setFromUtf8("pp");
        s.httpProxyDomain.setFromUtf8("pd");
    };
    // The proxy authentication method, and the proxy above with one.
    auto method = [](const char* name) {
        return SettingsFn(
            [name](_clsTls& s, zvtest::RecordingLog&) { s.httpProxyAuthMethod.setFromUtf8(name); });
    };
    auto proxyWith = [proxy, method](const char* name) {
        return SettingsFn([proxy, set = method(name)](_clsTls& s, zvtest::RecordingLog& l) {
            proxy(s, l);
            set(s, l);
        });
    };
    auto socks = [](_clsTls& s, zvtest::RecordingLog&) {
        s.socksVersion = 5;
        s.socksHostname.setFromUtf8("127.0.0.1");
        s.socksPort = 1080;
        s.socksUsername.setFromUtf8("su");
        s.socksPassword.setFromUtf8("sp");
    };
    return {
        {"unchanged", true, none, none, true},
        {"verification off, then on", true, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.RequireSslCertVerify = true; }, false},
        {"verification on, then off", true,
         [](_clsTls& s, zvtest::RecordingLog&) { s.RequireSslCertVerify = true; },
         [](_clsTls& s, zvtest::RecordingLog&) { s.RequireSslCertVerify = false; }, true},
        {"a pin set added", true, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.TlsPinSet.setFromUtf8("sha256, base64, AAAA"); },
         false},
        {"versions narrowed", true,
         [](_clsTls& s, zvtest::RecordingLog&) { s.allowedTlsVersions = 31; },
         [](_clsTls& s, zvtest::RecordingLog&) { s.allowedTlsVersions = 333; }, false},
        {"TLS 1.3 offered", true, none,
         [](_clsTls&, zvtest::RecordingLog& l) { l.m_uncommonOptions.setString("EnableTls13"); },
         false},
        {"suites", true, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.allowedCiphers.setFromUtf8("best-practices"); },
         false},
        {"server_name", true,
         [](_clsTls& s, zvtest::RecordingLog&) { s.sniHostname.setFromUtf8("a.test"); },
         [](_clsTls& s, zvtest::RecordingLog&) { s.sniHostname.setFromUtf8("b.test"); }, false},
        {"ALPN", true, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.alpnProtocol.setFromUtf8("http/1.1"); }, false},
        {"client certificate set", true, none,
         [](_clsTls& s, zvtest::RecordingLog&) { setChain(s, "ec.der"); }, false},
        {"client certificate replaced", true,
         [](_clsTls& s, zvtest::RecordingLog&) { setChain(s, "ec.der"); },
         [](_clsTls& s, zvtest::RecordingLog&) { setChain(s, "dsa.der"); }, false},
        {"the same client certificate again", true,
         [](_clsTls& s, zvtest::RecordingLog&) { setChain(s, "ec.der"); },
         [](_clsTls& s, zvtest::RecordingLog&) { setChain(s, "ec.der"); }, true},
        {"SOCKS set", true, none, socks, false},
        {"SOCKS removed", true, socks,
         [](_clsTls& s, zvtest::RecordingLog&) { s.socksVersion = 0; }, false},
        {"SOCKS password", true, socks,
         [](_clsTls& s, zvtest::RecordingLog&) { s.socksPassword.setFromUtf8("other"); }, false},
        {"SOCKS host without a SOCKS version", true, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.socksHostname.setFromUtf8("127.0.0.9"); }, true},
        {"HTTP proxy set", true, none, proxy, false},
        {"proxy login", true, proxy,
         [](_clsTls& s, zvtest::RecordingLog&) { s.httpProxyUsername.setFromUtf8("other"); },
         false},
        {"proxy password", true, proxy,
         [](_clsTls& s, zvtest::RecordingLog&) { s.httpProxyPassword.setFromUtf8("other"); },
         false},
        {"proxy login domain", true, proxy,
         [](_clsTls& s, zvtest::RecordingLog&) { s.httpProxyDomain.setFromUtf8("other"); }, false},
        {"proxy port", false, proxy,
         [](_clsTls& s, zvtest::RecordingLog&) { s.httpProxyPort = 3129; }, false},
        {"plain HTTP: verification on", false, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.RequireSslCertVerify = true; }, true},
        {"plain HTTP: a pin set", false, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.TlsPinSet.setFromUtf8("sha256, base64, AAAA"); },
         true},
        {"plain HTTP: SOCKS set", false, none, socks, false},
        {"minimum RSA key size", true, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.minAcceptableRsaSize = 2048; }, false},
        {"plain HTTP: minimum RSA key size", false, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.minAcceptableRsaSize = 2048; }, true},
        {"local address", true, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.bindIp.setString("127.0.0.1"); }, false},
        {"plain HTTP: local port", false, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.bindPort = 40000; }, false},
        {"proxy method", true, proxy, method("ntlm"), false},
        {"plain HTTP: proxy method none, then Basic (forwarded both)", false, proxy,
         method("Basic"), false},
        {"plain HTTP: proxy method Digest, then Basic (tunnel, then forwarded)", false,
         proxyWith("digest"), method("basic"), false},
        {"plain HTTP: proxy method in another case", false, proxyWith("basic"), method("BASIC"),
         true},
    };
}

TEST_F(HttpConnPoolTest, EleventhHostEvictsTheFirst) {
    const uint64_t first = id("h0.test");
    for (int i = 1; i < 10; ++i) {
        (void)get(("h" + std::to_string(i) + ".test").c_str());
    }
    EXPECT_EQ(id("h0.test"), first);  // reused, now the most recent
    const uint64_t h1 = id("h1.test");
    (void)get("h10.test");
    EXPECT_EQ(m_pool.getNumConnections(), 10);
    // h2 was the least recently used: gone; h0 and h1 stayed.
    EXPECT_EQ(id("h0.test"), first);
    EXPECT_EQ(id("h1.test"), h1);
    EXPECT_EQ(m_pool.getNumConnections(), 10);
    (void)get("h2.test");  // a new one again, evicting h3
    EXPECT_EQ(m_pool.getNumConnections(), 10);
}

TEST_F(HttpConnPoolTest, IdleLimitAndTheTickWrap) {
    const uint64_t c = id("a.test");
    g_tick += 90000;
    EXPECT_EQ(id("a.test"), c) << "90 s is not over the limit";
    g_tick += 90001;
    HttpConnection* fresh = get("a.test");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh->serial(), c) << "idle over 90 s: a new connection";
    EXPECT_EQ(m_pool.getNumConnections(), 1);

    // A stamp after the current tick (the counter wrapped) is reset.
    fresh->lastUsedTick = 0xFFFFFF00u;
    g_tick = 500;
    EXPECT_EQ(get("a.test")->serial(), fresh->serial());
    EXPECT_EQ(fresh->lastUsedTick, 500u);

    const uint64_t s3 = id("bucket.s3.amazonaws.com", 443, true);
    g_tick += 20001;
    EXPECT_NE(id("bucket.s3.amazonaws.com", 443, true), s3) << "20 s for the cloud store";
    EXPECT_EQ(id("a.test"), fresh->serial()) << "other hosts keep their 90 s";
}

TEST_F(HttpConnPoolTest, MatchesOriginRouteAndScheme) {
    const uint64_t a = id("Example.TEST", 8080);
    EXPECT_EQ(id("example.test", 8080), a) << "host case ignored";
    EXPECT_NE(id("example.test", 8081), a) << "another port";
    EXPECT_NE(id("example.test", 8080, true), a) << "TLS is another origin";

    // Through a proxy, two origins never share a connection (nor its tunnel).
    m_settings.httpProxyHostname.setFromUtf8("127.0.0.1");
    m_settings.httpProxyPort = 3128;
    const uint64_t viaA = id("a.test", 443, true);
    const uint64_t viaB = id("b.test", 443, true);
    EXPECT_NE(viaA, viaB);
    EXPECT_EQ(id("a.test", 443, true), viaA);
    EXPECT_NE(id("example.test", 8080), a) << "same origin, another route";

    m_pool.closeConnectionForDomain(StringBuffer("A.test"), m_settings, m_log);
    EXPECT_NE(id("a.test", 443, true), viaA);
}

TEST_F(HttpConnPoolTest, RemoveAllRemembersTlsSessions) {
    for (int i = 0; i < 17; ++i) {
        HttpConnection* c = get(("s" + std::to_string(i) + ".test").c_str(), 443, true);
        c->tlsSession = new TlsSessionInfo();
        if (i == 10) {
            m_pool.removeAllHttpConnections(true, nullptr, m_log);
        }
    }
    m_pool.removeAllHttpConnections(true, nullptr, m_log);
    EXPECT_EQ(m_pool.getNumConnections(), 0);
    EXPECT_EQ(m_pool.getNumTlsSessions(), 16) << "the 17th pushed out the oldest";
    EXPECT_EQ(get("s0.test", 443, true)->tlsSession, nullptr) << "the oldest is gone";
    EXPECT_EQ(get("s16.test", 80, false)->tlsSession, nullptr) << "plain HTTP takes none";
    HttpConnection* again = get("S16.test", 443, true);
    EXPECT_NE(again->tlsSession, nullptr);
    EXPECT_EQ(m_pool.getNumTlsSessions(), 15);
    m_pool.clearTlsSessions();
    EXPECT_EQ(m_pool.getNumTlsSessions(), 0);
}

// RFC 5246 7.2.2: a session that a fatal alert ended is dropped when its
// connection is, not kept in a slot; beside it a live session of another
// host is remembered and offered.
TEST_F(HttpConnPoolTest, ASessionEndedByAFatalAlertIsNotRemembered) {
    for (const char* host : {"ended.test", "live.test"}) {
        HttpConnection* c = get(host, 443, true);
        c->tlsSession = new TlsSessionInfo();
        c->tlsSession->mark = RefPin<TlsSessionMark>::adopt(TlsSessionMark::createNew());
        ASSERT_NE(c->tlsSession->mark.get(), nullptr);
        if (std::string(host) == "ended.test") {
            c->tlsSession->mark->markEnded();
        }
    }
    m_pool.removeAllHttpConnections(true, nullptr, m_log);
    EXPECT_EQ(m_pool.getNumTlsSessions(), 1);
    EXPECT_EQ(get("ended.test", 443, true)->tlsSession, nullptr);
    HttpConnection* live = get("live.test", 443, true);
    ASSERT_NE(live->tlsSession, nullptr);
    EXPECT_FALSE(live->tlsSession->endedByFatalAlert());
}

// A kept connection serves a later request only while every setting that
// shaped it holds: a request under another setting gets a connection of its
// own beside the kept one, which the first settings find again.
TEST_F(HttpConnPoolTest, KeptConnectionServesOnlyTheSettingsItWasMadeUnder) {
    for (const SettingRow& row : settingRows()) {
        SCOPED_TRACE(row.name);
        HttpConnPool pool;
        _clsTls s;
        HttpControl control;
        zvtest::RecordingLog log;
        const int32_t port = row.tls ? 443 : 80;
        row.before(s, log);
        HttpConnection* first =
            pool.findAddHttpConn(StringBuffer("a.test"), port, row.tls, false, s, control, log);
        ASSERT_NE(first, nullptr);
        const uint64_t kept = first->serial();
        row.after(s, log);
        HttpConnection* next =
            pool.findAddHttpConn(StringBuffer("a.test"), port, row.tls, false, s, control, log);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next->serial() == kept, row.reused);
        EXPECT_EQ(pool.getNumConnections(), row.reused ? 1 : 2);
        if (!row.reused) {
            EXPECT_EQ(
                pool.findAddHttpConn(StringBuffer("a.test"), port, row.tls, false, s, control, log)
                    ->serial(),
                next->serial())
                << "the new settings keep their own connection";
        }
    }
}

// A connection that NTLM or Negotiate authenticated serves the credentials it
// was authenticated for alone: another login, no login, or a bearer token
// get a connection of their own. Its close ends the binding.
TEST_F(HttpConnPoolTest, AnAuthenticatedConnectionServesItsLoginOnly) {
    setLogin(m_control, "alice", "wonder");
    HttpConnection* alice = get("a.test");
    ASSERT_NE(alice, nullptr);
    ASSERT_TRUE(credentialDigest(m_control, alice->boundTo, m_log));
    const uint64_t a = alice->serial();
    EXPECT_EQ(id("a.test"), a) << "the same credentials";

    setLogin(m_control, "bob", "builder");
    const uint64_t b = id("a.test");
    EXPECT_NE(b, a);
    setLogin(m_control, "", "");
    EXPECT_NE(id("a.test"), a) << "no login";
    setLogin(m_control, "alice", "other");
    EXPECT_NE(id("a.test"), a) << "another password";
    setLogin(m_control, "alice", "wonder");
    m_control.bearerToken.setFromUtf8("tok");
    EXPECT_NE(id("a.test"), a) << "a bearer token";
    m_control.bearerToken.clear();
    EXPECT_EQ(id("a.test"), a) << "alice again";

    alice->quickCloseHttpConnection(nullptr, m_log, true);
    EXPECT_FALSE(alice->boundTo.isSet());
}

// A remembered TLS session is offered only to a connection to the host and
// port it was made with, under settings it serves: not across ports, not
// from verification off to on, not under other pins, versions, server_name
// or minimum RSA key size, nor across a change of the local binding or the
// proxy method. It is offered from verification on to off and across
// another proxy host alone, which the session (the origin's) does not see.
TEST_F(HttpConnPoolTest, SessionsGoToTheirPortAndTlsSettingsOnly) {
    struct Row {
        const char* name;
        int32_t port;
        SettingsFn before;
        SettingsFn after;
        bool offered;
    };
    auto none = [](_clsTls&, zvtest::RecordingLog&) {};
    auto verify = [](_clsTls& s, zvtest::RecordingLog&) { s.RequireSslCertVerify = true; };
    const Row rows[] = {
        {"unchanged", 443, none, none, true},
        {"another port", 444, none, none, false},
        {"verification off, then on", 443, none, verify, false},
        {"verification on, then off", 443, verify,
         [](_clsTls& s, zvtest::RecordingLog&) { s.RequireSslCertVerify = false; }, true},
        {"a pin set added", 443, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.TlsPinSet.setFromUtf8("sha256, base64, AAAA"); },
         false},
        {"versions narrowed", 443, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.allowedTlsVersions = 333; }, false},
        {"server_name", 443, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.sniHostname.setFromUtf8("b.test"); }, false},
        {"client certificate", 443, none,
         [](_clsTls& s, zvtest::RecordingLog&) { setChain(s, "ec.der"); }, false},
        {"HTTP proxy set", 443, none,
         [](_clsTls& s, zvtest::RecordingLog&) {
             s.httpProxyHostname.setFromUtf8("127.0.0.1");
             s.httpProxyPort = 3128;
         },
         true},
        {"minimum RSA key size", 443, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.minAcceptableRsaSize = 2048; }, false},
        {"local address", 443, none,
         [](_clsTls& s, zvtest::RecordingLog&) { s.bindIp.setString("127.0.0.1"); }, false},
        {"local port", 443, none, [](_clsTls& s, zvtest::RecordingLog&) { s.bindPort = 40000; },
         false},
        {"proxy method", 443,
         [](_clsTls& s, zvtest::RecordingLog&) {
             s.httpProxyHostname.setFromUtf8("127.0.0.1");
             s.httpProxyPort = 3128;
             s.httpProxyAuthMethod.setFromUtf8("basic");
         },
         [](_clsTls& s, zvtest::RecordingLog&) { s.httpProxyAuthMethod.setFromUtf8("ntlm"); },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpConnPool pool;
        _clsTls s;
        HttpControl control;
        zvtest::RecordingLog log;
        row.before(s, log);
        HttpConnection* c =
            pool.findAddHttpConn(StringBuffer("s.test"), 443, true, false, s, control, log);
        ASSERT_NE(c, nullptr);
        c->tlsSession = new TlsSessionInfo();
        pool.removeAllHttpConnections(true, nullptr, log);
        ASSERT_EQ(pool.getNumTlsSessions(), 1);
        row.after(s, log);
        HttpConnection* n =
            pool.findAddHttpConn(StringBuffer("S.test"), row.port, true, false, s, control, log);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->tlsSession != nullptr, row.offered);
        EXPECT_EQ(pool.getNumTlsSessions(), row.offered ? 0 : 1);
    }
}

TEST_F(HttpConnPoolTest, ForceNewReplacesTheMatch) {
    HttpConnection* c = get("a.test");
    c->authValue.setString("Basic x");
    HttpConnection* n = get("a.test", 80, false, true);
    EXPECT_EQ(n->authValue.getSize(), 0u);
    EXPECT_EQ(m_pool.getNumConnections(), 1);
}

}  // namespace
