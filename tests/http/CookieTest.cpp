// _zvCookie parsing, RFC 6265 domain and path matching, Max-Age, the "Cookie"
// header value, and accept and send decisions compared with python's
// http.cookiejar.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/containers/ExtPtrArray.h"
#include "core/containers/zvHashMap.h"
#include "core/text/StringBuffer.h"
#include "http/CookieTestUtil.h"
#include "http/MimeTestUtil.h"
#include "http/cookies/CookieMgr.h"
#include "http/cookies/zvCookie.h"
#include "http/cookies/zvCookieJar.h"
#include "http/mime/MimeControl.h"
#include "http/mime/MimeField.h"
#include "http/mime/MimeHeader.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::str;

constexpr int64_t kNow = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
int64_t fixedNow() { return kNow; }

class CookieClock : public ::testing::Test {
protected:
    void SetUp() override { _zvCookie::setClockForTest(&fixedNow); }
    void TearDown() override { _zvCookie::setClockForTest(nullptr); }
};

_zvCookie* parse(const std::string& value, int32_t version = 0) {
    zvtest::RecordingLog log;
    MimeControl control;
    MimeField* f = MimeField::createNew();
    EXPECT_TRUE(f->mfSetContents("Set-Cookie", value.c_str(), control, log));
    _zvCookie* c = _zvCookie::createNew();
    EXPECT_TRUE(c->loadCookieFromMimeField(*f, version, log));
    delete f;
    return c;
}

void collect(const std::string& headerText, const char* defaultDomain, ExtPtrArray& out,
             zvtest::RecordingLog& log, const char* requestPath = nullptr) {
    MimeHeader h;
    StringBuffer clue;
    ASSERT_TRUE(h.loadMimeHeaderText(headerText.c_str(), nullptr, 0, clue, log));
    out.m_deleteItems = true;
    _zvCookie::getCookies(h, out, defaultDomain, requestPath, log);
}

TEST_F(CookieClock, ParsesAttributes) {
    _zvCookie* c = parse("SID=31d4; Path=/; Domain=.Example.COM; Secure; HttpOnly");
    EXPECT_EQ(str(c->name), "SID");
    EXPECT_EQ(str(c->value), "31d4");
    EXPECT_EQ(str(c->domain), ".example.com");
    EXPECT_EQ(str(c->path), "/");
    EXPECT_TRUE(c->secure);
    EXPECT_TRUE(c->httpOnly);
    EXPECT_EQ(c->version, 0);
    delete c;

    struct VersionCase {
        const char* text;
        int32_t version;
    };
    for (const VersionCase& k :
         {VersionCase{"a=1; Version=1", 1}, {"a=1; version=\"1\"", 1}, {"a=1; Version=2", 0}}) {
        c = parse(k.text);
        EXPECT_EQ(c->version, k.version) << k.text;
        delete c;
    }

    // RFC 6265 §5.2: the first piece is the cookie, a later one an
    // attribute (unknown ones ignored), and the first ';' ends the value.
    c = parse("a=1; b=2");
    EXPECT_EQ(str(c->name), "a");
    EXPECT_EQ(str(c->value), "1");
    delete c;

    c = parse("q=\"x;y\"; Priority=High; SameSite=Lax; Discard; Comment=hi; Port=\"80\"");
    EXPECT_EQ(str(c->name), "q");
    EXPECT_EQ(str(c->value), "\"x");
    EXPECT_EQ(str(c->priority), "High");
    EXPECT_EQ(str(c->sameSite), "Lax");
    EXPECT_TRUE(c->discard);
    delete c;
}

// RFC 6265 §5.2: the name-value pair is the text before the first ';'
// (quotes and backslashes mean nothing there), each attribute the text up
// to the next ';'; attributes the engine does not know are ignored, and
// Secure and HttpOnly count by their name alone.
TEST_F(CookieClock, ReadsThePairAsRfc6265Does) {
    struct Case {
        const char* text;
        const char* name;
        const char* value;
        const char* path;
        const char* domain;
        bool secure;
        bool httpOnly;
    };
    const Case cases[] = {
        {"q=\"x; admin=1\"", "q", "\"x", "", "", false, false},
        {"q=x\\; admin=1", "q", "x\\", "", "", false, false},
        {"sid=1; Path=/; Partitioned", "sid", "1", "/", "", false, false},
        {"sid=1; Path=/; admin=1", "sid", "1", "/", "", false, false},
        {"sid=1; admin=1; Path=/p; x", "sid", "1", "/p", "", false, false},
        {" n = v w ; Path = /p ", "n", "v w", "/p", "", false, false},
        {"a=; Path=/", "a", "", "/", "", false, false},
        {"a==b", "a", "=b", "", "", false, false},
        {"a=1; Secure=no; HttpOnly=1", "a", "1", "", "", true, true},
        {"a=1; secure; httponly", "a", "1", "", "", true, true},
        {"a=1; Path; Domain", "a", "1", "", "", false, false},
        {"a=1; Domain=Good.Example.; Domain=", "a", "1", "", "good.example", false, false},
        {"a=1; Domain=0x7f.1", "a", "1", "", "127.0.0.1", false, false},
        {"noequals; Path=/", "", "", "/", "", false, false},
        {"=v; Path=/", "", "v", "/", "", false, false},
        {"Secure; Path=/", "", "", "/", "", false, false},
    };
    for (const Case& k : cases) {
        _zvCookie* c = parse(k.text);
        EXPECT_EQ(str(c->name), k.name) << k.text;
        EXPECT_EQ(str(c->value), k.value) << k.text;
        EXPECT_EQ(str(c->path), k.path) << k.text;
        EXPECT_EQ(str(c->domain), k.domain) << k.text;
        EXPECT_EQ(c->secure, k.secure) << k.text;
        EXPECT_EQ(c->httpOnly, k.httpOnly) << k.text;
        delete c;
    }
}

