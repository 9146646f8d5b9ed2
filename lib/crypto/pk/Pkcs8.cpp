/*
 * Writes private-key DER as password-encrypted PKCS #8 and reads such structures back, along with
 * several older password schemes. On the way out, getPkcs8Encrypted draws a fresh IV and salt and
 * encapsulatePbes2 builds the ASN.1 tree around the ciphertext. On the way in, pkcs8_decrypt picks
 * the scheme from the algorithm OID, hands the ciphertext to Pkcs5, decryptPkcs12 or jksDecrypt,
 * then decodes the plaintext as ASN.1 and loads it into the key object if one was passed.
 * deriveKey supplies decryptPkcs12 with both key and IV. Results travel only through the caller's
 * buffers, the key and a numeric failPoint that marks the step reached.
 */
#include "crypto/pk/Pkcs8.h"

#include <cstring>

#include "core/base/ConstantTime.h"
#include "core/base/ObjectOwner.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/FuzzMode.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/cipher/zvCrypt.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/hash/Pkcs5.h"
#include "crypto/pk/KeyAsn.h"
#include "crypto/pk/zvPublicKey.h"
#include "crypto/random/RandomSource.h"

namespace zavora {

namespace {

// These ids are handed on unchanged to the Pkcs5 and _zvCrypt calls, so they must agree with the
// numbering used there.
constexpr CipherAlgorithmId kAes = 2;
constexpr CipherAlgorithmId kDes = 7;
constexpr CipherAlgorithmId kRc2 = 8;
constexpr CipherAlgorithmId kArc4 = 9;
constexpr CipherAlgorithmId kTripleDes = 777;

constexpr const char* kOidPbes2 = "1.2.840.113549.1.5.13";
constexpr const char* kOidPbkdf2 = "1.2.840.113549.1.5.12";
// Content type OID that marks the three-element form { id-data, algorithm, encrypted data };
// isPkcs8Encrypted and pkcs8_decrypt both test for it.
constexpr const char* kOidData = "1.2.840.113549.1.7.1";
constexpr const char* kOidJksProtector = "1.3.6.1.4.1.42.2.17.1.1";
constexpr const char* kOidMd5TripleDes = "1.3.6.1.4.1.42.2.19.1";

// Accepts a null node, so callers can pass the result of getPart straight in. The output is
// cleared first, and true guarantees a non-empty OID text.
bool oidOf(Asn1* node, StringBuffer& out) {
    out.clear();
    return node != nullptr && node->isOid() && node->getOidText(out) && out.getSize() > 0;
}

bool loadKeyFromAsn(Asn1& node, _zvPublicKey& key, LogBase& log) {
    return key.loadAnyAsn(node, log);
}

// One row per scheme that is not PBES2. The routine number selects the decryption branch in
// pkcs8_decrypt. Routine 1 uses hash and cipher, routine 2 uses those and keyBits, and routines 3
// and 4 are chosen by OID alone, so the other columns of their rows are not read.
struct Pbes1Scheme {
    const char* oid;
    const char* hash;
    CipherAlgorithmId cipher;
    int32_t keyBits;
    int routine;  // 1 PBES1, 2 PKCS #12, 3 JKS, 4 PBEWithMD5AndTripleDES
};

// Searched from the top for an exact OID match. A new scheme needs a row here, and a new routine
// number also needs its own branch in pkcs8_decrypt, because any number other than 2, 3 or 4 falls
// through to PBES1.
const Pbes1Scheme kPbes1Schemes[] = {
    {"1.2.840.113549.1.5.1", "md2", kDes, 56, 1},
    {"1.2.840.113549.1.5.3", "md5", kDes, 56, 1},
    {"1.2.840.113549.1.5.4", "md2", kRc2, 64, 1},
    {"1.2.840.113549.1.5.6", "md5", kRc2, 64, 1},
    {"1.2.840.113549.1.5.10", "sha1", kDes, 56, 1},
    {"1.2.840.113549.1.5.11", "sha1", kRc2, 64, 1},
    {"1.2.840.113549.1.12.1.1", "sha1", kArc4, 128, 2},
    {"1.2.840.113549.1.12.1.2", "sha1", kArc4, 40, 2},
    {"1.2.840.113549.1.12.1.3", "sha1", kDes, 192, 2},
    {"1.2.840.113549.1.12.1.4", "sha1", kDes, 128, 2},
    {"1.2.840.113549.1.12.1.5", "sha1", kRc2, 128, 2},
    {"1.2.840.113549.1.12.1.6", "sha1", kRc2, 40, 2},
    {kOidJksProtector, "sha1", 0, 0, 3},
    {kOidMd5TripleDes, "md5", kTripleDes, 192, 4},
};

// RC2 parameters carry a version code in place of the effective key bits, so 128 bits are written
// as 58 and 40 bits as 160. Other sizes pass through unchanged. Keep this the exact inverse of
// rc2BitsFromVersion for the four listed sizes.
int32_t rc2VersionFromBits(int32_t bits) {
    switch (bits) {
        case 40:
            return 160;
        case 56:
            return 52;
        case 64:
            return 120;
        case 128:
            return 58;
        default:
            return bits;
    }
}

// Reading side of the mapping: a stored version of 120 gives 64 effective bits, and an unlisted
// value is taken as the bit count itself.
int32_t rc2BitsFromVersion(int32_t version) {
    switch (version) {
        case 58:
            return 128;
        case 52:
            return 56;
        case 120:
            return 64;
        case 160:
            return 40;
        default:
            return version;
    }
}

// Maps the PBKDF2 prf OID to a hash name. An empty OID, meaning the optional prf element was
// absent, ends at the final return, since HMAC-SHA1 is the default in RFC 8018. The HMAC-SHA1 OID
// itself has no row and reaches the same result.
const char* prfHashName(const StringBuffer& oid) {
    static const struct {
        const char* oid;
        const char* name;
    } kPrfs[] = {
        {"1.2.840.113549.2.9", "sha256"},  {"1.2.840.113549.2.2", "md2"},
        {"1.2.840.113549.2.4", "md4"},     {"1.2.840.113549.2.5", "md5"},
        {"1.2.840.113549.2.8", "sha224"},  {"1.2.840.113549.2.10", "sha384"},
        {"1.2.840.113549.2.11", "sha512"},
    };
    for (const auto& p : kPrfs) {
        if (oid.equals(p.oid)) {
            return p.name;
        }
    }
    return "sha1";
}

// Gives the IV length that decryptPkcs12 must derive. Zero stands for a stream cipher, which has
// no IV, and makes the caller skip that derivation.
uint32_t cipherBlockBytes(CipherAlgorithmId cipher) {
    switch (cipher) {
        case kAes:
            return 16;
        case kArc4:
            return 0;
        default:
            return 8;
    }
}

}  // namespace

// Builds SEQUENCE { algorithm, OCTET STRING ciphertext }. The algorithm part is assembled first,
// then the key is encrypted and appended, and only then is the tree written as DER. The salt,
// count, IV and key size recorded in the tree must be the very values given to pbes2Encrypt, or
// the result cannot be decrypted. The output stays empty until the final encoding step.
bool Pkcs8::encapsulatePbes2(DataBuffer& keyDer, const char* password, CipherAlgorithmId cipher,
                             int32_t keyBits, int32_t rc2EffectiveBits, const DataBuffer& iv,
                             const DataBuffer& salt, int32_t iterations, DataBuffer& out,
                             LogBase& log) {
    LogContextExitor ctx(log, "encapsulatePbes2");
    if (log.m_verboseLogging) {
        log.logDataLong("algorithmId", cipher);
        log.logDataLong("numBits", keyBits);
        log.logDataLong("rc2EffectiveBits", rc2EffectiveBits);
        log.logDataLong("iterationCount", iterations);
        log.logDataLong("ivLen", static_cast<int32_t>(iv.getSize()));
        log.logDataLong("saltLen", static_cast<int32_t>(salt.getSize()));
        log.logDataLong("dbDerInSize", static_cast<int32_t>(keyDer.getSize()));
    }
    out.clear();
    const char* cipherOid = "1.2.840.113549.3.7";
    if (cipher == kRc2) {
        cipherOid = "1.2.840.113549.3.2";
    } else if (cipher == kAes) {
        cipherOid = keyBits == 128   ? "2.16.840.1.101.3.4.1.2"
                    : keyBits == 192 ? "2.16.840.1.101.3.4.1.22"
                    : keyBits == 256 ? "2.16.840.1.101.3.4.1.42"
                                     : "1.2.840.113549.3.7";
    }
    // Salt first, then iteration count: pkcs8_decrypt reads these two by position. No prf element
    // is written, which means HMAC-SHA1 to a reader and matches the "sha1" passed to pbes2Encrypt
    // below.
    Asn1* kdfParams = asnConstructed(
        Asn1::newSequence(),
        {Asn1::newOctetString(salt.getData(), salt.getSize()), Asn1::newInteger(iterations)});
    // The RC2 OID does not tell the key size, so the optional keyLength is added in bytes, for
    // example 16 for 128 bits. The AES OIDs already fix theirs. If the append fails, the reference
    // is dropped here and the pointer set to null so that it is not used again.
    if (kdfParams != nullptr && cipher == kRc2 &&
        !appendAsnNode(*kdfParams, Asn1::newInteger(keyBits / 8))) {
        kdfParams->decRefCount();
        kdfParams = nullptr;
    }
    // RC2 takes a SEQUENCE of version and IV, while the other ciphers take the IV alone as an
    // OCTET STRING. pkcs8_decrypt makes the same distinction when reading.
    Asn1* schemeParams =
        cipher == kRc2 ? asnConstructed(Asn1::newSequence(),
                                        {Asn1::newInteger(rc2VersionFromBits(rc2EffectiveBits)),
                                         Asn1::newOctetString(iv.getData(), iv.getSize())})
                       : Asn1::newOctetString(iv.getData(), iv.getSize());
    Asn1* algorithm = asnConstructed(
        Asn1::newSequence(),
        {Asn1::newOid(kOidPbes2),
         asnConstructed(Asn1::newSequence(),
                        {asnConstructed(Asn1::newSequence(), {Asn1::newOid(kOidPbkdf2), kdfParams}),
                         asnConstructed(Asn1::newSequence(),
                                        {Asn1::newOid(cipherOid), schemeParams})})});
    AsnRef root(asnConstructed(Asn1::newSequence(), {algorithm}));
    if (root.get() == nullptr) {
        return false;
    }
    DataBuffer encrypted;
    if (!Pkcs5::pbes2Encrypt(password, "sha1", cipher, keyBits, rc2EffectiveBits, salt, iterations,
                             iv, keyDer, encrypted, log)) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataLong("pbes2EncryptedSize", static_cast<int32_t>(encrypted.getSize()));
    }
    if (!appendAsnNode(*root.get(),
                       Asn1::newOctetString(encrypted.getData(), encrypted.getSize()))) {
        return false;
    }
    return root->encodeToDer(out, false, log);
}

