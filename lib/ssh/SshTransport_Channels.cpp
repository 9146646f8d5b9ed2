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

// The next client channel number: never -1, which names no channel (RFC
// 4254 leaves the numbers to us, and the pool takes -1 for none).
int32_t nextChannelNumber() {
    int32_t num = g_nextChannelNum.fetch_add(1);
    if (num == -1) {
        num = g_nextChannelNum.fetch_add(1);
    }
    return num;
}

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

// The parameters of a take that polls on behalf of an operation: its total
// limit from its start, its handler; any channel.
void pollFor(const SshReadParams& rp, SshReadParams& poll) {
    poll.m_idleTimeoutMs = 0;
    poll.m_startTick = rp.m_startTick;
    poll.m_totalTimeoutMs_wf = rp.m_totalTimeoutMs_wf;
    poll.m_expectHandler = rp.m_expectHandler;
    poll.m_pHandler = rp.m_pHandler;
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
    // The open's time counts from here, as a channel read's does.
    const uint32_t start = os::getTickCount();
    if (rp.m_startTick == 0) {
        rp.m_startTick = start;
    }
    if (m_session.ended) {
        log.logError("The SSH session has ended.");
        disconnected = rp.m_disconnected = true;
        sp.m_connectionClosed = true;
        delete channel;
        return false;
    }

    // Number.
    int32_t num = 0;
    if (channel->m_kind == SshChannel::kKindFileTransfer &&
        propertyContains("serverversion", "Globalscape") && !m_channels.pool.hasChannel(0)) {
        num = 0;
    } else {
        num = nextChannelNumber();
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
    if (!buildChannelOpen(*channel, originIp, originPort, payload, details, log)) {
        log.logError("Error sending open channel request");
        delete channel;
        return false;
    }
    // The open waits for its answer before it goes out: another thread may
    // take a quick answer in at once.
    if (!m_opens.add(channel)) {
        log.logError("Out of memory.");
        delete channel;
        return false;
    }
    // The send waits for the send lock no longer than the open has left: an
    // open that ends by its limit before it went out fails alone.
    bool sent = false;
    {
        CritSecExitor sendLock(&m_sendLock, channelReadLeftMs(rp, start));
        uint32_t total = 0;
        if (!sendLock.held()) {
            log.logError("The transport was busy sending until the open's limit.");
            sp.m_timedOut = true;
        } else {
            sent = sendMessageWithin("CHANNEL_OPEN", details.getString(), payload, total,
                                     deadlineOf(rp), sp, log);
        }
    }
    if (!sent) {
        log.logError("Error sending open channel request");
        disconnected = sp.m_connectionClosed;
        rp.m_disconnected = rp.m_disconnected || m_session.ended;
        m_opens.remove(num);
        delete channel;
        return false;
    }
    log.logInfo("Sent open channel request");

    rp.m_channelNum = num;
    if (!waitForOpenAnswer(*channel, start, rp, sp, log, disconnected, failCode, failReason)) {
        return false;
    }
    // The channel went into the pool as its confirmation was taken in.
    clientChannelNum = num;
    return true;
}

bool SshTransport::waitForOpenAnswer(SshChannel& channel, uint32_t start, SshReadParams& rp,
                                     SocketParams& sp, LogBase& log, bool& disconnected,
                                     uint32_t& failCode, StringBuffer& failReason) {
    const int32_t num = channel.m_clientChannelNum;
    ServerWaiter waiter(*this);
    SshPendingOpens::State state = SshPendingOpens::State::kWaiting;
    uint8_t type = 0;
    for (;;) {
        const uint64_t seen = takesSoFar();
        // a. Whether the answer came, whoever took it in.
        state = m_opens.take(num, type);
        if (state != SshPendingOpens::State::kWaiting) {
            break;
        }
        if (m_session.ended) {
            // The session ended before the answer: the open goes with it
            // (once no dispatch that may have found the channel still runs).
            {
                CritSecExitor lock(this);
                m_opens.remove(num);
            }
            disconnected = rp.m_disconnected = true;
            sp.m_connectionClosed = true;
            log.logError("Error reading channel response.");
            delete &channel;
            return false;
        }
        // b. One waiting message, for any channel, unless another thread
        // takes the messages in.
        SshReadParams poll;
        pollFor(rp, poll);
        const Take take = takeInOne(poll, sp, log);
        if (take.kind == Take::kTaken) {
            continue;
        }
        if (take.kind == Take::kFailed) {
            disconnected = rp.m_disconnected = poll.m_disconnected || m_session.ended;
            // A failure that did not end the session (a cancel) leaves the
            // open to its answer.
            state = SshPendingOpens::State::kNone;
            break;
        }
        sp.initFlags();
        // c. Its limits, from its start as a read's.
        if (channelReadPassed(rp, start)) {
            (void)readTimeIsUp(rp, sp, log);
            disconnected = rp.m_disconnected;
            log.logError("No answer to the open channel request within the open's time limit.");
            break;
        }
        // d. Wait without a lock.
        if (!waitForServerUnlocked(waiter, channelReadLeftMs(rp, start), seen, sp)) {
            log.logError("Aborted by app.");
            break;
        }
    }
    if (state != SshPendingOpens::State::kConfirmed && state != SshPendingOpens::State::kRefused &&
        state != SshPendingOpens::State::kOther) {
        // No answer: the open is given up, its channel left for the answer
        // still to come, unless it came just now.
        if (m_opens.abandon(num, state, type)) {
            log.logError("Error reading channel response.");
            return false;
        }
    }
    if (state == SshPendingOpens::State::kConfirmed) {
        sp.initFlags();
        return true;
    }
    // Refused (its reason in the channel), or answered otherwise: the
    // channel is the opener's again.
    if (state == SshPendingOpens::State::kRefused) {
        failCode = channel.m_openFailCode;
        failReason.setString(channel.m_openFailReason.getString());
    } else if (state == SshPendingOpens::State::kOther) {
        log.logError("Unexpected message type received in response to open channel request.");
        log.logDataLong("messageType", type);
    }
    rp.m_messageType = type;
    delete &channel;
    return false;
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
    // The borrow keeps the channel alive while the locks come and go.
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

    uint32_t offset = 0;
    uint32_t sinceCheck = 0;
    for (;;) {
        // a. Now and then what waits, WINDOW_ADJUST for this channel among
        // it, unless another thread takes the messages in.
        if (sinceCheck >= kPacketsPerCheck) {
            sinceCheck = 0;
            if (!takeInWaiting(*channel, rp, sp, log)) {
                return false;
            }
        }
        // b. The next piece, under the send lock, waited for no longer than
        // the send has left.
        uint32_t n = 0;
        Piece piece = Piece::kFailed;
        {
            const SshPacketLayer::Deadline deadline = deadlineOf(rp);
            CritSecExitor sendLock(&m_sendLock,
                                   rp.m_totalTimeoutMs_wf != 0 ? deadline.leftMs() : 0xFFFFFFFFu);
            if (!sendLock.held()) {
                log.logError("The transport was busy sending until the send's limit.");
                return sendRanOut(offset, rp, sp, log);
            }
            piece = sendPiece(*channel, data, len, offset, chunkSize, details, n, rp, sp, log);
        }
        switch (piece) {
            case Piece::kSent:
                offset += n;
                ++sinceCheck;
                if (totalTimeoutElapsed(rp, sp) && offset < len) {
                    return sendRanOut(offset, rp, sp, log);
                }
                continue;
            case Piece::kDone:
                return true;
            case Piece::kFailed:
                return false;
            case Piece::kWaitKeyExchange:
                if (!waitWhileSending(*channel, SendWait::kKeyExchange, offset, rp, sp, log)) {
                    return false;
                }
                continue;
            case Piece::kWaitWindow:
                // c. The window is used up: wait for the server to open it.
                if (!readUntilRcvWindowAdjust(channel, rp, sp, log, offset)) {
                    return false;
                }
                sinceCheck = kPacketsPerCheck;
                continue;
        }
    }
}

SshTransport::Piece SshTransport::sendPiece(SshChannel& channel, const uint8_t* data, uint32_t len,
                                            uint32_t offset, uint32_t chunkSize,
                                            const StringBuffer& details, uint32_t& n,
                                            SshReadParams& rp, SocketParams& sp, LogBase& log) {
    n = 0;
    if (m_session.ended) {
        log.logError("The SSH session has ended.");
        rp.m_disconnected = true;
        sp.m_connectionClosed = true;
        return Piece::kFailed;
    }
    if (offset >= len) {
        return Piece::kDone;
    }
    // RFC 4254 section 5.3: nothing goes out on a channel after its CLOSE,
    // which another thread's read may have taken in (and answered) or its
    // close sent since the last piece: both happen under this lock. The
    // server may have freed the channel: data for it would end the session.
    if (channel.isClosed()) {
        rp.m_receivedClose = channel.m_closeReceived;
        log.logError(channel.m_closeReceived ? "Received CHANNEL_CLOSE"
                                             : "The channel was closed.");
        log.logDataUint32("numBytesSent", offset);
        return Piece::kFailed;
    }
    // RFC 4253 section 7.1: no data between our KEXINIT and the new keys.
    if (m_kex.running) {
        return Piece::kWaitKeyExchange;
    }
    const uint32_t preferred = chunkSize > kMinChunk ? chunkSize : kMinChunk;
    const uint32_t limit =
        channel.m_serverMaxPacket < preferred ? channel.m_serverMaxPacket : preferred;
    const uint32_t maxChunk = limit > kPacketOverhead ? limit - kPacketOverhead : 1;
    uint32_t take = len - offset;
    if (take > maxChunk) {
        take = maxChunk;
    }
    if (take > channel.m_serverWindowLeft) {
        take = channel.m_serverWindowLeft;
    }
    if (take == 0) {
        return Piece::kWaitWindow;
    }
    DataBuffer payload;
    if (!SshMessage::pack_byte(kMsgChannelData, payload) ||
        !SshMessage::pack_uint32(channel.m_serverChannelNum, payload) ||
        !SshMessage::pack_binString(data + offset, take, payload)) {
        log.logError("Out of memory.");
        return Piece::kFailed;
    }
    uint32_t total = 0;
    if (!sendMessageWithin("CHANNEL_DATA", details.getString(), payload, total, deadlineOf(rp), sp,
                           log)) {
        // The failed send ended the session.
        rp.m_disconnected = m_session.ended;
        log.logError("Error sending data");
        return Piece::kFailed;
    }
    if (total > channel.m_serverMaxPacket) {
        log.logError("Sent packet larger than what server can accept.");
        log.logDataUint32("sizeOfPacketSent", total);
        log.logDataUint32("serverMaxPacketSize", channel.m_serverMaxPacket);
    }
    channel.m_serverWindowLeft -= take;
    n = take;
    return Piece::kSent;
}

bool SshTransport::takeInWaiting(SshChannel& channel, SshReadParams& rp, SocketParams& sp,
                                 LogBase& log) {
    LogContextExitor checkCtx(log, "winAdjustCheck", log.m_verboseLogging);
    if (!checkKeepAlive(sp, log)) {
        return false;
    }
    for (;;) {
        SshReadParams check;
        pollFor(rp, check);
        const Take take = takeInOne(check, sp, log);
        if (!windowWaitGoesOn(check, channel, rp, sp, log)) {
            return false;
        }
        if (take.kind == Take::kFailed) {
            return false;
        }
        if (take.kind != Take::kTaken) {
            // Nothing waits, or another thread takes it in.
            sp.initFlags();
            return true;
        }
        if (deadlineOf(rp).passed()) {
            // The piece loop says what the limit does.
            return true;
        }
    }
}

bool SshTransport::readUntilRcvWindowAdjust(SshChannel* channel, SshReadParams& rp,
                                            SocketParams& sp, LogBase& log, uint32_t sent) {
    return waitWhileSending(*channel, SendWait::kWindow, sent, rp, sp, log);
}

bool SshTransport::waitWhileSending(SshChannel& channel, SendWait what, uint32_t sent,
                                    SshReadParams& rp, SocketParams& sp, LogBase& log) {
    if (rp.m_startTick == 0) {
        rp.m_startTick = os::getTickCount();
    }
    const uint32_t waitStart = os::getTickCount();
    ServerWaiter waiter(*this);
    for (;;) {
        const uint64_t seen = takesSoFar();
        // a. What the send waits for, whoever took it in: the window is the
        // send lock's; the exchange's progress is atomic.
        if (what == SendWait::kKeyExchange) {
            if (!m_kex.running) {
                return true;
            }
        } else {
            CritSecExitor sendLock(&m_sendLock, 0);
            if (sendLock.held() && channel.m_serverWindowLeft != 0) {
                return true;
            }
        }
        // b. One waiting message, for any channel, unless another thread
        // takes the messages in.
        SshReadParams poll;
        pollFor(rp, poll);
        const Take take = takeInOne(poll, sp, log);
        if (!windowWaitGoesOn(poll, channel, rp, sp, log)) {
            return false;
        }
        if (take.kind == Take::kFailed) {
            return false;
        }
        sp.initFlags();
        if (take.kind == Take::kTaken) {
            continue;
        }
        // c. Still waiting: the send's limit, or without one the longest
        // wait.
        const bool limited = rp.m_totalTimeoutMs_wf != 0;
        const uint32_t waited = os::getTickCount() - waitStart;
        if (limited ? totalTimeoutElapsed(rp, sp) : waited > kSendWaitMs) {
            if (m_kex.running) {
                // An exchange that has run as long as the send may wait ends
                // the session, as it would a read's.
                sp.m_timedOut = true;
                if (endIfKeyExchangeOverdue(rp, sp, log) || m_session.ended) {
                    log.logError("The key exchange did not complete within the send's time limit.");
                    rp.m_disconnected = true;
                    return false;
                }
            } else {
                log.logError("No WINDOW_ADJUST seems to be coming...");
            }
            if (!limited) {
                // Without a limit of its own the send has waited the longest
                // the transport waits for a server that keeps its window shut.
                (void)endStalled(kSendTimedOut, &rp, sp, log);
                sp.m_timedOut = true;
                return false;
            }
            return sendRanOut(sent, rp, sp, log);
        }
        const uint32_t waitMs = limited ? deadlineOf(rp).leftMs() : kSendWaitMs - waited;
        // d. Others take messages in meanwhile: the readers of other
        // channels get what the server sends them while this send waits,
        // and a reader that takes in the WINDOW_ADJUST or the new keys
        // wakes it.
        if (!waitForServerUnlocked(waiter, waitMs, seen, sp)) {
            log.logError("aborted by user application.");
            return false;
        }
    }
}

bool SshTransport::sendRanOut(uint32_t sent, SshReadParams& rp, SocketParams& sp, LogBase& log) {
    if (rp.m_totalTimeoutMs_wf != 0) {
        log.logError("The send's time limit passed.");
        log.logDataUint32("totalTimeoutMs", rp.m_totalTimeoutMs_wf);
    }
    if (sent == 0) {
        // Nothing of it went out: the caller knows what the server took, and
        // the session goes on.
        log.logError("Nothing of the data was sent.");
        sp.m_timedOut = true;
        return false;
    }
    log.logDataUint32("numBytesSent", sent);
    (void)endStalled(kSendTimedOut, &rp, sp, log);
    sp.m_timedOut = true;
    return false;
}

}  // namespace zavora
