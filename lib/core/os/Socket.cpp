/*
 * Wraps the POSIX socket, poll and name-lookup calls and reports their failures as Windows socket
 * numbers. A failing descriptor call stores its translated errno in a per-thread slot that
 * lastSocketError reads; success leaves the slot alone, so it has meaning only right after a
 * failure. Name lookups return their code directly and hand out a list that freeAddrInfo releases.
 * Addresses travel as raw sockaddr bytes with a length.
 */
#include "core/os/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

namespace zavora::os {

// These numbers go to the system calls untranslated, so they must equal the platform's own.
static_assert(kAfUnspec == AF_UNSPEC && kAfInet == AF_INET && kAfInet6 == AF_INET6);
static_assert(kSockStream == SOCK_STREAM && kIpProtoTcp == IPPROTO_TCP);
// sockaddr_storage fits an address of any supported family, so socketGetName has room for whatever
// the system writes.
static_assert(sizeof(SockAddr::bytes) >= sizeof(sockaddr_storage));

namespace {

thread_local uint32_t t_lastSocketError = 0;
// Null selects the system resolver.
std::atomic<AddrInfoResolver> g_resolver{nullptr};

// Several errno values may share one number (EACCES and EPERM both give 10013), so the table
// cannot be read backwards.
struct SocketErrno {
    int err;
    uint32_t wsa;
};

// The socket calls' errno values and the Windows socket numbers that the
// messages quote. Kept apart from the file-system table, where some of the
// same errno values mean other Windows errors.
constexpr SocketErrno kSocketErrors[] = {
    {EINTR, 10004},         {EBADF, 10009},           {EACCES, 10013},
    {EPERM, 10013},         {EFAULT, 10014},          {EINVAL, 10022},
    {EMFILE, 10024},        {ENFILE, 10024},          {EAGAIN, 10035},
    {EINPROGRESS, 10036},   {EALREADY, 10037},        {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},  {EMSGSIZE, 10040},        {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},   {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},        {ENETUNREACH, 10051},
    {ENETRESET, 10052},     {ECONNABORTED, 10053},    {ECONNRESET, 10054},
    {EPIPE, 10054},         {ENOBUFS, 10055},         {ENOMEM, 10055},
    {EISCONN, 10056},       {ENOTCONN, 10057},        {ESHUTDOWN, 10058},
    {ETIMEDOUT, 10060},     {ECONNREFUSED, 10061},    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},
};

// The result is always false, so a failing bool function can record the error and leave in one
// statement.
bool setError(int err) {
    t_lastSocketError = socketErrorFromErrno(err);
    return false;
}

// False leaves level and name untouched; the callers report that as EINVAL.
bool optionOf(SockOpt opt, int& level, int& name) {
    switch (opt) {
        case SockOpt::SendBuf:
            level = SOL_SOCKET;
            name = SO_SNDBUF;
            return true;
        case SockOpt::RecvBuf:
            level = SOL_SOCKET;
            name = SO_RCVBUF;
            return true;
        case SockOpt::KeepAlive:
            level = SOL_SOCKET;
            name = SO_KEEPALIVE;
            return true;
        case SockOpt::TcpNoDelay:
            level = IPPROTO_TCP;
            name = TCP_NODELAY;
            return true;
    }
    return false;
}

// Unaffected by changes to the wall clock, and cut to whole milliseconds: 5 s and 250900000 ns
// give 5250.
uint64_t monotonicMs() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// getaddrinfo has its own error codes, and errno counts only for EAI_SYSTEM. Call this before
// anything else can change errno.
uint32_t eaiToWsa(int rc) {
    switch (rc) {
        case 0:
            return 0;
        case EAI_NONAME:
            return kWsaHostNotFound;
        case EAI_AGAIN:
            return kWsaTryAgain;
        case EAI_FAIL:
            return kWsaNoRecovery;
#ifdef EAI_NODATA
        // POSIX does not define this code or EAI_ADDRFAMILY, so each case exists only where the
        // header has it.
        case EAI_NODATA:
            return kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
            return kWsaNoData;
#endif
        case EAI_MEMORY:
            return 8;
        case EAI_BADFLAGS:
            return kWsaEInval;
        case EAI_FAMILY:
            return 10047;
        case EAI_SOCKTYPE:
            return 10044;
        case EAI_SERVICE:
            return 10109;
        case EAI_SYSTEM:
            return socketErrorFromErrno(errno);
        default:
            return kWsaNoRecovery;
    }
}

// Writes *out only on success; on failure it keeps the null that getAddrInfo put there.
uint32_t systemGetAddrInfo(const char* host, const char* service, const AddrHints& hints,
                           AddrInfo** out) {
    struct addrinfo h;
    std::memset(&h, 0, sizeof(h));
    h.ai_family = hints.family;
    h.ai_socktype = hints.socktype;
    h.ai_protocol = hints.protocol;
    // Nothing ties the layer's flag bits to the platform's, so they are translated one by one.
    // Other bits are ignored.
    if ((hints.flags & kAiNumericHost) != 0) {
        h.ai_flags |= AI_NUMERICHOST;
    }
    if ((hints.flags & kAiNumericServ) != 0) {
        h.ai_flags |= AI_NUMERICSERV;
    }
    struct addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host, service, &h, &res);
    if (rc != 0) {
        return eaiToWsa(rc);
    }
    // Copied into the layer's own list so that callers and test resolvers
    // share one type and one release function.
    AddrInfo* head = nullptr;
    // Points at the link to fill next, so entries keep the resolver's order and the first needs no
    // special case.
    AddrInfo** tail = &head;
    for (struct addrinfo* p = res; p != nullptr; p = p->ai_next) {
        // An address too large for the buffer is skipped, not truncated.
        if (p->ai_addr == nullptr || p->ai_addrlen > sizeof(SockAddr::bytes)) {
            continue;
        }
        SockAddr a;
        std::memcpy(a.bytes, p->ai_addr, p->ai_addrlen);
        a.len = static_cast<uint32_t>(p->ai_addrlen);
        AddrInfo* e = newAddrInfo(p->ai_family, p->ai_socktype, p->ai_protocol, a);
        // Out of memory: the system's list and the partial copy are both released, so the caller
        // has nothing to free.
        if (e == nullptr) {
            ::freeaddrinfo(res);
            freeAddrInfo(head);
            return 8;
        }
        *tail = e;
        tail = &e->next;
    }
    ::freeaddrinfo(res);
    // Every entry may have been skipped, so an empty list becomes an error and success means at
    // least one address.
    if (head == nullptr) {
        return kWsaNoData;
    }
    *out = head;
    return 0;
}

}  // namespace

