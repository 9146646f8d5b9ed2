/*
 * Ties the weak pointer's lifetime to the router's: the reference taken at construction is given
 * back once at destruction, and a null target skips both steps.
 */
#include "http/client/PevCallbackRouter.h"

#include <new>

#include "core/base/zvWeakPtr.h"

namespace zavora {

PevCallbackRouter::PevCallbackRouter(_zvWeakPtr* target, int32_t kind)
    : m_kind(kind), m_target(target) {
    if (m_target != nullptr) {
        m_target->incRefCount();
    }
}

PevCallbackRouter::~PevCallbackRouter() {
    if (m_target != nullptr) {
        m_target->decRefCount();
        m_target = nullptr;
    }
    m_kind = 0;
}

PevCallbackRouter* PevCallbackRouter::createNew(_zvWeakPtr* target, int32_t kind) {
    return new (std::nothrow) PevCallbackRouter(target, kind);
}

}  // namespace zavora
