#pragma once
// One kept-alive HTTP/1.1 connection of the HTTP engine.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "http/conn/ConnectionProfile.h"
#include "net/conn/LoggedSocket2.h"
#include "net/socket/SocketDataReceiver.h"
#include "net/socket/clsHttpProxyClient.h"

namespace zavora {

class HttpConnPool;
class HttpControl;
class HttpResult;
class LogBase;
class ProgressMonitor;
class SocketParams;
class TlsSessionInfo;
class XString;
class ZavoraSSPI;
class ClsNtlm;
class HttpRequestData;
class UrlObject;
class ZavoraSysTime;
class _clsTls;
class _zvHttpRequest;
class _zvOutput;

// One connection to one host and port, owned by the connection pool of an
// HTTP object and reused for later requests to the same origin. Besides its
// traffic-logging socket it carries its own copy of the proxy settings (the
// _clsHttpProxyClient base), the Authorization value computed after a 401,
// the TLS session to resume, and the bytes a server sent while a request body
// was still going out (the SocketDataReceiver base).
//
// An empty host means not connected: every close empties it, and the next
// exchange connects anew.
//
// No lock: one thread uses a connection at a time, the one whose HTTP object
// method runs an exchange on it under that object's lock.
class HttpConnection : public ZavoraObject, public _clsHttpProxyClient, public SocketDataReceiver {
public:
    // The connection's own validity mark while it is alive.
    static constexpr uint32_t kConnMark = 0x99b4002du;
    // A response header longer than this fails ("Response header is too
    // large.").
    static constexpr uint32_t kMaxResponseHeader = 1048576;
    // A chunk-size line longer than this (before its CR LF), or with more
    // than 16 hexadecimal digits, fails.
    static constexpr uint32_t kMaxChunkSizeLine = 4096;
    static constexpr uint32_t kMaxChunkSizeDigits = 16;
    // A response body kept in memory (quick requests, string and byte
    // results) is bounded to this many bytes, before and after decoding,
    // unless MaxResponseSize names another bound.
    static constexpr int64_t kDefaultMemoryBodyMax = 256ll * 1048576;
    // The bound of a body: MaxResponseSize when set, else
    // kDefaultMemoryBodyMax for memory and none (0) for a file.
    static int64_t responseBodyLimit(const HttpControl& settings, bool inMemory);
    // Logs why a body passed `limit` (the caller's MaxResponseSize or the
    // in-memory default).
    static void logBodyLimit(const HttpControl& settings, int64_t limit, LogBase& log);
    // Interim (1xx) responses skipped before the final one.
    static constexpr int kMaxInterimResponses = 16;
    // A body read until the server closes stops at this many bytes.
    static constexpr uint64_t kMaxUntilCloseBody = 17179869184ull;

    // Port 80, no host, no TLS, tunnel flag set, no TLS session.
    HttpConnection();
    // Empties host, deletes the TLS session and clears the mark.
    ~HttpConnection() override;

    bool isValidConnection() const {
        return *static_cast<const volatile uint32_t*>(&m_connMagic) == kConnMark;
    }

    // ==== Small accessors ====

    const StringBuffer& getHost() const { return host; }
    // A number no other connection of this process had or will have (an
    // address may be handed out again once a connection is freed).
    uint64_t serial() const { return m_serial; }
    uint32_t getPort() const { return port; }
    bool isNotConnected() const { return host.getSize() == 0; }
    // Forwarded to the socket's connection object; nothing without one.
    void setRecvBandwidthLimit(int32_t bytesPerSec);
    void setSendBandwidthLimit(int32_t bytesPerSec);
    // The pool's session-log file; raw traffic logging is on while the name
    // is not empty.
    void setSessionLogFilename(XString& path);
    // Collects bytes that arrive while a body is sent: abort stays false, the
    // bytes (when any) are appended to receivedWhileSending, true.
    bool onDataReceived(const uint8_t* data, uint32_t n, bool& abort, SocketParams& sp,
                        LogBase& log) override;

    // ==== Closing ====

    // Closes the socket at once (10 ms wait, no graceful shutdown) and
    // empties host. Log context "quickCloseHttpConnection".
    void quickCloseHttpConnection(ProgressMonitor* pm, LogBase& log, bool quick);
    // Closes the socket with the graceful flag and the wait, then empties
    // host. Log context "cleanCloseHttpConnection".
    void cleanCloseHttpConnection(bool graceful, uint32_t waitMs, ProgressMonitor* pm,
                                  LogBase& log);

