// Fuzz target: the texts a web server controls. The first byte picks:
//  0: URLs: crackUrl of the text, the text joined (redirect resolution) to a
//     set of bases and as a base to a set of references, path normalisation;
//  1: Set-Cookie / Set-Cookie2 header text: cookies parsed for a host, put in
//     a jar, matched, saved to and reloaded from an in-memory cookie store
//     one at a time and as one response (over TLS and not);
//  2: a cookie file (the stored XML document of a domain) loaded as a jar;
//  3: the date parsers (RFC 822 / HTTP dates as used by Expires, ISO 8601).
//
// Checked: a redirect target resolved against the same base again stays the
// same; cookie names survive the cookie file's tag form; a response saved at
// once writes the document that one save after another writes; a response
// that did not come over TLS stores no Secure cookie.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/zvHashMap.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/time/DateParser.h"
#include "core/time/ZavoraSysTime.h"
#include "http/cookies/CookieMgr.h"
#include "http/mime/MimeHeader.h"
#include "http/url/ZavoraUrl.h"
#include "http/cookies/zvCookie.h"
#include "http/cookies/zvCookieJar.h"

namespace {

constexpr const char* kBases[] = {
    "https://www.fuzz.test/a/b/c?q=1#f", "http://fuzz.test", "http://user:pw@[::1]:8080/x/",
    "https://fuzz.test/a/..//b/./c/", "http://fuzz.test/%2e%2e/x;p?y",
};

void urls(const char* text, zavora::LogBase& log) {
    zavora::StringBuffer host, login, password, path, query, fragment;
    int32_t port = 0;
    bool ipv6 = false;
    (void)zavora::crackUrl(text, host, port, login, password, path, query, fragment, ipv6, &log);
    for (const char* base : kBases) {
        zavora::StringBuffer joined;
        zavora::joinUrl(base, text, joined);
        if (joined.beginsWith("http://") || joined.beginsWith("https://")) {
            zavora::StringBuffer again;
            zavora::joinUrl(base, joined.getString(), again);
            ZV_FUZZ_CHECK(again.equals(joined.getString()), "an absolute redirect target resolves to itself");
        }
        (void)zavora::crackUrl(joined.getString(), host, port, login, password, path, query,
                               fragment, ipv6, nullptr);
        zavora::StringBuffer other;
        zavora::joinUrl(text, base + 8, other);
    }
    zavora::StringBuffer norm(text);
    zavora::normalizeUrlPath(norm);
}

void setCookies(const char* text, zavora::LogBase& log) {
    zavora::MimeHeader header;
    zavora::StringBuffer clue;
    (void)header.loadMimeHeaderText(text, nullptr, 0, clue, log);
    zavora::ExtPtrArray found;
    zavora::_zvCookie::getCookies(header, found, "www.fuzz.test", "/a/b/set", log);
    zavora::_zvHashMap memory;
    zavora::CookieMgr mgr;
    zavora::_zvCookieJar* jar = zavora::_zvCookieJar::createNew();
    for (int32_t i = 0; i < found.getSize() && i < 16; ++i) {
        auto* c = static_cast<zavora::_zvCookie*>(found.elementAt(i));
        (void)c->isExpired(log);
        (void)c->domainMatches("www.fuzz.test", "/a/b");
        zavora::StringBuffer tag;
        zavora::CookieMgr::nameToTag(c->name, tag);
        zavora::StringBuffer back;
        zavora::CookieMgr::tagToName(tag.getString(), back);
        ZV_FUZZ_CHECK(back.equals(c->name.getString()), "a cookie name survives its tag form");
        (void)mgr.saveCookie("memory", &memory, "www.fuzz.test", *c, log, nullptr);
    }
    {
        // The same cookies as one response, over TLS and not.
        zavora::ExtPtrArray first;
        for (int32_t i = 0; i < found.getSize() && i < 16; ++i) {
            (void)first.appendObject(found.elementAt(i));
        }
        zavora::_zvHashMap atOnce;
        zavora::_zvHashMap plain;
        (void)mgr.saveCookies("memory", &atOnce, "www.fuzz.test", first, true, log, nullptr);
        (void)mgr.saveCookies("memory", &plain, "www.fuzz.test", first, false, log, nullptr);
        first.removeAllNoDelete();
        zavora::StringBuffer one, all;
        (void)memory.lookupString("fuzz_test.xml", one);
        (void)atOnce.lookupString("fuzz_test.xml", all);
        ZV_FUZZ_CHECK(one.equals(all.getString()), "a response saved at once is saved as one by one");
        zavora::_zvCookieJar* fromPlain =
            mgr.loadCookieJar("memory", &plain, "www.fuzz.test", "/", log);
        if (fromPlain != nullptr) {
            for (int32_t i = 0; i < fromPlain->cookies.getSize(); ++i) {
                auto* c = static_cast<zavora::_zvCookie*>(fromPlain->cookies.elementAt(i));
                ZV_FUZZ_CHECK(!c->secure, "plain HTTP stores no Secure cookie");
            }
            zavora::StringBuffer value;
            fromPlain->getCookieHeaderValue("www.fuzz.test", false, "/a/b", value, log);
            mgr.noteCookiesSent("memory", &plain, "www.fuzz.test", *fromPlain);
            zavora::ZavoraObject::deleteObject(fromPlain);
        }
    }
    if (jar != nullptr) {
        for (int32_t i = found.getSize() - 1; i >= 0; --i) {
            auto* c = static_cast<zavora::_zvCookie*>(found.removeAt(i));
            if (c != nullptr) {
                (void)jar->addCookie(c);
            }
        }
        zavora::StringBuffer value;
        jar->getCookieHeaderValue("www.fuzz.test", true, "/a/b", value, log);
        zavora::ZavoraObject::deleteObject(jar);
    }
    zavora::_zvCookieJar* reloaded = mgr.loadCookieJar("memory", &memory, "www.fuzz.test", "/",
                                                       log);
    zavora::ZavoraObject::deleteObject(reloaded);
}

void cookieFile(const char* text, zavora::LogBase& log) {
    zavora::_zvHashMap memory;
    (void)memory.insertString("fuzz_test.xml", text);
    zavora::CookieMgr mgr;
    zavora::_zvCookieJar* jar = mgr.loadCookieJar("memory", &memory, "www.fuzz.test", "/", log);
    if (jar != nullptr) {
        zavora::StringBuffer value;
        jar->getCookieHeaderValue("www.fuzz.test", false, "/", value, log);
        zavora::ZavoraObject::deleteObject(jar);
    }
}

void dates(const char* text, zavora::LogBase& log) {
    zavora::ZavoraSysTime t;
    (void)zavora::parseRfc822Date(text, t, log);
    int err = 0;
    (void)zavora::parseIsoDateTime(zavora::StringBuffer(text), t, &err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1u << 16) {
        return 0;
    }
    zvfuzz::resetDeterminism();
    zvfuzz::TextCopy in(data + 1, size - 1);
    const char* text = in.text();
    zavora::LogNull log;
    switch (data[0] % 4) {
        case 0:
            urls(text, log);
            break;
        case 1:
            setCookies(text, log);
            break;
        case 2:
            cookieFile(text, log);
            break;
        default:
            dates(text, log);
            break;
    }
    return 0;
}
