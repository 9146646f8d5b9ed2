// Closing, and the SSH tunnel: opening and closing channels, installing and
// dropping the transport.
#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "net/conn/Socket2.h"
#include "net/conn/SshTunnelTransport.h"

namespace zavora {

namespace {

// closeNoLog never waits longer than this.
constexpr uint32_t kCloseNoLogMaxMs = 100;

}  // namespace

// ---------------------------------------------------------------------------
// Closing

void Socket2::closeConnection(bool halfClose, bool sendCloseNotify, uint32_t maxWaitMs,
                              LogBase& log, ProgressMonitor* pm, bool quick) {
    if (!isValidSocket2()) {
        return;
    }
    if (RefPin<SshTunnelTransport> transport = carryingTransport()) {
        // The channel is closed; no TLS close_notify goes through it.
        SocketParams sp(pm);
        SshReadParams rp;
        transport->getReadTimeouts(rp);
        transport.reset();
        (void)sshCloseChannel(rp, sp, log);
        return;
    }
    top()->close(StreamClose{.quick = quick,
                             .maxWaitMs = maxWaitMs,
                             .pm = pm,
                             .sendCloseNotify = sendCloseNotify,
                             .halfClose = halfClose},
                 log);
}

void Socket2::closeNoLog(bool halfClose, bool sendCloseNotify, uint32_t maxWaitMs,
                         ProgressMonitor* pm) {
    LogNull quiet;
    closeConnection(halfClose, sendCloseNotify,
                    maxWaitMs < kCloseNoLogMaxMs ? maxWaitMs : kCloseNoLogMaxMs, quiet, pm, false);
}

// ---------------------------------------------------------------------------
// Channels

SshTunnelTransport* Socket2::closeTunnelUnderTls(SshReadParams& rp, SocketParams& sp,
                                                 LogBase& log) {
    LogContextExitor tlsCtx(log, "sshTlsCloseChannel");
    LogContextExitor endpointCtx(log, "sshTlsEndpointCloseChannel");
    RefPin<SshTunnelStream> tunnel = tunnelUnderTls();
    if (!tunnel) {
        log.logInfo("No SSH tunnel connection exists.");
        return nullptr;
    }
    (void)tunnel->closeChannel(rp, sp, log);
    return tunnel->takeTransport();
}

bool Socket2::sshOpenChannel(const StringBuffer& host, int32_t port, uint32_t maxPacket,
                             SshReadParams& rp, SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    LogContextExitor ctx(log, "sshOpenChannel");
    StringBuffer target;
    (void)target.setString(host.getString());
    target.trim();
    RefPin<SshTunnelTransport> transport = pinSshTransport();
    if (!transport) {
        log.logError("No SSH connection established!");
        return false;
    }

    const int32_t current = m_sshChannelNum.load(std::memory_order_acquire);
    if (current != -1) {
        bool disconnected = false;
        (void)transport->endChannel(current, true, disconnected, rp, sp, log);
        m_sshChannelNum.store(-1, std::memory_order_release);
    }

    // The channel names its target in the system ANSI code page.
    XString hostText;
    (void)hostText.setFromSbUtf8(target);
    StringBuffer hostAnsi(hostText.getAnsi());
    if (log.m_verboseLogging) {
        log.logInfo("Opening new SSH channel within SSH tunnel.");
    }
    SshChannelOpen opened;
    const bool ok = transport->openDirectChannel(hostAnsi, port, kChannelWindow, maxPacket, opened,
                                                 rp, sp, log);
    if (ok) {
        m_sshChannelNum.store(opened.channelNum, std::memory_order_release);
        log.logDataLong("clientChannelNum", opened.channelNum);
        if (log.m_verboseLogging) {
            log.logInfo("[SSH] Direct TCP/IP channel successfully opened.");
            log.logDataLong("sshChannelNum", opened.channelNum);
        }
        return true;
    }
    if (opened.noChannel) {
        return false;
    }
    m_sshChannelNum.store(-1, std::memory_order_release);
    log.logError("Failed to open direct-tcpip channel");
    log.logDataUint32("failCode", opened.failCode);
    log.logDataSb("failReason", opened.failReason);
    if (opened.disconnected) {
        log.logError("SSH server disconnected.");
        transport.reset();
        dropSshTransport();
    }
    return false;
}

bool Socket2::sshCloseChannel(SshReadParams& rp, SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    LogContextExitor ctx(log, "sshCloseChannel");
    if (rp.m_expectHandler && rp.m_pHandler == nullptr) {
        log.logError("No m_pHandler.");
    }
    if (getConnectionKind() == kKindTls) {
        disconnectSshTransport(sp, log);
        // The tunnel's transport comes back to this connection.
        SshTunnelTransport* transport = closeTunnelUnderTls(rp, sp, log);
        SshTunnelTransport* old = exchangeTransport(transport);
        if (old != nullptr) {
            old->decRefCount();
        }
        m_sshChannelNum.store(-1, std::memory_order_release);
        m_kind.store(kKindTcp, std::memory_order_release);
        return true;
    }
    RefPin<SshTunnelTransport> transport = pinSshTransport();
    if (!transport) {
        log.logError("No SSH connection exists.");
        return false;
    }
    bool disconnected = false;
    const bool ok = sshCloseTunnelChannel(
        *transport, m_sshChannelNum.load(std::memory_order_acquire), rp, sp, log, disconnected);
    m_sshChannelNum.store(-1, std::memory_order_release);
    if (disconnected) {
        transport.reset();
        dropSshTransport();
    }
    return ok;
}

bool Socket2::sshCloseTunnel(SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    LogContextExitor ctx(log, "sshCloseTunnel");
    if (getConnectionKind() == kKindTls) {
        LogContextExitor tlsCtx(log, "sshTlsCloseTunnel");
        LogContextExitor endpointCtx(log, "sshTlsEndpointCloseTunnel");
        if (RefPin<SshTunnelStream> tunnel = tunnelUnderTls()) {
            tunnel->closeTunnel(sp, log);
        } else {
            log.logInfo("No SSH tunnel connection exists.");
        }
    }
    disconnectSshTransport(sp, log);
    m_kind.store(kKindTcp, std::memory_order_release);
    return true;
}

// ---------------------------------------------------------------------------
// The transport reference

void Socket2::setSshTransport(SshTunnelTransport* transport, int32_t channelNum) {
    if (!isValidSocket2()) {
        return;
    }
    SshTunnelTransport* old = exchangeTransport(transport);
    m_sshChannelNum.store(channelNum, std::memory_order_release);
    m_kind.store(transport != nullptr ? kKindSshChannel : kKindTcp, std::memory_order_release);
    // The caller's reference moved in; the one held before goes. Installing
    // the transport already held leaves exactly one reference.
    if (old != nullptr) {
        old->decRefCount();
    }
}

void Socket2::dropSshTransport() {
    if (!isValidSocket2()) {
        return;
    }
    SshTunnelTransport* old = exchangeTransport(nullptr);
    m_sshChannelNum.store(-1, std::memory_order_release);
    m_kind.store(kKindTcp, std::memory_order_release);
    if (old != nullptr) {
        old->decRefCount();
    }
}

void Socket2::disconnectSshTransport(SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return;
    }
    SshTunnelTransport* old = exchangeTransport(nullptr);
    m_sshChannelNum.store(-1, std::memory_order_release);
    sshDisconnectTransport(old, sp, log);
}

SshTunnelTransport* Socket2::takeSshTransport() {
    if (!isValidSocket2()) {
        return nullptr;
    }
    return exchangeTransport(nullptr);
}

}  // namespace zavora
