// crackUrl, UrlObject, joinUrl, normalizeUrlPath, getBaseDomain and
// normalizeOAuthUrl; splitting and joining compared with python's
// urllib.parse where the two agree.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "http/MimeTestUtil.h"
#include "http/url/UrlObject.h"
#include "http/url/ZavoraUrl.h"
#include "net/socket/IpAddressText.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"
#include "support/TestPaths.h"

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

    c = crack("http://joe:pw@h");  // no '/' after the '@': still user information
    EXPECT_EQ(c.login, "joe");
    EXPECT_EQ(c.password, "pw");
    EXPECT_EQ(c.host, "h");
    EXPECT_EQ(c.port, 80);
    EXPECT_EQ(c.path, "/");
}

// The host and port of a URL as RFC 3986 section 3.2 reads them: the
// authority ends at the first '/', '?' or '#', the user information is what
// stands before its last '@', and a host that is neither an address nor a
// host name refuses the URL (null host below) rather than being cut to some
// other host. Python's urlsplit and curl read the same host wherever they
// take the text (checked below); the comments say where they differ.
struct HostRow {
    const char* url;
    const char* host;  // null: refused
    int32_t port;
    const char* login;
    const char* password;
    bool ipv6;
};

const std::vector<HostRow>& hostRows() {
    static const std::vector<HostRow> rows = {
        {"https://good.example#@evil.example/", "good.example", 443, "", "", false},
        {"https://good.example?@evil.example/", "good.example", 443, "", "", false},
        {"http://h?q@x", "h", 80, "", "", false},
        // python reads these hosts as written and curl decodes "%2e";
        // neither host exists: nothing is cut from them.
        {"https://good.example%2e.evil.example/", nullptr, 0, "", "", false},
        {"https://good.example&.evil.example/", nullptr, 0, "", "", false},
        {"https://good.example=.evil.example/", nullptr, 0, "", "", false},
        {"https://good.example evil.example/", nullptr, 0, "", "", false},
        {"https://good.example\tevil.example/", nullptr, 0, "", "", false},
        {"https://127.0.0.1%2f.evil.example/", nullptr, 0, "", "", false},
        {"https://1.2.3.300/", nullptr, 0, "", "", false},
        // RFC 3986, python and curl read user information and the host
        // evil.example; browsers read the host good.example: refused.
        {"https://good.example\\@evil.example/", nullptr, 0, "", "", false},
        {"https://alice:secret@good.example", "good.example", 443, "alice", "secret", false},
        {"https://alice:1234@good.example", "good.example", 443, "alice", "1234", false},
        {"https://alice:secret@good.example/p", "good.example", 443, "alice", "secret", false},
        {"https://good.example@evil.example/", "evil.example", 443, "", "", false},
        // Two '@': the last one ends the user information (curl refuses).
        {"https://a@b:pw@good.example/", "good.example", 443, "a@b", "pw", false},
        {"https://u:p@[::1]:444/", "::1", 444, "u", "p", true},
        {"http://[::1]:8080/x", "::1", 8080, "", "", true},
        {"http://[FE80::1%4]:8443/x", "fe80::1", 8443, "", "", true},
        {"http://[fe80::1%25eth0]/", "fe80::1", 80, "", "", true},
        {"http://[::1]evil/", nullptr, 0, "", "", false},
        {"http://[127.0.0.1]/", nullptr, 0, "", "", false},
        {"http://[::1/", nullptr, 0, "", "", false},
        {"http://[fe80::1%lo%x]/", nullptr, 0, "", "", false},
        // A one-letter host with a port after a network scheme (a drive
        // name only in a file URL or a text without a scheme).
        {"http://h:8080/", "h", 8080, "", "", false},
        {"wss://h:8443", "h", 8443, "", "", false},
        {"https://hh:65535/", "hh", 65535, "", "", false},
        {"https://hh:65536/", nullptr, 0, "", "", false},
        {"https://hh:99999999999/", nullptr, 0, "", "", false},
        {"good.example:81/x", "good.example", 81, "", "", false},
        {"https://Good.Example/", "good.example", 443, "", "", false},
        // An address in any form the resolver reads stays as written: the
        // connect and the certificate check read it alike.
        {"https://0x7f.1/", "0x7f.1", 443, "", "", false},
        {"https://10.0.0.010/", "10.0.0.010", 443, "", "", false},
    };
    return rows;
}

