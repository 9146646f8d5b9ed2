// The HTTP object's requests with a body and the synchronous request: the
// full-request core over a built request and the methods built on it.

#include <cstring>

#include "core/base/ClsByteData.h"
#include "core/base/ClsTextBuilder.h"
#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "doc/json/ClsJsonObject.h"
#include "http/object/ClsHttp.h"
#include "http/object/ClsHttpRequest.h"
#include "http/object/ClsHttpResponse.h"
#include "http/conn/HttpConnPool.h"
#include "http/conn/HttpConnection.h"
#include "http/url/UrlObject.h"
#include "http/conn/zvHttpRequest.h"
#include "http/url/ZavoraUrl.h"

namespace zavora {

namespace {

// A body below this size reports its percent done over the response; a
// larger one over the sending of the request.
constexpr uint32_t kSmallBodyLimit = 8193;

// The verb can come straight from the application, so surrounding blanks and case are ignored: "
// put " counts as PUT. pBinaryCore uses the answer to report progress over the sending even for a
// small body.
bool isPut(const char* verb) {
    StringBuffer v;
    v.append(verb);
    v.trim();
    return v.equalsIgnoreCase("PUT");
}

}  // namespace

// ---- The core ----

void ClsHttp::finalizeRequestHeader(_zvHttpRequest& req, const StringBuffer& host, int32_t port,
                                    LogBase& log) {
    // Completes the header just before the request is sent. The default fields of m_httpControl go
    // in first, then Host and Accept-Encoding where they are still needed. postRequest,
    // binaryRequest and textRequest call this after the request's own fields are in place, so that
    // the Accept-Encoding check sees them.
    LogContextExitor ctx(log, "finalizeRequestHeader");
    MimeHeader& defaults = m_httpControl.defaultHeader;
    bool haveHost = false;
    const int32_t n = defaults.getNumFields();
    for (int32_t i = 0; i < n; ++i) {
        StringBuffer name;
        StringBuffer value;
        if (!defaults.getFieldName(i, name)) {
            continue;
        }
        defaults.getFieldValue(i, value);
        // A Host among the default fields is what stops the automatic one. It changes the header
        // alone; the connection still goes to the host of the URL.
        if (name.equalsIgnoreCase("host")) {
            haveHost = true;
        }
        req.setHeaderField(name.getString(), value.getString(), true, log);
    }
    if (!haveHost) {
        if (log.m_verboseLogging) {
            log.logInfo("Auto-adding Host header.");
        }
        StringBuffer v;
        v.appendSb(host);
        // Ports 80 and 443 are left out of the value: example.com with port 8080 gives
        // example.com:8080, with port 443 just example.com.
        if (port != 80 && port != 443) {
            v.appendChar(':');
            v.appendInt(port);
        }
        req.setHeaderField("Host", v.getString(), false, log);
    }
    // A value from the default fields or from the request itself wins. Otherwise the field is set
    // to gzip, or to an empty value when allowGzip is off.
    if (!req.hasHeaderField("Accept-Encoding")) {
        req.setHeaderField("Accept-Encoding", m_httpControl.allowGzip ? "gzip" : "", true, log);
    }
}

bool ClsHttp::fullRequest(const StringBuffer& host, int32_t port, bool tls, bool ipv6,
                          _zvHttpRequest& req, HttpResult& result, DataBuffer& body,
                          ProgressEvent* ev, LogBase& log) {
    // Sends one finished request over a pooled connection and fills result and body. True means
    // that a whole response was read, not that the server agreed: a complete 404 gives true, and
    // binaryRequest and textRequest test the status themselves. False covers an invalid object, a
    // missing pool or connection, and a response that was cut short.
    LogContextExitor ctx(log, "fullRequest");
    if (!checkObjectValidity()) {
        return false;
    }
    PossibleLoginDomainError(log);
    // Old results are cleared before the pool and connection checks, so that a failure there does
    // not leave the status or text of an earlier request behind. This matters because result is
    // often lastResponse, which lives on between calls.
    result.setUrl("");
    result.clear();
    lastResponseText.clear();
    body.clear();
    req.m_header.m_allowFolding = m_httpControl.allowHeaderFolding;
    if (m_connPool == nullptr) {
        return false;
    }
    HttpConnection* conn =
        m_connPool->findAddHttpConn(host, port, tls, false, *this, m_httpControl, log);
    if (conn == nullptr) {
        return false;
    }
    if (!conn->isValidConnection()) {
        return invalidHttpConnection(101, log);
    }
    conn->setSessionLogFilename(m_connPool->m_sessionLogFilename);
    // Declared before sp, which is built on it, so that sp is destroyed first.
    HttpProgressFrame progress(*this, ev);
    if (log.m_verboseLogging) {
        req.httpRequest(log);
        m_httpControl.logHttpOptions(log);
    }
    SocketParams sp(progress.getPm());
    bool ok = HttpConnection::retryAfterLostConnectionDiscovered2(
        conn, *m_connPool, m_httpControl, *this, host, port, tls, ipv6, req, result, body, sp, log);
    // Stored after a success too, so the value belongs to the latest request that got as far as
    // being sent, not to the latest failure.
    ConnectFailReason = static_cast<int32_t>(sp.m_connectFailReason);
    conn->lastUsedTick = os::getTickCount();
    // A response that was read to its end (the driver stopped by its own
    // rules: a 401 without a usable value, a 407, a redirect not followed)
    // is a completed request. A body cut off or one that could not be
    // un-gzipped is not, whatever status came before it.
    const int32_t status = result.m_responseHeader.getStatusCode();
    if (!ok && status != 0 && result.m_responseComplete) {
        log.logDataLong("responseStatusCode", status);
        ok = true;
    }
    if (ok) {
        progress.consumeRemaining(log);
    }
    log.logDataLong("success", ok ? 1 : 0);
    return ok;
}

// Wraps fullRequest for the methods that return a response object, whose one reference passes to
// the caller. A complete 404 still gives an object; null means that no whole response came or that
// memory ran out. The URL must be parsed and the request finished beforehand, since nothing is
// added to either here.
ClsHttpResponse* ClsHttp::fullRequestObj(UrlObject& url, _zvHttpRequest& req, ProgressEvent* ev,
                                         LogBase& log) {
    ClsHttpResponse* resp = ClsHttpResponse::createNew();
    if (resp == nullptr) {
        return nullptr;
    }
    bool ok = fullRequest(url.m_host, url.m_port, url.m_tls, url.m_ipv6, req,
                          resp->getHttpResult(), resp->getBodyDb(), ev, log);
    // This must come before decRefCount, which can free the record being read. It runs for failed
    // requests too, so lastResponse follows those as well.
    lastResponse.copyUrl(resp->getHttpResult());
    if (!ok) {
        resp->decRefCount();
        return nullptr;
    }
    resp->setDomain(url.m_host.getString());
    return resp;
}

// Shared path of the POST methods that build their own request and return a response. fill gets
// the request after verb and path are set and before finalizeRequestHeader, and adds the body and
// fields. The XML and JSON lambdas also settle percentDoneOnReceive there, which has to happen
// before fullRequestObj starts. When the URL does not parse, fill is not run and nothing is sent.
// No lock is taken here; postXmlImpl, postJson2Impl and postBody hold it.
template <class Fill>
ClsHttpResponse* ClsHttp::postRequest(XString& url, ProgressEvent* ev, LogBase& log, Fill fill) {
    // The caller's string is expanded in place, so url holds the expanded form after the call.
    // postJson2Impl depends on this when it parses url again for the domain.
    url.applyTemplateVars(urlTemplateVars, 4);
    UrlObject u;
    if (!u.urlObject_loadUrl(url.getUtf8(), log)) {
        return nullptr;
    }
    _zvHttpRequest req;
    req.setVerb("POST");
    req.setPathFromUrl(u);
    fill(req);
    finalizeRequestHeader(req, u.m_host, u.m_port, log);
    return fullRequestObj(u, req, ev, log);
}

// Sends a body of raw bytes and turns the HTTP status into the return value: 399 succeeds, 400
// fails. After such a failure result and out still hold the status and the server's error body,
// which pBinaryCore and binaryRequestX go on to use. A URL that does not parse or a request that
// cannot be built fails before anything is sent.
bool ClsHttp::binaryRequest(const char* verb, XString& url, const char* bodyPath,
                            const DataBuffer& body, XString& contentType, bool md5, bool gzip,
                            HttpResult& result, DataBuffer& out, ProgressEvent* ev,
                            LogBase& log) {
    LogContextExitor ctx(log, "binaryRequest");
    out.clear();
    url.applyTemplateVars(urlTemplateVars, 4);
    UrlObject u;
    if (!u.urlObject_loadUrl(url.getUtf8(), log)) {
        log.logError("Failed.");
        return false;
    }
    _zvHttpRequest req;
    if (!req.buildBinaryRequest(verb, u, bodyPath, body, contentType.getUtf8(), md5, gzip, log)) {
        log.logError("Failed.");
        return false;
    }
    finalizeRequestHeader(req, u.m_host, u.m_port, log);
    bool ok = fullRequest(u.m_host, u.m_port, u.m_tls, u.m_ipv6, req, result, out, ev, log);
    // postBinaryImpl and putBinaryImpl pass lastResponse itself, so there is nothing to copy.
    // pBinaryCore passes the record of a new response, from which lastResponse has to be brought
    // up to date.
    if (&result != &lastResponse) {
        lastResponse.copyUrl(result);
    }
    if (ok) {
        const int32_t status = result.m_responseHeader.getStatusCode();
        if (status < 400) {
            return true;
        }
        log.logDataLong("responseStatus", status);
    }
    log.logError("Failed.");
    return false;
}

// Decodes by the charset in the response header, where blanks alone count as none. Without a
// charset the bytes go to takeAnsiDb, whereas ClsHttpResponse::getBodyStr falls back to utf-8.
// body is not const, and the callers here do not read it again afterwards.
void ClsHttp::decodeResponseBody(HttpResult& result, DataBuffer& body, XString& out) {
    StringBuffer charset;
    result.m_responseHeader.getCharset(charset);
    charset.trim();
    if (charset.getSize() != 0) {
        out.setFromDb(body, charset.getString());
    } else {
        out.takeAnsiDb(body);
    }
}

// Form of binaryRequest that returns text: a local buffer takes the response bytes, which are
// decoded into out on success. On failure out stays empty and the server's error text goes to
// lastResponseText instead, where it can still be read.
bool ClsHttp::binaryRequestX(const char* verb, XString& url, const char* bodyPath,
                             const DataBuffer& body, XString& contentType, bool md5, bool gzip,
                             HttpResult& result, XString& out, ProgressEvent* ev, LogBase& log) {
    LogContextExitor ctx(log, "binaryRequestX");
    out.clear();
    DataBuffer respBody;
    bool ok = binaryRequest(verb, url, bodyPath, body, contentType, md5, gzip, result, respBody,
                            ev, log);
    if (ok) {
        decodeResponseBody(result, respBody, out);
        // fullRequest has already emptied lastResponseText, so a text above kMaxKeptResponseText
        // leaves it empty unless keepLargeResponseText is set. The caller gets the full text in
        // out either way.
        if (keepLargeResponseText || out.getSizeUtf8() <= kMaxKeptResponseText) {
            lastResponseText.copyFromX(out);
        }
    } else if (keepLargeResponseText || respBody.getSize() <= kMaxKeptResponseText) {
        // The limit was compared with the raw byte count this time, as nothing is decoded yet.
        // This branch also runs when the URL did not parse; respBody is then empty, and the clear
        // removes the text of an earlier request.
        lastResponseText.clear();
        decodeResponseBody(result, respBody, lastResponseText);
    }
    return ok;
}

// Like binaryRequestX, but buildTextRequest makes the body from text and charset, and lastResponse
// serves as the record throughout. out is filled for a complete response with a status below 400;
// otherwise it stays empty. putTextImpl and xmlRpcCore use it and record the outcome in their own
// frames.
bool ClsHttp::textRequest(const char* verb, XString& url, XString& text, XString& charset,
                          XString& contentType, bool md5, bool gzip, XString& out,
                          ProgressEvent* ev, LogBase& log) {
    PossibleLoginDomainError(log);
    out.clear();
    url.applyTemplateVars(urlTemplateVars, 4);
    UrlObject u;
    if (!u.urlObject_loadUrl(url.getUtf8(), log)) {
        return false;
    }
    _zvHttpRequest req;
    if (!req.buildTextRequest(verb, u, text, charset.getUtf8(), contentType.getUtf8(), md5, gzip,
                              log)) {
        return false;
    }
    finalizeRequestHeader(req, u.m_host, u.m_port, log);
    DataBuffer respBody;
    if (!fullRequest(u.m_host, u.m_port, u.m_tls, u.m_ipv6, req, lastResponse, respBody, ev,
                     log)) {
        return false;
    }
    const int32_t status = lastResponse.m_responseHeader.getStatusCode();
    if (status >= 400) {
        log.logDataLong("responseStatus", status);
        return false;
    }
    decodeResponseBody(lastResponse, respBody, out);
    if (keepLargeResponseText || out.getSizeUtf8() <= kMaxKeptResponseText) {
        lastResponseText.copyFromX(out);
    }
    return true;
}

// ---- Binary bodies ----

bool ClsHttp::PostBinary(XString& url, DataBuffer& body, XString& contentType, bool md5,
                         bool gzip, XString& out, ProgressEvent* ev) {
    // Trimmed in the caller's string and before the arguments are captured, so a background run
    // gets the same URL as a direct one.
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    // The lambda packs the arguments for a background run, which runBgBodyMethod later recognises
    // by the number 5. When bgEntry returns true, the call ends here with the result it set;
    // otherwise the work is done now on this thread. ev is not packed, so a background run sends
    // it no events.
    if (bgEntry("PostBinary", 5, [&] { captureBinary(url, body, contentType, md5, gzip); },
                result)) {
        return result;
    }
    return postBinaryImpl(url, body, contentType, md5, gzip, out, ev, m_log);
}

// The order is a contract with cases 5, 8 and 34 of runBgBodyMethod, which read url at index 0,
// body at 1, content type at 2, md5 at 3 and gzip at 4. A further argument belongs after these, as
// with the verb that PBinary pushes at index 5.
void ClsHttp::captureBinary(XString& url, const DataBuffer& body, XString& contentType, bool md5,
                            bool gzip) {
    pushArgString(url);
    pushArgBytes(body);
    pushArgString(contentType);
    pushArgBool(md5);
    pushArgBool(gzip);
}

// Serves both the direct call, which logs to m_log, and the background run, which logs to m_bgLog
// and does not pass through PostBinary. It therefore takes the lock itself; in a direct call the
// same thread holds it already, so the lock has to allow nesting. The other Impl methods here
// follow this pattern.
bool ClsHttp::postBinaryImpl(XString& url, const DataBuffer& body, XString& contentType, bool md5,
                             bool gzip, XString& out, ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "PostBinary");
    // A body of 8192 bytes still reports percent done over the response; from 8193 bytes on it is
    // reported over the sending.
    m_httpControl.percentDoneOnReceive = body.getSize() < kSmallBodyLimit;
    return frame.done(binaryRequestX("POST", url, nullptr, body, contentType, md5, gzip,
                                     lastResponse, out, ev, log));
}

