#include "core/base/RefCountedObjectOwner.h"

#include <new>

namespace zavora {

RefCountedObjectOwner::~RefCountedObjectOwner() {
    if (m_obj != nullptr) {
        m_obj->decRefCount();
        m_obj = nullptr;
    }
}

RefCountedObjectOwner* RefCountedObjectOwner::createNew(RefCountedObject* obj) {
    RefCountedObjectOwner* owner = new (std::nothrow) RefCountedObjectOwner();
    if (owner != nullptr) {
        owner->m_obj = obj;
    }
    return owner;
}

}  // namespace zavora
