// The message loop and the transport-level messages (RFC 4253 sections 11
// and 4252 section 5.4, RFC 4254 section 4), the keep-alive, message names,
// the session log and the text-property test.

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

namespace zavora {

namespace {

// Message numbers the loop handles itself.
constexpr uint8_t kMsgDisconnect = 1;
constexpr uint8_t kMsgIgnore = 2;
constexpr uint8_t kMsgDebug = 4;
constexpr uint8_t kMsgKexInit = 20;
constexpr uint8_t kMsgNewKeys = 21;
constexpr uint8_t kMsgKexReply31 = 31;
constexpr uint8_t kMsgKexReply33 = 33;
constexpr uint8_t kMsgUserauthBanner = 53;
constexpr uint8_t kMsgGlobalRequest = 80;
constexpr uint8_t kMsgRequestFailure = 82;
constexpr uint8_t kMsgChannelFirst = 91;
constexpr uint8_t kMsgChannelLast = 100;
constexpr uint8_t kMsgWindowAdjust = 93;

constexpr uint32_t kDefaultTotalMs = 30000;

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

bool SshTransport::totalTimeoutElapsed(SshReadParams& rp, SocketParams& sp) {
    if (rp.m_totalTimeoutMs_wf == 0) {
        return false;
    }
    const uint32_t now = os::getTickCount();
    if (rp.m_startTick == 0) {
        rp.m_startTick = now;
    }
    if (rp.m_totalTimeoutMs_wf < 1000) {
        rp.m_totalTimeoutMs_wf = kDefaultTotalMs;
    }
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
// The loop

bool SshTransport::sshReadMessage(SshReadParams& rp, SocketParams& sp, LogBase& log) {
    m_dataPacketsSinceCheck = 0;
    CritSecExitor lock(this);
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

    // The loop's packet buffer keeps its room from call to call.
    DataBuffer& msg = m_msgBuf;
    if (!msg.ensureCapacity(kPacketBufferReserve)) {
        log.logError("Out of memory.");
        return false;
    }
    for (;;) {
        warnTinyTotalTimeout(rp, 1, log);
        if (rp.m_channelNum != -1 && totalTimeoutElapsed(rp, sp)) {
            return false;
        }
        const bool poll = rp.m_idleTimeoutMs == 0;
        if (!readSshPacket(msg, poll, poll ? 5 : rp.m_idleTimeoutMs, sp, log)) {
            if (!sp.hasOnlyTimeout()) {
                sp.logSocketResults("sshReadMessage", log);
            }
            return false;
        }
        if (sp.pollAbort(log)) {
            sp.m_aborted = true;
            log.logError("Aborted by app.");
            return false;
        }
        if (msg.getSize() == 0) {
            continue;
        }
        ++rp.m_messageCount;
        const uint8_t type = msg.getData()[0];
        const bool channelMsg = type >= kMsgChannelFirst && type <= kMsgChannelLast;
        if (m_sessionLogOn && !channelMsg) {
            sessionLogAppend("TRAN< ", messageName(type), "\r\n");
        }
        if (log.m_verboseLogging) {
            log.logDataLong("mType", type);
        }
        rp.m_messageType = type;

        switch (type) {
            case kMsgIgnore:
            case kMsgDebug:
            case kMsgUserauthBanner:
            case kMsgGlobalRequest:
                (void)handleTransportMessage(type, msg, rp, sp, log);
                if (sp.hasAnyError()) {
                    return false;
                }
                continue;
            case kMsgDisconnect:
                handleDisconnect(msg, rp, sp, log);
                return false;
            case kMsgKexInit:
                if (!rekeyStart(msg, rp, sp, log)) {
                    log.logError("rekeyStart failed.");
                    return false;
                }
                continue;
            case kMsgKexReply31:
            case kMsgKexReply33:
                if (type == kMsgKexReply31 && m_replyType == kMsgKexReply33) {
                    if (!rekeyKexDhGexGroup(msg, rp, sp, log)) {
                        log.logError("rekeyKexDhGexGroup failed.");
                        return false;
                    }
                } else if (!rekeyKexDhReply(msg, rp, sp, log)) {
                    log.logError("rekeyKexDhReply failed.");
                    return false;
                }
                continue;
            case kMsgNewKeys:
                if (!rekeyNewKeys(msg, rp, sp, log)) {
                    log.logError("rekeyNewKeys failed.");
                    return false;
                }
                continue;
            default:
                break;
        }
        if (channelMsg) {
            const int32_t channel = SshMessage::channelNumOf(msg);
            rp.m_messageChannel = channel;
            if (rp.m_pHandler != nullptr) {
                const bool ok = processChannelMsg(type, channel, msg, rp, sp, log);
                if (!ok && rp.m_expectHandler) {
                    log.logError("returning failed status...");
                }
                return ok;
            }
            if (rp.m_expectHandler) {
                log.logInfo("Handling channel specific message without m_pHandler.");
            }
            if (!processChannelMsg(type, channel, msg, rp, sp, log)) {
                log.logError("Failed to process channel message.");
                return false;
            }
            // Messages of other channels were dispatched to them; the loop
            // reads on for the caller's.
            if (rp.m_channelNum == -1 || rp.m_channelNum == channel) {
                return true;
            }
            continue;
        }
        // Every other message goes back to the caller: the key exchange
        // reads its messages from here.
        rp.m_dbReturnPayload.clear();
        if (!rp.m_dbReturnPayload.appendDb(msg)) {
            log.logError("Out of memory.");
            return false;
        }
        return true;
    }
}

bool SshTransport::readExpectedMessage(SshReadParams& rp, bool skipWindowAdjust, SocketParams& sp,
                                       LogBase& log) {
    CritSecExitor lock(this);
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

void SshTransport::handleDisconnect(const DataBuffer& payload, SshReadParams& rp, SocketParams& sp,
                                    LogBase& log) {
    rp.m_disconnected = true;
    log.logError("Received DISCONNECT message");
    if (SshMessage::parseDisconnect(payload, m_disconnectCode, m_disconnectReason, log)) {
        log.logDataSb("DisconnectReason", m_disconnectReason);
        sessionLogAppend("TRAN* Reason: ", m_disconnectReason.getString(), "\r\n");
    }
    m_endpoint.closeConnection(m_timeoutMs.load(), sp.m_progressMonitor, log, false);
    sp.m_connectionClosed = true;
}

// ---------------------------------------------------------------------------
// Transport messages

bool SshTransport::handleTransportMessage(uint8_t type, const DataBuffer& payload,
                                          SshReadParams& /*rp*/, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    switch (type) {
        case kMsgIgnore:
            return true;
        case kMsgDebug:
            if (log.m_verboseLogging) {
                log.logInfo("[SSH] Received DEBUG message");
            }
            return true;
        case kMsgUserauthBanner: {
            log.logInfo("[SSH] Received USERAUTH_BANNER");
            uint32_t pos = 0;
            uint8_t b = 0;
            StringBuffer language;
            if (!SshMessage::parseByte(payload, pos, b)) {
                log.logError("Error parsing banner message (1)");
            } else if (!SshMessage::parseXString(payload, pos, m_authBanner)) {
                log.logError("Error parsing banner message (2)");
            } else if (!SshMessage::parseString(payload, pos, language)) {
                log.logError("Error parsing banner message (3)");
            }
            if (!m_authBanner.isEmpty() && sp.m_progressMonitor != nullptr) {
                sp.m_progressMonitor->progressNote("authBanner", m_authBanner.getUtf8());
            }
            return true;
        }
        case kMsgGlobalRequest: {
            log.logInfo("[SSH] Received GLOBAL_REQUEST");
            uint32_t pos = 0;
            uint8_t b = 0;
            StringBuffer name;
            bool wantReply = false;
            if (!SshMessage::parseByte(payload, pos, b)) {
                log.logError("Error parsing global request (1)");
                return true;
            }
            if (!SshMessage::parseString(payload, pos, name)) {
                log.logError("Error parsing global request (2)");
                return true;
            }
            if (!SshMessage::parseBool(payload, pos, wantReply)) {
                log.logError("Error parsing global request (3)");
                return true;
            }
            log.logDataSb("GlobalRequestName", name);
            log.logDataBool("WantReply", wantReply);
            if (wantReply) {
                DataBuffer reply;
                uint32_t total = 0;
                if (!reply.appendByte(kMsgRequestFailure) ||
                    !sendMessage("SSH2_MSG_REQUEST_FAILURE", nullptr, reply, total, sp, log)) {
                    log.logError("Error sending SSH2_MSG_REQUEST_FAILURE message to server");
                }
            }
            return true;
        }
        default:
            return false;
    }
}

bool SshTransport::sendIgnore(const DataBuffer& data, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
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
    CritSecExitor lock(this);
    if (m_keepAliveIntervalMs == 0) {
        return true;
    }
    const uint32_t now = os::getTickCount();
    if (now < m_lastSendTick || now - m_lastSendTick > m_keepAliveIntervalMs) {
        DataBuffer empty;
        return sendIgnore(empty, sp, log);
    }
    return true;
}

bool SshTransport::sendDisconnect(SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    sp.initFlags();
    DataBuffer payload;
    uint32_t total = 0;
    const bool ok = SshMessage::pack_byte(kMsgDisconnect, payload) &&
                    SshMessage::pack_uint32(11, payload) &&
                    SshMessage::pack_string("disconnect by application", payload) &&
                    SshMessage::pack_string("en", payload) &&
                    sendMessage("DISCONNECT", nullptr, payload, total, sp, log);
    log.logInfo(ok ? "Sent disconnect" : "Error sending disconnect");
    return ok;
}

// ---------------------------------------------------------------------------
// Session log and properties

void SshTransport::sessionLogAppend(const char* text1, const char* text2, const char* text3) {
    CritSecExitor lock(this);
    if (!m_sessionLogOn || text1 == nullptr || text2 == nullptr || text3 == nullptr) {
        return;
    }
    StringBuffer second(text2);
    CritSecExitor logLock(&m_sessionLog.lock());
    if (second.beginsWithIgnoreCaseN("CHANNEL_DATA", 12)) {
        if (m_sessionLog.endsWith("CHANNEL_DATA\r\n")) {
            m_sessionLog.shorten(2);
            m_sessionLog.append("...\r\n");
            return;
        }
        if (m_sessionLog.endsWith("CHANNEL_DATA...\r\n")) {
            return;
        }
    }
    m_sessionLog.append(text1);
    m_sessionLog.append(text2);
    m_sessionLog.append(text3);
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
        return m_serverVersion.containsSubstringNoCase(text);
    }
    if (name.containsSubstring("fingerprint")) {
        return m_hostKeyFingerprint.containsSubstring(text);
    }
    if (name.equals("hostname")) {
        return m_hostName.containsSubstring(text);
    }
    if (name.equals("forcecipher")) {
        return m_forcedCipherList.containsUtf8(text);
    }
    if (name.equals("clientversion")) {
        return m_clientVersion.containsSubstring(text);
    }
    if (name.containsSubstring("authbanner")) {
        return m_authBanner.containsUtf8(text);
    }
    if (name.containsSubstring("disconnectreason")) {
        return m_disconnectReason.containsSubstring(text);
    }
    return false;
}

}  // namespace zavora
