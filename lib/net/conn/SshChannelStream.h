#pragma once
// One direct-tcpip channel of an SSH tunnel as a byte stream.

#include <cstdint>

#include "core/base/RefPin.h"
#include "core/buffer/DataBuffer.h"
#include "net/socket/ByteStream.h"

namespace zavora {

class Socket2;

// A ByteStream over a connection object of kind 3 (the tunnel: it holds the
// SSH transport and the channel number), so that a layer above, TLS in
// particular, runs inside SSH without knowing it. The stream holds one
// reference to the tunnel connection for its whole life.
//
// A tunnel receive brings whatever the channel has (up to 4096 bytes a
// pass); what a read did not ask for is kept and served first by the next
// read. The kept bytes belong to the reading thread.
class SshChannelStream : public ByteStream {
public:
    // A stream over the tunnel (a reference is added) with a reference count
    // of 0; null for a null tunnel or when memory runs out.
    static SshChannelStream* createNew(Socket2* tunnel);
    ~SshChannelStream() override;

    // The tunnel connection (borrowed: valid while this stream lives).
    Socket2* tunnel() const { return m_tunnel.get(); }

    bool read(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs, SocketParams& sp,
              LogBase& log) override;
    // readN_ssh into a scratch buffer, then copied to dest.
    bool readFully(uint8_t* dest, uint32_t& len, bool noWait, uint32_t timeoutMs,
                   SocketParams& sp, LogBase& log) override;
    // The tunnel's sendBytes, without a copy.
    bool write(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
               SocketParams& sp, LogBase& log) override;
    // True at once when kept bytes are waiting; else the tunnel's wait.
    bool waitReadable(SocketParams& sp, LogBase& log) override;
    // Nothing to half-close on a channel; true.
    bool shutdown(LogBase& log) override;
    // Closes the channel (the tunnel's closeConnection) and drops the kept
    // bytes.
    void close(bool quick, uint32_t maxWaitMs, ProgressMonitor* pm, LogBase& log) override;
    // The tunnel's connected test with the channel check.
    bool isConnected(LogBase& log) override;
    // The tunnel's answer (its SSH transport's socket).
    bool isSocketInvalid() override;
    // The tunnel's option setters (they reach the SSH transport's socket).
    bool setOption(StreamOption option, int32_t value, LogBase& log) override;
    // The SSH transport's socket; keepAlive pins the transport.
    ZavoraSocket* tcpSocket(RefPin<RefCountedObject>& keepAlive) override;

    // Reads n bytes through the tunnel (kept bytes first) and appends them;
    // what a pass brings beyond n is kept for the next read. With noWait
    // every pass polls.
    bool readN_ssh(uint32_t n, DataBuffer& buffer, bool noWait, uint32_t timeoutMs,
                   SocketParams& sp, LogBase& log);
    // Bytes kept from the tunnel (tests and diagnostics).
    uint32_t getNumBuffered() const { return m_buffered.getSize(); }

protected:
    void describeSelf(StringBuffer& out) override;

private:
    explicit SshChannelStream(Socket2* tunnel);

    RefPin<Socket2> m_tunnel;
    DataBuffer m_buffered;
    DataBuffer m_readScratch;
};

}  // namespace zavora
