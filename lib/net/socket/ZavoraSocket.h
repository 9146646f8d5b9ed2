#pragma once
// The library's TCP endpoint.

#include <atomic>
#include <cstdint>

#include "core/io/PerformanceMon.h"
#include "core/text/StringBuffer.h"
#include "net/socket/BandwidthThrottle.h"
#include "net/socket/IpAddressText.h"
#include "net/socket/zvSockBulkSendBehavior.h"

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class SocketParams;
class _clsTcp;

namespace os {
struct AddrInfo;
struct SockAddr;
}  // namespace os

// One TCP connection: every network connection of the library runs on one
// (the connection object owns one for plain TCP, the TLS endpoint one under a
// TLS channel, the proxy code drives one directly). It resolves and connects
// with a time-out and a reason code for every failure, moves bytes with
// throttling and progress reporting, waits in bounded slices that ask the
// application's abort callback between slices, and closes gracefully.
//
// The socket is non-blocking from its connect on; every wait is a poll on its
// one descriptor. Failures return false with the reason in the log, the
// SocketParams result flags and, for connects, m_connectFailReason (the
// kConnectFail* codes of SocketErrors.h). Time-outs follow the conventions of
// SocketErrors.h (0 and kNoWaitTimeoutMs).
//
// No lock: one thread may receive while another sends. Three guards (sending,
// receiving, closing), raised by an atomic exchange for the length of an
// operation, make a second thread that attempts a conflicting operation refuse
// at once with a message instead of waiting. The owners serialise the
// operations of one direction.
class ZavoraSocket {
public:
    static constexpr uint32_t kMagic = 0x4901fb2au;
    static constexpr uint32_t kMaxRecvChunk = 1048576;
    static constexpr uint32_t kDefaultSendChunk = 16800;
    static constexpr uint32_t kMinSendChunk = 1024;
    static constexpr uint32_t kMinBufSize = 4096;
    static constexpr uint32_t kMaxBufSize = 8388608;
    // A line or header block read by receiveLine or receiveUntilBlankLine may
    // not be longer than this.
    static constexpr uint32_t kMaxHeaderBytes = 65536;
    // The drain of a graceful close never lasts longer than this.
    static constexpr uint32_t kMaxDrainMs = 30000;

    // Tests only: called on the receiving thread at two points of every
    // receive, so that a test can act at that moment instead of after a
    // guessed delay: GuardRaised once it holds the receive guard (before any
    // wait), Waiting each time it is about to wait for data. Null: none.
    enum class ReceivePoint { GuardRaised, Waiting };
    using ReceiveHook = void (*)(const ZavoraSocket* sock, ReceivePoint point);
    static void setReceiveHook(ReceiveHook hook);

    ZavoraSocket();
    // Closes a live connection gracefully (10 ms drain, nothing logged).
    virtual ~ZavoraSocket();
    ZavoraSocket(const ZavoraSocket&) = delete;
    ZavoraSocket& operator=(const ZavoraSocket&) = delete;

    // ==== Connecting (ZavoraSocket_Connect.cpp) ====

    // Connects to host:port within settings.connectTimeoutMs. "localhost" (any
    // case) and "127.0.0.1" take the IPv4 path; other hosts are resolved for
    // both families, retried without the DNS cache (and for dotted IPv4 text)
    // when an attempt fails without timing out, and retried IPv4-only when
    // preferIpv6 is on. The reason of a failure is left in
    // sp.m_connectFailReason. Fires ProgressNote "SocketConnect" and
    // "SocketConnected" ("host:port") on the call's monitor.
    bool connectSocket(const StringBuffer& host, int32_t port, _clsTcp& settings, SocketParams& sp,
                       LogBase& log);
    // The IPv4 path: dotted text or a lookup on a worker thread within the
    // connect time-out, then a connect to the address.
    bool connect_ipv4(const StringBuffer& host, int32_t port, _clsTcp& settings, SocketParams& sp,
                      LogBase& log);
    // The two-family path: the DNS cache (when allowed), a numeric or named
    // lookup, the first usable address (IPv6 first when preferIpv6), then a
    // connect. fromDnsCache is set when the address came from the cache or
    // the host was dotted IPv4 text. The family choice is always "any" in the
    // library (os::kAfUnspec).
    bool connect_ipv6_or_ipv4(const StringBuffer& host, int32_t port, _clsTcp& settings,
                              bool dnsCacheAllowed, int32_t family, bool& fromDnsCache,
                              SocketParams& sp, LogBase& log);
    // Create a socket (closing any handle still held), apply the buffer sizes
    // unless the settings leave them to the system, and bind when asked and
    // the settings name a local address or port.
    bool createSocket_ipv4(_clsTcp& settings, LogBase& log, bool bind);
    bool createSocket(_clsTcp& settings, const os::AddrInfo* ai, LogBase& log, bool bind);
    // Bind to a local address (empty: any) and port. addrInUse tells an
    // address already in use apart from other failures.
    bool bindSockAddr(int32_t port, const char* addrText, bool& addrInUse, LogBase& log);
    bool bindSockAddr6(int32_t port, const char* addrText, bool& addrInUse, LogBase& log);
    // The non-blocking connect of a created socket, with the writability wait
    // bounded by the settings' connect time-out (0: 6 hours). A failed connect
    // closes the handle.
    bool connect(_clsTcp& settings, const os::SockAddr& addr, SocketParams& sp, LogBase& log);

