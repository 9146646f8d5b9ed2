#pragma once
// The TLS connection of a connection object.

#include <cstdint>

#include "core/base/RefPin.h"
#include "core/base/ZavoraObject.h"
#include "core/containers/zvStringTable.h"
#include "core/text/StringBuffer.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsProtocol.h"
#include "pki/x509/CertChainRef.h"

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class SocketParams;
class StringBuffer;
class TlsSessionInfo;
class Certificate;
class SystemCerts;
class ZavoraSocket;
class _clsTls;

// Pairs a TLS engine with the transport endpoint its records travel through,
// and offers a connection object of kind 2 its connects, application data in
// both directions, the close and the options of the socket underneath. Every
// connection object embeds one for its whole life.
//
// After each client handshake the channel checks the server certificate as
// the settings ask: with RequireSslCertVerify the chain must validate and the
// certificate must name the host that was asked for (the target, never a
// proxy); a required subject or issuer property, when one is set, must match.
// Failures set ConnectFailReason 104 (no certificate), 106 (validation or
// host name) or 108 (requirement).
//
// No lock of its own: the endpoint counts its users and the option operations
// hold the endpoint's socket through lockSocket; the connection object keeps
// one receiving and one sending thread apart.
class SChannelZavora : public ZavoraObject {
public:
    // The longest close of the endpoint when a connect starts over or the
    // channel is torn down.
    static constexpr uint32_t kForceCloseMaxMs = 300;

    SChannelZavora();
    // Closes the endpoint (at most 300 ms, no close_notify).
    ~SChannelZavora() override;

    // ==== Connecting ====