// The ip bytes are in network order, the port in host order: port 80 is stored as the bytes 0x00
// 0x50.
void makeSockAddrIpv4(const uint8_t ip[4], uint16_t port, SockAddr& out) {
    std::memset(out.bytes, 0, sizeof(out.bytes));
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, ip, 4);
    std::memcpy(out.bytes, &sa, sizeof(sa));
    out.len = sizeof(sa);
}

// Flow info and scope id stay 0, so a link-local address names no interface.
void makeSockAddrIpv6(const uint8_t ip[16], uint16_t port, SockAddr& out) {
    std::memset(out.bytes, 0, sizeof(out.bytes));
    sockaddr_in6 sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::memcpy(&sa.sin6_addr, ip, 16);
    std::memcpy(out.bytes, &sa, sizeof(sa));
    out.len = sizeof(sa);
}

// A known family with too short a length also gives 0. The port and address readers rely on this
// check before they copy a whole sockaddr.
int32_t sockAddrFamily(const SockAddr& addr) {
    sa_family_t family;
    std::memcpy(&family, addr.bytes, sizeof(family));
    if (family == AF_INET && addr.len >= sizeof(sockaddr_in)) {
        return kAfInet;
    }
    if (family == AF_INET6 && addr.len >= sizeof(sockaddr_in6)) {
        return kAfInet6;
    }
    return 0;
}

// Port 0 and an unsupported address both give 0; sockAddrFamily tells them apart.
uint16_t sockAddrPort(const SockAddr& addr) {
    int32_t family = sockAddrFamily(addr);
    if (family == kAfInet) {
        sockaddr_in sa;
        std::memcpy(&sa, addr.bytes, sizeof(sa));
        return ntohs(sa.sin_port);
    }
    if (family == kAfInet6) {
        sockaddr_in6 sa;
        std::memcpy(&sa, addr.bytes, sizeof(sa));
        return ntohs(sa.sin6_port);
    }
    return 0;
}

