/*
 * An in-memory certificate store with several indexes, filled by addCertificate_3() and read by
 * the find methods under the object's lock. Only m_certs leads to certificates, through holders
 * filed under two kinds of key: serial number with issuer name, and a prefixed subject key
 * identifier. m_subjects and m_emails map to the first kind of key, so a lookup by subject takes
 * two steps. m_issuers goes the other way, from that key to the issuer's DN. The maps are created
 * on first use.
 */
#include "pki/store/CertRepository.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/zvHashMap.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/CertificateHolder.h"

namespace zavora {

namespace {

constexpr uint32_t kBuckets = 400;

// Both kinds of key share m_certs, and the prefix keeps them apart. It must match the one
// crpFindBySubjectKeyId() builds. False means there is no usable identifier, which
// addCertificate_3() treats as nothing to index rather than as an error.
bool skiHashKey(Certificate* cert, StringBuffer& key) {
    LogNull quiet;
    StringBuffer ski;
    if (!cert->getSubjectKeyId(ski, quiet) || ski.getSize() == 0) {
        return false;
    }
    key.clear();
    if (!key.append("SubjectKeyId:") || !key.appendSb(ski)) {
        return false;
    }
    key.trim();
    return true;
}

}  // namespace

// m_keys owns the strings appended to it.
CertRepository::CertRepository() { m_keys.m_deleteItems = true; }

CertRepository::~CertRepository() {
    CritSecExitor lock(this);
    delete m_subjects;
    delete m_issuers;
    delete m_emails;
    delete m_certs;
    m_subjects = m_issuers = m_emails = m_certs = nullptr;
    m_keys.removeAllSbs();
    // The find methods and addCertificate_3() do nothing unless m_magic equals kMagic.
    m_magic = 0;
}

// May be called repeatedly: a map that exists is kept. If one creation fails, the maps already
// made stay and the next call makes the rest. Callers hold the lock.
bool CertRepository::createHashMaps() {
    if (m_subjects == nullptr && (m_subjects = _zvHashMap::createNew(kBuckets)) == nullptr) {
        return false;
    }
    if (m_issuers == nullptr && (m_issuers = _zvHashMap::createNew(kBuckets)) == nullptr) {
        return false;
    }
    if (m_emails == nullptr && (m_emails = _zvHashMap::createNew(kBuckets)) == nullptr) {
        return false;
    }
    if (m_certs == nullptr && (m_certs = _zvHashMap::createNew(kBuckets)) == nullptr) {
        return false;
    }
    return true;
}

// Looks up a key of the serial:issuer kind; the caller holds the lock and does not own the holder
// returned.
CertificateHolder* CertRepository::holderByKey(const char* key) {
    if (key == nullptr || m_certs == nullptr) {
        return nullptr;
    }
    StringBuffer k(key);
    auto* holder = static_cast<CertificateHolder*>(m_certs->lookupSb(k));
    // A serial number may be written with a leading zero byte. If "00A1:Some CA" is not found,
    // "A1:Some CA" is tried; only one such pair is removed, and an exact match always wins.
    if (holder == nullptr && k.beginsWith("00")) {
        StringBuffer shorter(key + 2);
        holder = static_cast<CertificateHolder*>(m_certs->lookupSb(shorter));
    }
    return holder;
}

Certificate* CertRepository::findByIssuerSerialKey(const char* key, LogBase& log) {
    CritSecExitor lock(this);
    if (m_magic != kMagic || !createHashMaps()) {
        return nullptr;
    }
    CertificateHolder* holder = holderByKey(key);
    return holder != nullptr ? holder->getCertPtr(log) : nullptr;
}

Certificate* CertRepository::findBySubjectDNKey(const char* subjectDnValues, LogBase& log) {
    CritSecExitor lock(this);
    if (m_magic != kMagic || subjectDnValues == nullptr || !createHashMaps()) {
        return nullptr;
    }
    StringBuffer key;
    // Yields the m_certs key of the first certificate added with this subject, since later ones do
    // not replace the entry.
    if (!m_subjects->lookupString(subjectDnValues, key)) {
        return nullptr;
    }
    auto* holder = static_cast<CertificateHolder*>(m_certs->lookupSb(key));
    return holder != nullptr ? holder->getCertPtr(log) : nullptr;
}

Certificate* CertRepository::crpFindBySubjectKeyId(const char* keyId, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "crpFindBySubjectKeyId");
    if (m_magic != kMagic || keyId == nullptr) {
        return nullptr;
    }
    if (!createHashMaps()) {
        log.logError("Failed to create hash maps.");
        return nullptr;
    }
    // keyId has to be in the text form Certificate::getSubjectKeyId() produces, because the keys
    // were built from that.
    StringBuffer key("SubjectKeyId:");
    if (!key.append(keyId)) {
        return nullptr;
    }
    if (log.m_verboseLogging) {
        log.logDataSb("findCertBySubjectKeyId", key);
    }
    auto* holder = static_cast<CertificateHolder*>(m_certs->lookupSb(key));
    return holder != nullptr ? holder->getCertPtr(log) : nullptr;
}

