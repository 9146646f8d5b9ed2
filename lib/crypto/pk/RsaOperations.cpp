/*
 * Carries out RSA encryption, decryption, signing and verification on raw byte buffers, and also
 * builds SSH public-key blobs and fingerprints and fills a key from its primes. Outgoing data is
 * padded to a block and then raised to the key's exponent by rsaKeyOperation; incoming data takes
 * the same road backwards, with the block checked after the exponentiation. Verification of v1.5
 * signatures rebuilds the block that the hash should give and compares whole blocks, and it
 * decodes the received block only to tell a wrong hash from a broken signature. Where a verifier
 * has a separate `verified` output, a well-formed v1.5 signature over other data returns true with
 * `verified` false, so callers must read both. The functions keep no state of their own between
 * calls; the key and the buffers come from the caller.
 */
#include "crypto/pk/RsaOperations.h"

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/asn1/AsnItem.h"
#include "crypto/asn1/AsnOidText.h"
#include "crypto/bignum/ZavoraBignum.h"
#include "crypto/bignum/mp_int.h"
#include "crypto/hash/Oid.h"
#include "crypto/pk/Pkcs1Padding.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/random/RandomSource.h"

namespace zavora {

namespace {

// The padding selectors are shared by all entry points, but not treated alike. Decryption refuses
// anything except 1 and 2, padAndSignHash and verifyHash anything except 1 and 3, while
// padAndEncrypt takes every value other than 2 as v1.5 and unsignSslSig every value other than 1
// as PSS.
constexpr int32_t kPaddingPkcs15 = 1;
constexpr int32_t kPaddingOaep = 2;
constexpr int32_t kPaddingPss = 3;

// Block length in bytes, rounded up from the bit length: 2048 bits give (2048 + 7) / 8 = 256, and
// 1025 bits give 129.
uint32_t blockBytes(const rsa_key& key) { return (key.getModulusBitLen() + 7) / 8; }
uint32_t modulusBytes(const rsa_key& key) {
    return static_cast<uint32_t>(key.n.unsignedByteCount());
}

// A work buffer whose bytes are wiped when it goes.
struct SecretBuffer {
    // Used for blocks that hold plaintext, before encryption and after decryption. The destructor
    // does the wiping, so the early returns of the callers need no cleanup.
    DataBuffer db;
    SecretBuffer() { db.m_secure = true; }
    ~SecretBuffer() { db.secureClear(); }
};

// Leading zeros until the buffer holds at least n bytes.
bool zeroExtend(DataBuffer& b, uint32_t n) {
    // A buffer that is already long enough stays as it is; nothing is ever cut off. An integer
    // loses its leading zero bytes when written out, and this puts them back: 255 bytes with n =
    // 256 get one zero in front.
    if (b.getSize() >= n) {
        return true;
    }
    SecretBuffer zeros;
    return zeros.db.appendByteN(0, n - b.getSize()) && b.prepend(zeros.db.getData(), n - b.getSize());
}

// The hash algorithm's OID as DER content bytes.
bool hashOidContent(HashAlgorithmId hashId, uint8_t* out, uint32_t cap, uint32_t& n,
                    LogBase& log) {
    // Yields only the content bytes of the OID; the tag 0x06 and the length are added by
    // digestInfoDer. An id without an OID fails here, which is how an unsupported hash id ends
    // signing and v1.5 verification.
    Oid oid;
    if (!hashAlgToOid(hashId, oid)) {
        log.logError("No OID available for selected hash algorithm");
        StringBuffer name;
        (void)hashAlgName(hashId, name);
        log.logDataSb("HashAlg", name);
        return false;
    }
    StringBuffer dotted;
    if (!oid.toDottedString(dotted) || !oidTextToContent(dotted.getString(), out, cap, n)) {
        log.logError("Failed to append OID to ASN.1");
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataSb("HashOid", dotted);
    }
    return true;
}

// DigestInfo ::= SEQUENCE { SEQUENCE { OID, NULL (when withNull) }, OCTET STRING }
// into the cleared output.
bool digestInfoDer(HashAlgorithmId hashId, const uint8_t* hash, uint32_t hashLen, bool withNull,
                   DataBuffer& out, LogBase& log) {
    out.clear();
    uint8_t oid[64];
    uint32_t oidLen = 0;
    if (!hashOidContent(hashId, oid, sizeof(oid), oidLen, log)) {
        return false;
    }
    // The inner parts are built first because DER writes each length before its content, so the
    // sizes must be known before the outer headers go out.
    DataBuffer alg;
    DataBuffer octets;
    bool ok = alg.appendByte(0x06) && Asn1::writeDerLength(oidLen, false, alg) &&
              alg.append(oid, oidLen) && (!withNull || alg.appendTwoBytes(0x05, 0x00));
    ok = ok && octets.appendByte(0x04) && Asn1::writeDerLength(hashLen, false, octets) &&
         (hashLen == 0 || octets.append(hash, hashLen));
    // Full size of the inner SEQUENCE: one tag byte, its length bytes, and the content. For a
    // 9-byte OID with NULL and a 32-byte hash, alg is 2 + 9 + 2 = 13 bytes, so this is 1 + 1 + 13
    // = 15; octets is 2 + 32 = 34, and the outer length becomes 49. Two length bytes are enough
    // for contents up to 255, and the 64-byte OID buffer keeps alg well below that.
    const uint32_t algSeqLen = 1 + (alg.getSize() < 128 ? 1u : 2u) + alg.getSize();
    ok = ok && out.appendByte(0x30) &&
         Asn1::writeDerLength(algSeqLen + octets.getSize(), false, out) &&
         out.appendByte(0x30) && Asn1::writeDerLength(alg.getSize(), false, out) &&
         out.appendDb(alg) && out.appendDb(octets);
    // The appends are chained through ok, so the first failure stops the rest, and the
    // half-written output is cleared before returning.
    if (!ok) {
        log.logError("Memory error");
        out.clear();
    }
    return ok;
}

// What an RSA output holds against the PKCS #1 v1.5 block(s) expected.
enum class V15Result { Match, Mismatch, Malformed };

// Compares the RSA output, zero-extended to k bytes, with the expected
// blocks; when it equals neither, decodes it (the content into `decoded`
// when given) to tell a well-formed block over other data from a malformed one.
V15Result compareV15(const DataBuffer& em, const rsa_key& key, const DataBuffer& expected,
                     const DataBuffer* alternative, DataBuffer* decoded, LogBase& log) {
    // The block starts with a zero byte that the RSA result, being an integer, has lost. Without
    // the extension a correct signature would be one byte short of the expected block and never
    // equal it.
    const uint32_t k = blockBytes(key);
    DataBuffer block;
    if (!block.ensureCapacity(k > em.getSize() ? k : em.getSize()) || !block.appendDb(em) ||
        !zeroExtend(block, k)) {
        log.logError("Memory error");
        return V15Result::Malformed;
    }
    // Empty expected blocks are skipped, since they stand for content that did not fit the key.
    // Comparing the whole block fixes every padding byte and leaves no room for extra data after
    // the hash, which a decode followed by a search for the hash would not guarantee.
    if ((expected.getSize() != 0 && block.equals(expected)) ||
        (alternative != nullptr && alternative->getSize() != 0 && block.equals(*alternative))) {
        return V15Result::Match;
    }
    // Reached only when no expected block matched, so decoding can no longer turn the answer into
    // Match. It separates Mismatch, where the content is handed over for logging, from Malformed,
    // which verifyHash takes as a reason to try the other byte order.
    DataBuffer content;
    bool ok = false;
    if (!Pkcs1_5_decode(block.getData(), block.getSize(), 1, key.getModulusBitLen(), content, ok,
                        log) ||
        !ok) {
        return V15Result::Malformed;
    }
    if (decoded != nullptr) {
        decoded->takeDb(content);
    }
    return V15Result::Mismatch;
}

// The v1.5 blocks a signature over a hash may be: the DigestInfo with NULL
// parameters, and without them.
struct DigestInfoBlocks {
    // Both forms are needed because signers differ in whether they write the NULL parameters after
    // the hash OID. padAndSignHash always writes them.
    DataBuffer withNull;
    DataBuffer withoutNull;
    // False when the hash id has no OID (logged).
    bool make(HashAlgorithmId hashId, const uint8_t* hash, uint32_t hashLen, const rsa_key& key,
              LogBase& log) {
        DataBuffer t;
        LogNull quiet;
        // A DigestInfo too long for the key cannot match anything: empty blocks.
        for (bool params : {true, false}) {
            // The output t is cleared by each call, so one buffer serves both rounds. A failure
            // here ends verification, unlike a failed encode below, which merely leaves that block
            // unusable for a match.
            if (!digestInfoDer(hashId, hash, hashLen, params, t, log)) {
                return false;
            }
            (void)Pkcs1_5_encode(t.getData(), t.getSize(), 1, key.getModulusBitLen(),
                                 params ? withNull : withoutNull, quiet);
        }
        return true;
    }
    V15Result compare(const DataBuffer& em, const rsa_key& key, DataBuffer& decoded,
                      LogBase& log) const {
        return compareV15(em, key, withNull, &withoutNull, &decoded, log);
    }
};

// Every verifier: a signature longer than the modulus is refused.
bool signatureLengthOk(uint32_t sigLen, const rsa_key& key, LogBase& log) {
    // Shorter signatures pass, because a signer may have dropped leading zero bytes; the value is
    // read as an integer, so they do not change it.
    const uint32_t k = blockBytes(key);
    if (sigLen > k) {
        log.logError("Signature is longer than the modulus.");
        log.logDataUint32("signatureLen", sigLen);
        log.logDataUint32("modulusLen", k);
        return false;
    }
    return true;
}

// The algorithm OID of a DigestInfo, SEQUENCE { SEQUENCE { OID ... } ... },
// as dotted text; false when the bytes do not start that way.
bool digestInfoOid(const DataBuffer& der, StringBuffer& out) {
    const uint8_t* p = der.getData();
    uint32_t n = der.getSize();
    LogNull quiet;
    // Steps down through three nested headers: the outer SEQUENCE, the algorithm SEQUENCE and the
    // OID. After each one, p and n are narrowed to that element's content, so an inner length can
    // never reach past its parent. After the third round they span just the OID bytes.
    for (int level = 0; level < 3; ++level) {
        uint32_t tag = 0;
        uint8_t tagClass = 0;
        bool constructed = false;
        uint32_t length = 0;
        uint32_t header = 0;
        bool indefinite = false;
        bool eoc = false;
        if (p == nullptr || !parseAsnHeader(p, n, tag, tagClass, constructed, length, header,
                                            indefinite, eoc, quiet) ||
            indefinite || eoc || length > n - header) {
            return false;
        }
        const uint32_t want = level < 2 ? Asn1::kTagSequence : Asn1::kTagOid;
        if (tag != want) {
            return false;
        }
        p += header;
        n = length;
    }
    return oidContentToText(p, n, false, out);
}

// Turns a little-endian number into the big-endian form that rsaKeyOperation reads, or the
// reverse. The output is replaced, not extended.
bool reversedCopy(const uint8_t* p, uint32_t n, DataBuffer& out) {
    out.clear();
    if (!out.appendExact(p, n)) {
        return false;
    }
    out.reverseBytes();
    return true;
}

}  // namespace

// The one place where the exponentiation is started; keyChoice 0 uses the public exponent and 1
// the private key. The result is appended to out, which is not cleared here, so callers that want
// only the result must pass an empty buffer.
bool rsaKeyOperation(const uint8_t* in, uint32_t inLen, int32_t keyChoice, const rsa_key& key,
                     bool zeroExtendFlag, DataBuffer& out, LogBase& log) {
    if (keyChoice == 1 && key.m_keyType != 1) {
        log.logError("Private key required, but not provided");
        return false;
    }
    if (keyChoice != 0 && keyChoice != 1) {
        log.logError("Invalid public/private key choice");
        return false;
    }
    mp_int x;
    if (inLen > 0 && (in == nullptr || !x.loadUnsignedBytes(in, static_cast<int>(inLen)))) {
        log.logError("Invalid RSA input value");
        return false;
    }
    // RSA works on numbers below n; a larger one would be reduced and could not be recovered. A
    // full-length input can still fail this test, which is often how a little-endian signature
    // shows itself to exptmodEitherOrder.
    if (x.compareMagnitude(key.n) >= 0) {
        log.logError("Invalid RSA input value");
        return false;
    }
    mp_int y;
    if (keyChoice == 0) {
        if (!key.m_private.publicOperation(key, x, y)) {
            log.logError("Modular exponentiation (A) failed");
            return false;
        }
    } else if (!key.m_private.privateOperation(key, x, y, log)) {
        return false;
    }
    const uint32_t yLen = static_cast<uint32_t>(y.unsignedByteCount());
    const uint32_t nLen = modulusBytes(key);
    if (yLen > nLen) {
        log.logError("Modular exponentiation output size is invalid");
        return false;
    }
    const uint32_t before = out.getSize();
    // Extension applies only when the input was itself as long as the modulus. With a 256-byte
    // modulus and input and a 255-byte result, one zero byte goes in front. A shorter input or a
    // zero result is written without extension even when the flag is set, so callers needing a
    // fixed length must check or extend the result themselves.
    if (zeroExtendFlag && yLen != 0 && inLen == nLen && yLen < inLen) {
        if (log.m_verboseLogging) {
            log.logInfo("Zero-extending to match modulus byte length");
        }
        if (!out.appendByteN(0, inLen - yLen)) {
            log.logError("Memory error");
            return false;
        }
    }
    if (!y.appendUnsignedBytes(out)) {
        // Takes back whatever was added since entry, zeros included, so the caller's earlier bytes
        // remain and nothing partial follows them.
        out.shorten(out.getSize() - before);
        log.logError("Memory error");
        return false;
    }
    return true;
}

// Tries the bytes as given, then reversed, and reports in `reversed` which order worked. Success
// means only that the number was below n and the exponentiation ran: a little-endian value that
// happens to be below n succeeds in the wrong order, so callers still have to look at the padding.
// Errors of the first try are logged even when the second succeeds.
bool exptmodEitherOrder(const uint8_t* in, uint32_t inLen, const rsa_key& key, int32_t keyChoice,
                        bool zeroExtendFlag, DataBuffer& out, LogBase& log, bool& reversed) {
    reversed = false;
    out.clear();
    if (rsaKeyOperation(in, inLen, keyChoice, key, zeroExtendFlag, out, log)) {
        return true;
    }
    DataBuffer rev;
    // The output has to be emptied again because rsaKeyOperation appends.
    out.clear();
    if (reversedCopy(in, inLen, rev) &&
        rsaKeyOperation(rev.getData(), rev.getSize(), keyChoice, key, zeroExtendFlag, out, log)) {
        reversed = true;
        return true;
    }
    out.clear();
    log.logError("Modular exponentiation failed.");
    return false;
}

// Appends one encrypted block to out. OAEP uses the label and both hashes; the v1.5 path ignores
// them and builds a type 2 block, the type for encryption.
bool padAndEncrypt(const uint8_t* msg, uint32_t msgLen, const uint8_t* label, uint32_t labelLen,
                   HashAlgorithmId oaepHash, HashAlgorithmId mgfHash, int32_t padding,
                   const rsa_key& key, int32_t keyChoice, bool bigEndian, DataBuffer& out,
                   LogBase& log) {
    const uint32_t bits = key.getModulusBitLen();
    if (log.m_verboseLogging) {
        log.logDataUint32("modulus_bitlen", bits);
        log.logDataBool("bigEndian", bigEndian);
        log.logData("padding", padding == kPaddingOaep ? "OAEP" : "PKCS 1.5");
    }
    SecretBuffer block;
    if (padding == kPaddingOaep) {
        if (!oaep_encode(msg, msgLen, label, labelLen, bits, oaepHash, mgfHash, block.db, log)) {
            return false;
        }
    } else if (!Pkcs1_5_encode(msg, msgLen, 2, bits, block.db, log)) {
        return false;
    }
    DataBuffer result;
    // Ciphertext must be exactly as long as the modulus. The flag set to true restores leading
    // zeros of the result, and the size test below then rejects anything that still differs.
    const bool ok = rsaKeyOperation(block.db.getData(), block.db.getSize(), keyChoice, key, true,
                                    result, log);
    const uint32_t nLen = modulusBytes(key);
    if (!ok || result.getSize() != nLen) {
        log.logError("Output of RSA encryption not equal to modulus size.");
        log.logDataUint32("modulus_bytelen", nLen);
        log.logDataUint32("InLength", block.db.getSize());
        log.logDataUint32("OutputLength", result.getSize());
        return false;
    }
    if (!bigEndian) {
        if (log.m_verboseLogging) {
            log.logInfo("Byte swapping from big-endian to little-endian");
        }
        result.byteSwap32();
    }
    // The caller's buffer is touched only here, after every other step has succeeded, so an
    // earlier failure leaves it unchanged.
    if (!out.appendExact(result.getData(), result.getSize())) {
        log.logError("Memory error");
        return false;
    }
    return true;
}

bool decryptAndUnpad(const uint8_t* ct, uint32_t ctLen, const uint8_t* label, uint32_t labelLen,
                     HashAlgorithmId oaepHash, HashAlgorithmId mgfHash, int32_t padding, bool raw,
                     const rsa_key& key, int32_t keyChoice, bool bigEndian, DataBuffer& out,
                     LogBase& log) {
    const uint32_t nLen = modulusBytes(key);
    if (padding != kPaddingPkcs15 && padding != kPaddingOaep) {
        log.logError("Invalid padding selection.");
        log.logDataLong("padding", padding);
        return false;
    }
    const uint32_t bits = key.getModulusBitLen();
    if (log.m_verboseLogging) {
        log.logDataUint32("modulus_bitlen", bits);
        log.logDataBool("bigEndian", bigEndian);
    }
    // An empty ciphertext is refused like any other of the wrong length.
    if (ct == nullptr || ctLen == 0 || ctLen > nLen || nLen - ctLen > 2) {
        log.logError("Input length not equal to modulus length");
        log.logDataUint32("ModulusLen", nLen);
        log.logDataUint32("InputLen", ctLen);
        return false;
    }
    DataBuffer input;
    // Missing bytes are filled in at the front, and before the swap below, so the byte swapping
    // works on a buffer of full modulus length.
    if (!input.ensureCapacity(nLen) || !input.appendByteN(0, nLen - ctLen) ||
        !input.append(ct, ctLen)) {
        log.logError("Memory error");
        return false;
    }
    if (!bigEndian) {
        if (log.m_verboseLogging) {
            log.logInfo("Byte swapping from big-endian to little-endian");
        }
        input.byteSwap32();
    }
    SecretBuffer em;
    // No extension is asked for, so raw callers receive the bare number. A block that began with a
    // zero byte therefore comes back without it in raw mode; the padded modes restore it further
    // down.
    if (!rsaKeyOperation(input.getData(), input.getSize(), keyChoice, key, false, em.db, log)) {
        return false;
    }
    if (raw) {
        if (!out.appendDb(em.db)) {
            log.logError("Memory error");
            return false;
        }
        return true;
    }
    // Decoders read the block at its full length, whatever its leading bytes.
    const uint32_t k = blockBytes(key);
    if (!zeroExtend(em.db, k)) {
        log.logError("Memory error");
        return false;
    }
    if (padding == kPaddingOaep) {
        if (log.m_verboseLogging) {
            log.logData("padding", "OAEP");
        }
        if (oaep_decode(em.db.getData(), em.db.getSize(), label, labelLen, bits, oaepHash, mgfHash,
                        out, log)) {
            return true;
        }
        // Some senders use other hashes for OAEP or its mask than the caller names, so the 16
        // pairs of these ids are tried, less the pair that has already failed. In verifyHashSsh
        // the ids 7, 1, 3 and 2 belong to digests of 32, 20, 64 and 48 bytes. The first pair that
        // decodes wins, and the failures go to a quiet log.
        static const HashAlgorithmId kTries[4] = {7, 1, 3, 2};
        for (HashAlgorithmId h : kTries) {
            for (HashAlgorithmId m : kTries) {
                if (h == oaepHash && m == mgfHash) {
                    continue;
                }
                if (log.m_verboseLogging) {
                    StringBuffer name;
                    (void)hashAlgName(h, name);
                    log.logDataSb("try_oaepHash", name);
                    (void)hashAlgName(m, name);
                    log.logDataSb("try_oaepMgfHash", name);
                }
                LogNull quiet;
                if (oaep_decode(em.db.getData(), em.db.getSize(), label, labelLen, bits, h, m, out,
                                quiet)) {
                    return true;
                }
            }
        }
        log.logError("OAEP decoding failed.");
        return false;
    }
    if (log.m_verboseLogging) {
        log.logData("padding", "PKCS 1.5");
    }
    // The buffer may hold earlier data, so the size logged below is a difference.
    const uint32_t before = out.getSize();
    bool decoded = false;
    if (!Pkcs1_5_decode(em.db.getData(), em.db.getSize(), 2, bits, out, decoded, log)) {
        // The decrypted block stays out of the log: it is the plaintext of
        // whatever ciphertext was sent.
        log.logDataUint32("PacketLen", em.db.getSize());
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataUint32("sizeAfterPkcs15_decode", out.getSize() - before);
    }
    return true;
}

// Takes a finished hash, not the message. For v1.5 the hash is wrapped in a DigestInfo with NULL
// parameters; for PSS hashId and saltLen go to the encoder. The output is cleared first and holds
// either the whole signature or nothing.
bool padAndSignHash(const uint8_t* hash, uint32_t hashLen, int32_t padding, HashAlgorithmId hashId,
                    int32_t saltLen, const rsa_key& key, int32_t keyChoice, bool zeroExtendFlag,
                    DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "padAndSignHash");
    out.clear();
    if (log.m_verboseLogging) {
        log.logData("keyType", keyChoice == 1 ? "Private" : "Public");
        log.logDataUint32("hashInSize", hashLen);
        if (padding == kPaddingPkcs15) {
            log.logData("padding", "PKCS v1.5");
        } else {
            log.logData("padding", "PSS");
            StringBuffer name;
            (void)hashAlgName(hashId, name);
            log.logDataSb("pssHashAlg", name);
        }
    }
    if (hash == nullptr || hashLen == 0) {
        log.logError("Null or empty input");
        return false;
    }
    if (padding != kPaddingPkcs15 && padding != kPaddingPss) {
        log.logError("Invalid padding selection");
        return false;
    }
    const uint32_t bits = key.getModulusBitLen();
    DataBuffer block;
    if (padding == kPaddingPss) {
        if (!pss_encode(hash, hashLen, hashId, saltLen, bits, block, log)) {
            log.logError("PSS encoding failed.");
            return false;
        }
    } else {
        DataBuffer t;
        if (!digestInfoDer(hashId, hash, hashLen, true, t, log)) {
            return false;
        }
        if (!Pkcs1_5_encode(t.getData(), t.getSize(), 1, bits, block, log)) {
            log.logError("PKCS_v1_5 failed.");
            return false;
        }
    }
    if (!rsaKeyOperation(block.getData(), block.getSize(), keyChoice, key, zeroExtendFlag, out,
                         log)) {
        log.logError("exptmod failed.");
        out.clear();
        return false;
    }
    const uint32_t nLen = modulusBytes(key);
    // Makes the signature as long as the modulus whatever zeroExtendFlag was, since verifiers
    // commonly expect the fixed length. A 254-byte result under a 256-byte modulus gets two zero
    // bytes in front.
    if (out.getSize() < nLen) {
        if (log.m_verboseLogging) {
            log.logDataUint32("numNullsPrepended", nLen - out.getSize());
        }
        if (!zeroExtend(out, nLen)) {
            log.logError("Memory error");
            out.clear();
            return false;
        }
    }
    return true;
}

