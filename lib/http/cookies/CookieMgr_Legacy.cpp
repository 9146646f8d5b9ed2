// The documents an older version named: found for a host, read and merged
// into the document of today by a load, and moved to the documents of today
// by a save.
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/containers/ExtPtrArray.h"
#include "core/containers/zvHashMap.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "doc/xml/ClsXml.h"
#include "http/cookies/CookieFolder.h"
#include "http/cookies/CookieMgr.h"
#include "http/cookies/CookieMgrInternal.h"
#include "http/cookies/CookieStoreIndex.h"
#include "http/cookies/zvCookie.h"
#include "http/url/ZavoraUrl.h"
#include "net/socket/IpAddressText.h"

namespace zavora {

namespace cookiemgr {

namespace {

// The document an older version kept the cookies of the host `bare`
// (bareDomain) in, when its name is not `current`: that of the base domain the built-in rule
// gives (getBaseDomain, in `base`), which put the sites under one public
// suffix together (a.github.io and b.github.io in github_io.xml) and the
// hosts of some registrable domains apart (a.city.ca.us in
// a_city_ca_us.xml). False when the name is `current` or none can be made.
bool findLegacyDocument(const char* cookieDir, bool memMode, const StringBuffer& bare,
                        const std::string& current, StringBuffer& base, DocTarget& doc) {
    getBaseDomain(bare.getString(), base);
    StringBuffer file;
    if (bare.getSize() == 0 || !fileNameOf(base, file) || current == file.getString()) {
        return false;
    }
    locateDocument(cookieDir, memMode, std::string(file.getString(), file.getSize()), doc);
    return true;
}

}  // namespace

LegacyRead readLegacyDocument(const char* cookieDir, bool memMode, _zvHashMap* memory,
                              CookieFolder* folder, const StringBuffer& dom,
                              const std::string& current) {
    LegacyRead read;
    DocTarget old;
    StringBuffer base, bare;
    bareDomain(dom.getString(), bare);
    if (!findLegacyDocument(cookieDir, memMode, bare, current, base, old)) {
        return read;
    }
    read.xml = XmlRef::adopt(ClsXml::createNew());
    LogNull quiet;
    os::FileStamp stamp;
    uint32_t cut = 0;
    if (read.xml && readDocumentXml(old, memory, folder, *read.xml, stamp, quiet, &cut) !=
                        CookieFolder::Read::Loaded) {
        read.xml.reset();
    }
    if (read.xml) {
        read.name = old.name;
        read.pastTheBounds = cut != 0 || pastTheBounds(*read.xml);
    }
    return read;
}

namespace {

// Takes into `into` (the document `intoName`) the cookies of `from` at
// `which` that it does not hold (a copy it holds is the newer one), each
// made from its element into `made`, which keeps them alive until `into` is
// applied; their mark of use is the later of the two documents'. An element
// without a cookie in it is passed over. False when memory runs out.
bool adoptMissing(DocModel& into, const std::string& intoName, const DocModel& from,
                  const std::vector<size_t>& which, ExtPtrArray& made, CookieStoreIndex* index) {
    StringBuffer domain, path;
    for (size_t i : which) {
        const Entry& e = from.entries[i];
        if (into.live(e.id) != nullptr) {
            continue;
        }
        domain.setString(e.domain.c_str());
        path.setString(e.path.c_str());
        _zvCookie* c = cookieFromElement(*e.el, domain, path);
        if (c == nullptr) {
            continue;
        }
        if (!made.appendObject(c)) {
            delete c;
            return false;
        }
        const uint64_t mark = index != nullptr ? index->markOf(intoName, e.id) : 0;
        into.adopt(e, *c, std::max(mark, e.mark));
    }
    return true;
}

}  // namespace

bool mergeLegacyCookies(ClsXml& own, ClsXml& old, const StringBuffer& dom, LogBase& log) {
    DocModel mine;
    DocModel theirs;
    mine.readElements(own, nullptr, std::string());
    theirs.readElements(old, nullptr, std::string());
    StringBuffer host;
    bareDomain(dom.getString(), host);
    std::vector<size_t> reaching;
    for (size_t i = 0; i < theirs.entries.size(); ++i) {
        const Entry& e = theirs.entries[i];
        if (e.id[0] != '?' && cookieDomainMatches(host, e.domain.c_str())) {
            reaching.push_back(i);
        }
    }
    ExtPtrArray made;
    made.m_deleteItems = true;
    return adoptMissing(mine, std::string(), theirs, reaching, made, nullptr) &&
           (!mine.changed || mine.applyTo(own, log));
}

namespace {

// Whether an older version, which kept the cookies of the hosts of the base
// domain `base` (getBaseDomain) in one document, sent a cookie of `domain`
// (normalised, without a leading '.') found there to one of them: when
// `base` is that domain or a host below it (Domain=city.ca.us set by
// a.city.ca.us, kept in a_city_ca_us.xml), or the domain's own base domain
// (a.github.io in github_io.xml), or that of the hosts below the domain
// (Domain=a.blogspot.com set by x.a.blogspot.com, kept in blogspot_com.xml:
// the rule gave a.blogspot.com itself a document of its own, and every host
// of four labels or more under blogspot.com the one of blogspot.com; the
// rule reads the number of labels and the last ones, so one host below
// stands for all). A cookie that a version without the domain check let
// one site set for another (bank.com in evil_com.xml) went to none of them.
bool sentFromLegacyDocument(const StringBuffer& base, const StringBuffer& domain) {
    if (cookieDomainMatches(base, domain.getString())) {
        return true;
    }
    StringBuffer itsBase;
    getBaseDomain(domain.getString(), itsBase);
    if (itsBase.equalsSb(base)) {
        return true;
    }
    StringBuffer below("x.");
    below.appendSb(domain);
    getBaseDomain(below.getString(), itsBase);
    return itsBase.equalsSb(base);
}

// A document an older version named, and the base domain that its built-in
// rule gave the hosts whose cookies it kept there (getBaseDomain).
struct LegacyDocument {
    std::string name;
    std::string base;
};

// The documents an older version may have kept cookies in that belong in
// the document `current` of today, that of the registrable domain of `dom`
// (normalised): that of the host `dom` (findLegacyDocument), those named by a
// domain above the registrable one (blogspot_com.xml held the cookies of
// x.a.blogspot.com, a_blogspot_com.xml those of a.blogspot.com), and those
// named by a host below it (a_city_ca_us.xml and b_city_ca_us.xml held those
// of a.city.ca.us and b.city.ca.us, which are city_ca_us.xml's today), which
// the store lists (the index, else the folder; a memory map holds no
// document of an older version, which kept none beyond its process). Each
// once; the documents above that do not exist are found missing when read.
std::vector<LegacyDocument> findLegacyDocuments(const char* cookieDir, bool memMode,
                                                CookieFolder* folder, CookieStoreIndex* index,
                                                const StringBuffer& dom,
                                                const std::string& current) {
    std::vector<LegacyDocument> found;
    auto add = [&](const std::string& name, const StringBuffer& base) {
        if (name != current && std::none_of(found.begin(), found.end(),
                                            [&](const auto& d) { return d.name == name; })) {
            found.push_back({name, std::string(base.getString(), base.getSize())});
        }
    };
    DocTarget own;
    StringBuffer base, bare;
    bareDomain(dom.getString(), bare);
    if (findLegacyDocument(cookieDir, memMode, bare, current, base, own)) {
        add(own.name, base);
    }
    // Above: each domain of two labels or more that ends the registrable
    // domain, the end of the host that `current` names (a file name is as
    // long as its domain and ".xml"). An address has none.
    const std::string_view h = viewOf(bare);
    const size_t length = current.size() - 4;
    const std::string_view r = h.size() >= length ? h.substr(h.size() - length) : "";
    StringBuffer above;
    StringBuffer file;
    uint8_t address[16];
    (void)above.appendN(r.data(), static_cast<uint32_t>(r.size()));
    if (std::count(r.begin(), r.end(), '.') >= 2 && fileNameOf(above, file) &&
        current == file.getString() && readHostAddress(above.getString(), address) == 0) {
        for (size_t dot = r.find('.'); dot != std::string_view::npos; dot = r.find('.', dot + 1)) {
            const std::string_view up = r.substr(dot + 1);
            if (up.find('.') == std::string_view::npos) {
                break;
            }
            above.clear();
            (void)above.appendN(up.data(), static_cast<uint32_t>(up.size()));
            if (fileNameOf(above, file)) {
                add(std::string(file.getString(), file.getSize()), above);
            }
        }
    }
    // Below: a name that ends with "_" and today's, read as a host of the
    // registrable domain (each '_' a '.').
    std::vector<std::string> names;
    if (index != nullptr) {
        names = index->documentsBelow(current);
    } else if (folder != nullptr && !memMode && folder->listDocuments(names)) {
        std::erase_if(names, [&](const std::string& n) {
            return n.size() <= current.size() || !n.ends_with(current) ||
                   n[n.size() - current.size() - 1] != '_';
        });
    }
    StringBuffer host;
    for (const std::string& name : names) {
        host.clear();
        (void)host.appendN(name.data(), static_cast<uint32_t>(name.size() - 4));
        host.replaceChar('_', '.');
        if (documentNameOf(host.getString()) == current) {
            add(name, host);
        }
    }
    return found;
}

// The move writes no more than the store keeps: the older document is
// bounded first as a save bounds today's (each registrable domain within
// kMaxCookiesPerDomain); then, when the store holds more than
// kMaxCookiesInAll with it, the cookies of it that the store's purge would
// take are dropped before they move (a document of thousands of sites would
// else become thousands of documents for the purge to empty). The index
// counts the older document as read (`stamp`), or as now bounded, without a
// stamp (it is read again at the index's next look at the folder, unless the
// move writes it).
void boundBeforeMove(DocModel& model, const DocTarget& old, const os::FileStamp& stamp,
                     CookieStoreIndex* index) {
    const bool bounded = model.bound(CookieMgr::kMaxCookiesPerDomain) != 0;
    if (index == nullptr) {
        return;
    }
    if (bounded || !index->hasStamp(old.name, stamp)) {
        recordDocument(*index, old, model, bounded ? os::FileStamp() : stamp);
    }
    const CookieStoreIndex::Victims victims = purgeChoice(*index);
    const auto mine = victims.find(old.name);
    if (mine != victims.end()) {
        (void)model.removeAll(mine->second);
    }
}

// Moves the cookies of one older document to the documents of today (see
// moveLegacyCookies).
void moveLegacyDocument(const char* cookieDir, _zvHashMap* memory, bool memMode,
                        CookieFolder* folder, CookieStoreIndex* index, const LegacyDocument& legacy,
                        LogBase& log) {
    DocTarget old;
    locateDocument(cookieDir, memMode, legacy.name, old);
    const StringBuffer base(legacy.base.c_str());
    const XmlRef xml = XmlRef::adopt(ClsXml::createNew());
    if (!xml) {
        return;
    }
    os::FileStamp stamp;
    LogNull quiet;
    uint32_t cut = 0;
    // A broken document of an older version stays as it is (as the save of
    // its own domain leaves it).
    if (readDocumentXml(old, memory, folder, *xml, stamp, quiet, &cut) !=
        CookieFolder::Read::Loaded) {
        return;
    }
    uint32_t moved = 0;
    DocModel model;
    model.readElements(*xml, index, old.name);
    // The elements left out unparsed go with the document's next write.
    model.changed = cut != 0;
    boundBeforeMove(model, old, stamp, index);
    // The entries that move, by the document they go to.
    std::map<std::string, std::vector<size_t>> byHome;
    std::unordered_map<std::string, std::string> homes;
    StringBuffer bare;
    for (size_t i = 0; i < model.entries.size(); ++i) {
        const Entry& e = model.entries[i];
        if (e.removed || e.id[0] == '?') {
            continue;
        }
        auto h = homes.find(e.domain);
        if (h == homes.end()) {
            h = homes.emplace(e.domain, documentNameOf(e.domain.c_str())).first;
        }
        bareDomain(e.domain.c_str(), bare);
        if (h->second.empty() || h->second == old.name || !sentFromLegacyDocument(base, bare)) {
            continue;
        }
        byHome[h->second].push_back(i);
    }
    // The cookies made from the elements that move, alive until written.
    ExtPtrArray made;
    made.m_deleteItems = true;
    for (const auto& [home, list] : byHome) {
        DocTarget to;
        locateDocument(cookieDir, memMode, home, to);
        const XmlRef target = XmlRef::adopt(ClsXml::createNew());
        os::FileStamp read, written;
        if (!target || !loadExistingDocument(*target, to, memory, folder, read, log)) {
            continue;
        }
        DocModel there;
        there.readElements(*target, index, home);
        bool ok = adoptMissing(there, home, model, list, made, index);
        (void)there.bound(CookieMgr::kMaxCookiesPerDomain);
        ok = ok && (!there.changed ||
                    storeChanged(to, *target, there, read, written, memory, folder, index, log));
        if (ok) {
            for (size_t i : list) {
                model.entries[i].removed = true;
            }
            model.changed = true;
            moved += static_cast<uint32_t>(list.size());
        }
    }
    if (model.changed) {
        os::FileStamp written;
        (void)storeChanged(old, *xml, model, stamp, written, memory, folder, index, log);
    }
    if (moved != 0) {
        log.logInfo("Cookies of a document named by an older version moved to their own.");
        log.logData("movedFrom", old.name.c_str());
        log.logDataUint32("numMoved", moved);
    }
}

}  // namespace

void moveLegacyCookies(const char* cookieDir, _zvHashMap* memory, bool memMode,
                       CookieFolder* folder, CookieStoreIndex* index, const StringBuffer& dom,
                       const std::string& current, LogBase& log) {
    for (const LegacyDocument& legacy :
         findLegacyDocuments(cookieDir, memMode, folder, index, dom, current)) {
        moveLegacyDocument(cookieDir, memory, memMode, folder, index, legacy, log);
    }
}

bool moveLoadedLegacyDocument(const char* cookieDir, const StringBuffer& dom,
                              const std::string& current, const std::string& legacy, LogBase& log) {
    LogContextExitor ctx(log, "moveOlderDocument");
    CookieFolder folder;
    if (!lockForLoad(folder, cookieDir, log)) {
        return false;
    }
    CookieStoreIndex* index = CookieStoreIndex::forFolder(cookieDir);
    // The older document is left to the move, which reads it anyway.
    const bool indexCurrent = index != nullptr && refreshFolderIndex(*index, folder, legacy);
    moveLegacyCookies(cookieDir, nullptr, false, &folder, index, dom, current, log);
    finishFolderSave(cookieDir, folder, index, indexCurrent, log);
    return true;
}

}  // namespace cookiemgr

}  // namespace zavora