    // ==== The Cookie line ====

    // Appends "Cookie: <value>\r\n" for the cookies of the domain and path
    // kept by the settings' cookie store (secure ones only when `secure`),
    // when cookies are sent and a cookie directory (or "memory") is set.
    // Log context "addCookies".
    static void addCookies(HttpControl& settings, const char* domain, bool secure, const char* path,
                           StringBuffer& out, LogBase& log, ProgressMonitor* pm);

    // ==== The start line and the authorization lines (HttpConnection_Auth.cpp) ====

    // The start line (verb, blank, target, " HTTP/" and the version, CR LF)
    // into startLine and the request target alone into target (both
    // replaced). The target is absolute ("http://host[:port]/path") when the
    // request goes to a plain forwarding proxy (`toForwardingProxy`, as the
    // connection says: sendsToForwardingProxy); an IPv6 host is bracketed.
    // The path is percent-encoded by control.strictUrlEncoding (path rule
    // before '?', query rule after); `params`, when not null or empty,
    // follow after '?' or, when the target has a query, after '&'. False,
    // with both left empty, when the path or the params hold a control
    // character, or the params a blank (checkRequestTarget): every driver's
    // request target is formed here, so none of them puts such a byte of a
    // URL on the wire.
    [[nodiscard]] static bool genStartLine(const char* verb, const char* version, const char* host,
                                           int32_t port, const char* path, const char* params,
                                           bool toForwardingProxy, HttpControl& control,
                                           StringBuffer& startLine, StringBuffer& target,
                                           LogBase& log);

    // The Authorization value answering a 401 response in `result`, into
    // `out` (cleared first): Digest, the own NTLM (with a login), a security
    // package (NTLM without a login, Negotiate, Kerberos; needs `sspi`), or
    // Basic, the first the response offers in that order. `secondStep`
    // answers the challenge of an NTLM or security-package handshake;
    // `finished` says when a package's handshake is complete. False with the
    // reason in the log. Log context "computeAuthorization".
    static bool computeAuthorization(const char* path, const char* verb, HttpResult& result,
                                     HttpControl& control, bool secondStep, ZavoraSSPI* sspi,
                                     bool& finished, StringBuffer& out, ProgressMonitor* pm,
                                     LogBase& log);
    // A request on this connection goes to a plain forwarding proxy, not to
    // the origin (so in absolute form, with the proxy's Basic line): as its
    // open socket was opened (useTunnel clear), whatever the settings say
    // now; for a connection without one, as openHttpConnection would open
    // one to `toHost` (TLS or not) under `settings`
    // (RouteProfile::forwarding).
    bool sendsToForwardingProxy(_clsTls& settings, bool tls, const StringBuffer& toHost,
                                LogBase& log) const;
    // The response of the last exchange, a 407, came from the HTTP proxy
    // itself: the request went to a plain forwarding proxy, or the proxy
    // refused the CONNECT (`sp` holds that connect failure). Only such a 407
    // may change the proxy settings or be answered; through a tunnel, or
    // from an origin reached directly, a 407 is the origin's answer, and
    // false logs so.
    bool answeredByProxy(const SocketParams& sp, LogBase& log) const;
    // Appends "Authorization: Basic ..." CR LF when a login is set, the
    // exchange is not to another origin than the login's
    // (control.withholdLogin) and AuthMethod is "basic", or empty with
    // `basicAllowed`.
    static void addBasicAuthHeader(HttpControl& control, bool basicAllowed, StringBuffer& header,
                                   LogBase& log, ProgressMonitor* pm);
    // Appends "Proxy-Authorization: Basic ..." CR LF (login and password in
    // the ANSI code page) when the request goes to a plain forwarding proxy
    // (`toForwardingProxy`, as genStartLine says), both are set and the proxy
    // method is "basic" (any case). A request to the origin, direct or
    // through a CONNECT tunnel, never carries the proxy's password.
    static void addProxyBasicAuthHeader(_clsHttpProxyClient& proxy, bool toForwardingProxy,
                                        StringBuffer& header, LogBase& log, ProgressMonitor* pm);
    // Takes the method a proxy's 407 names (its first word, lower-cased) for
    // this connection and the settings, logged under `tag`. `method` is
    // normalised in place. Only for a 407 the proxy sent (answeredByProxy).
    void adoptProxyAuthMethod(StringBuffer& method, _clsTls& settings, const char* tag,
                              LogBase& log);
    // Tests only: called on each NTLM object computeAuthorization prepares
    // (to fix its client challenge and time stamp); null removes it.
    using NtlmPrepareFn = void (*)(ClsNtlm& ntlm);
    static void setNtlmPrepareForTest(NtlmPrepareFn fn);

