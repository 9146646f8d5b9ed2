/*
 * Remembers host-to-address answers in two hash maps behind one lazily created lock. An add goes
 * into the current map, a lookup tries the current map and then the previous one, and a roll frees
 * the whole previous map, so there is no search for a single record to evict. Add and get test the
 * atomic flags without the lock, run dnsCacheInit, take the lock and then test the finished flag
 * again. Cleanup is final, because dnsCacheInit refuses to build anything once that flag is set.
 */
#include "net/socket/DnsCache.h"

#include <atomic>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraCritSec.h"
#include "core/containers/zvHashMap.h"
#include "core/os/Clock.h"

namespace zavora {

namespace {

constexpr uint32_t kBuckets = 1000;
constexpr uint32_t kMaxRecords = 800;

std::atomic<ZavoraCritSec*> g_lock{nullptr};
std::atomic<bool> g_initialised{false};
std::atomic<bool> g_finished{false};
std::atomic<bool> g_enabled{false};
std::atomic<uint32_t> g_ttlMs{0};
// Guarded by g_lock.
_zvHashMap* g_current = nullptr;
_zvHashMap* g_previous = nullptr;
uint32_t g_count = 0;

// A cheap test before any lock is taken. Cleanup can still run just after it, which is why callers
// test g_finished again under the lock.
bool cacheClosed() {
    return !g_enabled.load(std::memory_order_relaxed) || g_finished.load(std::memory_order_acquire);
}

// A record is expired when the tick count went below its insertion or more
// than the time-to-live has passed since.
bool isExpired(const DnsCacheRecord& rec, uint32_t ttl) {
    if (ttl == 0) {
        return false;
    }
    uint32_t now = os::getTickCount();
    // The limit itself still counts as fresh: with a ttl of 1000 and insertion at tick 5000, the
    // record is valid at 6000 and expired at 6001.
    return now < rec.m_tick || now - rec.m_tick > ttl;
}

}  // namespace

void dnsCacheInit() {
    if (g_finished.load(std::memory_order_acquire) ||
        g_initialised.load(std::memory_order_acquire)) {
        return;
    }
    ZavoraCritSec* lock = g_lock.load(std::memory_order_acquire);
    if (lock == nullptr) {
        ZavoraCritSec* made = ZavoraCritSec::createNew();
        if (made == nullptr) {
            return;
        }
        // Two first users may race; the loser frees its own lock.
        if (g_lock.compare_exchange_strong(lock, made, std::memory_order_acq_rel)) {
            lock = made;
        } else {
            // The failed exchange has written the winner's pointer into lock, so both threads go
            // on with the same lock.
            delete made;
        }
    }
    CritSecExitor guard(lock);
    // Another thread may have initialised or finished the cache while this one waited for the
    // lock; building a second map would leak the first.
    if (g_initialised.load(std::memory_order_relaxed) ||
        g_finished.load(std::memory_order_relaxed)) {
        return;
    }
    g_current = _zvHashMap::createNew(kBuckets);
    g_count = 0;
    g_initialised.store(true, std::memory_order_release);
}

void dnsCacheAdd(const char* host, const char* ip) {
    if (cacheClosed()) {
        return;
    }
    dnsCacheInit();
    ZavoraCritSec* lock = g_lock.load(std::memory_order_acquire);
    if (lock == nullptr) {
        return;
    }
    CritSecExitor guard(lock);
    if (g_finished.load(std::memory_order_relaxed)) {
        return;
    }
    if (g_current == nullptr) {
        g_current = _zvHashMap::createNew(kBuckets);
        g_count = 0;
    }
    const bool emptyHost = host == nullptr || *host == '\0';
    // With 800 records in the current map, the 801st add rolls first and then becomes record 1 of
    // the new map. Two rolls in a row drop everything that was stored before them.
    if (emptyHost || g_count >= kMaxRecords) {
        delete g_previous;
        g_previous = g_current;
        g_current = _zvHashMap::createNew(kBuckets);
        g_count = 0;
    }
    // This test comes after the roll, so an empty host still rolls the generations but stores
    // nothing.
    if (emptyHost || ip == nullptr || g_current == nullptr) {
        return;
    }
    DnsCacheRecord* rec = new (std::nothrow) DnsCacheRecord();
    if (rec == nullptr) {
        return;
    }
    rec->m_ipText.append(ip);
    rec->m_tick = os::getTickCount();
    // The record stays ours until the insert succeeds, so a refused one is freed here and not
    // counted.
    if (!g_current->insert(host, rec)) {
        delete rec;
        return;
    }
    ++g_count;
}

bool dnsCacheGet(const char* host, StringBuffer& ipOut) {
    ipOut.clear();
    if (cacheClosed() || host == nullptr) {
        return false;
    }
    dnsCacheInit();
    ZavoraCritSec* lock = g_lock.load(std::memory_order_acquire);
    if (lock == nullptr) {
        return false;
    }
    CritSecExitor guard(lock);
    if (g_finished.load(std::memory_order_relaxed)) {
        return false;
    }
    StringBuffer key(host);
    const uint32_t ttl = g_ttlMs.load(std::memory_order_relaxed);
    _zvHashMap* generations[2] = {g_current, g_previous};
    for (_zvHashMap* map : generations) {
        if (map == nullptr) {
            continue;
        }
        auto* rec = static_cast<DnsCacheRecord*>(map->lookupSb(key));
        if (rec == nullptr) {
            continue;
        }
        // An expired record ends the search, since the previous generation could only hold an
        // older answer for the host. g_count covers the current map alone and is left as it is
        // when the record came from the previous one.
        if (isExpired(*rec, ttl)) {
            map->removeKey(host);
            if (map == g_current && g_count > 0) {
                --g_count;
            }
            return false;
        }
        // The text is copied out while the lock is held, because a later roll may free the map
        // that holds the record.
        return ipOut.appendSb(rec->m_ipText);
    }
    return false;
}

void dnsCacheCleanup() {
    if (g_finished.load(std::memory_order_acquire)) {
        return;
    }
    ZavoraCritSec* lock = g_lock.load(std::memory_order_acquire);
    if (lock == nullptr) {
        return;
    }
    {
        CritSecExitor guard(lock);
        // Set under the lock, so that an add or get which already passed the first test sees it in
        // the second one and leaves the maps alone.
        g_finished.store(true, std::memory_order_release);
        delete g_current;
        delete g_previous;
        g_current = nullptr;
        g_previous = nullptr;
        g_count = 0;
    }
    g_lock.store(nullptr, std::memory_order_release);
    delete lock;
}

// Switching off frees nothing: records are findable again once the cache is back on, and they are
// judged by the new time-to-live because expiry is worked out at lookup.
void dnsCacheSetEnabledForTest(bool on, uint32_t ttlMs) {
    g_ttlMs.store(ttlMs, std::memory_order_relaxed);
    g_enabled.store(on, std::memory_order_relaxed);
}

}  // namespace zavora
