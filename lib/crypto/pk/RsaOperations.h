#pragma once
// The RSA operations: the primitive, encryption and decryption (PKCS #1 v1.5
// and OAEP), signatures over a hash (PKCS #1 v1.5 and PSS), the raw TLS 1.0/1.1
// signatures, SSH signature verification and the SSH key fingerprint.

#include <cstdint>

#include "crypto/hash/HashAlgorithm.h"

namespace zavora {

class DataBuffer;
class LogBase;
class StringBuffer;
class mp_int;
class rsa_key;

// Selectors shared with the TLS engine and the key container.
//   key choice: 0 the public key (e, n), 1 the private key (CRT numbers);
//   padding:    1 PKCS #1 v1.5, 2 OAEP (encryption), 3 PSS (signatures).
// All byte strings are big-endian unless a flag says otherwise. The functions
// keep no state and only read the key: one key may serve several threads as
// long as nobody changes it. Failures return false with the reason in the log.
//
// Every verifier refuses a signature longer than the modulus (leading zero
// bytes added); a shorter one is read as the same number. PKCS #1 v1.5
// signatures are checked by building the expected block and comparing it
// whole (RFC 8017 8.2.2); the DigestInfo may omit the NULL parameters.

// The RSA primitive y = x^e or x^d mod n, appended. Private operations are
// blinded, run on the CRT numbers with a constant-time exponentiation, and
// checked against the public key: a result that fails y^e = x is refused
// ("RSA private key operation failed its check.") and nothing is written.
// With zeroExtend, a result shorter than an input of the modulus's byte length
// gets leading zeros up to that length.
bool rsaKeyOperation(const uint8_t* in, uint32_t inLen, int32_t keyChoice, const rsa_key& key,
                     bool zeroExtend, DataBuffer& out, LogBase& log);
// rsaKeyOperation into the cleared output; when it fails, once more on the
// input's bytes reversed (signatures written little-endian), `reversed` then set.
bool exptmodEitherOrder(const uint8_t* in, uint32_t inLen, const rsa_key& key, int32_t keyChoice,
                        bool zeroExtend, DataBuffer& out, LogBase& log, bool& reversed);

// Pads (OAEP for padding 2, else v1.5 type 2) and encrypts; appends exactly
// the modulus's byte length (each 4-byte group reversed when !bigEndian).
bool padAndEncrypt(const uint8_t* msg, uint32_t msgLen, const uint8_t* label, uint32_t labelLen,
                   HashAlgorithmId oaepHash, HashAlgorithmId mgfHash, int32_t padding,
                   const rsa_key& key, int32_t keyChoice, bool bigEndian, DataBuffer& out,
                   LogBase& log);
// Decrypts and removes the padding (1 or 2), appending the message; with raw,
// appends the RSA result itself. A ciphertext one or two bytes short of the
// modulus length is read with leading zeros; any other length fails. OAEP
// retries the pairs of SHA-256, SHA-1, SHA-512 and SHA-384 as OAEP and MGF1
// hashes when the named pair fails.
bool decryptAndUnpad(const uint8_t* ct, uint32_t ctLen, const uint8_t* label, uint32_t labelLen,
                     HashAlgorithmId oaepHash, HashAlgorithmId mgfHash, int32_t padding, bool raw,
                     const rsa_key& key, int32_t keyChoice, bool bigEndian, DataBuffer& out,
                     LogBase& log);

// Signs a hash: PKCS #1 v1.5 with the DigestInfo of the hash id (padding 1) or
// PSS (padding 3, salt length as pss_encode takes it). The cleared output gets
// at least the modulus's byte length; empty on failure.
bool padAndSignHash(const uint8_t* hash, uint32_t hashLen, int32_t padding, HashAlgorithmId hashId,
                    int32_t saltLen, const rsa_key& key, int32_t keyChoice, bool zeroExtend,
                    DataBuffer& out, LogBase& log);
// TLS 1.0/1.1 signature: v1.5 block type 1 around the data itself, private key.
bool signSslSig(const uint8_t* data, uint32_t dataLen, const rsa_key& key, DataBuffer& out,
                LogBase& log);
// Padding 1: the content of the v1.5 type-1 block of the signature into the
// cleared output (callers compare it whole with the DigestInfo they expect).
// Other padding: the result of verifyRsaPss, the output left empty.
bool unsignSslSig(const uint8_t* sig, uint32_t sigLen, const uint8_t* mHash, uint32_t mHashLen,
                  const rsa_key& key, int32_t padding, HashAlgorithmId hashId, DataBuffer& out,
                  LogBase& log);

// Verifies a signature over a hash (padding 1 or 3). PKCS #1 v1.5: true when
// the check ran, `verified` telling whether the signature matches (a well-formed
// block over another DigestInfo: true, flag clear, "Hashes do not match!").
// PSS: true only when verified. Signatures written little-endian are retried
// reversed.
bool verifyHash(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash, uint32_t hashLen,
                HashAlgorithmId hashId, int32_t padding, HashAlgorithmId mgfHash, bool& verified,
                const rsa_key& key, int32_t keyChoice, LogBase& log);
// The TLS engine's entry for ServerKeyExchange signatures: verifyHash.
bool verifyHashDefault(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash, uint32_t hashLen,
                       HashAlgorithmId hashId, int32_t padding, HashAlgorithmId mgfHash,
                       bool& verified, const rsa_key& key, int32_t keyChoice, LogBase& log);
// "ssh-rsa" signatures: v1.5 with the hash told by the digest length (20, 32,
// 48 or 64 bytes: SHA-1, SHA-256, SHA-384, SHA-512), public key, no retries.
bool verifyHashSsh(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash, uint32_t hashLen,
                   bool& verified, const rsa_key& key, LogBase& log);
// PSS verification with the public key; the result is whether it verified.
// Lenient: any salt length, and MGF1 retried under other hashes.
bool verifyRsaPss(const uint8_t* sig, uint32_t sigLen, const uint8_t* mHash, uint32_t mHashLen,
                  HashAlgorithmId hashId, HashAlgorithmId mgfHash, const rsa_key& key,
                  LogBase& log);
// PSS verification where a protocol fixes the parameters: MGF1 with mgfHash
// only, and a salt of exactly saltLen bytes ("The PSS salt length is not the
// one expected."); a negative saltLen gives the lenient form. The result is
// whether it verified.
bool verifyRsaPss(const uint8_t* sig, uint32_t sigLen, const uint8_t* mHash, uint32_t mHashLen,
                  HashAlgorithmId hashId, HashAlgorithmId mgfHash, int32_t saltLen,
                  const rsa_key& key, LogBase& log);
// TLS 1.0/1.1 signature over the data itself (v1.5 type 1 without DigestInfo).
// True when the check ran, `verified` telling whether it matched.
bool verifySslSig(const uint8_t* sig, uint32_t sigLen, const uint8_t* data, uint32_t dataLen,
                  bool& verified, const rsa_key& key, LogBase& log);

// Appends the SSH mpint of a non-negative number: a 4-byte length floor(bits /
// 8) + 1 and that many low-order bytes, most significant first.
bool writeSshMpint(const mp_int& v, DataBuffer& out);
// "ssh-rsa <bits> <md5 of the public-key blob as aa:bb:...>" into the cleared
// output.
bool sshRsaFingerprint(const rsa_key& key, StringBuffer& out);
// The emptied output gets "<type> <bits> " and the MD5 of the SSH key blob as
// colon-separated lower-case hex, the form ssh-keygen -l -E md5 shows.
bool sshMd5Fingerprint(const char* type, uint32_t bits, const DataBuffer& blob,
                       StringBuffer& out);
// Completes a private key from the numbers of an SSH or PuTTY private-key blob:
// n = p q, dp, dq from d; key type 1. False only when memory runs out.
bool rsaKeyFromPrimes(const mp_int& p, const mp_int& q, uint32_t e, const mp_int& d,
                      const mp_int& qinv, rsa_key& key);

}  // namespace zavora