bool ClsHttp::PutBinary(XString& url, DataBuffer& body, XString& contentType, bool md5, bool gzip,
                        XString& out, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("PutBinary", 8, [&] { captureBinary(url, body, contentType, md5, gzip); },
                result)) {
        return result;
    }
    return putBinaryImpl(url, body, contentType, md5, gzip, out, ev, m_log);
}

bool ClsHttp::putBinaryImpl(XString& url, const DataBuffer& body, XString& contentType, bool md5,
                            bool gzip, XString& out, ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "PutBinary");
    logUrl(log, "url", url.getUtf8());
    // A PUT reports over the sending even when its body is small; pBinaryCore does the same for
    // the verb PUT.
    m_httpControl.percentDoneOnReceive = false;
    return frame.done(binaryRequestX("PUT", url, nullptr, body, contentType, md5, gzip,
                                     lastResponse, out, ev, log));
}

// Base of the methods that take a verb and return a response object. The frame records a 404 as a
// failure, yet the caller gets the object with its status and error body. Null means no memory, no
// status, or a body that was cut off. method is just the name under which the call is logged, so
// that several public methods can share this code.
ClsHttpResponse* ClsHttp::pBinaryCore(const char* method, XString& verb, XString& url,
                                      const DataBuffer& body, XString& contentType, bool md5,
                                      bool gzip, ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, method);
    m_httpControl.percentDoneOnReceive =
        body.getSize() < kSmallBodyLimit && !isPut(verb.getUtf8());
    ClsHttpResponse* resp = ClsHttpResponse::createNew();
    if (resp == nullptr) {
        frame.done(false);
        return nullptr;
    }
    bool ok = binaryRequest(verb.getUtf8(), url, nullptr, body, contentType, md5, gzip,
                            resp->getHttpResult(), resp->getBodyDb(), ev, log);
    frame.done(ok);
    // A status of 400 or more fails the request but the response is kept;
    // only a request that brought no status back gives null.
    if (!ok && resp->getHttpResult().m_responseHeader.getStatusCode() == 0) {
        resp->decRefCount();
        return nullptr;
    }
    // A 200 whose body broke off has ok false and m_responseComplete false, and gives null here. A
    // complete 404 passes this check and the one before it.
    if (!ok && !resp->getHttpResult().m_responseComplete) {
        resp->decRefCount();
        return nullptr;
    }
    LogNull quiet;
    // binaryRequest expanded url in place, so the URL parsed here is the one that was used. The
    // quiet log keeps this second parse out of the method's log.
    resp->setDomainFromUrl(url.getUtf8(), quiet);
    return resp;
}

