// Channels of the connection layer (RFC 4254 sections 5 and 6), second half:
// what arrives for a channel, the local window, the server's channel
// requests, reading a channel's data and closing.

#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTransport.h"

namespace zavora {

namespace {

constexpr uint8_t kMsgOpenConfirmation = 91;
constexpr uint8_t kMsgOpenFailure = 92;
constexpr uint8_t kMsgWindowAdjust = 93;
constexpr uint8_t kMsgChannelData = 94;
constexpr uint8_t kMsgExtendedData = 95;
constexpr uint8_t kMsgChannelEof = 96;
constexpr uint8_t kMsgChannelClose = 97;
constexpr uint8_t kMsgChannelRequest = 98;
constexpr uint8_t kMsgChannelSuccess = 99;
constexpr uint8_t kMsgChannelFailure = 100;

// The local window is refilled once it falls to this or below.
constexpr uint32_t kWindowRefillAt = 0x20000;

// "channel=N" and more pairs for the session log.
void channelPairs(StringBuffer& sb, int32_t channelNum, const char* name = nullptr,
                  uint32_t value = 0) {
    sb.setString("channel=");
    sb.appendInt(channelNum);
    if (name != nullptr) {
        sb.append(" ");
        sb.append(name);
        sb.append("=");
        sb.appendUInt(value);
    }
}

// Moves the bytes of src to the end of dest (taking the block over when
// dest is empty); false when memory runs out.
bool handOver(DataBuffer& src, DataBuffer& dest) {
    if (src.getSize() == 0) {
        return true;
    }
    if (dest.getSize() == 0) {
        dest.takeDb(src);
        return true;
    }
    if (!dest.appendDb(src)) {
        return false;
    }
    src.clear();
    return true;
}

void copyFlags(const SshChannel& c, SshReadParams& rp) {
    rp.m_receivedClose = c.m_closeReceived;
    rp.m_receivedEof = c.m_eofReceived;
    rp.m_exitStatusSeen = c.m_exitStatusReceived;
    rp.m_exitSignalSeen = c.m_exitSignalReceived;
}

}  // namespace

// ---------------------------------------------------------------------------
// The local window

bool SshTransport::checkWindowAdjust(SshChannel* channel, uint32_t n, SocketParams& sp,
                                     LogBase& log) {
    CritSecExitor lock(this);
    channel->m_localWindowLeft =
        n > channel->m_localWindowLeft ? 0 : channel->m_localWindowLeft - n;
    if (channel->m_localWindowLeft > kWindowRefillAt) {
        return true;
    }
    // What waits unread in the channel is still counted against the window:
    // a channel nobody reads is never granted more than one window.
    const uint32_t held = channel->bufferedBytes();
    const uint32_t target =
        channel->m_localInitialWindow > held ? channel->m_localInitialWindow - held : 0;
    if (target <= channel->m_localWindowLeft) {
        return true;
    }
    const uint32_t amount = target - channel->m_localWindowLeft;
    DataBuffer payload;
    uint32_t total = 0;
    StringBuffer details;
    channelPairs(details, channel->m_clientChannelNum, "amount", amount);
    if (!SshMessage::pack_byte(kMsgWindowAdjust, payload) ||
        !SshMessage::pack_uint32(channel->m_serverChannelNum, payload) ||
        !SshMessage::pack_uint32(amount, payload) ||
        !sendMessage("WINDOW_ADJUST", details.getString(), payload, total, sp, log)) {
        log.logError("Error sending window-adjust request");
        return false;
    }
    channel->m_localWindowLeft = target;
    return true;
}

// ---------------------------------------------------------------------------
// Messages for a channel

bool SshTransport::sendChannelReply(bool success, SshChannel* channel, SocketParams& sp,
                                    LogBase& log) {
    CritSecExitor lock(this);
    DataBuffer payload;
    uint32_t total = 0;
    const uint8_t type = success ? kMsgChannelSuccess : kMsgChannelFailure;
    StringBuffer details;
    channelPairs(details, channel->m_clientChannelNum);
    if (!SshMessage::pack_byte(type, payload) ||
        !SshMessage::pack_uint32(channel->m_serverChannelNum, payload) ||
        !sendMessage(messageName(type), details.getString(), payload, total, sp, log)) {
        log.logError("Error sending channel reply message");
        return false;
    }
    return true;
}

bool SshTransport::processChannelMsg(uint8_t type, int32_t clientChannelNum,
                                     const DataBuffer& payload, SshReadParams& rp, SocketParams& sp,
                                     LogBase& log) {
    CritSecExitor lock(this);
    rp.m_messageType = type;
    rp.m_messageChannel = clientChannelNum;
    LogContextExitor ctx(log, "processChannelMsg", rp.m_expectHandler || log.m_verboseLogging);
    if (rp.m_expectHandler || log.m_verboseLogging) {
        log.logDataLong("messageType", type);
    }
    sp.initFlags();

    SshChannel* channel = m_channelPool.checkoutChannel(clientChannelNum);
    SshChannelReturn giveBack(&m_channelPool, channel);
    if (channel == nullptr && rp.m_channelBeingOpened != nullptr) {
        SshChannel* opening = static_cast<SshChannel*>(rp.m_channelBeingOpened);
        if (opening->checkMagic() && opening->m_clientChannelNum == clientChannelNum &&
            clientChannelNum != -1) {
            channel = opening;
        }
    }
    if (channel == nullptr) {
        // RFC 4254 lets data and replies for a channel arrive after we let it
        // go; they are dropped, and the reads of other channels go on.
        log.logInfo("Discarding a message for a channel that no longer exists.");
        log.logDataLong("clientChannelNum", clientChannelNum);
        log.logDataLong("messageType", type);
        return true;
    }
    // The read's own channel: its destinations and result flags are used.
    const bool forRead = rp.m_channelNum != -1 && rp.m_channelNum == clientChannelNum;

    auto sessionLine = [&](const char* label, const char* name = nullptr, uint32_t value = 0,
                           const char* more = nullptr) {
        if (m_sessionLogOn) {
            StringBuffer rest;
            channelPairs(rest, clientChannelNum, name, value);
            if (more != nullptr) {
                rest.append(more);
            }
            rest.append("\r\n");
            sessionLogAppend("TRAN< ", label, rest.getString());
        }
    };
    auto returnPayload = [&]() {
        rp.m_dbReturnPayload.clear();
        if (!rp.m_dbReturnPayload.appendDb(payload)) {
            log.logError("Out of memory.");
            return false;
        }
        return true;
    };

    switch (type) {
        case kMsgWindowAdjust: {
            uint32_t pos = 1;
            uint32_t recipient = 0;
            uint32_t bytes = 0;
            if (!SshMessage::parseUint32(payload, pos, recipient) ||
                !SshMessage::parseUint32(payload, pos, bytes)) {
                log.logError("Failed to parse WINDOW_ADJUST message.");
                return true;
            }
            // RFC 4254 section 5.2: the window is at most 2^32 - 1.
            const uint32_t room = 0xFFFFFFFFu - channel->m_serverWindowLeft;
            channel->m_serverWindowLeft += bytes > room ? room : bytes;
            if (log.m_verboseLogging) {
                log.logDataUint32("adjustSize", bytes);
                log.logDataUint32("serverWinSize", channel->m_serverWindowLeft);
            }
            sessionLine("WINDOW_ADJUST: ", "numBytes", bytes);
            return true;
        }
        case kMsgChannelData: {
            sessionLine("CHANNEL_DATA: ", "payloadSize", payload.getSize());
            uint32_t recipient = 0;
            uint32_t count = 0;
            if (rp.m_pHandler != nullptr) {
                if (!SshMessage::parseChannelData(payload, recipient, count, true, nullptr, log)) {
                    log.logError("Parsing MSG_CHANNEL_DATA length failed.");
                    log.logDataLong("mType", payload.getSize() == 0 ? 999999 : type);
                    return true;
                }
                if (!returnPayload()) {
                    return false;
                }
                (void)rp.m_pHandler->handleChannelMessage(rp, channel, log);
                return checkWindowAdjust(channel, count, sp, log);
            }
            DataBuffer* dest = &channel->m_receivedData;
            if (forRead && rp.m_dataDest != nullptr) {
                dest = rp.m_dataDest;
            }
            if (channel->m_markedForRelease) {
                // Nobody will read a released channel: count the bytes only.
                if (!SshMessage::parseChannelData(payload, recipient, count, true, nullptr, log)) {
                    log.logError("Failed to parse CHANNEL_DATA message.");
                }
                return true;
            }
            if (!SshMessage::parseChannelData(payload, recipient, count, false, dest, log)) {
                log.logError("Failed to parse CHANNEL_DATA message.");
                return true;
            }
            return checkWindowAdjust(channel, count, sp, log);
        }
        case kMsgExtendedData: {
            sessionLine("CHANNEL_EXTENDED_DATA: ", "payloadSize", payload.getSize());
            uint32_t pos = 1;
            uint32_t recipient = 0;
            uint32_t code = 0;
            DataBuffer* dest =
                rp.m_mergeExtended ? &channel->m_receivedData : &channel->m_receivedExtData;
            if (forRead && rp.m_extDataDest != nullptr) {
                dest = rp.m_extDataDest;
            }
            DataBuffer scratch;
            if (channel->m_markedForRelease) {
                dest = &scratch;
            }
            const uint32_t before = dest->getSize();
            if (!SshMessage::parseUint32(payload, pos, recipient) ||
                !SshMessage::parseUint32(payload, pos, code) ||
                !SshMessage::parseBinaryString(payload, pos, *dest, log)) {
                log.logError("Failed to parse EXTENDED_DATA message.");
                return true;
            }
            if (log.m_verboseLogging) {
                log.logInfo("Received extended data.");
            }
            if (dest == &scratch) {
                return true;
            }
            return checkWindowAdjust(channel, dest->getSize() - before, sp, log);
        }
        case kMsgChannelEof:
            sessionLine("CHANNEL_EOF: ");
            channel->setEofReceived();
            if (forRead) {
                rp.m_receivedEof = true;
            }
            if (!returnPayload()) {
                return false;
            }
            if (rp.m_pHandler != nullptr) {
                (void)rp.m_pHandler->handleChannelMessage(rp, channel, log);
            }
            return true;
        case kMsgChannelClose:
            sessionLine("CHANNEL_CLOSE: ");
            channel->setCloseReceived();
            if (forRead) {
                rp.m_receivedClose = true;
            }
            if (!returnPayload()) {
                return false;
            }
            if (rp.m_pHandler != nullptr) {
                (void)rp.m_pHandler->handleChannelMessage(rp, channel, log);
            }
            if (!channel->m_closeSent) {
                (void)channelSendClose(clientChannelNum, sp, log);
            }
            return true;
        case kMsgOpenConfirmation:
        case kMsgOpenFailure:
        case kMsgChannelSuccess:
        case kMsgChannelFailure: {
            StringBuffer label(messageName(type));
            label.append(": ");
            sessionLine(label.getString());
            return returnPayload();
        }
        case kMsgChannelRequest: {
            if (log.m_verboseLogging && !rp.m_expectHandler) {
                log.logInfo("Received CHANNEL REQUEST message");
            }
            uint32_t pos = 0;
            uint8_t b = 0;
            uint32_t recipient = 0;
            StringBuffer requestType;
            bool wantReply = false;
            if (!SshMessage::parseByte(payload, pos, b) ||
                !SshMessage::parseUint32(payload, pos, recipient) ||
                !SshMessage::parseString(payload, pos, requestType) ||
                !SshMessage::parseBool(payload, pos, wantReply)) {
                log.logError("Failed to parse CHANNEL_REQUEST");
                return false;
            }
            log.logDataUint32("channelNum", recipient);
            log.logDataSb("requestType", requestType);
            log.logDataBool("wantReply", wantReply);
            StringBuffer more(" request=\"");
            more.append(requestType.getString());
            more.append("\"");
            sessionLine("CHANNEL_REQUEST: ", nullptr, 0, more.getString());
            if (requestType.equals("exit-status")) {
                // RFC 4254 section 6.10: never answered.
                channel->m_exitStatusReceived = true;
                uint32_t status = 0;
                (void)SshMessage::parseUint32(payload, pos, status);
                channel->m_exitStatus = status;
                log.logDataUint32("exitStatusCode", status);
            } else if (requestType.containsSubstringNoCase("keepalive") ||
                       requestType.containsSubstringNoCase("keep-alive")) {
                DataBuffer empty;
                if (!sendIgnore(empty, sp, log)) {
                    return false;
                }
                if (wantReply) {
                    if (!sendChannelReply(false, channel, sp, log)) {
                        return false;
                    }
                    sessionLogAppend("TRAN* ", "(this is not actually a failure, it is normal)",
                                     "\r\n");
                }
            } else if (requestType.equals("exit-signal")) {
                channel->m_exitSignalReceived = true;
                (void)SshMessage::parseExitSignal(payload, channel->m_exitSignalName,
                                                  channel->m_coreDumped,
                                                  channel->m_exitErrorMessage, log);
            } else if (wantReply) {
                if (!sendChannelReply(false, channel, sp, log)) {
                    return false;
                }
            }
            return returnPayload();
        }
        default:
            log.logError("Unexpected SSH channel message.");
            log.logDataLong("messageType", type);
            return true;
    }
}

// ---------------------------------------------------------------------------
// Reading

bool SshTransport::readChannel(int32_t channelNum, SshReadParams& rp, SocketParams& sp,
                               LogBase& log) {
    return readChannelDataWait(channelNum, rp, sp, log);
}

bool SshTransport::readChannelDataWait(int32_t channelNum, SshReadParams& rp, SocketParams& sp,
                                       LogBase& log) {
    return readChannelData(channelNum, rp, sp, log);
}

bool SshTransport::readChannelData(int32_t channelNum, SshReadParams& rp, SocketParams& sp,
                                   LogBase& log) {
    CritSecExitor lock(this);
    SshChannel* channel = m_channelPool.checkoutChannel(channelNum);
    if (channel == nullptr) {
        log.logInfo("Channel no longer exists.");
        rp.m_channelGone = true;
        return true;
    }
    SshChannelReturn giveBack(&m_channelPool, channel);
    rp.m_channelNum = channelNum;

    // 1. What is held already.
    bool handed = false;
    if (rp.m_dataDest != nullptr && channel->m_receivedData.getSize() != 0) {
        if (!handOver(channel->m_receivedData, *rp.m_dataDest)) {
            log.logError("Out of memory.");
            return false;
        }
        handed = true;
    }
    if (rp.m_extDataDest != nullptr && channel->m_receivedExtData.getSize() != 0) {
        if (!handOver(channel->m_receivedExtData, *rp.m_extDataDest)) {
            log.logError("Out of memory.");
            return false;
        }
        handed = true;
    }
    if (handed) {
        copyFlags(*channel, rp);
        // The bytes were taken: the window they held may be granted again.
        return checkWindowAdjust(channel, 0, sp, log);
    }

    // 2. Wait for the next message of this channel.
    rp.m_messageType = 0;
    rp.m_messageChannel = -1;
    if (!checkKeepAlive(sp, log)) {
        log.logError("checkSendIgnore failed.");
        return false;
    }
    copyFlags(*channel, rp);
    rp.m_disconnected = channel->m_disconnected;
    if (channel->m_closeReceived || channel->m_disconnected) {
        return true;
    }
    if (rp.m_startTick == 0) {
        rp.m_startTick = os::getTickCount();
    }
    const uint32_t callStart = os::getTickCount();
    const bool hadEof = channel->m_eofReceived;
    const bool hadExitStatus = channel->m_exitStatusReceived;
    const bool hadExitSignal = channel->m_exitSignalReceived;

    for (;;) {
        const bool ok = sshReadMessage(rp, sp, log);
        if (rp.m_disconnected) {
            channel->m_disconnected = true;
        }
        if (!ok) {
            copyFlags(*channel, rp);
            rp.m_disconnected = channel->m_disconnected;
            return false;
        }
        warnTinyTotalTimeout(rp, 5, log);
        copyFlags(*channel, rp);
        if (channel->m_closeReceived) {
            if (log.m_verboseLogging) {
                log.logInfo("Returning because of CHANNEL_CLOSE");
            }
            return true;
        }
        if (channel->m_eofReceived && !hadEof) {
            if (log.m_verboseLogging) {
                log.logInfo("Returning because of channel EOF");
            }
            return true;
        }
        if (channel->m_exitStatusReceived && !hadExitStatus) {
            if (log.m_verboseLogging) {
                log.logInfo("Returning because of channel exit-status");
            }
            return true;
        }
        if (channel->m_exitSignalReceived && !hadExitSignal) {
            if (log.m_verboseLogging) {
                log.logInfo("Returning because of channel exit-signal");
            }
            return true;
        }
        if (rp.m_messageChannel == channelNum &&
            (rp.m_messageType == kMsgChannelRequest || rp.m_messageType == kMsgChannelData ||
             rp.m_messageType == kMsgExtendedData)) {
            return true;
        }
        if (rp.m_idleTimeoutMs == 0) {
            sp.m_timedOut = true;
            return false;
        }
        if (rp.m_totalTimeoutMs_wf != 0 &&
            os::getTickCount() - callStart > rp.m_totalTimeoutMs_wf) {
            log.logError(
                "SSH read channel timeout: Elapsed time greater than max total time allowed.");
            sp.m_timedOut = true;
            return false;
        }
    }
}

bool SshTransport::readChannelToClose(int32_t channelNum, SshReadParams& rp, SocketParams& sp,
                                      LogBase& log, bool& disconnected) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "readChannelToClose");
    disconnected = false;
    if (rp.m_expectHandler && rp.m_pHandler == nullptr) {
        log.logError("No m_pHandler.");
    }
    if (rp.m_startTick == 0) {
        rp.m_startTick = os::getTickCount();
    }
    DataBuffer scratch;
    for (;;) {
        warnTinyTotalTimeout(rp, 3, log);
        if (totalTimeoutElapsed(rp, sp)) {
            return false;
        }
        rp.m_receivedEof = false;
        rp.m_receivedClose = false;
        rp.m_messageChannel = -1;
        rp.m_messageCount = 0;
        scratch.clear();
        rp.m_dataDest = &scratch;
        rp.m_extDataDest = &scratch;
        const bool ok = readChannelData(channelNum, rp, sp, log);
        rp.m_dataDest = nullptr;
        rp.m_extDataDest = nullptr;
        if (rp.m_disconnected) {
            disconnected = true;
            log.logError("disconnected.");
            return false;
        }
        if (rp.m_channelGone) {
            log.logError("Channel no longer exists.");
            return false;
        }
        if (!ok && sp.hasOnlyTimeout()) {
            return false;
        }
        if (!ok) {
            log.logError("readChannelData failed.");
            return false;
        }
        if (sp.hasAnyError()) {
            sp.logSocketResults("readChannelData", log);
            return false;
        }
        if (sp.m_aborted) {
            log.logError("Aborted by app.");
            return false;
        }
        if (rp.m_receivedClose) {
            return true;
        }
    }
}

