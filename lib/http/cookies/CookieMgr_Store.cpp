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

namespace {

// The process looked at the version `stamp` of the document (read for the
// folder's index): what changed since its last look counts as used now.
void lookAtModel(CookieStoreIndex& index, CookieFolder& folder, const std::string& doc,
                 const os::FileStamp& stamp, DocModel& model) {
    // A version the index already knows brings no new look, so the marks and prints it holds stay
    // as they are.
    if (index.sawVersion(doc, stamp)) {
        return;
    }
    // Positions in `model.entries` of the elements that could be read as cookies; the others carry
    // an id that begins with '?'. The lambdas below translate through it: with entries ?x, a, ?y,
    // b it holds 1 and 3, so idAt(1) is the id of b.
    std::vector<size_t> held;
    for (size_t i = 0; i < model.entries.size(); ++i) {
        if (model.entries[i].id[0] != '?') {
            held.push_back(i);
        }
    }
    const CookieFolder::View view = folder.view();
    const auto idAt = [&](size_t i) -> const std::string& { return model.entries[held[i]].id; };
    const auto printAt = [&](size_t i) { return model.printOf(model.entries[held[i]]); };
    // Compared before lookedAt hands over the new prints and view, since the comparison is against
    // the last look the index holds. The one `view` serves both, so the next look starts exactly
    // where this one ended.
    std::vector<std::string> unseen =
        changedSinceLastLook(index, folder, doc, view, held.size(), idAt, printAt);
    std::vector<uint64_t> prints(held.size());
    for (size_t i = 0; i < held.size(); ++i) {
        prints[i] = printAt(i);
    }
    index.lookedAt(doc, unseen, std::move(prints), stamp, view);
}

}  // namespace

// Compares the folder's generation and stamp with those last seen, and only on a difference reads
// the documents whose own stamps the index lacks. The document named by `saving` is left out: the
// caller is about to change it, and changeDocument records it. On false the folder is not marked
// as seen, so the next call starts over.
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
        // A document that is listed but yields no stamp does not count as present, so the loop at
        // the end makes the index forget it.
        if (!folder.documentStamp(name.c_str(), stamp)) {
            continue;
        }
        // Noted before the skip below, or the document being saved and the unchanged ones would be
        // forgotten at the end.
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
            // No index is passed, so the marks are not read. None are needed: recordDocument
            // passes on marks only for entries with a cookie set into them, and here there are
            // none.
            model.readElements(*xml, nullptr, name);
            lookAtModel(index, folder, name, stamp, model);
        }
        text.secureClear();
        // Reached also when the document could not be read or parsed. The model is then empty, and
        // the document is recorded under its stamp as holding no cookies.
        recordDocument(index, doc, model, stamp);
    }
    for (const std::string& doc : index.documents()) {
        if (present.count(doc) == 0) {
            index.forget(doc);
        }
    }
    // `here` was taken before the documents were listed. A change made to the folder during the
    // loop is thus not covered by it, and the next refresh looks again.
    index.setFolderSeen(folder.generation(), here);
    return true;
}

namespace {

// Applies the model to the document loaded into `xml` and writes it back
// (its new stamp to `written`); false (logged) when either fails.
bool writeModel(const DocTarget& doc, ClsXml& xml, DocModel& model, os::FileStamp& written,
                _zvHashMap* memory, CookieFolder* folder, LogBase& log) {
    // Until this call the changes exist only in the model's entries; `xml` still holds the
    // document as loaded, so storing it without applyTo would write back the old cookies.
    if (!model.applyTo(xml, log)) {
        log.logError("Failed to save cookie jar XML");
        log.logDataSb("CookieFilename", doc.target);
        return false;
    }
    return storeDocument(xml, doc, memory, folder, written, log);
}

}  // namespace

