/*
 * Runs each buffer operation while a scoped guard holds the object's critical section, which is
 * released only after the result is computed.
 */
#include "core/text/LockedStringBuffer.h"

#include "core/base/CritSecExitor.h"

namespace zavora {

bool LockedStringBuffer::append(const char* s) {
    CritSecExitor guard(&m_cs);
    return m_sb.append(s);
}

bool LockedStringBuffer::endsWith(const char* s) {
    CritSecExitor guard(&m_cs);
    return m_sb.endsWith(s);
}

void LockedStringBuffer::shorten(uint32_t n) {
    CritSecExitor guard(&m_cs);
    m_sb.shorten(n);
}

}  // namespace zavora
