// The store's changes and bounds: the folder's index brought up to date, a
// document changed by the cookies of a response and kept within the bound of
// each registrable domain, the store kept within its bound in all, and a
// document past the bounds trimmed by the load that meets it.
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

namespace zavora {

namespace cookiemgr {

bool refreshFolderIndex(CookieStoreIndex& index, CookieFolder& folder, const std::string& saving) {
    os::FileStamp here;
    if (!folder.folderStamp(here)) {
        return false;
    }
    if (index.folderSeen(folder.generation(), here)) {
        return true;
    }
    std::vector<std::string> names;
    if (!folder.listDocuments(names)) {
        return false;
    }
    std::unordered_set<std::string> present;
    LogNull quiet;
    StringBuffer text;
    for (const std::string& name : names) {
        os::FileStamp stamp;
        if (!folder.documentStamp(name.c_str(), stamp)) {
            continue;
        }
        present.insert(name);
        if (name == saving || index.hasStamp(name, stamp)) {
            continue;
        }
        DocTarget doc;
        doc.name = name;
        const XmlRef xml = XmlRef::adopt(ClsXml::createNew());
        if (!xml) {
            return false;
        }
        DocModel model;
        if (folder.readDocument(name.c_str(), text, stamp, quiet) == CookieFolder::Read::Loaded &&
            parseDocumentText(*xml, text, quiet)) {
            model.readElements(*xml, nullptr, name);
            model.lookedAt(index, name, stamp);
        }
        text.secureClear();
        recordDocument(index, doc, model, stamp);
    }
    for (const std::string& doc : index.documents()) {
        if (present.count(doc) == 0) {
            index.forget(doc);
        }
    }
    index.setFolderSeen(folder.generation(), here);
    return true;
}

bool removeIfEmptied(const DocTarget& doc, const DocModel& model, _zvHashMap* memory,
                     CookieFolder* folder, CookieStoreIndex* index) {
    for (const Entry& e : model.entries) {
        if (!e.removed) {
            return false;
        }
    }
    const bool gone = doc.memMode ? memory->removeKey(doc.name.c_str())
                                  : folder->removeDocument(doc.name.c_str());
    if (gone && index != nullptr) {
        index->forget(doc.name);
    }
    return true;
}

namespace {

// Removes the cookies from the document (the store's bound in all).
void evictFromDocument(const DocTarget& doc, _zvHashMap* memory, CookieFolder* folder,
                       const std::unordered_set<std::string>& ids, CookieStoreIndex& index,
                       LogBase& log) {
    const XmlRef xml = XmlRef::adopt(ClsXml::createNew());
    os::FileStamp read;
    if (!xml || !loadExistingDocument(*xml, doc, memory, folder, read, log)) {
        return;
    }
    DocModel model;
    model.readElements(*xml, &index, doc.name);
    for (Entry& e : model.entries) {
        if (!e.removed && ids.count(e.id) != 0) {
            e.removed = true;
            model.changed = true;
        }
    }
    if (model.changed && removeIfEmptied(doc, model, memory, folder, &index)) {
        return;
    }
    os::FileStamp stamp;
    if (model.changed && model.applyTo(*xml, log) &&
        storeDocument(*xml, doc, memory, folder, stamp, log)) {
        recordDocument(index, doc, model, stamp);
        if (folder != nullptr) {
            index.wrote(doc.name, read, {}, stamp);
        }
    }
}

}  // namespace

void boundTheStore(const char* cookieDir, _zvHashMap* memory, bool memMode, CookieFolder* folder,
                   CookieStoreIndex& index, LogBase& log) {
    if (index.total() <= CookieMgr::kMaxCookiesInAll) {
        return;
    }
    const CookieStoreIndex::Victims victims =
        index.victims(CookieMgr::kCookiesInAllAfterPurge, _zvCookie::nowSeconds());
    if (victims.empty()) {
        return;
    }
    log.logInfo("The cookie store is full: cookies of the domains that hold the most are removed.");
    for (const auto& [name, ids] : victims) {
        DocTarget doc;
        locateDocument(cookieDir, memMode, name, doc);
        log.logData("evictFrom", name.c_str());
        log.logDataUint32("numEvicted", static_cast<uint32_t>(ids.size()));
        evictFromDocument(doc, memory, folder, ids, index, log);
    }
}

Applied applyCookie(DocModel& model, const _zvCookie& c, bool expired, bool secureRequest,
                    const uint64_t* keptOver) {
    // RFC 6265bis section 5.7 steps 14 to 16: only a secure request sets,
    // replaces or deletes a Secure cookie.
    if (!secureRequest && c.secure) {
        return Applied::SecureIgnored;
    }
    if (!secureRequest && model.shadowsSecureCookie(c)) {
        return Applied::Shadowing;
    }
    const std::string id = cookieId(viewOf(c.domain), viewOf(c.path), viewOf(c.name));
    // What was set or deleted since the cookie began to wait was set later.
    if (keptOver != nullptr && model.printOfId(id) != *keptOver) {
        return Applied::GaveWay;
    }
    if (expired) {
        return model.remove(c) ? Applied::Deleted : Applied::NothingThere;
    }
    model.set(c);
    return Applied::Set;
}

namespace {

// Applies the cookies of one response to the document loaded into `xml`
// (applyCookie); then the document is bounded, and written back when
// anything changed (or `rewrite`), and the index learns of it.
Change changeDocument(const DocTarget& doc, ClsXml& xml, const os::FileStamp& stamp,
                      const Batch& batch, bool rewrite, _zvHashMap* memory, CookieFolder* files,
                      CookieStoreIndex* index, LogBase& log) {
    DocModel model;
    model.readElements(xml, index, doc.name);
    uint32_t count[static_cast<int>(Applied::GaveWay) + 1] = {};
    std::vector<Applied> outcome(batch.settled != nullptr ? batch.count : 0);
    for (uint32_t i = 0; i < batch.count; ++i) {
        const _zvCookie& c = *batch.cookies[i];
        const Applied what = applyCookie(model, c, (*batch.toDelete)[i], batch.secureRequest,
                                         batch.keptOver != nullptr ? &batch.keptOver[i] : nullptr);
        ++count[static_cast<int>(what)];
        if (batch.settled != nullptr) {
            outcome[i] = what;
        }
        if (what == Applied::SecureIgnored && log.m_verboseLogging) {
            log.logDataSb("secureIgnored", c.name);
        }
        if (what == Applied::Shadowing && log.m_verboseLogging) {
            log.logDataSb("wouldReplaceSecure", c.name);
        }
    }
    auto numOf = [&count](Applied a) { return count[static_cast<int>(a)]; };
    if (numOf(Applied::SecureIgnored) != 0) {
        log.logInfo("Secure cookie from a non-secure request ignored.");
        log.logDataUint32("numIgnored", numOf(Applied::SecureIgnored));
    }
    if (numOf(Applied::Shadowing) != 0) {
        log.logInfo("Cookie from a non-secure request would replace a Secure cookie.");
        log.logDataUint32("numNotReplaced", numOf(Applied::Shadowing));
    }
    if (numOf(Applied::GaveWay) != 0) {
        log.logInfo(
            "Cookies that waited for the cookie folder give way to what was set or deleted "
            "since.");
        log.logDataUint32("numGaveWay", numOf(Applied::GaveWay));
    }
    log.logDataUint32("numSaved", numOf(Applied::Set));
    if (numOf(Applied::Deleted) != 0) {
        log.logDataUint32("numDeleted", numOf(Applied::Deleted));
    }
    // A cookie another process or object wrote since this one last looked
    // counts as used now, before this save evicts any: the look (a print of
    // each cookie) is taken when the save evicts, and any later look sees
    // what it did not see.
    if (files != nullptr && index != nullptr && model.pastBound(CookieMgr::kMaxCookiesPerDomain)) {
        model.lookedAt(*index, doc.name, stamp);
    }
    if (const size_t evicted = model.bound(CookieMgr::kMaxCookiesPerDomain); evicted != 0) {
        log.logInfo("More cookies than the bound per domain: the least recently used are removed.");
        log.logDataUint32("numEvicted", static_cast<uint32_t>(evicted));
    }
    os::FileStamp written = stamp;
    if (model.changed || rewrite) {
        bool ok = model.applyTo(xml, log);
        if (!ok) {
            log.logError("Failed to save cookie jar XML");
            log.logDataSb("CookieFilename", doc.target);
        } else {
            ok = storeDocument(xml, doc, memory, files, written, log);
        }
        if (!ok) {
            return files != nullptr && files->lockLost() ? Change::LockLost : Change::Failed;
        }
        if (files != nullptr && index != nullptr &&
            (stamp.size < 0 || index->sawVersion(doc.name, stamp))) {
            index->wrote(doc.name, stamp, model.setPrints(), written);
        }
    }
    for (uint32_t i = 0; batch.settled != nullptr && i < batch.count; ++i) {
        const _zvCookie& c = *batch.cookies[i];
        batch.settled[i].applied = outcome[i] != Applied::GaveWay;
        batch.settled[i].after =
            model.printOfId(cookieId(viewOf(c.domain), viewOf(c.path), viewOf(c.name)));
    }
    // The index learns of the document as it now is (also when the save
    // changed nothing, as the refresh of the folder left it to the save).
    if (index != nullptr &&
        (model.changed || rewrite || (files != nullptr && !index->hasStamp(doc.name, written)))) {
        recordDocument(*index, doc, model, written);
    }
    return Change::Done;
}

}  // namespace

Change loadAndChange(const DocTarget& doc, const Batch& batch, bool rewrite, _zvHashMap* memory,
                     CookieFolder* files, CookieStoreIndex* index, LogBase& log) {
    const XmlRef xml = XmlRef::adopt(ClsXml::createNew());
    os::FileStamp stamp;
    return xml && loadExistingDocument(*xml, doc, memory, files, stamp, log)
               ? changeDocument(doc, *xml, stamp, batch, rewrite, memory, files, index, log)
               : Change::Failed;
}

void finishFolderSave(const char* cookieDir, CookieFolder& folder, CookieStoreIndex* index,
                      bool indexCurrent, LogBase& log) {
    if (index == nullptr) {
        return;
    }
    boundTheStore(cookieDir, nullptr, false, &folder, *index, log);
    os::FileStamp here;
    if (indexCurrent && !folder.lockLost() && folder.folderStamp(here)) {
        index->setFolderSeen(folder.generation(), here);
    }
}

bool pastTheBounds(ClsXml& xml) {
    const int32_t n = xml.getNumChildren();
    if (n <= static_cast<int32_t>(CookieMgr::kMaxCookiesPerDomain)) {
        return false;
    }
    if (n > static_cast<int32_t>(CookieMgr::kMaxCookiesInAll)) {
        return true;
    }
    std::unordered_map<std::string, std::string> groups;
    std::unordered_map<std::string_view, size_t> count;
    StringBuffer key, domain, path, name;
    bool past = false;
    for (int32_t i = 0; i < n && !past; ++i) {
        const XmlRef el = XmlRef::adopt(xml.GetChild(i));
        if (!el) {
            continue;
        }
        key.clear();
        (void)el->getAttrValue("key", key);
        if (readElementIdentity(*el, key, domain, path, name)) {
            past = ++count[boundGroupOf(viewOf(domain), groups)] > CookieMgr::kMaxCookiesPerDomain;
        }
    }
    return past;
}

bool lockForLoad(CookieFolder& folder, const char* cookieDir, LogBase& log) {
    LogNull quiet;
    if (folder.openLocked(cookieDir, 0, quiet) == CookieFolder::Lock::Held) {
        return true;
    }
    log.logInfo("The cookie folder is busy: a later request trims the document.");
    return false;
}

void trimLoadedDocument(const char* cookieDir, const char* domain, ClsXml& xml,
                        const os::FileStamp& stamp, bool rewrite, LogBase& log) {
    LogContextExitor ctx(log, "trimDocument");
    LogNull quiet;
    CookieFolder folder;
    if (!lockForLoad(folder, cookieDir, log)) {
        return;
    }
    StringBuffer dom(domain);
    normalizeCookieDomain(dom);
    DocTarget doc;
    os::FileStamp now;
    if (!findDocument(cookieDir, false, dom, doc, "", "", quiet) ||
        !folder.documentStamp(doc.name.c_str(), now) || !(now == stamp)) {
        return;
    }
    CookieStoreIndex* index = CookieStoreIndex::forFolder(cookieDir);
    const bool indexCurrent = index != nullptr && refreshFolderIndex(*index, folder, doc.name);
    const std::vector<bool> none;
    const Batch nothing{nullptr, 0, &none, true};
    if (changeDocument(doc, xml, stamp, nothing, rewrite, nullptr, &folder, index, log) ==
        Change::Done) {
        log.logInfo(
            "The cookie document held more than the bounds allow: it is trimmed as a save trims "
            "it.");
        finishFolderSave(cookieDir, folder, index, indexCurrent, log);
    }
}

}  // namespace cookiemgr

}  // namespace zavora
