// The quick request exchange: one request without a body whose header comes
// from the URL and the settings, answered from the network or the response
// cache, with its body going to any output.
#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/zvOutput.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "core/time/ZavoraSysTime.h"
#include "encoding/compress/Gzip.h"
#include "http/cache/ClsCache.h"
#include "http/conn/HttpConnection.h"
#include "http/conn/HttpEngineUtil.h"
#include "http/conn/HttpResult.h"
#include "http/conn/zvHttpRequest.h"
#include "http/mime/RequestFieldCheck.h"
#include "http/request/HttpControl.h"
#include "http/request/OAuth1Header.h"
#include "http/url/UrlObject.h"
#include "net/socket/clsTls.h"

namespace zavora {

namespace {

// Without a progress event object nothing is called, so callers need no test of their own. The
// event is passed as a member pointer, which lets one helper serve all events without arguments;
// fireB does the same for those that report an outcome.
void fire(SocketParams& sp, void (ProgressEvent::*fn)()) {
    if (ProgressEvent* ev = progressEventOf(sp)) {
        (ev->*fn)();
    }
}
void fireB(SocketParams& sp, void (ProgressEvent::*fn)(bool), bool ok) {
    if (ProgressEvent* ev = progressEventOf(sp)) {
        (ev->*fn)(ok);
    }
}

// The cached body through the gzip undoing, into the output.
bool writeCachedBody(HttpControl& control, DataBuffer& cachedBody, HttpResult& result,
                     _zvOutput& out, SocketParams& sp, LogBase& log) {
    (void)HttpConnection::checkUngzipResponse(control, cachedBody, result, sp.m_progressMonitor,
                                              log);
    if (!out.writeDb(cachedBody, sp, log)) {
        log.logError("Failed to write cached response body to output.");
        return false;
    }
    return true;
}

}  // namespace

// Builds the complete request head in out, in the order start line, Host, cookies and default
// fields, conditional and range fields, then authorization. On false, out may hold a partial head
// and must not be sent. The same inputs are used again for the second pass of quickHttpRequest, so
// out is cleared at the start.
bool HttpConnection::buildQuickRequest(const char* urlText, const StringBuffer& reqHost, bool ipv6,
                                       bool tls, int32_t reqPort, const char* verb,
                                       const StringBuffer& path, const StringBuffer* query,
                                       HttpControl& control, _clsTls& settings,
                                       const char* authorization, HttpResult& result,
                                       bool conditional, const StringBuffer& cachedEtag,
                                       ZavoraSysTime* cachedDate, StringBuffer& out, LogBase& log,
                                       ProgressMonitor* pm) {
    LogContextExitor ctx(log, "buildQuickRequest");
    out.clear();
    if (!checkRequestMethod(verb, log)) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataSb("path", path);
        if (query != nullptr) {
            log.logDataSb("query", *query);
        }
    }
    (void)ipv6;

    StringBuffer startLine;
    StringBuffer target;
    // An empty query is treated like a missing one and passed on as null.
    const char* params = query != nullptr && query->getSize() != 0 ? query->getString() : nullptr;
    // Decided once and used twice: the form of the start line and the proxy's own authorization
    // field further down must agree on whether a forwarding proxy receives this request.
    const bool toForwardingProxy = sendsToForwardingProxy(settings, tls, reqHost, log);
    if (!genStartLine(verb, "1.1", reqHost.getString(), reqPort, path.getString(), params,
                      toForwardingProxy, control, startLine, target, log)) {
        return false;
    }
    out.appendSb(startLine);

    if (control.addHostHeader) {
        genHostHeaderLine(reqHost.getString(), reqPort, out);
    }

    // The cookies are gathered before the default header is written because that call takes them
    // as an argument and places them among its fields. Null stands for no cookies.
    StringBuffer cookies;
    addCookies(control, reqHost.getString(), tls, path.getString(), cookies, log, pm);
    StringBuffer fields;
    if (!control.defaultHeader.getMimeHeaderHttp1(
            fields, 65001, control, cookies.getSize() != 0 ? cookies.getString() : nullptr, log)) {
        return false;
    }
    out.appendSb(fields);