// RFC 6265 §5.1.4.
TEST(Cookie, DefaultPathIsTheDirectoryOfTheRequest) {
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, "/"},       {"", "/"},         {"x/y", "/"},       {"/", "/"},   {"/set", "/"},
        {"/dir/set", "/dir"}, {"/dir/", "/dir"}, {"/a/b/c", "/a/b"}, {"//x", "/"},
    };
    for (const auto& [requestPath, want] : cases) {
        StringBuffer out("old");
        defaultCookiePath(requestPath, out);
        EXPECT_EQ(str(out), want) << (requestPath != nullptr ? requestPath : "(null)");
    }
}

// RFC 6265 §5.3 steps 4 to 7 at the response: which cookies are kept, their
// domain, host-only flag and path, and the reason logged for each refusal.
// Public suffixes are those of the Public Suffix List (kyoto.jp from its
// ICANN section, github.io and s3.amazonaws.com from its private one, and a
// single unknown label such as "example" by its default rule).
TEST(Cookie, ScopesEachCookieToTheRequestThatSetIt) {
    struct Case {
        const char* setCookie;
        const char* host;
        const char* path;
        const char* refusal;  // null: kept
        const char* domain = nullptr;
        bool hostOnly = false;
        const char* cookiePath = nullptr;
    };
    const char* noMatch = "Cookie domain does not match the request host.";
    const char* suffix = "Cookie domain is a public suffix.";
    const char* noName = "Cookie without a name ignored.";
    const Case cases[] = {
        {"a=1", "good.example", "/dir/set", nullptr, "good.example", true, "/dir"},
        {"a=1; Path=/p", "Good.Example:8080", "/dir/set", nullptr, "good.example", true, "/p"},
        {"a=1; Path=docs", "good.example", "/dir/set", nullptr, "good.example", true, "/dir"},
        {"a=1", "good.example.", "/", nullptr, "good.example", true, "/"},
        {"a=1; Domain=good.example", "a.good.example", "/", nullptr, "good.example", false, "/"},
        {"a=1; Domain=.Good.Example", "good.example", "/", nullptr, ".good.example", false, "/"},
        {"a=1; Domain=good.example.", "a.good.example", "/", nullptr, "good.example", false, "/"},
        {"a=1; Domain=a.good.example", "good.example", "/", noMatch},
        {"a=1; Domain=good.example", "notgood.example", "/", noMatch},
        {"a=1; Domain=kyoto.jp", "a.kyoto.jp", "/", suffix},
        {"a=1; Domain=kyoto.jp", "kyoto.jp", "/", nullptr, "kyoto.jp", true, "/"},
        {"a=1; Domain=a.kyoto.jp", "x.a.kyoto.jp", "/", nullptr, "a.kyoto.jp", false, "/"},
        {"a=1; Domain=github.io", "a.github.io", "/", suffix},
        {"a=1; Domain=s3.amazonaws.com", "b.s3.amazonaws.com", "/", suffix},
        {"a=1; Domain=co.uk", "www.example.co.uk", "/", suffix},
        {"a=1; Domain=.com", "good.com", "/", suffix},
        {"a=1; Domain=example.", "good.example.", "/", suffix},
        {"a=1; Domain=localhost", "localhost", "/", nullptr, "localhost", true, "/"},
        {"a=1; Domain=0.0.2", "0x7f.0.0.2", "/", noMatch},
        {"a=1; Domain=.0.2", "0x7f.0.0.2", "/", noMatch},
        {"a=1; Domain=0.2", "0xa.0.0.2", "/", noMatch},
        {"a=1; Domain=127.0.0.2", "0x7f.0.0.2", "/", nullptr, "127.0.0.2", true, "/"},
        {"a=1; Domain=.0x7f.0.0.2", "127.0.0.2", "/", nullptr, "127.0.0.2", true, "/"},
        {"a=1", "0x7f.1", "/", nullptr, "127.0.0.1", true, "/"},
        {"a=1; Domain=::1", "[0:0::1]:8443", "/", nullptr, "::1", true, "/"},
        {"a=1; Domain=127.0.0.1", "example.com", "/", noMatch},
        {"noequals; Path=/", "good.example", "/", noName},
        {"=v", "good.example", "/", noName},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.setCookie) + " from " + k.host + k.path);
        zvtest::RecordingLog log;
        ExtPtrArray out;
        collect(std::string("Set-Cookie: ") + k.setCookie + "\r\n\r\n", k.host, out, log, k.path);
        if (k.refusal != nullptr) {
            EXPECT_EQ(out.getSize(), 0);
            EXPECT_NE(log.text().find(std::string("info: ") + k.refusal), std::string::npos)
                << log.text();
            continue;
        }
        ASSERT_EQ(out.getSize(), 1);
        auto* c = static_cast<_zvCookie*>(out.elementAt(0));
        EXPECT_EQ(str(c->domain), k.domain);
        EXPECT_EQ(c->hostOnly, k.hostOnly);
        EXPECT_EQ(str(c->path), k.cookiePath);
    }
}

