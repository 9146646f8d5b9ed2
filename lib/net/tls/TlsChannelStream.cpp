#include "net/tls/TlsChannelStream.h"

#include <new>

#include "core/io/SocketParams.h"
#include "core/text/StringBuffer.h"
#include "net/tls/SChannelZavora.h"

namespace zavora {

TlsChannelStream* TlsChannelStream::createNew(SChannelZavora& channel) {
    return new (std::nothrow) TlsChannelStream(channel);
}

bool TlsChannelStream::read(DataBuffer& buffer, uint32_t /*maxBytes*/, uint32_t timeoutMs,
                            SocketParams& sp, LogBase& log) {
    bool renegotiated = false;
    bool peerCloseNotify = false;
    const bool ok =
        m_channel.scReceiveBytes(buffer, timeoutMs, true, renegotiated, sp, log, peerCloseNotify);
    if (peerCloseNotify) {
        sp.m_receivedCloseNotify = true;
    }
    return ok;
}

bool TlsChannelStream::write(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
                             SocketParams& sp, LogBase& log) {
    return m_channel.sendBytes(data, len, timeoutMs, sent, log, sp);
}

bool TlsChannelStream::waitReadable(SocketParams& sp, LogBase& log) {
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
