// Resolving, creating, binding and connecting a ZavoraSocket.
#include <atomic>
#include <cstring>

#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "core/os/Socket.h"
#include "net/socket/DnsCache.h"
#include "net/socket/DomainLookup.h"
#include "net/socket/HostnameResolveIpv6.h"
#include "net/socket/IpAddressText.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTcp.h"

namespace zavora {

namespace {

// Set once an IPv4-only retry succeeded after an IPv6-preferring attempt
// failed; later connects then try IPv4 first.
std::atomic<bool> g_ipv4Fallback{false};

// Frees an address list on every path.
class AddrListOwner {
public:
    // Takes over the list, which may be null: connect_ipv6_or_ipv4 builds the owner before it
    // tests for a missing result.
    explicit AddrListOwner(os::AddrInfo* list) : m_list(list) {}
    ~AddrListOwner() { os::freeAddrInfo(m_list); }
    // Copying is forbidden because two owners of one list would free it twice.
    AddrListOwner(const AddrListOwner&) = delete;
    AddrListOwner& operator=(const AddrListOwner&) = delete;

private:
    os::AddrInfo* m_list;
};

// "host:port" for the progress notes.
void hostPortText(const StringBuffer& host, int32_t port, StringBuffer& out) {
    // Appends without clearing, so the buffer passed in has to be empty. Host "example.com" and
    // port 443 give "example.com:443".
    out.appendSb(host);
    out.appendChar(':');
    out.appendInt(port);
}

// Sets preferIpv6 for the length of one connect attempt.
class PreferIpv6Scope {
public:
    // The old value is saved before the body overwrites it. The settings object is held by
    // reference, so it must outlive the scope, and whoever else reads it meanwhile sees the
    // temporary value.
    PreferIpv6Scope(_clsTcp& settings, bool value)
        : m_settings(settings), m_saved(settings.preferIpv6) {
        m_settings.preferIpv6 = value;
    }
    // Restoring in the destructor covers early returns and exceptions, so the next attempt in
    // connectSocket sees the caller's own preference again.
    ~PreferIpv6Scope() { m_settings.preferIpv6 = m_saved; }
    PreferIpv6Scope(const PreferIpv6Scope&) = delete;
    PreferIpv6Scope& operator=(const PreferIpv6Scope&) = delete;

private:
    _clsTcp& m_settings;
    bool m_saved;
};

}  // namespace

// Runs up to four attempts for a remote host, going on to the next one only while the result is
// still false. Each attempt resolves, creates a new socket and connects. The return value is true
// once one attempt has connected and the object is still live.
bool ZavoraSocket::connectSocket(const StringBuffer& host, int32_t port, _clsTcp& settings,
                                 SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "connectSocket");
    if (log.m_verboseLogging) {
        log.logDataSb("domainOrIpAddress", host);
        log.logDataLong("port", port);
        log.logDataLong("connectTimeoutMs", settings.connectTimeoutMs);
    }
    // Cleared once for the whole sequence; the attempts below store their own reason when they
    // fail.
    sp.m_connectFailReason = 0;
    ProgressMonitor* pm = sp.m_progressMonitor;
    if (pm != nullptr) {
        StringBuffer note;
        hostPortText(host, port, note);
        pm->progressNote("SocketConnect", note.getString());
    }

