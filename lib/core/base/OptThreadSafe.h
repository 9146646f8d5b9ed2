#pragma once
// Optional lock of a container.

#include "core/base/ZavoraCritSec.h"

namespace zavora {

// Base of containers that may be guarded by their own lock: their operations
// take m_critSec only when it is set. Objects are made unguarded (null; their
// owners guard them). The destructor deletes the section.
class OptThreadSafe {
public:
    OptThreadSafe() : m_critSec(nullptr) {}
    ~OptThreadSafe() {
        delete m_critSec;
        m_critSec = nullptr;
    }
    OptThreadSafe(const OptThreadSafe&) = delete;
    OptThreadSafe& operator=(const OptThreadSafe&) = delete;

    ZavoraCritSec* m_critSec;
};

}  // namespace zavora