// Encrypts with a fresh random IV and an 8-byte salt at 2048 iterations. The caller chooses ivLen,
// which has to match the block size of the cipher: 16 bytes for AES, 8 for triple DES. If the
// random source fails, nothing is encrypted.
bool Pkcs8::getPkcs8Encrypted(DataBuffer& keyDer, XString& password, CipherAlgorithmId cipher,
                              int32_t keyBits, uint32_t ivLen, DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "getPkcs8Encrypted");
    // The password, the plaintext key and the output are marked secure before any work is done on
    // them.
    password.setSecure(true);
    keyDer.m_secure = true;
    out.m_secure = true;
    DataBuffer iv;
    DataBuffer salt;
    if (!genRandomBytesLogged(ivLen, iv, log) || !genRandomBytesLogged(8, salt, log)) {
        return false;
    }
    out.secureClear();
    return encapsulatePbes2(keyDer, password.getAnsi(), cipher, keyBits, 0, iv, salt, 2048, out,
                            log);
}

// Judges by shape alone and leaves the algorithm OID to pkcs8_decrypt. An encrypted structure
// starts with the algorithm SEQUENCE, or with the id-data OID followed by a SEQUENCE. An
// unencrypted PKCS #8 key starts with an INTEGER version and so gives false.
bool Pkcs8::isPkcs8Encrypted(Asn1& root, LogBase& log) {
    LogContextExitor ctx(log, "isPkcs8Encrypted");
    const int32_t n = root.numParts();
    if (n != 2 && n != 3) {
        return false;
    }
    Asn1* first = root.getPart(0);
    if (first != nullptr && first->isSequence()) {
        return true;
    }
    StringBuffer oid;
    Asn1* second = root.getPart(1);
    return oidOf(first, oid) && oid.equals(kOidData) && second != nullptr && second->isSequence();
}

