// The public key of a certificate, its SPKI fingerprint and pin sets, and the
// issuer tests.

#include "core/base/CritSecExitor.h"
#include "core/containers/ExtPtrArraySb.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/hash/HashAlgorithm.h"
#include "pki/x509/X509Der.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

constexpr const char* kOidDsaKey = "1.2.840.10040.4.1";
constexpr const char* kOidEcKey = "1.2.840.10045.2.1";
constexpr const char* kOidSerialNumberAttr = "2.5.4.5";

}  // namespace

Asn1* decodeCertificateTop(const DataBuffer& der, LogBase& log) {
    Asn1* top = decodeToAsnQuiet(der.getData(), der.getSize(), log);
    if (top == nullptr) {
        return nullptr;
    }
    if (!top->isSequence() || !top->decodeDeferred(false, log) || top->numParts() < 3) {
        top->decRefCount();
        return nullptr;
    }
    return top;
}

bool ZavoraX509::getSpkiAlgorithmOid(StringBuffer& out) {
    CritSecExitor lock(this);
    out.clear();
    XString oid;
    const bool ok = pathText("sequence|sequence[4]|sequence|oid|*", oid);
    toRoot();
    return ok && out.appendSb(*oid.getUtf8Sb()) && out.getSize() > 0;
}

// The SubjectPublicKeyInfo is taken from the certificate's own bytes (the
// last member of the tbsCertificate before the optional unique ids and
// extensions: the seventh with a version, else the sixth), so a pin covers
// exactly what the certificate carries.
bool ZavoraX509::ensureSpkiDer(LogBase& log) {
    if (m_spkiCache.getSize() > 0) {
        return true;
    }
    Asn1* top = decodeCertificateTop(m_der, log);
    Asn1* tbs = top != nullptr ? top->getPart(0) : nullptr;
    Asn1* spki = nullptr;
    if (tbs != nullptr && tbs->isSequence() && tbs->decodeDeferred(false, log)) {
        Asn1* first = tbs->getPart(0);
        const bool hasVersion = first != nullptr && first->m_tagClass == Asn1::kContextSpecific;
        spki = tbs->getPart(hasVersion ? 6 : 5);
    }
    bool ok = spki != nullptr && spki->isSequence() && spki->m_tagClass == Asn1::kUniversal;
    if (!ok) {
        log.logError("No SubjectPublicKeyInfo found in ASN.1");
    } else if (!spki->encodeToDer(m_spkiCache, false, log)) {
        log.logError("Error encoding SubjectPublicKeyInfo to DER.");
        m_spkiCache.clear();
        ok = false;
    }
    if (top != nullptr) {
        top->decRefCount();
    }
    return ok;
}

bool ZavoraX509::x509_getPublicKey(DataBuffer& out, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "x509_getPublicKey");
    out.clear();
    if (m_publicKeyCache.getSize() > 0) {
        return out.appendExact(m_publicKeyCache.getData(), m_publicKeyCache.getSize());
    }
    StringBuffer alg;
    (void)getSpkiAlgorithmOid(alg);
    if (alg.equals(kOidDsaKey) || alg.equals(kOidEcKey)) {
        if (log.m_verboseLogging) {
            log.logInfo("Returning DSA or ECC public key from X.509 cert...");
        }
        return ensureSpkiDer(log) && out.appendExact(m_spkiCache.getData(), m_spkiCache.getSize());
    }
    XString hex;
    const bool found = pathText("sequence|sequence[4]|bits|*", hex);
    toRoot();
    if (!found || !m_publicKeyCache.ensureCapacity(hex.getUtf8Sb()->getSize() / 2) ||
        !hex.getUtf8Sb()->hexDecodeTo(m_publicKeyCache) || m_publicKeyCache.getSize() == 0) {
        m_publicKeyCache.clear();
        return false;
    }
    return out.appendExact(m_publicKeyCache.getData(), m_publicKeyCache.getSize());
}

bool ZavoraX509::getSpkiFingerprint(const StringBuffer& hashName, const StringBuffer& encodingName,
                                    XString& out, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getSpkiFingerprint");
    if (!ensureSpkiDer(log)) {
        return false;
    }
    HashAlgorithmId hashId = 0;
    if (!hashAlgIdFromNameChecked(hashName.getString(), hashId, log)) {
        return false;
    }
    DataBuffer digest;
    hashBytes(m_spkiCache.getData(), m_spkiCache.getSize(), hashId, digest);
    StringBuffer text;
    if (digest.getSize() == 0 ||
        !DataBuffer::encodeBytesByName(encodingName.getString(), digest.getData(),
                                       digest.getSize(), text)) {
        return false;
    }
    return out.appendSbUtf8(text);
}

bool ZavoraX509::matchesPinSet(XString& pinSet, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "matchesPinSet");
    ExtPtrArraySb items;
    (void)pinSet.getUtf8Sb()->splitOnChar(items, ',', true, false);
    if (items.getSize() < 3) {
        items.removeAllSbs();
        log.logError("Not enough strings in the pinset.");
        log.logDataX("pinset", pinSet);
        return false;
    }
    StringBuffer hashName;
    StringBuffer encodingName;
    (void)hashName.appendSb(*items.sbAt(0));
    (void)encodingName.appendSb(*items.sbAt(1));
    (void)hashName.trim();
    (void)encodingName.trim();
    XString fingerprint;
    const bool haveFingerprint = getSpkiFingerprint(hashName, encodingName, fingerprint, log);
    StringBuffer fp;
    (void)fp.appendSb(*fingerprint.getUtf8Sb());
    const bool hex = encodingName.beginsWithIgnoreCase("hex");
    if (hex) {
        fp.toLowerCase();
    }
    bool matched = false;
    for (int32_t i = 2; haveFingerprint && !matched && i < items.getSize(); ++i) {
        StringBuffer* pin = items.sbAt(i);
        if (pin == nullptr) {
            continue;
        }
        (void)pin->trim();
        if (hex) {
            pin->toLowerCase();
        }
        matched = pin->equalsSb(fp);
    }
    items.removeAllSbs();
    if (!matched) {
        log.logError("No SPKI pinning match found.");
    }
    return matched;
}

bool ZavoraX509::isIssuedBy(ZavoraX509& candidate, LogBase& log) {
    StringBuffer authorityKeyId;
    StringBuffer subjectKeyId;
    if (getAuthorityKeyIdentifier(authorityKeyId, log) &&
        candidate.getSubjectKeyIdentifier(subjectKeyId, log)) {
        return authorityKeyId.equalsSb(subjectKeyId);
    }
    XString issuerSerial;
    (void)getIssuerPart(kOidSerialNumberAttr, issuerSerial, log);
    if (!issuerSerial.isEmpty()) {
        XString candidateSerial;
        (void)candidate.getSerialNumber(candidateSerial);
        if (!issuerSerial.equalsX(candidateSerial)) {
            return false;
        }
    }
    XString issuerCn;
    XString candidateCn;
    (void)getIssuerCN(issuerCn, log);
    (void)candidate.getSubjectCN(candidateCn, log);
    return issuerCn.equalsX(candidateCn);
}

}  // namespace zavora
