/*
 * Runs text requests for the HTTP object and changes the settings they share. httpRequestStr
 * clears the last outcome, fills in the URL's placeholders, gets a pooled connection from
 * getHttpConnectionByUrl, runs the exchange, then keeps the text and judges the status.
 * m_httpControl is the shared state: the setters change its default header and cache switches, and
 * a login found in a URL is written there too. _s3SaveRestore borrows such a settings object for
 * one signed request: save() comes before the request, and the destructor puts the header and
 * flags back.
 */
#include "http/object/clsHttpBase.h"

#include <cstring>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "http/url/UrlObject.h"
#include "http/conn/HttpConnPool.h"
#include "http/conn/HttpConnection.h"

namespace zavora {

_clsHttp::_clsHttp() {
    // Without memory this leaves a null pool instead of throwing; getHttpConnectionByUrl then
    // returns null, so requests fail there.
    m_connPool = new (std::nothrow) HttpConnPool();
}

_clsHttp::~_clsHttp() {
    delete m_connPool;
    m_connPool = nullptr;
}

namespace {

// Sets or (empty value) removes a default header field, keeping the
// settings' notes on Content-Type and Content-Encoding in step.
void setDefaultField(HttpControl& hc, const char* name, const char* value) {
    LogNull quiet;
    // Null counts as empty, so both remove the field.
    const bool remove = value == nullptr || *value == '\0';
    if (remove) {
        hc.defaultHeader.removeField(name, true);
    } else {
        hc.defaultHeader.replaceField(name, value, quiet);
    }
    StringBuffer n(name);
    // The two notes have opposite senses: setting a Content-Type turns defaultContentTypeSet on,
    // while setting a Content-Encoding turns contentEncodingRemoved off. Other names touch neither
    // flag.
    if (n.equalsIgnoreCase("Content-Type")) {
        hc.defaultContentTypeSet = !remove;
    } else if (n.equalsIgnoreCase("Content-Encoding")) {
        hc.contentEncodingRemoved = remove;
    }
}

}  // namespace

void _clsHttp::setUserAgent(XString& value) { setDefaultRequestHeader("User-Agent", value); }

void _clsHttp::setDefaultRequestHeader(const char* name, XString& value) {
    CritSecExitor lock(this);
    if (name == nullptr) {
        return;
    }
    setDefaultField(m_httpControl, name, value.getUtf8());
}

void _clsHttp::setBoolOption1(bool on) {
    CritSecExitor lock(this);
    m_httpControl.cacheControl.cacheFetch = on;
}

void _clsHttp::setBoolOption2(bool on) {
    CritSecExitor lock(this);
    m_httpControl.cacheControl.cacheUpdate = on;
}

void _clsHttp::clearLastResponse() {
    lastResponse.clear();
    lastResponseText.clear();
}

void _clsHttp::getRedirectLocation(XString& out) {
    CritSecExitor lock(&lastResponse);
    out.setFromSbUtf8(lastResponse.m_lastRedirectUrl);
}

void _clsHttp::keepResponseText(XString& text) {
    // Cleared first, so a text that is too long to keep does not leave the previous one behind. A
    // text of 65536 bytes is still kept, one of 65537 is not, unless keepLargeResponseText is set.
    lastResponseText.clear();
    if (keepLargeResponseText || text.getSizeUtf8() <= kMaxKeptResponseText) {
        lastResponseText.copyFromX(text);
    }
}

// Only logs a hint; the login itself stays as it is. For the login CORP\joe the backslash is at
// offset 4, so domain becomes "CORP" and user shrinks from "CORP\joe" to "\joe" and then to "joe".
void _clsHttp::PossibleLoginDomainError(LogBase& log) {
    const char* login = m_httpControl.login.getUtf8();
    const char* bs = login != nullptr ? std::strchr(login, '\\') : nullptr;
    if (bs == nullptr) {
        return;
    }
    LogContextExitor ctx(log, "PossibleLoginDomainError");
    StringBuffer domain;
    domain.appendN(login, static_cast<uint32_t>(bs - login));
    StringBuffer user(login);
    user.replaceFirst(domain.getString(), "", false);
    if (user.getSize() != 0) {
        user.removeChunk(0, 1);
    }
    log.logInfo("Warning: Your Login seems to contain a domain part.");
    log.logData("loginValue", login);
    log.logInfo(
        "If an NTLM authentication failure occurs, try setting the LoginDomain and Login "
        "properties as follows:");
    StringBuffer line("Set http.LoginDomain = \"");
    line.appendSb(domain);
    line.appendChar('"');
    log.logInfo(line.getString());
    line.setString("Set http.Login = \"");
    line.appendSb(user);
    line.appendChar('"');
    log.logInfo(line.getString());
}


HttpConnection* _clsHttp::getHttpConnectionByUrl(const char* url, UrlObject& u, LogBase& log) {
    LogContextExitor ctx(log, "getHttpConnectionByUrl");
    if (!u.urlObject_loadUrl(url, log)) {
        return nullptr;
    }
    // A URL's user information serves that URL's origin: this request, a
    // redirect back to it and later requests to it, never another origin.
    if (u.m_login.getSize() != 0 || u.m_password.getSize() != 0) {
        m_httpControl.login.setFromSbUtf8(u.m_login);
        XString pw;
        pw.setSecure(true);
        pw.setFromSbUtf8(u.m_password);
        m_httpControl.setPassword(pw, log);
        // Wipes the local copy of the password as soon as the settings have taken it.
        pw.secureClear();
        m_httpControl.loginOriginHost.setSb(u.m_host);
        m_httpControl.loginOriginPort = u.m_port;
        m_httpControl.loginOriginTls = u.m_tls;
    }
    if (m_connPool == nullptr) {
        return nullptr;
    }
    HttpConnection* conn =
        m_connPool->findAddHttpConn(u.m_host, u.m_port, u.m_tls, false, *this, m_httpControl, log);
    if (conn == nullptr) {
        return nullptr;
    }
    if (!conn->isValidConnection()) {
        invalidHttpConnection(120, log);
        return nullptr;
    }
    // Set at each hand-out, so a connection that was already in the pool follows a changed log
    // file name as well.
    conn->setSessionLogFilename(m_connPool->m_sessionLogFilename);
    return conn;
}

bool _clsHttp::httpRequestStr(const char* verb, XString& url, XString& out, ProgressMonitor* pm,
                              LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "httpRequestStr");
    PossibleLoginDomainError(log);
    url.trim();
    out.clear();
    // Done before anything can fail, so a request that gets no connection does not show the
    // previous request's response.
    clearLastResponse();
    if (m_connPool != nullptr && !m_connPool->m_sessionLogFilename.isEmpty()) {
        log.logDataX("sessionLogFilename", m_connPool->m_sessionLogFilename);
    }
    // Works on the caller's string in place, and before parsing, so a placeholder may stand in any
    // part of the URL.
    url.applyTemplateVars(urlTemplateVars, 4);
    UrlObject u;
    HttpConnection* conn = getHttpConnectionByUrl(url.getUtf8(), u, log);
    if (conn == nullptr) {
        return false;
    }
    SocketParams sp(pm);
    StringBuffer text;
    // m_connPool is not null here, because getHttpConnectionByUrl returns no connection without a
    // pool.
    bool ok = HttpConnection::retryAfterLostConnectionDiscovered3Str(
        conn, *m_connPool, u, verb, m_httpControl, *this, text, lastResponse, sp, log);
    ConnectFailReason = static_cast<int32_t>(sp.m_connectFailReason);
    // The text is handed over before ok is tested, so a failed exchange still gives the caller
    // whatever text it left.
    out.setFromSbUtf8(text);
    keepResponseText(out);
    if (!ok) {
        m_connPool->removeNonConnected(log);
        return false;
    }
    if (pm != nullptr) {
        pm->consumeRemaining(log);
    }
    // A status of 399 succeeds and 400 fails; out and lastResponse keep the server's answer in
    // both cases, so the caller can read an error body.
    if (lastResponse.m_responseHeader.getStatusCode() > 399) {
        log.logError("Returning failed status because of HTTP response code.");
        return false;
    }
    return true;
}


