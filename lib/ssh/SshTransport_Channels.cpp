// Channels of the connection layer (RFC 4254 section 5), first half: making
// and opening a channel, sending data within the server's window and the
// wait for WINDOW_ADJUST, and the pool operations of the tunnel interface.

#include <atomic>

#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/SshChannel.h"
#include "ssh/SshChannelStream.h"
#include "ssh/SshTransport.h"

namespace zavora {

namespace {

constexpr uint8_t kMsgChannelOpen = 90;
constexpr uint8_t kMsgOpenConfirmation = 91;
constexpr uint8_t kMsgOpenFailure = 92;
constexpr uint8_t kMsgChannelData = 94;

// Client channel numbers, unique in the process.
std::atomic<int32_t> g_nextChannelNum{100};

// A window below this makes the next send look for WINDOW_ADJUST first.
constexpr uint32_t kLowWindow = 8200;
// Data packets sent after which the send looks for incoming messages.
constexpr uint32_t kPacketsPerCheck = 17;
// The smallest preferred piece, and what a packet adds around the data.
constexpr uint32_t kMinChunk = 1024;
constexpr uint32_t kPacketOverhead = 64;
// How long a send without a time limit waits for the server to open its
// window, or for a key exchange to end.
constexpr uint32_t kSendWaitMs = 60000;
// Why a send that ran out of time ended the session.
constexpr const char* kSendTimedOut = "Timed out sending channel data.";

// name=value, the value in double quotes when asked.
void appendPair(StringBuffer& sb, const char* name, const char* value, bool quoted) {
    if (sb.getSize() != 0) {
        sb.append(" ");
    }
    sb.append(name);
    sb.append(quoted ? "=\"" : "=");
    sb.append(value);
    if (quoted) {
        sb.append("\"");
    }
}

void appendPairNum(StringBuffer& sb, const char* name, int64_t value) {
    StringBuffer v;
    if (value < 0) {
        v.appendInt(static_cast<int32_t>(value));
    } else {
        v.appendUInt64(static_cast<uint64_t>(value));
    }
    appendPair(sb, name, v.getString(), false);
}

// CHANNEL_OPEN (RFC 4254 sections 5.1, 6.3.2 and 7.2) for the numbered
// channel, and its session-log details; the originator of a direct-tcpip
// channel is our end of the TCP connection.
bool buildChannelOpen(const SshChannel& c, const StringBuffer& originIp, int32_t originPort,
                      DataBuffer& payload, StringBuffer& details, LogBase& log) {
    const int32_t num = c.m_clientChannelNum;
    const bool x11 = c.m_channelType.equals("x11");
    const bool direct = c.m_channelType.equals("direct-tcpip");
    bool packed = SshMessage::pack_byte(kMsgChannelOpen, payload) &&
                  SshMessage::pack_sb(c.m_channelType, payload) &&
                  SshMessage::pack_uint32(static_cast<uint32_t>(num), payload) &&
                  SshMessage::pack_uint32(c.m_localInitialWindow, payload) &&
                  SshMessage::pack_uint32(c.m_localMaxPacket, payload);
    if (x11) {
        packed = packed && SshMessage::pack_sb(c.m_x11OriginatorAddress, payload) &&
                 SshMessage::pack_uint32(c.m_x11OriginatorPort, payload);
    } else if (direct) {
        packed = packed && SshMessage::pack_sb(c.m_directHost, payload) &&
                 SshMessage::pack_uint32(c.m_directPort, payload) &&
                 SshMessage::pack_sb(originIp, payload) &&
                 SshMessage::pack_uint32(static_cast<uint32_t>(originPort), payload);
    }
    if (log.m_verboseLogging) {
        log.logDataSb("channelType", c.m_channelType);
        log.logDataLong("clientChannel", num);
        log.logDataUint32("clientInitialWindowSize", c.m_localInitialWindow);
        log.logDataUint32("clientMaxPacketSize", c.m_localMaxPacket);
        if (direct) {
            log.logDataSb("directTcpHost", c.m_directHost);
            log.logDataUint32("directTcpPort", c.m_directPort);
            log.logDataSb("originatorIP", originIp);
            log.logDataLong("originatorPort", originPort);
        }
    }
    details.setString(c.m_channelType.getString());
    details.append(" ");
    StringBuffer pairs;
    appendPairNum(pairs, "channel", num);
    if (x11) {
        appendPair(pairs, "x11_address", c.m_x11OriginatorAddress.getString(), true);
        appendPairNum(pairs, "x11_port", c.m_x11OriginatorPort);
    } else if (direct) {
        appendPair(pairs, "tcp_host", c.m_directHost.getString(), true);
        appendPairNum(pairs, "tcp_port", c.m_directPort);
    }
    details.append(pairs.getString());
    return packed;
}

// What a read made while a send waits for the server's window leaves the
// send: go on, or stop with the reason logged (an abort, the server gone, a
// socket error, the channel's CLOSE).
bool windowWaitGoesOn(const SshReadParams& read, const SshChannel& channel, SshReadParams& rp,
                      SocketParams& sp, LogBase& log) {
    if (sp.m_aborted) {
        log.logError("aborted by user application.");
        return false;
    }
    if (read.m_disconnected) {
        rp.m_disconnected = true;
        log.logError("Received DISCONNECT");
        return false;
    }
    if (sp.hasAnyError() && !sp.hasOnlyTimeout()) {
        sp.logSocketResults("sshWindowAdjust1", log);
        return false;
    }
    if (channel.m_closeReceived) {
        rp.m_receivedClose = true;
        log.logError("Received CHANNEL_CLOSE");
        return false;
    }
    return true;
}

}  // namespace

void SshTransport::setNextChannelNumForTest(int32_t next) { g_nextChannelNum.store(next); }

// ---------------------------------------------------------------------------
// The pool through the tunnel interface

SshTunnelChannel* SshTransport::checkoutChannel(int32_t channelNum) {
    return m_channels.pool.checkoutChannel(channelNum);
}

SshChannel* SshTransport::checkoutSshChannel(int32_t channelNum) {
    return m_channels.pool.checkoutChannel(channelNum);
}

void SshTransport::returnChannel(SshTunnelChannel* channel) {
    m_channels.pool.returnChannel(static_cast<SshChannel*>(channel));
}

void SshTransport::releaseChannel(int32_t channelNum) {
    (void)m_channels.pool.releaseChannel(channelNum);
}

void SshTransport::releaseClosedChannels(LogBase& log) {
    // The channels' CLOSE flags are the transport's: read under its lock.
    CritSecExitor lock(this);
    m_channels.pool.releaseClosedChannels(log);
}

SshTunnelStream* SshTransport::channelStream(int32_t channelNum) {
    return SshChannelStream::createNew(this, channelNum);
}

void SshTransport::releaseChannels(int32_t channelNum, LogBase& log) {
    releaseClosedChannels(log);
    if (channelNum != -1) {
        releaseChannel(channelNum);
    }
}

bool SshTransport::endChannel(int32_t channelNum, bool onlyIfOpen, bool& disconnected,
                              SshReadParams& rp, SocketParams& sp, LogBase& log) {
    // No transport lock for the whole: the close's wait for the server's
    // CLOSE takes it only to look, as a channel read does.
    disconnected = false;
    bool ok = true;
    if (onlyIfOpen) {
        bool open = false;
        if (SshChannel* channel = m_channels.pool.checkoutChannel(channelNum)) {
            {
                CritSecExitor lock(this);
                open = !channel->isClosed();
            }
            m_channels.pool.returnChannel(channel);
        }
        if (open) {
            log.logInfo("Closing SSH Channel. (SSH tunnel remains open.)");
            (void)closeChannel(channelNum, disconnected, rp, sp, log);
        }
    } else {
        ok = closeChannel(channelNum, disconnected, rp, sp, log);
    }
    releaseChannel(channelNum);
    return ok;
}

// ---------------------------------------------------------------------------
// Opening

bool SshTransport::openDirectChannel(const StringBuffer& host, int32_t port, uint32_t localWindow,
                                     uint32_t maxPacket, SshChannelOpen& result, SshReadParams& rp,
                                     SocketParams& sp, LogBase& log) {
    SshTunnelChannel* channel = createDirectTcpipChannel(host, port, localWindow, maxPacket);
    if (channel == nullptr) {
        log.logError("Failed to allocated new SSH channel");
        result.noChannel = true;
        return false;
    }
    rp.m_channelBeingOpened = channel;
    const bool ok = sshTransportOpenChannel(channel, result.channelNum, result.failCode,
                                            result.failReason, rp, sp, log, result.disconnected);
    // The pool owns the channel now (or it was deleted).
    rp.m_channelBeingOpened = nullptr;
    return ok;
}

SshTunnelChannel* SshTransport::createDirectTcpipChannel(const StringBuffer& host, int32_t port,
                                                         uint32_t localWindow, uint32_t maxPacket) {
    SshChannel* c = SshChannel::createNew();
    if (c == nullptr) {
        return nullptr;
    }
    c->m_kind = SshChannel::kKindDirectTcpip;
    c->m_channelType.setString("direct-tcpip");
    c->m_directHost.setString(host.getString());
    c->m_directPort = static_cast<uint32_t>(port);
    c->m_localInitialWindow = localWindow;
    c->m_localWindowLeft = localWindow;
    c->m_localMaxPacket = maxPacket;
    return c;
}

bool SshTransport::sshTransportOpenChannel(SshTunnelChannel* tunnelChannel,
                                           int32_t& clientChannelNum, uint32_t& failCode,
                                           StringBuffer& failReason, SshReadParams& rp,
                                           SocketParams& sp, LogBase& log, bool& disconnected) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "sshTransportOpenChannel");
    clientChannelNum = -1;
    failCode = 0;
    failReason.clear();
    disconnected = false;
    if (rp.m_expectHandler && rp.m_pHandler == nullptr) {
        log.logError("No m_pHandler.");
    }
    SshChannel* channel = static_cast<SshChannel*>(tunnelChannel);
    if (channel == nullptr || !channel->checkMagic()) {
        return false;
    }

    // Number.
    int32_t num = 0;
    if (channel->m_kind == SshChannel::kKindFileTransfer &&
        propertyContains("serverversion", "Globalscape") && !m_channels.pool.hasChannel(0)) {
        num = 0;
    } else {
        num = g_nextChannelNum.fetch_add(1);
    }
    channel->m_clientChannelNum = num;
    // From here on the server may name the number, even after we stop
    // waiting for its answer.
    if (!m_channels.pool.noteHandedOut(num)) {
        log.logError("Out of memory.");
        delete channel;
        return false;
    }

    StringBuffer originIp;
    int32_t originPort = 0;
    if (channel->m_channelType.equals("direct-tcpip")) {
        (void)m_endpoint.getSockName(originIp, originPort, log);
    }
    DataBuffer payload;
    StringBuffer details;
    const bool packed = buildChannelOpen(*channel, originIp, originPort, payload, details, log);
    uint32_t total = 0;
    if (!packed || !sendMessage("CHANNEL_OPEN", details.getString(), payload, total, sp, log)) {
        log.logError("Error sending open channel request");
        disconnected = sp.m_connectionClosed;
        delete channel;
        return false;
    }
    log.logInfo("Sent open channel request");

    // The answer. The loop finds the channel through rp until it is pooled;
    // its handlers read the confirmation or the refusal into the channel.
    rp.m_channelNum = num;
    rp.m_channelBeingOpened = channel;
    const bool ok = readOpenReply(*channel, rp, sp, log, disconnected);
    rp.m_channelBeingOpened = nullptr;
    if (ok && !m_channels.pool.addChannel(channel)) {
        log.logError("Out of memory.");
    } else if (ok) {
        clientChannelNum = num;
        return true;
    }
    failCode = channel->m_openFailCode;
    failReason.setString(channel->m_openFailReason.getString());
    delete channel;
    return false;
}

