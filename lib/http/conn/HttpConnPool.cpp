/*
 * Hands out HTTP connections by host, port, TLS use and profile, and keeps TLS sessions of closed
 * ones for resumption. findAddHttpConn returns a pooled connection that serves the request or adds
 * a new one, which takes over a matching remembered session if there is one. The connection list
 * runs from least to most recently used, and eviction relies on that order. The pool owns its
 * connections; callers get a borrowed pointer. isIdleTooLong, moveToMostRecent and saveTlsSession
 * take no lock of their own and run under the lock of the method that calls them.
 */
#include "http/conn/HttpConnPool.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "http/conn/HttpConnection.h"
#include "net/tls/TlsInternal.h"

namespace zavora {

namespace {

// Hosts of the cloud object store, whose idle connections are dropped after
// 20 s.
constexpr const char* kCloudLabel = "amazonaws";

HttpConnection* connAt(ExtPtrArray& list, int32_t i) {
    return static_cast<HttpConnection*>(list.elementAt(i));
}

}  // namespace

RecentTlsSession::~RecentTlsSession() {
    // Deletes a session that was never handed on. findAddHttpConn clears the pointer before it
    // deletes the entry, so a session given to a connection survives.
    ZavoraObject::deleteObject(m_session);
    m_session = nullptr;
}

bool invalidHttpConnection(int32_t calledFrom, LogBase& log) {
    log.logError("Invalid HTTP connection object found.");
    log.logDataLong("calledFrom", calledFrom);
    return false;
}

HttpConnPool::~HttpConnPool() {
    CritSecExitor lock(this);
    m_connections.removeAllObjects();
    m_tlsSessions.removeAllObjects();
}

int32_t HttpConnPool::getNumConnections() {
    CritSecExitor lock(this);
    return m_connections.getSize();
}

int32_t HttpConnPool::getNumTlsSessions() {
    CritSecExitor lock(this);
    return m_tlsSessions.getSize();
}

bool HttpConnPool::isIdleTooLong(HttpConnection& conn) {
    // A tick of 0 stands for no recorded use, so such a connection does not count as idle.
    if (conn.lastUsedTick == 0) {
        return false;
    }
    const int32_t limit =
        conn.poolHost.containsSubstring(kCloudLabel) ? kCloudIdleLimitMs : m_idleLimitMs;
    const uint32_t now = os::getTickCount();
    if (conn.lastUsedTick >= now) {
        // The 32-bit counter wrapped: start the idle time again.
        conn.lastUsedTick = now;
        return false;
    }
    // An idle time equal to the limit still passes. With now at 50000 and the last use at 29000
    // the connection was idle for 21000 ms, which is too long for a cloud host with its 20 s.
    return now - conn.lastUsedTick > static_cast<uint32_t>(limit);
}

void HttpConnPool::moveToMostRecent(int32_t index) {
    // Without a maximum nothing is evicted, so the order does not matter.
    if (m_maxConnections == 0) {
        return;
    }
    // Taken out and appended again, which leaves the least recently used connection at index 0.
    // Indexes after this one shift down, so a caller must not go on using its own.
    ZavoraObject* obj = m_connections.removeAt(index);
    if (obj != nullptr) {
        (void)m_connections.appendObject(obj);
    }
}

void HttpConnPool::saveTlsSession(HttpConnection& conn) {
    if (conn.tlsSession == nullptr) {
        return;
    }
    TlsSessionInfo* session = conn.tlsSession;
    // Ownership moves out of the connection here; from this point each path must either store the
    // session or delete it.
    conn.tlsSession = nullptr;
    if (session->endedByFatalAlert()) {
        // Not to be resumed (RFC 5246 7.2.2): dropped rather than kept in a
        // slot a live session could use.
        ZavoraObject::deleteObject(session);
        return;
    }
    auto* entry = new (std::nothrow) RecentTlsSession();
    if (entry == nullptr) {
        ZavoraObject::deleteObject(session);
        return;
    }
    entry->m_host.setSb(conn.poolHost);
    entry->m_port = static_cast<int32_t>(conn.poolPort);
    entry->m_profile.copyFrom(conn.profile);
    entry->m_session = session;
    if (!m_tlsSessions.appendObject(entry)) {
        // The entry already owns the session, so its destructor deletes both.
        delete entry;
        return;
    }
    // New entries go to the end, so the oldest sessions are dropped first.
    while (m_tlsSessions.getSize() > kMaxTlsSessions) {
        delete m_tlsSessions.removeAt(0);
    }
}

HttpConnection* HttpConnPool::findAddHttpConn(const StringBuffer& host, int32_t port, bool tls,
                                              bool forceNew, _clsTls& settings,
                                              HttpControl& control, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "findAddHttpConn");
    ConnectionProfile wanted;
    wanted.take(settings, tls, host.getString(), log);
    // The caller's credentials, read only when a connection authenticated
    // by NTLM or Negotiate is a candidate.
    SettingDigest credentials;
    bool haveCredentials = false;