ClsHttpResponse* ClsHttp::PBinary(XString& verb, XString& url, DataBuffer& body,
                                  XString& contentType, bool md5, bool gzip, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("PBinary", 34,
                [&] {
                    captureBinary(url, body, contentType, md5, gzip);
                    pushArgString(verb);
                },
                result)) {
        // Null is returned for a background start as well as for a failure; the response of a
        // background run is stored by storeObject in runBgBodyMethod.
        return nullptr;
    }
    return pBinaryCore("PBinary", verb, url, body, contentType, md5, gzip, ev, m_log);
}

// There is no bgEntry call, so this runs on the calling thread even where PBinary would go to the
// background. bd stays locked until the request has ended, so methods that need its lock wait
// while its bytes are being sent.
ClsHttpResponse* ClsHttp::PBinaryBd(XString& verb, XString& url, ClsByteData& bd,
                                    XString& contentType, bool md5, bool gzip, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    CritSecExitor bdLock(&bd);
    return pBinaryCore("PBinaryBd", verb, url, bd.getDb(), contentType, md5, gzip, ev, m_log);
}

// ---- Text bodies ----

ClsHttpResponse* ClsHttp::pTextCore(const char* method, XString& verb, XString& url,
                                    XString& text, XString& charset, XString& contentType,
                                    bool md5, bool gzip, ProgressEvent* ev, LogBase& log) {
    // Turns the text into bytes of the charset and leaves the rest to pBinaryCore, so text and
    // binary bodies share one treatment of status and response. A failed conversion is logged as a
    // warning and does not stop the request, which goes on with whatever body holds. The lock
    // covers just the conversion, as pBinaryCore takes its own.
    DataBuffer body;
    {
        CritSecExitor lock(this);
        if (!text.getConvertedToCharset(charset.getUtf8(), false, body)) {
            log.logError("Warning: Failed to convert text body to the given charset");
            log.logDataX("charset", charset);
        }
    }
    return pBinaryCore(method, verb, url, body, contentType, md5, gzip, ev, log);
}