// Pads the data as it is, without a DigestInfo, so the block names no hash algorithm. verifySslSig
// expects this same form; verifyHash would not match it.
bool signSslSig(const uint8_t* data, uint32_t dataLen, const rsa_key& key, DataBuffer& out,
                LogBase& log) {
    LogContextExitor ctx(log, "signSslSig");
    out.clear();
    if (data == nullptr || dataLen == 0) {
        log.logError("Null or zero-length input");
        return false;
    }
    DataBuffer block;
    if (!Pkcs1_5_encode(data, dataLen, 1, key.getModulusBitLen(), block, log)) {
        return false;
    }
    return rsaKeyOperation(block.getData(), block.getSize(), 1, key, true, out, log);
}

bool unsignSslSig(const uint8_t* sig, uint32_t sigLen, const uint8_t* mHash, uint32_t mHashLen,
                  const rsa_key& key, int32_t padding, HashAlgorithmId hashId, DataBuffer& out,
                  LogBase& log) {
    LogContextExitor ctx(log, "unsignSslSig");
    out.clear();
    if (sig == nullptr || sigLen == 0) {
        log.logError("Null or zero-length input");
        return false;
    }
    // On the PSS path out stays empty and the return value is the verdict, with hashId also used
    // for the mask. On the v1.5 path mHash and hashId play no part: the recovered content goes to
    // out, and comparing it is left to the caller.
    if (padding != kPaddingPkcs15) {
        return verifyRsaPss(sig, sigLen, mHash, mHashLen, hashId, hashId, key, log);
    }
    if (!signatureLengthOk(sigLen, key, log)) {
        return false;
    }
    DataBuffer em;
    if (!rsaKeyOperation(sig, sigLen, 0, key, true, em, log)) {
        log.logError("exptmod failed.");
        return false;
    }
    // The decoder needs the block at full length. The flag in the call above does not ensure that,
    // since it has no effect for a signature shorter than the modulus.
    if (!zeroExtend(em, blockBytes(key))) {
        log.logError("Memory error");
        return false;
    }
    bool decoded = false;
    if (!Pkcs1_5_decode(em.getData(), em.getSize(), 1, key.getModulusBitLen(), out, decoded, log)) {
        log.logError("Failed to PKCS 1.5 decode.");
        log.logDataHexDb("exptmod_out", em);
        out.clear();
        return false;
    }
    return true;
}