    // TCP connect of the endpoint's socket, then the client handshake.
    bool connectImplicitSsl(const StringBuffer& host, int32_t port, _clsTls& settings,
                            uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // The chain the server side presents (its first certificate carries the
    // RSA private key); a reference is taken, null clears it.
    void setServerCertChain(CertChainRef* chain) { m_serverCertChain = RefPin<CertChainRef>(chain); }
    // Adds the DN text of a CA whose certificates the server side accepts
    // from clients; with at least one, a client certificate is required.
    bool addAcceptableClientCaDn(const char* dn) {
        return m_acceptableCaDns.appendToTable(false, StringBuffer(dn));
    }
    // Takes over a connected socket and runs the handshake on it: the server
    // handshake when the socket is the server end of its connection (a
    // server chain must be set, else 104), else the client handshake.
    bool convertToTls(const StringBuffer& host, _clsTls& settings, ZavoraSocket& connectedSocket,
                      uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // The client handshake over one channel of an SSH tunnel as a byte
    // stream (the endpoint takes a reference).
    bool connectOverSshChannel(const StringBuffer& host, _clsTls& settings, ByteStream* channel,
                               uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // The client handshake over a byte stream (the endpoint takes a
    // reference), with the same checks after it.
    bool connectOverStream(const StringBuffer& host, _clsTls& settings, ByteStream* stream,
                           uint32_t timeoutMs, SocketParams& sp, LogBase& log);

    // ==== Server certificate checks ====

    // Without requireVerify: success (verbose logging says so). With it: a
    // server certificate must exist (else 104 and the endpoint is closed),
    // the chain must validate against the settings' repository and the
    // certificate must name host (else 106, and the server is sent the
    // fatal alert that names why, RFC 5246 7.2.2 and RFC 8446 6.2, before
    // the endpoint is closed: the engine's certRefusalAlert for the chain,
    // bad_certificate for the host name).
    bool checkServerCert(bool requireVerify, _clsTls& settings, const StringBuffer& host,
                         SocketParams& sp, LogBase& log);
    // The required property ("SubjectDN", "IssuerDN", "SubjectCN" or
    // "IssuerCN", any case) must equal the required value; nothing required
    // passes. No server certificate: 104.
    bool checkServerCertRequirement(SocketParams& sp, LogBase& log);
    // The server certificate of the last client handshake (no new
    // reference), or null.
    Certificate* getServerCert() const { return m_serverCert.get(); }
    // Adds every certificate the server sent, in order, to the repository
    // (none without one) and returns the server certificate (borrowed; null
    // before a completed client handshake).
    Certificate* getRemoteServerCerts(SystemCerts* repository, LogBase& log);

    // ==== Application data ====

    bool scReceiveBytes(DataBuffer& buffer, uint32_t timeoutMs, bool returnAfterRenegotiation,
                        bool& renegotiated, SocketParams& sp, LogBase& log, bool& peerCloseNotify);
    bool sendBytes(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
                   LogBase& log, SocketParams& sp);
    // The engine runs a renegotiation on the receiving thread.
    bool isRenegotiating() const { return m_engine.isRenegotiating(); }
    // True as soon as no renegotiation runs; false when one still runs after
    // ms milliseconds.
    bool waitRenegotiationEnd(uint32_t ms) { return m_engine.waitRenegotiationEnd(ms); }
    // Copies the session for resumption; false without one.
    bool getTlsSessionInfo(TlsSessionInfo& info);

    // ==== Closing ====

    // With sendCloseNotify: sends close_notify (halfClose: then ends the
    // sending direction) and reads the peer's within maxWaitMs, whose
    // success is the result. Without it, a close_notify the peer sent is
    // answered with ours (RFC 5246 7.2.1), the send bounded by maxWaitMs as
    // an alert's is; true. With halfClose the endpoint is then closed and
    // the engine reset.
    bool shutdownChannel(bool halfClose, bool sendCloseNotify, uint32_t maxWaitMs, LogBase& log,
                         ProgressMonitor* pm);
    // Closes the endpoint (at most 300 ms, with the quick flag); nothing is
    // sent, not even the answer to the peer's close_notify.
    void forceClose(LogBase& log, bool quick);

    // ==== The endpoint's state and options ====

    bool isConnected(LogBase& log) { return m_endpoint.isConnected(log); }
    bool waitForData(SocketParams& sp, LogBase& log) { return m_endpoint.waitForData(sp, log); }
    bool getSockName(StringBuffer& addressText, int32_t& port, LogBase& log) {
        return m_endpoint.getSockName(addressText, port, log);
    }
    bool isSocketInvalid() { return m_endpoint.isSocketInvalid(); }
    // The socket that carries the bytes: the one at the bottom of the
    // endpoint's stream.
    ZavoraSocket* getUnderlyingSocket() { return m_endpoint.getSocket(); }

    // Applies or forwards an option along the endpoint's stream (see
    // StreamOption); false when no layer takes it. A stream that has no
    // socket for a buffer size or TCP_NODELAY logs "No socket connection.".
    bool setOption(StreamOption option, int32_t value, LogBase& log);
    // A measurement of the socket, along the endpoint's stream (see
    // StreamMeasure); a log of the options without a socket logs "No socket
    // connection.".
    bool measure(const StreamMeasure& what, LogBase& log);

    TlsEndpoint& getEndpoint() { return m_endpoint; }
    TlsProtocol& getEngine() { return m_engine; }

private:
    friend class SChannelZavoraTestAccess;

    // What every connect does first: forget the server certificate, close
    // what the endpoint held and reset the engine.
    void startConnect(LogBase& log);
    // After a completed client handshake: the server certificate, then the
    // two checks; failText and reqText carry the route's number.
    bool afterClientHandshake(_clsTls& settings, const StringBuffer& host, const char* failText,
                              const char* reqText, SocketParams& sp, LogBase& log);
    // The server's certificate refused after the handshake: the fatal alert
    // (bad_certificate when 0) while the connection still takes one, the
    // endpoint closed and code 106 left.
    void refuseServerCert(uint8_t alert, SocketParams& sp, LogBase& log);
    // ProgressInfo "SslHandshake" when the call has a monitor.
    static void handshakeProgress(SocketParams& sp, const char* value);

    TlsEndpoint m_endpoint;
    TlsProtocol m_engine;
    RefPin<Certificate> m_serverCert;
    RefPin<CertChainRef> m_serverCertChain;
    _zvStringTable m_acceptableCaDns;
    // Required server certificate property and value; set only by tests.
    StringBuffer m_reqName;
    StringBuffer m_reqValue;
};

}  // namespace zavora