// ---------------------------------------------------------------------------
// Closing

bool SshTransport::closeChannel(int32_t channelNum, bool& disconnected, SshReadParams& rp,
                                SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "closeChannel");
    disconnected = false;
    if (rp.m_expectHandler && rp.m_pHandler == nullptr) {
        log.logError("No m_pHandler.");
    }
    bool ok = true;
    {
        SshChannel* channel = m_channelPool.checkoutChannel(channelNum);
        if (channel == nullptr) {
            log.logError("Channel not found.");
            log.logDataLong("clientChannelNum", channelNum);
            return false;
        }
        SshChannelReturn giveBack(&m_channelPool, channel);
        if (channel->m_closeSent) {
            log.logInfo("CHANNEL_CLOSE already sent for this channel.");
            log.logDataLong("clientChannelNum", channelNum);
            return true;
        }
        rp.m_channelNum = channelNum;
        if (!channelSendClose(channelNum, sp, log)) {
            log.logError("Failed to send channel CLOSE.");
            return false;
        }
        if (!channel->m_closeReceived) {
            ok = readChannelToClose(channelNum, rp, sp, log, disconnected);
            if (!ok) {
                log.logError("Failed to readToClose.");
            }
        }
    }
    m_channelPool.releaseClosedChannels(log);
    return ok;
}

bool SshTransport::channelSendClose(int32_t channelNum, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "channelSendClose");
    SshChannel* channel = m_channelPool.checkoutOpenChannel(channelNum);
    if (channel == nullptr) {
        log.logInfo("Open channel not found");
        log.logDataLong("clientChannelNum", channelNum);
        m_channelPool.logChannels(log);
        return true;
    }
    SshChannelReturn giveBack(&m_channelPool, channel);
    if (channel->m_closeSent) {
        log.logInfo("Warning: Already sent CLOSE on this channel...");
        log.logDataLong("clientChannelNum", channelNum);
    }
    DataBuffer payload;
    uint32_t total = 0;
    StringBuffer details;
    channelPairs(details, channelNum);
    if (!SshMessage::pack_byte(kMsgChannelClose, payload) ||
        !SshMessage::pack_uint32(channel->m_serverChannelNum, payload) ||
        !sendMessage("CHANNEL_CLOSE", details.getString(), payload, total, sp, log)) {
        log.logError("Error sending CLOSE");
        return false;
    }
    channel->setCloseSent();
    log.logInfo("Sent SSH Channel CLOSE");
    return true;
}

}  // namespace zavora
