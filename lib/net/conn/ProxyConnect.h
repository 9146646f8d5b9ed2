#pragma once
// Opening a TCP connection to a target through a proxy.

#include <cstdint>

namespace zavora {

class LogBase;
class SocketParams;
class StringBuffer;
class ZavoraSocket;
class _clsTcp;

// Each operation connects `socket` to the proxy that the settings name and
// negotiates a plain byte stream to targetHost:targetPort, taking timeoutMs
// for every step. On success the socket carries the target's bytes; on
// failure the reason is in the log and the SocketParams.
//
// The proxy negotiations are not part of this build yet: each operation logs
// the error "Proxy connections are not available." and fails.

// SOCKS4; resolvedAddress receives the target's IPv4 text.
bool socks4Connect(ZavoraSocket& socket, const StringBuffer& targetHost, int32_t targetPort,
                   uint32_t timeoutMs, _clsTcp& settings, StringBuffer& resolvedAddress,
                   SocketParams& sp, LogBase& log);
// SOCKS5; boundAddress and boundPort receive the proxy's bound address.
bool socks5Connect(ZavoraSocket& socket, const StringBuffer& targetHost, int32_t targetPort,
                   uint32_t timeoutMs, _clsTcp& settings, StringBuffer& boundAddress,
                   int32_t& boundPort, SocketParams& sp, LogBase& log);
// HTTP CONNECT; tls tells that the target's scheme is HTTPS.
bool httpProxyConnect(bool tls, ZavoraSocket& socket, const StringBuffer& targetHost,
                      int32_t targetPort, uint32_t timeoutMs, _clsTcp& settings, SocketParams& sp,
                      LogBase& log);

}  // namespace zavora
