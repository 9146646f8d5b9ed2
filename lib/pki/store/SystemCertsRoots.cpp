#include "pki/store/SystemCertsRoots.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "pki/store/RootCertFields.h"
#include "pki/winsys/CertificateStore.h"
#include "pki/winsys/MsCertificate.h"
#include "pki/winsys/RuntimeBinding.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kSystemCertDir = "/etc/ssl/certs";

// What the trust list was read from: the two variables and the modification
// times of the file and folders they name (or of the defaults).
std::string sourceSignature() {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    std::string sig = file != nullptr ? std::string("F") + file : std::string("-");
    sig += '\n';
    sig += dir != nullptr ? std::string("D") + dir : std::string("-");
    auto addTime = [&sig](const std::string& path) {
        std::error_code ec;
        const auto t = std::filesystem::last_write_time(path, ec);
        sig += '\n';
        sig += path;
        sig += '=';
        sig += ec ? std::string("?") : std::to_string(t.time_since_epoch().count());
    };
    addTime(file != nullptr && *file != '\0' ? file : kSystemBundle);
    if (dir != nullptr && *dir != '\0') {
        const std::string list(dir);
        size_t start = 0;
        for (;;) {
            const size_t colon = list.find(':', start);
            const std::string one =
                list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!one.empty()) {
                addTime(one);
            }
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
    } else {
        addTime(kSystemCertDir);
    }
    return sig;
}

std::mutex g_lock;
std::shared_ptr<const SystemRootSnapshot> g_snapshot;
std::string g_signature;
std::atomic<uint32_t> g_loads{0};

std::string bytesOf(const DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

// A certificate's place in the store order: its source (0 the file, then
// the folders in turn), its file's place among the folder's names, its place
// in the file.
uint64_t storeOrder(size_t source, size_t file, size_t cert) {
    constexpr uint64_t kMask = (1u << 24) - 1;
    return (static_cast<uint64_t>(source) << 48) | (std::min<uint64_t>(file, kMask) << 24) |
           std::min<uint64_t>(cert, kMask);
}

// A link name of a folder made by `openssl rehash` ("%08x.N", the hash in
// lower-case hex): its hash.
bool linkHash(const std::string& name, uint32_t& hash) {
    if (name.size() < 10 || name[8] != '.') {
        return false;
    }
    uint32_t h = 0;
    for (size_t i = 0; i < 8; ++i) {
        const char c = name[i];
        if (c >= '0' && c <= '9') {
            h = (h << 4) | static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            h = (h << 4) | static_cast<uint32_t>(c - 'a' + 10);
        } else {
            return false;
        }
    }
    for (size_t i = 9; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return false;
        }
    }
    hash = h;
    return true;
}

// The certificates of a PEM file, as DER; none when it cannot be read.
std::vector<std::string> fileCertificates(const std::string& path) {
    std::vector<std::string> ders;
    DataBuffer text;
    if (text.loadFile(path.c_str(), nullptr)) {
        winsys::pemCertificates(text, ders);
    }
    return ders;
}

bool expiredNow(const SystemRootEntry& e, int64_t now) {
    return now < e.notBefore || now > e.notAfter;
}

}  // namespace

// One certificate of the list (each once, at its first place in the store
// order), with what was read of it without parsing, and, once parsed, what
// the lookups compare.
struct SystemRootSnapshot::Cert {
    uint64_t order = 0;
    std::string subject;    // the subject Name (DER), when its fields were read
    std::string canonical;  // its canonical form (when `hashed`)
    bool hashed = false;
    // The subject as X.500 text, once a search by subject text needed it.
    bool textKnown = false;
    std::string text;
    bool skiKnown = false;  // the subject key identifier was read without parsing
    std::string ski;
    // 0 not parsed yet, 1 held by the store, -1 refused (a full parse fails).
    int state = 0;
    SystemRootEntry entry;  // entry.der is the certificate from the start
    std::string anchorKey;
};

// A file of a folder that a hash link names (read when its hash is looked
// up, or when the whole list is).
struct SystemRootSnapshot::FolderFile {
    std::string path;
    uint64_t order = 0;  // of its first certificate
    bool read = false;
};

SystemRootSnapshot::SystemRootSnapshot() = default;
SystemRootSnapshot::~SystemRootSnapshot() = default;

