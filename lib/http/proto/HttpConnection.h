#pragma once
// One kept-alive HTTP/1.1 connection of the HTTP engine.

#include <cstdint>

#include "core/base/ZavoraObject.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "net/conn/LoggedSocket2.h"
#include "net/socket/SocketDataReceiver.h"
#include "net/socket/clsHttpProxyClient.h"

namespace zavora {

class HttpControl;
class HttpResult;
class LogBase;
class ProgressMonitor;
class SocketParams;
class TlsSessionInfo;
class XString;
class ZavoraSSPI;
class ClsNtlm;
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
    // request is plain HTTP, control.useConnectTunnel is off and the settings
    // name a plain-HTTP proxy; an IPv6 host is bracketed. The path is
    // percent-encoded by control.strictUrlEncoding (path rule before '?',
    // query rule after); `params`, when not null or empty, follow after '?'
    // or, when the target has a query, after '&'.
    static void genStartLine(const char* verb, const char* version, const char* host,
                             int32_t port, bool tls, const char* path, const char* params,
                             HttpControl& control, _clsHttpProxyClient& settings,
                             StringBuffer& startLine, StringBuffer& target, LogBase& log);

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
    // Appends "Authorization: Basic ..." CR LF when a login is set and
    // AuthMethod is "basic", or empty with `basicAllowed`.
    static void addBasicAuthHeader(HttpControl& control, bool basicAllowed, StringBuffer& header,
                                   LogBase& log, ProgressMonitor* pm);
    // Appends "Proxy-Authorization: Basic ..." CR LF (login and password in
    // the ANSI code page) when no CONNECT tunnel is in use, both are set and
    // the proxy method is "basic" (any case).
    static void addProxyBasicAuthHeader(_clsHttpProxyClient& proxy, HttpControl& control,
                                        StringBuffer& header, LogBase& log, ProgressMonitor* pm);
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
    // Reads the body that the parsed header in `result` announces (chunked,
    // Content-Length, or until the server closes) into `out`, bytes in `pre`
    // first. 1xx, 204 and 304 responses have no body whatever their fields
    // say (RFC 9112 section 6.3). MaxResponseSize bounds every kind of body.
    bool readResponseBody(HttpControl& settings, HttpResult& result, DataBuffer* pre,
                          _zvOutput& out, bool discard, SocketParams& sp, LogBase& log);
    // Reads a chunked body up to and including the last chunk's CR LF;
    // trailer fields are refused ("chunk response error 4"). maxSize 0 is no
    // limit.
    bool readChunkedResponse(uint32_t timeoutMs, int64_t maxSize, DataBuffer* pre, _zvOutput& out,
                             bool discard, SocketParams& sp, LogBase& log);

    // ==== Fields ====

    // Lower-case host the connection is open to; empty: not connected.
    StringBuffer host;
    uint32_t port = 80;
    bool useTls = false;
    // Goes to the origin server (directly or through CONNECT) rather than to
    // a plain forwarding proxy.
    bool useTunnel = true;
    // Tick count (ms) after the last exchange; the pool's idle rule reads it.
    uint32_t lastUsedTick = 0;
    // The Authorization value computed after a 401 (scheme, blank,
    // credentials), sent with every later request while set.
    StringBuffer authValue;
    LoggedSocket2 socket;
    // Bytes that arrived while a request body was being sent.
    DataBuffer receivedWhileSending;
    // Owned; the session of the last TLS handshake, null until the first.
    TlsSessionInfo* tlsSession = nullptr;
    bool sendFailed = false;
    bool headerReadFailed = false;
    // The last open made a new connection instead of reusing the open one.
    bool freshlyOpened = false;

private:
    // Validity check of the readers: false with "Invalid HTTP connection
    // object found.".
    bool checkValid(LogBase& log) const;
    // The failure tail of the header reader.
    void headerReadFailure(const DataBuffer& received, ProgressMonitor* pm, LogBase& log);

    uint32_t m_connMagic = kConnMark;
};

}  // namespace zavora
