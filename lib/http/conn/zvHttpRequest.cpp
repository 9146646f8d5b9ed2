/*
 * Holds one HTTP request (verb, path, content type, charset, fields and body data) and turns it
 * into the header text to send. The setters, setFromUrl, the two build methods and loadFromXml
 * fill the members; generateRequestHeader then writes the start line, picks the kind of body,
 * measures it for Content-Length and adds the authorization. The body itself is not part of the
 * output: bodyKind tells the caller which source in m_data to send. setHeaderField keeps Host and
 * Content-Type in members of their own, outside m_header. Generating a header can change m_data,
 * so its order of steps matters.
 */
#include "http/conn/zvHttpRequest.h"

#include <cstring>

#include "core/containers/ExtPtrArray.h"
#include "core/fs/FileHelpers.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/CodePages.h"
#include "core/text/XString.h"
#include "crypto/hash/zvMd5.h"
#include "doc/xml/ClsXml.h"
#include "encoding/charset/zvCharset.h"
#include "encoding/codec/ContentCoding.h"
#include "encoding/codec/UrlCoding.h"
#include "encoding/compress/Gzip.h"
#include "http/conn/HttpConnection.h"
#include "http/conn/HttpEngineUtil.h"
#include "http/mime/ContentTypes.h"
#include "http/mime/RequestFieldCheck.h"
#include "http/request/HttpControl.h"
#include "http/request/HttpRequestItem.h"
#include "http/request/OAuth1Header.h"
#include "http/url/UrlObject.h"
#include "http/url/ZavoraUrl.h"
#include "net/socket/IpAddressText.h"
#include "net/socket/clsHttpProxyClient.h"

