#include "http/cookies/zvCookie.h"

#include <atomic>
#include <cstring>
#include <new>

#include "core/containers/ExtPtrArray.h"
#include "core/io/EventHistorian.h"
#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/AsciiChar.h"
#include "core/time/DateParser.h"
#include "core/time/ZavoraSysTime.h"
#include "doc/xml/ClsXml.h"
#include "http/cookies/PublicSuffix.h"
#include "http/mime/MimeField.h"
#include "http/mime/MimeHeader.h"
#include "net/socket/IpAddressText.h"

namespace zavora {

namespace {

std::atomic<_zvCookie::ClockFn> g_clock{nullptr};

// Removes one leading '.'.
const char* withoutLeadingDot(const StringBuffer& d) {
    const char* s = d.getString();
    return *s == '.' ? s + 1 : s;
}

// A host text that the connect reads as an address.
bool isAddressHost(const char* host) {
    uint8_t ip[16];
    return readHostAddress(host, ip) != 0;
}

// RFC 6265 §5.3 steps 4 to 6: where a parsed cookie may go, given the host
// of the request it answers (null when unknown). Sets `domain` and
// `hostOnly`; false (logged) when the cookie is to be dropped.
bool scopeCookie(_zvCookie& c, const StringBuffer* host, LogBase& log) {
    StringBuffer bare(withoutLeadingDot(c.domain));
    normalizeCookieDomain(bare);
    if (bare.getSize() == 0) {
        if (host == nullptr) {
            return false;
        }
        c.domain.setSb(*host);
        c.hostOnly = true;
        return true;
    }
    if (host != nullptr && !cookieDomainMatches(*host, bare.getString())) {
        log.logInfo("Cookie domain does not match the request host.");
        log.logDataSb("domain", c.domain);
        log.logDataSb("host", *host);
        return false;
    }
    if (isAddressHost(bare.getString())) {
        // An address is a domain of itself only (§5.1.3), and the host
        // matched it: the same address, in whatever spelling.
        if (host == nullptr) {
            log.logInfo("Cookie domain is an IP address other than the request host.");
            log.logDataSb("domain", c.domain);
            return false;
        }
        c.domain.setSb(*host);
        c.hostOnly = true;
        return true;
    }
    if (isPublicSuffix(bare.getString())) {
        // §5.3 step 5: a public suffix that is the host itself makes a
        // host-only cookie; for any other host it would reach every name
        // registered under the suffix.
        if (host != nullptr && host->equalsIgnoreCaseSb(bare)) {
            c.domain.setSb(*host);
            c.hostOnly = true;
            return true;
        }
        log.logInfo("Cookie domain is a public suffix.");
        log.logDataSb("domain", c.domain);
        return false;
    }
    c.hostOnly = false;
    return true;
}

// RFC 6265bis §5.6 step 1: CTL characters other than HTAB.
bool holdsControlChar(const char* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return true;
        }
    }
    return false;
}