TEST(CrackUrl, TheHostIsTheOneRfc3986Reads) {
    for (const HostRow& r : hostRows()) {
        SCOPED_TRACE(r.url);
        StringBuffer host, login, password, path, query, fragment;
        int32_t port = 0;
        bool v6 = false;
        zvtest::RecordingLog log;
        const bool ok =
            crackUrl(r.url, host, port, login, password, path, query, fragment, v6, &log);
        EXPECT_EQ(ok, r.host != nullptr) << log.text();
        if (r.host == nullptr) {
            EXPECT_NE(log.text().find("error: The URL's"), std::string::npos) << log.text();
            EXPECT_EQ(str(login), "");
            EXPECT_EQ(str(password), "");
            continue;
        }
        EXPECT_EQ(str(host), r.host);
        EXPECT_EQ(port, r.port);
        EXPECT_EQ(str(login), r.login);
        EXPECT_EQ(str(password), r.password);
        EXPECT_EQ(v6, r.ipv6);
    }
}

// The load reads the same host; a refused URL fails with its host named
// (never the whole text, which may hold a password).
TEST(UrlObject, LoadTakesTheSameHostOrRefusesTheUrl) {
    for (const HostRow& r : hostRows()) {
        SCOPED_TRACE(r.url);
        zvtest::RecordingLog log;
        UrlObject u;
        const bool ok = u.urlObject_loadUrl(r.url, log);
        EXPECT_EQ(ok, r.host != nullptr) << log.text();
        if (r.host == nullptr) {
            EXPECT_NE(
                log.text().find(
                    "error: Invalid host in URL: it is neither an IP address nor a host name."),
                std::string::npos)
                << log.text();
            EXPECT_EQ(log.text().find("secret"), std::string::npos);
            EXPECT_EQ(str(u.m_host), "");
            continue;
        }
        EXPECT_EQ(str(u.m_host), r.host);
        EXPECT_EQ(u.m_port, r.port);
        EXPECT_EQ(u.m_ipv6, r.ipv6);
        EXPECT_EQ(str(u.m_login), r.login);
    }
    UrlObject u;
    zvtest::RecordingLog log;
    ASSERT_TRUE(u.urlObject_loadUrl("https://alice:secret@good.example", log));
    EXPECT_EQ(str(u.m_url), "https://good.example");
    EXPECT_EQ(str(u.m_path), "/");
}

// Python's urlsplit reads the host and the port of every URL taken above as
// the table and crackUrl do (its hostname keeps an IPv6 zone id, which is no
// part of the host here).
TEST(CrackUrl, TheHostAgreesWithPythonUrlsplit) {
    std::string prog = "from urllib.parse import urlsplit\n";
    std::vector<const HostRow*> taken;
    for (const HostRow& r : hostRows()) {
        if (r.host == nullptr) {
            continue;
        }
        taken.push_back(&r);
        prog += "s = urlsplit(bytes.fromhex('" + zvtest::toHex(zvtest::bytesOf(r.url)) +
                "').decode())\nh = (s.hostname or '').split('%')[0]\n"
                "d = 443 if s.scheme == 'https' else 80\n"
                "print('%s|%d' % (h, s.port or d))\n";
    }
    bool ok = false;
    const std::vector<std::string> lines = zvtest::splitLines(zvtest::runPython(prog, &ok));
    ASSERT_TRUE(ok) << "python3 missing";
    ASSERT_EQ(lines.size(), taken.size());
    for (size_t i = 0; i < taken.size(); ++i) {
        const HostRow& r = *taken[i];
        // A text without a scheme is host[:port] here; python reads a path.
        if (std::string(r.url).find("://") == std::string::npos) {
            continue;
        }
        EXPECT_EQ(lines[i], std::string(r.host) + "|" + std::to_string(r.port)) << r.url;
        const Cracked c = crack(r.url);
        EXPECT_EQ(lines[i], c.host + "|" + std::to_string(c.port)) << r.url;
    }
}