_s3SaveRestore::~_s3SaveRestore() {
    // Null when save() was not called or failed. Going on would empty a header of which no copy
    // exists.
    if (m_settings == nullptr) {
        return;
    }
    m_settings->addHostHeader = m_addHostHeader;
    m_settings->defaultHeader.removeAllFields();
    // The saved fields move back without copies; the emptied array kept its
    // slots, at least as many as there were fields before, so this cannot
    // fail for want of memory.
    (void)m_settings->defaultHeader.m_fields.transferFrom(m_saved.m_fields);
    m_settings->defaultContentTypeSet = m_defaultContentTypeSet;
    m_settings->contentEncodingRemoved = m_contentEncodingRemoved;
    m_settings->signedForHost = m_signedForHost;
    m_settings = nullptr;
}

bool _s3SaveRestore::save(HttpControl* settings, const char* host) {
    // A second save() on the same object is refused, since it would overwrite the saved header
    // with the already changed one.
    if (settings == nullptr || m_settings != nullptr) {
        return false;
    }
    m_saved.m_control.m_httpMode = settings->defaultHeader.m_control.m_httpMode;
    m_saved.m_control.m_requestFields = settings->defaultHeader.m_control.m_requestFields;
    if (!m_saved.copyFrom(settings->defaultHeader)) {
        m_saved.removeAllFields();
        return false;
    }
    // Set only once the copy is complete, because a non-null m_settings is what makes the
    // destructor restore.
    m_settings = settings;
    // The flags are read before the changes below. Removing Content-Type through setDefaultField
    // also turns defaultContentTypeSet off, so reading it later would save the wrong value.
    m_addHostHeader = settings->addHostHeader;
    m_defaultContentTypeSet = settings->defaultContentTypeSet;
    m_contentEncodingRemoved = settings->contentEncodingRemoved;
    m_signedForHost = settings->signedForHost;
    settings->addHostHeader = false;
    settings->signedForHost = true;
    setDefaultField(*settings, "Host", host);
    setDefaultField(*settings, "Content-Type", "");
    return true;
}

}  // namespace zavora