// RFC 6265 §5.2.2: an optional '-' then digits only; false otherwise.
// Saturates at the 32-bit range.
bool parseMaxAge(const StringBuffer& text, int32_t& out) {
    const char* p = text.getString();
    bool neg = false;
    if (*p == '-') {
        neg = true;
        ++p;
    }
    if (*p == 0) {
        return false;
    }
    int64_t v = 0;
    for (; *p != 0; ++p) {
        if (!asciiIsDigit(static_cast<unsigned char>(*p))) {
            return false;
        }
        if (v < 0x80000000LL) {
            v = v * 10 + (*p - '0');
        }
    }
    if (neg) {
        v = -v;
    }
    if (v > 0x7fffffffLL) {
        v = 0x7fffffffLL;
    } else if (v < -0x80000000LL) {
        v = -0x80000000LL;
    }
    out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

void normalizeCookieDomain(StringBuffer& domain) {
    domain.trim();
    domain.toLowerCase();
    if (domain.beginsWith("http://")) {
        domain.removeChunk(0, 7);
    }
    if (domain.beginsWith("https://")) {
        domain.removeChunk(0, 8);
    }
    // A port goes; an IPv6 literal (two or more ':') keeps its colons, and
    // loses its brackets and the port after them.
    if (domain.charAt(0) == '[') {
        domain.removeChunk(0, 1);
        domain.chopAtFirstChar(']');
    } else if (domain.countChar(':') < 2) {
        domain.chopAtFirstChar(':');
    }
    // "example.com." names the host example.com: one trailing dot goes
    // before any comparison, so that "example." is judged as "example".
    if (domain.lastChar() == '.') {
        domain.shorten(1);
    }
    // An address in any spelling the connect reads is written one way, so
    // that it matches itself only (0x7f.0.0.2 is 127.0.0.2, never 0.0.2).
    StringBuffer address;
    if (standardAddressText(domain.getString(), address)) {
        domain.setSb(address);
    }
}

bool cookieDomainMatches(const StringBuffer& host, const char* domain) {
    StringBuffer d;
    d.append(domain != nullptr && *domain == '.' ? domain + 1 : domain);
    if (d.getSize() == 0) {
        return false;
    }
    if (host.equalsIgnoreCaseSb(d)) {
        return true;
    }
    if (isAddressHost(host.getString())) {
        return false;
    }
    uint32_t hn = host.getSize();
    uint32_t dn = d.getSize();
    return hn > dn && host.endsWithIgnoreCase(d.getString()) && host.charAt(hn - dn - 1) == '.';
}

bool cookiePathMatches(const char* requestPath, const StringBuffer& cookiePath) {
    if (cookiePath.getSize() == 0 || cookiePath.equals("/")) {
        return true;
    }
    StringBuffer rp;
    rp.append(requestPath);
    if (!rp.beginsWith(cookiePath.getString())) {
        return false;
    }
    return rp.getSize() == cookiePath.getSize() || cookiePath.lastChar() == '/' ||
           rp.charAt(cookiePath.getSize()) == '/';
}

void defaultCookiePath(const char* requestPath, StringBuffer& out) {
    out.clear();
    const char* p = requestPath == nullptr ? "" : requestPath;
    const char* last = std::strrchr(p, '/');
    if (*p != '/' || last == p) {
        out.appendChar('/');
        return;
    }
    out.appendN(p, static_cast<uint32_t>(last - p));
}

void unixSecondsToRfc822Gmt(int64_t seconds, StringBuffer& out) {
    int64_t days = seconds / 86400;
    int64_t rem = seconds % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    int64_t year = 1970;
    int month = 1;
    int day = 1;
    civilFromDays(days, year, month, day);
    ZavoraSysTime t;
    t.m_year = static_cast<uint16_t>(year);
    t.m_month = static_cast<uint16_t>(month);
    t.m_day = static_cast<uint16_t>(day);
    t.m_hour = static_cast<uint16_t>(rem / 3600);
    t.m_minute = static_cast<uint16_t>((rem / 60) % 60);
    t.m_second = static_cast<uint16_t>(rem % 60);
    int64_t dow = (days + 4) % 7;  // 1970-01-01 was a Thursday
    t.m_dayOfWeek = static_cast<uint16_t>(dow < 0 ? dow + 7 : dow);
    t.m_isLocal = false;
    t.getRfc822DateString(out);
}

_zvCookie* _zvCookie::createNew() { return new (std::nothrow) _zvCookie(); }

_zvCookie::~_zvCookie() { value.secureClear(); }

void _zvCookie::setClockForTest(ClockFn fn) { g_clock.store(fn); }

int64_t _zvCookie::nowSeconds() {
    ClockFn fn = g_clock.load();
    if (fn != nullptr) {
        return fn();
    }
    ZavoraSysTime t;
    t.getCurrentGmt();
    return t.toUnixTime64();
}

void _zvCookie::setDomain(const char* text) {
    domain.setString(text);
    normalizeCookieDomain(domain);
}

void _zvCookie::setNameValue(const char* n, const char* v) {
    if (n == nullptr) {
        return;
    }
    name.setString(n);
    value.secureClear();
    value.append(v);
}

bool _zvCookie::loadCookieFromMimeField(const MimeField& field, int32_t ver, LogBase& log) {
    LogContextExitor ctx(log, "loadCookieFromMimeField");
    if (log.m_verboseLogging) {
        log.logDataSb("value", field.getValue());
    }
    name.clear();
    value.secureClear();
    domain.clear();
    expire.clear();
    path.clear();
    priority.clear();
    discard = false;
    secure = false;
    hostOnly = false;
    maxAge = 0;
    version = ver;

    // RFC 6265 §5.2: the first ';' ends the name-value pair, quoted or not;
    // a ';' inside double quotes is no part of the value, and the text after
    // it can only be attributes, never a second cookie.
    const StringBuffer& text = field.getValue();
    const char* semi = std::strchr(text.getString(), ';');
    const uint32_t pairLen =
        semi == nullptr ? text.getSize() : static_cast<uint32_t>(semi - text.getString());
    StringBuffer pair;
    pair.appendN(text.getString(), pairLen);
    if (pair.containsChar('=')) {
        StringBuffer pairValue;
        pair.parseNameValue(name, pairValue, false);
        value.appendSb(pairValue);
        pairValue.secureClear();
    }
    pair.secureClear();

    ExtPtrArray pieces;
    pieces.m_deleteItems = true;
    if (semi != nullptr) {
        StringBuffer attributes;
        attributes.append(semi + 1);
        attributes.splitOnChar(pieces, ';', false, false);
    }
    bool haveMaxAge = false;
    int32_t maxAgeValue = 0;
    StringBuffer attrName;
    StringBuffer attrValue;
    for (int32_t i = 0; i < pieces.getSize(); ++i) {
        auto* piece = static_cast<StringBuffer*>(pieces.elementAt(i));
        if (piece == nullptr) {
            continue;
        }
        piece->parseNameValue(attrName, attrValue, false);
        if (attrValue.getSize() > kMaxAttributeBytes) {
            // RFC 6265bis §5.6: an attribute value of more than 1,024 octets
            // is ignored.
            continue;
        }
        StringBuffer unquoted;
        unquoted.appendSb(attrValue);
        unquoted.removeChar('"');
        // §5.2.5, §5.2.6: Secure and HttpOnly count by name, whatever value.
        if (attrName.equalsIgnoreCase("secure")) {
            secure = true;
        } else if (attrName.equalsIgnoreCase("httponly")) {
            httpOnly = true;
        } else if (attrName.equalsIgnoreCase("discard")) {
            discard = true;
        } else if (attrName.equalsIgnoreCase("domain")) {
            // §5.2.3: an empty Domain is ignored.
            if (unquoted.getSize() != 0) {
                domain.setSb(unquoted);
                normalizeCookieDomain(domain);
            }
        } else if (attrName.equalsIgnoreCase("path")) {
            path.setSb(unquoted);
        } else if (attrName.equalsIgnoreCase("samesite")) {
            sameSite.setSb(unquoted);
        } else if (attrName.equalsIgnoreCase("expires")) {
            expire.setSb(unquoted);
        } else if (attrName.equalsIgnoreCase("version")) {
            int32_t v = unquoted.intValue();
            if (unquoted.getSize() != 0 && (v == 0 || v == 1)) {
                version = v;
            }
        } else if (attrName.equalsIgnoreCase("max-age")) {
            // RFC 6265 §5.2.2: a value that is not an integer is ignored.
            int32_t v = 0;
            if (parseMaxAge(unquoted, v)) {
                haveMaxAge = true;
                maxAgeValue = v;
            }
        } else if (attrName.equalsIgnoreCase("priority")) {
            priority.setSb(unquoted);
        }
        // §5.2 step 6: any other attribute (Port, Comment, CommentURL,
        // Partitioned and whatever servers add next) is ignored.
    }
    // Max-Age wins over Expires (RFC 6265 §5.3 step 3); the expiry is kept as
    // a date so that the stored cookie expires on its own.
    if (haveMaxAge) {
        maxAge = maxAgeValue;
        int64_t when = maxAgeValue <= 0 ? 0 : nowSeconds() + maxAgeValue;
        unixSecondsToRfc822Gmt(when, expire);
    }
    attrValue.secureClear();
    return true;
}

void _zvCookie::getCookies(const MimeHeader& header, ExtPtrArray& out, const char* defaultDomain,
                           const char* requestPath, LogBase& log) {
    LogContextExitor ctx(log, "getCookies");
    StringBuffer host;
    if (defaultDomain != nullptr) {
        host.append(defaultDomain);
        normalizeCookieDomain(host);
    }
    const int32_t n = header.getNumFields();
    for (int32_t i = 0; i < n; ++i) {
        MimeField* f = header.getFieldAt(i);
        if (f == nullptr) {
            continue;
        }
        const StringBuffer& fname = f->getName();
        if (!fname.beginsWithIgnoreCaseN("Set-Cookie", 10)) {
            continue;
        }
        int32_t ver;
        if (fname.equalsIgnoreCase("Set-Cookie2")) {
            ver = 1;
        } else if (fname.equalsIgnoreCase("Set-Cookie")) {
            ver = 0;
        } else {
            continue;
        }
        const StringBuffer& fieldValue = f->getValue();
        if (holdsControlChar(fieldValue.getString(), fieldValue.getSize())) {
            // RFC 6265bis §5.6 step 1: the whole field is ignored, attributes
            // included.
            log.logInfo("Cookie with a control character ignored.");
            continue;
        }
        _zvCookie* c = createNew();
        if (c == nullptr) {
            return;
        }
        (void)c->loadCookieFromMimeField(*f, ver, log);
        bool keep = true;
        const char* why = nullptr;
        if (c->name.getSize() == 0) {
            // RFC 6265 §5.2 steps 2 and 5.
            log.logInfo("Cookie without a name ignored.");
            keep = false;
        } else if (!c->hasStorableNameValue(why)) {
            log.logInfo(why);
            keep = false;
        } else {
            keep = scopeCookie(*c, defaultDomain != nullptr ? &host : nullptr, log);
        }
        // §5.2.4, §5.3 step 7.
        if (keep && requestPath != nullptr && c->path.charAt(0) != '/') {
            defaultCookiePath(requestPath, c->path);
        }
        if (!keep || !out.appendObject(c)) {
            delete c;
        }
    }
}

bool _zvCookie::hasStorableNameValue(const char*& why) const {
    if (holdsControlChar(name.getString(), name.getSize()) ||
        holdsControlChar(value.getString(), value.getSize())) {
        why = "Cookie with a control character ignored.";
        return false;
    }
    // RFC 6265bis §5.7 step 4.
    if (static_cast<uint64_t>(name.getSize()) + value.getSize() > kMaxNameValueBytes) {
        why = "Cookie longer than 4096 bytes ignored.";
        return false;
    }
    why = nullptr;
    return true;
}

bool _zvCookie::isExpired(LogBase& log) const {
    (void)log;
    return expiryPassed(expire);
}

bool _zvCookie::expiryPassed(const StringBuffer& expire) {
    int64_t when = 0;
    return expiryTime(expire, when) && nowSeconds() > when;
}

bool _zvCookie::expiryTime(const StringBuffer& expire, int64_t& when) {
    if (expire.getSize() == 0) {
        return false;
    }
    ZavoraSysTime t;
    LogNull quiet;
    if (!parseRfc822Date(expire.getString(), t, quiet)) {
        return false;
    }
    when = t.toUnixTime64();
    return true;
}

bool _zvCookie::judgeAsStored(const char*& why) {
    if (!hasStorableNameValue(why)) {
        return false;
    }
    if (!hostOnly) {
        // A file written before the public-suffix rule may hold a cookie of
        // ".com" or ".github.io" that every site under it would receive.
        StringBuffer bare(withoutLeadingDot(domain));
        if (bare.getSize() != 0 && !isAddressHost(bare.getString()) &&
            isPublicSuffix(bare.getString())) {
            hostOnly = true;
        }
    }
    return true;
}

bool _zvCookie::domainMatches(const char* requestDomain, const char* requestPath) const {
    StringBuffer req;
    req.append(requestDomain);
    normalizeCookieDomain(req);
    const char* own = withoutLeadingDot(domain);
    // RFC 6265 §5.4 step 1: a host-only cookie goes to its own host alone.
    const bool hostMatches =
        hostOnly ? *own != 0 && req.equalsIgnoreCase(own) : cookieDomainMatches(req, own);
    if (!hostMatches) {
        return false;
    }
    return requestPath == nullptr || cookiePathMatches(requestPath, path);
}

void _zvCookie::logCookie(LogBase& log) const {
    LogContextExitor ctx(log, "Cookie");
    log.logDataSb("Name", name);
    log.logDataSb("Value", value);
    log.logDataSb("Domain", domain);
    log.logDataSb("Path", path);
    log.logDataSb("Expire", expire);
    log.logDataSb("Priority", priority);
}

bool _zvCookie::fireSavingCookie(const char* cookieDir, ProgressMonitor* monitor) const {
    // The note is built only for a handler that gets it.
    if (!eventReachesHandler(monitor != nullptr ? monitor->getEventCallback() : nullptr)) {
        return true;
    }
    ClsXml* xml = ClsXml::createNew();
    if (xml == nullptr) {
        return false;
    }
    bool ok =
        xml->setTag("SavingCookie") &&
        xml->newChild("CookieDir", cookieDir == nullptr ? "" : cookieDir) &&
        xml->newChild("Name", name.getString()) && xml->newChild("Value", value.getString()) &&
        xml->newChild("Domain", domain.getString()) && xml->newChild("Path", path.getString()) &&
        xml->newChild("Expire", expire.getString()) &&
        xml->newChild("Priority", priority.getString());
    StringBuffer text;
    ok = ok && xml->getXmlSb(false, text);
    xml->decRefCountChecked();
    if (!ok) {
        return false;
    }
    monitor->progressNote("SavingCookie", text.getString());
    return true;
}

}  // namespace zavora
