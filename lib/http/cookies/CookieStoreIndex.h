#pragma once
// What the process knows of the cookie documents of one store: their
// cookies, how many each registrable domain holds, and the order in which
// they were last used.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/ZavoraCritSec.h"
#include "core/base/ZavoraObject.h"
#include "core/os/File.h"

namespace zavora {

class _zvHashMap;

// A cookie's place in the order of eviction (RFC 6265bis section 5.7):
// expired cookies first, whatever their kind; then those without Secure,
// then the others; within each, the least recently used first (the smaller
// mark of use, see CookieStoreIndex), then by place (the document's name,
// then the position in it). The one order of the bound of a domain, of the
// bound of a store, and of the cookies a load leaves out.
struct EvictionRank {
    bool expired = false;
    bool secure = false;
    uint64_t mark = 0;
    std::string_view doc;  // the document's name (not owned)
    size_t at = 0;

    // True when this cookie goes before `o`.
    bool operator<(const EvictionRank& o) const;
};

// The cookie documents of one store (a cookie folder, or the memory map of
// one HTTP object's settings) as this process last read or wrote them: each
// document's cookies in document order, with the registrable domain each
// counts in, and for the cookies used (set or sent) since, a mark of their
// last use. Marks come from one process-wide counter, so a larger mark is a
// later use; a cookie without one was last used before every marked cookie
// (the files keep no time of use, so after a restart the order of the
// documents stands for the order of use). The number of cookies of the
// store, and of each registrable domain, is kept as a running figure.
// CookieMgr bounds the store with it.
//
// What the process has seen of each document of a folder is kept too (a
// print of each cookie as it was, CookieMgr's elementPrint): a cookie that
// another process or object wrote since the process last looked at its
// document is one it has not seen, and counts as used when the process
// first sees it, which is after its write (lookedAt). So the marks of one
// object, which know only what it sent, never make a cookie written after
// its view the least recently used. The first look at a document marks
// nothing: the process knows nothing then of what came before.
//
// A folder's index also keeps the state of the folder it last saw (the
// generation its writers count in the folder's lock file, and the folder's
// stamp): while both are unchanged, no other process changed the folder and
// the index needs no new look at the files.
//
// A folder's index lives as long as the process, one per folder text (at
// most kMaxFolders; past that the index of the folder used longest ago is
// emptied and set aside, and a new one is built from the files when that
// folder is used again). A memory map's index is kept in the map itself
// under kMapKey, a key no cookie document has (their names end in ".xml"),
// and dies with the map.
//
// Thread-safe: every operation holds the index's own lock, which is taken
// after the folder's locks and never held while another lock is taken.
class CookieStoreIndex : public ZavoraObject {
public:
    static constexpr const char* kMapKey = "cookie-store-index";
    static constexpr uint32_t kMaxFolders = 64;

    // One cookie of a document.
    struct Cookie {
        std::string id;      // its identity (domain, path and name; see CookieMgr)
        std::string group;   // the registrable domain its bound counts in
        std::string expire;  // its expiry text, empty for none
        bool secure = false;
        // The expiry as seconds since 1970 (INT64_MAX: none, or a text that
        // is no date); record() fills it.
        int64_t expiresAt = INT64_MAX;
    };
    // Identities to remove, by document name.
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

    // The mark of the cookie in the document; 0 when it was not used since
    // the index learnt of it.
    uint64_t markOf(const std::string& doc, const std::string& id);
    // The document now holds these cookies, in this order: the marks of
    // cookies it no longer holds are forgotten, and `newMarks` (cookies used
    // just now) are set. `stamp` is the file's (size -1 for a document of the
    // memory map).
    void record(const std::string& doc, std::vector<Cookie>&& cookies,
                const std::unordered_map<std::string, uint64_t>& newMarks,
                const os::FileStamp& stamp);
    // The cookies were used just now (sent in a request).
    void markUsed(const std::string& doc, const std::vector<std::string>& ids);
    void forget(const std::string& doc);
    // Forgets every document and the folder's state.
    void clear();
    // True when the document is known with this stamp.
    bool hasStamp(const std::string& doc, const os::FileStamp& stamp);
    // The names of the documents known (those whose name ends with
    // `endingWith`, when given).
    std::vector<std::string> documents(std::string_view endingWith = {});
    // The cookies of every document known (a running figure).
    uint64_t total();

    // Whether the process saw every cookie of the version `stamp` of the
    // document as it is (it looked at that version, or wrote it over one it
    // had seen): then nothing in it is new to the process. False for a
    // document of the memory map (size -1).
    bool sawVersion(const std::string& doc, const os::FileStamp& stamp);
    // The process looked at the version `stamp` of the document, which
    // holds these cookies (identity and print): each that it had not seen
    // as it is now counts as used now, unless this is the first look at the
    // document.
    void lookedAt(const std::string& doc,
                  const std::vector<std::pair<std::string, uint64_t>>& cookies,
                  const os::FileStamp& stamp);
    // The process wrote the version `written` of the document over the
    // version `read` (size -1: none), setting cookies of these prints: when
    // it had seen `read` whole, it has seen `written` whole.
    void wrote(const std::string& doc, const os::FileStamp& read,
               const std::vector<uint64_t>& setPrints, const os::FileStamp& written);

    // True when the folder was last seen in this state.
    bool folderSeen(uint64_t generation, const os::FileStamp& folder);
    void setFolderSeen(uint64_t generation, const os::FileStamp& folder);

    // The cookies to remove so that at most `bound` stay, in the order of
    // EvictionRank: cookies expired at `now` first; then, one at a time,
    // from the registrable domain holding the most cookies (a tie goes to
    // the one whose next cookie comes first), its cookies in that order.
    // Empty when within bound.
    Victims victims(uint64_t bound, int64_t now);

private:
    struct Doc {
        std::vector<Cookie> cookies;
        std::unordered_map<std::string, uint64_t> marks;
        os::FileStamp stamp;
        // The prints of the cookies the process has seen in the document
        // (lookedAt, wrote), and a version it saw whole (size -1: none).
        std::unordered_set<uint64_t> seen;
        os::FileStamp seenWhole;
        bool looked = false;
    };
    // Takes the document's cookies out of the running figures.
    void uncount(const Doc& d);

    ZavoraCritSec m_lock;
    std::map<std::string, Doc> m_docs;
    uint64_t m_total = 0;
    std::unordered_map<std::string, uint64_t> m_perGroup;
    bool m_folderKnown = false;
    uint64_t m_folderGeneration = 0;
    os::FileStamp m_folderStamp;
};

}  // namespace zavora
