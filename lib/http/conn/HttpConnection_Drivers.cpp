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
#include "http/conn/HttpConnPool.h"
#include "http/conn/HttpConnection.h"
#include "http/request/HttpControl.h"
#include "http/conn/HttpResult.h"
#include "http/url/UrlObject.h"
#include "http/conn/zvHttpRequest.h"
#include "http/mime/MimeHeader.h"
#include "net/auth/HttpAuthScheme.h"
#include "net/auth/ZavoraSSPI.h"
#include "net/socket/clsTls.h"

namespace zavora {

namespace {

// Every driver follows at most this many redirects; the next one fails the
// call with "Too many redirects.".
constexpr int kRedirectLimit = 16;
constexpr int kQuickMaxExchanges = 20;

bool isRedirectStatus(int32_t s) {
    return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

// A URL is of the origin (scheme, host with case ignored, port).
bool isOrigin(const UrlObject& url, const StringBuffer& host, int32_t port, bool tls) {
    return url.m_tls == tls && url.m_port == port && url.m_host.equalsIgnoreCaseSb(host);
}

// Two URLs name the same origin.
bool sameOrigin(const UrlObject& a, const UrlObject& b) {
    return isOrigin(a, b.m_host, b.m_port, b.m_tls);
}

// The caller's credentials go to the origin they were given for and to no
// other (RFC 9110 section 11.6.1: a user agent sends them within their
// protection space; curl and browsers keep them from a redirect's other
// host). For one driver run, this sets the settings' two flags before each
// exchange and clears them when the run ends: the login and password serve
// the origin their URL named (HttpControl::loginOriginHost), or else the
// origin the run started at; the bearer token and OAuth 1.0a serve the
// origin the run started at.
class CredentialScope {
public:
    CredentialScope(HttpControl& control, const UrlObject& start)
        : m_control(control), m_startPort(start.m_port), m_startTls(start.m_tls) {
        m_startHost.setSb(start.m_host);
    }
    ~CredentialScope() {
        m_control.withholdLogin = false;
        m_control.withholdAuthorization = false;
    }
    CredentialScope(const CredentialScope&) = delete;
    CredentialScope& operator=(const CredentialScope&) = delete;

    // The flags for an exchange with url.
    void enter(const UrlObject& url) {
        const bool atStart = isOrigin(url, m_startHost, m_startPort, m_startTls);
        m_control.withholdAuthorization = !atStart;
        m_control.withholdLogin =
            m_control.loginOriginHost.getSize() != 0
                ? !isOrigin(url, m_control.loginOriginHost, m_control.loginOriginPort,
                            m_control.loginOriginTls)
                : !atStart;
    }

private:
    HttpControl& m_control;
    StringBuffer m_startHost;
    int32_t m_startPort;
    bool m_startTls;
};

// A redirect to another origin. The caller's settings stay as they are: the
// run's credential scope (CredentialScope) keeps the login, the bearer token
// and the Authorization fields from every exchange with that origin, and a
// later call to the origin that was given them still sends them.
void noteOtherOrigin(LogBase& log) { log.logInfo("Redirecting to a different host..."); }

// An Authorization value computed after a 401 belongs to the credentials it
// was computed with: once the caller changed the login, its domain, the
// password, the method or the bearer token, it is not sent again (the
// request then goes with what the present settings give, and a 401 is
// answered for the present login).
void dropAuthValueOfOtherCredentials(HttpConnection& conn, HttpControl& control, LogBase& log) {
    if (conn.authValue.getSize() == 0) {
        return;
    }
    SettingDigest now;
    if (credentialDigest(control, now, log) && conn.authFor.equals(now)) {
        return;
    }
    log.logInfo("The Authorization value of other credentials is not sent.");
    conn.authValue.secureClear();
    conn.authFor.clear();
}

// A redirect that is not followed fails the call: false, with the reason
// logged.
bool redirectFailed(HttpResult& result, const char* reason, LogBase& log) {
    log.logError(reason);
    result.m_redirectFailed = true;
    return false;
}

// A request signed for its host never follows a redirect to another
// origin: its default header carries the signature and the access key id.
bool mayLeaveOrigin(const HttpControl& control, HttpResult& result, LogBase& log) {
    if (!control.signedForHost) {
        return true;
    }
    return redirectFailed(
        result, "Redirect to another host refused for a request signed for its host.", log);
}

// The pool hands out a connection under its lock and gives the lock up
// before the transfer: a driver that starts with a pool's lock (or a
// connection's) held breaks the lock order. Checked where the order is.
void checkNoPoolLockHeld() {
    if (ZavoraCritSec::lockOrderChecked() &&
        ZavoraCritSec::highestHeldRank() >= LockRank::ConnectionPool) {
        std::fputs("lock order violation: a request transfer started under a pool lock\n", stderr);
        std::fflush(stderr);
        std::abort();
    }
}

}  // namespace

bool HttpConnection::fireHttpRedirect(const char* oldUrl, const char* location, const char* newUrl,
                                      SocketParams& sp) {
    ProgressMonitor* pm = sp.m_progressMonitor;
    if (pm == nullptr || location == nullptr || newUrl == nullptr) {
        return true;
    }
    pm->progressNote("HttpRedirect", location);
    ProgressEvent* ev = pm->getEventCallback();
    if (ev == nullptr) {
        return true;
    }
    bool abort = false;
    ev->HttpRedirect(oldUrl, newUrl, &abort);
    return !abort;
}

namespace {

// ---------------------------------------------------------------------------
// The driver loop

// What a driver run tells its retry wrapper.
struct DriverOutcome {
    // The last exchange failed on a reused connection while sending or
    // reading the response header.
    bool retryable = false;
    bool redirected = false;
};

// One exchange description: the request a driver run makes, as it stands
// after the redirects followed so far.
struct HttpExchange {
    // The target; reloaded in place on every redirect (its login and
    // password then cleared).
    UrlObject& url;
    StringBuffer verb;
    HttpControl& control;
    _clsTls& settings;
    HttpResult& result;
    SocketParams& sp;
    LogBase& log;
};

// Where the loop stands in answering a 401: the scheme's rounds.
struct AuthProgress {
    bool done = false;
    // A handshake scheme (NTLM, a security package) has sent its first
    // round; `finished` once its last round went out.
    bool handshake = false;
    bool finished = false;
    // A security package's own verdict that its handshake is complete.
    bool packageFinished = false;
    ZavoraSSPI* sspi = nullptr;

