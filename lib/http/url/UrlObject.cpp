#include "http/url/UrlObject.h"

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "http/url/ZavoraUrl.h"

namespace zavora {

UrlObject::~UrlObject() { m_password.secureClear(); }

void UrlObject::clearAll() {
    m_host.clear();
    m_port = 80;
    m_tls = false;
    m_ipv6 = false;
    m_login.clear();
    m_password.secureClear();
    m_path.clear();
    m_query.clear();
    m_fragment.clear();
    m_url.clear();
}

bool UrlObject::urlObject_loadUrl(const char* url, LogBase& log) {
    LogContextExitor ctx(log, "urlObject_loadUrl");
    clearAll();
    if (url == nullptr) {
        log.logError("Unable to parse URL");
        log.logData("url", "");
        return false;
    }
    m_url.append(url);
    m_url.trim();
    m_url.replaceAll(" ", "%20");
    if (!crackUrl(m_url.getString(), m_host, m_port, m_login, m_password, m_path, m_query,
                  m_fragment, m_ipv6, nullptr)) {
        // The host a standard parser reads may be another than any host cut
        // from this text: the URL goes nowhere. The text may hold a
        // password, so only its host (or why its scheme refuses it) is shown.
        if (const char* why = urlSchemeRefusal(m_url.getString())) {
            log.logError(why);
        } else {
            log.logError("Invalid host in URL: it is neither an IP address nor a host name.");
            log.logDataSb("host", m_host);
        }
        clearAll();
        return false;
    }
    // The text kept (and logged) holds no password: a user information with
    // one is taken out, also when it has no login (":password@").
    if (m_password.getSize() != 0) {
        StringBuffer userInfo;
        userInfo.setSecure(true);
        userInfo.append("//");
        userInfo.appendSb(m_login);
        userInfo.appendChar(':');
        userInfo.appendSb(m_password);
        userInfo.appendChar('@');
        m_url.replaceFirst(userInfo.getString(), "//", false);
    }
    if (m_port == 0) {
        m_port = 80;
    }
    // "wss" names TLS as "https" does: its request never goes in the clear
    // to the TLS port it defaults to.
    m_tls = m_url.beginsWithIgnoreCase("https") || m_url.beginsWithIgnoreCase("wss://");
    if (m_host.getSize() == 0) {
        log.logError("No domain in URL");
        logUrl(log, "url", m_url.getString());
        return false;
    }
    // A file URL names a file of this machine: what the splitter reads as
    // its host ("etc" of file:///etc/passwd) is a folder, no server, and no
    // request goes anywhere for it.
    if (m_url.beginsWithIgnoreCase("file:")) {
        log.logError("A file URL names a local file: no HTTP request is sent for it.");
        logUrl(log, "url", m_url.getString());
        clearAll();
        return false;
    }
    if (m_path.getSize() == 0) {
        m_path.appendChar('/');
    }
    return true;
}

void UrlObject::getPathWithQuery(StringBuffer& out) const {
    out.appendSb(m_path);
    if (m_query.getSize() != 0) {
        out.appendChar('?');
        out.appendSb(m_query);
    }
}

}  // namespace zavora
