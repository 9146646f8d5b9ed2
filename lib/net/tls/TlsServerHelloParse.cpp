// The client's parse of the server's ServerHello (also a HelloRetryRequest)
// and TLS 1.3 EncryptedExtensions: every vector must add up exactly, each
// extension must be one the client offered (RFC 8446 4.2, RFC 5246 7.4.1.4)
// and allowed in the message, and appear once.

#include <cstddef>
#include <cstring>

#include "core/log/LogBase.h"
#include "net/tls/TlsIds.h"
#include "net/tls/TlsInternal.h"
#include "net/tls/TlsReader.h"

namespace zavora {

namespace {

constexpr uint8_t kUnsupportedExtension = 110;
constexpr uint8_t kMissingExtension = 109;

// RFC 8446 4.1.3: the random of a HelloRetryRequest.
constexpr uint8_t kRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// A failed parse: the reason in the log, the alert to send in `alert`.
struct Refusal {
    uint8_t& alert;
    LogBase& log;
    bool operator()(const char* text, uint8_t code) const {
        log.logError(text);
        alert = code;
        return false;
    }
};

bool holdsPair(const DataBuffer& list, uint32_t value) {
    const uint8_t* p = list.getData();
    for (uint32_t i = 0; i + 1 < list.getSize(); i += 2) {
        if (((static_cast<uint32_t>(p[i]) << 8) | p[i + 1]) == value) {
            return true;
        }
    }
    return false;
}

// True when type is in list; otherwise refused with illegal_parameter (RFC
// 8446 4.2: a known extension in a message it is not defined for).
template <size_t N>
bool allowedIn(const uint16_t (&list)[N], uint32_t type, const char* text, const Refusal& refuse) {
    for (uint16_t a : list) {
        if (a == type) {
            return true;
        }
    }
    refuse.log.logDataUint32("extensionType", type);
    return refuse(text, tls::kIllegalParameter);
}

// The extensions whose body the client reads the same way in a ServerHello
// and in EncryptedExtensions.
bool checkCommonBody(uint32_t type, TlsReader data, const Refusal& refuse) {
    switch (type) {
        case tls::kExtServerName:
        case tls::kExtStatusRequest:
        case tls::kExtExtendedMasterSecret:
        case tls::kExtEncryptThenMac:
        case tls::kExtSessionTicket:
            // RFC 6066 3 and 8, RFC 7627 5.1, RFC 7366 2, RFC 5077 3.2: the
            // server's extension data is empty.
            return data.atEnd() || refuse("A server extension that must be empty is not.",
                                          tls::kDecodeError);
        case tls::kExtAlpn: {
            // RFC 7301 3.1: exactly one ProtocolName<1..2^8-1> in the list.
            TlsReader list;
            TlsReader name;
            if (!data.vector(2, 2, 0xffff, list) || !data.atEnd() || !list.vector(1, 1, 255, name) ||
                !list.atEnd()) {
                return refuse("Malformed application_layer_protocol_negotiation extension.",
                              tls::kDecodeError);
            }
            return true;
        }
        case tls::kExtRecordSizeLimit: {
            // RFC 8449 4: a uint16 of at least 64.
            uint32_t limit = 0;
            if (!data.u16(limit) || !data.atEnd()) {
                return refuse("Malformed record_size_limit extension.", tls::kDecodeError);
            }
            return limit >= 64 || refuse("record_size_limit below 64.", tls::kIllegalParameter);
        }
        case tls::kExtSupportedGroups: {
            TlsReader list;
            if (!data.vector(2, 2, 0xfffe, list) || list.left() % 2 != 0 || !data.atEnd()) {
                return refuse("Malformed supported_groups extension.", tls::kDecodeError);
            }
            return true;
        }
        case tls::kExtEcPointFormats: {
            // RFC 8422 5.1.2: ECPointFormat ec_point_format_list<1..2^8-1>.
            TlsReader list;
            if (!data.vector(1, 1, 255, list) || !data.atEnd()) {
                return refuse("Malformed ec_point_formats extension.", tls::kDecodeError);
            }
            return true;
        }
        default:
            return true;
    }
}

// The extensions of a received block, each offered and present once;
// fn(type, data) reads each.
template <typename Fn>
bool forEachServerExtension(TlsReader& block, const TlsClientHello& sent, const char* what,
                            const Refusal& refuse, Fn fn) {
    TlsExtensionSet seen;
    while (!block.atEnd()) {
        uint32_t type = 0;
        TlsReader data;
        if (!block.u16(type) || !block.vector16(data)) {
            return refuse("A server extension is truncated.", tls::kDecodeError);
        }
        if (refuse.log.m_verboseLogging) {
            getHelloExtensionName(type, data.left(), refuse.log);
        }
        if (!seen.insert(type)) {
            refuse.log.logDataUint32("extensionType", type);
            return refuse(what, tls::kIllegalParameter);
        }
        // RFC 8446 4.2: the cookie is the one extension a server sends
        // unasked, in a HelloRetryRequest (checked by the caller).
        if (type != tls::kExtCookie && !sent.offeredExtension(type)) {
            refuse.log.logDataUint32("extensionType", type);
            return refuse("The server sent an extension this client did not offer.",
                          kUnsupportedExtension);
        }
        if (!fn(type, data)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool TlsClientHello::offeredExtension(uint32_t type) const {
    return holdsPair(m_offeredExtensions, type);
}

bool TlsServerHello::parseReceived(const uint8_t* msg, uint32_t len, const TlsClientHello& sent,
                                   uint8_t& alert, LogBase& log) {
    const Refusal refuse{alert, log};
    alert = tls::kDecodeError;
    TlsReader r(msg, len);
    uint32_t major = 0;
    uint32_t minor = 0;
    const uint8_t* random = nullptr;
    TlsReader sid;
    const uint8_t* sidBytes = nullptr;
    uint32_t suite = 0;
    uint32_t compression = 0;
    // RFC 5246 7.4.1.3: version, random, SessionID<0..32>, cipher suite,
    // compression method, and the extensions when anything follows.
    if (!r.u8(major) || !r.u8(minor) || !r.take(32, random)) {
        return refuse("ServerHello too short.", tls::kDecodeError);
    }
    if (!r.vector(1, 0, 32, sid) || !sid.take(sid.left(), sidBytes)) {
        return refuse("ServerHello session id is malformed.", tls::kDecodeError);
    }
    if (!r.u16(suite) || !r.u8(compression)) {
        return refuse("ServerHello too short.", tls::kDecodeError);
    }
    TlsReader exts;
    const bool hasExtensions = !r.atEnd();
    if (hasExtensions && (!r.vector16(exts) || !r.atEnd())) {
        return refuse("ServerHello extensions do not add up to the message length.",
                      tls::kDecodeError);
    }
    m_majorVersion = major;
    m_minorVersion = minor;
    m_random.clear();
    m_sessionId.clear();
    if (!m_random.appendExact(random, 32) || !m_sessionId.appendExact(sidBytes, sid.position())) {
        return false;
    }
    m_cipherSuite[0] = static_cast<uint8_t>(suite >> 8);
    m_cipherSuite[1] = static_cast<uint8_t>(suite);
    m_compressionMethod = static_cast<uint8_t>(compression);
    const bool offered13 = sent.offeredExtension(tls::kExtSupportedVersions);
    // public data: the server's random
    m_helloRetryRequest = offered13 && std::memcmp(random, kRetryRandom, 32) == 0;
    if (m_helloRetryRequest && log.m_debugLogging) {
        log.logInfo("Received a HelloRetryRequest...");
    }

    TlsExtensionSet present;
    // The types in message order, for the checks that need the version.
    DataBuffer types;
    // Two bytes per extension; each takes at least four of the list.
    if (!types.ensureCapacity(exts.left() / 2)) {
        return false;
    }
    const bool ok = forEachServerExtension(
        exts, sent, "ServerHello repeats an extension.", refuse,
        [&](uint32_t type, TlsReader data) {
            (void)present.insert(type);
            if (!types.appendUint16Be(static_cast<uint16_t>(type))) {
                return false;
            }
            switch (type) {
                case tls::kExtSupportedVersions: {
                    // RFC 8446 4.2.1: selected_version.
                    uint32_t v = 0;
                    if (!data.u16(v) || !data.atEnd()) {
                        return refuse("Malformed supported_versions extension.", tls::kDecodeError);
                    }
                    m_majorVersion = v >> 8;
                    m_minorVersion = v & 0xff;
                    m_supportedVersions = true;
                    return true;
                }
                case tls::kExtKeyShare: {
                    // RFC 8446 4.2.8: a HelloRetryRequest names a group; a
                    // ServerHello carries one KeyShareEntry.
                    uint32_t group = 0;
                    TlsReader share;
                    const uint8_t* shareBytes = nullptr;
                    if (!data.u16(group) ||
                        (!m_helloRetryRequest &&
                         (!data.vector(2, 1, 0xffff, share) || !share.take(share.left(), shareBytes))) ||
                        !data.atEnd()) {
                        return refuse("Invalid key_share extension", tls::kDecodeError);
                    }
                    m_keyShare = true;
                    m_keyShareGroup = group;
                    m_keyShareData.clear();
                    return m_helloRetryRequest ||
                           m_keyShareData.appendExact(shareBytes, share.position());
                }
                case tls::kExtCookie: {
                    // RFC 8446 4.2.2: cookie<1..2^16-1>, only in a
                    // HelloRetryRequest.
                    // Kept whole: the second ClientHello sends it back as
                    // it came.
                    const uint8_t* whole = data.current();
                    const uint32_t wholeLen = data.left();
                    TlsReader cookie;
                    if (!m_helloRetryRequest) {
                        return refuse("A ServerHello carries a cookie.", tls::kIllegalParameter);
                    }
                    if (!data.vector(2, 1, 0xffff, cookie) || !data.atEnd()) {
                        return refuse("Invalid cookie extension.", tls::kDecodeError);
                    }
                    m_cookie.clear();
                    return m_cookie.appendExact(whole, wholeLen);
                }
                case tls::kExtRenegotiationInfo: {
                    // RFC 5746 3.2: renegotiated_connection<0..255>.
                    TlsReader v;
                    const uint8_t* bytes = nullptr;
                    if (!data.vector8(v) || !data.atEnd() || !v.take(v.left(), bytes)) {
                        return refuse("Malformed renegotiation_info extension.", tls::kDecodeError);
                    }
                    m_renegInfo = true;
                    m_renegDataValid = true;
                    m_renegData.clear();
                    return m_renegData.appendExact(bytes, v.position());
                }
                case tls::kExtStatusRequest:
                    m_statusRequest = true;
                    break;
                case tls::kExtExtendedMasterSecret:
                    m_extendedMasterSecret = true;
                    break;
                default:
                    break;
            }
            return checkCommonBody(type, data, refuse);
        });
    if (!ok) {
        return false;
    }

    // What each kind of server hello may carry (RFC 8446 4.2's table; in
    // TLS 1.2 and below, the extensions that only a client sends).
    const bool tls13 = m_supportedVersions;
    if (tls13 && (major != 3 || minor != 3 || m_majorVersion != 3 || m_minorVersion != 4)) {
        // RFC 8446 4.2.1: supported_versions selects TLS 1.3, in a hello of
        // legacy_version TLS 1.2.
        return refuse("The server's supported_versions selects a version before TLS 1.3.",
                      tls::kIllegalParameter);
    }
    if (m_helloRetryRequest && !tls13) {
        return refuse("A HelloRetryRequest without supported_versions.", kMissingExtension);
    }
    static constexpr uint16_t kOnlyTls13[] = {tls::kExtKeyShare, tls::kExtCookie,
                                              tls::kExtPreSharedKey};
    static constexpr uint16_t kClientOnly[] = {tls::kExtSignatureAlgorithms, tls::kExtPadding,
                                               tls::kExtPskKeyExchangeModes};
    static constexpr uint16_t kTls13Hello[] = {tls::kExtSupportedVersions, tls::kExtKeyShare,
                                               tls::kExtPreSharedKey, tls::kExtCookie};
    for (uint16_t t : kClientOnly) {
        if (present.contains(t)) {
            log.logDataUint32("extensionType", t);
            return refuse("The ServerHello carries an extension only a client sends.",
                          tls::kIllegalParameter);
        }
    }
    if (!tls13) {
        for (uint16_t t : kOnlyTls13) {
            if (present.contains(t)) {
                log.logDataUint32("extensionType", t);
                return refuse("A TLS 1.2 or older ServerHello carries a TLS 1.3 extension.",
                              tls::kIllegalParameter);
            }
        }
    } else {
        TlsReader list(types.getData(), types.getSize());
        uint32_t t = 0;
        while (list.u16(t)) {
            if (!allowedIn(kTls13Hello, t,
                           "A TLS 1.3 ServerHello carries an extension that belongs elsewhere.",
                           refuse)) {
                return false;
            }
        }
        // RFC 8446 4.1.3: the session id comes back as sent, compression is
        // null.
        if (!m_sessionId.equals(sent.m_sessionId)) {
            return refuse("The TLS 1.3 server did not echo the session id.", tls::kIllegalParameter);
        }
        if (compression != 0) {
            return refuse("The TLS 1.3 server chose a compression method.", tls::kIllegalParameter);
        }
        if (!m_helloRetryRequest && !present.contains(tls::kExtKeyShare)) {
            return refuse("The TLS 1.3 ServerHello has no key_share.", kMissingExtension);
        }
        if (m_helloRetryRequest && !present.contains(tls::kExtKeyShare) &&
            !present.contains(tls::kExtCookie)) {
            // RFC 8446 4.1.4: a retry that would change nothing.
            return refuse("A HelloRetryRequest that asks for no change.", tls::kIllegalParameter);
        }
    }
    // RFC 5246 7.4.1.3: the suite and compression method come from the
    // client's lists; a signalling value is no suite.
    if (suite == tls::kEmptyRenegotiationInfoScsv || suite == tls::kFallbackScsv ||
        !holdsPair(sent.m_cipherSuites, suite)) {
        log.logDataHex32("cipherSuite", suite);
        return refuse("The server chose a cipher suite this client did not offer.",
                      tls::kIllegalParameter);
    }
    bool compressionOffered = false;
    for (uint32_t i = 0; i < sent.m_compressionMethods.getSize(); ++i) {
        compressionOffered |= sent.m_compressionMethods.getData()[i] == compression;
    }
    if (!compressionOffered) {
        return refuse("The server chose a compression method this client did not offer.",
                      tls::kIllegalParameter);
    }
    return true;
}

bool parseEncryptedExtensions(const uint8_t* msg, uint32_t len, const TlsClientHello& sent,
                              uint8_t& alert, LogBase& log) {
    const Refusal refuse{alert, log};
    alert = tls::kDecodeError;
    TlsReader r(msg, len);
    TlsReader exts;
    if (!r.vector16(exts) || !r.atEnd()) {
        return refuse("EncryptedExtensions do not add up to the message length.",
                      tls::kDecodeError);
    }
    // RFC 8446 4.2: the extensions EncryptedExtensions may carry, of those
    // this client offers.
    static constexpr uint16_t kAllowed[] = {tls::kExtServerName, tls::kExtSupportedGroups,
                                            tls::kExtHeartbeat, tls::kExtAlpn,
                                            tls::kExtRecordSizeLimit};
    return forEachServerExtension(
        exts, sent, "EncryptedExtensions repeat an extension.", refuse,
        [&](uint32_t type, TlsReader data) {
            return allowedIn(kAllowed, type,
                             "EncryptedExtensions carry an extension that belongs elsewhere.",
                             refuse) &&
                   checkCommonBody(type, data, refuse);
        });
}

}  // namespace zavora
