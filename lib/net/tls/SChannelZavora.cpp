/*
 * Runs a TLS session over a new TCP connection, a socket taken over from another object, an SSH
 * channel or a given stream. Each connect routine clears the former session with startConnect,
 * puts the transport into m_endpoint and lets m_engine do the handshake on it. Client connects
 * then pass through afterClientHandshake, which stores the server's certificate in m_serverCert
 * and decides whether the connection may be used. Sending, receiving and closing afterwards work
 * on the same engine and endpoint pair. The certificate checks leave their reason in
 * sp.m_connectFailReason besides returning false.
 */
#include "net/tls/SChannelZavora.h"

#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTls.h"
#include "pki/store/SystemCerts.h"
#include "pki/x509/CertChainRef.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/CertificateHolder.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// ConnectFailReason values of the certificate checks.
constexpr uint32_t kFailNoServerCert = 104;
// Set by refuseServerCert when the engine's check of the certificate gave an alert code.
constexpr uint32_t kFailCertVerify = 106;
// The subject or issuer field named by m_reqName could not be read or differs from m_reqValue.
constexpr uint32_t kFailRequirement = 108;

}  // namespace

SChannelZavora::SChannelZavora() { (void)m_engine.checkParamsValid(); }

SChannelZavora::~SChannelZavora() {
    (void)m_engine.checkParamsValid();
    m_serverCert.reset();
    // A destructor has no caller's log to write to, so the close reports to a null log.
    LogNull quiet;
    m_endpoint.closeConnection(kForceCloseMaxMs, nullptr, quiet, false);
    (void)m_engine.checkParamsValid();
}

// The monitor is optional: without one the progress notes are dropped and the connect goes on as
// usual.
void SChannelZavora::handshakeProgress(SocketParams& sp, const char* value) {
    if (sp.m_progressMonitor != nullptr) {
        sp.m_progressMonitor->progressNote("SslHandshake", value);
    }
}

// Clears what an earlier connect left. The old certificate must go, because afterClientHandshake
// assigns m_serverCert only when the new handshake delivered one; a stale one would otherwise be
// checked in its place. The transport is closed here too, so a routine that brings its own stream
// or socket has to install it after this call.
void SChannelZavora::startConnect(LogBase& log) {
    m_serverCert.reset();
    m_endpoint.closeConnection(kForceCloseMaxMs, nullptr, log, false);
    m_engine.resetTlsState(true, true, log);
}

// ==== Connecting ====

bool SChannelZavora::connectImplicitSsl(const StringBuffer& host, int32_t port, _clsTls& settings,
                                        uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    // The same test is repeated after the TCP connect and after the handshake. When it fails the
    // routine returns false without a log entry of its own.
    if (!isValidObject()) {
        return false;
    }
    LogContextExitor ctx(log, "connectImplicitSsl");
    startConnect(log);
    sp.initFlags();
    if (settings.streamLayer != nullptr) {
        // A fresh TCP stream: the layers of an earlier connect are not
        // stacked again.
        m_endpoint.clearTransport();
    }
    {
        // The pin lives only for this block, so it is released before the stream layer is put on
        // and before the handshake uses the endpoint.
        TlsEndpoint::SocketPin sock = m_endpoint.lockSocket();
        if (!sock) {
            log.logError("No socket connection.");
            return false;
        }
        if (!sock->connectSocket(host, port, settings, sp, log)) {
            if (log.m_verboseLogging) {
                log.logError("pmConnect failed.");
            }
            return false;
        }
    }
    if (settings.streamLayer != nullptr) {
        // The pin keeps the TCP stream referenced while the factory builds on it. A null result
        // means that no layer is wanted, and the handshake then runs on the plain TCP stream.
        RefPin<ByteStream> tcp = m_endpoint.pinStream();
        ByteStream* top = settings.streamLayer->layerOver(tcp.get());
        if (top != nullptr) {
            m_endpoint.setStream(top);
        }
    }
    if (!isValidObject()) {
        return false;
    }
    handshakeProgress(sp, "Starting");
    m_engine.ensureSecurityParams(log);
    // The same host goes to the handshake and to the certificate check below, so the name asked
    // for is also the name that is verified.
    if (!m_engine.clientHandshake(false, host, m_endpoint, settings, timeoutMs, sp, log)) {
        log.logError("Client handshake failed. (3)");
        return false;
    }
    if (!isValidObject()) {
        return false;
    }
    handshakeProgress(sp, "Finished");
    // The number in the error texts tells which routine failed: (1) is convertToTls, (2)
    // connectOverSshChannel, (3) this one and (4) connectOverStream.
    if (!afterClientHandshake(settings, host, "Server certificate verification failed. (3)",
                              "Server certificate did not have the user-specified requirement. (3)",
                              sp, log)) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo("SSL/TLS Channel Established.");
    }
    return true;
}

