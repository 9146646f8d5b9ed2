// The client's parse of the server's ServerHello (also a HelloRetryRequest)
// and TLS 1.3 EncryptedExtensions: every vector must add up exactly, each
// extension must be one the client offered (RFC 8446 4.2, RFC 5246 7.4.1.4)
// and allowed in the message, and appear once.

#include <cstddef>
#include <cstring>

#include "core/log/LogBase.h"
#include "net/tls/TlsExtensions.h"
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

using tls::Refusal;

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

// The fields of a ServerHello before its extensions.
struct HelloFields {
    uint32_t major = 0;
    uint32_t minor = 0;
    const uint8_t* random = nullptr;
    TlsReader sid;
    const uint8_t* sidBytes = nullptr;
    uint32_t suite = 0;
    uint32_t compression = 0;
    TlsReader exts;
};

// RFC 5246 7.4.1.3: version, random, SessionID<0..32>, cipher suite,
// compression method, and the extensions when anything follows.
bool readHelloFields(TlsReader& r, HelloFields& f, const Refusal& refuse) {
    if (!r.u8(f.major) || !r.u8(f.minor) || !r.take(32, f.random)) {
        return refuse("ServerHello too short.", tls::kDecodeError);
    }
    if (!r.vector(1, 0, 32, f.sid) || !f.sid.take(f.sid.left(), f.sidBytes)) {
        return refuse("ServerHello session id is malformed.", tls::kDecodeError);
    }
    if (!r.u16(f.suite) || !r.u8(f.compression)) {
        return refuse("ServerHello too short.", tls::kDecodeError);
    }
    const bool hasExtensions = !r.atEnd();
    if (hasExtensions && (!r.vector16(f.exts) || !r.atEnd())) {
        return refuse("ServerHello extensions do not add up to the message length.",
                      tls::kDecodeError);
    }
    return true;
}

// What a TLS 1.3 ServerHello or HelloRetryRequest must carry and may not,
// once all its extensions are read; types holds them in message order.
bool checkTls13Hello(const TlsServerHello& hello, const TlsClientHello& sent, uint32_t compression,
                     const DataBuffer& types, const TlsExtensionSet& present,
                     const Refusal& refuse) {
    static constexpr uint16_t kTls13Hello[] = {tls::kExtSupportedVersions, tls::kExtKeyShare,
                                               tls::kExtPreSharedKey, tls::kExtCookie};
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
    if (!hello.m_sessionId.equals(sent.m_sessionId)) {
        return refuse("The TLS 1.3 server did not echo the session id.", tls::kIllegalParameter);
    }
    if (compression != 0) {
        return refuse("The TLS 1.3 server chose a compression method.", tls::kIllegalParameter);
    }
    if (!hello.m_helloRetryRequest && !present.contains(tls::kExtKeyShare)) {
        return refuse("The TLS 1.3 ServerHello has no key_share.", kMissingExtension);
    }
    if (hello.m_helloRetryRequest && !present.contains(tls::kExtKeyShare) &&
        !present.contains(tls::kExtCookie)) {
        // RFC 8446 4.1.4: a retry that would change nothing.
        return refuse("A HelloRetryRequest that asks for no change.", tls::kIllegalParameter);
    }
    if (hello.m_helloRetryRequest && present.contains(tls::kExtKeyShare) &&
        sent.sentKeyShare(hello.m_keyShareGroup)) {
        // RFC 8446 4.2.8: a retry for a group whose key share was sent.
        refuse.log.logDataUint32("keyShareGroup", hello.m_keyShareGroup);
        return refuse("A HelloRetryRequest asks for a key share this client sent.",
                      tls::kIllegalParameter);
    }
    return true;
}

