#pragma once
// A connection layer that misbehaves on purpose, for tests.

#include <cstdint>
#include <limits>

#include "net/socket/ByteStream.h"

namespace zvtest {

// A ByteStream over another that passes bytes through unchanged but can:
//  - deliver at most maxPerRead bytes per read (1: one byte at a time);
//  - reset after K bytes have come up: the read that reaches K delivers only
//    up to K, every read and write after it fails with the connection-closed
//    flag and "Connection reset (injected).", and the layer below is closed
//    at once;
//  - reset after K bytes have gone down: the write that would pass K sends
//    only up to K, then the stream is reset as above;
//  - stall after K bytes: reads that would go past K fail as a time-out
//    (the timed-out flag, "Receive timed out (injected)."), at once rather
//    than after the time-out, so that a test that goes through it ends.
// Insert it under any layer of a chain to see that layer end in success or
// in its documented failure, never in a hang or a crash.
class FaultyStream : public zavora::ByteStream {
public:
    static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

    // Holds a reference to below.
    explicit FaultyStream(zavora::ByteStream* below) : ByteStream(below) {}

    void setMaxPerRead(uint32_t n) { m_maxPerRead = n; }
    void setResetAfter(uint64_t k) { m_resetAfter = k; }
    void setStallAfter(uint64_t k) { m_stallAfter = k; }
    void setResetAfterWritten(uint64_t k) { m_resetAfterWritten = k; }

    uint64_t bytesRead() const { return m_read; }
    uint64_t bytesWritten() const { return m_written; }
    bool wasReset() const { return m_reset; }

    bool read(zavora::DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs,
              zavora::SocketParams& sp, zavora::LogBase& log) override;
    bool write(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
               zavora::SocketParams& sp, zavora::LogBase& log) override;
    // False after a reset; else the layer below's answer.
    bool waitReadable(zavora::SocketParams& sp, zavora::LogBase& log) override;
    bool isConnected(zavora::LogBase& log) override;

protected:
    void describeSelf(zavora::StringBuffer& out) override;

private:
    bool failReset(zavora::SocketParams& sp, zavora::LogBase& log);
    // Marks the stream reset and closes the layer below at once.
    void reset(zavora::LogBase& log);

    uint32_t m_maxPerRead = 0;  // 0: no limit
    uint64_t m_resetAfter = kNever;
    uint64_t m_stallAfter = kNever;
    uint64_t m_resetAfterWritten = kNever;
    uint64_t m_read = 0;
    uint64_t m_written = 0;
    bool m_reset = false;
};

// A StreamLayerFactory (for _clsTcp::streamLayer) that puts one FaultyStream,
// set as asked, over each connection it is given, and keeps the last one.
struct FaultyLayer : zavora::StreamLayerFactory {
    zavora::ByteStream* layerOver(zavora::ByteStream* connected) override;

    uint32_t maxPerRead = 0;
    uint64_t resetAfter = FaultyStream::kNever;
    // Layers made so far.
    int made = 0;
    zavora::RefPin<FaultyStream> last;
};

}  // namespace zvtest
