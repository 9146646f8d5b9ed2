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
    // On this path the half-close, quick and maxWaitMs arguments play no part. The read limits
    // come from the transport instead.
    if (RefPin<SshTunnelTransport> transport = carryingTransport()) {
        // The channel is closed; no TLS close_notify goes through it.
        SocketParams sp(pm);
        SshReadParams rp;
        transport->getReadTimeouts(rp);
        // The time-outs have been copied, so the pin is given up before the close, which may take
        // the transport away from this connection.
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

// Caps the wait and discards the log: 5000 ms becomes 100, while 30 ms stays 30.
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
    // Pinned, so the stream stays alive through the close and the removal of its transport.
    RefPin<SshTunnelStream> tunnel = tunnelUnderTls();
    if (!tunnel) {
        log.logInfo("No SSH tunnel connection exists.");
        return nullptr;
    }
    (void)tunnel->closeChannel(rp, sp, log);
    // The transport is taken out whether or not the channel closed properly. Its reference passes
    // to the caller, which has to store or release it; sshCloseChannel gives it to holdTransport.
    return tunnel->takeTransport();
}

// Needs a channel stream already in place, as set up by setSshTransport; this method opens a
// channel on it but makes no SSH connection.
bool Socket2::sshOpenChannel(const StringBuffer& host, int32_t port, uint32_t maxPacket,
                             SshReadParams& rp, SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    LogContextExitor ctx(log, "sshOpenChannel");
    // The host is const, so the trimming works on a copy.
    StringBuffer target;
    (void)target.setString(host.getString());
    target.trim();
    RefPin<SshTunnelStream> channel = ownChannel();
    if (!channel) {
        log.logError("No SSH connection established!");
        return false;
    }

    // The channel names its target in the system ANSI code page.
    XString hostText;
    (void)hostText.setFromSbUtf8(target);
    StringBuffer hostAnsi(hostText.getAnsi());
    SshChannelOpen opened;
    if (channel->openChannel(hostAnsi, port, kChannelWindow, maxPacket, opened, rp, sp, log)) {
        log.logDataLong("clientChannelNum", opened.channelNum);
        if (log.m_verboseLogging) {
            log.logInfo("[SSH] Direct TCP/IP channel successfully opened.");
            log.logDataLong("sshChannelNum", opened.channelNum);
        }
        return true;
    }
    // In this case no failure code or reason is logged here; those lines are for the other
    // failures.
    if (opened.noChannel) {
        return false;
    }
    log.logError("Failed to open direct-tcpip channel");
    log.logDataUint32("failCode", opened.failCode);
    log.logDataSb("failReason", opened.failReason);
    // The channel stream gave the transport up.
    if (opened.disconnected) {
        log.logError("SSH server disconnected.");
    }
    return false;
}

// There are two routes. Without TLS, the connection's own channel stream does the closing. With
// TLS, the channel lies beneath the TLS layer, and closing it also ends this connection's use of
// TLS over it: the tunnel's transport is brought back up.
bool Socket2::sshCloseChannel(SshReadParams& rp, SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    const bool tls = hasLayer(kLayerTls);
    if (!tls) {
        // The channel's close, with the same context and texts; a disconnect
        // on the way takes the transport with it.
        if (RefPin<SshTunnelStream> channel = ownChannel()) {
            return channel->closeChannel(rp, sp, log);
        }
    }
    LogContextExitor ctx(log, "sshCloseChannel");
    if (rp.m_expectHandler && rp.m_pHandler == nullptr) {
        log.logError("No m_pHandler.");
    }
    // Without TLS this point is reached only when there was no channel of its own either.
    if (!tls) {
        log.logError("No SSH connection exists.");
        return false;
    }
    // Must come before the tunnel's transport is installed. In the reverse order it would
    // disconnect the transport that had just come back.
    disconnectSshTransport(sp, log);
    // The tunnel's transport comes back to this connection, without a
    // channel.
    holdTransport(closeTunnelUnderTls(rp, sp, log), -1);
    // The kind is plain TCP even if a transport came back, since no channel is open on it.
    storeKind(kKindTcp);
    return true;
}

// Ends the transports, not just a channel. Having nothing to close counts as success, so false
// means only that the connection is invalid.
bool Socket2::sshCloseTunnel(SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    LogContextExitor ctx(log, "sshCloseTunnel");
    if (hasLayer(kLayerTls)) {
        LogContextExitor tlsCtx(log, "sshTlsCloseTunnel");
        LogContextExitor endpointCtx(log, "sshTlsEndpointCloseTunnel");
        if (RefPin<SshTunnelStream> tunnel = tunnelUnderTls()) {
            tunnel->closeTunnel(sp, log);
        } else {
            log.logInfo("No SSH tunnel connection exists.");
        }
    }
    // Runs with or without TLS, for the transport this connection holds itself.
    disconnectSshTransport(sp, log);
    storeKind(kKindTcp);
    return true;
}

// ---------------------------------------------------------------------------
// The transport reference

void Socket2::setSshTransport(SshTunnelTransport* transport, int32_t channelNum) {
    if (!isValidSocket2()) {
        return;
    }
    // The caller's reference moves into a channel stream; the one held before
    // goes. Installing the transport already held leaves exactly one
    // reference.
    holdTransport(transport, channelNum);
    // A null transport leaves the same state as dropSshTransport.
    storeKind(transport != nullptr ? kKindSshChannel : kKindTcp);
}

// Lets go of the reference without calling for a disconnect, unlike disconnectSshTransport.
void Socket2::dropSshTransport() {
    if (!isValidSocket2()) {
        return;
    }
    holdTransport(nullptr, -1);
    storeKind(kKindTcp);
}

void Socket2::disconnectSshTransport(SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return;
    }
    // The channel leaves the connection first and its transport is disconnected afterwards. The
    // kind is not touched, so the callers here store it themselves.
    sshDisconnectTransport(replaceChannel(nullptr), sp, log);
}

// The caller becomes the owner of the returned reference. The connection's kind stays as it was.
SshTunnelTransport* Socket2::takeSshTransport() {
    if (!isValidSocket2()) {
        return nullptr;
    }
    return replaceChannel(nullptr);
}

}  // namespace zavora