// Accepts signatures in either byte order. For v1.5, false means that no order gave a readable
// block, while a readable block over another hash returns true with `verified` left false.
bool verifyHash(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash, uint32_t hashLen,
                HashAlgorithmId hashId, int32_t padding, HashAlgorithmId mgfHash, bool& verified,
                const rsa_key& key, int32_t keyChoice, LogBase& log) {
    LogContextExitor ctx(log, "verifyHash");
    verified = false;
    if (log.m_verboseLogging) {
        log.logData("keyType", keyChoice == 1 ? "Private" : "Public");
        log.logDataUint32("hashInSize", hashLen);
        log.logData("padding", padding == kPaddingPss ? "PSS" : "PKCS v1.5");
    }
    if (sig == nullptr || sigLen == 0 || hash == nullptr || hashLen == 0) {
        log.logError("Null or zero-length input");
        return false;
    }
    if (padding != kPaddingPkcs15 && padding != kPaddingPss) {
        log.logError("Invalid padding selector");
        return false;
    }
    if (!signatureLengthOk(sigLen, key, log)) {
        return false;
    }
    const uint32_t bits = key.getModulusBitLen();
    DataBuffer em;
    bool reversed = false;
    if (!exptmodEitherOrder(sig, sigLen, key, keyChoice, false, em, log, reversed)) {
        return false;
    }
    // The signature's bytes reversed, for the retries only.
    DataBuffer revSig;
    // Builds the reversed copy on first use, so a signature that verifies at once costs no extra
    // buffer.
    auto reversedSignature = [&]() {
        if (revSig.getSize() == 0 && !reversedCopy(sig, sigLen, revSig)) {
            log.logError("Memory error");
            return false;
        }
        return true;
    };

    if (padding == kPaddingPss) {
        bool ok = false;
        bool pssVerified = false;
        // A PSS block always ends in 0xBC. Another last byte means that the signature was probably
        // read in the wrong order, so the decoder is not even called.
        if (em.getSize() != 0 && em.lastByte() == 0xBC) {
            ok = pssVerifyRetryMgf(hash, hashLen, hashId, em.getData(), em.getSize(), mgfHash,
                                   bits, pssVerified, log);
        }
        // Reached both when the trailer was missing and when the check itself failed, since 0xBC
        // can also turn up by chance in a block from the wrong byte order. After this second pass
        // no order is left, so a failure is final.
        if (!ok) {
            log.logInfo("Reversing signature bytes...");
            bool again = false;
            if (!reversedSignature() ||
                !exptmodEitherOrder(revSig.getData(), revSig.getSize(), key, keyChoice, false, em,
                                    log, again)) {
                return false;
            }
            if (em.getSize() == 0 || em.lastByte() != 0xBC) {
                log.logError("Unexpected signature content (A)");
                log.logDataUint32("decodedSigLen", em.getSize());
                if (log.m_verboseLogging) {
                    log.logDataHexDb("decodedSig", em);
                }
                return false;
            }
            ok = pssVerifyRetryMgf(hash, hashLen, hashId, em.getData(), em.getSize(), mgfHash,
                                   bits, pssVerified, log);
            if (!ok) {
                log.logError("PSS decode failed");
                return false;
            }
        }
        verified = true;
        return true;
    }

    DigestInfoBlocks expected;
    if (!expected.make(hashId, hash, hashLen, key, log)) {
        return false;
    }
    DataBuffer decoded;
    V15Result r;
    // When the first exponentiation already needed the reversed bytes, the given order is known to
    // be impossible, so a malformed block ends the search here.
    if (reversed) {
        r = expected.compare(em, key, decoded, log);
        if (r == V15Result::Malformed) {
            log.logError("PKCS v1.5 decode failed");
            return false;
        }
    } else {
        // A cheap look at the block type before decoding. The block 00 01 FF ... normally comes
        // back as 01 FF ..., because the leading zero is lost, so byte 0 is tested as well as byte
        // 1.
        const bool typeOne = em.getSize() >= 2 && (em.byteAt(1) == 0x01 || em.byteAt(0) == 0x01);
        r = typeOne ? expected.compare(em, key, decoded, log)
                    : V15Result::Malformed;
        // Only a malformed block leads to the retry. A mismatch has proper padding already, so the
        // byte order was right and reversing could not help.
        if (r == V15Result::Malformed) {
            // CryptoAPI writes its signatures little-endian.
            if (typeOne) {
                log.logError("Retry with reversed bytes to handle CryptoAPI produced signatures. (2)");
            } else if (log.m_verboseLogging) {
                log.logError("Retry with reversed bytes to handle CryptoAPI produced signatures. (1)");
            }
            bool again = false;
            if (!reversedSignature()) {
                return false;
            }
            if (!exptmodEitherOrder(revSig.getData(), revSig.getSize(), key, keyChoice, false, em,
                                    log, again)) {
                log.logError(typeOne ? "Modular exponentiation failed after reversing bytes"
                                     : "Modular exponentiation failed after reversing bytes.");
                return false;
            }
            // The expected blocks depend on the hash and the key alone, so they serve for the
            // second comparison unchanged; em was cleared and refilled by the call above.
            r = expected.compare(em, key, decoded, log);
            if (r == V15Result::Malformed) {
                log.logError(typeOne ? "PKCS v1.5 decoding failed after reversing bytes"
                                     : "PKCS v1.5 decoding failed after reversing bytes.");
                return false;
            }
        }
    }
    // The signature was readable but covers something else, so this counts as a completed check:
    // true is returned and `verified` keeps the false set at the start.
    if (r == V15Result::Mismatch) {
        log.logDataHex("hash", hash, hashLen);
        log.logDataHexDb("digestInfo", decoded);
        log.logError("Hashes do not match!");
        return true;
    }
    verified = true;
    return true;
}