    ~AuthProgress() { delete sspi; }
    // The pass that opens a handshake goes without the body: the pass that
    // completes it (NTLM type-3) carries the request's body.
    bool authOnly() const { return handshake && !finished && !done; }
    bool inHandshake() const { return handshake || finished; }
    void restart() {
        done = false;
        handshake = false;
        finished = false;
    }
};

// The output strategy of a driver run: how one exchange is made and where
// its body goes (a file, memory, a full response), and what the run answers.
class DriverOutput {
public:
    virtual ~DriverOutput() = default;
    // One exchange of x on conn. False when it failed (logged).
    virtual bool exchange(HttpConnection& conn, HttpExchange& x, const AuthProgress& auth) = 0;
    // The run's answer when it stops on a completed exchange.
    virtual bool finish(HttpExchange& x) {
        (void)x;
        return true;
    }
    // The run's answer when no Authorization value answers a 401.
    virtual bool authFailed(HttpExchange& x) { return finish(x); }
    // The URL a Location is resolved against.
    virtual void currentUrl(const HttpExchange& x, StringBuffer& out) { out.setSb(x.url.m_url); }
    // The request path (with its query) a Digest answer covers.
    virtual void requestPath(const HttpExchange& x, StringBuffer& out) {
        x.url.getPathWithQuery(out);
    }
    // Called once x.url holds the redirect target.
    virtual void redirected(HttpExchange& x, int32_t status) {
        (void)x;
        (void)status;
    }
    // Called after a 401 was answered, before the next exchange.
    virtual void authAnswered(HttpConnection& conn, HttpExchange& x) {
        (void)conn;
        (void)x;
    }

