/*
 * Finds certificates by subject DN or subject key identifier, going from the in-memory repository
 * out to the root caches and the Windows system stores, and decides whether a certificate is a
 * trust anchor. A hit outside the repository is first added to it and then looked up there again,
 * so the certificates that the find methods return are borrowed from the repository's index.
 * Opened stores and the set of user anchors are kept in the object and reused under its lock. The
 * lock is taken again by nested calls, so it must be re-entrant. The searches by subject and by
 * key identifier read the local-machine ROOT store through a shared SystemRootSnapshot instead of
 * opening it.
 */
#include "pki/store/SystemCerts.h"

#include <atomic>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/text/ZvStr.h"
#include "encoding/codec/ContentCoding.h"
#include "pki/store/CertCaches.h"
#include "pki/store/SystemCertsRoots.h"
#include "pki/winsys/CertificateStore.h"
#include "pki/winsys/MsCertificate.h"
#include "pki/winsys/RuntimeBinding.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/CertificateHolder.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// Shared by every SystemCerts object, while each object has its own lock, hence the atomic. It
// governs the store steps of findBySubjectDNIn and findBySubjectKeyIdIn; the ms methods and
// isTrustAnchor do not check it.
std::atomic<bool> g_useSystemStores{true};

// One row per system store. The ADDRESSBOOK rows leave contextName and addedLine empty because
// msAddBySubjectPartIn does not visit those stores.
struct StoreInfo {
    int location;  // 0 current user, 1 local machine
    const char16_t* name;
    const char* contextName;  // msAddBySubjectPart's context
    const char* addedLine;    // msAddBySubjectPart's hit line
    const char* foundLine;
    const char* noMatchLine;
};

// Indexed by SystemCerts::Store.
const StoreInfo kStores[] = {
    {0, u"MY", "CurrentUserMyCertStore", "Found cert in CurrentUser/MY",
     "Found match in MY current-user certificate store.",
     "No match found in MY current-user certificate store."},
    {1, u"MY", "LocalMachineMyCertStore", "Found cert in LocalMachine/MY",
     "Found match in MY local-machine certificate store.",
     "No match found in MY local-machine certificate store."},
    {1, u"ADDRESSBOOK", "", "", "Found match in AddressBook local-machine certificate store.",
     "No match found in AddressBook local-machine certificate store."},
    {0, u"ADDRESSBOOK", "", "", "Found match in AddressBook current-user certificate store.",
     "No match found in AddressBook current-user certificate store."},
    {1, u"CA", "LocalMachineCaCertStore", "Found cert in LocalMachine/CA",
     "Found match in CA local-machine certificate store.",
     "No match found in CA local-machine certificate store."},
    {0, u"CA", "CurrentUserCaCertStore", "Found cert in CurrentUser/CA",
     "Found match in CA current-user certificate store.",
     "No match found in CA current-user certificate store."},
    {1, u"ROOT", "LocalMachineRootCertStore", "Found cert in LocalMachine/ROOT",
     "Found match in ROOT local-machine certificate store.",
     "No match found in ROOT local-machine certificate store."},
    {0, u"ROOT", "CurrentUserRootCertStore", "Found cert in CurrentUser/ROOT",
     "Found match in ROOT current-user certificate store.",
     "No match found in ROOT current-user certificate store."},
};

}  // namespace

bool systemStoreLookupsEnabled() { return g_useSystemStores.load(); }

SystemCerts::SystemCerts() = default;

// The object owns the stores that openStore put into m_stores. Clearing the magic makes the
// m_magic checks in the methods fail from here on.
SystemCerts::~SystemCerts() {
    for (CertificateStore*& s : m_stores) {
        if (s != nullptr) {
            ZavoraObject::deleteObject(s);
            s = nullptr;
        }
    }
    m_magic = 0;
}

// Returns null when memory runs out, instead of throwing.
SystemCerts* SystemCerts::createNew() { return new (std::nothrow) SystemCerts(); }