bool verifyHashDefault(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash, uint32_t hashLen,
                       HashAlgorithmId hashId, int32_t padding, HashAlgorithmId mgfHash,
                       bool& verified, const rsa_key& key, int32_t keyChoice, LogBase& log) {
    return verifyHash(sig, sigLen, hash, hashLen, hashId, padding, mgfHash, verified, key,
                      keyChoice, log);
}

// Public-key v1.5 check in which the caller names no hash algorithm. It tries only the byte order
// given, without the reversed retry of verifyHash.
bool verifyHashSsh(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash, uint32_t hashLen,
                   bool& verified, const rsa_key& key, LogBase& log) {
    LogContextExitor ctx(log, "verifyHashSsh");
    verified = false;
    if (sig == nullptr || sigLen == 0 || hash == nullptr || hashLen == 0) {
        log.logError("Null or zero-length input");
        return false;
    }
    HashAlgorithmId hashId = 0;
    // The digest length picks the algorithm whose OID goes into the expected block: 32 bytes
    // select id 7, for instance. Any other length, such as 28, is refused, since no DigestInfo
    // could be built for it.
    switch (hashLen) {
        case 20: hashId = 1; break;
        case 32: hashId = 7; break;
        case 48: hashId = 2; break;
        case 64: hashId = 3; break;
        default:
            log.logError("Unsupported hash length for an RSA signature.");
            log.logDataUint32("hashLen", hashLen);
            return false;
    }
    if (!signatureLengthOk(sigLen, key, log)) {
        return false;
    }
    DataBuffer em;
    if (!rsaKeyOperation(sig, sigLen, 0, key, false, em, log)) {
        log.logError("exptMod failed.");
        return false;
    }
    DigestInfoBlocks expected;
    if (!expected.make(hashId, hash, hashLen, key, log)) {
        return false;
    }
    DataBuffer decoded;
    const V15Result r = expected.compare(em, key, decoded, log);
    if (r == V15Result::Malformed) {
        log.logError("PKCS v1.5 decoding failed.");
        return false;
    }
    if (r == V15Result::Mismatch) {
        log.logError("Hashes do not match.");
        log.logDataUint32("hashLen", hashLen);
        // The decoded content need not be valid DER, so parse errors are kept out of the log. The
        // algorithm OID is logged when it can be read, because a signer using another hash than
        // the length suggests is one way to get here.
        LogNull quiet;
        StringBuffer xml;
        if (der_to_xml(decoded, false, true, xml, quiet)) {
            log.logDataSb("signatureXml", xml);
        }
        StringBuffer oid;
        if (digestInfoOid(decoded, oid)) {
            log.logDataSb("HashAlgorithmOid", oid);
        }
        return true;
    }
    verified = true;
    return true;
}