// What each kind of server hello may carry (RFC 8446 4.2's table; in TLS 1.2
// and below, the extensions that only a client sends), once all its
// extensions are read.
bool checkHelloExtensions(const TlsServerHello& hello, const TlsClientHello& sent,
                          const HelloFields& f, const DataBuffer& types,
                          const TlsExtensionSet& present, const Refusal& refuse) {
    const bool tls13 = hello.m_supportedVersions;
    if (tls13 &&
        (f.major != 3 || f.minor != 3 || hello.m_majorVersion != 3 || hello.m_minorVersion != 4)) {
        // RFC 8446 4.2.1: supported_versions selects TLS 1.3, in a hello of
        // legacy_version TLS 1.2.
        return refuse("The server's supported_versions selects a version before TLS 1.3.",
                      tls::kIllegalParameter);
    }
    if (hello.m_helloRetryRequest && !tls13) {
        return refuse("A HelloRetryRequest without supported_versions.", kMissingExtension);
    }
    static constexpr uint16_t kOnlyTls13[] = {tls::kExtKeyShare, tls::kExtCookie,
                                              tls::kExtPreSharedKey};
    static constexpr uint16_t kClientOnly[] = {tls::kExtSignatureAlgorithms, tls::kExtPadding,
                                               tls::kExtPskKeyExchangeModes};
    for (uint16_t t : kClientOnly) {
        if (present.contains(t)) {
            refuse.log.logDataUint32("extensionType", t);
            return refuse("The ServerHello carries an extension only a client sends.",
                          tls::kIllegalParameter);
        }
    }
    if (tls13) {
        return checkTls13Hello(hello, sent, f.compression, types, present, refuse);
    }
    for (uint16_t t : kOnlyTls13) {
        if (present.contains(t)) {
            refuse.log.logDataUint32("extensionType", t);
            return refuse("A TLS 1.2 or older ServerHello carries a TLS 1.3 extension.",
                          tls::kIllegalParameter);
        }
    }
    return true;
}

// RFC 5246 7.4.1.3: the suite and compression method come from the client's
// lists; a signalling value is no suite.
bool checkServerChoices(uint32_t suite, uint32_t compression, const TlsClientHello& sent,
                        const Refusal& refuse) {
    if (suite == tls::kEmptyRenegotiationInfoScsv || suite == tls::kFallbackScsv ||
        !holdsPair(sent.m_cipherSuites, suite)) {
        refuse.log.logDataHex32("cipherSuite", suite);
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

}  // namespace

bool TlsServerHello::isRetryRequest(const uint8_t* msg, uint32_t len) {
    TlsReader r(msg, len);
    uint32_t version = 0;
    const uint8_t* random = nullptr;
    // public data: the server's random
    return r.u16(version) && r.take(32, random) && std::memcmp(random, kRetryRandom, 32) == 0;
}

bool TlsClientHello::offeredExtension(uint32_t type) const {
    return holdsPair(m_offeredExtensions, type);
}

bool TlsClientHello::sentKeyShare(uint32_t group) const {
    return holdsPair(m_keyShareGroups, group);
}

bool TlsServerHello::parseReceived(const uint8_t* msg, uint32_t len, const TlsClientHello& sent,
                                   uint8_t& alert, LogBase& log) {
    const Refusal refuse{alert, log};
    alert = tls::kDecodeError;
    TlsReader r(msg, len);
    HelloFields f;
    if (!readHelloFields(r, f, refuse)) {
        return false;
    }
    m_majorVersion = f.major;
    m_minorVersion = f.minor;
    m_random.clear();
    m_sessionId.clear();
    if (!m_random.appendExact(f.random, 32) ||
        !m_sessionId.appendExact(f.sidBytes, f.sid.position())) {
        return false;
    }
    m_cipherSuite[0] = static_cast<uint8_t>(f.suite >> 8);
    m_cipherSuite[1] = static_cast<uint8_t>(f.suite);
    m_compressionMethod = static_cast<uint8_t>(f.compression);
    const bool offered13 = sent.offeredExtension(tls::kExtSupportedVersions);
    m_helloRetryRequest = offered13 && isRetryRequest(msg, len);
    if (m_helloRetryRequest && log.m_debugLogging) {
        log.logInfo("Received a HelloRetryRequest...");
    }

    TlsExtensionSet present;
    // The types in message order, for the checks that need the version.
    DataBuffer types;
    // Two bytes per extension; each takes at least four of the list.
    if (!types.ensureCapacity(f.exts.left() / 2)) {
        return false;
    }
    const bool ok =
        forEachServerExtension(f.exts, sent, "ServerHello repeats an extension.", refuse,
                               [&](uint32_t type, TlsReader data) {
                                   (void)present.insert(type);
                                   return types.appendUint16Be(static_cast<uint16_t>(type)) &&
                                          tls::readServerHelloExtension(type, data, *this, refuse);
                               });
    return ok && checkHelloExtensions(*this, sent, f, types, present, refuse) &&
           checkServerChoices(f.suite, f.compression, sent, refuse);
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
                   tls::readEncryptedExtension(type, data, refuse);
        });
}

}  // namespace zavora
