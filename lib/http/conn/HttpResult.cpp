/*
 * Keeps the state of one HTTP exchange and turns a received Location field into the next URL to
 * request. getRedirectUrl reads the field from m_responseHeader, screens it and passes it to the
 * free function newLocation, which resolves it against the request URL. newLocation returns
 * nothing, so an empty output string is its failure signal. The HttpResult methods share the
 * object's recursive lock, which lets one of them call another while holding it.
 */
#include "http/conn/HttpResult.h"

#include <cstring>

#include "core/base/CritSecExitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/AsciiChar.h"
#include "http/url/ZavoraUrl.h"

namespace zavora {

// Keeps m_redirected, m_lastRedirectUrl and m_requestHeader, so what is known of a redirect
// outlasts the response that led to it.
void HttpResult::clearResponse() {
    CritSecExitor lock(this);
    m_responseHeader.clear();
    m_redirectFailed = false;
    m_fromCache = false;
    m_responseComplete = false;
}

void HttpResult::clear() {
    CritSecExitor lock(this);
    clearResponse();
    m_redirected = false;
    m_lastRedirectUrl.clear();
}

bool HttpResult::copyFrom(HttpResult& other) {
    // A self-copy must leave here: the clears below would empty the source before it is appended.
    if (&other == this) {
        return true;
    }
    CritSecExitor lock(this);
    CritSecExitor lockOther(&other);
    m_requestHeader.clear();
    m_lastRedirectUrl.clear();
    m_redirected = other.m_redirected;
    m_redirectFailed = other.m_redirectFailed;
    m_fromCache = other.m_fromCache;
    m_responseComplete = other.m_responseComplete;
    // The chain stops at the first failed copy. The flags are already taken over by then, so after
    // false the object is a mix and should be cleared or filled again.
    return m_requestHeader.appendSb(other.m_requestHeader) &&
           m_lastRedirectUrl.appendSb(other.m_lastRedirectUrl) &&
           m_responseHeader.copyFrom(other.m_responseHeader);
}

bool HttpResult::copyUrl(HttpResult& other) {
    if (&other == this) {
        return true;
    }
    CritSecExitor lock(this);
    CritSecExitor lockOther(&other);
    m_requestHeader.clear();
    return m_requestHeader.appendSb(other.m_requestHeader);
}

bool HttpResult::setUrl(const char* text) {
    CritSecExitor lock(this);
    m_requestHeader.clear();
    // A null text is a valid way to empty the member and returns true.
    return text == nullptr || m_requestHeader.append(text);
}

bool HttpResult::isConnectionClose() {
    CritSecExitor lock(this);
    StringBuffer value;
    if (!m_responseHeader.getFieldValue("connection", value)) {
        return false;
    }
    value.trim();
    return value.equalsIgnoreCase("close");
}

bool HttpResult::getRedirectUrl(const char* requestUrl, StringBuffer& location,
                                StringBuffer& newUrl, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getRedirectUrl");
    location.clear();
    newUrl.clear();
    if (!m_responseHeader.getFieldValue("Location", location)) {
        log.logError("No Location response header field for redirect.");
        return false;
    }
    location.trim();
    // Tested after the trim, so a value of blanks alone counts as empty too.
    if (location.getSize() == 0) {
        log.logError("Location response header is empty.");
        return false;
    }
    logUrl(log, "Location", location.getString());
    (void)location.replaceAll(" ", "%20");
    // From here on a refusal leaves location filled for the caller, while newUrl stays empty.
    if (location.containsSubstringNoCase("PageNotFound")) {
        log.logError("Redirect is a page-not-found error.");
        return false;
    }
    // RFC 3986 section 3.1: a scheme is a letter, then letters, digits, "+",
    // "-" or ".", ended by ":" before any "/", "?" or "#". Only http and
    // https are followed: a "file:" or "javascript:" Location is not a
    // path on this server.
    const char* loc = location.getString();
    uint32_t n = 0;
    while (asciiIsAlpha(static_cast<uint8_t>(loc[n])) ||
           (n != 0 && (asciiIsDigit(static_cast<uint8_t>(loc[n])) || loc[n] == '+' ||
                       loc[n] == '-' || loc[n] == '.'))) {
        ++n;
    }
    // Without a scheme the Location is relative and goes on to newLocation. "localhost:8080/x"
    // reads as scheme "localhost" and is refused.
    if (n != 0 && loc[n] == ':') {
        StringBuffer scheme;
        (void)scheme.appendN(loc, n);
        if (!scheme.equalsIgnoreCase("http") && !scheme.equalsIgnoreCase("https")) {
            log.logError("Redirect to a scheme other than http or https refused.");
            log.logDataSb("scheme", scheme);
            return false;
        }
    }
    newLocation(requestUrl, location.getString(), newUrl, log);
    if (newUrl.getSize() == 0) {
        log.logError("Failed to construct new URL");
        logUrl(log, "url", requestUrl != nullptr ? requestUrl : "");
        return false;
    }
    return true;
}

void newLocation(const char* requestUrl, const char* location, StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "newLocation");
    out.clear();
    const char* url = requestUrl != nullptr ? requestUrl : "";
    const char* loc = location != nullptr ? location : "";
    logUrl(log, "url", url);
    logUrl(log, "location", loc);

    if (std::strncmp(loc, "//", 2) == 0) {
        StringBuffer req(url);
        (void)out.append2(req.beginsWithIgnoreCase("https:") ? "https:" : "http:", loc);
    } else if (loc[0] == '/') {
        const char* slashes = std::strstr(url, "//");
        if (slashes != nullptr) {
            // The authority ends at the first '/', '?' or '#' (RFC 3986 3.2).
            const char* pathStart = std::strpbrk(slashes + 2, "/?#");
            const uint32_t keep = pathStart != nullptr ? static_cast<uint32_t>(pathStart - url)
                                                       : static_cast<uint32_t>(std::strlen(url));
            (void)out.appendN(url, keep);
            (void)out.append(loc);
            if (log.m_verboseLogging) {
                log.logDataSb(pathStart != nullptr ? "newUrl1" : "newUrl2", out);
            }
        }
    } else if (std::strncmp(loc, "http", 4) != 0) {
        joinUrl(url, loc, out);
        if (log.m_verboseLogging) {
            log.logDataSb("newUrl3", out);
        }
    } else {
        (void)out.append(loc);
    }
    log.logDataSb("newUrlFinal", out);
}

}  // namespace zavora
