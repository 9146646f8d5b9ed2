#include "http/cookies/CookieStoreIndex.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <new>
#include <tuple>
#include <utility>

#include "core/base/CritSecExitor.h"
#include "core/containers/zvHashMap.h"
#include "core/text/StringBuffer.h"

namespace zavora {

namespace {

std::atomic<uint64_t> g_lastMark{0};

// The folder indexes, the one used last at the front. Made on first use and
// kept for the life of the process (threads of the pool may save a cookie
// while the process ends, so it is never freed).
struct FolderIndexes {
    ZavoraCritSec lock;
    std::list<std::pair<std::string, CookieStoreIndex*>> byFolder;
    // Indexes no longer handed out, emptied: a thread may still hold one.
    std::vector<CookieStoreIndex*> retired;
};

FolderIndexes& folderIndexes() {
    static FolderIndexes* const all = new FolderIndexes();
    return *all;
}

}  // namespace

CookieStoreIndex* CookieStoreIndex::forFolder(const char* folder) {
    FolderIndexes& all = folderIndexes();
    CritSecExitor lock(&all.lock);
    const std::string key = folder == nullptr ? "" : folder;
    for (auto it = all.byFolder.begin(); it != all.byFolder.end(); ++it) {
        if (it->first == key) {
            all.byFolder.splice(all.byFolder.begin(), all.byFolder, it);
            return all.byFolder.front().second;
        }
    }
    auto* index = new (std::nothrow) CookieStoreIndex();
    if (index == nullptr) {
        return nullptr;
    }
    all.byFolder.emplace_front(key, index);
    if (all.byFolder.size() > kMaxFolders) {
        // Another thread may still use the index it was given: it is
        // emptied and kept, only no longer handed out.
        CookieStoreIndex* old = all.byFolder.back().second;
        all.byFolder.pop_back();
        old->clear();
        all.retired.push_back(old);
    }
    return index;
}

CookieStoreIndex* CookieStoreIndex::forMap(_zvHashMap& memory) {
    StringBuffer key;
    (void)key.append(kMapKey);
    if (auto* found = dynamic_cast<CookieStoreIndex*>(memory.lookupSb(key))) {
        return found;
    }
    auto* index = new (std::nothrow) CookieStoreIndex();
    if (index == nullptr) {
        return nullptr;
    }
    if (!memory.insert(kMapKey, index)) {
        delete index;
        return nullptr;
    }
    return index;
}

uint64_t CookieStoreIndex::nextMark() { return g_lastMark.fetch_add(1) + 1; }

uint64_t CookieStoreIndex::markOf(const std::string& doc, const std::string& key) {
    CritSecExitor lock(&m_lock);
    auto d = m_docs.find(doc);
    if (d == m_docs.end()) {
        return 0;
    }
    auto m = d->second.marks.find(key);
    return m == d->second.marks.end() ? 0 : m->second;
}

void CookieStoreIndex::record(const std::string& doc, const std::vector<std::string>& keys,
                              const std::unordered_map<std::string, uint64_t>& newMarks,
                              Signature sig) {
    CritSecExitor lock(&m_lock);
    Doc& d = m_docs[doc];
    std::unordered_map<std::string, uint64_t> marks;
    for (const std::string& k : keys) {
        auto fresh = newMarks.find(k);
        if (fresh != newMarks.end()) {
            marks[k] = fresh->second;
            continue;
        }
        auto old = d.marks.find(k);
        if (old != d.marks.end()) {
            marks[k] = old->second;
        }
    }
    d.keys = keys;
    d.marks = std::move(marks);
    d.sig = sig;
}

void CookieStoreIndex::markUsed(const std::string& doc, const std::vector<std::string>& keys) {
    CritSecExitor lock(&m_lock);
    Doc& d = m_docs[doc];
    for (const std::string& k : keys) {
        d.marks[k] = nextMark();
    }
}

void CookieStoreIndex::clear() {
    CritSecExitor lock(&m_lock);
    m_docs.clear();
}

void CookieStoreIndex::forget(const std::string& doc) {
    CritSecExitor lock(&m_lock);
    m_docs.erase(doc);
}

bool CookieStoreIndex::hasSignature(const std::string& doc, Signature sig) {
    CritSecExitor lock(&m_lock);
    auto d = m_docs.find(doc);
    return d != m_docs.end() && sig.size >= 0 && d->second.sig.size == sig.size &&
           d->second.sig.mtimeNs == sig.mtimeNs;
}

std::vector<std::string> CookieStoreIndex::documents() {
    CritSecExitor lock(&m_lock);
    std::vector<std::string> names;
    names.reserve(m_docs.size());
    for (const auto& [name, d] : m_docs) {
        names.push_back(name);
    }
    return names;
}

uint64_t CookieStoreIndex::total() {
    CritSecExitor lock(&m_lock);
    uint64_t n = 0;
    for (const auto& [name, d] : m_docs) {
        n += d.keys.size();
    }
    return n;
}

CookieStoreIndex::Victims CookieStoreIndex::victims(uint64_t bound) {
    CritSecExitor lock(&m_lock);
    // (mark, document, position): the order of eviction.
    using Entry = std::tuple<uint64_t, const Doc*, size_t, const std::string*>;
    std::vector<Entry> all;
    std::vector<const std::string*> docNames;
    for (const auto& [name, d] : m_docs) {
        for (size_t i = 0; i < d.keys.size(); ++i) {
            auto m = d.marks.find(d.keys[i]);
            all.emplace_back(m == d.marks.end() ? 0 : m->second, &d, i, &name);
        }
    }
    Victims out;
    if (all.size() <= bound) {
        return out;
    }
    const size_t excess = all.size() - static_cast<size_t>(bound);
    auto before = [](const Entry& a, const Entry& b) {
        if (std::get<0>(a) != std::get<0>(b)) {
            return std::get<0>(a) < std::get<0>(b);
        }
        if (std::get<3>(a) != std::get<3>(b)) {
            return *std::get<3>(a) < *std::get<3>(b);
        }
        return std::get<2>(a) < std::get<2>(b);
    };
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(excess - 1), all.end(),
                     before);
    for (size_t i = 0; i < excess; ++i) {
        const Doc* d = std::get<1>(all[i]);
        out[*std::get<3>(all[i])].insert(d->keys[std::get<2>(all[i])]);
    }
    return out;
}

}  // namespace zavora
