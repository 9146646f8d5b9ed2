// The engine's side of the TLS 1.3 key schedule: the suite taken from the
// ServerHello, and the keys the schedule derives installed into both
// directions (after the ServerHello, after the Finished messages, on a key
// update).

#include "core/base/CritSecExitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "net/tls/TlsProtocol.h"

namespace zavora {

bool TlsProtocol::tls13UpdateTrafficKeys(bool writing, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "tls13UpdateTrafficKeys", log.m_verboseLogging);
    // The client writes with the client secret and reads with the server's.
    const bool clientSecret = writing != m_isServer;
    if (!m_keys.tls13UpdateTrafficSecret(clientSecret, log)) {
        log.logError("Failed to derive the updated TLS 1.3 traffic keys.");
        return false;
    }
    TlsSecurityParams* params = TlsSecurityParams::createNew();
    if (params == nullptr) {
        return false;
    }
    const DataBuffer& key = m_keys.writeKey(clientSecret);
    const DataBuffer& iv = m_keys.writeIv(clientSecret);
    if (!params->installKeys(m_suite, writing, key.getData(), key.getSize(), iv.getData(),
                             iv.getSize(), nullptr, 0, log)) {
        params->decRefCount();
        return false;
    }
    if (writing) {
        installOutgoingParams(params);
    } else {
        installIncomingParams(params);
    }
    return true;
}

bool TlsProtocol::compute_early_traffic_secret(LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "compute_early_traffic_secret", log.m_debugLogging);
    const TlsCipherSuiteInfo* suite =
        m_serverHello != nullptr
            ? findCipherSuite(m_serverHello->m_cipherSuite[0], m_serverHello->m_cipherSuite[1])
            : nullptr;
    // A suite of an earlier version has no place in a TLS 1.3 key schedule.
    if (suite == nullptr || suite->keyExchange != tls::kKexTls13) {
        log.logError("Unable to find cipher suite indicated in ServerHello.");
        return false;
    }
    m_suite = *suite;
    if (!m_keys.tls13HandshakeSecrets(log)) {
        return false;
    }
    if (!installTls13KeysAndIvs(log)) {
        log.logError("Failed to install TLS13 keys after ServerHello.");
        return false;
    }
    // Handshake keys: what they protect is refused once the handshake is
    // over, and the application's keys take nothing before.
    m_records.markCurrentEpoch(kTlsEpochHandshake, false);
    return true;
}

bool TlsProtocol::installTls13KeysAndIvs(LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "installTls13KeysAndIvs");
    if (!m_records.ensurePendingParams()) {
        return false;
    }
    const DataBuffer& clientKey = m_keys.writeKey(true);
    const DataBuffer& serverKey = m_keys.writeKey(false);
    if (clientKey.getSize() != m_suite.keyLen) {
        log.logError("Client key size not equal to cipher suite defined key size.");
        log.logDataUint32("m_tls13_clientKey_size", clientKey.getSize());
        return false;
    }
    if (serverKey.getSize() != m_suite.keyLen) {
        log.logError("Server key size not equal to cipher suite defined key size.");
        return false;
    }
    if (m_suite.cipherMode != tls::kModeGcm && m_suite.cipherMode != tls::kModeChaChaPoly) {
        log.logInfo("TLS 1.3 cipher mode is not GCM or AEAD.");
    }
    if (m_suite.macLen != 0) {
        log.logError("Unexpected non-zero MAC key length for TLS 1.3 cipher suite.");
        return false;
    }
    const DataBuffer& clientIv = m_keys.writeIv(true);
    const DataBuffer& serverIv = m_keys.writeIv(false);
    if (!m_records.pendingWrite()->installKeys(m_suite, true, clientKey.getData(), m_suite.keyLen,
                                     clientIv.getData(), clientIv.getSize(), nullptr, 0, log) ||
        !m_records.pendingRead()->installKeys(m_suite, false, serverKey.getData(), m_suite.keyLen,
                                    serverIv.getData(), serverIv.getSize(), nullptr, 0, log)) {
        return false;
    }
    m_records.promotePendingRead();
    m_records.promotePendingWrite();
    return true;
}

}  // namespace zavora
