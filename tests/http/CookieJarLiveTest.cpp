// The cookie jar against servers it does not control, through one HTTP
// object and live peers (tests/http/cookie_server.py over HTTP and over
// HTTPS, both on 127.0.0.2 under private names): a response of thousands of
// Set-Cookie lines, oversized cookies, plain HTTP answers that try to
// replace a Secure cookie, control characters, and a jar folder written
// before the public-suffix rule. Each runs with the jar in memory and in a
// folder, each beside a control that keeps working; curl's cookie engine is
// the second opinion where it has one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/containers/zvHashMap.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"
#include "net/socket/DnsCache.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace zavora {
namespace {

constexpr const char* kPeerIp = "127.0.0.2";
constexpr const char* kNames[] = {"good.example", "other.example", "a.good.com",
                                  "a.github.io",  "b.github.io",   "a.kyoto.jp"};

std::string hexOf(const std::string& s) { return zvtest::toHex(s.data(), s.size()); }

// The names of the cookies of a Cookie value, in order.
std::vector<std::string> namesIn(const std::string& value) {
    std::vector<std::string> names;
    if (value == "<none>") {
        return names;
    }
    size_t from = 0;
    for (;;) {
        const size_t end = value.find("; ", from);
        const std::string pair = value.substr(from, end == std::string::npos ? end : end - from);
        names.push_back(pair.substr(0, pair.find('=')));
        if (end == std::string::npos) {
            return names;
        }
        from = end + 2;
    }
}

// The cookies of a Cookie value in sorted order: RFC 6265 section 5.4 step
// 2 leaves the order of cookies with paths of one length to the client, and
// curl orders them otherwise than by their creation.
std::string sortedCookies(const std::string& value) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t end = value.find("; ", from);
        parts.push_back(value.substr(from, end == std::string::npos ? end : end - from));
        if (end == std::string::npos) {
            break;
        }
        from = end + 2;
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (const std::string& p : parts) {
        out += (out.empty() ? "" : "; ") + p;
    }
    return out;
}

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
    static std::string setQuery(const std::vector<std::string>& cookies) {
        std::string q;
        for (const std::string& c : cookies) {
            q += (q.empty() ? "?c=" : "&c=") + hexOf(c);
        }
        return q;
    }

    // An HTTP object whose jar is in memory, or in a folder of its own.
    struct Client {
        Client(bool inFolder, const zvtest::TempDir& dir, const std::string& name)
            : http(ClsHttp::createNew()), folder(inFolder), files(dir.file(name)) {
            http->m_httpControl.readTimeoutMs = 10000;
            std::filesystem::create_directories(files + "/jar");
            XString jar;
            jar.setFromUtf8(inFolder ? (files + "/jar").c_str() : "memory");
            http->setCookieDir(jar);
        }
        ~Client() { http->decRefCountChecked(); }
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        // The body of a GET (QuickGetStr for the memory jar, Download for
        // the folder jar): the Cookie value the peer received, "<none>"
        // without one, "<failed>" when the request failed.
        std::string get(const std::string& u) {
            XString x;
            x.setFromUtf8(u.c_str());
            if (!folder) {
                XString out;
                return http->QuickGetStr(x, out, nullptr) ? std::string(out.getUtf8()) : "<failed>";
            }
            const std::string path = files + "/body" + std::to_string(++count);
            XString local;
            local.setFromUtf8(path.c_str());
            if (!http->Download(x, local, nullptr)) {
                return "<failed>";
            }
            std::ifstream in(path, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            return s.str();
        }
        // get, and how long it took in milliseconds.
        std::string timedGet(const std::string& u, double& ms) {
            const auto t0 = std::chrono::steady_clock::now();
            std::string body = get(u);
            ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count();
            return body;
        }

        ClsHttp* http;
        bool folder;
        std::string files;
        int count = 0;
    };

    // The bodies curl receives for the URLs, fetched in order by one curl
    // run (one cookie engine) with the names resolved to the peer; empty
    // when curl is missing or failed.
    static std::vector<std::string> curlGet(const std::vector<std::string>& urls) {
        if (!zvtest::haveCommand("curl")) {
            return {};
        }
        std::string cmd = "curl -s -k -m 10 --noproxy '*' -b '' -w '\\n'";
        for (const char* n : kNames) {
            for (uint16_t port : {s_plain->port(), s_tls->port()}) {
                cmd += std::string(" --resolve '") + n + ":" + std::to_string(port) + ":" +
                       kPeerIp + "'";
            }
        }
        for (const std::string& u : urls) {
            cmd += " '" + u + "'";
        }
        bool ok = false;
        std::vector<std::string> lines = zvtest::splitLines(zvtest::runCommand(cmd, &ok));
        return ok && lines.size() == urls.size() ? lines : std::vector<std::string>();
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
            ASSERT_EQ(client.get(url("other.example", "/" + setQuery({"ctl=1; Path=/"}))),
                      "<none>");
            double fillerMs = 0;
            double floodMs = 0;
            ASSERT_EQ(client.timedGet(url("good.example", "/?h=" + std::to_string(n)), fillerMs),
                      "<none>");
            ASSERT_EQ(client.timedGet(url("good.example", "/?n=" + std::to_string(n)), floodMs),
                      "<none>");
            const std::vector<std::string> sent = namesIn(client.get(url("good.example", "/")));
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
    const std::string set = "/" + setQuery({"small=1; Path=/"}) + "&s=big:4004&s=huge:4996";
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
        url("good.example", "/" + setQuery({"sid=good; Secure; Path=/"}), true),
        url("good.example",
            "/" + setQuery({"sid=evil; Path=/", "sec=1; Secure; Path=/", "plain=1; Path=/"})),
        url("good.example", "/", true),
        url("good.example", "/"),
    };
    const std::vector<std::string> want = {"<none>", "<none>", "sid=good; plain=1", "plain=1"};
    int run = 0;
    for (bool inFolder : {false, true}) {
        SCOPED_TRACE(inFolder ? "folder jar" : "memory jar");
        Client client(inFolder, m_dir, "secure" + std::to_string(++run));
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

// RFC 6265bis sections 5.6 and 5.7: a cookie whose name or value holds a control
// character is not stored; the other cookies of the response are.
TEST_F(CookieJarLive, ControlCharactersAreNotStored) {
    const std::vector<std::string> set = {"bad\x01name=1; Path=/", "v=bad\x7fvalue; Path=/",
                                          "w=esc\x1b; Path=/", "ok=1; Path=/"};
    int run = 0;
    for (bool inFolder : {false, true}) {
        SCOPED_TRACE(inFolder ? "folder jar" : "memory jar");
        Client client(inFolder, m_dir, "control" + std::to_string(++run));
        ASSERT_EQ(client.get(url("good.example", "/" + setQuery(set))), "<none>");
        EXPECT_EQ(client.get(url("good.example", "/")), "ok=1");
    }
    const std::vector<std::string> curl =
        curlGet({url("good.example", "/" + setQuery(set)), url("good.example", "/")});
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

}  // namespace
}  // namespace zavora
