// crackUrl, UrlObject, joinUrl, normalizeUrlPath, getBaseDomain and
// normalizeOAuthUrl; splitting and joining compared with python's
// urllib.parse where the two agree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "http/MimeTestUtil.h"
#include "http/url/UrlObject.h"
#include "http/url/ZavoraUrl.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::str;

struct Cracked {
    std::string host, login, password, path, query, fragment;
    int32_t port = 0;
    bool ipv6 = false;
};

Cracked crack(const std::string& url) {
    StringBuffer host, login, password, path, query, fragment;
    Cracked c;
    EXPECT_TRUE(crackUrl(url.c_str(), host, c.port, login, password, path, query, fragment,
                         c.ipv6, nullptr));
    c.host = str(host);
    c.login = str(login);
    c.password = str(password);
    c.path = str(path);
    c.query = str(query);
    c.fragment = str(fragment);
    return c;
}

TEST(CrackUrl, EdgeCaseTable) {
    struct Case {
        const char* url;
        const char* host;
        int32_t port;
        const char* path;
        const char* query;
        const char* fragment;
        bool ipv6;
    };
    const Case cases[] = {
        {"http://Example.COM:8080/a/b?x=1#top", "example.com", 8080, "/a/b", "x=1", "top", false},
        {"https://host", "host", 443, "/", "", "", false},
        {"https://host?x=1", "host", 443, "/", "x=1", "", false},
        {"host:81", "host", 81, "/", "", "", false},
        {"http://[fe80::1%4]:8443/x", "fe80::1", 8443, "/x", "", "", true},
        {"http://[::1]/p", "::1", 80, "/p", "", "", true},
        {"http://hh:0/x", "hh", 80, "/x", "", "", false},
        {"http://hh:abc/x", "hh", 80, "/x", "", "", false},
        {"file:///c:/dir/f.txt", "", 80, "/dir/f.txt", "", "", false},
        {"http://h/p?a=1#x&b=2", "h", 80, "/p", "a=1#x&b=2", "", false},
        {"http://h/p#frag", "h", 80, "/p", "", "frag", false},
        {"wss://h/s", "h", 443, "/s", "", "", false},
        {"ws://h/s", "h", 80, "/s", "", "", false},
        {"HTTP://h/", "h", 80, "/", "", "", false},
        {"http://h/a:b", "h", 80, "/a:b", "", "", false},
        {"http://h?q@x", "h", 80, "/", "q@x", "", false},
        {"", "", 80, "/", "", "", false},
        // A colon right after the first character is a drive letter, not a port.
        {"c:/dir/f", "", 80, "/dir/f", "", "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.url);
        Cracked c = crack(k.url);
        EXPECT_EQ(c.host, k.host);
        EXPECT_EQ(c.port, k.port);
        EXPECT_EQ(c.path, k.path);
        EXPECT_EQ(c.query, k.query);
        EXPECT_EQ(c.fragment, k.fragment);
        EXPECT_EQ(c.ipv6, k.ipv6);
    }
}

TEST(CrackUrl, UserInformation) {
    Cracked c = crack("http://joe:s3cret@h.example/p");
    EXPECT_EQ(c.login, "joe");
    EXPECT_EQ(c.password, "s3cret");
    EXPECT_EQ(c.host, "h.example");
    EXPECT_EQ(c.path, "/p");

    c = crack("http://joe@h/p");  // no colon: no login, no password
    EXPECT_EQ(c.login, "");
    EXPECT_EQ(c.password, "");
    EXPECT_EQ(c.host, "h");

    c = crack("http://joe:pw@h");  // no '/' after the '@': the colon is the port colon
    EXPECT_EQ(c.login, "");
    EXPECT_EQ(c.host, "joe");
    EXPECT_EQ(c.port, 80);
    EXPECT_EQ(c.path, "/");
}

TEST(CrackUrl, NullTextFails) {
    StringBuffer h, l, pw, p, q, f;
    int32_t port = 1;
    bool v6 = true;
    EXPECT_FALSE(crackUrl(nullptr, h, port, l, pw, p, q, f, v6, nullptr));
    EXPECT_EQ(port, 80);
    EXPECT_FALSE(v6);
}

TEST(UrlObject, LoadRemovesUserInformationAndSetsTls) {
    zvtest::RecordingLog log;
    UrlObject u;
    ASSERT_TRUE(u.urlObject_loadUrl("  https://joe:pw@Api.Example.com/a b?x=1  ", log));
    EXPECT_EQ(str(u.m_url), "https://Api.Example.com/a%20b?x=1");
    EXPECT_EQ(str(u.m_host), "api.example.com");
    EXPECT_EQ(str(u.m_login), "joe");
    EXPECT_EQ(str(u.m_password), "pw");
    EXPECT_EQ(u.m_port, 443);
    EXPECT_TRUE(u.m_tls);
    StringBuffer pq;
    u.getPathWithQuery(pq);
    EXPECT_EQ(str(pq), "/a%20b?x=1");

    UrlObject w;
    ASSERT_TRUE(w.urlObject_loadUrl("wss://h/s", log));
    EXPECT_EQ(w.m_port, 443);
    EXPECT_FALSE(w.m_tls);
}

TEST(UrlObject, EmptyHostAndNullFail) {
    zvtest::RecordingLog log;
    UrlObject u;
    EXPECT_FALSE(u.urlObject_loadUrl("file:///c:/dir/f.txt", log));
    EXPECT_NE(log.text().find("error: No domain in URL"), std::string::npos);
    log.reset();
    EXPECT_FALSE(u.urlObject_loadUrl(nullptr, log));
    EXPECT_NE(log.text().find("error: Unable to parse URL"), std::string::npos);
}

std::string join(const char* base, const char* ref) {
    StringBuffer out;
    joinUrl(base, ref, out);
    return str(out);
}

TEST(JoinUrl, PartCases) {
    EXPECT_EQ(join("http://h/a/b.html", "c.html"), "http://h/a/c.html");
    EXPECT_EQ(join("http://h/a/b.html", "../c.html"), "http://h/c.html");
    EXPECT_EQ(join("http://h/a/b.html", "/z?q"), "http://h/z?q");
    EXPECT_EQ(join("http://h/a/b.html", "HTTPS://o/p"), "HTTPS://o/p");
    EXPECT_EQ(join("https://hh:8443/a/b", "c"), "https://hh:8443/a/c");
    EXPECT_EQ(join("https://hh:443/a/b", "c"), "https://hh/a/c");
    EXPECT_EQ(join("", "rel"), "rel");
    EXPECT_EQ(join("http://h/x", "  "), "http://h/x");
    // An IPv6 host keeps its brackets.
    EXPECT_EQ(join("http://[::1]:8080/a/b", "c"), "http://[::1]:8080/a/c");
}

// RFC 3986 §5.4.1, checked against the RFC's own answers and python's urljoin.
TEST(JoinUrl, Rfc3986NormalExamplesAgreeWithPython) {
    const char* base = "http://a/b/c/d;p?q";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},       {"/g", "http://a/g"},
        {"../g", "http://a/b/g"},        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
    };
    std::string prog = "from urllib.parse import urljoin\n";
    for (const auto& [ref, want] : cases) {
        EXPECT_EQ(join(base, ref.c_str()), want) << ref;
        prog += "print(urljoin('" + std::string(base) + "', '" + ref + "'))\n";
    }
    bool ok = false;
    std::string out = zvtest::runPython(prog, &ok);
    ASSERT_TRUE(ok) << "python3 missing";
    std::vector<std::string> lines = zvtest::splitLines(out);
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(lines[i], cases[i].second) << cases[i].first;
    }
}

