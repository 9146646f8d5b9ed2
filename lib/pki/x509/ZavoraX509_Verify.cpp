// The certificate signature check.

#include <iterator>

#include "core/base/CritSecExitor.h"
#include "core/base/RefCountedObjectOwner.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/bignum/mp_int.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/rsa_key.h"
#include "pki/x509/CertSignatureCheck.h"
#include "pki/x509/X509Der.h"
#include "pki/x509/X509Repository.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

constexpr const char* kOidRsaKey = "1.2.840.113549.1.1.1";
constexpr const char* kOidRsaPss = "1.2.840.113549.1.1.10";
constexpr const char* kOidDsaKey = "1.2.840.10040.4.1";
constexpr const char* kOidEcKey = "1.2.840.10045.2.1";

struct SigAlg {
    const char* oid;
    HashAlgorithmId hash;
};

// The signature algorithms accepted for each kind of issuer key, with the
// digest each one names. MD2, MD5 and anything not listed are refused.
constexpr SigAlg kRsaAlgs[] = {
    {"1.2.840.113549.1.1.5", 1},   // sha1WithRSAEncryption
    {"1.2.840.113549.1.1.11", 7},  // sha256WithRSAEncryption
    {"1.2.840.113549.1.1.12", 2},  // sha384WithRSAEncryption
    {"1.2.840.113549.1.1.13", 3},  // sha512WithRSAEncryption
};
constexpr SigAlg kDsaAlgs[] = {
    {"1.2.840.10040.4.3", 1},       // dsa-with-sha1
    {"2.16.840.1.101.3.4.3.2", 7},  // dsa-with-sha256
};
constexpr SigAlg kEcAlgs[] = {
    {"1.2.840.10045.4.1", 1},    // ecdsa-with-SHA1
    {"1.2.840.10045.4.3.2", 7},  // ecdsa-with-SHA256
    {"1.2.840.10045.4.3.3", 2},  // ecdsa-with-SHA384
    {"1.2.840.10045.4.3.4", 3},  // ecdsa-with-SHA512
};

HashAlgorithmId hashFor(const SigAlg* table, size_t n, const StringBuffer& oid) {
    for (size_t i = 0; i < n; ++i) {
        if (oid.equals(table[i].oid)) {
            return table[i].hash;
        }
    }
    return 0;
}

bool isPssHash(HashAlgorithmId id) { return id == 1 || id == 7 || id == 2 || id == 3; }

// The digest an AlgorithmIdentifier names; 0 when it names none we know.
HashAlgorithmId hashOfAlgId(Asn1* algId) {
    Asn1* oid = algId == nullptr || !algId->isSequence() ? nullptr : algId->getPart(0);
    StringBuffer text;
    if (oid == nullptr || !oid->getOidText(text)) {
        return 0;
    }
    return hashAlgIdFromOid(text);
}

// RSASSA-PSS-params (RFC 4055 3.1): every field optional and tagged, in
// order, with the defaults SHA-1, MGF1 with SHA-1, a salt of 20 bytes and
// trailer field 1. A digest we do not know comes back as 0. False for
// parameters that do not read as that structure, or another mask function.
bool readPssParams(Asn1* params, HashAlgorithmId& hashId, HashAlgorithmId& mgfHashId,
                   int32_t& saltLen, LogBase& log) {
    hashId = 1;
    mgfHashId = 1;
    saltLen = 20;
    if (params == nullptr || !params->isSequence()) {
        return false;
    }
    int32_t last = -1;
    const int32_t n = params->numParts();
    for (int32_t i = 0; i < n; ++i) {
        Asn1* field = params->getPart(i);
        if (field == nullptr || field->m_tagClass != Asn1::kContextSpecific ||
            field->m_primitive || field->m_tag > 3 || static_cast<int32_t>(field->m_tag) <= last ||
            field->numParts() != 1) {
            return false;
        }
        last = static_cast<int32_t>(field->m_tag);
        Asn1* inner = field->getPart(0);
        if (last == 0) {
            hashId = hashOfAlgId(inner);
        } else if (last == 1) {
            StringBuffer mgf;
            Asn1* mgfOid = inner == nullptr || !inner->isSequence() ? nullptr : inner->getPart(0);
            if (mgfOid == nullptr || !mgfOid->getOidText(mgf) ||
                !mgf.equals("1.2.840.113549.1.1.8")) {
                log.logError("The RSASSA-PSS mask generation function is not MGF1.");
                return false;
            }
            mgfHashId = hashOfAlgId(inner->getPart(1));
        } else {
            // A negative INTEGER (its first content bit set) is no length.
            DataBuffer content;
            mp_int number;
            if (inner == nullptr || !inner->isInteger() || !inner->getContentBytes(content) ||
                content.getSize() == 0 || (content.getData()[0] & 0x80) != 0 ||
                !inner->getMpInt(number) || number.unsignedByteCount() > 2) {
                return false;
            }
            const auto v = static_cast<int32_t>(number.getUint32());
            if (last == 3 && v != 1) {
                return false;
            }
            if (last == 2) {
                saltLen = v;
            }
        }
    }
    log.logDataLong("pssHash", hashId);
    log.logDataLong("pssMgf1Hash", mgfHashId);
    log.logDataLong("pssSaltLen", saltLen);
    return true;
}