// Opens a store on first use and keeps it for the life of the object. A store that fails to open
// stays null, so the next call tries again, and callers skip it. The callers hold the lock, which
// m_stores relies on. What the open logs is dropped unless logging is verbose.
CertificateStore* SystemCerts::openStore(Store which, LogBase& log) {
    if (m_stores[which] == nullptr) {
        LogNull quiet;
        LogBase& l = log.m_verboseLogging ? log : quiet;
        m_stores[which] =
            CertificateStore::openCertStore(kStores[which].location, kStores[which].name, true, l);
    }
    return m_stores[which];
}

// Also called with the lock already held, by msAddCert and addFromTrustedRootsBySubjectDN. The
// object's lock comes before the repository's own, and that order must be kept to avoid a
// deadlock.
bool SystemCerts::addCertificate_2(Certificate* cert, LogBase& log) {
    if (m_magic != kMagic) {
        return false;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "addCertificate_2");
    return m_repository.addCertificate_3(cert, log);
}

bool SystemCerts::addCertDer(const DataBuffer& der, LogBase& log) {
    if (m_magic != kMagic) {
        return false;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "addCertDer");
    return addDerBytes(der.getData(), der.getSize(), log);
}

// Parses the DER into a temporary holder and offers its certificate to the repository. False
// covers bytes that do not parse, a holder without a certificate and a refused add. The holder is
// deleted either way, so callers get at the certificate through a repository lookup afterwards.
// Callers hold the lock.
bool SystemCerts::addDerBytes(const uint8_t* der, uint32_t len, LogBase& log) {
    CertificateHolder* holder = CertificateHolder::createFromDer(der, len, nullptr, log);
    if (holder == nullptr) {
        return false;
    }
    Certificate* cert = holder->getCertPtr(log);
    const bool ok = cert != nullptr && m_repository.addCertificate_3(cert, log);
    delete holder;
    return ok;
}

Certificate* SystemCerts::findBySubjectDN(XString& dnValues, XString& dnNames, bool avoidKeyAccess,
                                          LogBase& log) {
    return findBySubjectDNIn(dnValues, dnNames, nullptr, avoidKeyAccess, log);
}

// The encoded issuer Name makes the local-machine root search match on the whole Name instead of
// on the DN text; the other steps do not use it.
Certificate* SystemCerts::findIssuerBySubjectDN(XString& dnValues, XString& dnNames,
                                                const DataBuffer& issuerName, bool avoidKeyAccess,
                                                LogBase& log) {
    return findBySubjectDNIn(dnValues, dnNames, &issuerName, avoidKeyAccess, log);
}

// Tries three sources in turn: the repository, the root caches, then the system stores. The first
// two need dnValues, the last needs dnNames and the global switch. The lock is held throughout, so
// an add and the lookup after it are one step for other threads using this object.
Certificate* SystemCerts::findBySubjectDNIn(XString& dnValues, XString& dnNames,
                                            const DataBuffer* name, bool avoidKeyAccess,
                                            LogBase& log) {
    if (m_magic != kMagic) {
        return nullptr;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "findBySubjectDN");
    Certificate* found = nullptr;
    if (!dnValues.isEmpty()) {
        found = m_repository.findBySubjectDNKey(dnValues.getUtf8(), log);
        if (found != nullptr) {
            return found;
        }
        // The add reports only success, so the lookup is repeated to get the repository's own
        // certificate.
        if (addFromTrustedRootsBySubjectDN(dnValues, log)) {
            found = m_repository.findBySubjectDNKey(dnValues.getUtf8(), log);
            if (found != nullptr) {
                return found;
            }
        }
    }
    if (!dnNames.isEmpty() && systemStoreLookupsEnabled()) {
        // The store search matches on dnNames but the result is looked up by dnValues, so a
        // certificate added under a different values text is not returned.
        if (msAddBySubjectPartIn("DN", dnNames, name, avoidKeyAccess, log)) {
            found = m_repository.findBySubjectDNKey(dnValues.getUtf8(), log);
        }
    }
    return found;
}

Certificate* SystemCerts::findBySubjectKeyId(const char* keyId, LogBase& log) {
    return findBySubjectKeyIdIn(keyId, nullptr, log);
}

