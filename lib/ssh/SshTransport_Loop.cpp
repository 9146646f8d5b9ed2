// The message loop and the transport-level messages (RFC 4253 sections 11
// and 4252 section 5.4, RFC 4254 section 4), the end of a session after a
// protocol error, the keep-alive, message names, the session log and the
// text-property test.

#include <array>
#include <atomic>

#include "core/base/CritSecExitor.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/SshTransport.h"
#include "ssh/kex/SshKexMethod.h"

namespace zavora {

namespace {

// Message numbers the loop handles itself.
constexpr uint8_t kMsgDisconnect = 1;
constexpr uint8_t kMsgIgnore = 2;
constexpr uint8_t kMsgUnimplemented = 3;
constexpr uint8_t kMsgDebug = 4;
constexpr uint8_t kMsgKexInit = 20;
constexpr uint8_t kMsgNewKeys = 21;
constexpr uint8_t kMsgKexReply31 = 31;
constexpr uint8_t kMsgKexReply33 = 33;
constexpr uint8_t kMsgUserauthBanner = 53;
constexpr uint8_t kMsgGlobalRequest = 80;
constexpr uint8_t kMsgRequestFailure = 82;
constexpr uint8_t kMsgChannelOpen = 90;
constexpr uint8_t kMsgChannelOpenFailure = 92;
constexpr uint8_t kMsgChannelFirst = 91;
constexpr uint8_t kMsgChannelLast = 100;
constexpr uint8_t kMsgWindowAdjust = 93;

// CHANNEL_OPEN_FAILURE reason codes (RFC 4254 section 5.1).
constexpr uint32_t kOpenAdministrativelyProhibited = 1;
constexpr uint32_t kOpenUnknownChannelType = 3;

constexpr uint32_t kDefaultTotalMs = 30000;
// How long a key exchange may run when the read that waits for it polls
// and has no total limit.
constexpr uint32_t kKeyExchangeWaitMs = 60000;

// Warnings given about a 5-ms total limit in this process.
std::atomic<uint32_t> g_tinyTimeoutWarnings{0};

struct NamedMessage {
    uint8_t number;
    const char* name;
};

constexpr NamedMessage kNamed[] = {
    {1, "DISCONNECT"},
    {2, "IGNORE"},
    {3, "UNIMPLEMENTED"},
    {4, "DEBUG"},
    {5, "SERVICE_REQUEST"},
    {6, "SERVICE_ACCEPT"},
    {20, "KEXINIT"},
    {21, "NEWKEYS"},
    {30, "KEXDH_INIT"},
    {31, "KEX_DH_GEX_GROUP/KEXDH_REPLY"},
    {32, "KEX_DH_GEX_INIT"},
    {33, "KEX_DH_GEX_REPLY"},
    {50, "USERAUTH_REQUEST"},
    {51, "USERAUTH_FAILURE"},
    {52, "USERAUTH_SUCCESS"},
    {53, "USERAUTH_BANNER"},
    {60, "USERAUTH_PK_OK"},
    {61, "USERAUTH_INFO_RESPONSE"},
    {80, "GLOBAL_REQUEST"},
    {81, "REQUEST_SUCCESS"},
    {82, "REQUEST_FAILURE"},
    {90, "CHANNEL_OPEN"},
    {91, "CHANNEL_OPEN_CONFIRMATION"},
    {92, "CHANNEL_OPEN_FAILURE"},
    {93, "CHANNEL_WINDOW_ADJUST"},
    {94, "CHANNEL_DATA"},
    {95, "CHANNEL_EXTENDED_DATA"},
    {96, "CHANNEL_EOF"},
    {97, "CHANNEL_CLOSE"},
    {98, "CHANNEL_REQUEST"},
    {99, "CHANNEL_SUCCESS"},
    {100, "CHANNEL_FAILURE"},
};

// All 256 names: the table's, else the decimal text of the number.
struct MessageNames {
    char decimal[256][4] = {};
    const char* named[256] = {};
};

constexpr MessageNames makeMessageNames() {
    MessageNames t;
    for (int i = 0; i < 256; ++i) {
        int k = 0;
        if (i >= 100) {
            t.decimal[i][k++] = static_cast<char>('0' + i / 100);
        }
        if (i >= 10) {
            t.decimal[i][k++] = static_cast<char>('0' + (i / 10) % 10);
        }
        t.decimal[i][k++] = static_cast<char>('0' + i % 10);
        t.decimal[i][k] = '\0';
    }
    for (const NamedMessage& m : kNamed) {
        t.named[m.number] = m.name;
    }
    return t;
}

constexpr MessageNames kMessageNames = makeMessageNames();

static_assert(kMessageNames.decimal[7][0] == '7' && kMessageNames.decimal[7][1] == '\0');
static_assert(kMessageNames.decimal[255][2] == '5');

}  // namespace

const char* SshTransport::messageName(uint8_t number) {
    const char* n = kMessageNames.named[number];
    return n != nullptr ? n : kMessageNames.decimal[number];
}

void SshTransport::resetTinyTimeoutWarningsForTest() { g_tinyTimeoutWarnings.store(0); }

// ---------------------------------------------------------------------------
// Time limits

namespace {

// A read's total limit as the read loops apply it: 0 is none, and a limit
// below a second stands for kDefaultTotalMs.
uint32_t totalLimitMs(uint32_t limitMs) {
    return limitMs != 0 && limitMs < 1000 ? kDefaultTotalMs : limitMs;
}

}  // namespace

SshPacketLayer::Deadline SshTransport::deadlineOf(const SshReadParams& rp) {
    return SshPacketLayer::Deadline{rp.m_startTick, totalLimitMs(rp.m_totalTimeoutMs_wf)};
}

bool SshTransport::totalTimeoutElapsed(SshReadParams& rp, SocketParams& sp) {
    if (rp.m_totalTimeoutMs_wf == 0) {
        return false;
    }
    const uint32_t now = os::getTickCount();
    if (rp.m_startTick == 0) {
        rp.m_startTick = now;
    }
    rp.m_totalTimeoutMs_wf = totalLimitMs(rp.m_totalTimeoutMs_wf);
    if (now - rp.m_startTick > rp.m_totalTimeoutMs_wf) {
        sp.m_timedOut = true;
        return true;
    }
    return false;
}

void SshTransport::warnTinyTotalTimeout(SshReadParams& rp, uint32_t loopNumber, LogBase& log) {
    if (rp.m_totalTimeoutMs_wf == kTinyTotalTimeoutMs) {
        rp.m_totalTimeoutMs_wf = kDefaultTotalMs;
        if (g_tinyTimeoutWarnings.fetch_add(1) < kMaxTinyTimeoutWarnings) {
            StringBuffer msg("sshRp.m_totalTimeoutMs_wf is too small (");
            msg.appendUInt(loopNumber);
            msg.append(")");
            log.logInfo(msg.getString());
        }
    }
}

// ---------------------------------------------------------------------------
// The end of a session

void SshTransport::endSession(const char* what, uint32_t reasonCode, uint32_t closeWaitMs,
                              SshReadParams* rp, SocketParams& sp, LogBase& log) {
    // The send lock alone: a sender that holds it ends the session too, and
    // nothing it reaches is the transport lock's (the end and the exchange's
    // progress are atomic).
    CritSecExitor lock(&m_sendLock);
    if (!m_session.ended && !sp.m_connectionClosed) {
        // RFC 4253 section 11.1: the peer is told why before the TCP close,
        // unless our NEWKEYS went out and the server's has not come: the
        // server then reads under keys this side has not installed yet. The
        // DISCONNECT goes out even when the caller cancelled: it is one
        // small packet, and its send is bounded by the transport's timeout.
        if (what != nullptr) {
            DataBuffer payload;
            uint32_t total = 0;
            SocketParams quiet(nullptr);
            if (m_kex.awaitingNewKeys) {
                log.logInfo("No DISCONNECT between our NEWKEYS and the server's.");
            } else if (!SshMessage::pack_byte(kMsgDisconnect, payload) ||
                       !SshMessage::pack_uint32(reasonCode, payload) ||
                       !SshMessage::pack_string(what, payload) ||
                       !SshMessage::pack_string("en", payload) ||
                       !sendPacket("DISCONNECT", what, payload, total, SshPacketLayer::Deadline{},
                                   quiet, log)) {
                log.logError("Error sending disconnect");
            }
        }
        m_endpoint.closeConnection(closeWaitMs, sp.m_progressMonitor, log, false);
    }
    m_session.ended = true;
    // What waited for new keys that will never come is dropped.
    m_kex.dropHeld();
    m_kex.running = false;
    // Every channel's reader fails from now on, whichever thread it is.
    m_channels.pool.markAllDisconnected();
    if (rp != nullptr) {
        rp->m_disconnected = true;
    }
    sp.m_connectionClosed = true;
    // The threads waiting without the lock learn it at once.
    noteTakenIn();
}

bool SshTransport::endWithProtocolError(const char* what, SshReadParams* rp, SocketParams& sp,
                                        LogBase& log, uint32_t reasonCode) {
    StringBuffer line("SSH protocol error: ");
    line.append(what);
    log.logError(line.getString());
    endSession(what, reasonCode, m_settings.timeoutMs.load(), rp, sp, log);
    sp.m_fatalError = true;
    return false;
}

bool SshTransport::endWithPacketFault(SshReadParams* rp, SocketParams& sp, LogBase& log) {
    // RFC 4253 sections 6 and 11.1: the packet layer found the fault before
    // anything of the packet was used. A MAC that fails has its own reason
    // code; our direction is keyed apart and still works.
    const SshPacketLayer::Fault fault = m_packets.fault();
    const char* what = m_packets.faultText();
    return endWithProtocolError(
        what != nullptr ? what : "Invalid packet.", rp, sp, log,
        fault == SshPacketLayer::Fault::kMac ? kDisconnectMacError : kDisconnectProtocolError);
}

bool SshTransport::endAfterFailedRead(SshReadParams* rp, SocketParams& sp, LogBase& log) {
    // The packet layer's fault is the receive lock's, which the caller holds.
    const SshPacketLayer::Fault fault = m_packets.fault();
    switch (fault) {
        case SshPacketLayer::Fault::kNone:
            // A time-out between packets leaves the session, unless the read
            // waited for a key exchange that has run too long.
            if (rp != nullptr) {
                (void)endIfKeyExchangeOverdue(*rp, sp, log);
            }
            return false;
        case SshPacketLayer::Fault::kFraming:
        case SshPacketLayer::Fault::kMac:
            return endWithPacketFault(rp, sp, log);
        case SshPacketLayer::Fault::kStalled:
        case SshPacketLayer::Fault::kLost:
            break;
    }
    const char* what = m_packets.faultText();
    if (fault == SshPacketLayer::Fault::kStalled) {
        return endStalled(what, rp, sp, log);
    }
    // A connection that ended or failed hears nothing.
    StringBuffer line("SSH session ended: ");
    line.append(what);
    log.logError(line.getString());
    endSession(nullptr, 0, kCloseTcpWaitMs, rp, sp, log);
    return false;
}

bool SshTransport::endStalled(const char* what, SshReadParams* rp, SocketParams& sp, LogBase& log) {
    StringBuffer line("SSH session ended: ");
    line.append(what);
    log.logError(line.getString());
    // The stream is left where the time ran out (the server's mid-packet,
    // or a channel's data part sent) while ours still works: the server is
    // told, and the close does not wait long for a peer that may never
    // finish.
    endSession(what, kDisconnectByApplication, kCloseTcpWaitMs, rp, sp, log);
    return false;
}

bool SshTransport::endIfKeyExchangeOverdue(SshReadParams& rp, SocketParams& sp, LogBase& log) {
    // No transport lock: a read whose wait for it ran out comes here too.
    if (!m_kex.running || m_session.ended || !sp.m_timedOut || sp.m_aborted) {
        return false;
    }
    uint32_t limitMs = totalLimitMs(rp.m_totalTimeoutMs_wf);
    if (limitMs == 0) {
        limitMs = rp.m_idleTimeoutMs != 0 ? rp.m_idleTimeoutMs : kKeyExchangeWaitMs;
    }
    const uint32_t ranMs = os::getTickCount() - m_kex.startTick;
    if (ranMs < limitMs) {
        return false;
    }
    // RFC 4253 section 7.1: no channel may move until the exchange ends; one
    // that never does would hold every later read and send for its whole
    // limit.
    log.logError("The key exchange did not complete within the read's time limit.");
    log.logDataUint32("keyExchangeMs", ranMs);
    return endStalled(kKeyExchangeTimedOut, &rp, sp, log);
}

bool SshTransport::endAfterFailedSend(SocketParams& sp, LogBase& log) {
    CritSecExitor lock(&m_sendLock);
    const char* what = m_packets.sendFaultText();
    StringBuffer line("SSH session ended: ");
    line.append(what != nullptr ? what : "A packet could not be sent.");
    log.logError(line.getString());
    // RFC 4253 section 6: the server reads packet after packet; behind a
    // packet that did not go out whole, or whose sequence number and cipher
    // state were spent, nothing can be read, a DISCONNECT included. The
    // flags of the failed send (a time-out, a cancel) stay.
    endSession(nullptr, 0, kCloseTcpWaitMs, nullptr, sp, log);
    return false;
}

bool SshTransport::endOutOfMemory(SshReadParams* rp, SocketParams& sp, LogBase& log) {
    constexpr const char* kWhat = "Out of memory.";
    StringBuffer line("SSH session ended: ");
    line.append(kWhat);
    log.logError(line.getString());
    // A message taken in but not handled, or an answer owed but not sent,
    // would leave the two sides apart for good.
    endSession(kWhat, kDisconnectByApplication, kCloseTcpWaitMs, rp, sp, log);
    sp.m_fatalError = true;
    return false;
}

// ---------------------------------------------------------------------------
// The loop: one step per stage and one handler per message type

struct SshTransport::MessageLoop {
    // What a handler tells the loop.
    enum class Next { kRead, kReturn, kFail };

