#pragma once
// The HTTP settings base of the HTTP object.

#include <cstdint>

#include "core/containers/zvHashMap.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/request/HttpControl.h"
#include "http/conn/HttpResult.h"
#include "net/socket/clsTls.h"

namespace zavora {

class HttpConnPool;
class HttpConnection;
class LogBase;
class ProgressMonitor;
class UrlObject;

// What every request of the HTTP object needs besides the network settings:
// the request settings, the outcome and text of the last request, and the
// values substituted for the template placeholders of request URLs.
//
// Lock: the setters below take the object's lock; the other operations run
// inside a public method that holds it.
class _clsHttp : public _clsTls {
public:
    // Bodies longer than this stay out of lastResponseText unless
    // keepLargeResponseText is set.
    static constexpr uint32_t kMaxKeptResponseText = 65536;

    _clsHttp();
    ~_clsHttp() override;

    // The "User-Agent" default header (empty: removed).
    virtual void setUserAgent(XString& value);
    // Under the lock: an empty value removes every default header of the
    // name; otherwise the header is set, replacing an existing one.
    void setDefaultRequestHeader(const char* name, XString& value);
    // Under the lock: GET requests may be answered from the response cache.
    void setBoolOption1(bool on);
    // Under the lock: responses are stored in the response cache.
    void setBoolOption2(bool on);
    // Empties lastResponse and lastResponseText.
    void clearLastResponse();
    // The absolute redirect location kept in lastResponse.
    void getRedirectLocation(XString& out);
    // "ReadTimeoutMs" in whole seconds.
    int32_t getReadTimeoutSec() const { return m_httpControl.readTimeoutMs / 1000; }
    // When "Login" holds a backslash: the hint to split it into LoginDomain
    // and Login, in the context "PossibleLoginDomainError".
    void PossibleLoginDomainError(LogBase& log);

    // Parses the URL into u, takes a login and password written in it into
    // the request settings for the URL's origin alone (loginOriginHost), and
    // returns the pooled connection for its host, port and TLS flag; null
    // (with the reason logged) on failure. Log context
    // "getHttpConnectionByUrl".
    HttpConnection* getHttpConnectionByUrl(const char* url, UrlObject& u, LogBase& log);
    // A request without body whose response body comes back as UTF-8 text
    // in out (also when the status is 400 or more, which fails). Log context
    // "httpRequestStr".
    bool httpRequestStr(const char* verb, XString& url, XString& out, ProgressMonitor* pm,
                        LogBase& log);

    // The kept-alive connections (null only when memory ran out).
    HttpConnPool* m_connPool = nullptr;

    // Stores text as lastResponseText when it is at most
    // kMaxKeptResponseText bytes or keepLargeResponseText is set; otherwise
    // lastResponseText is left empty.
    void keepResponseText(XString& text);

    HttpResult lastResponse;
    XString lastResponseText;
    bool keepLargeResponseText = false;
    HttpControl m_httpControl;
    _zvHashMap urlTemplateVars;
};

// Changes the "Host" and "Content-Type" default headers and the
// AddHostHeader switch of a request-settings object for one signed request,
// and puts the whole default header back when it goes out of scope, on every
// path: the fields the signing adds ("Authorization", "Date", "Content-MD5",
// "x-amz-date", "x-amz-content-sha256") leave with it, so no later request of
// the object carries the key id or a replayable signature, and fields that
// were there before come back with their values, order and folding.
class _s3SaveRestore {
public:
    _s3SaveRestore() = default;
    // Restores what save() saved.
    virtual ~_s3SaveRestore();
    _s3SaveRestore(const _s3SaveRestore&) = delete;
    _s3SaveRestore& operator=(const _s3SaveRestore&) = delete;

    // Saves AddHostHeader (then clears it) and the default header; sets
    // "Host" to host, removes "Content-Type" and marks the settings signed
    // for that host (no redirect to another). False, with nothing changed,
    // when memory runs out copying the header.
    bool save(HttpControl* settings, const char* host);

private:
    HttpControl* m_settings = nullptr;
    bool m_addHostHeader = false;
    bool m_defaultContentTypeSet = false;
    bool m_contentEncodingRemoved = false;
    bool m_signedForHost = false;
    MimeHeader m_saved;
};

}  // namespace zavora
