// Where the caller's credentials go, against scripted peers on 127.0.0.x that
// record every request (tests/http/scripted_http_server.py): over HTTPS, a
// redirect to another host (127.0.0.2) or to another port of the same host
// carries no Authorization from any of the three drivers, whether the
// credentials were set on the object or written in the URL, while the first
// request and a redirect within the origin carry Basic; a server of another
// origin that answers 401 gets no answer; user information in one URL goes
// with no later request to another origin. And the proxy's Basic line goes
// to a plain forwarding proxy alone: never to the origin of a direct
// connection (no proxy set, no_proxy past the environment's proxy, an origin
// that answers 407 itself), nor through a CONNECT tunnel, which a request
// rides as it was opened whatever proxy method the settings name later or an
// origin's 407 names (the recording proxy, tests/http/recording_proxy.py, in
// Digest, NTLM and Basic modes).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/HttpExchangeTestUtil.h"
#include "http/ScriptedHttpPeer.h"
#include "http/conn/HttpConnPool.h"
#include "http/conn/HttpConnection.h"
#include "http/conn/zvHttpRequest.h"
#include "http/object/ClsHttp.h"
#include "http/url/UrlObject.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace zavora;

namespace {

using Peer = zvtest::ScriptedHttpPeer;

std::string ok(const std::string& body) { return zvtest::okStep(body); }
std::string redirect(const std::string& location) { return zvtest::redirectStep(302, location); }

// "alice:secret" as a Basic line sends it.
const std::string kAliceBasic = "Authorization: Basic YWxpY2U6c2VjcmV0";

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

// Three HTTPS peers: A on 127.0.0.1, B on 127.0.0.2 (another host), C on
// 127.0.0.1 at another port (another origin of the same host). The
// certificate is self-signed: the library verifies none unless asked.
class CredentialOrigin : public ::testing::Test {
protected:
    void SetUp() override {
        bool made = false;
        zvtest::runCommand("cd '" + m_dir.path() +
                               "' && openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 "
                               "-subj /CN=127.0.0.1 "
                               "-addext subjectAltName=IP:127.0.0.1,IP:127.0.0.2 "
                               "-keyout key.pem -out cert.pem 2>&1",
                           &made);
        ASSERT_TRUE(made);
        for (Peer* p : {&m_a, &m_b, &m_c}) {
            p->certPem = m_dir.file("cert.pem");
            p->keyPem = m_dir.file("key.pem");
        }
        m_b.host = "127.0.0.2";
        const std::string unauthorized = zvtest::sendStep(
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"b\"\r\n"
            "Content-Length: 0\r\n\r\n");
        ASSERT_TRUE(m_b.start(
            {{"/landing", ok("b landing")}, {"/plain", ok("b plain")}, {"/ask", unauthorized}}));
        ASSERT_TRUE(m_c.start({{"/landing", ok("c landing")}}));
        ASSERT_TRUE(m_a.start({{"/to-b", redirect(m_b.url("/landing"))},
                               {"/to-c", redirect(m_c.url("/landing"))},
                               {"/same", redirect("/landing")},
                               {"/to-b-ask", redirect(m_b.url("/ask"))},
                               {"/landing", ok("a landing")}}));
    }

    // One driver run from A's path with x's settings.
    bool run(const std::string& driver, zvtest::Exchange& x, const std::string& path) {
        if (driver == "quick") {
            return m_calls.quick(x, m_a.url(path));
        }
        if (driver == "download") {
            return m_calls.download(x, m_a.url(path), m_dir.file("out.bin"));
        }
        _zvHttpRequest req;
        req.setPath(path.c_str());
        return m_calls.full(x, m_a.proc.port(), req, true);
    }