    const bool local = host.equalsIgnoreCase("localhost") || host.equals("127.0.0.1");
    bool ok = false;
    if (local) {
        // getaddrinfo is always available here, so only the local host takes
        // the IPv4-only path.
        ok = connect_ipv4(host, port, settings, sp, log);
    } else {
        bool fromCache = false;
        // Relaxed ordering is enough because the flag is a hint and guards no other data. Callers
        // that do not prefer IPv6 skip this step, since their normal attempt looks for IPv4 first
        // anyway.
        if (g_ipv4Fallback.load(std::memory_order_relaxed) && settings.preferIpv6) {
            PreferIpv6Scope scope(settings, false);
            ok =
                connect_ipv6_or_ipv4(host, port, settings, true, os::kAfUnspec, fromCache, sp, log);
        }
        // The normal attempt with the caller's own preference. It also runs when the IPv4-first
        // attempt above failed, so a remembered fallback does not shut out a host reachable over
        // IPv6 alone.
        if (!ok) {
            ok =
                connect_ipv6_or_ipv4(host, port, settings, true, os::kAfUnspec, fromCache, sp, log);
        }
        // A cached address may be out of date, so the name is resolved again with the cache off.
        // fromCache describes the latest attempt, because connect_ipv6_or_ipv4 resets it on entry.
        // After a timeout no further attempt is made, which keeps the total wait from growing.
        if (!ok && isLive() && !sp.m_timedOut && fromCache) {
            ok = connect_ipv6_or_ipv4(host, port, settings, false, os::kAfUnspec, fromCache, sp,
                                      log);
        }
        // Last attempt, with IPv4 looked for first. The cache must stay off: the failed attempt
        // has already stored the address it picked, so with, say, 2001:db8::1 cached for the name,
        // a cached lookup would lead straight back to that IPv6 address.
        if (!ok && isLive() && settings.preferIpv6 && !sp.m_timedOut) {
            PreferIpv6Scope scope(settings, false);
            ok = connect_ipv6_or_ipv4(host, port, settings, false, os::kAfUnspec, fromCache, sp,
                                      log);
            if (ok) {
                // Nothing resets the flag, so one success here changes the order of attempts for
                // later connects of all sockets in the process.
                g_ipv4Fallback.store(true, std::memory_order_relaxed);
            }
        }
    }
    // Tested before the members are touched again; when it fails, the call reports false even if
    // the last attempt had connected.
    if (!isLive()) {
        return false;
    }
    if (ok) {
        m_finSent.store(false, std::memory_order_relaxed);
        if (pm != nullptr) {
            StringBuffer note;
            hostPortText(host, port, note);
            pm->progressNote("SocketConnected", note.getString());
        }
    }
    return ok;
}

// Turns the host into four address bytes, either by reading numeric text or by a lookup, then
// creates the socket and hands over to connect. The DNS cache and the preferIpv6 setting play no
// part on this path.
bool ZavoraSocket::connect_ipv4(const StringBuffer& host, int32_t port, _clsTcp& settings,
                                SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "connect_ipv4");
    if (log.m_verboseLogging) {
        log.logDataSb("hostname", host);
        log.logDataLong("port", port);
        log.logDataLong("connectTimeoutMs", settings.connectTimeoutMs);
    }
    sp.initFlags();
    m_remoteIp.clear();
    // normalizeConnectHost may change its argument, so it works on a copy and the caller's host
    // stays as it was.
    StringBuffer h;
    h.appendSb(host);
    if (!normalizeConnectHost(this, h, sp, log)) {
        return false;
    }
    (void)ensureWinsock();

    uint8_t ip[4];
    // Numeric text needs no lookup, and therefore no lookup timeout or abort can arise from it.
    if (readIpv4Host(h.getString(), ip)) {
        m_remoteIp.clear();
        ipv4ToText(ip, m_remoteIp);
    } else {
        const uint32_t start = os::getTickCount();
        bool aborted = false;
        bool timedOut = false;
        StringBuffer ipText;
        const bool found =
            domainLookupIpv4_win32(h, static_cast<uint32_t>(settings.connectTimeoutMs), log,
                                   sp.m_progressMonitor, ipText, ip, aborted, timedOut);
        if (log.m_verboseLogging) {
            log.logElapsedMs("domainLookup_ipv4", start);
        }
        // Both flags are passed on before the result is tested, so connectSocket can see a timeout
        // and stop retrying.
        sp.m_aborted = aborted;
        sp.m_timedOut = timedOut;
        if (!found) {
            log.logError("Cannot get host by name..");
            log.logDataSb("hostname", h);
            sp.m_otherError = true;
            // Abort is tested first: if both flags are set, the reason is the abort. With neither
            // set, the lookup itself failed.
            sp.m_connectFailReason = aborted    ? kConnectFailAborted
                                     : timedOut ? kConnectFailDnsTimeout
                                                : kConnectFailDnsFailed;
            return false;
        }
        m_remoteIp.setSb(ipText);
        if (log.m_verboseLogging) {
            log.logDataSb("connectToIpAddress", ipText);
        }
        static constexpr uint8_t kNone[4] = {0, 0, 0, 0};
        if (std::memcmp(ip, kNone, 4) == 0) {
            sp.m_otherError = true;
            sp.m_connectFailReason = kConnectFailDnsFailed;
            return false;
        }
    }

    if (!createSocket_ipv4(settings, log, true)) {
        sp.m_connectFailReason = kConnectFailInternal;
        log.logError("Cannot connect, invalid socket");
        return false;
    }
    os::SockAddr addr;
    // The port has to lie within 0 to 65535, since the cast keeps only the low 16 bits: 65979
    // would become 443.
    os::makeSockAddrIpv4(ip, static_cast<uint16_t>(port), addr);
    return connect(settings, addr, sp, log);
}

