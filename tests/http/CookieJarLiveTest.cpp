// The cookie jar against servers it does not control, through one HTTP
// object and live peers (tests/http/cookie_server.py over HTTP and over
// HTTPS, both on 127.0.0.2 under private names): a response of thousands of
// Set-Cookie lines, oversized cookies, plain HTTP answers that try to
// replace a Secure cookie, control characters, a jar folder written before
// the public-suffix rule, sites under one public suffix that flood the jar,
// and cookies that would make a Cookie line longer than a server takes
// (nginx on 127.0.0.2 answers with the Cookie value it received). Each runs
// with the jar in memory and in a folder, each beside a control that keeps
// working; curl's cookie engine is the second opinion where it has one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/containers/zvHashMap.h"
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

using zvtest::cookieNames;
using zvtest::setCookieQuery;
using zvtest::sortedCookies;

constexpr const char* kPeerIp = "127.0.0.2";
constexpr const char* kNames[] = {
    "good.example", "other.example",    "a.good.com",         "a.github.io",    "b.github.io",
    "a.kyoto.jp",   "victim.github.io", "attacker.github.io", "victim.ac.uk",   "attacker.ac.uk",
    "victim.co.uk", "attacker.co.uk",   "www.good.example",   "a.good.example", "a.city.ca.us",
    "b.city.ca.us", "evil.good.example"};

class CookieJarLive : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_files = new zvtest::TempDir();
        bool ok = false;
        zvtest::runCommand("cd '" + s_files->path() +
                               "' && openssl req -x509 -newkey ec -pkeyopt "
                               "ec_paramgen_curve:P-256 -nodes -keyout key.pem -subj "
                               "/CN=good.example -days 2 -out cert.pem 2>&1",
                           &ok);
        const std::string server = zvtest::sourceDir() + "/tests/http/cookie_server.py";
        s_plain = new zvtest::PeerProcess();
        if (!s_plain->startListening({"/usr/bin/python3", server, "{port}", kPeerIp}, kPeerIp)) {
            delete s_plain;
            s_plain = nullptr;
        }
        s_tls = new zvtest::PeerProcess();
        if (!ok ||
            !s_tls->startListening({"/usr/bin/python3", server, "--tls", s_files->file("cert.pem"),
                                    s_files->file("key.pem"), "{port}", kPeerIp},
                                   kPeerIp)) {
            delete s_tls;
            s_tls = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete s_plain;
        delete s_tls;
        delete s_files;
        s_plain = s_tls = nullptr;
        s_files = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(s_plain, nullptr) << "the HTTP cookie peer did not start";
        ASSERT_NE(s_tls, nullptr) << "the HTTPS cookie peer did not start";
        dnsCacheSetEnabledForTest(true, 0);
        for (const char* n : kNames) {
            dnsCacheAdd(n, kPeerIp);
        }
    }
    void TearDown() override { dnsCacheSetEnabledForTest(false, 0); }

    // "http://host:port/path?query" of the plain peer, "https://..." of the
    // TLS peer.
    static std::string url(const std::string& host, const std::string& pathQuery,
                           bool tls = false) {
        return std::string(tls ? "https://" : "http://") + host + ":" +
               std::to_string(tls ? s_tls->port() : s_plain->port()) + pathQuery;
    }
    // A client of the peers whose requests may wait 10 s, and how long a GET
    // took in milliseconds.
    struct Client : zvtest::CookieClient {
        Client(bool inFolder, const zvtest::TempDir& dir, const std::string& name)
            : CookieClient(inFolder, dir, name, 10000) {}
        std::string timedGet(const std::string& u, double& ms) {
            const auto t0 = std::chrono::steady_clock::now();
            std::string body = get(u);
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count();
            return body;
        }
    };

    // The bodies curl receives for the URLs, fetched in order by one curl
    // run (one cookie engine) with the names resolved to the peer; empty
    // when curl is missing or failed.
    static std::vector<std::string> curlGet(const std::vector<std::string>& urls,
                                            uint16_t otherPort = 0) {
        std::string options = " -k -m 10";
        for (const char* n : kNames) {
            for (uint16_t port : {s_plain->port(), s_tls->port(), otherPort}) {
                if (port != 0) {
                    options += zvtest::curlResolve(n, port, kPeerIp);
                }
            }
        }
        return zvtest::curlBodies(options, urls);
    }

    // Fetches the URLs in order through a client with its jar in memory,
    // one with its jar in a folder (`name` and a number in the test's
    // folder), and curl: each answer is the Cookie value expected of it
    // (curl's in any order).
    void expectBodies(const std::vector<std::string>& urls, const std::vector<std::string>& want,
                      const std::string& name) {
        int run = 0;
        for (bool inFolder : {false, true}) {
            SCOPED_TRACE(inFolder ? "folder jar" : "memory jar");
            Client client(inFolder, m_dir, name + std::to_string(++run));
            for (size_t i = 0; i < urls.size(); ++i) {
                EXPECT_EQ(client.get(urls[i]), want[i]) << urls[i];
            }
        }
        const std::vector<std::string> curl = curlGet(urls);
        if (!curl.empty()) {
            for (size_t i = 0; i < urls.size(); ++i) {
                EXPECT_EQ(sortedCookies(curl[i]), sortedCookies(want[i])) << "curl: " << urls[i];
            }
        }
    }

    static zvtest::TempDir* s_files;
    static zvtest::PeerProcess* s_plain;
    static zvtest::PeerProcess* s_tls;
    zvtest::ScopedEnv m_noProxy1{"http_proxy", nullptr};
    zvtest::ScopedEnv m_noProxy2{"HTTP_PROXY", nullptr};
    zvtest::ScopedEnv m_noProxy3{"https_proxy", nullptr};
    zvtest::ScopedEnv m_noProxy4{"HTTPS_PROXY", nullptr};
    zvtest::TempDir m_dir;
};