    zvtest::TempDir m_dir;
    Peer m_a;
    Peer m_b;
    Peer m_c;
    zvtest::DriverCalls m_calls;
};

TEST_F(CredentialOrigin, ARedirectCarriesTheLoginOnlyWithinItsOrigin) {
    struct Row {
        const char* path;
        Peer* target;
        int status;
    };
    const Row rows[] = {
        {"/to-b", &m_b, 200},
        {"/to-c", &m_c, 200},
        {"/same", &m_a, 200},
        // B asks for credentials: it gets none, and its 401 is the answer.
        {"/to-b-ask", &m_b, 401},
    };
    for (const char* driver : {"quick", "download", "full"}) {
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(driver) + " " + r.path);
            zvtest::Exchange x;
            x.ctrl.login.setFromUtf8("alice");
            XString pw;
            pw.setFromUtf8("secret");
            ASSERT_TRUE(x.ctrl.setPassword(pw, x.log));
            Since a(m_a);
            Since target(*r.target);
            ASSERT_TRUE(run(driver, x, r.path)) << x.log.text();
            EXPECT_EQ(x.status(), r.status);
            // Basic is sent first over TLS, to the origin it was given for,
            // and again within that origin only.
            const std::vector<std::string> atA = a.requests();
            ASSERT_FALSE(atA.empty());
            EXPECT_TRUE(has(atA[0], kAliceBasic)) << atA[0];
            const std::vector<std::string> landed = target.requests();
            ASSERT_EQ(landed.size(), r.target == &m_a ? 2u : 1u);
            if (r.target == &m_a) {
                EXPECT_TRUE(has(landed[1], kAliceBasic)) << landed[1];
            } else {
                EXPECT_FALSE(has(landed[0], "Authorization")) << landed[0];
            }
            EXPECT_FALSE(x.ctrl.withholdLogin);
            EXPECT_FALSE(x.ctrl.withholdAuthorization);
        }
    }
}

// The object's requests with user information in the URL: the URL's origin
// gets Basic, a redirect elsewhere and a later request to another origin get
// none, a later request to the same origin still has them.
TEST_F(CredentialOrigin, UserInformationServesTheOriginOfItsUrl) {
    ClsHttp* http = ClsHttp::createNew();
    ASSERT_NE(http, nullptr);
    http->m_httpControl.cacheControl.cacheFetch = false;
    http->m_httpControl.cacheControl.cacheUpdate = false;
    const std::string withInfo =
        "https://alice:secret@127.0.0.1:" + std::to_string(m_a.proc.port());
    struct Step {
        std::string url;
        // Per peer A, B, C: the requests it receives, each with (1) or
        // without (0) the Basic line.
        std::string a, b, c;
    };
    const std::vector<Step> steps = {
        {withInfo + "/to-b", "1", "0", ""}, {withInfo + "/to-c", "1", "", "0"},
        {withInfo + "/same", "11", "", ""}, {m_b.url("/plain"), "", "0", ""},
        {m_c.url("/landing"), "", "", "0"}, {m_a.url("/landing"), "1", "", ""},
    };
    for (bool download : {false, true}) {
        for (const Step& s : steps) {
            SCOPED_TRACE(s.url + (download ? " download" : " quick"));
            Since a(m_a);
            Since b(m_b);
            Since c(m_c);
            XString url;
            url.setFromUtf8(s.url.c_str());
            if (download) {
                XString path;
                path.setFromUtf8(m_dir.file("dl.bin").c_str());
                EXPECT_TRUE(http->Download(url, path, nullptr));
            } else {
                DataBuffer body;
                EXPECT_TRUE(http->QuickGet(url, body, nullptr));
            }
            for (const auto& [peer, want] :
                 {std::make_pair(&a, s.a), std::make_pair(&b, s.b), std::make_pair(&c, s.c)}) {
                std::string got;
                for (const std::string& head : peer->requests()) {
                    got += has(head, kAliceBasic) ? "1" : "0";
                }
                EXPECT_EQ(got, want) << peer->text();
            }
        }
    }
    http->decRefCountChecked();
}