bool SshTransport::readOpenReply(SshChannel& channel, SshReadParams& rp, SocketParams& sp,
                                 LogBase& log, bool& disconnected) {
    const int32_t num = channel.m_clientChannelNum;
    bool loggedExtraneous = false;
    for (;;) {
        const bool read = readExpectedMessage(rp, true, sp, log);
        disconnected = rp.m_disconnected;
        if (!read) {
            log.logError("Error reading channel response.");
            return false;
        }
        if (rp.m_messageChannel != num) {
            if (channel.m_kind == SshChannel::kKindFileTransfer) {
                if (!loggedExtraneous) {
                    log.logInfo(
                        "Received extraneous reply to open channel request (InitializeSFtp), "
                        "reading again for the correct reply...");
                    loggedExtraneous = true;
                }
                continue;
            }
            if (rp.m_pHandler == nullptr) {
                log.logError(
                    "Message for another channel arrived when expecting a CHANNEL_OPEN response.");
                return false;
            }
            continue;
        }
        if (rp.m_messageType == kMsgOpenConfirmation) {
            return true;
        }
        if (rp.m_messageType != kMsgOpenFailure) {
            log.logError("Unexpected message type received in response to open channel request.");
            log.logDataLong("messageType", rp.m_messageType);
        }
        return false;
    }
}

