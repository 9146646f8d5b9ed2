#pragma once
// The bottom layer of a connection: a TCP socket as a byte stream.

#include "net/socket/ByteStream.h"
#include "net/socket/ZavoraSocket.h"

namespace zavora {

// A ByteStream over its own ZavoraSocket (or one the caller keeps). The socket is connected (or an
// accepted handle adopted) through socket() before the first read or write;
// the stream adds no buffering, lock or policy of its own: reads are one
// receive, writes the socket's chunked send, and the socket options are the
// socket's.
class TcpStream : public ByteStream {
public:
    // A new stream with an unconnected socket and a reference count of 0;
    // null when memory runs out.
    static TcpStream* createNew();
    // A stream over a socket the caller keeps (it must outlive the stream),
    // with a reference count of 0; null when memory runs out.
    static TcpStream* over(ZavoraSocket& socket);

    ZavoraSocket& socket() { return *m_socket; }

    bool read(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs, SocketParams& sp,
              LogBase& log) override;
    // The socket's receiveExactly.
    bool readFully(uint8_t* dest, uint32_t& len, bool noWait, uint32_t timeoutMs,
                   SocketParams& sp, LogBase& log) override;
    bool write(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
               SocketParams& sp, LogBase& log) override;
    // The socket's send with the caller's chunk size and poll flag.
    bool writeChunked(const uint8_t* data, uint32_t len, uint32_t chunkSize, bool noWait,
                      uint32_t timeoutMs, uint32_t& sent, SocketParams& sp, LogBase& log) override;
    // The socket's zero-time readability poll.
    bool waitReadable(SocketParams& sp, LogBase& log) override;
    // Half-closes the sending side (once until the next connect).
    bool shutdown(LogBase& log) override;
    // The socket's terminateConnection (quick, else a drain of maxWaitMs).
    using ByteStream::close;
    void close(const StreamClose& how, LogBase& log) override;
    // The socket's peek test.
    bool isConnected(LogBase& log) override;
    bool isSocketInvalid() override { return m_socket->isInvalidSocket(); }
    bool setOption(StreamOption option, int32_t value, LogBase& log) override;
    // Its own socket; keepAlive pins this stream.
    ZavoraSocket* tcpSocket(RefPin<RefCountedObject>& keepAlive) override;

protected:
    void describeSelf(StringBuffer& out) override;

private:
    TcpStream() : ByteStream(nullptr) {}

    ZavoraSocket m_own;
    // m_own, or the caller's socket.
    ZavoraSocket* m_socket = &m_own;
};

}  // namespace zavora
