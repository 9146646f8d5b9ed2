#pragma once
// TCP sockets, readiness waits and address lookups of the platform layer.

#include <cstdint>

namespace zavora::os {

// Descriptor value of "no socket".
constexpr int kInvalidSocket = -1;

// Address families, socket type and protocol as the platform numbers them
// (checked against the system headers where they are defined).
constexpr int32_t kAfUnspec = 0;
constexpr int32_t kAfInet = 2;
constexpr int32_t kAfInet6 = 10;
constexpr int32_t kSockStream = 1;
constexpr int32_t kIpProtoTcp = 6;

// Look-up flags of AddrHints (this layer's own bits, translated on the call).
constexpr int32_t kAiNumericHost = 4;
constexpr int32_t kAiNumericServ = 8;

// The Windows socket error numbers the library's messages quote. Every call
// below that fails leaves one of them as the thread's last socket error.
constexpr uint32_t kWsaEWouldBlock = 10035;
constexpr uint32_t kWsaEInProgress = 10036;
constexpr uint32_t kWsaEInval = 10022;
constexpr uint32_t kWsaEAccess = 10013;
constexpr uint32_t kWsaEAddrInUse = 10048;
constexpr uint32_t kWsaEConnAborted = 10053;
constexpr uint32_t kWsaEConnReset = 10054;
constexpr uint32_t kWsaHostNotFound = 11001;
constexpr uint32_t kWsaTryAgain = 11002;
constexpr uint32_t kWsaNoRecovery = 11003;
constexpr uint32_t kWsaNoData = 11004;

// A socket address: the platform's address structure (IPv4 or IPv6) and its
// length in bytes.
struct SockAddr {
    alignas(8) uint8_t bytes[128] = {};
    uint32_t len = 0;
};

// Builds an IPv4 or IPv6 address from network-order address bytes and a port.
void makeSockAddrIpv4(const uint8_t ip[4], uint16_t port, SockAddr& out);
void makeSockAddrIpv6(const uint8_t ip[16], uint16_t port, SockAddr& out);
// The family of an address (kAfInet, kAfInet6, or 0 for anything else).
int32_t sockAddrFamily(const SockAddr& addr);
// The port in host order (0 for an unknown family).
uint16_t sockAddrPort(const SockAddr& addr);
// Copies the 4 or 16 address bytes into out (room for 16) and returns their
// count; 0 for an unknown family.
uint32_t sockAddrIp(const SockAddr& addr, uint8_t* out);

// The Windows socket error number of an errno value: the socket table
// (EACCES 10013, EINVAL 10022, EMFILE 10024, EAGAIN 10035, EADDRINUSE 10048,
// ECONNRESET and EPIPE 10054, ECONNREFUSED 10061 ...). 0 stays 0; an errno
// without a partner becomes 0x20000000 | errno.
uint32_t socketErrorFromErrno(int err);
// The last socket error of the calling thread (a Windows socket number), as
// left by the last failing call of this layer.
uint32_t lastSocketError();

// A new TCP socket (close-on-exec, blocking until socketSetNonBlocking), or
// kInvalidSocket with the last socket error set.
int socketCreate(int32_t family, int32_t type, int32_t protocol);
// Puts the socket into non-blocking mode.
bool socketSetNonBlocking(int fd);
// Starts a connect. False with the last socket error set; a non-blocking
// connect in progress reports kWsaEWouldBlock.
bool socketConnect(int fd, const SockAddr& addr);
bool socketBind(int fd, const SockAddr& addr);
bool socketGetName(int fd, SockAddr& out);
// The pending error of the socket (SO_ERROR) as a Windows socket number.
bool socketPendingError(int fd, uint32_t& wsaError);

enum class SockOpt { SendBuf, RecvBuf, KeepAlive, TcpNoDelay };
bool socketGetOpt(int fd, SockOpt opt, int32_t& value);
bool socketSetOpt(int fd, SockOpt opt, int32_t value);

// One send of at most n bytes, never raising SIGPIPE. The count sent, or -1
// with the last socket error set (kWsaEWouldBlock when the buffer is full).
int64_t socketSend(int fd, const void* data, uint32_t n);
// One receive of at most n bytes (peek: leave them queued). The count, 0
// when the peer closed, or -1 with the last socket error set.
int64_t socketRecv(int fd, void* buf, uint32_t n, bool peek);

enum class ShutdownHow { Send, Both };
bool socketShutdown(int fd, ShutdownHow how);
bool socketClose(int fd);

// Readiness bits reported by socketPoll.
constexpr uint32_t kPollReadable = 1;
constexpr uint32_t kPollWritable = 2;
constexpr uint32_t kPollError = 4;     // an error is pending on the socket
constexpr uint32_t kPollHangup = 8;    // both directions are shut
constexpr uint32_t kPollInvalid = 16;  // not an open descriptor

// Waits at most timeoutMs for the socket to become readable and/or writable
// (0: a poll that does not wait). Returns the readiness bits, 0 when the time
// passed, or -1 with the last socket error set. An interrupted wait resumes
// for the time left.
int32_t socketPoll(int fd, bool wantRead, bool wantWrite, uint32_t timeoutMs);

// ---- Address lookups ----

struct AddrHints {
    int32_t flags = 0;
    int32_t family = kAfUnspec;
    int32_t socktype = 0;
    int32_t protocol = 0;
};

// One entry of a lookup result; a list is freed with freeAddrInfo.
struct AddrInfo {
    int32_t family = 0;
    int32_t socktype = 0;
    int32_t protocol = 0;
    SockAddr addr;
    AddrInfo* next = nullptr;
};

// Resolves host and decimal service text. Returns 0 with the list in *out
// (owned by the caller), or a Windows socket number: 11001 no such host,
// 11002 try again, 11003 non-recoverable, 11004 no data of the wanted kind,
// 8 out of memory, 10022 bad flags, 10047 bad family; *out stays null.
uint32_t getAddrInfo(const char* host, const char* service, const AddrHints& hints, AddrInfo** out);
// Frees a whole list (null is fine).
void freeAddrInfo(AddrInfo* list);
// A new list entry (null when memory runs out), for resolvers that build
// lists themselves.
AddrInfo* newAddrInfo(int32_t family, int32_t socktype, int32_t protocol, const SockAddr& addr);

// Tests may replace the system resolver behind getAddrInfo; null restores it.
using AddrInfoResolver = uint32_t (*)(const char* host, const char* service, const AddrHints& hints,
                                      AddrInfo** out);
void setAddrInfoResolverForTest(AddrInfoResolver resolver);

}  // namespace zavora::os