// curl reads the same host wherever it takes the text: its effective URL
// (curl run with every connection sent to a closed port of 127.0.0.1, so
// that nothing leaves the machine) names the host the table and crackUrl
// give.
TEST(CrackUrl, TheHostAgreesWithCurl) {
    if (!zvtest::haveCommand("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    std::string prog =
        "import subprocess, os\nfrom urllib.parse import urlsplit\n"
        "env = {k: v for k, v in os.environ.items() if 'proxy' not in k.lower()}\n"
        "for u in [";
    std::vector<const HostRow*> taken;
    for (const HostRow& r : hostRows()) {
        if (r.host == nullptr || std::string(r.url).find("://") == std::string::npos) {
            continue;
        }
        taken.push_back(&r);
        prog += "bytes.fromhex('" + zvtest::toHex(zvtest::bytesOf(r.url)) + "').decode(),";
    }
    prog +=
        "]:\n"
        "    p = subprocess.run(['curl', '-q', '-sS', '-o', '/dev/null', '-w', '%{url_effective}',"
        " '--connect-to', '::127.0.0.1:1', '--connect-timeout', '2', '--max-time', '3', u],"
        " capture_output=True, text=True, env=env, timeout=10)\n"
        "    if p.returncode == 3:\n"
        "        print('refused')\n"
        "    else:\n"
        "        s = urlsplit(p.stdout)\n"
        "        print('%s|%s' % ((s.hostname or '').split('%')[0], s.port or ''))\n";
    bool ok = false;
    const std::vector<std::string> lines = zvtest::splitLines(zvtest::runPython(prog, &ok));
    ASSERT_TRUE(ok) << "python3 missing";
    ASSERT_EQ(lines.size(), taken.size());
    int compared = 0;
    for (size_t i = 0; i < taken.size(); ++i) {
        const HostRow& r = *taken[i];
        if (lines[i] == "refused") {
            continue;
        }
        ++compared;
        const std::string host = lines[i].substr(0, lines[i].find('|'));
        // curl gives the address of a dotted text in its standard form.
        uint8_t ip[16];
        std::string mine = crack(r.url).host;
        EXPECT_EQ(mine, r.host);
        if (readHostAddress(mine.c_str(), ip) == 4) {
            StringBuffer text;
            ipv4ToText(ip, text);
            mine = str(text);
        }
        EXPECT_EQ(host, mine) << r.url;
    }
    EXPECT_GT(compared, 10);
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
    EXPECT_TRUE(w.m_tls) << "a wss URL never goes in the clear";
    UrlObject ws;
    ASSERT_TRUE(ws.urlObject_loadUrl("WSS://h:8443/s", log));
    EXPECT_EQ(ws.m_port, 8443);
    EXPECT_TRUE(ws.m_tls);
    ASSERT_TRUE(ws.urlObject_loadUrl("ws://h/s", log));
    EXPECT_EQ(ws.m_port, 80);
    EXPECT_FALSE(ws.m_tls);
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

// A field of tests/data/http/url_readings.txt with its \xHH escapes undone.
std::string unescapeField(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A reading of the table: "refused:<text>" as {"refused": text}, else its
// key=value pairs.
std::map<std::string, std::string> readingOf(const std::string& field) {
    std::map<std::string, std::string> kv;
    if (field.rfind("refused:", 0) == 0) {
        kv["refused"] = unescapeField(field.substr(8));
        return kv;
    }
    size_t pos = 0;
    while (pos <= field.size()) {
        size_t end = field.find(' ', pos);
        if (end == std::string::npos) {
            end = field.size();
        }
        const std::string pair = field.substr(pos, end - pos);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            kv[pair.substr(0, eq)] = unescapeField(pair.substr(eq + 1));
        }
        pos = end + 1;
    }
    return kv;
}

std::string asciiLower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return s;
}

// URLs whose scheme could be read as a host (tests/data/http/url_readings.txt,
// made by tools/gen_url_readings.py), each beside what curl's URL parser, the
// curl tool and python's urlsplit read in it. The load reads what the table's
// expect column says. An accepted URL names the host and port curl reads (its
// ASCII letters lower-cased: a UTF-8 host keeps its bytes); a refused one is
// one that curl's tool refuses, whose scheme is not http or https, or whose
// host curl and python read differently, and is never read as a host named
// after its scheme.
TEST(UrlObject, SchemesAreReadAsCurlReadsThemOrRefused) {
    std::ifstream in(zvtest::testDataDir() + "/http/url_readings.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line.rfind("# Generated by tools/gen_url_readings.py", 0), 0u);
    int rows = 0;
    int refused = 0;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        size_t pos = 0;
        for (;;) {
            const size_t tab = line.find('\t', pos);
            f.push_back(line.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
            if (tab == std::string::npos) {
                break;
            }
            pos = tab + 1;
        }
        ASSERT_EQ(f.size(), 5u) << line;
        const std::string url = unescapeField(f[0]);
        SCOPED_TRACE(f[0]);
        auto expect = readingOf(f[1]);
        auto curl = readingOf(f[2]);
        const bool toolRefuses = f[3] == "refused";
        auto python = readingOf(f[4]);
        ++rows;

        zvtest::RecordingLog log;
        UrlObject u;
        const bool ok = u.urlObject_loadUrl(url.c_str(), log);
        if (expect.count("refused") != 0) {
            ++refused;
            EXPECT_FALSE(ok) << str(u.m_host);
            EXPECT_NE(log.text().find("error: " + expect["refused"]), std::string::npos)
                << log.text();
            EXPECT_EQ(str(u.m_host), "");
            const bool referencesDisagree =
                curl.count("refused") == 0 && python["host"] != asciiLower(curl["host"]);
            const bool notHttp =
                curl.count("refused") == 0 && curl["scheme"] != "http" && curl["scheme"] != "https";
            EXPECT_TRUE(toolRefuses || notHttp || referencesDisagree)
                << "refused where curl and python read the same http(s) URL";
            continue;
        }
        ASSERT_TRUE(ok) << log.text();
        EXPECT_EQ(str(u.m_host), expect["host"]);
        EXPECT_EQ(std::to_string(u.m_port), expect["port"]);
        EXPECT_EQ(u.m_tls ? "1" : "0", expect["tls"]);
        EXPECT_EQ(str(u.m_path), expect["path"]);
        EXPECT_EQ(u.m_query.getSize() == 0 ? "-" : str(u.m_query), expect["query"]);
        // crackUrl alone reads the same.
        StringBuffer host, login, password, path, query, fragment;
        int32_t port = 0;
        bool v6 = false;
        ASSERT_TRUE(
            crackUrl(url.c_str(), host, port, login, password, path, query, fragment, v6, nullptr));
        EXPECT_EQ(str(host), expect["host"]);
        // Beside curl's parser: the same host and port.
        ASSERT_EQ(curl.count("refused"), 0u) << curl["refused"];
        EXPECT_EQ(asciiLower(curl["host"]), expect["host"]);
        if (curl["port"] != "-") {
            EXPECT_EQ(curl["port"], expect["port"]);
        }
    }
    EXPECT_GE(rows, 30);
    EXPECT_GE(refused, 15);
}

// The table is what the references read now: the generator run again
// against the installed libcurl and python gives the same rows.
TEST(UrlObject, UrlReadingsTableIsWhatTheReferencesReadNow) {
    if (!zvtest::haveCommand("curl")) {
        GTEST_SKIP() << "curl is not installed";
    }
    bool ok = false;
    const std::string out = zvtest::runCommand("/usr/bin/python3 " + zvtest::sourceDir() +
                                                   "/tools/gen_url_readings.py --check " +
                                                   zvtest::testDataDir() + "/http/url_readings.txt",
                                               &ok);
    EXPECT_TRUE(ok) << out;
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

// The URL as a log shows it: the password of the user information (after
// the first ':' before the authority's last '@') is "***"; a login alone,
// an empty password, and a '@' or ':' of the path stay as they are.
TEST(UrlForLog, MasksThePasswordOfTheUserInformation) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://u:p@h/x", "http://u:***@h/x"},
        {"https://alice:s3cr3t@example.com:8443/a?b#c", "https://alice:***@example.com:8443/a?b#c"},
        {"http://:p@h", "http://:***@h"},
        {"http://a:b:c@d@h/", "http://a:***@h/"},
        {"u:p@h:80/x", "u:***@h:80/x"},
        {"u:pw@h/x?r=http://y", "u:***@h/x?r=http://y"},
        {"evil://u:pw@h/", "evil://u:***@h/"},
        {"http://u@h/x", "http://u@h/x"},
        {"http://u:@h/x", "http://u:@h/x"},
        {"http://h/a:b@c", "http://h/a:b@c"},
        {"http://h?q=a:b@c", "http://h?q=a:b@c"},
        {"", ""},
    };
    for (const auto& [url, shown] : cases) {
        StringBuffer out;
        urlForLog(url, out);
        EXPECT_STREQ(out.getString(), shown) << url;
    }
}

}  // namespace
}  // namespace zavora