Certificate* SystemCerts::findIssuerBySubjectKeyId(const char* keyId, const DataBuffer& issuerName,
                                                   LogBase& log) {
    return findBySubjectKeyIdIn(keyId, &issuerName, log);
}

// keyId is the identifier in base64. A repository hit is not final while store lookups are on: it
// may give way to a root with the same key. With them off, the repository's answer is returned as
// it is, null included.
Certificate* SystemCerts::findBySubjectKeyIdIn(const char* keyId, const DataBuffer* name,
                                               LogBase& log) {
    if (m_magic != kMagic || keyId == nullptr) {
        return nullptr;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "findBySubjectKeyId");
    Certificate* found = m_repository.crpFindBySubjectKeyId(keyId, log);
    if (!systemStoreLookupsEnabled()) {
        return found;
    }
    // A CA certificate issued by another CA can share its key with a self-signed root. Preferring
    // the root lets a chain end there.
    if (found != nullptr) {
        return checkReplaceCaCertIn(keyId, found, name != nullptr, log);
    }
    // On a miss the search covers all eight stores, not just the ROOT ones.
    if (msFindCertBySubjectKeyIdIn(false, keyId, name, log)) {
        found = m_repository.crpFindBySubjectKeyId(keyId, log);
    }
    return found;
}

// Looks in the trusted root cache first, then in the extra certificate cache, and adds the hit to
// the repository. The second cache is tried when the first has no entry or an empty one, but not
// when the first entry fails to parse.
bool SystemCerts::addFromTrustedRootsBySubjectDN(XString& dnValues, LogBase& log) {
    if (m_magic != kMagic) {
        return false;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "addFromTrustedRootsBySubjectDN");
    if (log.m_verboseLogging) {
        log.logDataX("subjectDN", dnValues);
    }
    DataBuffer der;
    bool notFound = true;
    CertificateHolder* holder = nullptr;
    if (trustedRootCacheFindBySubjectDN(&dnValues, der, notFound) && der.getSize() > 0) {
        holder = CertificateHolder::createFromDer(der.getData(), der.getSize(), nullptr, log);
    } else {
        // Empties the buffer so that nothing from the first lookup is taken for a result of the
        // second.
        der.clear();
        if (extraCertCacheFindBySubjectDN(&dnValues, der) && der.getSize() > 0) {
            holder = CertificateHolder::createFromDer(der.getData(), der.getSize(), nullptr, log);
        }
    }
    if (holder == nullptr) {
        return false;
    }
    Certificate* cert = holder->getCertPtr(log);
    const bool ok = cert != nullptr && addCertificate_2(cert, log);
    delete holder;
    return ok;
}

Certificate* SystemCerts::checkReplaceCaCert(const char* keyId, Certificate* cert, LogBase& log) {
    return checkReplaceCaCertIn(keyId, cert, false, log);
}

