// The HTTP object's quick requests: no request body, the response in memory.

#include "http/object/ClsHttp.h"

#include <cstring>

#include "core/base/ClsByteData.h"
#include "core/base/ClsTextBuilder.h"
#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "crypto/hash/HashAlgorithm.h"
#include "http/object/ClsHttpResponse.h"
#include "http/url/UrlObject.h"
#include "http/conn/HttpConnPool.h"
#include "http/conn/HttpConnection.h"
#include "http/url/ZavoraUrl.h"

namespace zavora {

// Decides whether the body is also kept as lastResponseText. A 200 with "image/png" is not kept,
// but a 404 with the same type is, since the type is only checked for statuses 200 to 299. The
// text is cleared first, so a body that is not kept leaves it empty.
void ClsHttp::applyResponseTextRule(HttpResult& result, DataBuffer& body) {
    lastResponseText.clear();
    // A body of exactly kMaxKeptResponseText bytes is still kept; one byte more needs
    // keepLargeResponseText.
    if (body.getSize() == 0 ||
        (!keepLargeResponseText && body.getSize() > kMaxKeptResponseText)) {
        return;
    }
    HttpResponseHeader& h = result.m_responseHeader;
    const int32_t status = h.getStatusCode();
    const bool textual = h.fieldContains("Content-Type", "text") ||
                         h.fieldContains("Content-Type", "xml") ||
                         h.fieldContains("Content-Type", "json");
    if (status >= 200 && status <= 299 && !textual) {
        return;
    }
    StringBuffer charset;
    h.getCharset(charset);
    charset.trim();
    // A response that names no charset is read as utf-8.
    lastResponseText.appendFromDb(body, charset.getSize() != 0 ? charset.getString() : "utf-8");
}

// The common path of the quick requests that return bytes or an object: clear the old results,
// find a connection for the url, send with retry, then record the failure reason and the text.
// True means that a response was received, whatever its status, so callers that treat 404 as a
// failure must test the status themselves.
bool ClsHttp::quickRequestDb(const char* verb, XString& url, HttpResult& result, DataBuffer& body,
                             ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    PossibleLoginDomainError(log);
    url.trim();
    // The outputs are emptied before anything can fail, so a caller never finds the previous
    // response in them after an early return.
    result.clear();
    lastResponseText.clear();
    body.clear();
    LogContextExitor ctx(log, "quickRequestDb");
    logUrl(log, "url", url.getUtf8());
    // The pool can still be null here, before a connection has been asked for.
    if (m_connPool != nullptr && !m_connPool->m_sessionLogFilename.isEmpty()) {
        log.logDataX("sessionLogFilename", m_connPool->m_sessionLogFilename);
    }
    HttpProgressFrame progress(*this, ev);
    clearLastResponse();
    // This edits the caller's string, so code that runs afterwards, such as setDomainFromUrl in
    // quickRequestResponse, sees the replaced address.
    url.applyTemplateVars(urlTemplateVars, 4);
    UrlObject u;
    HttpConnection* conn = getHttpConnectionByUrl(url.getUtf8(), u, log);
    if (conn == nullptr) {
        return false;
    }
    SocketParams sp(progress.getPm());
    bool ok = HttpConnection::retryAfterLostConnectionDiscovered3(
        conn, *m_connPool, u, verb, m_httpControl, *this, body, result, sp, log);
    if (ok) {
        progress.consumeRemaining(log);
    }
    ConnectFailReason = static_cast<int32_t>(sp.m_connectFailReason);
    // Runs after a failure too, so whatever part of a body did arrive can still be kept as text.
    applyResponseTextRule(result, body);
    return ok;
}

// ---- Body into memory ----

bool ClsHttp::QuickGet(XString& url, DataBuffer& out, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    // The url is trimmed first so that the copied argument equals what a direct call would use.
    // When bgEntry returns true, no request is made here and out is left alone.
    if (bgEntry("QuickGet", 11, [&] { pushArgString(url); }, result)) {
        return result;
    }
    return quickGetImpl(url, out, ev, m_log);
}

bool ClsHttp::quickGetImpl(XString& url, DataBuffer& out, ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "QuickGet");
    lastResponse.clear();
    logUrl(log, "url", url.getUtf8());
    m_httpControl.percentDoneOnReceive = true;
    bool ok = quickRequestDb("GET", url, lastResponse, out, ev, log);
    // A status of 400 or more turns the result to false, but out still holds the body that came
    // with it, such as an error page.
    if (ok && lastResponse.m_responseHeader.getStatusCode() > 399) {
        log.logDataLong("responseStatus", lastResponse.m_responseHeader.getStatusCode());
        ok = false;
    }
    return frame.done(ok);
}

