// The response cache on quick GETs: the lookup, the expiry of a response and
// the storing rules. Every date here is UTC.
#include <atomic>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SysTime.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/time/DateParser.h"
#include "core/time/UnixTime.h"
#include "core/time/ZavoraSysTime.h"
#include "encoding/charset/CharsetNames.h"
#include "http/cache/ClsCache.h"
#include "http/conn/HttpConnection.h"
#include "http/request/HttpControl.h"
#include "http/conn/HttpResult.h"

namespace zavora {

namespace {

// Looks up a stored response for a URL, and after a request decides whether the new response may
// be stored and until when it counts as fresh. checkHttpCache reads an entry and reports an
// expired one as a hit with its ETag, while updateCache applies the storing rules, asks
// computeCacheExpiration for the end date and writes the entry. Both rely on one layout: a 4-byte
// little-endian offset of the body, the header text, then the body. Reading and storing take the
// time from the same clock, which a test can replace.
constexpr int64_t kMinFreshSeconds = 600;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kOldExpiresDays = 366;

// Null means the system clock. Relaxed order is enough because the pointer is the whole of what is
// shared; no other data is published with it.
std::atomic<HttpConnection::CacheClockFn> g_cacheClock{nullptr};

int64_t nowUtc() {
    HttpConnection::CacheClockFn fn = g_cacheClock.load(std::memory_order_relaxed);
    return fn != nullptr ? fn() : os::currentUnixSeconds(nullptr);
}

void toSysTime(int64_t seconds, ZavoraSysTime& out) {
    UnixTime t;
    t.m_seconds = seconds;
    (void)t.toSysTime(out);
}

// The date of a header field parsed as an RFC 822 date (UTC seconds); false
// when the field is absent, empty or not a date.
bool fieldDate(HttpResult& result, const char* name, int64_t& seconds, LogBase& log) {
    StringBuffer value;
    if (!result.m_responseHeader.getFieldValue(name, value)) {
        return false;
    }
    value.trim();
    if (value.getSize() == 0) {
        return false;
    }
    ZavoraSysTime t;
    if (!parseRfc822Date(value.getString(), t, log)) {
        return false;
    }
    // Marks the parsed fields as UTC before the conversion, so that they are not taken as local
    // time.
    t.m_isLocal = false;
    seconds = t.toUnixTime64();
    return true;
}

// The Cache-Control directives forbid storing: no-store, no-cache, private,
// or a max-age / s-maxage of 0, anywhere in the comma-separated list.
bool cacheControlForbids(const StringBuffer& value) {
    StringBuffer list;
    list.setSb(value);
    // Blanks go and case is folded first so that whole items can be compared: "Public, Max-Age=0"
    // becomes "public,max-age=0", whose second item forbids storing, while max-age=60 does not
    // match.
    list.removeChar(' ');
    list.removeChar('\t');
    list.toLowerCase();
    const char* p = list.getString();
    while (*p != '\0') {
        const char* end = p;
        while (*end != '\0' && *end != ',') {
            ++end;
        }
        StringBuffer d;
        (void)d.appendN(p, static_cast<uint32_t>(end - p));
        if (d.equals("no-store") || d.equals("no-cache") || d.equals("private") ||
            d.equals("max-age=0") || d.equals("s-maxage=0")) {
            return true;
        }
        // Steps over a comma but stays on the terminating zero, so the outer loop ends there
        // instead of reading past the text.
        p = *end == ',' ? end + 1 : end;
    }
    return false;
}

// The max-age directive's value (seconds); 0 when absent or not a number.
int64_t maxAgeSeconds(HttpResult& result) {
    StringBuffer value;
    if (!result.m_responseHeader.getFieldValue("Cache-Control", value)) {
        return 0;
    }
    value.toLowerCase();
    const char* p = value.getString();
    while ((p = std::strstr(p, "max-age")) != nullptr) {
        // "s-maxage" is for shared caches; this is a private one.
        const bool shared = p != value.getString() && p[-1] == '-';
        // Moves past the name before any continue, so the next search starts further on and the
        // loop must end.
        p += 7;
        while (*p == ' ') {
            ++p;
        }
        if (shared || *p != '=') {
            continue;
        }
        ++p;
        while (*p == ' ' || *p == '"') {
            ++p;
        }
        int64_t n = 0;
        bool digits = false;
        // The limit stops the reading before n can overflow: n is below 100000000000 when
        // multiplied, so it never has more than 12 digits.
        while (asciiIsDigit(*p) && n < 100000000000LL) {
            n = n * 10 + (*p - '0');
            digits = true;
            ++p;
        }
        // The first directive accepted settles the result, even without digits. A 0 here reads the
        // same to the caller as no max-age at all.
        return digits ? n : 0;
    }
    return 0;
}

}  // namespace

void HttpConnection::setCacheClockForTest(CacheClockFn fn) {
    g_cacheClock.store(fn, std::memory_order_relaxed);
}

// True means headerText and body hold the entry, fresh or not, so the caller must look at expired
// before using it. The outputs are cleared first, so nothing from an earlier lookup is left on a
// miss.
bool HttpConnection::checkHttpCache(const char* url, HttpControl& control, StringBuffer& headerText,
                                    DataBuffer& body, bool& expired, StringBuffer& etag,
                                    ZavoraSysTime& expiry, LogBase& log) {
    LogContextExitor ctx(log, "checkHttpCache");
    headerText.clear();
    body.clear();
    etag.clear();
    expiry.clear();
    expired = false;
    ClsCache* cache = control.cache;
    if (cache == nullptr) {
        return false;
    }
    DataBuffer data;
    // Entries of 20 bytes or fewer count as a miss. This also makes the 4-byte read and the
    // subtraction of 4 from the size below valid.
    if (!cache->fetchFromCache(url, data, log) || data.getSize() <= 20) {
        return false;
    }
    // The offset counts from the start of the entry and includes its own 4 bytes: with 200 bytes
    // of header text it is 204, and the body runs from there to the end.
    const uint32_t offset = loadLe32(data.getData());
    if (offset < 4 || offset > data.getSize() - 4) {
        log.logError("Bad offset in cache file");
        log.logDataUint32("cacheEntryOffset", offset);
        log.logDataUint32("cacheEntrySize", data.getSize());
        return false;
    }
    (void)headerText.appendN(data.getData() + 4, offset - 4);
    if (!body.append(data.getData() + offset, data.getSize() - offset)) {
        return false;
    }
    ZavoraSysTime entryExpiry;
    // These getters take no URL and speak of the entry just fetched, so no other fetch on this
    // cache object may come between. A year of 0 means no expiry is known, and the entry then
    // counts as fresh.
    if (cache->getLastExpiration(entryExpiry) && entryExpiry.m_year != 0 &&
        nowUtc() >= entryExpiry.toUnixTime64()) {
        log.logInfo("cache entry expired.");
        expired = true;
        (void)cache->getLastEtag(etag);
        expiry = entryExpiry;
        log.logDataSb("expiredEtag", etag);
        StringBuffer when;
        expiry.getRfc822DateString(when);
        log.logDataSb("expiredDateTime", when);
    }
    log.logInfo("cache hit.");
    return true;
}

void HttpConnection::computeCacheExpiration(HttpControl& control, HttpResult& result,
                                            ZavoraSysTime& out, LogBase& log) {
    const CacheControl& cc = control.cacheControl;
    const int64_t now = nowUtc();
    int64_t when = 0;
    // A usable Expires date wins over the rules below, even one in the past. With ignoreOldExpires
    // set, a date 366 or more whole days back is passed over and the next rule is tried.
    if (fieldDate(result, "Expires", when, log) &&
        !(cc.ignoreOldExpires && (now - when) / kSecondsPerDay >= kOldExpiresDays)) {
        toSysTime(when, out);
        return;
    }
    const int64_t maxAge = maxAgeSeconds(result);
    if (maxAge != 0) {
        toSysTime(now + maxAge, out);
        return;
    }
    int64_t modified = 0;
    // Freshness grows with the age of the resource: modified 864000 seconds ago with 10 percent
    // gives 86400 seconds. A modification date that is not in the past is ignored, as it would
    // give no time or a negative one.
    if (cc.freshnessRule == 1 && fieldDate(result, "Last-Modified", modified, log) &&
        modified < now) {
        toSysTime(now + (now - modified) * cc.lastModifiedPercent / 100, out);
        return;
    }
    int64_t fresh = static_cast<int64_t>(cc.defaultFreshMinutes) * 60;
    // The default has a floor of ten minutes: a setting of 5 minutes gives 300 seconds and is
    // raised to 600. The rules above are not held to it.
    if (fresh < kMinFreshSeconds) {
        fresh = kMinFreshSeconds;
    }
    toSysTime(now + fresh, out);
}

void HttpConnection::updateCache(HttpControl& control, HttpResult& result, const DataBuffer& body,
                                 const char* url, LogBase& log) {
    if (!control.cacheControl.cacheUpdate) {
        return;
    }
    LogContextExitor ctx(log, "updateCache");
    const int32_t status = result.m_responseHeader.getStatusCode();
    // Only a 200 is stored. A 304 is an expected answer to a conditional request, so its status is
    // not logged as something unusual.
    if (status != 200) {
        if (status != 304) {
            log.logDataLong("statusCode", status);
        }
        log.logInfo("Not updating cache because status code != 200");
        return;
    }
    if (!control.cacheControl.ignoreNoCache) {
        StringBuffer value;
        if (result.m_responseHeader.getFieldValue("Cache-Control", value) &&
            cacheControlForbids(value)) {
            log.logInfo("Not updating cache because of cache-control directive");
            return;
        }
        if (result.m_responseHeader.getFieldValue("Pragma", value)) {
            value.removeChar(' ');
            if (value.equalsIgnoreCase("no-cache")) {
                log.logInfo("Not updating cache because of no-cache pragma");
                return;
            }
        }
        // "0" is tested as text because it is no date: computeCacheExpiration would fail to parse
        // it and go on to its other rules.
        if (result.m_responseHeader.getFieldValue("Expires", value) && value.equals("0")) {
            log.logInfo("Not updating cache because of Expires=0 header");
            return;
        }
    }
    log.logData("UrlToCache", url);
    StringBuffer etagSb;
    (void)result.m_responseHeader.getFieldValue("ETag", etagSb);
    log.logDataSb("Etag", etagSb);
    ZavoraSysTime expire;
    computeCacheExpiration(control, result, expire, log);
    StringBuffer when;
    expire.getRfc822DateString(when);
    log.logDataSb("NewExpireTime", when);

    StringBuffer charset;
    result.m_responseHeader.getCharset(charset);
    StringBuffer headerText;
    (void)result.m_responseHeader.getHeaderText(headerText, 0, log);
    // The header text is turned from UTF-8 (code page 65001) into the charset of the response.
    // This must come before the entry is built, since the offset is taken from the length in bytes
    // after conversion.
    if (charset.getSize() != 0) {
        const uint32_t page = charsetNameToCodePage(charset);
        if (page != 0 && page != 65001) {
            (void)headerText.convertEncoding(65001, page, log);
        }
    }
    DataBuffer data;
    // checkHttpCache splits the entry by this offset, so the 4 counted here and the order of the
    // three parts must change together with the reader.
    bool ok = data.appendUint32Le(4 + headerText.getSize()) &&
              data.append(headerText.getString(), headerText.getSize()) && data.appendDb(body);
    ClsCache* cache = control.cache;
    if (ok && cache != nullptr) {
        XString urlX;
        urlX.setFromUtf8(url);
        XString etag;
        etag.setFromUtf8(etagSb.getString());
        ok = cache->saveToCache(urlX, expire, etag, data, log);
    } else {
        // Having no cache object ends here too, and is logged as a cache that was not updated. The
        // caller gets no result from this method, so the log is where a failure shows.
        ok = false;
    }
    if (ok) {
        log.logInfo("Cache updated.");
    } else {
        log.logError("Cache not updated.");
    }
}

}  // namespace zavora
