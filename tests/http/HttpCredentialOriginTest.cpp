// Where the caller's credentials go, against scripted peers on 127.0.0.1 that
// record every request (tests/http/scripted_http_server.py): the proxy's
// Basic line goes to a plain forwarding proxy alone, never to the origin of a
// direct connection (no proxy set, no_proxy past the environment's proxy, an
// origin that answers 407 itself).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/HttpExchangeTestUtil.h"
#include "http/ScriptedHttpPeer.h"
#include "http/conn/zvHttpRequest.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace zavora;

namespace {

using Peer = zvtest::ScriptedHttpPeer;

std::string ok(const std::string& body) { return zvtest::okStep(body); }

// What a peer received since a mark.
struct Since {
    explicit Since(const Peer& p) : peer(p), mark(p.record().size()) {}
    std::string text() const { return peer.record().substr(mark); }
    // The heads of the requests, in order.
    std::vector<std::string> requests() const {
        std::vector<std::string> heads;
        for (const std::string& line : zvtest::splitLines(text())) {
            if (line.find("\"ev\": \"request\"") != std::string::npos) {
                heads.push_back(line);
            }
        }
        return heads;
    }
    const Peer& peer;
    size_t mark;
};

bool has(const std::string& head, const std::string& what) {
    return head.find(what) != std::string::npos;
}

// A plain HTTP peer as the origin and another as a forwarding proxy.
class ProxyCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string ask407 = zvtest::sendStep(
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"origin\"\r\nContent-Length: 0\r\n\r\n");
        const std::string askOnce = "{\"seq\": [[" + ask407 + "], [" + ok("after") + "]]}";
        ASSERT_TRUE(m_origin.start(
            {{"/page", ok("page")}, {"/ask407-0", askOnce}, {"/ask407-1", askOnce}}));
        ASSERT_TRUE(m_proxy.start({{m_origin.url("/page"), ok("via proxy")}}));
    }

    // Proxy credentials as the caller sets them (method Basic unless given).
    static void proxyLogin(zvtest::Exchange& x, const char* method = "basic") {
        x.settings.httpProxyUsername.setFromUtf8("puser");
        x.settings.httpProxyPassword.setFromUtf8("ppass");
        x.settings.httpProxyAuthMethod.setFromUtf8(method);
    }

    bool run(const std::string& driver, zvtest::Exchange& x, const std::string& path) {
        if (driver == "quick") {
            return m_calls.quick(x, m_origin.url(path));
        }
        _zvHttpRequest req;
        req.setPath(path.c_str());
        return m_calls.full(x, m_origin.proc.port(), req);
    }

    Peer m_origin;
    Peer m_proxy;
    zvtest::DriverCalls m_calls;
    zvtest::RecordingLog m_quiet;
};

// "puser:ppass" as a Basic line sends it.
const char kProxyBasic[] = "Proxy-Authorization: Basic cHVzZXI6cHBhc3M=";

TEST_F(ProxyCredentials, TheProxyLineGoesToAForwardingProxyAlone) {
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(m_proxy.proc.port()) + "/";
    struct Row {
        const char* what;
        const char* envProxy;  // "p": the proxy peer in http_proxy
        const char* noProxy;
        bool settingsProxy;  // the proxy peer in the settings
        bool viaProxy;
    };
    const Row rows[] = {
        {"no proxy at all", nullptr, nullptr, false, false},
        {"no_proxy past the environment's proxy", "p", "127.0.0.1", false, false},
        {"the environment's proxy forwards", "p", nullptr, false, true},
        {"the settings' proxy forwards", nullptr, nullptr, true, true},
    };
    for (const char* driver : {"quick", "full"}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(driver) + ": " + r.what);
            const std::string env = r.envProxy != nullptr ? proxyUrl : std::string();
            zvtest::ScopedEnv e1("http_proxy", r.envProxy != nullptr ? env.c_str() : nullptr);
            zvtest::ScopedEnv e2("HTTP_PROXY", r.envProxy != nullptr ? env.c_str() : nullptr);
            zvtest::ScopedEnv e3("no_proxy", r.noProxy);
            zvtest::ScopedEnv e4("NO_PROXY", r.noProxy);
            m_calls.pool.removeAllHttpConnections(true, nullptr, m_quiet);
            zvtest::Exchange x;
            proxyLogin(x);
            x.settings.useSystemProxy = r.envProxy != nullptr;
            if (r.settingsProxy) {
                x.settings.httpProxyHostname.setFromUtf8("127.0.0.1");
                x.settings.httpProxyPort = m_proxy.proc.port();
            }
            Since origin(m_origin);
            Since proxy(m_proxy);
            ASSERT_TRUE(run(driver, x, "/page")) << x.log.text();
            EXPECT_EQ(x.bodyText(), r.viaProxy ? "via proxy" : "page");
            const Since& got = r.viaProxy ? proxy : origin;
            ASSERT_EQ(got.requests().size(), 1u);
            EXPECT_EQ(has(got.requests()[0], kProxyBasic), r.viaProxy) << got.text();
            EXPECT_TRUE((r.viaProxy ? origin : proxy).requests().empty());
        }
    }
}

// An origin reached directly that answers 407 names a method: the request
// is sent again (to the origin), still without the proxy's password.
TEST_F(ProxyCredentials, AnOriginAnswering407GetsNoProxyPassword) {
    int i = 0;
    for (const char* method : {"", "basic"}) {
        SCOPED_TRACE(method);
        zvtest::Exchange x;
        proxyLogin(x, method);
        Since origin(m_origin);
        ASSERT_TRUE(run("quick", x, "/ask407-" + std::to_string(i++))) << x.log.text();
        EXPECT_EQ(x.bodyText(), "after");
        EXPECT_EQ(origin.requests().size(), 2u) << "sent again after the 407";
        EXPECT_FALSE(has(origin.text(), "Proxy-Authorization")) << origin.text();
    }
}

}  // namespace
