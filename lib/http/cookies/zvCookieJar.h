#pragma once
// The cookies loaded for one domain.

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

    // The value of the "Cookie" request header: the matching cookies in order
    // ("; " between), secure ones only when allowSecure, one per name. Marks
    // the cookies written (`sent`) and clears the mark of the others.
    void getCookieHeaderValue(const char* requestDomain, bool allowSecure,
                              const char* requestPath, StringBuffer& out, LogBase& log);

    ExtPtrArray cookies;

private:
    _zvCookieJar();
};

}  // namespace zavora