    // ==== Properties and options (ZavoraSocket.cpp) ====

    // The local address text and port of the connection.
    bool getSockName(StringBuffer& ipText, int32_t& port, LogBase& log);
    bool zv_getsockname_ipv4(StringBuffer& ipText, int32_t& port, LogBase& log);
    bool zv_getsockname_ipv6(StringBuffer& ipText, int32_t& port, LogBase& log);
    // Adopts the connection of `other` (closing this socket's own first);
    // `other` is left without a handle. Always true.
    bool takeSocket(ZavoraSocket& other);
    // Takes an IPv4 connection the caller accepted on its own listener: the
    // socket owns the handle from now on, is connected, non-blocking and
    // marked as the server end. False (handle untouched) for a negative
    // handle.
    bool adoptAcceptedHandle(int handle);

    // SO_KEEPALIVE; false without a handle.
    bool setKeepAlive(bool on);
    // TCP_NODELAY; nothing without a handle.
    void setTcpNoDelay(bool on, LogBase& log);
    // Sizes below 4096 or equal to the stored one are ignored; others are
    // stored as min(size, 8388608) cut to a multiple of 4096 and applied to a
    // live handle.
    void setSoSndBuf(uint32_t size, LogBase& log);
    void setSoRcvBuf(uint32_t size, LogBase& log);
    void setSendBandwidthLimit(int32_t bytesPerSec) { m_sendThrottle.setLimit(bytesPerSec); }
    void setRecvBandwidthLimit(int32_t bytesPerSec) { m_recvThrottle.setLimit(bytesPerSec); }
    // Forward to the receive meter when `receiving`, else the send meter.
    void beginPerformanceChunk(bool receiving, LogBase& log);
    void endPerformanceChunk(bool receiving, ProgressMonitor* pm, LogBase& log);
    // A "socketOptions" group with SO_SNDBUF, SO_RCVBUF, TCP_NODELAY and
    // SO_KEEPALIVE (each only when it can be read).
    void logSocketOptions(LogBase& log);

    // The handle is gone (no connection).
    bool isInvalidSocket() const { return m_handle.load(std::memory_order_relaxed) < 0; }
    // Text of the address connected to ("127.0.0.1" for "localhost").
    const StringBuffer& getRemoteIp() const { return m_remoteIp; }
    int32_t getSerialNumber() const { return m_serialNum; }
    // Windows socket error of the last failed send; 0 before each send.
    uint32_t getLastSendError() const { return m_lastSendError; }
    uint32_t getSendBufSize() const { return m_sendBufSize; }
    uint32_t getRecvBufSize() const { return m_recvBufSize; }
    int32_t getAddressFamily() const { return m_family; }
    bool isConnectedFlag() const { return m_connected.load(std::memory_order_relaxed); }

    // Closes the handle at once (nothing while another close runs): the
    // connect and proxy code's way out.
    void closeSocketHandle();

    // ==== Input and output (ZavoraSocket_Io.cpp) ====

