#pragma once
// The public-key operations a certificate signature check calls, one for
// each kind of issuer key. Each returns true when the check could run and
// sets `valid` when the signature is good for the digest.

#include "crypto/hash/HashAlgorithm.h"

namespace zavora {

class DataBuffer;
class LogBase;
class rsa_key;

// RSASSA-PKCS1-v1_5: the signature, opened with the public key, must equal
// the whole EMSA-PKCS1-v1_5 encoding of the digest under hashId.
bool certRsaPkcs1Verify(rsa_key& key, const DataBuffer& signature, const DataBuffer& digest,
                        HashAlgorithmId hashId, bool& valid, LogBase& log);
// RSASSA-PSS with the digest's hash, the mask-generation hash and the salt
// length the algorithm identifier gives (RFC 4055 3.1).
bool certRsaPssVerify(rsa_key& key, const DataBuffer& signature, const DataBuffer& digest,
                      HashAlgorithmId hashId, HashAlgorithmId mgfHashId, int32_t saltLen,
                      bool& valid, LogBase& log);
// DSA over the DER (r, s) signature; the key is the issuer's
// SubjectPublicKeyInfo DER.
bool certDsaVerify(const DataBuffer& spkiDer, const DataBuffer& signature,
                   const DataBuffer& digest, bool& valid, LogBase& log);
// ECDSA over the DER (r, s) signature; the key is the issuer's
// SubjectPublicKeyInfo DER. Logs the curve size as "modulusBitLen".
bool certEcdsaVerify(const DataBuffer& spkiDer, const DataBuffer& signature,
                     const DataBuffer& digest, bool& valid, LogBase& log);

}  // namespace zavora