namespace {

// PSS verification with the public key: a salt of saltLen bytes and MGF1
// under mgfHash only when saltLen is not negative, otherwise any salt length
// and MGF1 retried under other hashes.
bool verifyPssBlock(const uint8_t* sig, uint32_t sigLen, const uint8_t* mHash, uint32_t mHashLen,
                    HashAlgorithmId hashId, HashAlgorithmId mgfHash, int32_t saltLen,
                    const rsa_key& key, LogBase& log) {
    LogContextExitor ctx(log, "verifyRsaPss");
    if (sig == nullptr || sigLen == 0) {
        log.logError("Null or zero-length input");
        return false;
    }
    if (!signatureLengthOk(sigLen, key, log)) {
        return false;
    }
    DataBuffer em;
    if (!rsaKeyOperation(sig, sigLen, 0, key, true, em, log)) {
        log.logError("exptmod failed.");
        return false;
    }
    if (em.getSize() == 0 || em.lastByte() != 0xBC) {
        log.logError("Invalid PSS padding.");
        return false;
    }
    bool verified = false;
    // The sign of saltLen chooses the check: a negative value accepts any salt length and retries
    // the mask hash, while zero or more demands exactly that length and that mask hash. Zero is a
    // real length, meaning no salt.
    const bool decoded =
        saltLen < 0 ? pssVerifyRetryMgf(mHash, mHashLen, hashId, em.getData(), em.getSize(),
                                        mgfHash, key.getModulusBitLen(), verified, log)
                    : pssDecodeSaltLen(mHash, mHashLen, hashId, em.getData(), em.getSize(),
                                       mgfHash, saltLen, key.getModulusBitLen(), verified, log);
    if (!decoded) {
        log.logError("PSS decode failed");
    }
    // The verdict itself is returned, so bad input, failed padding and a wrong hash all look the
    // same to the caller; only the log tells them apart.
    return verified;
}

}  // namespace

