#include "core/os/Condition.h"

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

}  // namespace

Condition::Condition() { new (m_storage) Impl(); }
Condition::~Condition() { impl(m_storage).~Impl(); }
void Condition::lock() { impl(m_storage).mutex.lock(); }
void Condition::unlock() { impl(m_storage).mutex.unlock(); }

bool Condition::waitFor(uint32_t ms, bool (*ready)(const void* ctx), const void* ctx) {
    Impl& c = impl(m_storage);
    // Adopt the lock the caller holds and hand it back still held.
    std::unique_lock<std::mutex> held(c.mutex, std::adopt_lock);
    bool ok = c.cv.wait_for(held, std::chrono::milliseconds(ms), [&] { return ready(ctx); });
    held.release();
    return ok;
}

void Condition::notifyOne() { impl(m_storage).cv.notify_one(); }
void Condition::notifyAll() { impl(m_storage).cv.notify_all(); }

}  // namespace zavora::os