// RFC 6265bis §5.6 step 1 and §5.7 step 4: a field holding a control character
// (TAB aside) and a cookie of more than 4,096 bytes of name and value are
// ignored; the other fields of the response are kept. An attribute of more
// than 1,024 bytes is ignored and its cookie kept.
TEST(Cookie, IgnoresControlCharactersAndOversizedCookies) {
    const std::string name4000(4000, 'n');
    struct Case {
        std::string setCookie;
        const char* refusal;  // null: kept
    };
    const char* control = "Cookie with a control character ignored.";
    const char* tooLong = "Cookie longer than 4096 bytes ignored.";
    const std::vector<Case> cases = {
        {"a\x01b=1", control},
        {"ab=1\x02", control},
        {"ab=x\x7fy", control},
        {"ab=x\x1by", control},
        {"ab=x\x08y", control},
        {"ab=1; Path=/\x03", control},
        {"ab=x\ty; Path=/", nullptr},
        {"ab=x\x80y", nullptr},
        {name4000 + "=" + std::string(96, 'v'), nullptr},
        {name4000 + "=" + std::string(97, 'v'), tooLong},
        {"big=" + std::string(4093, 'v'), nullptr},
        {"big=" + std::string(4997, 'v'), tooLong},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.setCookie.substr(0, 40) + " (" + std::to_string(k.setCookie.size()) + ")");
        zvtest::RecordingLog log;
        ExtPtrArray out;
        collect(
            "Set-Cookie: first=1\r\nSet-Cookie: " + k.setCookie + "\r\nSet-Cookie: last=1\r\n\r\n",
            "good.example", out, log, "/");
        const int kept = k.refusal == nullptr ? 1 : 0;
        ASSERT_EQ(out.getSize(), 2 + kept);
        EXPECT_EQ(str(static_cast<_zvCookie*>(out.elementAt(0))->name), "first");
        EXPECT_EQ(str(static_cast<_zvCookie*>(out.elementAt(1 + kept))->name), "last");
        if (k.refusal != nullptr) {
            EXPECT_NE(log.text().find(std::string("info: ") + k.refusal), std::string::npos)
                << log.text();
        }
    }

    // A TAB inside a value stays in it.
    zvtest::RecordingLog log;
    ExtPtrArray out;
    collect("Set-Cookie: t=a\tb; Path=/\r\n\r\n", "good.example", out, log, "/");
    ASSERT_EQ(out.getSize(), 1);
    EXPECT_EQ(str(static_cast<_zvCookie*>(out.elementAt(0))->value), "a\tb");

    // An attribute of more than 1,024 bytes is ignored, the cookie kept.
    ExtPtrArray longAttr;
    collect("Set-Cookie: p=1; Path=/" + std::string(1024, 'x') + "\r\nSet-Cookie: q=1; Path=/" +
                std::string(1023, 'x') + "\r\n\r\n",
            "good.example", longAttr, log, "/dir/set");
    ASSERT_EQ(longAttr.getSize(), 2);
    EXPECT_EQ(str(static_cast<_zvCookie*>(longAttr.elementAt(0))->path), "/dir");
    EXPECT_EQ(static_cast<_zvCookie*>(longAttr.elementAt(1))->path.getSize(), 1024u);
}

// RFC 6265 §5.4 step 1 with §5.1.3: a host-only cookie goes to its host
// alone, a domain cookie to its domain and the names below it, an address
// to itself in whatever spelling the connect reads.
TEST(Cookie, HostOnlyCookiesMatchTheirHostAlone) {
    struct Case {
        const char* domain;
        bool hostOnly;
        const char* host;
        bool match;
    };
    const Case cases[] = {
        {"good.example", true, "good.example", true},
        {"good.example", true, "GOOD.example.", true},
        {"good.example", true, "good.example:8080", true},
        {"good.example", true, "sub.good.example", false},
        {"a.good.example", true, "xa.good.example", false},
        {"a.good.example", true, "good.example", false},
        {"good.example", false, "sub.good.example", true},
        {".good.example", false, "good.example", true},
        {"a.good.example", false, "xa.good.example", false},
        {"a.good.example", false, "b.a.good.example", true},
        {"127.0.0.2", true, "0x7f.0.0.2", true},
        {"127.0.0.2", true, "0177.0.0.2", true},
        {"127.0.0.2", true, "127.1.0.2", false},
        {"0.0.2", false, "0x7f.0.0.2", false},
        {"0.2", false, "0xa.0.0.2", false},
        {"::1", true, "0:0:0:0:0:0:0:1", true},
        {"", true, "", false},
    };
    _zvCookie* c = _zvCookie::createNew();
    for (const Case& k : cases) {
        c->setDomain(k.domain);
        c->hostOnly = k.hostOnly;
        EXPECT_EQ(c->domainMatches(k.host, "/"), k.match)
            << k.domain << (k.hostOnly ? " (host-only) " : " ") << k.host;
    }
    delete c;
}

