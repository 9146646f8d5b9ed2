/*
 * Holds two process-wide caches, trusted roots and extra certificates, that return a certificate's
 * DER for its subject DN text. Each cache pairs a list, which holds the entries in search order,
 * with a hash map of DNs that rejects misses before the list is scanned. The first lookup or add
 * builds the cache through init; atomic flags guard that step because the lock does not exist yet.
 * Cleanup shuts a cache until the test reset, and must run only when no other thread is still
 * using it.
 */
#include "pki/store/CertCaches.h"

#include <atomic>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraCritSec.h"
#include "core/buffer/DataBuffer.h"
#include "core/containers/ExtPtrArray.h"
#include "core/containers/zvHashMap.h"
#include "core/os/Clock.h"
#include "core/text/XString.h"

namespace zavora {

namespace {

// One cached certificate: its subject DN text and its DER.
class CertCacheEntry : public ZavoraObject {
public:
    XString m_subjectDn;
    DataBuffer m_der;
};

// Entries found at this index or later move to the front.
constexpr int32_t kMoveToFrontIndex = 6;
constexpr uint32_t kBuckets = 400;
// With the first 5 ms sleep, 201 further rounds of 5 ms limit the requested wait to 1010 ms.
constexpr int kMaxInitWaits = 201;

struct CertCache {
    ZavoraCritSec* lock = nullptr;
    ExtPtrArray* list = nullptr;
    _zvHashMap* map = nullptr;
    // Whoever sets initialising builds the cache while others wait. initialised stays set after
    // the build, and finished, set by cleanup, stops init from building again.
    std::atomic<bool> initialising{false};
    std::atomic<bool> initialised{false};
    std::atomic<bool> finished{false};

    void init() {
        if (finished.load() || initialised.load()) {
            return;
        }
        bool expected = false;
        if (!initialising.compare_exchange_strong(expected, true)) {
            // Another thread is making the cache: wait for it, a bounded time.
            os::sleepMs(5);
            for (int i = 0; i < kMaxInitWaits && initialising.load(); ++i) {
                os::sleepMs(5);
            }
            // The wait may have run out or the other thread may have failed, so callers must test
            // the pointers after init.
            return;
        }
        // Another thread may have completed the build between the first test and winning the flag;
        // building again would overwrite its pointers.
        if (initialised.load() || finished.load()) {
            initialising.store(false);
            return;
        }
        lock = ZavoraCritSec::createNew();
        if (lock == nullptr) {
            // initialised stays false here, so a later call can try again.
            initialising.store(false);
            return;
        }
        {
            CritSecExitor hold(lock);
            map = _zvHashMap::createNew(kBuckets);
            list = ExtPtrArray::createNew();
            if (list != nullptr) {
                list->m_deleteItems = true;
            }
            // Set even when the map or the list could not be allocated; callers therefore test
            // both for null.
            initialised.store(true);
        }
        initialising.store(false);
    }

    void cleanup() {
        // A cache that was never built is left unfinished, so it can still be initialised later.
        if (finished.load() || lock == nullptr) {
            return;
        }
        // Set before anything is freed, so that new callers turn back early.
        finished.store(true);
        {
            CritSecExitor hold(lock);
            delete list;
            list = nullptr;
            delete map;
            map = nullptr;
        }
        // The inner block has ended, so hold has let go of the lock before it is deleted.
        delete lock;
        lock = nullptr;
    }

    void resetForTest() {
        // The old objects must be freed before the flags are reset, or the next init would
        // overwrite pointers still in use.
        cleanup();
        initialised.store(false);
        finished.store(false);
    }

    // Under the lock, with a DN the map holds: the first entry whose DN equals
    // it exactly, moved to the front when it stands at index 6 or later.
    bool find(XString& dn, DataBuffer& der) {
        if (!map->containsKey(dn.getUtf8())) {
            return false;
        }
        for (int32_t i = 0; i < list->getSize(); ++i) {
            auto* e = static_cast<CertCacheEntry*>(list->elementAt(i));
            if (e == nullptr || !e->m_subjectDn.equalsUtf8(dn.getUtf8())) {
                continue;
            }
            // Appends, so the caller has to pass an empty buffer; both lookup functions clear it
            // first.
            if (!der.appendDb(e->m_der)) {
                return false;
            }
            if (i >= kMoveToFrontIndex) {
                (void)list->removeAt(i);
                // A hit at index 5 stays put, while one at 6 goes to 0 and the six before it shift
                // by one. If the insert fails, e belongs to no list and is freed; the lookup still
                // succeeds, as der is already filled.
                if (!list->insertAt(0, e)) {
                    delete e;
                }
            }
            return true;
        }
        return false;
    }

