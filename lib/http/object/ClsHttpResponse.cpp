/*
 * Gives callers a locked view of one response: its status, header fields, body text and host. The
 * HTTP object fills the result record and the body first; the getters then read them and convert
 * on each call, keeping no converted copy. BodyStr clears its output and relies on getBodyStr,
 * which appends, so the object's lock is taken a second time by the same thread.
 */
#include "http/object/ClsHttpResponse.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "http/url/UrlObject.h"

namespace zavora {

ClsHttpResponse* ClsHttpResponse::createNew() { return new (std::nothrow) ClsHttpResponse(); }

int32_t ClsHttpResponse::getStatusCode() {
    CritSecExitor lock(this);
    return m_result.m_responseHeader.getStatusCode();
}

bool ClsHttpResponse::getHeaderField(XString& name, XString& value) {
    CritSecExitor lock(this);
    value.clear();
    StringBuffer sb;
    if (!m_result.m_responseHeader.getFieldValue(name.getUtf8(), sb)) {
        return false;
    }
    return value.setFromSbUtf8(sb);
}

bool ClsHttpResponse::getBodyStr(XString& out) {
    CritSecExitor lock(this);
    StringBuffer charset;
    m_result.m_responseHeader.getCharset(charset);
    // A charset made of blanks alone counts as none and falls back to utf-8.
    charset.trim();
    return out.appendFromDb(m_body, charset.getSize() != 0 ? charset.getString() : "utf-8");
}

void ClsHttpResponse::setDomain(const char* host) {
    CritSecExitor lock(this);
    m_domain.setString(host != nullptr ? host : "");
}

void ClsHttpResponse::setDomainFromUrl(const char* url, LogBase& log) {
    CritSecExitor lock(this);
    UrlObject u;
    if (url != nullptr && u.urlObject_loadUrl(url, log)) {
        m_domain.setSb(u.m_host);
    }
}

void ClsHttpResponse::getDomain(StringBuffer& out) {
    CritSecExitor lock(this);
    out.setSb(m_domain);
}

void ClsHttpResponse::BodyStr(XString& out) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "BodyStr");
    out.clear();
    getBodyStr(out);
}

void ClsHttpResponse::Header(XString& out) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "Header");
    out.clear();
    StringBuffer sb;
    m_result.m_responseHeader.getHeaderText(sb, 0, m_log);
    sb.toCRLF();
    // An empty header text also gets its line end here, so out is never empty.
    if (!sb.endsWith("\r\n")) {
        sb.append("\r\n");
    }
    out.setFromSbUtf8(sb);
}

}  // namespace zavora
