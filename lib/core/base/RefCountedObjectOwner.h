#pragma once
// A plain object holding one reference to a shared object.

#include "core/base/RefCountedObject.h"
#include "core/base/ZavoraObject.h"

namespace zavora {

// Holds exactly one reference to a RefCountedObject and releases it when
// destroyed; this is how a shared object sits in an owned-object array.
class RefCountedObjectOwner : public NonRefCountedObj {
public:
    RefCountedObjectOwner() : m_obj(nullptr) {}
    ~RefCountedObjectOwner() override;
    RefCountedObjectOwner(const RefCountedObjectOwner&) = delete;
    RefCountedObjectOwner& operator=(const RefCountedObjectOwner&) = delete;

    // A new heap holder that takes over one reference the caller already holds
    // (it adds none); null when memory runs out (the caller keeps its reference).
    static RefCountedObjectOwner* createNew(RefCountedObject* obj);

    RefCountedObject* m_obj;
};

}  // namespace zavora