// Stores a model after removals: a document with nothing left is deleted, any other is written
// back. `memory` must be non-null when doc.memMode is set, and `folder` otherwise. The index is
// touched only once the store has succeeded, so after a failure it still describes the document as
// it was.
bool storeChanged(const DocTarget& doc, ClsXml& xml, DocModel& model, const os::FileStamp& read,
                  os::FileStamp& written, _zvHashMap* memory, CookieFolder* folder,
                  CookieStoreIndex* index, LogBase& log) {
    // An element that is no cookie of ours counts as content too, because empty() looks only at
    // `removed`; such an element keeps the document alive.
    if (model.empty()) {
        const bool gone = doc.memMode ? memory->removeKey(doc.name.c_str())
                                      : folder->removeDocument(doc.name.c_str());
        if (gone && index != nullptr) {
            index->forget(doc.name);
        }
        written = os::FileStamp();
        return gone;
    }
    if (!writeModel(doc, xml, model, written, memory, folder, log)) {
        return false;
    }
    if (index != nullptr) {
        recordDocument(*index, doc, model, written);
        // Only a folder has a view to report; for the memory store the record above is all.
        if (folder != nullptr) {
            index->wrote(doc.name, read, written, folder->view());
        }
    }
    return true;
}

void removeFromDocument(const DocTarget& doc, ClsXml& xml, DocModel& model,
                        const std::unordered_set<std::string>& ids, const os::FileStamp& read,
                        _zvHashMap* memory, CookieFolder* folder, CookieStoreIndex* index,
                        LogBase& log) {
    // The ids come from the index, and the document may no longer hold them; if none is found,
    // nothing is written.
    if (model.removeAll(ids) == 0) {
        return;
    }
    os::FileStamp written;
    (void)storeChanged(doc, xml, model, read, written, memory, folder, index, log);
}

// Crossing one constant starts a purge, and another says how many cookies it leaves. A total
// exactly at kMaxCookiesInAll purges nothing.
CookieStoreIndex::Victims purgeChoice(CookieStoreIndex& index) {
    if (index.total() <= CookieMgr::kMaxCookiesInAll) {
        return {};
    }
    return index.victims(CookieMgr::kCookiesInAllAfterPurge, _zvCookie::nowSeconds());
}

void boundTheStore(const char* cookieDir, _zvHashMap* memory, bool memMode, CookieFolder* folder,
                   CookieStoreIndex& index, LogBase& log) {
    // Held by value, so the index can be updated by each removal in the loop without disturbing
    // the iteration.
    const CookieStoreIndex::Victims victims = purgeChoice(index);
    if (victims.empty()) {
        return;
    }
    log.logInfo("The cookie store is full: cookies of the domains that hold the most are removed.");
    for (const auto& [name, ids] : victims) {
        DocTarget doc;
        locateDocument(cookieDir, memMode, name, doc);
        log.logData("evictFrom", name.c_str());
        // The number chosen, logged before the document is opened; fewer go if it no longer holds
        // them all.
        log.logDataUint32("numEvicted", static_cast<uint32_t>(ids.size()));
        const XmlRef xml = XmlRef::adopt(ClsXml::createNew());
        os::FileStamp read;
        // A document that cannot be loaded is passed over and the others are still trimmed. Its
        // cookies stay in the index and count again at the next purge.
        if (!xml || !loadExistingDocument(*xml, doc, memory, folder, read, log)) {
            continue;
        }
        DocModel model;
        model.readElements(*xml, &index, doc.name);
        removeFromDocument(doc, *xml, model, ids, read, memory, folder, &index, log);
    }
}

// Decides whether a cookie that waited must yield to what the store holds now. `kept.over` is the
// print of what it was to replace, 0 for nothing. Say it is 7 and the cookie has since vanished,
// so `now` is 0: if the journal covers the time and names no later change, the waiting cookie is
// still applied; without the journal the difference alone makes it yield.
bool givesWay(DocModel& model, const std::string& id, const Waited& waited) {
    const CookiePending::Kept& kept = waited.kept;
    const uint64_t now = model.printOfId(id);
    if (waited.changes != nullptr && waited.changes->covers(kept.lockFile, kept.at)) {
        // Strictly later: with kept.at 12, a change stamped 12 does not count and one stamped 13
        // does.
        if (waited.changes->lastChange(waited.document, id) > kept.at) {
            return true;
        }
        // No response changed it since; another value than it had was
        // written by a version that keeps no journal. Nothing there: it
        // was evicted, purged or trimmed.
        return now != 0 && now != kept.over;
    }
    return now != kept.over;
}