    // ==== Reading the response (HttpConnection_Read.cpp) ====

    // Reads one response header into `header` (appended, ending with its
    // empty line: CR LF CR LF or LF LF). Bytes in `pre` (may be null) are
    // used first; what follows the header stays there. On failure
    // headerReadFailed is set and the connection closed; a header over
    // kMaxResponseHeader bytes fails with "Response header is too large.".
    bool readResponseHeader(HttpControl& settings, DataBuffer* pre, DataBuffer& header,
                            SocketParams& sp, LogBase& log);
    // Reads the final response header: interim 1xx responses before it
    // (100 Continue, 103 Early Hints, ...) are read and dropped (RFC 9110
    // section 15.2), at most kMaxInterimResponses of them and all together
    // within kMaxResponseHeader bytes. 101 is final. On failure the
    // connection is closed.
    bool readFinalResponseHeader(HttpControl& settings, DataBuffer* pre, DataBuffer& header,
                                 SocketParams& sp, LogBase& log);
    // Reads the body that the parsed header in `result` announces (chunked,
    // Content-Length, or until the server closes) into `out`, bytes in `pre`
    // first. 1xx, 204 and 304 responses have no body whatever their fields
    // say (RFC 9112 section 6.3). MaxResponseSize bounds every kind of body.
    bool readResponseBody(HttpControl& settings, HttpResult& result, DataBuffer* pre,
                          _zvOutput& out, bool discard, SocketParams& sp, LogBase& log);
    // Closes the connection when bytes that no request asked for are held
    // for it: left in receivedWhileSending after a response, or waiting on
    // the socket (LoggedSocket2::holdsUnreadBytes). They answer nothing: a
    // response followed by more than it announced, a body after the answer
    // to a HEAD, a 204 or a 304, bytes sent while the connection was idle.
    // They never reach another exchange: the next request opens a new
    // connection. True when it closed the connection.
    bool dropUnaskedBytes(ProgressMonitor* pm, LogBase& log);
    // A response head that does not parse (HttpResponseHeader::loadFromDb
    // failed): "Failed to set response header." and the head logged, and the
    // connection closed, as nothing on it can be framed any more.
    void failUnreadableHead(const DataBuffer& head, ProgressMonitor* pm, LogBase& log);
    // Reads a chunked body up to and including the last chunk's CR LF;
    // trailer fields are refused ("chunk response error 4"). maxSize 0 is no
    // limit.
    bool readChunkedResponse(uint32_t timeoutMs, int64_t maxSize, DataBuffer* pre, _zvOutput& out,
                             bool discard, SocketParams& sp, LogBase& log);

    // ==== Opening and the full exchange (HttpConnection_Exchange.cpp) ====

