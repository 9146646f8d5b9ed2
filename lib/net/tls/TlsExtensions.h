#pragma once
// The hello extensions, one small function each: the server's reading of the
// extensions of a received ClientHello, the client's reading of those of a
// received ServerHello (or HelloRetryRequest) and EncryptedExtensions, and
// the client's building of those of its ClientHello. Internal to the TLS
// engine.
//
// A reading function gets exactly the extension's data on a bounded reader
// and the message object it fills; it returns false with the reason in the
// log and the alert to send set. The checks that need the whole extension
// block (a repeated type, an extension not offered, what a message may carry,
// one extension against another) are the callers'.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class StringBuffer;
class TlsClientHello;
class TlsReader;
class TlsServerHello;

namespace tls {

// A failed parse: the reason in the log, the alert to send in `alert`.
struct Refusal {
    uint8_t& alert;
    LogBase& log;
    bool operator()(const char* text, uint8_t code) const;
};

// ---- A server reading a ClientHello ----

// Reads one extension of a received ClientHello into hello. The extensions
// the server acts on, and the ones whose malformed bodies peers are expected
// to refuse, must add up exactly (decode_error; illegal_parameter for a
// well-formed value that is not allowed); any other type is skipped.
bool readClientHelloExtension(uint32_t type, TlsReader data, TlsClientHello& hello, uint8_t& alert,
                              LogBase& log);

// ---- A client reading a ServerHello or EncryptedExtensions ----

// Reads one extension of a received ServerHello into hello, whose
// m_helloRetryRequest is already known. Types it does not read are true.
bool readServerHelloExtension(uint32_t type, TlsReader data, TlsServerHello& hello,
                              const Refusal& refuse);

// Checks one extension of a received EncryptedExtensions: those whose body
// the client reads the same way there and in a ServerHello.
bool readEncryptedExtension(uint32_t type, TlsReader data, const Refusal& refuse);

// ---- A client building its ClientHello ----

// One extension: type, 2-byte length, data.
bool appendExtension(DataBuffer& out, uint16_t type, const void* data, uint32_t len);

// supported_versions: TLS 1.3, then each older version from reqMinor (at
// most TLS 1.2) down to lowestMinor (at least TLS 1.0).
bool appendSupportedVersions(DataBuffer& ext, int32_t reqMinor, int32_t lowestMinor);

// signature_algorithms: every scheme the engine checks signatures with.
bool appendSignatureAlgorithms(DataBuffer& ext);

// The groups of the key_share: x25519 unless the uncommon option
// "Tls13KeyShareSecp256r1" asks for secp256r1 in a first hello; after a
// HelloRetryRequest (retry non-null), the group it names. False when there
// is no retry to answer or it names a group this client cannot share.
bool keyShareGroups(bool first, const TlsServerHello* retry, bool& x25519, bool& secp256r1,
                    LogBase& log);

// supported_groups: x25519, secp256r1, secp384r1, secp521r1.
bool appendSupportedGroups(DataBuffer& ext);

// server_name with one host name; none when the name is empty or longer
// than 255 bytes (that refused in the log).
bool appendServerName(DataBuffer& ext, const StringBuffer& host, LogBase& log);

// renegotiation_info: the client verify data of the last handshake when
// renegotiating with one, otherwise empty.
bool appendRenegotiationInfo(DataBuffer& ext, bool renegotiating, const DataBuffer& renegData,
                             LogBase& log);

// ec_point_formats: uncompressed.
bool appendEcPointFormats(DataBuffer& ext);

// application_layer_protocol_negotiation with one protocol name; none when
// the name is longer than 255 bytes (that refused in the log).
bool appendAlpn(DataBuffer& ext, const char* protocol, LogBase& log);

// status_request (OCSP), psk_key_exchange_modes (psk_dhe_ke),
// record_size_limit (2^14 + 1).
bool appendStatusRequest(DataBuffer& ext);
bool appendPskKeyExchangeModes(DataBuffer& ext);
bool appendRecordSizeLimit(DataBuffer& ext);

// padding (RFC 7685) that brings a ClientHello body, of headLen bytes up to
// its extensions and then the extensions in ext, to 508 bytes; nothing when
// it is that long already.
bool appendPadding(DataBuffer& ext, uint32_t headLen);

// The capacity to reserve for the extensions of a padded hello.
constexpr uint32_t kPaddedHelloBodyLen = 508;

}  // namespace tls
}  // namespace zavora
