#pragma once
// One HTTP cookie as the engine keeps it.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/text/StringBuffer.h"

namespace zavora {

class ExtPtrArray;
class LogBase;
class MimeField;
class MimeHeader;
class ProgressMonitor;

// Trims SP, TAB, CR and LF, lower-cases, removes a leading "http://" then a
// leading "https://" and cuts at the first ':' (an IPv6 literal keeps its
// colons and loses its brackets and the port after them); then removes one
// trailing '.' ("example.com." is example.com) and writes a text that the
// connect reads as an address (readHostAddress: "0x7f.1", "0177.0.0.1",
// "0:0::1") in its standard form ("127.0.0.1", "::1"), so that every
// spelling of one host compares equal. Changed in place.
void normalizeCookieDomain(StringBuffer& domain);

// RFC 6265 section 5.1.3: the host (normalised) equals the domain (one
// leading '.' ignored, case ignored) or ends with '.' and the domain; an
// address host matches only by equality.
bool cookieDomainMatches(const StringBuffer& host, const char* domain);

// RFC 6265 section 5.1.4: the request path path-matches the cookie path (an
// empty cookie path matches every path).
bool cookiePathMatches(const char* requestPath, const StringBuffer& cookiePath);

// RFC 6265 section 5.1.4: the default path of a cookie set in answer to a
// request for `requestPath` (its path without the query): "/" when that is
// empty, does not begin with '/' or holds no other '/'; else the path up to,
// not including, its last '/' ("/dir/set" gives "/dir"). Replaces `out`.
void defaultCookiePath(const char* requestPath, StringBuffer& out);

// A cookie parsed from a "Set-Cookie" or "Set-Cookie2" field, loaded from a
// cookie file, matched against a request (RFC 6265 sections 5.1.3, 5.1.4 and
// 5.4) and sent back in the "Cookie" header. The value is wiped on reset and
// destruction.
class _zvCookie : public ZavoraObject {
public:
    // RFC 6265bis section 5.7 step 4 (and 6.1's 4,096 bytes per cookie): a
    // cookie whose name and value together are longer is ignored.
    static constexpr uint32_t kMaxNameValueBytes = 4096;
    // RFC 6265bis section 5.6: an attribute whose value is longer is ignored
    // (the cookie itself is kept).
    static constexpr uint32_t kMaxAttributeBytes = 1024;

    // Null when memory runs out.
    static _zvCookie* createNew();
    ~_zvCookie() override;

    // Appends to `out` (which owns them) a cookie for every "Set-Cookie"
    // (version 0) and "Set-Cookie2" (version 1) field, in field order, scoped
    // as RFC 6265 section 5.3 steps 4 to 7 scope it. `defaultDomain` is the
    // host of the request that the response answers, `requestPath` its path
    // (either may be null when unknown). A field without a name ("=x", or no
    // '=' before the first ';') is dropped (section 5.2). A cookie without a
    // Domain is host-only on the host (none: dropped). With a host, a Domain
    // that the host does not domain-match drops the cookie ("Cookie domain
    // does not match the request host."); a Domain that is a public suffix
    // (isPublicSuffix) is host-only when it is the host itself and dropped
    // otherwise ("Cookie domain is a public suffix."); an address host keeps
    // only a Domain that is the same address, as host-only. Without a host a
    // Domain that is an address is dropped. With a request path, a cookie
    // without a Path beginning with '/' takes defaultCookiePath of it. A
    // field holding a control character (0x00-0x08, 0x0A-0x1F, 0x7F; a TAB
    // is kept) is dropped ("Cookie with a control character ignored.", RFC
    // 6265bis section 5.6 step 1), and so is a cookie whose name and value
    // pass kMaxNameValueBytes ("Cookie longer than 4096 bytes ignored.").
    static void getCookies(const MimeHeader& header, ExtPtrArray& out, const char* defaultDomain,
                           const char* requestPath, LogBase& log);

