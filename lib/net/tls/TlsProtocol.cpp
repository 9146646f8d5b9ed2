// The engine's state: construction, reset, version settings, the handshake
// queue and the installation of parameters.

#include "net/tls/TlsProtocol.h"

#include <new>

#include "core/base/ByteOrder.h"
#include "core/base/CritSecExitor.h"
#include "core/containers/zvStringTable.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/SysTime.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/random/RandomSource.h"
#include "net/socket/clsTls.h"
#include "pki/x509/CertChainRef.h"

namespace zavora {

namespace {

// The version rules of setAllowedVersions. A negative minimum leaves the
// minimum as it is.
struct VersionRule {
    // The value setAllowedVersions compares its argument with. Codes are distinct, so the first
    // match is the only one.
    int32_t code;
    const char* text;
    // Minor number under major version 3: 0 is SSL 3.0, 1 is TLS 1.0, 2 is TLS 1.1 and 3 is TLS
    // 1.2. It becomes m_reqMinorVersion.
    int32_t maxMinor;
    int32_t minMinor;
    bool exact;
};

// Code 333 is "TLS 1.2 or higher": minimum and maximum TLS 1.2 without the
// exact rule, so that a TLS 1.3 server choice (governed by "EnableTls13")
// is not refused.
constexpr VersionRule kVersionRules[] = {
    {30, "SSL 3.0 exact", 0, -1, true},      {31, "TLS 1.0 exact", 1, 1, true},
    {32, "TLS 1.1 exact", 2, 2, true},       {33, "TLS 1.2 exact", 3, 3, true},
    {100, "TLS 1.0 or lower", 1, 0, true},   {111, "TLS 1.1 or lower", 2, 1, true},
    {331, "TLS 1.0 or higher", 3, 1, false}, {332, "TLS 1.1 or higher", 3, 2, false},
    {333, "TLS 1.2 or higher", 3, 3, false},
};
// Taken for a code that has no row above, 0 included. Its minimum is 0 rather than negative, so an
// unknown code also lowers a minimum set by an earlier call.
constexpr VersionRule kDefaultRule = {0, "SSL 3.0 or higher", 3, 0, false};

void wipe(DataBuffer& db) { db.secureClear(); }

}  // namespace

TlsProtocol::TlsProtocol() {
    setLockRank(LockRank::Connection);
    m_jsonPath.setString("tls");
    m_records.newParams();
    m_acceptableCaNames = _zvStringTable::createNew();
    m_x25519Public.m_secure = true;
    m_x25519Private.m_secure = true;
}

// Nothing is rebuilt here: with newParams false, the reset leaves both the parameter objects and
// the CA-name table released.
TlsProtocol::~TlsProtocol() {
    LogNull quiet;
    resetTlsState(false, true, quiet);
    // resetTlsState leaves this chain alone so that it outlives the resets between connections,
    // which makes this the place where the engine's last reference to it is given up.
    if (m_serverCertChain != nullptr) {
        m_serverCertChain->decRefCount();
        m_serverCertChain = nullptr;
    }
}

namespace {

// Takes the pointer by reference so that the member itself becomes null. A second call then does
// nothing, which lets clearHandshakeMessages run on a partly filled or already cleared handshake.
template <class T>
void releaseMessage(T*& slot) {
    if (slot != nullptr) {
        slot->decRefCount();
        slot = nullptr;
    }
}

}  // namespace

// Also runs inside resetTlsState, which already holds the lock; this works because the lock is
// recursive. Pointers got from getServerRandom or clientRandom must not be used after it.
void TlsProtocol::clearHandshakeMessages() {
    CritSecExitor lock(this);
    releaseMessage(m_clientKeyExchange);
    releaseMessage(m_clientHello);
    releaseMessage(m_serverHello);
    releaseMessage(m_serverHelloDone);
    releaseMessage(m_clientCertificates);
    releaseMessage(m_serverCertificates);
    releaseMessage(m_certificateRequest);
    releaseMessage(m_serverKeyExchange);
    releaseMessage(m_serverFinished);
    releaseMessage(m_clientFinished);
}

// The negotiated version, the suite and the version rules have no assignment in this body, so code
// that needs them fresh must set them itself.
void TlsProtocol::resetTlsState(bool newParams, bool newCaNames, LogBase& log) {
    CritSecExitor lock(this);
    // Read again at each reset, so a changed option takes effect at the next reset and not in the
    // middle of a connection.
    m_tls13Enabled = log.m_uncommonOptions.containsSubstringNoCase("EnableTls13");
    clearHandshakeMessages();
    if (m_tlsSettings != nullptr) {
        m_tlsSettings->decRefCount();
        m_tlsSettings = nullptr;
    }
    if (m_clientCertChain != nullptr) {
        m_clientCertChain->decRefCount();
        m_clientCertChain = nullptr;
    }
    // With newCaNames false the table and its names carry over to the next connection. With it
    // true and newParams false the pointer stays null.
    if (newCaNames) {
        ZavoraObject::deleteObject(m_acceptableCaNames);
        m_acceptableCaNames = nullptr;
    }
    m_keys.wipeSecrets();
    wipe(m_x25519Private);
    wipe(m_x25519Public);
    delete m_p256KeyShare;
    m_p256KeyShare = nullptr;
    releaseServerKeys();
    m_records.releaseAllParams();
    m_handshakeQueue.removeAllObjects();
    m_sessionReused = false;
    m_sessionMark.reset();
    m_peerCloseNotify = false;
    m_closingAlertSent = false;
    // The sink is borrowed from a receive call, so it is forgotten here and not freed.
    m_appDataSink = nullptr;
    m_recordState = TlsRecordState::Idle;
    m_keyUpdateReplyDue = false;
    m_lastAlertLevel = 0;
    m_lastAlertDescrip = 0;
    // Nothing of the last connection may reach the next one: a message cut
    // off by its end would be prepended to the next handshake, and data it
    // left unread would be handed out as the next peer's.
    m_records.resetConnection();
    m_appData.clear();
    if (newParams) {
        m_records.newParams();
        if (newCaNames) {
            m_acceptableCaNames = _zvStringTable::createNew();
        }
    }
}

// Example: code 332 gives a required minor of 3, a minimum of 2 and no exact rule, so TLS 1.1 and
// TLS 1.2 both fit.
void TlsProtocol::setAllowedVersions(int32_t code, StringBuffer& jsonPath, LogBase& log) {
    CritSecExitor lock(this);
    m_reqMajorVersion = 3;
    m_exactVersion = false;
    const VersionRule* rule = &kDefaultRule;
    for (const VersionRule& r : kVersionRules) {
        if (r.code == code) {
            rule = &r;
            break;
        }
    }
    m_reqMinorVersion = rule->maxMinor;
    if (rule->minMinor >= 0) {
        m_minMinorVersion = rule->minMinor;
    }
    m_exactVersion = rule->exact;
    if (log.m_verboseLogging) {
        log.logData("tlsProtocol", rule->text);
    }
    log.updateJsonPath(jsonPath, "allowConnectionOnlyIfServerChooses", rule->text);
}

const char* TlsProtocol::getVersionName() const {
    const char* name = tlsVersionName(m_negotiatedMajor, m_negotiatedMinor);
    return name != nullptr ? name : "NONE";
}

void TlsProtocol::recordNegotiatedNames(_clsTls& settings) {
    CritSecExitor lock(this);
    settings.negotiatedTlsVersion.setString(getVersionName());
    settings.negotiatedCipherSuite.setString(m_suite.name != nullptr ? m_suite.name : "NULL");
}

bool TlsProtocol::ensureTlsSettings() {
    CritSecExitor lock(this);
    if (m_tlsSettings != nullptr) {
        return true;
    }
    m_tlsSettings = new (std::nothrow) _clsTls();
    if (m_tlsSettings == nullptr) {
        return false;
    }
    // Only a newly made object gets the engine's minimum, 512 bits unless changed. Settings
    // already present return earlier and keep their own value.
    m_tlsSettings->minAcceptableRsaSize = static_cast<int32_t>(m_minRsaKeyBits);
    return true;
}

// The output is cleared first, then filled with 4 + 28 = 32 bytes. A failure can leave fewer bytes
// in it, so callers must go by the result and not by the buffer.
bool TlsProtocol::createRandom(DataBuffer& out, LogBase& log) {
    out.clear();
    uint8_t now[4];
    storeBe32(now, static_cast<uint32_t>(os::currentUnixSeconds(nullptr)));
    if (!out.ensureCapacity(32) || !out.append(now, sizeof now)) {
        return false;
    }
    if (!genRandomBytes(28, out)) {
        log.logError("Failed to generate random bytes.");
        return false;
    }
    return true;
}

const TlsCipherSuiteInfo* TlsProtocol::findCipherSuite(uint8_t hi, uint8_t lo) {
    // The high byte comes first, as on the wire: 0x13 and 0x01 give 0x1301.
    const uint16_t id = static_cast<uint16_t>((hi << 8) | lo);
    for (uint32_t i = 0; i < kNumTlsCipherSuites; ++i) {
        if (tlsCipherSuites[i].suiteId == id) {
            return &tlsCipherSuites[i];
        }
    }
    return nullptr;
}

// The pointer refers to the held ServerHello's own buffer, with no copy made, so it lasts only as
// long as that message. The size check lets callers read 32 bytes without asking for a length.
const uint8_t* TlsProtocol::getServerRandom(LogBase& log) {
    if (m_serverHello == nullptr) {
        log.logError("ServerHello is missing.");
        return nullptr;
    }
    if (m_serverHello->m_random.getSize() != 32) {
        log.logError("Server random is not 32 bytes.");
        log.logDataUint32("serverRandomSize", m_serverHello->m_random.getSize());
        return nullptr;
    }
    return m_serverHello->m_random.getData();
}

// The same check as getServerRandom but silent: a missing hello and a wrong size both give null,
// and any logging is left to the caller.
const uint8_t* TlsProtocol::clientRandom() const {
    if (m_clientHello == nullptr || m_clientHello->m_random.getSize() != 32) {
        return nullptr;
    }
    return m_clientHello->m_random.getData();
}

// ==== Handshake queue ====

bool TlsProtocol::queueMessage(TlsHandshakeMessage* msg) {
    if (msg == nullptr) {
        return false;
    }
    // A failed append releases the message here, so the caller has given up its reference whatever
    // the result and must not release it again.
    if (!m_handshakeQueue.appendRc(msg)) {
        msg->decRefCount();
        return false;
    }
    return true;
}

int32_t TlsProtocol::peekHandshakeType() {
    CritSecExitor lock(this);
    auto* m = static_cast<TlsHandshakeMessage*>(m_handshakeQueue.elementAtRc(0));
    return m != nullptr ? m->m_handshakeType : -1;
}

// Only the head of the queue is looked at, which keeps messages in arrival order. With Certificate
// then CertificateVerify queued, dequeueCertificateVerify gives null until the Certificate is
// taken.
TlsHandshakeMessage* TlsProtocol::dequeueOfType(int32_t type, const char* verboseText,
                                                LogBase& log) {
    CritSecExitor lock(this);
    auto* m = static_cast<TlsHandshakeMessage*>(m_handshakeQueue.elementAtRc(0));
    // The wildcard is any negative type and not 0, because 0 is a real handshake type,
    // HelloRequest.
    if (m == nullptr || (type >= 0 && m->m_handshakeType != type)) {
        return nullptr;
    }
    // Removal hands the queue's reference to the caller, so the message stays valid for the
    // logging below and the caller must release it.
    m_handshakeQueue.removeAtRc(0);
    if (log.m_verboseLogging) {
        if (verboseText != nullptr) {
            log.logInfo(verboseText);
        } else {
            const char* name = tlsHandshakeName(m->m_handshakeType);
            if (name != nullptr) {
                log.logData("DequeuedMessageType", name);
            } else {
                log.logDataLong("DequeuedMessageType", m->m_handshakeType);
            }
        }
    }
    return m;
}

TlsHandshakeMessage* TlsProtocol::dequeueCertificateVerify(LogBase& log) {
    return dequeueOfType(tls::kCertificateVerify, "Dequeued CertificateVerify message.", log);
}

TlsHandshakeMessage* TlsProtocol::dequeueCertificate(LogBase& log) {
    return dequeueOfType(tls::kCertificate, "Dequeued Certificate message.", log);
}

// The downcast has no runtime check; it rests on dequeueOfType having matched the type. A null
// result stays null.
TlsFinished* TlsProtocol::dequeueFinished(LogBase& log) {
    return static_cast<TlsFinished*>(
        dequeueOfType(tls::kFinished, "Dequeued Finished message.", log));
}

TlsHandshakeMessage* TlsProtocol::dequeueServerHello(LogBase& log) {
    return dequeueOfType(tls::kServerHello, "Dequeued ServerHello message.", log);
}

TlsHandshakeMessage* TlsProtocol::dequeueNextMessage(LogBase& log) {
    return dequeueOfType(-1, nullptr, log);
}

// Reads the queue without removing anything. A type with no known name is logged as its number.
void TlsProtocol::logHandshakeQueue(LogBase& log) {
    CritSecExitor lock(this);
    log.enterContext("handshakeQueue", true);
    for (int32_t i = 0; i < m_handshakeQueue.getSize(); ++i) {
        auto* m = static_cast<TlsHandshakeMessage*>(m_handshakeQueue.elementAtRc(i));
        const char* name = m != nullptr ? tlsHandshakeName(m->m_handshakeType) : nullptr;
        if (name != nullptr) {
            log.logData("MessageType", name);
        } else if (m != nullptr) {
            log.logDataLong("MessageType", m->m_handshakeType);
        }
    }
    log.leaveContext();
}

// ==== Parameters ====

bool TlsProtocol::checkParamsValid() const { return m_records.paramsValid(); }

// Call it only after the Finished checks: admitRecord judges records by epoch, so an early call
// would present records of an unfinished handshake as application ones.
void TlsProtocol::markKeysConfirmed() {
    CritSecExitor lock(this);
    m_records.markCurrentEpoch(kTlsEpochApplication, true);
}

// Separate from the outgoing switch because the directions change keys at different moments: up to
// TLS 1.2, reading changes at the peer's ChangeCipherSpec and writing after our own.
void TlsProtocol::installIncomingParams(TlsSecurityParams* params) {
    CritSecExitor lock(this);
    m_records.installIncoming(params);
}

// Whatever must go out under the old keys has to be sealed before this call, as with a KeyUpdate,
// which is sent before the writing keys move.
void TlsProtocol::installOutgoingParams(TlsSecurityParams* params) {
    CritSecExitor lock(this);
    m_records.installOutgoing(params);
}

}  // namespace zavora
