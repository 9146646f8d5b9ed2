// The load and save of the cookie store: a domain's document loaded (with an
// older version's document of the domain merged, and one past the bounds
// trimmed) into a jar, the cookies sent noted, and the cookies of a response
// saved under the folder's lock or kept for later.
#include "http/cookies/CookieMgr.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/time/DateParser.h"
#include "core/time/ZavoraSysTime.h"
#include "doc/xml/ClsXml.h"
#include "http/cookies/CookieFolder.h"
#include "http/cookies/CookieMgrInternal.h"
#include "http/cookies/CookiePending.h"
#include "http/cookies/CookieStoreIndex.h"
#include "http/cookies/zvCookie.h"
#include "http/cookies/zvCookieJar.h"

namespace zavora {

using namespace cookiemgr;

bool CookieMgr::isMemoryMode(const char* cookieDir, const _zvHashMap* memory) {
    if (memory == nullptr) {
        return false;
    }
    StringBuffer d;
    d.append(cookieDir);
    return d.getSize() == 0 || d.equalsIgnoreCase("memory");
}

namespace {

// What loading a document found besides its cookies.
struct Loaded {
    // In: a document past the bounds is trimmed before an older version's
    // cookies are merged into it (trimLoadedDocument; they stay where they
    // are), and an older version's document past the bounds is moved (a load
    // of a folder's document).
    bool trim = false;
    bool moved = false;   // that move was made: the documents are to be read again
    os::FileStamp stamp;  // the file's (none in the memory mode)
    uint32_t cut = 0;     // elements left out unparsed (dropOversizedCookieElements)
    // The folder (open when it exists), and its view as the lock file gave
    // it before the document was read: every change up to it is in what
    // was read.
    CookieFolder folder;
    bool folderOpen = false;
    CookieFolder::View view;
};

// GetDomainCookiesXml, telling what it found.
bool loadDomainDocument(const char* cookieDir, _zvHashMap* memory, bool memMode, const char* domain,
                        ClsXml& xml, Loaded& loaded, LogBase& log) {
    LogContextExitor ctx(log, "GetDomainCookiesXml");
    log.logData("CookieDir", cookieDir == nullptr ? "" : cookieDir);
    log.logData("Domain", domain == nullptr ? "" : domain);
    // The domain as saveCookie reads it, so that a host's cookies are looked
    // for where they were stored ("example.com." and "0x7f.1" included).
    StringBuffer dom;
    dom.append(domain);
    normalizeCookieDomain(dom);
    DocTarget doc;
    if (!findDocument(cookieDir, memMode, dom, doc, "Failed to get cookie filename.", "BaseDomain",
                      log)) {
        return false;
    }
    LogNull quiet;
    // A folder not made yet holds no document yet.
    loaded.folderOpen = !memMode && loaded.folder.open(cookieDir, quiet);
    CookieFolder* files = memMode || loaded.folderOpen ? &loaded.folder : nullptr;
    if (loaded.folderOpen) {
        loaded.view = loaded.folder.view();
    }
    const CookieFolder::Read how =
        readDocumentXml(doc, memory, files, xml, loaded.stamp, log, &loaded.cut);
    // A document past the bounds costs every load its parse, and more: the
    // first load trims it.
    if (loaded.trim && how == CookieFolder::Read::Loaded &&
        (loaded.cut != 0 || pastTheBounds(xml))) {
        trimLoadedDocument(cookieDir, domain, xml, loaded.stamp, loaded.cut != 0, log);
    }
    // An older version may have kept some of the domain's cookies under
    // another name: they are read as part of the document.
    const LegacyRead old =
        how == CookieFolder::Read::Missing || how == CookieFolder::Read::Loaded
            ? readLegacyDocument(cookieDir, memMode, memory, files, dom, doc.name)
            : LegacyRead();
    if (loaded.trim && old.pastTheBounds &&
        moveLoadedLegacyDocument(cookieDir, dom, doc.name, old.name, log)) {
        loaded.moved = true;
        return true;
    }
    if (how == CookieFolder::Read::Missing && !old.xml) {
        if (memMode) {
            log.logError("No cookies exist yet.");
        } else {
            log.logInfo("Cookie file does not yet exist. (this is not an error)");
            log.logDataSb("CookieFilename", doc.target);
        }
        return false;
    }
    bool ok = how == CookieFolder::Read::Loaded ||
              (how == CookieFolder::Read::Missing && xml.setTag("cookies"));
    if (old.xml) {
        ok = ok && mergeLegacyCookies(xml, *old.xml, dom, log);
    }
    if (!ok) {
        log.logError("Failed to load cookie jar XML.");
        log.logDataSb("CookieFilename", doc.target);
    }
    return ok;
}

// Leaves out of the jar, past the bound per registrable domain, the cookies
// a save would evict first (groupOf: the group of each cookie, by position).
void leaveOutPastTheBound(_zvCookieJar& jar, const std::vector<std::string>& groupOf,
                          CookieStoreIndex* index, const std::string& docName, LogBase& log) {
    if (groupOf.size() <= CookieMgr::kMaxCookiesPerDomain) {
        return;
    }
    std::unordered_map<std::string_view, size_t> at;
    for (size_t i = 0; i < groupOf.size(); ++i) {
        auto* c = static_cast<_zvCookie*>(jar.cookies.elementAt(static_cast<int32_t>(i)));
        at.emplace(viewOf(c->storeKey), i);
    }
    std::vector<uint64_t> marks(groupOf.size(), 0);
    if (index != nullptr) {
        index->eachMark(docName, [&](const std::string& id, uint64_t mark) {
            auto it = at.find(id);
            if (it != at.end()) {
                marks[it->second] = mark;
            }
        });
    }
    RanksByDomain byDomain;
    for (size_t i = 0; i < groupOf.size(); ++i) {
        auto* c = static_cast<_zvCookie*>(jar.cookies.elementAt(static_cast<int32_t>(i)));
        byDomain[groupOf[i]].push_back({false, c->secure, marks[i], {}, i});
    }
    std::vector<size_t> drop = pastTheBound(byDomain, CookieMgr::kMaxCookiesPerDomain);
    if (!drop.empty()) {
        std::sort(drop.begin(), drop.end());
        for (auto it = drop.rbegin(); it != drop.rend(); ++it) {
            ZavoraObject::deleteObject(jar.cookies.removeAt(static_cast<int32_t>(*it)));
        }
        log.logInfo(
            "More cookies than the bound per domain: the least recently used are not sent.");
        log.logDataUint32("numLeftOut", static_cast<uint32_t>(drop.size()));
    }
}

// The jar of the document loaded into `xml` (its unexpired cookies that
// today's rules let stand, within the bound per registrable domain); null
// when none. When the version loaded is new to the process, its look at it
// is noted (what changed since its last look counts as used now).
_zvCookieJar* jarOfDocument(ClsXml& xml, Loaded& loaded, CookieStoreIndex* index,
                            const std::string& docName, LogBase& log) {
    const int32_t n = xml.getNumChildren();
    if (n == 0) {
        log.logInfo("Cookie XML is empty");
        return nullptr;
    }
    _zvCookieJar* jar = _zvCookieJar::createNew();
    if (jar == nullptr) {
        return nullptr;
    }
    const bool looking = loaded.folderOpen && index != nullptr && loaded.stamp.size >= 0 &&
                         !index->sawVersion(docName, loaded.stamp);
    std::vector<std::string> ids;  // of the cookies looked at
    std::vector<uint64_t> prints;
    std::vector<std::string> groupOf;  // by position in the jar
    std::unordered_map<std::string, std::string> groups;
    StringBuffer key, cDomain, cPath, cName;
    ElementFields fields;
    for (int32_t i = 0; i < n; ++i) {
        const XmlRef el = XmlRef::adopt(xml.GetChild(i));
        if (!el) {
            continue;
        }
        key.clear();
        (void)el->getAttrValue("key", key);
        _zvCookie* c =
            readElementIdentity(*el, key, cDomain, cPath, cName) && readElementFields(*el, fields)
                ? cookieOf(fields, cDomain, cPath)
                : nullptr;
        if (c == nullptr) {
            continue;
        }
        if (c->isExpired(log)) {
            LogContextExitor ex(log, "expiredCookie");
            log.logDataSb("key", key);
            log.logDataSb("path", c->path);
            log.logDataSb("expiration", c->expire);
            delete c;
            continue;
        }
        const char* why = nullptr;
        if (!c->judgeAsStored(why)) {
            LogContextExitor ex(log, "storedCookieIgnored");
            log.logInfo(why);
            log.logDataSb("key", key);
            delete c;
            continue;
        }
        std::string id = cookieId(viewOf(cDomain), viewOf(cPath), viewOf(cName));
        c->storeKey.clear();
        (void)c->storeKey.appendN(id.data(), static_cast<uint32_t>(id.size()));
        if (looking) {
            prints.push_back(printOf(id, fields));
            ids.push_back(std::move(id));
        }
        if (jar->addCookie(c)) {
            groupOf.push_back(boundGroupOf(viewOf(cDomain), groups));
        }
    }
    if (looking) {
        const std::vector<std::string> unseen = changedSinceLastLook(
            *index, loaded.folder, docName, loaded.view, ids.size(),
            [&](size_t i) -> const std::string& { return ids[i]; },
            [&](size_t i) { return prints[i]; });
        index->lookedAt(docName, unseen, std::move(prints), loaded.stamp, loaded.view);
    }
    // A document written before the bound may hold any number of cookies of
    // one registrable domain: past the bound, those a save would evict first
    // are not sent.
    leaveOutPastTheBound(*jar, groupOf, index, docName, log);
    if (jar->cookies.getSize() == 0) {
        delete jar;
        jar = nullptr;
    }
    return jar;
}

}  // namespace

bool CookieMgr::GetDomainCookiesXml(const char* cookieDir, _zvHashMap* memory, const char* domain,
                                    ClsXml& xml, LogBase& log) {
    Loaded loaded;
    return loadDomainDocument(cookieDir, memory, isMemoryMode(cookieDir, memory), domain, xml,
                              loaded, log);
}

_zvCookieJar* CookieMgr::loadCookieJar(const char* cookieDir, _zvHashMap* memory,
                                       const char* domain, const char* path, LogBase& log) {
    LogContextExitor ctx(log, "loadCookieJar");
    log.logData("Path", path == nullptr ? "" : path);
    XmlRef xml = XmlRef::adopt(ClsXml::createNew());
    if (!xml) {
        return nullptr;
    }
    const bool memMode = isMemoryMode(cookieDir, memory);
    // What waits for the folder is written as soon as the folder is free.
    if (!memMode) {
        writeWaitingCookiesIfFree(cookieDir, log);
    }
    auto loaded = std::make_unique<Loaded>();
    loaded->trim = !memMode;
    bool found = loadDomainDocument(cookieDir, memory, memMode, domain, *xml, *loaded, log);
    if (found && loaded->moved) {
        // An older version's document was moved: what the documents hold
        // now is read again.
        xml = XmlRef::adopt(ClsXml::createNew());
        if (!xml) {
            return nullptr;
        }
        loaded = std::make_unique<Loaded>();
        found = loadDomainDocument(cookieDir, memory, memMode, domain, *xml, *loaded, log);
    }
    // The marks of use, for the bound on the cookies sent.
    CookieStoreIndex* index =
        memMode ? CookieStoreIndex::forMap(*memory) : CookieStoreIndex::forFolder(cookieDir);
    const std::string docName = documentNameOf(domain);
    // What the process keeps for the folder is sent as if it were stored
    // (over an empty document when there is none, or it cannot be read).
    if (loaded->folderOpen && waitingFor(loaded->folder) != nullptr) {
        StringBuffer empty("<cookies/>");
        LogNull quiet;
        const bool view = found || xml->loadXmlText(empty, true, quiet);
        if (view && !applyWaitingCookies(*xml, loaded->folder, docName, index, log)) {
            return nullptr;
        }
        found = found || (view && xml->getNumChildren() != 0);
    }
    return found ? jarOfDocument(*xml, *loaded, index, docName, log) : nullptr;
}

void CookieMgr::noteCookiesSent(const char* cookieDir, _zvHashMap* memory, const char* domain,
                                const _zvCookieJar& jar) {
    std::vector<std::string> ids;
    for (int32_t i = 0; i < jar.cookies.getSize(); ++i) {
        const auto* c = static_cast<const _zvCookie*>(jar.cookies.elementAt(i));
        if (c != nullptr && c->sent && c->storeKey.getSize() != 0) {
            ids.emplace_back(c->storeKey.getString(), c->storeKey.getSize());
        }
    }
    if (ids.empty()) {
        return;
    }
    const std::string docName = documentNameOf(domain);
    if (docName.empty()) {
        return;
    }
    const bool memMode = isMemoryMode(cookieDir, memory);
    CookieStoreIndex* index =
        memMode ? CookieStoreIndex::forMap(*memory) : CookieStoreIndex::forFolder(cookieDir);
    if (index != nullptr) {
        index->markUsed(docName, ids);
    }
}

namespace {

// Logs the expiry of a cookie being deleted (the details of each in verbose
// logging only; the info line once per response).
void logExpiredCookie(const _zvCookie& cookie, bool first, LogBase& log) {
    if (first) {
        log.logInfo("Cookie is expired.  Not saving and will delete if already exists.");
    }
    if (!log.m_verboseLogging) {
        return;
    }
    log.logDataSb("expiration", cookie.expire);
    ZavoraSysTime t;
    LogNull quiet;
    bool parsed = parseRfc822Date(cookie.expire.getString(), t, quiet);
    log.logDataBool("bDateParsed", parsed);
    StringBuffer when;
    t.getRfc822DateString(when);
    log.logDataSb("parsedExpDateTime", when);
}

// Keeps the cookies of a response that could not be written into the open
// folder for later (keepForLater), each with the folder's view now (the
// last change its journal told; none when its lock file was refused: every
// change the journal holds then counts as later) and what the store holds
// for it, as a load shows the document, so that it gives way to whatever
// is set or deleted for it meanwhile.
bool keepResponse(const char* cookieDir, _zvHashMap* memory, CookieFolder& folder,
                  const DocTarget& doc, const StringBuffer& dom, const Batch& batch,
                  bool waitRanOut, bool refused, LogBase& log) {
    CookiePending::Kept now;
    if (!refused) {
        now.at = folder.lastStamp(&now.lockFile);
    }
    std::vector<CookiePending::Kept> kept(batch.count, now);
    const XmlRef xml = XmlRef::adopt(ClsXml::createNew());
    Loaded loaded;
    LogNull quiet;
    if (xml && loadDomainDocument(cookieDir, memory, false, dom.getString(), *xml, loaded, quiet)) {
        DocModel model;
        model.readElements(*xml, nullptr, doc.name);
        for (uint32_t i = 0; i < batch.count; ++i) {
            kept[i].over = model.printOfId(cookieIdOf(*batch.cookies[i]));
        }
    }
    return keepForLater(folder, doc, dom, batch, kept.data(), waitRanOut, log);
}

}  // namespace

bool CookieMgr::saveBatch(const char* cookieDir, _zvHashMap* memory, const char* domain,
                          _zvCookie* const* cookies, uint32_t count, bool secureRequest,
                          LogBase& log, ProgressMonitor* monitor) {
    StringBuffer dom;
    dom.append(domain);
    normalizeCookieDomain(dom);
    log.logData("CookieDir", cookieDir == nullptr ? "" : cookieDir);
    log.logDataSb("Domain", dom);

    std::vector<bool> toDelete(count, false);
    uint32_t numExpired = 0;
    for (uint32_t i = 0; i < count; ++i) {
        _zvCookie& cookie = *cookies[i];
        (void)cookie.fireSavingCookie(cookieDir, monitor);
        if (cookie.isExpired(log)) {
            logExpiredCookie(cookie, numExpired == 0, log);
            ++numExpired;
            toDelete[i] = true;
        }
    }

    const bool memMode = isMemoryMode(cookieDir, memory);
    DocTarget doc;
    if (memMode ? !findDocument(cookieDir, true, dom, doc, "Failed to get cookie hashkey.",
                                "BaseDomain", log)
                : !findDocument(cookieDir, false, dom, doc, "Failed to get cookie filename.",
                                "CookieDomain", log)) {
        return false;
    }
    const Batch batch{cookies, count, &toDelete, secureRequest};
    if (memMode) {
        CookieStoreIndex* index = CookieStoreIndex::forMap(*memory);
        moveLegacyCookies(cookieDir, memory, true, nullptr, index, dom, doc.name, log);
        const bool ok =
            loadAndChange(doc, batch, false, memory, nullptr, index, log) == Change::Done;
        if (ok && index != nullptr) {
            boundTheStore(cookieDir, memory, true, nullptr, *index, log);
        }
        return ok;
    }

    // The whole read-modify-write of the store under the folder's lock,
    // against the threads of this process and other processes alike. While
    // the process keeps cookies for the folder because a wait ran out, a
    // save waits a tenth as long: a lock held elsewhere costs one wait, not
    // one per response, while a queue of ordinary saves still clears in
    // time.
    CookieFolder folder;
    if (!folder.open(cookieDir, log)) {
        log.logError("Failed to save cookie jar XML");
        log.logDataSb("CookieFilename", doc.target);
        return false;
    }
    const CookiePending* behind = waitingFor(folder);
    const uint32_t waitMs = behind != nullptr && behind->waitRanOut()
                                ? CookieFolder::kLockWaitMs / 10
                                : CookieFolder::kLockWaitMs;
    switch (folder.lock(waitMs, log)) {
        case CookieFolder::Lock::Held:
            break;
        case CookieFolder::Lock::Busy:
            return keepResponse(cookieDir, memory, folder, doc, dom, batch, true, false, log);
        case CookieFolder::Lock::Refused:
            // A lock file no writer may lock may yet be mended (its other
            // name removed, the folder's rights narrowed): the cookies wait
            // as for a busy folder, the refusal in the log.
            return keepResponse(cookieDir, memory, folder, doc, dom, batch, false, true, log);
        case CookieFolder::Lock::Failed:
            log.logError("Failed to save cookie jar XML");
            log.logDataSb("CookieFilename", doc.target);
            return false;
    }
    CookieStoreIndex* index = CookieStoreIndex::forFolder(cookieDir);
    const bool indexCurrent = index != nullptr && refreshFolderIndex(*index, folder, doc.name);
    moveLegacyCookies(cookieDir, memory, false, &folder, index, dom, doc.name, log);

    // The cookies of earlier responses (of any object of the process) first,
    // in the order they came, one document at a time.
    Change done = Change::Done;
    CookiePending* pending = waitingFor(folder);
    if (pending != nullptr && !writeAllEarlier(cookieDir, *pending, folder, index, log)) {
        done = Change::LockLost;
    }
    if (done != Change::LockLost) {
        done = loadAndChange(doc, batch, false, memory, &folder, index, log);
    }
    if (done == Change::LockLost) {
        return keepResponse(cookieDir, memory, folder, doc, dom, batch, false, false, log);
    }
    if (done == Change::Done) {
        finishFolderSave(cookieDir, folder, index, indexCurrent, log);
    }
    return done == Change::Done;
}

bool CookieMgr::saveCookie(const char* cookieDir, _zvHashMap* memory, const char* domain,
                           _zvCookie& cookie, LogBase& log, ProgressMonitor* monitor) {
    LogContextExitor ctx(log, "saveCookie");
    _zvCookie* one = &cookie;
    return saveBatch(cookieDir, memory, domain, &one, 1, true, log, monitor);
}

bool CookieMgr::saveCookies(const char* cookieDir, _zvHashMap* memory, const char* domain,
                            ExtPtrArray& cookies, bool secureRequest, LogBase& log,
                            ProgressMonitor* monitor) {
    LogContextExitor ctx(log, "saveCookies");
    std::vector<_zvCookie*> list;
    list.reserve(static_cast<size_t>(cookies.getSize()));
    for (int32_t i = 0; i < cookies.getSize(); ++i) {
        if (auto* c = static_cast<_zvCookie*>(cookies.elementAt(i))) {
            list.push_back(c);
        }
    }
    if (list.empty()) {
        return true;
    }
    return saveBatch(cookieDir, memory, domain, list.data(), static_cast<uint32_t>(list.size()),
                     secureRequest, log, monitor);
}

}  // namespace zavora
