#pragma once
// Holders of references to public objects.

#include "core/base/ZavoraObject.h"

namespace zavora {

class ClsBase;

// A plain object holding one reference to a public object, so that public
// objects can sit in object arrays and travel as task arguments and results.
class _clsBaseHolder : public ZavoraObject {
public:
    _clsBaseHolder() = default;
    // Releases the held reference.
    ~_clsBaseHolder() override;

    // A new empty holder; null when memory runs out.
    static _clsBaseHolder* createNew();

    // Holds obj with a reference of its own (incRefCount), releasing the one
    // held before. Null or the object already held: nothing.
    void setClsBase(ClsBase* obj);
    // Holds obj taking over the caller's reference (no incRefCount),
    // releasing the one held before. Null or the object already held: nothing.
    void takeClsBase(ClsBase* obj);
    ClsBase* getClsBase() const { return m_obj; }

private:
    ClsBase* m_obj = nullptr;
};

// Owns one reference to a public object for the length of a scope: the
// destructor releases it (decRefCountChecked).
class _clsOwner {
public:
    _clsOwner() = default;
    ~_clsOwner();
    _clsOwner(const _clsOwner&) = delete;
    _clsOwner& operator=(const _clsOwner&) = delete;

    ClsBase* m_obj = nullptr;
};

}  // namespace zavora
