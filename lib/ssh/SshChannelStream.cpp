/*
 * Presents one channel of an SSH tunnel transport as a byte stream. The stream holds a counted
 * reference to the transport; methods pin it through transport() for the length of a call, so
 * another thread may detach it meanwhile. Reads go down through receiveSome or receivePass to
 * channelRead, and bytes beyond what a caller wanted wait in m_buffered, guarded by the read lock.
 * Writes have a lock of their own, so a waiting read does not hold them up. The channel number is
 * atomic, with -1 for no channel, and the end flag stays set until openChannel starts a new
 * channel.
 */
#include "ssh/SshChannelStream.h"

#include <cstring>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/socket/SocketErrors.h"

namespace zavora {

// The transport must not be null, as its count is raised unchecked; createNew tests for that
// first.
SshChannelStream::SshChannelStream(SshTunnelTransport* transport, int32_t channelNum)
    : m_transport(transport), m_channelNum(channelNum) {
    m_transport->incRefCount();
}

SshChannelStream::~SshChannelStream() {
    LogNull quiet;
    close(false, 0, nullptr, quiet);
    // Detached from the member before it is released, so nothing can pin it through this stream
    // any more. The number is taken and cleared in one exchange.
    SshTunnelTransport* transport = exchangeTransport(nullptr);
    sshReleaseTransport(transport, m_channelNum.exchange(-1), quiet);
}

// Null means either no transport or no memory; the nothrow form turns a failed allocation into a
// null result instead of an exception.
SshChannelStream* SshChannelStream::createNew(SshTunnelTransport* transport, int32_t channelNum) {
    if (transport == nullptr) {
        return nullptr;
    }
    return new (std::nothrow) SshChannelStream(transport, channelNum);
}

// Changes no reference count: the stream's reference to the old transport passes to the caller,
// who must release it or hand it on.
SshTunnelTransport* SshChannelStream::exchangeTransport(SshTunnelTransport* transport) {
    CritSecExitor lock(this);
    SshTunnelTransport* old = m_transport;
    m_transport = transport;
    return old;
}

void SshChannelStream::dropTransport() {
    SshTunnelTransport* old = exchangeTransport(nullptr);
    m_channelNum.store(-1, std::memory_order_release);
    if (old != nullptr) {
        // Released after exchangeTransport has let go of the stream's lock, so a transport that
        // dies here is not torn down under it.
        old->decRefCount();
    }
}

RefPin<SshTunnelTransport> SshChannelStream::transport() {
    // The pointer is read and pinned under one lock. Otherwise another thread could detach the
    // transport and drop its last reference in between.
    CritSecExitor lock(this);
    return RefPin<SshTunnelTransport>(m_transport);
}

int32_t SshChannelStream::channelNum() {
    // Gives 0 without a transport, but -1 with a transport that has no channel, so a caller has to
    // tell the two apart.
    return transport() ? m_channelNum.load(std::memory_order_acquire) : 0;
}

// The caller takes over the stream's reference. The channel number is left as it was, unlike in
// dropTransport.
SshTunnelTransport* SshChannelStream::takeTransport() { return exchangeTransport(nullptr); }

// One pass over the channel, with the read lock held through the network wait, so there is one
// reader at a time. Success does not promise bytes. The lock is re-entrant: the callers in this
// class already hold it.
bool SshChannelStream::channelRead(DataBuffer& buffer, uint32_t timeoutMs, SocketParams& sp,
                                   LogBase& log) {
    CritSecExitor lock(&m_readLock);
    sp.initFlags();
    RefPin<SshTunnelTransport> t = transport();
    if (!t) {
        log.logError("This socket is not connected");
        sp.m_fatalError = true;
        return false;
    }
    const int32_t channel = m_channelNum.load(std::memory_order_acquire);
    if (channel == -1) {
        log.logError("No SSH channel for reading.");
        return false;
    }
    bool drop = false;
    const bool ok = sshReadTunnelChannel(*t, channel, buffer, timeoutMs, sp, log, drop);
    // This call's own pin goes first, so that it does not keep the transport alive past the drop.
    t.reset();
    if (drop) {
        dropTransport();
    }
    // No byte follows the channel's EOF or CLOSE (RFC 4254 section 5.3).
    if (ok && (sp.m_sshChannelEof || sp.m_sshChannelClosed)) {
        // Set even when the same pass brought the last bytes. The callers deliver those first and
        // report the end on their next call.
        m_channelEnded.store(true, std::memory_order_release);
    }
    return ok;
}

// Repeats passes until the buffer grows, since a pass can succeed without data. The timeout
// applies to each pass, not to the whole call. If the last bytes arrive together with the
// channel's end, this returns true, and the check at the top reports the closed connection next
// time.
bool SshChannelStream::receiveSome(DataBuffer& buffer, uint32_t timeoutMs, SocketParams& sp,
                                   LogBase& log) {
    const uint32_t before = buffer.getSize();
    for (;;) {
        if (m_channelEnded.load(std::memory_order_acquire)) {
            sp.initFlags();
            sp.m_connectionClosed = true;
            return false;
        }
        if (!channelRead(buffer, timeoutMs, sp, log)) {
            return false;
        }
        if (buffer.getSize() != before) {
            return true;
        }
        if (m_channelEnded.load(std::memory_order_acquire)) {
            sp.m_connectionClosed = true;
            return false;
        }
    }
}

bool SshChannelStream::read(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs,
                            SocketParams& sp, LogBase& log) {
    CritSecExitor lock(&m_readLock);
    if (maxBytes == 0) {
        return false;
    }
    if (m_buffered.getSize() == 0 && !receiveSome(m_buffered, timeoutMs, sp, log)) {
        return false;
    }
    // The pass goes into m_buffered whole and the caller gets its share from the front: of 5000
    // bytes received with maxBytes 1000, 4000 stay for the next read.
    const uint32_t take = m_buffered.getSize() < maxBytes ? m_buffered.getSize() : maxBytes;
    if (!buffer.append(m_buffered.getData(), take)) {
        log.logError("Out of memory for receive buffer..");
        return false;
    }
    // Removed after the append succeeded, so running out of memory loses nothing from the kept
    // bytes.
    m_buffered.removeHead(take);
    return true;
}

bool SshChannelStream::readFully(uint8_t* dest, uint32_t& len, bool noWait, uint32_t timeoutMs,
                                 SocketParams& sp, LogBase& log) {
    // len goes in as the number wanted and comes out as the number copied. On failure it can lie
    // between the two, and dest then holds that many valid bytes.
    const uint32_t want = len;
    len = 0;
    if (want == 0) {
        return true;
    }
    CritSecExitor lock(&m_readLock);
    m_readScratch.clear();
    const bool ok = readN_ssh(want, m_readScratch, noWait, timeoutMs, sp, log);
    // Capped because a readN_ssh that could not store its surplus leaves more than want bytes in
    // the scratch buffer, while dest has room for want.
    const uint32_t got = m_readScratch.getSize() < want ? m_readScratch.getSize() : want;
    if (got != 0) {
        std::memcpy(dest, m_readScratch.getData(), got);
    }
    len = got;
    return ok;
}

// Appends n bytes, kept ones first and then as many passes as it takes. For n = 100 with 30 kept,
// 70 remain; a pass of 50 leaves 20; a pass of 60 is 40 too many, and those 40 move to m_buffered
// and are cut from the caller's buffer. On failure the bytes received so far stay in the buffer,
// which is how readFully can report a partial count.
bool SshChannelStream::readN_ssh(uint32_t n, DataBuffer& buffer, bool noWait, uint32_t timeoutMs,
                                 SocketParams& sp, LogBase& log) {
    CritSecExitor lock(&m_readLock);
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
            if (sp.m_progressMonitor != nullptr) {
                sp.m_progressMonitor->consumeProgressNoHeartbeat(n, log);
            }
            return true;
        }
        remaining -= take;
    }
    // Reached with 0 when n is 0 and nothing was kept. Without this return the loop would wait for
    // data nobody asked for.
    if (remaining == 0) {
        return true;
    }
    // With noWait the channel is polled until the first bytes (kept ones
    // count); the rest then waits timeoutMs, so that a read that found the
    // head of what it asks for is not cut short by its tail still on the way.
    bool poll = noWait && remaining == n;
    for (;;) {
        const uint32_t before = buffer.getSize();
        const uint32_t passTimeoutMs = poll ? kNoWaitTimeoutMs : timeoutMs;
        if (!receiveSome(buffer, passTimeoutMs, sp, log)) {
            sp.logSocketResults("readN_ssh", log);
            log.logDataUint32("idleTimeoutMs_wf", passTimeoutMs);
            return false;
        }
        poll = false;
        const uint32_t got = buffer.getSize() - before;
        if (got == remaining) {
            return true;
        }
        if (got > remaining) {
            const uint32_t surplus = got - remaining;
            // Copied before shorten cuts the tail off, as the surplus exists nowhere else.
            // m_buffered is empty here: a kept amount larger than n would have returned above.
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

bool SshChannelStream::receivePass(DataBuffer& buffer, uint32_t /*maxBytes*/, uint32_t timeoutMs,
                                   SocketParams& sp, LogBase& log) {
    CritSecExitor lock(&m_readLock);
    // Kept bytes come before anything newer from the channel, so the order of the stream holds.
    // They are handed over whole without touching the network, and since maxBytes is not applied
    // the caller can get more than it named.
    if (m_buffered.getSize() != 0) {
        sp.initFlags();
        if (!buffer.appendDb(m_buffered)) {
            log.logError("Out of memory for receive buffer..");
            return false;
        }
        m_buffered.clear();
        return true;
    }
    if (m_channelEnded.load(std::memory_order_acquire)) {
        // A pass reported the channel's end already (its EOF or CLOSE, maybe
        // with the last bytes): as at the end of a TCP stream, nothing more
        // comes, and the caller learns it at once.
        sp.initFlags();
        sp.m_connectionClosed = true;
        return false;
    }
    // A single pass, unlike receiveSome: the caller can get true with no new bytes and has to be
    // ready to call again.
    return channelRead(buffer, timeoutMs, sp, log);
}

bool SshChannelStream::writeChunked(const uint8_t* data, uint32_t len, uint32_t chunkSize,
                                    bool noWait, uint32_t timeoutMs, uint32_t& sent,
                                    SocketParams& sp, LogBase& log) {
    sp.initFlags();
    // sent ends as 0 or as len, never as a part of it; it is set to len after the whole send
    // succeeded.
    sent = 0;
    RefPin<SshTunnelTransport> t = transport();
    if (!t) {
        log.logError("No socket exists for sending.");
        return false;
    }
    CritSecExitor lock(&m_sendLock);
    // The number is read once the send lock is held, so a writer that waited its turn uses the
    // channel current by then, not the one from when it was called.
    if (!sshSendTunnelChannel(*t, m_channelNum.load(std::memory_order_acquire), data, len,
                              chunkSize, noWait, timeoutMs, sp, log)) {
        return false;
    }
    sent = len;
    return true;
}

bool SshChannelStream::write(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
                             SocketParams& sp, LogBase& log) {
    if (!writeChunked(data, len, 0, false, timeoutMs, sent, sp, log)) {
        return false;
    }
    // The abort is polled after the data went out, so false can come back with sent equal to len.
    if (sp.m_progressMonitor != nullptr && sp.pollAbort(log)) {
        log.logError("Socket SendBytes aborted by application.");
        return false;
    }
    return true;
}

bool SshChannelStream::waitReadable(SocketParams& sp, LogBase& log) {
    // The channel's end (the next read ends at once), as a TCP stream at its
    // end is readable, or kept bytes. These belong to the reading thread:
    // while another thread reads, they are its own, and the wait is the
    // transport's.
    if (m_channelEnded.load(std::memory_order_acquire)) {
        return true;
    }
    {
        // With a wait of 0 the lock is tried, not waited for, and held() tells whether it was
        // taken. The block ends before the wait below, so a waiting thread does not shut out a
        // reader.
        CritSecExitor lock(&m_readLock, 0);
        if (lock.held() && m_buffered.getSize() != 0) {
            return true;
        }
    }
    RefPin<SshTunnelTransport> t = transport();
    // Waits on the transport's connection, which other channels can share, so true does not
    // promise bytes for this channel.
    return t && t->connection().waitReadable(sp, log);
}

// Does nothing and reports success; ending the channel is left to close.
bool SshChannelStream::shutdown(LogBase& /*log*/) { return true; }

void SshChannelStream::close(const StreamClose& how, LogBase& log) {
    if (RefPin<SshTunnelTransport> t = transport()) {
        SocketParams sp(how.pm);
        SshReadParams rp;
        t->getReadTimeouts(rp);
        // closeChannel takes a pin of its own. Keeping this one would hold the transport alive
        // after closeChannel dropped it for a lost connection.
        t.reset();
        (void)closeChannel(rp, sp, log);
    }
    // The kept bytes go, unless another thread is reading: they are its.
    CritSecExitor lock(&m_readLock, 0);
    if (lock.held()) {
        m_buffered.clear();
    }
}

bool SshChannelStream::closeChannel(SshReadParams& rp, SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "sshCloseChannel");
    if (rp.m_expectHandler && rp.m_pHandler == nullptr) {
        // Logged and nothing more: the close goes on without a handler.
        log.logError("No m_pHandler.");
    }
    RefPin<SshTunnelTransport> t = transport();
    if (!t) {
        log.logError("No SSH connection exists.");
        return false;
    }
    bool disconnected = false;
    const bool ok = sshCloseTunnelChannel(*t, m_channelNum.load(std::memory_order_acquire), rp, sp,
                                          log, disconnected);
    // Cleared whether or not the close succeeded, so the number is not used again. The transport
    // stays attached unless the connection was lost, and openChannel can then open another channel
    // on it.
    m_channelNum.store(-1, std::memory_order_release);
    if (disconnected) {
        t.reset();
        dropTransport();
    }
    return ok;
}

bool SshChannelStream::openChannel(const StringBuffer& host, int32_t port, uint32_t localWindow,
                                   uint32_t maxPacket, SshChannelOpen& result, SshReadParams& rp,
                                   SocketParams& sp, LogBase& log) {
    RefPin<SshTunnelTransport> t = transport();
    if (!t) {
        result.noChannel = true;
        return false;
    }
    // The old number is taken out in one step, so two callers cannot both end the same channel,
    // and reads starting now find no channel. Whether the old one ended well does not matter for
    // opening the new one.
    const int32_t current = m_channelNum.exchange(-1);
    if (current != -1) {
        bool disconnected = false;
        (void)t->endChannel(current, true, disconnected, rp, sp, log);
    }
    // A new channel: nothing kept from the old one, and no end seen yet.
    {
        // Waits for a read still running on the old channel, so it cannot add old bytes after the
        // clear. The end flag must fall as well, or reads on the new channel would report its end
        // at once.
        CritSecExitor lock(&m_readLock);
        m_buffered.clear();
        m_channelEnded.store(false, std::memory_order_release);
    }
    if (log.m_verboseLogging) {
        log.logInfo("Opening new SSH channel within SSH tunnel.");
    }
    const bool ok = t->openDirectChannel(host, port, localWindow, maxPacket, result, rp, sp, log);
    if (ok) {
        // Published after the open succeeded. A failure without a disconnect leaves -1 and keeps
        // the transport for another try.
        m_channelNum.store(result.channelNum, std::memory_order_release);
    } else if (result.disconnected) {
        t.reset();
        dropTransport();
    }
    return ok;
}

bool SshChannelStream::channelConnected(bool checkChannel, LogBase& log) {
    RefPin<SshTunnelTransport> t = transport();
    return t && sshTunnelChannelConnected(*t, m_channelNum.load(std::memory_order_acquire),
                                          checkChannel, log);
}

void SshChannelStream::closeTunnel(SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "sshCloseTunnel");
    // Detached before the disconnect, so new calls on this stream fail at once, while calls that
    // already pinned the transport keep it valid until they finish.
    SshTunnelTransport* old = exchangeTransport(nullptr);
    m_channelNum.store(-1, std::memory_order_release);
    sshDisconnectTransport(old, sp, log);
}