namespace {

// QuickGetBd and DownloadBd: the body straight into the container.
bool bodyIntoContainer(ClsHttp& http, const char* method, XString& url, ClsByteData& bd,
                       ProgressEvent* ev) {
    // Locks the HTTP object before the container, the same order as the other methods that fill
    // one, and holds both during the whole transfer.
    CritSecExitor lock(&http);
    LogBase& log = http.getLog();
    HttpMethodLog frame(http, log, method);
    CritSecExitor bdLock(&bd);
    // The request writes directly into the container's own buffer, which saves a copy. The old
    // content is lost even if the request then fails, unlike in ResumeDownloadBd.
    DataBuffer& body = bd.getDb();
    body.clear();
    http.lastResponse.clear();
    logUrl(log, "url", url.getUtf8());
    http.m_httpControl.percentDoneOnReceive = true;
    bool ok = http.quickRequestDb("GET", url, http.lastResponse, body, ev, log);
    if (ok && http.lastResponse.m_responseHeader.getStatusCode() > 399) {
        log.logDataLong("responseStatus", http.lastResponse.m_responseHeader.getStatusCode());
        ok = false;
    }
    return frame.done(ok);
}

}  // namespace

bool ClsHttp::QuickGetBd(XString& url, ClsByteData& bd, ProgressEvent* ev) {
    url.trim();
    return bodyIntoContainer(*this, "QuickGetBd", url, bd, ev);
}

// The url is not trimmed here because quickRequestDb does it before use.
bool ClsHttp::DownloadBd(XString& url, ClsByteData& bd, ProgressEvent* ev) {
    return bodyIntoContainer(*this, "DownloadBd", url, bd, ev);
}

bool ClsHttp::DownloadHash(XString& url, XString& hashAlg, XString& encoding, XString& out,
                           ProgressEvent* ev) {
    url.trim();
    hashAlg.trim();
    encoding.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("DownloadHash", 30,
                [&] {
                    // Arguments are found again by position, so the order url, hashAlg, encoding
                    // must match the indexes used to read them.
                    pushArgString(url);
                    pushArgString(hashAlg);
                    pushArgString(encoding);
                },
                result)) {
        return result;
    }
    return downloadHashImpl(url, hashAlg, encoding, out, ev, m_log);
}

bool ClsHttp::downloadHashImpl(XString& url, XString& hashAlg, XString& encoding, XString& out,
                               ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, "DownloadHash");
    PossibleLoginDomainError(log);
    // Cleared before the request, so a failure cannot leave an earlier digest in out.
    out.clear();
    logUrl(log, "url", url.getUtf8());
    log.logDataX("hashAlg", hashAlg);
    log.logDataX("encoding", encoding);
    m_httpControl.percentDoneOnReceive = true;
    // The body is held whole and hashed in one call, so memory use grows with the size of the
    // download.
    DataBuffer body;
    if (!quickRequestDb("GET", url, lastResponse, body, ev, log)) {
        return frame.done(false);
    }
    const int32_t status = lastResponse.m_responseHeader.getStatusCode();
    if (status >= 400) {
        log.logDataLong("responseStatus", status);
        return frame.done(false);
    }
    HashAlgorithmId hashId = 0;
    if (!hashAlgIdFromNameChecked(hashAlg.getUtf8(), hashId, log)) {
        return frame.done(false);
    }
    DataBuffer digest;
    hashBytes(body.getData(), body.getSize(), hashId, digest);
    StringBuffer encoded;
    if (digest.encodeDb(encoding.getUtf8(), encoded)) {
        out.setFromSbUtf8(encoded);
    }
    return frame.done(true);
}

// ---- Body as text ----

