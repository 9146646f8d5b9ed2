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

const char* reasonMeaning(uint32_t code) {
    switch (code) {
        case 1:
            return "Server says it is administratively prohibited.";
        case 2:
            return "Server says the connect failed (no further details provided by the server).";
        case 3:
            return "Server says it is an unknown channel type.";
        case 4:
            return "Server says it has a resource shortage.";
        default:
            return nullptr;
    }
}

// Hands what the channel holds to the read's destinations; handed tells
// whether anything went. False when memory runs out.
bool handOverHeld(SshChannel& c, SshReadParams& rp, bool& handed, LogBase& log) {
    handed = false;
    const struct {
        DataBuffer& held;
        DataBuffer* dest;
    } pairs[2] = {{c.m_receivedData, rp.m_dataDest}, {c.m_receivedExtData, rp.m_extDataDest}};
    for (const auto& p : pairs) {
        if (p.dest == nullptr || p.held.getSize() == 0) {
            continue;
        }
        if (!handOver(p.held, *p.dest)) {
            log.logError("Out of memory.");
            return false;
        }
        handed = true;
    }
    return true;
}

// Why a channel read returns now: the channel's CLOSE, or an EOF, exit
// status or exit signal that was not there when the read began; null when
// none.
const char* newEvent(const SshChannel& c, const SshChannel::Events& before) {
    if (c.m_closeReceived) {
        return "Returning because of CHANNEL_CLOSE";
    }
    if (c.m_eofReceived && !before.eof) {
        return "Returning because of channel EOF";
    }
    if (c.m_exitStatusReceived && !before.exitStatus) {
        return "Returning because of channel exit-status";
    }
    if (c.m_exitSignalReceived && !before.exitSignal) {
        return "Returning because of channel exit-signal";
    }
    return nullptr;
}