// Makes a single attempt: normalize, consult the cache if allowed, resolve, pick one address,
// create a socket of its family, connect. Other addresses in the result list are not tried here;
// trying again is left to connectSocket, which uses fromDnsCache to decide on it.
bool ZavoraSocket::connect_ipv6_or_ipv4(const StringBuffer& host, int32_t port, _clsTcp& settings,
                                        bool dnsCacheAllowed, int32_t family, bool& fromDnsCache,
                                        SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "connect_ipv6_or_ipv4");
    fromDnsCache = false;
    sp.initFlags();
    m_remoteIp.clear();

    StringBuffer normalized;
    normalized.appendSb(host);
    if (!normalizeConnectHost(this, normalized, sp, log)) {
        log.logError("Failed to normalize hostname.");
        return false;
    }
    // Two texts are kept apart: normalized stays the key for the DNS cache, while h is what gets
    // resolved and may be replaced by an address.
    StringBuffer h;
    h.appendSb(normalized);
    // On a hit h holds an address instead of the name, so the code below takes the numeric branch
    // and no resolver job is started.
    if (dnsCacheAllowed) {
        StringBuffer cached;
        if (ipFromTextOrDnsCache(normalized.getString(), cached)) {
            h.setSb(cached);
            fromDnsCache = true;
        }
    }
    if (!ensureWinsock()) {
        log.logError("checkStartupWSA failed.");
        return false;
    }

    os::AddrHints hints;
    hints.socktype = os::kSockStream;
    hints.protocol = 0;
    // The port is passed as digits, so the resolver must not look it up as a service name.
    hints.flags = os::kAiNumericServ;
    hints.family = family;
    uint8_t probe[16];
    bool numeric = false;
    // The returned length tells the cases apart: 4 bytes for IPv4, 16 for IPv6, and other values
    // mean that h is a name to resolve.
    const uint32_t probeLen = readHostAddress(h.getString(), probe);
    if (probeLen == 4) {
        if (log.m_verboseLogging) {
            log.logInfo("This is an IPV4 numeric address.");
        }
        // The address is the one the certificate host check reads from the
        // same text; the resolver gets it in its standard form, so that its
        // own reading of octal, hexadecimal or short forms plays no part.
        h.clear();
        ipv4ToText(probe, h);
        hints.flags |= os::kAiNumericHost;
        // The family found in the text overrides the one passed in, so that the hints cannot
        // contradict the address.
        hints.family = os::kAfInet;
        numeric = true;
    } else if (probeLen == 16) {
        if (log.m_verboseLogging) {
            log.logInfo("This is an IPV6 numeric address.");
        }
        hints.flags |= os::kAiNumericHost;
        hints.family = os::kAfInet6;
        numeric = true;
    }

    os::AddrInfo* list = nullptr;
    if (numeric) {
        if (log.m_verboseLogging) {
            log.logInfo("Domain to IP address resolution not needed.");
        }
        if (!getAddressInfo(h, port, &hints, log, &list)) {
            log.logError("getAddressInfo failed.");
            sp.m_connectFailReason = kConnectFailDnsFailed;
            sp.m_otherError = true;
            return false;
        }
    } else {
        HostnameResolveIpv6* job = HostnameResolveIpv6::createNew();
        if (job == nullptr) {
            sp.m_connectFailReason = kConnectFailInternal;
            return false;
        }
        if (log.m_verboseLogging) {
            log.logInfo("Multi-threaded domain to IP address resolution");
        }
        bool aborted = false;
        bool timedOut = false;
        // The job is waited for under the connect timeout. The hint values go in one by one, in
        // the order family, flags, protocol, socket type, which differs from the order in which
        // they are set above.
        const bool ok =
            resolveHostname6(job, h, port, static_cast<uint32_t>(settings.connectTimeoutMs), log,
                             sp.m_progressMonitor, hints.family, hints.flags, hints.protocol,
                             hints.socktype, aborted, timedOut);
        if (ok) {
            // The result must be taken before decRefCount, because that call may drop the last
            // reference to the job. From here on this method has to free the list.
            list = job->takeResult();
        }
        job->decRefCount();
        if (!ok) {
            log.logError("Domain to IP address resolution failed.");
            sp.m_aborted = aborted;
            sp.m_timedOut = timedOut;
            sp.m_otherError = true;
            sp.m_connectFailReason = aborted    ? kConnectFailAborted
                                     : timedOut ? kConnectFailDnsTimeout
                                                : kConnectFailDnsFailed;
            return false;
        }
    }
    // Both branches meet here, so one owner serves either source. It has to stay in scope until
    // the method returns, as ai points into the list and is still used by createSocket and
    // connect.
    AddrListOwner owner(list);
    if (list == nullptr) {
        log.logError("No address info result list.");
        sp.m_connectFailReason = kConnectFailDnsFailed;
        sp.m_otherError = true;
        return false;
    }

    const os::AddrInfo* ai = nullptr;
    // With preferIpv6 the order is IPv6, then IPv4; without it, IPv4, then IPv6. A host with only
    // IPv6 addresses is therefore still reached when preferIpv6 is false: the IPv4 search gives
    // null and the third search finds the entry.
    if (settings.preferIpv6) {
        if (log.m_verboseLogging) {
            log.logInfo(
                "The application prefers IPv6 over IPv4. Looking for IPv6 addresses first...");
        }
        ai = findIpAddrInfo(list, os::kAfInet6, log);
    }
    if (ai == nullptr) {
        ai = findIpAddrInfo(list, os::kAfInet, log);
    }
    if (ai == nullptr && !settings.preferIpv6) {
        if (log.m_verboseLogging) {
            log.logInfo("No IPv4 address found, checking for IPv6...");
        }
        ai = findIpAddrInfo(list, os::kAfInet6, log);
    }
    if (ai == nullptr) {
        log.logError("No IPv4 or IPv6 addresses found.");
        sp.m_connectFailReason = kConnectFailDnsFailed;
        sp.m_otherError = true;
        return false;
    }

    uint8_t ip[16];
    // The buffer is sized for IPv6; the returned length says how many bytes count and which text
    // form applies.
    const uint32_t ipLen = os::sockAddrIp(ai->addr, ip);
    if (log.m_verboseLogging) {
        log.logInfo(ipLen == 16 ? "connecting to IPV6 address..."
                                : "connecting to IPV4 address...");
    }
    if (ipLen == 16) {
        ipv6ToText(ip, m_remoteIp);
    } else if (ipLen == 4) {
        ipv4ToText(ip, m_remoteIp);
    }
    if (log.m_verboseLogging) {
        log.logDataSb("ipAddress", m_remoteIp);
    }
    // Stored before the connect, so the entry is there even if the connect then fails. That is why
    // the later retries in connectSocket turn the cache off.
    dnsCacheAdd(normalized.getString(), m_remoteIp.getString());

    if (!createSocket(settings, ai, log, true)) {
        sp.m_connectFailReason = kConnectFailInternal;
        log.logError("Failed to create socket for connecting.");
        return false;
    }
    return connect(settings, ai->addr, sp, log);
}