    SshTransport& t;
    SshReadParams& rp;
    SocketParams& sp;
    LogBase& log;
    const DataBuffer& msg;

    Next fail(const char* what) {
        (void)t.endWithProtocolError(what, &rp, sp, log);
        return Next::kFail;
    }
    // "Malformed <NAME> message."
    Next malformed(uint8_t type) {
        StringBuffer what("Malformed ");
        what.append(messageName(type));
        what.append(" message.");
        return fail(what.getString());
    }
    Next unexpected(uint8_t type) {
        StringBuffer what("Unexpected ");
        what.append(messageName(type));
        what.append(" message.");
        return fail(what.getString());
    }
    Next outOfMemory() {
        (void)t.endOutOfMemory(&rp, sp, log);
        return Next::kFail;
    }

    // Reads packets until one has a payload; false when the read fails.
    bool readMessage(DataBuffer& into);
    Next dispatch(uint8_t type);

    // Transport messages.
    Next onIgnore() { return Next::kRead; }
    Next onDebug();
    Next onUnimplemented();
    Next onUserauthBanner();
    Next onGlobalRequest();
    Next onDisconnect();
    // A channel the server asks to open (RFC 4254 section 5.1): refused.
    Next onChannelOpen();
    // A message type this transport does not know (RFC 4253 section 11.4).
    Next onUnknown(uint8_t type);
    // A known message the loop leaves to its caller (the set-up code reads
    // its messages from here).
    Next onOther();

