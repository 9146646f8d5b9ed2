#pragma once
// The local machine's ROOT store (the system trust list) read once per process
// and shared read-only by every certificate repository.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zavora {

class DataBuffer;
class LogBase;
class XString;
class ZavoraX509;

// The subject Name (DER) and the SubjectPublicKeyInfo of a certificate as one
// key (the Name's length first, so two different pairs never give the same
// key): what makes a certificate a trust anchor. False when either part
// cannot be read.
bool trustAnchorKey(ZavoraX509& cert, std::string& key, LogBase& log);

// One certificate of the system trust list with what the lookups compare.
struct SystemRootEntry {
    std::string der;
    std::string ski;          // subject key identifier bytes (empty: none)
    std::string aki;          // the authority key identifier's key id
    std::string subjectText;  // X.500 text of the subject (UTF-8), as store searches see it
    int64_t notBefore = 0;    // validity, seconds since 1970 (UTC)
    int64_t notAfter = 0;
};

// A snapshot of the system trust list: SSL_CERT_FILE or the system bundle,
// plus the folders of SSL_CERT_DIR (see systemTrustSources). It is made when
// first asked for and then shared by every repository and thread; it is made
// again only when SSL_CERT_FILE or SSL_CERT_DIR changed, or the modification
// time of the file or of one of the folders did (a folder's time moves when a
// file is added, removed or renamed in it, which is how trust lists are
// updated). Its certificates are those the store would hold, in the store's
// order, each once; what the lookups answer does not depend on how much of
// the list has been read.
//
// The list is read lazily, as an index: the file whole (split into its
// certificates, whose subject Names are hashed without parsing them); of each
// folder only the names, except for the files no hash link leads to, which
// are read like the file. A folder made by `openssl rehash` names a link to
// each certificate file after the hash of the certificate's subject (see
// canonicalNameHash), so the lookups by subject Name read just the files of
// one hash, and a certificate is parsed in full only when it is a candidate.
// (A hash link is taken to hold certificates of its hash, as rehash makes
// them.) The lookups without a Name (by key identifier, by subject text) read
// every file once.
//
// Thread-safe: the lookups serialise on the snapshot's own lock; an entry
// returned stays valid, and unchanged, while the snapshot is held.
class SystemRootSnapshot {
public:
    SystemRootSnapshot();
    ~SystemRootSnapshot();
    SystemRootSnapshot(const SystemRootSnapshot&) = delete;
    SystemRootSnapshot& operator=(const SystemRootSnapshot&) = delete;

    // The snapshot for the present settings and files; never null (empty when
    // nothing can be read). Thread-safe; the result stays valid while held,
    // whatever later reloads do.
    static std::shared_ptr<const SystemRootSnapshot> current();
    // How many snapshots this process made (for tests).
    static uint32_t loadCount();

    // The certificate whose subject key identifier is ski, in store order;
    // with preferSelfSigned the first whose authority key identifier equals
    // its subject key identifier wins over earlier matches. Null when none.
    // Reads the whole list.
    const SystemRootEntry* findBySubjectKeyId(const DataBuffer& ski, bool preferSelfSigned) const;
    // The first unexpired certificate whose subject matches partName=value
    // (CertificateStore::findBySubjectMatch's test), else the first expired
    // one; null when none. Reads the whole list.
    const SystemRootEntry* findBySubjectPart(const char* partName, XString& value) const;

    // Lookups by subject Name (DER), among the certificates whose subject
    // Name equals it under the canonical comparison (RFC 5280 7.1, as
    // canonicalName): the first whose subject key identifier is ski (with
    // preferSelfSigned, as findBySubjectKeyId), or, without ski, the first
    // unexpired one, else the first expired one. Null when none.
    const SystemRootEntry* findBySubjectName(const DataBuffer& name, const DataBuffer* ski,
                                             bool preferSelfSigned) const;
    // Whether a certificate of the list has this trustAnchorKey.
    bool isAnchor(const std::string& key) const;

    // The number of certificates of the list (reads and parses all of it).
    size_t size() const;
    // The files of the folders read so far (for tests).
    size_t folderFilesRead() const;

private:
    struct Cert;
    struct FolderFile;

    void load();
    // Adds a certificate found at the store position `order`.
    void addCert(std::string der, uint64_t order) const;
    // Reads a file of a folder, once.
    void readFolderFile(size_t index) const;
    void readAllFiles() const;
    // Parses the certificate in full, once; false when the store would not
    // hold it.
    bool parsed(Cert& c) const;
    // The certificates whose subject Name equals `name` canonically, in
    // store order, each parsed.
    std::vector<Cert*> named(const uint8_t* name, size_t n) const;
    // Every certificate in store order (reads the whole list).
    std::vector<Cert*> all() const;

    mutable std::mutex m_lock;
    mutable std::vector<std::unique_ptr<Cert>> m_certs;
    // By their DER (each key a view of its certificate's own copy).
    mutable std::unordered_map<std::string_view, Cert*> m_byDer;
    // By the hash of their canonical subject Name; those whose Name could not
    // be read that way apart.
    mutable std::unordered_multimap<uint32_t, Cert*> m_byHash;
    mutable std::vector<Cert*> m_unhashed;
    // The folders' files: each read once; the hash links by hash.
    mutable std::vector<FolderFile> m_files;
    std::unordered_map<uint32_t, std::vector<size_t>> m_links;
    mutable size_t m_filesRead = 0;
};

}  // namespace zavora
