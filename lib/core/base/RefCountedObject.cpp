/*
 * Counts references atomically and deletes the object when the last one is given up. The count
 * starts at 0, so a creator has to call incRefCount before anyone releases.
 */
#include "core/base/RefCountedObject.h"

namespace zavora {

RefCountedObject::RefCountedObject() : m_refCount(0), m_rcMagic(kMark) {}

RefCountedObject::~RefCountedObject() {
    if (isValidRefCounted() && m_refCount.load(std::memory_order_relaxed) == 0) {
        m_refCount.store(0, std::memory_order_relaxed);
        m_rcMagic.store(0, std::memory_order_relaxed);
    }
}

ZV_MARK_GUARDED void RefCountedObject::incRefCount() {
    if (!isValidRefCounted()) {
        return;
    }
    m_refCount.fetch_add(1, std::memory_order_relaxed);
}

ZV_MARK_GUARDED int32_t RefCountedObject::decRefCount() {
    if (!isValidRefCounted()) {
        return 0;
    }
    // Exactly one caller sees the transition to 0: the compare-and-set only
    // succeeds from the value this thread read, never from 0 or below.
    int32_t cur = m_refCount.load(std::memory_order_relaxed);
    for (;;) {
        if (cur <= 0) {
            return 0;
        }
        // A failed exchange reloads cur and the loop tests it again. With two threads releasing at
        // 2, one swaps 2 to 1; the other fails, reads 1, swaps to 0 and deletes.
        if (m_refCount.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed)) {
            break;
        }
    }
    if (cur - 1 == 0) {
        delete this;
        return 0;
    }
    // Computed from the local value: another thread may have deleted the object by now.
    return cur - 1;
}

ZV_MARK_GUARDED int32_t RefCountedObject::getRefCount() const {
    if (!isValidRefCounted()) {
        return 0;
    }
    return m_refCount.load(std::memory_order_relaxed);
}

}  // namespace zavora