    // Makes the connection usable: a connected socket that is writable is
    // reused as it is ("Using existing connection."; the pool has matched the
    // origin, the settings and the credentials); otherwise a new one is
    // opened directly, through a CONNECT tunnel (TLS, or a challenge proxy
    // method) or to a plain forwarding proxy, as the settings' proxy says,
    // with the TLS handshake when `tls` (resuming tlsSession when there is
    // one and the TLS settings it was made under serve the present ones),
    // and `profile` records the settings it is opened under. `hostIn` is normalised: lower
    // case, "http://" / "https://" and every "/" removed, cut at ':' unless
    // `ipv6`. freshlyOpened says which it was. False with the socket results
    // logged; the connection is then closed.
    bool openHttpConnection(HttpControl& control, _clsTls& settings, const StringBuffer& hostIn,
                            uint32_t portIn, bool tls, bool ipv6, SocketParams& sp, LogBase& log);
    // Closes the connection cleanly when `force` or the response's
    // "connection" field (else, through a proxy, "proxy-connection") is
    // "close", and also when the server sent more than the response
    // (dropUnaskedBytes): the connection stays in the pool for the next
    // request only when the response ended the bytes on it.
    void checkCloseConnection(bool force, HttpControl& control, HttpResult& result,
                              ProgressMonitor* pm, LogBase& log);
    // Sends the request header text (pieces of 4096 bytes; header bytes never
    // count toward the percent done). On failure the connection is closed.
    bool sendRequestHeader(const StringBuffer& text, uint32_t timeoutMs, SocketParams& sp,
                           _clsTls& settings, LogBase& log);
    // Sends the body of the kind (kBody* of HttpRequestData.h); true at once
    // for kind 0 or with `skip`. On failure the connection is closed.
    bool sendRequestBody(bool skip, int32_t bodyKind, HttpRequestData& data, uint32_t idleTimeoutMs,
                         SocketParams& sp, _clsTls& settings, LogBase& log);
    // One full request: open, header, the optional wait for 100-continue, the
    // body (collecting an early answer), the response header and body into
    // `body` (or into control.streamResponseBodyPath), then the close check
    // and the gzip undoing. True when a response was received and is
    // acceptable; a 407 fails ("Proxy authentication failed or not
    // satisfied."). `requestPath` is the request's path without its query,
    // as the Cookie line was chosen for it (checkSaveCookies). Log context
    // "fullHttpRequest".
    bool fullHttpRequest(bool skip, int32_t bodyKind, const StringBuffer& hostIn, uint32_t portIn,
                         bool tls, bool ipv6, HttpControl& control, _clsTls& settings,
                         const StringBuffer& startLine, const StringBuffer& target,
                         const char* requestPath, const StringBuffer& headerFields,
                         HttpRequestData& data, HttpResult& result, DataBuffer& body,
                         SocketParams& sp, LogBase& log);

    // ==== The quick exchange (HttpConnection_Quick.cpp) ====

    // One request without a body (GET, HEAD or the caller's verb) whose
    // header comes from the URL and the settings and whose body goes to
    // `out`; GETs may be answered from the response cache. True when a
    // response was taken in (any status), for "about:blank", or when only the
    // header was built. Log context "quickHttpRequest".
    bool quickHttpRequest(UrlObject& url, const char* verb, HttpControl& control, _clsTls& settings,
                          _zvOutput& out, HttpResult& result, SocketParams& sp, LogBase& log);
    // The quick request's header text into `out` (replaced), ending with the
    // empty line; the text without its final CR LF goes to
    // result.m_requestHeader. False when the OAuth 1.0a value cannot be made
    // or caller text would break the request head (RequestFieldCheck.h: the
    // method, the fields, the path and the query). Log context
    // "buildQuickRequest".
    bool buildQuickRequest(const char* urlText, const StringBuffer& reqHost, bool ipv6, bool tls,
                           int32_t reqPort, const char* verb, const StringBuffer& path,
                           const StringBuffer* query, HttpControl& control, _clsTls& settings,
                           const char* authorization, HttpResult& result, bool conditional,
                           const StringBuffer& cachedEtag, ZavoraSysTime* cachedDate,
                           StringBuffer& out, LogBase& log, ProgressMonitor* pm);

    // ==== The response cache (HttpConnection_Cache.cpp) ====

    // Looks the URL up in the settings' response cache: header text and body
    // out; for an entry whose expiry passed, `expired` with its ETag and
    // expiry. False when nothing usable was found. Log context
    // "checkHttpCache".
    static bool checkHttpCache(const char* url, HttpControl& control, StringBuffer& headerText,
                               DataBuffer& body, bool& expired, StringBuffer& etag,
                               ZavoraSysTime& expiry, LogBase& log);
    // The expiry (UTC) of the response in `result`: Expires, max-age,
    // Last-Modified, else the default freshness (at least 10 minutes).
    static void computeCacheExpiration(HttpControl& control, HttpResult& result, ZavoraSysTime& out,
                                       LogBase& log);
    // Stores a 200 response with its body under the URL unless its
    // Cache-Control, Pragma or Expires forbid it. Log context "updateCache".
    static void updateCache(HttpControl& control, HttpResult& result, const DataBuffer& body,
                            const char* url, LogBase& log);
    // Tests only: the wall clock of the cache rules (UTC seconds since 1970);
    // null restores the system clock.
    using CacheClockFn = int64_t (*)();
    static void setCacheClockForTest(CacheClockFn fn);

    // ==== After the response (HttpConnection_Post.cpp) ====

