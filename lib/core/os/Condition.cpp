#include "core/os/Condition.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace zavora::os {

namespace {

struct Impl {
    std::mutex mutex;
    std::condition_variable cv;
};

static_assert(sizeof(Impl) <= 96, "enlarge Condition storage");

Impl& impl(unsigned char* p) { return *std::launder(reinterpret_cast<Impl*>(p)); }

std::atomic<Condition::BlockHook> g_blockHook{nullptr};

}  // namespace

Condition::Condition() { new (m_storage) Impl(); }
Condition::~Condition() { impl(m_storage).~Impl(); }
void Condition::lock() {
    std::mutex& m = impl(m_storage).mutex;
    if (!m.try_lock()) {
        if (BlockHook hook = g_blockHook.load(std::memory_order_acquire)) {
            hook(this, BlockPoint::LockHeld);
        }
        m.lock();
    }
}
void Condition::unlock() { impl(m_storage).mutex.unlock(); }

bool Condition::waitFor(uint32_t ms, bool (*ready)(const void* ctx), const void* ctx,
                        bool* timedOut) {
    Impl& c = impl(m_storage);
    // Adopt the lock the caller holds and hand it back still held.
    std::unique_lock<std::mutex> held(c.mutex, std::adopt_lock);
    // The hook is told only when the wait will block; without a hook the
    // readiness is tested once, by the wait itself.
    BlockHook hook = g_blockHook.load(std::memory_order_acquire);
    if (hook != nullptr && !ready(ctx)) {
        hook(this, BlockPoint::Waiting);
    }
    bool ok;
    if (timedOut == nullptr) {
        ok = c.cv.wait_for(held, std::chrono::milliseconds(ms), [&] { return ready(ctx); });
    } else {
        // The predicate's loop written out, to tell how the wait ended.
        *timedOut = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!(ok = ready(ctx))) {
            if (c.cv.wait_until(held, end) == std::cv_status::timeout) {
                *timedOut = true;
                ok = ready(ctx);
                break;
            }
        }
    }
    held.release();
    return ok;
}

void Condition::setBlockHookForTest(BlockHook hook) {
    g_blockHook.store(hook, std::memory_order_release);
}

void Condition::notifyOne() { impl(m_storage).cv.notify_one(); }
void Condition::notifyAll() { impl(m_storage).cv.notify_all(); }

}  // namespace zavora::os
