// The cookies the process keeps for a cookie folder (CookiePending) and the
// store: kept when a save cannot write them, applied to a loaded document as
// their write will apply them, and written first by the next use of the
// folder that has its lock, or as the program ends.
#include <algorithm>
#include <string>
#include <vector>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "doc/xml/ClsXml.h"
#include "http/cookies/CookieFolder.h"
#include "http/cookies/CookieMgr.h"
#include "http/cookies/CookieMgrInternal.h"
#include "http/cookies/CookiePending.h"
#include "http/cookies/CookieStoreIndex.h"
#include "http/cookies/zvCookie.h"

namespace zavora {

using namespace cookiemgr;

namespace {

// The key of the open folder; false when it cannot be examined.
bool keyOf(CookieFolder& folder, CookiePending::FolderKey& key) {
    return folder.identify(key.id, key.birth, key.path);
}

// The journal of changes stamped after the earliest keep of `items`; null
// when it cannot be read (the cookies are then judged by what the store
// holds, see CookiePending).
const CookieFolder::Changes* readChangesFor(CookieFolder& folder,
                                            const std::vector<CookiePending::Item>& items,
                                            CookieFolder::Changes& changes, bool publishedOnly) {
    uint64_t since = UINT64_MAX;
    for (const CookiePending::Item& item : items) {
        since = std::min(since, item.kept.at);
    }
    return folder.readChanges(changes, since == UINT64_MAX ? 0 : since, publishedOnly) ? &changes
                                                                                       : nullptr;
}

}  // namespace

namespace cookiemgr {

CookiePending* waitingFor(CookieFolder& folder) {
    if (!CookiePending::anyWaiting()) {
        return nullptr;
    }
    CookiePending::FolderKey key;
    if (!keyOf(folder, key)) {
        return nullptr;
    }
    CookiePending* pending = CookiePending::forFolder(key, false);
    return pending != nullptr && pending->waiting() ? pending : nullptr;
}

bool keepForLater(CookieFolder& folder, const DocTarget& doc, const StringBuffer& dom,
                  const Batch& batch, const CookiePending::Kept* kept, bool waitRanOut,
                  LogBase& log) {
    CookiePending::FolderKey key;
    CookiePending* pending = keyOf(folder, key) ? CookiePending::forFolder(key, true) : nullptr;
    uint32_t dropped = 0;
    if (pending == nullptr ||
        !pending->keep(doc.name, dom.getString(), batch.cookies, kept, batch.count,
                       batch.secureRequest, waitRanOut, dropped)) {
        log.logError("Failed to save cookie jar XML");
        log.logDataSb("CookieFilename", doc.target);
        return false;
    }
    log.logInfo(
        "The cookie folder's lock could not be had: the cookies wait in the process, sent with "
        "the requests of every HTTP object that uses the folder and written by the next save "
        "into it.");
    log.logDataUint32("numWaiting", static_cast<uint32_t>(pending->count()));
    if (dropped != 0) {
        log.logInfo("Too many cookies wait for the cookie folder: the oldest are dropped.");
        log.logDataUint32("numDropped", dropped);
    }
    return true;
}

bool applyWaitingCookies(ClsXml& xml, CookieFolder& folder, const std::string& docName,
                         CookieStoreIndex* index, LogBase& log) {
    const CookiePending* pending = waitingFor(folder);
    if (pending == nullptr) {
        return true;
    }
    const std::vector<CookiePending::Item> items = pending->copies(&docName);
    if (items.empty()) {
        return true;
    }
    // What a use of the folder holding its lock now changes is not in the
    // documents yet: the cookies are shown over what they hold.
    CookieFolder::Changes journal;
    const CookieFolder::Changes* changes = readChangesFor(folder, items, journal, true);
    DocModel model;
    model.readElements(xml, index, docName);
    LogNull quiet;
    uint32_t applied = 0;
    uint32_t gaveWay = 0;
    for (const CookiePending::Item& item : items) {
        const Waited waited{item.kept, changes, docName};
        const Applied what = applyCookie(model, *item.cookie, item.cookie->isExpired(quiet),
                                         item.secureRequest, &waited);
        applied += what == Applied::Set || what == Applied::Deleted ? 1 : 0;
        gaveWay += what == Applied::GaveWay ? 1 : 0;
    }
    (void)model.bound(CookieMgr::kMaxCookiesPerDomain);
    if (applied != 0) {
        log.logInfo("Cookies that wait for the cookie folder are sent as if they were stored.");
        log.logDataUint32("numWaiting", applied);
    }
    if (gaveWay != 0) {
        log.logInfo(
            "Cookies that wait for the cookie folder give way to what was set or deleted since.");
        log.logDataUint32("numGaveWay", gaveWay);
    }
    return !model.changed || model.applyTo(xml, log);
}

namespace {

// Writes the cookies of earlier responses that waited for the folder (copies
// of the items), one run of one request's cookies at a time (each
// document's cookies of an older version's document moved first, as its own
// save moves them), and says in `written` what became of each dealt with
// (written, given way, or dropped by a failure that is logged). The number
// of items dealt with: fewer than all when the folder's lock was lost.
size_t writeEarlier(const char* cookieDir, const std::vector<CookiePending::Item>& items,
                    CookieFolder& folder, CookieStoreIndex* index,
                    std::vector<CookiePending::Written>& written, LogBase& log) {
    // The journal as this use found it: the changes this use makes are its
    // own, never one a waiting cookie gives way to.
    CookieFolder::Changes journal;
    const CookieFolder::Changes* changes = readChangesFor(folder, items, journal, false);
    LogNull quiet;
    size_t done = 0;
    while (done < items.size()) {
        size_t end = done + 1;
        while (end < items.size() && items[end].requestDomain == items[done].requestDomain &&
               items[end].secureRequest == items[done].secureRequest) {
            ++end;
        }
        std::vector<_zvCookie*> run;
        std::vector<bool> toDelete;
        std::vector<CookiePending::Kept> kept;
        std::vector<CookiePending::Written> settled;
        for (size_t i = done; i < end; ++i) {
            run.push_back(items[i].cookie.get());
            toDelete.push_back(items[i].cookie->isExpired(quiet));
            kept.push_back(items[i].kept);
            CookiePending::Written w;
            w.seq = items[i].seq;
            w.cookie = items[i].cookie.get();
            settled.push_back(w);
        }
        StringBuffer dom(items[done].requestDomain.c_str());
        DocTarget doc;
        if (findDocument(cookieDir, false, dom, doc, "Failed to get cookie filename.",
                         "CookieDomain", log)) {
            Batch batch{run.data(), static_cast<uint32_t>(run.size()), &toDelete,
                        items[done].secureRequest};
            batch.kept = kept.data();
            batch.changes = changes;
            batch.settled = settled.data();
            moveLegacyCookies(cookieDir, nullptr, false, &folder, index, dom, doc.name, log);
            if (loadAndChange(doc, batch, false, nullptr, &folder, index, log) ==
                Change::LockLost) {
                break;
            }
        }
        written.insert(written.end(), settled.begin(), settled.end());
        done = end;
    }
    return done;
}

}  // namespace

bool writeAllEarlier(const char* cookieDir, CookiePending& pending, CookieFolder& folder,
                     CookieStoreIndex* index, LogBase& log) {
    // Copies: until a document is written, its waiting cookies are still
    // what every object of the process sends.
    const std::vector<CookiePending::Item> earlier = pending.copies();
    if (earlier.empty()) {
        return true;
    }
    std::vector<CookiePending::Written> written;
    const size_t numWritten = writeEarlier(cookieDir, earlier, folder, index, written, log);
    pending.forgetWritten(written);
    log.logInfo("Cookies of earlier responses that waited for the cookie folder are written.");
    log.logDataUint32("numWritten", static_cast<uint32_t>(numWritten));
    return numWritten == earlier.size();
}

bool writeWaitingUnderLock(const char* cookieDir, CookiePending& pending, CookieFolder& folder,
                           LogBase& log) {
    CookieStoreIndex* index = CookieStoreIndex::forFolder(cookieDir);
    const bool indexCurrent = index != nullptr && refreshFolderIndex(*index, folder, std::string());
    const bool ok = writeAllEarlier(cookieDir, pending, folder, index, log);
    finishFolderSave(cookieDir, folder, index, indexCurrent, log);
    return ok;
}

}  // namespace cookiemgr

namespace {

// Writes what waits for one folder after one short wait for its lock; false
// when the folder is gone, busy or lost meanwhile (the cookies are then
// dropped, and counted in the log).
bool writeOneFolder(CookiePending& pending, LogBase& log) {
    const std::string dir = pending.folder().path;
    log.logData("CookieDir", dir.c_str());
    CookieFolder folder;
    CookiePending::FolderKey now;
    // A folder made again at its path is another one: nothing of the old
    // one is written into it.
    bool ok = folder.open(dir.c_str(), log) && keyOf(folder, now) && now == pending.folder();
    ok = ok && folder.lock(CookieFolder::kLockWaitMs / 10, log) == CookieFolder::Lock::Held;
    if (ok) {
        ok = writeWaitingUnderLock(dir.c_str(), pending, folder, log);
    }
    const size_t lost = pending.take().size();
    if (lost != 0) {
        log.logError("Cookies that waited for the cookie folder could not be written.");
        log.logDataUint32("numLost", static_cast<uint32_t>(lost));
    }
    return ok && lost == 0;
}

}  // namespace

bool CookieMgr::writeWaitingCookies(LogBase& log) {
    if (!CookiePending::anyWaiting()) {
        return true;
    }
    LogContextExitor ctx(log, "writeWaitingCookies");
    bool ok = true;
    for (CookiePending* pending : CookiePending::allFolders()) {
        if (pending->waiting()) {
            ok = writeOneFolder(*pending, log) && ok;
        }
    }
    return ok;
}

void CookieMgr::writeWaitingCookiesIfFree(const char* cookieDir, LogBase& log) {
    if (!CookiePending::anyWaiting() || cookieDir == nullptr || cookieDir[0] == '\0') {
        return;
    }
    StringBuffer dir(cookieDir);
    if (dir.equalsIgnoreCase("memory")) {
        return;
    }
    LogNull quiet;
    CookieFolder folder;
    if (!folder.open(cookieDir, quiet)) {
        return;
    }
    CookiePending* pending = waitingFor(folder);
    if (pending == nullptr || folder.lock(0, quiet) != CookieFolder::Lock::Held) {
        return;
    }
    LogContextExitor ctx(log, "writeWaitingCookies");
    (void)writeWaitingUnderLock(cookieDir, *pending, folder, log);
}

}  // namespace zavora
