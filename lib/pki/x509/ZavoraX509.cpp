/*
 * Turns DER bytes into the state that the certificate getters read: the kept DER and an XML tree
 * of the same ASN.1. A load empties the caches, stores the bytes, converts them and then looks at
 * the first child of the root to tell a plain certificate from a PKCS #7 bundle. For a bundle it
 * decodes the DER again, offers the certificates to the repository if one is given, and repeats
 * the conversion on the first one. The tree has a single current node, so the path helpers depend
 * on where the previous step left it. A failed load does not bring back the earlier certificate.
 */
#include "pki/x509/ZavoraX509.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/base/RefCountedObjectOwner.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/asn1/AsnItem.h"
#include "doc/xml/ClsXml.h"
#include "pki/x509/X509Repository.h"

namespace zavora {

namespace {

// The certificates [0] of a PKCS #7 ContentInfo { oid, [0] { SignedData } },
// decoded one level at a time so that each certificate keeps its bytes as
// read. Null when the bundle has no such set.
Asn1* pkcs7CertificateSet(Asn1& contentInfo, LogBase& log) {
    if (!contentInfo.decodeDeferred(false, log)) {
        return nullptr;
    }
    // Part 0 of the ContentInfo is the content type OID, so the [0] wrapper is part 1. Each node
    // has to be decoded before its parts can be fetched.
    Asn1* explicitContent = contentInfo.getPart(1);
    if (explicitContent == nullptr || explicitContent->m_tagClass != Asn1::kContextSpecific ||
        explicitContent->m_tag != 0 || !explicitContent->decodeDeferred(false, log)) {
        return nullptr;
    }
    Asn1* signedData = explicitContent->getPart(0);
    if (signedData == nullptr || !signedData->isSequence() ||
        !signedData->decodeDeferred(false, log)) {
        return nullptr;
    }
    // The version, digest algorithms and inner content of SignedData have universal tags and are
    // passed over. The first constructed context-specific part decides: [0] is the certificate
    // set, while [1] would be the CRLs, which come after the certificates, so meeting it first
    // means there are none.
    for (int32_t i = 0; i < signedData->numParts(); ++i) {
        Asn1* part = signedData->getPart(i);
        if (part != nullptr && part->m_tagClass == Asn1::kContextSpecific && !part->m_primitive) {
            return part->m_tag == 0 && part->decodeDeferred(false, log) ? part : nullptr;
        }
    }
    return nullptr;
}

// Is the current node's child at the index a time element (UTCTime, or
// GeneralizedTime in the tagged form)?
bool childIsTime(ClsXml& xml, int32_t index) {
    if (!xml.GetChild2(index)) {
        return false;
    }
    // The result is taken before moving back to the parent, because the caller tests the next
    // index from that same parent.
    const bool isTime = xml.tagEquals("utctime") ||
                        (xml.tagEquals("universal") && xml.hasAttrWithValue("tag", "24"));
    (void)xml.GetParent2();
    return isTime;
}

}  // namespace

ZavoraX509::ZavoraX509() : m_xml(ClsXml::createNew()) {}

ZavoraX509::~ZavoraX509() {
    if (m_xml != nullptr) {
        m_xml->decRefCountChecked();
        m_xml = nullptr;
    }
}

// The constructor cannot report a failed tree allocation, so it shows as a null m_xml here. The
// object is deleted directly, as nobody holds a reference yet.
ZavoraX509* ZavoraX509::createNew() {
    ZavoraX509* cert = new (std::nothrow) ZavoraX509();
    if (cert != nullptr && cert->m_xml == nullptr) {
        delete cert;
        return nullptr;
    }
    return cert;
}

void ZavoraX509::toRoot() {
    if (m_xml != nullptr) {
        m_xml->GetRoot2();
    }
}

// A path that does not match is an ordinary answer when probing a shape, hence the silent log. On
// success the current node stays where the path ended, which pathMove relies on.
bool ZavoraX509::pathText(const char* path, XString& out) {
    out.clear();
    LogNull quiet;
    return m_xml != nullptr && m_xml->zavoraPath(path, out, quiet);
}

bool ZavoraX509::pathMove(const char* path) {
    XString unused;
    return pathText(path, unused);
}

bool ZavoraX509::loadX509Der(const DataBuffer& der, LogBase& log) {
    LogContextExitor ctx(log, "loadX509Der");
    return loadX509DerAlt(der.getData(), der.getSize(), nullptr, log);
}

bool ZavoraX509::getDer(DataBuffer& out) {
    CritSecExitor lock(this);
    return out.appendExact(m_der.getData(), m_der.getSize());
}

// A certificate is a SEQUENCE of tbsCertificate, AlgorithmIdentifier and BIT
// STRING, and its tbsCertificate holds, where the getters read them, the
// serial INTEGER, the issuer and subject Names, a Validity of two times and a
// SubjectPublicKeyInfo of an AlgorithmIdentifier and a BIT STRING.
bool ZavoraX509::hasCertificateShape() {
    // The caller must hold the lock and have ruled out a null m_xml.
    toRoot();
    bool ok = m_xml->tagEquals("sequence") && m_xml->getNumChildren() == 3;
    if (ok) {
        ok = m_xml->GetChild2(0) && m_xml->tagEquals("sequence");
        toRoot();
    }
    if (ok) {
        ok = m_xml->GetChild2(1) && m_xml->tagEquals("sequence");
        toRoot();
    }
    if (ok) {
        ok = m_xml->GetChild2(2) && m_xml->tagEquals("bits");
        toRoot();
    }
    // Each path starts where the one before it ended, so their order matters. Indexes count the
    // sequences of tbsCertificate from 0: signature algorithm 0, issuer 1, Validity 2, subject 3,
    // SubjectPublicKeyInfo 4. The last path climbs two levels, from the oid through its
    // AlgorithmIdentifier, to reach the key bits.
    ok = ok && pathMove("sequence|int|$") && pathMove("..|sequence[1]|$") &&
         pathMove("..|sequence[3]|$") && pathMove("..|sequence[4]|sequence|oid|$") &&
         pathMove("..|..|bits|$");
    toRoot();
    if (ok && pathMove("sequence|sequence[2]|$")) {
        ok = m_xml->getNumChildren() >= 2 && childIsTime(*m_xml, 0) && childIsTime(*m_xml, 1);
    } else {
        ok = false;
    }
    toRoot();
    return ok;
}

bool ZavoraX509::loadX509DerAlt(const uint8_t* bytes, uint32_t length, SystemCerts* repository,
                                LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "loadX509DerAlt");
    // Emptied before anything can fail, so a key derived from the previous DER cannot outlive it.
    m_publicKeyCache.clear();
    m_spkiCache.clear();
    m_der.clear();
    if (m_xml == nullptr || (length > 0 && !m_der.appendExact(bytes, length))) {
        return false;
    }
    StringBuffer xmlText;
    if (!der_to_xml(m_der, false, true, xmlText, log)) {
        log.logError("Failed to convert DER to XML.");
        return false;
    }
    if (!m_xml->loadXmlSb(xmlText, true, log)) {
        log.logError("Failed to load X509 XML.");
        return false;
    }
    xmlText.clearAndFree();
    toRoot();
    if (m_xml->getNumChildren() == 0) {
        log.logError("Cert XML is empty.");
        log.logError("DER is not an X.509 certificate.");
        return false;
    }
    (void)m_xml->GetChild2(0);
    // A ContentInfo begins with its content type OID, a certificate with the tbsCertificate
    // sequence.
    const bool bundle = m_xml->tagEquals("oid");
    toRoot();
    if (!bundle) {
        if (!hasCertificateShape()) {
            log.logError("DER is not an X.509 certificate.");
            return false;
        }
        return true;
    }

