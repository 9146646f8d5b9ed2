#pragma once
// Scope owner of one plain object.

#include "core/base/ZavoraObject.h"

namespace zavora {

// Deletes its object with ZavoraObject::deleteObject on every return path.
// Store a newly made object in m_obj; storing null (or taking the pointer back
// out) hands the object on.
class ObjectOwner {
public:
    ObjectOwner() : m_obj(nullptr) {}
    explicit ObjectOwner(ZavoraObject* obj) : m_obj(obj) {}
    ~ObjectOwner() {
        ZavoraObject::deleteObject(m_obj);
        m_obj = nullptr;
    }
    ObjectOwner(const ObjectOwner&) = delete;
    ObjectOwner& operator=(const ObjectOwner&) = delete;

    ZavoraObject* m_obj;
};

}  // namespace zavora
