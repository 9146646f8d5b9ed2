/*
 * Gives wide-character wrappers their error text and the release of their implementation and
 * callback references.
 */
#include "task/wrap/ZvWideCharBase.h"

#include <new>

#include "core/base/ClsBase.h"
#include "core/base/zvWeakPtr.h"
#include "core/text/XString.h"

namespace zavora {

// lastErrorText reinterprets UTF-32 units as wchar_t, which needs equal sizes.
static_assert(sizeof(wchar_t) == sizeof(char32_t), "wide texts are UTF-32 on this platform");

const wchar_t* ZvWideCharBase::lastErrorText() {
    ZvString* slot = m_results.next();
    if (slot == nullptr) {
        return nullptr;
    }
    if (m_base != nullptr) {
        m_base->getErrorLogText(*slot->m_text);
    } else {
        slot->m_text->setFromUtf8("m_base is NULL.");
    }
    return reinterpret_cast<const wchar_t*>(slot->m_text->getUtf32());
}

void ZvWideCharBase::releaseImpl() {
    if (m_base != nullptr) {
        m_base->decRefCountChecked();
    }
    // Only m_base's reference is given back; m_impl is just forgotten, so it cannot dangle.
    m_impl = nullptr;
    m_base = nullptr;
}

ZvClassWithCallbacksW::~ZvClassWithCallbacksW() {
    if (m_callbackWeak != nullptr) {
        // This drops the wrapper's count on the weak pointer, not on the callback object.
        m_callbackWeak->decRefCount();
        m_callbackWeak = nullptr;
    }
}

}  // namespace zavora