zvtest::TempDir* CookieJarLive::s_files = nullptr;
zvtest::PeerProcess* CookieJarLive::s_plain = nullptr;
zvtest::PeerProcess* CookieJarLive::s_tls = nullptr;

// One response of 1,000 and of 4,000 Set-Cookie lines: the next request
// carries the 150 most recent of them and no more, and the response is
// taken in about as fast as one of as many other header lines (the jar
// document is read and written once, not once per cookie). The control: a
// cookie of another site, set before, still goes to its site.
TEST_F(CookieJarLive, AResponseOfThousandsOfCookiesKeepsTheBound) {
    int run = 0;
    for (int n : {1000, 4000}) {
        for (bool inFolder : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (inFolder ? " (folder jar)" : " (memory jar)"));
            Client client(inFolder, m_dir, "flood" + std::to_string(++run));
            ASSERT_EQ(client.get(url("other.example", "/" + setCookieQuery({"ctl=1; Path=/"}))),
                      "<none>");
            double fillerMs = 0;
            double floodMs = 0;
            ASSERT_EQ(client.timedGet(url("good.example", "/?h=" + std::to_string(n)), fillerMs),
                      "<none>");
            ASSERT_EQ(client.timedGet(url("good.example", "/?n=" + std::to_string(n)), floodMs),
                      "<none>");
            const std::vector<std::string> sent = cookieNames(client.get(url("good.example", "/")));
            ASSERT_EQ(sent.size(), 150u);
            char first[16];
            std::snprintf(first, sizeof(first), "f%05d", n - 150);
            EXPECT_EQ(sent.front(), first);
            char last[16];
            std::snprintf(last, sizeof(last), "f%05d", n - 1);
            EXPECT_EQ(sent.back(), last);
            EXPECT_EQ(client.get(url("other.example", "/")), "ctl=1");
            // Saving each cookie by rewriting the whole document took
            // seconds to a minute here; the bound is loose for a loaded
            // machine and a sanitizer build.
            EXPECT_LT(floodMs, 10000.0 + 20 * fillerMs)
                << "cookies " << floodMs << " ms, other lines " << fillerMs << " ms";
        }
    }
}

