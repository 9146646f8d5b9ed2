// Connecting: the route chosen from the settings, the direct and tunnelled
// connects, and starting TLS on a connected transport.
#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/conn/ProxyConnect.h"
#include "net/conn/Socket2.h"
#include "net/conn/SshTunnelTransport.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/TcpStream.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTls.h"

namespace zavora {

namespace {

// The process-wide bulk-send switch handed to every new connection; nothing
// in the library turns it on.
constexpr bool kBulkSendBehaviorOn = false;

}  // namespace

void Socket2::applyBandwidthLimits(_clsTls& settings) {
    if (settings.maxRecvBandwidth != 0) {
        setRecvBandwidthLimit(settings.maxRecvBandwidth);
    }
    if (settings.maxSendBandwidth != 0) {
        setSendBandwidthLimit(settings.maxSendBandwidth);
    }
}

void Socket2::switchNoDelayOnTcp(LogBase& log) {
    if (m_noDelayWanted.load(std::memory_order_relaxed)) {
        m_tcp.setTcpNoDelay(true, log);
    }
}

void Socket2::discardTunnel(const char* foundText, SocketParams& sp, LogBase& log) {
    if (ownChannel()) {
        log.logError(foundText);
        log.logError("discarding the SSH tunnel...");
        (void)sshCloseTunnel(sp, log);
    }
}

RefPin<TcpStream> Socket2::proxyBottom(bool tls, _clsTls& settings) {
    if (tls && settings.streamLayer != nullptr) {
        // TLS will take the whole chain: a TCP stream of its own, so that
        // this connection's TCP stream is never under a TLS endpoint.
        return RefPin<TcpStream>(TcpStream::createNew());
    }
    return RefPin<TcpStream>(m_tcpStream.get());
}

bool Socket2::afterProxy(ProxyLink& link, const StringBuffer& host, bool tls,
                         _clsTls& settings, const char* tlsFailText, bool endTcpOnTlsFailure,
                         SocketParams& sp, LogBase& log) {
    if (m_noDelayWanted.load(std::memory_order_relaxed)) {
        (void)link.stream().setOption(StreamOption::kTcpNoDelay, 1, log);
    }
    if (!tls) {
        setTcpLayer(link.layer().get());
        return true;
    }
    // TLS takes over the own TCP socket, or runs over whatever else the link
    // ends in.
    ByteStream& top = link.stream();
    if (&top == m_tcpStream.get() ? establishTls(host, settings, getTimeoutMs(), sp, log)
                                  : connectTlsOver(&top, host, settings, sp, log)) {
        return true;
    }
    log.logError(tlsFailText);
    if (endTcpOnTlsFailure) {
        link.stream().close(false, getTimeoutMs(), sp.m_progressMonitor, log);
    }
    return false;
}

bool Socket2::connectTlsOver(ByteStream* stream, const StringBuffer& host, _clsTls& settings,
                             SocketParams& sp, LogBase& log) {
    if (!m_tls.connectOverStream(host, settings, stream, getTimeoutMs(), sp, log)) {
        return false;
    }
    storeKind(kKindTls);
    return true;
}

bool Socket2::socket2Connect(const StringBuffer& host, int32_t port, bool tls, _clsTls& settings,
                             uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    LogContextExitor ctx(log, "socket2Connect");
    m_timeoutMs.store(timeoutMs, std::memory_order_relaxed);
    dropTcpLayer();
    // What a channel that ended left to answer the reads after its end goes.
    dropEndedChannel();
    {
        CritSecExitor lock(&m_readAheadLock);
        m_readAhead.clear();
    }
    applyBandwidthLimits(settings);

    // The host is read once, here, and every step below (a proxy's
    // destination, the TCP connect, the certificate check and server_name)
    // takes that reading: none of them cuts, strips or rereads it.
    HostText read;
    if (!readConnectHost(host, read, sp, log)) {
        return false;
    }
    const StringBuffer& target = read.text;

    bool ok = false;
    const int32_t socksVersion = settings.getSocksVersion();
    if (socksVersion == 4) {
        ok = socks4Route(target, port, tls, settings, sp, log);
    } else if (socksVersion == 5) {
        ok = socks5Connect(target, port, tls, settings, sp, log);
    } else if (settings.hasHttpProxy() && !settings.proxyBypassedFor(target.getString()) &&
               (tls || !settings.proxyConnectForTlsOnly || settings.isChallengeProxyAuth())) {
        ok = httpProxyRoute(target, port, tls, settings, sp, log);
    } else {
        ok = connect2(target, port, tls, settings, sp, log);
    }
    if (ok) {
        setBulkSendBehavior(kBulkSendBehaviorOn, isCloudServiceHost(target.getString()));
        applyBandwidthLimits(settings);
    }
    return ok;
}

bool Socket2::socks4Route(const StringBuffer& host, int32_t port, bool tls, _clsTls& settings,
                          SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "socks4Connect");
    discardTunnel("Found existing SSH Tunnel when trying to connect via SOCKS4 proxy.", sp, log);
    RefPin<TcpStream> bottom = proxyBottom(tls, settings);
    if (!bottom) {
        return false;
    }
    ProxyLink link(bottom.get());
    StringBuffer resolved;
    if (!zavora::socks4Connect(link, host, port, getTimeoutMs(), settings, resolved, sp, log)) {
        return false;
    }
    // A failed TLS start leaves the TCP connection to the proxy until the
    // object is closed.
    return afterProxy(link, host, tls, settings,
                      "Failed to establish SSL/TLS channel after SOCKS4 connection.", false, sp,
                      log);
}

