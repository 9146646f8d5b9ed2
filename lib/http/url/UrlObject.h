#pragma once
// The parsed URL of a request.

#include <cstdint>

#include "core/text/StringBuffer.h"

namespace zavora {

class LogBase;

// A URL split into its parts; loaded once per request and reloaded in place on
// every redirect. Owns its buffers; not shared between threads. The password
// is wiped when the object is destroyed.
class UrlObject {
public:
    UrlObject() = default;
    virtual ~UrlObject();
    UrlObject(const UrlObject&) = delete;
    UrlObject& operator=(const UrlObject&) = delete;

    // Clears the object and loads the URL text: trimmed, blanks as "%20", the
    // login, password and "@" removed from m_url. False with "Unable to parse
    // URL" (null text), "No domain in URL" (empty host) or, for a text that
    // crackUrl refuses (its host is neither an address nor a host name, its
    // brackets hold no IPv6 address, its port is above 65535), "Invalid host
    // in URL: ..." and the host as written, or for a text whose scheme
    // refuses it (urlSchemeRefusal) the reason alone, logged as errors; the
    // object is then left cleared. A file URL with a host ("file:///etc/x")
    // is refused too ("A file URL names a local file: no HTTP request is
    // sent for it."): every HTTP request starts from this load.
    bool urlObject_loadUrl(const char* url, LogBase& log);

    // Appends the path, then "?" and the query when there is one.
    void getPathWithQuery(StringBuffer& out) const;

    StringBuffer m_host;
    int32_t m_port = 80;
    bool m_tls = false;
    bool m_ipv6 = false;
    StringBuffer m_login;
    StringBuffer m_password;
    StringBuffer m_path;
    StringBuffer m_query;
    StringBuffer m_fragment;
    StringBuffer m_url;

private:
    void clearAll();
};

}  // namespace zavora
