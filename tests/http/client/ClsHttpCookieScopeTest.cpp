// Where a cookie goes, through one HTTP object and a live peer
// (tests/http/cookie_server.py) that sets the cookies a request asks for and
// answers with the Cookie header it received. The peer listens on 127.0.0.2
// and 127.1.0.2; private names reach it through the library's DNS cache, and
// addresses in other spellings (0x7f.0.0.2, 0177.0.0.2, 0x7f.1.0.2) through
// the connect's own reading. Each scenario runs with the jar in memory
// (QuickGetStr) and in a folder (Download), and through curl's cookie jar
// (curl links libpsl) as a second opinion: RFC 6265 sections 5.1.3, 5.1.4,
// 5.2 and 5.3, public suffixes from the Public Suffix List.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"
#include "http/CookieTestUtil.h"
#include "http/object/ClsHttp.h"
#include "net/socket/DnsCache.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace zavora {
namespace {

using zvtest::setCookieQuery;
using zvtest::sortedCookies;

// The names the peer answers to, and the address each stands for.
struct Name {
    const char* host;
    const char* ip;
};
constexpr Name kNames[] = {
    {"good.example", "127.0.0.2"},    {"sub.good.example", "127.0.0.2"},
    {"a.good.example", "127.0.0.2"},  {"xa.good.example", "127.0.0.2"},
    {"notgood.example", "127.0.0.2"}, {"good.example.", "127.0.0.2"},
    {"evil.example.", "127.0.0.2"},   {"a.kyoto.jp", "127.0.0.2"},
    {"b.kyoto.jp", "127.0.0.2"},      {"x.a.kyoto.jp", "127.0.0.2"},
    {"y.a.kyoto.jp", "127.0.0.2"},    {"a.github.io", "127.0.0.2"},
    {"b.github.io", "127.0.0.2"},     {"x.a.github.io", "127.0.0.2"},
    {"y.a.github.io", "127.0.0.2"},   {"a.good.com", "127.0.0.2"},
    {"b.good.com", "127.0.0.2"},
};

// A request and the Cookie value the peer must receive ("<none>": no
// Cookie line); `curl` is curl's answer where it differs on purpose (null:
// the same).
struct Check {
    const char* url;  // host and path
    const char* cookie;
    const char* curl = nullptr;
};

// One response setting cookies (the Set-Cookie values, in order), then the
// checks, on a jar of their own.
struct Scenario {
    const char* what;
    const char* setUrl;  // host and path
    std::vector<std::string> setCookies;
    std::vector<Check> checks;
};

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> list = {
        {"a cookie without Domain is host-only",
         "good.example/",
         {"sid=1; Path=/"},
         {{"good.example/", "sid=1"}, {"sub.good.example/", "<none>"}}},
        {"a host-only cookie reaches no sibling nor parent",
         "a.good.example/",
         {"sid=2; Path=/"},
         {{"a.good.example/x", "sid=2"},
          {"xa.good.example/", "<none>"},
          {"good.example/", "<none>"}}},
        {"a Domain cookie reaches the hosts below its domain, at a label boundary",
         "a.good.example/",
         {"d=1; Domain=good.example; Path=/"},
         {{"sub.good.example/", "d=1"},
          {"good.example/", "d=1"},
          {"xa.good.example/", "d=1"},
          {"notgood.example/", "<none>"}}},
        {"a public suffix as Domain is refused (ICANN section)",
         "a.kyoto.jp/",
         {"ps=1; Domain=kyoto.jp; Path=/"},
         {{"b.kyoto.jp/", "<none>"}, {"a.kyoto.jp/", "<none>"}}},
        {"a public suffix as Domain is refused (private section)",
         "a.github.io/",
         {"ps=2; Domain=github.io; Path=/"},
         {{"b.github.io/", "<none>"}, {"a.github.io/", "<none>"}}},
        {"a top-level domain as Domain is refused",
         "a.good.com/",
         {"ps=3; Domain=com; Path=/", "ps=4; Domain=.com; Path=/"},
         {{"b.good.com/", "<none>"}, {"a.good.com/", "<none>"}}},
        {"the registrable domain under a public suffix is taken",
         "x.a.kyoto.jp/",
         {"reg=1; Domain=a.kyoto.jp; Path=/"},
         {{"y.a.kyoto.jp/", "reg=1"}, {"b.kyoto.jp/", "<none>"}}},
        {"the registrable domain under a private suffix is taken",
         "x.a.github.io/",
         {"reg=2; Domain=a.github.io; Path=/"},
         {{"y.a.github.io/", "reg=2"}, {"b.github.io/", "<none>"}}},
        {"a trailing dot does not hide a public suffix",
         "good.example./",
         {"td=1; Domain=example.; Path=/"},
         {{"evil.example./", "<none>"}, {"good.example./", "<none>"}}},
        {"one trailing dot names the same host",
         "good.example./",
         {"td=2; Path=/"},
         {{"good.example./", "td=2"},
          // curl keeps "good.example." and "good.example" apart.
          {"good.example/", "td=2", "<none>"},
          {"evil.example./", "<none>"}}},
        {"an address host refuses a Domain of other addresses",
         "0x7f.0.0.2/",
         {"ip=1; Domain=0.0.2; Path=/", "ip=2; Domain=.0.2; Path=/"},
         {{"0x7f.0.0.2/", "<none>"}, {"0x7f.1.0.2/", "<none>"}}},
        {"an address host matches itself in any spelling, and nothing else",
         "0x7f.0.0.2/",
         {"ip3=1; Path=/", "ip4=1; Domain=127.0.0.2; Path=/"},
         {{"127.0.0.2/", "ip3=1; ip4=1"},
          {"0177.0.0.2/", "ip3=1; ip4=1"},
          {"0x7f.1.0.2/", "<none>"},
          {"127.1.0.2/", "<none>"}}},
        {"a cookie without Path takes the directory of the request",
         "good.example/dir/set",
         {"dp=1"},
         {{"good.example/dir", "dp=1"},
          {"good.example/dir/x", "dp=1"},
          {"good.example/dirx", "<none>"},
          {"good.example/", "<none>"},
          {"good.example/other", "<none>"}}},
        {"a Path that is no absolute path is the default path",
         "good.example/dir/set",
         {"dp=2; Path=docs"},
         // curl takes such a Path as "/".
         {{"good.example/dir/x", "dp=2"}, {"good.example/", "<none>", "dp=2"}}},
        {"the first ';' ends the value, quoted or not",
         "good.example/",
         {"q=\"x; admin=1\"; Path=/"},
         {{"good.example/", "q=\"x"}}},
        {"attributes the engine does not know are ignored",
         "good.example/",
         {"sid=3; Path=/; Partitioned", "sid2=4; Path=/; admin=1",
          "sid3=5; Path=/; HttpOnly; SameSite=Lax; Priority=High"},
         {{"good.example/", "sid=3; sid2=4; sid3=5"}}},
        {"a Secure cookie stays off plain HTTP",
         "good.example/",
         {"s=1; Path=/; Secure", "t=1; Path=/"},
         {{"good.example/", "t=1"}}},
    };
    return list;
}