// Replaces the current handle with a new IPv4 TCP socket, sets the buffer sizes and binds locally
// if asked. On false no new socket is left open.
bool ZavoraSocket::createSocket_ipv4(_clsTcp& settings, LogBase& log, bool bind) {
    LogContextExitor ctx(log, "createSocket_ipv4", log.m_verboseLogging);
    (void)ensureWinsock();
    closeSocketHandle();
    int fd = os::socketCreate(os::kAfInet, os::kSockStream, 0);
    if (fd < 0) {
        uint32_t err = os::lastSocketError();
        // Only an invalid-argument error earns a second try, with TCP named instead of protocol 0.
        // If that fails too, err is read again so that the log shows the later error.
        if (err == os::kWsaEInval) {
            log.logInfo("Retry with IPPROTO_TCP explicitly specified...");
            fd = os::socketCreate(os::kAfInet, os::kSockStream, os::kIpProtoTcp);
            if (fd < 0) {
                err = os::lastSocketError();
            }
        }
        if (fd < 0) {
            logSocketError(err, nullptr, log);
            log.logError("Failed to create TCP socket (AF_INET / SOCK_STREAM)");
            return false;
        }
    }
    installHandle(fd, os::kAfInet);
    // Buffer sizes are set before connecting because TCP settles its window scaling in the opening
    // handshake, and a larger receive buffer set afterwards may not be fully used.
    if (!settings.soSndBufSystemDefault) {
        applySendBufSize(log);
    }
    if (!settings.soRcvBufSystemDefault) {
        applyRecvBufSize(log);
    }
    if (bind && (settings.bindIp.getSize() != 0 || settings.bindPort != 0)) {
        log.logDataSb("bindIpAddr1", settings.bindIp);
        if (settings.bindPort != 0) {
            log.logDataLong("bindPort", settings.bindPort);
        }
        bool inUse = false;
        if (!bindSockAddr(settings.bindPort, settings.bindIp.getString(), inUse, log)) {
            log.logError("Failed to bind to local IP address");
            closeSocketHandle();
            return false;
        }
    }
    return true;
}

