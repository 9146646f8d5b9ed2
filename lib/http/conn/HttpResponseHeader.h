#pragma once
// The parsed header of an HTTP response.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/text/StringBuffer.h"
#include "http/mime/MimeHeader.h"

namespace zavora {

class DataBuffer;
class ExtPtrArray;
class LogBase;

// The status line, status code and text, the Content-Length and every field
// (in received order, an HTTP-mode MimeHeader) of one response header.
// Every operation holds the object's own recursive lock, so another thread
// may read a header that the connection layer keeps filling.
class HttpResponseHeader : public ZavoraCritSec {
public:
    HttpResponseHeader();
    ~HttpResponseHeader() override;

    // Replaces the contents by the parse of a received header (the status
    // line, then the fields up to the empty line; CR LF or LF line ends).
    // False, with no message of its own, for a null text, a text that does
    // not begin with "HTTP", has no line end, or has no decimal status code
    // after the first blank of the status line; also for Content-Length
    // fields that are not plain decimal digits or disagree with each other,
    // unless the body is chunked (RFC 9112 section 6.3). The header is then
    // left cleared or partly filled.
    bool loadResponseHeader(const char* text, LogBase& log);
    // loadResponseHeader for received bytes. A NUL anywhere in them fails
    // at once ("The response header holds a NUL byte.", RFC 9110 section
    // 5.5) with the header cleared.
    bool loadFromDb(const DataBuffer& bytes, LogBase& log);
    // Loads the field text kept in the response cache as a 200 response
    // ("200 OK", no status line). False only for a null text.
    bool loadCachedHeader(const char* text, LogBase& log);

    // Removes every field and clears every member.
    void clear();
    // Copies status code, Content-Length and its flag, status line, status
    // text and clones of every field. False when memory runs out.
    bool copyFrom(HttpResponseHeader& other);

    // The value of the first field of the name (ASCII case ignored),
    // replacing `out`; false when absent.
    bool getFieldValue(const char* name, StringBuffer& out);
    // One attribute of a field (MimeHeader::getFieldAttribute).
    bool getFieldAttribute(const char* fieldName, const char* attrName, StringBuffer& out);
    // The "charset" attribute of Content-Type; `out` is empty without one.
    void getCharset(StringBuffer& out);
    bool hasField(const char* name);
    // The whole value equals `value`, ASCII case ignored.
    bool hasFieldWithValue(const char* name, const char* value);
    // The value contains `text`, ASCII case ignored.
    bool fieldContains(const char* name, const char* text);
    // Appends the status text.
    void getStatusText(StringBuffer& out);
    // The fields as header text in the code page (0: UTF-8).
    bool getHeaderText(StringBuffer& out, uint32_t codePage, LogBase& log);
    // Appends a new cookie (owned by `out`) for every "Set-Cookie" and
    // "Set-Cookie2" field, in field order, scoped to the host and path of
    // the request the response answers (_zvCookie::getCookies).
    void getCookies(ExtPtrArray& out, const char* defaultDomain, const char* requestPath,
                    LogBase& log);
    // The proxy scheme to answer a 407 with: "NTLM" when the first
    // Proxy-Authenticate value is "Negotiate" or "Kerberos" and some field is
    // exactly "NTLM", else "Basic" when some field is exactly "Basic", else
    // the first field's whole value. False without a Proxy-Authenticate.
    bool getProxyAuthMethod(StringBuffer& out);

    int32_t getStatusCode();
    int64_t getContentLength();
    bool hasContentLength();
    // The first line of the loaded text, without its line end.
    void getStatusLine(StringBuffer& out);

    // Reason phrase of the status line, trimmed.
    StringBuffer m_statusText;
    StringBuffer m_statusLine;
    // Every field, in received order (HTTP mode).
    MimeHeader m_fields;
    int32_t m_statusCode = 0;
    int64_t m_contentLength = 0;
    bool m_hasContentLength = false;

private:
    // Sets the Content-Length members from the first Content-Length field;
    // false when the fields are malformed or disagree and the body is not
    // chunked.
    bool takeContentLength();
};

}  // namespace zavora
