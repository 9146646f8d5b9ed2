#pragma once
// Shared, lockable access to an object that its owner may destroy at any time.

#include "core/base/RefCountedObject.h"

namespace zavora {

// A weak pointer: several holders keep references to it (it is a
// RefCountedObject); the target's owner clears the target with setPtr(null)
// before destroying it. Every use of the target happens with this object's own
// recursive lock held, so setPtr(null) waits for a user still inside:
//     void* t = wp->lockPtr();
//     if (t != nullptr) { ...use t...; wp->unlockPtr(); }
class _zvWeakPtr : public RefCountedObject {
public:
    // A new weak pointer to `target` with reference count 1 (the creator's);
    // null when memory runs out.
    static _zvWeakPtr* createNew(void* target);

    // Enters the lock and reads the target. Non-null: returned with the lock
    // still held (call unlockPtr when done). Null: the lock is left again and
    // the caller must not call unlockPtr.
    void* lockPtr();
    // Leaves the lock taken by a successful lockPtr.
    void unlockPtr();
    // Stores a new target (null when the target goes away) under the lock.
    void setPtr(void* target);

    ~_zvWeakPtr() override;

private:
    explicit _zvWeakPtr(void* target) : m_target(target) {}

    void* m_target;
};

}  // namespace zavora