// Settles one cookie against the model, which is changed in memory only. The refusals come first,
// so a cookie that is ignored or gives way is neither noted in the journal nor set. A null
// `waited` means the cookie never waited, and a null `journal` that no changes are noted.
Applied applyCookie(DocModel& model, const _zvCookie& c, bool expired, bool secureRequest,
                    const Waited* waited, CookieFolder* journal, const std::string* document) {
    // RFC 6265bis section 5.7 steps 14 to 16: only a secure request sets,
    // replaces or deletes a Secure cookie.
    if (!secureRequest && c.secure) {
        return Applied::SecureIgnored;
    }
    if (!secureRequest && model.shadowsSecureCookie(c)) {
        return Applied::Shadowing;
    }
    std::string id = cookieIdOf(c);
    if (waited != nullptr) {
        const Entry* e = model.live(id);
        // An entry already set by an earlier cookie of the same batch is not tested. Its print is
        // 0 until applyTo writes it, which would pass for a change by someone else; the later
        // cookie simply replaces the earlier one.
        if ((e == nullptr || e->set == nullptr) && givesWay(model, id, *waited)) {
            return Applied::GaveWay;
        }
    }
    // A deletion of a cookie the store does not hold is a change of it too:
    // a cookie that waited gives way to it.
    if (journal != nullptr) {
        journal->noteChange(*document, id, expired);
    }
    if (expired) {
        return model.remove(id) ? Applied::Deleted : Applied::NothingThere;
    }
    model.set(c, std::move(id));
    return Applied::Set;
}