// ---------------------------------------------------------------------------
// Sending

bool SshTransport::sendChannel(int32_t channelNum, const uint8_t* data, uint32_t len,
                               uint32_t chunkSize, SshReadParams& rp, SocketParams& sp,
                               LogBase& log) {
    return channelSendData2(channelNum, data, len, chunkSize, rp, sp, log);
}

bool SshTransport::channelSendData2(int32_t channelNum, const uint8_t* data, uint32_t len,
                                    uint32_t chunkSize, SshReadParams& rp, SocketParams& sp,
                                    LogBase& log) {
    LogContextExitor ctx(log, "channelSendData2", log.m_verboseLogging || rp.m_expectHandler);
    if (channelNum == -1) {
        log.logError("No SSH channel.");
        return false;
    }
    // The borrow keeps the channel alive while the transport lock comes and
    // goes.
    SshChannel* channel = m_channels.pool.checkoutChannel(channelNum);
    if (channel == nullptr) {
        log.logError("Channel not found.");
        log.logDataLong("clientChannelNum", channelNum);
        return false;
    }
    SshChannelReturn giveBack(&m_channels.pool, channel);
    rp.m_channelNum = channelNum;
    // The send's time limit counts from here, across every piece and wait.
    if (rp.m_startTick == 0) {
        rp.m_startTick = os::getTickCount();
    }

    StringBuffer details;
    appendPairNum(details, "channel", channelNum);
    appendPairNum(details, "numBytes", len);

    DataBuffer payload;
    uint32_t offset = 0;
    for (;;) {
        SendWait wait = SendWait::kWindow;
        {
            CritSecExitor lock(this);
            if (m_session.ended) {
                log.logError("The SSH session has ended.");
                rp.m_disconnected = true;
                sp.m_connectionClosed = true;
                return false;
            }
            if (offset >= len) {
                return true;
            }
            // a. The channel before the piece.
            if (!lookBeforePiece(*channel, offset, wait, rp, sp, log)) {
                return false;
            }
            uint32_t& sinceCheck = m_channels.dataPacketsSinceCheck;
            // b. The next piece.
            const uint32_t preferred = chunkSize > kMinChunk ? chunkSize : kMinChunk;
            const uint32_t limit =
                channel->m_serverMaxPacket < preferred ? channel->m_serverMaxPacket : preferred;
            const uint32_t maxChunk = limit > kPacketOverhead ? limit - kPacketOverhead : 1;
            uint32_t n = len - offset;
            if (n > maxChunk) {
                n = maxChunk;
            }
            if (n > channel->m_serverWindowLeft) {
                n = channel->m_serverWindowLeft;
            }
            if (n > 0 && wait == SendWait::kWindow) {
                payload.clear();
                if (!SshMessage::pack_byte(kMsgChannelData, payload) ||
                    !SshMessage::pack_uint32(channel->m_serverChannelNum, payload) ||
                    !SshMessage::pack_binString(data + offset, n, payload)) {
                    log.logError("Out of memory.");
                    return false;
                }
                ++sinceCheck;
                uint32_t total = 0;
                if (!sendMessageWithin("CHANNEL_DATA", details.getString(), payload, total,
                                       deadlineOf(rp), sp, log)) {
                    // The failed send ended the session.
                    rp.m_disconnected = m_session.ended;
                    log.logError("Error sending data");
                    return false;
                }
                if (total > channel->m_serverMaxPacket) {
                    log.logError("Sent packet larger than what server can accept.");
                    log.logDataUint32("sizeOfPacketSent", total);
                    log.logDataUint32("serverMaxPacketSize", channel->m_serverMaxPacket);
                }
                channel->m_serverWindowLeft -= n;
                offset += n;
                continue;
            }
        }
        // d. The window is used up: wait for the server to open it; or the
        // key exchange runs: wait for its end.
        if (wait == SendWait::kKeyExchange) {
            if (!waitWhileSending(*channel, SendWait::kKeyExchange, rp, sp, log)) {
                return false;
            }
            continue;
        }
        if (!readUntilRcvWindowAdjust(channel, rp, sp, log)) {
            return false;
        }
        CritSecExitor lock(this);
        m_channels.dataPacketsSinceCheck = kPacketsPerCheck;
    }
}

