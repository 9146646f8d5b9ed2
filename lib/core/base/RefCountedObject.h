#pragma once
// Base of the library's shared (reference-counted) objects.

#include <atomic>
#include <cstdint>

#include "core/base/ZavoraCritSec.h"

namespace zavora {

// A shared object: it lives while its reference count is above 0 and deletes
// itself (through its virtual destructor) when decRefCount brings the count to
// 0. It is born with count 0; its creator takes the first reference. Every
// shared object is also a recursive lock (it is a ZavoraCritSec).
// The count is changed atomically, so several threads may hold references.
class RefCountedObject : public ZavoraCritSec {
public:
    static constexpr uint32_t kMark = 0xc64d29eau;

    RefCountedObject();
    // Clears count and mark only when the count is 0; an object destroyed
    // while still referenced keeps them as they were.
    ~RefCountedObject() override;

    // Adds one reference (nothing when the mark is not valid).
    ZV_MARK_GUARDED void incRefCount();
    // Releases one reference and returns the new count; the call that reaches
    // 0 deletes the object and returns 0. A wrong mark or a count already at 0
    // or below changes nothing and returns 0.
    ZV_MARK_GUARDED int32_t decRefCount();
    // The count; 0 when the mark is not valid.
    ZV_MARK_GUARDED int32_t getRefCount() const;

    ZV_MARK_GUARDED bool isValidRefCounted() const {
        return m_rcMagic.load(std::memory_order_relaxed) == kMark;
    }

private:
    std::atomic<int32_t> m_refCount;
    std::atomic<uint32_t> m_rcMagic;
};

}  // namespace zavora
