#pragma once
// The byte transport under a TLS engine or an SSH transport.

#include <cstdint>

#include "core/base/RefCountedObject.h"
#include "core/base/RefPin.h"
#include "core/base/UseCountedObject.h"
#include "core/buffer/DataBuffer.h"
#include "net/socket/ByteStream.h"
#include "net/socket/ZavoraSocket.h"

namespace zavora {

class LogBase;
class ProgressMonitor;
class SocketParams;

// Carries the bytes of a TLS channel (its records) or of an SSH transport (its
// packets) over the layer below it: a byte stream (net/socket/ByteStream.h).
// Without one given, the endpoint makes its own TCP stream the first time a
// socket is asked for; a tunnel channel or a test layer comes in through
// setStream. Every operation is one delegation to that stream: the endpoint
// knows nothing of what it is.
//
// Teardown while a call runs: every operation that touches the stream raises
// the use count (under the endpoint's lock) and pins the stream; clearTransport
// waits, about ten seconds at most, for the count to reach 0 and then drops
// the endpoint's own reference. A call still running after that keeps its
// pinned stream alive until it ends, so nothing is freed under a call and
// nothing waits for ever.
//
// The lock is not held during I/O. One thread reads and one writes at a time
// (the connection object's locks keep them apart above).
class TlsEndpoint : public UseCountedObject {
public:
    // clearTransport's wait: at most kClearPolls polls kClearPollMs apart.
    static constexpr uint32_t kClearPolls = 500;
    static constexpr uint32_t kClearPollMs = 20;

    // The socket handed out by lockSocket: valid, with the endpoint's use
    // count raised and its owner pinned, until unlockSocket or the pin's end.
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
        RefPin<ByteStream> m_stream;
        RefPin<RefCountedObject> m_owner;
    };

    TlsEndpoint();
    // clearTransport.
    ~TlsEndpoint() override;
    TlsEndpoint(const TlsEndpoint&) = delete;
    TlsEndpoint& operator=(const TlsEndpoint&) = delete;

    // ==== The socket ====

    // Under the endpoint's lock: the TCP socket at the bottom of the stream
    // (for a tunnel channel the SSH transport's); without a stream a new own
    // TCP stream's. An empty pin when the stream has no socket or memory runs
    // out.
    SocketPin lockSocket();
    void unlockSocket(SocketPin& pin) { pin.release(); }
    // The same choice without a use count or pin: for the thread that
    // connects the endpoint and is its only user meanwhile.
    ZavoraSocket* getSocket();
    // getSocket, with keepAlive given what owns the socket (see
    // ByteStream::tcpSocket): it stays valid while that is held.
    ZavoraSocket* getSocket(RefPin<RefCountedObject>& keepAlive);

    // ==== Options and state (the stream's) ====

    // The bottom socket's local address; false without one.
    bool getSockName(StringBuffer& addressText, int32_t& port, LogBase& log);
    // The stream's measurement (see StreamMeasure); false without a stream.
    bool measure(const StreamMeasure& what, LogBase& log);
    // The stream's setOption (see StreamOption); false without a stream.
    bool setOption(StreamOption option, int32_t value, LogBase& log);
    // setOption of the matching option, with a silent log where none is
    // taken.
    bool setKeepAlive(bool on);
    void setTcpNoDelay(bool on, LogBase& log);
    void setRecvBandwidthLimit(int32_t bytesPerSec);
    void setSendBandwidthLimit(int32_t bytesPerSec);
    // The stream's socket has no handle; false without a stream.
    bool isSocketInvalid();
    // The stream's connected test; false without a stream.
    bool isConnected(LogBase& log);
    // The stream's wait for readable data; false without a stream.
    bool waitForData(SocketParams& sp, LogBase& log);
    // Ends the stream's sending direction (TCP: FIN; nothing for a tunnel
    // channel). True.
    bool sendFinOnly(LogBase& log);

    // ==== Input and output ====

    // Reads exactly n bytes and appends them to buffer; received is the
    // number appended by this call. kNoWaitTimeoutMs polls: with nothing
    // waiting the call fails at once as a time-out, and the rest of what has
    // begun to arrive is waited for briefly.
    bool receiveUpTo(uint32_t n, DataBuffer& buffer, uint32_t timeoutMs, SocketParams& sp,
                     LogBase& log, uint32_t& received);
    // Reads len bytes into dest; len becomes the count read. A length of 0
    // succeeds at once; a null destination fails.
    bool readBytes(uint8_t* dest, uint32_t& len, bool noWait, uint32_t timeoutMs, SocketParams& sp,
                   LogBase& log);
    // Sends the buffer; sent is the count sent. The layer below chooses its
    // chunks (the TCP layer sends as ZavoraSocket::sendBytes with no cap).
    bool sendBytes(const DataBuffer& data, uint32_t timeoutMs, uint32_t& sent, LogBase& log,
                   SocketParams& sp);

    // ==== Closing ====

    // Closes the stream (an own TCP stream's socket object stays and can
    // connect again).
    void closeConnection(uint32_t maxWaitMs, ProgressMonitor* pm, LogBase& log, bool quick);
    // Waits for the calls in progress as described above, then drops the
    // stream.
    void clearTransport();

    // ==== The stream ====

    // clearTransport, then holds the stream with one added reference: every
    // operation goes to it. Null only clears.
    void setStream(ByteStream* stream);
    // The stream, pinned; empty without one.
    RefPin<ByteStream> pinStream();

private:
    // The stream, pinned, with the use count raised for the call's length.
    class Use;

    // Under the lock: the stream, made (an own TCP stream) when there is
    // none; null when memory runs out.
    ByteStream* streamOrOwnTcp();

    ByteStream* m_stream = nullptr;
};

}  // namespace zavora