    // One receive of at most `len` bytes; `len` becomes the count received.
    // With noWait or kNoWaitTimeoutMs an empty socket fails at once with only
    // the timed-out flag raised.
    bool receiveBytes(uint8_t* buf, uint32_t& len, bool noWait, uint32_t timeoutMs,
                      SocketParams& sp, LogBase& log);
    // Receives until `len` bytes have arrived; `len` becomes the count
    // received. noWait applies to the first chunk only.
    bool receiveExactly(uint8_t* buf, uint32_t& len, bool noWait, uint32_t timeoutMs,
                        SocketParams& sp, LogBase& log);
    bool receiveN(uint8_t* buf, uint32_t len, uint32_t timeoutMs, uint32_t& received,
                  SocketParams& sp, LogBase& log);
    // Byte-by-byte readers for the proxy code, appending to `out`:
    // receiveUntilBlankLine stops after an empty line (a LF after only CRs
    // since the previous LF or the start: "\r\n\r\n", "\n\n"); receiveLine
    // stops at the first LF that follows a CR or a LF or is the first byte.
    // More than kMaxHeaderBytes bytes fail with "Response header is too
    // large.".
    bool receiveUntilBlankLine(DataBuffer& out, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    bool receiveLine(DataBuffer& out, uint32_t timeoutMs, SocketParams& sp, LogBase& log);

    // Waits for readability in slices (the monitor's heartbeat, else 66 ms in
    // a background task or 333 ms), asking the abort check between slices.
    bool waitReadableSocket(uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // A zero-time readability poll.
    bool waitForData(SocketParams& sp, LogBase& log);
    // Waits for writability in slices of max(heartbeat, 50) ms (one poll with
    // `poll`). The connect form treats an error or hang-up on the socket as a
    // failed connect attempt.
    bool waitWritable(uint32_t timeoutMs, bool poll, bool forConnect, SocketParams& sp,
                      LogBase& log);

    // Sends `len` bytes in chunks (0: 16800; at least 1024; with capChunk at
    // most 16800), through the send throttle and, when the call's parameters
    // carry a receiver, handing it what arrives meanwhile. A full buffer waits
    // for writability within the time-out, or with noWait raises the
    // send-would-block flag and fails. `numSent` is the count sent.
    bool sendBytes(const uint8_t* data, uint32_t len, uint32_t chunkSize, bool capChunk,
                   bool noWait, uint32_t timeoutMs, uint32_t& numSent, SocketParams& sp,
                   LogBase& log);
    bool sendDataBuffer(const DataBuffer& db, uint32_t chunkSize, bool capChunk, bool noWait,
                        uint32_t timeoutMs, uint32_t& numSent, SocketParams& sp, LogBase& log);
    bool sendStringBuffer(const StringBuffer& sb, uint32_t chunkSize, bool noWait,
                          uint32_t timeoutMs, SocketParams& sp, LogBase& log);

    // Graceful close: unless quick, half-close and drain what the peer still
    // sends until it closes, an error, or maxDrainMs (0: 30 s; never more)
    // pass; then close. True when the peer closed cleanly.
    bool terminateConnection(bool quick, uint32_t maxDrainMs, ProgressMonitor* pm, LogBase& log);
    // Close after the peer closed.
    bool passiveClose(LogBase& log);
    // Half-close (send side) once until the next connect.
    bool sendFinOnly(LogBase& log);
    // Whether the connection still stands (a 1-byte peek; a receive or send in
    // progress on another thread counts as connected).
    bool isConnected_recv_peek(LogBase& log);

    // ==== State shared with the layers above ====

    _zvSockBulkSendBehavior m_bulkSend;
    // When set the two rate meters are fed (switched by the layers above).
    bool m_rateMetering = false;
    // The socket is the server end of an accepted connection (read by the
    // TLS channel; nothing in the library sets it).
    bool m_serverEnd = false;

private:
    friend bool normalizeConnectHost(ZavoraSocket* sock, StringBuffer& host, SocketParams& sp,
                                     LogBase& log);

    // The handle held for the length of one operation. While any operation
    // holds it, a close from another thread shuts the connection down (which
    // wakes the operation's waits) and leaves the final close to the last
    // operation that ends, so that a descriptor is never closed under a
    // thread still using it: its number could be reused at once for an
    // unrelated file or connection.
    class HandleUse {
    public:
        explicit HandleUse(ZavoraSocket& sock);
        ~HandleUse();
        HandleUse(const HandleUse&) = delete;
        HandleUse& operator=(const HandleUse&) = delete;
        int fd() const { return m_fd; }

    private:
        ZavoraSocket& m_sock;
        int m_fd;
    };
    // Makes fd (a new TCP socket of the given family) the live handle and
    // turns Nagle's algorithm off on it: the layers above write whole
    // records and messages, so holding back a short final segment until the
    // peer's (delayed) acknowledgement only adds latency, about 40 ms on
    // every handshake flight sent in more than one write.
    void installHandle(int fd, int32_t family);
    // Closes a handle already taken out of m_handle: at once when no operation
    // holds it (the result is the close's), otherwise as described above
    // (true).
    bool retireHandle(int fd);

    // Whether the object is still alive (operations that block re-check it).
    bool isLive() const { return m_magic.load(std::memory_order_acquire) == kMagic; }
    // One step of every receive: the guard checks, the throttle reservation,
    // recv and, on would-block, one readability wait and a second recv.
    bool receiveStep(uint8_t* buf, uint32_t maxLen, uint32_t& got, bool noWait, uint32_t timeoutMs,
                     SocketParams& sp, LogBase& log);
    // The two line readers; `blankLine` selects the stop rule.
    bool receiveHeaderBytes(DataBuffer& out, bool blankLine, uint32_t timeoutMs, SocketParams& sp,
                            LogBase& log);
    // The optional receive-while-sending step; false ends the send.
    bool drainWhileSending(uint32_t chunk, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // The two getsockname forms.
    bool localAddress(bool ipv6, StringBuffer& ipText, int32_t& port, LogBase& log);
    // The two bind forms once their address is built.
    bool bindTo(const os::SockAddr& sa, bool& addrInUse, LogBase& log);
    // Applies a stored size to the live handle (4096 .. 8392704).
    void applySendBufSize(LogBase& log);
    void applyRecvBufSize(LogBase& log);

    std::atomic<uint32_t> m_magic{kMagic};
    std::atomic<bool> m_sending{false};
    std::atomic<bool> m_receiving{false};
    // Set when the connected check's peek found no data waiting: the next
    // receive waits for data before its first read instead of after it.
    std::atomic<bool> m_peekFoundNoData{false};
    std::atomic<bool> m_closing{false};
    uint32_t m_sendBufSize;
    uint32_t m_recvBufSize;
    PerformanceMon m_recvPerf;
    PerformanceMon m_sendPerf;
    BandwidthThrottle m_sendThrottle;
    BandwidthThrottle m_recvThrottle;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_listen{false};
    std::atomic<bool> m_finSent{false};
    std::atomic<int> m_handle;
    // Operations holding the handle, and a handle closed while they did.
    std::atomic<int> m_handleUsers{0};
    std::atomic<int> m_retiredHandle{-1};
    int32_t m_family;
    int32_t m_serialNum;
    uint32_t m_lastSendError = 0;
    StringBuffer m_remoteIp;
    bool m_progressOnSend = true;
    bool m_progressOnRecv = true;
    uint32_t m_wouldBlockCount = 0;
    bool m_boundIpv6 = false;
};

// ==== Free functions of the socket layer ====

// The platform's sockets need no start-up: both succeed at once. Every create,
// connect and lookup entry still calls ensureWinsock, so a platform that needs
// one has a single place for it.
bool startupWinsock(LogBase& log);
bool ensureWinsock();

// The one reading of a connection's host text (readHostText), with the
// reasons of a refusal: an empty text (after trimming) fails with reason 1
// and "Cannot connect, hostname is zero length"; a text that is neither an
// address nor a host name ("127.0.0.1:443", "https://h", "h/p",
// "[10.0.0.1]") with reason 2 and "Cannot connect, the host is neither an IP
// address nor a host name." with the text as "hostname". Nothing is cut or
// removed from a host: what the connect reaches is what the certificate
// check and server_name read.
bool readConnectHost(const StringBuffer& host, HostText& out, SocketParams& sp, LogBase& log);

// readConnectHost, then the host replaced by its reading (trimmed, the
// brackets of an IPv6 address dropped, a zone id kept); "localhost" (any
// case) becomes "127.0.0.1" (also the socket's remote IP text).
bool normalizeConnectHost(ZavoraSocket* sock, StringBuffer& host, SocketParams& sp, LogBase& log);

// True when the host names one of the public cloud-storage services whose
// uploads the bulk-send behaviour paces (ASCII case ignored).
bool isCloudServiceHost(const char* host);

// The rest of the free functions (address texts, error texts) live in
// IpAddressText.h and SocketErrors.h.

}  // namespace zavora