namespace {

// The look the process takes at the document while a change of it is about
// to evict (see changedSinceLastLook): the cookies changed since its last
// look count as used now, before any goes.
void lookBeforeEvicting(CookieStoreIndex& index, CookieFolder& folder, const std::string& doc,
                        DocModel& model) {
    CookieStoreIndex::Look last;
    if (!index.lastLook(doc, last)) {
        return;  // the first look: nothing to tell
    }
    std::vector<size_t> seen;
    for (size_t i = 0; i < model.entries.size(); ++i) {
        const Entry& e = model.entries[i];
        // Cookies set by this change are left out: set() has already given them a fresh mark, and
        // they have no print yet.
        if (!e.removed && e.set == nullptr && e.id[0] != '?') {
            seen.push_back(i);
        }
    }
    const std::vector<std::string> unseen = changedSinceLastLook(
        index, folder, doc, folder.view(), seen.size(),
        [&](size_t i) -> const std::string& { return model.entries[seen[i]].id; },
        [&](size_t i) { return model.printOf(model.entries[seen[i]]); });
    if (!unseen.empty()) {
        // bound() ranks by the marks in the model, which were read before this look. They are
        // therefore read again after markUsed; otherwise the cookies just found changed would be
        // ranked by their old marks.
        index.markUsed(doc, unseen);
        model.readMarks(index, doc);
    }
}

// Applies the cookies of one response to the document loaded into `xml`
// (see loadAndChange).
Change changeDocument(const DocTarget& doc, ClsXml& xml, const os::FileStamp& stamp,
                      const Batch& batch, bool rewrite, _zvHashMap* memory, CookieFolder* files,
                      CookieStoreIndex* index, LogBase& log) {
    // The order of the steps matters: the cookies are applied, the look refreshes the marks,
    // bound() evicts by them, and the document is written. Only then are prints taken and the
    // index told, as a cookie set has no print before it is written.
    DocModel model;
    model.readElements(xml, index, doc.name);
    // Sized by GaveWay, which must therefore stay the highest value of Applied, or the counting
    // below runs past the array.
    uint32_t count[static_cast<int>(Applied::GaveWay) + 1] = {};
    std::vector<Applied> outcome(batch.settled != nullptr ? batch.count : 0);
    for (uint32_t i = 0; i < batch.count; ++i) {
        const _zvCookie& c = *batch.cookies[i];
        // Fills the field when the batch carries no `kept`; applyCookie then gets a null pointer
        // and does not look at it.
        static const CookiePending::Kept kNotKept;
        const Waited waited{batch.kept != nullptr ? batch.kept[i] : kNotKept, batch.changes,
                            doc.name};
        const Applied what =
            applyCookie(model, c, (*batch.toDelete)[i], batch.secureRequest,
                        batch.kept != nullptr ? &waited : nullptr, files, &doc.name);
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
    // Counted before the bound and the write, so it includes cookies that are evicted just below.
    log.logDataUint32("numSaved", numOf(Applied::Set));
    if (numOf(Applied::Deleted) != 0) {
        log.logDataUint32("numDeleted", numOf(Applied::Deleted));
    }
    // A cookie another process or object changed since this one last looked
    // counts as used now, before this save evicts any. The look is taken
    // only when the save evicts (any later look sees what it did not see),
    // and what it keeps of the document is taken of what stays.
    const bool looking = files != nullptr && index != nullptr && stamp.size >= 0 &&
                         model.pastBound(CookieMgr::kMaxCookiesPerDomain) &&
                         !index->sawVersion(doc.name, stamp);
    if (looking) {
        lookBeforeEvicting(*index, *files, doc.name, model);
    }
    // Runs for an empty batch too, which is how trimLoadedDocument trims. An eviction sets
    // model.changed, so the write below follows.
    if (const size_t evicted = model.bound(CookieMgr::kMaxCookiesPerDomain); evicted != 0) {
        log.logInfo("More cookies than the bound per domain: the least recently used are removed.");
        log.logDataUint32("numEvicted", static_cast<uint32_t>(evicted));
    }
    // Starts as the stamp that was read, so a document left unwritten is recorded under the stamp
    // it still has.
    os::FileStamp written = stamp;
    if (model.changed || rewrite) {
        // Unlike storeChanged, this writes the document even when no cookie is left in it. A
        // failure returns before `settled` is filled and before the document is recorded.
        if (!writeModel(doc, xml, model, written, memory, files, log)) {
            return files != nullptr && files->lockLost() ? Change::LockLost : Change::Failed;
        }
        if (files != nullptr && index != nullptr && !looking) {
            index->wrote(doc.name, stamp, written, files->view());
        }
    }
    // `looking` implies that a domain was past its bound, so bound() has evicted and the document
    // has been written: the cookies set now have prints, and the evicted ones are skipped.
    if (looking) {
        std::vector<uint64_t> prints;
        for (Entry& e : model.entries) {
            if (!e.removed && e.id[0] != '?') {
                prints.push_back(model.printOf(e));
            }
        }
        // The list of changed cookies is empty because lookBeforeEvicting has already marked them
        // as used.
        index->lookedAt(doc.name, {}, std::move(prints), written, files->view());
    }
    for (uint32_t i = 0; batch.settled != nullptr && i < batch.count; ++i) {
        CookiePending::Written& w = batch.settled[i];
        // True for every outcome but GaveWay, so also for a cookie that was refused and for a
        // deletion that found nothing.
        w.applied = outcome[i] != Applied::GaveWay;
        // The print of what the document holds now under that id: 0 after a deletion or an
        // eviction, and the last one's print when the batch set the same cookie twice.
        w.after = model.printOfId(cookieIdOf(*batch.cookies[i]));
        if (files != nullptr) {
            w.stamp = files->changeStamp();
            w.lockFile = files->view().lockFile;
        }
    }
    // The index learns of the document as it now is (also when the save
    // changed nothing, as the refresh of the folder left it to the save).
    if (index != nullptr &&
        (model.changed || rewrite || (files != nullptr && !index->hasStamp(doc.name, written)))) {
        // Built from the live entries, so deleted and evicted cookies drop out of the index here.
        recordDocument(*index, doc, model, written);
    }
    return Change::Done;
}

}  // namespace

Change loadAndChange(const DocTarget& doc, const Batch& batch, bool rewrite, _zvHashMap* memory,
                     CookieFolder* files, CookieStoreIndex* index, LogBase& log) {
    const XmlRef xml = XmlRef::adopt(ClsXml::createNew());
    os::FileStamp stamp;
    // Without an XML object or a loaded document nothing is applied, and the caller gets Failed.
    return xml && loadExistingDocument(*xml, doc, memory, files, stamp, log)
               ? changeDocument(doc, *xml, stamp, batch, rewrite, memory, files, index, log)
               : Change::Failed;
}

void finishFolderSave(const char* cookieDir, CookieFolder& folder, CookieStoreIndex* index,
                      bool indexCurrent, LogBase& log) {
    if (index == nullptr) {
        return;
    }
    // Comes before the folder's stamp is taken, as the purge may write or remove documents itself.
    boundTheStore(cookieDir, nullptr, false, &folder, *index, log);
    os::FileStamp here;
    // The folder is marked as seen only if the refresh succeeded and the lock was held throughout.
    // Otherwise the next refresh would skip documents that the index never read, or that others
    // changed meanwhile.
    if (indexCurrent && !folder.lockLost() && folder.folderStamp(here)) {
        index->setFolderSeen(folder.generation(), here);
    }
}

// Answers from the number of children alone where it can: no domain can be past its bound with
// that many elements or fewer, and more than the bound in all is always too many. Only in between
// are the cookies counted by domain.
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
        // Each child comes with a reference, which the XmlRef releases at the end of the pass.
        const XmlRef el = XmlRef::adopt(xml.GetChild(i));
        if (!el) {
            continue;
        }
        key.clear();
        (void)el->getAttrValue("key", key);
        if (readElementIdentity(*el, key, domain, path, name)) {
            // Counts first, then compares: were the bound 3, the fourth cookie of one group would
            // set `past` and end the loop.
            past = ++count[boundGroupOf(viewOf(domain), groups)] > CookieMgr::kMaxCookiesPerDomain;
        }
    }
    return past;
}