TEST_F(CookieClock, MaxAgeWinsOverExpires) {
    struct Case {
        const char* text;
        int32_t maxAge;
        const char* expire;
        bool expired;
    };
    const Case cases[] = {
        {"a=1; Max-Age=3600", 3600, "Tue, 14 Nov 2023 23:13:20 GMT", false},
        {"a=1; Max-Age=0", 0, "Thu, 01 Jan 1970 00:00:00 GMT", true},
        {"a=1; Max-Age=-1", -1, "Thu, 01 Jan 1970 00:00:00 GMT", true},
        {"a=1; Expires=Fri, 01 Jan 2038 00:00:00 GMT; Max-Age=0", 0,
         "Thu, 01 Jan 1970 00:00:00 GMT", true},
        {"a=1; Max-Age=3600; Expires=Wed, 01 Jan 2020 00:00:00 GMT", 3600,
         "Tue, 14 Nov 2023 23:13:20 GMT", false},
        {"a=1; Max-Age=soon", 0, "", false},
        {"a=1; Expires=Wed, 01 Jan 2020 00:00:00 GMT", 0, "Wed, 01 Jan 2020 00:00:00 GMT", true},
        {"a=1; Expires=not a date", 0, "not a date", false},
    };
    zvtest::RecordingLog log;
    for (const Case& k : cases) {
        _zvCookie* c = parse(k.text);
        EXPECT_EQ(c->maxAge, k.maxAge) << k.text;
        EXPECT_EQ(str(c->expire), k.expire) << k.text;
        EXPECT_EQ(c->isExpired(log), k.expired) << k.text;
        delete c;
    }
}

TEST(Cookie, CollectsWithDefaultDomainAndChecksDomainAttribute) {
    zvtest::RecordingLog log;
    ExtPtrArray out;
    collect(
        "Set-Cookie: a=1\r\n"
        "Set-Cookie2: b=2\r\n"
        "Set-Cookies: c=3\r\n"
        "Set-Cookie: d=4; Domain=example.com\r\n"
        "Set-Cookie: e=5; Domain=other.example.com\r\n"
        "Set-Cookie: f=6; Domain=evil.com\r\n"
        "\r\n",
        "Shop.Example.COM:8080", out, log);
    ASSERT_EQ(out.getSize(), 3);
    auto at = [&out](int i) { return static_cast<_zvCookie*>(out.elementAt(i)); };
    EXPECT_EQ(str(at(0)->name), "a");
    EXPECT_EQ(str(at(0)->domain), "shop.example.com");
    EXPECT_EQ(at(1)->version, 1);
    EXPECT_EQ(str(at(2)->name), "d");
    EXPECT_NE(log.text().find("info: Cookie domain does not match the request host."),
              std::string::npos);

    ExtPtrArray out2;
    collect("Set-Cookie: a=1\r\n\r\n", ".www.example.com", out2, log);
    ASSERT_EQ(out2.getSize(), 1);
    EXPECT_EQ(str(static_cast<_zvCookie*>(out2.elementAt(0))->domain), ".www.example.com")
        << "kept as given, never widened to the parent";

    ExtPtrArray out3;  // no default domain: a cookie without Domain is dropped
    collect("Set-Cookie: a=1\r\nSet-Cookie: b=1; Domain=x.org\r\n\r\n", nullptr, out3, log);
    ASSERT_EQ(out3.getSize(), 1);
}