    // The entity tag is preferred, and the date is used only when there is no tag. A year of 0
    // marks a date that was never set; with neither at hand the request goes out unconditional and
    // a full response is expected.
    if (conditional) {
        if (cachedEtag.getSize() != 0) {
            out.append3("If-None-Match: ", cachedEtag.getString(), "\r\n");
        } else if (cachedDate != nullptr && cachedDate->m_year != 0) {
            StringBuffer date;
            cachedDate->getRfc822DateString(date);
            out.append3("If-Modified-Since: ", date.getString(), "\r\n");
        }
    }
    // A resume point of 500 gives "Range: bytes=500-", which asks for everything from byte 500 to
    // the end. 0 means a full download, so no field is written.
    if (control.resumePoint != 0) {
        out.append("Range: bytes=");
        out.appendUInt64(static_cast<uint64_t>(control.resumePoint));
        out.append("-\r\n");
    }

    // The sources are tried in a fixed order and exactly one branch runs: the ready-made value,
    // the withheld case, a bearer token, OAuth 1 and finally basic authentication. Adding a method
    // means choosing its place in this order.
    if (authorization != nullptr && authorization[0] != '\0') {
        // Checked before it is appended, because a line break inside the value would end the field
        // early and turn the rest into further header lines.
        if (!checkRequestField("Authorization", authorization, log)) {
            return false;
        }
        out.append3("Authorization: ", authorization, "\r\n");
        // The log gets a redacted copy made from a separate line; the real value stays in out.
        StringBuffer shown;
        StringBuffer line;
        line.append3("Authorization: ", authorization, "\r\n");
        redactAuthorizationLines(line, shown);
        shown.trim();
        log.logDataSb("addingAuthorization", shown);
    } else if (control.withholdAuthorization) {
        // Another origin than the one the request was made for: none of the
        // caller's own authorization goes there.
        addBasicAuthHeader(control, tls, out, log, pm);
    } else if (control.bearerToken.getSizeUtf8() != 0) {
        if (!checkRequestField("Authorization", *control.bearerToken.getUtf8Sb(), log)) {
            return false;
        }
        out.append3("Authorization: Bearer ", control.bearerToken.getUtf8(), "\r\n");
    } else if (control.authMethod.equals("oauth1")) {
        StringBuffer value;
        if (!addOAuth1Header(control, urlText, verb, nullptr, nullptr, value, log) ||
            !checkRequestField("Authorization", value, log)) {
            return false;
        }
        out.append3("Authorization: ", value.getString(), "\r\n");
    } else {
        addBasicAuthHeader(control, tls, out, log, pm);
    }
    addProxyBasicAuthHeader(settings, toForwardingProxy, out, log, pm);

    // Stored before the closing blank line is added, so the result holds the fields alone while
    // out holds the head as it is sent.
    result.m_requestHeader.setSb(out);
    out.append("\r\n");
    return true;
}