    // The index advances only when an element stays: after a removal the next one has moved into
    // the same place.
    for (int32_t i = 0; i < m_connections.getSize();) {
        HttpConnection* c = connAt(m_connections, i);
        if (c == nullptr) {
            delete m_connections.removeAt(i);
            continue;
        }
        if (!c->isValidConnection()) {
            (void)invalidHttpConnection(100, log);
            (void)m_connections.removeAt(i);
            continue;
        }
        if (c->poolPort != static_cast<uint32_t>(port) || c->poolTls != tls ||
            !c->poolHost.equalsIgnoreCaseSb(host) || !c->profile.serves(wanted)) {
            // Left in the pool, as it may still serve a later request with other settings.
            ++i;
            continue;
        }
        if (c->boundTo.isSet()) {
            // The server takes every request on this connection as the login
            // it authenticated: another login, or none, gets its own.
            if (!haveCredentials) {
                // Deciphering the password is put off until a bound connection matches in all
                // else, and a digest once made is reused for the candidates after it.
                haveCredentials = credentialDigest(control, credentials, log);
            }
            // When the password cannot be deciphered the login cannot be compared, so the bound
            // connection is passed over.
            if (!haveCredentials || !c->boundTo.equals(credentials)) {
                ++i;
                continue;
            }
        }
        if (!forceNew && !isIdleTooLong(*c)) {
            moveToMostRecent(i);
            c->lastUsedTick = os::getTickCount();
            return c;
        }
        // The connection fits but is idle too long, or the caller insists on a new one. It is
        // deleted and the search ends, so one call replaces at most one match.
        delete m_connections.removeAt(i);
        break;
    }

    // A maximum of 0 means no limit. The test comes before the new connection is added: with a
    // maximum of 10 and 10 held, the one at index 0 goes and the count is 10 again.
    if (m_maxConnections > 0 && m_connections.getSize() >= m_maxConnections) {
        delete m_connections.removeAt(0);
    }

    auto* conn = new (std::nothrow) HttpConnection();
    if (conn == nullptr) {
        return nullptr;
    }
    conn->poolHost.setSb(host);
    conn->poolHost.toLowerCase();
    conn->poolPort = static_cast<uint32_t>(port);
    conn->poolTls = tls;
    // Stored so that later calls compare against the settings this connection was made with, not
    // against those in force by then.
    conn->profile.copyFrom(wanted);
    if (!m_connections.appendObject(conn)) {
        delete conn;
        return nullptr;
    }
    if (tls) {
        // A session resumed skips the certificate exchange: it goes only to
        // the host and port it was made with, under settings it serves (one
        // made without verification never to a request with it, nor one of
        // another trust, key size minimum, local binding or proxy method).
        for (int32_t i = 0; i < m_tlsSessions.getSize(); ++i) {
            auto* s = static_cast<RecentTlsSession*>(m_tlsSessions.elementAt(i));
            if (s != nullptr && s->m_port == port && s->m_host.equalsIgnoreCaseSb(host) &&
                s->m_profile.servesSession(wanted)) {
                conn->tlsSession = s->m_session;
                // Cleared before the entry is deleted, or its destructor would delete the session
                // the connection has just received. A session thus serves one connection at a time
                // and returns to the list through saveTlsSession.
                s->m_session = nullptr;
                delete m_tlsSessions.removeAt(i);
                break;
            }
        }
    }
    conn->lastUsedTick = os::getTickCount();
    if (!conn->isValidConnection()) {
        (void)invalidHttpConnection(1001, log);
        return nullptr;
    }
    conn->setSessionLogFilename(m_sessionLogFilename);
    return conn;
}

