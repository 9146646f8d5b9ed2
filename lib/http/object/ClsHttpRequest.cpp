/*
 * Wraps the HTTP request held in m_request so that it can be converted to and from XML, filled
 * from a URL or one parameter at a time, and logged. These operations hold the object's lock until
 * they return, so none sees another's half-made change. XML passes through a temporary ClsXml,
 * released through its reference count.
 */
#include "http/object/ClsHttpRequest.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "doc/xml/ClsXml.h"
#include "http/url/ZavoraUrl.h"

namespace zavora {

// Gives null instead of throwing when memory runs out, so callers must check the result.
ClsHttpRequest* ClsHttpRequest::createNew() { return new (std::nothrow) ClsHttpRequest(); }

ClsHttpRequest::~ClsHttpRequest() = default;

bool ClsHttpRequest::ToXml(XString& out) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "ToXml");
    // Cleared before the first failure exit, so a false return leaves no stale text.
    out.clear();
    ClsXml* xml = ClsXml::createNew();
    if (xml == nullptr) {
        logSuccessFailed(false);
        return false;
    }
    xml->setTag("httpRequest");
    (void)m_request.toXml(*xml, m_log);
    StringBuffer text;
    xml->getXmlSb(false, text);
    out.setFromSbUtf8(text);
    xml->decRefCountChecked();
    logSuccessFailed(true);
    return true;
}

bool ClsHttpRequest::loadXmlString(XString& xml) {
    CritSecExitor lock(this);
    ClsXml* doc = ClsXml::createNew();
    if (doc == nullptr) {
        return false;
    }
    LogNull nowhere;
    StringBuffer text(xml.getUtf8());
    if (doc->loadXmlText(text, true, nowhere)) {
        (void)m_request.loadFromXml(*doc, nowhere);
    }
    doc->decRefCountChecked();
    return true;
}

void ClsHttpRequest::addParam(const char* name, const char* value) {
    CritSecExitor lock(this);
    // A null name is silently ignored, while a null value is passed on unchanged.
    if (name != nullptr) {
        m_request.addParam(name, value);
    }
}

bool ClsHttpRequest::setFromUrl(XString& url, bool clearParams, LogBase& log) {
    CritSecExitor lock(this);
    return m_request.setFromUrl(url.getUtf8(), clearParams, log);
}

void ClsHttpRequest::logRequest(LogBase& log) {
    CritSecExitor lock(this);
    if (m_originallySetFromUrl.getSizeUtf8() != 0) {
        logUrl(log, "originallySetFromUrl", m_originallySetFromUrl.getUtf8());
    }
    m_request.httpRequest(log);
}

}  // namespace zavora
