#include "net/tls/TlsChannelStream.h"

#include <new>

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

bool TlsChannelStream::read(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs,
                            SocketParams& sp, LogBase& log) {
    if (m_pending.getSize() == 0) {
        if (!receive(m_pending, timeoutMs, sp, log) || m_pending.getSize() == 0) {
            // A failure, or the close_notify: the end of the stream.
            return false;
        }
    }
    const uint32_t have = m_pending.getSize();
    const uint32_t n = maxBytes != 0 && maxBytes < have ? maxBytes : have;
    if (n == have && buffer.getSize() == 0) {
        // All of it into an empty buffer: the blocks trade places.
        buffer.exchangeData(m_pending);
        m_pending.clear();
        return true;
    }
    if (!buffer.append(m_pending.getData(), n)) {
        return false;
    }
    m_pending.removeHead(n);
    return true;
}

bool TlsChannelStream::receivePass(DataBuffer& buffer, uint32_t /*maxBytes*/, uint32_t timeoutMs,
                                   SocketParams& sp, LogBase& log) {
    if (m_pending.getSize() != 0) {
        const bool ok = buffer.appendDb(m_pending);
        if (ok) {
            m_pending.clear();
        }
        return ok;
    }
    return receive(buffer, timeoutMs, sp, log);
}

bool TlsChannelStream::write(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
                             SocketParams& sp, LogBase& log) {
    return m_channel.sendBytes(data, len, timeoutMs, sent, log, sp);
}

bool TlsChannelStream::waitReadable(SocketParams& sp, LogBase& log) {
    return m_pending.getSize() != 0 || m_channel.waitForData(sp, log);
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
    m_pending.clear();
    if (how.quick) {
        m_channel.forceClose(log, true);
        return;
    }
    (void)m_channel.shutdownChannel(how.halfClose, how.sendCloseNotify, how.maxWaitMs, log, how.pm);
    if (!how.halfClose) {
        m_channel.forceClose(log, false);
    }
}

bool TlsChannelStream::setOption(StreamOption option, int32_t value, LogBase& log) {
    return m_channel.setOption(option, value, log);
}

void TlsChannelStream::describeSelf(StringBuffer& out) { (void)out.append("TLS"); }

}  // namespace zavora
