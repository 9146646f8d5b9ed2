#include "core/base/UseCountedObject.h"

#include "core/base/CritSecExitor.h"

namespace zavora {

UseCountedObject::~UseCountedObject() { m_useCount = 0; }

void UseCountedObject::incUseCount() {
    CritSecExitor lock(this);
    ++m_useCount;
}

void UseCountedObject::decUseCount() {
    CritSecExitor lock(this);
    if (m_useCount != 0) {
        --m_useCount;
    }
}

int32_t UseCountedObject::getUseCount() {
    CritSecExitor lock(this);
    return m_useCount;
}

}  // namespace zavora