// Turns a connection that is already open into a TLS one: the socket is taken out of
// connectedSocket, and its m_serverEnd flag decides which side of the handshake is played. host
// matters only to the client side.
bool SChannelZavora::convertToTls(const StringBuffer& host, _clsTls& settings,
                                  ZavoraSocket& connectedSocket, uint32_t timeoutMs,
                                  SocketParams& sp, LogBase& log) {
    if (!isValidObject()) {
        return false;
    }
    LogNull quiet;
    // Only the context entry depends on verbose logging; the errors below still go to log.
    LogContextExitor ctx(log.m_verboseLogging ? log : quiet, "convertToTls");
    sp.initFlags();
    const bool serverSide = connectedSocket.m_serverEnd;
    // Tested before startConnect and takeSocket, so a missing chain is reported while the present
    // transport and connectedSocket are still as they were.
    if (serverSide && !m_serverCertChain) {
        // The server side needs a certificate chain to present.
        log.logError("No server certificate has been specified.");
        sp.m_connectFailReason = kFailNoServerCert;
        return false;
    }
    startConnect(log);
    {
        TlsEndpoint::SocketPin sock = m_endpoint.lockSocket();
        if (!sock) {
            log.logError("No socket connection.");
            return false;
        }
        (void)sock->takeSocket(connectedSocket);
    }
    handshakeProgress(sp, "Starting");
    if (serverSide) {
        // The names must be in the engine's table before the server handshake starts. One that
        // cannot be read or added ends the call, without a log entry, and by then the socket has
        // already been taken over.
        for (int32_t i = 0; i < m_acceptableCaDns.numStrings(); ++i) {
            StringBuffer dn;
            if (!m_acceptableCaDns.getStringUtf8(i, dn) ||
                m_engine.acceptableCaNames() == nullptr ||
                !m_engine.acceptableCaNames()->appendToTable(false, dn)) {
                return false;
            }
        }
        if (!m_engine.serverHandshake(false, false, settings, m_endpoint, timeoutMs, sp,
                                      m_serverCertChain.get(), log)) {
            log.logError("Server handshake failed. (1)");
            log.logDataBool("connectionClosed", sp.m_connectionClosed);
            return false;
        }
        handshakeProgress(sp, "Finished");
        if (log.m_verboseLogging) {
            log.logInfo("Secure Channel Established.");
        }
        // The server side ends here: the checks in afterClientHandshake concern a server's
        // certificate, and m_serverCert stays empty as startConnect left it.
        return true;
    }
    if (!m_engine.clientHandshake(false, host, m_endpoint, settings, timeoutMs, sp, log)) {
        log.logError("Client handshake failed. (1)");
        log.logDataBool("connectionClosed", sp.m_connectionClosed);
        return false;
    }
    handshakeProgress(sp, "Finished");
    // A resumed session is checked as a full handshake is, its remembered
    // chain under this connection's settings: it may have been made under
    // others (verification off, another trust or pin set), and a resumption
    // proves no more than the handshake that made it.
    if (!afterClientHandshake(settings, host, "Server certificate verification failed. (1)",
                              "Server certificate did not have the user-specified requirement. (1)",
                              sp, log)) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo("Secure Channel Established.");
    }
    return true;
}

bool SChannelZavora::connectOverSshChannel(const StringBuffer& host, _clsTls& settings,
                                           ByteStream* channel, uint32_t timeoutMs,
                                           SocketParams& sp, LogBase& log) {
    if (!isValidObject()) {
        return false;
    }
    startConnect(log);
    sp.initFlags();
    // Set after startConnect, which closes the transport the endpoint holds; in the other order
    // the close would hit the new channel.
    m_endpoint.setStream(channel);
    handshakeProgress(sp, "Starting");
    if (!m_engine.clientHandshake(false, host, m_endpoint, settings, timeoutMs, sp, log)) {
        log.logError("Client handshake failed. (2)");
        return false;
    }
    if (!isValidObject()) {
        return false;
    }
    handshakeProgress(sp, "Finished");
    if (!afterClientHandshake(settings, host, "Server certificate verification failed. (2)",
                              "Server certificate did not have the user-specified requirement. (2)",
                              sp, log)) {
        return false;
    }
    log.logInfo("Secure Channel through SSH Established.");
    return true;
}

