#include "core/os/RecursiveLock.h"

#include <mutex>
#include <new>

namespace zavora::os {

static_assert(sizeof(std::recursive_mutex) <= 48, "enlarge RecursiveLock storage");

static std::recursive_mutex& mtx(unsigned char* p) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(p));
}

RecursiveLock::RecursiveLock() { new (m_storage) std::recursive_mutex(); }
RecursiveLock::~RecursiveLock() { mtx(m_storage).~recursive_mutex(); }
void RecursiveLock::lock() { mtx(m_storage).lock(); }
bool RecursiveLock::tryLock() { return mtx(m_storage).try_lock(); }
void RecursiveLock::unlock() { mtx(m_storage).unlock(); }

void RecursiveLock::resetInForkedChild() {
    // The unlock tells thread-checking tools that this thread let go; the C
    // library may refuse it (the owner it recorded is the parent's thread),
    // so the mutex is then made anew over its bytes. The old one is abandoned,
    // not destroyed: a recursive mutex owns no resource beyond its bytes.
    mtx(m_storage).unlock();
    new (m_storage) std::recursive_mutex();
}

}  // namespace zavora::os
