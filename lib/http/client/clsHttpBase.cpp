/*
 * Keeps the HTTP object's default request headers, cache switches and last response, and lends the
 * settings out for one signed request. Header changes go through setDefaultField, so the notes on
 * the content fields stay in step with the header itself. _s3SaveRestore uses the same path:
 * save() swaps in its own Host, and the destructor puts the earlier values back.
 */
#include "http/client/clsHttpBase.h"

#include "core/base/CritSecExitor.h"
#include "core/log/LogNull.h"

namespace zavora {

_clsHttp::_clsHttp() = default;

_clsHttp::~_clsHttp() = default;

namespace {

// Sets or (empty value) removes a default header field, keeping the
// settings' notes on Content-Type and Content-Encoding in step.
void setDefaultField(HttpControl& hc, const char* name, const char* value) {
    LogNull quiet;
    // Null and empty both mean removal, so a field with an empty value is not stored through here.
    const bool remove = value == nullptr || *value == '\0';
    if (remove) {
        hc.defaultHeader.removeField(name, true);
    } else {
        hc.defaultHeader.replaceField(name, value, quiet);
    }
    StringBuffer n(name);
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
    // Locks the response object rather than this one, since the redirect URL belongs to it.
    CritSecExitor lock(&lastResponse);
    out.setFromSbUtf8(lastResponse.m_lastRedirectUrl);
}

void _clsHttp::keepResponseText(XString& text) {
    // Cleared before the size test: a text over the limit leaves nothing kept, neither a cut-off
    // part nor the previous response's text.
    lastResponseText.clear();
    if (keepLargeResponseText || text.getSizeUtf8() <= kMaxKeptResponseText) {
        lastResponseText.copyFromX(text);
    }
}

_s3SaveRestore::~_s3SaveRestore() {
    if (m_settings == nullptr) {
        return;
    }
    m_settings->addHostHeader = m_addHostHeader;
    setDefaultField(*m_settings, "Host", m_host.getString());
    setDefaultField(*m_settings, "Content-Type", m_contentType.getString());
    m_settings = nullptr;
}

void _s3SaveRestore::save(HttpControl* settings, const char* host) {
    if (settings == nullptr) {
        return;
    }
    m_settings = settings;
    m_addHostHeader = settings->addHostHeader;
    settings->addHostHeader = false;
    m_host.clear();
    m_contentType.clear();
    // A field that was absent is held as empty text, which the destructor's setDefaultField turns
    // back into a removal.
    if (!settings->defaultHeader.getFieldValueByName("Host", m_host)) {
        m_host.clear();
    }
    if (!settings->defaultHeader.getFieldValueByName("Content-Type", m_contentType)) {
        m_contentType.clear();
    }
    setDefaultField(*settings, "Host", host);
    setDefaultField(*settings, "Content-Type", "");
}

}  // namespace zavora
