#include "core/base/zvWeakPtr.h"

#include <new>

namespace zavora {

_zvWeakPtr* _zvWeakPtr::createNew(void* target) {
    _zvWeakPtr* wp = new (std::nothrow) _zvWeakPtr(target);
    if (wp != nullptr) {
        wp->incRefCount();
    }
    return wp;
}

void* _zvWeakPtr::lockPtr() {
    if (!enterCriticalSection()) {
        return nullptr;
    }
    void* target = m_target;
    if (target == nullptr) {
        leaveCriticalSection();
    }
    return target;
}

void _zvWeakPtr::unlockPtr() { leaveCriticalSection(); }

void _zvWeakPtr::setPtr(void* target) {
    if (!enterCriticalSection()) {
        return;
    }
    m_target = target;
    leaveCriticalSection();
}

_zvWeakPtr::~_zvWeakPtr() { m_target = nullptr; }

}  // namespace zavora
