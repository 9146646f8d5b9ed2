/*
 * Keeps, for each cookie folder or memory map, an in-process picture of its documents and picks
 * the cookies to drop when there are too many. forFolder or forMap hands out the index, record
 * replaces a document's cookies and adjusts the running counts, and markUsed and lookedAt stamp
 * cookies with rising marks that victims later ranks by. A document carries two separate file
 * stamps: the one record sets, which hasStamp compares, and the version of the last look, which
 * lookedAt and wrote set and sawVersion compares. victims only names cookies; the counts change
 * when a later record or forget tells the index of the removal.
 */
#include "http/cookies/CookieStoreIndex.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <new>
#include <queue>
#include <utility>

#include "core/base/CritSecExitor.h"
#include "core/containers/zvHashMap.h"
#include "core/text/StringBuffer.h"
#include "http/cookies/zvCookie.h"

namespace zavora {

namespace {

// Starts at 0 so that the first mark handed out is 1, which leaves 0 free to mean a cookie without
// a mark.
std::atomic<uint64_t> g_lastMark{0};

// The folder indexes, the one used last at the front. Made on first use and
// kept for the life of the process (threads of the pool may save a cookie
// while the process ends, so it is never freed).
struct FolderIndexes {
    // Guards both lists. forFolder takes an index's own lock while holding this one (through
    // clear), so code that holds an index's lock must not call forFolder.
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
    // A null folder and an empty one share the same index.
    const std::string key = folder == nullptr ? "" : folder;
    for (auto it = all.byFolder.begin(); it != all.byFolder.end(); ++it) {
        if (it->first == key) {
            // Moving the node to the front keeps the list in order of last use, which is what
            // makes the back the right one to retire.
            all.byFolder.splice(all.byFolder.begin(), all.byFolder, it);
            return all.byFolder.front().second;
        }
    }
    auto* index = new (std::nothrow) CookieStoreIndex();
    if (index == nullptr) {
        return nullptr;
    }
    all.byFolder.emplace_front(key, index);
    // The new index is already at the front, so the 65th folder pushes out the one used longest
    // ago and never itself.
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
    return objectInMap<CookieStoreIndex>(memory, kMapKey, true);
}

// Atomic because indexes with different locks draw from the same counter. fetch_add returns the
// value before the addition, hence the + 1.
uint64_t CookieStoreIndex::nextMark() { return g_lastMark.fetch_add(1) + 1; }

uint64_t CookieStoreIndex::markOf(const std::string& doc, const std::string& id) {
    CritSecExitor lock(&m_lock);
    auto d = m_docs.find(doc);
    if (d == m_docs.end()) {
        return 0;
    }
    auto m = d->second.marks.find(id);
    return m == d->second.marks.end() ? 0 : m->second;
}

// The marks come in no particular order, and `found` must not change them, since the loop walks
// the live map.
void CookieStoreIndex::eachMark(
    const std::string& doc,
    const std::function<void(const std::string& id, uint64_t mark)>& found) {
    CritSecExitor lock(&m_lock);
    auto d = m_docs.find(doc);
    if (d == m_docs.end()) {
        return;
    }
    for (const auto& [id, mark] : d->second.marks) {
        found(id, mark);
    }
}

// Reads the document's current cookie list, so it has to run before that list is replaced or
// erased. A group that falls to zero loses its entry, so the map holds no domains without cookies.
void CookieStoreIndex::uncount(const Doc& d) {
    m_total -= d.cookies.size();
    for (const Cookie& c : d.cookies) {
        auto g = m_perGroup.find(c.group);
        if (g != m_perGroup.end() && --g->second == 0) {
            m_perGroup.erase(g);
        }
    }
}

void CookieStoreIndex::record(const std::string& doc, std::vector<Cookie>&& cookies,
                              const std::unordered_map<std::string, uint64_t>& newMarks,
                              const os::FileStamp& stamp) {
    CritSecExitor lock(&m_lock);
    Doc& d = docNamed(doc);
    // Expiry texts already read keep their date: a save rewrites a whole
    // document, most of whose cookies did not change.
    std::unordered_map<std::string, const Cookie*> before;
    before.reserve(d.cookies.size());
    for (const Cookie& c : d.cookies) {
        // These pointers lead into the old list and are good only until d.cookies is replaced
        // below.
        before.emplace(c.id, &c);
    }
    std::unordered_map<std::string, uint64_t> marks;
    StringBuffer text;
    for (Cookie& c : cookies) {
        auto old = before.find(c.id);
        // The same text gives the same date, so only a new cookie or a changed expiry text is
        // parsed.
        if (old != before.end() && old->second->expire == c.expire) {
            c.expiresAt = old->second->expiresAt;
        } else {
            text.setString(c.expire.c_str());
            int64_t when = 0;
            // INT64_MAX is never below the current time, so victims never counts a cookie without
            // a readable date as expired.
            c.expiresAt = _zvCookie::expiryTime(text, when) ? when : INT64_MAX;
        }
        auto fresh = newMarks.find(c.id);
        if (fresh != newMarks.end()) {
            // A new mark takes precedence over the one the document already had.
            marks[c.id] = fresh->second;
            continue;
        }
        auto m = d.marks.find(c.id);
        if (m != d.marks.end()) {
            marks[c.id] = m->second;
        }
    }
    // The old cookies leave the figures while the document still holds them. With a total of 10,
    // replacing 3 cookies by 5 goes from 10 to 7 and then to 12.
    uncount(d);
    d.cookies = std::move(cookies);
    d.marks = std::move(marks);
    d.stamp = stamp;
    m_total += d.cookies.size();
    for (const Cookie& c : d.cookies) {
        ++m_perGroup[c.group];
    }
}

void CookieStoreIndex::markUsed(const std::string& doc, const std::vector<std::string>& ids) {
    CritSecExitor lock(&m_lock);
    // Makes an entry without cookies when the document is not known yet. Marks may thus exist for
    // cookies not recorded; the next record keeps only those whose cookie it lists.
    Doc& d = docNamed(doc);
    for (const std::string& id : ids) {
        d.marks[id] = nextMark();
    }
}

CookieStoreIndex::Doc& CookieStoreIndex::docNamed(const std::string& doc) {
    auto [it, made] = m_docs.try_emplace(doc);
    if (made) {
        // Each end of the name after a '_' ("city_ca_us.xml" of
        // "a_city_ca_us.xml"), for documentsBelow.
        for (size_t at = doc.find('_'); at != std::string::npos; at = doc.find('_', at + 1)) {
            // "a_city_ca_us.xml" is listed under "city_ca_us.xml", "ca_us.xml" and "us.xml".
            // unlistBelow walks the name the same way, so the two loops must change together.
            m_below[doc.substr(at + 1)].push_back(doc);
        }
    }
    return it->second;
}

void CookieStoreIndex::unlistBelow(const std::string& doc) {
    for (size_t at = doc.find('_'); at != std::string::npos; at = doc.find('_', at + 1)) {
        auto it = m_below.find(doc.substr(at + 1));
        if (it != m_below.end()) {
            std::erase(it->second, doc);
            if (it->second.empty()) {
                m_below.erase(it);
            }
        }
    }
}

std::vector<std::string> CookieStoreIndex::documentsBelow(const std::string& doc) {
    CritSecExitor lock(&m_lock);
    auto it = m_below.find(doc);
    return it == m_below.end() ? std::vector<std::string>() : it->second;
}

void CookieStoreIndex::clear() {
    CritSecExitor lock(&m_lock);
    m_docs.clear();
    m_below.clear();
    m_perGroup.clear();
    m_total = 0;
    m_prints = 0;
    // Clearing the flag is enough: folderSeen then answers false whatever generation and stamp
    // remain.
    m_folderKnown = false;
}

void CookieStoreIndex::forget(const std::string& doc) {
    CritSecExitor lock(&m_lock);
    auto d = m_docs.find(doc);
    if (d != m_docs.end()) {
        uncount(d->second);
        // The prints leave the total before the entry goes; otherwise boundPrints would count
        // prints that no document holds.
        m_prints -= d->second.look.prints.size();
        unlistBelow(doc);
        m_docs.erase(d);
    }
}

bool CookieStoreIndex::hasStamp(const std::string& doc, const os::FileStamp& stamp) {
    CritSecExitor lock(&m_lock);
    auto d = m_docs.find(doc);
    // A negative size stands for no file, so it never matches, even when the stored stamp is
    // equal.
    return d != m_docs.end() && stamp.size >= 0 && d->second.stamp == stamp;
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
    return m_total;
}

bool CookieStoreIndex::sawVersion(const std::string& doc, const os::FileStamp& stamp) {
    CritSecExitor lock(&m_lock);
    auto d = m_docs.find(doc);
    return d != m_docs.end() && d->second.looked && stamp.size >= 0 &&
           d->second.look.version == stamp;
}

bool CookieStoreIndex::lastLook(const std::string& doc, Look& out) {
    CritSecExitor lock(&m_lock);
    auto d = m_docs.find(doc);
    if (d == m_docs.end() || !d->second.looked) {
        return false;
    }
    out = d->second.look;
    return true;
}

void CookieStoreIndex::lookedAt(const std::string& doc, const std::vector<std::string>& unseen,
                                std::vector<uint64_t>&& prints, const os::FileStamp& stamp,
                                const CookieFolder::View& view) {
    CritSecExitor lock(&m_lock);
    Doc& d = docNamed(doc);
    for (const std::string& id : unseen) {
        d.marks[id] = nextMark();
    }
    std::sort(prints.begin(), prints.end());
    m_prints -= d.look.prints.size();
    d.look.prints = std::move(prints);
    d.look.hasPrints = true;
    m_prints += d.look.prints.size();
    d.look.version = stamp;
    d.look.view = view;
    d.looked = true;
    d.lookOrder = ++m_looks;
    boundPrints();
}

void CookieStoreIndex::wrote(const std::string& doc, const os::FileStamp& read,
                             const os::FileStamp& written, const CookieFolder::View& view) {
    CritSecExitor lock(&m_lock);
    Doc& d = docNamed(doc);
    // Writing over an unseen version leaves the older look in place, so sawVersion stays false for
    // the new file and its foreign cookies can still be noticed.
    if (read.size >= 0 && !(d.looked && d.look.version == read)) {
        return;
    }
    d.look.version = written;
    d.look.view = view;
    d.looked = true;
    d.lookOrder = ++m_looks;
}

void CookieStoreIndex::boundPrints() {
    while (m_prints > kMaxPrints) {
        Doc* oldest = nullptr;
        for (auto& [name, d] : m_docs) {
            // An empty print list is passed over: dropping it frees nothing and would turn "held
            // no cookies" into "prints not known".
            if (d.look.hasPrints && !d.look.prints.empty() &&
                (oldest == nullptr || d.lookOrder < oldest->lookOrder)) {
                oldest = &d;
            }
        }
        if (oldest == nullptr) {
            return;
        }
        m_prints -= oldest->look.prints.size();
        oldest->look.prints.clear();
        // clear alone would keep the memory reserved.
        oldest->look.prints.shrink_to_fit();
        oldest->look.hasPrints = false;
    }
}

bool CookieStoreIndex::folderSeen(uint64_t generation, const os::FileStamp& folder) {
    CritSecExitor lock(&m_lock);
    // The flag is needed because the default generation and stamp could equal real ones before
    // setFolderSeen was called.
    return m_folderKnown && m_folderGeneration == generation && m_folderStamp == folder;
}

void CookieStoreIndex::setFolderSeen(uint64_t generation, const os::FileStamp& folder) {
    CritSecExitor lock(&m_lock);
    m_folderKnown = true;
    m_folderGeneration = generation;
    m_folderStamp = folder;
}

CookieStoreIndex::Victims CookieStoreIndex::victims(uint64_t bound, int64_t now) {
    CritSecExitor lock(&m_lock);
    Victims out;
    if (m_total <= bound) {
        return out;
    }
    uint64_t excess = m_total - bound;
    // A cookie that may go.
    struct Candidate {
        EvictionRank rank;
        // Points into m_docs, which cannot change while victims holds the lock; the result gets
        // copies.
        const std::string* id;
    };
    auto before = [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; };
    std::vector<Candidate> expired;
    std::unordered_map<std::string, std::vector<Candidate>> byGroup;
    for (const auto& [name, d] : m_docs) {
        for (size_t i = 0; i < d.cookies.size(); ++i) {
            const Cookie& c = d.cookies[i];
            auto m = d.marks.find(c.id);
            // A cookie that expires exactly at `now` is not gone yet.
            const bool gone = c.expiresAt < now;
            const Candidate k{{gone, c.secure, m == d.marks.end() ? 0 : m->second, name, i}, &c.id};
            if (gone) {
                expired.push_back(k);
            } else {
                byGroup[c.group].push_back(k);
            }
        }
    }
    // Expired cookies go first.
    std::sort(expired.begin(), expired.end(), before);
    // With 3005 cookies, a bound of 3000 and 2 expired, the excess falls from 5 to 3, and those 3
    // come from the groups.
    for (size_t i = 0; i < expired.size() && excess != 0; ++i, --excess) {
        out[std::string(expired[i].rank.doc)].insert(*expired[i].id);
    }
    if (excess == 0) {
        return out;
    }
    // Then one at a time from the registrable domain that holds the most.
    struct Group {
        std::vector<Candidate> order;
        size_t next = 0;
    };
    std::vector<Group> groups;
    groups.reserve(byGroup.size());
    for (auto& [name, list] : byGroup) {
        std::sort(list.begin(), list.end(), before);
        groups.push_back(Group{std::move(list), 0});
    }
    // The queue puts the greatest element on top, so "less" means fewer cookies left. On a tie the
    // arguments are swapped, which lifts the group whose next cookie ranks first.
    auto lessUrgent = [&](size_t a, size_t b) {
        const Group& ga = groups[a];
        const Group& gb = groups[b];
        const size_t na = ga.order.size() - ga.next;
        const size_t nb = gb.order.size() - gb.next;
        if (na != nb) {
            return na < nb;
        }
        return before(gb.order[gb.next], ga.order[ga.next]);
    };
    std::priority_queue<size_t, std::vector<size_t>, decltype(lessUrgent)> queue(lessUrgent);
    for (size_t i = 0; i < groups.size(); ++i) {
        if (!groups[i].order.empty()) {
            queue.push(i);
        }
    }
    while (excess != 0 && !queue.empty()) {
        const size_t g = queue.top();
        // The group must leave the queue before `next` moves, because the comparison reads `next`
        // and a change in place would break the heap order.
        queue.pop();
        Group& group = groups[g];
        const Candidate& k = group.order[group.next++];
        out[std::string(k.rank.doc)].insert(*k.id);
        --excess;
        if (group.next < group.order.size()) {
            // Goes back with its smaller count. Groups of 5 and 3 with an excess of 3 give up two
            // cookies from the first, and then the tie at 3 is settled by rank.
            queue.push(g);
        }
    }
    return out;
}

}  // namespace zavora