void HttpConnPool::removeAllHttpConnections(bool quick, ProgressMonitor* pm, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "removeAllHttpConnections");
    const uint32_t start = os::getTickCount();
    if (log.m_verboseLogging) {
        log.logDataBool("quickDisconnect", quick);
        log.logDataLong("numExistingConnections", m_connections.getSize());
    }
    for (int32_t i = 0; i < m_connections.getSize(); ++i) {
        HttpConnection* c = connAt(m_connections, i);
        if (c == nullptr || !c->isValidConnection()) {
            continue;
        }
        LogContextExitor cctx(log, "connection");
        if (log.m_verboseLogging) {
            log.logDataSb("hostname", c->poolHost);
            log.logDataLong("port", static_cast<int32_t>(c->poolPort));
        }
        // Must come before removeAllObjects below, which deletes the connections together with
        // what they still hold.
        saveTlsSession(*c);
        c->quickCloseHttpConnection(pm, log, quick);
    }
    m_connections.removeAllObjects();
    if (log.m_verboseLogging) {
        log.logElapsedMs("timeToCloseAllConnections", start);
    }
}

void HttpConnPool::removeNonConnected(LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "removeNonConnected");
    for (int32_t i = 0; i < m_connections.getSize();) {
        HttpConnection* c = connAt(m_connections, i);
        if (c == nullptr) {
            delete m_connections.removeAt(i);
            continue;
        }
        if (c->isNotConnected()) {
            // The connection is dead but its session may still be resumed, so it is saved before
            // the delete.
            saveTlsSession(*c);
            delete m_connections.removeAt(i);
            continue;
        }
        ++i;
    }
}

void HttpConnPool::closeConnectionForDomain(const StringBuffer& domain,
                                            _clsHttpProxyClient& settings, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "closeConnectionForDomain");
    log.logDataSb("domain", domain);
    (void)settings;
    for (int32_t i = 0; i < m_connections.getSize();) {
        HttpConnection* c = connAt(m_connections, i);
        if (c == nullptr) {
            delete m_connections.removeAt(i);
            continue;
        }
        if (!c->isValidConnection()) {
            (void)invalidHttpConnection(100, log);
            (void)m_connections.removeAt(i);
            continue;
        }
        if (c->poolHost.equalsIgnoreCaseSb(domain)) {
            delete m_connections.removeAt(i);
            return;
        }
        ++i;
    }
}

void HttpConnPool::clearTlsSessions() { m_tlsSessions.removeAllObjects(); }

// Passes the limit to the connections pooled at the time of the call, busy or idle; the value is
// not stored here for connections added later. The send limit works the same way.
void HttpConnPool::setRecvBandwidthLimit(int32_t bytesPerSec) {
    CritSecExitor lock(this);
    for (int32_t i = 0; i < m_connections.getSize(); ++i) {
        if (HttpConnection* c = connAt(m_connections, i)) {
            c->setRecvBandwidthLimit(bytesPerSec);
        }
    }
}

void HttpConnPool::setSendBandwidthLimit(int32_t bytesPerSec) {
    CritSecExitor lock(this);
    for (int32_t i = 0; i < m_connections.getSize(); ++i) {
        if (HttpConnection* c = connAt(m_connections, i)) {
            c->setSendBandwidthLimit(bytesPerSec);
        }
    }
}

}  // namespace zavora