// Runs one exchange from start to end: the checks on the URL, the response cache, then connect,
// send, read the head and read the body. The cache can end the call before any connection is
// opened. Later it can also supply the body for a 304. A true return means a response was
// obtained, not that its status was a success; a 404 returns true as well.
bool HttpConnection::quickHttpRequest(UrlObject& url, const char* verbIn, HttpControl& control,
                                      _clsTls& settings, _zvOutput& out, HttpResult& result,
                                      SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "quickHttpRequest");
    ProgressMonitor* pm = sp.m_progressMonitor;
    sp.initFlags();
    // A null verb means GET. Since method names are case-sensitive in HTTP, "get" and "head" are
    // put in upper case; other verbs are sent as the caller wrote them.
    StringBuffer verb(verbIn != nullptr ? verbIn : "GET");
    const bool isGet = verb.equalsIgnoreCase("GET");
    const bool isHead = !isGet && verb.equalsIgnoreCase("HEAD");
    if (isGet) {
        verb.setString("GET");
    } else if (isHead) {
        verb.setString("HEAD");
    }
    log.logDataSb("httpVerb", verb);
    log.logDataSb("url", url.m_url);

    // The two failure flags belong to the connection and outlive a call, so they are reset
    // together with the old response. Otherwise an early return would leave the outcome of an
    // earlier request in them.
    result.clearResponse();
    sendFailed = false;
    headerReadFailed = false;
    control.lastBuiltRequestHeader.clear();
    if (pm != nullptr) {
        StringBuffer begin;
        begin.append3(verb.getString(), ",", url.m_url.getString());
        pm->progressNote("HttpRequestBegin", begin.getString());
    }

    // The search runs on a lower-case copy, so the URL that is sent keeps its case. A match counts
    // as success with an empty response and no network traffic.
    StringBuffer lower;
    lower.setSb(url.m_url);
    lower.toLowerCase();
    if (lower.containsSubstring("about:blank")) {
        log.logInfo("Skipping about:blank");
        return true;
    }
    // A negative maximum turns the limit off, and testing the sign first keeps the cast from
    // turning it into a huge number. With a maximum of 200, a URL of 200 bytes passes and one of
    // 201 fails.
    if (control.maxUrlLen >= 0 && url.m_url.getSize() > static_cast<uint32_t>(control.maxUrlLen)) {
        log.logError("URL is longer than the maximum allowed length.");
        log.logDataLong("maxUrlLen", control.maxUrlLen);
        return false;
    }

    // The response cache: a fresh entry answers; an expired one makes the
    // request conditional.
    bool haveExpired = false;
    // These outlive the lookup below because an expired entry is needed twice more: its tag or
    // date for the conditional request, and its header and body if the server answers 304.
    StringBuffer cachedHeader;
    DataBuffer cachedBody;
    StringBuffer cachedEtag;
    ZavoraSysTime cachedExpiry;
    if (isGet && control.cacheControl.cacheFetch && !control.buildRequestOnly) {
        bool expired = false;
        if (checkHttpCache(url.m_url.getString(), control, cachedHeader, cachedBody, expired,
                           cachedEtag, cachedExpiry, log)) {
            if (!expired) {
                if (pm != nullptr) {
                    pm->progressNote("HttpCacheHit", "Returning page from cache.");
                }
                result.m_fromCache = true;
                result.m_requestHeader.setSb(cachedHeader);
                (void)result.m_responseHeader.loadCachedHeader(cachedHeader.getString(), log);
                // The cached header has to be in the result by now, since checkUngzipResponse
                // reads the Content-Encoding from there to decide whether the cached body needs
                // unpacking.
                return writeCachedBody(control, cachedBody, result, out, sp, log);
            }
            haveExpired = true;
        }
    }

    // Caller text that would break the request head fails the call before a
    // connection is opened (buildQuickRequest checks the same again).
    if (!checkRequestMethod(verb.getString(), log) ||
        !checkRequestTarget(url.m_path.getString(), url.m_query.getString(), log) ||
        !control.defaultHeader.checkRequestFields(log) ||
        !checkRequestField("Authorization", *control.bearerToken.getUtf8Sb(), log)) {
        log.logError("Failed to build request header.");
        return false;
    }

    const uint32_t timeoutMs = timeoutOf(control);
    bool retriedProxyAuth = false;
    // A second pass happens only after a 407 from the proxy that can be retried. By then
    // retriedProxyAuth is set, so another 407 is returned to the caller as the answer instead of
    // causing a loop.
    for (int pass = 0; pass < 2; ++pass) {
        if (!control.buildRequestOnly) {
            // Bytes that came while the kept connection was idle answer no
            // request: it is not reused.
            (void)dropUnaskedBytes(pm, log);
            if (!openHttpConnection(control, settings, url.m_host,
                                    static_cast<uint32_t>(url.m_port), url.m_tls, url.m_ipv6, sp,
                                    log)) {
                // When the proxy itself refused the connection, its answer is loaded into the
                // result. The call still fails, but the caller can read the proxy's status and
                // fields.
                if (sp.m_connectFailReason == SocketParams::kConnectFailProxyHttpError &&
                    sp.m_proxyResponse.getSize() != 0) {
                    (void)result.m_responseHeader.loadResponseHeader(sp.m_proxyResponse.getString(),
                                                                     log);
                }
                return false;
            }
            if (pm != nullptr && pm->abortRequested(log)) {
                return false;
            }
        }

        // The head is built anew in each pass, because the proxy authentication method adopted
        // after a 407 can change its fields.
        StringBuffer header;
        const char* auth = authValue.getSize() != 0 ? authValue.getString() : nullptr;
        const StringBuffer* query = url.m_query.getSize() != 0 ? &url.m_query : nullptr;
        if (!buildQuickRequest(url.m_url.getString(), url.m_host, url.m_ipv6, url.m_tls, url.m_port,
                               verb.getString(), url.m_path, query, control, settings, auth, result,
                               haveExpired, cachedEtag, haveExpired ? &cachedExpiry : nullptr,
                               header, log, pm)) {
            log.logError("Failed to build request header.");
            return false;
        }
        if (log.m_verboseLogging) {
            LogContextExitor hctx(log, "quickRequestHeader");
            StringBuffer shown;
            redactAuthorizationLines(header, shown);
            shown.trim();
            log.logDataSb("requestHeader", shown);
        }
        if (pm != nullptr) {
            pm->progressNote("RequestHeader", header.getString());
        }
        // In this mode the connection step above was skipped as well, so the finished head is
        // handed back without any network use.
        if (control.buildRequestOnly) {
            control.lastBuiltRequestHeader.setSb(header);
            return true;
        }

        // Each start event is matched by an end event with the outcome, on failure too, so a
        // listener can rely on the pair.
        fire(sp, &ProgressEvent::HttpSendStart);
        if (!sendRequestHeader(header, timeoutMs, sp, settings, log)) {
            fireB(sp, &ProgressEvent::HttpSendEnd, false);
            // Lets the code that owns the connection tell a failure while sending from one that
            // came later.
            sendFailed = true;
            return false;
        }
        fireB(sp, &ProgressEvent::HttpSendEnd, true);
        progressInfo(sp, "HttpInfo", "Begin reading response");
        if (pm != nullptr && pm->abortRequested(log)) {
            return false;
        }

        // From here to the end of the body, every failing exit must fire HttpReceiveEnd with
        // false. Keep that up when adding another return.
        fire(sp, &ProgressEvent::HttpReceiveStart);
        DataBuffer head;
        if (!readFinalResponseHeader(control, nullptr, head, sp, log)) {
            fireB(sp, &ProgressEvent::HttpReceiveEnd, false);
            return false;
        }
        if (!result.m_responseHeader.loadFromDb(head, log)) {
            failUnreadableHead(head, pm, log);
            fireB(sp, &ProgressEvent::HttpReceiveEnd, false);
            return false;
        }
        // Cookies are saved before the status is looked at, so those of a 401 or of a 407 that is
        // about to be retried are kept too. The result is needed further down for the caching
        // decision.
        const bool savedCookies =
            checkSaveCookies(result, control, url.m_path.getString(), log, pm);
        const int32_t status = result.m_responseHeader.getStatusCode();
        // After a 101 the bytes that follow belong to another protocol and cannot be read as an
        // HTTP body, so the connection is closed before any attempt to do so.
        if (switchedUnasked(status, header, log)) {
            quickCloseHttpConnection(pm, log, false);
            fireB(sp, &ProgressEvent::HttpReceiveEnd, false);
            return false;
        }
        // Error and redirect responses are exempt. When application/json is required, a 404 with
        // an HTML page still reaches the caller with its status and body.
        if (status <= 299 && !checkRequiredContentType(control, result, pm, log)) {
            fireB(sp, &ProgressEvent::HttpReceiveEnd, false);
            return false;
        }
        if (pm != nullptr) {
            pm->progressNoteInt("HttpStatusCode", status);
        }
        log.logDataLong("statusCode", status);
        StringBuffer statusText;
        result.m_responseHeader.getStatusText(statusText);
        log.logDataSb("statusText", statusText);
        if (status == 401) {
            log.logInfo(
                "Hint: If using an access token and it previously succeeded, it may be that the "
                "token expired and needs to be refreshed.");
            log.logInfo(
                "Hint: In this case, your application can check for a 401 response and try to "
                "auto-recover by refreshing the access token (no user interaction required), and "
                "then re-try the request.");
        }

        // Only the proxy's own 407 names a method for the proxy; one that
        // came through a tunnel, or from an origin reached directly, is the
        // origin's answer.
        const bool proxy407 = status == 407 && answeredByProxy(sp, log);
        StringBuffer proxyMethod;
        // The method is looked up only while a retry is still possible, since the tests before it
        // stop the evaluation. A 407 that names no usable method is not retried, and its body goes
        // to the caller.
        const bool proxyRetry = proxy407 && !retriedProxyAuth &&
                                result.m_responseHeader.getProxyAuthMethod(proxyMethod);
        // The body of a 407 that is retried is read, then dropped: it never
        // reaches the caller's output.
        DataBuffer discarded;
        OutputDataBuffer discardSink(&discarded);
        _zvOutput& bodyOut = proxyRetry ? static_cast<_zvOutput&>(discardSink) : out;
        // A response to HEAD has no body even when it carries a Content-Length. Reading one would
        // wait for bytes that never come.
        if (!isHead) {
            if (!readResponseBody(control, result, nullptr, bodyOut, false, sp, log)) {
                fireB(sp, &ProgressEvent::HttpReceiveEnd, false);
                log.logError("Failed to read response body.");
                quickCloseHttpConnection(pm, log, false);
                return false;
            }
        }
        fireB(sp, &ProgressEvent::HttpReceiveEnd, true);

        // On a second 407 the lookup above was skipped, so it is made up for here. The method is
        // then still adopted in the settings, though this call does not retry again.
        if (proxy407 && proxyMethod.getSize() == 0) {
            (void)result.m_responseHeader.getProxyAuthMethod(proxyMethod);
        }
        if (proxy407 && proxyMethod.getSize() != 0) {
            adoptProxyAuthMethod(proxyMethod, settings, "proxyAuthMethodRequired2", log);
            if (proxyRetry) {
                retriedProxyAuth = true;
                log.logInfo(
                    "Retrying the HTTP request with the indicated proxy authentication method.");
                // The 407 is cleared so that the result describes only the final response. The
                // connection is closed as well, and the next pass opens it again.
                result.clearResponse();
                quickCloseHttpConnection(pm, log, false);
                continue;
            }
        }

        // The server confirmed that the expired entry is still good, so the caller gets the cached
        // header and body in place of the bare 304. A 304 to a request that was not conditional
        // skips this and is returned as it is.
        if (status == 304 && haveExpired) {
            LogContextExitor bctx(log, "bodyFromCache");
            log.logInfo("Updating cache entry with new expiration.");
            ZavoraSysTime newExpiry;
            // Must come before the header is cleared: the new expiry is worked out from the fields
            // of the 304, which the cached header replaces right after.
            computeCacheExpiration(control, result, newExpiry, log);
            result.m_responseHeader.clear();
            (void)result.m_responseHeader.loadCachedHeader(cachedHeader.getString(), log);
            // The output was already the target of readResponseBody for the 304, so it is reset
            // before the cached body is written to it.
            if (!out.resetOutput(log) ||
                !writeCachedBody(control, cachedBody, result, out, sp, log)) {
                return false;
            }
            if (control.cache != nullptr) {
                (void)control.cache->updateExpiration(url.m_url.getString(), newExpiry, log);
            }
            StringBuffer when;
            newExpiry.getRfc822DateString(when);
            log.logDataSb("newExpiration", when);
            result.m_fromCache = true;
            checkCloseConnection(false, control, result, pm, log);
            return true;
        }

        // Only a GET answered with 200 or 204 is stored. A response that set cookies is left out
        // unless allowCookieResponseCaching is on, as it may be meant for one user alone.
        if (isGet && control.cacheControl.cacheUpdate && (status == 200 || status == 204) &&
            !(savedCookies && !control.allowCookieResponseCaching)) {
            // The cast is not checked at run time, so the kind must be tested first. Only an
            // output that collects into a memory buffer still has the body at hand; responses
            // written elsewhere are not cached.
            if (out.m_outputKind == 1) {
                if (DataBuffer* db = static_cast<OutputDataBuffer&>(out).getDataBuffer()) {
                    updateCache(control, result, *db, url.m_url.getString(), log);
                }
            }
        }
        // After a 101 the connection no longer speaks HTTP/1.1.
        checkCloseConnection(status == 101, control, result, pm, log);
        return true;
    }
    checkCloseConnection(false, control, result, pm, log);
    return true;
}

}  // namespace zavora