bool SshTransport::lookBeforePiece(SshChannel& channel, uint32_t sent, SendWait& wait,
                                   SshReadParams& rp, SocketParams& sp, LogBase& log) {
    // Look for WINDOW_ADJUST (and whatever else waits) now and then.
    if (channel.m_serverWindowLeft < kLowWindow) {
        m_channels.dataPacketsSinceCheck = kPacketsPerCheck;
    }
    if (m_channels.dataPacketsSinceCheck >= kPacketsPerCheck &&
        !readWaitingMessages(channel, rp, sp, log)) {
        return false;
    }
    if (totalTimeoutElapsed(rp, sp)) {
        return endSendPastLimit(rp, sp, log);
    }
    // RFC 4253 section 7.1: no data between our KEXINIT and the new keys;
    // the send runs the exchange while it waits.
    wait = m_kex.running ? SendWait::kKeyExchange : SendWait::kWindow;
    // RFC 4254 section 5.3: nothing goes out on a channel after its CLOSE,
    // which another thread's read may have taken in (and answered) or its
    // close sent since the last piece. The server may have freed the
    // channel: data for it would end the session.
    if (channel.isClosed()) {
        rp.m_receivedClose = channel.m_closeReceived;
        log.logError(channel.m_closeReceived ? "Received CHANNEL_CLOSE"
                                             : "The channel was closed.");
        log.logDataUint32("numBytesSent", sent);
        return false;
    }
    return true;
}