// Returns the number of bytes written, so out needs room for 16 unless the family is known to be
// IPv4. On 0 it is left untouched.
uint32_t sockAddrIp(const SockAddr& addr, uint8_t* out) {
    int32_t family = sockAddrFamily(addr);
    if (family == kAfInet) {
        sockaddr_in sa;
        std::memcpy(&sa, addr.bytes, sizeof(sa));
        std::memcpy(out, &sa.sin_addr, 4);
        return 4;
    }
    if (family == kAfInet6) {
        sockaddr_in6 sa;
        std::memcpy(&sa, addr.bytes, sizeof(sa));
        std::memcpy(out, &sa.sin6_addr, 16);
        return 16;
    }
    return 0;
}

uint32_t socketErrorFromErrno(int err) {
    if (err == 0) {
        return 0;
    }
    if (err == EWOULDBLOCK) {
        return kWsaEWouldBlock;
    }
    for (const SocketErrno& e : kSocketErrors) {
        if (e.err == err) {
            return e.wsa;
        }
    }
    // An errno outside the table survives in the low bits, apart from the table's numbers: ENOENT,
    // 2 on Linux, gives 0x20000002.
    return 0x20000000u | static_cast<uint32_t>(err);
}

uint32_t lastSocketError() { return t_lastSocketError; }

int socketCreate(int32_t family, int32_t type, int32_t protocol) {
    // Setting close-on-exec at creation leaves no gap in which another thread could start a
    // program that inherits the descriptor.
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        setError(errno);
        return kInvalidSocket;
    }
    return fd;
}

bool socketSetNonBlocking(int fd) {
    // The current flags are read first so that adding O_NONBLOCK does not clear the others.
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return setError(errno);
    }
    return true;
}

// After a "would block" result, socketPoll reports the socket writable once the attempt ends, and
// socketPendingError tells how it ended.
bool socketConnect(int fd, const SockAddr& addr) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(addr.bytes),
                  static_cast<socklen_t>(addr.len)) == 0) {
        return true;
    }
    // A non-blocking connect under way is the "would block" of the Windows
    // sockets the callers are written against.
    if (errno == EINPROGRESS) {
        // Stored directly, because the table would turn EINPROGRESS into 10036.
        t_lastSocketError = kWsaEWouldBlock;
        return false;
    }
    return setError(errno);
}

bool socketBind(int fd, const SockAddr& addr) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(addr.bytes),
               static_cast<socklen_t>(addr.len)) != 0) {
        return setError(errno);
    }
    return true;
}

// The length goes in as the buffer's capacity and comes back as the address's size. On failure out
// is an empty address of length 0.
bool socketGetName(int fd, SockAddr& out) {
    std::memset(out.bytes, 0, sizeof(out.bytes));
    socklen_t len = sizeof(out.bytes);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(out.bytes), &len) != 0) {
        out.len = 0;
        return setError(errno);
    }
    out.len = len;
    return true;
}

// The return value tells whether the query worked, wsaError what it found, with 0 for no error.
// Reading SO_ERROR clears it, so a second call does not see the same error.
bool socketPendingError(int fd, uint32_t& wsaError) {
    int value = 0;
    socklen_t len = sizeof(value);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &len) != 0) {
        wsaError = 0;
        return setError(errno);
    }
    wsaError = socketErrorFromErrno(value);
    return true;
}

// On failure value is unchanged. Linux reports buffer sizes doubled: 8192 set through socketSetOpt
// reads back as 16384.
bool socketGetOpt(int fd, SockOpt opt, int32_t& value) {
    int level = 0;
    int name = 0;
    if (!optionOf(opt, level, name)) {
        return setError(EINVAL);
    }
    int v = 0;
    socklen_t len = sizeof(v);
    if (::getsockopt(fd, level, name, &v, &len) != 0) {
        return setError(errno);
    }
    value = v;
    return true;
}

bool socketSetOpt(int fd, SockOpt opt, int32_t value) {
    int level = 0;
    int name = 0;
    if (!optionOf(opt, level, name)) {
        return setError(EINVAL);
    }
    int v = value;
    if (::setsockopt(fd, level, name, &v, sizeof(v)) != 0) {
        return setError(errno);
    }
    return true;
}