bool ZavoraSocket::createSocket(_clsTcp& settings, const os::AddrInfo* ai, LogBase& log,
                                bool bind) {
    LogContextExitor ctx(log, "createSocket", log.m_verboseLogging);
    (void)ensureWinsock();
    closeSocketHandle();
    if (ai == nullptr) {
        log.logError("NULL pointer passed to createSocket_ipv6");
        return false;
    }
    // The first try uses the values of the chosen list entry. Unlike in createSocket_ipv4, any
    // error leads to the second try with stream and TCP given explicitly.
    int fd = os::socketCreate(ai->family, ai->socktype, ai->protocol);
    if (fd < 0) {
        fd = os::socketCreate(ai->family == os::kAfInet6 ? os::kAfInet6 : os::kAfInet,
                              os::kSockStream, os::kIpProtoTcp);
    }
    if (fd < 0) {
        // Read before the logging calls, which could overwrite the system's last error. The value
        // belongs to the second try.
        const uint32_t err = os::lastSocketError();
        log.logDataLong("ai_family", ai->family);
        log.logDataLong("ai_socktype", ai->socktype);
        log.logDataLong("ai_protocol", ai->protocol);
        logSocketError(err, nullptr, log);
        if (err == os::kWsaEInval) {
            log.logInfo(
                "An invalid argument at socket creation can mean that the process runs with "
                "restricted network rights (for example from a network share or in a sandbox).");
        }
        return false;
    }
    installHandle(fd, ai->family);
    if (!settings.soSndBufSystemDefault) {
        applySendBufSize(log);
    }
    if (!settings.soRcvBufSystemDefault) {
        applyRecvBufSize(log);
    }
    if (bind && (settings.bindIp.getSize() != 0 || settings.bindPort != 0)) {
        log.logDataSb("bindIpAddr3", settings.bindIp);
        if (settings.bindPort != 0) {
            log.logDataLong("bindPort", settings.bindPort);
        }
        bool inUse = false;
        // The family of the installed socket decides how bindIp is read. An IPv6 connection
        // therefore needs bindIp to be empty or valid IPv6 text, or the bind fails and the attempt
        // ends.
        const bool bound =
            m_family == os::kAfInet6
                ? bindSockAddr6(settings.bindPort, settings.bindIp.getString(), inUse, log)
                : bindSockAddr(settings.bindPort, settings.bindIp.getString(), inUse, log);
        if (!bound) {
            log.logError("Failed to bind to local IP address");
            closeSocketHandle();
            return false;
        }
    }
    return true;
}

