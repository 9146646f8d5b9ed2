// The cookies an HTTP object keeps for its cookie folder (CookiePending) and
// the store: kept when a save cannot write them, applied to a loaded jar as
// their write will apply them, and written first by the object's next save
// or as it ends.
#include <string>
#include <vector>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "http/cookies/CookieFolder.h"
#include "http/cookies/CookieMgr.h"
#include "http/cookies/CookieMgrInternal.h"
#include "http/cookies/CookiePending.h"
#include "http/cookies/CookieStoreIndex.h"
#include "http/cookies/zvCookie.h"
#include "http/cookies/zvCookieJar.h"

namespace zavora {

using namespace cookiemgr;

namespace cookiemgr {

bool keepForLater(const char* cookieDir, _zvHashMap* memory, const DocTarget& doc,
                  const StringBuffer& dom, const Batch& batch, bool waitRanOut, LogBase& log) {
    CookiePending* pending = memory != nullptr ? CookiePending::inMap(*memory, true) : nullptr;
    uint32_t dropped = 0;
    if (pending == nullptr ||
        !pending->keep(cookieDir, doc.name, dom.getString(), batch.cookies, batch.count,
                       batch.secureRequest, waitRanOut, dropped)) {
        log.logError("Failed to save cookie jar XML");
        log.logDataSb("CookieFilename", doc.target);
        return false;
    }
    log.logInfo(
        "The cookie folder's lock could not be had: the cookies are kept by the HTTP object, "
        "sent with its requests and written by its next save.");
    log.logDataUint32("numWaiting", static_cast<uint32_t>(pending->items().size()));
    if (dropped != 0) {
        log.logInfo("Too many cookies wait for the cookie folder: the oldest are dropped.");
        log.logDataUint32("numDropped", dropped);
    }
    return true;
}

_zvCookieJar* withWaitingCookies(_zvCookieJar* jar, const char* cookieDir, _zvHashMap& memory,
                                 const char* domain, LogBase& log) {
    const CookiePending* pending = CookiePending::inMap(memory, false);
    if (pending == nullptr || !pending->holdsFor(cookieDir)) {
        return jar;
    }
    const std::string docName = documentNameOf(domain);
    LogNull quiet;
    uint32_t applied = 0;
    for (const CookiePending::Item& item : pending->items()) {
        if (item.document != docName) {
            continue;
        }
        const _zvCookie& p = *item.cookie;
        int32_t at = -1;
        bool shadowed = false;
        const int32_t n = jar != nullptr ? jar->cookies.getSize() : 0;
        for (int32_t i = 0; i < n; ++i) {
            const auto* c = static_cast<const _zvCookie*>(jar->cookies.elementAt(i));
            if (c == nullptr || !c->name.equalsSb(p.name)) {
                continue;
            }
            if (c->domain.equalsSb(p.domain) && c->path.equalsSb(p.path)) {
                at = i;
            }
            shadowed = shadowed || (!item.secureRequest && c->secure &&
                                    shadowsSecure(p, c->domain.getString(), c->path.getString()));
        }
        if (shadowed) {
            continue;
        }
        ++applied;
        if (p.isExpired(quiet)) {
            if (at >= 0) {
                ZavoraObject::deleteObject(jar->cookies.removeAt(at));
            }
            continue;
        }
        if (jar == nullptr && (jar = _zvCookieJar::createNew()) == nullptr) {
            return nullptr;
        }
        _zvCookie* copy = CookiePending::copyOf(p);
        if (copy == nullptr) {
            continue;
        }
        if (at < 0) {
            (void)jar->addCookie(copy);
            continue;
        }
        // The stored cookie set again: it stays where it was, and its use
        // is noted under its place in the document.
        auto* old = static_cast<_zvCookie*>(jar->cookies.removeAt(at));
        (void)copy->storeKey.setSb(old->storeKey);
        ZavoraObject::deleteObject(old);
        if (!jar->cookies.insertAt(at, copy)) {
            delete copy;
        }
    }
    if (applied != 0) {
        log.logInfo("Cookies that wait for the cookie folder are sent as if they were stored.");
        log.logDataUint32("numWaiting", applied);
    }
    if (jar != nullptr && jar->cookies.getSize() == 0) {
        delete jar;
        jar = nullptr;
    }
    return jar;
}

namespace {

// Writes the cookies of earlier responses that waited for the folder, one
// run of one request's cookies at a time (each document's cookies of an
// older version's document moved first, as its own save moves them). The number of items dealt with
// (written, or dropped by a failure that is logged); fewer than all when the
// folder's lock was lost, the rest still to be written.
size_t writeEarlier(const char* cookieDir, const std::vector<CookiePending::Item>& items,
                    CookieFolder& folder, CookieStoreIndex* index, LogBase& log) {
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
        for (size_t i = done; i < end; ++i) {
            run.push_back(items[i].cookie.get());
            toDelete.push_back(items[i].cookie->isExpired(quiet));
        }
        StringBuffer dom(items[done].requestDomain.c_str());
        DocTarget doc;
        if (findDocument(cookieDir, false, dom, doc, "Failed to get cookie filename.",
                         "CookieDomain", log)) {
            const Batch batch{run.data(), static_cast<uint32_t>(run.size()), &toDelete,
                              items[done].secureRequest};
            moveLegacyCookies(cookieDir, nullptr, false, &folder, index, dom, doc.name, log);
            if (loadAndChange(doc, batch, false, nullptr, &folder, index, log) ==
                Change::LockLost) {
                break;
            }
        }
        done = end;
    }
    return done;
}

}  // namespace

bool writeAllEarlier(const char* cookieDir, CookiePending& pending, CookieFolder& folder,
                     CookieStoreIndex* index, LogBase& log) {
    std::vector<CookiePending::Item> earlier = pending.take();
    const size_t written = writeEarlier(cookieDir, earlier, folder, index, log);
    log.logInfo("Cookies of earlier responses that waited for the cookie folder are written.");
    log.logDataUint32("numWritten", static_cast<uint32_t>(written));
    if (written == earlier.size()) {
        return true;
    }
    earlier.erase(earlier.begin(), earlier.begin() + static_cast<std::ptrdiff_t>(written));
    pending.putBack(std::move(earlier));
    return false;
}

}  // namespace cookiemgr

bool CookieMgr::writeWaitingCookies(CookiePending& pending, LogBase& log) {
    if (pending.items().empty()) {
        return true;
    }
    LogContextExitor ctx(log, "writeWaitingCookies");
    const std::string dir = pending.folder();
    CookieFolder folder;
    bool ok = folder.openLocked(dir.c_str(), CookieFolder::kLockWaitMs / 10, log) ==
              CookieFolder::Lock::Held;
    if (ok) {
        CookieStoreIndex* index = CookieStoreIndex::forFolder(dir.c_str());
        const bool indexCurrent =
            index != nullptr && refreshFolderIndex(*index, folder, std::string());
        ok = writeAllEarlier(dir.c_str(), pending, folder, index, log);
        finishFolderSave(dir.c_str(), folder, index, indexCurrent, log);
    }
    if (!ok) {
        log.logError("Cookies that waited for the cookie folder could not be written.");
        log.logDataUint32("numLost", static_cast<uint32_t>(pending.items().size()));
    }
    return ok;
}

}  // namespace zavora
