#pragma once
// What the two lookup jobs share: starting their worker thread and the
// caller's polling while it runs.

#include <atomic>
#include <cstdint>
#include <thread>

namespace zavora {

// The lookup workers started and not yet done with their job. A worker
// outlives a caller that stops waiting for it; tests wait for 0 before their
// process ends.
inline std::atomic<int32_t> g_lookupWorkersRunning{0};

// Starts worker(job) on a detached thread. The running flag is raised and the
// worker's reference taken first; when no thread can be started both are
// undone and the result is false.
template <class Job>
bool startLookupWorker(Job* job, std::atomic<bool>& running, void (*worker)(Job*)) {
    running.store(true, std::memory_order_relaxed);
    job->incRefCount();
    g_lookupWorkersRunning.fetch_add(1, std::memory_order_relaxed);
    try {
        std::thread([worker, job] {
            worker(job);  // gives up the worker's reference last
            g_lookupWorkersRunning.fetch_sub(1, std::memory_order_release);
        }).detach();
    } catch (...) {
        g_lookupWorkersRunning.fetch_sub(1, std::memory_order_relaxed);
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
