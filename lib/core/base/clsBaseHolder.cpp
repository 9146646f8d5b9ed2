#include "core/base/clsBaseHolder.h"

#include <new>

#include "core/base/ClsBase.h"

namespace zavora {

_clsBaseHolder::~_clsBaseHolder() {
    if (m_obj != nullptr) {
        m_obj->decRefCount();
        m_obj = nullptr;
    }
}

_clsBaseHolder* _clsBaseHolder::createNew() { return new (std::nothrow) _clsBaseHolder(); }

void _clsBaseHolder::setClsBase(ClsBase* obj) {
    if (obj == nullptr || obj == m_obj) {
        return;
    }
    if (m_obj != nullptr) {
        m_obj->decRefCount();
    }
    obj->incRefCount();
    m_obj = obj;
}

void _clsBaseHolder::takeClsBase(ClsBase* obj) {
    if (obj == nullptr || obj == m_obj) {
        return;
    }
    if (m_obj != nullptr && m_obj->checkObjectValidity()) {
        m_obj->decRefCount();
    }
    m_obj = obj;
}

_clsOwner::~_clsOwner() {
    if (m_obj != nullptr) {
        m_obj->decRefCountChecked();
        m_obj = nullptr;
    }
}

}  // namespace zavora