// On success the plaintext DER is in out and, when key is not null, the key is loaded from it.
// failPoint names the step that stopped the work. Failures before the algorithm is looked up leave
// it at 0, and it is set to 63 or 64 just before the key is loaded, so it is non-zero after a
// successful decryption too. Only the return value tells success.
bool Pkcs8::pkcs8_decrypt(Asn1& root, XString& password, DataBuffer& out, _zvPublicKey* key,
                          int& failPoint, LogBase& log) {
    LogContextExitor ctx(log, "pkcs8_decrypt");
    failPoint = 0;
    out.clear();
    if (key != nullptr) {
        key->clear();
    }
    if (!root.isSequence()) {
        log.logError("Invalid ASN.1 for PKCS8");
        log.logDataHex32("tag", root.m_tag);
        return false;
    }
    if (root.numParts() == 0) {
        log.logError("Invalid ASN.1 for PKCS8.");
        return false;
    }
    // An unencrypted structure is loaded directly into the key and out stays empty. Without a key
    // object there is nothing to deliver, so the result is false.
    if (!isPkcs8Encrypted(root, log)) {
        if (log.m_verboseLogging) {
            log.logInfo("PKCS8 is not encrypted.");
        }
        return key != nullptr && loadKeyFromAsn(root, *key, log);
    }
    StringBuffer oid;
    // With the leading id-data OID everything moves up by one: the algorithm is part 1 and the
    // data part 2, instead of 0 and 1.
    const bool idData = oidOf(root.getPart(0), oid) && oid.equals(kOidData);
    // The algorithm, and the encrypted data after it (the third element in
    // the id-data form, for every scheme).
    const int32_t algIndex = idData ? 1 : 0;
    Asn1* alg = root.getPart(algIndex);
    if (alg == nullptr) {
        failPoint = idData ? 333 : 3;
        return false;
    }
    if (!alg->isSequence()) {
        failPoint = 4;
        return false;
    }
    Asn1* algOid = alg->getPart(0);
    if (algOid == nullptr) {
        failPoint = 5;
        return false;
    }
    if (!algOid->isOid()) {
        failPoint = 6;
        return false;
    }
    if (!oidOf(algOid, oid)) {
        failPoint = 8;
        return false;
    }
    // May be null here. Each scheme checks it only after its own parameters, so a parameter error
    // is the one reported first.
    Asn1* dataNode = root.getPart(algIndex + 1);
    const bool verbose = log.m_verboseLogging;
    password.setSecure(true);

    // PBES2 parameters are a SEQUENCE of two algorithm identifiers, the key derivation function
    // and then the encryption scheme. Each level is checked for presence and type before it is
    // read, and most checks have a failPoint number of their own.
    if (oid.equals(kOidPbes2)) {
        if (verbose) {
            log.logInfo("pbes2...");
        }
        Asn1* params = alg->getPart(1);
        if (params == nullptr) {
            failPoint = 9;
            return false;
        }
        if (!params->isSequence()) {
            failPoint = 11;
            return false;
        }
        Asn1* kdf = params->getPart(0);
        if (kdf == nullptr || !kdf->isSequence()) {
            failPoint = kdf == nullptr ? 12 : 14;
            return false;
        }
        Asn1* scheme = params->getPart(1);
        if (scheme == nullptr || !scheme->isSequence()) {
            failPoint = scheme == nullptr ? 15 : 17;
            return false;
        }
        StringBuffer kdfOid;
        if (kdf->getPart(0) == nullptr) {
            failPoint = 18;
            return false;
        }
        if (!oidOf(kdf->getPart(0), kdfOid)) {
            failPoint = 19;
            return false;
        }
        if (!kdfOid.equals(kOidPbkdf2)) {
            log.logError("Expected PBKDF2 OID (1.2.840.113549.1.5.12)");
            log.logDataSb("oid", kdfOid);
            failPoint = 20;
            return false;
        }
        Asn1* kdfParams = kdf->getPart(1);
        if (kdfParams == nullptr || !kdfParams->isSequence()) {
            failPoint = kdfParams == nullptr ? 21 : 23;
            return false;
        }
        Asn1* saltNode = kdfParams->getPart(0);
        if (saltNode == nullptr || !saltNode->isOctetString()) {
            failPoint = saltNode == nullptr ? 24 : 25;
            return false;
        }
        Asn1* iterNode = kdfParams->getPart(1);
        if (iterNode == nullptr || !iterNode->isInteger()) {
            failPoint = iterNode == nullptr ? 26 : 27;
            return false;
        }
        int32_t iterations = 0;
        if (!iterNode->getIntValue(iterations)) {
            failPoint = 29;
            return false;
        }
        // RFC 8018 A.2: the optional keyLength INTEGER, then the optional prf
        // AlgorithmIdentifier, each wherever it stands after the count.
        int32_t keyLength = 0;
        StringBuffer prfOid;
        // Parts 0 and 1 are the salt and the count, so the optional elements start at 2. They are
        // told apart by type: an INTEGER is the key length in bytes, a SEQUENCE holds the prf OID.
        for (int32_t i = 2; i < kdfParams->numParts(); ++i) {
            Asn1* opt = kdfParams->getPart(i);
            if (opt == nullptr) {
                continue;
            }
            if (opt->isInteger()) {
                if (!opt->getIntValue(keyLength)) {
                    failPoint = 30;
                    return false;
                }
            } else if (opt->isSequence() && oidOf(opt->getPart(0), prfOid)) {
                if (verbose) {
                    log.logDataSb("hashOid", prfOid);
                }
            }
        }
        DataBuffer salt;
        (void)saltNode->getContentBytes(salt);
        if (verbose) {
            log.logDataLong("saltSize", static_cast<int32_t>(salt.getSize()));
            log.logDataHexDb("salt", salt);
            log.logDataLong("iterationCount", iterations);
        }
        StringBuffer schemeOid;
        if (scheme->getPart(0) == nullptr) {
            failPoint = 31;
            return false;
        }
        if (!oidOf(scheme->getPart(0), schemeOid)) {
            failPoint = 32;
            return false;
        }
        DataBuffer iv;
        // Stays 0 for every cipher but RC2, whose version code sets it below; version 58 gives 128
        // effective bits.
        int32_t effectiveBits = 0;
        Asn1* schemeParams = scheme->getPart(1);
        if (schemeOid.equals("1.2.840.113549.3.2")) {
            if (schemeParams == nullptr || !schemeParams->isSequence()) {
                failPoint = schemeParams == nullptr ? 33 : 35;
                return false;
            }
            Asn1* version = schemeParams->getPart(0);
            if (version == nullptr || !version->isInteger()) {
                failPoint = version == nullptr ? 36 : 37;
                return false;
            }
            int32_t v = 0;
            if (!version->getIntValue(v)) {
                failPoint = 38;
                return false;
            }
            effectiveBits = rc2BitsFromVersion(v);
            Asn1* ivNode = schemeParams->getPart(1);
            if (ivNode == nullptr || !ivNode->isOctetString()) {
                failPoint = ivNode == nullptr ? 39 : 40;
                return false;
            }
            (void)ivNode->getContentBytes(iv);
        } else {
            if (schemeParams == nullptr || !schemeParams->isOctetString()) {
                failPoint = schemeParams == nullptr ? 2 : 41;
                return false;
            }
            (void)schemeParams->getContentBytes(iv);
        }
        if (dataNode == nullptr) {
            failPoint = 42;
            return false;
        }
        DataBuffer encrypted;
        (void)dataNode->getContentBytes(encrypted);
        if (verbose) {
            log.logDataLong("toBeDecryptedSize", static_cast<int32_t>(encrypted.getSize()));
        }
        // Key sizes are kept in bytes here and multiplied by 8 for pbes2Decrypt. For RC2, triple
        // DES and DES an explicit keyLength wins over the default of 16, 24 or 8 bytes. For AES
        // the OID alone decides and keyLength is ignored.
        CipherAlgorithmId cipher = 0;
        int32_t keyBytes = 0;
        if (schemeOid.equals("1.2.840.113549.3.2")) {
            cipher = kRc2;
            keyBytes = keyLength != 0 ? keyLength : 16;
        } else if (schemeOid.equals("1.2.840.113549.3.7")) {
            cipher = kTripleDes;
            keyBytes = keyLength != 0 ? keyLength : 24;
        } else if (schemeOid.equals("1.3.14.3.2.7")) {
            cipher = kDes;
            keyBytes = keyLength != 0 ? keyLength : 8;
        } else if (schemeOid.equals("2.16.840.1.101.3.4.1.2")) {
            cipher = kAes;
            keyBytes = 16;
        } else if (schemeOid.equals("2.16.840.1.101.3.4.1.22")) {
            cipher = kAes;
            keyBytes = 24;
        } else if (schemeOid.equals("2.16.840.1.101.3.4.1.42")) {
            cipher = kAes;
            keyBytes = 32;
        } else if (schemeOid.equals("1.2.840.113549.3.9")) {
            log.logError("RC5 not yet implemented");
            log.logDataSb("oid", schemeOid);
            failPoint = 44;
            return false;
        } else {
            log.logError("Unrecognized Encryption OID");
            log.logDataSb("oid", schemeOid);
            failPoint = 45;
            return false;
        }
        if (!Pkcs5::pbes2Decrypt(password.getAnsi(), prfHashName(prfOid), cipher, keyBytes * 8,
                                 effectiveBits, salt, iterations, iv, encrypted, out, log)) {
            failPoint = 46;
            return false;
        }
        if (verbose) {
            log.logDataLong("decryptedAsnSize", static_cast<int32_t>(out.getSize()));
        }
        uint32_t consumed = 0;
        // A wrong password can still yield plausible padding by chance, so the plaintext must also
        // decode as ASN.1 before it counts as a key.
        AsnRef decoded(DecodeToAsn(out.getData(), out.getSize(), consumed, log));
        if (decoded.get() == nullptr) {
            failPoint = 47;
            return false;
        }
        // Set ahead of the load so that a failure there is reported as 64. If the load fails, out
        // still holds the decrypted bytes.
        failPoint = 64;
        if (key != nullptr && !loadKeyFromAsn(*decoded.get(), *key, log)) {
            log.logError("Password may be incorrect.");
            return false;
        }
        return true;
    }

    if (verbose) {
        log.logInfo("pbes1...");
        log.logDataSb("oid", oid);
    }
    const Pbes1Scheme* s = nullptr;
    for (const auto& row : kPbes1Schemes) {
        if (oid.equals(row.oid)) {
            s = &row;
            break;
        }
    }
    if (s == nullptr) {
        log.logError("Unrecognized OID");
        log.logDataSb("oid", oid);
        failPoint = 48;
        return false;
    }
    DataBuffer salt;
    int32_t iterations = 0;
    // Routine 3 has no salt or count to read from the algorithm parameters, because its salt lies
    // at the front of the encrypted data. All the others need a SEQUENCE of salt and iteration
    // count, in that order.
    if (s->routine != 3) {
        Asn1* params = alg->getPart(1);
        if (params == nullptr || !params->isSequence()) {
            failPoint = params == nullptr ? 49 : 51;
            return false;
        }
        Asn1* saltNode = params->getPart(0);
        if (saltNode == nullptr || !saltNode->isOctetString()) {
            failPoint = saltNode == nullptr ? 52 : 53;
            return false;
        }
        Asn1* iterNode = params->getPart(1);
        if (iterNode == nullptr || !iterNode->isInteger()) {
            failPoint = iterNode == nullptr ? 54 : 55;
            return false;
        }
        if (!iterNode->getIntValue(iterations)) {
            failPoint = 57;
            return false;
        }
        (void)saltNode->getContentBytes(salt);
    }
    if (dataNode == nullptr || !dataNode->isOctetString()) {
        failPoint = dataNode == nullptr ? 58 : 59;
        return false;
    }
    DataBuffer encrypted;
    (void)dataNode->getContentBytes(encrypted);
    // The PKCS #12 routine gets the password as UTF-8, which it converts to UTF-16BE for the
    // derivation, while the Pkcs5 routines get the ANSI form. The failPoint changes only on
    // failure: 60 for PKCS #12, 80 for JKS, 61 for the other two.
    bool ok = false;
    if (s->routine == 2) {
        ok = decryptPkcs12(password.getUtf8(), s->hash, s->cipher, s->keyBits, salt, iterations,
                           encrypted, out, log);
        failPoint = ok ? failPoint : 60;
    } else if (s->routine == 3) {
        ok = jksDecrypt(password, encrypted, out, log);
        failPoint = ok ? failPoint : 80;
    } else if (s->routine == 4) {
        ok = Pkcs5::PBEWithMD5AndTripleDES_decrypt(false, password.getAnsi(), salt, iterations,
                                                   encrypted, out, log);
        failPoint = ok ? failPoint : 61;
    } else {
        ok = Pkcs5::pbes1Decrypt(password.getAnsi(), s->hash, s->cipher, salt, iterations,
                                 encrypted, out, log);
        failPoint = ok ? failPoint : 61;
    }
    if (!ok) {
        return false;
    }
    uint32_t consumed = 0;
    AsnRef decoded(DecodeToAsn(out.getData(), out.getSize(), consumed, log));
    if (decoded.get() == nullptr) {
        failPoint = 62;
        return false;
    }
    if (verbose) {
        log.logInfo("Decoding decrypted ASN.1.");
    }
    // Plays the part that 64 has in the PBES2 branch: it marks the key load and remains set after
    // success.
    failPoint = 63;
    if (key != nullptr && !loadKeyFromAsn(*decoded.get(), *key, log)) {
        log.logError("Password may be incorrect.");
        return false;
    }
    return true;
}