bool trustAnchorKey(ZavoraX509& cert, std::string& key, LogBase& log) {
    DataBuffer subject;
    DataBuffer spki;
    if (!cert.getSubjectNameDer(subject, log) || !cert.getSpkiDer(spki, log)) {
        return false;
    }
    key = std::to_string(subject.getSize());
    key += ':';
    key += bytesOf(subject);
    key += bytesOf(spki);
    return true;
}

std::shared_ptr<const SystemRootSnapshot> SystemRootSnapshot::current() {
    std::string sig = sourceSignature();
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_snapshot == nullptr || sig != g_signature) {
        // Made under the lock: threads asking meanwhile wait for this one
        // rather than each making their own.
        std::shared_ptr<SystemRootSnapshot> fresh = std::make_shared<SystemRootSnapshot>();
        fresh->load();
        g_loads.fetch_add(1);
        g_snapshot = std::move(fresh);
        g_signature = std::move(sig);
    }
    return g_snapshot;
}

uint32_t SystemRootSnapshot::loadCount() { return g_loads.load(); }

void SystemRootSnapshot::addCert(std::string der, uint64_t order) const {
    auto it = m_byDer.find(der);
    if (it != m_byDer.end()) {
        it->second->order = std::min(it->second->order, order);
        return;
    }
    auto cert = std::make_unique<Cert>();
    Cert* c = cert.get();
    c->order = order;
    RootCertFields fields;
    const auto* bytes = reinterpret_cast<const uint8_t*>(der.data());
    if (readRootCertFields(bytes, der.size(), fields)) {
        c->subject.assign(reinterpret_cast<const char*>(fields.subject), fields.subjectLength);
        c->skiKnown = fields.skiKnown;
        c->ski = std::move(fields.ski);
        c->hashed = canonicalName(fields.subject, fields.subjectLength, c->canonical);
    }
    if (c->hashed) {
        m_byHash.emplace(canonicalNameHash(c->canonical), c);
    } else {
        m_unhashed.push_back(c);
    }
    c->entry.der = std::move(der);
    m_byDer.emplace(c->entry.der, c);
    m_certs.push_back(std::move(cert));
}

void SystemRootSnapshot::load() {
    std::string file;
    std::vector<std::string> folders;
    winsys::systemTrustSources(file, folders);
    if (!file.empty()) {
        std::vector<std::string> ders = fileCertificates(file);
        for (size_t i = 0; i < ders.size(); ++i) {
            addCert(std::move(ders[i]), storeOrder(0, 0, i));
        }
    }
    for (size_t f = 0; f < folders.size(); ++f) {
        // The names, in the order the store reads the files.
        std::vector<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(folders[f], ec), end; !ec && it != end;
             it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
        std::sort(names.begin(), names.end());
        std::unordered_map<std::string, size_t> place;
        for (size_t i = 0; i < names.size(); ++i) {
            place.emplace(names[i], i);
        }
        // Each hash link leads to a file of the folder (its target, when it
        // is a name of the folder, or itself): that file's certificates come
        // through the link, at the first place of either name.
        std::unordered_map<std::string, size_t> linked;
        struct Link {
            uint32_t hash;
            size_t first;
        };
        std::vector<std::pair<size_t, Link>> links;
        for (size_t i = 0; i < names.size(); ++i) {
            uint32_t hash = 0;
            if (!linkHash(names[i], hash)) {
                continue;
            }
            size_t first = i;
            const std::filesystem::path path = std::filesystem::path(folders[f]) / names[i];
            std::error_code lec;
            const std::filesystem::path target = std::filesystem::read_symlink(path, lec);
            if (!lec && !target.has_parent_path()) {
                auto t = place.find(target.string());
                if (t != place.end()) {
                    linked[t->first] = i;
                    first = std::min(first, t->second);
                }
            }
            links.push_back({i, Link{hash, first}});
        }
        for (const auto& [i, link] : links) {
            m_links[link.hash].push_back(m_files.size());
            m_files.push_back(FolderFile{(std::filesystem::path(folders[f]) / names[i]).string(),
                                         storeOrder(1 + f, link.first, 0), false});
        }
        // Every other file is read now, as the file is.
        for (size_t i = 0; i < names.size(); ++i) {
            uint32_t hash = 0;
            if (linkHash(names[i], hash) || linked.count(names[i]) != 0) {
                continue;
            }
            const std::filesystem::path path = std::filesystem::path(folders[f]) / names[i];
            std::error_code fec;
            if (!std::filesystem::is_regular_file(path, fec)) {
                continue;
            }
            ++m_filesRead;
            std::vector<std::string> ders = fileCertificates(path.string());
            for (size_t k = 0; k < ders.size(); ++k) {
                addCert(std::move(ders[k]), storeOrder(1 + f, i, k));
            }
        }
    }
}

