/*
 * Passes reads and writes to the layer below while counting the bytes moved, and injects a reset
 * or a time-out once a set count is reached. The counts come from what the layer below really
 * moved, not from what was asked. A reset is permanent: m_reset makes later calls fail without
 * touching the layer below.
 */
#include "support/FaultyStream.h"

#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"

namespace zvtest {

bool FaultyStream::failReset(zavora::SocketParams& sp, zavora::LogBase& log) {
    sp.initFlags();
    sp.m_connectionClosed = true;
    log.logError("Connection reset (injected).");
    return false;
}

void FaultyStream::reset(zavora::LogBase& log) {
    // The flag makes repeated calls harmless: the layer below is closed once.
    if (!m_reset) {
        m_reset = true;
        below()->close(true, 0, nullptr, log);
    }
}

bool FaultyStream::read(zavora::DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs,
                        zavora::SocketParams& sp, zavora::LogBase& log) {
    // The read that reaches the limit still succeeds, and the next one fails here. A limit of 0
    // fails the first read. Reset is tested before stall, so it wins when both are due.
    if (m_reset || m_read >= m_resetAfter) {
        reset(log);
        return failReset(sp, log);
    }
    if (m_read >= m_stallAfter) {
        sp.initFlags();
        sp.m_timedOut = true;
        log.logError("Receive timed out (injected).");
        return false;
    }
    uint64_t want = maxBytes;
    if (m_maxPerRead != 0 && want > m_maxPerRead) {
        want = m_maxPerRead;
    }
    // Both limits are above m_read here, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes read, a request for 100 becomes 2.
    const uint64_t limit = m_resetAfter < m_stallAfter ? m_resetAfter : m_stallAfter;
    if (want > limit - m_read) {
        want = limit - m_read;
    }
    // The buffer may already hold data, so its growth is what counts.
    const uint32_t before = buffer.getSize();
    if (!below()->read(buffer, static_cast<uint32_t>(want), timeoutMs, sp, log)) {
        return false;
    }
    m_read += buffer.getSize() - before;
    return true;
}

bool FaultyStream::write(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
                         zavora::SocketParams& sp, zavora::LogBase& log) {
    sent = 0;
    if (m_reset) {
        return failReset(sp, log);
    }
    const uint64_t room = m_resetAfterWritten - m_written;
    // A write that exactly fills the room is not cut. With a limit of 100 and 90 written, 10 bytes
    // pass normally, while 25 send 10 and then reset.
    const bool cut = len > room;
    const bool ok = below()->write(data, cut ? static_cast<uint32_t>(room) : len, timeoutMs, sent,
                                   sp, log);
    m_written += sent;
    if (ok && cut) {
        reset(log);
        return failReset(sp, log);
    }
    return ok;
}

bool FaultyStream::waitReadable(zavora::SocketParams& sp, zavora::LogBase& log) {
    return !m_reset && below()->waitReadable(sp, log);
}

bool FaultyStream::isConnected(zavora::LogBase& log) {
    return !m_reset && below()->isConnected(log);
}

void FaultyStream::describeSelf(zavora::StringBuffer& out) { (void)out.append("Faulty"); }

zavora::ByteStream* FaultyLayer::layerOver(zavora::ByteStream* connected) {
    auto* f = new FaultyStream(connected);
    f->setMaxPerRead(maxPerRead);
    f->setResetAfter(resetAfter);
    ++made;
    last = zavora::RefPin<FaultyStream>(f);
    return f;
}

}  // namespace zvtest