// Returns a root from the repository when one takes the CA's place, otherwise the certificate
// passed in, so the result is null only for a null cert. byName adds the condition that the root
// carries the same subject Name.
Certificate* SystemCerts::checkReplaceCaCertIn(const char* keyId, Certificate* cert, bool byName,
                                               LogBase& log) {
    if (cert == nullptr) {
        return nullptr;
    }
    LogContextExitor ctx(log, "checkReplaceCaCert");
    DataBuffer ski;
    if (keyId != nullptr) {
        (void)ContentCoding::decodeBase64(keyId, cstrLen(keyId), ski);
    }
    DataBuffer aki;
    LogNull quiet;
    (void)cert->getAuthorityKeyId(aki, nullptr, quiet);
    // keyId was decoded above because the two identifiers are compared as raw octets.
    if (aki.equals(ski)) {
        return cert;  // signed by its own key
    }
    XString cn;
    (void)cert->getSubjectPart("CN", cn, quiet);
    // Only subjects whose CN looks like a CA's go on to the store search. "Example Root CA"
    // qualifies through its ending, "Example CA 2" does not. The blank in " CA" keeps out words
    // that merely end in those letters, such as "AFRICA".
    const bool qualifies = cn.endsWithUtf8(" CA", false) || cn.endsWithUtf8("CA Root", false) ||
                           cn.containsUtf8("Certification Authority") ||
                           cn.containsUtf8("Primary Root");
    if (!qualifies) {
        return cert;
    }
    log.logDataX("xCN", cn);
    log.logDataHexDb("subjectKeyId_hex", ski);
    log.logDataHexDb("authKeyId_hex", aki);
    // A root that replaces the CA has its subject Name as well as its key.
    DataBuffer subject;
    ZavoraX509* x509 = byName ? cert->getX509() : nullptr;
    const bool named = x509 != nullptr && x509->getSubjectNameDer(subject, quiet);
    // Searches the two ROOT stores only. If the subject Name could not be read, the search falls
    // back to the key identifier alone.
    if (msFindCertBySubjectKeyIdIn(true, keyId, named ? &subject : nullptr, log)) {
        Certificate* root = m_repository.crpFindBySubjectKeyId(keyId, log);
        if (root != nullptr) {
            return root;
        }
    }
    // Reached when no root was found or added, or when the repository has nothing under the
    // identifier; the CA certificate then stays the answer.
    return cert;
}

bool SystemCerts::msAddBySubjectPart(const char* partName, XString& value, bool avoidKeyAccess,
                                     LogBase& log) {
    return msAddBySubjectPartIn(partName, value, nullptr, avoidKeyAccess, log);
}

// Searches six stores, the user's before the machine's for each kind, with personal certificates
// first and roots last. The first hit ends the search: its add result is returned even when false,
// and later stores are not tried.
bool SystemCerts::msAddBySubjectPartIn(const char* partName, XString& value, const DataBuffer* name,
                                       bool avoidKeyAccess, LogBase& log) {
    if (m_magic != kMagic) {
        return false;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "msAddBySubjectPart");
    const bool verbose = log.m_verboseLogging;
    LogNull quiet;
    LogBase& l = verbose ? log : quiet;
    static const Store kOrder[] = {kCurrentUserMy,  kLocalMachineMy,  kCurrentUserCa,
                                   kLocalMachineCa, kCurrentUserRoot, kLocalMachineRoot};
    for (Store which : kOrder) {
        if (which == kLocalMachineRoot) {
            // The shared pointer must outlive the use of root, which points into the snapshot; it
            // keeps the entry's bytes alive until addDerBytes returns.
            const std::shared_ptr<const SystemRootSnapshot> roots = SystemRootSnapshot::current();
            const SystemRootEntry* root = name != nullptr
                                              ? roots->findBySubjectName(*name, nullptr, false)
                                              : roots->findBySubjectPart(partName, value);
            if (root != nullptr) {
                LogContextExitor storeCtx(l, kStores[which].contextName);
                l.logInfo(kStores[which].addedLine);
                return addDerBytes(reinterpret_cast<const uint8_t*>(root->der.data()),
                                   static_cast<uint32_t>(root->der.size()), l);
            }
            continue;
        }
        CertificateStore* store = openStore(which, log);
        if (store == nullptr) {
            continue;
        }
        MsCertificate* found = nullptr;
        {
            LogContextExitor storeCtx(l, kStores[which].contextName);
            found = store->findBySubjectPart(partName, value, l);
            if (found != nullptr) {
                l.logInfo(kStores[which].addedLine);
            }
        }
        if (found != nullptr) {
            // msAddCert has to be given somewhere to put the DN texts; they are not used here.
            XString dnValues;
            XString dnNames;
            return msAddCert(found, avoidKeyAccess, dnValues, dnNames, l);
        }
    }
    return false;
}

bool SystemCerts::msFindCertBySubjectKeyId(bool rootOnly, const char* keyId, LogBase& log) {
    return msFindCertBySubjectKeyIdIn(rootOnly, keyId, nullptr, log);
}

