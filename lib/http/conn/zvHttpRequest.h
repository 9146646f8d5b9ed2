#pragma once
// A request being prepared: verb, path, header fields and body, and the exact
// request text it is sent as.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "http/request/HttpRequestData.h"
#include "http/mime/MimeHeader.h"

namespace zavora {

class ClsXml;
class HttpControl;
class LogBase;
class SocketParams;
class UrlObject;
class XString;
class _clsHttpProxyClient;

// One request of the HTTP object: what it sends and how its header reads.
// The Host and Content-Type values are kept apart from the other fields
// (m_host, m_contentType) and Content-Length is always computed, never
// stored. Generating the header changes the request only in one case: with a
// "text/" content type and a body made of parameters, the first parameter's
// value becomes the memory body and the parameters are removed.
//
// No lock: used by one thread at a time under the lock of its owner.
class _zvHttpRequest : public ZavoraObject {
public:
    // Verb "GET", version "1.1", path "/", charset of the process ANSI code
    // page, header in HTTP mode.
    _zvHttpRequest();
    ~_zvHttpRequest() override;
    _zvHttpRequest(const _zvHttpRequest&) = delete;
    _zvHttpRequest& operator=(const _zvHttpRequest&) = delete;

    // ---- Setters and queries ----

    // Trimmed; empty becomes "GET".
    void setVerb(const char* verb);
    // Trimmed; empty becomes "/"; a leading '\' turns every '\' into '/'; a
    // missing leading '/' is added.
    void setPath(const char* path);
    // The path with its query, taken from the URL.
    void setPathFromUrl(const UrlObject& url);
    // "Host" (any case) sets m_host, "Content-Type" sets m_contentType,
    // "Content-Length" is ignored; any other name replaces its field (an empty
    // value removes the field unless allowEmpty). A null value is empty.
    void setHeaderField(const char* name, const char* value, bool allowEmpty, LogBase& log);
    // Removes every field of the name from the other fields.
    void removeHeaderField(const char* name);
    bool hasHeaderField(const char* name) const;
    // The name is trimmed and loses every blank, CR, LF and TAB; the
    // parameter replaces one of the same name or is appended.
    void addParam(const char* name, const char* value);
    void setBodyDb(const DataBuffer& body);
    // Null leaves the body empty.
    void setBodyString(const char* text);
    // The path (no query) and the query parameters of the URL; with
    // clearParams, the old parameters go first. Pieces of the query are split
    // at '&' (double quotes protect, '\' escapes); "name=value" replaces a
    // parameter of that name, a bare name is always added with an empty
    // value; both sides are percent-decoded.
    bool setFromUrl(const char* url, bool clearParams, LogBase& log);

    // Whether the request carries a body (see the source for the rules of
    // each verb).
    bool hasMimeBody_fsize(LogBase& log);
    // kBody* of HttpRequestData.h; kBodyNone for an authentication-only
    // request.
    int32_t getBodyKind(bool authOnly, LogBase& log);

    // The request for bytes, or for a file streamed from disk when bodyPath
    // is not null, with Content-MD5 of the bytes before compression and gzip
    // content coding when asked. Log context "buildBinaryRequest".
    bool buildBinaryRequest(const char* verb, const UrlObject& url, const char* bodyPath,
                            const DataBuffer& body, const char* contentType, bool addMd5,
                            bool gzip, LogBase& log);
    // The request for text converted to the charset. Log context
    // "buildTextRequest".
    bool buildTextRequest(const char* verb, const UrlObject& url, XString& text,
                          const char* charset, const char* contentType, bool addMd5, bool gzip,
                          LogBase& log);

    // ---- XML form ----

    bool toXml(ClsXml& node, LogBase& log);
    // Reads whichever children are present (see the source).
    bool loadFromXml(ClsXml& node, LogBase& log);
    // A group "httpRequest" describing the request.
    void httpRequest(LogBase& log);

    // ---- The request text ----

    // Fills the start line (with its CR LF), the request target and the
    // header block (ending with the empty line), and the body kind. The host
    // is written in brackets when it is an IPv6 literal. `toForwardingProxy`
    // says whether the connection the request rides goes to a plain
    // forwarding proxy (HttpConnection::sendsToForwardingProxy): only then is
    // the target absolute and the proxy's Basic line, from `settings`, added.
    // False when the OAuth 1.0a value cannot be made or caller text would
    // break the request head (RequestFieldCheck.h). Log context
    // "generateRequestHeader".
    bool generateRequestHeader(bool authOnly, const StringBuffer& host, int32_t port, bool tls,
                               const char* explicitAuth, HttpControl& control,
                               _clsHttpProxyClient& settings, bool toForwardingProxy,
                               StringBuffer& startLine, StringBuffer& target, StringBuffer& header,
                               int32_t& bodyKind, LogBase& log, SocketParams& sp);
    // The start line and target (HttpConnection::genStartLine), absolute
    // when toForwardingProxy. False when the path or the parameters would
    // break the request line.
    [[nodiscard]] bool httpRequestGenStartLine(bool authOnly, bool hasBody,
                                               const StringBuffer& host, int32_t port,
                                               bool toForwardingProxy, HttpControl& control,
                                               StringBuffer& startLine, StringBuffer& target,
                                               LogBase& log);
    // The Content-Type line of a request with a body (empty when none); a
    // multipart type without "boundary=" gets m_boundary or a new one,
    // returned in `boundary`. False (logged, nothing written) when the value
    // or the boundary holds a CR, LF or NUL.
    [[nodiscard]] bool genContentTypeHdrLine(StringBuffer& out, StringBuffer& boundary,
                                             LogBase& log);

    StringBuffer m_verb;
    StringBuffer m_httpVersion;
    StringBuffer m_path;
    StringBuffer m_boundary;
    StringBuffer m_charset;
    bool m_sendCharset = false;
    StringBuffer m_contentType;
    StringBuffer m_host;
    MimeHeader m_header;
    HttpRequestData m_data;
};

// "Host: " and the host (lower case, in brackets when it is an IPv6 literal),
// ":" and the port unless it is 80 or 443, CR LF; appended.
void genHostHeaderLine(const char* host, int32_t port, StringBuffer& out);

// "http" or "https", "://", the host (bracketed when an IPv6 literal), ":"
// and the port unless 80 or 443, then the path with a leading '/'; appended.
void buildProxyRequestUrl(const char* host, bool tls, int32_t port, const char* path,
                          StringBuffer& out);

}  // namespace zavora