// Builds the main key as serial, colon, issuer name: serial 0A1B from an issuer with CN "Some CA"
// gives "0A1B:Some CA". The issuer's DN stands in when it has no CN. After a failure the key may
// be partly filled, so callers must test the result.
bool constructSerialIssuerHashKey(CertRepository* /*repository*/, Certificate* cert,
                                  XString& subjectDnValues, XString& key, LogBase& log) {
    LogContextExitor ctx(log, "constructSerialIssuerHashKey");
    key.clear();
    if (cert == nullptr) {
        return false;
    }
    XString serial;
    if (!cert->getSerialNumber(serial, log) || serial.isEmpty()) {
        log.logError("Certificate has no serial number.");
        return false;
    }
    if (!key.appendX(serial) || !key.appendUtf8(":")) {
        return false;
    }
    const bool verbose = log.m_verboseLogging;
    LogNull quiet;
    XString part;
    // Subject and issuer are the same name here, so the subject's CN, or the subject DN the caller
    // already has, takes the issuer's place.
    if (cert->isSelfIssued(quiet)) {
        if (cert->getSubjectPart("CN", part, quiet) && !part.isEmpty()) {
            if (verbose) {
                log.logInfo("using subjectCN for self-issued certificate.");
            }
            return key.appendX(part);
        }
        if (verbose) {
            log.logInfo("using issuerDN for self-issued certificate.");
        }
        return key.appendX(subjectDnValues);
    }
    if (cert->getIssuerPart("CN", part, quiet) && !part.isEmpty()) {
        return key.appendX(part);
    }
    if (verbose) {
        log.logInfo("using issuerDN because no issuerCN exists.");
    }
    if (!cert->getIssuerDNValues(part, log)) {
        log.logError("No Issuer DN.");
        return false;
    }
    return key.appendX(part);
}