// Common last step of both bind methods. addrInUse is set only for the address-in-use error; an
// access error gets its own log hint but leaves it false.
bool ZavoraSocket::bindTo(const os::SockAddr& sa, bool& addrInUse, LogBase& log) {
    addrInUse = false;
    if (log.m_verboseLogging) {
        log.logDataHex("bindSockAddr", sa.bytes, sa.len);
    }
    HandleUse use(*this);
    if (!os::socketBind(use.fd(), sa)) {
        const uint32_t err = os::lastSocketError();
        addrInUse = (err == os::kWsaEAddrInUse);
        if (err == os::kWsaEAccess) {
            log.logError(
                "It may be that another process on this same computer is already listening on "
                "the same port.");
        }
        logSocketError(err, nullptr, log);
        log.logError("Socket bind failed.");
        return false;
    }
    if (log.m_verboseLogging) {
        log.logInfo("Socket bind successful.");
    }
    // Recorded only after a successful bind; a failed one leaves the previous value.
    m_boundIpv6 = os::sockAddrFamily(sa) == os::kAfInet6;
    return true;
}

bool ZavoraSocket::bindSockAddr(int32_t port, const char* addrText, bool& addrInUse, LogBase& log) {
    addrInUse = false;
    // All zeros is the IPv4 "any" address, which remains in effect when the text is null or empty.
    uint8_t ip[4] = {0, 0, 0, 0};
    if (addrText != nullptr && *addrText != '\0' && !inetAddrText(addrText, ip)) {
        // The classic reader's error value: a bind to it fails with the
        // system's own reason.
        std::memset(ip, 0xff, sizeof(ip));
    }
    os::SockAddr sa;
    os::makeSockAddrIpv4(ip, static_cast<uint16_t>(port), sa);
    return bindTo(sa, addrInUse, log);
}

bool ZavoraSocket::bindSockAddr6(int32_t port, const char* addrText, bool& addrInUse,
                                 LogBase& log) {
    addrInUse = false;
    // All zeros is "::", the IPv6 "any" address, used for null or empty text. Unreadable text ends
    // the call here, without reaching the system bind as it does for IPv4.
    uint8_t ip[16] = {};
    if (addrText != nullptr && *addrText != '\0' && !parseIpv6Text(addrText, ip)) {
        log.logError("Invalid IPv6 address");
        log.logData("ipv6Addr", addrText);
        return false;
    }
    os::SockAddr sa;
    os::makeSockAddrIpv6(ip, static_cast<uint16_t>(port), sa);
    return bindTo(sa, addrInUse, log);
}