// Searches the ROOT stores or all eight, and adds the first hit to the repository. As in the
// search by subject part, a failed add ends the search with false. The caller then fetches the
// certificate from the repository with the same keyId.
bool SystemCerts::msFindCertBySubjectKeyIdIn(bool rootOnly, const char* keyId,
                                             const DataBuffer* name, LogBase& log) {
    if (m_magic != kMagic) {
        return false;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "msFindCertBySubjectKeyId");
    const bool verbose = log.m_verboseLogging;
    if (verbose) {
        log.logData("subjectKeyId", keyId != nullptr ? keyId : "");
    }
    static const Store kAll[] = {kCurrentUserMy,          kLocalMachineMy, kCurrentUserAddressBook,
                                 kLocalMachineAddressBook, kCurrentUserCa,  kLocalMachineCa,
                                 kCurrentUserRoot,         kLocalMachineRoot};
    static const Store kRoots[] = {kCurrentUserRoot, kLocalMachineRoot};
    const Store* order = rootOnly ? kRoots : kAll;
    // Must equal the length of the chosen array, as the loop indexes it through a bare pointer.
    const size_t count = rootOnly ? 2 : 8;
    LogNull quiet;
    for (size_t i = 0; i < count; ++i) {
        const Store which = order[i];
        if (which == kLocalMachineRoot) {
            // The snapshot takes the identifier as raw octets, while the opened stores below take
            // the base64 text. A null keyId leaves this buffer empty.
            DataBuffer wanted;
            if (keyId != nullptr) {
                (void)ContentCoding::decodeBase64(keyId, cstrLen(keyId), wanted);
            }
            const std::shared_ptr<const SystemRootSnapshot> roots = SystemRootSnapshot::current();
            // With a Name given, both Name and identifier are passed to the snapshot; without one,
            // the identifier alone selects the entry.
            const SystemRootEntry* root = name != nullptr
                                              ? roots->findBySubjectName(*name, &wanted, true)
                                              : roots->findBySubjectKeyId(wanted, true);
            if (verbose) {
                log.logInfo(root != nullptr ? kStores[which].foundLine
                                            : kStores[which].noMatchLine);
            }
            if (root != nullptr) {
                return addDerBytes(reinterpret_cast<const uint8_t*>(root->der.data()),
                                   static_cast<uint32_t>(root->der.size()), log);
            }
            continue;
        }
        CertificateStore* store = openStore(which, log);
        if (store == nullptr) {
            continue;
        }
        // Several certificates in a ROOT store can carry the same key, and there the self-signed
        // one is wanted. Other stores are searched without that preference.
        const bool preferSelfSigned = which == kCurrentUserRoot || which == kLocalMachineRoot;
        MsCertificate* found =
            store->findCertBySubjectKeyId(keyId, preferSelfSigned, verbose ? log : quiet);
        if (verbose) {
            log.logInfo(found != nullptr ? kStores[which].foundLine : kStores[which].noMatchLine);
        }
        if (found != nullptr) {
            XString dnValues;
            XString dnNames;
            // The search is for the certificate alone, so key access is avoided here whatever the
            // caller wants.
            return msAddCert(found, true, dnValues, dnNames, log);
        }
    }
    return false;
}

// Returns the store's certificate object itself: unlike the two searches above, nothing is added
// to the repository, and the local-machine ROOT store is opened like the others. A store that
// cannot be opened is skipped, and null means no opened store had a match.
MsCertificate* SystemCerts::msFindMsCertBySerialAndIssuerCN(const char* serialHex,
                                                            const char* issuerCN, LogBase& log) {
    if (m_magic != kMagic) {
        return nullptr;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "msFindMsCertBySerialAndIssuerCN");
    const bool verbose = log.m_verboseLogging;
    if (verbose) {
        log.logData("certSerialNumber", serialHex != nullptr ? serialHex : "");
        log.logData("certIssuerCN", issuerCN != nullptr ? issuerCN : "");
    }
    static const Store kAll[] = {kCurrentUserMy,          kLocalMachineMy, kCurrentUserAddressBook,
                                 kLocalMachineAddressBook, kCurrentUserCa,  kLocalMachineCa,
                                 kCurrentUserRoot,         kLocalMachineRoot};
    for (Store which : kAll) {
        CertificateStore* store = openStore(which, log);
        if (store == nullptr) {
            continue;
        }
        MsCertificate* found = store->findCertBySerialAndIssuerCN(serialHex, issuerCN, log);
        if (verbose) {
            log.logInfo(found != nullptr ? kStores[which].foundLine : kStores[which].noMatchLine);
        }
        if (found != nullptr) {
            return found;
        }
    }
    return nullptr;
}

