/*
 * Frees the value of a task argument or result and tells whether one is held.
 */
#include "task/pool/zvTaskArg.h"

#include "core/base/clsBaseHolder.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/XString.h"

namespace zavora {

_zvTaskArg::~_zvTaskArg() { clearValue(); }

void _zvTaskArg::clearValue() {
    delete m_text;
    m_text = nullptr;
    delete m_bytes;
    m_bytes = nullptr;
    delete m_object;
    m_object = nullptr;
    m_int = 0;
    m_type = kEmpty;
}

bool _zvTaskArg::holdsValue() const {
    // An int or bool gives false here; a holder without an object does not count either.
    return m_text != nullptr || m_bytes != nullptr ||
           (m_object != nullptr && m_object->getClsBase() != nullptr);
}

}  // namespace zavora
