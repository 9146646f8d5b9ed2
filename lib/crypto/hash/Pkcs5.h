#pragma once
// Password-based key derivation (PBKDF1, PBKDF2) and encryption (PBES1, PBES2) of
// PKCS #5 v2.1 (RFC 8018), and the PBEWithMD5AndTripleDES scheme of JKS key stores.

#include <cstdint>

#include "crypto/cipher/zvSymSettings.h"

namespace zavora {

class DataBuffer;
class LogBase;

// Stateless: every call builds its own cipher, settings and buffers.
//
// Password texts are NUL-terminated byte strings used as their bytes (null is the
// empty text). Hash names go through hashAlgIdFromName: a null or empty name
// means SHA-1; a digest the library does not compute fails the call ("Unsupported
// hash algorithm." where a log is taken). Every operation clears its output first and marks it secure; the
// intermediate values and derived keys are wiped before returning.
//
// The encryption operations take their input buffer by reference because the
// cipher pads it in place while it runs; it is back at its own length on return.
// Their output is wiped and left empty when they fail.
class Pkcs5 {
public:
    // Cipher id of pbes2Decrypt / pbes2Encrypt that selects AES key wrap (RFC 3394).
    static constexpr CipherAlgorithmId kAesKeyWrap = 333;

    // PBKDF1: T = digest(password || salt), then `iterations` - 1 more times
    // T = digest(T) (a count below 2 gives one digest); out = T cut to keyLen bytes
    // (a longer keyLen yields the whole digest). False when memory runs out, the
    // hash is not supported or writes no digest (out empty).
    static bool pbkdf1(const char* password, const char* hashName, const DataBuffer& salt,
                       int32_t iterations, uint32_t keyLen, DataBuffer& out);

    // PBKDF2 (RFC 8018 section 5.2) with HMAC of the named hash as PRF, under the log
    // context "Pbkdf2". An iteration count below 1 behaves as 1; keyLen 0 gives an
    // empty output. The HMAC key is processed once per call, so an iteration costs
    // two compressions. False when memory runs out or the hash is not supported
    // (out empty).
    static bool Pbkdf2(const DataBuffer& password, const char* hashName, const DataBuffer& salt,
                       int32_t iterations, uint32_t keyLen, DataBuffer& out, LogBase& log);
    // Pbkdf2 with the text's bytes (without the NUL) as the password.
    static bool pbkdf2WithPasswordText(const char* password, const char* hashName,
                                       const DataBuffer& salt, int32_t iterations, uint32_t keyLen,
                                       DataBuffer& out, LogBase& log);

    // PBES1 decryption (RFC 8018 section 6.1): DK = PBKDF1(password, hash, salt,
    // iterations, 16); DES (7) with key DK[0..8) or RC2 (8, 64 key and effective
    // bits), IV DK[8..16), CBC with PKCS#7 padding. Any other cipher id logs an
    // information line and uses RC2. A wrong password mostly shows as bad
    // padding ("Invalid padding.", out empty); it is not always detected.
    static bool pbes1Decrypt(const char* password, const char* hashName, CipherAlgorithmId cipherId,
                             const DataBuffer& salt, int32_t iterations, DataBuffer& encrypted,
                             DataBuffer& out, LogBase& log);

    // PBES2 (RFC 8018 section 6.2): DK = PBKDF2(password, prfHashName, salt,
    // iterations, keyLengthBits / 8). Cipher id 333 unwraps or wraps `in` with AES key
    // wrap under DK (no IV). Any other id is the cipher of createNewCrypt in CBC mode
    // with PKCS#7 padding, key DK, the IV buffer's bytes as given and the RC2
    // effective bits.
    static bool pbes2Decrypt(const char* password, const char* prfHashName,
                             CipherAlgorithmId cipherId, int32_t keyLengthBits,
                             int32_t rc2EffectiveBits, const DataBuffer& salt, int32_t iterations,
                             const DataBuffer& iv, DataBuffer& in, DataBuffer& out, LogBase& log);
    static bool pbes2Encrypt(const char* password, const char* prfHashName,
                             CipherAlgorithmId cipherId, int32_t keyLengthBits,
                             int32_t rc2EffectiveBits, const DataBuffer& salt, int32_t iterations,
                             const DataBuffer& iv, DataBuffer& in, DataBuffer& out, LogBase& log);

    // PBEWithMD5AndTripleDES (1.3.6.1.4.1.42.2.17.1.1), encrypting when `encrypt` is
    // set, under the log context of its name. The salt must be 8 bytes ("Salt must
    // be 8 bytes.") and the iteration count at least 1 ("Iteration count must be at
    // least 1."). When the salt's two halves are equal its first half b0 b1 b2 b3
    // becomes b3 b0 b1 b3. For each half h: T = h, then `iterations` times
    // T = MD5(T || password); the two results give the three-key triple-DES key
    // (24 bytes) and the IV (8 bytes) of CBC with PKCS#7 padding.
    static bool PBEWithMD5AndTripleDES_decrypt(bool encrypt, const char* password,
                                               const DataBuffer& salt, int32_t iterations,
                                               DataBuffer& in, DataBuffer& out, LogBase& log);
};

}  // namespace zavora
