#pragma once
// What the two lookup jobs share: starting their worker thread and the
// caller's polling while it runs.

#include <atomic>
#include <cstdint>
#include <thread>

namespace zavora {

// Starts worker(job) on a detached thread. The running flag is raised and the
// worker's reference taken first; when no thread can be started both are
// undone and the result is false.
template <class Job>
bool startLookupWorker(Job* job, std::atomic<bool>& running, void (*worker)(Job*)) {
    running.store(true, std::memory_order_relaxed);
    job->incRefCount();
    try {
        std::thread(worker, job).detach();
    } catch (...) {
        running.store(false, std::memory_order_relaxed);
        job->decRefCount();
        return false;
    }
    return true;
}

// One poll of a caller waiting for its worker: poll n (counting from 1) sleeps
// 2 ms for the first 200 polls, 10 ms after. Returns the milliseconds slept.
uint32_t lookupPollSleep(uint32_t pollNumber);

// True when the time-out is not 0 and more than it has passed since start; a
// tick count below the start is not a time-out.
bool lookupTimedOut(uint32_t start, uint32_t timeoutMs);

}  // namespace zavora