    // A PKCS #7 bundle: the certificates are taken from the DER itself, so
    // each keeps the exact bytes its signature covers.
    const bool verbose = log.m_verboseLogging;
    Asn1* contentInfo = decodeToAsnQuiet(m_der.getData(), m_der.getSize(), log);
    RefCountedObjectOwner contentInfoOwner;
    // The owner keeps the decoded tree until return; certSet and the certNode pointers point into
    // it and are not released separately.
    contentInfoOwner.m_obj = contentInfo;
    Asn1* certSet = contentInfo != nullptr ? pkcs7CertificateSet(*contentInfo, log)
                                                : nullptr;
    if (certSet == nullptr) {
        log.logError("Unrecognized PKCS7 cert format.");
        return false;
    }
    const int32_t numCerts = certSet->numParts();
    if (verbose) {
        log.logDataLong("numPkcs7Certs", numCerts);
    }
    DataBuffer firstDer;
    for (int32_t i = 0; i < numCerts; ++i) {
        if (verbose) {
            log.logInfo("Loading PKCS7 (p7b) certificate...");
        }
        Asn1* certNode = certSet->getPart(i);
        DataBuffer der;
        if (certNode == nullptr || !certNode->encodeToDer(der, false, log)) {
            continue;
        }
        if (repository != nullptr) {
            (void)addCertDerToRepository(*repository, der, log);
        }
        // Only index 0 can become this object's certificate. If it cannot be encoded, firstDer
        // stays empty and the load fails, even though later certificates may already have been
        // offered to the repository.
        if (i == 0) {
            firstDer.takeDb(der);
        }
    }
    m_der.clear();
    if (firstDer.getSize() == 0) {
        if (verbose) {
            log.logDataBool("success", false);
        }
        return false;
    }
    m_der.takeDb(firstDer);
    bool ok = der_to_xml(m_der, false, true, xmlText, log) && m_xml->loadXmlSb(xmlText, true, log);
    // Checked again because a PKCS #7 certificate set may also hold elements of other kinds.
    if (ok && !hasCertificateShape()) {
        log.logError("DER is not an X.509 certificate.");
        ok = false;
    }
    toRoot();
    if (verbose) {
        log.logDataBool("success", ok);
    }
    return ok;
}

}  // namespace zavora