TEST(Cookie, DomainAndPathMatching) {
    _zvCookie* c = _zvCookie::createNew();
    c->setDomain(".example.com");
    struct Case {
        const char* domain;
        const char* path;
        const char* host;
        const char* reqPath;
        bool match;
    };
    const Case cases[] = {
        {".example.com", "", "example.com", nullptr, true},
        {".example.com", "", "a.example.com", nullptr, true},
        {".example.com", "", "EXAMPLE.com", nullptr, true},
        {".example.com", "", "example.org", nullptr, false},
        {".example.com", "", "badexample.com", nullptr, false},
        {"example.com", "", "badexample.com", nullptr, false},
        {"example.com", "", "a.example.com", nullptr, true},
        {"0.7", "", "10.0.0.7", nullptr, false},
        {"10.0.0.7", "", "10.0.0.7", nullptr, true},
        {"h", "/docs", "h", "/docs", true},
        {"h", "/docs", "h", "/docs/x", true},
        {"h", "/docs", "h", "/docsy", false},
        {"h", "/docs", "h", "/Docs", false},
        {"h", "/docs/", "h", "/docs/x", true},
        {"h", "/docs/", "h", "/docs", false},
        {"h", "/", "h", "/anything", true},
        {"h", "", "h", "/anything", true},
    };
    for (const Case& k : cases) {
        c->setDomain(k.domain);
        c->path.setString(k.path);
        EXPECT_EQ(c->domainMatches(k.host, k.reqPath), k.match)
            << k.domain << " " << k.path << " " << k.host << " "
            << (k.reqPath ? k.reqPath : "(null)");
    }
    delete c;
}

TEST(CookieJar, HeaderValue) {
    _zvCookieJar* jar = _zvCookieJar::createNew();
    auto add = [jar](const char* name, const char* value, bool secure) {
        _zvCookie* c = _zvCookie::createNew();
        c->setDomain("example.com");
        c->setNameValue(name, value);
        c->secure = secure;
        ASSERT_TRUE(jar->addCookie(c));
    };
    add("a", "1", false);
    add("id", "first", false);
    add("s", "x", true);
    add("id", "second", false);
    add("b", "2", false);
    zvtest::RecordingLog log;
    StringBuffer out;
    jar->getCookieHeaderValue("example.com", false, "/", out, log);
    EXPECT_EQ(str(out), "a=1; id=first; b=2");
    jar->getCookieHeaderValue("example.com", true, "/", out, log);
    EXPECT_EQ(str(out), "a=1; id=first; s=x; b=2");
    jar->getCookieHeaderValue("example.org", true, "/", out, log);
    EXPECT_EQ(str(out), "");
    delete jar;
}