// Derives key and IV from the same password, salt and count, then decrypts in CBC mode. A null
// password is treated as an empty one, not as an absent one, so its UTF-16 terminator still enters
// the derivation.
bool Pkcs8::decryptPkcs12(const char* passwordUtf8, const char* hashName, CipherAlgorithmId cipherId,
                          int32_t keyBits, const DataBuffer& salt, int32_t iterations,
                          DataBuffer& encrypted, DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "decryptPkcs12");
    XString password;
    password.setSecure(true);
    (void)password.setFromUtf8(passwordUtf8 != nullptr ? passwordUtf8 : "");
    out.clear();
    _zvCrypt* crypt = _zvCrypt::createNewCrypt(cipherId);
    ObjectOwner owner(crypt);
    if (crypt == nullptr) {
        log.logError("Failed to create encryptor for PKCS12 decryption");
        log.logDataLong("encAlgId", cipherId);
        return false;
    }
    _zvSymSettings settings;
    settings.cipherMode = cipher::kModeCbc;
    (void)settings.setKeyLength(keyBits, cipherId);
    // RC2 is limited to as many effective bits as the key has, so the 40-bit scheme uses a 5-byte
    // key with 40 effective bits.
    settings.rc2EffectiveBits = keyBits;
    DataBuffer key;
    key.m_secure = true;
    // The id byte separates the two derivations: 1 yields key material and 2 the IV. Swapping them
    // would give different bytes and an unreadable result.
    if (!deriveKey(password, false, salt, 1, iterations, hashName,
                   static_cast<uint32_t>(keyBits / 8), key, log)) {
        log.logError("PKCS12 derive key failed.");
        return false;
    }
    settings.secretKey.appendDb(key);
    const uint32_t blockBytes = cipherBlockBytes(cipherId);
    if (blockBytes > 0) {
        DataBuffer iv;
        if (!deriveKey(password, false, salt, 2, iterations, hashName, blockBytes, iv, log)) {
            log.logError("PKCS12 derive IV failed.");
            return false;
        }
        settings.setIv(iv);
    }
    return crypt->decryptAll(settings, encrypted, out, log);
}