    // "computeAuthorization failed (n)." of this driver.
    const char* authFailedText = "computeAuthorization failed.";
    // Logged when an exchange fails; null: nothing more.
    const char* exchangeFailedText = nullptr;
    // Exchanges in all after which the run stops with success (0: none).
    int maxExchanges = 0;
};

// The schemes the loop answers a 401 with, by the Authorization value
// computeAuthorization produced: the rounds each takes.
bool nextAuthRound(HttpConnection& conn, HttpExchange& x, AuthProgress& auth) {
    const StringBuffer& av = conn.authValue;
    const HttpAuthScheme* scheme = findHttpAuthScheme(av.getString());
    if (scheme == nullptr) {
        return false;
    }
    switch (scheme->rounds) {
        case HttpAuthScheme::kOneRound:
            // Basic is chosen by itself only over TLS: elsewhere the
            // password would go out readable.
            if (scheme->needsTls && !x.url.m_tls) {
                x.log.logError(
                    "Cannot automatically choose non-secure Basic authentication for non-SSL/TLS "
                    "connections...");
                x.log.logError(
                    "Set the BasicAuth property to explicitly request Basic authentication.");
                conn.authValue.secureClear();
                return false;
            }
            auth.done = true;
            return true;
        case HttpAuthScheme::kTwoRounds:
            if (!auth.handshake) {
                auth.handshake = true;
            } else {
                auth.finished = true;
                auth.done = true;
            }
            return true;
        case HttpAuthScheme::kPackageRounds:
            if (!auth.handshake) {
                auth.handshake = true;
            } else if (auth.packageFinished) {
                auth.done = true;
            }
            return true;
    }
    return false;
}

// The one loop of every driver: exchanges, 401 answers and redirects, each
// redirect on a new pooled connection.
bool runDriver(HttpConnection* conn, HttpConnPool& pool, HttpExchange& x, DriverOutput& out,
               DriverOutcome& outcome) {
    if (conn == nullptr) {
        return false;
    }
    checkNoPoolLockHeld();
    LogBase& log = x.log;
    HttpResult& result = x.result;
    HttpControl& control = x.control;
    ProgressMonitor* pm = x.sp.m_progressMonitor;
    int redirects = 0;
    AuthProgress auth;
    CredentialScope credentials(control, x.url);
    bool ok = false;
    for (int exchange = 0;; ++exchange) {
        credentials.enter(x.url);
        dropAuthValueOfOtherCredentials(*conn, control, log);
        const bool exchanged = out.exchange(*conn, x, auth);
        outcome.retryable = !conn->freshlyOpened && (conn->headerReadFailed || conn->sendFailed);
        if (auth.inHandshake()) {
            conn->authValue.clear();
        }
        conn->lastUsedTick = os::getTickCount();
        if (!exchanged) {
            if (redirects > 0) {
                result.m_redirectFailed = true;
            }
            if (out.exchangeFailedText != nullptr) {
                log.logError(out.exchangeFailedText);
            }
            ok = false;
            break;
        }
        const int32_t status = result.m_responseHeader.getStatusCode();
        if (out.maxExchanges > 0 && exchange + 1 >= out.maxExchanges) {
            ok = true;
            break;
        }

        if (status == 401 && !auth.done && control.withholdLogin) {
            // A server of another origin asks for the caller's credentials:
            // none go there, and its 401 is the answer.
            log.logInfo("No credentials are sent to an origin they were not given for.");
            ok = out.finish(x);
            break;
        }
        if (status == 401 && !auth.done) {
            if (auth.sspi == nullptr) {
                auth.sspi = new (std::nothrow) ZavoraSSPI();
            }
            StringBuffer path;
            out.requestPath(x, path);
            StringBuffer value;
            if (!HttpConnection::computeAuthorization(path.getString(), x.verb.getString(),
                                                      result, control, auth.handshake, auth.sspi,
                                                      auth.packageFinished, value, pm, log)) {
                log.logError(out.authFailedText);
                ok = out.authFailed(x);
                break;
            }
            conn->authValue.setSb(value);
            value.secureClear();
            (void)credentialDigest(control, conn->authFor, log);
            if (!nextAuthRound(*conn, x, auth)) {
                ok = out.finish(x);
                break;
            }
            const HttpAuthScheme* scheme = findHttpAuthScheme(conn->authValue.getString());
            if (scheme != nullptr && scheme->rounds != HttpAuthScheme::kOneRound) {
                // NTLM and Negotiate authenticate the TCP connection itself.
                conn->boundTo = conn->authFor;
            }
            out.authAnswered(*conn, x);
            continue;
        }

        if (!isRedirectStatus(status)) {
            ok = out.finish(x);
            break;
        }

        // A redirect.
        StringBuffer oldUrl;
        out.currentUrl(x, oldUrl);
        StringBuffer location;
        StringBuffer newUrl;
        const bool haveUrl = result.getRedirectUrl(oldUrl.getString(), location, newUrl, log);
        if (haveUrl) {
            result.m_lastRedirectUrl.setSb(newUrl);
        }
        if (!control.followRedirects || x.verb.equalsIgnoreCase("HEAD")) {
            ok = out.finish(x);
            break;
        }
        if (!haveUrl) {
            ok = redirectFailed(result, "Failed to get redirect URL.", log);
            break;
        }
        if (redirects + 1 > kRedirectLimit) {
            ok = redirectFailed(result, "Too many redirects.", log);
            log.logDataLong("redirectCount", redirects + 1);
            break;
        }
        result.m_redirected = true;
        if (!HttpConnection::fireHttpRedirect(oldUrl.getString(), location.getString(),
                                              newUrl.getString(), x.sp)) {
            ok = redirectFailed(result, "Redirect aborted by application callback.", log);
            break;
        }
        UrlObject next;
        if (!next.urlObject_loadUrl(newUrl.getString(), log)) {
            ok = redirectFailed(result, "Redirect URL is invalid.", log);
            break;
        }
        // Leaving HTTPS while the caller asked for verified certificates
        // would carry on the transfer unauthenticated.
        if (x.url.m_tls && !next.m_tls && x.settings.RequireSslCertVerify) {
            ok = redirectFailed(
                result,
                "Redirect from HTTPS to HTTP refused while certificate verification is required.",
                log);
            break;
        }
        // The Authorization value computed for this origin moves only to a
        // connection of the same origin; the caller's own credentials are
        // dropped for another.
        StringBuffer keptAuth;
        SettingDigest keptAuthFor;
        if (sameOrigin(x.url, next)) {
            keptAuth.setSb(conn->authValue);
            keptAuthFor = conn->authFor;
        } else {
            if (!mayLeaveOrigin(control, result, log)) {
                ok = false;
                break;
            }
            noteOtherOrigin(log);
        }
        result.clearResponse();
        // A login or password in a Location is ignored: a server must not
        // change the caller's credentials.
        (void)x.url.urlObject_loadUrl(newUrl.getString(), log);
        x.url.m_login.clear();
        x.url.m_password.secureClear();
        out.redirected(x, status);

        HttpConnection* fresh = pool.findAddHttpConn(x.url.m_host, x.url.m_port, x.url.m_tls, true,
                                                     x.settings, control, log);
        if (fresh == nullptr) {
            keptAuth.secureClear();
            ok = redirectFailed(result,
                                "Unable to get a new HTTP connection object for redirection.", log);
            break;
        }
        fresh->setSessionLogFilename(pool.m_sessionLogFilename);
        fresh->authValue.setSb(keptAuth);
        fresh->authFor = keptAuthFor;
        keptAuth.secureClear();
        conn = fresh;
        outcome.redirected = true;
        ++redirects;
        log.logDataLong("redirectCount", redirects);
        auth.restart();
    }
    return ok;
}

// ---------------------------------------------------------------------------
// The outputs

// The GET into a local file.
class FileOutput : public DriverOutput {
public:
    FileOutput(const char* localPath, bool append, bool resume, uint64_t& bytesWritten)
        : m_localPath(localPath), m_append(append), m_resume(resume), m_bytesWritten(bytesWritten) {
        authFailedText = "computeAuthorization failed (1).";
        exchangeFailedText = "a_httpDownload failed.";
    }
    bool exchange(HttpConnection& conn, HttpExchange& x, const AuthProgress& auth) override {
        (void)auth;
        return conn.httpDownloadFile(x.url, x.control, x.settings, m_localPath, m_append, m_resume,
                                     x.result, m_bytesWritten, x.sp, x.log);
    }

private:
    const char* m_localPath;
    bool m_append;
    bool m_resume;
    uint64_t& m_bytesWritten;
};

// The quick request into memory; the final body is un-gzipped.
class MemoryOutput : public DriverOutput {
public:
    explicit MemoryOutput(DataBuffer& body) : m_body(body) {
        authFailedText = "computeAuthorization failed (3).";
        maxExchanges = kQuickMaxExchanges;
    }
    bool exchange(HttpConnection& conn, HttpExchange& x, const AuthProgress& auth) override {
        (void)auth;
        m_body.clear();
        OutputDataBuffer out(&m_body);
        out.m_progressByAmount = true;
        return conn.quickHttpRequest(x.url, x.verb.getString(), x.control, x.settings, out,
                                     x.result, x.sp, x.log);
    }
    bool finish(HttpExchange& x) override {
        return HttpConnection::checkUngzipResponse(x.control, m_body, x.result,
                                                   x.sp.m_progressMonitor, x.log);
    }

private:
    DataBuffer& m_body;
};

// The Authorization fields of a full request's own header (the caller's, and
// the default header's copied into it) go only to the origin the run started
// at: while an exchange with another origin is built, they are taken out of
// the header, and put back, with the header as it was, right after.
class WithheldAuthorization {
public:
    WithheldAuthorization(MimeHeader& header, bool withhold) : m_header(header) {
        if (!withhold || !header.hasField("Authorization")) {
            return;
        }
        // m_saved only holds the fields till they go back: it writes none,
        // so it needs none of the header's control.
        if (!m_saved.copyFrom(header)) {
            m_failed = true;
            return;
        }
        m_codePage = header.m_codePage;
        header.removeField("Authorization", true);
        m_active = true;
    }
    ~WithheldAuthorization() {
        if (m_active) {
            // The emptied array kept its slots: moving the saved fields back
            // cannot fail for want of memory.
            m_header.removeAllFields();
            (void)m_header.m_fields.transferFrom(m_saved.m_fields);
            m_header.m_codePage = m_codePage;
        }
    }
    WithheldAuthorization(const WithheldAuthorization&) = delete;
    WithheldAuthorization& operator=(const WithheldAuthorization&) = delete;
    // Memory ran out saving the header: the exchange must not be built.
    bool failed() const { return m_failed; }

private:
    MimeHeader& m_header;
    MimeHeader m_saved;
    int32_t m_codePage = 0;
    bool m_active = false;
    bool m_failed = false;
};

// A full request built from the request object: any verb and body, the
// answer with its header. The request's verb and path follow the redirects
// during the run and are the caller's again after it.
class FullOutput : public DriverOutput {
public:
    FullOutput(_zvHttpRequest& req, DataBuffer& body) : m_req(req), m_body(body) {
        authFailedText = "computeAuthorization failed (2).";
        m_savedVerb.setSb(req.m_verb);
        m_savedPath.setSb(req.m_path);
    }
    ~FullOutput() override {
        m_req.m_verb.setSb(m_savedVerb);
        m_req.m_path.setSb(m_savedPath);
    }
    bool exchange(HttpConnection& conn, HttpExchange& x, const AuthProgress& auth) override;
    bool authFailed(HttpExchange& x) override {
        (void)x;
        return false;
    }
    void currentUrl(const HttpExchange& x, StringBuffer& out) override {
        out.append(x.url.m_tls ? "https://" : "http://");
        out.appendSb(x.url.m_host);
        if (x.url.m_port != 80) {
            out.appendChar(':');
            out.appendInt(x.url.m_port);
        }
        if (!m_req.m_path.beginsWith("/")) {
            out.appendChar('/');
        }
        out.appendSb(m_req.m_path);
        x.log.logDataSb("originalUrl", out);
    }
    void requestPath(const HttpExchange& x, StringBuffer& out) override {
        (void)x;
        out.setSb(m_req.m_path);
    }
    void redirected(HttpExchange& x, int32_t status) override {
        StringBuffer newPath;
        x.url.getPathWithQuery(newPath);
        m_req.m_path.setSb(newPath);
        x.log.logDataSb("redirectVerb", m_req.m_verb);
        if (status == 302 && x.control.redirectVerb.getSize() != 0) {
            m_req.m_verb.setSb(x.control.redirectVerb);
            if (m_req.m_verb.equals("GET")) {
                m_req.m_data.clearParams();
            }
        }
        x.verb.setSb(m_req.m_verb);
    }
    void authAnswered(HttpConnection& conn, HttpExchange& x) override {
        if (x.result.isConnectionClose()) {
            conn.quickCloseHttpConnection(x.sp.m_progressMonitor, x.log, false);
        }
    }

private:
    _zvHttpRequest& m_req;
    DataBuffer& m_body;
    StringBuffer m_savedVerb;
    StringBuffer m_savedPath;
};

bool FullOutput::exchange(HttpConnection& conn, HttpExchange& x, const AuthProgress& auth) {
    LogBase& log = x.log;
    // A 407 naming the method the proxy wants is answered once, by sending
    // the request again with that method.
    for (bool proxyRetried = false;;) {
        if (!conn.isValidConnection()) {
            return invalidHttpConnection(2, log);
        }
        // The request's form is the connection's: a kept tunnel carries it to
        // the origin whatever proxy method the settings name now.
        const bool toForwardingProxy =
            conn.sendsToForwardingProxy(x.settings, x.url.m_tls, x.url.m_host, log);

        StringBuffer start;
        StringBuffer target;
        StringBuffer header;
        int32_t bodyKind = 0;
        const char* explicitAuth =
            conn.authValue.getSize() != 0 ? conn.authValue.getString() : nullptr;
        {
            WithheldAuthorization withheld(m_req.m_header, x.control.withholdAuthorization);
            if (withheld.failed() || !m_req.generateRequestHeader(
                                         auth.authOnly(), x.url.m_host, x.url.m_port, x.url.m_tls,
                                         explicitAuth, x.control, x.settings, toForwardingProxy,
                                         start, target, header, bodyKind, log, x.sp)) {
                return false;
            }
        }
        if (auth.inHandshake()) {
            conn.authValue.clear();
        }
        if (!conn.isValidConnection()) {
            return invalidHttpConnection(3, log);
        }
        // The path the Cookie line was chosen for; the cookies of the answer
        // take their default path from it.
        StringBuffer cookiePath(m_req.m_path.getString());
        cookiePath.chopAtFirstChar('?');
        const bool exchanged = conn.fullHttpRequest(
            false, bodyKind, x.url.m_host, static_cast<uint32_t>(x.url.m_port), x.url.m_tls,
            x.url.m_ipv6, x.control, x.settings, start, target, cookiePath.getString(), header,
            m_req.m_data, x.result, m_body, x.sp, log);
        if (exchanged) {
            return true;
        }
        if (x.result.m_responseHeader.getStatusCode() != 407) {
            return false;
        }
        if (!conn.answeredByProxy(x.sp, log)) {
            // Through a tunnel, or from an origin reached directly, the 407
            // is the origin's answer: it names no method for the proxy.
            return false;
        }
        StringBuffer method;
        if (proxyRetried || !x.result.m_responseHeader.getProxyAuthMethod(method)) {
            return false;
        }
        conn.adoptProxyAuthMethod(method, x.settings, "proxyAuthMethodRequired1", log);
        log.logInfo("Retrying the HTTP request with the indicated proxy authentication method..");
        conn.quickCloseHttpConnection(x.sp.m_progressMonitor, log, false);
        proxyRetried = true;
    }
}

// The download and quick runs over a caller's URL.
bool runUrlDriver(HttpConnection* conn, HttpConnPool& pool, UrlObject& url, const char* verb,
                  HttpControl& control, _clsTls& settings, DriverOutput& out, HttpResult& result,
                  DriverOutcome& outcome, SocketParams& sp, LogBase& log) {
    HttpExchange x{url, StringBuffer(verb != nullptr ? verb : "GET"), control, settings, result,
                   sp, log};
    return runDriver(conn, pool, x, out, outcome);
}

bool runQuick(HttpConnection* conn, HttpConnPool& pool, UrlObject& url, const char* verb,
              HttpControl& control, _clsTls& settings, DataBuffer& body, HttpResult& result,
              DriverOutcome& outcome, SocketParams& sp, LogBase& log) {
    if (conn == nullptr) {
        return false;
    }
    ProgressMonitor* pm = sp.m_progressMonitor;
    if (pm != nullptr && control.resumePoint > 0) {
        pm->m_presetConsumed64 = control.resumePoint;
    }
    MemoryOutput out(body);
    return runUrlDriver(conn, pool, url, verb, control, settings, out, result, outcome, sp, log);
}

bool runDownload(HttpConnection* conn, HttpConnPool& pool, UrlObject& url, HttpControl& control,
                 _clsTls& settings, const char* localPath, bool append, bool resume,
                 HttpResult& result, uint64_t& bytesWritten, DriverOutcome& outcome,
                 SocketParams& sp, LogBase& log) {
    FileOutput out(localPath, append, resume, bytesWritten);
    return runUrlDriver(conn, pool, url, "GET", control, settings, out, result, outcome, sp, log);
}

bool runFull(HttpConnection* conn, HttpConnPool& pool, HttpControl& control, _clsTls& settings,
             const StringBuffer& host, int32_t port, bool tls, bool ipv6, _zvHttpRequest& req,
             HttpResult& result, DataBuffer& body, DriverOutcome& outcome, SocketParams& sp,
             LogBase& log) {
    if (conn == nullptr) {
        return false;
    }
    if (!conn->isValidConnection()) {
        return invalidHttpConnection(1, log);
    }
    UrlObject url;
    url.m_host.setSb(host);
    url.m_port = port;
    url.m_tls = tls;
    url.m_ipv6 = ipv6;
    bool ok;
    {
        FullOutput out(req, body);
        HttpExchange x{url, StringBuffer(req.m_verb.getString()), control, settings, result, sp,
                       log};
        ok = runDriver(conn, pool, x, out, outcome);
    }
    if (ok) {
        log.logDataBool("success", true);
    }
    return ok;
}

}  // namespace

bool HttpConnection::a_httpDownload(HttpConnection* conn, HttpConnPool& pool, UrlObject& url,
                                    HttpControl& control, _clsTls& settings, const char* localPath,
                                    bool append, bool resume, HttpResult& result,
                                    uint64_t& bytesWritten, SocketParams& sp, LogBase& log) {
    DriverOutcome outcome;
    LogContextExitor ctx(log, "a_httpDownload");
    return runDownload(conn, pool, url, control, settings, localPath, append, resume, result,
                       bytesWritten, outcome, sp, log);
}

bool HttpConnection::a_quickReq(HttpConnection* conn, HttpConnPool& pool, UrlObject& url,
                                const char* verb, HttpControl& control, _clsTls& settings,
                                DataBuffer& body, HttpResult& result, SocketParams& sp,
                                LogBase& log) {
    DriverOutcome outcome;
    LogContextExitor ctx(log, "a_quickReq");
    return runQuick(conn, pool, url, verb, control, settings, body, result, outcome, sp, log);
}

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
        ok = runDownload(conn, pool, url, control, settings, localPath, append, resume, result,
                         bytesWritten, outcome, sp, log);
    }
    // Only a first exchange on a reused connection is repeated: after a
    // redirect the first connection may be gone.
    if (ok || !outcome.retryable || outcome.redirected) {
        return ok;
    }
    LogContextExitor ctx(log, "retryAfterLostConnectionDiscovered1");
    DriverOutcome again;
    return runDownload(conn, pool, url, control, settings, localPath, append, resume, result,
                       bytesWritten, again, sp, log);
}