// Does the handshake over a stream the caller has already opened, so no socket is connected or
// taken over here. The outcome of the certificate checks is the result of the call.
bool SChannelZavora::connectOverStream(const StringBuffer& host, _clsTls& settings,
                                       ByteStream* stream, uint32_t timeoutMs, SocketParams& sp,
                                       LogBase& log) {
    if (!isValidObject()) {
        return false;
    }
    LogContextExitor ctx(log, "connectOverStream");
    startConnect(log);
    sp.initFlags();
    // As with the SSH channel, the stream may be installed only once startConnect has closed the
    // former transport.
    m_endpoint.setStream(stream);
    handshakeProgress(sp, "Starting");
    m_engine.ensureSecurityParams(log);
    if (!m_engine.clientHandshake(false, host, m_endpoint, settings, timeoutMs, sp, log)) {
        log.logError("Client handshake failed. (4)");
        return false;
    }
    if (!isValidObject()) {
        return false;
    }
    handshakeProgress(sp, "Finished");
    return afterClientHandshake(settings, host, "Server certificate verification failed. (4)",
                                "Server certificate did not have the user-specified requirement. (4)",
                                sp, log);
}

// Decides whether a finished client handshake may be used. The order matters: the certificate is
// stored first, since both checks read m_serverCert, then comes the verification, then the
// requirement set by m_reqName and m_reqValue. The two texts let each connect routine log its own
// error.
bool SChannelZavora::afterClientHandshake(_clsTls& settings, const StringBuffer& host,
                                          const char* failText, const char* reqText,
                                          SocketParams& sp, LogBase& log) {
    if (m_engine.getNumServerCerts() > 0) {
        // TLS sends the server's own certificate first and its issuers after it, so index 0 is the
        // one to keep.
        ZavoraX509* first = m_engine.getServerCert(0, log);
        if (first != nullptr) {
            m_serverCert = RefPin<Certificate>::adopt(Certificate::createFromX509(first));
        }
    }
    // With RequireSslCertVerify off this passes at once, but the requirement check below still
    // runs and still needs a certificate.
    if (!checkServerCert(settings.RequireSslCertVerify, settings, host, sp, log)) {
        log.logError(failText);
        return false;
    }
    if (!checkServerCertRequirement(sp, log)) {
        log.logError(reqText);
        return false;
    }
    return true;
}

// ==== Server certificate checks ====

bool SChannelZavora::checkServerCert(bool requireVerify, _clsTls& settings,
                                     const StringBuffer& host, SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "checkServerCert");
    if (!requireVerify) {
        if (log.m_verboseLogging) {
            log.logInfo("Not verifying server certificate...");
            log.logInfo("Set the RequireSslCertVerify property to enable verification.");
        }
        return true;
    }
    // Nothing can be verified, so the connection is closed here, without an alert, and the reason
    // is 104 rather than the 106 of a refused certificate.
    if (!m_serverCert) {
        log.logError("No server certificate is available.");
        sp.m_connectFailReason = kFailNoServerCert;
        m_endpoint.closeConnection(kForceCloseMaxMs, nullptr, log, false);
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo("Verifying server certificate...");
    }
    // The result is a TLS alert code, 0 meaning that the certificate is accepted. Any other value
    // is passed on, so that the server is told the same reason.
    const uint8_t alert = m_engine.serverCertRefusal(&settings, host.getString(), log);
    if (alert != 0) {
        refuseServerCert(alert, sp, log);
        return false;
    }
    return true;
}

// Ends the connection over a certificate that was not accepted. An alert of 0 is replaced by
// bad_certificate, so that a real reason is sent in every case.
void SChannelZavora::refuseServerCert(uint8_t alert, SocketParams& sp, LogBase& log) {
    // RFC 5246 7.2.2, RFC 8446 6.2: the server learns why before the
    // connection ends (the handshake is complete: the alert goes under its
    // keys).
    if (m_endpoint.isConnected(log)) {
        (void)m_engine.sendFatalAlert(sp, alert != 0 ? alert : tls::kBadCertificate, m_endpoint,
                                      log);
    }
    // The close has to follow the alert, which needs the open connection to go out on.
    m_endpoint.closeConnection(kForceCloseMaxMs, nullptr, log, false);
    // After the send, which starts the socket's result flags afresh.
    sp.m_connectFailReason = kFailCertVerify;
}

