#pragma once
// One host-name lookup for both address families on a worker thread.

#include <atomic>
#include <cstdint>

#include "core/base/RefCountedObject.h"
#include "core/text/StringBuffer.h"

namespace zavora {

class LogBase;
class ProgressMonitor;

namespace os {
struct AddrInfo;
}

// A lookup job for both families (see HostnameResolve for the ownership
// rules, which are the same). The worker stores the success flag and the
// address list before it clears running; the caller takes the list only after
// it has seen running clear. A list stored after the caller gave up is freed
// with the job.
class HostnameResolveIpv6 : public RefCountedObject {
public:
    // A new job with one reference for the caller; null when memory runs out.
    static HostnameResolveIpv6* createNew();

    // Hands the address list to the caller (null when there is none).
    os::AddrInfo* takeResult();
    bool isRunning() const { return m_running.load(std::memory_order_acquire); }

private:
    HostnameResolveIpv6() = default;
    ~HostnameResolveIpv6() override;

    friend bool resolveHostname6(HostnameResolveIpv6* job, const StringBuffer& host, int32_t port,
                                 uint32_t timeoutMs, LogBase& log, ProgressMonitor* pm,
                                 int32_t family, int32_t flags, int32_t protocol, int32_t socktype,
                                 bool& aborted, bool& timedOut);
    friend void hostnameResolveIpv6Thread(HostnameResolveIpv6* job);

    std::atomic<bool> m_running{false};
    ProgressMonitor* m_pm = nullptr;
    StringBuffer m_host;
    int32_t m_port = 0;
    bool m_success = false;
    int32_t m_flags = 0;
    int32_t m_family = 0;
    int32_t m_socktype = 0;
    int32_t m_protocol = 0;
    os::AddrInfo* m_result = nullptr;
};

// Looks host up with the given hints within timeoutMs. The lookup runs on a
// worker thread only when there is a monitor with a non-zero heartbeat (the
// heartbeat then counts polls between abort and time-out checks); otherwise it
// runs at once on this thread and neither the time-out nor the abort check
// applies. On success the address list is left in the job.
bool resolveHostname6(HostnameResolveIpv6* job, const StringBuffer& host, int32_t port,
                      uint32_t timeoutMs, LogBase& log, ProgressMonitor* pm, int32_t family,
                      int32_t flags, int32_t protocol, int32_t socktype, bool& aborted,
                      bool& timedOut);

// The worker: getAddressInfo with a discarding log, then success and list
// stored, running cleared, the worker's reference released.
void hostnameResolveIpv6Thread(HostnameResolveIpv6* job);

}  // namespace zavora