bool verifyRsaPss(const uint8_t* sig, uint32_t sigLen, const uint8_t* mHash, uint32_t mHashLen,
                  HashAlgorithmId hashId, HashAlgorithmId mgfHash, const rsa_key& key,
                  LogBase& log) {
    // The -1 stands for "any salt length" and also turns on the retries with other mask hashes.
    return verifyPssBlock(sig, sigLen, mHash, mHashLen, hashId, mgfHash, -1, key, log);
}

// The strict form, for callers that know the salt length and mask hash in advance. A negative
// saltLen makes it behave exactly like the overload without that parameter.
bool verifyRsaPss(const uint8_t* sig, uint32_t sigLen, const uint8_t* mHash, uint32_t mHashLen,
                  HashAlgorithmId hashId, HashAlgorithmId mgfHash, int32_t saltLen,
                  const rsa_key& key, LogBase& log) {
    return verifyPssBlock(sig, sigLen, mHash, mHashLen, hashId, mgfHash, saltLen, key, log);
}

// Counterpart of signSslSig: the data is expected in the block as it stands, with no DigestInfo
// around it. The reversed order is tried only when the exponentiation fails, not when the padding
// is bad.
bool verifySslSig(const uint8_t* sig, uint32_t sigLen, const uint8_t* data, uint32_t dataLen,
                  bool& verified, const rsa_key& key, LogBase& log) {
    LogContextExitor ctx(log, "verifySslSig");
    verified = false;
    if (sig == nullptr || sigLen == 0 || data == nullptr || dataLen == 0) {
        log.logError("Null or zero-length input");
        return false;
    }
    if (!signatureLengthOk(sigLen, key, log)) {
        return false;
    }
    DataBuffer em;
    bool reversed = false;
    if (!exptmodEitherOrder(sig, sigLen, key, 0, false, em, log, reversed)) {
        return false;
    }
    // Data too long for the key leaves this block empty, and compareV15 then cannot report Match.
    // There is no alternative block, because without a DigestInfo only one encoding exists.
    DataBuffer expected;
    LogNull quiet;
    (void)Pkcs1_5_encode(data, dataLen, 1, key.getModulusBitLen(), expected, quiet);
    DataBuffer decoded;
    const V15Result r = compareV15(em, key, expected, nullptr, &decoded, log);
    if (r == V15Result::Malformed) {
        log.logError("PKCS v1.5 decoding failed");
        return false;
    }
    if (r == V15Result::Match) {
        verified = true;
        return true;
    }
    // The length decides only what is logged. Both branches report a readable signature over other
    // data, so both return true with `verified` false.
    if (decoded.getSize() != dataLen) {
        log.logError("Decoded length is incorrect.");
        log.logDataUint32("decodedLength", decoded.getSize());
        log.logDataUint32("originalLength", dataLen);
        log.logDataHexDb("decodedData", decoded);
        log.logDataHex("origData", data, dataLen);
        return true;
    }
    log.logDataHex("originalData", data, dataLen);
    log.logDataHexDb("decoded", decoded);
    log.logError("Decoded result does not match!");
    return true;
}