// A plain HTTP peer as the origin and another as a forwarding proxy.
class ProxyCredentials : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string ask407 = zvtest::sendStep(
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"origin\"\r\nContent-Length: 0\r\n\r\n");
        const std::string askOnce = "{\"seq\": [[" + ask407 + "], [" + ok("after") + "]]}";
        std::map<std::string, std::string> cases = {{"/page", ok("page")}};
        for (int i = 0; i < 6; ++i) {
            cases["/ask407-" + std::to_string(i)] = askOnce;
        }
        ASSERT_TRUE(m_origin.start(cases));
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

// An origin reached directly that answers 407 and names a method gives its
// answer: the request is not sent again, the proxy method stays the
// caller's, and the proxy's password goes nowhere.
TEST_F(ProxyCredentials, AnOriginAnswering407GetsNoProxyPassword) {
    int i = 0;
    for (const char* driver : {"quick", "full"}) {
        for (const char* method : {"", "basic", "ntlm"}) {
            SCOPED_TRACE(std::string(driver) + " " + method);
            zvtest::Exchange x;
            proxyLogin(x, method);
            Since origin(m_origin);
            (void)run(driver, x, "/ask407-" + std::to_string(i++));
            EXPECT_EQ(x.status(), 407) << x.log.text();
            EXPECT_EQ(origin.requests().size(), 1u) << "not sent again after the 407";
            EXPECT_FALSE(has(origin.text(), "Proxy-Authorization")) << origin.text();
            EXPECT_EQ(std::string(x.settings.httpProxyAuthMethod.getUtf8()), method);
            EXPECT_TRUE(x.logged("The 407 is the origin server's answer"));
        }
    }
}

// ---------------------------------------------------------------------------
// A request rides its connection as it was opened. The recording proxy
// before a scripted origin: with the proxy method Digest or NTLM a plain-HTTP
// request goes through a CONNECT tunnel (the proxy runs the NTLM handshake,
// or, in the Digest rows, grants the tunnel to a CONNECT without
// credentials, which is what a Digest client sends); in Basic mode it
// forwards plain HTTP and asks for its credentials (the control).

class ProxyTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string ask407 = zvtest::sendStep(
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"origin\"\r\nContent-Length: 4\r\n\r\nnope");
        ASSERT_TRUE(m_origin.start({{"/page", ok("page")}, {"/ask407", ask407}}));
    }
    // The proxy asking for `auth` credentials ("digest": none).
    void startProxy(const std::string& auth) {
        m_proxy.stop();
        m_record = m_dir.file("proxy-" + auth + ".jsonl");
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         zvtest::sourceDir() + "/tests/http/recording_proxy.py",
                                         "{port}", m_record};
        if (auth != "digest") {
            argv.insert(argv.end(), {"--auth", auth});
        }
        ASSERT_TRUE(m_proxy.startListening(argv));
    }
    // What the proxy recorded since `mark` lines: tunnels and forwarded
    // requests.
    std::vector<std::string> proxied(size_t mark = 0) const {
        const std::vector<std::string> all = zvtest::splitLines(zvtest::TempDir::read(m_record));
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(mark, all.size())),
                                        all.end());
    }
    void useProxy(zvtest::Exchange& x, const char* method) const {
        x.settings.httpProxyHostname.setFromUtf8("127.0.0.1");
        x.settings.httpProxyPort = m_proxy.port();
        x.settings.httpProxyUsername.setFromUtf8("puser");
        x.settings.httpProxyPassword.setFromUtf8("ppass");
        x.settings.httpProxyAuthMethod.setFromUtf8(method);
    }
    // One driver run on `conn`, as the HTTP object hands a kept connection
    // to the drivers (the pool serves redirects only).
    bool ride(const std::string& driver, zvtest::Exchange& x, HttpConnection& conn,
              const std::string& path) {
        if (driver == "quick") {
            UrlObject u;
            return u.urlObject_loadUrl(m_origin.url(path).c_str(), x.log) &&
                   HttpConnection::a_quickReq(&conn, m_pool, u, "GET", x.ctrl, x.settings, x.body,
                                              x.result, x.sp, x.log);
        }
        _zvHttpRequest req;
        req.setPath(path.c_str());
        return HttpConnection::a_synchronousRequest(
            &conn, m_pool, x.ctrl, x.settings, StringBuffer("127.0.0.1"), m_origin.proc.port(),
            false, false, req, x.result, x.body, x.sp, x.log);
    }
    // One driver run on the connection the pool of `calls` hands out.
    bool run(zvtest::DriverCalls& calls, const std::string& driver, zvtest::Exchange& x,
             const std::string& path) {
        if (driver == "quick") {
            return calls.quick(x, m_origin.url(path));
        }
        _zvHttpRequest req;
        req.setPath(path.c_str());
        return calls.full(x, m_origin.proc.port(), req);
    }
    // Runs `body` for each proxy mode whose method tunnels plain HTTP, and
    // each driver, with an exchange of its own that uses the proxy, the
    // count of the proxy's records before it and the origin's record.
    using TunnelRow = std::function<void(const char* mode, const std::string& driver,
                                         zvtest::Exchange& x, size_t mark, const Since& origin)>;
    void forEachTunnel(const TunnelRow& body) {
        for (const char* mode : {"digest", "ntlm"}) {
            startProxy(mode);
            for (const char* driver : {"quick", "full"}) {
                SCOPED_TRACE(std::string(mode) + " / " + driver);
                const size_t mark = proxied().size();
                Since origin(m_origin);
                zvtest::Exchange x;
                useProxy(x, mode);
                body(mode, driver, x, mark, origin);
            }
        }
    }
    static std::string method(zvtest::Exchange& x) {
        return x.settings.httpProxyAuthMethod.getUtf8();
    }
    // Every request the origin received since `origin` went in origin form
    // and without the proxy's password.
    static void expectNoProxyLineAtTheOrigin(const Since& origin) {
        for (const std::string& head : origin.requests()) {
            EXPECT_TRUE(has(head, "\"head\": \"GET /")) << head;
            EXPECT_FALSE(has(head, "Proxy-Authorization")) << head;
        }
    }

    zvtest::TempDir m_dir;
    Peer m_origin;
    zvtest::PeerProcess m_proxy;
    std::string m_record;
    HttpConnPool m_pool;
};

// "puser:ppass" as the value of a Basic line.
const char kProxyBasicValue[] = "Basic cHVzZXI6cHBhc3M=";

// The tunnel kept on one connection: an origin's 407 naming Basic through it
// changes no proxy setting and is not answered; after the caller switches
// the method to Basic (and a request on another connection goes to the
// proxy, forwarded, with the proxy's credentials), the requests on the
// tunnel still go to the origin in origin form without them.
TEST_F(ProxyTunnel, AKeptTunnelCarriesNoProxyPassword) {
    forEachTunnel([&](const char* mode, const std::string& driver, zvtest::Exchange& x, size_t mark,
                      const Since& origin) {
        ASSERT_TRUE(ride(driver, x, x.conn, "/page")) << x.log.text();
        EXPECT_EQ(x.bodyText(), "page");
        (void)ride(driver, x, x.conn, "/ask407");
        EXPECT_EQ(x.status(), 407) << x.log.text();
        EXPECT_EQ(method(x), mode) << "the origin's 407 names no method for the proxy";
        ASSERT_TRUE(ride(driver, x, x.conn, "/page")) << x.log.text();

        x.settings.httpProxyAuthMethod.setFromUtf8("basic");
        HttpConnection forwarding;
        ASSERT_TRUE(ride("full", x, forwarding, "/page")) << x.log.text();
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(ride(driver, x, x.conn, "/page")) << x.log.text();
            EXPECT_EQ(x.bodyText(), "page");
        }

        const std::vector<std::string> asked = proxied(mark);
        ASSERT_EQ(asked.size(), 2u) << "one tunnel, one forwarded request";
        EXPECT_TRUE(has(asked[0], "\"ev\": \"connect\"")) << asked[0];
        EXPECT_TRUE(
            has(asked[0], std::string(mode) == "ntlm" ? "\"user\": \"puser\"" : "\"user\": \"\""))
            << asked[0];
        EXPECT_TRUE(has(asked[1], "\"ev\": \"forward\"")) << asked[1];
        EXPECT_TRUE(has(asked[1], kProxyBasicValue)) << asked[1];
        EXPECT_EQ(origin.requests().size(), 6u) << origin.text();
        expectNoProxyLineAtTheOrigin(origin);
    });
}