// The Cookie line past its bound of 8,000 bytes, and the one cookie sent of
// each name. The cookies of a row are set in its order on good.example (a
// host-only one by good.example itself, one of a Domain attribute by any
// host of the domain); "#N" stands for a value of N bytes, and names of four
// letters with values of 3,990 bytes make cookies of 3,995: two fit beside
// "sid=good", three do not. Before, the room went to the longer paths and
// then to the newer cookies, and of one name the first in that order was
// sent, so that whoever could add newer cookies took the line. Of one name
// the host-only cookie goes before a Secure one of the domain: any sibling
// host with a certificate can set the latter.
TEST(CookieJar, TheLineKeepsWhatOnlyTheSiteCouldSet) {
    struct Set {
        const char* name;
        const char* value;  // "#N": N bytes
        const char* path;
        bool secure;
        bool hostOnly;
    };
    struct Row {
        const char* what;
        std::vector<Set> cookies;
        bool https;
        const char* path;
        const char* want;
    };
    const std::vector<Row> rows = {
        {"plain http cookies filling the line leave the Secure one",
         {{"sid", "good", "/", true, true},
          {"big1", "#3990", "/", false, true},
          {"big2", "#3990", "/", false, true}},
         true,
         "/",
         "sid=good; big1=#3990"},
        {"(over http the two of them fit)",
         {{"sid", "good", "/", true, true},
          {"big1", "#3990", "/", false, true},
          {"big2", "#3990", "/", false, true}},
         false,
         "/",
         "big1=#3990; big2=#3990"},
        {"(cookies that fit all go)",
         {{"sid", "good", "/", true, true},
          {"big1", "#3900", "/", false, true},
          {"big2", "#3900", "/", false, true}},
         true,
         "/",
         "sid=good; big1=#3900; big2=#3900"},
        {"Domain cookies of another host leave the host-only one",
         {{"dom1", "#3990", "/", false, false},
          {"dom2", "#3990", "/", false, false},
          {"mine", "#3990", "/", false, true}},
         true,
         "/",
         "dom1=#3990; mine=#3990"},
        {"a Secure Domain cookie stays before plain host-only ones",
         {{"own1", "#3990", "/", false, true},
          {"own2", "#3990", "/", false, true},
          {"sdom", "#3990", "/", true, false}},
         true,
         "/",
         "own1=#3990; sdom=#3990"},
        {"older cookies of a longer path leave the Secure one",
         {{"app1", "#3990", "/app", false, true},
          {"app2", "#3990", "/app", false, true},
          {"sid", "good", "/", true, true}},
         true,
         "/app/x",
         "app1=#3990; sid=good"},
        {"of cookies alike the newest is left out",
         {{"old1", "#3990", "/", false, true},
          {"old2", "#3990", "/", false, true},
          {"new1", "#3990", "/", false, true}},
         true,
         "/",
         "old1=#3990; old2=#3990"},
        {"a cookie too large for the room left does not keep out a smaller one",
         {{"sid", "good", "/", true, true},
          {"big1", "#3990", "/", false, true},
          {"big2", "#3990", "/", false, true},
          {"s", "1", "/", false, true}},
         true,
         "/",
         "sid=good; big1=#3990; s=1"},
        {"a sibling's earlier plain cookie of the name leaves the Secure host-only one",
         {{"sid", "evil", "/", false, false}, {"sid", "good", "/", true, true}},
         true,
         "/",
         "sid=good"},
        {"(over http only the plain one can go)",
         {{"sid", "evil", "/", false, false}, {"sid", "good", "/", true, true}},
         false,
         "/",
         "sid=evil"},
        {"of two Secure ones the host-only one",
         {{"sid", "evil", "/", true, false}, {"sid", "good", "/", true, true}},
         true,
         "/",
         "sid=good"},
        {"of two plain ones the host-only one",
         {{"sid", "evil", "/", false, false}, {"sid", "good", "/", false, true}},
         true,
         "/",
         "sid=good"},
        {"a sibling's Secure cookie of the name leaves the plain host-only one",
         {{"sid", "good", "/", false, true}, {"sid", "evil", "/", true, false}},
         true,
         "/",
         "sid=good"},
        {"(set before the host's own)",
         {{"sid", "evil", "/", true, false}, {"sid", "good", "/", false, true}},
         true,
         "/",
         "sid=good"},
        {"(of a longer path)",
         {{"sid", "good", "/", false, true}, {"sid", "evil", "/app", true, false}},
         true,
         "/app/x",
         "sid=good"},
        {"of two Domain ones the Secure one",
         {{"sid", "plain", "/", false, false}, {"sid", "sec", "/", true, false}},
         true,
         "/",
         "sid=sec"},
        {"the Secure one before one of a longer path",
         {{"sid", "plain", "/app", false, true}, {"sid", "good", "/", true, true}},
         true,
         "/app/x",
         "sid=good"},
        {"of standing alike the longer path",
         {{"sid", "short", "/", false, true}, {"sid", "long", "/app", false, true}},
         true,
         "/app/x",
         "sid=long"},
        {"of standing and path alike the earlier",
         {{"sid", "first", "/", false, false}, {"sid", "second", "/", false, false}},
         true,
         "/",
         "sid=first"},
        {"the line stays in RFC 6265 order",
         {{"a", "1", "/", false, false},
          {"b", "1", "/app", true, true},
          {"c", "1", "/", true, true},
          {"d", "1", "/app/x", false, true}},
         true,
         "/app/x/y",
         "d=1; b=1; a=1; c=1"},
    };
    auto valueOf = [](const char* v) {
        return v[0] == '#' ? std::string(static_cast<size_t>(std::stoi(v + 1)), 'v')
                           : std::string(v);
    };
    for (const Row& r : rows) {
        _zvCookieJar* jar = _zvCookieJar::createNew();
        for (const Set& k : r.cookies) {
            _zvCookie* c = _zvCookie::createNew();
            c->setDomain("good.example");
            c->path.setString(k.path);
            c->setNameValue(k.name, valueOf(k.value).c_str());
            c->secure = k.secure;
            c->hostOnly = k.hostOnly;
            ASSERT_TRUE(jar->addCookie(c));
        }
        zvtest::RecordingLog log;
        StringBuffer out;
        jar->getCookieHeaderValue("good.example", r.https, r.path, out, log);
        EXPECT_LE(out.getSize(), 8000u) << r.what;
        EXPECT_EQ(zvtest::cookieSummary(str(out)), r.want) << r.what;
        delete jar;
    }
}

// One Set-Cookie field sent by the host of setUrl, then a request to reqUrl:
// the "Cookie" value through the whole engine path (getCookies, saveCookie and
// loadCookieJar in memory mode, getCookieHeaderValue) against python's
// CookieJar with DefaultCookiePolicy(strict_domain=True) (which refuses
// the country-code second levels, co.uk) and DomainStrictNonDomain (which
// sends a cookie set without Domain to its host alone, RFC 6265 §5.3 step
// 6), both at the same fixed time.
struct PyCase {
    std::string setCookie;
    std::string setHost;
    std::string setPath;
    std::string reqHost;
    std::string reqPath;
};

std::string engineCookieValue(const PyCase& k) {
    zvtest::RecordingLog log;
    _zvHashMap memory(31);
    ExtPtrArray got;
    collect("Set-Cookie: " + k.setCookie + "\r\n\r\n", k.setHost.c_str(), got, log,
            k.setPath.c_str());
    CookieMgr mgr;
    for (int i = 0; i < got.getSize(); ++i) {
        auto* c = static_cast<_zvCookie*>(got.elementAt(i));
        EXPECT_TRUE(mgr.saveCookie("memory", &memory, k.setHost.c_str(), *c, log, nullptr));
    }
    _zvCookieJar* jar =
        mgr.loadCookieJar("memory", &memory, k.reqHost.c_str(), k.reqPath.c_str(), log);
    if (jar == nullptr) {
        return "";
    }
    StringBuffer out;
    jar->getCookieHeaderValue(k.reqHost.c_str(), true, k.reqPath.c_str(), out, log);
    delete jar;
    return str(out);
}