ClsHttpResponse* ClsHttp::PText(XString& verb, XString& url, XString& text, XString& charset,
                                XString& contentType, bool md5, bool gzip, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("PText", 35,
                [&] {
                    // The verb goes first here, unlike in PBinary, so runBgBodyMethod finds url at
                    // index 1 and gzip at index 6.
                    pushArgString(verb);
                    pushArgString(url);
                    pushArgString(text);
                    pushArgString(charset);
                    pushArgString(contentType);
                    pushArgBool(md5);
                    pushArgBool(gzip);
                },
                result)) {
        return nullptr;
    }
    return pTextCore("PText", verb, url, text, charset, contentType, md5, gzip, ev, m_log);
}

ClsHttpResponse* ClsHttp::PTextSb(XString& verb, XString& url, ClsTextBuilder& sb,
                                  XString& charset, XString& contentType, bool md5, bool gzip,
                                  ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    // getText gives a reference and not a copy, so the builder stays locked until the request has
    // ended. Like PBinaryBd, this method has no background form.
    CritSecExitor sbLock(&sb);
    return pTextCore("PTextSb", verb, url, sb.getText(), charset, contentType, md5, gzip, ev,
                     m_log);
}

bool ClsHttp::PutText(XString& url, XString& text, XString& charset, XString& contentType,
                      bool md5, bool gzip, XString& out, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("PutText", 9,
                [&] {
                    pushArgString(url);
                    pushArgString(text);
                    pushArgString(charset);
                    pushArgString(contentType);
                    pushArgBool(md5);
                    pushArgBool(gzip);
                },
                result)) {
        return result;
    }
    return putTextImpl(url, text, charset, contentType, md5, gzip, out, ev, m_log);
}

