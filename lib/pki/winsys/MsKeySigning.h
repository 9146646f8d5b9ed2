#pragma once
// Signing a ready-made hash with the private key of a certificate that the
// system's key providers hold, through CNG or CryptoAPI.
//
// Here the CNG library never loads and the certificate stores hold no
// private keys, so every signature ends in the CryptoAPI fall-backs, whose
// failures are reported with their messages; nothing is signed in-process.

#include <cstdint>

#include "crypto/hash/HashAlgorithm.h"

namespace zavora {

class DataBuffer;
class LogBase;
class MsCertificate;
class XString;

// The CryptoAPI algorithm id of a hash id (0 for id 0; SHA-1's for ids
// without one of their own, 16 included).
uint32_t hashIdToCalg(HashAlgorithmId hashId);
// The CNG algorithm name of a hash id (UTF-16; "SHA1" for ids without one),
// or null for id 0.
const char16_t* cngHashName(HashAlgorithmId hashId);

// Each signs `hash` (1 to 128 bytes for the CryptoAPI forms) with the key of
// the certificate `ms` (may be null), handing `pin` (may be empty) to the
// provider first when it differs from the last one handed over. The output is
// cleared first; it receives the signature, most significant byte first.
//
// CNG with PKCS #1 v1.5 (rsaPadding) or PSS padding; falls back to
// msPadAndSignHashV2 when the CNG library or a CNG key is missing.
bool msCngSignWithCert(MsCertificate* ms, const XString& pin, bool rsaPadding, bool pss,
                       HashAlgorithmId hashId, uint32_t keyBits, const uint8_t* hash,
                       uint32_t hashLen, DataBuffer& out, LogBase& log);
// The SSL 3.0 / TLS 1.0-1.1 CertificateVerify form: a 36-byte hash always
// signs as the joined MD5 and SHA-1 hash.
bool msCalcSslCertVerify(MsCertificate* ms, const XString& pin, const uint8_t* hash,
                         uint32_t hashLen, HashAlgorithmId hashId, DataBuffer& out, LogBase& log);
// Through the provider context of the key's container, with the signature
// key first (or the exchange key first), then the other.
bool msPadAndSignHash(MsCertificate* ms, const XString& pin, HashAlgorithmId hashId,
                      const uint8_t* hash, uint32_t hashLen, bool signatureKeyFirst,
                      DataBuffer& out, LogBase& log);
// Through the certificate's acquired CryptoAPI key.
bool msPadAndSignHashV2(MsCertificate* ms, const XString& pin, HashAlgorithmId hashId,
                        const uint8_t* hash, uint32_t hashLen, DataBuffer& out, LogBase& log);

}  // namespace zavora
