#pragma once
// One IPv4 host-name lookup on a worker thread of its own.

#include <atomic>
#include <cstdint>

#include "core/base/RefCountedObject.h"
#include "core/text/StringBuffer.h"

namespace zavora {

class LogBase;
class ProgressMonitor;

// An IPv4 lookup job. The caller holds one reference from creation; the
// worker thread holds one from just before it starts until it has stored its
// result. Whoever releases the last reference destroys the job, so a caller
// that stops waiting (time-out or abort) simply leaves and the worker finishes
// and cleans up alone. The reference count is atomic; the worker stores the
// result and then clears the running flag with release order, and the caller
// reads the result only after it has seen the flag clear (acquire).
class HostnameResolve : public RefCountedObject {
public:
    // A new job with one reference for the caller; null when memory runs out.
    static HostnameResolve* createNew();

    // Looks host up (cleaned first) within timeoutMs (0: no limit). Dotted
    // IPv4 text and DNS-cache hits answer at once; otherwise a worker thread
    // runs the lookup while this thread polls it (every 2 ms for the first
    // 200 polls, then every 10 ms), asking the monitor's abort check each
    // heartbeat's worth of polling. On success ipText holds the dotted text
    // and addr the 4 address bytes. aborted/timedOut tell those failures
    // apart (neither is logged as an error beyond the abort line).
    bool resolve(const StringBuffer& host, uint32_t timeoutMs, LogBase& log, ProgressMonitor* pm,
                 StringBuffer& ipText, uint8_t addr[4], bool& aborted, bool& timedOut);

    // True while a worker has not stored its result.
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }

private:
    HostnameResolve() = default;
    ~HostnameResolve() override = default;

    friend void hostnameResolveThread(HostnameResolve* job);

    StringBuffer m_host;
    // The caller's monitor; only the caller uses it.
    ProgressMonitor* m_pm = nullptr;
    // Written by the worker before it clears m_running.
    StringBuffer m_ipText;
    uint8_t m_addr[4] = {0, 0, 0, 0};
    std::atomic<bool> m_running{false};
};

// The worker: resolves the job's host for IPv4, stores the first address and
// its text (empty when the lookup failed), clears running and releases the
// worker's reference.
void hostnameResolveThread(HostnameResolve* job);

// Cleans a host for a lookup: removes the first "http://" and "https://",
// cuts at the first '/' and then at the first ':', trims. An empty result
// logs "Invalid hostname for resolving hostname to IP address." and fails.
// With a monitor, fires ProgressNote("HostnameResolve", cleaned host).
bool cleanHostnameForLookup(const StringBuffer& host, StringBuffer& out, ProgressMonitor* pm,
                            LogBase& log);

}  // namespace zavora