bool ClsHttp::putTextImpl(XString& url, XString& text, XString& charset, XString& contentType,
                          bool md5, bool gzip, XString& out, ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "PutText");
    // Logged before textRequest expands the template variables, so this is the URL as it was
    // passed in.
    logUrl(log, "url", url.getUtf8());
    log.logDataX("charset", charset);
    log.logDataX("contentType", contentType);
    log.logDataLong("bMd5", md5 ? 1 : 0);
    log.logDataLong("bGzip", gzip ? 1 : 0);
    m_httpControl.percentDoneOnReceive = false;
    return frame.done(
        textRequest("PUT", url, text, charset, contentType, md5, gzip, out, ev, log));
}

// ---- XML and JSON ----

ClsHttpResponse* ClsHttp::PostXml(XString& url, XString& xml, XString& charset,
                                  ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("PostXml", 7,
                [&] {
                    pushArgString(url);
                    pushArgString(xml);
                    pushArgString(charset);
                },
                result)) {
        return nullptr;
    }
    return postXmlImpl(url, xml, charset, ev, m_log);
}

ClsHttpResponse* ClsHttp::postXmlImpl(XString& url, XString& xml, XString& charset,
                                      ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "PostXml");
    logUrl(log, "url", url.getUtf8());
    log.logDataX("charset", charset);
    ClsHttpResponse* resp = postRequest(url, ev, log, [&](_zvHttpRequest& req) {
        DataBuffer body;
        (void)xml.getConvertedToCharset(charset.getUtf8(), false, body);
        // The converted bytes count, not the UTF-8 text: 5000 ASCII characters in utf-16 make
        // about 10000 bytes, so percent done follows the sending. The size is known only after the
        // conversion, which is why the flag is set inside the lambda.
        m_httpControl.percentDoneOnReceive = body.getSize() < kSmallBodyLimit;
        req.setBodyDb(body);
        req.m_charset.setString(charset.getUtf8());
        req.setHeaderField("Content-Type", "application/xml", false, log);
    });
    // A complete 404 is recorded as a success here, because postRequest returns an object for it.
    // pBinaryCore records the same answer as a failure.
    frame.done(resp != nullptr);
    return resp;
}

// Supplies the content type and hands over. PostJson2 does the trimming, the locking and the
// background entry, so both methods share the number 31 and one argument order.
ClsHttpResponse* ClsHttp::PostJson(XString& url, XString& json, ProgressEvent* ev) {
    XString contentType;
    contentType.setFromUtf8("application/json");
    return PostJson2(url, contentType, json, ev);
}

ClsHttpResponse* ClsHttp::PostJson2(XString& url, XString& contentType, XString& json,
                                    ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("PostJson", 31,
                [&] {
                    pushArgString(url);
                    pushArgString(contentType);
                    pushArgString(json);
                },
                result)) {
        return nullptr;
    }
    return postJson2Impl(url, contentType, json, ev, m_log);
}

ClsHttpResponse* ClsHttp::postJson2Impl(XString& url, XString& contentType, XString& json,
                                        ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "PostJson");
    logUrl(log, "url", url.getUtf8());
    log.logDataX("contentType", contentType);
    log.logDataLong("jsonUtf8Size", static_cast<int32_t>(json.getSizeUtf8()));
    ClsHttpResponse* resp = postRequest(url, ev, log, [&](_zvHttpRequest& req) {
        m_httpControl.percentDoneOnReceive = json.getSizeUtf8() < kSmallBodyLimit;
        // Just a pointer is passed, so the body ends at the first zero byte. The text goes in as
        // UTF-8, and no charset is set on the request here.
        req.setBodyString(json.getUtf8());
        // The content type is used for Accept too, so a caller who posts application/vnd.api+json
        // also asks for that type in return.
        req.setHeaderField("Accept", contentType.getUtf8(), false, log);
        // The value identity states that the body is not compressed. With contentEncodingRemoved
        // set, the field is left out altogether.
        if (!m_httpControl.contentEncodingRemoved) {
            req.setHeaderField("Content-Encoding", "identity", false, log);
        }
        req.setHeaderField("Content-Type", contentType.getUtf8(), false, log);
    });
    frame.done(resp != nullptr);
    if (resp != nullptr) {
        LogNull quiet;
        resp->setDomainFromUrl(url.getUtf8(), quiet);
    }
    return resp;
}

