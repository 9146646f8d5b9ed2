#pragma once
// Receiving source that reads until a byte pattern arrives.

#include <cstdint>

namespace zavora {

class DataBuffer;
class DataBufferView;
class LogBase;
class _zvIoParams;

// A receiving source (a connection) that keeps a buffer of bytes received but
// not yet consumed. rumReceiveUntilMatchDb gathers bytes from that buffer and
// from the connection until one of one or two patterns has arrived, hands back
// everything up to and including the pattern, and puts whatever came after it
// back in the buffer so that the next read starts there.
class ReadUntilMatchSrc {
public:
    // The receive size passed on while the gathered result is small, and the
    // size past which gathered bytes are set aside in blocks.
    static constexpr uint32_t kSideBufferThreshold = 1048600;
    // Time-out value that means "0 ms" (0 itself means 6 hours).
    static constexpr uint32_t kZeroTimeout = 0xABCD0123u;

    ReadUntilMatchSrc() = default;
    virtual ~ReadUntilMatchSrc() = default;
    ReadUntilMatchSrc(const ReadUntilMatchSrc&) = delete;
    ReadUntilMatchSrc& operator=(const ReadUntilMatchSrc&) = delete;

    // Bytes received and not yet consumed; the base has none (null).
    virtual DataBufferView* getBufferedData();
    // Receives and appends to out (not to the buffered data) at most max
    // bytes, waiting up to waitMs; eos is set when the peer ended the stream.
    // The base receives nothing and answers false.
    virtual bool receiveMore(DataBuffer& out, uint32_t max, uint32_t waitMs, bool& eos,
                             _zvIoParams& params, LogBase& log);
    // The base answers false.
    virtual bool isStillConnected(LogBase& log);

    // Receives until pattern1 (or, when given, pattern2) has arrived and
    // leaves in out every byte up to and including it; bytes after the match
    // go back to the buffered data. timeoutMs 0 means 6 hours, kZeroTimeout
    // means 0. End of stream before a match sets eos and answers true, or
    // false in mode 2. On other failures the bytes gathered are appended back
    // to the buffered data (and also left in out) and false returned.
    // With maxSize not 0, a result that passes maxSize bytes without a match
    // fails: out then holds more than maxSize bytes, none are put back (the
    // caller drops the connection), and no receive asks for more than
    // maxSize bytes at a time.
    bool rumReceiveUntilMatchDb(const char* pattern1, uint32_t len1, const char* pattern2,
                                uint32_t len2, DataBuffer& out, uint32_t recvSize,
                                uint32_t timeoutMs, int32_t mode, bool& eos, _zvIoParams& params,
                                LogBase& log, uint32_t maxSize = 0);
};

}  // namespace zavora