std::string urlOf(const std::string& host, const std::string& path) {
    bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + path;
}

TEST_F(CookieClock, DomainCookiesAgreeWithPythonCookiejar) {
    const std::string future = "Fri, 01 Jan 2038 00:00:00 GMT";
    const std::string past = "Wed, 01 Jan 2020 00:00:00 GMT";
    const std::vector<PyCase> cases = {
        // Sibling, parent and foreign domains.
        {"a=1; Domain=example.com; Path=/", "www.example.com", "/", "api.example.com", "/"},
        {"a=1; Domain=example.com; Path=/", "www.example.com", "/", "example.com", "/"},
        {"a=1; Domain=api.example.com; Path=/", "www.example.com", "/", "api.example.com", "/"},
        {"a=1; Domain=a.www.example.com; Path=/", "www.example.com", "/", "a.www.example.com", "/"},
        {"a=1; Domain=evil.org; Path=/", "www.example.com", "/", "evil.org", "/"},
        {"a=1; Domain=.example.com; Path=/", "shop.example.com", "/", "x.shop.example.com", "/"},
        // example.com must not reach badexample.com, nor the reverse.
        {"a=1; Domain=example.com; Path=/", "example.com", "/", "badexample.com", "/"},
        {"a=1; Domain=badexample.com; Path=/", "badexample.com", "/", "example.com", "/"},
        {"a=1; Domain=example.com; Path=/", "badexample.com", "/", "badexample.com", "/"},
        // IP hosts.
        {"a=1; Domain=10.0.0.7; Path=/", "10.0.0.7", "/", "10.0.0.7", "/"},
        {"a=1; Domain=10.0.0.7; Path=/", "10.0.0.7", "/", "192.168.0.7", "/"},
        // Paths.
        {"a=1; Domain=example.com; Path=/docs", "example.com", "/docs", "example.com", "/docs"},
        {"a=1; Domain=example.com; Path=/docs", "example.com", "/docs", "example.com", "/docsy"},
        {"a=1; Domain=example.com; Path=/docs", "example.com", "/docs", "example.com", "/docs/x"},
        {"a=1; Domain=example.com; Path=/docs/", "example.com", "/docs/", "example.com", "/docs"},
        // Max-Age with and without Expires.
        {"a=1; Domain=example.com; Path=/; Max-Age=0", "example.com", "/", "example.com", "/"},
        {"a=1; Domain=example.com; Path=/; Max-Age=-1", "example.com", "/", "example.com", "/"},
        {"a=1; Domain=example.com; Path=/; Max-Age=3600", "example.com", "/", "example.com", "/"},
        {"a=1; Domain=example.com; Path=/; Max-Age=0; Expires=" + future, "example.com", "/",
         "example.com", "/"},
        {"a=1; Domain=example.com; Path=/; Max-Age=3600; Expires=" + past, "example.com", "/",
         "example.com", "/"},
        {"a=1; Domain=example.com; Path=/; Expires=" + past, "example.com", "/", "example.com",
         "/"},
        {"a=1; Domain=example.com; Path=/; Expires=" + future, "example.com", "/", "example.com",
         "/"},
        // Without Domain: the setting host alone.
        {"a=1; Path=/", "example.com", "/", "www.example.com", "/"},
        {"a=1; Path=/", "www.example.com", "/", "example.com", "/"},
        {"a=1; Path=/", "a.example.com", "/", "xa.example.com", "/"},
        {"a=1; Path=/", "a.example.com", "/", "a.example.com", "/x"},
        // Without Path: the directory of the request.
        {"a=1", "example.com", "/dir/set", "example.com", "/dir/x"},
        {"a=1", "example.com", "/dir/set", "example.com", "/dir"},
        {"a=1", "example.com", "/dir/set", "example.com", "/dirx"},
        {"a=1", "example.com", "/dir/set", "example.com", "/other"},
        {"a=1", "example.com", "/set", "example.com", "/other"},
        // The first ';' ends the pair; other pieces are attributes.
        {"q=\"x; admin=1\"; Path=/", "example.com", "/", "example.com", "/"},
        {"sid=1; Path=/; Partitioned", "example.com", "/", "example.com", "/"},
        {"sid=1; Path=/; admin=1", "example.com", "/", "example.com", "/"},
        {"a=1; b=2; Path=/", "example.com", "/", "example.com", "/"},
        {"=v; Path=/", "example.com", "/", "example.com", "/"},
        // A Domain is kept as given (one leading dot stripped), never
        // widened to its parent.
        {"a=1; Domain=.www.example.com; Path=/", "www.example.com", "/", "api.example.com", "/"},
        {"a=1; Domain=.www.example.com; Path=/", "www.example.com", "/", "example.com", "/"},
        {"a=1; Domain=.www.example.com; Path=/", "www.example.com", "/", "x.www.example.com", "/"},
        {"a=1; Domain=www.example.com; Path=/", "a.www.example.com", "/", "www.example.com", "/"},
        // Public suffixes: a top-level domain and a country's second level.
        {"a=1; Domain=com; Path=/", "www.example.com", "/", "other.com", "/"},
        {"a=1; Domain=.com; Path=/", "www.example.com", "/", "www.example.com", "/"},
        {"a=1; Domain=co.uk; Path=/", "www.example.co.uk", "/", "evil.co.uk", "/"},
        {"a=1; Domain=.co.uk; Path=/", "www.example.co.uk", "/", "www.example.co.uk", "/"},
        {"a=1; Domain=com.au; Path=/", "shop.example.com.au", "/", "other.com.au", "/"},
        {"a=1; Domain=ac.jp; Path=/", "u.example.ac.jp", "/", "u.example.ac.jp", "/"},
        {"a=1; Domain=example.co.uk; Path=/", "www.example.co.uk", "/", "shop.example.co.uk", "/"},
        {"a=1; Domain=example.de; Path=/", "www.example.de", "/", "shop.example.de", "/"},
        // A registrable domain below a public suffix of three labels: its
        // hosts share its cookies.
        {"a=1; Domain=city.ca.us; Path=/", "a.city.ca.us", "/", "b.city.ca.us", "/"},
        {"a=1; Path=/", "a.city.ca.us", "/", "b.city.ca.us", "/"},
        // An address other than the host.
        {"a=1; Domain=10.0.0.8; Path=/", "10.0.0.7", "/", "10.0.0.8", "/"},
        {"a=1; Domain=127.0.0.1; Path=/", "example.com", "/", "127.0.0.1", "/"},
    };
    std::string prog =
        "import http.cookiejar as cj, urllib.request, email.message\n"
        "cj.time.time = lambda: " +
        std::to_string(kNow) +
        "\n"
        "class R:\n"
        "    def __init__(s, v): s.v = v\n"
        "    def info(s):\n"
        "        m = email.message.Message()\n"
        "        m['Set-Cookie'] = s.v\n"
        "        return m\n"
        "def run(sc, su, ru):\n"
        "    jar = cj.CookieJar(cj.DefaultCookiePolicy(strict_domain=True,\n"
        "        strict_ns_domain=cj.DefaultCookiePolicy.DomainStrictNonDomain))\n"
        "    jar.extract_cookies(R(sc), urllib.request.Request(su))\n"
        "    r = urllib.request.Request(ru)\n"
        "    jar.add_cookie_header(r)\n"
        "    print('=' + (r.get_header('Cookie') or ''))\n";
    for (const PyCase& k : cases) {
        prog += "run('" + k.setCookie + "', '" + urlOf(k.setHost, k.setPath) + "', '" +
                urlOf(k.reqHost, k.reqPath) + "')\n";
    }
    bool ok = false;
    std::vector<std::string> lines = zvtest::splitLines(zvtest::runPython(prog, &ok));
    ASSERT_TRUE(ok) << "python3 missing";
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const PyCase& k = cases[i];
        std::string mine = "=" + engineCookieValue(k);
        std::string python = lines[i];
        // Where python differs on purpose: it accepts Domain=<parent> from an
        // IPv4 host by byte suffix (RFC 6265 §5.1.3 allows only the address
        // itself).
        EXPECT_EQ(mine, python) << k.setCookie << " from " << k.setHost << k.setPath << " to "
                                << k.reqHost << k.reqPath;
    }
}

