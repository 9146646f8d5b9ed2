// The HTTP object's default request headers, cookie settings and session
// log file.

#include "core/base/CritSecExitor.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/object/ClsHttp.h"
#include "http/conn/HttpConnPool.h"

namespace zavora {

void ClsHttp::SetRequestHeader(XString& name, XString& value) {
    CritSecExitor lock(this);
    setRequestHeaderImpl(name, value, m_log);
}

// Keeps the default header and the flags in m_httpControl in step: replaceFieldEx stores the
// field, and the Host and Content-Type flags follow the name. removeRequestHeader sets the same
// two flags back.
void ClsHttp::setRequestHeaderImpl(XString& name, XString& value, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "SetRequestHeader");
    StringBuffer n(name.getUtf8());
    if (n.equalsIgnoreCase("Host")) {
        m_httpControl.addHostHeader = false;
    }
    // The option is read from the log passed in, so the caller's log decides whether empty values
    // are allowed.
    const bool allowEmpty = log.m_uncommonOptions.containsSubstringNoCase("AllowEmptyHeaders");
    (void)m_httpControl.defaultHeader.replaceFieldEx(n.getString(), value.getUtf8(), false,
                                                     allowEmpty, log);
    // An empty value counts as no default content type: "text/xml" sets the flag, while "" clears
    // it even if an earlier call had set it.
    if (n.equalsIgnoreCase("Content-Type")) {
        m_httpControl.defaultContentTypeSet = !value.isEmpty();
    }
}

void ClsHttp::removeRequestHeader(XString& name) {
    CritSecExitor lock(this);
    StringBuffer n(name.getUtf8());
    m_httpControl.defaultHeader.removeField(n.getString(), true);
    // With the caller's Host field gone, addHostHeader must return to true, because
    // setRequestHeaderImpl turned it off.
    if (n.equalsIgnoreCase("Host")) {
        m_httpControl.addHostHeader = true;
    } else if (n.equalsIgnoreCase("Content-Type")) {
        m_httpControl.defaultContentTypeSet = false;
    } else if (n.equalsIgnoreCase("Content-Encoding")) {
        m_httpControl.contentEncodingRemoved = true;
    }
}

void ClsHttp::getCookieDir(StringBuffer& out) {
    CritSecExitor lock(this);
    out.setSb(m_httpControl.cookieDir);
}

void ClsHttp::setCookieDir(XString& dir) {
    CritSecExitor lock(this);
    m_httpControl.cookieDir.setString(dir.getUtf8());
}

void ClsHttp::setSessionLogFilename(XString& path) {
    CritSecExitor lock(this);
    // The name is stored in the pool, so without a pool the call changes nothing.
    if (m_connPool != nullptr) {
        m_connPool->m_sessionLogFilename.copyFromX(path);
    }
}

}  // namespace zavora