namespace zavora {

namespace {

// A colon marks the literal, so the host must come without a port: "h:80" would be taken for IPv6.
// A host that already has its bracket gives false and is not bracketed twice.
bool isIpv6Literal(const char* host) {
    if (host == nullptr || host[0] == '[') {
        return false;
    }
    for (const char* p = host; *p != 0; ++p) {
        if (*p == ':') {
            return true;
        }
    }
    return false;
}

// The host as a URL or Host line writes it.
void appendHostText(const char* host, StringBuffer& out) {
    StringBuffer h(host == nullptr ? "" : host);
    lowerCaseHostText(h);
    if (isIpv6Literal(h.getString())) {
        out.appendChar('[');
        out.appendSb(h);
        out.appendChar(']');
    } else {
        out.appendSb(h);
    }
}

// Compares with case, as HTTP method names are case-sensitive.
bool isGetOrHead(const StringBuffer& verb) { return verb.equals("GET") || verb.equals("HEAD"); }

// An empty content type counts as urlencoded, which makes that the default form for parameters.
bool encodesParams(const StringBuffer& contentType) {
    return contentType.getSize() == 0 || contentType.containsSubstringNoCase("urlencoded");
}

// Base64 makes 24 characters of the 16 digest bytes. The field is replaced rather than added, so a
// request object built a second time does not carry the digest of its former body.
void setMd5Field(_zvHttpRequest& req, const DataBuffer& bytes, LogBase& log) {
    uint8_t digest[16];
    _zvMd5 md5;
    md5.digestDataBuffer(bytes, digest);
    StringBuffer b64;
    ContentCoding::encodeBase64(digest, 16, b64);
    req.m_header.replaceField("Content-MD5", b64.getString(), log);
}

// Verbose-only log lines of the header generation.
void verboseInfo(LogBase& log, const char* text) {
    if (log.m_verboseLogging) {
        log.logInfo(text);
    }
}

}  // namespace

// Appends one complete line with its line end. Host "::1" and port 8080 give "Host: [::1]:8080".
void genHostHeaderLine(const char* host, int32_t port, StringBuffer& out) {
    out.append("Host: ");
    appendHostText(host, out);
    if (port != 80 && port != 443) {
        out.appendChar(':');
        out.appendInt(port);
    }
    out.append("\r\n");
}

void buildProxyRequestUrl(const char* host, bool tls, int32_t port, const char* path,
                          StringBuffer& out) {
    out.append(tls ? "https://" : "http://");
    appendHostText(host, out);
    if (port != 80 && port != 443) {
        out.appendChar(':');
        out.appendInt(port);
    }
    if (path == nullptr || path[0] == 0) {
        out.appendChar('/');
        return;
    }
    if (path[0] != '/') {
        out.appendChar('/');
    }
    out.append(path);
}

_zvHttpRequest::_zvHttpRequest() {
    m_verb.setString("GET");
    m_httpVersion.setString("1.1");
    m_path.setString("/");
    // Until a charset is set, parameters are encoded in the one that belongs to the system's ANSI
    // code page.
    _zvCharset cs;
    cs.setByCodePage(os::getAnsiCodePage());
    m_charset.setString(cs.getName());
    m_header.m_control.m_httpMode = true;
    m_header.m_control.m_requestFields = true;
}

_zvHttpRequest::~_zvHttpRequest() = default;

void _zvHttpRequest::setVerb(const char* verb) {
    m_verb.setString(verb == nullptr ? "" : verb);
    m_verb.trim();
    // Null, empty and blank verbs all end as GET. Other text is kept in the case given and is not
    // checked until generateRequestHeader runs.
    if (m_verb.getSize() == 0) {
        m_verb.setString("GET");
    }
}

void _zvHttpRequest::setPath(const char* path) {
    StringBuffer p(path == nullptr ? "" : path);
    p.trim();
    if (p.getSize() == 0) {
        m_path.setString("/");
        return;
    }
    // Backslashes are converted when the path begins with one; in a path such as "/a\b" they are
    // left as they are.
    if (p.charAt(0) == '\\') {
        p.replaceChar('\\', '/');
    }
    if (p.charAt(0) != '/') {
        p.prepend("/");
    }
    m_path.setSb(p);
}

// The query stays in m_path, so code that needs the bare path has to cut it at "?", as
// generateRequestHeader does for the cookies.
void _zvHttpRequest::setPathFromUrl(const UrlObject& url) {
    StringBuffer path;
    url.getPathWithQuery(path);
    setPath(path.getString());
}

void _zvHttpRequest::setHeaderField(const char* name, const char* value, bool allowEmpty,
                                    LogBase& log) {
    StringBuffer n(name == nullptr ? "" : name);
    n.trim();
    const char* v = value == nullptr ? "" : value;
    // For Host and Content-Type allowEmpty has no effect: an empty value empties the member. With
    // m_host empty, generateRequestHeader writes the Host line from the host it is given.
    if (n.equalsIgnoreCase("Host")) {
        m_host.setString(v);
    } else if (n.equalsIgnoreCase("Content-Type")) {
        m_contentType.setString(v);
    } else if (n.equalsIgnoreCase("Content-Length")) {
        // The length is worked out from the body in generateRequestHeader. A caller's value that
        // differed from it would make the server misjudge where the request ends.
        return;
    } else {
        m_header.replaceFieldEx(n.getString(), v, false, allowEmpty, log);
    }
}

void _zvHttpRequest::removeHeaderField(const char* name) {
    if (name != nullptr) {
        m_header.removeField(name, true);
    }
}

// Looks for Host and Content-Type where setHeaderField puts them. An empty member counts as
// absent.
bool _zvHttpRequest::hasHeaderField(const char* name) const {
    if (name == nullptr) {
        return false;
    }
    StringBuffer n(name);
    if (n.equalsIgnoreCase("Host")) {
        return m_host.getSize() != 0;
    }
    if (n.equalsIgnoreCase("Content-Type")) {
        return m_contentType.getSize() != 0;
    }
    return m_header.hasField(name);
}

// Blanks, tabs and line ends are removed from inside the name as well, so "a b" becomes "ab". The
// value is passed on unchanged, and a null value becomes an empty one.
void _zvHttpRequest::addParam(const char* name, const char* value) {
    StringBuffer n(name == nullptr ? "" : name);
    n.trim();
    n.removeChar(' ');
    n.removeChar('\n');
    n.removeChar('\r');
    n.removeChar('\t');
    StringBuffer v(value == nullptr ? "" : value);
    m_data.addOrReplaceItem(n, v, false, false);
}

// Bytes in m_body outrank a file path and parameters when the kind of body is chosen, except for
// multipart content types. Passing an empty body makes room for those other sources.
void _zvHttpRequest::setBodyDb(const DataBuffer& body) {
    m_data.m_body.clear();
    m_data.m_body.appendDb(body);
}

// Takes the bytes up to the first NUL as they are, without converting them to m_charset. A null
// text leaves the body empty.
void _zvHttpRequest::setBodyString(const char* text) {
    m_data.m_body.clear();
    if (text != nullptr) {
        (void)m_data.m_body.append(text, static_cast<uint32_t>(strlen(text)));
    }
}

bool _zvHttpRequest::setFromUrl(const char* url, bool clearParams, LogBase& log) {
    StringBuffer u(url == nullptr ? "" : url);
    u.trim();
    StringBuffer host, login, password, path, query, fragment;
    int32_t port = 80;
    bool ipv6 = false;
    // Everything is parsed into locals first, so a URL that cannot be parsed leaves the request
    // unchanged.
    if (!crackUrl(u.getString(), host, port, login, password, path, query, fragment, ipv6,
                  &log)) {
        return false;
    }
    // The password is split off by the parse but not used here, so this copy is wiped at once.
    password.secureClear();
    if (clearParams) {
        m_data.clearParams();
    }
    // Takes the path alone; the query is turned into parameters below, and the start line or the
    // body is later generated from those. Host, port and login are not stored.
    m_path.setSb(path);
    ExtPtrArray pieces;
    // Splitting comes before decoding, so an encoded "%26" inside a value does not end the piece.
    query.splitOnChar(pieces, '&', true, true);
    const int32_t n = pieces.getSize();
    for (int32_t i = 0; i < n; ++i) {
        auto* piece = static_cast<StringBuffer*>(pieces.elementAt(i));
        if (piece == nullptr) {
            continue;
        }
        StringBuffer name, value;
        // The first "=" divides the piece: "x=a=b" gives name "x" and value "a=b". "b" alone has
        // no "=" and is stored with other flags than "b=", though the value is empty in both
        // cases.
        const char* eq = strchr(piece->getString(), '=');
        DataBuffer decoded;
        if (eq == nullptr) {
            urlDecodeToBytes(piece->getString(), decoded);
            name.appendDb(decoded);
            m_data.addOrReplaceItem(name, value, true, true);
            continue;
        }
        StringBuffer rawName;
        rawName.appendN(piece->getString(), static_cast<uint32_t>(eq - piece->getString()));
        urlDecodeToBytes(rawName.getString(), decoded);
        name.appendDb(decoded);
        decoded.clear();
        urlDecodeToBytes(eq + 1, decoded);
        value.appendDb(decoded);
        m_data.addOrReplaceItem(name, value, false, false);
    }
    pieces.removeAllObjects();
    return true;
}

// Decides whether the request carries a body, which steers the start line, the Content-Type line
// and the length.
bool _zvHttpRequest::hasMimeBody_fsize(LogBase& log) {
    const bool hasMemory = m_data.m_body.getSize() != 0;
    const int32_t numParams = m_data.getNumParams();
    // For these verbs parameters belong in the query, so their presence rules out a body, and a
    // file path is not looked at. A DELETE with bytes in memory and no parameters does have a
    // body.
    if (m_verb.equalsIgnoreCase("GET") || m_verb.equalsIgnoreCase("HEAD") ||
        m_verb.equalsIgnoreCase("DELETE")) {
        return hasMemory && numParams == 0;
    }
    if (hasMemory || numParams > 0) {
        return true;
    }
    if (m_data.m_filePath.getSizeUtf8() == 0) {
        return false;
    }
    LogContextExitor ctx(log, "hasMimeBody_fsize");
    bool ok = false;
    // An empty file, or one whose size cannot be read, counts as no body.
    const int64_t size = fileSize64X(m_data.m_filePath, &log, ok);
    return ok && size > 0;
}

// Follows the same order of choice as generateRequestHeader, so a change to one needs the same
// change in the other. Parameters with a "text/" type are reported as kBodyUrlEncoded until
// generateRequestHeader has moved the first one into m_body.
int32_t _zvHttpRequest::getBodyKind(bool authOnly, LogBase& log) {
    if (authOnly) {
        return kBodyNone;
    }
    // Must come before the general multipart test, which "multipart/form-data" would pass too.
    // Both come before the test for a body, so a multipart type decides the kind even without any
    // data.
    if (m_contentType.containsSubstringNoCase("multipart/form-data")) {
        return kBodyMultipartFormData;
    }
    if (m_contentType.beginsWithIgnoreCase("multipart/")) {
        return kBodyOtherMultipart;
    }
    if (!hasMimeBody_fsize(log)) {
        return kBodyNone;
    }
    if (m_data.m_body.getSize() != 0) {
        return kBodyMemory;
    }
    if (m_data.m_filePath.getSizeUtf8() == 0) {
        return kBodyUrlEncoded;
    }
    bool ok = false;
    (void)fileSize64X(m_data.m_filePath, &log, ok);
    return ok ? kBodyFile : kBodyUrlEncoded;
}

bool _zvHttpRequest::buildBinaryRequest(const char* verb, const UrlObject& url,
                                        const char* bodyPath, const DataBuffer& body,
                                        const char* contentType, bool addMd5, bool gzip,
                                        LogBase& log) {
    LogContextExitor ctx(log, "buildBinaryRequest");
    m_verb.setString(verb == nullptr ? "" : verb);
    m_contentType.setString(contentType == nullptr ? "" : contentType);
    // A body given by path is not read here, so it gets no digest.
    if (addMd5 && bodyPath == nullptr) {
        setMd5Field(*this, body, log);
    }
    // The path wins over body and gzip. m_body has to be emptied, because bytes left in it would
    // be sent instead of the file.
    if (bodyPath != nullptr) {
        m_data.m_body.clear();
        m_data.m_filePath.setFromUtf8(bodyPath);
    } else if (gzip && body.getSize() != 0) {
        DataBuffer packed;
        if (!gzipSource(body, 6, packed, log, nullptr)) {
            log.logError("Gzip of HTTP body failed.");
            return false;
        }
        m_data.m_body.clear();
        if (!m_data.m_body.appendDb(packed)) {
            log.logError("Failed to copy compressed request body into HTTP request.");
            log.logDataUint32("requestBodySize", packed.getSize());
            return false;
        }
        // Set after the compressed bytes are in place, so a failure above does not leave a field
        // that announces gzip. An empty body skips this branch and gets no such field.
        m_header.replaceField("Content-Encoding", "gzip", log);
    } else {
        m_data.m_body.clear();
        if (!m_data.m_body.appendDb(body)) {
            log.logError("Failed to copy request body into HTTP request.");
            log.logDataUint32("requestBodySize", body.getSize());
            return false;
        }
    }
    // Comes last: after a failure the path is still the former one, while verb and content type
    // are already replaced.
    setPathFromUrl(url);
    return true;
}

bool _zvHttpRequest::buildTextRequest(const char* verb, const UrlObject& url, XString& text,
                                      const char* charset, const char* contentType, bool addMd5,
                                      bool gzip, LogBase& log) {
    LogContextExitor ctx(log, "buildTextRequest");
    m_verb.setString(verb == nullptr ? "" : verb);
    m_charset.setString(charset == nullptr ? "" : charset);
    m_contentType.setString(contentType == nullptr ? "" : contentType);
    _zvCharset cs;
    cs.setByName(charset);
    DataBuffer bytes;
    // Digest, compression and length all work on bytes, so the text is converted first. m_charset
    // keeps the name for the "charset=" part that genContentTypeHdrLine may add.
    if (!_zvCharset::convertXStringToBytes(cs, text, bytes, false, false, false, log)) {
        return false;
    }
    if (addMd5) {
        setMd5Field(*this, bytes, log);
    }
    m_data.m_body.clear();
    if (gzip) {
        // Empty text is not compressed: the body stays empty and no Content-Encoding is set.
        if (bytes.getSize() != 0) {
            if (!gzipSource(bytes, 6, m_data.m_body, log, nullptr)) {
                log.logError("Gzip of HTTP body failed.");
                return false;
            }
            m_header.replaceField("Content-Encoding", "gzip", log);
        }
    } else if (!m_data.m_body.appendDb(bytes)) {
        log.logError("Failed to copy request body into HTTP request.");
        log.logDataUint32("requestBodySize", bytes.getSize());
        return false;
    }
    setPathFromUrl(url);
    return true;
}

bool _zvHttpRequest::toXml(ClsXml& node, LogBase& log) {
    // The body may hold any bytes, so it is stored as Base64; the text members use
    // quoted-printable. loadFromXml must read each child in the same encoding.
    node.newChildBase64("altBody", m_data.m_body);
    node.newChildQp("path", m_path);
    node.newChild("sendCharset", m_sendCharset ? "true" : "false");
    node.newChildQp("charset", m_charset);
    node.newChildQp("contentType", m_contentType);
    node.newChildQp("verb", m_verb);
    node.newChildQp("httpVersion", m_httpVersion);
    ClsXml* reqData = node.newChildAsCls("reqData", nullptr);
    if (reqData == nullptr) {
        return false;
    }
    // The result is kept rather than returned at once, because the reference to reqData has to be
    // released and the header fields written even when the parameters fail.
    const bool ok = m_data.paramsToXml(*reqData, log);
    reqData->decRefCountChecked();
    StringBuffer fields;
    // 65001 is the UTF-8 code page; loadFromXml passes the same number when it parses the text.
    m_header.getMimeHeader(fields, nullptr, 65001, false, log);
    node.newChildQp("mimeHeader", fields);
    return ok;
}

namespace {

// The quoted-printable content of the child, decoded (empty when absent).
bool getQpChild(ClsXml& node, const char* tag, StringBuffer& out) {
    out.clear();
    return node.getChildQp(tag, out);
}

}  // namespace

bool _zvHttpRequest::loadFromXml(ClsXml& node, LogBase& log) {
    StringBuffer text;
    // Cleared before the lookup, so XML without an altBody child yields an empty body instead of
    // the former one.
    m_data.m_body.clear();
    if (node.getChildContentSb("altBody", text, false)) {
        ContentCoding::decodeBase64(text.getString(), text.getSize(), m_data.m_body);
    }
    getQpChild(node, "path", m_path);
    // Unlike the text members, the flag keeps its value when the child is absent. A child with any
    // text but "true" sets it to false.
    if (node.getChildContentSb("sendCharset", text, false)) {
        m_sendCharset = text.equals("true");
    }
    getQpChild(node, "charset", m_charset);
    getQpChild(node, "contentType", m_contentType);
    getQpChild(node, "verb", m_verb);
    if (m_verb.getSize() == 0) {
        // As setVerb: no method is a GET.
        m_verb.setString("GET");
    }
    getQpChild(node, "httpVersion", m_httpVersion);
    bool ok = true;
    ClsXml* reqData = node.findChildWithTag("reqData");
    if (reqData != nullptr) {
        ok = m_data.loadParamsFromXml(*reqData, log);
        reqData->decRefCountChecked();
    }
    // Existing fields are dropped just when the XML brings its own; without the child they stay.
    // The return value reports on the parameters alone.
    if (getQpChild(node, "mimeHeader", text)) {
        StringBuffer clue;
        m_header.removeAllFields();
        m_header.loadMimeHeaderText(text.getString(), nullptr, 65001, clue, log);
    }
    return ok;
}

void _zvHttpRequest::httpRequest(LogBase& log) {
    LogContextExitor ctx(log, "httpRequest");
    log.logDataSb("httpVersion", m_httpVersion);
    log.logDataSb("verb", m_verb);
    log.logDataSb("path", m_path);
    log.logDataSb("contentType", m_contentType);
    log.logDataSb("charset", m_charset);
    log.logDataBool("sendCharset", m_sendCharset);
    StringBuffer fields;
    m_header.getMimeHeader(fields, nullptr, 65001, false, log);
    log.logDataSb("mimeHeader", fields);
    m_data.logParams(log);
}

bool _zvHttpRequest::httpRequestGenStartLine(bool authOnly, bool hasBody, const StringBuffer& host,
                                             int32_t port, bool toForwardingProxy,
                                             HttpControl& control, StringBuffer& startLine,
                                             StringBuffer& target, LogBase& log) {
    if (log.m_verboseLogging) {
        log.logDataBool("authOnly", authOnly);
        log.logDataBool("hasMimeBody", hasBody);
    }
    StringBuffer params;
    // Parameters are the body when there is one but neither bytes nor a file supply it. Otherwise
    // they go into the request target: a GET with a=1, or a POST whose body is in memory, carries
    // them there.
    const bool bodyOfParams = hasBody && m_data.m_body.getSize() == 0 &&
                              m_data.m_filePath.getSizeUtf8() == 0;
    if (m_data.getNumParams() > 0 &&
        (!bodyOfParams || log.m_uncommonOptions.containsSubstring("SendQueryParamsInPath"))) {
        // The same choice of encoding is made for a body of parameters in generateRequestHeader.
        if (encodesParams(m_contentType)) {
            m_data.genEncodedParams(params, m_charset.getString());
        } else {
            m_data.genRawParams(params, m_charset.getString());
        }
    }
    return HttpConnection::genStartLine(m_verb.getString(), m_httpVersion.getString(),
                                        host.getString(), port, m_path.getString(),
                                        params.getSize() != 0 ? params.getString() : nullptr,
                                        toForwardingProxy, control, startLine, target, log);
}

// Hands back the line and, for multipart types, the boundary. The caller must build the parts with
// that very boundary: a generated one is not stored in m_boundary, so a second call would produce
// another.
bool _zvHttpRequest::genContentTypeHdrLine(StringBuffer& out, StringBuffer& boundary,
                                           LogBase& log) {
    out.clear();
    StringBuffer value;
    if (m_contentType.beginsWithIgnoreCase("multipart/")) {
        boundary.setSb(m_boundary);
        if (boundary.getSize() == 0) {
            generateMimeBoundary(boundary);
        }
        // The boundary also delimits the parts in the body.
        if (!checkRequestField("Content-Type", boundary, log)) {
            return false;
        }
        value.setSb(m_contentType);
        // A boundary already written in the content type is kept, so the parameter does not appear
        // twice.
        if (!m_contentType.containsSubstring("boundary=")) {
            value.append2("; boundary=", boundary.getString());
        }
    } else {
        // True with an empty line: having no content type is not an error, and no line is sent for
        // it.
        if (m_contentType.getSize() == 0) {
            return true;
        }
        value.setSb(m_contentType);
        // Applies to types other than multipart: "text/plain" with charset "utf-8" becomes
        // "text/plain; charset=utf-8".
        if (m_sendCharset && m_charset.getSize() != 0) {
            value.append2("; charset=", m_charset.getString());
            if (log.m_verboseLogging) {
                log.logDataSb("requestCharset", m_charset);
            }
        }
    }
    // Checks the finished value, so the charset and boundary are covered as well as the type.
    if (!checkRequestField("Content-Type", value, log)) {
        return false;
    }
    out.append3("Content-Type: ", value.getString(), "\r\n");
    return true;
}

// The outputs are emptied first and filled step by step, so after false they may hold part of a
// header and must not be sent. On success, header ends with the empty line and bodyKind names what
// has to follow it.
bool _zvHttpRequest::generateRequestHeader(bool authOnly, const StringBuffer& host, int32_t port,
                                           bool tls, const char* explicitAuth, HttpControl& control,
                                           _clsHttpProxyClient& settings, bool toForwardingProxy,
                                           StringBuffer& startLine, StringBuffer& target,
                                           StringBuffer& header, int32_t& bodyKind, LogBase& log,
                                           SocketParams& sp) {
    LogContextExitor ctx(log, "generateRequestHeader");
    startLine.clear();
    target.clear();
    header.clear();
    bodyKind = kBodyNone;
    // m_verb can come from a caller or from XML, so it is checked before anything is generated
    // from it.
    if (!checkRequestMethod(m_verb.getString(), log)) {
        return false;
    }
    // Evaluated once, so that the start line, the Content-Type line and the length all rest on the
    // same answer.
    const bool hasBody = hasMimeBody_fsize(log);

    // Has to run before the length is worked out: for "text/" types that step clears the
    // parameters, which the start line may still need.
    if (!httpRequestGenStartLine(authOnly, hasBody, host, port, toForwardingProxy, control,
                                 startLine, target, log)) {
        return false;
    }

    StringBuffer hostLine;
    // A Host set by the caller replaces the connection's host in this line and is written as
    // given, with no port or brackets added.
    if (m_host.getSize() != 0) {
        if (!checkRequestField("Host", m_host, log)) {
            return false;
        }
        hostLine.append3("Host: ", m_host.getString(), "\r\n");
        if (log.m_verboseLogging) {
            log.logDataSb("m_host", m_host);
        }
    } else {
        genHostHeaderLine(host.getString(), port, hostLine);
        if (log.m_verboseLogging) {
            log.logDataSb("addHostHeader", host);
        }
    }
    header.appendSb(hostLine);

    // The Cookie line, from the jar for this host and path.
    StringBuffer cookieLine;
    StringBuffer cookiePath(m_path.getString());
    // Cookie paths are matched without the query: "/a/b?x=1" becomes "/a/b".
    cookiePath.chopAtFirstChar('?');
    HttpConnection::addCookies(control, host.getString(), tls, cookiePath.getString(),
                               cookieLine, log, sp.m_progressMonitor);

    StringBuffer contentTypeLine;
    StringBuffer boundary;
    // A request that sends no body now gets no Content-Type line, which includes the auth-only
    // round of a request that has one.
    if (hasBody && !authOnly && !genContentTypeHdrLine(contentTypeLine, boundary, log)) {
        return false;
    }

    StringBuffer lengthLine;
    bool haveLength = false;
    uint64_t length = 0;
    if (authOnly) {
        // The body is held back in this round, and the explicit zero tells the server not to wait
        // for it. Other verbs get no length line here.
        if (m_verb.equals("POST") || m_verb.equals("PUT")) {
            lengthLine.append("Content-Length: 0\r\n");
            verboseInfo(log, "Adding Content-Length header for auth-only POST or PUT.");
        }
        bodyKind = kBodyNone;
    } else {
        if (m_contentType.beginsWithIgnoreCase("multipart/")) {
            const bool formData = m_contentType.containsSubstringNoCase("multipart/form-data");
            // Still empty when genContentTypeHdrLine was not run. Otherwise the boundary it
            // announced must be used again, or the server could not find the parts.
            if (boundary.getSize() == 0) {
                boundary.setSb(m_boundary);
                if (boundary.getSize() == 0) {
                    generateMimeBoundary(boundary);
                }
            }
            if (!checkRequestField("Content-Type", boundary, log) ||
                !m_data.genMultipartFormData(m_charset.getString(), boundary.getString(), nullptr,
                                             sp, log)) {
                return false;
            }
            // Set by the genMultipartFormData call above, so it must not be read earlier.
            length = m_data.m_multipartLength;
            haveLength = true;
            bodyKind = formData ? kBodyMultipartFormData : kBodyOtherMultipart;
            verboseInfo(log, formData ? "Adding Content-Length header for multipart/form-data."
                                      : "Adding Content-Length header for multipart/*.");
        } else if (!hasBody) {
            // A POST without a body therefore sends "Content-Length: 0", while GET and HEAD are
            // left out further down.
            length = 0;
            haveLength = true;
            verboseInfo(log, "Adding zero Content-Length header.");
        } else if (m_data.m_body.getSize() != 0) {
            bodyKind = kBodyMemory;
            length = m_data.m_body.getSize();
            haveLength = true;
        } else if (m_data.m_filePath.getSizeUtf8() == 0) {
            bodyKind = kBodyUrlEncoded;
            StringBuffer bodyText;
            if (encodesParams(m_contentType)) {
                m_data.genEncodedParams(bodyText, m_charset.getString());
            } else if (m_contentType.beginsWith("text/")) {
                // For text types the value of the first parameter is the body. It is moved into
                // m_body, the parameters are cleared and the kind changes to memory, so the sender
                // and a repeated call find the same bytes. A value of "hello" gives length 5.
                StringBuffer first;
                (void)m_data.getParamValue(0, first, log);
                m_data.m_body.clear();
                (void)m_data.m_body.append(first.getString(), first.getSize());
                bodyText.setSb(first);
                m_data.clearParams();
                bodyKind = kBodyMemory;
            } else {
                m_data.genRawParams(bodyText, m_charset.getString());
            }
            verboseInfo(log, "Adding Content-Length header for the size of the MIME body.");
            // With this option the start line already carries the parameters, so the body is
            // announced as empty.
            length = log.m_uncommonOptions.containsSubstring("SendQueryParamsInPath")
                         ? 0
                         : bodyText.getSize();
            haveLength = true;
        } else {
            bool ok = true;
            // A chunk size other than 0 is the length to announce, and the file's size is then not
            // asked for. With 1000 the line reads "Content-Length: 1000", however large the file
            // is.
            int64_t size = static_cast<int64_t>(m_data.m_fileChunkSize);
            if (size == 0) {
                size = fileSize64X(m_data.m_filePath, &log, ok);
            }
            if (!ok || size < 0) {
                bodyKind = kBodyUrlEncoded;
            } else {
                bodyKind = kBodyFile;
                length = static_cast<uint64_t>(size);
                haveLength = true;
                verboseInfo(log, "Adding Content-Length header for the size of the reference file.");
            }
        }
        // GET and HEAD never announce a body.
        if (haveLength && !isGetOrHead(m_verb)) {
            lengthLine.append("Content-Length: ");
            lengthLine.appendUInt64(length);
            lengthLine.append("\r\n");
        }
    }

    {
        LogContextExitor fieldsCtx(log, "genHeaderSb");
        StringBuffer fields;
        // Any of the three prepared lines may be empty, which means that the request has no such
        // line.
        if (!m_header.getMimeHeaderHttpRequest(fields, 0, cookieLine, contentTypeLine,
                                               lengthLine, false, log)) {
            return false;
        }
        header.appendSb(fields);
    }

    // One branch at most supplies the authorization, in this order: explicitAuth, withheld, OAuth
    // 1.0, bearer token, basic. explicitAuth applies even when control.withholdAuthorization is
    // set, so the caller must pass a value meant for this host.
    if (explicitAuth != nullptr) {
        // Checked before it is appended, because a line break inside the value would start another
        // header field.
        if (!checkRequestField("Authorization", explicitAuth, log)) {
            return false;
        }
        header.append3("Authorization: ", explicitAuth, "\r\n");
    } else if (control.withholdAuthorization) {
        // Another origin than the one the request was made for: none of the
        // caller's own authorization goes there.
        HttpConnection::addBasicAuthHeader(control, tls, header, log, sp.m_progressMonitor);
    } else if (control.authMethod.equals("oauth1")) {
        StringBuffer url;
        // An OAuth 1.0 signature covers the method and the URL, so the URL is rebuilt from the
        // host, port and path of this request. If they differed, the server would reject the
        // signature.
        buildProxyRequestUrl(host.getString(), tls, port, m_path.getString(), url);
        StringBuffer value;
        if (!addOAuth1Header(control, url.getString(), m_verb.getString(), &m_data,
                             m_contentType.getString(), value, log)) {
            return false;
        }
        if (!checkRequestField("Authorization", value, log)) {
            return false;
        }
        header.append3("Authorization: ", value.getString(), "\r\n");
    } else if (control.bearerToken.getSizeUtf8() != 0) {
        if (!checkRequestField("Authorization", *control.bearerToken.getUtf8Sb(), log)) {
            return false;
        }
        header.append3("Authorization: Bearer ", control.bearerToken.getUtf8(), "\r\n");
    } else {
        HttpConnection::addBasicAuthHeader(control, tls, header, log, sp.m_progressMonitor);
    }
    // Independent of the branches above: a request can carry credentials for the proxy and for the
    // server.
    HttpConnection::addProxyBasicAuthHeader(settings, toForwardingProxy, header, log,
                                            sp.m_progressMonitor);

    // Removes the line end of the last field, so that the text appended next leaves exactly one
    // empty line. A further one would be read as the start of the body. The front is not affected,
    // since the header begins with "Host:".
    header.trim();
    header.append("\r\n\r\n");
    if (log.m_verboseLogging) {
        // Redaction writes to a separate buffer, because header itself must keep its credentials
        // for sending.
        StringBuffer shown;
        redactAuthorizationLines(header, shown);
        log.logDataSb("finalRequestHdr", shown);
    }
    return true;
}

}  // namespace zavora
