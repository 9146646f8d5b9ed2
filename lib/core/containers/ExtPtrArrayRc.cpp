/*
 * Stores shared objects by wrapping each one in an owner object kept in an embedded array that
 * deletes its items. Appending hands the caller's reference to a wrapper, taking an object out
 * unwraps it again, and clearing deletes the wrappers. Wrappers are made before the lock is taken,
 * so it covers little more than the array operation itself.
 */
#include "core/containers/ExtPtrArrayRc.h"

#include "core/base/CritSecExitor.h"
#include "core/base/RefCountedObjectOwner.h"

namespace zavora {

ExtPtrArrayRc::ExtPtrArrayRc() { m_items.m_deleteItems = true; }

ExtPtrArrayRc::~ExtPtrArrayRc() { removeAllObjects(); }

bool ExtPtrArrayRc::appendRc(RefCountedObject* obj) {
    if (obj == nullptr) {
        return false;
    }
    RefCountedObjectOwner* owner = RefCountedObjectOwner::createNew(obj);
    if (owner == nullptr) {
        return false;
    }
    bool ok;
    {
        CritSecExitor lock(m_critSec);
        ok = m_items.appendObject(owner);
    }
    if (!ok) {
        // Discard the wrapper without releasing the caller's reference.
        owner->m_obj = nullptr;
        ZavoraObject::deleteObject(owner);
    }
    return ok;
}

RefCountedObject* ExtPtrArrayRc::elementAtRc(int32_t index) {
    CritSecExitor lock(m_critSec);
    // The pointer outlives the lock here, so it stays usable only while some reference to the
    // object is held.
    auto* owner = static_cast<RefCountedObjectOwner*>(m_items.elementAt(index));
    return owner != nullptr ? owner->m_obj : nullptr;
}

RefCountedObject* ExtPtrArrayRc::removeAtRc(int32_t index) {
    RefCountedObjectOwner* owner;
    {
        CritSecExitor lock(m_critSec);
        owner = static_cast<RefCountedObjectOwner*>(m_items.removeAt(index));
    }
    if (owner == nullptr) {
        return nullptr;
    }
    RefCountedObject* obj = owner->m_obj;
    // Emptied first, so that deleting the wrapper does not release the reference now passing to
    // the caller.
    owner->m_obj = nullptr;
    ZavoraObject::deleteObject(owner);
    return obj;
}

void ExtPtrArrayRc::removeAllObjects() {
    // With no lock to leave early, a temporary array would gain nothing.
    if (m_critSec == nullptr) {
        m_items.removeAllObjects();
        return;
    }
    ExtPtrArray doomed;
    doomed.m_deleteItems = true;
    {
        CritSecExitor lock(m_critSec);
        if (!doomed.transferFrom(m_items)) {
            // No room to move them out: release them under the lock instead.
            m_items.removeAllObjects();
        }
    }
    // doomed's destructor releases the references, the lock no longer held.
}

}  // namespace zavora