void SystemRootSnapshot::readFolderFile(size_t index) const {
    FolderFile& file = m_files[index];
    if (file.read) {
        return;
    }
    file.read = true;
    ++m_filesRead;
    std::vector<std::string> ders = fileCertificates(file.path);
    for (size_t k = 0; k < ders.size(); ++k) {
        addCert(std::move(ders[k]), file.order + k);
    }
}

void SystemRootSnapshot::readAllFiles() const {
    for (size_t i = 0; i < m_files.size(); ++i) {
        readFolderFile(i);
    }
}

bool SystemRootSnapshot::parsed(Cert& c) const {
    if (c.state == 0) {
        c.state = -1;
        LogNull quiet;
        const std::string& der = c.entry.der;
        winsys::SysCertContext* ctx = dynCertCreateCertificateContext(
            winsys::kX509Asn1Encoding, reinterpret_cast<const uint8_t*>(der.data()),
            static_cast<uint32_t>(der.size()), quiet);
        if (ctx != nullptr) {
            DataBuffer ski;
            DataBuffer aki;
            msCertKeyIdentifier(ctx, ski, aki);
            c.entry.ski = bytesOf(ski);
            c.entry.aki = bytesOf(aki);
            XString subject;
            (void)msCertSubjectDnText(ctx, quiet, subject);
            c.entry.subjectText = subject.getUtf8();
            c.entry.notBefore = ctx->notBefore;
            c.entry.notAfter = ctx->notAfter;
            if (ctx->cert == nullptr || !trustAnchorKey(*ctx->cert, c.anchorKey, quiet)) {
                c.anchorKey.clear();
            }
            if (c.subject.empty()) {
                c.subject = bytesOf(ctx->subjectBlob);
            }
            (void)dynCertFreeCertificateContext(ctx, quiet);
            c.state = 1;
        }
    }
    return c.state == 1;
}

std::vector<SystemRootSnapshot::Cert*> SystemRootSnapshot::named(const uint8_t* name,
                                                                 size_t n) const {
    std::vector<Cert*> out;
    std::string canonical;
    const bool hashable = canonicalName(name, n, canonical);
    auto sameName = [&](Cert& c) {
        if (!hashable) {
            return parsed(c) && c.subject.size() == n &&
                   std::memcmp(c.subject.data(), name, n) == 0;
        }
        if (c.hashed) {
            return c.canonical == canonical;
        }
        std::string other;
        return parsed(c) &&
               canonicalName(reinterpret_cast<const uint8_t*>(c.subject.data()), c.subject.size(),
                             other) &&
               other == canonical;
    };
    if (!hashable) {
        // Not a Name the index can hash: compared as it is, over all of it.
        for (Cert* c : all()) {
            if (sameName(*c)) {
                out.push_back(c);
            }
        }
        return out;
    }
    const uint32_t hash = canonicalNameHash(canonical);
    auto links = m_links.find(hash);
    if (links != m_links.end()) {
        for (size_t i : links->second) {
            readFolderFile(i);
        }
    }
    auto range = m_byHash.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        if (sameName(*it->second)) {
            out.push_back(it->second);
        }
    }
    for (Cert* c : m_unhashed) {
        if (sameName(*c)) {
            out.push_back(c);
        }
    }
    std::sort(out.begin(), out.end(),
              [](const Cert* a, const Cert* b) { return a->order < b->order; });
    out.erase(std::remove_if(out.begin(), out.end(), [this](Cert* c) { return !parsed(*c); }),
              out.end());
    return out;
}

