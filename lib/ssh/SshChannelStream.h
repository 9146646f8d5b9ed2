#pragma once
// One direct-tcpip channel of an SSH transport as a byte stream.

#include <atomic>
#include <cstdint>

#include "core/base/RefPin.h"
#include "core/base/ZavoraCritSec.h"
#include "core/buffer/DataBuffer.h"
#include "net/conn/SshTunnelTransport.h"

namespace zavora {

// A ByteStream over one open channel of a transport, so that a layer above,
// TLS in particular, runs inside SSH without knowing it. It holds one
// reference to the transport until the channel ends: a CLOSE received, the
// server or the channel gone (the transport is dropped then, as a connection
// of kind 3 drops it), or takeTransport; at its end it closes the channel and
// releases it from the transport's pool.
//
// A channel read brings whatever the channel has;
// what a read did not ask for is kept and served first by the next read.
// After the channel's EOF (or CLOSE) the kept bytes are served, then every
// read ends at once as the end of the stream. A receive pass (the
// connection object's, over its own channel) is one channel read that
// appends all it brings and succeeds empty with the EOF or CLOSE flags set;
// once a pass has reported that end, every later one fails at once with the
// connection-closed flag, as at the end of a TCP stream.
//
// Locks: reads and passes (read, readFully, readN_ssh, receivePass) hold
// the stream's read lock for their whole run, sends its send lock: one
// reading and one sending thread at a time, and a send never waits for a
// read's wait. The kept bytes belong to the reading thread, under the read
// lock: waitReadable looks at them, and close drops them, only when no
// other thread is reading (they are then that read's).
class SshChannelStream : public SshTunnelStream {
public:
    // A stream over channelNum of transport (a reference is added) with a
    // reference count of 0; null for a null transport or when memory runs
    // out.
    static SshChannelStream* createNew(SshTunnelTransport* transport, int32_t channelNum);
    // Closes the channel quietly and releases it and the transport.
    ~SshChannelStream() override;

    bool read(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs, SocketParams& sp,
              LogBase& log) override;
    // readN_ssh into a scratch buffer, then copied to dest.
    bool readFully(uint8_t* dest, uint32_t& len, bool noWait, uint32_t timeoutMs, SocketParams& sp,
                   LogBase& log) override;
    // The channel's send of the caller's bytes, without a copy.
    bool write(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
               SocketParams& sp, LogBase& log) override;
    // Kept bytes when there are some, else one channel read (its EOF and
    // CLOSE flags and log lines as sshReadTunnelChannel gives them); after
    // the channel's end false at once, with m_connectionClosed.
    bool receivePass(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs, SocketParams& sp,
                     LogBase& log) override;
    // write with the caller's chunk size and poll flag, and without write's
    // check for an abort.
    bool writeChunked(const uint8_t* data, uint32_t len, uint32_t chunkSize, bool noWait,
                      uint32_t timeoutMs, uint32_t& sent, SocketParams& sp, LogBase& log) override;
    // True at once when kept bytes are waiting or the channel's end was
    // reported (the next read ends at once); else the wait of the
    // transport's connection.
    bool waitReadable(SocketParams& sp, LogBase& log) override;
    // Nothing to half-close on a channel; true.
    bool shutdown(LogBase& log) override;
    // Closes the channel (the transport stays) and drops the kept bytes.
    using ByteStream::close;
    void close(const StreamClose& how, LogBase& log) override;
    // The transport is connected and the channel open.
    bool isConnected(LogBase& log) override;
    // The transport connection's answer; true without the transport.
    bool isSocketInvalid() override;
    // The transport connection's (they reach its socket).
    bool setOption(StreamOption option, int32_t value, LogBase& log) override;
    // The transport's socket; keepAlive pins the transport.
    ZavoraSocket* tcpSocket(RefPin<RefCountedObject>& keepAlive) override;
    // The transport connection's measurement; false without the transport.
    bool measure(const StreamMeasure& what, LogBase& log) override;

    RefPin<SshTunnelTransport> transport() override;
    int32_t channelNum() override;
    bool openChannel(const StringBuffer& host, int32_t port, uint32_t localWindow,
                     uint32_t maxPacket, SshChannelOpen& result, SshReadParams& rp,
                     SocketParams& sp, LogBase& log) override;
    bool channelConnected(bool checkChannel, LogBase& log) override;
    bool closeChannel(SshReadParams& rp, SocketParams& sp, LogBase& log) override;
    void closeTunnel(SocketParams& sp, LogBase& log) override;
    SshTunnelTransport* takeTransport() override;
    bool endReported() override { return m_channelEnded.load(std::memory_order_acquire); }

    // Reads n bytes from the channel (kept bytes first) and appends them;
    // what a pass brings beyond n is kept for the next read. With noWait the
    // channel is polled until the first bytes come (kept bytes count), and
    // the rest waits timeoutMs.
    bool readN_ssh(uint32_t n, DataBuffer& buffer, bool noWait, uint32_t timeoutMs,
                   SocketParams& sp, LogBase& log);
    // Bytes kept from the channel (tests and diagnostics; by the reading
    // thread, or when none reads).
    uint32_t getNumBuffered() const { return m_buffered.getSize(); }

protected:
    void describeSelf(StringBuffer& out) override;

private:
    SshChannelStream(SshTunnelTransport* transport, int32_t channelNum);

    // One channel read under the read lock; drops the transport when the
    // channel ended, and marks the end when its EOF or CLOSE came.
    bool channelRead(DataBuffer& buffer, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // Channel reads until one appends bytes to buffer; false on a failure, or
    // at the end of the channel (its EOF or CLOSE, in this call or an earlier
    // one) with nothing appended and m_connectionClosed set.
    bool receiveSome(DataBuffer& buffer, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // Swaps the transport field under the object's lock; returns the old
    // reference for the caller to release.
    SshTunnelTransport* exchangeTransport(SshTunnelTransport* transport);
    void dropTransport();

    // One reader and one sender at a time, apart: a read waits for the
    // server with m_readLock held, and a send of the same channel goes on.
    ZavoraCritSec m_readLock;
    ZavoraCritSec m_sendLock;
    // Guarded by the object's own lock (RefCountedObject).
    SshTunnelTransport* m_transport = nullptr;
    std::atomic<int32_t> m_channelNum{-1};
    // The channel's EOF or CLOSE came: reads end once the kept bytes are out.
    std::atomic<bool> m_channelEnded{false};
    // Under m_readLock: the kept bytes, and readFully's work buffer.
    DataBuffer m_buffered;
    DataBuffer m_readScratch;
};

}  // namespace zavora
