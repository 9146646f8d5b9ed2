#pragma once
// What the process knows of the cookie documents of one store: their
// cookies, how many each registrable domain holds, and the order in which
// they were last used.

#include <cstdint>
#include <functional>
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
#include "http/cookies/CookieEviction.h"
#include "http/cookies/CookieFolder.h"

namespace zavora {

class _zvHashMap;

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
// What the process last looked at of each document of a folder is kept too:
// the version (the file's stamp), the folder's view then (the stamp of the
// last change its journal of changes told, CookieFolder::View) and a print
// of each cookie it held. A cookie that another process or object changed
// since the process last looked at its document (set, even as it was, or
// deleted and set again) is one it has not seen, and counts as used when
// the process first sees it, after its write (cookiemgr::changedSinceLastLook): the
// journal says which cookies changed; where it cannot (a version that keeps
// no journal wrote the folder since), the prints do. So the marks of one
// object, which know only what it sent, never make a cookie written after
// its view the least recently used. The first look at a document marks
// nothing: the process knows nothing then of what came before. The prints
// are a cache bounded by what the store holds (kMaxPrints in all, the
// documents looked at longest ago dropping theirs first).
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
    // Twice the cookies a store holds (CookieMgr::kMaxCookiesInAll).
    static constexpr size_t kMaxPrints = 6000;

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
    // Calls `found` with the mark of each cookie of the document that has
    // one (under the index's lock: `found` takes no lock).
    void eachMark(const std::string& doc,
                  const std::function<void(const std::string& id, uint64_t mark)>& found);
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
    // The names of the documents known.
    std::vector<std::string> documents();
    // The names of the documents known that end with '_' and `doc`
    // ("a_city_ca_us.xml" for "city_ca_us.xml").
    std::vector<std::string> documentsBelow(const std::string& doc);
    // The cookies of every document known (a running figure).
    uint64_t total();

    // The process's last look at a document.
    struct Look {
        os::FileStamp version;         // the version it saw whole
        CookieFolder::View view;       // the folder's view then
        std::vector<uint64_t> prints;  // of its cookies then, sorted; none once dropped
        bool hasPrints = false;
    };
    // Whether the process saw every cookie of the version `stamp` of the
    // document as it is (it looked at that version, or wrote it over one it
    // had seen): then nothing in it is new to the process. False for a
    // document of the memory map (size -1).
    bool sawVersion(const std::string& doc, const os::FileStamp& stamp);
    // The process's last look at the document; false when it never looked.
    bool lastLook(const std::string& doc, Look& out);
    // The process looked at the version `stamp` of the document, in the
    // folder's `view`: the cookies `unseen` (changed since its last look)
    // count as used now, and `prints` are those of the cookies it holds.
    void lookedAt(const std::string& doc, const std::vector<std::string>& unseen,
                  std::vector<uint64_t>&& prints, const os::FileStamp& stamp,
                  const CookieFolder::View& view);
    // The process wrote the version `written` of the document over the
    // version `read` (size -1: none), leaving the folder in `view`: when it
    // had seen `read` whole, it has seen `written` whole (the cookies it
    // set, by the journal; the prints of those it did not set stay); else
    // nothing is noted.
    void wrote(const std::string& doc, const os::FileStamp& read, const os::FileStamp& written,
               const CookieFolder::View& view);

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
        // The last look (lookedAt, wrote), and when it was (the order of
        // looks, for the bound on prints).
        bool looked = false;
        Look look;
        uint64_t lookOrder = 0;
    };
    // Takes the document's cookies out of the running figures.
    void uncount(const Doc& d);
    // The document of that name, made when new (under the lock).
    Doc& docNamed(const std::string& doc);
    // Takes a document that goes out of m_below (under the lock).
    void unlistBelow(const std::string& doc);
    // Drops the prints of the documents looked at longest ago while more
    // than kMaxPrints are kept (under the lock).
    void boundPrints();

    ZavoraCritSec m_lock;
    std::map<std::string, Doc> m_docs;
    // The documents by each end of their name after a '_'.
    std::unordered_map<std::string, std::vector<std::string>> m_below;
    uint64_t m_total = 0;
    uint64_t m_prints = 0;
    uint64_t m_looks = 0;
    std::unordered_map<std::string, uint64_t> m_perGroup;
    bool m_folderKnown = false;
    uint64_t m_folderGeneration = 0;
    os::FileStamp m_folderStamp;
};

}  // namespace zavora
