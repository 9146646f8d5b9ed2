/*
 * Sets up, wipes and logs the settings that requests of an HTTP object run with, and writes a
 * request header under them. The password is held as ciphertext: the setters encipher it with
 * passwordKey and getPassword deciphers it with the same key, so the key must not change while a
 * stored password is still to be read. The header writer at the end uses withholdAuthorization to
 * choose between the header itself and a reduced copy.
 */
#include "http/request/HttpControl.h"

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "http/cache/ClsCache.h"
#include "http/mime/MimeHeader.h"

namespace zavora {

HttpControl::HttpControl() {
    passwordKey.m_secure = true;
    bearerToken.setSecure(true);
    cache = ClsCache::createNew();
    defaultHeader.m_control.m_httpMode = true;
    defaultHeader.m_control.m_requestFields = true;
    // The constructor is given no log, so messages from setting the default fields go to a silent
    // one.
    LogNull quiet;
    (void)defaultHeader.replaceField(
        "Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", quiet);
    (void)defaultHeader.replaceField("Connection", "keep-alive", quiet);
    (void)defaultHeader.replaceField(
        "User-Agent",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:71.0) Gecko/20100101 Firefox/71.0", quiet);
    (void)defaultHeader.replaceField("Accept-Language", "en-US,en;q=0.5", quiet);
}

HttpControl::~HttpControl() {
    oauth1.secureClearSecrets();
    password.secureClear();
    passwordKey.secureFree();
    if (cache != nullptr) {
        cache->decRefCountChecked();
        cache = nullptr;
    }
}

bool HttpControl::getPassword(StringBuffer& out, LogBase& log) {
    // Marked before clear text arrives, and still marked when deciphering fails. The password goes
    // after what out already holds: "user:" becomes "user:secret".
    out.setSecure(true);
    XString clear;
    clear.setSecure(true);
    if (!password.getString(passwordKey, clear, log)) {
        return false;
    }
    return out.append(clear.getUtf8());
}

// Stores the UTF-8 form, which is also the form getPassword appends.
bool HttpControl::setPassword(XString& text, LogBase& log) {
    return password.setString(passwordKey, text.getUtf8(), log);
}

bool HttpControl::setPasswordSb(const StringBuffer& text, LogBase& log) {
    return password.setString(passwordKey, text.getString(), log);
}

// The password, the bearer token and the OAuth parameters are left out, so the group shows the
// login name without the secrets that go with it.
void HttpControl::logHttpOptions(LogBase& log) {
    LogContextExitor ctx(log, "HttpOptions");
    log.logDataLong("AddHostHeader", addHostHeader ? 1 : 0);
    log.logDataLong("AllowCookieResponseCaching", allowCookieResponseCaching ? 1 : 0);
    log.logDataLong("AllowGzip", allowGzip ? 1 : 0);
    log.logDataSb("CookieDir", cookieDir);
    log.logDataLong("FollowRedirects", followRedirects ? 1 : 0);
    log.logDataX("Login", login);
    log.logDataX("LoginDomain", loginDomain);
    log.logDataSb("AuthMethod", authMethod);
    log.logDataInt64("MaxResponseSize", maxResponseSize);
    log.logDataLong("MaxUrlLen", maxUrlLen);
    log.logDataLong("ReadTimeoutMs", readTimeoutMs);
    log.logDataSb("RequiredContentType", requiredContentType);
    log.logDataInt64("ResumePoint", resumePoint);
    log.logDataLong("SaveCookies", saveCookies ? 1 : 0);
    log.logDataLong("SendCookies", sendCookies ? 1 : 0);
    log.logDataLong("UnavailableRetryCount", unavailableRetryCount);
    log.logDataLong("UnavailableRetryWaitMs", unavailableRetryWaitMs);
}

// MimeHeader's quick-request overload lives here, beside the two settings it
// reads (see MimeHeader.h).
// The default Authorization field is the caller's for the origin a request
// is made for: an exchange with another origin (a redirect's) is written
// without it, from a copy, and the caller's header stays as it is.
bool MimeHeader::getMimeHeaderHttp1(StringBuffer& out, uint32_t codePage,
                                    const HttpControl& settings, const char* extra, LogBase& log) {
    // Without an Authorization field there is nothing to withhold, so the header is written
    // directly and no copy is made.
    if (settings.withholdAuthorization && hasField("Authorization")) {
        MimeHeader copy;
        // The switches are set by hand so that the copy is written in the same mode and with the
        // same folding as this header.
        copy.m_control.m_httpMode = m_control.m_httpMode;
        copy.m_control.m_requestFields = m_control.m_requestFields;
        copy.m_allowFolding = m_allowFolding;
        // A failed copy fails the call; going on to the code below would write the original with
        // its Authorization field.
        if (!copy.copyFrom(*this)) {
            return false;
        }
        // Assigned after copyFrom, so this header's code page stands whatever the copying did to
        // it.
        copy.m_codePage = m_codePage;
        copy.removeField("Authorization", true);
        // This overload takes the two settings as plain flags, so the call does not recurse.
        return copy.getMimeHeaderHttp1(out, codePage, settings.allowGzip,
                                       settings.defaultContentTypeSet, extra, log);
    }
    return getMimeHeaderHttp1(out, codePage, settings.allowGzip, settings.defaultContentTypeSet,
                              extra, log);
}

}  // namespace zavora
