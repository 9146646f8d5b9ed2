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

bool chServerName(TlsReader data, TlsClientHello&, uint8_t& alert, LogBase& log) {
    // RFC 6066 3: ServerName server_name_list<1..2^16-1>, each a name type
    // and a HostName<1..2^16-1>.
    TlsReader list;
    if (!data.vector(2, 1, 0xffff, list) || !data.atEnd()) {
        return malformed(kExtServerName, "Malformed server_name extension.", alert, log);
    }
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
    while (!ids.atEnd()) {
        TlsReader id;
        if (!ids.vector(2, 1, 0xffff, id)) {
            return malformed(kExtStatusRequest, "Malformed status_request extension.", alert, log);
        }
    }
    return true;
}

bool chSupportedGroups(TlsReader data, TlsClientHello& hello, uint8_t& alert, LogBase& log) {
    TlsReader list;
    if (!data.vector(2, 2, 0xfffe, list) || list.left() % 2 != 0 || !data.atEnd()) {
        return malformed(kExtSupportedGroups, "Malformed supported_groups extension.", alert, log);
    }
    hello.m_supportedGroups = true;
    uint32_t group = 0;
    while (list.u16(group)) {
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
    while (list.u8(format)) {
        hello.m_ecPointUncompressed |= format == 0;
    }
    return true;
}

bool chSignatureAlgorithms(TlsReader data, TlsClientHello& hello, uint8_t& alert, LogBase& log) {
    // RFC 5246 7.4.1.4.1: supported_signature_algorithms<2..2^16-2>.
    TlsReader list;
    const uint8_t* schemes = nullptr;
    if (!data.vector(2, 2, 0xfffe, list) || list.left() % 2 != 0 || !data.atEnd() ||
        !list.take(list.left(), schemes)) {
        return malformed(kExtSignatureAlgorithms, "Malformed signature_algorithms extension.",
                         alert, log);
    }
    hello.m_sigAlgs = true;
    hello.m_sigSchemes.clear();
    return hello.m_sigSchemes.appendExact(schemes, list.position());
}

bool chHeartbeat(TlsReader data, TlsClientHello&, uint8_t& alert, LogBase& log) {
    // RFC 6520 2: one HeartbeatMode byte, 1 or 2.
    uint32_t mode = 0;
    if (!data.u8(mode) || !data.atEnd()) {
        return malformed(kExtHeartbeat, "Malformed heartbeat extension.", alert, log);
    }
    if (mode != 1 && mode != 2) {
        return illegal("Unknown heartbeat mode.", alert, log);
    }
    return true;
}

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
    hello.m_extendedMasterSecret = true;
    return true;
}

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

bool chRenegotiationInfo(TlsReader data, TlsClientHello& hello, uint8_t& alert, LogBase& log) {
    // RFC 5746 3.2: renegotiated_connection<0..255>.
    TlsReader v;
    const uint8_t* bytes = nullptr;
    if (!data.vector8(v) || !data.atEnd() || !v.take(v.left(), bytes)) {
        return malformed(kExtRenegotiationInfo, "Malformed renegotiation_info extension.", alert,
                         log);
    }
    hello.m_renegInfo = true;
    hello.m_renegData.clear();
    return hello.m_renegData.appendExact(bytes, v.position());
}

struct ClientHelloReader {
    uint16_t type;
    bool (*read)(TlsReader data, TlsClientHello& hello, uint8_t& alert, LogBase& log);
};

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
    return true;
}

}  // namespace tls
}  // namespace zavora