// As the HTTP object runs the drivers, through the pool: the origin's 407
// leaves the settings and the tunnel as they were; the method switched to
// Basic gets a forwarding connection of its own, beside the tunnel, which
// serves again once the method is the one it was opened under.
TEST_F(ProxyTunnel, ThePoolKeepsTheTunnelForTheMethodItWasOpenedUnder) {
    forEachTunnel([&](const char* mode, const std::string& driver, zvtest::Exchange& x, size_t mark,
                      const Since& origin) {
        zvtest::DriverCalls calls;
        ASSERT_TRUE(run(calls, driver, x, "/page")) << x.log.text();
        (void)run(calls, driver, x, "/ask407");
        EXPECT_EQ(x.status(), 407) << x.log.text();
        EXPECT_EQ(method(x), mode);
        ASSERT_TRUE(run(calls, driver, x, "/page")) << x.log.text();
        EXPECT_EQ(proxied(mark).size(), 1u) << "the one tunnel serves";

        x.settings.httpProxyAuthMethod.setFromUtf8("basic");
        ASSERT_TRUE(run(calls, driver, x, "/page")) << x.log.text();
        EXPECT_EQ(calls.pool.getNumConnections(), 2);
        x.settings.httpProxyAuthMethod.setFromUtf8(mode);
        ASSERT_TRUE(run(calls, driver, x, "/page")) << x.log.text();
        EXPECT_EQ(x.bodyText(), "page");

        const std::vector<std::string> asked = proxied(mark);
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_TRUE(has(asked[0], "\"ev\": \"connect\"")) << asked[0];
        EXPECT_TRUE(has(asked[1], "\"ev\": \"forward\"")) << asked[1];
        EXPECT_TRUE(has(asked[1], kProxyBasicValue)) << asked[1];
        EXPECT_EQ(origin.requests().size(), 5u) << origin.text();
        expectNoProxyLineAtTheOrigin(origin);
    });
}

// The control: a forwarding proxy whose method is Basic from the start gets
// its credentials with every request, on one kept connection, and the origin
// none of them.
TEST_F(ProxyTunnel, AForwardingProxyGetsItsCredentials) {
    startProxy("basic");
    for (const char* driver : {"quick", "full"}) {
        SCOPED_TRACE(driver);
        const size_t mark = proxied().size();
        Since origin(m_origin);
        zvtest::DriverCalls calls;
        zvtest::Exchange x;
        useProxy(x, "basic");
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(run(calls, driver, x, "/page")) << x.log.text();
            EXPECT_EQ(x.bodyText(), "page");
        }
        EXPECT_EQ(calls.pool.getNumConnections(), 1);
        const std::vector<std::string> asked = proxied(mark);
        ASSERT_EQ(asked.size(), 2u);
        for (const std::string& line : asked) {
            EXPECT_TRUE(has(line, "\"ev\": \"forward\"")) << line;
            EXPECT_TRUE(has(line, kProxyBasicValue)) << line;
        }
        EXPECT_EQ(origin.requests().size(), 2u);
        expectNoProxyLineAtTheOrigin(origin);
    }
}

}  // namespace