// Appends a number in SSH form: a four-byte big-endian length, then the bytes with the most
// significant first.
bool writeSshMpint(const mp_int& v, DataBuffer& out) {
    uint32_t bits = 0;
    ZavoraBignum b;
    if (!v.isZero()) {
        if (!b.fromMpInt(v)) {
            return false;
        }
        bits = b.bitLength();
    }
    // SSH numbers are signed, so a set top bit needs a zero byte in front, and this formula adds
    // it without a separate case. 65537 has 17 bits, giving 17 / 8 + 1 = 3 bytes, 01 00 01; 255
    // has 8 bits, giving 2 bytes, 00 FF; a 2048-bit modulus gives 257.
    const uint32_t len = bits / 8 + 1;
    DataBuffer tmp;
    bool ok = tmp.appendByte(static_cast<uint8_t>(len >> 24)) &&
              tmp.appendByte(static_cast<uint8_t>(len >> 16)) &&
              tmp.appendByte(static_cast<uint8_t>(len >> 8)) &&
              tmp.appendByte(static_cast<uint8_t>(len));
    for (uint32_t i = len; ok && i > 0; --i) {
        ok = tmp.appendByte(b.getByte(i - 1));
    }
    // The number is assembled in tmp and appended in one step, so a failure while building it adds
    // nothing to out.
    return ok && out.appendDb(tmp);
}