// Cookies of 4,007 bytes of name and value are kept, of 5,000 ignored
// (RFC 6265bis section 5.7 step 4); the small cookie beside them is kept.
TEST_F(CookieJarLive, OversizedCookiesAreIgnored) {
    // small=1, big= with 4,004 bytes of value, huge= with 4,996.
    const std::string set = "/" + setCookieQuery({"small=1; Path=/"}) + "&s=big:4004&s=huge:4996";
    const std::string want = "small=1; big=" + std::string(4004, 'v');
    int run = 0;
    for (bool inFolder : {false, true}) {
        SCOPED_TRACE(inFolder ? "folder jar" : "memory jar");
        Client client(inFolder, m_dir, "size" + std::to_string(++run));
        ASSERT_EQ(client.get(url("good.example", set)), "<none>");
        EXPECT_EQ(client.get(url("good.example", "/")), want);
    }
    const std::vector<std::string> curl =
        curlGet({url("good.example", set), url("good.example", "/")});
    if (!curl.empty()) {
        EXPECT_EQ(curl[1], want) << "curl";
    }
}

// RFC 6265bis section 5.7 steps 14 to 16: after HTTPS set sid=good with
// Secure, a plain HTTP answer from the same host neither replaces it
// (sid=evil) nor sets a Secure cookie of its own (sec=1); HTTPS still sends
// sid=good, HTTP no sid at all. The control: the plain answer's ordinary
// cookie is kept and goes to both.
TEST_F(CookieJarLive, PlainHttpLeavesSecureCookiesAlone) {
    const std::vector<std::string> urls = {
        url("good.example", "/" + setCookieQuery({"sid=good; Secure; Path=/"}), true),
        url("good.example",
            "/" + setCookieQuery({"sid=evil; Path=/", "sec=1; Secure; Path=/", "plain=1; Path=/"})),
        url("good.example", "/", true),
        url("good.example", "/"),
    };
    const std::vector<std::string> want = {"<none>", "<none>", "sid=good; plain=1", "plain=1"};
    expectBodies(urls, want, "secure");
}

// RFC 6265bis sections 5.6 and 5.7: a cookie whose name or value holds a control
// character is not stored; the other cookies of the response are.
TEST_F(CookieJarLive, ControlCharactersAreNotStored) {
    const std::vector<std::string> set = {"bad\x01name=1; Path=/", "v=bad\x7fvalue; Path=/",
                                          "w=esc\x1b; Path=/", "ok=1; Path=/"};
    int run = 0;
    for (bool inFolder : {false, true}) {
        SCOPED_TRACE(inFolder ? "folder jar" : "memory jar");
        Client client(inFolder, m_dir, "control" + std::to_string(++run));
        ASSERT_EQ(client.get(url("good.example", "/" + setCookieQuery(set))), "<none>");
        EXPECT_EQ(client.get(url("good.example", "/")), "ok=1");
    }
    const std::vector<std::string> curl =
        curlGet({url("good.example", "/" + setCookieQuery(set)), url("good.example", "/")});
    if (!curl.empty()) {
        EXPECT_EQ(curl[1], "ok=1") << "curl";
    }
}

// A jar written before the public-suffix rule: documents holding cookies
// for ".com", ".github.io" and ".kyoto.jp" without the host-only flag send
// nothing to the sites under them; the ordinary cookies beside them, and
// the document of an ordinary domain, are sent as before.
TEST_F(CookieJarLive, AnOldJarSendsNothingForPublicSuffixes) {
    auto element = [](const std::string& key, const std::string& name) {
        return "    <cookie key=\"" + key + "\" v=\"0\">\n        <" + name + ">1</" + name +
               ">\n    </cookie>\n";
    };
    auto document = [](const std::string& elements) {
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies>\n" + elements +
               "</cookies>\n";
    };
    const std::vector<std::pair<std::string, std::string>> files = {
        {"good_com.xml", document(element(".com,/,tld", "tld") + element("com,/,tld2", "tld2") +
                                  element(".good.com,/,mine", "mine"))},
        {"github_io.xml", document(element(".github.io,/,gh", "gh"))},
        {"kyoto_jp.xml", document(element(".kyoto.jp,/,ky", "ky"))},
        {"good_example.xml", document(element(".good.example,/,sid", "sid"))},
    };
    const std::vector<std::pair<std::string, std::string>> checks = {
        {"a.good.com", "mine=1"}, {"a.github.io", "<none>"}, {"b.github.io", "<none>"},
        {"a.kyoto.jp", "<none>"}, {"good.example", "sid=1"},
    };
    int run = 0;
    for (bool inFolder : {false, true}) {
        SCOPED_TRACE(inFolder ? "folder jar" : "memory jar");
        Client client(inFolder, m_dir, "old" + std::to_string(++run));
        for (const auto& [name, text] : files) {
            if (inFolder) {
                std::ofstream(client.files + "/jar/" + name, std::ios::binary) << text;
            } else {
                ASSERT_TRUE(client.http->m_httpControl.memoryCookies.insertString(name.c_str(),
                                                                                  text.c_str()));
            }
        }
        for (const auto& [host, want] : checks) {
            EXPECT_EQ(client.get(url(host, "/")), want) << host;
        }
        if (inFolder) {
            for (const auto& [name, text] : files) {
                EXPECT_EQ(zvtest::TempDir::read(client.files + "/jar/" + name), text) << name;
            }
        }
    }
}