    // The key exchange: every step checks that the exchange expects it.
    Next onKexInit();
    Next onKexReply(uint8_t type);
    Next onNewKeys();
    // A failed step ends the session: a protocol error when its message did
    // not parse, else a failed key exchange.
    Next kexFailed(const char* step, uint8_t type);

    Next onChannelMessage(uint8_t type);

    // Marks, for the waiters of waitForServerUnlocked, that a thread holds
    // the receive lock to take messages in, for the object's life; at its
    // end the waiters for it are woken.
    class Receiving {
    public:
        explicit Receiving(SshTransport& t);
        ~Receiving();
        Receiving(const Receiving&) = delete;
        Receiving& operator=(const Receiving&) = delete;

    private:
        ServerWait& m_w;
        bool m_was;
    };
};

SshTransport::MessageLoop::Receiving::Receiving(SshTransport& t) : m_w(t.m_serverWait) {
    m_w.cond.lock();
    m_was = m_w.receiving;
    m_w.receiving = true;
    m_w.cond.unlock();
}

SshTransport::MessageLoop::Receiving::~Receiving() {
    m_w.cond.lock();
    m_w.receiving = m_was;
    if (!m_was && m_w.sleepingForReceive != 0) {
        m_w.wake();
    }
    m_w.cond.unlock();
}

bool SshTransport::MessageLoop::readMessage(DataBuffer& into) {
    for (;;) {
        t.warnTinyTotalTimeout(rp, 1, log);
        if (rp.m_channelNum != -1 && t.totalTimeoutElapsed(rp, sp)) {
            return t.endIfKeyExchangeOverdue(rp, sp, log);
        }
        const bool poll = rp.m_idleTimeoutMs == 0;
        if (!t.m_packets.read(into, poll, poll ? 5 : rp.m_idleTimeoutMs, deadlineOf(rp), sp, log)) {
            const SshPacketLayer::Fault fault = t.m_packets.fault();
            if (fault != SshPacketLayer::Fault::kFraming && fault != SshPacketLayer::Fault::kMac &&
                !sp.hasOnlyTimeout()) {
                sp.logSocketResults("sshReadMessage", log);
            }
            return t.endAfterFailedRead(&rp, sp, log);
        }
        if (sp.pollAbort(log)) {
            sp.m_aborted = true;
            log.logError("Aborted by app.");
            return false;
        }
        if (into.getSize() != 0) {
            return true;
        }
    }
}

SshTransport::MessageLoop::Next SshTransport::MessageLoop::dispatch(uint8_t type) {
    switch (type) {
        case kMsgIgnore:
        case kMsgDebug:
        case kMsgUnimplemented:
        case kMsgUserauthBanner:
        case kMsgGlobalRequest:
            (void)t.handleTransportMessage(type, msg, rp, sp, log);
            return t.m_session.ended || sp.hasAnyError() ? Next::kFail : Next::kRead;
        case kMsgDisconnect:
            return onDisconnect();
        case kMsgChannelOpen:
            return onChannelOpen();
        case kMsgKexInit:
            return onKexInit();
        case kMsgKexReply31:
        case kMsgKexReply33:
            return onKexReply(type);
        case kMsgNewKeys:
            return onNewKeys();
        default:
            break;
    }
    if (type >= kMsgChannelFirst && type <= kMsgChannelLast) {
        return onChannelMessage(type);
    }
    if (kMessageNames.named[type] == nullptr) {
        return onUnknown(type);
    }
    return onOther();
}

SshTransport::MessageLoop::Next SshTransport::MessageLoop::onDebug() {
    // byte 4, boolean always_display, string message, string language tag.
    SshReader in(msg, 1);
    bool display = false;
    StringBuffer text;
    StringBuffer language;
    if (!in.boolean(display) || !in.text(text) || !in.text(language)) {
        return malformed(kMsgDebug);
    }
    if (log.m_verboseLogging) {
        log.logInfo("[SSH] Received DEBUG message");
    }
    return Next::kRead;
}

SshTransport::MessageLoop::Next SshTransport::MessageLoop::onUnimplemented() {
    // byte 3, uint32 the sequence number of the packet the peer rejected.
    SshReader in(msg, 1);
    uint32_t seq = 0;
    if (!in.u32(seq)) {
        return malformed(kMsgUnimplemented);
    }
    log.logInfo("The server did not implement a message we sent.");
    log.logDataUint32("packetSequenceNumber", seq);
    return Next::kRead;
}

SshTransport::MessageLoop::Next SshTransport::MessageLoop::onUserauthBanner() {
    log.logInfo("[SSH] Received USERAUTH_BANNER");
    // byte 53, string message (UTF-8), string language tag.
    SshReader in(msg, 1);
    XString banner;
    StringBuffer language;
    if (!in.text(banner)) {
        log.logError("Error parsing banner message (2)");
        return malformed(kMsgUserauthBanner);
    }
    if (!in.text(language)) {
        log.logError("Error parsing banner message (3)");
        return malformed(kMsgUserauthBanner);
    }
    t.m_session.authBanner.setFromUtf8(banner.getUtf8());
    if (!banner.isEmpty() && sp.m_progressMonitor != nullptr) {
        sp.m_progressMonitor->progressNote("authBanner", banner.getUtf8());
    }
    return Next::kRead;
}

SshTransport::MessageLoop::Next SshTransport::MessageLoop::onGlobalRequest() {
    log.logInfo("[SSH] Received GLOBAL_REQUEST");
    // byte 80, string request name, boolean want reply, request data.
    SshReader in(msg, 1);
    StringBuffer name;
    bool wantReply = false;
    if (!in.text(name)) {
        log.logError("Error parsing global request (2)");
        return malformed(kMsgGlobalRequest);
    }
    if (!in.boolean(wantReply)) {
        log.logError("Error parsing global request (3)");
        return malformed(kMsgGlobalRequest);
    }
    log.logDataSb("GlobalRequestName", name);
    log.logDataBool("WantReply", wantReply);
    if (wantReply) {
        // RFC 4254 section 4: no global request is supported.
        DataBuffer reply;
        uint32_t total = 0;
        if (!reply.appendByte(kMsgRequestFailure)) {
            return outOfMemory();
        }
        if (!t.sendMessage("SSH2_MSG_REQUEST_FAILURE", nullptr, reply, total, sp, log)) {
            log.logError("Error sending SSH2_MSG_REQUEST_FAILURE message to server");
        }
    }
    return Next::kRead;
}

SshTransport::MessageLoop::Next SshTransport::MessageLoop::onDisconnect() {
    rp.m_disconnected = true;
    log.logError("Received DISCONNECT message");
    // byte 1, uint32 reason code, string description (the language tag is
    // not read). The server is gone whether or not it parses.
    Session& s = t.m_session;
    SshReader in(msg, 1);
    s.disconnectCode = 0;
    s.disconnectReason.clear();
    if (!in.u32(s.disconnectCode)) {
        log.logError("Error parsing disconnect (2)");
    } else if (!in.text(s.disconnectReason)) {
        log.logError("Error parsing disconnect (3)");
    } else {
        log.logDataSb("DisconnectReason", s.disconnectReason);
        t.sessionLogAppend("TRAN* Reason: ", s.disconnectReason.getString(), "\r\n");
    }
    // The server is gone for every channel of the transport.
    t.endSession(nullptr, 0, t.m_settings.timeoutMs.load(), &rp, sp, log);
    return Next::kFail;
}

SshTransport::MessageLoop::Next SshTransport::MessageLoop::onChannelOpen() {
    // byte 90, string channel type, uint32 sender channel, uint32 initial
    // window, uint32 maximum packet, then what the type adds.
    SshReader in(msg, 1);
    StringBuffer channelType;
    uint32_t sender = 0;
    uint32_t window = 0;
    uint32_t maxPacket = 0;
    if (!in.text(channelType) || !in.u32(sender) || !in.u32(window) || !in.u32(maxPacket)) {
        return malformed(kMsgChannelOpen);
    }
    log.logInfo("Refusing a channel the server asked to open.");
    log.logDataSb("channelType", channelType);
    log.logDataUint32("senderChannel", sender);
    // RFC 4254 section 5.1: every open is answered, with the sender's own
    // number as the recipient. A client opens its channels itself: the
    // types RFC 4254 defines (forwarded-tcpip and x11 answer requests we
    // never make) are refused as prohibited, any other as unknown.
    constexpr const char* kKnownTypes[] = {"session", "x11", "forwarded-tcpip", "direct-tcpip"};
    bool known = false;
    for (const char* name : kKnownTypes) {
        known = known || channelType.equals(name);
    }
    const uint32_t reason = known ? kOpenAdministrativelyProhibited : kOpenUnknownChannelType;
    const char* description =
        known ? "Channels are not opened at the server's request." : "Unknown channel type.";
    DataBuffer reply;
    uint32_t total = 0;
    StringBuffer details("channel=");
    details.appendUInt(sender);
    details.append(" reason=");
    details.appendUInt(reason);
    if (!SshMessage::pack_byte(kMsgChannelOpenFailure, reply) ||
        !SshMessage::pack_uint32(sender, reply) || !SshMessage::pack_uint32(reason, reply) ||
        !SshMessage::pack_string(description, reply) || !SshMessage::pack_string("", reply)) {
        return outOfMemory();
    }
    if (!t.sendMessage("CHANNEL_OPEN_FAILURE", details.getString(), reply, total, sp, log)) {
        log.logError("Error sending CHANNEL_OPEN_FAILURE");
        return Next::kFail;
    }
    return Next::kRead;
}

SshTransport::MessageLoop::Next SshTransport::MessageLoop::onUnknown(uint8_t type) {
    // RFC 4253 section 11.4: answered in order, and the session goes on.
    log.logInfo("Received a message of an unknown type; answering UNIMPLEMENTED.");
    log.logDataLong("messageType", type);
    DataBuffer reply;
    uint32_t total = 0;
    if (!SshMessage::pack_byte(kMsgUnimplemented, reply) ||
        !SshMessage::pack_uint32(t.m_packets.lastReadSequenceNumber(), reply)) {
        return outOfMemory();
    }
    if (!t.sendMessage("UNIMPLEMENTED", nullptr, reply, total, sp, log)) {
        log.logError("Error sending UNIMPLEMENTED message to server");
        return Next::kFail;
    }
    return Next::kRead;
}

SshTransport::MessageLoop::Next SshTransport::MessageLoop::onOther() {
    rp.m_dbReturnPayload.clear();
    if (!rp.m_dbReturnPayload.appendDb(msg)) {
        return outOfMemory();
    }
    return Next::kReturn;
}

SshTransport::MessageLoop::Next SshTransport::MessageLoop::kexFailed(const char* step,
                                                                     uint8_t type) {
    log.logError(step);
    if (sp.m_connectionClosed) {
        // The step closed the connection itself (its keys could not be
        // installed, or the server broke strict key exchange): nothing more
        // can be said to the server, but every reader must learn that the
        // session is over.
        t.endSession(nullptr, 0, 0, &rp, sp, log);
        return Next::kFail;
    }
    if (t.m_kex.malformed) {
        return malformed(type);
    }
    if (t.m_kex.hostKeyChanged) {
        // RFC 4253 section 11.1: the host key cannot be verified. The data
        // the new keys would protect is never read.
        constexpr const char* kWhat = "The server's host key changed in a key re-exchange.";
        StringBuffer line("SSH session ended: ");
        line.append(kWhat);
        log.logError(line.getString());
        t.endSession(kWhat, kDisconnectHostKeyNotVerifiable, t.m_settings.timeoutMs.load(), &rp, sp,
                     log);
        sp.m_fatalError = true;
        return Next::kFail;
    }
    // RFC 4253 section 7.1: no common algorithm, or a reply that does not
    // verify, ends the connection.
    (void)t.endWithProtocolError("Key exchange failed.", &rp, sp, log,
                                 kDisconnectKeyExchangeFailed);
    return Next::kFail;
}

SshTransport::MessageLoop::Next SshTransport::MessageLoop::onKexInit() {
    log.logInfo("Received KEXINIT from server...");
    if (!t.rekeyStart(msg, rp, sp, log)) {
        return kexFailed("rekeyStart failed.", kMsgKexInit);
    }
    return Next::kRead;
}

SshTransport::MessageLoop::Next SshTransport::MessageLoop::onKexReply(uint8_t type) {
    const KexState& k = t.m_kex;
    if (type == kMsgKexReply31 && k.method && k.method->expectsGroup()) {
        if (!t.rekeyKexDhGexGroup(msg, rp, sp, log)) {
            return kexFailed("rekeyKexDhGexGroup failed.", type);
        }
        return Next::kRead;
    }
    const ssh::KexInfo* info = ssh::kexInfo(k.choice.kex);
    if (!k.method || k.method->expectsGroup() || info == nullptr || info->replyType != type) {
        return unexpected(type);
    }
    if (!t.rekeyKexDhReply(msg, rp, sp, log)) {
        return kexFailed("rekeyKexDhReply failed.", type);
    }
    return Next::kRead;
}

SshTransport::MessageLoop::Next SshTransport::MessageLoop::onNewKeys() {
    if (!t.m_kex.awaitingNewKeys) {
        // New keys out of turn would put the two sides on different keys.
        return unexpected(kMsgNewKeys);
    }
    if (!t.rekeyNewKeys(msg, rp, sp, log)) {
        return kexFailed("rekeyNewKeys failed.", kMsgNewKeys);
    }
    return Next::kRead;
}

SshTransport::MessageLoop::Next SshTransport::MessageLoop::onChannelMessage(uint8_t type) {
    // The recipient channel (RFC 4254: the uint32 after the type byte)
    // decides where the message goes; one too short to name it is malformed.
    SshReader in(msg, 1);
    uint32_t recipient = 0;
    if (!in.u32(recipient)) {
        return malformed(type);
    }
    const int32_t channel = static_cast<int32_t>(recipient);
    rp.m_messageChannel = channel;
    if (rp.m_pHandler != nullptr) {
        const bool ok = t.processChannelMsg(type, channel, msg, rp, sp, log);
        if (!ok && rp.m_expectHandler) {
            log.logError("returning failed status...");
        }
        return ok ? Next::kReturn : Next::kFail;
    }
    if (rp.m_expectHandler) {
        log.logInfo("Handling channel specific message without m_pHandler.");
    }
    if (!t.processChannelMsg(type, channel, msg, rp, sp, log)) {
        log.logError("Failed to process channel message.");
        return Next::kFail;
    }
    // Messages of other channels were dispatched to them; the loop reads on
    // for the caller's.
    return rp.m_channelNum == -1 || rp.m_channelNum == channel ? Next::kReturn : Next::kRead;
}

bool SshTransport::sshReadMessage(SshReadParams& rp, SocketParams& sp, LogBase& log) {
    CritSecExitor receive(&m_receiveLock);
    MessageLoop::Receiving receiving(*this);
    const TakenMessage m = readMessages(rp, false, sp, log);
    // What the loop ended with, for the caller.
    rp.m_messageType = m.type;
    rp.m_messageChannel = m.channel;
    return m.taken;
}

SshTransport::Take SshTransport::takeInOne(SshReadParams& rp, SocketParams& sp, LogBase& log) {
    // Tried, not waited for: a thread that holds the receive lock takes the
    // messages in (a packet arriving slowly among them) and wakes the
    // waiters as it does.
    CritSecExitor receive(&m_receiveLock, 0);
    if (!receive.held()) {
        return Take{Take::kBusy, {}};
    }
    MessageLoop::Receiving receiving(*this);
    const uint32_t idleMs = rp.m_idleTimeoutMs;
    rp.m_idleTimeoutMs = 0;
    const TakenMessage m = readMessages(rp, true, sp, log);
    rp.m_idleTimeoutMs = idleMs;
    if (m.taken) {
        return Take{Take::kTaken, m};
    }
    if (sp.hasOnlyTimeout() && !rp.m_disconnected && !m_session.ended) {
        return Take{Take::kNothing, m};
    }
    return Take{Take::kFailed, m};
}

SshTransport::TakenMessage SshTransport::readMessages(SshReadParams& rp, bool oneOnly,
                                                      SocketParams& sp, LogBase& log) {
    // The caller holds the receive lock: the packets are read without the
    // transport lock, which each dispatch takes.
    sp.initFlags();
    rp.m_disconnected = false;
    rp.m_receivedEof = false;
    rp.m_receivedClose = false;
    rp.m_messageType = 0;
    rp.m_messageChannel = -1;
    if (rp.m_expectHandler && rp.m_dbReturnPayload.getSize() != 0) {
        log.logInfo("m_dbReturnPayload is non-empty.");
    }
    rp.m_dbReturnPayload.clear();
    if (rp.m_startTick == 0) {
        rp.m_startTick = os::getTickCount();
    }
    TakenMessage none;
    if (m_session.ended) {
        log.logError("The SSH session has ended.");
        rp.m_disconnected = true;
        sp.m_connectionClosed = true;
        return none;
    }

    // The loop's packet buffer keeps its room from call to call.
    DataBuffer& msg = m_session.message;
    if (!msg.ensureCapacity(kPacketBufferReserve)) {
        log.logError("Out of memory.");
        return none;
    }
    MessageLoop loop{*this, rp, sp, log, msg};
    for (;;) {
        if (!loop.readMessage(msg)) {
            return none;
        }
        ++rp.m_messageCount;
        const uint8_t type = msg.getData()[0];
        MessageLoop::Next next;
        {
            CritSecExitor lock(this);
            if (!admitUnderStrictKex(type, &rp, sp, log)) {
                return none;
            }
            const bool channelMsg = type >= kMsgChannelFirst && type <= kMsgChannelLast;
            if (m_sessionLog.enabled() && !channelMsg) {
                sessionLogAppend("TRAN< ", messageName(type), "\r\n");
            }
            if (log.m_verboseLogging) {
                log.logDataLong("mType", type);
            }
            rp.m_messageType = type;
            rp.m_messageChannel = -1;
            next = loop.dispatch(type);
        }
        // A thread waiting without the lock may find what it waits for.
        noteTakenIn();
        if (m_session.ended) {
            // A handler ended the session (a protocol error, or an answer
            // that failed to go out): every reader learns it.
            rp.m_disconnected = true;
            sp.m_connectionClosed = true;
            return none;
        }
        const TakenMessage taken{true, type, rp.m_messageChannel};
        switch (next) {
            case MessageLoop::Next::kRead:
                if (oneOnly) {
                    return taken;
                }
                continue;
            case MessageLoop::Next::kReturn:
                return taken;
            case MessageLoop::Next::kFail:
                return none;
        }
    }
}

bool SshTransport::readExpectedMessage(SshReadParams& rp, bool skipWindowAdjust, SocketParams& sp,
                                       LogBase& log) {
    CritSecExitor receive(&m_receiveLock);
    for (;;) {
        warnTinyTotalTimeout(rp, 2, log);
        if (totalTimeoutElapsed(rp, sp)) {
            if (log.m_verboseLogging) {
                log.logInfo("Too much time elapsed waiting for response.");
                log.logDataUint32("totalTimeoutMs", rp.m_totalTimeoutMs_wf);
            }
            return false;
        }
        if (!sshReadMessage(rp, sp, log)) {
            return false;
        }
        if (!(skipWindowAdjust && rp.m_messageType == kMsgWindowAdjust)) {
            return true;
        }
    }
}

// ---------------------------------------------------------------------------
// Transport messages

bool SshTransport::handleTransportMessage(uint8_t type, const DataBuffer& payload,
                                          SshReadParams& rp, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    MessageLoop loop{*this, rp, sp, log, payload};
    switch (type) {
        case kMsgIgnore:
            // RFC 4253 section 11.2: understood and ignored, data unread.
            (void)loop.onIgnore();
            return true;
        case kMsgDebug:
            (void)loop.onDebug();
            return true;
        case kMsgUnimplemented:
            (void)loop.onUnimplemented();
            return true;
        case kMsgUserauthBanner:
            (void)loop.onUserauthBanner();
            return true;
        case kMsgGlobalRequest:
            (void)loop.onGlobalRequest();
            return true;
        default:
            return false;
    }
}

bool SshTransport::sendIgnore(const DataBuffer& data, SocketParams& sp, LogBase& log) {
    DataBuffer payload;
    uint32_t total = 0;
    if (!SshMessage::pack_byte(kMsgIgnore, payload) || !SshMessage::pack_db(data, payload) ||
        !sendMessage("IGNORE", nullptr, payload, total, sp, log)) {
        log.logError("Error sending IGNORE message");
        return false;
    }
    return true;
}

bool SshTransport::checkKeepAlive(SocketParams& sp, LogBase& log) {
    if (m_settings.keepAliveIntervalMs == 0) {
        return true;
    }
    const uint32_t now = os::getTickCount();
    const uint32_t last = m_packets.lastSendTick();
    if (now < last || now - last > m_settings.keepAliveIntervalMs) {
        DataBuffer empty;
        return sendIgnore(empty, sp, log);
    }
    return true;
}

bool SshTransport::sendDisconnect(SocketParams& sp, LogBase& log) {
    sp.initFlags();
    DataBuffer payload;
    uint32_t total = 0;
    const bool ok = SshMessage::pack_byte(kMsgDisconnect, payload) &&
                    SshMessage::pack_uint32(kDisconnectByApplication, payload) &&
                    SshMessage::pack_string("disconnect by application", payload) &&
                    SshMessage::pack_string("en", payload) &&
                    sendMessage("DISCONNECT", nullptr, payload, total, sp, log);
    log.logInfo(ok ? "Sent disconnect" : "Error sending disconnect");
    return ok;
}

// ---------------------------------------------------------------------------
// Session log and properties

void SshTransport::sessionLogAppend(const char* text1, const char* text2, const char* text3) {
    // The session log has a lock of its own.
    m_sessionLog.append(text1, text2, text3);
}

bool SshTransport::propertyContains(const char* propertyName, const char* text) {
    CritSecExitor lock(this);
    if (propertyName == nullptr || text == nullptr) {
        return false;
    }
    StringBuffer name(propertyName);
    name.trim();
    name.toLowerCase();
    if (name.equals("serverversion")) {
        return m_settings.serverVersion.containsSubstringNoCase(text);
    }
    if (name.containsSubstring("fingerprint")) {
        return m_kex.fingerprint.containsSubstring(text);
    }
    if (name.equals("hostname")) {
        return m_settings.hostName.containsSubstring(text);
    }
    if (name.equals("forcecipher")) {
        return m_settings.forcedCipherList.containsUtf8(text);
    }
    if (name.equals("clientversion")) {
        return m_settings.clientVersion.containsSubstring(text);
    }
    if (name.containsSubstring("authbanner")) {
        return m_session.authBanner.containsUtf8(text);
    }
    if (name.containsSubstring("disconnectreason")) {
        return m_session.disconnectReason.containsSubstring(text);
    }
    return false;
}

}  // namespace zavora
