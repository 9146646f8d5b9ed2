// The connection pool: eviction of the least recently used, the idle limit
// on the injected tick clock (its wrap, the 20 s cloud-store rule), matching
// by origin and route, and the remembered TLS sessions.
#include <gtest/gtest.h>

#include <string>

#include "core/os/Clock.h"
#include "core/text/StringBuffer.h"
#include "http/conn/HttpConnPool.h"
#include "http/conn/HttpConnection.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsInternal.h"
#include "support/RecordingLog.h"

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
        return m_pool.findAddHttpConn(StringBuffer(host), port, tls, forceNew, m_settings, m_log);
    }
    // The serial number of the connection handed out: a freed connection's
    // address may come back for a new one, its serial never does.
    uint64_t id(const char* host, int32_t port = 80, bool tls = false) {
        HttpConnection* c = get(host, port, tls);
        return c != nullptr ? c->serial() : 0;
    }

    HttpConnPool m_pool;
    _clsTls m_settings;
    zvtest::RecordingLog m_log;
};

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

TEST_F(HttpConnPoolTest, ForceNewReplacesTheMatch) {
    HttpConnection* c = get("a.test");
    c->authValue.setString("Basic x");
    HttpConnection* n = get("a.test", 80, false, true);
    EXPECT_EQ(n->authValue.getSize(), 0u);
    EXPECT_EQ(m_pool.getNumConnections(), 1);
}

}  // namespace