// Writes the JSON object out as text and goes straight to postJson2Impl, past bgEntry, so the
// request runs on the calling thread. When the object cannot be written, null is returned before a
// method frame is opened and before anything is sent.
ClsHttpResponse* ClsHttp::PostJson3(XString& url, XString& contentType, ClsJsonObject& json,
                                    ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    StringBuffer text;
    if (!json.emitSb(text, m_log)) {
        return nullptr;
    }
    XString body;
    body.setFromSbUtf8(text);
    ClsHttpResponse* resp = postJson2Impl(url, contentType, body, ev, m_log);
    if (resp != nullptr) {
        LogNull quiet;
        resp->setDomainFromUrl(url.getUtf8(), quiet);
    }
    return resp;
}

bool ClsHttp::xmlRpcCore(const char* method, const char* verb, XString& url, XString& xml,
                         XString& out, ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, method);
    logUrl(log, "url", url.getUtf8());
    out.clear();
    StringBuffer enc;
    // The encoding named in the XML text becomes the charset of the body, so that the bytes sent
    // agree with what the document says of itself: a declared iso-8859-1 makes textRequest build
    // the body with iso-8859-1. Without a declaration it is utf-8.
    if (!DataBuffer::getEncodingAttr(xml.getUtf8(), enc)) {
        enc.setString("utf-8");
    }
    XString charset;
    charset.setFromUtf8(enc.getString());
    XString contentType;
    contentType.setFromUtf8("text/xml");
    // An exact comparison is enough because XmlRpc and XmlRpcPut pass the literals POST and PUT;
    // verbs from outside go through isPut.
    const bool put = std::strcmp(verb, "PUT") == 0;
    m_httpControl.percentDoneOnReceive = !put && xml.getSizeUtf8() < kSmallBodyLimit;
    return frame.done(
        textRequest(verb, url, xml, charset, contentType, false, false, out, ev, log));
}

bool ClsHttp::XmlRpc(XString& url, XString& xml, XString& out, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("XmlRpcPost", 16,
                [&] {
                    pushArgString(url);
                    pushArgString(xml);
                },
                result)) {
        return result;
    }
    return xmlRpcCore("XmlRpcPost", "POST", url, xml, out, ev, m_log);
}

bool ClsHttp::XmlRpcPut(XString& url, XString& xml, XString& out, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("XmlRpcPut", 17,
                [&] {
                    pushArgString(url);
                    pushArgString(xml);
                },
                result)) {
        return result;
    }
    return xmlRpcCore("XmlRpcPut", "PUT", url, xml, out, ev, m_log);
}

// ---- Url-encoded form ----

ClsHttpResponse* ClsHttp::PostUrlEncoded(XString& url, ClsHttpRequest& request,
                                         ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("PostUrlEncoded", 6,
                [&] {
                    pushArgString(url);
                    // The argument list keeps the request alive until the
                    // background call has ended.
                    request.incRefCount();
                    pushArgObject(&request);
                },
                result)) {
        return nullptr;
    }
    return postUrlEncodedImpl(url, request, ev, m_log);
}

ClsHttpResponse* ClsHttp::postUrlEncodedImpl(XString& url, ClsHttpRequest& request,
                                             ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "PostUrlEncoded");
    logUrl(log, "url", url.getUtf8());
    // Logged before postUrlEncodedCore changes the verb, the URL and the content type, so the log
    // shows the request as the caller left it.
    request.logRequest(log);
    ClsHttpResponse* resp = postUrlEncodedCore(url, request, ev, log);
    frame.done(resp != nullptr);
    return resp;
}

// The charset is set on the caller's request itself and stays there after the call. No method
// frame is opened, so recording the outcome is left to the calling code.
ClsHttpResponse* ClsHttp::postUrlEncodedUtf8(XString& url, ClsHttpRequest& request,
                                             ProgressEvent* ev, LogBase& log) {
    CritSecExitor reqLock(&request);
    request.m_request.m_charset.setString("utf-8");
    return postUrlEncodedCore(url, request, ev, log);
}

// Sends the caller's request object itself and not a copy, so its URL, verb and Content-Type
// remain changed afterwards. Percent done follows the response whatever the size of the form.
ClsHttpResponse* ClsHttp::postUrlEncodedCore(XString& url, ClsHttpRequest& request,
                                             ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    CritSecExitor reqLock(&request);
    m_httpControl.percentDoneOnReceive = true;
    url.applyTemplateVars(urlTemplateVars, 4);
    UrlObject u;
    // The URL is parsed first, so one that does not parse leaves the request untouched.
    // clearParams is false because the parameters the caller has already added must survive to be
    // posted.
    if (!u.urlObject_loadUrl(url.getUtf8(), log) || !request.setFromUrl(url, false, log)) {
        return nullptr;
    }
    _zvHttpRequest& req = request.m_request;
    req.setVerb("POST");
    req.setHeaderField("Content-Type", "application/x-www-form-urlencoded", false, log);
    return fullRequestObj(u, req, ev, log);
}

// Posts a ready body without opening a method frame and without setting a Content-Type. The body
// is handed over as a C string, so it ends at the first zero byte.
ClsHttpResponse* ClsHttp::postBody(XString& url, const StringBuffer& body, ProgressEvent* ev,
                                   LogBase& log) {
    CritSecExitor lock(this);
    m_httpControl.percentDoneOnReceive = true;
    return postRequest(url, ev, log,
                       [&](_zvHttpRequest& req) { req.setBodyString(body.getString()); });
}

