#pragma once
// A TLS channel as the top of a connection's chain.

#include "core/base/ZavoraCritSec.h"
#include "core/buffer/DataBuffer.h"
#include "net/socket/ByteStream.h"

namespace zavora {

class SChannelZavora;

// A ByteStream over a TLS channel its owner keeps (the connection object of
// kind 2): reads are the channel's record receives, writes its sends, the
// waits, tests and options its endpoint's, and a close the channel's. The
// channel's own stream (TCP, a tunnel channel ...) lies below the channel,
// not below this stream, which is why this stream has no layer below of its
// own.
//
// read keeps the ByteStream contract: it appends between 1 and maxBytes
// bytes (0: all there is), and a receive that brings more keeps the rest for
// the next read (so readFully takes no byte past its length); the peer's
// close_notify is the end of the stream: false with nothing appended and the
// received-close-notify flag set. receivePass is one record receive as the
// connection object's loops take it: what was kept, or else whatever the
// records bring whatever maxBytes says, and success with nothing appended at
// the close_notify (the loops end on the flag).
//
// Threads: one reader (read, receivePass) at a time, as for every stream;
// waitReadable and close may run on other threads meanwhile (the connection
// object's wait and an SSH tunnel's close take no receive lock). The bytes a
// read kept are guarded by the stream's pending lock, held only while they
// are looked at or moved, never across a receive.
class TlsChannelStream : public ByteStream {
public:
    // A stream over channel (borrowed: it must outlive the stream) with a
    // reference count of 0; null when memory runs out.
    static TlsChannelStream* createNew(SChannelZavora& channel);

    bool read(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs, SocketParams& sp,
              LogBase& log) override;
    bool receivePass(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs, SocketParams& sp,
                     LogBase& log) override;
    bool write(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
               SocketParams& sp, LogBase& log) override;
    bool waitReadable(SocketParams& sp, LogBase& log) override;
    bool isConnected(LogBase& log) override;
    bool isSocketInvalid() override;
    // The socket at the bottom of the channel's own stream (an own TCP
    // stream is made when the channel has no stream yet, as its endpoint's
    // getSocket does).
    ZavoraSocket* tcpSocket(RefPin<RefCountedObject>& keepAlive) override;
    // The channel's: along the channel's own stream.
    bool setOption(StreamOption option, int32_t value, LogBase& log) override;
    bool measure(const StreamMeasure& what, LogBase& log) override;
    // Quick: the channel's forceClose. Else its shutdownChannel (with
    // close_notify when asked) and, without halfClose, its forceClose. Either
    // way the channel closes its own stream; then the kept bytes are
    // dropped, so a reader that finds none finds the channel closed.
    using ByteStream::close;
    void close(const StreamClose& how, LogBase& log) override;

protected:
    void describeSelf(StringBuffer& out) override;

private:
    explicit TlsChannelStream(SChannelZavora& channel) : ByteStream(nullptr), m_channel(channel) {}

    // One receive of the channel into buffer (the close_notify noted in sp).
    bool receive(DataBuffer& buffer, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // Under the pending lock: false when nothing is kept; else hands out at
    // most maxBytes (0: all) of the kept bytes and sets ok to the append's
    // result (on failure they stay kept).
    bool takePending(DataBuffer& buffer, uint32_t maxBytes, bool& ok);

    SChannelZavora& m_channel;
    // Guards m_pending.
    ZavoraCritSec m_pendingLock;
    // Received bytes a read did not take (its maxBytes was smaller); the
    // next read or receive pass hands them out first. Only the reader adds
    // to them.
    DataBuffer m_pending;
    // The reader's own: what one receive of read brought, before it is
    // handed out or kept.
    DataBuffer m_received;
};

}  // namespace zavora
