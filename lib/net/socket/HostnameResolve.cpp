/*
 * Resolves one name to an IPv4 address while keeping the caller free to give up on a slow system
 * lookup. resolve cleans the name into m_host and answers from dotted text or the cache if it can;
 * otherwise it starts hostnameResolveThread on the job and polls m_running. The worker fills
 * m_ipText and m_addr before it clears that flag, and the caller touches them only afterwards. The
 * host cleaning, poll sleep and time-out test are free functions, so the resolver for address
 * lists can use them too.
 */
#include "net/socket/HostnameResolve.h"

#include <cstring>
#include <new>

#include "core/io/ProgressMonitor.h"
#include "core/log/LogBase.h"
#include "core/os/Clock.h"
#include "core/os/Socket.h"
#include "core/text/StrScanf.h"
#include "net/socket/DnsCache.h"
#include "net/socket/IpAddressText.h"
#include "net/socket/LookupWorker.h"

namespace zavora {

namespace {

// The fast phase covers about 400 ms of sleep (200 polls of 2 ms): quick answers are noticed at
// once, while a long wait costs fewer wake-ups.
constexpr uint32_t kFastPolls = 200;
constexpr uint32_t kFastPollMs = 2;
constexpr uint32_t kSlowPollMs = 10;

}  // namespace

// Poll numbers start at 1, so poll 200 still sleeps 2 ms and poll 201 is the first to sleep 10 ms.
// The sleep is returned so that the caller can add up the time between its abort checks.
uint32_t lookupPollSleep(uint32_t pollNumber) {
    const uint32_t ms = pollNumber <= kFastPolls ? kFastPollMs : kSlowPollMs;
    os::sleepMs(ms);
    return ms;
}

bool lookupTimedOut(uint32_t start, uint32_t timeoutMs) {
    if (timeoutMs == 0) {
        return false;
    }
    const uint32_t now = os::getTickCount();
    // The limit must be exceeded: with 3000 ms allowed, 3000 elapsed goes on and 3001 times out. A
    // tick count below the start never counts as a time-out, as the unsigned difference would be
    // meaningless.
    return now >= start && now - start > timeoutMs;
}

bool cleanHostnameForLookup(const StringBuffer& host, StringBuffer& out, ProgressMonitor* pm,
                            LogBase& log) {
    out.clear();
    out.appendSb(host);
    out.replaceFirst("http://", "", false);
    out.replaceFirst("https://", "", false);
    out.chopAtFirstChar('/');
    out.chopAtFirstChar(':');
    out.trim();
    if (out.getSize() == 0) {
        log.logError("Invalid hostname for resolving hostname to IP address.");
        log.logDataSb("hostname", host);
        return false;
    }
    if (pm != nullptr) {
        pm->progressNote("HostnameResolve", out.getString());
    }
    return true;
}

HostnameResolve* HostnameResolve::createNew() {
    HostnameResolve* job = new (std::nothrow) HostnameResolve();
    if (job != nullptr) {
        job->incRefCount();
    }
    return job;
}

void hostnameResolveThread(HostnameResolve* job) {
    try {
        os::AddrHints hints;
        hints.family = os::kAfInet;
        hints.socktype = os::kSockStream;
        os::AddrInfo* list = nullptr;
        // No service is passed because only the address is wanted; the ports in the resulting
        // entries are not used.
        uint32_t rc = os::getAddrInfo(job->m_host.getString(), nullptr, hints, &list);
        job->m_ipText.clear();
        std::memset(job->m_addr, 0, sizeof(job->m_addr));
        if (rc == 0) {
            for (const os::AddrInfo* e = list; e != nullptr; e = e->next) {
                uint8_t ip[16];
                // Entries whose address is not 4 bytes long are skipped, and the loop stops at the
                // first one that fits.
                if (os::sockAddrIp(e->addr, ip) == 4) {
                    std::memcpy(job->m_addr, ip, 4);
                    ipv4ToText(ip, job->m_ipText);
                    break;
                }
            }
        }
        os::freeAddrInfo(list);
    } catch (...) {
        // A failed lookup leaves the result empty.
    }
    // The release store must follow the writes to m_ipText and m_addr, since the caller reads them
    // once it sees the flag clear. The reference goes last: if the caller has already left, this
    // release destroys the job.
    job->m_running.store(false, std::memory_order_release);
    job->decRefCount();
}

bool HostnameResolve::resolve(const StringBuffer& host, uint32_t timeoutMs, LogBase& log,
                              ProgressMonitor* pm, StringBuffer& ipText, uint8_t addr[4],
                              bool& aborted, bool& timedOut) {
    ipText.clear();
    std::memset(addr, 0, 4);
    aborted = false;
    timedOut = false;
    if (!cleanHostnameForLookup(host, m_host, pm, log)) {
        return false;
    }

    if (log.m_verboseLogging) {
        log.logDataSb("dnsCacheLookup", m_host);
    }
    StringBuffer answer;
    uint8_t dotted[4];
    if (readIpv4Host(m_host.getString(), dotted)) {
        // The address the text reaches, as the connect and the certificate
        // host check read it, in its standard form.
        ipv4ToText(dotted, answer);
    } else {
        (void)dnsCacheGet(m_host.getString(), answer);
    }
    if (answer.getSize() != 0) {
        int32_t parts[4];
        if (strScanf4(answer.getString(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2],
                      &parts[3]) == 4) {
            for (int i = 0; i < 4; ++i) {
                addr[i] = static_cast<uint8_t>(parts[i]);
            }
            ipText.appendSb(answer);
            if (pm != nullptr) {
                pm->progressNote("ResolvedToIp", answer.getString());
            }
            if (log.m_verboseLogging) {
                log.logDataSb("dnsCacheHit", answer);
            }
            return true;
        }
    }

    m_pm = pm;
    // The clock starts before the worker does, so the time needed to start the thread counts
    // against the limit.
    const uint32_t start = os::getTickCount();
    if (!startLookupWorker(this, m_running, &hostnameResolveThread)) {
        log.logError("Failed to start background thread for resolving IPV4 domain name.");
        return false;
    }
    log.logInfo("Resolving domain name (IPV4)");

    uint32_t polls = 0;
    uint32_t sleptSinceCheck = 0;
    while (m_running.load(std::memory_order_acquire)) {
        const uint32_t ms = lookupPollSleep(++polls);
        if (pm != nullptr) {
            // This adds up the requested sleeps, not measured time. With abortPollMs at 100, the
            // monitor is asked after 50 fast polls or 10 slow ones.
            sleptSinceCheck += ms;
            if (sleptSinceCheck >= pm->abortPollMs()) {
                sleptSinceCheck = 0;
                if (pm->pollAbort(log)) {
                    aborted = true;
                    log.logError("DNS lookup aborted by application callback");
                    return false;
                }
            }
        }
        // Tested on each poll, with or without a monitor. When both fall on the same poll, the
        // abort is reported and not the time-out.
        if (lookupTimedOut(start, timeoutMs)) {
            timedOut = true;
            return false;
        }
    }

    // The worker has finished: its result is ours to read.
    std::memcpy(addr, m_addr, 4);
    ipText.appendSb(m_ipText);
    // Failures are not cached, so a name that failed is looked up afresh next time. The key is the
    // cleaned m_host, the same form that the cache lookup above uses.
    if (ipText.getSize() != 0) {
        dnsCacheAdd(m_host.getString(), ipText.getString());
        if (pm != nullptr) {
            pm->progressNote("ResolvedToIp", ipText.getString());
        }
    }
    if (log.m_verboseLogging) {
        log.logDataSb("resolvedToIp", ipText);
    }
    return ipText.getSize() != 0;
}

}  // namespace zavora
