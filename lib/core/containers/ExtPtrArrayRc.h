#pragma once
// A list of shared (reference-counted) objects.

#include <cstdint>

#include "core/base/OptThreadSafe.h"
#include "core/containers/ExtPtrArray.h"

namespace zavora {

class RefCountedObject;

// Holds one reference to each of its shared objects, each wrapped in a
// RefCountedObjectOwner inside an embedded array that deletes its items.
// Operations take the optional lock (OptThreadSafe) when there is one; the
// arrays of the library are made without it and guarded by their owners.
class ExtPtrArrayRc : public OptThreadSafe {
public:
    ExtPtrArrayRc();
    // Releases every held reference (outside the lock, see removeAllObjects).
    virtual ~ExtPtrArrayRc();
    ExtPtrArrayRc(const ExtPtrArrayRc&) = delete;
    ExtPtrArrayRc& operator=(const ExtPtrArrayRc&) = delete;

    // Appends the object, handing one reference the caller holds to the
    // array (none is added). False for null, or when the wrapper cannot be
    // made or stored; then no count changes and the caller keeps its reference.
    bool appendRc(RefCountedObject* obj);
    // The object at the index, no reference added; null out of range.
    RefCountedObject* elementAtRc(int32_t index);
    // The count, read without the lock.
    int32_t getSize() const { return m_items.getSize(); }
    // Takes the object out; the array's reference passes to the caller.
    // Null out of range.
    RefCountedObject* removeAtRc(int32_t index);
    // Releases every reference. With a lock, the wrappers are moved out under
    // it and released after it is left, since a last release may run a long
    // destructor.
    void removeAllObjects();

private:
    ExtPtrArray m_items;
};

}  // namespace zavora
