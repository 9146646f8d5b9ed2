/*
 * Carries a layer's reads and writes over an SSH channel by passing them to the tunnel connection.
 * Reads pull passes of up to 4096 bytes with receiveOnce, and whatever exceeds the request stays
 * in m_buffered, which must be emptied before the tunnel is asked again or the bytes would come
 * out of order. Writes, waits, options and state queries go to the tunnel's own methods. No lock
 * here guards m_buffered or m_readScratch, so two threads must not read at once.
 */
#include "net/conn/SshChannelStream.h"

#include <cstring>
#include <new>

#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "net/conn/Socket2.h"
#include "net/conn/SshTunnelTransport.h"
#include "net/socket/SocketErrors.h"

namespace zavora {

namespace {

// A tunnel pass receives at most this much.
constexpr uint32_t kTunnelPassBytes = 4096;

}  // namespace

// The base class gets no lower stream, because the tunnel takes that place. The constructor is
// private and createNew refuses null, so the other methods use m_tunnel without a test.
SshChannelStream::SshChannelStream(Socket2* tunnel) : ByteStream(nullptr), m_tunnel(tunnel) {}

SshChannelStream::~SshChannelStream() = default;

SshChannelStream* SshChannelStream::createNew(Socket2* tunnel) {
    if (tunnel == nullptr) {
        return nullptr;
    }
    return new (std::nothrow) SshChannelStream(tunnel);
}

// Gives what is at hand, up to maxBytes, and does not wait to fill the request. If a pass brings
// 4096 bytes and maxBytes is 1000, 1000 are appended and 3096 are kept.
bool SshChannelStream::read(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs,
                            SocketParams& sp, LogBase& log) {
    if (maxBytes == 0) {
        return false;
    }
    while (m_buffered.getSize() == 0) {
        if (!m_tunnel->receiveOnce(m_buffered, kTunnelPassBytes, timeoutMs, sp, log)) {
            return false;
        }
        // A pass that ends the channel without bytes ends the stream.
        if (m_buffered.getSize() == 0 && (sp.m_sshChannelEof || sp.m_sshChannelClosed)) {
            sp.m_connectionClosed = true;
            return false;
        }
    }
    const uint32_t take = m_buffered.getSize() < maxBytes ? m_buffered.getSize() : maxBytes;
    if (!buffer.append(m_buffered.getData(), take)) {
        log.logError("Out of memory for receive buffer..");
        return false;
    }
    // Removed only after the append succeeded, so running out of memory loses no bytes of the
    // stream.
    m_buffered.removeHead(take);
    return true;
}

// len goes in as the wanted count and comes back as the count delivered, on failure too. If 100
// are wanted and 60 arrive before a time-out, dest holds 60 bytes, len is 60 and the result is
// false.
bool SshChannelStream::readFully(uint8_t* dest, uint32_t& len, bool noWait, uint32_t timeoutMs,
                                 SocketParams& sp, LogBase& log) {
    const uint32_t want = len;
    len = 0;
    if (want == 0) {
        return true;
    }
    // Bytes left from an earlier call would otherwise be copied to dest ahead of the new ones.
    m_readScratch.clear();
    const bool ok = readN_ssh(want, m_readScratch, noWait, timeoutMs, sp, log);
    const uint32_t got = m_readScratch.getSize() < want ? m_readScratch.getSize() : want;
    if (got != 0) {
        std::memcpy(dest, m_readScratch.getData(), got);
    }
    len = got;
    return ok;
}

bool SshChannelStream::readN_ssh(uint32_t n, DataBuffer& buffer, bool noWait, uint32_t timeoutMs,
                                 SocketParams& sp, LogBase& log) {
    if (!buffer.expandBy(n + 1024)) {
        log.logError("Out of memory for receive buffer..");
        log.logDataUint32("numBytesRequested", n);
        return false;
    }
    uint32_t remaining = n;
    const uint32_t kept = m_buffered.getSize();
    if (kept != 0) {
        const uint32_t take = kept < n ? kept : n;
        if (!buffer.append(m_buffered.getData(), take)) {
            log.logError("Out of memory for receive buffer..");
            log.logDataUint32("numBytesRequested", n);
            return false;
        }
        m_buffered.removeHead(take);
        if (take == n) {
            // The request was met from kept bytes without any tunnel pass, so the progress is
            // reported here.
            if (sp.m_progressMonitor != nullptr) {
                sp.m_progressMonitor->consumeProgressNoHeartbeat(n, log);
            }
            return true;
        }
        remaining -= take;
    }
    // Holds only for a request of 0 bytes with nothing kept.
    if (remaining == 0) {
        return true;
    }
    if (noWait) {
        timeoutMs = kNoWaitTimeoutMs;
    }
    for (;;) {
        // The buffer may hold the caller's earlier data and the kept bytes, so each pass is
        // measured by growth.
        const uint32_t before = buffer.getSize();
        bool ok = false;
        do {
            ok = m_tunnel->receiveOnce(buffer, kTunnelPassBytes, timeoutMs, sp, log);
        } while (ok && buffer.getSize() == before);
        if (!ok) {
            sp.logSocketResults("readN_ssh", log);
            log.logDataUint32("idleTimeoutMs_wf", timeoutMs);
            return false;
        }
        const uint32_t got = buffer.getSize() - before;
        if (got == remaining) {
            return true;
        }
        // With 100 bytes still missing and a pass of 160, the last 60 move to m_buffered and the
        // buffer is shortened by 60.
        if (got > remaining) {
            const uint32_t surplus = got - remaining;
            // m_buffered is empty here: it either started empty or was drained whole before the
            // first pass. The surplus therefore becomes the head of the next read.
            if (!m_buffered.append(buffer.getData() + buffer.getSize() - surplus, surplus)) {
                log.logError("Out of memory for receive buffer..");
                log.logDataUint32("numBytesRequested", n);
                return false;
            }
            buffer.shorten(surplus);
            return true;
        }
        remaining -= got;
    }
}

bool SshChannelStream::write(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
                             SocketParams& sp, LogBase& log) {
    sent = 0;
    // The tunnel sends a DataBuffer: one that borrows the caller's bytes.
    DataBuffer view;
    (void)view.borrowData(data, len);
    // The view does not own the bytes, so data must stay valid until this call returns.
    return m_tunnel->sendBytes(view, 0, false, timeoutMs, sent, log, sp);
}

bool SshChannelStream::waitReadable(SocketParams& sp, LogBase& log) {
    // These bytes have already left the tunnel, so its wait could block although a read would
    // succeed at once.
    if (m_buffered.getSize() != 0) {
        return true;
    }
    return m_tunnel->waitForData(sp, log);
}

bool SshChannelStream::shutdown(LogBase& /*log*/) { return true; }

void SshChannelStream::close(bool /*quick*/, uint32_t maxWaitMs, ProgressMonitor* pm,
                             LogBase& log) {
    // The quick argument is not passed on. The kept bytes go only after the close, so nothing from
    // the old channel is served later.
    m_tunnel->closeConnection(true, true, maxWaitMs, log, pm, false);
    m_buffered.clear();
}

bool SshChannelStream::isConnected(LogBase& log) { return m_tunnel->isConnected(true, log); }

bool SshChannelStream::isSocketInvalid() { return m_tunnel->isSocketInvalid(); }

// Only the keep-alive setter has a result to pass on; the other options report true once their
// setter has been called. An option outside the list gives false.
bool SshChannelStream::setOption(StreamOption option, int32_t value, LogBase& log) {
    Socket2& t = *m_tunnel;
    switch (option) {
        case StreamOption::kRecvBufferSize:
            t.setSoRcvBuf(static_cast<uint32_t>(value), log);
            return true;
        case StreamOption::kSendBufferSize:
            t.setSoSndBuf(static_cast<uint32_t>(value), log);
            return true;
        case StreamOption::kTcpNoDelay:
            t.setTcpNoDelay(value != 0, log);
            return true;
        case StreamOption::kKeepAlive:
            return t.setKeepAlive(value != 0);
        case StreamOption::kRecvBandwidthLimit:
            t.setRecvBandwidthLimit(value);
            return true;
        case StreamOption::kSendBandwidthLimit:
            t.setSendBandwidthLimit(value);
            return true;
        case StreamOption::kPerfMonitor:
            t.setPerfMonitorEnabled(value != 0);
            return true;
    }
    return false;
}

ZavoraSocket* SshChannelStream::tcpSocket(RefPin<RefCountedObject>& keepAlive) {
    // The tunnel's socket belongs to its SSH transport, which is pinned so
    // that a tunnel dropping its transport meanwhile frees nothing.
    keepAlive = RefPin<RefCountedObject>::adopt(m_tunnel->getSshTransport().release());
    // The pointer is borrowed: the caller has to hold keepAlive for as long as it uses the socket.
    return m_tunnel->getUnderlyingSocket();
}

void SshChannelStream::describeSelf(StringBuffer& out) { (void)out.append("SSH channel"); }

}  // namespace zavora
