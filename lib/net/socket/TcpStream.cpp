/*
 * Maps the byte-stream interface onto one TCP socket. Calls are forwarded through m_socket, which
 * points either at the stream's own socket or at one lent by the caller, so the methods need not
 * know which. Two calls do a little more: read appends to a DataBuffer instead of filling a raw
 * block, and write answers an empty request without touching the socket. Options are translated
 * one by one into the socket's setters.
 */
#include "net/socket/TcpStream.h"

#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"

namespace zavora {

// Uses the non-throwing new, so a failed allocation comes back as null and callers have to test
// for it.
TcpStream* TcpStream::createNew() { return new (std::nothrow) TcpStream(); }

// The stream's own socket stays unconnected in this case. Destroying the stream therefore leaves
// the lent socket open, and closing it remains the caller's business unless close is called on the
// stream.
TcpStream* TcpStream::over(ZavoraSocket& socket) {
    TcpStream* stream = createNew();
    if (stream != nullptr) {
        stream->m_socket = &socket;
    }
    return stream;
}

bool TcpStream::read(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs, SocketParams& sp,
                     LogBase& log) {
    // An empty request fails without a log entry.
    if (maxBytes == 0) {
        return false;
    }
    // Room for exactly maxBytes: growing by the buffer's larger steps would
    // give every record read of a handshake a block of its own of 20 KB.
    uint8_t* dest = buffer.getAppendPtr(maxBytes);
    if (dest == nullptr) {
        log.logError("Unable to allocate memory for reading the socket.");
        log.logDataUint32("bufSize", maxBytes);
        return false;
    }
    // Goes in as the room available and comes back as the count received.
    uint32_t len = maxBytes;
    const bool ok = m_socket->receiveBytes(dest, len, false, timeoutMs, sp, log);
    // A receive that succeeds with no bytes counts as a failure, so true means that the buffer has
    // grown.
    if (!ok || len == 0) {
        return false;
    }
    // The append pointer only reserves room; the size moves by what arrived. With maxBytes 4096
    // and 100 bytes received, the buffer grows by 100.
    buffer.addToSize(len);
    return true;
}

bool TcpStream::readFully(uint8_t* dest, uint32_t& len, bool noWait, uint32_t timeoutMs,
                          SocketParams& sp, LogBase& log) {
    return m_socket->receiveExactly(dest, len, noWait, timeoutMs, sp, log);
}

bool TcpStream::write(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
                      SocketParams& sp, LogBase& log) {
    sent = 0;
    // The flags are reset here because no socket call follows that could do it; otherwise results
    // of an earlier operation would remain in sp.
    if (len == 0) {
        sp.initFlags();
        return true;
    }
    // Chunk size 0 selects the socket's default of 16800 bytes, and a full send buffer is waited
    // out within the time-out.
    return m_socket->sendBytes(data, len, 0, false, false, timeoutMs, sent, sp, log);
}

bool TcpStream::writeChunked(const uint8_t* data, uint32_t len, uint32_t chunkSize, bool noWait,
                             uint32_t timeoutMs, uint32_t& sent, SocketParams& sp, LogBase& log) {
    return m_socket->sendBytes(data, len, chunkSize, false, noWait, timeoutMs, sent, sp, log);
}

bool TcpStream::waitReadable(SocketParams& sp, LogBase& log) {
    return m_socket->waitForData(sp, log);
}

bool TcpStream::shutdown(LogBase& log) { return m_socket->sendFinOnly(log); }

void TcpStream::close(const StreamClose& how, LogBase& log) {
    (void)m_socket->terminateConnection(how.quick, how.maxWaitMs, how.pm, log);
}

bool TcpStream::isConnected(LogBase& log) { return m_socket->isConnected_recv_peek(log); }

bool TcpStream::setOption(StreamOption option, int32_t value, LogBase& log) {
    switch (option) {
        // A negative value becomes a very large unsigned one and is then limited by the socket: -1
        // ends as 8388608.
        case StreamOption::kRecvBufferSize:
            m_socket->setSoRcvBuf(static_cast<uint32_t>(value), log);
            return true;
        case StreamOption::kSendBufferSize:
            m_socket->setSoSndBuf(static_cast<uint32_t>(value), log);
            return true;
        case StreamOption::kTcpNoDelay:
            m_socket->setTcpNoDelay(value != 0, log);
            return true;
        // Unlike the other options, this one can report failure: it is false while the socket has
        // no handle.
        case StreamOption::kKeepAlive:
            return m_socket->setKeepAlive(value != 0);
        case StreamOption::kRecvBandwidthLimit:
            m_socket->setRecvBandwidthLimit(value);
            return true;
        case StreamOption::kSendBandwidthLimit:
            m_socket->setSendBandwidthLimit(value);
            return true;
        case StreamOption::kPerfMonitor:
            m_socket->m_rateMetering = value != 0;
            return true;
        // The value is a set of bits, on and pacing, which are tested independently.
        case StreamOption::kBulkSendBehavior:
            m_socket->m_bulkSend.setBehavior((value & kBulkSendOn) != 0,
                                            (value & kBulkSendPacing) != 0);
            return true;
    }
    return false;
}

// The pin is taken before the raw pointer is handed out, since the pointer may refer to a member
// of this stream and would dangle once the stream is destroyed.
ZavoraSocket* TcpStream::tcpSocket(RefPin<RefCountedObject>& keepAlive) {
    keepAlive = RefPin<RefCountedObject>(this);
    return m_socket;
}

void TcpStream::describeSelf(StringBuffer& out) { (void)out.append("TCP"); }

}  // namespace zavora