// Turns a store certificate into a holder, reports its subject DN in both forms and adds it to the
// repository. The two texts are cleared once msCert is known not to be null, so a failed
// conversion leaves them empty. They are filled before the add, so they can be set even when the
// result is false.
bool SystemCerts::msAddCert(MsCertificate* msCert, bool avoidKeyAccess, XString& subjectDnValues,
                            XString& subjectDnNames, LogBase& log) {
    if (m_magic != kMagic) {
        return false;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "msAddCert");
    if (msCert == nullptr) {
        log.logError("no msCert");
        return false;
    }
    subjectDnValues.clear();
    subjectDnNames.clear();
    CertificateHolder* holder = CertificateHolder::createFromMsCert(msCert, avoidKeyAccess, log);
    Certificate* cert = holder != nullptr ? holder->getCertPtr(log) : nullptr;
    // Covers both a holder that could not be made and one without a certificate; deleting a null
    // holder does nothing.
    if (cert == nullptr) {
        delete holder;
        log.logError("no pHolder");
        return false;
    }
    (void)cert->getSubjectDNValues(subjectDnValues, log);
    (void)cert->getSubjectDN(subjectDnNames, log);
    const bool ok = addCertificate_2(cert, log);
    // Comes last because cert was obtained from the holder and is used up to the add.
    delete holder;
    return ok;
}

// Scans the current user's ROOT store once and keeps the anchor keys, so later checks are set
// lookups. Roots put into the store after that scan are not seen by this object. Null means the
// store could not be opened, and the next call tries again. The caller holds the lock that guards
// the set.
const std::set<std::string>* SystemCerts::userAnchorIndex(LogBase& log) {
    CertificateStore* store = openStore(kCurrentUserRoot, log);
    if (store == nullptr) {
        return nullptr;
    }
    // A separate flag, because an empty set is a valid result and must not cause a new scan each
    // time.
    if (!m_userAnchorsBuilt) {
        LogNull quiet;
        store->forEachCertificate(
            [&](ZavoraX509& root) {
                std::string key;
                // A root whose key cannot be built is left out and the scan goes on.
                if (trustAnchorKey(root, key, quiet)) {
                    m_userAnchors.insert(std::move(key));
                }
            },
            quiet);
        m_userAnchorsBuilt = true;
    }
    return &m_userAnchors;
}

// Compares the text made by trustAnchorKey, not the certificate bytes, so a different encoding of
// the certificate with the same key text also matches. The user's roots are checked first, then
// the machine's snapshot. A certificate whose key cannot be built is reported as no anchor.
bool SystemCerts::isTrustAnchor(ZavoraX509& cert, LogBase& log) {
    if (m_magic != kMagic) {
        return false;
    }
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "isTrustAnchor");
    std::string key;
    LogNull quiet;
    if (!trustAnchorKey(cert, key, quiet)) {
        log.logError("Cannot read the certificate's subject and public key.");
        return false;
    }
    const std::set<std::string>* user = userAnchorIndex(log);
    Store which = kCurrentUserRoot;
    // A user store that cannot be opened counts as no match, and the machine's roots are still
    // checked.
    bool found = user != nullptr && user->count(key) != 0;
    if (!found) {
        which = kLocalMachineRoot;
        // The temporary shared pointer lives to the end of this statement, which is enough because
        // isAnchor's result is kept as a plain bool.
        found = SystemRootSnapshot::current()->isAnchor(key);
    }
    if (found && log.m_verboseLogging) {
        log.logInfo(kStores[which].foundLine);
    }
    return found;
}

}  // namespace zavora