bool SshTransport::readWaitingMessages(SshChannel& channel, SshReadParams& rp, SocketParams& sp,
                                       LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor checkCtx(log, "winAdjustCheck", log.m_verboseLogging);
    m_channels.dataPacketsSinceCheck = 0;
    for (;;) {
        if (!waitForData(sp, log)) {
            if (!sp.hasOnlyTimeout() && sp.hasAnyError()) {
                sp.logSocketResults("lowWindowSizeCheck", log);
                return false;
            }
            return true;
        }
        m_channels.dataPacketsSinceCheck = 0;
        SshReadParams check;
        check.m_idleTimeoutMs = 0;
        check.m_startTick = rp.m_startTick;
        check.m_totalTimeoutMs_wf = rp.m_totalTimeoutMs_wf;
        check.m_expectHandler = rp.m_expectHandler;
        check.m_pHandler = rp.m_pHandler;
        const bool got = sshReadMessage(check, sp, log);
        if (!windowWaitGoesOn(check, channel, rp, sp, log)) {
            return false;
        }
        if (!got) {
            sp.initFlags();
            return true;
        }
    }
}

bool SshTransport::readUntilRcvWindowAdjust(SshChannel* channel, SshReadParams& rp,
                                            SocketParams& sp, LogBase& log) {
    return waitWhileSending(*channel, SendWait::kWindow, rp, sp, log);
}

