#pragma once
// What the process knows of the cookie documents of one store: their keys
// and the order in which their cookies were last used.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base/ZavoraCritSec.h"
#include "core/base/ZavoraObject.h"

namespace zavora {

class _zvHashMap;

// The cookie documents of one store (a cookie folder, or the memory map of
// one HTTP object's settings) as this process last read or wrote them: each
// document's keys in document order, and for the cookies used (set or sent)
// since, a mark of their last use. Marks come from one process-wide counter,
// so a larger mark is a later use; a cookie without one was last used before
// every marked cookie (the files keep no time of use, so after a restart the
// order of the documents stands for the order of use). CookieMgr bounds the
// store with it, per document and in all, evicting the least recently used
// first.
//
// A folder's index lives as long as the process, one per folder text (at
// most kMaxFolders; past that the index of the folder used longest ago is
// emptied and set aside, and a new one is built from the files when that
// folder is used again). A memory map's index is
// kept in the map itself under kMapKey, a key no cookie document has (their
// names end in ".xml"), and dies with the map.
//
// Thread-safe: every operation holds the index's own lock, which is taken
// after a document's path lock and never held while another lock is taken.
class CookieStoreIndex : public ZavoraObject {
public:
    static constexpr const char* kMapKey = "cookie-store-index";
    static constexpr uint32_t kMaxFolders = 64;
    // A file's size and modification time (nanoseconds) when its keys were
    // read; size -1 for a document of the memory map or an unknown one.
    struct Signature {
        int64_t size = -1;
        int64_t mtimeNs = 0;
    };
    // Keys to remove, by document name.
    using Victims = std::map<std::string, std::unordered_set<std::string>>;

    CookieStoreIndex() = default;
    ~CookieStoreIndex() override = default;
    CookieStoreIndex(const CookieStoreIndex&) = delete;
    CookieStoreIndex& operator=(const CookieStoreIndex&) = delete;

    // The index of the folder (process-wide) or of the map (made in the map
    // on first use). Never deleted by the caller; null when memory runs out.
    static CookieStoreIndex* forFolder(const char* folder);
    static CookieStoreIndex* forMap(_zvHashMap& memory);

    // A mark larger than every one handed out before (process-wide).
    static uint64_t nextMark();

    // The mark of the key in the document; 0 when it was not used since the
    // index learnt of it.
    uint64_t markOf(const std::string& doc, const std::string& key);
    // The document now holds these keys, in this order: the marks of keys it
    // no longer holds are forgotten, and `newMarks` (keys used just now) are
    // set.
    void record(const std::string& doc, const std::vector<std::string>& keys,
                const std::unordered_map<std::string, uint64_t>& newMarks, Signature sig);
    // The keys were used just now (sent in a request).
    void markUsed(const std::string& doc, const std::vector<std::string>& keys);
    void forget(const std::string& doc);
    // Forgets every document.
    void clear();
    // True when the document is known with this signature.
    bool hasSignature(const std::string& doc, Signature sig);
    // The names of the documents known.
    std::vector<std::string> documents();
    // The cookies of every document known.
    uint64_t total();
    // The cookies to remove so that at most `bound` stay: the least recently
    // used first (unmarked ones before marked, in the order of the documents'
    // names and, within one, in document order). Empty when within bound.
    Victims victims(uint64_t bound);

private:
    struct Doc {
        std::vector<std::string> keys;
        std::unordered_map<std::string, uint64_t> marks;
        Signature sig;
    };

    ZavoraCritSec m_lock;
    std::map<std::string, Doc> m_docs;
};

}  // namespace zavora