bool Pkcs8::deriveKey(XString& password, bool passwordAbsent, const DataBuffer& salt, uint8_t id,
                      int32_t iterations, const char* hashName, uint32_t numBytes,
                      DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "deriveKey");
    out.clear();
    HashAlgorithmId hashId = 0;
    if (!hashAlgIdFromNameChecked(hashName != nullptr ? hashName : "sha1", hashId, log)) {
        return false;
    }
    // RFC 7292 B.2: u is the digest length, v the block length of the compression.
    const uint32_t v = hashBlockLength(hashId);
    const uint32_t u = hashLength(hashId);

    // RFC 7292 B.2: the whole password, as UTF-16BE with its terminator.
    DataBuffer pw;
    pw.m_secure = true;
    // An absent password adds nothing to the hash input, whereas an empty one that is present adds
    // its two-byte terminator. The two derive different keys, which is why the flag exists.
    if (!(passwordAbsent && password.isEmpty()) && !password.getUtf16Be(true, pw)) {
        return false;
    }
    DataBuffer I;
    I.m_secure = true;
    // Appends src repeated to the next multiple of v bytes. With v = 64, an 8-byte salt is written
    // 8 times, and a 10-byte password gives 64 bytes with the last copy cut short. An empty source
    // adds nothing.
    auto repeatTo = [&](const DataBuffer& src) {
        if (src.getSize() == 0) {
            return true;
        }
        const uint32_t total = v * ((src.getSize() + v - 1) / v);
        for (uint32_t i = 0; i < total; ++i) {
            if (!I.appendByte(src.byteAt(i % src.getSize()))) {
                return false;
            }
        }
        return true;
    };
    if (!repeatTo(salt) || !repeatTo(pw)) {
        return false;
    }
    DataBuffer D;
    if (!D.appendByteN(id, v)) {
        return false;
    }
    // Room for a digest of up to 64 bytes and a compression block of up to 128, the sizes of
    // SHA-512.
    uint8_t A[64];
    uint8_t B[128];
    DataBuffer input;
    input.m_secure = true;
    while (out.getSize() < numBytes) {
        input.clear();
        if (!input.appendDb(D) || !input.appendDb(I)) {
            return false;
        }
        hashBytesRaw(input.getData(), input.getSize(), hashId, A);
        for (int32_t i = 1; i < os::fuzzCapWork(iterations); ++i) {
            uint8_t next[64];
            hashBytesRaw(A, u, hashId, next);
            std::memcpy(A, next, u);
        }
        const uint32_t want = numBytes - out.getSize();
        if (u >= want) {
            if (!out.append(A, want)) {
                return false;
            }
            break;
        }
        if (!out.append(A, u)) {
            return false;
        }
        // Repeats the digest to fill one block: with SHA-1 and v = 64, three full copies and the
        // first 4 bytes of a fourth.
        for (uint32_t i = 0; i < v; ++i) {
            B[i] = A[i % u];
        }
        // Each v-byte block of I becomes (block + B + 1) mod 2^(8v).
        uint8_t* p = I.getData();
        for (uint32_t off = 0; off < I.getSize(); off += v) {
            // Starting the carry at 1 supplies the "+ 1", and it is reset for each block. The
            // addition runs from the last byte because the block is a big-endian number: 0xFF +
            // 0x01 + 1 = 0x101 stores 0x01 and carries 1. The carry left after the first byte is
            // dropped, which is the reduction modulo 2^(8v).
            uint32_t carry = 1;
            for (int32_t k = static_cast<int32_t>(v) - 1; k >= 0; --k) {
                carry += static_cast<uint32_t>(p[off + k]) + B[k];
                p[off + k] = static_cast<uint8_t>(carry);
                carry >>= 8;
            }
        }
    }
    std::memset(A, 0, sizeof A);
    std::memset(B, 0, sizeof B);
    return true;
}