// ---- The caller's own request ----

ClsHttpResponse* ClsHttp::SynchronousRequest(XString& domain, int32_t port, bool tls,
                                             ClsHttpRequest& request, ProgressEvent* ev) {
    // Tested before the lock, so that the lock of an invalid object is not touched.
    if (!checkObjectValidity()) {
        return nullptr;
    }
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("SynchronousRequest", 15,
                [&] {
                    pushArgString(domain);
                    pushArgInt(port);
                    pushArgBool(tls);
                    // The argument list keeps the request alive until the
                    // background call has ended.
                    request.incRefCount();
                    pushArgObject(&request);
                },
                result)) {
        return nullptr;
    }
    ClsHttpResponse* resp = synchronousRequestImpl(domain, port, tls, request, ev, m_log);
    if (resp != nullptr) {
        // Replaces the lower-case host that synchronousRequestImpl stored with the caller's own
        // spelling: for Example.COM the request goes to example.com, but getDomain gives
        // Example.COM.
        resp->setDomain(domain.getUtf8());
    }
    return resp;
}

ClsHttpResponse* ClsHttp::synchronousRequestImpl(XString& domain, int32_t port, bool tls,
                                                 ClsHttpRequest& request, ProgressEvent* ev,
                                                 LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "SynchronousRequest");
    log.logDataX("domain", domain);
    XString hostX;
    // Working on a copy leaves the caller's domain as it is, and lower case lets the test below
    // also catch a scheme written in capitals.
    hostX.copyFromX(domain);
    hostX.toLowerCase();
    StringBuffer host;
    host.append(hostX.getUtf8());
    if (host.containsSubstring("http://") || host.containsSubstring("https://")) {
        log.logError(
            "The 1st argument to the SynchronousRequest method should contain just the domain, "
            "NOT the entire URL.");
        frame.done(false);
        return nullptr;
    }
    // A domain given with a trailing slash is accepted: example.com/ becomes example.com.
    host.removeChar('/');
    log.logDataLong("port", port);
    log.logData("ssl", tls ? "True" : "False");
    // Held to the end of the method, so that the request stays the same between the measuring of
    // its size and the sending.
    CritSecExitor reqLock(&request);
    if (!request.m_originallySetFromUrl.isEmpty()) {
        logUrl(log, "originallySetFromUrl", request.m_originallySetFromUrl.getUtf8());
    }
    request.logRequest(log);
    bool ipv6 = false;
    // Any colon counts as a sign of ipv6, so the port has to come in the port argument;
    // example.com:8080 would be handled as an ipv6 address.
    if (host.containsChar(':')) {
        log.logInfo("Assuming an ipv6 address because the domain contains a ':' char.");
        ipv6 = true;
    }
    if (log.m_verboseLogging) {
        log.logDataLong("readTimeout", m_httpControl.readTimeoutMs / 1000);
        log.logDataLong("connectTimeout", connectTimeoutMs / 1000);
    }
    const uint32_t startTick = os::getTickCount();
    ClsHttpResponse* resp = ClsHttpResponse::createNew();
    bool ok = false;
    if (resp != nullptr) {
        // This is the choice for a request without a body, such as a GET. A POST or PUT of more
        // than 8192 bytes reverses it below; exactly 8192 bytes keeps it, the same border as
        // kSmallBodyLimit gives.
        m_httpControl.percentDoneOnReceive = true;
        _zvHttpRequest& req = request.m_request;
        if (req.m_verb.equalsIgnoreCase("POST") || req.m_verb.equalsIgnoreCase("PUT")) {
            const uint64_t size = req.m_data.computeRequestDataSize(req.getBodyKind(false, log), log);
            if (log.m_verboseLogging) {
                log.logDataInt64("approxRequestSize", static_cast<int64_t>(size));
            }
            if (size > 8192) {
                m_httpControl.percentDoneOnReceive = false;
            }
        }
        ok = fullRequest(host, port, tls, ipv6, req, resp->getHttpResult(), resp->getBodyDb(), ev,
                         log);
        lastResponse.copyUrl(resp->getHttpResult());
        resp->setDomain(host.getString());
        // A complete 500 has ok true and is returned to the caller; the response is dropped only
        // when the exchange itself failed.
        if (!ok) {
            resp->decRefCount();
            resp = nullptr;
        }
    }
    log.logElapsedMs("totalTime", startTick);
    // When no response object could be made, ok is still false, so the frame closes as failed and
    // null is returned.
    frame.done(ok);
    return resp;
}

// ---- Background runs ----