    // Saves the response's cookies when a cookie directory is set and saving
    // is on; true when the response had cookies to save. `requestPath` is the
    // path (without the query) of the request the response answers, from
    // which a cookie without a Path takes its default path. Log context
    // "checkSaveCookies".
    bool checkSaveCookies(HttpResult& result, HttpControl& control, const char* requestPath,
                          LogBase& log, ProgressMonitor* pm);
    // False on a Content-Type other than control.requiredContentType (when
    // set), after closing the connection cleanly.
    bool checkRequiredContentType(HttpControl& control, HttpResult& result, ProgressMonitor* pm,
                                  LogBase& log);
    // Undoes a gzip content coding of the body in memory, or of the file at
    // control.streamResponseBodyPath when the body is empty and that is set.
    // Only a "Content-Encoding" of "gzip" or "x-gzip" and a body starting
    // with 1F 8B are un-gzipped, bounded while decoding by
    // responseBodyLimit. False only when an un-gzip failed. Log context
    // "checkUngzipResponse".
    static bool checkUngzipResponse(HttpControl& control, DataBuffer& body, HttpResult& result,
                                    ProgressMonitor* pm, LogBase& log);
    // Moves the body into `out` as UTF-8 text, converted from the charset of
    // its Content-Type, HTML meta tag, XML prolog or byte-order mark
    // (windows-1252 when none); NUL bytes become blanks. Always true.
    static bool convertResponseBodyToUtf8(DataBuffer& body, HttpResult& result, StringBuffer& out,
                                          LogBase& log);

    // ==== Download to a file (HttpConnection_Download.cpp) ====

    // One GET whose body goes into the local file: a new file (an existing
    // one replaced), appended to, or resumed at its size with a Range
    // request. Afterwards: kept below 300 (un-gzipped when gzip-coded), cut
    // back to its starting size for 300 and above when it existed, deleted
    // when this call made it. A resumed download answered by a whole 200
    // starts the file again; a 206 whose Content-Range does not start at the
    // resume point writes nothing and fails ("Content-Range does not match
    // the resume point."); the resume point is restored at the end. A path
    // that exists and is not a regular file is refused ("Local path is not a
    // regular file."). With a download folder held open
    // (control.downloadFolderFd), a local path that is a plain name (no '/'
    // or '\') is the file of that name in that folder, created, decoded,
    // read and removed through the folder's descriptor only. Log context
    // "httpDownloadFile".
    bool httpDownloadFile(UrlObject& url, HttpControl& control, _clsTls& settings,
                          const char* localPath, bool append, bool resume, HttpResult& result,
                          uint64_t& bytesWritten, SocketParams& sp, LogBase& log);
    // Un-gzips the downloaded file in place from startOffset when the
    // response was gzip-coded (not for ".gz" / ".tgz" paths) and the bytes
    // there begin with 1F 8B; maxDecoded (0: none) bounds the decoded size.
    // A plain name with a folder descriptor (folderFd, else -1) is the file
    // of that name in that folder, as httpDownloadFile takes it. False only
    // when an un-gzip failed.
    static bool ungzipDownloadedFile(const char* path, int folderFd, int64_t startOffset,
                                     HttpResult& result, int64_t maxDecoded, ProgressMonitor* pm,
                                     LogBase& log);

    // ==== The request drivers (HttpConnection_Drivers.cpp) ====