// Cases where python's http.cookiejar deliberately differs: it compares an
// IPv4 host by byte suffix, so Domain=0.7 set by 10.0.0.7 reaches 192.168.0.7.
TEST_F(CookieClock, IpHostsShareNoDomainUnlikePython) {
    PyCase k{"a=1; Domain=0.7; Path=/", "10.0.0.7", "/", "192.168.0.7", "/"};
    EXPECT_EQ(engineCookieValue(k), "");
    PyCase same{"a=1; Domain=0.7; Path=/", "10.0.0.7", "/", "10.0.0.7", "/"};
    EXPECT_EQ(engineCookieValue(same), "");
    PyCase v6{"a=1; Domain=::1; Path=/", "::1", "/", "::1", "/"};
    EXPECT_EQ(engineCookieValue(v6), "a=1");
    PyCase v6other{"a=1; Domain=::1; Path=/", "::2", "/", "::2", "/"};
    EXPECT_EQ(engineCookieValue(v6other), "");
}

// RFC 6265 section 5.3 step 5, where python's cookiejar refuses every
// Domain without an embedded dot: a public suffix that is the host itself
// is kept as a cookie of that host (as one without Domain); set by another
// host it is refused.
TEST_F(CookieClock, PublicSuffixThatIsTheHostKeepsTheCookie) {
    PyCase self{"a=1; Domain=localhost; Path=/", "localhost", "/", "localhost", "/"};
    EXPECT_EQ(engineCookieValue(self), "a=1");
    PyCase other{"a=1; Domain=localhost; Path=/", "x.localhost", "/", "localhost", "/"};
    EXPECT_EQ(engineCookieValue(other), "");
}

}  // namespace
}  // namespace zavora