// What a read reports to its caller is no news to the next read of the
// channel.
void noteTold(SshChannel& c, const SshReadParams& rp) {
    c.m_toldReader.eof |= rp.m_receivedEof;
    c.m_toldReader.exitStatus |= rp.m_exitStatusSeen;
    c.m_toldReader.exitSignal |= rp.m_exitSignalSeen;
    c.m_toldReader.close |= rp.m_receivedClose;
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
    // Nothing goes out for a channel after its CLOSE: once both sides sent
    // theirs the server may give the number to a new channel, which a late
    // grant would widen beyond what we granted it.
    if (channel->isClosed()) {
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
    // Our CLOSE goes out under the send lock: looked at under it, no grant
    // follows it.
    CritSecExitor send(&m_sendLock);
    if (channel->m_closeSent) {
        return true;
    }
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
// Messages for a channel: one handler per type

bool SshTransport::sendChannelReply(bool success, SshChannel* channel, SocketParams& sp,
                                    LogBase& log) {
    // Nothing for the channel follows our CLOSE, which another thread may
    // have sent since the request came: looked at under the send lock.
    CritSecExitor send(&m_sendLock);
    if (channel->m_closeSent) {
        return true;
    }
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

// One message for one channel. Each handler reads its fields through the
// reader (past the type byte and the recipient already); a field that does
// not fit, data beyond the window we granted, or a message the channel's
// state cannot take ends the session (endWithProtocolError) before anything
// of it is delivered.
struct SshTransport::ChannelMessage {
    SshTransport& t;
    SshChannel& channel;
    uint8_t type;
    const DataBuffer& payload;
    SshReader& in;
    SshReadParams& rp;
    SocketParams& sp;
    LogBase& log;
    // The read's own channel: its destinations and result flags are used.
    bool forRead;

    bool fail(const char* what) { return t.endWithProtocolError(what, &rp, sp, log); }
    // A message taken in that cannot be kept: the two sides would part.
    bool outOfMemory() { return t.endOutOfMemory(&rp, sp, log); }
    // "<prefix><NAME><suffix>" as the reason of the end.
    bool failNamed(const char* prefix, const char* suffix) {
        StringBuffer what(prefix);
        what.append(messageName(type));
        what.append(suffix);
        return fail(what.getString());
    }
    bool malformed() { return failNamed("Malformed ", " message."); }
    // "<what> (N)" naming the field that did not fit, counted from the type
    // byte (1) and the recipient (2); then malformed().
    bool malformedField(const char* what) {
        StringBuffer msg(what);
        msg.append(" (");
        msg.appendUInt(in.fieldsRead() + 2);
        msg.append(")");
        log.logError(msg.getString());
        return malformed();
    }

    void sessionLine(const char* label, const char* name = nullptr, uint32_t value = 0,
                     const char* more = nullptr) {
        if (!t.m_sessionLog.enabled()) {
            return;
        }
        StringBuffer rest;
        channelPairs(rest, channel.m_clientChannelNum, name, value);
        if (more != nullptr) {
            rest.append(more);
        }
        rest.append("\r\n");
        t.sessionLogAppend("TRAN< ", label, rest.getString());
    }
    // "<NAME>: " and the channel.
    void sessionNameLine() {
        StringBuffer label(messageName(type));
        label.append(": ");
        sessionLine(label.getString());
    }
    bool returnPayload() {
        rp.m_dbReturnPayload.clear();
        return rp.m_dbReturnPayload.appendDb(payload) || outOfMemory();
    }
    void callHandler() {
        if (rp.m_pHandler != nullptr) {
            (void)rp.m_pHandler->handleChannelMessage(rp, &channel, log);
        }
    }
    // RFC 4254 section 5.2: the server may send no more than the window we
    // granted.
    bool withinWindow(uint32_t n) {
        if (n <= channel.m_localWindowLeft) {
            return true;
        }
        log.logDataUint32("numBytes", n);
        log.logDataUint32("windowLeft", channel.m_localWindowLeft);
        return failNamed("", " beyond the channel's window.");
    }
    // RFC 4254 section 5.3: no data follows the server's EOF. What comes
    // anyway is never delivered (the reader keeps the end it was told of);
    // it is counted off the window and granted again, as OpenSSH does. The
    // log names the first drop only (a server may send any number): the
    // CLOSE sums them up (droppedSummary).
    bool afterEof(uint32_t n) {
        if (!channel.m_eofReceived) {
            return false;
        }
        if (channel.m_droppedAfterEof++ == 0) {
            log.logInfo("Discarding data that came after the channel's EOF.");
            log.logDataUint32("numBytes", n);
        }
        channel.m_droppedBytesAfterEof += n;
        return true;
    }
    void droppedSummary() {
        if (channel.m_droppedAfterEof == 0) {
            return;
        }
        StringBuffer sum;
        sum.appendUInt(channel.m_droppedAfterEof);
        sum.append(" messages, ");
        sum.appendUInt64(channel.m_droppedBytesAfterEof);
        sum.append(" bytes");
        log.logData("discardedAfterEof", sum.getString());
    }
    // Takes n bytes off the window: a released channel is granted no more.
    bool consumed(uint32_t n) {
        if (channel.m_markedForRelease) {
            channel.m_localWindowLeft -= n;
            return true;
        }
        return t.checkWindowAdjust(&channel, n, sp, log);
    }

    bool dispatch();
    // After an answer to an open (or another reply for a channel being
    // opened): a confirmed channel goes into the pool at once, so that what
    // the server sends on it next reaches it; the opener is told. An open
    // whose opener gave it up is settled here: a late confirmation is
    // answered with CHANNEL_CLOSE (the server opened a channel nobody
    // wants), a late refusal drops the channel.
    bool settleOpen(bool abandoned);
    bool onWindowAdjust();
    bool onData();
    bool onExtendedData();
    bool onEof();
    bool onClose();
    bool onOpenConfirmation();
    bool onOpenFailure();
    bool onRequest();
    bool onReply();
};

bool SshTransport::ChannelMessage::dispatch() {
    switch (type) {
        case kMsgWindowAdjust:
            return onWindowAdjust();
        case kMsgChannelData:
            return onData();
        case kMsgExtendedData:
            return onExtendedData();
        case kMsgChannelEof:
            return onEof();
        case kMsgChannelClose:
            return onClose();
        case kMsgOpenConfirmation:
            return onOpenConfirmation();
        case kMsgOpenFailure:
            return onOpenFailure();
        case kMsgChannelRequest:
            return onRequest();
        case kMsgChannelSuccess:
        case kMsgChannelFailure:
            return onReply();
        default:
            log.logError("Unexpected SSH channel message.");
            log.logDataLong("messageType", type);
            return true;
    }
}

bool SshTransport::ChannelMessage::settleOpen(bool abandoned) {
    using State = SshPendingOpens::State;
    const int32_t num = channel.m_clientChannelNum;
    const State what = type == kMsgOpenConfirmation ? State::kConfirmed
                       : type == kMsgOpenFailure    ? State::kRefused
                                                    : State::kOther;
    if (what == State::kOther && abandoned) {
        // The answer is still to come.
        return true;
    }
    if (what == State::kConfirmed && !t.m_channels.pool.addChannel(&channel)) {
        return outOfMemory();
    }
    SshChannel* orphan = nullptr;
    t.m_opens.answer(num, what, type, orphan);
    if (orphan == nullptr) {
        // The opener takes it from here.
        return true;
    }
    if (what == State::kRefused) {
        delete orphan;
        return true;
    }
    // RFC 4254 section 5.3: the channel the server opened for an open we
    // gave up is closed at once, and let go as its CLOSE comes back.
    log.logInfo("Closing a channel whose open was given up.");
    log.logDataLong("clientChannelNum", num);
    (void)t.m_channels.pool.releaseChannel(num);
    return t.channelSendClose(num, sp, log);
}

bool SshTransport::ChannelMessage::onWindowAdjust() {
    uint32_t bytes = 0;
    if (!in.u32(bytes)) {
        log.logError("Failed to parse WINDOW_ADJUST message.");
        return malformed();
    }
    // The server's window is the send lock's.
    CritSecExitor send(&t.m_sendLock);
    // RFC 4254 section 5.2: the window may not grow past 2^32 - 1 bytes.
    if (bytes > 0xFFFFFFFFu - channel.m_serverWindowLeft) {
        log.logDataUint32("adjustSize", bytes);
        log.logDataUint32("serverWinSize", channel.m_serverWindowLeft);
        return fail("CHANNEL_WINDOW_ADJUST beyond 2^32-1 bytes.");
    }
    channel.m_serverWindowLeft += bytes;
    if (log.m_verboseLogging) {
        log.logDataUint32("adjustSize", bytes);
        log.logDataUint32("serverWinSize", channel.m_serverWindowLeft);
    }
    sessionLine("WINDOW_ADJUST: ", "numBytes", bytes);
    return true;
}

bool SshTransport::ChannelMessage::onData() {
    sessionLine("CHANNEL_DATA: ", "payloadSize", payload.getSize());
    const uint8_t* data = nullptr;
    uint32_t n = 0;
    if (!in.view(data, n)) {
        log.logError("Failed to parse CHANNEL_DATA message.");
        return malformed();
    }
    if (!withinWindow(n)) {
        return false;
    }
    if (afterEof(n)) {
        return consumed(n);
    }
    if (rp.m_pHandler != nullptr) {
        if (!returnPayload()) {
            return false;
        }
        callHandler();
        return consumed(n);
    }
    if (channel.m_markedForRelease) {
        // Nobody will read a released channel: count the bytes only.
        return consumed(n);
    }
    DataBuffer* dest =
        forRead && rp.m_dataDest != nullptr ? rp.m_dataDest : &channel.m_receivedData;
    if (n != 0 && !dest->append(data, n)) {
        return outOfMemory();
    }
    return consumed(n);
}

bool SshTransport::ChannelMessage::onExtendedData() {
    sessionLine("CHANNEL_EXTENDED_DATA: ", "payloadSize", payload.getSize());
    uint32_t code = 0;
    const uint8_t* data = nullptr;
    uint32_t n = 0;
    if (!in.u32(code) || !in.view(data, n)) {
        log.logError("Failed to parse EXTENDED_DATA message.");
        return malformed();
    }
    if (!withinWindow(n)) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo("Received extended data.");
    }
    if (afterEof(n)) {
        return consumed(n);
    }
    if (channel.m_markedForRelease) {
        return consumed(n);
    }
    DataBuffer* dest = rp.m_mergeExtended ? &channel.m_receivedData : &channel.m_receivedExtData;
    if (forRead && rp.m_extDataDest != nullptr) {
        dest = rp.m_extDataDest;
    }
    if (n != 0 && !dest->append(data, n)) {
        return outOfMemory();
    }
    return consumed(n);
}

bool SshTransport::ChannelMessage::onEof() {
    sessionLine("CHANNEL_EOF: ");
    channel.setEofReceived();
    if (forRead) {
        rp.m_receivedEof = true;
    }
    if (!returnPayload()) {
        return false;
    }
    callHandler();
    return true;
}

bool SshTransport::ChannelMessage::onClose() {
    sessionLine("CHANNEL_CLOSE: ");
    droppedSummary();
    channel.setCloseReceived();
    if (forRead) {
        rp.m_receivedClose = true;
    }
    if (!returnPayload()) {
        return false;
    }
    callHandler();
    // RFC 4254 section 5.3: answered once.
    if (!channel.m_closeSent) {
        (void)t.channelSendClose(channel.m_clientChannelNum, sp, log);
    }
    return true;
}

bool SshTransport::ChannelMessage::onOpenConfirmation() {
    sessionNameLine();
    // uint32 sender channel, uint32 initial window, uint32 maximum packet.
    uint32_t sender = 0;
    uint32_t window = 0;
    uint32_t maxPacket = 0;
    if (!in.u32(sender) || !in.u32(window) || !in.u32(maxPacket)) {
        return malformedField("Error parsing channel open response");
    }
    log.logDataUint32("ClientChannelNum", static_cast<uint32_t>(channel.m_clientChannelNum));
    log.logDataUint32("ServerChannelNum", sender);
    log.logDataUint32("ServerInitialWindowSize", window);
    log.logDataUint32("serverMaxPacketSize", maxPacket);
    CritSecExitor send(&t.m_sendLock);
    channel.m_serverChannelNum = sender;
    channel.m_serverInitialWindow = window;
    channel.m_serverWindowLeft = window;
    channel.m_serverMaxPacket = maxPacket;
    return returnPayload();
}

bool SshTransport::ChannelMessage::onOpenFailure() {
    sessionNameLine();
    // uint32 reason code, string description (the language tag is not read).
    uint32_t code = 0;
    StringBuffer description;
    if (!in.u32(code) || !in.text(description)) {
        return malformedField("Error parsing channel open failure");
    }
    channel.m_openFailCode = code;
    channel.m_openFailReason.setString(description.getString());
    log.logDataUint32("reasonCode", code);
    log.logDataSb("errorDescrip", description);
    if (const char* meaning = reasonMeaning(code)) {
        log.logData("reasonCodeMeaning", meaning);
    }
    return returnPayload();
}

bool SshTransport::ChannelMessage::onRequest() {
    if (log.m_verboseLogging && !rp.m_expectHandler) {
        log.logInfo("Received CHANNEL REQUEST message");
    }
    StringBuffer requestType;
    bool wantReply = false;
    if (!in.text(requestType) || !in.boolean(wantReply)) {
        log.logError("Failed to parse CHANNEL_REQUEST");
        return malformed();
    }
    log.logDataUint32("channelNum", static_cast<uint32_t>(channel.m_clientChannelNum));
    log.logDataSb("requestType", requestType);
    log.logDataBool("wantReply", wantReply);
    StringBuffer more(" request=\"");
    more.append(requestType.getString());
    more.append("\"");
    sessionLine("CHANNEL_REQUEST: ", nullptr, 0, more.getString());
    if (requestType.equals("exit-status")) {
        // RFC 4254 section 6.10: uint32 exit status; never answered.
        uint32_t status = 0;
        if (!in.u32(status)) {
            return malformed();
        }
        channel.m_exitStatusReceived = true;
        channel.m_exitStatus = status;
        log.logDataUint32("exitStatusCode", status);
    } else if (requestType.containsSubstringNoCase("keepalive") ||
               requestType.containsSubstringNoCase("keep-alive")) {
        DataBuffer empty;
        if (!t.sendIgnore(empty, sp, log)) {
            return false;
        }
        if (wantReply) {
            if (!t.sendChannelReply(false, &channel, sp, log)) {
                return false;
            }
            t.sessionLogAppend("TRAN* ", "(this is not actually a failure, it is normal)", "\r\n");
        }
    } else if (requestType.equals("exit-signal")) {
        // RFC 4254 section 6.10: string signal name, boolean core dumped,
        // string error message (the language tag is not read); never
        // answered.
        StringBuffer signalName;
        bool coreDumped = false;
        StringBuffer errorMessage;
        if (!in.text(signalName) || !in.boolean(coreDumped) || !in.text(errorMessage)) {
            return malformed();
        }
        channel.m_exitSignalReceived = true;
        channel.m_exitSignalName.setString(signalName.getString());
        channel.m_coreDumped = coreDumped;
        channel.m_exitErrorMessage.setString(errorMessage.getString());
        log.logDataSb("signalName", signalName);
        log.logDataBool("coreDumped", coreDumped);
        log.logDataSb("errorMessage", errorMessage);
    } else if (wantReply) {
        if (!t.sendChannelReply(false, &channel, sp, log)) {
            return false;
        }
    }
    return returnPayload();
}

bool SshTransport::ChannelMessage::onReply() {
    sessionNameLine();
    return returnPayload();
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
    if (m_session.ended) {
        rp.m_disconnected = true;
        return false;
    }
    // The type byte and the recipient channel, read as the loop read them.
    SshReader in(payload, 1);
    uint32_t recipient = 0;
    if (payload.getSize() == 0 || !in.u32(recipient)) {
        StringBuffer what("Malformed ");
        what.append(messageName(type));
        what.append(" message.");
        return endWithProtocolError(what.getString(), &rp, sp, log);
    }

    SshChannel* channel = m_channels.pool.checkoutChannel(clientChannelNum);
    SshChannelReturn giveBack(&m_channels.pool, channel);
    // A channel whose open awaits its answer, whichever thread opens it (or
    // whose opener stopped waiting).
    SshPendingOpens::State openState = SshPendingOpens::State::kNone;
    if (channel == nullptr && clientChannelNum != -1) {
        channel = m_opens.awaiting(clientChannelNum, openState);
    }
    const bool opening = channel != nullptr && openState != SshPendingOpens::State::kNone;
    if (channel == nullptr && !m_channels.pool.wasHandedOut(clientChannelNum)) {
        // RFC 4254 section 5: the recipient channel is a number we sent in
        // a CHANNEL_OPEN; no other can be the late message of a race.
        StringBuffer what(messageName(type));
        what.append(" for a channel that was never opened.");
        log.logDataLong("clientChannelNum", clientChannelNum);
        return endWithProtocolError(what.getString(), &rp, sp, log);
    }
    if (channel == nullptr) {
        // A number we no longer hold: the answer to an open we stopped
        // waiting for, or what the server sent for a channel we let go.
        // Nothing of it is delivered, and the reads of other channels go on.
        log.logInfo("Discarding a message for a channel that no longer exists.");
        log.logDataLong("clientChannelNum", clientChannelNum);
        log.logDataLong("messageType", type);
        return true;
    }
    const bool openReply = type == kMsgOpenConfirmation || type == kMsgOpenFailure;
    const bool reply = type == kMsgChannelSuccess || type == kMsgChannelFailure;
    ChannelMessage m{
        *this,   *channel, type,
        payload, in,       rp,
        sp,      log,      rp.m_channelNum != -1 && rp.m_channelNum == clientChannelNum};
    // RFC 4254 section 5.1: the answer to an open comes once, for a channel
    // being opened; until then the channel takes nothing else (the replies
    // 99 and 100 pass to the opener, which refuses them). Section 5.3:
    // nothing follows the server's CLOSE.
    if (openReply && !opening) {
        return m.failNamed("", " for a channel that is not being opened.");
    }
    if ((opening && !openReply && !reply) || channel->m_closeReceived) {
        return m.failNamed("", " for a channel that is not open.");
    }
    if (!m.dispatch()) {
        return false;
    }
    return !opening || m.settleOpen(openState == SshPendingOpens::State::kAbandoned);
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

bool SshTransport::handOverHeldData(SshChannel& channel, SshReadParams& rp, SocketParams& sp,
                                    LogBase& log, bool& handed) {
    CritSecExitor lock(this);
    if (!handOverHeld(channel, rp, handed, log)) {
        return false;
    }
    if (!handed) {
        return true;
    }
    copyFlags(channel, rp);
    // The bytes were taken: the window they held may be granted again.
    if (!checkWindowAdjust(&channel, 0, sp, log)) {
        // A send that fails ends the session.
        rp.m_disconnected = m_session.ended;
        return false;
    }
    return true;
}

SshTransport::ChannelLook SshTransport::lookAtChannel(SshChannel& channel,
                                                      const SshChannel::Events& told,
                                                      const TakenMessage& last, SshReadParams& rp,
                                                      SocketParams& sp, LogBase& log) {
    // Held data first: it came before anything still to be read.
    bool handed = false;
    if (!handOverHeldData(channel, rp, sp, log, handed)) {
        return ChannelLook::kFailed;
    }
    if (handed) {
        return ChannelLook::kEnds;
    }
    copyFlags(channel, rp);
    // Nothing held, and the session over: whatever ends the read says so.
    rp.m_disconnected = channel.m_disconnected;
    if (const char* why = newEvent(channel, told)) {
        // An EOF (exit status, exit signal) another thread's read took in
        // ends this read as it would have ended the read of this channel
        // that took it in.
        if (log.m_verboseLogging) {
            log.logInfo(why);
        }
        return ChannelLook::kEnds;
    }
    // What this read's last take brought straight to it.
    if (last.taken && last.channel == channel.m_clientChannelNum &&
        (last.type == kMsgChannelRequest || last.type == kMsgChannelData ||
         last.type == kMsgExtendedData)) {
        return ChannelLook::kEnds;
    }
    return ChannelLook::kNothing;
}

bool SshTransport::readChannelData(int32_t channelNum, SshReadParams& rp, SocketParams& sp,
                                   LogBase& log) {
    // The borrow keeps the channel alive while the transport lock comes and
    // goes.
    SshChannel* channel = m_channels.pool.checkoutChannel(channelNum);
    if (channel == nullptr) {
        log.logInfo("Channel no longer exists.");
        rp.m_channelGone = true;
        return true;
    }
    SshChannelReturn giveBack(&m_channels.pool, channel);
    rp.m_channelNum = channelNum;
    // Nothing taken in yet by this read.
    rp.m_messageType = 0;
    rp.m_messageChannel = -1;
    return readUntilChannelEvent(*channel, rp, sp, log);
}

uint32_t SshTransport::channelReadLeftMs(const SshReadParams& rp, uint32_t readStart) {
    uint32_t left = rp.m_totalTimeoutMs_wf != 0 ? deadlineOf(rp).leftMs() : 0xFFFFFFFFu;
    if (rp.m_idleTimeoutMs != 0) {
        const uint32_t waited = os::getTickCount() - readStart;
        const uint32_t idleLeft = waited >= rp.m_idleTimeoutMs ? 0 : rp.m_idleTimeoutMs - waited;
        left = idleLeft < left ? idleLeft : left;
    }
    return left;
}

bool SshTransport::channelReadPassed(SshReadParams& rp, uint32_t readStart) {
    SocketParams quiet(nullptr);
    return totalTimeoutElapsed(rp, quiet) ||
           (rp.m_idleTimeoutMs != 0 && os::getTickCount() - readStart >= rp.m_idleTimeoutMs);
}

bool SshTransport::readTimeIsUp(SshReadParams& rp, SocketParams& sp, LogBase& log) {
    if (totalTimeoutElapsed(rp, sp)) {
        log.logError("SSH read channel timeout: Elapsed time greater than max total time allowed.");
    }
    sp.m_timedOut = true;
    // A key exchange that has run as long as the read may wait would hold
    // every later read and send as well.
    (void)endIfKeyExchangeOverdue(rp, sp, log);
    rp.m_disconnected = rp.m_disconnected || m_session.ended;
    return false;
}

bool SshTransport::readUntilChannelEvent(SshChannel& channel, SshReadParams& rp, SocketParams& sp,
                                         LogBase& log) {
    const uint32_t idleMs = rp.m_idleTimeoutMs;
    const uint32_t readStart = os::getTickCount();
    if (rp.m_startTick == 0) {
        rp.m_startTick = readStart;
    }
    SshChannel::Events told{};
    bool firstLook = true;
    TakenMessage last;
    ServerWaiter waiter(*this);
    for (;;) {
        // Whatever is taken in from here on wakes the wait below.
        const uint64_t seen = takesSoFar();
        {
            // The look waits for the transport lock no longer than the read
            // has left: a thread that holds it long (answering a flood of
            // requests) keeps no read past its limit.
            CritSecExitor lock(this, channelReadLeftMs(rp, readStart));
            if (!lock.held()) {
                log.logInfo("The transport stayed busy until the read's limit.");
                return readTimeIsUp(rp, sp, log);
            }
            if (firstLook) {
                told = channel.m_toldReader;
            }
            // a. What the channel has got, whoever took it in.
            switch (lookAtChannel(channel, told, last, rp, sp, log)) {
                case ChannelLook::kEnds:
                    noteTold(channel, rp);
                    return true;
                case ChannelLook::kFailed:
                    return false;
                case ChannelLook::kNothing:
                    break;
            }
            if (firstLook) {
                firstLook = false;
                if (!checkKeepAlive(sp, log)) {
                    log.logError("checkSendIgnore failed.");
                    rp.m_disconnected = m_session.ended;
                    return false;
                }
                if (channel.m_disconnected) {
                    noteTold(channel, rp);
                    return true;
                }
            }
        }
        // A message taken in that was not for this read: its limits hold
        // whatever else keeps coming.
        if (last.taken && channelReadPassed(rp, readStart)) {
            return readTimeIsUp(rp, sp, log);
        }

        // b. One message waiting on the socket, for any channel, without
        // waiting for it, unless another thread takes the messages in; the
        // next look reports it when it concerns the channel.
        const Take take = takeInOne(rp, sp, log);
        warnTinyTotalTimeout(rp, 5, log);
        last = take.message;
        if (take.kind == Take::kTaken) {
            continue;
        }
        if (take.kind == Take::kFailed) {
            copyFlags(channel, rp);
            rp.m_disconnected = rp.m_disconnected || channel.m_disconnected || m_session.ended;
            return false;
        }
        // Nothing waits, or another thread takes it in (or the read's total
        // time is up: below).
        sp.initFlags();

        // c. Nothing for this read yet. Its wait counts from its start:
        // whatever comes for the other channels (and the answers to this
        // channel's sends) is no news to it, however long it goes on.
        if (idleMs == 0) {
            sp.m_timedOut = true;
            return false;
        }
        if (channelReadPassed(rp, readStart)) {
            return readTimeIsUp(rp, sp, log);
        }
        // d. Wait without a lock: for the server's bytes, or for another
        // thread to take in what this read waits for.
        if (!waitForServerUnlocked(waiter, channelReadLeftMs(rp, readStart), seen, sp)) {
            log.logError("Aborted by app.");
            return false;
        }
    }
}

bool SshTransport::readChannelToClose(int32_t channelNum, SshReadParams& rp, SocketParams& sp,
                                      LogBase& log, bool& disconnected) {
    // No transport lock of its own: each read takes it for its looks only.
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
    LogContextExitor ctx(log, "closeChannel");
    disconnected = false;
    if (rp.m_expectHandler && rp.m_pHandler == nullptr) {
        log.logError("No m_pHandler.");
    }
    bool ok = true;
    {
        SshChannel* channel = m_channels.pool.checkoutChannel(channelNum);
        if (channel == nullptr && m_channels.pool.wasHandedOut(channelNum)) {
            // A channel of this session that is gone from the pool ended
            // both ways (or was refused or let go): nothing is left to close.
            log.logInfo("The channel has ended already.");
            log.logDataLong("clientChannelNum", channelNum);
            return true;
        }
        if (channel == nullptr) {
            log.logError("Channel not found.");
            log.logDataLong("clientChannelNum", channelNum);
            return false;
        }
        SshChannelReturn giveBack(&m_channels.pool, channel);
        if (channel->m_closeSent) {
            log.logInfo("CHANNEL_CLOSE already sent for this channel.");
            log.logDataLong("clientChannelNum", channelNum);
            return true;
        }
        // The close's limits count from here, as a read's: its wait for the
        // send lock, and then for the server's CLOSE.
        const uint32_t start = os::getTickCount();
        if (rp.m_startTick == 0) {
            rp.m_startTick = start;
        }
        rp.m_channelNum = channelNum;
        if (!channelSendClose(channelNum, sp, log, channelReadLeftMs(rp, start))) {
            log.logError("Failed to send channel CLOSE.");
            // A send that fails ends the session; one that never got the
            // send lock sent nothing.
            disconnected = m_session.ended;
            return false;
        }
        // The wait for the server's CLOSE holds the transport lock only to
        // look, as a channel read does.
        if (!channel->m_closeReceived) {
            ok = readChannelToClose(channelNum, rp, sp, log, disconnected);
            if (!ok) {
                log.logError("Failed to readToClose.");
            }
        }
    }
    releaseClosedChannels(log);
    return ok;
}

bool SshTransport::channelSendClose(int32_t channelNum, SocketParams& sp, LogBase& log,
                                    uint32_t waitMs) {
    LogContextExitor ctx(log, "channelSendClose");
    SshChannel* channel = m_channels.pool.checkoutOpenChannel(channelNum);
    if (channel == nullptr) {
        log.logInfo("Open channel not found");
        log.logDataLong("clientChannelNum", channelNum);
        m_channels.pool.logChannels(log);
        return true;
    }
    SshChannelReturn giveBack(&m_channels.pool, channel);
    // The CLOSE and its flag go together under the send lock: no piece of a
    // send, and no window grant, follows it.
    CritSecExitor send(&m_sendLock, waitMs);
    if (!send.held()) {
        log.logError("The transport was busy sending until the close's limit.");
        sp.m_timedOut = true;
        return false;
    }
    if (channel->m_closeSent) {
        // RFC 4254 section 5.3: one CLOSE a side. The owner's close and the
        // answer to the server's CLOSE may both come here, from two threads,
        // having seen none sent: a second CLOSE would name a channel the
        // server may have freed, which ends the session.
        log.logInfo("Warning: Already sent CLOSE on this channel...");
        log.logDataLong("clientChannelNum", channelNum);
        return true;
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
