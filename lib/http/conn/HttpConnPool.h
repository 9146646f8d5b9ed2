#pragma once
// The kept-alive connections of one HTTP object.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/base/ZavoraObject.h"
#include "core/containers/ExtPtrArray.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/conn/ConnectionProfile.h"

namespace zavora {

class HttpConnection;
class HttpControl;
class LogBase;
class ProgressMonitor;
class TlsSessionInfo;
class _clsHttpProxyClient;
class _clsTls;

// A TLS session kept from a connection that was dropped, for the next
// connection to the same host and port whose settings it serves.
class RecentTlsSession : public ZavoraObject {
public:
    RecentTlsSession() = default;
    // Deletes the session.
    ~RecentTlsSession() override;

    StringBuffer m_host;
    int32_t m_port = 0;
    // The settings the session was made under (ConnectionProfile::
    // servesSession: a resumed session skips the checks of a handshake, so
    // it resumes under none of the settings that shape one otherwise).
    ConnectionProfile m_profile;
    // Owned.
    TlsSessionInfo* m_session = nullptr;
};

// The list of an HTTP object's kept-alive connections (least recently used
// first) and a short list of remembered TLS sessions. A request asks for the
// connection of its origin: a kept one that matches and is fresh enough, or a
// new unconnected one. A connection serves one origin only: it matches on the
// origin host (case ignored), the port and the TLS flag, so neither a CONNECT
// tunnel nor a TLS session nor an Authorization value made for one origin is
// ever used for another. And it serves a request only when the settings that
// shaped it still hold (ConnectionProfile: certificate verification, trust,
// the minimum RSA key size, pins, TLS versions and suites, server_name,
// client certificate, the local binding, the SOCKS and HTTP proxy with their
// logins, the proxy method and whether requests are forwarded), and, once
// NTLM or Negotiate authenticated it, only for the credentials it was
// authenticated for. A request whose settings differ gets a connection of
// its own, beside the kept one. A remembered TLS session is offered only to
// a connection to the same host and port whose profile it serves
// (ConnectionProfile::servesSession).
//
// The pool never opens or reads sockets; it selects, creates, closes and
// deletes connection objects. Every operation but clearTlsSessions holds the
// pool's recursive lock, which nests inside the HTTP object's lock and is
// released before a connection is used.
class HttpConnPool : public ZavoraCritSec, public ZavoraObject {
public:
    static constexpr int32_t kMaxTlsSessions = 16;
    // The idle limit of hosts of the cloud object store, whose servers drop
    // idle connections early.
    static constexpr int32_t kCloudIdleLimitMs = 20000;

    HttpConnPool() { setLockRank(LockRank::ConnectionPool); }
    // Deletes every connection and remembered session.
    ~HttpConnPool() override;

    // The connection for host:port (TLS or not) under the settings and the
    // credentials of `control`; with forceNew a kept match is deleted and a
    // new one made. A new TLS connection takes a session remembered for the
    // host and port under TLS settings that serve these. Null when memory
    // runs out. Log context "findAddHttpConn".
    HttpConnection* findAddHttpConn(const StringBuffer& host, int32_t port, bool tls, bool forceNew,
                                    _clsTls& settings, HttpControl& control, LogBase& log);
    // Closes and deletes every connection, remembering their TLS sessions.
    void removeAllHttpConnections(bool quick, ProgressMonitor* pm, LogBase& log);
    // Deletes the connections that are no longer connected, remembering
    // their TLS sessions.
    void removeNonConnected(LogBase& log);
    // Deletes the first kept connection to the origin host `domain` (case
    // ignored).
    void closeConnectionForDomain(const StringBuffer& domain, _clsHttpProxyClient& settings,
                                  LogBase& log);
    // Deletes every remembered TLS session (the caller holds the HTTP
    // object's lock).
    void clearTlsSessions();
    void setRecvBandwidthLimit(int32_t bytesPerSec);
    void setSendBandwidthLimit(int32_t bytesPerSec);

    int32_t getNumConnections();
    int32_t getNumTlsSessions();

    // The most connections kept; 0: no limit (and no reordering).
    int32_t m_maxConnections = 10;
    // Owned HttpConnection objects, least recently used first.
    ExtPtrArray m_connections;
    // Owned RecentTlsSession objects, oldest first.
    ExtPtrArray m_tlsSessions;
    XString m_sessionLogFilename;
    int32_t m_idleLimitMs = 90000;

private:
    bool isIdleTooLong(HttpConnection& conn);
    void moveToMostRecent(int32_t index);
    void saveTlsSession(HttpConnection& conn);
};

// Logs "Invalid HTTP connection object found." and "calledFrom"; false.
bool invalidHttpConnection(int32_t calledFrom, LogBase& log);

}  // namespace zavora
