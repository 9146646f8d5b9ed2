/*
 * Holds one object for the whole process behind a lock made on demand. Both functions take
 * g_lockGate first and the lock second; keep that order.
 */
#include "core/base/GlobalLockedObject.h"

#include <atomic>
#include <mutex>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraCritSec.h"

namespace zavora {

namespace {

// Creation and release of the lock itself are serialised by this mutex; the
// object is guarded by the lock.
std::mutex g_lockGate;
std::atomic<ZavoraCritSec*> g_lock{nullptr};
std::atomic<bool> g_freed{false};
ZavoraObject* g_object = nullptr;

}  // namespace

bool setGlobalLockedObject(ZavoraObject* obj) {
    std::lock_guard<std::mutex> gate(g_lockGate);
    if (g_freed.load()) {
        return false;
    }
    ZavoraCritSec* cs = g_lock.load();
    if (cs == nullptr) {
        cs = new (std::nothrow) ZavoraCritSec();
        if (cs == nullptr) {
            return false;
        }
        g_lock.store(cs);
    }
    CritSecExitor lock(cs);
    // Storing the same pointer again must not delete it, or g_object would dangle.
    if (g_object != obj) {
        ZavoraObject::deleteObject(g_object);
        g_object = obj;
    }
    return true;
}

void freeGlobalLockedObject() {
    std::lock_guard<std::mutex> gate(g_lockGate);
    ZavoraCritSec* cs = g_lock.load();
    // The null test comes first, so a call before any lock exists does not set g_freed and later
    // stores still work.
    if (cs == nullptr || g_freed.exchange(true)) {
        return;
    }
    {
        // The inner scope makes the guard leave the section before it is deleted below.
        CritSecExitor lock(cs);
        ZavoraObject::deleteObject(g_object);
        g_object = nullptr;
    }
    g_lock.store(nullptr);
    delete cs;
}

}  // namespace zavora
