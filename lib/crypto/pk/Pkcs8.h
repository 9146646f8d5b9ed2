#pragma once
// Password protection of private keys: PKCS #8 EncryptedPrivateKeyInfo with
// the PKCS #5 schemes (PBES1, PBES2), the PKCS #12 password-based schemes and
// their key derivation (RFC 7292 appendix B), and the two JKS schemes.

#include <cstdint>

#include "crypto/cipher/zvSymSettings.h"

namespace zavora {

class Asn1;
class DataBuffer;
class LogBase;
class XString;
class _zvPublicKey;

// Stateless. Passwords come as XStrings and are used in the form each scheme
// defines: PBES1, PBES2 and PBEWithMD5AndTripleDES take the text in the ANSI
// code page, the PKCS #12 schemes UTF-16BE with a two-byte terminator, the
// JKS key protector UTF-16BE without one. Password copies, derived keys and
// decrypted bytes live in secure buffers.
class Pkcs8 {
public:
    // EncryptedPrivateKeyInfo of PBES2 (PBKDF2 with HMAC-SHA1, no PRF
    // element; a key-length INTEGER only for RC2) over the key DER, into the
    // cleared output. Cipher OIDs: RC2 1.2.840.113549.3.2 with its parameter
    // version, AES by key size (other AES sizes and every other cipher are
    // labelled des-EDE3-CBC).
    static bool encapsulatePbes2(DataBuffer& keyDer, const char* password,
                                 CipherAlgorithmId cipher, int32_t keyBits,
                                 int32_t rc2EffectiveBits, const DataBuffer& iv,
                                 const DataBuffer& salt, int32_t iterations, DataBuffer& out,
                                 LogBase& log);
    // Random IV and 8-byte salt, 2048 iterations, then encapsulatePbes2.
    static bool getPkcs8Encrypted(DataBuffer& keyDer, XString& password, CipherAlgorithmId cipher,
                                  int32_t keyBits, uint32_t ivLen, DataBuffer& out, LogBase& log);
    // A SEQUENCE of 2 or 3 elements starting with the algorithm SEQUENCE, or
    // with the id-data OID followed by the algorithm SEQUENCE.
    static bool isPkcs8Encrypted(Asn1& root, LogBase& log);
    // Decrypts an EncryptedPrivateKeyInfo into the cleared output (the caller
    // marks it secure). With a key object, the decrypted key is loaded into it
    // (an unencrypted structure is loaded directly). failPoint tells where a
    // failure happened (0 for an unreadable root or a key that does not load).
    static bool pkcs8_decrypt(Asn1& root, XString& password, DataBuffer& out, _zvPublicKey* key,
                              int& failPoint, LogBase& log);
    // The PKCS #12 schemes: key (ID 1) and IV (ID 2) from deriveKey, then the
    // cipher in CBC mode with its padding removed.
    static bool decryptPkcs12(const char* passwordUtf8, const char* hashName,
                              CipherAlgorithmId cipher, int32_t keyBits, const DataBuffer& salt,
                              int32_t iterations, DataBuffer& encrypted, DataBuffer& out,
                              LogBase& log);
    // RFC 7292 B.2 key derivation over the whole password (UTF-16BE with its
    // terminator; nothing at all when passwordAbsent is set and the text is
    // empty), appended to the cleared output.
    static bool deriveKey(XString& password, bool passwordAbsent, const DataBuffer& salt,
                          uint8_t id, int32_t iterations, const char* hashName, uint32_t numBytes,
                          DataBuffer& out, LogBase& log);
    // The JKS key protector: salt (20), encrypted key, SHA-1 check (20).
    // 56 bytes or fewer: false.
    static bool jksDecrypt(XString& password, const DataBuffer& protectedKey, DataBuffer& out,
                           LogBase& log);
};

}  // namespace zavora
