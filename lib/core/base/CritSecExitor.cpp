/*
 * Pairs each successful enter with one leave: m_section is set only after the section was entered,
 * and the destructor acts on that alone.
 */
#include "core/base/CritSecExitor.h"

namespace zavora {

ZV_MARK_GUARDED CritSecExitor::CritSecExitor(ZavoraCritSec* section)
    : m_exitorMagic(kMark), m_section(nullptr) {
    if (section != nullptr && section->enterCriticalSection()) {
        m_section = section;
    }
}

ZV_MARK_GUARDED CritSecExitor::CritSecExitor(ZavoraCritSec* section, uint32_t waitMs)
    : m_exitorMagic(kMark), m_section(nullptr) {
    // After a timeout m_section stays null, so callers must ask held() before touching guarded
    // data.
    if (section != nullptr && section->enterWithin(waitMs)) {
        m_section = section;
    }
}

CritSecExitor::~CritSecExitor() {
    if (m_exitorMagic != kMark) {
        return;
    }
    if (m_section != nullptr) {
        m_section->leaveCriticalSection();
        m_section = nullptr;
    }
    m_exitorMagic = 0;
}

}  // namespace zavora