// A busy folder is no error for a load: the caller goes on with the document untrimmed.
bool lockForLoad(CookieFolder& folder, const char* cookieDir, LogBase& log) {
    LogNull quiet;
    if (folder.openLocked(cookieDir, 0, quiet) == CookieFolder::Lock::Held) {
        return true;
    }
    log.logInfo("The cookie folder is busy: a later request trims the document.");
    return false;
}

// Trims a document that was loaded before the lock was taken. It runs the same path as a save,
// with a batch of no cookies, and changes `xml` in place, so the caller goes on with the trimmed
// document. If the folder is busy or the document has changed, `xml` stays as loaded.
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
    // Checked under the lock: if the document's stamp is no longer the one it was loaded with,
    // writing `xml` back would undo another writer's change.
    if (!findDocument(cookieDir, false, dom, doc, "", "", quiet) ||
        !folder.documentStamp(doc.name.c_str(), now) || !(now == stamp)) {
        return;
    }
    CookieStoreIndex* index = CookieStoreIndex::forFolder(cookieDir);
    const bool indexCurrent = index != nullptr && refreshFolderIndex(*index, folder, doc.name);
    const std::vector<bool> none;
    // With a count of 0 neither the cookies nor the deletion flags are read.
    const Batch nothing{nullptr, 0, &none, true};
    if (changeDocument(doc, xml, stamp, nothing, rewrite, nullptr, &folder, index, log) ==
        Change::Done) {
        log.logInfo(
            "The cookie document held more than the bounds allow: it is trimmed as a save trims "
            "it.");
        // Applies the bound in all, working on documents it loads itself; cookies it removes from
        // this one remain in the caller's `xml`.
        finishFolderSave(cookieDir, folder, index, indexCurrent, log);
    }
}

}  // namespace cookiemgr

}  // namespace zavora
