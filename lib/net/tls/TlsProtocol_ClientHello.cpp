// The client's offer: the suites chosen from the AllowedCiphers setting, the
// ClientHello with its extensions in their fixed order, the TLS 1.3 key
// share, and the sending of the message.

#include "core/base/ByteOrder.h"
#include "core/base/CritSecExitor.h"
#include "core/containers/ExtIntArray.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "crypto/ec/Curve25519.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/random/RandomSource.h"
#include "crypto/random/zvPrngR250.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsExtensions.h"
#include "net/tls/TlsIds.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsReader.h"

namespace zavora {

namespace {

using tls::kExtCookie;
using tls::kExtExtendedMasterSecret;
using tls::kExtKeyShare;
using tls::kGroupSecp256r1;
using tls::kGroupX25519;

// A padded hello's body: the extensions' buffer is reserved to it.
constexpr uint32_t kPaddedBodyLen = tls::kPaddedHelloBodyLen;
// Both key shares of a hello: group, length and key (x25519's 32 bytes,
// P-256's 65-byte point).
constexpr uint32_t kMaxSharesLen = 4 + 32 + 4 + 65;

// The body up to its extensions: version, random, session id, suites and
// compression methods.
bool appendHelloHead(const TlsClientHello& hello, DataBuffer& body) {
    return body.appendTwoBytes(static_cast<uint8_t>(hello.m_majorVersion),
                               static_cast<uint8_t>(hello.m_minorVersion)) &&
           body.appendDb(hello.m_random) &&
           body.appendByte(static_cast<uint8_t>(hello.m_sessionId.getSize())) &&
           body.appendDb(hello.m_sessionId) &&
           body.appendUint16Be(static_cast<uint16_t>(hello.m_cipherSuites.getSize())) &&
           body.appendDb(hello.m_cipherSuites) &&
           body.appendByte(static_cast<uint8_t>(hello.m_compressionMethods.getSize())) &&
           body.appendDb(hello.m_compressionMethods);
}

// The types of the extensions in ext, 2 bytes each in message order: what a
// ServerHello's extensions are checked against.
bool noteOffered(const DataBuffer& ext, DataBuffer& offered) {
    offered.clear();
    // Two bytes per extension; each takes at least four of ext.
    if (!offered.ensureCapacity(ext.getSize() / 2)) {
        return false;
    }
    TlsReader sentExts(ext.getData(), ext.getSize());
    uint32_t type = 0;
    TlsReader data;
    while (sentExts.u16(type) && sentExts.vector16(data)) {
        if (!offered.appendUint16Be(static_cast<uint16_t>(type))) {
            return false;
        }
    }
    return true;
}

bool belowTls12(int32_t major, int32_t minor) { return major < 3 || (major == 3 && minor < 3); }

// DES, RC2 (no row has it), RC4 and triple DES.
bool isWeakCipher(uint32_t cipher) {
    return cipher == tls::kCipherDes || cipher == 8 || cipher == tls::kCipherRc4 ||
           cipher == tls::kCipher3Des;
}

// Which versions a hello offers, for the suites it may list.
struct OfferedVersions {
    // The highest version before TLS 1.3 is below TLS 1.2.
    bool below12;
    // TLS 1.3 is offered (supported_versions).
    bool tls13;
};

// Whether a row belongs to a version the hello offers: a TLS 1.3 suite only
// when TLS 1.3 is (RFC 8446 B.4: it is negotiated in no other version), a
// GCM suite of TLS 1.2 only from TLS 1.2 on.
bool offered(const OfferedVersions& v, const TlsCipherSuiteInfo& row) {
    if (tls::isTls13Suite(row)) {
        return v.tls13;
    }
    return !(row.cipherMode == tls::kModeGcm && v.below12);
}

// Offers one row unless it belongs to no version offered or was chosen
// already.
bool offerSuite(TlsClientHello& hello, const OfferedVersions& v, const TlsCipherSuiteInfo& row,
                ExtIntArray& chosen, LogBase& log) {
    if (!offered(v, row) || chosen.firstIndexOf(row.suiteId) >= 0) {
        return true;
    }
    if (!chosen.append(row.suiteId) || !hello.m_cipherSuites.appendUint16Be(row.suiteId)) {
        return false;
    }
    log.logData("cipherSuite", row.name);
    return true;
}

}  // namespace

// ==== Suites ====

bool TlsProtocol::addCipherSuites(uint32_t cipherCode, uint32_t keyLen, const char* name,
                                  ExtIntArray& chosen, LogBase& log) {
    if (m_clientHello == nullptr) {
        return false;
    }
    StringBuffer wanted;
    if (name != nullptr) {
        wanted.setString(name);
        wanted.trim();
        wanted.toUpperCase();
    }
    const OfferedVersions v{belowTls12(m_reqMajorVersion, m_reqMinorVersion), m_tls13Enabled};
    for (uint32_t i = 0; i < kNumTlsCipherSuites; ++i) {
        const TlsCipherSuiteInfo& row = tlsCipherSuites[i];
        const bool match = name != nullptr ? wanted.equals(row.name)
                                           : row.bulkCipher == cipherCode && row.keyLen == keyLen;
        if (match && !offerSuite(*m_clientHello, v, row, chosen, log)) {
            return false;
        }
    }
    return true;
}

bool TlsProtocol::initClientHello(bool afterRetry, _clsTls& settings, SocketParams& sp,
                                  LogBase& log) {
    CritSecExitor lock(this);
    if (m_clientHello != nullptr) {
        m_clientHello->decRefCount();
    }
    m_clientHello = TlsClientHello::createNew();
    if (m_clientHello == nullptr) {
        return false;
    }
    TlsClientHello& hello = *m_clientHello;
    hello.m_majorVersion = static_cast<uint32_t>(m_reqMajorVersion);
    hello.m_minorVersion = static_cast<uint32_t>(m_reqMinorVersion);
    StringBuffer version;
    version.appendInt(m_reqMajorVersion);
    version.append(".");
    version.appendInt(m_reqMinorVersion);
    log.logData("clientVersion", version.getString());

    if (!createRandom(hello.m_random, log)) {
        return false;
    }
    // Room for every suite the engine knows, so the list is not given the
    // buffer's large growth step.
    if (!hello.m_cipherSuites.ensureCapacity(2 * kNumTlsCipherSuites)) {
        return false;
    }
    // A session id is at most 32 bytes (RFC 5246 7.4.1.2); a longer
    // remembered one is not offered. Nor is one that a fatal alert ended
    // (RFC 5246 7.2.2).
    const TlsSessionInfo* remembered = sp.m_resumeTlsSession ? sp.m_tlsSessionInfo : nullptr;
    if (remembered != nullptr && remembered->endedByFatalAlert()) {
        log.logInfo("The remembered SSL/TLS session ended with a fatal alert: it is not re-used.");
    } else if (remembered != nullptr && remembered->sessionId.getSize() <= 32) {
        log.logInfo("Attempting to re-use SSL/TLS session.");
        log.logDataHexDb("sessionId", sp.m_tlsSessionInfo->sessionId);
        if (!hello.m_sessionId.appendDb(sp.m_tlsSessionInfo->sessionId)) {
            return false;
        }
    }
    if (!hello.m_compressionMethods.appendByte(0)) {
        return false;
    }

    StringBuffer allowed;
    allowed.setString(settings.allowedCiphers.getUtf8());
    allowed.trim();
    log.logDataLong("m_reqMajorVersion", m_reqMajorVersion);
    log.logDataLong("m_reqMinorVersion", m_reqMinorVersion);
    log.logDataSb("AllowedCiphers", allowed);

    const OfferedVersions v{belowTls12(m_reqMajorVersion, m_reqMinorVersion), m_tls13Enabled};
    ExtIntArray chosen;
    const bool bestPractices = allowed.equalsIgnoreCase("best-practices");
    if (allowed.getSize() == 0 || bestPractices || allowed.equalsIgnoreCase("all")) {
        if (bestPractices) {
            log.logInfo("Using best-practices for TLS cipher suites.");
            // Best practices raise the RSA floor to 1024 bits; a stricter
            // minimum the caller set stays.
            if (settings.minAcceptableRsaSize < 1024) {
                settings.minAcceptableRsaSize = 1024;
            }
        } else {
            log.logInfo("Allowing all default SSL/TLS cipher suites.");
        }
        for (uint32_t i = 0; i < kNumTlsCipherSuites; ++i) {
            const TlsCipherSuiteInfo& row = tlsCipherSuites[i];
            if (!offered(v, row)) {
                log.logData(tls::isTls13Suite(row) ? "skip_requiresTls13" : "skip_requiresTls12",
                            row.name);
                continue;
            }
            if ((afterRetry && row.cipherMode == tls::kModeCbc) ||
                ((afterRetry || bestPractices) && isWeakCipher(row.bulkCipher))) {
                continue;
            }
            if (!offerSuite(hello, v, row, chosen, log)) {
                return false;
            }
        }
        return true;
    }

    allowed.toUpperCase();
    ExtPtrArraySb items;
    items.m_deleteItems = true;
    if (!allowed.splitOnChar(items, ',', false, false)) {
        return false;
    }
    int32_t minRsa = 0;
    for (int32_t i = 0; i < items.getSize(); ++i) {
        StringBuffer* item = items.sbAt(i);
        if (item == nullptr) {
            continue;
        }
        item->trim();
        bool ok = true;
        if (item->beginsWith("TLS_")) {
            ok = addCipherSuites(0, 0, item->getString(), chosen, log);
        } else if (item->equals("RC4") || item->equals("ARC4") || item->equals("ARCFOUR")) {
            ok = afterRetry || addCipherSuites(tls::kCipherRc4, 16, nullptr, chosen, log);
        } else if (item->equals("3DES-CBC") || item->equals("3DES")) {
            ok = afterRetry || addCipherSuites(tls::kCipher3Des, 24, nullptr, chosen, log);
        } else if (item->equals("AES128-CBC") || item->equals("AES128")) {
            ok = addCipherSuites(tls::kCipherAes, 16, nullptr, chosen, log);
        } else if (item->equals("AES256-CBC") || item->equals("AES256")) {
            ok = addCipherSuites(tls::kCipherAes, 32, nullptr, chosen, log);
        } else if (item->equals("AES")) {
            ok = addCipherSuites(tls::kCipherAes, 32, nullptr, chosen, log) &&
                 addCipherSuites(tls::kCipherAes, 16, nullptr, chosen, log);
        } else if (item->equals("GCM")) {
            for (uint32_t r = 0; r < kNumTlsCipherSuites && ok; ++r) {
                if (tlsCipherSuites[r].cipherMode == tls::kModeGcm) {
                    ok = offerSuite(hello, v, tlsCipherSuites[r], chosen, log);
                }
            }
        } else if (item->equals("RSA512") || item->equals("RSA1024") || item->equals("RSA2048")) {
            const int32_t bits = item->equals("RSA512")    ? 512
                                 : item->equals("RSA1024") ? 1024
                                                           : 2048;
            if (minRsa == 0 || bits < minRsa) {
                minRsa = bits;
            }
        } else if (item->equals("SECURE-RENEGOTIATION")) {
            // Always offered; nothing to choose.
        } else {
            log.logDataSb("unrecognizedAllowedCipher", *item);
        }
        if (!ok) {
            return false;
        }
    }
    if (minRsa != 0) {
        settings.minAcceptableRsaSize = minRsa;
    }
    return true;
}

// ==== Key shares ====

bool TlsProtocol::gen_key_shares(bool x25519, bool secp256r1, DataBuffer& out, LogBase& log) {
    DataBuffer shares;
    if (x25519) {
        uint8_t priv[32];
        uint8_t pub[32];
        uint8_t copy[32];
        if (!genRandomFill(sizeof priv, priv)) {
            log.logError("Failed to generate 32 random bytes.");
            return false;
        }
        (void)curve25519PublicKey(priv, pub, copy);
        m_x25519Private.m_secure = true;
        m_x25519Private.secureClear();
        m_x25519Public.secureClear();
        const bool ok = m_x25519Private.appendExact(copy, sizeof copy) &&
                        m_x25519Public.appendExact(pub, sizeof pub) &&
                        shares.ensureCapacity(kMaxSharesLen) &&
                        shares.appendUint16Be(kGroupX25519) && shares.appendUint16Be(32) &&
                        shares.append(pub, sizeof pub);
        os::secureZero(priv, sizeof priv);
        os::secureZero(copy, sizeof copy);
        if (!ok) {
            return false;
        }
    }
    if (secp256r1) {
        delete m_p256KeyShare;
        m_p256KeyShare = _zvEccKey::createNewObject();
        _zvPrngR250 rng;
        DataBuffer point;
        if (m_p256KeyShare == nullptr ||
            !m_p256KeyShare->generateNewKey_ecc("secp256r1", rng, log) ||
            !tlsEcPointBytes(*m_p256KeyShare, point)) {
            delete m_p256KeyShare;
            m_p256KeyShare = nullptr;
            log.logError("Failed to generate new ECC key.");
            return false;
        }
        if (!shares.ensureCapacity(kMaxSharesLen) || !shares.appendUint16Be(kGroupSecp256r1) ||
            !shares.appendUint16Be(static_cast<uint16_t>(point.getSize())) ||
            !shares.appendDb(point)) {
            return false;
        }
    }
    return out.ensureCapacity(out.getSize() + 6 + shares.getSize()) &&
           out.appendUint16Be(kExtKeyShare) &&
           out.appendUint16Be(static_cast<uint16_t>(shares.getSize() + 2)) &&
           out.appendUint16Be(static_cast<uint16_t>(shares.getSize())) && out.appendDb(shares);
}

// ==== The message ====

bool TlsClientHello::buildMessage(TlsProtocol& engine, bool afterRetry, bool renegotiating,
                                  const DataBuffer& renegData, const StringBuffer& sniHostname,
                                  bool tls13, DataBuffer& out, LogBase& log) {
    const bool first = !afterRetry;
    m_afterRetry = afterRetry;
    m_keyShareGroups.clear();
    DataBuffer body;
    if (m_sessionId.getSize() > 32 || m_cipherSuites.getSize() > 0xFFFE ||
        m_compressionMethods.getSize() > 255 || m_random.getSize() != 32) {
        return false;
    }
    // The buffers are reserved to size (the extensions to what a padded
    // hello holds), not given the buffer's large growth step each.
    DataBuffer ext;
    bool ok =
        ext.ensureCapacity(kPaddedBodyLen) &&
        body.ensureCapacity(kPaddedBodyLen + m_cipherSuites.getSize() + m_sessionId.getSize()) &&
        appendHelloHead(*this, body);

    // RFC 8446 4.1.2: the hello after a HelloRetryRequest is the first one
    // again, but for its key share, the cookie and the padding.
    if (ok && tls13) {
        // The lowest version offered is the required one for an exact rule.
        const int32_t lowest =
            engine.m_exactVersion ? engine.m_reqMinorVersion : engine.m_minMinorVersion;
        ok = tls::appendSupportedVersions(ext, engine.m_reqMinorVersion, lowest);
    }
    if (ok && m_majorVersion == 3 && m_minorVersion == 3) {
        ok = tls::appendSignatureAlgorithms(ext);
    }
    if (ok && tls13) {
        bool x25519 = true;
        bool p256 = false;
        if (!tls::keyShareGroups(first, engine.m_serverHello, x25519, p256, log) ||
            !engine.gen_key_shares(x25519, p256, ext, log)) {
            return false;
        }
        // In the order gen_key_shares writes them.
        if ((x25519 && !m_keyShareGroups.appendUint16Be(kGroupX25519)) ||
            (p256 && !m_keyShareGroups.appendUint16Be(kGroupSecp256r1))) {
            return false;
        }
        // RFC 8446 4.2.2: the HelloRetryRequest's cookie comes back as it was.
        const DataBuffer& cookie = engine.m_retryCookie;
        if (!first && cookie.getSize() != 0) {
            ok = tls::appendExtension(ext, kExtCookie, cookie.getData(), cookie.getSize());
        }
    }
    ok = ok && tls::appendSupportedGroups(ext) && tls::appendServerName(ext, sniHostname, log) &&
         tls::appendExtension(ext, kExtExtendedMasterSecret, nullptr, 0) &&
         tls::appendRenegotiationInfo(ext, renegotiating, renegData, log) &&
         tls::appendEcPointFormats(ext);
    _clsTls* settings = engine.m_tlsSettings;
    if (ok && settings != nullptr && !settings->alpnProtocol.isEmpty()) {
        ok = tls::appendAlpn(ext, settings->alpnProtocol.getUtf8(), log);
    }
    ok = ok && (tls13 ? tls::appendPskKeyExchangeModes(ext) : tls::appendStatusRequest(ext)) &&
         tls::appendRecordSizeLimit(ext) && tls::appendPadding(ext, body.getSize()) &&
         noteOffered(ext, m_offeredExtensions);
    ok = ok && ext.getSize() <= 0xFFFF && body.ensureCapacity(body.getSize() + 2 + ext.getSize()) &&
         body.appendUint16Be(static_cast<uint16_t>(ext.getSize())) && body.appendDb(ext);
    if (!ok || body.getSize() > 0xFFFF) {
        return false;
    }
    return out.ensureCapacity(out.getSize() + 4 + body.getSize()) &&
           out.appendByte(tls::kClientHello) && out.appendByte(0) &&
           out.appendUint16Be(static_cast<uint16_t>(body.getSize())) && out.appendDb(body);
}

bool TlsProtocol::sendClientHello(bool afterRetry, bool renegotiating, TlsEndpoint& ep,
                                  uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    if (m_clientHello == nullptr) {
        log.logError("No client hello to send!");
        return false;
    }
    DataBuffer msg;
    if (!m_clientHello->buildMessage(*this, afterRetry, renegotiating, m_keys.clientVerifyData(),
                                     m_sniHostname, m_tls13Enabled, msg, log)) {
        (void)sendFatalAlert(sp, tls::kHandshakeFailure, ep, log);
        return false;
    }
    if (log.m_debugLogging) {
        log.logDataHexDb("handshakeHashData_out", msg);
        log.logDataUint32("hashedDataLen", msg.getSize());
        uint8_t sha1[20];
        hashBytesRaw(msg.getData(), msg.getSize(), 1, sha1);
        log.logDataHex("handshakeDataSha1", sha1, sizeof sha1);
    }
    if (!m_keys.transcript().appendDb(msg)) {
        return false;
    }
    const uint32_t major = renegotiating ? m_negotiatedMajor : 3;
    const int32_t minor = renegotiating ? m_negotiatedMinor : tls::kTls10;
    return sendHandshakeMessages(msg, major, minor, ep, timeoutMs, sp, log);
}

}  // namespace zavora