// The query that has the cookie peer set the cookies `first` to `last`
// ("s=<prefix>NNN:<size>": a value of `size` bytes, Path=/).
std::string sizedCookies(const std::string& prefix, int first, int last, int size) {
    std::string q;
    char piece[48];
    for (int i = first; i <= last; ++i) {
        std::snprintf(piece, sizeof(piece), "%cs=%s%03d:%d", q.empty() ? '?' : '&', prefix.c_str(),
                      i, size);
        q += piece;
    }
    return q;
}

// Sites under one public suffix (github.io from the list's private part,
// ac.uk from its ICANN part) do not share the bound of 150 cookies: the
// attacker's 150 leave the victim's session cookie alone, as in curl. The
// control: sites under co.uk, which the built-in base-domain rule knew
// apart before.
TEST_F(CookieJarLive, SitesUnderOnePublicSuffixKeepTheirOwnCookies) {
    int run = 0;
    for (const char* suffix : {"github.io", "ac.uk", "co.uk"}) {
        const std::string victim = std::string("victim.") + suffix;
        const std::string attacker = std::string("attacker.") + suffix;
        const std::vector<std::string> urls = {
            url(victim, "/" + setCookieQuery({"sid=v; Path=/"})),
            url(attacker, "/?n=150"),
            url(victim, "/"),
            url(attacker, "/"),
        };
        for (bool inFolder : {false, true}) {
            SCOPED_TRACE(std::string(suffix) + (inFolder ? " (folder jar)" : " (memory jar)"));
            Client client(inFolder, m_dir, "suffix" + std::to_string(++run));
            ASSERT_EQ(client.get(urls[0]), "<none>");
            ASSERT_EQ(client.get(urls[1]), "<none>");
            EXPECT_EQ(client.get(urls[2]), "sid=v");
            EXPECT_EQ(cookieNames(client.get(urls[3])).size(), 150u);
        }
        const std::vector<std::string> curl = curlGet(urls);
        if (!curl.empty()) {
            EXPECT_EQ(curl[2], "sid=v") << "curl, " << suffix;
        }
    }
}

// RFC 6265bis section 5.7: HTTPS sets sid=good with Secure; three plain
// answers set 150 other cookies of the site, which evicts the least
// recently used cookie without Secure, never sid; a fourth plain answer's
// sid=evil is refused as it would replace a Secure cookie, and HTTPS still
// sends sid=good. Before, sid went as the least recently used and sid=evil
// took its place. The control: 149 other cookies, within the bound.
TEST_F(CookieJarLive, PlainHttpCannotEvictASecureCookie) {
    int run = 0;
    for (int others : {150, 149}) {
        const std::vector<std::string> urls = {
            url("good.example", "/" + setCookieQuery({"sid=good; Secure; Path=/"}), true),
            url("good.example", "/" + sizedCookies("p", 0, 49, 1)),
            url("good.example", "/" + sizedCookies("p", 50, 99, 1)),
            url("good.example", "/" + sizedCookies("p", 100, others - 1, 1)),
            url("good.example", "/" + setCookieQuery({"sid=evil; Path=/"})),
            url("good.example", "/", true),
        };
        auto check = [&](const std::string& sent, const std::string& who) {
            const std::vector<std::string> pairs = zvtest::cookiePairs(sent);
            EXPECT_NE(std::find(pairs.begin(), pairs.end(), "sid=good"), pairs.end())
                << who << ": " << sent;
            EXPECT_EQ(std::find(pairs.begin(), pairs.end(), "sid=evil"), pairs.end())
                << who << ": " << sent;
        };
        for (bool inFolder : {false, true}) {
            SCOPED_TRACE(std::to_string(others) + (inFolder ? " (folder jar)" : " (memory jar)"));
            Client client(inFolder, m_dir, "evict" + std::to_string(++run));
            for (size_t i = 0; i + 1 < urls.size(); ++i) {
                ASSERT_NE(client.get(urls[i]), "<failed>") << urls[i];
            }
            const std::string sent = client.get(urls.back());
            check(sent, "ours");
            EXPECT_EQ(cookieNames(sent).size(), 150u);
        }
        const std::vector<std::string> curl = curlGet(urls);
        if (!curl.empty()) {
            check(curl.back(), "curl");
        }
    }
}

