// The request drivers of the download and the quick request: the loop of
// exchanges that answers 401 challenges and follows redirects, each on a new
// pooled connection, and the wrappers that run a driver once more when a
// reused kept-alive connection turned out to be dead.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/base/ZavoraCritSec.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/proto/HttpConnPool.h"
#include "http/proto/HttpConnection.h"
#include "http/proto/HttpControl.h"
#include "http/proto/HttpResult.h"
#include "http/proto/UrlObject.h"
#include "http/proto/zvHttpRequest.h"
#include "net/socket/ZavoraSSPI.h"
#include "net/socket/clsTls.h"

namespace zavora {

namespace {

// Every driver follows at most this many redirects; the next one fails the
// call with "Too many redirects.".
constexpr int kRedirectLimit = 16;
// Counts exchanges of the quick request, 401 rounds and followed redirects together; the download
// has no such cap.
constexpr int kQuickMaxExchanges = 20;

// 300 and 304 are left out on purpose of the drivers' flow: such a response ends the loop as the
// final one.
bool isRedirectStatus(int32_t s) {
    return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

// Two URLs name the same origin: scheme, host (case ignored) and port.
bool sameOrigin(const UrlObject& a, const UrlObject& b) {
    return a.m_tls == b.m_tls && a.m_port == b.m_port && a.m_host.equalsIgnoreCaseSb(b.m_host);
}

// Credentials of the caller's settings must not follow a redirect to another
// origin: they would go to whatever host a server names.
void dropCredentialsForOtherOrigin(HttpControl& control, LogBase& log) {
    // The control is edited in place. The credentials stay gone for the later hops, even when one
    // of them leads back to the first host.
    log.logInfo("Redirecting to a different host...");
    if (control.defaultHeader.hasField("Authorization")) {
        log.logInfo("Removing Authorization header..");
        control.defaultHeader.removeField("Authorization", true);
    }
    if (control.bearerToken.getSizeUtf8() != 0) {
        log.logInfo("Clearing Auth Bearer Token..");
        control.bearerToken.clear();
    }
}

// A request signed for its host never follows a redirect to another
// origin: its default header carries the signature and the access key id.
bool mayLeaveOrigin(const HttpControl& control, HttpResult& result, LogBase& log) {
    // On refusal this has already logged the reason and marked the result, so the caller only has
    // to end its loop with false.
    if (!control.signedForHost) {
        return true;
    }
    log.logError("Redirect to another host refused for a request signed for its host.");
    result.m_redirectFailed = true;
    return false;
}

// The count passed in includes the refused redirect: with a limit of 16 the log shows 17.
void tooManyRedirects(HttpResult& result, int count, LogBase& log) {
    log.logError("Too many redirects.");
    log.logDataLong("redirectCount", count);
    result.m_redirectFailed = true;
}

// The pool hands out a connection under its lock and gives the lock up
// before the transfer: a driver that starts with a pool's lock (or a
// connection's) held breaks the lock order. Checked where the order is.
void checkNoPoolLockHeld() {
    // Does nothing unless lock order checking is switched on. Locks ranked below ConnectionPool
    // may be held here; that rank or a higher one ends the process.
    if (ZavoraCritSec::lockOrderChecked() &&
        ZavoraCritSec::highestHeldRank() >= LockRank::ConnectionPool) {
        std::fputs("lock order violation: a request transfer started under a pool lock\n", stderr);
        // abort() need not flush stdio streams, so the message is pushed out first.
        std::fflush(stderr);
        std::abort();
    }
}

}  // namespace

// Returns false only when the application's callback asks to abort. A missing monitor, callback,
// location or new URL counts as consent, so the redirect goes on.
bool HttpConnection::fireHttpRedirect(const char* oldUrl, const char* location, const char* newUrl,
                                      SocketParams& sp) {
    ProgressMonitor* pm = sp.m_progressMonitor;
    if (pm == nullptr || location == nullptr || newUrl == nullptr) {
        return true;
    }
    // The note is sent before the callback is looked up, so a monitor without one still hears of
    // the redirect.
    pm->progressNote("HttpRedirect", location);
    ProgressEvent* ev = pm->getEventCallback();
    if (ev == nullptr) {
        return true;
    }
    // Starts as false, so a callback that leaves the flag alone lets the redirect proceed.
    bool abort = false;
    ev->HttpRedirect(oldUrl, newUrl, &abort);
    return !abort;
}

// One driver for the download (a file output) and the quick request (a
// memory output): `localPath` selects the download.
bool HttpConnection::runDriver(HttpConnection* conn, HttpConnPool& pool, UrlObject& url,
                               const char* verbIn, HttpControl& control, _clsTls& settings,
                               const char* localPath, bool append, bool resume, DataBuffer* body,
                               HttpResult& result, uint64_t& bytesWritten, DriverOutcome& outcome,
                               SocketParams& sp, LogBase& log) {
    if (conn == nullptr) {
        return false;
    }
    checkNoPoolLockHeld();
    // This one flag decides the verb, where the body goes, whether the exchange cap applies and
    // how the final result is judged. With no localPath, `body` is dereferenced on every pass and
    // must not be null.
    const bool download = localPath != nullptr;
    const char* verb = download ? "GET" : verbIn;
    // This copy serves the HEAD test and the authorization computation, which signs or hashes for
    // a given verb; it falls back to GET.
    StringBuffer verbSb(verb != nullptr ? verb : "GET");
    const bool isHead = verbSb.equalsIgnoreCase("HEAD");
    ProgressMonitor* pm = sp.m_progressMonitor;
    if (!download && pm != nullptr && control.resumePoint > 0) {
        pm->m_presetConsumed64 = control.resumePoint;
    }

    // The count of redirects lasts for the whole call, while the three flags below describe the
    // login at the current hop. authDone means that another 401 is final, handshakeStep that a
    // first handshake message was produced, handshakeFinished that the closing NTLM message was.
    int redirects = 0;
    bool authDone = false;
    bool handshakeStep = false;
    bool handshakeFinished = false;
    ZavoraSSPI* sspi = nullptr;
    bool sspiFinished = false;
    bool ok = false;
    // One pass is one exchange. `continue` repeats the request on the same connection with a new
    // authValue, reaching the bottom moves on to a redirect target, and `break` leaves with `ok`
    // set. Nothing returns from inside, because sspi is deleted after the loop.
    for (int exchange = 0;; ++exchange) {
        bool exchanged;
        if (download) {
            exchanged = conn->httpDownloadFile(url, control, settings, localPath, append, resume,
                                               result, bytesWritten, sp, log);
        } else {
            // Emptied on each pass, or the body of a 401 or a redirect would stand in front of the
            // final one.
            body->clear();
            OutputDataBuffer out(body);
            out.m_progressByAmount = true;
            exchanged = conn->quickHttpRequest(url, verb, control, settings, out, result, sp, log);
        }
        // Set anew on each pass, so it describes the last exchange. It is true only for a reused
        // connection on which sending the request or reading the response header failed; a failure
        // on a newly opened connection, or later in the body, is not repeated.
        outcome.retryable = !conn->freshlyOpened && (conn->headerReadFailed || conn->sendFailed);
        // A handshake message is good for one request, so it is removed once it has been used,
        // even if the exchange failed. A Digest or Basic value sets neither flag and stays on the
        // connection.
        if (handshakeStep || handshakeFinished) {
            conn->authValue.clear();
        }
        conn->lastUsedTick = os::getTickCount();
        if (!exchanged) {
            // A failure after at least one followed redirect is reported as a failed redirect as
            // well.
            if (redirects > 0) {
                result.m_redirectFailed = true;
            }
            if (download) {
                log.logError("a_httpDownload failed.");
            }
            ok = false;
            break;
        }
        const int32_t status = result.m_responseHeader.getStatusCode();
        // Judges a response that ends the loop. The download has already put its data in the file
        // and succeeds; for the quick request the outcome of checkUngzipResponse on the body
        // becomes the driver's result.
        const auto finalOutcome = [&]() {
            if (download) {
                return true;
            }
            return checkUngzipResponse(control, *body, result, pm, log);
        };
        // Tested before the 401 and redirect handling: the twentieth exchange (index 19) returns
        // its response as it stands with true, even if that is another 401 or redirect.
        if (!download && exchange + 1 >= kQuickMaxExchanges) {
            ok = true;
            break;
        }

        // Once authDone is set, a further 401 skips this block. Since 401 is no redirect status
        // either, it then ends the loop as the final response, which stops rejected credentials
        // from being sent again and again.
        if (status == 401 && !authDone) {
            StringBuffer path;
            url.getPathWithQuery(path);
            // Created at the first 401 and kept, because the rounds of one handshake have to share
            // its state.
            if (sspi == nullptr) {
                sspi = new (std::nothrow) ZavoraSSPI();
            }
            StringBuffer value;
            if (!computeAuthorization(path.getString(), verbSb.getString(), result, control,
                                      handshakeStep, sspi, sspiFinished, value, pm, log)) {
                log.logError(download ? "computeAuthorization failed (1)."
                                      : "computeAuthorization failed (3).");
                // When no authorization can be computed, the 401 itself is handed back as the
                // response, so the caller can still read the status and the body. runFullDriver
                // returns false at this point instead.
                ok = finalOutcome();
                break;
            }
            // The value moves to the connection, where the next pass picks it up, and the local
            // copy is wiped.
            conn->authValue.setSb(value);
            value.secureClear();
            const StringBuffer& av = conn->authValue;
            // Digest needs a single answer: exchange 0 gets the 401, exchange 1 carries the value,
            // and a 401 to that one is final.
            if (av.beginsWithIgnoreCase("Digest")) {
                authDone = true;
                continue;
            }
            if (av.beginsWithIgnoreCase("NTLM")) {
                // NTLM takes two messages. Exchange 0 gets the plain 401 and sets handshakeStep,
                // exchange 1 sends the first message and gets the challenge, and exchange 2 sends
                // the closing message with authDone already set.
                if (!handshakeStep) {
                    handshakeStep = true;
                } else {
                    handshakeFinished = true;
                    authDone = true;
                }
                continue;
            }
            if (av.beginsWithIgnoreCase("Negotiate") || av.beginsWithIgnoreCase("Kerberos")) {
                // The number of rounds is not fixed here: after the first one, authDone waits
                // until computeAuthorization reports sspiFinished.
                if (!handshakeStep) {
                    handshakeStep = true;
                } else if (sspiFinished) {
                    authDone = true;
                }
                continue;
            }
            if (av.beginsWithIgnoreCase("Basic")) {
                // Basic carries the password merely base64 encoded, so it is chosen automatically
                // only under TLS. On a plain connection the 401 becomes the result.
                if (url.m_tls) {
                    authDone = true;
                    continue;
                }
                log.logError(
                    "Cannot automatically choose non-secure Basic authentication for non-SSL/TLS "
                    "connections..");
                log.logError(
                    "Set the BasicAuth property to explicitly request Basic authentication");
                // The connection outlives this call, so the rejected value is wiped instead of
                // staying there for a later request.
                conn->authValue.secureClear();
            }
            // Also reached for a scheme that matches none of the prefixes above.
            ok = finalOutcome();
            break;
        }

        if (!isRedirectStatus(status)) {
            ok = finalOutcome();
            break;
        }

        // A redirect.
        StringBuffer oldUrl;
        // Copied now because url is overwritten further down, while the old address is still
        // needed to resolve the Location and for the callback.
        oldUrl.setSb(url.m_url);
        StringBuffer location;
        StringBuffer newUrl;
        const bool haveUrl = result.getRedirectUrl(oldUrl.getString(), location, newUrl, log);
        // Recorded before the decision to follow, so a caller who has redirects switched off can
        // still learn the target.
        if (haveUrl) {
            result.m_lastRedirectUrl.setSb(newUrl);
        }
        // For a HEAD request or with redirects off, the redirect response is itself the result.
        // This comes before the haveUrl test, so an unusable Location is an error only when it
        // would be followed.
        if (!control.followRedirects || isHead) {
            ok = finalOutcome();
            break;
        }
        if (!haveUrl) {
            log.logError("Failed to get redirect URL.");
            result.m_redirectFailed = true;
            ok = false;
            break;
        }
        // `redirects` holds those already followed: with 15 done, 16 > 16 is false and the
        // sixteenth goes ahead; with 16 done, 17 > 16 ends the call.
        if (redirects + 1 > kRedirectLimit) {
            tooManyRedirects(result, redirects + 1, log);
            ok = false;
            break;
        }
        result.m_redirected = true;
        if (!fireHttpRedirect(oldUrl.getString(), location.getString(), newUrl.getString(), sp)) {
            log.logError("Redirect aborted by application callback.");
            result.m_redirectFailed = true;
            ok = false;
            break;
        }
        // Parsed into a separate object so that url still names the current hop for the checks
        // below.
        UrlObject next;
        if (!next.urlObject_loadUrl(newUrl.getString(), log)) {
            log.logError("Redirect URL is invalid.");
            result.m_redirectFailed = true;
            ok = false;
            break;
        }
        // Leaving HTTPS while the caller asked for verified certificates
        // would carry on the transfer unauthenticated.
        if (url.m_tls && !next.m_tls && settings.RequireSslCertVerify) {
            log.logError(
                "Redirect from HTTPS to HTTP refused while certificate verification is required.");
            result.m_redirectFailed = true;
            ok = false;
            break;
        }
        // The comparison is with the hop just left, not with the caller's first URL.
        if (!sameOrigin(url, next)) {
            if (!mayLeaveOrigin(control, result, log)) {
                ok = false;
                break;
            }
            dropCredentialsForOtherOrigin(control, log);
        }
        // Cleared only after the checks above have passed, so a refused redirect leaves its
        // response in the result for the caller.
        result.clearResponse();
        // A login or password in a Location is ignored: a server must not
        // change the caller's credentials.
        (void)url.urlObject_loadUrl(newUrl.getString(), log);
        // url is the caller's object and now names the new hop. Any login taken from the Location
        // has to go before the next request is built from it.
        url.m_login.clear();
        url.m_password.secureClear();

        // The lookup uses the new host, port and TLS flag, as the old connection belongs to the
        // previous origin. The old one is neither closed nor freed here.
        HttpConnection* fresh =
            pool.findAddHttpConn(url.m_host, url.m_port, url.m_tls, true, settings, log);
        if (fresh == nullptr) {
            log.logError("Unable to get a new HTTP connection object for redirection.");
            result.m_redirectFailed = true;
            ok = false;
            break;
        }
        fresh->setSessionLogFilename(pool.m_sessionLogFilename);
        conn = fresh;
        // Set only after the switch to the new connection. The retry wrappers read it to tell that
        // the run no longer ended where it began.
        outcome.redirected = true;
        ++redirects;
        // The new hop may issue its own challenge, so its login starts from the beginning; the
        // counts of redirects and exchanges run on.
        authDone = false;
        handshakeStep = false;
        handshakeFinished = false;
    }
    delete sspi;
    return ok;
}

// Runs the driver once. The outcome is dropped, so a lost kept-alive connection is simply a
// failure here.
bool HttpConnection::a_httpDownload(HttpConnection* conn, HttpConnPool& pool, UrlObject& url,
                                    HttpControl& control, _clsTls& settings, const char* localPath,
                                    bool append, bool resume, HttpResult& result,
                                    uint64_t& bytesWritten, SocketParams& sp, LogBase& log) {
    DriverOutcome outcome;
    LogContextExitor ctx(log, "a_httpDownload");
    return runDriver(conn, pool, url, "GET", control, settings, localPath, append, resume, nullptr,
                     result, bytesWritten, outcome, sp, log);
}

// The null localPath is what selects the memory output; a byte count is required by the driver but
// has no use here.
bool HttpConnection::a_quickReq(HttpConnection* conn, HttpConnPool& pool, UrlObject& url,
                                const char* verb, HttpControl& control, _clsTls& settings,
                                DataBuffer& body, HttpResult& result, SocketParams& sp,
                                LogBase& log) {
    DriverOutcome outcome;
    uint64_t unused = 0;
    LogContextExitor ctx(log, "a_quickReq");
    return runDriver(conn, pool, url, verb, control, settings, nullptr, false, false, &body, result,
                     unused, outcome, sp, log);
}

// Runs the download and repeats it once if the connection was lost. For example, a server has
// closed an idle connection: freshlyOpened is false and headerReadFailed is true, so retryable is
// set and the same connection object gets a second run.
bool HttpConnection::retryAfterLostConnectionDiscovered1(HttpConnection* conn, HttpConnPool& pool,
                                                         UrlObject& url, HttpControl& control,
                                                         _clsTls& settings, const char* localPath,
                                                         bool append, bool resume,
                                                         HttpResult& result, uint64_t& bytesWritten,
                                                         SocketParams& sp, LogBase& log) {
    if (conn == nullptr) {
        return false;
    }
    DriverOutcome outcome;
    bool ok;
    {
        LogContextExitor ctx(log, "a_httpDownload");
        ok = runDriver(conn, pool, url, "GET", control, settings, localPath, append, resume,
                       nullptr, result, bytesWritten, outcome, sp, log);
    }
    // Only a first exchange on a reused connection is repeated: after a
    // redirect the first connection may be gone.
    if (ok || !outcome.retryable || outcome.redirected) {
        return ok;
    }
    LogContextExitor ctx(log, "retryAfterLostConnectionDiscovered1");
    // Nobody reads this second outcome, which is what limits the wrapper to one repetition.
    DriverOutcome again;
    return runDriver(conn, pool, url, "GET", control, settings, localPath, append, resume, nullptr,
                     result, bytesWritten, again, sp, log);
}

// The quick request's counterpart of the download wrapper. The driver empties `body` before each
// exchange, so nothing from the failed run mixes with the second one.
bool HttpConnection::retryAfterLostConnectionDiscovered3(HttpConnection* conn, HttpConnPool& pool,
                                                         UrlObject& url, const char* verb,
                                                         HttpControl& control, _clsTls& settings,
                                                         DataBuffer& body, HttpResult& result,
                                                         SocketParams& sp, LogBase& log) {
    if (conn == nullptr) {
        return false;
    }
    DriverOutcome outcome;
    uint64_t unused = 0;
    bool ok;
    {
        LogContextExitor ctx(log, "a_quickReq");
        ok = runDriver(conn, pool, url, verb, control, settings, nullptr, false, false, &body,
                       result, unused, outcome, sp, log);
    }
    // A followed redirect has also rewritten url, so a second run would not start from the
    // caller's address.
    if (ok || !outcome.retryable || outcome.redirected) {
        return ok;
    }
    LogContextExitor ctx(log, "retryAfterLostConnectionDiscovered3");
    DriverOutcome again;
    return runDriver(conn, pool, url, verb, control, settings, nullptr, false, false, &body, result,
                     unused, again, sp, log);
}

// Runs the retrying quick request into a local buffer and converts that to text. The conversion
// happens even when the request failed, so an error body can reach the caller, and the return
// value reports the request alone.
bool HttpConnection::retryAfterLostConnectionDiscovered3Str(HttpConnection* conn,
                                                            HttpConnPool& pool, UrlObject& url,
                                                            const char* verb, HttpControl& control,
                                                            _clsTls& settings, StringBuffer& text,
                                                            HttpResult& result, SocketParams& sp,
                                                            LogBase& log) {
    text.clear();
    DataBuffer body;
    const bool ok = retryAfterLostConnectionDiscovered3(conn, pool, url, verb, control, settings,
                                                        body, result, sp, log);
    (void)convertResponseBodyToUtf8(body, result, text, log);
    return ok;
}

}  // namespace zavora

namespace zavora {

// Works like runDriver but builds the request header itself from `req`, whose verb and path it
// changes while following redirects and puts back before it returns. Since host, port and TLS flag
// come as separate values, it tracks the current hop in local copies.
bool HttpConnection::runFullDriver(HttpConnection* conn, HttpConnPool& pool, HttpControl& control,
                                   _clsTls& settings, const StringBuffer& hostIn, int32_t portIn,
                                   bool tlsIn, bool ipv6In, _zvHttpRequest& req, HttpResult& result,
                                   DataBuffer& body, DriverOutcome& outcome, SocketParams& sp,
                                   LogBase& log) {
    if (conn == nullptr) {
        return false;
    }
    // The number given to invalidHttpConnection tells the checks apart: 1 to 3 are in this driver,
    // 4 and 5 in its retry wrapper.
    if (!conn->isValidConnection()) {
        return invalidHttpConnection(1, log);
    }
    checkNoPoolLockHeld();
    ProgressMonitor* pm = sp.m_progressMonitor;
    StringBuffer savedVerb;
    savedVerb.setSb(req.m_verb);
    StringBuffer savedPath;
    savedPath.setSb(req.m_path);
    // The request belongs to the caller, and a retry must begin with the original verb and path.
    // Every way out after this point therefore has to pass the call below the loop.
    auto restore = [&]() {
        req.m_verb.setSb(savedVerb);
        req.m_path.setSb(savedPath);
    };

    StringBuffer host;
    host.setSb(hostIn);
    int32_t port = portIn;
    bool tls = tlsIn;
    bool ipv6 = ipv6In;
    int redirects = 0;
    bool authDone = false;
    bool handshakeStep = false;
    bool handshakeFinished = false;
    ZavoraSSPI* sspi = nullptr;
    bool sspiFinished = false;
    bool proxyRetried = false;
    bool ok = false;
    // Passes repeat for a 401 round, one proxy login or a redirect. All exits are breaks, because
    // sspi and the saved verb and path are dealt with after the loop.
    for (;;) {
        if (!conn->isValidConnection()) {
            ok = invalidHttpConnection(2, log);
            break;
        }
        // Worked out on each pass because both inputs can change: a redirect may switch TLS on or
        // off, and a 407 may change the proxy method in the settings. It must precede the header,
        // which is generated from the same control.
        const bool tunnel = tls || settings.isChallengeProxyAuth();
        control.useConnectTunnel = tunnel;
        conn->useTunnel = tunnel;

        StringBuffer start;
        StringBuffer target;
        StringBuffer header;
        int32_t bodyKind = 0;
        // Null, not an empty string, stands for having no computed authorization.
        const char* explicitAuth =
            conn->authValue.getSize() != 0 ? conn->authValue.getString() : nullptr;
        // Only the pass that opens a handshake goes without the body: the
        // pass that completes it (NTLM type-3) carries the request's body.
        const bool authOnly = handshakeStep && !handshakeFinished && !authDone;
        // In an NTLM login the first request goes out with its body and gets the 401, the second
        // has authOnly true and omits it, and the third has handshakeFinished set and carries it
        // again.
        if (!req.generateRequestHeader(authOnly, host, port, tls, explicitAuth, control, settings,
                                       start, target, header, bodyKind, log, sp)) {
            ok = false;
            break;
        }
        // explicitAuth points into authValue, so the value may be cleared only once the header has
        // been generated, and the pointer must not be used after this. runDriver clears later
        // because its header is made inside the exchange.
        if (handshakeStep || handshakeFinished) {
            conn->authValue.clear();
        }
        if (!conn->isValidConnection()) {
            ok = invalidHttpConnection(3, log);
            break;
        }
        const bool exchanged = conn->fullHttpRequest(
            false, bodyKind, host, static_cast<uint32_t>(port), tls, ipv6, control, settings, start,
            target, header, req.m_data, result, body, sp, log);
        outcome.retryable = !conn->freshlyOpened && (conn->headerReadFailed || conn->sendFailed);
        conn->lastUsedTick = os::getTickCount();
        // Read before the failure test, since a 407 from the proxy arrives together with a failed
        // exchange.
        const int32_t status = result.m_responseHeader.getStatusCode();
        if (!exchanged) {
            StringBuffer method;
            // proxyRetried allows one attempt per failure: a second 407 in a row ends the call,
            // while a completed exchange permits a new attempt later.
            if (status == 407 && !proxyRetried &&
                result.m_responseHeader.getProxyAuthMethod(method)) {
                log.logDataSb("proxyAuthMethodRequired1", method);
                // Reduces the header value to the bare scheme name, so "Digest realm=x" becomes
                // "digest". Trimming comes first, as a leading blank would otherwise be the place
                // where the text is cut.
                method.toLowerCase();
                method.trim();
                method.chopAtFirstChar(' ');
                XString m;
                m.setFromUtf8(method.getString());
                // Stored in the settings too, because the next pass asks them again whether a
                // tunnel is needed and later connections are obtained with them.
                conn->setProxyAuthMethod(m);
                settings.setProxyAuthMethod(m);
                log.logInfo(
                    "Retrying the HTTP request with the indicated proxy authentication method..");
                // The retry has to start on a new connection to the proxy, not on the one left
                // behind by the refused request.
                conn->quickCloseHttpConnection(pm, log, false);
                proxyRetried = true;
                continue;
            }
            if (redirects > 0) {
                result.m_redirectFailed = true;
            }
            ok = false;
            break;
        }
        proxyRetried = false;

        if (status == 401 && !authDone) {
            if (sspi == nullptr) {
                sspi = new (std::nothrow) ZavoraSSPI();
            }
            StringBuffer value;
            // Path and verb come from the request as the current hop has it, so after a redirect
            // the value matches what is really sent.
            if (!computeAuthorization(req.m_path.getString(), req.m_verb.getString(), result,
                                      control, handshakeStep, sspi, sspiFinished, value, pm, log)) {
                log.logError("computeAuthorization failed (2).");
                // Unlike in runDriver, the failure to compute an authorization fails the whole
                // request.
                ok = false;
                break;
            }
            conn->authValue.setSb(value);
            value.secureClear();
            // The schemes only record their decision here, because the test for a closing
            // connection further down has to run before any repetition.
            bool next = false;
            const StringBuffer& av = conn->authValue;
            if (av.beginsWithIgnoreCase("Digest")) {
                authDone = true;
                next = true;
            } else if (av.beginsWithIgnoreCase("NTLM")) {
                if (!handshakeStep) {
                    handshakeStep = true;
                } else {
                    handshakeFinished = true;
                    authDone = true;
                }
                next = true;
            } else if (av.beginsWithIgnoreCase("Negotiate") ||
                       av.beginsWithIgnoreCase("Kerberos")) {
                if (!handshakeStep) {
                    handshakeStep = true;
                } else if (sspiFinished) {
                    authDone = true;
                }
                next = true;
            } else if (av.beginsWithIgnoreCase("Basic")) {
                if (tls) {
                    authDone = true;
                    next = true;
                } else {
                    log.logError(
                        "Cannot automatically choose non-secure Basic authentication for "
                        "non-SSL/TLS connections...");
                    log.logError(
                        "Set the BasicAuth property to explicitly request Basic authentication.");
                    conn->authValue.secureClear();
                }
            }
            // Refused Basic or an unknown scheme: the 401 is handed back as a completed response.
            if (!next) {
                ok = true;
                break;
            }
            // The server has announced that it will close, so the connection is closed now and the
            // next pass does not write to a dying one.
            if (result.isConnectionClose()) {
                conn->quickCloseHttpConnection(pm, log, false);
            }
            continue;
        }

        if (!isRedirectStatus(status)) {
            ok = true;
            break;
        }

        StringBuffer oldUrl;
        oldUrl.append(tls ? "https://" : "http://");
        oldUrl.appendSb(host);
        if (port != 80) {
            oldUrl.appendChar(':');
            oldUrl.appendInt(port);
        }
        if (!req.m_path.beginsWith("/")) {
            oldUrl.appendChar('/');
        }
        oldUrl.appendSb(req.m_path);
        log.logDataSb("originalUrl", oldUrl);
        StringBuffer location;
        StringBuffer newUrl;
        const bool haveUrl = result.getRedirectUrl(oldUrl.getString(), location, newUrl, log);
        if (haveUrl) {
            result.m_lastRedirectUrl.setSb(newUrl);
        }
        // This looks at the verb in use now, which an earlier 302 may have replaced.
        if (!control.followRedirects || req.m_verb.equalsIgnoreCase("HEAD")) {
            ok = true;
            break;
        }
        if (!haveUrl) {
            log.logError("Failed to get redirect location.");
            result.m_redirectFailed = true;
            ok = false;
            break;
        }
        if (redirects + 1 > kRedirectLimit) {
            tooManyRedirects(result, redirects + 1, log);
            ok = false;
            break;
        }
        result.m_redirected = true;
        if (!fireHttpRedirect(oldUrl.getString(), location.getString(), newUrl.getString(), sp)) {
            log.logError("Redirect aborted by application callback.");
            result.m_redirectFailed = true;
            ok = false;
            break;
        }
        // The status and both redirect URLs were copied out above, so the response can be dropped.
        // A redirect refused below this line therefore leaves no response behind, unlike in
        // runDriver.
        result.clearResponse();
        UrlObject next;
        if (!next.urlObject_loadUrl(newUrl.getString(), log)) {
            log.logError("Invalid redirect URL.");
            result.m_redirectFailed = true;
            ok = false;
            break;
        }
        if (tls && !next.m_tls && settings.RequireSslCertVerify) {
            log.logError(
                "Redirect from HTTPS to HTTP refused while certificate verification is required.");
            result.m_redirectFailed = true;
            ok = false;
            break;
        }
        // Has to be worked out before host, port and tls take the values of the next hop.
        const bool sameOriginNext =
            next.m_tls == tls && next.m_port == port && next.m_host.equalsIgnoreCaseSb(host);
        if (!sameOriginNext && !mayLeaveOrigin(control, result, log)) {
            ok = false;
            break;
        }
        // Within one origin a Digest or Basic value moves on to the next connection; handshake
        // messages were already cleared after use. For another origin this stays empty.
        StringBuffer keptAuth;
        if (sameOriginNext) {
            keptAuth.setSb(conn->authValue);
        }
        host.setSb(next.m_host);
        port = next.m_port;
        tls = next.m_tls;
        ipv6 = next.m_ipv6;
        StringBuffer newPath;
        next.getPathWithQuery(newPath);
        req.m_path.setSb(newPath);
        log.logDataSb("redirectVerb", req.m_verb);
        // The replacement verb applies to 302 alone; other redirect statuses keep the verb. With
        // POST and a redirectVerb of GET, the next request is a GET without the parameters. The
        // test for "GET" is an exact match.
        if (status == 302 && control.redirectVerb.getSize() != 0) {
            req.m_verb.setSb(control.redirectVerb);
            if (req.m_verb.equals("GET")) {
                req.m_data.clearParams();
            }
        }
        // Must happen before the next pass, which generates its header from this control.
        if (!sameOriginNext) {
            log.logInfo("Redirecting to a different host..");
            if (control.defaultHeader.hasField("Authorization")) {
                log.logInfo("Removing Authorization header..");
                control.defaultHeader.removeField("Authorization", true);
            }
            if (control.bearerToken.getSizeUtf8() != 0) {
                log.logInfo("Clearing Auth Bearer Token..");
                control.bearerToken.clear();
            }
        }
        HttpConnection* fresh = pool.findAddHttpConn(host, port, tls, true, settings, log);
        if (fresh == nullptr) {
            log.logError("Unable to get a new HTTP connection object for redirection.");
            result.m_redirectFailed = true;
            ok = false;
            break;
        }
        fresh->setSessionLogFilename(pool.m_sessionLogFilename);
        // Assigned even when keptAuth is empty, so a value the pooled connection still held from
        // earlier use is not sent to this host.
        fresh->authValue.setSb(keptAuth);
        keptAuth.secureClear();
        conn = fresh;
        outcome.redirected = true;
        ++redirects;
        log.logDataLong("redirectCount", redirects);
        // A carried-over authorization may be rejected at the new path, and the reset lets a fresh
        // challenge be answered.
        authDone = false;
        handshakeStep = false;
        handshakeFinished = false;
    }
    // Common end of every path through the loop; sspi is null if no 401 needed an answer, and
    // deleting null does nothing.
    delete sspi;
    restore();
    if (ok) {
        log.logDataBool("success", true);
    }
    return ok;
}

// A single run with the outcome dropped, for callers that want no repetition after a lost
// connection.
bool HttpConnection::a_synchronousRequest(HttpConnection* conn, HttpConnPool& pool,
                                          HttpControl& control, _clsTls& settings,
                                          const StringBuffer& host, int32_t port, bool tls,
                                          bool ipv6, _zvHttpRequest& req, HttpResult& result,
                                          DataBuffer& body, SocketParams& sp, LogBase& log) {
    DriverOutcome outcome;
    LogContextExitor ctx(log, "a_synchronousRequest");
    return runFullDriver(conn, pool, control, settings, host, port, tls, ipv6, req, result, body,
                         outcome, sp, log);
}

// Runs the full request and repeats it once under the same condition as the other wrappers. The
// second run can start from the same arguments because the driver took copies of host, port and
// flags and put the verb and path back.
bool HttpConnection::retryAfterLostConnectionDiscovered2(HttpConnection* conn, HttpConnPool& pool,
                                                         HttpControl& control, _clsTls& settings,
                                                         const StringBuffer& host, int32_t port,
                                                         bool tls, bool ipv6, _zvHttpRequest& req,
                                                         HttpResult& result, DataBuffer& body,
                                                         SocketParams& sp, LogBase& log) {
    if (conn == nullptr) {
        return false;
    }
    if (!conn->isValidConnection()) {
        return invalidHttpConnection(4, log);
    }
    DriverOutcome outcome;
    bool ok;
    {
        LogContextExitor ctx(log, "a_synchronousRequest");
        ok = runFullDriver(conn, pool, control, settings, host, port, tls, ipv6, req, result, body,
                           outcome, sp, log);
    }
    if (ok || !outcome.retryable || outcome.redirected) {
        return ok;
    }
    LogContextExitor ctx(log, "retryAfterLostConnectionDiscovered2");
    // The first run had this object in use, so it is checked again before being handed to the
    // second.
    if (!conn->isValidConnection()) {
        return invalidHttpConnection(5, log);
    }
    DriverOutcome again;
    return runFullDriver(conn, pool, control, settings, host, port, tls, ipv6, req, result, body,
                         again, sp, log);
}

}  // namespace zavora
