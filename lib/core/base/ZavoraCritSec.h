#pragma once
// The library's recursive lock and the process-wide single-threaded switch.

#include <atomic>
#include <cstdint>

#include "core/base/ValidityMark.h"
#include "core/os/RecursiveLock.h"

namespace zavora {

// A recursive critical section with a validity mark. Every shared object of
// the library is one (RefCountedObject derives from it); scopes take it through
// CritSecExitor.
//
// Whether a section is a real lock is decided once, when it is constructed:
// with the single-threaded switch on, the section has no lock behind it and
// enter/leave do nothing; with the switch off it is a real recursive lock for
// its whole life, whatever the switch does later. A change of the switch thus
// only affects sections made afterwards and can never leave a lock held.
class ZavoraCritSec {
public:
    static constexpr uint32_t kMark = 0xcbcb2903u;

    ZavoraCritSec();
    // Waits for a thread still inside the section, clears the mark (so a late
    // enter is refused instead of touching a dead lock), then releases the lock.
    virtual ~ZavoraCritSec();
    ZavoraCritSec(const ZavoraCritSec&) = delete;
    ZavoraCritSec& operator=(const ZavoraCritSec&) = delete;

    // A new heap section; null when memory runs out.
    static ZavoraCritSec* createNew();

    // Blocks until the section is free or already owned by this thread, and
    // returns true. A section made under the single-threaded switch returns
    // true at once. A section whose mark is gone returns false, entering nothing.
    ZV_MARK_GUARDED bool enterCriticalSection();
    // Leaves once (matching one successful enter). Nothing for a section without
    // a lock or whose mark is gone.
    ZV_MARK_GUARDED void leaveCriticalSection();

    // In the child of a fork() only, for a section that the forking thread
    // held through the fork (a fork prepare handler entered it once): the
    // section is free again. See os::addForkHandlers.
    void resetInForkedChild();

    ZV_MARK_GUARDED bool isValidCritSec() const {
        return m_csMagic.load(std::memory_order_relaxed) == kMark;
    }
    // True when the section was made as a real lock (switch off at construction).
    bool usesLock() const { return m_usesLock; }

private:
    std::atomic<uint32_t> m_csMagic;
    bool m_usesLock;
    os::RecursiveLock m_lock;
};

// The single-threaded switch: off when the process starts. Turning it on makes
// sections constructed afterwards lock-free; existing sections keep their kind.
void setSingleThreaded(bool on);
bool isSingleThreaded();

// Applies a public object's option text to the switch: text containing
// "SingleThreaded" (ASCII case ignored) turns it on; otherwise text containing
// "MultiThreaded" turns it off; other text (or null) leaves it unchanged.
void applyThreadingOptionKeywords(const char* optionText);

}  // namespace zavora