// Files a certificate under each index in turn. The main key comes first because the subject,
// issuer and e-mail entries refer to it. A later step that fails returns false without removing
// the entries made before it.
bool CertRepository::addCertificate_3(Certificate* cert, LogBase& log) {
    CritSecExitor lock(this);
    if (m_magic != kMagic) {
        return false;
    }
    if (!createHashMaps()) {
        log.logError("Failed to create cert repository hash map.");
        return false;
    }
    if (cert == nullptr) {
        log.logError("no pcert!");
        return false;
    }
    XString subjectDn;
    if (!cert->getSubjectDNValues(subjectDn, log)) {
        log.logError("Failed to get subject DN");
        return false;
    }
    XString keyX;
    if (!constructSerialIssuerHashKey(this, cert, subjectDn, keyX, log) || keyX.isEmpty()) {
        return false;
    }
    StringBuffer key(keyX.getUtf8());
    const bool verbose = log.m_verboseLogging;
    LogNull quiet;

    if (m_certs->containsKey(key.getString())) {
        // Takes the lock again while this method holds it, so the lock has to be re-entrant.
        Certificate* stored = findByIssuerSerialKey(key.getString(), log);
        if (stored != nullptr && stored != cert) {
            DataBuffer storedKey;
            DataBuffer newKey;
            (void)stored->getPublicKeyDer(storedKey, quiet);
            (void)cert->getPublicKeyDer(newKey, quiet);
            // The same serial and issuer name with another key is a different certificate. The
            // newcomer replaces the stored one inside the existing holder, and the method returns
            // without touching the other indexes.
            if (!storedKey.equals(newKey)) {
                log.logError(
                    "Warning: Certificates found having the same issuer:serialNum but with a "
                    "different public keys!");
                log.logDataSb("hashKey", key);
                CertificateHolder* holder = holderByKey(key.getString());
                if (holder != nullptr) {
                    holder->setCert(cert);
                }
                return true;
            }
            DataBuffer newPriv;
            DataBuffer storedPriv;
            // With equal public keys the stored certificate stays. It only gains the private key,
            // and only if it has none, so a key already present is not overwritten.
            if (cert->getPrivateKeyDer(newPriv, quiet) &&
                !stored->getPrivateKeyDer(storedPriv, quiet)) {
                log.logInfo("Adding the private key to the cached cert.");
                (void)stored->setPrivateKeyDer(newPriv, quiet);
            }
        }
    } else {
        if (verbose) {
            log.logDataSb("certHashEntryB", key);
        }
        CertificateHolder* holder = CertificateHolder::createFromCert(cert);
        // The holder belongs to this method until the insert succeeds, hence the delete on
        // failure; deleting null does nothing.
        if (holder == nullptr || !m_certs->insertSb(key, holder)) {
            delete holder;
            log.logError("hashInsert-1 failed.");
            return false;
        }
    }

    StringBuffer skiKey;
    if (skiHashKey(cert, skiKey)) {
        if (verbose) {
            log.logDataSb("skiHashKey", skiKey);
        }
        // The latest certificate with a key identifier wins: the old entry is removed before the
        // insert. It gets a holder of its own, separate from the one under the main key.
        if (m_certs->containsKey(skiKey.getString())) {
            if (verbose) {
                log.logInfo("The cert hash map already contains this skiHashKey...");
            }
            (void)m_certs->removeKeySb(skiKey);
        }
        CertificateHolder* holder = CertificateHolder::createFromCert(cert);
        if (holder == nullptr || !m_certs->insertSb(skiKey, holder)) {
            delete holder;
            log.logError("hashInsert-2 failed.");
            return false;
        }
    }

    // Here the first certificate wins, the opposite of the key identifier index.
    if (!m_subjects->containsKey(subjectDn.getUtf8()) &&
        !m_subjects->insertString(subjectDn.getUtf8(), key.getString())) {
        log.logError("hashInsert-3 failed.");
        return false;
    }

    StringBuffer* listed = key.createCopy();
    if (listed == nullptr || !m_keys.appendSb(listed)) {
        // Ownership passes to m_keys only when the append succeeds.
        StringBuffer::deleteSb(listed);
        return false;
    }

    // Self-issued certificates are left out, as their issuer is their own subject.
    if (!cert->isSelfIssued(quiet) && !m_issuers->containsKey(key.getString())) {
        XString issuerDn;
        if (!cert->getIssuerDNValues(issuerDn, log)) {
            log.logError("getIssuerName failed.");
            return false;
        }
        if (!m_issuers->insertString(key.getString(), issuerDn.getUtf8())) {
            log.logError("hashInsert-4 failed.");
            return false;
        }
    }

    XString email;
    // Having no e-mail address is normal and leaves the result true.
    if (cert->getEmailAddress(email, quiet) && !email.isEmpty()) {
        if (!m_emails->containsKey(email.getUtf8()) &&
            !m_emails->insertString(email.getUtf8(), key.getString())) {
            log.logError("hashInsert-5 failed.");
            return false;
        }
        XString lower;
        (void)lower.copyFromX(email);
        (void)lower.toLowerCase();
        // An address with capitals gets a second entry in lower case, so either spelling finds it.
        // One already in lower case needs no second entry, and an existing entry is kept.
        if (!lower.equalsX(email) && !m_emails->containsKey(lower.getUtf8()) &&
            !m_emails->insertString(lower.getUtf8(), key.getString())) {
            log.logError("hashInsert-5a failed.");
            return false;
        }
    }
    return true;
}

}  // namespace zavora
