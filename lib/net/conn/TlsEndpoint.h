#pragma once
// The byte transport under a TLS engine or an SSH transport.

#include <cstdint>

#include "core/base/RefCountedObject.h"
#include "core/base/RefPin.h"
#include "core/base/UseCountedObject.h"
#include "core/buffer/DataBuffer.h"
#include "net/conn/SshTunnelTransport.h"
#include "net/socket/ByteStream.h"
#include "net/socket/ZavoraSocket.h"

namespace zavora {

class LogBase;
class ProgressMonitor;
class Socket2;
class SocketParams;

// Carries the bytes of a TLS channel (its records) or of an SSH transport (its
// packets), either over an own TCP socket, created the first time it is
// needed, or over a tunnel: a connection object of kind 3 (a direct-tcpip
// channel of an SSH tunnel), so that TLS runs inside SSH, or over any byte
// stream (a layer of net/socket/ByteStream.h). At most one of the three is in
// use; with a stream there is no socket to lock or ask. Bytes a tunnel delivered beyond what a read asked for are
// kept and served first by the next read.
//
// Teardown while a call runs: every operation that touches the socket or the
// tunnel raises the use count (under the endpoint's lock) and pins what it
// works on; clearTransport waits, about ten seconds at most, for the count to
// reach 0 and then drops the endpoint's own references. A call still running
// after that keeps its pinned socket or tunnel alive until it ends, so nothing
// is freed under a call and nothing waits for ever.
//
// The lock is not held during I/O. One thread reads and one writes at a time
// (the connection object's locks keep them apart above); the bytes kept from
// the tunnel belong to the reading thread.
class TlsEndpoint : public UseCountedObject {
public:
    // clearTransport's wait: at most kClearPolls polls kClearPollMs apart.
    static constexpr uint32_t kClearPolls = 500;
    static constexpr uint32_t kClearPollMs = 20;

    // A TCP socket shared by the endpoint and the calls that use it.
    class SharedSocket : public RefCountedObject {
    public:
        ZavoraSocket m_socket;
    };

    // The socket handed out by lockSocket: valid, with the endpoint's use
    // count raised, until unlockSocket or the pin's end.
    class SocketPin {
    public:
        SocketPin() = default;
        ~SocketPin();
        SocketPin(SocketPin&& other) noexcept;
        SocketPin& operator=(SocketPin&& other) noexcept;
        SocketPin(const SocketPin&) = delete;
        SocketPin& operator=(const SocketPin&) = delete;

        ZavoraSocket* get() const { return m_socket; }
        ZavoraSocket* operator->() const { return m_socket; }
        explicit operator bool() const { return m_socket != nullptr; }
        // Lowers the use count and gives up the pins (unlockSocket).
        void release();

    private:
        friend class TlsEndpoint;
        TlsEndpoint* m_endpoint = nullptr;
        ZavoraSocket* m_socket = nullptr;
        RefPin<SharedSocket> m_own;
        RefPin<Socket2> m_tunnel;
        RefPin<SshTunnelTransport> m_transport;
    };

    TlsEndpoint();
    // clearTransport, then the buffers.
    ~TlsEndpoint() override;
    TlsEndpoint(const TlsEndpoint&) = delete;
    TlsEndpoint& operator=(const TlsEndpoint&) = delete;

    // ==== The socket ====

    // Under the endpoint's lock: the own socket; without one the tunnel's
    // carrying socket (the SSH transport's); without a tunnel either a new
    // own socket. An empty pin when memory runs out.
    SocketPin lockSocket();
    void unlockSocket(SocketPin& pin) { pin.release(); }
    // The same choice without a use count or pin: for the thread that
    // connects the endpoint and is its only user meanwhile.
    ZavoraSocket* getSocket();

    // ==== Options and state (the socket's, else the tunnel's) ====

    // False with neither socket nor tunnel.
    bool getSockName(StringBuffer& addressText, int32_t& port, LogBase& log);
    bool setKeepAlive(bool on);
    void setTcpNoDelay(bool on, LogBase& log);
    void setPerfMonitorEnabled(bool on);
    void setRecvBandwidthLimit(int32_t bytesPerSec);
    void setSendBandwidthLimit(int32_t bytesPerSec);
    // The socket has no handle, or the tunnel says so; false with neither.
    bool isSocketInvalid();
    // The socket's peek test, or the tunnel's connected test with the
    // channel check; false with neither.
    bool isConnected(LogBase& log);
    // True at once when kept bytes are waiting; else the socket's or the
    // tunnel's wait for data; false with neither.
    bool waitForData(SocketParams& sp, LogBase& log);
    // Half-closes the socket's sending side; nothing for a tunnel. True.
    bool sendFinOnly(LogBase& log);

