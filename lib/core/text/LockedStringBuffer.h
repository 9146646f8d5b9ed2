#pragma once
// A string buffer paired with the lock that guards it.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "core/text/StringBuffer.h"

namespace zavora {

// A StringBuffer shared between threads. append, endsWith and shorten each
// run under the object's own critical section; any other use of the buffer
// must hold the same section (lock()) for its duration.
class LockedStringBuffer {
public:
    LockedStringBuffer() = default;
    LockedStringBuffer(const LockedStringBuffer&) = delete;
    LockedStringBuffer& operator=(const LockedStringBuffer&) = delete;

    bool append(const char* s);
    bool endsWith(const char* s);
    void shorten(uint32_t n);

    ZavoraCritSec& lock() { return m_cs; }
    // The buffer itself; hold lock() while using it.
    StringBuffer& buffer() { return m_sb; }

private:
    ZavoraCritSec m_cs;
    StringBuffer m_sb;
};

}  // namespace zavora
