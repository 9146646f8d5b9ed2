#pragma once
// The outcome of one call of the HTTP engine.

#include "core/base/ZavoraCritSec.h"
#include "core/text/StringBuffer.h"
#include "http/conn/HttpResponseHeader.h"

namespace zavora {

class LogBase;

// The response header of the last response, the text of the request last
// sent, and what the request drivers record about redirects and the response
// cache. Every operation holds the object's own recursive lock (and, where
// it reads the header, the header's lock inside it).
class HttpResult : public ZavoraCritSec {
public:
    HttpResult() = default;
    ~HttpResult() override = default;

    // Clears the response header, m_redirectFailed, m_fromCache and
    // m_responseComplete.
    void clearResponse();
    // clearResponse, m_redirected and m_lastRedirectUrl (m_requestHeader is
    // kept).
    void clear();
    // Copies every member. False when memory runs out.
    bool copyFrom(HttpResult& other);
    // Copies only m_requestHeader.
    bool copyUrl(HttpResult& other);
    // Sets m_requestHeader.
    bool setUrl(const char* text);

    // The absolute URL of the response's Location field, relative to
    // requestUrl: blanks become "%20", a Location containing "PageNotFound"
    // (any case) is refused. Both outputs are cleared first; false with the
    // reason in the log.
    bool getRedirectUrl(const char* requestUrl, StringBuffer& location, StringBuffer& newUrl,
                        LogBase& log);
    // The "connection" field, trimmed, is "close" (case ignored).
    bool isConnectionClose();

    // The request last sent (start line and header lines); for a response
    // served from the response cache, the cached header text.
    StringBuffer m_requestHeader;
    bool m_redirected = false;
    // The absolute URL derived from the last Location field.
    StringBuffer m_lastRedirectUrl;
    // A redirect was not followed because one of its steps failed.
    bool m_redirectFailed = false;
    // The response came from the response cache.
    bool m_fromCache = false;
    // The last response of a full request was read to its end and decoded
    // (set by the exchange even when it then reports the status as a
    // failure, as for a 407); false after a body cut off or a failed un-gzip.
    bool m_responseComplete = false;
    HttpResponseHeader m_responseHeader;
};

// The absolute redirect URL for a Location relative to requestUrl: "//"
// takes the request's scheme, "/" replaces the path, a text beginning with
// "http" stands as it is, anything else is joined with joinUrl. `out` is
// replaced; it is empty when a "/" Location meets a request URL without
// "//".
void newLocation(const char* requestUrl, const char* location, StringBuffer& out, LogBase& log);

}  // namespace zavora
