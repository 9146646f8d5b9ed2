#include "net/tls/TlsChannelStream.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/text/StringBuffer.h"
#include "net/tls/SChannelZavora.h"

namespace zavora {

TlsChannelStream* TlsChannelStream::createNew(SChannelZavora& channel) {
    return new (std::nothrow) TlsChannelStream(channel);
}

bool TlsChannelStream::receive(DataBuffer& buffer, uint32_t timeoutMs, SocketParams& sp,
                               LogBase& log) {
    bool renegotiated = false;
    bool peerCloseNotify = false;
    const bool ok =
        m_channel.scReceiveBytes(buffer, timeoutMs, true, renegotiated, sp, log, peerCloseNotify);
    if (peerCloseNotify) {
        sp.m_receivedCloseNotify = true;
    }
    return ok;
}

bool TlsChannelStream::takePending(DataBuffer& buffer, uint32_t maxBytes, bool& ok) {
    CritSecExitor lock(&m_pendingLock);
    const uint32_t have = m_pending.getSize();
    if (have == 0) {
        return false;
    }
    const uint32_t n = maxBytes != 0 && maxBytes < have ? maxBytes : have;
    if (n == have && buffer.getSize() == 0) {
        // All of it into an empty buffer: the blocks trade places.
        buffer.exchangeData(m_pending);
        m_pending.clear();
        ok = true;
        return true;
    }
    ok = buffer.append(m_pending.getData(), n);
    if (ok) {
        m_pending.removeHead(n);
    }
    return true;
}

bool TlsChannelStream::read(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs,
                            SocketParams& sp, LogBase& log) {
    bool ok = false;
    if (takePending(buffer, maxBytes, ok)) {
        return ok;
    }
    // Received outside the lock: a receive that waits holds up no wait or
    // close on another thread.
    m_received.clear();
    if (!receive(m_received, timeoutMs, sp, log) || m_received.getSize() == 0) {
        // A failure, or the close_notify: the end of the stream.
        return false;
    }
    // Kept, then handed out as kept bytes are. Nothing was kept before the
    // receive, and only this reader adds to them.
    {
        CritSecExitor lock(&m_pendingLock);
        m_pending.exchangeData(m_received);
    }
    m_received.clear();
    (void)takePending(buffer, maxBytes, ok);
    return ok;
}

bool TlsChannelStream::receivePass(DataBuffer& buffer, uint32_t /*maxBytes*/, uint32_t timeoutMs,
                                   SocketParams& sp, LogBase& log) {
    bool ok = false;
    if (takePending(buffer, 0, ok)) {
        return ok;
    }
    return receive(buffer, timeoutMs, sp, log);
}

bool TlsChannelStream::write(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
                             SocketParams& sp, LogBase& log) {
    return m_channel.sendBytes(data, len, timeoutMs, sent, log, sp);
}

bool TlsChannelStream::waitReadable(SocketParams& sp, LogBase& log) {
    {
        CritSecExitor lock(&m_pendingLock);
        if (m_pending.getSize() != 0) {
            return true;
        }
    }
    return m_channel.waitForData(sp, log);
}

bool TlsChannelStream::isConnected(LogBase& log) { return m_channel.isConnected(log); }

bool TlsChannelStream::measure(const StreamMeasure& what, LogBase& log) {
    return m_channel.measure(what, log);
}

bool TlsChannelStream::isSocketInvalid() { return m_channel.isSocketInvalid(); }

ZavoraSocket* TlsChannelStream::tcpSocket(RefPin<RefCountedObject>& keepAlive) {
    return m_channel.getEndpoint().getSocket(keepAlive);
}

void TlsChannelStream::close(const StreamClose& how, LogBase& log) {
    if (how.quick) {
        m_channel.forceClose(log, true);
    } else {
        (void)m_channel.shutdownChannel(how.halfClose, how.sendCloseNotify, how.maxWaitMs, log,
                                        how.pm);
        if (!how.halfClose) {
            m_channel.forceClose(log, false);
        }
    }
    // Dropped after the channel closed: a reader that finds nothing kept
    // from here on goes to a closed channel, never to one still closing.
    CritSecExitor lock(&m_pendingLock);
    m_pending.clear();
}

bool TlsChannelStream::setOption(StreamOption option, int32_t value, LogBase& log) {
    return m_channel.setOption(option, value, log);
}

void TlsChannelStream::describeSelf(StringBuffer& out) { (void)out.append("TLS"); }

}  // namespace zavora
