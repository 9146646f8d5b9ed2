#pragma once
// The library's recursive lock and the process-wide single-threaded switch.

#include <atomic>
#include <cstdint>

#include "core/base/ValidityMark.h"
#include "core/os/RecursiveLock.h"

namespace zavora {

// Ranks of the locks whose order is checked. A thread may take a ranked lock
// only while every other ranked lock it holds has the same or a lower rank:
// an HTTP object's lock, then its connection pool's lock (which a request
// gives up before the transfer), then the locks of the connection and its
// TLS channel. Sections without a rank are not checked.
enum class LockRank : uint8_t {
    None = 0,
    Object = 1,
    ConnectionPool = 2,
    Connection = 3,
};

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
    // enterCriticalSection, waiting at most ms for another thread to leave
    // the section; false, entering nothing, when it did not (or the mark is
    // gone). A waiting enter tells the contention hook as a blocking one does.
    ZV_MARK_GUARDED bool enterWithin(uint32_t ms);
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

    // Gives the section its place in the lock order, before it is first
    // entered. In builds without NDEBUG every enter of a ranked section checks
    // the ranks the thread already holds (a thread-local list), and taking it
    // after a lock of a higher rank ends the process with "lock order
    // violation" on standard error. Release builds keep the rank and check
    // nothing.
    void setLockRank(LockRank rank) { m_rank = rank; }
    LockRank getLockRank() const { return m_rank; }

    // Tests only: called on a thread that finds the section held by another
    // thread, just before it blocks (an enter, or the destructor waiting for
    // the holder), so that a test can act once a thread waits for a lock
    // instead of after a guessed delay. Null: none. Costs nothing on an
    // uncontended enter.
    using ContentionHook = void (*)(const ZavoraCritSec* section);
    static void setContentionHookForTest(ContentionHook hook);

    // True when the order is checked in this build.
    static bool lockOrderChecked();
    // The highest rank the calling thread holds (None when it holds no ranked
    // section, or in a build that does not check).
    static LockRank highestHeldRank();

private:
    // Takes the lock: tries, then (telling the contention hook) blocks.
    void takeLock();
    // Tells the contention hook, when one is set, that this thread found the
    // section held and is about to wait for it.
    void tellContention();

    std::atomic<uint32_t> m_csMagic;
    bool m_usesLock;
    LockRank m_rank = LockRank::None;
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