class CookieScope : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_peer = new zvtest::PeerProcess();
        if (!s_peer->startListening({"/usr/bin/python3",
                                     zvtest::sourceDir() + "/tests/http/cookie_server.py",
                                     "{port}", "127.0.0.2", "127.1.0.2"})) {
            delete s_peer;
            s_peer = nullptr;
            return;
        }
        // The peer binds both addresses before listening on either; a
        // connect on each shows that both listen.
        for (const char* ip : {"127.0.0.2", "127.1.0.2"}) {
            (void)zvtest::waitForTcpPort(ip, s_peer->port(), 5000);
        }
    }
    static void TearDownTestSuite() {
        delete s_peer;
        s_peer = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(s_peer, nullptr) << "the cookie peer did not start";
        dnsCacheSetEnabledForTest(true, 0);
        for (const Name& n : kNames) {
            dnsCacheAdd(n.host, n.ip);
        }
    }
    void TearDown() override { dnsCacheSetEnabledForTest(false, 0); }

    static std::string url(const std::string& hostPath, const std::string& query = "") {
        const size_t slash = hostPath.find('/');
        return "http://" + hostPath.substr(0, slash) + ":" + std::to_string(s_peer->port()) +
               hostPath.substr(slash) + query;
    }
    // A client of the peer whose requests may wait 5 s.
    struct Client : zvtest::CookieClient {
        Client(bool inFolder, const zvtest::TempDir& dir, const std::string& name)
            : CookieClient(inFolder, dir, name, 5000) {}
    };

    // The bodies curl receives for the URLs, fetched in order by one curl
    // run with the names resolved as above and a cookie jar of its own; an
    // empty list when curl failed or answered another number of bodies.
    std::vector<std::string> curlGet(const std::vector<std::string>& urls) {
        std::string options = " -m 5";
        for (const Name& n : kNames) {
            options += zvtest::curlResolve(n.host, s_peer->port(), n.ip);
        }
        return zvtest::curlBodies(options, urls);
    }

    static zvtest::PeerProcess* s_peer;
    zvtest::ScopedEnv m_noProxy1{"http_proxy", nullptr};
    zvtest::ScopedEnv m_noProxy2{"HTTP_PROXY", nullptr};
    zvtest::TempDir m_dir;
};