bool ClsHttp::runBgBodyMethod(int32_t code) {
    // Runs a captured call and stores its result. The numbers are those given to bgEntry and the
    // indexes repeat the order of the pushes there, so a change on one side needs the same change
    // on the other. True means that the number is handled here, also when the method fails or an
    // argument is missing; a missing argument ends the run with nothing stored. Each method gets
    // m_bgLog and a null event object.
    auto haveArgs = [&](int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            if (getArg(i) == nullptr) {
                return false;
            }
        }
        return true;
    };
    // Success means that there is an object, so a PBinary answered by a complete 404 counts as a
    // success here although its frame recorded a failure.
    auto storeObject = [&](ClsHttpResponse* resp) {
        setBgResultObject(resp);
        m_bgResultSuccess.store(resp != nullptr);
    };
    switch (code) {
        case 5:
        case 8:
        case 34: {
            // PBinary has its verb as a sixth argument, at index 5.
            if (!haveArgs(code == 34 ? 6 : 5)) {
                return true;
            }
            XString url, contentType;
            DataBuffer body;
            getArgString(0, url);
            getArgBytes(1, body);
            getArgString(2, contentType);
            const bool md5 = getArgBool(3);
            const bool gzip = getArgBool(4);
            if (code == 34) {
                XString verb;
                getArgString(5, verb);
                storeObject(pBinaryCore("PBinary", verb, url, body, contentType, md5, gzip,
                                        nullptr, m_bgLog));
                return true;
            }
            XString out;
            const bool ok =
                code == 5
                    ? postBinaryImpl(url, body, contentType, md5, gzip, out, nullptr, m_bgLog)
                    : putBinaryImpl(url, body, contentType, md5, gzip, out, nullptr, m_bgLog);
            // Copied after a failure too. out is then empty, and an error text from the server is
            // found in lastResponseText.
            m_bgResultString.copyFromX(out);
            m_bgResultSuccess.store(ok);
            return true;
        }
        case 9:
        case 35: {
            // PText pushes its verb first, which moves the other arguments by one: url is at 0 for
            // PutText and at 1 for PText, and seven arguments are needed instead of six.
            const int32_t base = code == 35 ? 1 : 0;
            if (!haveArgs(base + 6)) {
                return true;
            }
            XString verb, url, text, charset, contentType;
            if (code == 35) {
                getArgString(0, verb);
            }
            getArgString(base, url);
            getArgString(base + 1, text);
            getArgString(base + 2, charset);
            getArgString(base + 3, contentType);
            const bool md5 = getArgBool(base + 4);
            const bool gzip = getArgBool(base + 5);
            if (code == 35) {
                storeObject(pTextCore("PText", verb, url, text, charset, contentType, md5, gzip,
                                      nullptr, m_bgLog));
                return true;
            }
            XString out;
            const bool ok =
                putTextImpl(url, text, charset, contentType, md5, gzip, out, nullptr, m_bgLog);
            m_bgResultString.copyFromX(out);
            m_bgResultSuccess.store(ok);
            return true;
        }
        case 7:
        case 31: {
            if (!haveArgs(3)) {
                return true;
            }
            // For 7 these are url, XML text and charset; for 31 they are url, content type and
            // JSON text. Both follow the parameter order of the Impl method they go to.
            XString a, b, c;
            getArgString(0, a);
            getArgString(1, b);
            getArgString(2, c);
            storeObject(code == 7 ? postXmlImpl(a, b, c, nullptr, m_bgLog)
                                  : postJson2Impl(a, b, c, nullptr, m_bgLog));
            return true;
        }
        case 6: {
            if (!haveArgs(2)) {
                return true;
            }
            XString url;
            getArgString(0, url);
            RefCountedObject* held = getArgObject(1);
            // The argument comes back as the base type, so its class has to be tested. An object
            // of another class is released and a null result is stored; for null there is nothing
            // to release.
            auto* request = dynamic_cast<ClsHttpRequest*>(held);
            if (request == nullptr) {
                if (held != nullptr) {
                    held->decRefCount();
                }
                storeObject(nullptr);
                return true;
            }
            storeObject(postUrlEncodedImpl(url, *request, nullptr, m_bgLog));
            // Released only now, because the method works on the request by reference until it
            // returns.
            request->decRefCount();
            return true;
        }
        case 16:
        case 17: {
            if (!haveArgs(2)) {
                return true;
            }
            XString url, xml, out;
            getArgString(0, url);
            getArgString(1, xml);
            // The two differ in the name for the log and in the verb, which also decides whether a
            // small body reports percent done over the response.
            const bool ok = code == 16
                                ? xmlRpcCore("XmlRpcPost", "POST", url, xml, out, nullptr, m_bgLog)
                                : xmlRpcCore("XmlRpcPut", "PUT", url, xml, out, nullptr, m_bgLog);
            m_bgResultString.copyFromX(out);
            m_bgResultSuccess.store(ok);
            return true;
        }
        case 15: {
            if (!haveArgs(4)) {
                return true;
            }
            XString domain;
            getArgString(0, domain);
            RefCountedObject* held = getArgObject(3);
            auto* request = dynamic_cast<ClsHttpRequest*>(held);
            if (request == nullptr) {
                if (held != nullptr) {
                    held->decRefCount();
                }
                storeObject(nullptr);
                return true;
            }
            // The indexes follow the pushes of SynchronousRequest: domain 0, port 1, tls 2 and the
            // request 3.
            ClsHttpResponse* resp = synchronousRequestImpl(domain, getArgInt(1), getArgBool(2),
                                                           *request, nullptr, m_bgLog);
            request->decRefCount();
            if (resp != nullptr) {
                // A background run does not pass through SynchronousRequest, which sets this
                // domain in a direct call, so it is repeated here. It comes before storeObject, so
                // the response is finished when it is stored.
                resp->setDomain(domain.getUtf8());
            }
            storeObject(resp);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace zavora
