#include "http/cookies/zvCookieJar.h"

#include <new>
#include <string>
#include <unordered_set>

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "http/cookies/zvCookie.h"

namespace zavora {

_zvCookieJar::_zvCookieJar() { cookies.m_deleteItems = true; }

_zvCookieJar::~_zvCookieJar() = default;

_zvCookieJar* _zvCookieJar::createNew() { return new (std::nothrow) _zvCookieJar(); }

bool _zvCookieJar::addCookie(_zvCookie* cookie) {
    if (cookie == nullptr) {
        return false;
    }
    if (!cookies.appendObject(cookie)) {
        delete cookie;
        return false;
    }
    return true;
}

void _zvCookieJar::getCookieHeaderValue(const char* requestDomain, bool allowSecure,
                                        const char* requestPath, StringBuffer& out,
                                        LogBase& log) {
    (void)log;
    out.clear();
    const int32_t n = cookies.getSize();
    bool first = true;
    std::unordered_set<std::string> written;
    for (int32_t i = 0; i < n; ++i) {
        auto* c = static_cast<_zvCookie*>(cookies.elementAt(i));
        if (c != nullptr) {
            c->sent = false;
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        auto* c = static_cast<_zvCookie*>(cookies.elementAt(i));
        if (c == nullptr || !c->domainMatches(requestDomain, requestPath)) {
            continue;
        }
        if (c->secure && !allowSecure) {
            continue;
        }
        std::string name(c->name.getString(), c->name.getSize());
        if (!written.insert(name).second) {
            continue;
        }
        c->sent = true;
        if (!first) {
            out.append("; ");
        }
        out.appendSb(c->name);
        out.appendChar('=');
        out.appendSb(c->value);
        first = false;
    }
}

}  // namespace zavora