// What the check needs of the certificate's own bytes.
struct SignedParts {
    DataBuffer tbs;
    DataBuffer signature;
    StringBuffer algOid;
    Asn1* algId = nullptr;  // borrowed from the decoded tree
};

bool readSignedParts(Asn1& top, SignedParts& parts, LogBase& log) {
    Asn1* tbs = top.getPart(0);
    Asn1* algId = top.getPart(1);
    Asn1* sig = top.getPart(2);
    if (tbs != nullptr && tbs->isSequence()) {
        (void)tbs->encodeToDer(parts.tbs, false, log);
    }
    if (sig != nullptr && sig->isBitString()) {
        (void)sig->getBitString(parts.signature);
    }
    if (algId != nullptr && algId->isSequence() && algId->decodeDeferred(true, log)) {
        Asn1* oid = algId->getPart(0);
        if (oid != nullptr) {
            (void)oid->getOidText(parts.algOid);
        }
        parts.algId = algId;
    }
    bool ok = true;
    if (parts.tbs.getSize() == 0) {
        log.logError("Failed to get certificate DER.");
        ok = false;
    }
    if (parts.signature.getSize() == 0) {
        log.logError("Failed to get signature bytes.");
        ok = false;
    }
    if (parts.algOid.getSize() == 0) {
        log.logError("Failed to get signature algorithm OID.");
        ok = false;
    }
    return ok;
}

void unsupportedAlgorithm(const StringBuffer& algOid, LogBase& log) {
    log.logError("Unsupported certificate signature algorithm.");
    log.logDataSb("CertSignatureAlgorithmOid", algOid);
}

bool verifyRsa(const DataBuffer& keyDer, SignedParts& parts, LogBase& log) {
    rsa_key key;
    if (!key.loadRsaDer(keyDer, log)) {
        log.logError("Invalid DER public key.");
        return false;
    }
    DataBuffer digest;
    bool valid = false;
    bool ran = false;
    if (parts.algOid.equals(kOidRsaPss)) {
        HashAlgorithmId hashId = 1;
        HashAlgorithmId mgfHashId = 1;
        int32_t saltLen = 20;
        // The signature is checked with exactly the hash, MGF1 hash and salt
        // length the parameters give (an empty SEQUENCE: all defaults).
        if (!readPssParams(parts.algId->getPart(1), hashId, mgfHashId, saltLen, log)) {
            log.logError("Failed to parse RSASSA-PSS params.");
            return false;
        }
        if (!isPssHash(hashId) || !isPssHash(mgfHashId)) {
            unsupportedAlgorithm(parts.algOid, log);
            return false;
        }
        hashBytes(parts.tbs.getData(), parts.tbs.getSize(), hashId, digest);
        ran = certRsaPssVerify(key, parts.signature, digest, hashId, mgfHashId, saltLen, valid,
                               log);
        if (!ran || !valid) {
            log.logError("Failed to unsign certificate signature.");
            return false;
        }
        return true;
    }
    const HashAlgorithmId hashId = hashFor(kRsaAlgs, std::size(kRsaAlgs), parts.algOid);
    if (hashId == 0) {
        unsupportedAlgorithm(parts.algOid, log);
        return false;
    }
    hashBytes(parts.tbs.getData(), parts.tbs.getSize(), hashId, digest);
    ran = certRsaPkcs1Verify(key, parts.signature, digest, hashId, valid, log);
    if (!ran) {
        log.logError("Failed to unsign certificate signature.");
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataLong("signatureVerified", valid ? 1 : 0);
    }
    if (!valid) {
        log.logError("Failed to verify certificate's signature.");
    }
    return valid;
}

// A check whose operation takes the issuer's SubjectPublicKeyInfo, with its
// algorithms and messages.
struct SpkiCheck {
    const SigAlg* algs;
    size_t numAlgs;
    bool (*verify)(const DataBuffer& spki, const DataBuffer& signature, const DataBuffer& digest,
                   bool& valid, LogBase& log);
    const char* failed;
    const char* invalid;
    const char* verified;
};

constexpr SpkiCheck kDsaCheck = {kDsaAlgs, std::size(kDsaAlgs), certDsaVerify,
                                 "Failed to verify DSA signature.", "DSA signature is invalid.",
                                 "DSA signature verified."};
constexpr SpkiCheck kEcdsaCheck = {kEcAlgs, std::size(kEcAlgs), certEcdsaVerify,
                                   "Failed to verify ECC signature.",
                                   "x509 ECC signature is invalid.", "ECC signature verified."};