zvtest::PeerProcess* CookieScope::s_peer = nullptr;

TEST_F(CookieScope, EachScenarioInMemoryAndInAFolder) {
    int n = 0;
    for (const Scenario& s : scenarios()) {
        for (bool inFolder : {false, true}) {
            SCOPED_TRACE(std::string(s.what) + (inFolder ? " (folder jar)" : " (memory jar)"));
            Client client(inFolder, m_dir, "client" + std::to_string(++n));
            ASSERT_NE(client.get(url(s.setUrl, setCookieQuery(s.setCookies))), "<failed>");
            for (const Check& c : s.checks) {
                EXPECT_EQ(client.get(url(c.url)), c.cookie) << c.url;
            }
        }
    }
}

TEST_F(CookieScope, CurlAgrees) {
    if (!zvtest::haveCommand("curl")) {
        GTEST_SKIP() << "curl missing";
    }
    for (const Scenario& s : scenarios()) {
        SCOPED_TRACE(s.what);
        std::vector<std::string> urls = {url(s.setUrl, setCookieQuery(s.setCookies))};
        for (const Check& c : s.checks) {
            urls.push_back(url(c.url));
        }
        const std::vector<std::string> got = curlGet(urls);
        ASSERT_EQ(got.size(), urls.size());
        for (size_t i = 0; i < s.checks.size(); ++i) {
            const Check& c = s.checks[i];
            EXPECT_EQ(sortedCookies(got[i + 1]),
                      sortedCookies(c.curl != nullptr ? c.curl : c.cookie))
                << c.url;
        }
    }
}

// A response to a request of the request object (the full exchange, here a
// POST) scopes its cookies to that request's host and path too.
TEST_F(CookieScope, FullExchangeTakesTheRequestPath) {
    Client client(false, m_dir, "full");
    XString u, contentType, out;
    u.setFromUtf8(url("good.example/dir/post", setCookieQuery({"pb=1"})).c_str());
    contentType.setFromUtf8("application/octet-stream");
    DataBuffer body;
    ASSERT_TRUE(body.append("x", 1));
    ASSERT_TRUE(client.http->PostBinary(u, body, contentType, false, false, out, nullptr));
    EXPECT_EQ(client.get(url("good.example/dir/x")), "pb=1");
    EXPECT_EQ(client.get(url("good.example/other")), "<none>");
    EXPECT_EQ(client.get(url("sub.good.example/dir/x")), "<none>");
}

// The folder jar keeps the host-only flag: a second object on the same
// folder still sends the host's cookie to the host alone.
TEST_F(CookieScope, TheFolderKeepsTheHostOnlyFlag) {
    {
        Client first(true, m_dir, "shared");
        ASSERT_NE(
            first.get(url("good.example/",
                          setCookieQuery({"h=1; Path=/", "d=1; Domain=good.example; Path=/"}))),
            "<failed>");
    }
    const std::string file = zvtest::TempDir::read(m_dir.file("shared/jar/good_example.xml"));
    EXPECT_NE(file.find("key=\"good.example,/,h\" v=\"0\" hostOnly=\"yes\""), std::string::npos)
        << file;
    EXPECT_NE(file.find("key=\"good.example,/,d\" v=\"0\">"), std::string::npos) << file;
    Client second(true, m_dir, "shared");
    EXPECT_EQ(second.get(url("good.example/")), "h=1; d=1");
    EXPECT_EQ(second.get(url("sub.good.example/")), "d=1");
}

}  // namespace
}  // namespace zavora
