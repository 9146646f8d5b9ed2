// The document model that a change of a cookie document works on: the
// entries of its elements and of the cookies set into it, their bounds, and
// what they become in the document; and the look of the process at a
// document, which tells the cookies changed since its last one.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/log/LogBase.h"
#include "doc/xml/ClsXml.h"
#include "http/cookies/CookieEviction.h"
#include "http/cookies/CookieFolder.h"
#include "http/cookies/CookieMgrInternal.h"
#include "http/cookies/CookieStoreIndex.h"
#include "http/cookies/zvCookie.h"

namespace zavora {

namespace cookiemgr {

namespace {

// Past this many elements removed from a document at once, DocModel makes
// the document again rather than detach each.
constexpr size_t kDetachAtMost = 256;

// The "key" attribute of a new element: the cookie's domain, ",", its path,
// ",", its name.
std::string cookieKey(const _zvCookie& c) {
    std::string key(c.domain.getString(), c.domain.getSize());
    key += ',';
    key.append(c.path.getString(), c.path.getSize());
    key += ',';
    key.append(c.name.getString(), c.name.getSize());
    return key;
}

}  // namespace

std::string cookieIdOf(const _zvCookie& c) {
    return cookieId(viewOf(c.domain), viewOf(c.path), viewOf(c.name));
}

DocModel::~DocModel() {
    for (Entry& e : entries) {
        if (e.el != nullptr) {
            e.el->decRefCountChecked();
        }
    }
}

void DocModel::readElements(ClsXml& root, CookieStoreIndex* index, const std::string& doc) {
    const int32_t n = root.getNumChildren();
    entries.reserve(static_cast<size_t>(n));
    StringBuffer key, domain, path, name, expire;
    for (int32_t i = 0; i < n; ++i) {
        ClsXml* el = root.GetChild(i);
        if (el == nullptr) {
            continue;
        }
        Entry e;
        e.el = el;
        key.clear();
        (void)el->getAttrValue("key", key);
        e.key.assign(key.getString(), key.getSize());
        if (readElementIdentity(*el, key, domain, path, name)) {
            e.domain.assign(domain.getString(), domain.getSize());
            e.path.assign(path.getString(), path.getSize());
            e.name.assign(name.getString(), name.getSize());
            e.id = cookieId(e.domain, e.path, e.name);
        } else {
            // No cookie of ours: kept as it is, never matched.
            e.id = "?" + e.key;
        }
        e.group = boundGroupOf(e.domain, groups);
        expire.clear();
        (void)el->getAttrValue("expire", expire);
        e.expire.assign(expire.getString(), expire.getSize());
        e.secure = el->hasAttrWithValue("secure", "yes");
        add(std::move(e));
    }
    if (index != nullptr) {
        readMarks(*index, doc);
    }
}

void DocModel::readMarks(CookieStoreIndex& index, const std::string& doc) {
    // A few entries are looked up one by one; many, in one pass over the
    // document's marks.
    if (entries.size() <= 8) {
        for (Entry& e : entries) {
            if (e.set == nullptr) {
                e.mark = index.markOf(doc, e.id);
            }
        }
        return;
    }
    index.eachMark(doc, [this](const std::string& id, uint64_t mark) {
        auto it = byId.find(id);
        if (it != byId.end() && entries[it->second].set == nullptr) {
            entries[it->second].mark = mark;
        }
    });
}

void DocModel::add(Entry&& e) {
    const size_t at = entries.size();
    // A document with one cookie twice: the first is the one a save finds.
    if (e.el == nullptr) {
        byId[e.id] = at;
    } else {
        (void)byId.emplace(e.id, at);
    }
    byName[e.name].push_back(at);
    entries.push_back(std::move(e));
}

Entry* DocModel::live(const std::string& id) {
    auto it = byId.find(id);
    if (it == byId.end() || entries[it->second].removed) {
        return nullptr;
    }
    return &entries[it->second];
}

void DocModel::set(const _zvCookie& c, std::string id) {
    changed = true;
    if (Entry* e = live(id)) {
        e->set = &c;
        e->secure = c.secure;
        e->expire.assign(c.expire.getString(), c.expire.getSize());
        e->mark = CookieStoreIndex::nextMark();
        return;
    }
    Entry fresh;
    fresh.set = &c;
    fresh.id = std::move(id);
    fresh.key = cookieKey(c);
    fresh.domain.assign(c.domain.getString(), c.domain.getSize());
    fresh.path.assign(c.path.getString(), c.path.getSize());
    fresh.name.assign(c.name.getString(), c.name.getSize());
    fresh.expire.assign(c.expire.getString(), c.expire.getSize());
    fresh.group = boundGroupOf(fresh.domain, groups);
    fresh.secure = c.secure;
    fresh.mark = CookieStoreIndex::nextMark();
    add(std::move(fresh));
}

void DocModel::adopt(const Entry& from, const _zvCookie& c, uint64_t mark) {
    Entry e = from;
    e.el = nullptr;  // the element stays the other document's
    e.set = &c;
    e.removed = false;
    e.mark = mark;
    changed = true;
    add(std::move(e));
}

bool DocModel::remove(const std::string& id) {
    Entry* e = live(id);
    if (e == nullptr) {
        return false;
    }
    e->removed = true;
    changed = true;
    return true;
}

size_t DocModel::removeAll(const std::unordered_set<std::string>& ids) {
    size_t n = 0;
    for (Entry& e : entries) {
        if (!e.removed && ids.count(e.id) != 0) {
            e.removed = true;
            ++n;
        }
    }
    changed = changed || n != 0;
    return n;
}

bool DocModel::empty() const {
    return std::all_of(entries.begin(), entries.end(), [](const Entry& e) { return e.removed; });
}

uint64_t DocModel::printOf(Entry& e) {
    // A cookie set is printed once it is written into its element: the
    // print is always of what an element holds, as read.
    return e.el != nullptr && (e.set == nullptr || e.written) ? elementPrint(*e.el, e.id) : 0;
}

uint64_t DocModel::printOfId(const std::string& id) {
    Entry* e = live(id);
    return e != nullptr ? printOf(*e) : 0;
}

bool DocModel::shadowsSecureCookie(const _zvCookie& c) const {
    auto it = byName.find(std::string(c.name.getString(), c.name.getSize()));
    if (it == byName.end()) {
        return false;
    }
    for (size_t i : it->second) {
        const Entry& e = entries[i];
        if (!e.removed && e.secure && shadowsSecure(c, e.domain.c_str(), e.path.c_str())) {
            return true;
        }
    }
    return false;
}

bool DocModel::pastBound(size_t limit) const {
    if (entries.size() <= limit) {
        return false;
    }
    std::unordered_map<std::string_view, size_t> counts;
    for (const Entry& e : entries) {
        if (!e.removed && ++counts[e.group] > limit) {
            return true;
        }
    }
    return false;
}

size_t DocModel::bound(size_t limit) {
    std::unordered_map<std::string_view, size_t> counts;
    for (const Entry& e : entries) {
        if (!e.removed) {
            ++counts[e.group];
        }
    }
    // Only the domains past the bound are ranked, each in room made once.
    RanksByDomain byDomain;
    for (const auto& [group, count] : counts) {
        if (count > limit) {
            byDomain[group].reserve(count);
        }
    }
    if (byDomain.empty()) {
        return 0;
    }
    StringBuffer expire;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        auto g = e.removed ? byDomain.end() : byDomain.find(e.group);
        if (g == byDomain.end()) {
            continue;
        }
        expire.setString(e.expire.c_str());
        g->second.push_back({_zvCookie::expiryPassed(expire), e.secure, e.mark, {}, i});
    }
    const std::vector<size_t> gone = pastTheBound(byDomain, limit);
    for (size_t i : gone) {
        entries[i].removed = true;
    }
    changed = true;
    return gone.size();
}

bool DocModel::applyTo(ClsXml& root, LogBase& log) {
    bool ok = true;
    size_t removedElements = 0;
    for (const Entry& e : entries) {
        removedElements += e.el != nullptr && e.removed ? 1 : 0;
    }
    // Each element detached is looked for among its siblings: past a few
    // hundred (a document far past the bounds), the document is made
    // again from the elements kept instead.
    const bool remake = removedElements > kDetachAtMost;
    StringBuffer kept;
    StringBuffer piece;
    ok = !remake || kept.append("<cookies>");
    for (Entry& e : entries) {
        if (e.el != nullptr) {
            if (e.removed) {
                if (!remake) {
                    e.el->RemoveFromTree();
                }
                continue;
            }
            if (e.set != nullptr) {
                ok = writeElementFields(*e.el, *e.set, false, log) && ok;
                e.written = true;
            }
            if (remake) {
                e.el->setEmitXmlDecl(false);
                ok = e.el->getXmlSb(true, piece) && kept.appendSb(piece) && ok;
                piece.secureClear();
            }
        }
    }
    if (remake) {
        ok = ok && kept.append("</cookies>") && root.loadXmlText(kept, true, log);
        kept.secureClear();
    }
    for (Entry& e : entries) {
        if (e.el != nullptr || e.removed) {
            continue;
        }
        ClsXml* el = root.newChildAsCls("cookie", nullptr);
        if (el == nullptr) {
            return false;
        }
        // The entry holds the new element from now on.
        e.el = el;
        e.written = true;
        ok = el->addAttribute("key", e.key.c_str(), log) && ok;
        // A domain holding a ',' cannot be read back from the key alone.
        if (e.domain.find(',') != std::string::npos) {
            ok = el->addAttribute("domain", e.domain.c_str(), log) && ok;
        }
        ok = writeElementFields(*el, *e.set, true, log) && ok;
    }
    return ok;
}

void DocModel::cookiesInOrder(std::vector<CookieStoreIndex::Cookie>& out,
                              std::unordered_map<std::string, uint64_t>& marks) const {
    out.reserve(entries.size());
    for (const Entry& e : entries) {
        if (e.removed) {
            continue;
        }
        CookieStoreIndex::Cookie c;
        c.id = e.id;
        c.group = e.group;
        c.expire = e.expire;
        c.secure = e.secure;
        out.push_back(std::move(c));
        if (e.set != nullptr) {
            marks[e.id] = e.mark;
        }
    }
}

void recordDocument(CookieStoreIndex& index, const DocTarget& doc, const DocModel& model,
                    const os::FileStamp& stamp) {
    std::vector<CookieStoreIndex::Cookie> cookies;
    std::unordered_map<std::string, uint64_t> marks;
    model.cookiesInOrder(cookies, marks);
    index.record(doc.name, std::move(cookies), marks, stamp);
}

// ---- The look of the process at a document ----

std::vector<std::string> changedSinceLastLook(CookieStoreIndex& index, CookieFolder& folder,
                                              const std::string& doc,
                                              const CookieFolder::View& view, size_t count,
                                              const std::function<const std::string&(size_t)>& idAt,
                                              const std::function<uint64_t(size_t)>& printAt) {
    std::vector<std::string> changed;
    CookieStoreIndex::Look last;
    if (!index.lastLook(doc, last)) {
        return changed;
    }
    if (view.journalTellsSince(last.view)) {
        if (view.stamp <= last.view.stamp) {
            return changed;
        }
        // The journal names every cookie changed since the last look, even
        // one set again as it was.
        CookieFolder::Changes changes;
        const bool told = folder.readChanges(changes, last.view.stamp) &&
                          changes.covers(last.view.lockFile, last.view.stamp);
        for (size_t i = 0; i < count; ++i) {
            // Changes the journal no longer holds: every cookie is new.
            if (!told || changes.lastChange(doc, idAt(i)) > last.view.stamp) {
                changed.push_back(idAt(i));
            }
        }
    } else if (last.hasPrints) {
        // A version that keeps no journal wrote the folder since: a cookie
        // whose print the process did not see changed.
        for (size_t i = 0; i < count; ++i) {
            if (!std::binary_search(last.prints.begin(), last.prints.end(), printAt(i))) {
                changed.push_back(idAt(i));
            }
        }
    }
    return changed;
}

}  // namespace cookiemgr

}  // namespace zavora
