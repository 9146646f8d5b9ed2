#include "net/conn/SshTunnelTransport.h"

#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "net/socket/SocketErrors.h"

namespace zavora {

namespace {

// The last holder of a transport waits at most this long for its TCP close.
constexpr uint32_t kTransportCloseWaitMs = 500;

}  // namespace

uint32_t sshIdleTimeoutFor(uint32_t timeoutMs) {
    if (timeoutMs == kNoWaitTimeoutMs) {
        return 0;
    }
    if (timeoutMs == 0) {
        return kDefaultSendTimeoutMs;
    }
    return timeoutMs;
}

bool sshReadTunnelChannel(SshTunnelTransport& transport, int32_t channelNum, DataBuffer& buffer,
                          uint32_t timeoutMs, SocketParams& sp, LogBase& log, bool& dropTransport) {
    dropTransport = false;
    SshReadParams rp;
    rp.m_channelNum = channelNum;
    rp.m_idleTimeoutMs = sshIdleTimeoutFor(timeoutMs);
    // The time-out bounds the read's wait from its start (the transport
    // counts no other channel's traffic against it). The total limit bounds
    // a packet that has begun to arrive as well: it is never shorter than
    // the caller's own time-out, so that a packet that starts just before
    // the time-out is read to its end rather than cut (which would end the
    // session).
    if (rp.m_idleTimeoutMs > rp.m_totalTimeoutMs_wf) {
        rp.m_totalTimeoutMs_wf = rp.m_idleTimeoutMs;
    }
    rp.m_dataDest = &buffer;
    bool ok = transport.readChannel(channelNum, rp, sp, log);
    sp.m_sshChannelEof = rp.m_receivedEof;
    sp.m_sshChannelClosed = rp.m_receivedClose;
    if (rp.m_receivedEof) {
        log.logInfo("Received EOF on SSH channel.");
    }
    if (rp.m_receivedClose) {
        log.logInfo("Received Close on SSH channel.");
        dropTransport = true;
    }
    if (rp.m_disconnected) {
        log.logInfo("Disconnected from SSH server.");
        dropTransport = true;
        ok = false;
    }
    if (rp.m_channelGone) {
        log.logInfo("Channel no longer exists..");
        dropTransport = true;
        ok = false;
    }
    return ok;
}

bool sshSendTunnelChannel(SshTunnelTransport& transport, int32_t channelNum, const uint8_t* data,
                          uint32_t len, uint32_t chunkSize, bool noWait, uint32_t timeoutMs,
                          SocketParams& sp, LogBase& log) {
    SshReadParams rp;
    rp.m_channelNum = channelNum;
    rp.m_idleTimeoutMs =
        (noWait || timeoutMs == kNoWaitTimeoutMs) ? 0 : sshIdleTimeoutFor(timeoutMs);
    // The caller's time-out bounds the whole send, its waits for the
    // server's window included (0: six hours). A time-out that does not
    // wait sets none: the transport's longest wait for the window applies.
    rp.m_totalTimeoutMs_wf = timeoutMs == kNoWaitTimeoutMs ? 0 : sshIdleTimeoutFor(timeoutMs);
    transport.setTimeoutMs(timeoutMs);
    return transport.sendChannel(channelNum, data, len, chunkSize, rp, sp, log);
}

bool sshCloseTunnelChannel(SshTunnelTransport& transport, int32_t channelNum, SshReadParams& rp,
                           SocketParams& sp, LogBase& log, bool& disconnected) {
    disconnected = false;
    if (channelNum == -1) {
        return true;
    }
    const bool ok = transport.endChannel(channelNum, false, disconnected, rp, sp, log);
    if (disconnected) {
        log.logError("SSH server disconnected.");
    }
    return ok;
}

bool sshTunnelChannelConnected(SshTunnelTransport& transport, int32_t channelNum, bool checkChannel,
                               LogBase& log) {
    if (!transport.connection().isConnected(log)) {
        if (log.m_verboseLogging) {
            log.logInfo("SSH tunnel is not connected.");
        }
        return false;
    }
    if (!checkChannel) {
        return true;
    }
    if (log.m_verboseLogging) {
        log.logInfo("Checking SSH channel...");
    }
    return channelNum != -1;
}

void sshDisconnectTransport(SshTunnelTransport* transport, SocketParams& sp, LogBase& log) {
    if (transport == nullptr) {
        return;
    }
    if (transport->getRefCount() == 1) {
        transport->connection().close(false, kTransportCloseWaitMs, sp.m_progressMonitor, log);
    }
    transport->decRefCount();
}

void sshReleaseTransport(SshTunnelTransport* transport, int32_t channelNum, LogBase& log) {
    if (transport == nullptr) {
        return;
    }
    transport->releaseChannels(channelNum, log);
    transport->decRefCount();
}

}  // namespace zavora