    // Resets the cookie and fills it from the field's value, read as RFC 6265
    // section 5.2 reads it: the text up to the first ';' is the name-value
    // pair (split at its first '='; the value keeps its double quotes, and a
    // ';' ends it even inside them), each later piece up to the next ';' is an
    // attribute. An attribute the engine does not know, or whose value passes
    // kMaxAttributeBytes, is ignored; Secure, HttpOnly and Discard count by
    // their name alone. Always true (a pair without '=' leaves the name
    // empty). Max-Age wins over Expires: `expire` becomes the RFC 822 GMT
    // text of the receipt time plus Max-Age (0 or less: the epoch).
    bool loadCookieFromMimeField(const MimeField& field, int32_t version, LogBase& log);

    // Stores the text normalised (normalizeCookieDomain).
    void setDomain(const char* text);
    // Nothing for a null name; else sets the name and replaces the value.
    void setNameValue(const char* name, const char* value);

    // False, with the reason in `why`, when the name or the value holds a
    // control character other than TAB or together pass kMaxNameValueBytes:
    // such a cookie is neither stored nor sent.
    bool hasStorableNameValue(const char*& why) const;
    // Judges a cookie read from a cookie file by the rules a cookie is set
    // by today: false (the reason in `why`) when hasStorableNameValue
    // refuses it; a cookie without the host-only flag whose domain is a
    // public suffix (isPublicSuffix) becomes host-only, so that it reaches
    // that exact host alone, as setting it would have made it.
    bool judgeAsStored(const char*& why);

    // True when `expire` is a date earlier than now. An empty or unparsable
    // `expire` never expires (RFC 6265 ignores such an attribute).
    bool isExpired(LogBase& log) const;
    // The same judgement of an expiry text.
    static bool expiryPassed(const StringBuffer& expire);
    // The time an expiry text names, in seconds since 1970; false when it is
    // empty or no date (such a cookie never expires).
    static bool expiryTime(const StringBuffer& expire, int64_t& when);

    // The request host matches (RFC 6265 section 5.4 step 1): a host-only
    // cookie only its own host, any other cookie its domain (one leading '.'
    // ignored) or a host that ends with '.' and that domain; an address host
    // only by equality. Both sides are compared as normalizeCookieDomain
    // leaves them, case ignored. With a request path, the RFC 6265 section
    // 5.1.4 path match too.
    bool domainMatches(const char* requestDomain, const char* requestPath) const;

    // A group "Cookie" with Name, Value, Domain, Path, Expire and Priority.
    void logCookie(LogBase& log) const;

    // Fires the progress-info event "SavingCookie" with an XML description of
    // the cookie; false only when that document cannot be made. Nothing is
    // built when the monitor's event reaches no handler (none, or the HTTP
    // object's historian without a caller's event object).
    bool fireSavingCookie(const char* cookieDir, ProgressMonitor* monitor) const;

    // Tests only: the source of the current time in seconds since 1970
    // (null restores the system clock).
    using ClockFn = int64_t (*)();
    static void setClockForTest(ClockFn fn);
    static int64_t nowSeconds();

    StringBuffer domain;
    StringBuffer name;
    StringBuffer value;
    int32_t version = 0;
    StringBuffer path;
    StringBuffer expire;
    StringBuffer priority;
    StringBuffer sameSite;
    bool discard = false;
    int32_t maxAge = 0;
    bool secure = false;
    bool httpOnly = false;
    // RFC 6265 section 5.3 step 6: the cookie goes to the host of `domain`
    // alone (it came without a Domain attribute, or with one naming the host
    // that is a public suffix or an address). False for a cookie file's
    // element without the "hostOnly" attribute, as files written before the
    // flag existed are read.
    bool hostOnly = false;
    // Set by _zvCookieJar::getCookieHeaderValue on the cookies it wrote.
    bool sent = false;
    // The "key" of the cookie file element the cookie was loaded from (empty
    // for a cookie that did not come from a file).
    StringBuffer storeKey;

private:
    _zvCookie() = default;
};

// Formats seconds since 1970 as an RFC 822 GMT date ("Thu, 01 Jan 1970
// 00:00:00 GMT"); replaces `out`.
void unixSecondsToRfc822Gmt(int64_t seconds, StringBuffer& out);

}  // namespace zavora