bool HttpConnection::retryAfterLostConnectionDiscovered3(HttpConnection* conn, HttpConnPool& pool,
                                                         UrlObject& url, const char* verb,
                                                         HttpControl& control, _clsTls& settings,
                                                         DataBuffer& body, HttpResult& result,
                                                         SocketParams& sp, LogBase& log) {
    if (conn == nullptr) {
        return false;
    }
    DriverOutcome outcome;
    bool ok;
    {
        LogContextExitor ctx(log, "a_quickReq");
        ok = runQuick(conn, pool, url, verb, control, settings, body, result, outcome, sp, log);
    }
    if (ok || !outcome.retryable || outcome.redirected) {
        return ok;
    }
    LogContextExitor ctx(log, "retryAfterLostConnectionDiscovered3");
    DriverOutcome again;
    return runQuick(conn, pool, url, verb, control, settings, body, result, again, sp, log);
}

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

bool HttpConnection::a_synchronousRequest(HttpConnection* conn, HttpConnPool& pool,
                                          HttpControl& control, _clsTls& settings,
                                          const StringBuffer& host, int32_t port, bool tls,
                                          bool ipv6, _zvHttpRequest& req, HttpResult& result,
                                          DataBuffer& body, SocketParams& sp, LogBase& log) {
    DriverOutcome outcome;
    LogContextExitor ctx(log, "a_synchronousRequest");
    return runFull(conn, pool, control, settings, host, port, tls, ipv6, req, result, body, outcome,
                   sp, log);
}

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
        ok = runFull(conn, pool, control, settings, host, port, tls, ipv6, req, result, body,
                     outcome, sp, log);
    }
    if (ok || !outcome.retryable || outcome.redirected) {
        return ok;
    }
    LogContextExitor ctx(log, "retryAfterLostConnectionDiscovered2");
    if (!conn->isValidConnection()) {
        return invalidHttpConnection(5, log);
    }
    DriverOutcome again;
    return runFull(conn, pool, control, settings, host, port, tls, ipv6, req, result, body, again,
                   sp, log);
}

}  // namespace zavora