// Host, port, path, query and fragment as python's urlsplit reads them. They
// differ on purpose where crackUrl follows what servers send rather than RFC
// 3986: a '#' followed by '&' stays in the query, a URL without scheme is
// host[:port], and "file:///c:/..." drops the drive.
TEST(CrackUrl, AgreesWithPythonUrlsplit) {
    const std::vector<std::string> urls = {
        "http://Example.COM:8080/a/b?x=1#top", "https://host/", "http://h/p?a=1&b=2",
        "http://[fe80::1]:8443/x",             "http://h/a;b/c?q=%20#f", "https://h.example:444/",
        "http://user:pw@h/p?q",                "http://h/a:b",
    };
    std::string prog = "from urllib.parse import urlsplit\n";
    for (const std::string& u : urls) {
        prog += "s = urlsplit('" + u + "')\n";
        prog += "print('%s|%d|%s|%s|%s|%s|%s' % (s.hostname, s.port or (443 if s.scheme == "
                "'https' else 80), s.path or '/', s.query, s.fragment, s.username or '', "
                "s.password or ''))\n";
    }
    bool ok = false;
    std::vector<std::string> lines = zvtest::splitLines(zvtest::runPython(prog, &ok));
    ASSERT_TRUE(ok) << "python3 missing";
    ASSERT_EQ(lines.size(), urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
        Cracked c = crack(urls[i]);
        std::string mine = c.host + "|" + std::to_string(c.port) + "|" + c.path + "|" + c.query +
                           "|" + c.fragment + "|" + c.login + "|" + c.password;
        EXPECT_EQ(mine, lines[i]) << urls[i];
    }
}