    // The GET into a local file, answering 401 challenges and following at
    // most 16 redirects, each on a new pooled connection.
    static bool a_httpDownload(HttpConnection* conn, HttpConnPool& pool, UrlObject& url,
                               HttpControl& control, _clsTls& settings, const char* localPath,
                               bool append, bool resume, HttpResult& result, uint64_t& bytesWritten,
                               SocketParams& sp, LogBase& log);
    // The quick request into memory: at most 16 redirects followed and 20
    // exchanges in all; the body is un-gzipped when gzip-coded.
    static bool a_quickReq(HttpConnection* conn, HttpConnPool& pool, UrlObject& url,
                           const char* verb, HttpControl& control, _clsTls& settings,
                           DataBuffer& body, HttpResult& result, SocketParams& sp, LogBase& log);
    // The drivers run once more when the first run failed reading the header
    // of, or sending on, a reused kept-alive connection (and followed no
    // redirect); never a third time.
    static bool retryAfterLostConnectionDiscovered1(HttpConnection* conn, HttpConnPool& pool,
                                                    UrlObject& url, HttpControl& control,
                                                    _clsTls& settings, const char* localPath,
                                                    bool append, bool resume, HttpResult& result,
                                                    uint64_t& bytesWritten, SocketParams& sp,
                                                    LogBase& log);
    static bool retryAfterLostConnectionDiscovered3(HttpConnection* conn, HttpConnPool& pool,
                                                    UrlObject& url, const char* verb,
                                                    HttpControl& control, _clsTls& settings,
                                                    DataBuffer& body, HttpResult& result,
                                                    SocketParams& sp, LogBase& log);
    // As above, the body then always turned into text (emptied first).
    static bool retryAfterLostConnectionDiscovered3Str(HttpConnection* conn, HttpConnPool& pool,
                                                       UrlObject& url, const char* verb,
                                                       HttpControl& control, _clsTls& settings,
                                                       StringBuffer& text, HttpResult& result,
                                                       SocketParams& sp, LogBase& log);
    // A full request built from the request object (any verb and body):
    // answers 401 and 407 challenges, follows at most 16 redirects (a 302
    // switches to control.redirectVerb when set; GET drops the parameters),
    // each on a new pooled connection; the request's verb and path are
    // restored at the end.
    static bool a_synchronousRequest(HttpConnection* conn, HttpConnPool& pool, HttpControl& control,
                                     _clsTls& settings, const StringBuffer& host, int32_t port,
                                     bool tls, bool ipv6, _zvHttpRequest& req, HttpResult& result,
                                     DataBuffer& body, SocketParams& sp, LogBase& log);
    static bool retryAfterLostConnectionDiscovered2(HttpConnection* conn, HttpConnPool& pool,
                                                    HttpControl& control, _clsTls& settings,
                                                    const StringBuffer& host, int32_t port,
                                                    bool tls, bool ipv6, _zvHttpRequest& req,
                                                    HttpResult& result, DataBuffer& body,
                                                    SocketParams& sp, LogBase& log);
    // ProgressInfo "HttpRedirect" and the HttpRedirect event; false when the
    // application cancels the redirect.
    static bool fireHttpRedirect(const char* oldUrl, const char* location, const char* newUrl,
                                 SocketParams& sp);

    // ==== Fields ====

    // Lower-case host the connection is open to; empty: not connected.
    StringBuffer host;
    uint32_t port = 80;
    bool useTls = false;
    // Goes to the origin server (directly or through CONNECT) rather than to
    // a plain forwarding proxy: set by every open of a new socket
    // (profile.route.forwarding) and by nothing else, so that the requests
    // on it go as it was opened.
    bool useTunnel = true;
    // Tick count (ms) after the last exchange; the pool's idle rule reads it.
    uint32_t lastUsedTick = 0;
    // The Authorization value computed after a 401 (scheme, blank,
    // credentials), sent with every later request while set and while the
    // caller's credentials are still those it was made for (authFor; the
    // drivers drop it otherwise).
    StringBuffer authValue;
    SettingDigest authFor;
    // The credentials NTLM or Negotiate authenticated the open TCP
    // connection for (not set: none did): the server takes every later
    // request on it as that login, so the pool hands it only to requests
    // with those credentials. Cleared whenever the socket is closed or
    // opened anew.
    SettingDigest boundTo;
    LoggedSocket2 socket;
    // Bytes that arrived while a request body was being sent.
    DataBuffer receivedWhileSending;
    // Owned; the session of the last TLS handshake, null until the first.
    TlsSessionInfo* tlsSession = nullptr;
    bool sendFailed = false;
    bool headerReadFailed = false;
    // The last open made a new connection instead of reusing the open one.
    bool freshlyOpened = false;
    // The origin the pool made this connection for: host (lower case), port
    // and TLS flag. Set once, at creation.
    StringBuffer poolHost;
    uint32_t poolPort = 0;
    bool poolTls = false;
    // The settings the connection (and its tlsSession) was made under: set
    // by the pool at creation and again by every open of a new socket.
    ConnectionProfile profile;

private:
    // Validity check of the readers: false with "Invalid HTTP connection
    // object found.".
    bool checkValid(LogBase& log) const;
    // The failure tail of the header reader.
    void headerReadFailure(const DataBuffer& received, ProgressMonitor* pm, LogBase& log);

    uint32_t m_connMagic = kConnMark;
    uint64_t m_serial;
    // Set during the 100-continue wait: a header read that only timed out
    // with nothing received leaves the connection open and unmarked.
    bool m_keepOpenOnSilence = false;
};

}  // namespace zavora
