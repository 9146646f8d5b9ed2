/*
 * Wraps one Socket2 connection and can keep a record of its traffic in memory, in a session file
 * or in both. Byte sends and reads go to the socket and their data to logTraffic, while
 * logDirection marks each change of direction. Bytes received beyond what a read wanted go back
 * into the socket's buffer; they are recorded on arrival and not again when they are read.
 * m_socket is null while there is no connection, so connect comes first, and markLost clears the
 * pointer again when a send or a counted read finds the connection gone.
 */
#include "net/conn/LoggedSocket2.h"

#include <cstring>

#include "core/buffer/DataBufferView.h"
#include "core/fs/FileHelpers.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/io/zvFileDataSource.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/conn/Socket2.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTcp.h"
#include "net/socket/clsTls.h"

namespace zavora {

namespace {

// Indexed by the direction value, so the order has to match the kDir constants. The empty entry 0
// writes nothing to the record.
constexpr const char* kHeaders[] = {
    "",
    "\r\n---- Sending ----\r\n",
    "\r\n---- Received ----\r\n",
    "\r\n---- Not Connected ----\r\n",
};

// readNToOutput asks each receive for at least this much (or what is still
// wanted, when less).
constexpr uint32_t kReadAtLeast = 4096;
// ... and lets one receive pass bring at most this much.
constexpr uint32_t kReadPassMax = 65536;
// receiveUntilMatch's first receive size.
constexpr uint32_t kMatchRecvSize = 65536;
// A plain TCP connection's close waits at most this long.
constexpr uint32_t kTcpCloseWaitMs = 5;

}  // namespace

LoggedSocket2::LoggedSocket2() { m_outputKind = 8; }

LoggedSocket2::~LoggedSocket2() { releaseSocket(); }

// The member is cleared before the reference is dropped, so code reached from the release already
// sees no connection. Without a socket it does nothing, and callers need not check.
void LoggedSocket2::releaseSocket() {
    Socket2* s = m_socket;
    m_socket = nullptr;
    if (s != nullptr) {
        s->decRefCount();
    }
}

// ---------------------------------------------------------------------------
// The record

void LoggedSocket2::logDirection(uint32_t direction) {
    // A header is written only at a change: two sends and then a receive give one "Sending" and
    // one "Received" header. A value outside the table writes none but is still remembered.
    if (direction != m_lastDirection && direction < sizeof(kHeaders) / sizeof(kHeaders[0])) {
        const char* header = kHeaders[direction];
        logTraffic(reinterpret_cast<const uint8_t*>(header),
                   static_cast<uint32_t>(std::strlen(header)));
    }
    m_lastDirection = direction;
}

void LoggedSocket2::logTraffic(const uint8_t* data, uint32_t n) {
    if (data == nullptr || n == 0) {
        return;
    }
    // The two records are switched separately, so the same bytes may go to both.
    if (m_keepMemoryLog) {
        (void)m_memoryLog.append(data, n);
    }
    if (m_keepSessionLog && !m_sessionLogPath.isEmpty()) {
        // The record is a diagnostic: a failing write never fails the transfer.
        (void)appendDataToFile(m_sessionLogPath, data, n, nullptr);
    }
}

// The record belongs to this object and not to the socket, so the header can still be written
// after the release. m_socket is null afterwards, and callers must not use it again.
void LoggedSocket2::markLost() {
    releaseSocket();
    logDirection(kDirNotConnected);
}

// ---------------------------------------------------------------------------
// Connecting and sending

bool LoggedSocket2::connect(const StringBuffer& host, int32_t port, bool tls, _clsTls& settings,
                            uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    // An earlier connection is let go first, so a failed connect leaves no socket at all rather
    // than the old one.
    releaseSocket();
    Socket2* s = Socket2::createNew();
    if (s == nullptr) {
        log.logError("Failed to create the connection object.");
        return false;
    }
    s->incRefCount();
    // Stored before connecting, so that releaseSocket returns the reference taken above on the
    // failure path too.
    m_socket = s;
    if (!s->socket2Connect(host, port, tls, settings, timeoutMs, sp, log)) {
        releaseSocket();
        return false;
    }
    return true;
}

bool LoggedSocket2::sendBytes(const uint8_t* data, uint32_t len, uint32_t pieceSize,
                              uint32_t timeoutMs, _clsTcp& settings, LogBase& log,
                              SocketParams& sp) {
    // Tested before the socket, so sending nothing succeeds even without a connection.
    if (len == 0) {
        return true;
    }
    if (m_socket == nullptr) {
        return false;
    }
    m_socket->setSendBandwidthLimit(settings.maxSendBandwidth);
    // Recorded only once the send has succeeded, so the bytes of a failed send do not appear in
    // the record.
    if (m_socket->sendBytesLogPartial(data, len, pieceSize, timeoutMs, log, sp)) {
        logDirection(kDirSending);
        logTraffic(data, len);
        return true;
    }
    // A send can fail while the connection is still up, for example by a time-out. The socket is
    // dropped only when it no longer reports being connected.
    if (!m_socket->isConnected(true, log)) {
        markLost();
    }
    return false;
}

bool LoggedSocket2::writeOutputBytes(const uint8_t* data, uint32_t n, _zvIoParams& params,
                                     LogBase& log) {
    if (n == 0) {
        return true;
    }
    if (m_socket == nullptr) {
        return false;
    }
    // Recorded ahead of the write, unlike in sendBytes, so these bytes are in the record even when
    // the write fails.
    logDirection(kDirSending);
    logTraffic(data, n);
    return m_socket->writeOutputBytes(data, n, params, log);
}

bool LoggedSocket2::sendFile(XString& path, int64_t offset, int64_t count, _clsTcp& settings,
                             LogBase& log, SocketParams& sp) {
    LogContextExitor ctx(log, "sendFile");
    log.logDataX("filePath", path);
    if (m_socket == nullptr) {
        log.logError("no socket connection.");
        return false;
    }
    m_socket->setSendBandwidthLimit(settings.maxSendBandwidth);
    _zvFileDataSource source;
    if (!source.openDataSourceFile(path, log)) {
        return false;
    }
    if (offset != 0 && !source.seekAbsolute(offset, log)) {
        return false;
    }
    // A count of 0 means everything from the offset to the end of the file. Both copies write
    // directly to the socket, not through this object's writeOutputBytes, so its logTraffic does
    // not get the file's contents.
    if (count != 0) {
        return source.copyNToOutput(*m_socket, count, sp, 0, log);
    }
    uint64_t copied = 0;
    return source.copyToOutput(*m_socket, copied, sp, 0, log);
}

// ---------------------------------------------------------------------------
// Receiving

bool LoggedSocket2::readNToOutput(uint64_t n, _zvOutput& out, bool discard, bool stopAtClose,
                                  uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    if (n == 0) {
        return true;
    }
    logDirection(kDirReceived);
    if (m_socket == nullptr) {
        return false;
    }

    // Bytes already received (and recorded when they arrived) come first.
    DataBufferView* ahead = m_socket->getBufferedData();
    const uint32_t have = ahead->getViewSize();
    if (have != 0) {
        // n has 64 bits, so it is compared first and narrowed only when it is the smaller value
        // and therefore fits.
        const uint32_t take = n < have ? static_cast<uint32_t>(n) : have;
        // The bytes are consumed only after a successful write, so a failing output leaves them in
        // the buffer. With `discard` they are consumed without being written.
        if (!discard && !out.writeBytes(ahead->getViewData(), take, sp, log)) {
            log.logError("Failed to send bytes to the output.");
            return false;
        }
        (void)ahead->consume(take);
        n -= take;
        if (n == 0) {
            return true;
        }
    }

    DataBuffer received;
    while (m_socket != nullptr) {
        // Example: of 10000 wanted bytes 3000 were buffered, so 7000 remain and 4096 are asked
        // for. If 5000 arrive, 2000 remain and 2000 are asked for. If 6000 arrive then, 2000 go
        // out and 4000 go back to the socket.
        const uint32_t want = n < kReadAtLeast ? static_cast<uint32_t>(n) : kReadAtLeast;
        const bool ok = m_socket->receiveAtLeast(received, want, kReadPassMax, timeoutMs, sp, log);
        // Not a reason to leave yet: a failing receive may still have brought bytes, which are
        // written and recorded before the failure is dealt with.
        if (!ok) {
            sp.logSocketResults("readNToOutput", log);
        }
        const uint32_t got = received.getSize();
        if (got >= n) {
            // receiveAtLeast succeeds once it holds what is wanted, so this
            // is a success: exactly n bytes out, the rest back for the next
            // read. All of them are recorded now, as they arrived.
            const uint32_t wanted = static_cast<uint32_t>(n);
            if (!discard && !out.writeBytes(received.getData(), wanted, sp, log)) {
                log.logError("Failed to send received bytes to the output. (2)");
                return false;
            }
            logTraffic(received.getData(), got);
            if (got > wanted) {
                (void)m_socket->appendReceived(received.getData() + wanted, got - wanted);
            }
            return true;
        }
        if (got != 0) {
            if (!discard && !out.writeBytes(received.getData(), got, sp, log)) {
                log.logError("Failed to send received bytes to the output.");
                return false;
            }
            logTraffic(received.getData(), got);
            // Emptied so that the size taken in the next pass counts new bytes only.
            received.clear();
        }
        if (!ok) {
            // The "Not Connected" header follows the bytes that arrived.
            // The stream's end (the peer's close, or a TLS close_notify
            // before it) ends a read that stops at the close.
            bool lost = false;
            if (sp.m_connectionClosed || !m_socket->isConnected(true, log)) {
                markLost();
                lost = true;
            }
            // An abort fails the read even when the stream has ended too, so a caller reading up
            // to the close does not take a cut-off transfer for a whole one.
            if (sp.m_aborted) {
                return false;
            }
            // A time-out on a live connection leaves `lost` false and fails even with stopAtClose.
            // With stopAtClose, success can therefore mean fewer than n bytes.
            return stopAtClose && lost;
        }
        n -= got;
    }
    return false;
}

bool LoggedSocket2::readNToBuffer(uint32_t n, DataBuffer& out, uint32_t timeoutMs, SocketParams& sp,
                                  LogBase& log) {
    OutputDataBuffer sink(&out);
    // stopAtClose is off, so true means that all n bytes came. After a failure `out` may hold a
    // part of them.
    return readNToOutput(n, sink, false, false, timeoutMs, sp, log);
}

bool LoggedSocket2::receiveUntilMatch(const char* pattern1, const char* pattern2, DataBuffer& out,
                                      uint32_t timeoutMs, SocketParams& sp, LogBase& log,
                                      uint32_t maxBytes) {
    // Refused before `out` is cleared, so in this one case the caller's buffer keeps its contents.
    if (pattern1 == nullptr || *pattern1 == '\0') {
        return false;
    }
    out.clear();
    if (m_socket == nullptr) {
        return false;
    }
    logDirection(kDirReceived);
    bool endOfStream = false;
    // An empty second pattern counts as none: the search then gets a null pointer together with
    // length 0.
    const uint32_t len2 = pattern2 != nullptr ? static_cast<uint32_t>(std::strlen(pattern2)) : 0;
    const bool ok = rumReceiveUntilMatchDb(pattern1, static_cast<uint32_t>(std::strlen(pattern1)),
                                           len2 != 0 ? pattern2 : nullptr, len2, out,
                                           kMatchRecvSize, timeoutMs, 2, endOfStream, sp, log, maxBytes);
    // Only the header is written. The socket is not released as in markLost, so bytes left in its
    // buffer can still be read.
    if (sp.m_connectionClosed) {
        logDirection(kDirNotConnected);
    }
    return ok;
}

bool LoggedSocket2::holdsUnreadBytes() {
    if (m_socket == nullptr) {
        return false;
    }
    // Buffered bytes answer the question without a receive.
    DataBufferView* ahead = m_socket->getBufferedData();
    if (ahead != nullptr && ahead->getViewSize() != 0) {
        return true;
    }
    // One receive that does not wait: a TLS layer takes in what records have
    // come (a session ticket brings no bytes), and nothing waiting is only a
    // time-out, which the quiet log and params of its own keep to this call.
    SocketParams sp(nullptr);
    LogNull quiet;
    DataBuffer got;
    (void)m_socket->receiveOnce(got, kMatchRecvSize, kNoWaitTimeoutMs, sp, quiet);
    // No bytes may mean a time-out, a close or an error. None of these marks the connection lost
    // here; that is left to the next real transfer.
    if (got.getSize() == 0) {
        return false;
    }
    // Recorded now and then put back, so the next read finds these bytes in the buffer and does
    // not record them a second time.
    logDirection(kDirReceived);
    logTraffic(got.getData(), got.getSize());
    (void)m_socket->appendReceived(got.getData(), got.getSize());
    return true;
}

// The view comes from the current socket, so it should be fetched anew after any call that may
// release or replace that socket. It is null without a connection.
DataBufferView* LoggedSocket2::getBufferedData() {
    return m_socket != nullptr ? m_socket->getBufferedData() : nullptr;
}

bool LoggedSocket2::receiveMore(DataBuffer& out, uint32_t maxBytes, uint32_t timeoutMs,
                                bool& endOfStream, _zvIoParams& params, LogBase& log) {
    endOfStream = false;
    if (m_socket == nullptr) {
        return false;
    }
    // `out` may hold bytes of earlier receives, and only what lies past this size is new. With 100
    // bytes before and 160 after, the 60 from offset 100 are recorded, also when the receive
    // reports failure.
    const uint32_t before = out.getSize();
    const bool ok = m_socket->receiveMore(out, maxBytes, timeoutMs, endOfStream, params, log);
    if (out.getSize() > before) {
        logTraffic(out.getData() + before, out.getSize() - before);
    }
    return ok;
}

bool LoggedSocket2::isStillConnected(LogBase& log) {
    return m_socket != nullptr && m_socket->isStillConnected(log);
}

// ---------------------------------------------------------------------------
// Closing, waiting and the forwarders

void LoggedSocket2::closeConnection(bool halfClose, bool sendCloseNotify, uint32_t maxWaitMs,
                                    LogBase& log, ProgressMonitor* pm, bool quick) {
    if (m_socket == nullptr) {
        return;
    }
    // For plain TCP the caller's limit is replaced, not combined: with 30000 passed in, such a
    // close gets 5 and any other kind the full 30000.
    const uint32_t waitMs =
        m_socket->getConnectionKind() == Socket2::kKindTcp ? kTcpCloseWaitMs : maxWaitMs;
    m_socket->closeConnection(halfClose, sendCloseNotify, waitMs, log, pm, quick);
    // The socket is given up however the close went, so further traffic needs a new connect.
    releaseSocket();
}

bool LoggedSocket2::waitWritable(SocketParams& sp, LogBase& log) {
    if (m_socket == nullptr || !m_socket->isConnected(true, log)) {
        return false;
    }
    ZavoraSocket* sock = m_socket->getUnderlyingSocket();
    // The wait needs the socket underneath; if there is none, the answer is false, as for a lost
    // connection.
    return sock != nullptr && sock->waitWritable(0, true, false, sp, log);
}

bool LoggedSocket2::setKeepAlive(bool on) {
    // Without a connection nothing can fail, so this counts as success, though nothing is kept for
    // a later one.
    return m_socket == nullptr || m_socket->setKeepAlive(on);
}

bool LoggedSocket2::setTcpNoDelay(bool on, LogBase& log) {
    if (m_socket != nullptr) {
        m_socket->setTcpNoDelay(on, log);
    }
    // True in either case, so the result does not tell whether the option was applied.
    return true;
}

void LoggedSocket2::beginPerformanceChunk(bool receiving, LogBase& log) {
    if (m_socket != nullptr) {
        m_socket->beginPerformanceChunk(receiving, log);
    }
}

void LoggedSocket2::endPerformanceChunk(bool receiving, ProgressMonitor* pm, LogBase& log) {
    if (m_socket != nullptr) {
        m_socket->endPerformanceChunk(receiving, pm, log);
    }
}

bool LoggedSocket2::getTlsSessionInfo(TlsSessionInfo& info) {
    // False also stands for no connection, and `info` is then left untouched.
    return m_socket != nullptr && m_socket->getTlsSessionInfo(info);
}

void LoggedSocket2::logSocketOptions(LogBase& log) {
    if (m_socket != nullptr) {
        m_socket->logSocketOptions(log);
    }
}

// Like the setters below, this reaches only the current socket. A value given before connect is
// not remembered, and connect makes a new socket, so such settings have to be applied again after
// each one.
void LoggedSocket2::setPerfMonitorEnabled(bool on) {
    if (m_socket != nullptr) {
        m_socket->setPerfMonitorEnabled(on);
    }
}

void LoggedSocket2::setTimeoutMs(uint32_t ms) {
    if (m_socket != nullptr) {
        m_socket->setTimeoutMs(ms);
    }
}

void LoggedSocket2::setSoRcvBuf(uint32_t size, LogBase& log) {
    if (m_socket != nullptr) {
        m_socket->setSoRcvBuf(size, log);
    }
}

void LoggedSocket2::setSoSndBuf(uint32_t size, LogBase& log) {
    if (m_socket != nullptr) {
        m_socket->setSoSndBuf(size, log);
    }
}

}  // namespace zavora
