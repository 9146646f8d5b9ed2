#pragma once
// The cookies loaded for one domain.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/containers/ExtPtrArray.h"

namespace zavora {

class LogBase;
class StringBuffer;
class _zvCookie;

// Owns its cookies, in the order they were added.
class _zvCookieJar : public ZavoraObject {
public:
    // Null when memory runs out.
    static _zvCookieJar* createNew();
    ~_zvCookieJar() override;

    // The jar owns the cookie from then on (deleted here when it cannot be
    // stored).
    bool addCookie(_zvCookie* cookie);

    // The cookies of a "Cookie" value take at most this many bytes, so that
    // "Cookie: ", the value and the line end fit in the 8 KB a server takes
    // in one header line by default (nginx's large_client_header_buffers).
    static constexpr uint32_t kMaxHeaderValueBytes = 8000;

    // The value of the "Cookie" request header: the matching cookies
    // ("; " between), secure ones only when allowSecure, in RFC 6265 section
    // 5.4's order: longer paths first, then the jar's order (the order they
    // were first set). One per name: a host-only one (only this host can
    // set it), then among cookies of equal scope a Secure one (when
    // allowSecure), then the first in that order; a sibling's Secure cookie
    // of the parent domain never replaces the host's own. Past
    // kMaxHeaderValueBytes, cookies without Secure are left out before
    // Secure ones (when allowSecure), cookies of a Domain attribute before
    // host-only ones, and then the last in that order (logged): cookies of
    // any name and size that a plain http answer sets never take the place
    // of a Secure cookie, nor those of another host of the domain the place
    // of a host-only one.
    // Marks the cookies written (`sent`) and clears the mark of the others.
    void getCookieHeaderValue(const char* requestDomain, bool allowSecure, const char* requestPath,
                              StringBuffer& out, LogBase& log);

    ExtPtrArray cookies;

private:
    _zvCookieJar();
};

}  // namespace zavora