// One host sets 150 cookies of 4,000 bytes of name and value (cookies
// ignore the port: a default nginx on the same host receives them too). The
// Cookie value stays within 8,000 bytes, so nginx takes the request and
// answers 200 with the value it received: the room goes to the first
// cookie of RFC 6265's order, the oldest. Before, the value had 600 KB and
// nginx answered 400 to every request. The control: 150 cookies of 40
// bytes, all of which fit. curl stops at 8,190 bytes and gets 200 too.
TEST_F(CookieJarLive, TheCookieLineFitsWhatADefaultServerTakes) {
    if (!std::filesystem::exists("/usr/sbin/nginx")) {
        GTEST_SKIP() << "nginx is not installed";
    }
    zvtest::OpenDir dir;
    const std::string d = dir.path();
    std::filesystem::create_directory(d + "/tmp");
    std::filesystem::permissions(d + "/tmp", std::filesystem::perms::all);
    zvtest::PeerProcess nginx;
    uint16_t port = 0;
    ASSERT_TRUE(zvtest::startDaemon(
        nginx,
        [&](uint16_t p) {
            // The defaults of one header line (large_client_header_buffers
            // 4 8k) stand.
            dir.write("nginx.conf", zvtest::nginxConfigHead(d) + " access_log off;\n" +
                                        " server { listen " + kPeerIp + ":" + std::to_string(p) +
                                        ";\n  location / { default_type text/plain; return 200 "
                                        "\"$http_cookie\"; }\n }\n}\n");
            return zvtest::nginxArgv(d);
        },
        port))
        << zvtest::TempDir::read(dir.file("nginx.err"));
    const std::string atNginx = "http://good.example:" + std::to_string(port) + "/";
    struct Row {
        int size;          // bytes of name and value of each cookie
        size_t expected;   // cookies sent
        const char* last;  // the last of them
    };
    int run = 0;
    for (const Row& r : {Row{4000, 1, "b000"}, Row{40, 150, "b149"}}) {
        std::vector<std::string> urls;
        for (int first = 0; first < 150; first += 30) {
            urls.push_back(
                url("good.example", "/" + sizedCookies("b", first, first + 29, r.size - 4)));
        }
        urls.push_back(atNginx);
        for (bool inFolder : {false, true}) {
            SCOPED_TRACE(std::to_string(r.size) + (inFolder ? " (folder jar)" : " (memory jar)"));
            Client client(inFolder, m_dir, "line" + std::to_string(++run));
            for (size_t i = 0; i + 1 < urls.size(); ++i) {
                ASSERT_NE(client.get(urls[i]), "<failed>");
            }
            const std::string sent = client.get(atNginx);
            ASSERT_NE(sent, "<failed>") << "nginx refused the request";
            EXPECT_LE(sent.size(), 8000u);
            const std::vector<std::string> names = cookieNames(sent);
            ASSERT_EQ(names.size(), r.expected);
            EXPECT_EQ(names.back(), r.last);
        }
        const std::vector<std::string> curl = curlGet(urls, port);
        if (!curl.empty()) {
            EXPECT_EQ(curl.back().find("400"), std::string::npos) << "curl: " << curl.back();
            EXPECT_LE(curl.back().size(), 8190u) << "curl";
        }
    }
}