bool ClsHttp::quickStrImpl(const char* method, const char* verb, XString& url, XString& out,
                           ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, method);
    logUrl(log, "url", url.getUtf8());
    // Progress is counted on the receiving side except for PUT. The comparison is exact, so verb
    // must be in capitals.
    m_httpControl.percentDoneOnReceive = std::strcmp(verb, "PUT") != 0;
    HttpProgressFrame progress(*this, ev);
    return frame.done(httpRequestStr(verb, url, out, progress.getPm(), log));
}

bool ClsHttp::QuickGetStr(XString& url, XString& out, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("QuickGetStr", 2, [&] { pushArgString(url); }, result)) {
        return result;
    }
    return quickStrImpl("QuickGetStr", "GET", url, out, ev, m_log);
}

bool ClsHttp::QuickDeleteStr(XString& url, XString& out, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("QuickDeleteStr", 10, [&] { pushArgString(url); }, result)) {
        return result;
    }
    return quickStrImpl("QuickDeleteStr", "DELETE", url, out, ev, m_log);
}

bool ClsHttp::QuickPutStr(XString& url, XString& out, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("QuickPutStr", 13, [&] { pushArgString(url); }, result)) {
        return result;
    }
    return quickStrImpl("QuickPutStr", "PUT", url, out, ev, m_log);
}

bool ClsHttp::QuickGetSb(XString& url, ClsTextBuilder& sb, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    CritSecExitor sbLock(&sb);
    // The builder's text is passed on as the output string, so it is emptied first and the lock on
    // sb must last until the request ends.
    sb.getText().clear();
    return quickStrImpl("QuickGetSb", "GET", url, sb.getText(), ev, m_log);
}

// ---- The response as an object ----

ClsHttpResponse* ClsHttp::quickRequestObj(const char* method, const char* verb, XString& url,
                                          ProgressEvent* ev, LogBase& log) {
    CritSecExitor lock(this);
    HttpMethodLog frame(*this, log, method);
    logUrl(log, "url", url.getUtf8());
    log.logData("verb", verb);
    ClsHttpResponse* resp = quickRequestResponse(verb, url, ev, log);
    frame.done(resp != nullptr);
    return resp;
}

// Gives the new response object its own result and body as the targets of the request, so nothing
// has to be moved afterwards. A 404 still yields an object, since only a failed request gives
// null.
ClsHttpResponse* ClsHttp::quickRequestResponse(const char* verb, XString& url, ProgressEvent* ev,
                                               LogBase& log) {
    CritSecExitor lock(this);
    ClsHttpResponse* resp = ClsHttpResponse::createNew();
    if (resp == nullptr) {
        return nullptr;
    }
    m_httpControl.percentDoneOnReceive = true;
    bool ok = quickRequestDb(verb, url, resp->getHttpResult(), resp->getBodyDb(), ev, log);
    // Copied before ok is tested, because on failure the object is released below and its header
    // would be lost with it.
    lastResponse.copyFrom(resp->getHttpResult());
    if (!ok) {
        resp->decRefCount();
        return nullptr;
    }
    resp->setDomainFromUrl(url.getUtf8(), log);
    return resp;
}

ClsHttpResponse* ClsHttp::QuickGetObj(XString& url, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    bool result = false;
    if (bgEntry("QuickGetObj", 12, [&] { pushArgString(url); }, result)) {
        return nullptr;
    }
    ClsHttpResponse* resp = quickRequestObj("QuickGetObj", "GET", url, ev, m_log);
    if (resp != nullptr) {
        // quickRequestResponse has already set the domain with the real log; the repeat uses
        // LogNull so that it adds no lines after the method's log frame has closed.
        LogNull quiet;
        resp->setDomainFromUrl(url.getUtf8(), quiet);
    }
    return resp;
}

// Only the url is trimmed; verb is passed on as given. bgEntry is not asked, so the request runs
// on the calling thread.
ClsHttpResponse* ClsHttp::QuickRequest(XString& verb, XString& url, ProgressEvent* ev) {
    url.trim();
    CritSecExitor lock(this);
    ClsHttpResponse* resp = quickRequestObj("QuickRequest", verb.getUtf8(), url, ev, m_log);
    if (resp != nullptr) {
        LogNull quiet;
        resp->setDomainFromUrl(url.getUtf8(), quiet);
    }
    return resp;
}

}  // namespace zavora
