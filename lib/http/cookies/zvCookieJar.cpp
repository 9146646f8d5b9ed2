#include "http/cookies/zvCookieJar.h"

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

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
                                        const char* requestPath, StringBuffer& out, LogBase& log) {
    out.clear();
    const int32_t n = cookies.getSize();
    // The matching cookies in the order of RFC 6265 section 5.4 step 2.
    std::vector<_zvCookie*> matching;
    for (int32_t i = 0; i < n; ++i) {
        auto* c = static_cast<_zvCookie*>(cookies.elementAt(i));
        if (c == nullptr) {
            continue;
        }
        c->sent = false;
        if (!c->domainMatches(requestDomain, requestPath) || (c->secure && !allowSecure)) {
            continue;
        }
        matching.push_back(c);
    }
    std::stable_sort(matching.begin(), matching.end(), [](const _zvCookie* a, const _zvCookie* b) {
        return a->path.getSize() > b->path.getSize();
    });
    // Which cookie of a name speaks for the name: the host-only one (only
    // this host could set it), then among cookies of equal scope the Secure
    // one (only an answer over TLS set it). Scope comes first because any
    // sibling host with a certificate can set a Secure cookie of
    // Domain=<parent>, which would otherwise replace this host's own session
    // cookie in every https request to it.
    auto precedence = [allowSecure](const _zvCookie* c) {
        return (c->hostOnly ? 2 : 0) + (c->secure && allowSecure ? 1 : 0);
    };
    // One per name: the one of the highest precedence, then the first in the
    // order above (the longer path, then the earlier). Servers differ in
    // which of two cookies of one name they read (the first or the last), so
    // the line carries one and the choice is made here, not by each server.
    std::unordered_map<std::string, size_t> byName;
    for (size_t i = 0; i < matching.size(); ++i) {
        const _zvCookie* c = matching[i];
        auto [it, fresh] = byName.emplace(std::string(c->name.getString(), c->name.getSize()), i);
        if (!fresh && precedence(c) > precedence(matching[it->second])) {
            it->second = i;
        }
    }
    // How firmly a cookie holds its room in the line: a Secure one (only an
    // answer over TLS set it), then a host-only one (only this host set it).
    // What a plain http answer or another host of the domain adds, of any
    // name and size, comes after them.
    auto standing = [allowSecure](const _zvCookie* c) {
        return (c->secure && allowSecure ? 2 : 0) + (c->hostOnly ? 1 : 0);
    };
    std::vector<size_t> candidates;
    candidates.reserve(byName.size());
    for (const auto& [name, at] : byName) {
        candidates.push_back(at);
    }
    std::sort(candidates.begin(), candidates.end());
    // The room goes by standing, then by the order above: whoever can add
    // cookies of their own (plain http, a sibling host) takes it last.
    std::vector<size_t> byClaim(candidates);
    std::stable_sort(byClaim.begin(), byClaim.end(), [&](size_t a, size_t b) {
        return standing(matching[a]) > standing(matching[b]);
    });
    std::vector<bool> chosen(matching.size(), false);
    uint64_t used = 0;
    uint32_t leftOut = 0;
    for (size_t i : byClaim) {
        const _zvCookie* c = matching[i];
        const uint64_t size =
            static_cast<uint64_t>(c->name.getSize()) + 1 + c->value.getSize() + (used != 0 ? 2 : 0);
        if (used + size > kMaxHeaderValueBytes) {
            ++leftOut;
            continue;
        }
        used += size;
        chosen[i] = true;
    }
    bool first = true;
    for (size_t i : candidates) {
        if (!chosen[i]) {
            continue;
        }
        _zvCookie* c = matching[i];
        c->sent = true;
        if (!first) {
            out.append("; ");
        }
        out.appendSb(c->name);
        out.appendChar('=');
        out.appendSb(c->value);
        first = false;
    }
    if (leftOut != 0) {
        log.logInfo("Cookies left out of the Cookie header: it would pass 8000 bytes.");
        log.logDataUint32("numLeftOut", leftOut);
    }
}

}  // namespace zavora
