#pragma once
// The wake-up signal of the library's thread pool.

#include <atomic>
#include <cstdint>

#include "core/base/ValidityMark.h"

namespace zavora {

class LogBase;

// A counting semaphore used as a wake-up call: the pool's manager waits on
// one to learn that work was queued or a worker became free, and each worker
// waits on its own for a task. A release is a signal, not a unit of work, so
// at most nine signals pile up: while more than eight are pending a release
// does nothing and reports success. Each successful wait consumes one.
//
// Waits are always bounded by the caller; a time-out is an ordinary outcome
// reported through the out flag and logs nothing. Releases may come from
// several threads; the pending count is atomic. The owner deletes the object
// only once no thread waits on it.
class _zvSemaphore {
public:
    static constexpr uint32_t kMark = 0x57cbf2e1u;
    // Capacity of the underlying counting semaphore.
    static constexpr int32_t kMaxCount = 500;
    // A release is skipped while more than this many signals are pending.
    static constexpr int32_t kPendingCap = 8;

    // A new semaphore holding one signal when `initial` is 1, none for any
    // other value. Null when it cannot be made ("Failed to create
    // semaphore."), or without a message when memory runs out.
    static _zvSemaphore* createNewSemaphore(int32_t initial, LogBase& log);

    virtual ~_zvSemaphore();
    _zvSemaphore(const _zvSemaphore&) = delete;
    _zvSemaphore& operator=(const _zvSemaphore&) = delete;

    // Gives one signal (or none while more than 8 are pending, still true).
    ZV_MARK_GUARDED bool releaseSemaphore(LogBase& log);
    // Waits up to `ms` milliseconds for a signal: true when one was consumed;
    // false with `timedOut` set on a time-out (nothing logged). `timedOut` is
    // left as it was for a dead object, else cleared first.
    ZV_MARK_GUARDED bool waitSemaphore(uint32_t ms, bool& timedOut, LogBase& log);

    int32_t pendingCount() const { return m_pending.load(); }

private:
    struct Counter;

    _zvSemaphore() = default;

    ZV_MARK_GUARDED bool isValid() const {
        return *static_cast<const volatile uint32_t*>(&m_mark) == kMark;
    }

    uint32_t m_mark = kMark;
    Counter* m_handle = nullptr;
    std::atomic<int32_t> m_pending{0};
};

}  // namespace zavora
