#pragma once
// The registered numbers the handshake speaks: extension types, named groups,
// signature schemes and certificate types (IANA "TLS ExtensionType Values",
// "TLS Supported Groups", "TLS SignatureScheme", "TLS ClientCertificateType
// Identifiers"). Every parser and builder names them from here.

#include <cstdint>

namespace zavora {
namespace tls {

// Extension types.
constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtStatusRequest = 5;
constexpr uint16_t kExtSupportedGroups = 10;
constexpr uint16_t kExtEcPointFormats = 11;
constexpr uint16_t kExtSignatureAlgorithms = 13;
constexpr uint16_t kExtHeartbeat = 15;
constexpr uint16_t kExtAlpn = 16;
constexpr uint16_t kExtPadding = 21;
constexpr uint16_t kExtEncryptThenMac = 22;
constexpr uint16_t kExtExtendedMasterSecret = 23;
constexpr uint16_t kExtRecordSizeLimit = 28;
constexpr uint16_t kExtSessionTicket = 35;
constexpr uint16_t kExtPreSharedKey = 41;
constexpr uint16_t kExtEarlyData = 42;
constexpr uint16_t kExtSupportedVersions = 43;
constexpr uint16_t kExtCookie = 44;
constexpr uint16_t kExtPskKeyExchangeModes = 45;
constexpr uint16_t kExtKeyShare = 51;
constexpr uint16_t kExtNextProtocolNegotiation = 13172;
constexpr uint16_t kExtRenegotiationInfo = 0xff01;

// Named groups (RFC 8422 5.1.1, RFC 7919).
constexpr uint16_t kGroupSecp256k1 = 22;
constexpr uint16_t kGroupSecp256r1 = 23;
constexpr uint16_t kGroupSecp384r1 = 24;
constexpr uint16_t kGroupSecp521r1 = 25;
constexpr uint16_t kGroupX25519 = 29;
constexpr uint16_t kGroupX448 = 30;

// Signature schemes (RFC 8446 4.2.3); a TLS 1.2 SignatureAndHashAlgorithm
// is the same two bytes, hash first.
constexpr uint16_t kSigRsaPkcs1Md5 = 0x0101;
constexpr uint16_t kSigRsaPkcs1Sha1 = 0x0201;
constexpr uint16_t kSigRsaPkcs1Sha256 = 0x0401;
constexpr uint16_t kSigRsaPkcs1Sha384 = 0x0501;
constexpr uint16_t kSigRsaPkcs1Sha512 = 0x0601;
constexpr uint16_t kSigRsaPssRsaeSha256 = 0x0804;
constexpr uint16_t kSigRsaPssRsaeSha384 = 0x0805;
constexpr uint16_t kSigRsaPssRsaeSha512 = 0x0806;

// ClientCertificateType (RFC 5246 7.4.4).
constexpr uint8_t kCertTypeRsaSign = 1;

// Cipher suite values that are signals, not suites.
constexpr uint16_t kEmptyRenegotiationInfoScsv = 0x00ff;
constexpr uint16_t kFallbackScsv = 0x5600;

}  // namespace tls
}  // namespace zavora
