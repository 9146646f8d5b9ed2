#pragma once
// Scope guard over a ZavoraCritSec.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"

namespace zavora {

// Enters a section for the length of a scope and leaves it on every return
// path. A null section makes the guard a no-op (optional locks).
class CritSecExitor {
public:
    static constexpr uint32_t kMark = 0x7521a004u;

    // Enters `section` when it is not null. A section that refuses the enter
    // (mark gone) is not remembered, so the destructor leaves nothing.
    ZV_MARK_GUARDED explicit CritSecExitor(ZavoraCritSec* section);
    // Enters `section` waiting at most waitMs for another thread to leave it
    // (ZavoraCritSec::enterWithin); held() tells whether it did.
    ZV_MARK_GUARDED CritSecExitor(ZavoraCritSec* section, uint32_t waitMs);
    // Leaves the remembered section once.
    virtual ~CritSecExitor();
    CritSecExitor(const CritSecExitor&) = delete;
    CritSecExitor& operator=(const CritSecExitor&) = delete;

    // Whether the section was entered.
    bool held() const { return m_section != nullptr; }

private:
    volatile uint32_t m_exitorMagic;
    ZavoraCritSec* m_section;
};

}  // namespace zavora
