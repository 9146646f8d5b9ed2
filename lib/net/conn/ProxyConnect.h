#pragma once
// Opening a TCP connection to a target through a proxy: SOCKS4, SOCKS5 and
// HTTP CONNECT as connect-time steps over a byte stream.

#include <cstdint>

#include "core/base/RefPin.h"
#include "net/socket/ByteStream.h"

namespace zavora {

class DataBuffer;
class LogBase;
class SocketParams;
class StringBuffer;
class TcpStream;
class XString;
class ZavoraSocket;
class _clsTcp;

// The body of a proxy's reply to CONNECT (chunked or by Content-Length) may
// not be longer than this; the header is capped by the line reader.
constexpr uint64_t kMaxProxyReplyBody = 1048576;

// The connection a proxy step talks through. The step connects it to the
// proxy, and connects it again when an authentication answer wants a new
// connection; each connect makes the layers the settings ask for
// (_clsTcp::streamLayer) over the TCP stream anew, and the step reads and
// writes only the top of that chain (stream()). After a step that succeeded
// the top carries the target's bytes, ready for the layer above it (TLS, or
// the connection object itself).
class ProxyLink {
public:
    // Over tcp, which it holds a reference to.
    explicit ProxyLink(TcpStream* tcp);
    ~ProxyLink();
    ProxyLink(const ProxyLink&) = delete;
    ProxyLink& operator=(const ProxyLink&) = delete;

    // Connects the TCP stream to host:port and puts the settings' layer
    // over it.
    bool connect(const StringBuffer& host, int32_t port, _clsTcp& settings, SocketParams& sp,
                 LogBase& log);
    // Closes the TCP socket's handle at once.
    void closeNow();
    // The top of the chain: the layer over the TCP stream, else the stream.
    ByteStream& stream();
    // The layer over the TCP stream, pinned; empty without one.
    RefPin<ByteStream> layer() const { return RefPin<ByteStream>(m_layer.get()); }

private:
    RefPin<TcpStream> m_tcp;
    RefPin<ByteStream> m_layer;
};

// Each step connects the link to the proxy that the settings name and
// negotiates a plain byte stream to targetHost:targetPort, taking timeoutMs
// for every exchange. On success the link's top carries the target's bytes;
// on failure the reason is in the log and the SocketParams. They run on the
// caller's thread and hold no lock of their own.
//
// Whatever the path, a reply to CONNECT opens the tunnel only with a 2xx
// status code; a 407 leaves connect-failure reason 50 and the reply header in
// SocketParams::m_proxyResponse. Nothing is sent for a SOCKS destination that
// cannot be encoded (a dotted address with a number above 255, a name, user
// name or password over 255 bytes).
//
// The forms taking a ZavoraSocket run the same step over a link on that
// socket.

// SOCKS4; resolvedAddress receives the target's IPv4 text.
bool socks4Connect(ProxyLink& link, const StringBuffer& targetHost, int32_t targetPort,
                   uint32_t timeoutMs, _clsTcp& settings, StringBuffer& resolvedAddress,
                   SocketParams& sp, LogBase& log);
bool socks4Connect(ZavoraSocket& socket, const StringBuffer& targetHost, int32_t targetPort,
                   uint32_t timeoutMs, _clsTcp& settings, StringBuffer& resolvedAddress,
                   SocketParams& sp, LogBase& log);
// SOCKS5; boundAddress and boundPort receive the proxy's bound address.
bool socks5Connect(ProxyLink& link, const StringBuffer& targetHost, int32_t targetPort,
                   uint32_t timeoutMs, _clsTcp& settings, StringBuffer& boundAddress,
                   int32_t& boundPort, SocketParams& sp, LogBase& log);
bool socks5Connect(ZavoraSocket& socket, const StringBuffer& targetHost, int32_t targetPort,
                   uint32_t timeoutMs, _clsTcp& settings, StringBuffer& boundAddress,
                   int32_t& boundPort, SocketParams& sp, LogBase& log);
// HTTP CONNECT; tls tells that the target's scheme is HTTPS. Answers a 407
// once: with Basic on a new connection, or with an NTLM exchange.
bool httpProxyConnect(bool tls, ProxyLink& link, const StringBuffer& targetHost,
                      int32_t targetPort, uint32_t timeoutMs, _clsTcp& settings, SocketParams& sp,
                      LogBase& log);
bool httpProxyConnect(bool tls, ZavoraSocket& socket, const StringBuffer& targetHost,
                      int32_t targetPort, uint32_t timeoutMs, _clsTcp& settings, SocketParams& sp,
                      LogBase& log);
// The NTLM exchange (Type 1, challenge, Type 3) on a new connection to the
// proxy. proxyMarker is set when the first reply names one of the proxies
// that want a fresh connection for a TLS target.
bool proxyConnectNtlm(const StringBuffer& proxyHost, int32_t proxyPort,
                      const StringBuffer& targetHost, int32_t targetPort, XString& login,
                      XString& password, XString& domain, ProxyLink& link, uint32_t timeoutMs,
                      _clsTcp& settings, SocketParams& sp, LogBase& log, bool& proxyMarker);
// Reads a chunked reply body into `body` (at most kMaxProxyReplyBody bytes;
// a larger stated size fails before its bytes are read). Failures end the
// connection gracefully.
bool readProxyChunkedResponse(ByteStream& stream, uint32_t timeoutMs, SocketParams& sp,
                              LogBase& log, DataBuffer& body);
// The same over a socket the caller keeps (a TCP stream over it for the call).
bool readProxyChunkedResponse(ZavoraSocket& socket, uint32_t timeoutMs, SocketParams& sp,
                              LogBase& log, DataBuffer& body);

}  // namespace zavora
