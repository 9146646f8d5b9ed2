/*
 * Turns host names into addresses by two separate routes. The IPv4 text route runs from dnsLookup
 * or dnsLookupAsIs through lookupIpv4ForCall, which answers dotted text and localhost itself, and
 * then through lookupAttempt, which uses a new HostnameResolve job for each name it tries. The
 * address-list route wraps getaddrinfo in getAddressInfo, and findIpAddrInfo picks one entry from
 * such a list. On the first route a failure is a false return, with the aborted and timedOut flags
 * telling why the wait ended early.
 */
#include "net/socket/DomainLookup.h"

#include <cstring>

#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "core/os/Socket.h"
#include "core/text/StringBuffer.h"
#include "net/socket/DnsCache.h"
#include "net/socket/HostnameResolve.h"
#include "net/socket/IpAddressText.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/ZavoraSocket.h"

namespace zavora {

namespace {

// One attempt of domainLookupIpv4_win32 on a job of its own.
bool lookupAttempt(const StringBuffer& name, uint32_t timeoutMs, const char* contextName,
                   LogBase& log, ProgressMonitor* pm, StringBuffer& ipText, uint8_t addr[4],
                   bool& aborted, bool& timedOut) {
    LogContextExitor ctx(log, contextName);
    HostnameResolve* job = HostnameResolve::createNew();
    if (job == nullptr) {
        log.logError("Memory allocation error");
        return false;
    }
    bool ok = job->resolve(name, timeoutMs, log, pm, ipText, addr, aborted, timedOut);
    // After a time-out or an abort the worker may still be running; it holds its own reference, so
    // giving up ours does not destroy the job under it.
    job->decRefCount();
    return ok && ipText.getSize() != 0;
}

// After an attempt: false (timed out) when the whole time-out has passed,
// otherwise `remaining` becomes what is left of it. A tick count below the
// start, or no time-out, leaves it as it is.
bool timeLeft(uint32_t start, uint32_t timeoutMs, uint32_t& remaining, bool& timedOut,
              LogBase& log) {
    const uint32_t now = os::getTickCount();
    // A tick count below the start gives no usable elapsed time, so the next attempt keeps the
    // limit it had. With a timeoutMs of 0, remaining stays 0 and the later attempts have no limit
    // either.
    if (now < start || timeoutMs == 0) {
        return true;
    }
    const uint32_t elapsed = now - start;
    // Reaching the limit exactly counts as timed out. This also keeps remaining above 0, which the
    // next attempt would take as no limit at all. With 5000 ms allowed and 1200 ms gone, 3800 ms
    // are left.
    if (elapsed >= timeoutMs) {
        timedOut = true;
        log.logError("DNS timed out.");
        return false;
    }
    remaining = timeoutMs - elapsed;
    return true;
}

// An entry of type stream with protocol 0 fails passes 0 and 1 and matches in pass 2; one with
// type 0 and protocol TCP first matches in pass 1. A type that is neither stream nor 0 matches in
// no pass.
bool findPass(const os::AddrInfo* e, int pass) {
    const bool stream = e->socktype == os::kSockStream;
    const bool streamOrAny = stream || e->socktype == 0;
    const bool tcp = e->protocol == os::kIpProtoTcp;
    switch (pass) {
        case 0:
            return stream && tcp;
        case 1:
            return streamOrAny && tcp;
        case 2:
            return stream;
        default:
            return streamOrAny;
    }
}

}  // namespace

bool domainLookupIpv4_win32(const StringBuffer& host, uint32_t timeoutMs, LogBase& log,
                            ProgressMonitor* pm, StringBuffer& ipText, uint8_t addr[4],
                            bool& aborted, bool& timedOut) {
    LogContextExitor ctx(log, "domainLookupIpv4_win32");
    aborted = false;
    timedOut = false;
    // The outputs are cleared before anything can fail, so a caller never sees an address left
    // over from an earlier call.
    ipText.clear();
    std::memset(addr, 0, 4);
    if (!ensureWinsock()) {
        return false;
    }
    // One start serves all attempts: each later one gets only what the earlier ones have left of
    // timeoutMs.
    const uint32_t start = os::getTickCount();
    uint32_t remaining = timeoutMs;

    if (lookupAttempt(host, timeoutMs, "resolveHostname1", log, pm, ipText, addr, aborted,
                      timedOut)) {
        return true;
    }
    if (!timeLeft(start, timeoutMs, remaining, timedOut, log)) {
        return false;
    }

    // Cleaning works on a copy, as the original size is needed below. "<Example.com>" has 13
    // characters and becomes "example.com" with 11, so it gets a second attempt.
    StringBuffer cleaned;
    cleaned.appendSb(host);
    cleaned.trim();
    static constexpr char kRemoved[] = " \t\r\n'\"<>:/@?";
    for (const char* c = kRemoved; *c != '\0'; ++c) {
        cleaned.removeChar(*c);
    }
    if (cleaned.getSize() == 0) {
        return false;
    }
    cleaned.toLowerCase();
    // The sizes differ when characters were removed. A name whose letters merely changed case is
    // not asked again, since DNS names compare without regard to case.
    if (cleaned.getSize() != host.getSize()) {
        if (lookupAttempt(cleaned, remaining, "resolveHostname2", log, pm, ipText, addr, aborted,
                          timedOut)) {
            return true;
        }
        if (!timeLeft(start, timeoutMs, remaining, timedOut, log)) {
            return false;
        }
    }
    if (cleaned.countChar('.') == 1) {
        StringBuffer www("www.");
        www.appendSb(cleaned);
        return lookupAttempt(www, remaining, "resolveHostname3", log, pm, ipText, addr, aborted,
                             timedOut);
    }
    return false;
}

namespace {

// dnsLookup and dnsLookupAsIs: the answers that need no lookup, then the
// lookup in its context ("domainLookup_ipv4").
bool lookupIpv4ForCall(const StringBuffer& host, uint32_t timeoutMs, bool asIs, SocketParams& sp,
                       LogBase& log, StringBuffer& ipText) {
    LogContextExitor ctx(log, "dnsLookup");
    if (log.m_verboseLogging) {
        log.logDataSb("domain", host);
    }
    sp.initFlags();
    ipText.clear();
    StringBuffer h;
    h.appendSb(host);
    h.trim();
    if (h.getSize() == 0) {
        log.logError("DNS lookup failed; domain name is empty");
        return false;
    }
    // Dotted text and localhost are answered before Winsock is needed or a worker is started, so
    // neither the time-out nor the monitor plays a part in them.
    if (isDottedIpv4(h.getString())) {
        return ipText.appendSb(h);
    }
    if (h.equalsIgnoreCase("localhost")) {
        return ipText.append("127.0.0.1");
    }
    // lookupAttempt does not prepare Winsock itself, so the as-is path depends on this call;
    // domainLookupIpv4_win32 makes its own as well.
    if (!ensureWinsock()) {
        return false;
    }
    bool ok = false;
    {
        LogContextExitor inner(log, "domainLookup_ipv4");
        // The lookups must have somewhere to put the four bytes, but the callers here want the
        // text alone, so the bytes are dropped.
        uint8_t addr[4];
        if (asIs) {
            ok = lookupAttempt(h, timeoutMs, "resolveHostname1", log, sp.m_progressMonitor, ipText,
                               addr, sp.m_aborted, sp.m_timedOut);
        } else {
            ok = domainLookupIpv4_win32(h, timeoutMs, log, sp.m_progressMonitor, ipText, addr,
                                        sp.m_aborted, sp.m_timedOut);
        }
    }
    // Aborts and time-outs end here too and get the same general error line; the flags in sp tell
    // them apart from a name that was not found.
    if (!ok || ipText.getSize() == 0) {
        log.logError("DNS lookup failed.");
        log.logDataSb("domain", h);
        return false;
    }
    return true;
}

}  // namespace

bool dnsLookup(const StringBuffer& host, uint32_t timeoutMs, SocketParams& sp, LogBase& log,
               StringBuffer& ipText) {
    return lookupIpv4ForCall(host, timeoutMs, false, sp, log, ipText);
}

bool dnsLookupAsIs(const StringBuffer& host, uint32_t timeoutMs, SocketParams& sp, LogBase& log,
                   StringBuffer& ipText) {
    return lookupIpv4ForCall(host, timeoutMs, true, sp, log, ipText);
}

bool getAddressInfo(const StringBuffer& host, int32_t port, const os::AddrHints* hints,
                    LogBase& log, os::AddrInfo** out) {
    LogContextExitor ctx(log, "getAddressInfo");
    if (!ensureWinsock()) {
        return false;
    }
    if (hints == nullptr) {
        log.logError("No hints for getaddrinfo.");
        return false;
    }
    if (out == nullptr) {
        log.logError("No results object for getaddrinfo.");
        return false;
    }
    *out = nullptr;
    // getaddrinfo takes the port as service text, not as a number, so 443 is passed as "443".
    StringBuffer portText;
    portText.appendInt(port);

    // Non-ASCII names are tried in the process ANSI code page first, then as
    // UTF-8 (the form the library keeps host names in).
    const bool ascii = host.is7bit(0);
    StringBuffer ansi;
    ansi.appendSb(host);
    if (!ascii) {
        ansi.utf8ToAnsi();
    }
    uint32_t rc = 0;
    try {
        rc = os::getAddrInfo(ansi.getString(), portText.getString(), *hints, out);
    } catch (...) {
        log.logError("Failed to get host address info. (6)");
        log.logDataSb("hostOrIpAddr", host);
        log.logDataLong("port", port);
        return false;
    }
    // For an ASCII host both forms are the same bytes and a second call would only repeat the
    // first, so the retry is kept for other names.
    if (rc != 0 && !ascii) {
        try {
            rc = os::getAddrInfo(host.getString(), portText.getString(), *hints, out);
        } catch (...) {
            log.logError("Failed to get host address info. (6b)");
            log.logDataSb("hostOrIpAddr", host);
            log.logDataLong("port", port);
            return false;
        }
    }
    if (rc == 0) {
        return true;
    }
    log.logError("Failed to get host address info. (3)");
    // rc belongs to the last call made, so for a non-ASCII host the logged code is that of the
    // UTF-8 try.
    logSocketError(rc, nullptr, log);
    log.logDataSb("hostOrIpAddr", host);
    log.logDataLong("port", port);
    if (rc == os::kWsaNoRecovery) {
        log.logInfo(
            "A non-recoverable name-server failure: the resolver could not reach a working "
            "name server, or a name server refused the query.");
    }
    // These two hints are logged for every nonzero result and are not derived from rc.
    log.logInfo("Versions of Windows earlier than Windows XP are limited to handling IPv4 only");
    log.logInfo(
        "On Windows Server 2003 and Windows XP, IPv6 addresses are returned only if IPv6 is "
        "installed on the local computer.");
    return false;
}

const os::AddrInfo* findIpAddrInfo(const os::AddrInfo* list, int32_t family, LogBase& log) {
    LogContextExitor ctx(log, "findIpAddrInfo", log.m_verboseLogging);
    if (list == nullptr) {
        log.logError("addrInfo is null");
        return nullptr;
    }
    // The pass is the outer loop, so a strict match late in the list wins over a loose match near
    // its head. The entry returned still belongs to the list and is valid only until the list is
    // freed.
    for (int pass = 0; pass < 4; ++pass) {
        for (const os::AddrInfo* e = list; e != nullptr; e = e->next) {
            if (e->family == family && findPass(e, pass)) {
                return e;
            }
        }
    }
    return nullptr;
}

// This checks just the text and the cache and starts no lookup worker, so a miss says nothing
// about whether the name exists. While the cache is off, dotted text is the one input that
// succeeds.
bool ipFromTextOrDnsCache(const char* host, StringBuffer& ipText) {
    ipText.clear();
    if (isDottedIpv4(host)) {
        return ipText.append(host);
    }
    return dnsCacheGet(host, ipText);
}

}  // namespace zavora
