/*
 * Parses the bodies of TLS hello extensions and writes those that a client offers. For reading,
 * the caller passes one extension's type and data; a table maps the type to a reader, which works
 * on its own copy of the TlsReader, fills the hello object, and on bad input logs the reason and
 * sets the caller's alert. ServerHello parsing tries its own table first and then falls back to
 * the checks shared with EncryptedExtensions. For writing, the append functions add complete
 * extensions to one growing buffer; appendPadding has to come last, because it measures what is
 * already there.
 */
#include "net/tls/TlsExtensions.h"

#include <algorithm>
#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "net/tls/TlsIds.h"
#include "net/tls/TlsInternal.h"
#include "net/tls/TlsReader.h"

namespace zavora {
namespace tls {

// The result is false in every case, so a reader can fail with "return refuse(...)" or "condition
// || refuse(...)". The alert is a reference, so the code lands in the variable the caller
// supplied.
bool Refusal::operator()(const char* text, uint8_t code) const {
    log.logError(text);
    alert = code;
    return false;
}

// ==== A server reading a ClientHello ====

namespace {

// A body that does not add up: decode_error, the type in the log.
bool malformed(uint32_t type, const char* text, uint8_t& alert, LogBase& log) {
    log.logError(text);
    log.logDataUint32("extensionType", type);
    alert = kDecodeError;
    return false;
}

// A well-formed value that is not allowed.
bool illegal(const char* text, uint8_t& alert, LogBase& log) {
    log.logError(text);
    alert = kIllegalParameter;
    return false;
}

// Checks the form only and stores no name. For a two-letter host "ab" the data is 00 05 00 00 02
// 61 62: list length 5, type 0, name length 2, two bytes.
bool chServerName(TlsReader data, TlsClientHello&, uint8_t& alert, LogBase& log) {
    // RFC 6066 3: ServerName server_name_list<1..2^16-1>, each a name type
    // and a HostName<1..2^16-1>.
    TlsReader list;
    // The arguments of vector are the width of the length prefix in bytes, then the smallest and
    // largest length accepted. The atEnd test refuses bytes left over after the list, which the
    // inner length alone would not reveal.
    if (!data.vector(2, 1, 0xffff, list) || !data.atEnd()) {
        return malformed(kExtServerName, "Malformed server_name extension.", alert, log);
    }
    // The outer length bounds this walk: a name whose length runs past the list fails even if more
    // bytes follow in the message.
    while (!list.atEnd()) {
        uint32_t nameType = 0;
        TlsReader name;
        if (!list.u8(nameType) || !list.vector(2, 1, 0xffff, name)) {
            return malformed(kExtServerName, "Malformed server_name extension.", alert, log);
        }
    }
    return true;
}

bool chStatusRequest(TlsReader data, TlsClientHello& hello, uint8_t& alert, LogBase& log) {
    // Set before the body is looked at, so the flag says that the extension was present, whatever
    // status type it names.
    hello.m_statusRequest = true;
    uint32_t statusType = 0;
    if (!data.u8(statusType)) {
        return malformed(kExtStatusRequest, "Malformed status_request extension.", alert, log);
    }
    if (statusType != 1) {
        // Another status type: its body is not ours to read.
        return true;
    }
    // RFC 6066 8: ResponderID list<0..2^16-1> of ResponderID<1..2^16-1>,
    // then Extensions<0..2^16-1>.
    TlsReader ids;
    TlsReader exts;
    if (!data.vector16(ids) || !data.vector16(exts) || !data.atEnd()) {
        return malformed(kExtStatusRequest, "Malformed status_request extension.", alert, log);
    }
    // Responder ids are walked only to prove that their lengths fill the list exactly; neither
    // they nor the request extensions are kept.
    while (!ids.atEnd()) {
        TlsReader id;
        if (!ids.vector(2, 1, 0xffff, id)) {
            return malformed(kExtStatusRequest, "Malformed status_request extension.", alert, log);
        }
    }
    return true;
}

// Turns the client's list into one flag per known group. For 00 04 00 1d 00 17 the list holds 4
// bytes, 29 sets the x25519 flag and 23 the secp256r1 flag.
bool chSupportedGroups(TlsReader data, TlsClientHello& hello, uint8_t& alert, LogBase& log) {
    TlsReader list;
    // The even-length test must precede the loop below: with an odd length the loop would stop at
    // a lone last byte and the list would pass as well formed.
    if (!data.vector(2, 2, 0xfffe, list) || list.left() % 2 != 0 || !data.atEnd()) {
        return malformed(kExtSupportedGroups, "Malformed supported_groups extension.", alert, log);
    }
    // Kept apart from the group flags, so that a client that sent a list without a known group can
    // be told from one that sent no list.
    hello.m_supportedGroups = true;
    uint32_t group = 0;
    while (list.u16(group)) {
        // Or-ing keeps a flag once it is set, so order and duplicates do not matter, and a group
        // that matches none of these is passed over.
        hello.m_groupSecp256r1 |= group == kGroupSecp256r1;
        hello.m_groupSecp384r1 |= group == kGroupSecp384r1;
        hello.m_groupSecp521r1 |= group == kGroupSecp521r1;
        hello.m_groupSecp256k1 |= group == kGroupSecp256k1;
        hello.m_groupX25519 |= group == kGroupX25519;
    }
    return true;
}

bool chEcPointFormats(TlsReader data, TlsClientHello& hello, uint8_t& alert, LogBase& log) {
    // RFC 8422 5.1.2: ECPointFormat ec_point_format_list<1..2^8-1>.
    TlsReader list;
    if (!data.vector(1, 1, 255, list) || !data.atEnd()) {
        return malformed(kExtEcPointFormats, "Malformed ec_point_formats extension.", alert, log);
    }
    hello.m_ecPointFormats = true;
    uint32_t format = 0;
    // Format 0 is uncompressed. Other formats are legal and leave the flag as it was, so a list
    // without 0 still succeeds here.
    while (list.u8(format)) {
        hello.m_ecPointUncompressed |= format == 0;
    }
    return true;
}

bool chSignatureAlgorithms(TlsReader data, TlsClientHello& hello, uint8_t& alert, LogBase& log) {
    // RFC 5246 7.4.1.4.1: supported_signature_algorithms<2..2^16-2>.
    TlsReader list;
    const uint8_t* schemes = nullptr;
    // take stands last in the chain, so the pointer is fetched only from a list whose form has
    // passed. It also moves the reader to the list's end, which makes position() below the list's
    // length in bytes.
    if (!data.vector(2, 2, 0xfffe, list) || list.left() % 2 != 0 || !data.atEnd() ||
        !list.take(list.left(), schemes)) {
        return malformed(kExtSignatureAlgorithms, "Malformed signature_algorithms extension.",
                         alert, log);
    }
    hello.m_sigAlgs = true;
    // Cleared first so that the stored list is this extension's alone. What is kept is the bare
    // two-byte schemes in the client's order, without the length prefix.
    hello.m_sigSchemes.clear();
    return hello.m_sigSchemes.appendExact(schemes, list.position());
}

bool chHeartbeat(TlsReader data, TlsClientHello&, uint8_t& alert, LogBase& log) {
    // RFC 6520 2: one HeartbeatMode byte, 1 or 2.
    uint32_t mode = 0;
    // Two kinds of failure are kept apart: a missing mode or a second byte is a decode error,
    // while a single byte such as 3 is well formed but not allowed and gets illegal_parameter.
    if (!data.u8(mode) || !data.atEnd()) {
        return malformed(kExtHeartbeat, "Malformed heartbeat extension.", alert, log);
    }
    if (mode != 1 && mode != 2) {
        return illegal("Unknown heartbeat mode.", alert, log);
    }
    return true;
}

// Walks the offered names without keeping them. The smallest list is 2 bytes, a length byte and a
// one-byte name; "h2" alone arrives as 00 03 02 68 32. An empty name is refused.
bool chAlpn(TlsReader data, TlsClientHello&, uint8_t& alert, LogBase& log) {
    // RFC 7301 3.1: ProtocolName protocol_name_list<2..2^16-1>, each
    // name<1..2^8-1>.
    static constexpr const char* kText =
        "Malformed application_layer_protocol_negotiation extension.";
    TlsReader list;
    if (!data.vector(2, 2, 0xffff, list) || !data.atEnd()) {
        return malformed(kExtAlpn, kText, alert, log);
    }
    while (!list.atEnd()) {
        TlsReader name;
        if (!list.vector(1, 1, 255, name)) {
            return malformed(kExtAlpn, kText, alert, log);
        }
    }
    return true;
}

bool chExtendedMasterSecret(TlsReader data, TlsClientHello& hello, uint8_t& alert, LogBase& log) {
    // RFC 7627 5.1: the extension data is empty.
    if (!data.atEnd()) {
        return malformed(kExtExtendedMasterSecret, "Malformed extended_master_secret extension.",
                         alert, log);
    }
    // Set only after the emptiness check, so a body with stray bytes does not leave the flag
    // raised.
    hello.m_extendedMasterSecret = true;
    return true;
}

// The limit is validated but not stored in the hello.
bool chRecordSizeLimit(TlsReader data, TlsClientHello&, uint8_t& alert, LogBase& log) {
    // RFC 8449 4: a uint16 of at least 64.
    uint32_t limit = 0;
    if (!data.u16(limit) || !data.atEnd()) {
        return malformed(kExtRecordSizeLimit, "Malformed record_size_limit extension.", alert, log);
    }
    if (limit < 64) {
        return illegal("record_size_limit below 64.", alert, log);
    }
    return true;
}

// A first handshake normally sends the single byte 00: the flag is set and the stored data is
// empty. Comparing the data with an earlier handshake is not done here.
bool chRenegotiationInfo(TlsReader data, TlsClientHello& hello, uint8_t& alert, LogBase& log) {
    // RFC 5746 3.2: renegotiated_connection<0..255>.
    TlsReader v;
    const uint8_t* bytes = nullptr;
    // As with the signature schemes, take must run before position() is read, since the position
    // after it serves as the byte count.
    if (!data.vector8(v) || !data.atEnd() || !v.take(v.left(), bytes)) {
        return malformed(kExtRenegotiationInfo, "Malformed renegotiation_info extension.", alert,
                         log);
    }
    hello.m_renegInfo = true;
    hello.m_renegData.clear();
    return hello.m_renegData.appendExact(bytes, v.position());
}

// Pairs a wire type with its reader. The readers share one signature so that a single loop can
// call them; those that store nothing leave the hello parameter unnamed.
struct ClientHelloReader {
    uint16_t type;
    bool (*read)(TlsReader data, TlsClientHello& hello, uint8_t& alert, LogBase& log);
};

// The search stops at the first match, so a type belongs here once. A type without a row is
// skipped, so a new reader has no effect until it is listed.
constexpr ClientHelloReader kClientHelloReaders[] = {
    {kExtServerName, chServerName},
    {kExtStatusRequest, chStatusRequest},
    {kExtSupportedGroups, chSupportedGroups},
    {kExtEcPointFormats, chEcPointFormats},
    {kExtSignatureAlgorithms, chSignatureAlgorithms},
    {kExtHeartbeat, chHeartbeat},
    {kExtAlpn, chAlpn},
    {kExtExtendedMasterSecret, chExtendedMasterSecret},
    {kExtRecordSizeLimit, chRecordSizeLimit},
    {kExtRenegotiationInfo, chRenegotiationInfo},
};

}  // namespace

bool readClientHelloExtension(uint32_t type, TlsReader data, TlsClientHello& hello, uint8_t& alert,
                              LogBase& log) {
    for (const ClientHelloReader& r : kClientHelloReaders) {
        if (r.type == type) {
            return r.read(data, hello, alert, log);
        }
    }
    // An unknown type must succeed: TLS peers may send extensions that the receiver does not know,
    // and these are to be ignored.
    return true;
}

// ==== A client reading a ServerHello or EncryptedExtensions ====

namespace {

// Shared by several rows of the table below. The log text therefore does not name the extension.
bool shEmpty(TlsReader data, const Refusal& refuse) {
    // RFC 6066 3 and 8, RFC 7627 5.1, RFC 7366 2, RFC 5077 3.2: the server's
    // extension data is empty.
    return data.atEnd() || refuse("A server extension that must be empty is not.", kDecodeError);
}

bool shAlpn(TlsReader data, const Refusal& refuse) {
    // RFC 7301 3.1: exactly one ProtocolName<1..2^8-1> in the list.
    TlsReader list;
    TlsReader name;
    // The last atEnd is what enforces a single name: 00 03 02 68 32 passes, while a second name in
    // the list leaves bytes over and is refused. The chosen name is not stored.
    if (!data.vector(2, 2, 0xffff, list) || !data.atEnd() || !list.vector(1, 1, 255, name) ||
        !list.atEnd()) {
        return refuse("Malformed application_layer_protocol_negotiation extension.", kDecodeError);
    }
    return true;
}

bool shRecordSizeLimit(TlsReader data, const Refusal& refuse) {
    // RFC 8449 4: a uint16 of at least 64.
    uint32_t limit = 0;
    if (!data.u16(limit) || !data.atEnd()) {
        return refuse("Malformed record_size_limit extension.", kDecodeError);
    }
    // A limit of 63 is refused as an illegal value, 64 passes; the value itself is not kept.
    return limit >= 64 || refuse("record_size_limit below 64.", kIllegalParameter);
}

// The server's groups are checked for form and then dropped; nothing in the hello object depends
// on them.
bool shSupportedGroups(TlsReader data, const Refusal& refuse) {
    TlsReader list;
    if (!data.vector(2, 2, 0xfffe, list) || list.left() % 2 != 0 || !data.atEnd()) {
        return refuse("Malformed supported_groups extension.", kDecodeError);
    }
    return true;
}

bool shEcPointFormats(TlsReader data, const Refusal& refuse) {
    // RFC 8422 5.1.2: ECPointFormat ec_point_format_list<1..2^8-1>.
    TlsReader list;
    if (!data.vector(1, 1, 255, list) || !data.atEnd()) {
        return refuse("Malformed ec_point_formats extension.", kDecodeError);
    }
    return true;
}

// The extensions whose body the client reads the same way in a ServerHello
// and in EncryptedExtensions.
struct ServerExtensionCheck {
    uint16_t type;
    bool (*check)(TlsReader data, const Refusal& refuse);
};

// Types that also stand in kServerHelloReaders are reached here only for EncryptedExtensions,
// because the ServerHello lookup finds its own row first.
constexpr ServerExtensionCheck kServerExtensionChecks[] = {
    {kExtServerName, shEmpty},
    {kExtStatusRequest, shEmpty},
    {kExtExtendedMasterSecret, shEmpty},
    {kExtEncryptThenMac, shEmpty},
    {kExtSessionTicket, shEmpty},
    {kExtAlpn, shAlpn},
    {kExtRecordSizeLimit, shRecordSizeLimit},
    {kExtSupportedGroups, shSupportedGroups},
    {kExtEcPointFormats, shEcPointFormats},
};

// Splits the two-byte version: 0x0304 gives major 3 and minor 4. This overwrites whatever version
// the object held before, and m_supportedVersions tells that it came from the extension.
bool shSupportedVersions(TlsReader data, TlsServerHello& hello, const Refusal& refuse) {
    // RFC 8446 4.2.1: selected_version.
    uint32_t v = 0;
    if (!data.u16(v) || !data.atEnd()) {
        return refuse("Malformed supported_versions extension.", kDecodeError);
    }
    hello.m_majorVersion = v >> 8;
    hello.m_minorVersion = v & 0xff;
    hello.m_supportedVersions = true;
    return true;
}

// The two shapes differ in length: a HelloRetryRequest asking for x25519 is just 00 1d, while a
// ServerHello answering with it is 00 1d 00 20 and 32 key bytes. m_helloRetryRequest must
// therefore be set before extensions are read.
bool shKeyShare(TlsReader data, TlsServerHello& hello, const Refusal& refuse) {
    // RFC 8446 4.2.8: a HelloRetryRequest names a group; a ServerHello
    // carries one KeyShareEntry.
    const bool retry = hello.m_helloRetryRequest;
    uint32_t group = 0;
    TlsReader share;
    const uint8_t* shareBytes = nullptr;
    // For a retry the middle test is skipped and atEnd directly follows the group, so a retry that
    // carries key bytes is refused.
    if (!data.u16(group) ||
        (!retry && (!data.vector(2, 1, 0xffff, share) || !share.take(share.left(), shareBytes))) ||
        !data.atEnd()) {
        return refuse("Invalid key_share extension", kDecodeError);
    }
    hello.m_keyShare = true;
    hello.m_keyShareGroup = group;
    // Cleared in both cases. After a retry it stays empty, so no share from an earlier hello can
    // be taken for the new one.
    hello.m_keyShareData.clear();
    // For a retry there are no bytes to copy and shareBytes is still null, so the append is not
    // reached.
    return retry || hello.m_keyShareData.appendExact(shareBytes, share.position());
}

bool shCookie(TlsReader data, TlsServerHello& hello, const Refusal& refuse) {
    // RFC 8446 4.2.2: cookie<1..2^16-1>, only in a HelloRetryRequest.
    // Kept whole: the second ClientHello sends it back as it came.
    const uint8_t* whole = data.current();
    // Pointer and length are taken before vector moves the reader. The stored copy thus includes
    // the cookie's own length: 00 03 61 62 63 is kept as 5 bytes, ready to be the body of an
    // extension.
    const uint32_t wholeLen = data.left();
    TlsReader cookie;
    if (!hello.m_helloRetryRequest) {
        return refuse("A ServerHello carries a cookie.", kIllegalParameter);
    }
    if (!data.vector(2, 1, 0xffff, cookie) || !data.atEnd()) {
        return refuse("Invalid cookie extension.", kDecodeError);
    }
    hello.m_cookie.clear();
    return hello.m_cookie.appendExact(whole, wholeLen);
}

bool shRenegotiationInfo(TlsReader data, TlsServerHello& hello, const Refusal& refuse) {
    // RFC 5746 3.2: renegotiated_connection<0..255>.
    TlsReader v;
    const uint8_t* bytes = nullptr;
    // An empty value, the single byte 00, is accepted and stored as empty data; the flags below
    // still record that the extension came.
    if (!data.vector8(v) || !data.atEnd() || !v.take(v.left(), bytes)) {
        return refuse("Malformed renegotiation_info extension.", kDecodeError);
    }
    hello.m_renegInfo = true;
    hello.m_renegDataValid = true;
    hello.m_renegData.clear();
    return hello.m_renegData.appendExact(bytes, v.position());
}

// Records the server's answer in the hello, which the plain emptiness check in the shared table
// cannot do, as it has no hello object.
bool shStatusRequest(TlsReader data, TlsServerHello& hello, const Refusal& refuse) {
    hello.m_statusRequest = true;
    return shEmpty(data, refuse);
}

bool shExtendedMasterSecret(TlsReader data, TlsServerHello& hello, const Refusal& refuse) {
    hello.m_extendedMasterSecret = true;
    return shEmpty(data, refuse);
}

// The extensions a ServerHello carries into the object; the others are
// checked as in EncryptedExtensions.
struct ServerHelloReader {
    uint16_t type;
    bool (*read)(TlsReader data, TlsServerHello& hello, const Refusal& refuse);
};

// These rows take precedence over kServerExtensionChecks. status_request and
// extended_master_secret stand in both tables: here they also set a flag, there only their form is
// checked.
constexpr ServerHelloReader kServerHelloReaders[] = {
    {kExtSupportedVersions, shSupportedVersions},
    {kExtKeyShare, shKeyShare},
    {kExtCookie, shCookie},
    {kExtRenegotiationInfo, shRenegotiationInfo},
    {kExtStatusRequest, shStatusRequest},
    {kExtExtendedMasterSecret, shExtendedMasterSecret},
};

}  // namespace

// Needs no hello object, since its checks give only a verdict. An unlisted type succeeds; whether
// it may appear in this message is for the caller to decide.
bool readEncryptedExtension(uint32_t type, TlsReader data, const Refusal& refuse) {
    for (const ServerExtensionCheck& c : kServerExtensionChecks) {
        if (c.type == type) {
            return c.check(data, refuse);
        }
    }
    return true;
}

bool readServerHelloExtension(uint32_t type, TlsReader data, TlsServerHello& hello,
                              const Refusal& refuse) {
    for (const ServerHelloReader& r : kServerHelloReaders) {
        if (r.type == type) {
            return r.read(data, hello, refuse);
        }
    }
    // Reached only when no row above matched, so a type is handled by one table, not by both.
    return readEncryptedExtension(type, data, refuse);
}

// ==== A client building its ClientHello ====

namespace {

// Every scheme the signatures of ServerKeyExchange and CertificateVerify are
// checked with: rsa_pkcs1_sha256/384/512, rsa_pss_rsae_sha256/384/512,
// rsa_pss_pss_sha256/384/512, rsa_pkcs1_sha1, ecdsa_secp256r1_sha256,
// ecdsa_secp384r1_sha384, ecdsa_secp521r1_sha512, ecdsa_sha1, and the TLS 1.2
// pair (MD5, RSA).
constexpr uint8_t kSchemes[] = {0,    30,   0x04, 0x01, 0x05, 0x01, 0x06, 0x01, 0x08, 0x04, 0x08,
                                0x05, 0x08, 0x06, 0x08, 0x09, 0x08, 0x0a, 0x08, 0x0b, 0x02, 0x01,
                                0x04, 0x03, 0x05, 0x03, 0x06, 0x03, 0x02, 0x03, 0x01, 0x01};
// The array starts with its own length prefix, 0 and 30, followed by 15 schemes of two bytes.
// Adding a scheme means changing the prefix, the array and this check together.
static_assert(sizeof kSchemes == 2 + 30);
// x25519, secp256r1, secp384r1, secp521r1.
constexpr uint8_t kGroups[] = {0, 8, 0, 29, 0, 23, 0, 24, 0, 25};
// A list length of 1, then format 0. The constant bodies here include their inner length prefixes,
// so they can be passed to appendExtension as they are.
constexpr uint8_t kPointFormats[] = {1, 0};
// OCSP, no responder ids, no request extensions.
constexpr uint8_t kStatusRequest[] = {1, 0, 0, 0, 0};
// One mode follows the length byte: 1, a pre-shared key combined with a Diffie-Hellman exchange.
constexpr uint8_t kPskModes[] = {1, 1};
// Big-endian 0x4001, that is 16385: 16384 bytes of plaintext and the content type byte that TLS
// 1.3 counts in the limit.
constexpr uint8_t kRecordSizeLimit[] = {0x40, 0x01};

// A body shorter than 508 bytes is padded up to it (f of the padding rule is
// counted without the padding extension's 4-byte header).
constexpr uint32_t kPadThreshold = kPaddedHelloBodyLen - 4;

}  // namespace

// The length is cut to 16 bits, so len must not exceed 65535. With len 0 data is not touched and
// may be null. After a failure out can hold part of an extension and should not be sent.
bool appendExtension(DataBuffer& out, uint16_t type, const void* data, uint32_t len) {
    return out.appendUint16Be(type) && out.appendUint16Be(static_cast<uint16_t>(len)) &&
           (len == 0 || out.append(data, len));
}

// The list is built in a buffer of its own because its length byte comes first but is known last.
// A request for TLS 1.2 with TLS 1.2 as the lowest gives 04 03 04 03 03.
bool appendSupportedVersions(DataBuffer& ext, int32_t reqMinor, int32_t lowestMinor) {
    DataBuffer versions;
    bool ok = versions.appendByte(0) && versions.appendTwoBytes(3, 4);
    // Both ends are clamped: a request for TLS 1.3 starts at 1.2, as 1.3 is already in the list,
    // and nothing below 1.0 is offered. If the lowest version is above the start, the loop adds
    // nothing.
    for (int32_t v = std::min<int32_t>(reqMinor, kTls12);
         ok && v >= std::max<int32_t>(lowestMinor, kTls10); --v) {
        ok = versions.appendTwoBytes(3, static_cast<uint8_t>(v));
    }
    if (!ok) {
        return false;
    }
    // Fills in the zero byte written first. The byte does not count itself: two versions make 5
    // bytes in the buffer and a length of 4.
    versions.getData()[0] = static_cast<uint8_t>(versions.getSize() - 1);
    return appendExtension(ext, kExtSupportedVersions, versions.getData(), versions.getSize());
}

bool appendSignatureAlgorithms(DataBuffer& ext) {
    return appendExtension(ext, kExtSignatureAlgorithms, kSchemes, sizeof kSchemes);
}

// On success exactly one of the two flags is true. After a false return they carry no choice and
// must not be used.
bool keyShareGroups(bool first, const TlsServerHello* retry, bool& x25519, bool& secp256r1,
                    LogBase& log) {
    x25519 = true;
    secp256r1 = false;
    // A first hello does not look at retry, so null is fine there. The option is read from the log
    // object, which carries the uncommon options.
    if (first) {
        if (log.m_uncommonOptions.containsSubstring("Tls13KeyShareSecp256r1")) {
            x25519 = false;
            secp256r1 = true;
        }
        return true;
    }
    if (retry == nullptr) {
        log.logError("No previous ServerHello when trying to build 2nd TLS 1.3 ClientHello");
        return false;
    }
    const uint32_t group = retry->m_keyShareGroup;
    x25519 = group == kGroupX25519;
    secp256r1 = group == kGroupSecp256r1;
    // Neither flag set means that the server asked for a group without a key share here. secp384r1
    // and secp521r1 are in kGroups, yet a retry naming one of them ends the handshake at this
    // point.
    if (!x25519 && !secp256r1) {
        log.logError("TLS 1.3 server does not support x25519 or secp256r1 key share groups.");
        log.logDataHex32("serverRequestedKeyShareGroup", group);
        return false;
    }
    return true;
}

bool appendSupportedGroups(DataBuffer& ext) {
    return appendExtension(ext, kExtSupportedGroups, kGroups, sizeof kGroups);
}

// Written straight into ext, so the nested lengths are worked out up front: n + 3 covers the name
// type, the name length and the name, and n + 5 adds the list length. A host of 11 bytes gives 16,
// 14 and 11, and 20 bytes in total with the extension header.
bool appendServerName(DataBuffer& ext, const StringBuffer& host, LogBase& log) {
    const uint32_t n = host.getSize();
    // Returns true although nothing is added: an overlong name costs the hello its server_name,
    // not the connection attempt.
    if (n > 255) {
        // A DNS name is at most 253 bytes.
        log.logError("The SNI host name is longer than 255 bytes and is not sent.");
        return true;
    }
    // RFC 6066 3: the list, one entry of type host_name (0).
    return n == 0 ||
           (ext.appendUint16Be(kExtServerName) &&
            ext.appendUint16Be(static_cast<uint16_t>(n + 5)) &&
            ext.appendUint16Be(static_cast<uint16_t>(n + 3)) && ext.appendByte(0) &&
            ext.appendUint16Be(static_cast<uint16_t>(n)) && ext.append(host.getString(), n));
}

bool appendRenegotiationInfo(DataBuffer& ext, bool renegotiating, const DataBuffer& renegData,
                             LogBase& log) {
    // The upper bound comes from the one-byte length in front of the data. With 12 bytes of verify
    // data the body is 13 bytes, starting with 0c.
    if (renegotiating && renegData.getSize() != 0 && renegData.getSize() <= 255) {
        log.logInfo("Adding a non-empty renegotiation_info extension for renegotiate...");
        DataBuffer data;
        return data.appendByte(static_cast<uint8_t>(renegData.getSize())) &&
               data.appendDb(renegData) &&
               appendExtension(ext, kExtRenegotiationInfo, data.getData(), data.getSize());
    }
    // The body is one zero byte, the length of an empty value, and not a body of no bytes;
    // chRenegotiationInfo refuses the latter for want of a length.
    const uint8_t empty = 0;
    return appendExtension(ext, kExtRenegotiationInfo, &empty, 1);
}

bool appendEcPointFormats(DataBuffer& ext) {
    return appendExtension(ext, kExtEcPointFormats, kPointFormats, sizeof kPointFormats);
}

// Two lengths are nested in the body: "h2" gives 00 03 for the list, 02 for the name, then the two
// letters, 5 bytes in all. protocol must be a zero-terminated string, as strlen measures it.
bool appendAlpn(DataBuffer& ext, const char* protocol, LogBase& log) {
    const uint32_t n = static_cast<uint32_t>(std::strlen(protocol));
    if (n > 255) {
        // A protocol name has a 1-byte length (RFC 7301 3.1).
        log.logError("The ALPN protocol name is longer than 255 bytes and is not offered.");
        return true;
    }
    log.logData("ALPN_protocol", protocol);
    DataBuffer data;
    return data.appendUint16Be(static_cast<uint16_t>(n + 1)) &&
           data.appendByte(static_cast<uint8_t>(n)) && data.append(protocol, n) &&
           appendExtension(ext, kExtAlpn, data.getData(), data.getSize());
}

bool appendStatusRequest(DataBuffer& ext) {
    return appendExtension(ext, kExtStatusRequest, kStatusRequest, sizeof kStatusRequest);
}

bool appendPskKeyExchangeModes(DataBuffer& ext) {
    return appendExtension(ext, kExtPskKeyExchangeModes, kPskModes, sizeof kPskModes);
}

bool appendRecordSizeLimit(DataBuffer& ext) {
    return appendExtension(ext, kExtRecordSizeLimit, kRecordSizeLimit, sizeof kRecordSizeLimit);
}

// Call this after the other extensions have been appended; anything added later would push the
// body past the intended length. headLen leaves out the two bytes of the extension block's length,
// which are added here.
bool appendPadding(DataBuffer& ext, uint32_t headLen) {
    // Padding up to a body of 508 bytes (RFC 7685), for servers that stall
    // on hellos between 256 and 511 bytes.
    const uint32_t f = headLen + 2 + ext.getSize();
    // The threshold is 504, as the padding header itself takes 4 bytes. At 505 or more even an
    // empty padding extension would pass 508, so nothing is added; this test also keeps the
    // subtraction below from wrapping.
    if (f > kPadThreshold) {
        return true;
    }
    // With a headLen of 100 and 200 bytes of extensions f is 302, so 202 zero bytes follow the
    // header: 302 + 4 + 202 = 508. At exactly 504 the header stands alone with length 0.
    return ext.appendUint16Be(kExtPadding) &&
           ext.appendUint16Be(static_cast<uint16_t>(kPadThreshold - f)) &&
           ext.appendByteN(0, kPadThreshold - f);
}

}  // namespace tls
}  // namespace zavora
