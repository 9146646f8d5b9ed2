// SshTransport: the run of one key exchange (RFC 4253 sections 7 and 8)
// over the method the negotiation chose, the exchange hash, the session keys
// and the NEWKEYS step. The methods themselves live in kex/.

#include <cstring>

#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "crypto/hash/HashAlgorithm.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/SshTransport.h"
#include "ssh/kex/SshKexMethod.h"

namespace zavora {

namespace {

constexpr uint8_t kMsgDisconnect = 1;
constexpr uint8_t kMsgNewKeys = 21;
// The server's first message of every method: the reply, or a group
// exchange's group.
constexpr uint8_t kMsgKexReply31 = 31;

// Why a strict first exchange ended (the log and the DISCONNECT).
constexpr const char* kStrictNotFirst =
    "Strict key exchange violation: the server's KEXINIT was not its first packet.";
constexpr const char* kStrictWrapped =
    "Strict key exchange violation: a sequence number wrapped during the first key exchange.";

// The room the held records start with, grown by doubling: a held
// one-byte answer costs a small block, not a read buffer's.
constexpr uint32_t kHeldFirstRoom = 256;

// Appends the digest of the bytes to out: false when none was made (a
// missing digest would shift every later block of a key).
bool appendDigest(const DataBuffer& in, HashAlgorithmId id, DataBuffer& out) {
    const uint32_t before = out.getSize();
    hashBytes(in.getData(), in.getSize(), id, out);
    return out.getSize() == before + hashLength(id);
}

}  // namespace

SshTransport::KexState::KexState() {
    k.m_secure = true;
    held.m_secure = true;
    for (DataBuffer& m : keyMaterial) {
        m.m_secure = true;
    }
}

SshTransport::KexState::~KexState() = default;

void SshTransport::KexState::dropHeld() {
    held.secureFree();
    heldCount = 0;
}

void SshTransport::KexState::begin() {
    if (!running) {
        startTick = os::getTickCount();
        running = true;
    }
}

bool SshTransport::sendKexMessage(const char* name, const DataBuffer& payload, SocketParams& sp,
                                  LogBase& log) {
    uint32_t total = 0;
    const bool ok = sendMessage(name, nullptr, payload, total, sp, log);
    log.logData(ok ? "Sent" : "Error_Sending", name);
    return ok;
}

bool SshTransport::startKeyExchange(const DataBuffer& payload, bool isRekey, SocketParams& sp,
                                    LogBase& log) {
    // The exchange takes both directions: the receive lock (the incoming
    // sequence number the strict rules look at), the transport lock, and
    // the send lock, so that nothing but the exchange's messages goes out
    // once it is in progress.
    CritSecExitor receive(&m_receiveLock);
    CritSecExitor lock(this);
    CritSecExitor send(&m_sendLock);
    LogContextExitor ctx(log, "rekeyStart");
    // The first exchange is the one whose H becomes the session id.
    const bool first = m_kex.sessionId.getSize() == 0;
    m_kex.isRekey = isRekey;
    m_kex.method.reset();
    m_kex.awaitingNewKeys = false;
    m_kex.malformed = false;
    m_kex.hostKeyChanged = false;
    // The server's KEXINIT starts it (or our own, sent before).
    m_kex.begin();
    if (isRekey && m_settings.answerKexInit && !sendKexInit(sp, log)) {
        return false;
    }
    int32_t failCode = 0;
    if (!parseServerKexInit(payload, failCode, log)) {
        log.logError("Failed to parse KEX_INIT");
        return false;
    }
    if (first && m_kex.serverOffersStrict) {
        // OpenSSH's strict key exchange (PROTOCOL, section 1.10), which we
        // offered: the KEXINIT must be the server's first packet (sequence
        // number 0, none wrapped), nothing but the exchange may come until
        // its NEWKEYS, and every NEWKEYS starts a direction's sequence
        // numbers again, so that a packet a man in the middle adds or
        // removes before the keys shows in the first MAC.
        m_kex.strict = true;
        m_kex.strictFirstExchange = true;
        log.logInfo("The server keeps strict key exchange.");
        const char* violation = nullptr;
        if (m_packets.sequenceWrapped()) {
            violation = kStrictWrapped;
        } else if (m_packets.lastReadSequenceNumber() != 0) {
            violation = kStrictNotFirst;
        }
        if (violation != nullptr) {
            // The session ends here, whoever drives the exchange: the
            // message loop, or set-up code that reads the first exchange's
            // messages itself.
            return endWithProtocolError(violation, nullptr, sp, log);
        }
    }
    computeGexSizes(m_kex.numBits, m_kex.pbits);
    log.logDataUint32("numBits", m_kex.numBits);
    log.logDataUint32("pbits", m_kex.pbits);
    log.logDataLong("m_keyAlg", m_kex.choice.kex);

    SshKexParams params;
    params.kex = m_kex.choice.kex;
    params.numBits = m_kex.numBits;
    params.pbits = m_kex.pbits;
    params.oldGex = m_settings.oldGex;
    std::unique_ptr<SshKexMethod> method = newSshKexMethod(params, log);
    if (!method) {
        return false;
    }
    DataBuffer msg;
    const char* name = "";
    if (!method->start(msg, name, log)) {
        return false;
    }
    if (!sendKexMessage(name, msg, sp, log)) {
        if (method->expectsGroup()) {
            log.logError("Error sending KEX_DH_GEX_REQUEST message to server");
        }
        return false;
    }
    m_kex.method = std::move(method);
    log.logInfo("rekey procedure successfully started...");
    return true;
}

bool SshTransport::rekeyStart(const DataBuffer& payload, SshReadParams& /*rp*/, SocketParams& sp,
                              LogBase& log) {
    return startKeyExchange(payload, true, sp, log);
}

bool SshTransport::rekeyKexDhGexGroup(const DataBuffer& payload, SshReadParams& /*rp*/,
                                      SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    CritSecExitor send(&m_sendLock);
    LogContextExitor ctx(log, "rekeyKexDhGexGroup");
    if (!m_kex.method || !m_kex.method->expectsGroup()) {
        log.logError("Received unsolicited KEX_DH_GEX_GROUP.");
        return false;
    }
    SshReader in(payload, 1);
    DataBuffer msg;
    const char* name = "";
    if (!m_kex.method->group(in, msg, name, log)) {
        m_kex.malformed = in.malformed();
        return false;
    }
    return sendKexMessage(name, msg, sp, log);
}

bool SshTransport::rekeyKexDhReply(const DataBuffer& payload, SshReadParams& /*rp*/,
                                   SocketParams& sp, LogBase& log) {
    // Our NEWKEYS and the restart of the outgoing sequence number go
    // together under the send lock.
    CritSecExitor lock(this);
    CritSecExitor send(&m_sendLock);
    LogContextExitor ctx(log, "rekeyKexDhReply");
    if (!m_kex.method || m_kex.method->expectsGroup()) {
        log.logError("Received an unexpected key-exchange reply.");
        return false;
    }
    // type byte, K_S, the method's value (f or Q_S), the signature of H.
    SshReader in(payload, 1);
    DataBuffer methodFields;
    m_kex.hostKey.clear();
    m_kex.sigH.clear();
    m_kex.k.secureClear();
    if (payload.getSize() == 0 || !in.string(m_kex.hostKey)) {
        m_kex.malformed = true;
        log.logError("Failed to parse server host key.");
        return false;
    }
    // The host key checked after the first exchange names the server for
    // the whole session: a re-exchange signed with another key is refused
    // before anything it protects is read.
    if (m_kex.firstHostKey.getSize() != 0 && !m_kex.firstHostKey.equals(m_kex.hostKey)) {
        m_kex.hostKeyChanged = true;
        log.logError("The server presented another host key in a key re-exchange.");
        return false;
    }
    if (!m_kex.method->reply(in, methodFields, m_kex.k, log)) {
        m_kex.malformed = in.malformed();
        return false;
    }
    if (!in.string(m_kex.sigH)) {
        m_kex.malformed = in.malformed();
        log.logError("Failed to parse server host key.");
        return false;
    }
    if (!computeExchangeHash(methodFields, log) ||
        !sshVerifyHostKey(m_kex.choice.hostKeyAlg, m_kex.hostKey, m_kex.sigH, m_kex.h,
                          m_kex.fingerprint, m_sessionLog, log)) {
        return false;
    }
    if (!calculateKeys(log)) {
        // RFC 4253 section 7.3: NEWKEYS says the keys are ready; without
        // them the exchange has failed.
        return false;
    }
    m_kex.method.reset();
    log.logInfo("[SSH] Sending newkeys to server...");
    DataBuffer nk;
    uint32_t total = 0;
    if (!SshMessage::pack_byte(kMsgNewKeys, nk) ||
        !sendMessage("NEWKEYS", nullptr, nk, total, sp, log)) {
        log.logError("Error sending newkeys to server");
        return false;
    }
    m_kex.awaitingNewKeys = true;
    if (m_kex.strict) {
        m_packets.restartOutgoingSequence();
    }
    log.logInfo("Expecting newkeys from server...");
    return true;
}

bool SshTransport::computeExchangeHash(const DataBuffer& methodFields, LogBase& log) {
    const ssh::KexInfo* info = ssh::kexInfo(m_kex.choice.kex);
    DataBuffer buf;
    buf.m_secure = true;
    const bool ok = SshMessage::pack_sb(m_settings.clientVersion, buf) &&
                    SshMessage::pack_sb(m_settings.serverVersion, buf) &&
                    SshMessage::pack_db(m_kex.ic, buf) && SshMessage::pack_db(m_kex.is, buf) &&
                    SshMessage::pack_db(m_kex.hostKey, buf) && buf.appendDb(methodFields) &&
                    buf.appendDb(m_kex.k);
    if (log.m_verboseLogging) {
        log.logDataBracketed("serverVersion", m_settings.serverVersion.getString());
        log.logDataLong("dhReplyMsgType", info != nullptr ? info->replyType : 0);
    }
    if (!ok) {
        log.logError("Out of memory.");
        return false;
    }
    static const char* const kHashNames[5] = {
        "", "Using SHA-1 for Key Exchange Hash", "Using SHA256 for Key Exchange Hash",
        "Using SHA384 for Key Exchange Hash", "Using SHA512 for Key Exchange Hash"};
    const SshKexHashId hash = m_kex.hash;
    log.logInfo(kHashNames[hash >= 1 && hash <= 4 ? hash : 1]);
    m_kex.h.clear();
    if (!appendDigest(buf, ssh::kexHashAlgorithm(hash), m_kex.h)) {
        log.logError("Failed to compute the exchange hash.");
        return false;
    }
    return true;
}

bool SshTransport::calculateKey(uint32_t n, char letter, DataBuffer& out, LogBase& log) {
    CritSecExitor lock(this);
    out.secureClear();
    const HashAlgorithmId hashId = ssh::kexHashAlgorithm(m_kex.hash);
    const DataBuffer& k = m_kex.k;
    DataBuffer in;
    in.m_secure = true;
    bool ok = in.appendDb(k) && in.appendDb(m_kex.h) && in.append(&letter, 1) &&
              in.appendDb(m_kex.sessionId) && appendDigest(in, hashId, out);
    for (int i = 0; ok && i < 3 && out.getSize() < n; ++i) {
        in.secureClear();
        ok = in.appendDb(k) && in.appendDb(m_kex.h) && in.appendDb(out) &&
             appendDigest(in, hashId, out);
    }
    in.secureClear();
    if (!ok || out.getSize() < n) {
        log.logError("Failed to calculate key.");
        out.secureClear();
        return false;
    }
    out.shorten(out.getSize() - n);
    return true;
}

void SshTransport::getKeyMaterialSizes(uint32_t sizes[6]) {
    const KexChoice& c = m_kex.choice;
    const ssh::CipherInfo& c2s = ssh::cipherInfo(c.cipherC2S);
    const ssh::CipherInfo& s2c = ssh::cipherInfo(c.cipherS2C);
    sizes[0] = c2s.ivBytes;
    sizes[1] = s2c.ivBytes;
    sizes[2] = c2s.keyBytes;
    sizes[3] = s2c.keyBytes;
    // Full MAC keys whatever the short-HMAC-key setting: the key set-up
    // cuts an hmac-sha1 key for it, and refuses a key shorter than its MAC.
    sizes[4] = ssh::macInfo(c.macC2S).keyBytes;
    sizes[5] = ssh::macInfo(c.macS2C).keyBytes;
}

bool SshTransport::calculateKeys(LogBase& log) {
    if (m_kex.failNextKeyCalculation) {
        m_kex.failNextKeyCalculation = false;
        log.logError("Failed to calculate keys.");
        return false;
    }
    if (!m_kex.isRekey || m_kex.sessionId.getSize() == 0) {
        m_kex.sessionId.clear();
        m_kex.firstHostKey.clear();
        if (!m_kex.sessionId.appendDb(m_kex.h) || !m_kex.firstHostKey.appendDb(m_kex.hostKey)) {
            log.logError("Failed to calculate keys.");
            return false;
        }
    }
    uint32_t sizes[6];
    getKeyMaterialSizes(sizes);
    for (int i = 0; i < 6; ++i) {
        if (!calculateKey(sizes[i], static_cast<char>('A' + i), m_kex.keyMaterial[i], log)) {
            log.logError("Failed to calculate keys.");
            return false;
        }
    }
    return true;
}

bool SshTransport::rekeyNewKeys(const DataBuffer& /*payload*/, SshReadParams& /*rp*/,
                                SocketParams& sp, LogBase& log) {
    // Both directions change keys: every lock.
    CritSecExitor receive(&m_receiveLock);
    CritSecExitor lock(this);
    CritSecExitor send(&m_sendLock);
    m_kex.awaitingNewKeys = false;
    m_kex.running = false;
    m_kex.strictFirstExchange = false;
    if (m_kex.strict) {
        m_packets.restartIncomingSequence();
    }
    sessionLogAppend("TRAN* ", "SSH Key Exchange Success.", "\r\n");
    log.logInfo("SSH Key Exchange Success.");
    const bool ok = !m_kex.failNextInstall && installNewKeys(log);
    m_kex.failNextInstall = false;
    if (!ok) {
        // Going on would leave the two sides on different keys.
        log.logError("Failed to install the new keys.");
        m_kex.dropHeld();
        m_endpoint.closeConnection(m_settings.timeoutMs.load(), sp.m_progressMonitor, log, false);
        sp.m_connectionClosed = true;
        return false;
    }
    // What waited for the exchange goes out first, under the new keys.
    return sendHeldMessages(sp, log);
}

bool SshTransport::admitUnderStrictKex(uint8_t type, SshReadParams* rp, SocketParams& sp,
                                       LogBase& log) {
    CritSecExitor lock(this);
    if (!m_kex.strictFirstExchange) {
        return true;
    }
    // OpenSSH's PROTOCOL, section 1.10: during the first exchange only what
    // the exchange needs may come, and no sequence number may wrap: an
    // IGNORE a man in the middle adds, and the server's packet he removes
    // after the keys, would otherwise leave the numbers in step.
    if (m_packets.sequenceWrapped()) {
        return endWithProtocolError(kStrictWrapped, rp, sp, log);
    }
    if (type == kMsgDisconnect || type == kMsgNewKeys) {
        return true;
    }
    // Of the method's messages (30 to 49) only the server's of the chosen
    // method: its reply, and a group exchange's group before it. The
    // client's own (30, 32, 34) and the numbers no method uses are refused.
    const ssh::KexInfo* info = ssh::kexInfo(m_kex.choice.kex);
    if (info != nullptr && (type == kMsgKexReply31 || type == info->replyType)) {
        return true;
    }
    StringBuffer what("Strict key exchange violation: ");
    what.append(messageName(type));
    what.append(" during the first key exchange.");
    return endWithProtocolError(what.getString(), rp, sp, log);
}

bool SshTransport::keyExchangeInProgress() { return m_kex.running; }

bool SshTransport::holdUntilNewKeys(const char* name, const char* details,
                                    const DataBuffer& payload, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(&m_sendLock);
    // The record: the name, whether details follow, the details, each text
    // with its terminator (it goes back to sendMessage as it is), then the
    // payload; strings as SSH strings.
    if (name == nullptr) {
        name = "";
    }
    const uint32_t nameLen = static_cast<uint32_t>(std::strlen(name)) + 1;
    const uint32_t detailsLen =
        details != nullptr ? static_cast<uint32_t>(std::strlen(details)) + 1 : 0;
    const uint64_t record =
        9ull + nameLen + (details != nullptr ? 4ull + detailsLen : 0) + payload.getSize();
    DataBuffer& held = m_kex.held;
    if (m_kex.heldCount >= kMaxHeldMessages || held.getSize() + record > kMaxHeldBytes) {
        // RFC 4253 section 7.1: a peer that keeps its exchange open has no
        // claim on more than an exchange needs.
        log.logError("The key exchange has held as much as it may.");
        log.logDataUint32("heldMessages", m_kex.heldCount);
        log.logDataUint32("heldBytes", held.getSize());
        StringBuffer line("SSH session ended: ");
        line.append(kTooManyHeld);
        log.logError(line.getString());
        endSession(kTooManyHeld, kDisconnectProtocolError, m_settings.timeoutMs.load(), nullptr, sp,
                   log);
        sp.m_fatalError = true;
        return false;
    }
    const uint32_t need = held.getSize() + static_cast<uint32_t>(record);
    if (need > held.getCapacity()) {
        uint32_t room = held.getCapacity() < kHeldFirstRoom ? kHeldFirstRoom : held.getCapacity();
        while (room < need) {
            room *= 2;
        }
        if (room > kMaxHeldBytes) {
            room = kMaxHeldBytes;
        }
        if (!held.ensureCapacity(room)) {
            return endOutOfMemory(nullptr, sp, log);
        }
    }
    const uint8_t* nameBytes = reinterpret_cast<const uint8_t*>(name);
    const bool ok =
        SshMessage::pack_binString(nameBytes, nameLen, held) &&
        SshMessage::pack_byte(details != nullptr ? 1 : 0, held) &&
        (details == nullptr ||
         SshMessage::pack_binString(reinterpret_cast<const uint8_t*>(details), detailsLen, held)) &&
        SshMessage::pack_db(payload, held);
    if (!ok) {
        return endOutOfMemory(nullptr, sp, log);
    }
    ++m_kex.heldCount;
    if (log.m_verboseLogging) {
        log.logData("heldUntilNewKeys", name);
    }
    return true;
}

bool SshTransport::sendHeldMessages(SocketParams& sp, LogBase& log) {
    CritSecExitor lock(&m_sendLock);
    DataBuffer held;
    held.m_secure = true;
    held.takeDb(m_kex.held);
    m_kex.heldCount = 0;
    SshReader in(held);
    while (!in.atEnd()) {
        const uint8_t* name = nullptr;
        const uint8_t* details = nullptr;
        const uint8_t* body = nullptr;
        uint32_t n = 0;
        uint8_t hasDetails = 0;
        DataBuffer payload;
        if (!in.view(name, n) || !in.byte(hasDetails) ||
            (hasDetails != 0 && !in.view(details, n)) || !in.view(body, n) ||
            !payload.borrowData(body, n)) {
            // Only holdUntilNewKeys writes the records.
            log.logError("A held message could not be read back.");
            return endOutOfMemory(nullptr, sp, log);
        }
        uint32_t total = 0;
        if (!sendMessage(reinterpret_cast<const char*>(name),
                         reinterpret_cast<const char*>(details), payload, total, sp, log)) {
            // The failed send ended the session.
            return false;
        }
    }
    return true;
}

void SshTransport::setKexStateForTest(SshKexId kex, const DataBuffer& sharedSecret,
                                      const DataBuffer& h, const DataBuffer& sessionId) {
    CritSecExitor lock(this);
    m_kex.choice.kex = kex;
    const ssh::KexInfo* info = ssh::kexInfo(kex);
    m_kex.hash = info != nullptr ? info->hash : ssh::kKexHashSha1;
    // Every method writes K as the mpint of its secret read as an unsigned
    // big-endian number.
    m_kex.k.secureClear();
    (void)SshMessage::pack_mpintBytes(sharedSecret.getData(), sharedSecret.getSize(), m_kex.k);
    m_kex.h.clear();
    (void)m_kex.h.appendDb(h);
    m_kex.sessionId.clear();
    (void)m_kex.sessionId.appendDb(sessionId);
}

bool SshTransport::checkHostKeySignatureForTest(SshHostKeyAlgId alg, const DataBuffer& hostKey,
                                                const DataBuffer& sig, const DataBuffer& h,
                                                LogBase& log) {
    CritSecExitor lock(this);
    m_kex.choice.hostKeyAlg = alg;
    return sshVerifyHostKey(alg, hostKey, sig, h, m_kex.fingerprint, m_sessionLog, log);
}

void SshTransport::getHostKeyFingerprint(StringBuffer& out) {
    CritSecExitor lock(this);
    out.clear();
    out.append(m_kex.fingerprint.getString());
}

}  // namespace zavora