    // ==== Input and output ====

    // Reads exactly n bytes and appends them to buffer; received is the
    // number appended by this call. kNoWaitTimeoutMs polls: with nothing
    // waiting the call fails at once as a time-out.
    bool receiveUpTo(uint32_t n, DataBuffer& buffer, uint32_t timeoutMs, SocketParams& sp,
                     LogBase& log, uint32_t& received);
    // Reads len bytes into dest; len becomes the count read. A length of 0
    // succeeds at once; a null destination fails.
    bool readBytes(uint8_t* dest, uint32_t& len, bool noWait, uint32_t timeoutMs, SocketParams& sp,
                   LogBase& log);
    // Reads n bytes through the tunnel (kept bytes first) and appends them;
    // what a pass brings beyond n is kept for the next read.
    bool readN_ssh(uint32_t n, DataBuffer& buffer, bool noWait, uint32_t timeoutMs,
                   SocketParams& sp, LogBase& log);
    // Sends the buffer; sent is the count sent. capChunk limits a socket
    // chunk to 16800 bytes.
    bool sendBytes(const DataBuffer& data, uint32_t chunkSize, bool capChunk, uint32_t timeoutMs,
                   uint32_t& sent, LogBase& log, SocketParams& sp);

    // ==== Closing ====

    // Ends the socket's connection (the socket object stays and can connect
    // again) or closes the tunnel's channel, and drops the kept bytes.
    void closeConnection(uint32_t maxWaitMs, ProgressMonitor* pm, LogBase& log, bool quick);
    // Waits for the calls in progress as described above, then drops the
    // kept bytes, the socket and the tunnel.
    void clearTransport();

    // ==== A byte stream ====

    // clearTransport, then holds the stream with one added reference: every
    // operation below goes to it. Null only clears.
    void setStream(ByteStream* stream);

    // ==== The tunnel ====

    // clearTransport, then holds the tunnel with one added reference.
    void setSshTunnel(Socket2* tunnel);
    bool isSshTunnel();
    // The tunnel's channel number; 0 without a tunnel.
    int32_t getSshChannelNum();
    // The tunnel's SSH transport (pinned); empty without a tunnel.
    RefPin<SshTunnelTransport> getSshTransport();
    // Closes the tunnel's channel and takes its SSH transport out of it; the
    // caller owns the returned reference. Null without a tunnel.
    SshTunnelTransport* sshTlsEndpointCloseChannel(SshReadParams& rp, SocketParams& sp,
                                                   LogBase& log);
    // The tunnel's sshCloseTunnel; true without a tunnel.
    bool sshTlsEndpointCloseTunnel(SocketParams& sp, LogBase& log);

    // Bytes kept from the tunnel (tests and diagnostics).
    uint32_t getNumBuffered() const { return m_buffered.getSize(); }

private:
    // What one call works on, pinned, with the use count raised for the
    // call's length. At most one of socket and tunnel is set.
    class Use;

    // Under a use count, with what it runs on pinned: onSocket on the own
    // socket, else onTunnel on the tunnel, else `none`.
    template <class R, class OnSocket, class OnTunnel, class OnStream>
    R route(R none, OnSocket onSocket, OnTunnel onTunnel, OnStream onStream);
    // The tunnel, pinned (under the lock), without a use count.
    RefPin<Socket2> pinTunnel();
    // Reads until n more bytes are appended (the first receive a poll when
    // noWait); on failure what arrived stays appended.
    static bool readStream(ByteStream& stream, uint32_t n, DataBuffer& buffer, bool noWait,
                           uint32_t timeoutMs, SocketParams& sp, LogBase& log);

    DataBuffer m_buffered;
    Socket2* m_tunnel = nullptr;
    SharedSocket* m_socket = nullptr;
    ByteStream* m_stream = nullptr;
    DataBuffer m_readScratch;
};

}  // namespace zavora
