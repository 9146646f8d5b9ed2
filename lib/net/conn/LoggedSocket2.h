#pragma once
// The connection of an HTTP connection, with a record of its traffic.

#include <cstdint>

#include "core/buffer/DataBuffer.h"
#include "core/io/ReadUntilMatchSrc.h"
#include "core/io/zvOutput.h"
#include "core/text/XString.h"

namespace zavora {

class LogBase;
class ProgressMonitor;
class Socket2;
class SocketParams;
class StringBuffer;
class TlsSessionInfo;
class _clsTcp;
class _clsTls;

// Holds one reference to a connection object, forwards settings and
// operations to it, and records the raw bytes it sends and receives into an
// in-memory log, a session log file, or both. Every run of bytes follows a
// direction header written whenever the direction changes:
//   "\r\n---- Sending ----\r\n", "\r\n---- Received ----\r\n",
//   "\r\n---- Not Connected ----\r\n".
// The two logs get the same bytes in the same order; the file is appended to
// at every write (a failing write of it does not affect the transfer) and the
// memory log grows without limit. The last direction survives reconnects.
//
// It is also the output sink and the read-until-match source through which
// the HTTP engine writes requests and reads responses. A send or read that
// finds the connection lost releases the connection object and writes the
// "Not Connected" header after the bytes that arrived.
//
// No lock: one thread uses it at a time (the HTTP engine's locks).
class LoggedSocket2 : public _zvOutput, public ReadUntilMatchSrc {
public:
    static constexpr uint32_t kDirNone = 0;
    static constexpr uint32_t kDirSending = 1;
    static constexpr uint32_t kDirReceived = 2;
    static constexpr uint32_t kDirNotConnected = 3;

    LoggedSocket2();
    // Releases the connection object's reference.
    ~LoggedSocket2() override;

    // Replaces the connection object by a new one and connects it
    // (Socket2::socket2Connect); on failure none remains.
    bool connect(const StringBuffer& host, int32_t port, bool tls, _clsTls& settings,
                 uint32_t timeoutMs, SocketParams& sp, LogBase& log);

    // ==== Sending ====

    // Applies the settings' send bandwidth limit and sends, at most pieceSize
    // bytes per socket send. A length of 0 succeeds.
    bool sendBytes(const uint8_t* data, uint32_t len, uint32_t pieceSize, uint32_t timeoutMs,
                   _clsTcp& settings, LogBase& log, SocketParams& sp);
    // The output-sink write: recorded first, then the connection object's own
    // output write.
    bool writeOutputBytes(const uint8_t* data, uint32_t n, _zvIoParams& params,
                          LogBase& log) override;
    // Streams count bytes of the file from offset (count 0: to its end) into
    // the connection. File bytes are not recorded.
    bool sendFile(XString& path, int64_t offset, int64_t count, _clsTcp& settings, LogBase& log,
                  SocketParams& sp);

    // ==== Receiving ====

    // Delivers exactly n bytes to out (none when discarding): bytes already
    // held in the connection object's read-ahead buffer first, then received
    // ones; what a receive brings beyond n goes back to the read-ahead buffer.
    // With stopAtClose a connection that ends early ends the read with
    // success after what arrived.
    bool readNToOutput(uint64_t n, _zvOutput& out, bool discard, bool stopAtClose,
                       uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // readNToOutput into a byte buffer, not discarding, not stopping at close.
    bool readNToBuffer(uint32_t n, DataBuffer& out, uint32_t timeoutMs, SocketParams& sp,
                       LogBase& log);
    // Receives until pattern1 (or pattern2, may be null) has arrived; out gets
    // everything up to and including it, the rest stays buffered. An end of
    // stream before a match fails. With maxBytes not 0, passing maxBytes
    // without a match fails too (out then holds more than maxBytes).
    bool receiveUntilMatch(const char* pattern1, const char* pattern2, DataBuffer& out,
                           uint32_t timeoutMs, SocketParams& sp, LogBase& log,
                           uint32_t maxBytes = 0);

    // Whether bytes are held that no read has taken yet: some in the
    // connection object's read-ahead buffer, or some that one receive brings
    // without waiting (recorded, and kept in the read-ahead buffer for
    // whoever reads next). A stream found ended holds none. False without a
    // connection.
    bool holdsUnreadBytes();

    // Read-until-match source: the connection object's.
    DataBufferView* getBufferedData() override;
    // Records the bytes the connection object appended.
    bool receiveMore(DataBuffer& out, uint32_t maxBytes, uint32_t timeoutMs, bool& endOfStream,
                     _zvIoParams& params, LogBase& log) override;
    bool isStillConnected(LogBase& log) override;

    // ==== Closing and waiting ====

    // Socket2::closeConnection (a plain TCP connection waits at most 5 ms),
    // then the reference is released. Nothing without a connection.
    void closeConnection(bool halfClose, bool sendCloseNotify, uint32_t maxWaitMs, LogBase& log,
                         ProgressMonitor* pm, bool quick);
    // A connected connection object whose TCP socket passes one writability
    // poll.
    bool waitWritable(SocketParams& sp, LogBase& log);

    // ==== Forwarders ====

    // True without a connection.
    bool setKeepAlive(bool on);
    // Always true.
    bool setTcpNoDelay(bool on, LogBase& log);
    void beginPerformanceChunk(bool receiving, LogBase& log);
    void endPerformanceChunk(bool receiving, ProgressMonitor* pm, LogBase& log);
    // False without a connection.
    bool getTlsSessionInfo(TlsSessionInfo& info);
    void logSocketOptions(LogBase& log);
    void setPerfMonitorEnabled(bool on);
    void setTimeoutMs(uint32_t ms);
    void setSoRcvBuf(uint32_t size, LogBase& log);
    void setSoSndBuf(uint32_t size, LogBase& log);

    Socket2* getSocket2() const { return m_socket; }
    uint32_t getLastDirection() const { return m_lastDirection; }

    // ==== The traffic record (set by the HTTP engine) ====

    bool m_keepSessionLog = false;
    XString m_sessionLogPath;
    bool m_keepMemoryLog = false;
    DataBuffer m_memoryLog;

private:
    // Writes the header of `direction` to each enabled log when it differs
    // from the last direction, and makes it the last direction.
    void logDirection(uint32_t direction);
    // Appends the bytes to each enabled log.
    void logTraffic(const uint8_t* data, uint32_t n);
    // Releases the connection object.
    void releaseSocket();
    // The connection was found lost: released, "Not Connected" recorded.
    void markLost();

    Socket2* m_socket = nullptr;
    uint32_t m_lastDirection = kDirNone;
};

}  // namespace zavora