bool SshTransport::waitWhileSending(SshChannel& channel, SendWait what, SshReadParams& rp,
                                    SocketParams& sp, LogBase& log) {
    if (rp.m_startTick == 0) {
        rp.m_startTick = os::getTickCount();
    }
    const uint32_t waitStart = os::getTickCount();
    ServerWaiter waiter(*this);
    for (;;) {
        uint32_t waitMs = 0;
        uint64_t seen = 0;
        {
            CritSecExitor lock(this);
            // Whatever has come, for every channel, polling.
            for (;;) {
                const bool done =
                    what == SendWait::kWindow ? channel.m_serverWindowLeft != 0 : !m_kex.running;
                if (done) {
                    return true;
                }
                SshReadParams poll;
                poll.m_idleTimeoutMs = 0;
                poll.m_startTick = rp.m_startTick;
                poll.m_totalTimeoutMs_wf = rp.m_totalTimeoutMs_wf;
                const bool got = sshReadMessage(poll, sp, log);
                if (!windowWaitGoesOn(poll, channel, rp, sp, log)) {
                    return false;
                }
                sp.initFlags();
                if (!got) {
                    break;
                }
            }
            // Still waiting: the send's limit, or without one the longest
            // wait.
            const bool limited = rp.m_totalTimeoutMs_wf != 0;
            const uint32_t waited = os::getTickCount() - waitStart;
            if (limited ? totalTimeoutElapsed(rp, sp) : waited > kSendWaitMs) {
                if (m_kex.running) {
                    log.logError("The key exchange did not complete within the send's time limit.");
                    (void)endStalled(kKeyExchangeTimedOut, &rp, sp, log);
                    sp.m_timedOut = true;
                    return false;
                }
                log.logError("No WINDOW_ADJUST seems to be coming...");
                return endSendPastLimit(rp, sp, log);
            }
            waitMs = limited ? deadlineOf(rp).leftMs() : kSendWaitMs - waited;
            seen = takesSoFar();
        }
        // Others may take the lock now: the readers of other channels get
        // what the server sends them while this send waits, and a reader
        // that takes in the WINDOW_ADJUST or the new keys wakes it.
        if (!waitForServerUnlocked(waiter, waitMs, seen, sp)) {
            log.logError("aborted by user application.");
            return false;
        }
    }
}

bool SshTransport::endSendPastLimit(SshReadParams& rp, SocketParams& sp, LogBase& log) {
    if (rp.m_totalTimeoutMs_wf != 0) {
        log.logError("The send's time limit passed.");
        log.logDataUint32("totalTimeoutMs", rp.m_totalTimeoutMs_wf);
    }
    (void)endStalled(kSendTimedOut, &rp, sp, log);
    sp.m_timedOut = true;
    return false;
}

}  // namespace zavora