// The Cookie line past its bound of 8,000 bytes leaves out what plain http
// or another host could add, never the site's own Secure cookie: HTTPS sets
// sid=good with Secure, and then
// C1: a plain http answer of the host sets two cookies of 3,990 bytes;
// C2: a sibling host's plain answer had set sid=evil and two such cookies
//     with Domain=good.example, before www.good.example set sid=good;
// C3: two older plain cookies of 3,990 bytes have a longer path.
// The next HTTPS request carries sid=good (and one of the others, the
// oldest), and the sibling's sid=evil does not hide it. Before, the room
// went to the longer paths and to the newer cookies, and of one name the
// first set was sent: the line held the two others alone. The control of
// each: cookies of 3,900 bytes fit beside sid=good, and all go in RFC 6265
// order. curl (which sends up to 8,190 bytes) sends sid=good each time.
TEST_F(CookieJarLive, TheCookieLineKeepsTheSitesSecureCookie) {
    auto sized = [](const std::string& name, int size, const std::string& attrs) {
        return "s=" + name + ":" + std::to_string(size) + ":" + attrs;
    };
    for (int size : {3990, 3900}) {
        const std::string v = "#" + std::to_string(size);
        const bool fits = size == 3900;
        const std::string sid = "/" + setCookieQuery({"sid=good; Secure; Path=/"});
        struct Row {
            const char* what;
            std::vector<std::string> urls;  // the last one is the request looked at
            std::string want;
        };
        const std::vector<Row> rows = {
            {"C1",
             {url("good.example", sid, true),
              url("good.example",
                  "/?" + sized("big1", size, "Path=/") + "&" + sized("big2", size, "Path=/")),
              url("good.example", "/", true)},
             fits ? "sid=good; big1=" + v + "; big2=" + v : "sid=good; big1=" + v},
            {"C2",
             {url("a.good.example", "/" +
                                        setCookieQuery({"sid=evil; Domain=good.example; Path=/"}) +
                                        "&" + sized("dom1", size, "Domain=good.example,Path=/") +
                                        "&" + sized("dom2", size, "Domain=good.example,Path=/")),
              url("www.good.example", sid, true), url("www.good.example", "/", true)},
             fits ? "dom1=" + v + "; dom2=" + v + "; sid=good" : "dom1=" + v + "; sid=good"},
            {"C3",
             {url("good.example", "/app/?" + sized("app1", size, "Path=/app") + "&" +
                                      sized("app2", size, "Path=/app")),
              url("good.example", sid, true), url("good.example", "/app/x", true)},
             fits ? "app1=" + v + "; app2=" + v + "; sid=good" : "app1=" + v + "; sid=good"},
        };
        int run = 0;
        for (const Row& r : rows) {
            for (bool inFolder : {false, true}) {
                SCOPED_TRACE(std::string(r.what) + " " + std::to_string(size) +
                             (inFolder ? " (folder jar)" : " (memory jar)"));
                Client client(inFolder, m_dir,
                              "line" + std::to_string(size) + "_" + std::to_string(++run));
                for (size_t i = 0; i + 1 < r.urls.size(); ++i) {
                    ASSERT_NE(client.get(r.urls[i]), "<failed>") << r.urls[i];
                }
                EXPECT_EQ(zvtest::cookieSummary(client.get(r.urls.back())), r.want);
            }
            const std::vector<std::string> curl = curlGet(r.urls);
            if (!curl.empty()) {
                const std::vector<std::string> pairs = zvtest::cookiePairs(curl.back());
                EXPECT_NE(std::find(pairs.begin(), pairs.end(), "sid=good"), pairs.end())
                    << "curl, " << r.what << ": " << zvtest::cookieSummary(curl.back());
            }
        }
    }
}

// The pairs of a Cookie value with only the first of each name: the line
// that a client sending one cookie per name would write.
std::string firstOfEachName(const std::string& value) {
    std::vector<std::string> seen;
    std::string out;
    for (const std::string& pair : zvtest::cookiePairs(value)) {
        const std::string name = pair.substr(0, pair.find('='));
        if (std::find(seen.begin(), seen.end(), name) == seen.end()) {
            seen.push_back(name);
            out += (out.empty() ? "" : "; ") + pair;
        }
    }
    return out;
}

