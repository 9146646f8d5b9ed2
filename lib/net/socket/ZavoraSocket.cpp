/*
 * Manages the life of a TCP handle and the settings that go with it. An operation borrows the
 * handle through HandleUse, which counts users; closing takes the handle out of m_handle first and
 * lets retireHandle close it now or leave it to the last user. A new connection comes in through
 * installHandle or is moved from another socket, after which the stored buffer sizes are applied.
 * Host text is checked and normalized here as well, before a connect uses it.
 */
#include "net/socket/ZavoraSocket.h"

#include <cstring>

#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/Socket.h"
#include "core/text/AsciiChar.h"
#include "net/socket/IpAddressText.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/clsTcp.h"

namespace zavora {

namespace {

// Serial numbers of the sockets, from 1.
std::atomic<int32_t> g_serialCounter{1};

// Domains of public cloud-storage and cloud-API services whose upload
// endpoints the bulk-send behaviour paces.
constexpr const char* kCloudServiceDomains[] = {
    "amazonaws.com", "core.windows.net",       "googleapis.com", "backblazeb2.com",
    "wasabisys.com", "digitaloceanspaces.com", "dropboxapi.com",
};

// The largest size applyBufSize passes on to the system (8 MiB plus one page).
constexpr uint32_t kMaxApplySize = 8392704;

// Tries the word at each position of the text, folding ASCII letters only. The test for the
// terminator stops a comparison that would run past the end of the text, such as "amazon" against
// "amazonaws.com".
bool containsNoCase(const char* text, const char* word) {
    const size_t n = std::strlen(word);
    for (const char* p = text; *p != '\0'; ++p) {
        size_t i = 0;
        while (i < n && p[i] != '\0' &&
               asciiToLower(static_cast<unsigned char>(p[i])) ==
                   asciiToLower(static_cast<unsigned char>(word[i]))) {
            ++i;
        }
        if (i == n) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool startupWinsock(LogBase&) { return true; }

bool ensureWinsock() { return true; }

// Starts without a handle and with the default buffer sizes, which wait in the fields until a
// connection exists. The serial number needs to be unique, not ordered with other memory, so a
// relaxed increment is enough.
ZavoraSocket::ZavoraSocket()
    : m_sendBufSize(static_cast<uint32_t>(_clsTcp::kDefaultSoSndBuf)),
      m_recvBufSize(static_cast<uint32_t>(_clsTcp::kDefaultSoRcvBuf)),
      m_handle(os::kInvalidSocket),
      m_family(os::kAfInet),
      m_serialNum(g_serialCounter.fetch_add(1, std::memory_order_relaxed)) {
    m_recvPerf.m_direction = PerformanceMon::kDirectionReceive;
    m_sendPerf.m_direction = PerformanceMon::kDirectionSend;
    (void)ensureWinsock();
}

// The magic is cleared last, so that the close above it still finds a live object when it checks
// isLive.
ZavoraSocket::~ZavoraSocket() {
    if (m_handle.load(std::memory_order_relaxed) >= 0) {
        LogNull quiet;
        (void)terminateConnection(false, 10, nullptr, quiet);
    }
    m_magic.store(0, std::memory_order_release);
}

bool readConnectHost(const StringBuffer& host, HostText& out, SocketParams& sp, LogBase& log) {
    if (readHostText(host.getString(), out)) {
        return true;
    }
    // Both refusals arrive as false from readHostText; the text it left in out tells them apart.
    if (out.text.getSize() == 0) {
        sp.m_connectFailReason = kConnectFailEmptyHost;
        log.logError("Cannot connect, hostname is zero length");
        return false;
    }
    // Malformed text shares the reason code of a failed lookup, although this function performs
    // none. The log line carries the difference.
    sp.m_connectFailReason = kConnectFailDnsFailed;
    log.logError("Cannot connect, the host is neither an IP address nor a host name.");
    log.logDataSb("hostname", out.text);
    return false;
}

bool normalizeConnectHost(ZavoraSocket* sock, StringBuffer& host, SocketParams& sp, LogBase& log) {
    // Read into a local, so that a refused host leaves the caller's text unchanged.
    HostText read;
    if (!readConnectHost(host, read, sp, log)) {
        return false;
    }
    host.setSb(read.text);
    // Compared after the reading has trimmed the text, so " LocalHost " also becomes 127.0.0.1.
    // The literal address spares a lookup. sock may be null when there is no socket to record the
    // address on.
    if (host.equalsIgnoreCase("localhost")) {
        host.setString("127.0.0.1");
        if (sock != nullptr) {
            sock->m_remoteIp.setString("127.0.0.1");
        }
    }
    return true;
}

// A domain may stand anywhere in the name: "bucket.s3.AmazonAWS.com" matches through
// "amazonaws.com". A null host is simply no match.
bool isCloudServiceHost(const char* host) {
    if (host == nullptr) {
        return false;
    }
    for (const char* domain : kCloudServiceDomains) {
        if (containsNoCase(host, domain)) {
            return true;
        }
    }
    return false;
}

ZavoraSocket::HandleUse::HandleUse(ZavoraSocket& sock) : m_sock(sock) {
    // Counted before the handle is read: a close that takes the handle after
    // this point sees the use and defers.
    m_sock.m_handleUsers.fetch_add(1, std::memory_order_seq_cst);
    // May be negative when there is no connection; users must test fd() before passing it to the
    // system.
    m_fd = m_sock.m_handle.load(std::memory_order_seq_cst);
}

ZavoraSocket::HandleUse::~HandleUse() {
    // fetch_sub returns the count before the decrement, so 1 means that this was the last user.
    // The exchange then empties the slot, so that a handle left there is closed by one thread even
    // if retireHandle looks at the same moment.
    if (m_sock.m_handleUsers.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        const int retired = m_sock.m_retiredHandle.exchange(-1, std::memory_order_seq_cst);
        if (retired >= 0) {
            (void)os::socketClose(retired);
        }
    }
}

// Expects a handle that m_handle no longer contains, so that later users cannot pick it up. The
// handle is first published in m_retiredHandle and the user count is read after that; together
// with the order in HandleUse, this ensures that either this thread or the last user sees it.
bool ZavoraSocket::retireHandle(int fd) {
    if (fd < 0) {
        return true;
    }
    if (m_handleUsers.load(std::memory_order_seq_cst) > 0) {
        // Still open here (nobody else closes it before it is published
        // below): wake the operations that wait on it.
        (void)os::socketShutdown(fd, os::ShutdownHow::Both);
    }
    const int older = m_retiredHandle.exchange(fd, std::memory_order_seq_cst);
    if (older >= 0) {
        (void)os::socketClose(older);
    }
    // The users seen above may have finished before the handle was published, and would then have
    // found an empty slot. Without this second look such a handle would stay open. If the slot is
    // already empty here, a finishing user has done the close.
    if (m_handleUsers.load(std::memory_order_seq_cst) == 0) {
        const int mine = m_retiredHandle.exchange(-1, std::memory_order_seq_cst);
        if (mine >= 0) {
            return os::socketClose(mine);
        }
    }
    return true;
}

void ZavoraSocket::closeSocketHandle() {
    if (m_handle.load(std::memory_order_relaxed) < 0) {
        return;
    }
    // The exchange lets one closer through; a second one returns at once without waiting for the
    // first to finish.
    if (m_closing.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    (void)retireHandle(m_handle.exchange(os::kInvalidSocket, std::memory_order_seq_cst));
    // The state belongs to the connection just given up. Clearing m_finSent matters for the next
    // one, which would otherwise count as already half-closed.
    m_connected.store(false, std::memory_order_relaxed);
    m_listen.store(false, std::memory_order_relaxed);
    m_finSent.store(false, std::memory_order_relaxed);
    // Released last, so that a thread that next raises the guard sees the cleared flags.
    m_closing.store(false, std::memory_order_release);
}

// Applies the stored size to a handle that has just been installed. A size outside the accepted
// range leaves the system's own setting in place.
void ZavoraSocket::applySendBufSize(LogBase& log) {
    HandleUse use(*this);
    const int fd = use.fd();
    if (fd < 0 || m_sendBufSize < kMinBufSize || m_sendBufSize > kMaxApplySize) {
        return;
    }
    // Cut down to a multiple of 4096, and the field is changed too: 10000 becomes 8192.
    m_sendBufSize -= m_sendBufSize % kMinBufSize;
    if (log.m_verboseLogging) {
        log.logInfo("Setting SO_SNDBUF size");
        log.logDataUint32("sendBufSize", m_sendBufSize);
    }
    (void)os::socketSetOpt(fd, os::SockOpt::SendBuf, static_cast<int32_t>(m_sendBufSize));
}

// The receive counterpart of applySendBufSize, with the same range and rounding.
void ZavoraSocket::applyRecvBufSize(LogBase& log) {
    HandleUse use(*this);
    const int fd = use.fd();
    if (fd < 0 || m_recvBufSize < kMinBufSize || m_recvBufSize > kMaxApplySize) {
        return;
    }
    m_recvBufSize -= m_recvBufSize % kMinBufSize;
    if (log.m_verboseLogging) {
        log.logInfo("Setting SO_RCVBUF size");
        log.logDataUint32("recvBufSize", m_recvBufSize);
    }
    (void)os::socketSetOpt(fd, os::SockOpt::RecvBuf, static_cast<int32_t>(m_recvBufSize));
}

// The size is stored even without a handle, and takes effect when a later connection applies it.
void ZavoraSocket::setSoSndBuf(uint32_t size, LogBase& log) {
    if (!isLive()) {
        log.logError("Internal error: Socket object already deleted.");
        return;
    }
    // The request is compared with the stored, already rounded size. Asking for 10000 twice stores
    // 8192 and sets the option again, whereas asking for 8192 twice does nothing the second time.
    if (size == m_sendBufSize || size < kMinBufSize) {
        return;
    }
    if (size > kMaxBufSize) {
        size = kMaxBufSize;
    }
    // Follows the limit above, which is itself a multiple of 4096, so rounding keeps the maximum
    // at 8388608.
    m_sendBufSize = size - size % kMinBufSize;
    HandleUse use(*this);
    const int fd = use.fd();
    if (fd >= 0) {
        if (log.m_verboseLogging) {
            log.logInfo("Setting SO_SNDBUF size");
            log.logDataUint32("sendBufSize", m_sendBufSize);
        }
        (void)os::socketSetOpt(fd, os::SockOpt::SendBuf, static_cast<int32_t>(m_sendBufSize));
    }
}

// Works on the stored receive size as setSoSndBuf does on the send size, including the rounding
// and the use without a handle.
void ZavoraSocket::setSoRcvBuf(uint32_t size, LogBase& log) {
    if (size == m_recvBufSize || size < kMinBufSize) {
        return;
    }
    if (size > kMaxBufSize) {
        size = kMaxBufSize;
    }
    m_recvBufSize = size - size % kMinBufSize;
    HandleUse use(*this);
    const int fd = use.fd();
    if (fd >= 0) {
        if (log.m_verboseLogging) {
            log.logInfo("Setting SO_RCVBUF size");
            log.logDataUint32("recvBufSize", m_recvBufSize);
        }
        (void)os::socketSetOpt(fd, os::SockOpt::RecvBuf, static_cast<int32_t>(m_recvBufSize));
    }
}

// True means that there was a handle to set the option on; the system's answer to the call is not
// examined.
bool ZavoraSocket::setKeepAlive(bool on) {
    HandleUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
        return false;
    }
    (void)os::socketSetOpt(fd, os::SockOpt::KeepAlive, on ? 1 : 0);
    return true;
}

void ZavoraSocket::setTcpNoDelay(bool on, LogBase& log) {
    HandleUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
        return;
    }
    if (log.m_verboseLogging) {
        log.logInfo(on ? "Turning on TCP_NODELAY." : "Turning off TCP_NODELAY.");
    }
    (void)os::socketSetOpt(fd, os::SockOpt::TcpNoDelay, on ? 1 : 0);
}

void ZavoraSocket::beginPerformanceChunk(bool receiving, LogBase& log) {
    (receiving ? m_recvPerf : m_sendPerf).beginPerformanceChunk(log);
}

void ZavoraSocket::endPerformanceChunk(bool receiving, ProgressMonitor* pm, LogBase& log) {
    (receiving ? m_recvPerf : m_sendPerf).endPerformanceChunk(pm, log);
}

void ZavoraSocket::logSocketOptions(LogBase& log) {
    HandleUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
        return;
    }
    LogContextExitor ctx(log, "socketOptions");
    // Reused for each option, and logged only after a successful query, so a failed one cannot
    // repeat the previous value.
    int32_t v = 0;
    if (os::socketGetOpt(fd, os::SockOpt::SendBuf, v)) {
        log.logDataLong("SO_SNDBUF", v);
    }
    if (os::socketGetOpt(fd, os::SockOpt::RecvBuf, v)) {
        log.logDataLong("SO_RCVBUF", v);
    }
    if (os::socketGetOpt(fd, os::SockOpt::TcpNoDelay, v)) {
        log.logDataLong("TCP_NODELAY", v);
    }
    if (os::socketGetOpt(fd, os::SockOpt::KeepAlive, v)) {
        log.logDataLong("SO_KEEPALIVE", v);
    }
}

// The family recorded with the handle selects the form, so m_family has to change whenever the
// handle does.
bool ZavoraSocket::getSockName(StringBuffer& ipText, int32_t& port, LogBase& log) {
    if (m_family == os::kAfInet6) {
        return zv_getsockname_ipv6(ipText, port, log);
    }
    return zv_getsockname_ipv4(ipText, port, log);
}

bool ZavoraSocket::localAddress(bool ipv6, StringBuffer& ipText, int32_t& port, LogBase& log) {
    LogContextExitor ctx(log, ipv6 ? "zv_getsockname_ipv6" : "zv_getsockname_ipv4");
    // Cleared first, so that every failure leaves an empty text and port 0.
    ipText.clear();
    port = 0;
    // Held until the return, so that a close from another thread cannot free the descriptor number
    // between the test and the query.
    HandleUse use(*this);
    if (use.fd() < 0) {
        log.logError("Cannot get socket name: INVALID_SOCKET.");
        return false;
    }
    os::SockAddr sa;
    uint8_t ip[16];
    // The address length doubles as a family check: 16 bytes for IPv6, 4 for IPv4. Asking for the
    // IPv4 form on an IPv6 socket therefore fails instead of producing text from part of an
    // address.
    if (!os::socketGetName(use.fd(), sa) || os::sockAddrIp(sa, ip) != (ipv6 ? 16u : 4u)) {
        log.logError(ipv6 ? "Failed to getsockname ipv6" : "Failed to getsockname");
        // No SocketParams is at hand here, so the error is logged without recording a kind.
        logLastSocketError(nullptr, log);
        return false;
    }
    if (ipv6) {
        ipv6ToText(ip, ipText);
    } else {
        ipv4ToText(ip, ipText);
    }
    port = os::sockAddrPort(sa);
    return true;
}

bool ZavoraSocket::zv_getsockname_ipv4(StringBuffer& ipText, int32_t& port, LogBase& log) {
    return localAddress(false, ipText, port, log);
}

bool ZavoraSocket::zv_getsockname_ipv6(StringBuffer& ipText, int32_t& port, LogBase& log) {
    return localAddress(true, ipText, port, log);
}

// Any earlier handle must be closed beforehand, because the store overwrites it without looking.
void ZavoraSocket::installHandle(int fd, int32_t family) {
    m_handle.store(fd, std::memory_order_release);
    m_family = family;
    (void)os::socketSetOpt(fd, os::SockOpt::TcpNoDelay, 1);
}

bool ZavoraSocket::adoptAcceptedHandle(int handle) {
    // Tested before anything else, so a bad argument does not cost the socket its present
    // connection.
    if (handle < 0) {
        return false;
    }
    // The old connection gets a drain of at most 10 ms, and its messages are discarded.
    if (m_handle.load(std::memory_order_relaxed) >= 0) {
        LogNull quiet;
        (void)terminateConnection(false, 10, nullptr, quiet);
    }
    (void)os::socketSetNonBlocking(handle);
    // Installed after the switch to non-blocking, so that an operation that picks the handle up
    // does not block inside a system call.
    installHandle(handle, os::kAfInet);
    m_connected.store(true, std::memory_order_relaxed);
    m_finSent.store(false, std::memory_order_relaxed);
    m_serverEnd = true;
    LogNull quiet;
    // Must follow installHandle: both calls read the live handle and would do nothing without it.
    applyRecvBufSize(quiet);
    applySendBufSize(quiet);
    return true;
}

bool ZavoraSocket::takeSocket(ZavoraSocket& other) {
    // Without this test, taking a socket from itself would close the very connection it is meant
    // to keep.
    if (&other == this) {
        return true;
    }
    if (m_handle.load(std::memory_order_relaxed) >= 0) {
        LogNull quiet;
        (void)terminateConnection(false, 10, nullptr, quiet);
    }
    // What describes the connection moves with it; this socket's throttles, rate meters and
    // bulk-send settings stay as they were.
    m_rateMetering = other.m_rateMetering;
    m_family = other.m_family;
    // The exchange empties the other socket in the same step, so the descriptor has one owner and
    // the other's destructor finds nothing to close.
    m_handle.store(other.m_handle.exchange(os::kInvalidSocket, std::memory_order_acq_rel),
                   std::memory_order_release);
    m_lastSendError = other.m_lastSendError;
    m_connected.store(other.m_connected.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_remoteIp.setSb(other.m_remoteIp);
    m_serverEnd = other.m_serverEnd;
    m_recvBufSize = other.m_recvBufSize;
    m_sendBufSize = other.m_sendBufSize;
    m_wouldBlockCount = other.m_wouldBlockCount;
    // The emptied socket must not go on reporting a connection, and a later one on it must be able
    // to send its own half-close.
    other.m_connected.store(false, std::memory_order_relaxed);
    other.m_finSent.store(false, std::memory_order_relaxed);
    LogNull quiet;
    // The sizes copied above are applied to the handle now held here, so they must be in place
    // before these calls.
    applyRecvBufSize(quiet);
    applySendBufSize(quiet);
    return true;
}

}  // namespace zavora