// Needs a socket installed by one of the create methods. It starts a non-blocking connect, waits
// for its outcome and then asks the socket for the result. The failure paths after the connect
// starts close the handle, except when the object is no longer live.
bool ZavoraSocket::connect(_clsTcp& settings, const os::SockAddr& addr, SocketParams& sp,
                           LogBase& log) {
    if (!isLive()) {
        return false;
    }
    LogContextExitor ctx(log, "connect", log.m_verboseLogging);
    HandleUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
        sp.m_connectFailReason = kConnectFailInternal;
        log.logError("Cannot connect, invalid socket");
        return false;
    }
    // A setting of 0 selects the default wait, not an endless or an empty one.
    const uint32_t timeoutMs = settings.connectTimeoutMs == 0
                                   ? kDefaultSendTimeoutMs
                                   : static_cast<uint32_t>(settings.connectTimeoutMs);
    (void)os::socketSetNonBlocking(fd);
    // Since the socket was switched to non-blocking, this call returns at once and the timeout and
    // abort can be handled by waitWritable. A true result means the connection is already up and
    // the wait is skipped.
    const bool started = os::socketConnect(fd, addr);
    if (!isLive()) {
        return false;
    }
    if (!started) {
        const uint32_t err = os::lastSocketError();
        // "Would block" is the normal answer for a connect in progress; any other error is final.
        if (err != os::kWsaEWouldBlock) {
            sp.m_connectFailReason = kConnectFailRejected;
            logSocketError(err, &sp, log);
            closeSocketHandle();
            return false;
        }
        if (log.m_verboseLogging) {
            log.logInfo("Waiting for the connect to complete...");
            log.logDataUint32("connectTimeoutMs", timeoutMs);
        }
        if (!waitWritable(timeoutMs, false, true, sp, log)) {
            if (!isLive()) {
                return false;
            }
            // waitWritable reports its outcome through sp. Abort takes precedence over timeout,
            // and a failure with neither flag counts as a rejection.
            sp.m_connectFailReason = sp.m_aborted    ? kConnectFailAborted
                                     : sp.m_timedOut ? kConnectFailTimeout
                                                     : kConnectFailRejected;
            sp.logSocketResults("failedWaitToConnect", log);
            if (sp.m_connectFailReason == kConnectFailRejected) {
                // The reason the attempt failed is pending on the socket.
                uint32_t pending = 0;
                // Has to happen before the handle is closed, as the error is stored on the socket.
                if (os::socketPendingError(fd, pending) && pending != 0) {
                    logSocketError(pending, &sp, log);
                }
            }
            closeSocketHandle();
            return false;
        }
    }

    // Being writable does not prove that the connect worked, because a refused one ends the wait
    // as well. The socket's pending error tells them apart: zero for success, otherwise the reason
    // for the failure.
    uint32_t pending = 0;
    if (!os::socketPendingError(fd, pending)) {
        log.logError("Failed to get SO_ERROR on socket.");
    } else if (pending != 0) {
        log.logError("getsockopt indicates an error.");
        logSocketError(pending, &sp, log);
        sp.m_connectFailReason = kConnectFailRejected;
        closeSocketHandle();
        return false;
    }

    m_connected.store(true, std::memory_order_relaxed);
    // A value left from an earlier connection on this object must not carry over to the new one.
    m_finSent.store(false, std::memory_order_relaxed);
    if (log.m_verboseLogging) {
        StringBuffer myIp;
        int32_t myPort = 0;
        // The local address is fetched just for the log, so a failure here does not affect the
        // result.
        if (getSockName(myIp, myPort, log)) {
            log.logDataSb("myIP", myIp);
            log.logDataLong("myPort", myPort);
        }
    }
    m_recvPerf.resetPerformanceMon(log);
    m_sendPerf.resetPerformanceMon(log);
    if (log.m_verboseLogging) {
        log.logInfo("socket connect successful.");
    }
    return true;
}

}  // namespace zavora
