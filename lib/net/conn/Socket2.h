#pragma once
// The connection object through which every HTTP request travels.

#include <atomic>
#include <cstdint>

#include "core/base/RefPin.h"
#include "core/base/ZavoraCritSec.h"
#include "core/buffer/DataBuffer.h"
#include "core/buffer/DataBufferView.h"
#include "core/io/ReadUntilMatchSrc.h"
#include "core/io/zvDataSource.h"
#include "core/io/zvOutput.h"
#include "core/io/zvStreamIo.h"
#include "net/conn/SshTunnelTransport.h"
#include "net/socket/TcpStream.h"
#include "net/socket/ZavoraSocket.h"
#include "net/tls/SChannelZavora.h"
#include "net/tls/TlsChannelStream.h"

namespace zavora {

class Certificate;
class ProxyLink;
class LogBase;
class ProgressMonitor;
class SocketParams;
class StringBuffer;
class SystemCerts;
class TlsSessionInfo;
class _clsTls;

// One endpoint of a connection, of one of three kinds:
//   1 TCP          its own ZavoraSocket
//   2 TLS          its own TLS channel, whose endpoint carries a TCP socket
//                  or a tunnel connection
//   3 SSH channel  a direct-tcpip channel of an SSH transport it holds a
//                  reference to
// It connects directly, through a SOCKS4, SOCKS5 or HTTP CONNECT proxy or
// through a channel of an SSH tunnel, optionally starts TLS on the result,
// and then offers one set of send, receive, wait, option and close
// operations whatever carries the bytes. It is also an output sink, a byte
// source and the buffered receiving source of read-until-match readers.
//
// Shared: the factory returns it with a reference count of 0; every holder
// adds one and the release of the last deletes it (the destructor closes what
// is still open).
//
// Threads: one receiving and one sending thread at a time. The receive lock
// is held by every receive pass, the send lock by every send, the read-ahead
// lock while the read-ahead buffer is appended to or cleared; over an SSH
// channel the channel stream's own lock keeps a send and a receive pass
// apart. The chain may change on the receiving thread (a channel closed by
// the server drops the transport) while another thread asks an option: every
// use of a layer pins it under the object's own lock, which guards only the
// chain and is never held across a call. Lock order: a connection lock, then whatever the
// layer below takes.
//
// Failures return false (null, 0) with the reason in the log; the operations
// that do I/O clear the SocketParams result flags first and set them on
// failure.
class Socket2 : public _zvOutput,
                public _zvDataSource,
                public ReadUntilMatchSrc,
                public _zvStreamIo {
public:
    static constexpr uint32_t kMagic = 0x3ccda1e9u;
    static constexpr int32_t kKindTcp = 1;
    static constexpr int32_t kKindTls = 2;
    static constexpr int32_t kKindSshChannel = 3;
    // The byte-source reads and output-sink writes move at most this much per
    // receive or socket chunk.
    static constexpr uint32_t kStreamChunk = 4096;
    // Largest SSH packet a direct-tcpip channel opened by connect2 accepts.
    static constexpr uint32_t kChannelMaxPacket = 32768;
    // Local window of the channels this object opens.
    static constexpr uint32_t kChannelWindow = 0x200000;

    // A new connection of kind 1 with a reference count of 0; null when
    // memory runs out.
    static Socket2* createNew();
    // While still valid: closeConnection(halfClose, no close_notify, 60 ms,
    // silent, not quick), then the transport's pool releases its closed
    // channels and this connection's channel, and the transport reference
    // is released.
    ~Socket2() override;

    bool isValidSocket2() const {
        return isValidRefCounted() && m_s2Magic.load(std::memory_order_relaxed) == kMagic;
    }
    // 2 while the TLS channel's stream is in the chain; else the kind the last
    // connect or transport change stored, 1 once the own channel ended and
    // took the transport with it.
    int32_t getConnectionKind() const;
    // The connection's own time-out (socket2Connect's argument, 30000 ms
    // until then).
    uint32_t getTimeoutMs() const { return m_timeoutMs.load(std::memory_order_relaxed); }

    // ==== Connecting (Socket2_Connect.cpp) ====

    // Stores timeoutMs as the connection's time-out, then connects to
    // host:port the way the settings say (SOCKS4, SOCKS5, HTTP CONNECT or
    // directly) and, when tls is set, starts TLS.
    bool socket2Connect(const StringBuffer& host, int32_t port, bool tls, _clsTls& settings,
                        uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // The direct connect, through the SSH tunnel when one is held.
    bool connect2(const StringBuffer& host, int32_t port, bool tls, _clsTls& settings,
                  SocketParams& sp, LogBase& log);
    // SOCKS5, then TLS when asked.
    bool socks5Connect(const StringBuffer& host, int32_t port, bool tls, _clsTls& settings,
                       SocketParams& sp, LogBase& log);
    // Starts TLS on the connected transport (the TCP socket, or the tunnel).
    bool establishTls(const StringBuffer& host, _clsTls& settings, uint32_t timeoutMs,
                      SocketParams& sp, LogBase& log);

    // ==== Receiving (Socket2_Io.cpp) ====

    // One receive pass appending at most maxBytes to buffer.
    bool receiveOnce(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs, SocketParams& sp,
                     LogBase& log);
    // Passes until buffer holds minTotal bytes (true at once when it already
    // does); a TCP pass receives at most maxBytesPerPass. A pass that ends
    // the stream without bytes (EOF, close_notify, SSH channel EOF) ends the
    // call with false and m_connectionClosed set.
    bool receiveAtLeast(DataBuffer& buffer, uint32_t minTotal, uint32_t maxBytesPerPass,
                        uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // Gives bytes back to the read-ahead buffer (a reader that read past what
    // it needed); they are served before anything new is received.
    bool appendReceived(const uint8_t* data, uint32_t n);
    // Waits until data can be read.
    bool waitForData(SocketParams& sp, LogBase& log);
    // With a renegotiation running on the receiving thread, waits until the
    // TLS engine signals its end, the time-out passes or the application
    // aborts (polled every 10 ms).
    bool waitForRenegotiation(uint32_t timeoutMs, SocketParams& sp, LogBase& log);

    // ==== Sending (Socket2_Io.cpp) ====

    // Sends len bytes; sent is the count sent. Over TCP chunkSize and noWait
    // go to the socket.
    bool sendBytesPartial(const uint8_t* data, uint32_t len, uint32_t chunkSize, bool noWait,
                          uint32_t timeoutMs, uint32_t& sent, LogBase& log, SocketParams& sp);
    bool sendBytes(const DataBuffer& data, uint32_t chunkSize, bool noWait, uint32_t timeoutMs,
                   uint32_t& sent, LogBase& log, SocketParams& sp);
    // sendBytesPartial without noWait; a time-out after a partial send is
    // logged with the counts.
    bool sendBytesLogPartial(const uint8_t* data, uint32_t len, uint32_t chunkSize,
                             uint32_t timeoutMs, LogBase& log, SocketParams& sp);

    // ==== The stream interfaces ====

    // Output sink: sends with the connection's time-out in 4096-byte chunks;
    // a partial send that timed out is retried once for the remainder when
    // the time-out is 1 to 1499 ms.
    bool writeOutputBytes(const uint8_t* data, uint32_t n, _zvIoParams& params,
                          LogBase& log) override;
    // Byte source: receives 4096 bytes at a time into the source buffer and
    // serves exactly what is asked, keeping the rest for the next read.
    bool _readSource(uint8_t* dest, uint32_t maxLen, uint32_t& numRead, bool& endOfStream,
                     _zvIoParams& params, uint32_t timeoutMs, LogBase& log) override;
    bool _readSourceDb(DataBuffer& buffer, bool& endOfStream, _zvIoParams& params,
                       uint32_t maxBytes, uint32_t timeoutMs, LogBase& log) override;
    // True when the connection (with its channel) no longer stands.
    bool isEndOfStream() override;
    // Read-until-match source.
    DataBufferView* getBufferedData() override { return &m_readAhead; }
    // Receives until the buffer grows or the time-out passes; a time-out of 0
    // first waits for readability and then allows 30000 ms.
    bool receiveMore(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs, bool& endOfStream,
                     _zvIoParams& params, LogBase& log) override;
    bool isStillConnected(LogBase& log) override { return isConnected(true, log); }

    // ==== State, options and queries ====

    // An option (see StreamOption) goes to the connection's own SSH
    // transport when it holds one, else to the top of its chain, which
    // applies it or hands it down (TLS channel, tunnel channel, TCP); false
    // when no layer takes it or this object is not valid. The option setters
    // below are each this call with the matching option.
    bool setOption(StreamOption option, int32_t value, LogBase& log);

    // The measurements go to the connection of its own SSH transport when it
    // holds one, else down the chain from its top (a TLS channel hands them
    // to its endpoint's stream, a tunnel channel to its transport's
    // connection) to the TCP socket.
    bool getSockName(StringBuffer& addressText, int32_t& port, LogBase& log);
    void beginPerformanceChunk(bool receiving, LogBase& log);
    void endPerformanceChunk(bool receiving, ProgressMonitor* pm, LogBase& log);
    void logSocketOptions(LogBase& log);
    // Always stored as the connection's time-out; otherwise only an SSH
    // transport (own, or under the TLS channel) takes it.
    void setTimeoutMs(uint32_t ms);

    // The option setters.
    bool setKeepAlive(bool on);
    // The own TCP socket keeps the rate-metering flag as well.
    void setPerfMonitorEnabled(bool on);
    void setBulkSendBehavior(bool on, bool pacing);
    void setRecvBandwidthLimit(int32_t bytesPerSec);
    void setSendBandwidthLimit(int32_t bytesPerSec);
    // A size of 0 does nothing.
    void setSoRcvBuf(uint32_t size, LogBase& log);
    void setSoSndBuf(uint32_t size, LogBase& log);
    // Also remembered: after each connect TCP_NODELAY is switched on when set.
    void setTcpNoDelay(bool on, LogBase& log);
    // The carrying socket has no handle. Kind 2 asks the TLS channel first.
    bool isSocketInvalid();
    // With an SSH transport: the transport is connected and, when
    // checkChannel, a channel is open. Otherwise the TLS channel's or the TCP
    // socket's connected test.
    bool isConnected(bool checkChannel, LogBase& log);
    // The socket that carries the bytes (kind 2 asks the TLS channel first).
    // It stays valid while this connection holds its transport.
    ZavoraSocket* getUnderlyingSocket();
    // Own transport, else the one under the TLS channel; empty otherwise.
    // Not in the own-transport-first order of waitForData: a wait skips the
    // transport under the TLS channel.
    RefPin<SshTunnelTransport> getSshTransport();
    // Own channel number when it holds a transport, the tunnel's for kind 2,
    // else 0.
    int32_t getSshChannelNum();

    // ==== TLS results ====

    // Kind 2: the TLS session for resumption; false otherwise.
    bool getTlsSessionInfo(TlsSessionInfo& info);
    // Kind 2: adds the server's certificates to the repository (when one is
    // given) and returns the server certificate (borrowed). Otherwise null,
    // with "Connection is not SSL/TLS." in verbose logging.
    Certificate* getRemoteServerCerts(SystemCerts* repository, LogBase& log);

    // ==== Closing (Socket2_Ssh.cpp) ====

    // Over an SSH channel (own or under TLS) the channel is closed. Otherwise
    // the top of the chain closes (ByteStream::close), each layer itself and
    // then the one below: the TLS channel (quick: forceClose, else
    // shutdownChannel), then the TCP connection (quick: at once, else a
    // drain of maxWaitMs).
    void closeConnection(bool halfClose, bool sendCloseNotify, uint32_t maxWaitMs, LogBase& log,
                         ProgressMonitor* pm, bool quick);
    // closeConnection with a silent log, at most 100 ms and not quick.
    void closeNoLog(bool halfClose, bool sendCloseNotify, uint32_t maxWaitMs, ProgressMonitor* pm);

    // ==== The SSH tunnel (Socket2_Ssh.cpp) ====

    // Opens a direct-tcpip channel to host:port on the held transport,
    // closing the channel in use first.
    bool sshOpenChannel(const StringBuffer& host, int32_t port, uint32_t maxPacket,
                        SshReadParams& rp, SocketParams& sp, LogBase& log);
    // Closes the open channel (the tunnel stays). Kind 2: the tunnel under the
    // TLS channel is closed and its transport comes back here (kind 1).
    bool sshCloseChannel(SshReadParams& rp, SocketParams& sp, LogBase& log);
    // Closes the tunnel; kind 1; always true.
    bool sshCloseTunnel(SocketParams& sp, LogBase& log);
    // Keeps the transport (the caller's reference moves in) and the channel
    // number; a different transport held before is released. Kind 3 with a
    // transport, 1 with null.
    void setSshTransport(SshTunnelTransport* transport, int32_t channelNum);
    // Releases the transport; channel -1; kind 1.
    void dropSshTransport();
    // Releases the transport after a DISCONNECT and a close of its TCP
    // connection when this was its last reference; channel -1.
    void disconnectSshTransport(SocketParams& sp, LogBase& log);
    // Hands the transport reference to the caller and forgets it.
    SshTunnelTransport* takeSshTransport();

private:
    friend class Socket2TestAccess;

    // Holds a reference to tcp, its own TCP stream, and to tls, the stream
    // over its own TLS channel.
    Socket2(TcpStream* tcp, TlsChannelStream* tls);

    // The connection's own channel stream while it holds a transport (kind
    // 3, or kind 1 between a channel's close and the next open), pinned;
    // empty otherwise.
    RefPin<SshTunnelStream> ownChannel();
    // The own channel stream, pinned, whether it holds a transport or not;
    // empty when there is none.
    RefPin<SshTunnelStream> channelLayer();
    // The chain's positions, bottom first: the own TCP stream (always
    // there), the layer a connect put over it, the TLS channel's stream
    // while the connection is TLS, the own SSH channel stream while it holds
    // one.
    enum Layer : uint32_t { kLayerTcp, kLayerOverTcp, kLayerTls, kLayerChannel, kLayerCount };
    // Puts layer at its position (its reference moves in; null: none) under
    // the object's lock; returns the old one for the caller to release.
    ByteStream* exchangeLayer(Layer at, ByteStream* layer);
    bool hasLayer(Layer at);
    // The highest layer at or below from, pinned, where receives, sends,
    // waits, options and measurements go. The own channel stream counts
    // only while it holds its transport.
    RefPin<ByteStream> topFrom(Layer from);
    RefPin<ByteStream> top() { return topFrom(kLayerChannel); }
    // Where a receive or a readability wait goes: top(), or the own channel
    // stream that reported its channel's end and gave its transport up at
    // the CLOSE, so that every read after that end reports the end of the
    // stream, as TCP does, rather than reaching the TCP stream below, which
    // is not connected. The next connect drops it (dropEndedChannel).
    RefPin<ByteStream> readTop();
    // Drops an own channel stream that no longer holds a transport.
    void dropEndedChannel();
    // The highest position at or below from that holds a layer; the lock is
    // held by the caller.
    uint32_t highestAt(uint32_t from) const;
    // What a connect or transport change makes of the connection: kind 2
    // puts the TLS channel's stream in the chain, kinds 1 and 3 take it out
    // (3: the own channel is what the connection is).
    void storeKind(int32_t kind);

    // The own channel stream's transport, pinned; empty without one.
    RefPin<SshTunnelTransport> ownTransport() {
        RefPin<SshTunnelStream> own = ownChannel();
        return own ? own->transport() : RefPin<SshTunnelTransport>();
    }
    // The tunnel channel stream under the TLS channel (TLS inside SSH),
    // pinned; empty when the TLS channel runs over anything else.
    RefPin<SshTunnelStream> tunnelUnderTls();
    // The channel that carries the connection: its own, or for kind 2 the
    // tunnel under the TLS channel; empty when neither holds a transport.
    RefPin<SshTunnelStream> carryingChannel();
    // The carrying channel's transport.
    RefPin<SshTunnelTransport> carryingTransport();
    // A measurement (see StreamMeasure) of the own transport's connection
    // when it holds one, else along the chain from its top.
    bool measure(const StreamMeasure& what, LogBase& log);
    // Kind 2 over a tunnel: closes the tunnel's channel and takes its
    // transport out of it (the caller owns the reference); null without a
    // tunnel.
    SshTunnelTransport* closeTunnelUnderTls(SshReadParams& rp, SocketParams& sp, LogBase& log);
    // exchangeLayer at the own channel's position.
    SshTunnelStream* exchangeChannel(SshTunnelStream* channel);
    // Holds transport (the caller's reference moves in; null: none) through
    // a new channel stream on channelNum, which keeps its own reference. The
    // channel stream held before gives its transport reference up and goes,
    // its channel left as it is.
    void holdTransport(SshTunnelTransport* transport, int32_t channelNum);
    // Makes channel (its reference moves in; null: none) the own channel
    // stream and hands the old stream's transport reference to the caller
    // (null without one); the old channel is left as it is.
    SshTunnelTransport* replaceChannel(SshTunnelStream* channel);

    // Makes layer the one over the own TCP stream, taking a reference; null
    // takes it out again.
    void setTcpLayer(ByteStream* layer);
    void dropTcpLayer() { setTcpLayer(nullptr); }
    // Where a question about the carrying socket (its handle, the socket
    // itself) goes: the TLS channel's stream when it is in the chain, even
    // beside an own channel, else top().
    RefPin<ByteStream> socketSide();
    // One receive pass; the receive lock is held by the caller.
    bool receivePass(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs, SocketParams& sp,
                     LogBase& log);
    // The send of sendBytesPartial and sendBytes (abortText differs).
    bool sendPass(const uint8_t* data, uint32_t len, uint32_t chunkSize, bool noWait,
                  uint32_t timeoutMs, uint32_t& sent, const char* abortText, LogBase& log,
                  SocketParams& sp);
    // The parameters of a stream call; null when this object is not valid or
    // (with the error logged) when they are not a SocketParams.
    SocketParams* socketParamsOf(_zvIoParams& params, LogBase& log);

    // Steps 3.2 to 3.5 of the tunnelled connect: a second connection takes
    // the transport and the channel, and the TLS channel runs over it.
    bool tlsOverTunnel(const StringBuffer& host, _clsTls& settings, SocketParams& sp, LogBase& log);
    // The SOCKS4 and HTTP CONNECT routes of socket2Connect.
    bool socks4Route(const StringBuffer& host, int32_t port, bool tls, _clsTls& settings,
                     SocketParams& sp, LogBase& log);
    bool httpProxyRoute(const StringBuffer& host, int32_t port, bool tls, _clsTls& settings,
                        SocketParams& sp, LogBase& log);
    // A SOCKS route runs on the TCP socket: a tunnel held is closed first,
    // with foundText and "discarding the SSH tunnel..." as errors.
    void discardTunnel(const char* foundText, SocketParams& sp, LogBase& log);
    // The TCP stream a proxy step connects: the own one, or a new one when
    // TLS is to run over a layer the settings make; empty when memory runs
    // out.
    RefPin<TcpStream> proxyBottom(bool tls, _clsTls& settings);
    // What follows a proxy step that succeeded: TCP_NODELAY when wanted and,
    // when asked, TLS over the link's top; without TLS a layer over the TCP
    // stream becomes the layer over it in the chain. A failed TLS start logs
    // tlsFailText and, with endTcpOnTlsFailure, ends the link's connection
    // gracefully.
    bool afterProxy(ProxyLink& link, const StringBuffer& host, bool tls, _clsTls& settings,
                    const char* tlsFailText, bool endTcpOnTlsFailure, SocketParams& sp,
                    LogBase& log);
    // The client handshake over stream (a layer over a TCP connection); kind
    // 2 on success.
    bool connectTlsOver(ByteStream* stream, const StringBuffer& host, _clsTls& settings,
                        SocketParams& sp, LogBase& log);
    void applyBandwidthLimits(_clsTls& settings);
    void switchNoDelayOnTcp(LogBase& log);

    ZavoraCritSec m_recvLock;
    ZavoraCritSec m_sendLock;
    ZavoraCritSec m_readAheadLock;
    DataBufferView m_readAhead;
    DataBuffer m_sourceBuffer;
    SChannelZavora m_tls;
    // The own TCP stream and its socket (the stream lives as long as this
    // object).
    RefPin<TcpStream> m_tcpStream;
    ZavoraSocket& m_tcp;
    // The stream over m_tls (declared after it: it goes first).
    RefPin<TlsChannelStream> m_tlsStream;
    // The chain (see Layer), each entry one reference; guarded by the
    // object's own lock (RefCountedObject). The own channel stream holds the
    // transport and the channel number.
    ByteStream* m_layers[kLayerCount] = {};
    // The last connect or transport change made this a connection over the
    // own channel (kind 3); guarded like the chain.
    bool m_sshKind = false;
    std::atomic<bool> m_noDelayWanted{false};
    std::atomic<uint32_t> m_timeoutMs{30000};
    std::atomic<uint32_t> m_s2Magic{kMagic};
};

}  // namespace zavora