    // Duplicate DNs are not rejected: both entries join the list and find returns the one nearer
    // the front.
    bool add(const char* dn, const DataBuffer& der) {
        init();
        if (finished.load() || lock == nullptr || list == nullptr || map == nullptr) {
            return false;
        }
        CritSecExitor hold(lock);
        CertCacheEntry* e = new (std::nothrow) CertCacheEntry();
        if (e == nullptr || !e->m_subjectDn.setFromUtf8(dn) || !e->m_der.appendDb(der) ||
            !list->appendObject(e)) {
            delete e;
            return false;
        }
        // The entry is already in the list, but find asks the map first, so without the key it
        // cannot be reached.
        return map->addKey(dn);
    }
};

CertCache g_trustedRoots;
CertCache g_extraCerts;

// Whether an empty trusted-root cache refuses every root. Nothing sets it.
std::atomic<bool> g_rejectWhenNoTrustedRoots{false};

}  // namespace

// The result must be read together with notFound. A hit gives true with notFound false, and a miss
// in a filled cache gives false with notFound true. A null DN returns false and leaves both
// outputs untouched.
bool trustedRootCacheFindBySubjectDN(XString* subjectDn, DataBuffer& der, bool& notFound) {
    if (subjectDn == nullptr) {
        return false;
    }
    der.clear();
    notFound = true;
    CertCache& c = g_trustedRoots;
    if (c.finished.load()) {
        return false;
    }
    c.init();
    if (c.finished.load() || c.lock == nullptr || c.list == nullptr || c.map == nullptr) {
        return false;
    }
    CritSecExitor hold(c.lock);
    // An empty cache means that no roots were configured: by default the call returns true with
    // notFound still true and der empty.
    if (c.list->getSize() == 0) {
        return !g_rejectWhenNoTrustedRoots.load();
    }
    if (!c.find(*subjectDn, der)) {
        return false;
    }
    notFound = false;
    return true;
}

bool extraCertCacheFindBySubjectDN(XString* subjectDn, DataBuffer& der) {
    if (subjectDn == nullptr) {
        return false;
    }
    der.clear();
    CertCache& c = g_extraCerts;
    if (c.finished.load()) {
        return false;
    }
    c.init();
    if (c.finished.load() || c.lock == nullptr || c.list == nullptr || c.map == nullptr) {
        return false;
    }
    CritSecExitor hold(c.lock);
    // Unlike the trusted roots, an empty cache here is an ordinary miss.
    if (c.list->getSize() == 0) {
        return false;
    }
    return c.find(*subjectDn, der);
}

void trustedRootCacheInit() { g_trustedRoots.init(); }
void extraCertCacheInit() { g_extraCerts.init(); }
void trustedRootCacheCleanup() { g_trustedRoots.cleanup(); }
void extraCertCacheCleanup() { g_extraCerts.cleanup(); }

bool trustedRootCacheAddForTest(const char* subjectDn, const DataBuffer& der) {
    return g_trustedRoots.add(subjectDn, der);
}

bool extraCertCacheAddForTest(const char* subjectDn, const DataBuffer& der) {
    return g_extraCerts.add(subjectDn, der);
}

// Neither builds the cache nor moves the entry, so a test can observe the order that earlier
// lookups left. Gives -1 when the DN is absent.
int trustedRootCacheIndexForTest(const char* subjectDn) {
    CertCache& c = g_trustedRoots;
    if (c.lock == nullptr || c.list == nullptr) {
        return -1;
    }
    CritSecExitor hold(c.lock);
    for (int32_t i = 0; i < c.list->getSize(); ++i) {
        auto* e = static_cast<CertCacheEntry*>(c.list->elementAt(i));
        if (e != nullptr && e->m_subjectDn.equalsUtf8(subjectDn)) {
            return i;
        }
    }
    return -1;
}

void certCachesResetForTest() {
    g_trustedRoots.resetForTest();
    g_extraCerts.resetForTest();
}

}  // namespace zavora