bool SChannelZavora::checkServerCertRequirement(SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "checkServerCertRequirement");
    // Comes before the test for an empty requirement, so a connection without a server certificate
    // fails with 104 even when no requirement is set and verification is off.
    if (!m_serverCert) {
        sp.m_connectFailReason = kFailNoServerCert;
        log.logError("No server cert.");
        return false;
    }
    // A requirement counts only when both name and value are set; with either one empty there is
    // nothing to compare.
    if (m_reqName.getSize() == 0 || m_reqValue.getSize() == 0) {
        return true;
    }
    log.logDataSb("reqName", m_reqName);
    log.logDataSb("reqValue", m_reqValue);
    struct Property {
        const char* name;
        const char* fetchFail;
        const char* valueName;
    };
    // The position in this table is the case number in the switch below, so entries and cases must
    // be reordered together.
    static constexpr Property kProperties[] = {
        {"SubjectDN", "Failed to get subject DN", "subjectDN"},
        {"IssuerDN", "Failed to get issuer DN", "issuerDN"},
        {"SubjectCN", "Failed to get subject CN", "subjectCN"},
        {"IssuerCN", "Failed to get issuer CN", "issuerCN"},
    };
    for (size_t i = 0; i < sizeof(kProperties) / sizeof(kProperties[0]); ++i) {
        const Property& p = kProperties[i];
        // With m_reqName "subjectcn" and m_reqValue "example.com" the match, which ignores case,
        // comes at i = 2, and the CN part of the subject is compared with "example.com".
        if (!m_reqName.equalsIgnoreCase(p.name)) {
            continue;
        }
        XString actual;
        bool fetched = false;
        switch (i) {
            case 0:
                fetched = m_serverCert->getSubjectDN(actual, log);
                break;
            case 1:
                fetched = m_serverCert->getIssuerDN(actual, log);
                break;
            case 2:
                fetched = m_serverCert->getSubjectPart("CN", actual, log);
                break;
            // Stands for index 3, "IssuerCN"; a fifth table entry would land here too unless it
            // got a case of its own.
            default:
                fetched = m_serverCert->getIssuerPart("CN", actual, log);
                break;
        }
        // A field that cannot be read counts as a mismatch, since the requirement is then not
        // shown to be met.
        if (!fetched) {
            sp.m_connectFailReason = kFailRequirement;
            log.logError(p.fetchFail);
            return false;
        }
        if (!m_reqValue.equals(actual.getUtf8())) {
            sp.m_connectFailReason = kFailRequirement;
            log.logError("SSL server requirement does not match.");
            log.logData(p.valueName, actual.getUtf8());
            return false;
        }
    }
    log.logInfo("SSL server cert matches the requirement.");
    return true;
}

// Returns the server's own certificate, or null when there is none. The pointer comes without a
// new reference: m_serverCert holds it, and the next connect drops it. With a repository given,
// the certificates the server sent are added there as well, so its issuers can be found later.
Certificate* SChannelZavora::getRemoteServerCerts(SystemCerts* repository, LogBase& log) {
    if (repository == nullptr) {
        return m_serverCert.get();
    }
    LogContextExitor ctx(log, "getRemoteServerCerts");
    const int32_t n = m_engine.getNumServerCerts();
    for (int32_t i = 0; i < n; ++i) {
        ZavoraX509* x509 = m_engine.getServerCert(i, log);
        CertificateHolder* holder =
            x509 != nullptr ? CertificateHolder::createFromX509(x509) : nullptr;
        // A certificate that cannot be parsed is passed over, and the rest of the chain is still
        // added.
        if (holder == nullptr) {
            continue;
        }
        Certificate* cert = holder->getCertPtr(log);
        if (cert != nullptr) {
            (void)repository->addCertificate_2(cert, log);
        }
        // Deleted only after the add, because cert was obtained from this holder.
        delete holder;
    }
    return m_serverCert.get();
}

// ==== Application data ====

bool SChannelZavora::scReceiveBytes(DataBuffer& buffer, uint32_t timeoutMs,
                                    bool returnAfterRenegotiation, bool& renegotiated,
                                    SocketParams& sp, LogBase& log, bool& peerCloseNotify) {
    renegotiated = false;
    peerCloseNotify = false;
    const bool ok = m_engine.receiveApplicationData(
        m_endpoint, buffer, timeoutMs, returnAfterRenegotiation, renegotiated, sp, log);
    // Read whether or not the receive succeeded, so that a caller can tell an orderly end by the
    // peer from a broken connection.
    peerCloseNotify = m_engine.peerCloseNotify();
    return ok;
}