// May send fewer than n bytes, and the caller must then send the rest. MSG_NOSIGNAL turns a write
// to a closed connection into EPIPE, reported as 10054, instead of a SIGPIPE that would by default
// end the process.
int64_t socketSend(int fd, const void* data, uint32_t n) {
    for (;;) {
        ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
        if (r >= 0) {
            return r;
        }
        if (errno != EINTR) {
            setError(errno);
            return -1;
        }
    }
}

// For a stream and n above 0, a result of 0 means the peer has finished sending, not an error.
// With peek the bytes stay queued for the next call.
int64_t socketRecv(int fd, void* buf, uint32_t n, bool peek) {
    for (;;) {
        ssize_t r = ::recv(fd, buf, n, peek ? MSG_PEEK : 0);
        if (r >= 0) {
            return r;
        }
        if (errno != EINTR) {
            setError(errno);
            return -1;
        }
    }
}

// Any value but Send shuts both directions. The descriptor stays open and still needs socketClose.
bool socketShutdown(int fd, ShutdownHow how) {
    if (::shutdown(fd, how == ShutdownHow::Send ? SHUT_WR : SHUT_RDWR) != 0) {
        return setError(errno);
    }
    return true;
}

bool socketClose(int fd) {
    // The descriptor is gone after close even when it reports an error, so
    // an interrupted close is not repeated.
    if (::close(fd) != 0) {
        return setError(errno);
    }
    return true;
}

// Returns 0 on timeout, -1 when poll itself fails, else a set of bits. Error, hangup and invalid
// can appear without being asked for, so a closed descriptor gives kPollInvalid, not -1.
int32_t socketPoll(int fd, bool wantRead, bool wantWrite, uint32_t timeoutMs) {
    struct pollfd p;
    p.fd = fd;
    p.events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
    p.revents = 0;
    // The fixed deadline keeps signals from stretching the wait: 1000 ms interrupted after 300
    // goes on for 700.
    const uint64_t deadline = monotonicMs() + timeoutMs;
    uint32_t wait = timeoutMs;
    for (;;) {
        // poll takes a negative timeout as endless, so larger values are capped; 0xffffffff would
        // otherwise become -1.
        int r = ::poll(&p, 1, wait > 0x7fffffffu ? 0x7fffffff : static_cast<int>(wait));
        if (r >= 0) {
            break;
        }
        if (errno != EINTR) {
            setError(errno);
            return -1;
        }
        uint64_t now = monotonicMs();
        wait = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
    }
    int32_t bits = 0;
    if ((p.revents & POLLIN) != 0) {
        bits |= kPollReadable;
    }
    if ((p.revents & POLLOUT) != 0) {
        bits |= kPollWritable;
    }
    if ((p.revents & POLLERR) != 0) {
        bits |= kPollError;
    }
    if ((p.revents & POLLHUP) != 0) {
        bits |= kPollHangup;
    }
    if ((p.revents & POLLNVAL) != 0) {
        bits |= kPollInvalid;
    }
    return bits;
}

// A replacement resolver must build its list with newAddrInfo, since freeAddrInfo deletes every
// entry.
uint32_t getAddrInfo(const char* host, const char* service, const AddrHints& hints,
                     AddrInfo** out) {
    *out = nullptr;
    AddrInfoResolver resolver = g_resolver.load(std::memory_order_acquire);
    if (resolver != nullptr) {
        return resolver(host, service, hints, out);
    }
    return systemGetAddrInfo(host, service, hints, out);
}

void freeAddrInfo(AddrInfo* list) {
    while (list != nullptr) {
        // The link is read before the delete, as the entry is gone afterwards.
        AddrInfo* next = list->next;
        delete list;
        list = next;
    }
}

// Null means out of memory, not an exception. The caller links the entry into a list and owns it.
AddrInfo* newAddrInfo(int32_t family, int32_t socktype, int32_t protocol, const SockAddr& addr) {
    AddrInfo* e = new (std::nothrow) AddrInfo();
    if (e == nullptr) {
        return nullptr;
    }
    e->family = family;
    e->socktype = socktype;
    e->protocol = protocol;
    e->addr = addr;
    return e;
}

// Null brings the system resolver back. A lookup already under way keeps the resolver it loaded.
// The release store pairs with the acquire load in getAddrInfo, so data prepared before this call
// is visible to the resolver.
void setAddrInfoResolverForTest(AddrInfoResolver resolver) {
    g_resolver.store(resolver, std::memory_order_release);
}

}  // namespace zavora::os