TEST(NormalizeUrlPath, DotSegments) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://h/../x", "http://h/x"},
        {"/../x", "/../x"},
        {"http://h/a/./b/../c", "http://h/a/c"},
        {"http://h/a/b/../../../../c", "http://h/c"},
    };
    for (const auto& [in, want] : cases) {
        StringBuffer sb;
        sb.append(in.c_str());
        normalizeUrlPath(sb);
        EXPECT_EQ(str(sb), want) << in;
    }
    // More than 100 climbs end without a hang.
    std::string deep = "http://h";
    for (int i = 0; i < 150; ++i) {
        deep += "/a";
    }
    for (int i = 0; i < 150; ++i) {
        deep += "/..";
    }
    deep += "/x";
    StringBuffer sb;
    sb.append(deep.c_str());
    normalizeUrlPath(sb);
    EXPECT_TRUE(sb.endsWith("/x"));
    EXPECT_FALSE(sb.containsSubstring("/../"));
}

TEST(GetBaseDomain, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"www.example.com", "example.com"},
        {"a.b.example.co.uk", "example.co.uk"},
        {"x.ny.us", "x.ny.us"},
        {"www.x.ny.us", "x.ny.us"},
        {"localhost", "localhost"},
        {"10.0.0.7", "10.0.0.7"},
        {"192.168.0.7", "192.168.0.7"},
        {"fe80::1", "fe80::1"},
        {"example.com", "example.com"},
        {"me.blogspot.com", "me.blogspot.com"},
        {"a.me.blogspot.com", "blogspot.com"},
        {"www.gov.uk", "www.gov.uk"},
        {"a.b.example.de", "example.de"},
        {"shop.example.com=x", "example.com"},
        {"1.2.3.4.5", "4.5"},
        // An address in any spelling the connect reads is its own base
        // domain, in its standard form; one trailing dot is ignored.
        {"0x7f.0.0.2", "127.0.0.2"},
        {"0177.0.0.2", "127.0.0.2"},
        {"0xa.0.0.2", "10.0.0.2"},
        {"127.1", "127.0.0.1"},
        {"0:0::1", "::1"},
        {"10.0.0.7.", "10.0.0.7"},
        {"good.example.", "good.example"},
        {"www.example.com.", "example.com"},
    };
    for (const auto& [host, want] : cases) {
        StringBuffer out;
        getBaseDomain(host.c_str(), out);
        EXPECT_EQ(str(out), want) << host;
    }
}

TEST(NormalizeOAuthUrl, SchemeHostPortPath) {
    StringBuffer out;
    ASSERT_TRUE(normalizeOAuthUrl("HTTPS://Api.Example.com:443/r?x=1", out));
    EXPECT_EQ(str(out), "https://api.example.com/r");
    ASSERT_TRUE(normalizeOAuthUrl("http://hh:8080/p#f", out));
    EXPECT_EQ(str(out), "http://hh:8080/p");
    EXPECT_FALSE(normalizeOAuthUrl("ftp://h/p", out));
}

}  // namespace
}  // namespace zavora