bool SshChannelStream::isConnected(LogBase& log) { return channelConnected(true, log); }

bool SshChannelStream::isSocketInvalid() {
    RefPin<SshTunnelTransport> t = transport();
    // A stream without a transport counts as having an invalid socket.
    return !t || t->connection().isSocketInvalid();
}

bool SshChannelStream::setOption(StreamOption option, int32_t value, LogBase& log) {
    RefPin<SshTunnelTransport> t = transport();
    if (!t) {
        return false;
    }
    // A buffer size of 0 leaves the size as it is.
    const bool sizeLeft = value == 0 && (option == StreamOption::kRecvBufferSize ||
                                         option == StreamOption::kSendBufferSize);
    // A size left alone reports success without reaching the connection. Other options act on the
    // transport's connection, and so on whatever channels share it.
    return sizeLeft || t->connection().setOption(option, value, log);
}

ZavoraSocket* SshChannelStream::tcpSocket(RefPin<RefCountedObject>& keepAlive) {
    // The socket belongs to the transport, which its connection pins, so
    // that a stream dropping its transport meanwhile frees nothing.
    RefPin<SshTunnelTransport> t = transport();
    if (!t) {
        // Cleared so the caller does not go on holding an earlier pin beside a null socket.
        // Otherwise the returned pointer is to be used while keepAlive is held.
        keepAlive.reset();
        return nullptr;
    }
    return t->connection().tcpSocket(keepAlive);
}

bool SshChannelStream::measure(const StreamMeasure& what, LogBase& log) {
    RefPin<SshTunnelTransport> t = transport();
    return t && t->connection().measure(what, log);
}

void SshChannelStream::describeSelf(StringBuffer& out) { (void)out.append("SSH channel"); }

}  // namespace zavora