bool SChannelZavora::sendBytes(const uint8_t* data, uint32_t len, uint32_t timeoutMs,
                               uint32_t& sent, LogBase& log, SocketParams& sp) {
    // The count is all or nothing: it becomes len after a full success and stays 0 on failure,
    // with no partial figure in between.
    sent = 0;
    // Nothing to send is a success and does not reach the engine, so no empty record goes out.
    if (data == nullptr || len == 0) {
        return true;
    }
    if (!m_engine.sendApplicationData(data, len, m_endpoint, timeoutMs, sp, log)) {
        return false;
    }
    sent = len;
    return true;
}

bool SChannelZavora::getTlsSessionInfo(TlsSessionInfo& info) {
    return m_engine.getSessionInfo(info);
}

// ==== Closing ====

bool SChannelZavora::shutdownChannel(bool halfClose, bool sendCloseNotify, uint32_t maxWaitMs,
                                     LogBase& log, ProgressMonitor* pm) {
    LogContextExitor ctx(log, "shutdownChannel");
    // Without a usable socket there is nobody to exchange close_notify with, and the shutdown
    // counts as done.
    if (m_endpoint.isSocketInvalid()) {
        return true;
    }
    // A local set of flags: what the closing exchange records there does not reach the caller, who
    // gets only the return value.
    SocketParams sp(pm);
    bool ok = true;
    if (sendCloseNotify) {
        if (log.m_verboseLogging) {
            log.logInfo("sending close notify...");
        }
        // A failed send is logged but does not end the shutdown; the peer's close_notify may still
        // be waiting to be read.
        if (!m_engine.sendCloseNotify(m_endpoint, maxWaitMs, sp, log)) {
            log.logError("Failed to send SSL/TLS close notify.");
        }
        // The FIN must follow our close_notify, as nothing can be sent after it. Reading stays
        // possible, which the next step needs.
        if (halfClose) {
            (void)m_endpoint.sendFinOnly(log);
        }
        if (log.m_verboseLogging) {
            log.logInfo("reading SSL/TLS close notify...");
        }
        LogNull quiet;
        // Decides the return value of this branch. It logs to a null log because many peers close
        // without answering.
        ok = m_engine.readCloseNotify(m_endpoint, maxWaitMs, sp, quiet);
        if (!ok && log.m_verboseLogging) {
            log.logInfo("Did not receive SSL/TLS close notify (this is common and not an error).");
        }
    } else {
        // RFC 5246 7.2.1, RFC 8446 6.1: the peer's close_notify is answered
        // with ours before our side closes, even when the caller did not
        // start the exchange. Sent with maxWaitMs as the time-out (300 ms for
        // 0, raised to 3 s as for every alert), so the close stays bounded;
        // a quick close (forceClose) sends nothing.
        (void)m_engine.answerCloseNotify(m_endpoint, maxWaitMs != 0 ? maxWaitMs : kForceCloseMaxMs,
                                         sp, log);
    }
    // Despite its name the flag leads to a full close here, after the exchange above, and to a
    // fresh TLS state. Without it the transport stays open, and closing it is left to a later
    // call.
    if (halfClose) {
        if (log.m_verboseLogging) {
            log.logInfo("(bForceClose) socket shutdown..");
        }
        m_endpoint.closeConnection(kForceCloseMaxMs, pm, log, false);
        m_engine.resetTlsState(true, true, log);
    }
    return ok;
}

// Drops the connection without starting a close_notify exchange. The engine is reset after the
// close, so the next handshake does not begin with the state of this one.
void SChannelZavora::forceClose(LogBase& log, bool quick) {
    m_endpoint.closeConnection(kForceCloseMaxMs, nullptr, log, quick);
    m_engine.resetTlsState(true, true, log);
}

// ==== Socket options ====

bool SChannelZavora::setOption(StreamOption option, int32_t value, LogBase& log) {
    if (m_endpoint.setOption(option, value, log)) {
        return true;
    }
    const bool socketOption = option == StreamOption::kTcpNoDelay ||
                              option == StreamOption::kRecvBufferSize ||
                              option == StreamOption::kSendBufferSize;
    // The error is logged only for the three socket options and only while the endpoint has a
    // stream; in other cases the false result is the sole sign of failure.
    if (socketOption && m_endpoint.pinStream()) {
        log.logError("No socket connection.");
    }
    return false;
}

bool SChannelZavora::measure(const StreamMeasure& what, LogBase& log) {
    const bool ok = m_endpoint.measure(what, log);
    // Only a failed request to log the options leaves an entry; for other kinds the caller has to
    // look at the result.
    if (!ok && what.kind == StreamMeasure::kLogOptions) {
        log.logError("No socket connection.");
    }
    return ok;
}

}  // namespace zavora