// www.good.example sets its own sid=good over https (no Domain, no Secure);
// its sibling evil.good.example sets sid=evil; Domain=good.example; Secure
// over https, before or after it. www receives sid=good over https and
// over http, and the sibling still receives its own sid=evil. Before, on
// https the Secure cookie of the name was chosen first, and sid=evil went
// to www in every https request. The control: the sibling over plain http,
// where its sid=evil cannot be Secure (sid=good went before too). curl
// sends every cookie of a name, the one of the longer domain (the host's
// own) first: its line with only the first of each name is ours.
TEST_F(CookieJarLive, ASiblingsSecureCookieDoesNotReplaceTheHostsOwn) {
    struct Row {
        const char* what;
        bool siblingTls;
        bool siblingFirst;
    };
    int run = 0;
    for (const Row& r :
         {Row{"https sibling after", true, false}, Row{"https sibling before", true, true},
          Row{"http sibling after (control)", false, false},
          Row{"http sibling before (control)", false, true}}) {
        const std::string own =
            url("www.good.example", "/" + setCookieQuery({"sid=good; Path=/"}), true);
        const std::string sibling =
            url("evil.good.example",
                "/" + setCookieQuery({std::string("sid=evil; Domain=good.example; Path=/") +
                                      (r.siblingTls ? "; Secure" : "")}),
                r.siblingTls);
        std::vector<std::string> urls = {own, sibling};
        std::vector<std::string> want = {"<none>", "<none>"};
        if (r.siblingFirst) {
            std::swap(urls[0], urls[1]);
            want[1] = "sid=evil";
        }
        urls.insert(urls.end(), {url("www.good.example", "/", true), url("www.good.example", "/"),
                                 url("evil.good.example", "/", r.siblingTls)});
        want.insert(want.end(), {"sid=good", "sid=good", "sid=evil"});
        for (bool inFolder : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (inFolder ? " (folder jar)" : " (memory jar)"));
            Client client(inFolder, m_dir, "sibling" + std::to_string(++run));
            for (size_t i = 0; i < urls.size(); ++i) {
                EXPECT_EQ(client.get(urls[i]), want[i]) << urls[i];
            }
        }
        const std::vector<std::string> curl = curlGet(urls);
        if (!curl.empty()) {
            for (size_t i = 0; i < urls.size(); ++i) {
                EXPECT_EQ(firstOfEachName(curl[i]), want[i])
                    << "curl, " << r.what << ": " << urls[i] << ": " << curl[i];
            }
        }
    }
}

// RFC 6265 section 5.4 step 2: longer paths first, then the earlier set.
// Four cookies set in three answers go as curl sends them (curl orders the
// cookies of one path by the length of their names, the longer first, and
// then the newer first: the names here make its order the RFC's).
TEST_F(CookieJarLive, TheCookieLineIsInRfc6265Order) {
    const std::vector<std::string> urls = {
        url("good.example", "/" + setCookieQuery({"r=1; Path=/"})),
        url("good.example", "/" + setCookieQuery({"aa=1; Path=/app", "b=1; Path=/app"})),
        url("good.example", "/" + setCookieQuery({"p=1; Path=/app/x"})),
        url("good.example", "/app/x/y"),
    };
    const std::string want = "p=1; aa=1; b=1; r=1";
    int run = 0;
    for (bool inFolder : {false, true}) {
        SCOPED_TRACE(inFolder ? "folder jar" : "memory jar");
        Client client(inFolder, m_dir, "order" + std::to_string(++run));
        for (size_t i = 0; i + 1 < urls.size(); ++i) {
            ASSERT_NE(client.get(urls[i]), "<failed>") << urls[i];
        }
        EXPECT_EQ(client.get(urls.back()), want);
    }
    const std::vector<std::string> curl = curlGet(urls);
    if (!curl.empty()) {
        EXPECT_EQ(curl.back(), want) << "curl";
    }
}

// A cookie of Domain=city.ca.us, set by a.city.ca.us, reaches b.city.ca.us
// and city.ca.us, as in curl; the host-only cookie beside it (the control)
// stays with a.city.ca.us. Before, each host of city.ca.us kept a document
// of its own, and b.city.ca.us never read a.city.ca.us's.
TEST_F(CookieJarLive, ADomainCookieReachesTheOtherHostsOfItsDomain) {
    const std::vector<std::string> urls = {
        url("a.city.ca.us",
            "/" + setCookieQuery({"d=1; Domain=city.ca.us; Path=/", "h=1; Path=/"})),
        url("b.city.ca.us", "/"),
        url("a.city.ca.us", "/"),
    };
    const std::vector<std::string> want = {"<none>", "d=1", "d=1; h=1"};
    expectBodies(urls, want, "city");
}

}  // namespace
}  // namespace zavora
