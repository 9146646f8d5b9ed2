#pragma once
// A lock with a use count, for objects that must not be torn down under a call.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"

namespace zavora {

// Forwarding operations count themselves in (incUseCount) and out
// (decUseCount) so that the owner can see a call is still running. The count
// is changed under the object's own lock.
class UseCountedObject : public ZavoraCritSec {
public:
    UseCountedObject() : m_useCount(0) {}
    ~UseCountedObject() override;

    void incUseCount();
    // Subtracts 1 unless the count is already 0.
    void decUseCount();
    // The count, read under the lock.
    int32_t getUseCount();

private:
    int32_t m_useCount;
};

}  // namespace zavora