bool Socket2::socks5Connect(const StringBuffer& host, int32_t port, bool tls, _clsTls& settings,
                            SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    LogContextExitor ctx(log, "socks5Connect");
    discardTunnel("Found existing SSH Tunnel when trying to connect via SOCKS5 proxy.", sp, log);
    RefPin<TcpStream> bottom = proxyBottom(tls, settings);
    if (!bottom) {
        return false;
    }
    ProxyLink link(bottom.get());
    StringBuffer bound;
    int32_t boundPort = 0;
    if (!zavora::socks5Connect(link, host, port, getTimeoutMs(), settings, bound, boundPort, sp,
                               log)) {
        return false;
    }
    return afterProxy(link, host, tls, settings,
                      "Failed to establish SSL/TLS channel after SOCKS5 connection.", true, sp,
                      log);
}

bool Socket2::httpProxyRoute(const StringBuffer& host, int32_t port, bool tls, _clsTls& settings,
                             SocketParams& sp, LogBase& log) {
    if (log.m_verboseLogging) {
        log.logInfo("Using HTTP proxy CONNECT...");
    }
    RefPin<TcpStream> bottom = proxyBottom(tls, settings);
    if (!bottom) {
        return false;
    }
    ProxyLink link(bottom.get());
    if (!httpProxyConnect(tls, link, host, port, getTimeoutMs(), settings, sp, log)) {
        return false;
    }
    return afterProxy(link, host, tls, settings,
                      "Failed to establish SSL/TLS channel after HTTP proxy connection.", true, sp,
                      log);
}

bool Socket2::connect2(const StringBuffer& host, int32_t port, bool tls, _clsTls& settings,
                       SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    LogContextExitor ctx(log, "connect2");
    sp.initFlags();
    StringBuffer target;
    (void)target.setString(host.getString());
    target.trim();
    if (log.m_verboseLogging) {
        log.logDataSb("hostname", target);
        log.logDataLong("port", port);
        log.logDataBool("ssl", tls);
    }

    // A channel in use (own, or the tunnel's under TLS) is closed first; the
    // tunnel itself is kept for the new channel.
    RefPin<SshTunnelTransport> carrying = carryingTransport();
    if (carrying || (getConnectionKind() == kKindTls && tunnelUnderTls())) {
        SshReadParams rp;
        if (carrying) {
            carrying->getReadTimeouts(rp);
        }
        carrying.reset();
        LogNull quiet;
        (void)sshCloseChannel(rp, sp, quiet);
    }
    carrying.reset();

    if (RefPin<SshTunnelTransport> transport = ownTransport()) {
        SshReadParams rp;
        transport->getReadTimeouts(rp);
        transport.reset();
        if (!sshOpenChannel(target, port, kChannelMaxPacket, rp, sp, log)) {
            return false;
        }
        storeKind(kKindSshChannel);
        if (!tls) {
            return true;
        }
        if (log.m_verboseLogging) {
            log.logInfo("Setting up SSL/TLS to run through an SSH tunnel...");
        }
        return tlsOverTunnel(target, settings, sp, log);
    }

    storeKind(kKindTcp);
    if (tls) {
        if (!m_tls.connectImplicitSsl(target, port, settings, getTimeoutMs(), sp, log)) {
            logConnectFailReason(sp.m_connectFailReason, log);
            return false;
        }
        if (m_noDelayWanted.load(std::memory_order_relaxed)) {
            (void)m_tls.setOption(StreamOption::kTcpNoDelay, 1, log);
        }
        storeKind(kKindTls);
        return true;
    }
    dropTcpLayer();
    if (!m_tcp.connectSocket(target, port, settings, sp, log)) {
        logConnectFailReason(sp.m_connectFailReason, log);
        return false;
    }
    if (settings.streamLayer != nullptr) {
        setTcpLayer(settings.streamLayer->layerOver(m_tcpStream.get()));
    }
    switchNoDelayOnTcp(log);
    return true;
}

bool Socket2::tlsOverTunnel(const StringBuffer& host, _clsTls& settings, SocketParams& sp,
                            LogBase& log) {
    // The channel stream moves under the TLS channel; this connection keeps
    // neither the transport nor the channel.
    RefPin<SshTunnelStream> channelStream =
        RefPin<SshTunnelStream>::adopt(exchangeChannel(nullptr));
    if (!channelStream || !channelStream->transport()) {
        return false;
    }
    if (m_noDelayWanted.load(std::memory_order_relaxed)) {
        (void)m_tls.setOption(StreamOption::kTcpNoDelay, 1, log);
    }
    if (!m_tls.connectOverSshChannel(host, settings, channelStream.get(), getTimeoutMs(), sp,
                                     log)) {
        logConnectFailReason(sp.m_connectFailReason, log);
        storeKind(kKindTcp);
        // A connection of kind 1 has no use for the tunnel: its channel is
        // closed and the tunnel connection released with the transport.
        LogNull quiet;
        m_tls.forceClose(quiet, false);
        m_tls.getEndpoint().clearTransport();
        return false;
    }
    storeKind(kKindTls);
    return true;
}

bool Socket2::establishTls(const StringBuffer& host, _clsTls& settings, uint32_t timeoutMs,
                           SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    sp.initFlags();
    if (ownChannel()) {
        log.logInfo("Setting up SSL/TLS to run through an SSH tunnel...");
        return tlsOverTunnel(host, settings, sp, log);
    }
    if (!m_tls.convertToTls(host, settings, m_tcp, timeoutMs, sp, log)) {
        return false;
    }
    storeKind(kKindTls);
    return true;
}

}  // namespace zavora
