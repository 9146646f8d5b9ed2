// Hostile input: bit flips and truncations of URLs, Set-Cookie values and
// cookie documents must not crash, hang or leak.

#include <gtest/gtest.h>

#include <string>

#include "core/containers/ExtPtrArray.h"
#include "core/containers/zvHashMap.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "http/cookies/CookieMgr.h"
#include "http/cookies/zvCookie.h"
#include "http/cookies/zvCookieJar.h"
#include "http/mime/MimeControl.h"
#include "http/mime/MimeField.h"
#include "http/mime/MimeHeader.h"
#include "http/url/UrlObject.h"
#include "http/url/ZavoraUrl.h"
#include "support/Mutate.h"

namespace zavora {
namespace {

// Each mutated URL goes through the cracker, the URL object, the joiner, the base-domain lookup
// and the OAuth normalizer. Apart from the check on a refused URL, results are ignored, so the
// test passes as long as every call returns.
TEST(CookieMutation, CrackUrlAndJoin) {
    // Userinfo, a bracketed IPv6 literal with a zone, a port, dot segments, parameters, a query
    // and a fragment give the mutations a delimiter of each kind to hit.
    const std::string base = "https://joe:pw@[fe80::1%4]:8443/a/./b/../c;p?x=1&y=#frag";
    LogNull log;
    auto run = [&log](const std::string& url) {
        StringBuffer h, l, pw, p, q, f, out;
        int32_t port = 0;
        bool v6 = false;
        // A mutated host may be no host at all: the URL is then refused, and
        // nothing of it is taken.
        if (!crackUrl(url.c_str(), h, port, l, pw, p, q, f, v6, &log)) {
            // The sum is zero only when all four strings are empty; h, port and f are not part of
            // the check.
            EXPECT_EQ(l.getSize() + pw.getSize() + p.getSize() + q.getSize(), 0u) << url;
        }
        UrlObject u;
        (void)u.urlObject_loadUrl(url.c_str(), log);
        // The mutated text is the relative reference here and the base stays fixed.
        joinUrl("http://a/b/c/d;p?q", url.c_str(), out);
        // This runs after a refusal too, with whatever crackUrl left in h.
        getBaseDomain(h.getString(), out);
        (void)normalizeOAuthUrl(url.c_str(), out);
    };
    zvtest::forEachBitFlip(base, run);
    zvtest::forEachTruncation(base, run);
}

TEST(CookieMutation, SetCookieField) {
    // The quoted value holds a semicolon, the domain has a leading dot, mixed case and a port, and
    // the last piece escapes its semicolon with a backslash.
    const std::string base =
        "SID=\"31;d4\"; Path=/docs; Domain=.Example.COM:80; Expires=Wed, 21 Oct 2015 07:28:00 "
        "GMT; Max-Age=-3600; Version=\"1\"; Secure; HttpOnly; SameSite=Lax; x\\;y";
    LogNull log;
    MimeControl control;
    auto run = [&](const std::string& value) {
        MimeField* f = MimeField::createNew();
        // A failed ASSERT leaves only this lambda, not the test, which is also why the lambda must
        // return void.
        ASSERT_NE(f, nullptr);
        (void)f->mfSetContents("Set-Cookie", value.c_str(), control, log);
        _zvCookie* c = _zvCookie::createNew();
        // Loading has to succeed however damaged the value is; only the answers of the two calls
        // after it are left open.
        ASSERT_TRUE(c->loadCookieFromMimeField(*f, 0, log));
        (void)c->isExpired(log);
        (void)c->domainMatches("www.example.com", "/docs/x");
        delete c;
        delete f;
    };
    zvtest::forEachBitFlip(base, run);
    zvtest::forEachTruncation(base, run);
}

// The whole response side: fields read, scoped to a host (a name under a
// public suffix, an address in another spelling) and a request path, and
// matched again.
TEST(CookieMutation, ScopedCollect) {
    const std::string base =
        "Set-Cookie: q=\"x; admin=1\"; Path=docs; Partitioned\r\n"
        "Set-Cookie: d=1; Domain=.a.kyoto.jp.; Secure=no; HttpOnly\r\n"
        "Set-Cookie: p=2; Domain=kyoto.jp; Max-Age=60\r\n"
        "Set-Cookie: ip=3; Domain=0x7f.0.0.2\r\n\r\n";
    LogNull log;
    auto run = [&](const std::string& text) {
        MimeHeader h;
        StringBuffer clue;
        (void)h.loadMimeHeaderText(text.c_str(), nullptr, 0, clue, log);
        // The hosts cover a trailing dot, the same hexadecimal address text as the last cookie's
        // Domain, and an IPv6 literal with a port. One parsed header serves all three.
        for (const char* host : {"x.a.kyoto.jp.", "0x7f.0.0.2", "[::1]:8080"}) {
            ExtPtrArray out;
            // Nothing below deletes the collected cookies; the array is left to free them at the
            // end of each host's turn.
            out.m_deleteItems = true;
            _zvCookie::getCookies(h, out, host, "/dir/set", log);
            for (int32_t i = 0; i < out.getSize(); ++i) {
                auto* c = static_cast<_zvCookie*>(out.elementAt(i));
                (void)c->domainMatches(host, "/dir/x");
                (void)c->domainMatches("y.a.kyoto.jp", nullptr);
            }
        }
    };
    zvtest::forEachBitFlip(base, run);
    zvtest::forEachTruncation(base, run);
}

TEST(CookieMutation, CookieDocument) {
    // Keys read domain, path, name. The escapes stand for characters an element name cannot hold:
    // a__VERTBAR__b is the cookie a|b, and __x24__z is $z. The second key has an empty path.
    const std::string base =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies>\n"
        "<cookie key=\"example.com,/,a__VERTBAR__b\" v=\"1\" maxAge=\"60\" expire=\"Fri, 01 Jan "
        "2038 00:00:00 GMT\" secure=\"yes\"><a__VERTBAR__b>x&amp;y</a__VERTBAR__b></cookie>\n"
        "<cookie key=\"example.com,,__x24__z\" v=\"0\"><__x24__z>2</__x24__z></cookie>\n"
        "</cookies>\n";
    LogNull log;
    auto run = [&](const std::string& doc) {
        // A new map for each mutation keeps the saves below from reaching the next one.
        _zvHashMap mem(7);
        // The entry is named after the domain with its dots as underscores, so example.com is
        // looked up as example_com.xml.
        ASSERT_TRUE(mem.insertString("example_com.xml", doc.c_str()));
        CookieMgr mgr;
        _zvCookieJar* jar = mgr.loadCookieJar("memory", &mem, "example.com", "/", log);
        // A damaged document may give no jar, which is accepted.
        if (jar != nullptr) {
            StringBuffer v;
            jar->getCookieHeaderValue("example.com", true, "/", v, log);
            delete jar;
        }
        _zvCookie* c = _zvCookie::createNew();
        c->setDomain("example.com");
        c->setNameValue("n", "v");
        (void)mgr.saveCookie("memory", &mem, "example.com", *c, log, nullptr);
        // saveCookie takes the cookie by const reference, so it is still this lambda's to delete.
        delete c;
        // One plain response over the same document: a cookie of a stored
        // name, a deletion, and one past the bound of the document.
        ExtPtrArray response;
        response.m_deleteItems = true;
        for (int i = 0; i < 3; ++i) {
            _zvCookie* r = _zvCookie::createNew();
            r->setDomain("example.com");
            r->path.setString("/");
            // The first two names match the document's escaped elements, and n is the name
            // saveCookie was given above.
            r->setNameValue(i == 0 ? "a|b" : (i == 1 ? "$z" : "n"), "w");
            if (i == 1) {
                // An expiry in the past is what makes this cookie a deletion.
                r->expire.setString("Wed, 01 Jan 2020 00:00:00 GMT");
            }
            ASSERT_TRUE(response.appendObject(r));
        }
        (void)mgr.saveCookies("memory", &mem, "example.com", response, false, log, nullptr);
        // Loading again reads what the two saves made of the mutated document.
        jar = mgr.loadCookieJar("memory", &mem, "example.com", "/", log);
        if (jar != nullptr) {
            StringBuffer v;
            jar->getCookieHeaderValue("example.com", false, "/", v, log);
            // The jar is passed by reference, so this has to come before the delete.
            mgr.noteCookiesSent("memory", &mem, "example.com", *jar);
            delete jar;
        }
    };
    zvtest::forEachBitFlip(base, run);
    zvtest::forEachTruncation(base, run);
}

}  // namespace
}  // namespace zavora