// Decrypts the Java keystore key protection, laid out as a 20-byte salt, the encrypted key and a
// 20-byte check digest. The key is XORed with a chain of SHA-1 digests: the first over password
// and salt, each later one over password and the digest before it.
bool Pkcs8::jksDecrypt(XString& password, const DataBuffer& protectedKey, DataBuffer& out,
                       LogBase& log) {
    LogContextExitor ctx(log, "jksDecrypt");
    out.clear();
    const uint32_t n = protectedKey.getSize();
    // Salt and check digest take 40 bytes, so this demands at least 17 bytes of encrypted key. It
    // also keeps the subtraction for encLen from wrapping around.
    if (n <= 56) {
        return false;
    }
    password.setSecure(true);
    out.m_secure = true;
    DataBuffer pw;
    pw.m_secure = true;
    // No terminator here, unlike in deriveKey; adding one would change every digest.
    if (!password.getUtf16Be(false, pw)) {
        return false;
    }
    const uint8_t* salt = protectedKey.getData();
    const uint8_t* enc = salt + 20;
    const uint32_t encLen = n - 40;
    const uint8_t* check = salt + n - 20;
    const HashAlgorithmId sha1 = hashAlgIdFromName("sha1");
    uint8_t digest[20];
    DataBuffer in;
    in.m_secure = true;
    if (!in.appendDb(pw) || !in.append(salt, 20)) {
        return false;
    }
    uint32_t done = 0;
    while (done < encLen) {
        hashBytesRaw(in.getData(), in.getSize(), sha1, digest);
        // The last digest is used only as far as needed: 50 encrypted bytes take two full digests
        // and 10 bytes of a third.
        for (uint32_t i = 0; i < 20 && done < encLen; ++i, ++done) {
            if (!out.appendByte(static_cast<uint8_t>(enc[done] ^ digest[i]))) {
                return false;
            }
        }
        // The next digest covers the password and the one just used, so the blocks must be
        // processed in order.
        in.clear();
        if (!in.appendDb(pw) || !in.append(digest, 20)) {
            return false;
        }
    }
    // The stored check is SHA-1 over the password and the plaintext, so it can only be tested once
    // everything is decrypted.
    in.clear();
    if (!in.appendDb(pw) || !in.appendDb(out)) {
        return false;
    }
    hashBytesRaw(in.getData(), in.getSize(), sha1, digest);
    // Compared in constant time, so the duration does not show how many leading bytes match. On a
    // mismatch the plaintext is meaningless and is wiped before returning.
    if (!ctEqual(digest, check, 20)) {
        log.logError("Password is incorrect.");
        out.secureClear();
        return false;
    }
    return true;
}

}  // namespace zavora
