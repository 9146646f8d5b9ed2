#pragma once
// Opening a TCP connection to a target through a proxy.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class SocketParams;
class StringBuffer;
class XString;
class ZavoraSocket;
class _clsTcp;

// The body of a proxy's reply to CONNECT (chunked or by Content-Length) may
// not be longer than this; the header is capped by the socket's line reader.
constexpr uint64_t kMaxProxyReplyBody = 1048576;

// Each operation connects `socket` to the proxy that the settings name and
// negotiates a plain byte stream to targetHost:targetPort, taking timeoutMs
// for every step. On success the socket carries the target's bytes; on
// failure the reason is in the log and the SocketParams. They run on the
// caller's thread and hold no lock of their own.
//
// Whatever the path, a reply to CONNECT opens the tunnel only with a 2xx
// status code; a 407 leaves connect-failure reason 50 and the reply header in
// SocketParams::m_proxyResponse. Nothing is sent for a SOCKS destination that
// cannot be encoded (a dotted address with a number above 255, a name, user
// name or password over 255 bytes).

// SOCKS4; resolvedAddress receives the target's IPv4 text.
bool socks4Connect(ZavoraSocket& socket, const StringBuffer& targetHost, int32_t targetPort,
                   uint32_t timeoutMs, _clsTcp& settings, StringBuffer& resolvedAddress,
                   SocketParams& sp, LogBase& log);
// SOCKS5; boundAddress and boundPort receive the proxy's bound address.
bool socks5Connect(ZavoraSocket& socket, const StringBuffer& targetHost, int32_t targetPort,
                   uint32_t timeoutMs, _clsTcp& settings, StringBuffer& boundAddress,
                   int32_t& boundPort, SocketParams& sp, LogBase& log);
// HTTP CONNECT; tls tells that the target's scheme is HTTPS. Answers a 407
// once: with Basic on a new connection, or with an NTLM exchange.
bool httpProxyConnect(bool tls, ZavoraSocket& socket, const StringBuffer& targetHost,
                      int32_t targetPort, uint32_t timeoutMs, _clsTcp& settings, SocketParams& sp,
                      LogBase& log);
// The NTLM exchange (Type 1, challenge, Type 3) on a new connection to the
// proxy. proxyMarker is set when the first reply names one of the proxies
// that want a fresh connection for a TLS target.
bool proxyConnectNtlm(const StringBuffer& proxyHost, int32_t proxyPort,
                      const StringBuffer& targetHost, int32_t targetPort, XString& login,
                      XString& password, XString& domain, ZavoraSocket& socket, uint32_t timeoutMs,
                      _clsTcp& settings, SocketParams& sp, LogBase& log, bool& proxyMarker);
// Reads a chunked reply body into `body` (at most kMaxProxyReplyBody bytes;
// a larger stated size fails before its bytes are read). Failures end the
// connection gracefully.
bool readProxyChunkedResponse(ZavoraSocket& socket, uint32_t timeoutMs, SocketParams& sp,
                              LogBase& log, DataBuffer& body);

}  // namespace zavora
