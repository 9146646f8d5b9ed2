// Moving bytes: receive passes, the byte-source and receive-more readers,
// sends, the output-sink write and the waits.
#include <cstring>

#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/io/zvIoParams.h"
#include "core/log/LogBase.h"
#include "core/os/Clock.h"
#include "net/conn/Socket2.h"
#include "net/conn/SshTunnelTransport.h"
#include "net/socket/SocketErrors.h"

namespace zavora {

namespace {

// receiveMore's time-out after a readability wait that stood for "0".
constexpr uint32_t kReceiveMoreAfterWaitMs = 30000;
// writeOutputBytes retries a partial send once when the connection's time-out
// lies in [kRetryMinMs, kRetryMaxMs].
constexpr uint32_t kRetryMinMs = 1;
constexpr uint32_t kRetryMaxMs = 1499;
// waitForRenegotiation polls the application's abort this often.
constexpr uint32_t kRenegotiationStepMs = 10;

}  // namespace

// Gives the socket view of the generic I/O parameters, or null when the connection is invalid or
// the parameters are of another kind. The static_cast checks nothing itself, so the
// m_isSocketParams test must come before it.
SocketParams* Socket2::socketParamsOf(_zvIoParams& params, LogBase& log) {
    if (!isValidSocket2()) {
        return nullptr;
    }
    if (!params.m_isSocketParams) {
        log.logError("Internal error: Socket/IO params not valid.");
        return nullptr;
    }
    return static_cast<SocketParams*>(&params);
}

// ---------------------------------------------------------------------------
// Receiving

bool Socket2::receivePass(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs,
                          SocketParams& sp, LogBase& log) {
    // Done here and not in the callers, so that each pass of their loops starts with newly
    // initialised flags.
    sp.initFlags();
    return readTop()->receivePass(buffer, maxBytes, timeoutMs, sp, log);
}

// receivePass takes no lock of its own, so its callers hold m_recvLock around it. This one holds
// the lock for a single pass.
bool Socket2::receiveOnce(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs,
                          SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    CritSecExitor lock(&m_recvLock);
    return receivePass(buffer, maxBytes, timeoutMs, sp, log);
}

// minTotal counts what the buffer already holds: with 30 bytes in it and a minimum of 100, passes
// run until 70 more have come, and with 100 in it nothing is received. A pass may overshoot the
// minimum. timeoutMs applies to each pass, not to the whole call.
bool Socket2::receiveAtLeast(DataBuffer& buffer, uint32_t minTotal, uint32_t maxBytesPerPass,
                             uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    while (buffer.getSize() < minTotal) {
        // Taken anew for each pass, so another receiver can get its turn between two passes.
        CritSecExitor lock(&m_recvLock);
        const uint32_t before = buffer.getSize();
        if (!receivePass(buffer, maxBytesPerPass, timeoutMs, sp, log)) {
            return false;
        }
        // A pass that ends the stream (TLS close_notify, SSH channel EOF or
        // close) brings no bytes and succeeds: asking again would only get
        // the same answer, forever.
        if (buffer.getSize() == before && (sp.m_connectionClosed || sp.m_receivedCloseNotify ||
                                           sp.m_sshChannelEof || sp.m_sshChannelClosed)) {
            // Whichever flag ended the stream, the caller can test this one. Bytes gathered by
            // earlier passes stay in the buffer although the result is false.
            sp.m_connectionClosed = true;
            return false;
        }
    }
    return true;
}

// The read-ahead bytes have their own lock, so adding to them does not wait for a receiver that
// holds m_recvLock.
bool Socket2::appendReceived(const uint8_t* data, uint32_t n) {
    if (!isValidSocket2()) {
        return false;
    }
    CritSecExitor lock(&m_readAheadLock);
    return m_readAhead.append(data, n);
}

// Receives into m_sourceBuffer and hands out at most maxLen bytes of it. If a pass brings 1000
// bytes and maxLen is 300, 300 are copied and 700 wait for the next call of this method or of
// _readSourceDb.
bool Socket2::_readSource(uint8_t* dest, uint32_t maxLen, uint32_t& numRead, bool& endOfStream,
                          _zvIoParams& params, uint32_t timeoutMs, LogBase& log) {
    numRead = 0;
    endOfStream = false;
    SocketParams* sp = socketParamsOf(params, log);
    if (sp == nullptr) {
        return false;
    }
    // Guards m_sourceBuffer as well as the pass, since _readSourceDb empties the same buffer.
    CritSecExitor lock(&m_recvLock);
    // A null destination or a zero length fails with endOfStream still false, so a bad call is not
    // taken for the end of the data.
    if (dest == nullptr || maxLen == 0) {
        return false;
    }
    while (m_sourceBuffer.getSize() == 0) {
        if (!receivePass(m_sourceBuffer, kStreamChunk, timeoutMs, *sp, log)) {
            sp->logSocketResults("receiveBytesFailure", log);
            log.logDataUint32("numBytesInBufferAfterFail", m_sourceBuffer.getSize());
            endOfStream = true;
            return false;
        }
    }
    const uint32_t have = m_sourceBuffer.getSize();
    const uint32_t n = maxLen < have ? maxLen : have;
    std::memcpy(dest, m_sourceBuffer.getData(), n);
    m_sourceBuffer.removeHead(n);
    numRead = n;
    // Bytes can be at hand while sp also records an error. They are still delivered with a true
    // result, and endOfStream carries the news.
    if (sp->hasAnyError()) {
        endOfStream = true;
    }
    return true;
}

// Appends to the caller's buffer without going through m_sourceBuffer. The maximum is ignored, so
// the caller must accept whatever one pass brings.
bool Socket2::_readSourceDb(DataBuffer& buffer, bool& endOfStream, _zvIoParams& params,
                            uint32_t /*maxBytes*/, uint32_t timeoutMs, LogBase& log) {
    endOfStream = false;
    SocketParams* sp = socketParamsOf(params, log);
    if (sp == nullptr) {
        return false;
    }
    CritSecExitor lock(&m_recvLock);
    // What _readSource left over is older than anything a new pass could bring. It goes out first
    // and alone, which keeps the bytes in order.
    if (m_sourceBuffer.getSize() != 0) {
        const bool ok = buffer.appendDb(m_sourceBuffer);
        m_sourceBuffer.clear();
        return ok;
    }
    // The buffer may hold earlier data, so progress is measured against its size at entry and not
    // against zero.
    const uint32_t before = buffer.getSize();
    while (buffer.getSize() == before) {
        if (!receivePass(buffer, kStreamChunk, timeoutMs, *sp, log)) {
            if (log.m_verboseLogging) {
                sp->logSocketResults("_readSourceDb", log);
            }
            endOfStream = true;
            return false;
        }
    }
    return true;
}

bool Socket2::receiveMore(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs,
                          bool& endOfStream, _zvIoParams& params, LogBase& log) {
    endOfStream = false;
    SocketParams* sp = socketParamsOf(params, log);
    if (sp == nullptr) {
        return false;
    }
    // Zero does not mean an immediate time-out here: the call first waits for readability, and
    // only then does the receive limit of 30000 ms start to count.
    if (timeoutMs == 0) {
        if (!waitForData(*sp, log)) {
            return false;
        }
        timeoutMs = kReceiveMoreAfterWaitMs;
    }
    const uint32_t before = buffer.getSize();
    const uint32_t startTick = os::getTickCount();
    if (!receiveOnce(buffer, maxBytes, timeoutMs, *sp, log)) {
        return false;
    }
    bool ok = true;
    while (buffer.getSize() == before) {
        // A tunnel channel's EOF or CLOSE ends the stream: nothing more comes.
        if (sp->m_sshChannelEof || sp->m_sshChannelClosed) {
            break;
        }
        const uint32_t now = os::getTickCount();
        if (now < startTick) {
            return false;
        }
        // The limit is tested between passes, and each pass may itself wait up to timeoutMs. With
        // 30000, an empty pass that ends after 29000 ms is followed by another full one, so the
        // call can last almost twice the limit.
        if (now - startTick >= timeoutMs) {
            log.logError("Timed out......");
            // The last pass succeeded without bytes, so the time-out is recorded here for callers
            // that test the flags.
            sp->m_timedOut = true;
            return false;
        }
        if (!receiveOnce(buffer, maxBytes, timeoutMs, *sp, log)) {
            ok = false;
            break;
        }
    }
    // Set apart from the result: a pass that brings bytes together with the channel's EOF gives
    // true and endOfStream true.
    endOfStream = sp->isSshChannelEof();
    return ok;
}

// Asks the same readTop() stream that receivePass reads from, so the answer concerns the source of
// the next pass.
bool Socket2::waitForData(SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    return readTop()->waitReadable(sp, log);
}

// True means that sending may go on, which includes connections with nothing to wait for. False
// means an invalid connection, a time-out or an abort.
bool Socket2::waitForRenegotiation(uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    if (!hasLayer(kLayerTls) || ownChannel() || !m_tls.isRenegotiating()) {
        return true;
    }
    // kNoWaitTimeoutMs becomes a budget of 0, which checks the engine once and then fails. A
    // time-out of 0 stands for the default send time-out.
    uint32_t budget = timeoutMs;
    if (timeoutMs == kNoWaitTimeoutMs) {
        budget = 0;
    } else if (timeoutMs == 0) {
        budget = kDefaultSendTimeoutMs;
    }
    // The engine's end of the renegotiation wakes the wait at once; with a
    // progress monitor the wait is cut in steps to poll the application's
    // abort.
    const uint32_t maxStep = sp.m_progressMonitor != nullptr ? kRenegotiationStepMs : budget;
    for (;;) {
        // Taking the smaller value keeps the subtraction below from wrapping around. With a
        // monitor, a budget of 25 ms is spent in steps of 10, 10 and 5.
        const uint32_t step = budget < maxStep ? budget : maxStep;
        if (m_tls.waitRenegotiationEnd(step)) {
            break;
        }
        budget -= step;
        if (budget == 0) {
            log.logError("Timeout waiting for another thread to finish renegotiation.");
            return false;
        }
        // Reached only with a progress monitor: without one the first step uses up the whole
        // budget.
        if (sp.pollAbort(log)) {
            log.logError(
                "Application aborted while waiting for another thread to finish renegotiation.");
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Sending

bool Socket2::sendPass(const uint8_t* data, uint32_t len, uint32_t chunkSize, bool noWait,
                       uint32_t timeoutMs, uint32_t& sent, const char* abortText, LogBase& log,
                       SocketParams& sp) {
    sp.initFlags();
    sent = 0;
    bool ok = false;
    {
        // Held over the wait and the write together, so no other sendPass can write between them.
        // It is released before the abort poll that follows a successful write.
        CritSecExitor lock(&m_sendLock);
        // A renegotiation of a TLS channel ends first (nothing to wait for
        // otherwise).
        if (!waitForRenegotiation(timeoutMs, sp, log)) {
            return false;
        }
        ok = top()->writeChunked(data, len, chunkSize, noWait, timeoutMs, sent, sp, log);
    }
    // An abort turns a completed write into a failure, yet the bytes are out and sent still counts
    // them.
    if (ok && sp.m_progressMonitor != nullptr && sp.pollAbort(log)) {
        log.logError(abortText);
        return false;
    }
    return ok;
}

bool Socket2::sendBytesPartial(const uint8_t* data, uint32_t len, uint32_t chunkSize, bool noWait,
                               uint32_t timeoutMs, uint32_t& sent, LogBase& log, SocketParams& sp) {
    sent = 0;
    if (!isValidSocket2()) {
        return false;
    }
    return sendPass(data, len, chunkSize, noWait, timeoutMs, sent,
                    "Socket SendBytes2 aborted by application.", log, sp);
}

// Shares sendPass with sendBytesPartial. Only the form of the data and the abort text in the log
// differ.
bool Socket2::sendBytes(const DataBuffer& data, uint32_t chunkSize, bool noWait, uint32_t timeoutMs,
                        uint32_t& sent, LogBase& log, SocketParams& sp) {
    sent = 0;
    if (!isValidSocket2()) {
        return false;
    }
    return sendPass(data.getData(), data.getSize(), chunkSize, noWait, timeoutMs, sent,
                    "Socket SendBytes aborted by application.", log, sp);
}

bool Socket2::sendBytesLogPartial(const uint8_t* data, uint32_t len, uint32_t chunkSize,
                                  uint32_t timeoutMs, LogBase& log, SocketParams& sp) {
    uint32_t sent = 0;
    if (sendBytesPartial(data, len, chunkSize, false, timeoutMs, sent, log, sp)) {
        return true;
    }
    // The counts are logged only when a time-out is the sole error and something went out: 400 of
    // 1000 bytes sent gives 400 sent and 600 unsent.
    if (sent != 0 && sp.hasOnlyTimeout()) {
        log.logError("Timeout after partial send.");
        log.logDataUint32("numBytesSent", sent);
        log.logDataUint32("numBytesUnsent", len - sent);
    }
    return false;
}

bool Socket2::writeOutputBytes(const uint8_t* data, uint32_t n, _zvIoParams& params, LogBase& log) {
    SocketParams* sp = socketParamsOf(params, log);
    if (sp == nullptr) {
        return false;
    }
    const uint32_t timeoutMs = getTimeoutMs();
    uint32_t sent = 0;
    if (sendBytesPartial(data, n, kStreamChunk, false, timeoutMs, sent, log, *sp)) {
        return true;
    }
    // A short time-out gets one more chance for what is left.
    if (sent == 0 || sent >= n || !sp->hasOnlyTimeout() || timeoutMs < kRetryMinMs ||
        timeoutMs > kRetryMaxMs) {
        // With a time-out of 1000 ms, 300 of 1000 bytes sent leads to a second try. With 0 or 1500
        // ms, or when nothing was sent, the first failure is final.
        return false;
    }
    // The second try starts right after the last byte sent, and sent < n guarantees that something
    // is left. Its own count is dropped: the result is true only if the whole rest went out.
    uint32_t sentAgain = 0;
    return sendBytesPartial(data + sent, n - sent, kStreamChunk, false, timeoutMs, sentAgain, log,
                            *sp);
}

}  // namespace zavora