std::vector<SystemRootSnapshot::Cert*> SystemRootSnapshot::all() const {
    readAllFiles();
    std::vector<Cert*> out;
    out.reserve(m_certs.size());
    for (const std::unique_ptr<Cert>& c : m_certs) {
        out.push_back(c.get());
    }
    std::sort(out.begin(), out.end(),
              [](const Cert* a, const Cert* b) { return a->order < b->order; });
    return out;
}

namespace {

// The rule of the key identifier searches over certificates in store order
// whose identifier matches: the first self-signed one when preferred, else
// the first.
template <typename Certs>
const SystemRootEntry* pickByKeyId(const Certs& matches, bool preferSelfSigned) {
    if (matches.empty()) {
        return nullptr;
    }
    if (preferSelfSigned) {
        for (const SystemRootEntry* e : matches) {
            if (e->aki == e->ski) {
                return e;
            }
        }
    }
    return matches.front();
}

// The first unexpired, else the first expired.
template <typename Certs>
const SystemRootEntry* pickUnexpired(const Certs& matches) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    for (const SystemRootEntry* e : matches) {
        if (!expiredNow(*e, now)) {
            return e;
        }
    }
    return matches.empty() ? nullptr : matches.front();
}

}  // namespace

const SystemRootEntry* SystemRootSnapshot::findBySubjectKeyId(const DataBuffer& ski,
                                                              bool preferSelfSigned) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const std::string wanted = bytesOf(ski);
    std::vector<const SystemRootEntry*> matches;
    for (Cert* c : all()) {
        // The identifier read without parsing rules out most of them.
        if ((c->skiKnown && c->ski != wanted) || !parsed(*c) || c->entry.ski != wanted) {
            continue;
        }
        matches.push_back(&c->entry);
    }
    return pickByKeyId(matches, preferSelfSigned);
}

const SystemRootEntry* SystemRootSnapshot::findBySubjectPart(const char* partName,
                                                             XString& value) const {
    std::lock_guard<std::mutex> lock(m_lock);
    const SubjectPattern pattern(partName, value);
    LogNull quiet;
    std::vector<const SystemRootEntry*> matches;
    for (Cert* c : all()) {
        // The subject's text from its Name, as a parse would read it, when
        // its fields were read; a certificate that matches is parsed.
        if (!c->textKnown) {
            XString text;
            DataBuffer blob;
            if (c->state == 0 && !c->subject.empty() &&
                blob.append(c->subject.data(), static_cast<uint32_t>(c->subject.size()))) {
                (void)msNameBlobText(blob, quiet, text);
            } else if (parsed(*c)) {
                (void)text.appendUtf8(c->entry.subjectText.c_str());
            }
            c->text = text.getUtf8();
            c->textKnown = true;
        }
        XString subject;
        (void)subject.appendUtf8(c->text.c_str());
        if (pattern.matches(subject) && parsed(*c)) {
            matches.push_back(&c->entry);
        }
    }
    return pickUnexpired(matches);
}

const SystemRootEntry* SystemRootSnapshot::findBySubjectName(const DataBuffer& name,
                                                             const DataBuffer* ski,
                                                             bool preferSelfSigned) const {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<const SystemRootEntry*> matches;
    const std::string wanted = ski != nullptr ? bytesOf(*ski) : std::string();
    for (Cert* c : named(name.getData(), name.getSize())) {
        if (ski == nullptr || c->entry.ski == wanted) {
            matches.push_back(&c->entry);
        }
    }
    return ski != nullptr ? pickByKeyId(matches, preferSelfSigned) : pickUnexpired(matches);
}

bool SystemRootSnapshot::isAnchor(const std::string& key) const {
    // The key starts with the subject Name's length and a ':'.
    const size_t colon = key.find(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    const size_t length = std::strtoul(key.substr(0, colon).c_str(), nullptr, 10);
    if (length > key.size() - colon - 1) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    const auto* name = reinterpret_cast<const uint8_t*>(key.data() + colon + 1);
    for (Cert* c : named(name, length)) {
        if (c->anchorKey == key) {
            return true;
        }
    }
    return false;
}

size_t SystemRootSnapshot::size() const {
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (Cert* c : all()) {
        n += parsed(*c) ? 1 : 0;
    }
    return n;
}

size_t SystemRootSnapshot::folderFilesRead() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_filesRead;
}

}  // namespace zavora