bool verifyWithSpki(const DataBuffer& spki, SignedParts& parts, const SpkiCheck& check,
                    LogBase& log) {
    const HashAlgorithmId hashId = hashFor(check.algs, check.numAlgs, parts.algOid);
    if (hashId == 0) {
        unsupportedAlgorithm(parts.algOid, log);
        return false;
    }
    DataBuffer digest;
    hashBytes(parts.tbs.getData(), parts.tbs.getSize(), hashId, digest);
    bool valid = false;
    if (!check.verify(spki, parts.signature, digest, valid, log)) {
        log.logError(check.failed);
        return false;
    }
    if (!valid) {
        log.logError(check.invalid);
    } else if (log.m_verboseLogging) {
        log.logInfo(check.verified);
    }
    return valid;
}

}  // namespace

bool ZavoraX509::verifyCertSignature(ZavoraX509* issuer, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "verifyCertSignature");
    const bool verbose = log.m_verboseLogging;

    XString subjectDn;
    XString issuerDn;
    (void)dn_getDN(true, false, subjectDn, log);
    (void)dn_getDN(false, false, issuerDn, log);
    if (verbose) {
        log.logDataX("certSubject", subjectDn);
    }
    const bool selfIssued = subjectDn.getUtf8Sb()->equalsSb(*issuerDn.getUtf8Sb());
    if (selfIssued && verbose) {
        log.logInfo("Verifying the signature of a self-signed/root certificate.");
    }
    ZavoraX509* signer = issuer;
    if (signer == nullptr) {
        if (!selfIssued) {
            log.logError("Cannot verify certificate without issuer's public key.");
            return false;
        }
        signer = this;
    } else if (!selfIssued && verbose) {
        XString dn;
        XString serial;
        (void)signer->dn_getDN(true, false, dn, log);
        (void)signer->getSerialNumber(serial);
        log.logDataX("issuerDN", dn);
        log.logDataX("issuerSerialNumber", serial);
    }

    DataBuffer issuerKey;
    StringBuffer keyAlg;
    if (!signer->x509_getPublicKey(issuerKey, log) || !signer->getSpkiAlgorithmOid(keyAlg)) {
        log.logError("Failed to get issuer public key.");
        return false;
    }

    Asn1* top = decodeToAsnQuiet(m_der.getData(), m_der.getSize(), log);
    RefCountedObjectOwner topOwner;
    topOwner.m_obj = top;
    if (top == nullptr) {
        log.logError("Failed to ASN decode certificate DER.");
        return false;
    }
    if (!top->decodeDeferred(false, log) || top->numParts() < 3) {
        log.logError("Failed to decode inner ASN for cert signature verification.");
        return false;
    }
    SignedParts parts;
    if (!readSignedParts(*top, parts, log)) {
        return false;
    }
    if (verbose) {
        log.logDataSb("CertSignatureAlgorithmOid", parts.algOid);
    }

    bool valid = false;
    if (keyAlg.equals(kOidDsaKey)) {
        valid = verifyWithSpki(issuerKey, parts, kDsaCheck, log);
    } else if (keyAlg.equals(kOidRsaKey) || keyAlg.equals(kOidRsaPss)) {
        valid = verifyRsa(issuerKey, parts, log);
    } else if (keyAlg.equals(kOidEcKey)) {
        valid = verifyWithSpki(issuerKey, parts, kEcdsaCheck, log);
    } else {
        log.logError("Unrecognized public key type.");
        return false;
    }

    // A good self-signature grants nothing by itself; when the trusted-root
    // cache holds a root of this subject, the keys must also agree.
    if (valid && selfIssued) {
        DataBuffer rootDer;
        if (findTrustedRootBySubject(subjectDn, rootDer, log)) {
            if (verbose) {
                log.logInfo("This is an explicitly trusted root certificate.");
            }
            valid = matchesTrustedRootKey(rootDer, log);
        }
    }
    return valid;
}

bool ZavoraX509::matchesTrustedRootKey(const DataBuffer& rootDer, LogBase& log) {
    ZavoraX509* root = createNew();
    if (root == nullptr) {
        return false;
    }
    root->incRefCount();
    bool ok = false;
    if (!root->loadX509Der(rootDer, log)) {
        log.logError("Failed to load root certificate DER.");
    } else {
        DataBuffer rootKey;
        DataBuffer ownKey;
        if (!root->x509_getPublicKey(rootKey, log) || !x509_getPublicKey(ownKey, log)) {
            log.logError("Cannot compare public keys to validate root certificate.");
        } else if (rootKey.equals(ownKey)) {
            log.logInfo(
                "The public key was successfully validated against the public key of the "
                "explicitly trusted root cert.");
            ok = true;
        } else {
            log.logError(
                "The public key of the root cert in the chain is not the same as the public key "
                "of the explicitly trusted root cert.");
        }
    }
    root->decRefCount();
    return ok;
}

}  // namespace zavora
