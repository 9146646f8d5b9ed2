#pragma once
// The local machine's ROOT store (the system trust list) read once per process
// and shared read-only by every certificate repository.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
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

// An immutable snapshot of the system trust list: SSL_CERT_FILE or the system
// bundle, plus the folders of SSL_CERT_DIR (see CertOpenStore). It is read
// when first asked for and then shared by every repository and thread; it is
// read again only when SSL_CERT_FILE or SSL_CERT_DIR changed, or the
// modification time of the file or of one of the folders did (a folder's
// time moves when a file is added, removed or renamed in it, which is how
// trust lists are updated). Each certificate is parsed once, at reading;
// lookups by key identifier and trust-anchor tests use indexes, searches by
// subject text scan the stored texts. A repository parses only the
// certificates it takes from here.
class SystemRootSnapshot {
public:
    // The snapshot for the present settings and files; never null (empty when
    // nothing can be read). Thread-safe; the result stays valid while held,
    // whatever later reloads do.
    static std::shared_ptr<const SystemRootSnapshot> current();
    // How many times the trust list was read in this process (for tests).
    static uint32_t loadCount();

    // The certificate whose subject key identifier is ski, in store order;
    // with preferSelfSigned the first whose authority key identifier equals
    // its subject key identifier wins over earlier matches. Null when none.
    const SystemRootEntry* findBySubjectKeyId(const DataBuffer& ski, bool preferSelfSigned) const;
    // The first unexpired certificate whose subject matches partName=value
    // (CertificateStore::findBySubjectMatch's test), else the first expired
    // one; null when none.
    const SystemRootEntry* findBySubjectPart(const char* partName, XString& value) const;
    // Whether a certificate of the list has this trustAnchorKey.
    bool isAnchor(const std::string& key) const { return m_anchors.count(key) != 0; }
    size_t size() const { return m_entries.size(); }

private:
    void load(LogBase& log);

    std::vector<SystemRootEntry> m_entries;
    std::unordered_map<std::string, std::vector<uint32_t>> m_bySki;
    std::set<std::string> m_anchors;
};

}  // namespace zavora