bool sshRsaFingerprint(const rsa_key& key, StringBuffer& out) {
    out.clear();
    DataBuffer blob;
    // The key type as an SSH string: the four-byte length 7, then its seven letters. The order
    // name, e, n is fixed by the SSH key format, and any change to it would change the
    // fingerprint.
    static const uint8_t kName[11] = {0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a'};
    if (!blob.append(kName, sizeof(kName)) || !writeSshMpint(key.e, blob) ||
        !writeSshMpint(key.n, blob)) {
        return false;
    }
    return sshMd5Fingerprint("ssh-rsa", key.getModulusBitLen(), blob, out);
}

bool sshMd5Fingerprint(const char* type, uint32_t bits, const DataBuffer& blob,
                       StringBuffer& out) {
    out.clear();
    // Sized for the largest digest, although only the first 16 bytes are printed.
    uint8_t md5[kMaxHashLen];
    hashBytesRaw(blob.getData(), blob.getSize(), 5, md5);
    bool ok = out.append(type) && out.appendChar(' ') && out.appendUInt(bits) &&
              out.appendChar(' ');
    // Writes two hex digits a byte with colons between them, 16 * 2 + 15 = 47 characters, after
    // the type and bit count, as in "ssh-rsa 2048 " followed by the digits.
    for (uint32_t i = 0; ok && i < 16; ++i) {
        ok = (i == 0 || out.appendChar(':')) && out.appendHex(md5[i], true, 2);
    }
    return ok;
}

// Computes n, dp and dq from the arguments and copies the rest. Nothing checks that e, d and qinv
// belong to p and q, so the caller must pass a matching set. With p = 11, q = 3 and d = 7, n is
// 33, dp is 7 mod 10 = 7 and dq is 7 mod 2 = 1.
bool rsaKeyFromPrimes(const mp_int& p, const mp_int& q, uint32_t e, const mp_int& d,
                      const mp_int& qinv, rsa_key& key) {
    mp_int pm1(p);
    mp_int qm1(q);
    bool ok = pm1.subtractDigit(1, pm1) == mp_int::Ok && qm1.subtractDigit(1, qm1) == mp_int::Ok &&
              p.multiply(q, key.n) == mp_int::Ok && d.modulo(pm1, key.dp) == mp_int::Ok &&
              d.modulo(qm1, key.dq) == mp_int::Ok && key.e.setUint32(e) == mp_int::Ok &&
              d.copyTo(key.d) == mp_int::Ok && p.copyTo(key.p) == mp_int::Ok &&
              q.copyTo(key.q) == mp_int::Ok && qinv.copyTo(key.qinv) == mp_int::Ok;
    // The key is marked private, which rsaKeyOperation requires for keyChoice 1, only once every
    // number is in place. After a failure the key may hold some of the new numbers while m_keyType
    // is as it was, so it should not be used.
    if (ok) {
        key.m_keyType = 1;
    }
    return ok;
}

}  // namespace zavora
