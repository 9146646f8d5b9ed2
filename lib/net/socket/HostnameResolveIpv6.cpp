/*
 * Resolves a host to a getaddrinfo list for the family, type and protocol the caller asks for.
 * resolveHostname6 stores the request in the job, then either calls getAddressInfo on its own
 * thread or starts a worker and polls until the worker clears m_running. The list ends up in
 * m_result and belongs to the job until takeResult hands it over; the destructor frees one that
 * nobody took.
 */
#include "net/socket/HostnameResolveIpv6.h"

#include <new>

#include "core/io/ProgressMonitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "core/os/Socket.h"
#include "net/socket/DomainLookup.h"
#include "net/socket/HostnameResolve.h"
#include "net/socket/LookupWorker.h"

namespace zavora {

HostnameResolveIpv6* HostnameResolveIpv6::createNew() {
    HostnameResolveIpv6* job = new (std::nothrow) HostnameResolveIpv6();
    if (job != nullptr) {
        job->incRefCount();
    }
    return job;
}

HostnameResolveIpv6::~HostnameResolveIpv6() {
    os::freeAddrInfo(m_result);
    m_result = nullptr;
}

os::AddrInfo* HostnameResolveIpv6::takeResult() {
    // While the worker runs it may still write m_result, so nothing is handed out yet.
    if (isRunning()) {
        return nullptr;
    }
    os::AddrInfo* list = m_result;
    // Clearing the field passes ownership to the caller; otherwise the destructor or the next
    // resolveHostname6 on this job would free the same list again.
    m_result = nullptr;
    return list;
}

void hostnameResolveIpv6Thread(HostnameResolveIpv6* job) {
    try {
        os::AddrHints hints;
        hints.flags = job->m_flags;
        hints.family = job->m_family;
        hints.socktype = job->m_socktype;
        hints.protocol = job->m_protocol;
        // The worker may outlive the call that started it, and the caller's log with it, so it
        // logs to an object of its own. The details of a failed lookup are therefore not logged on
        // this path.
        LogNull quiet;
        os::AddrInfo* list = nullptr;
        job->m_success = getAddressInfo(job->m_host, job->m_port, &hints, quiet, &list);
        job->m_result = list;
    } catch (...) {
        job->m_success = false;
    }
    // The result fields must be complete before this store, and job must not be used after the
    // release below, which may destroy it.
    job->m_running.store(false, std::memory_order_release);
    job->decRefCount();
}

bool resolveHostname6(HostnameResolveIpv6* job, const StringBuffer& host, int32_t port,
                      uint32_t timeoutMs, LogBase& log, ProgressMonitor* pm, int32_t family,
                      int32_t flags, int32_t protocol, int32_t socktype, bool& aborted,
                      bool& timedOut) {
    LogContextExitor ctx(log, "resolveHostname6");
    aborted = false;
    timedOut = false;
    if (job == nullptr) {
        return false;
    }
    // A job may be used again, so the list of an earlier call is freed first. No worker may still
    // be running on it, because these fields are written without a lock.
    os::freeAddrInfo(job->m_result);
    job->m_result = nullptr;
    job->m_success = false;
    job->m_port = port;
    job->m_family = family;
    job->m_flags = flags;
    job->m_protocol = protocol;
    job->m_socktype = socktype;
    if (!cleanHostnameForLookup(host, job->m_host, pm, log)) {
        return false;
    }

    if (pm == nullptr || pm->abortPollMs() == 0) {
        // Without a heartbeat the lookup runs here; no time-out or abort
        // check applies to it.
        os::AddrHints hints;
        hints.flags = flags;
        hints.family = family;
        hints.socktype = socktype;
        hints.protocol = protocol;
        job->m_success = getAddressInfo(job->m_host, port, &hints, log, &job->m_result);
        return job->m_success;
    }

    job->m_pm = pm;
    const uint32_t start = os::getTickCount();
    if (!startLookupWorker(job, job->m_running, &hostnameResolveIpv6Thread)) {
        log.logError("Failed to start background thread for resolving domain name.");
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo("Resolving domain name (IPV4/IPV6)...");
    }

    // The heartbeat counts polls here: every heartbeat-th poll checks for an
    // abort and for the time-out.
    const uint32_t heartbeat = pm->abortPollMs();
    uint32_t polls = 0;
    uint32_t sinceCheck = 0;
    while (job->m_running.load(std::memory_order_acquire)) {
        (void)lookupPollSleep(++polls);
        // A heartbeat of 50 means a check at every 50th poll: about 100 ms apart while polls sleep
        // 2 ms, and about 500 ms once they sleep 10 ms.
        if (++sinceCheck < heartbeat) {
            continue;
        }
        sinceCheck = 0;
        if (pm->pollAbort(log)) {
            aborted = true;
            log.logError("DNS lookup aborted by application callback");
            // The worker is left to finish alone; a list it stores later is freed with the job,
            // when the last reference goes.
            return false;
        }
        if (lookupTimedOut(start, timeoutMs)) {
            log.logError("Timeout in resolving domain name.");
            timedOut = true;
            return false;
        }
    }
    // Reading m_success is valid here because the loop ended on an acquire load that saw the
    // worker's release store.
    return job->m_success;
}

}  // namespace zavora
