#pragma once
// One layer of a connection: a byte stream over the layer below it.

#include <cstdint>

#include "core/base/RefCountedObject.h"
#include "core/base/RefPin.h"

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class SocketParams;
class StringBuffer;
class ZavoraSocket;

// What setOption sets. A layer applies what concerns it and hands the rest to
// the layer below; the bottom layer (TCP) applies the socket options, so an
// option is forwarded once, along the chain, whatever the chain holds.
enum class StreamOption : int32_t {
    kRecvBufferSize,      // SO_RCVBUF, bytes; 0 leaves it
    kSendBufferSize,      // SO_SNDBUF, bytes; 0 leaves it
    kTcpNoDelay,          // 0 or 1
    kKeepAlive,           // 0 or 1
    kRecvBandwidthLimit,  // bytes per second; 0 for none
    kSendBandwidthLimit,  // bytes per second; 0 for none
    kPerfMonitor,         // rate metering, 0 or 1
    kBulkSendBehavior,    // kBulkSendOn | kBulkSendPacing, or 0
};

// The bits of a kBulkSendBehavior value.
constexpr int32_t kBulkSendOn = 1;
constexpr int32_t kBulkSendPacing = 2;
constexpr int32_t bulkSendValue(bool on, bool pacing) {
    return (on ? kBulkSendOn : 0) | (pacing ? kBulkSendPacing : 0);
}

// What measure reads or starts on the TCP socket at the bottom of a chain.
struct StreamMeasure {
    enum Kind : int32_t {
        kSockName,         // the local address and port into addressText and port
        kBeginChunk,       // ZavoraSocket::beginPerformanceChunk(receiving)
        kEndChunk,         // ZavoraSocket::endPerformanceChunk(receiving, pm)
        kLogOptions,       // ZavoraSocket::logSocketOptions
    };
    Kind kind = kSockName;
    bool receiving = false;
    ProgressMonitor* pm = nullptr;
    // kSockName's results (not owned; both set for it).
    StringBuffer* addressText = nullptr;
    int32_t* port = nullptr;
};

// How close ends a connection.
struct StreamClose {
    // At once: no close_notify, no drain.
    bool quick = false;
    // The bound of a graceful end, in milliseconds.
    uint32_t maxWaitMs = 0;
    // Passed to the waits; may be null.
    ProgressMonitor* pm = nullptr;
    // A TLS layer sends close_notify first and reads the peer's.
    bool sendCloseNotify = false;
    // A TLS layer that sends close_notify ends its sending direction before
    // it reads the peer's, and closes the layer below with pm.
    bool halfClose = false;
};

// A connection is a chain of these: TCP at the bottom, then whatever each
// layer adds (TLS, a tunnel channel ...); the caller talks to the top one,
// and each layer talks only to the one below it, through this interface, so a
// new layer is a new class, not a branch in every function of the others.
//
// Ownership: each layer holds one counted reference to the layer below (the
// constructor adds it, the destructor gives it up), so the top layer keeps
// the whole chain alive; the holder of the top layer owns one reference to it
// (RefCountedObject rules: the last release deletes).
//
// Time-outs: in milliseconds, 0 for the layer's default wait and
// kNoWaitTimeoutMs (net/socket/SocketErrors.h) for a single poll. Every I/O
// operation clears the result flags of the SocketParams first and, when it
// fails, says why there (timed out, connection closed, aborted ...) and in
// the log.
//
// Threads: one reading and one writing thread at a time; the layer above
// keeps them apart. A layer takes no lock of the layer above.
class ByteStream : public RefCountedObject {
public:
    // Holds one reference to below (null for a bottom layer).
    explicit ByteStream(ByteStream* below) : m_below(below) {}
    ~ByteStream() override = default;
    ByteStream(const ByteStream&) = delete;
    ByteStream& operator=(const ByteStream&) = delete;

    // One receive: appends between 1 and maxBytes bytes to buffer. False on a
    // time-out, the end of the stream or an error, with nothing appended.
    virtual bool read(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs, SocketParams& sp,
                      LogBase& log) = 0;
    // Reads until exactly n more bytes are appended, each receive with the
    // time-out given. On failure what did arrive stays appended.
    bool readExact(DataBuffer& buffer, uint32_t n, uint32_t timeoutMs, SocketParams& sp,
                   LogBase& log);
    // Reads exactly len bytes into dest; len becomes the count read (fewer
    // only on failure). With noWait the first receive polls: nothing waiting
    // fails at once as a time-out; what follows waits timeoutMs. A length of
    // 0 succeeds at once. The default receives through read.
    virtual bool readFully(uint8_t* dest, uint32_t& len, bool noWait, uint32_t timeoutMs,
                           SocketParams& sp, LogBase& log);
    // The byte-by-byte line readers (net/socket/HeaderLineReader.h), one
    // read of one byte at a time so that nothing past the end is taken from
    // the stream: readUntilBlankLine stops after an empty line, readLine at
    // the end of a line; both append what they read to out, at most 65536
    // bytes ("Response header is too large.").
    bool readUntilBlankLine(DataBuffer& out, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    bool readLine(DataBuffer& out, uint32_t timeoutMs, SocketParams& sp, LogBase& log);
    // Sends all len bytes; sent is the count that left (fewer only on
    // failure).
    virtual bool write(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
                       SocketParams& sp, LogBase& log) = 0;

    // The two operations a connection object makes on the top of its chain.
    // receivePass is one receive of its receive loops: read, except that a
    // layer whose end comes with flags of its own (a TLS close_notify, a
    // tunnel channel's EOF or CLOSE) may append more than maxBytes and
    // succeed with nothing appended and those flags set, and the loops end
    // on them. The default is read.
    virtual bool receivePass(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs,
                             SocketParams& sp, LogBase& log);
    // write in the caller's chunks (0: the layer's own size) and, with
    // noWait, without waiting for room to send. A layer that has neither
    // ignores them: the default is write.
    virtual bool writeChunked(const uint8_t* data, uint32_t len, uint32_t chunkSize, bool noWait,
                              uint32_t timeoutMs, uint32_t& sent, SocketParams& sp, LogBase& log);
    // True when a read would find bytes at once. The default asks below.
    virtual bool waitReadable(SocketParams& sp, LogBase& log);
    // Ends the sending direction (TCP: FIN). The default hands it below.
    virtual bool shutdown(LogBase& log);
    // Ends the connection: each layer ends itself, then the layer below
    // (quick: at once, else a graceful end taking at most maxWaitMs). The
    // default closes below.
    virtual void close(const StreamClose& how, LogBase& log);
    // close with only quick, maxWaitMs and pm given.
    void close(bool quick, uint32_t maxWaitMs, ProgressMonitor* pm, LogBase& log);
    // Whether the connection still stands. The default asks below; false at
    // the bottom.
    virtual bool isConnected(LogBase& log);
    // True when the socket that carries the chain has no handle (closed or
    // never connected). The default asks below; false at the bottom.
    virtual bool isSocketInvalid();
    // Applies or forwards an option (see StreamOption); false when no layer
    // takes it.
    virtual bool setOption(StreamOption option, int32_t value, LogBase& log);
    // The TCP socket at the bottom of the chain, for what no option covers
    // (connecting it, adopting a handle, its measurements); null when the
    // chain has none. keepAlive receives a reference to whatever owns the
    // socket: the socket stays valid while it is held. The default asks
    // below.
    virtual ZavoraSocket* tcpSocket(RefPin<RefCountedObject>& keepAlive);
    // A measurement of the socket at the bottom (see StreamMeasure); false
    // when there is none, or for kSockName when the address is not known.
    // The default applies it to tcpSocket's socket.
    virtual bool measure(const StreamMeasure& what, LogBase& log);
    // Appends the chain, top first: "TLS over TCP".
    void describe(StringBuffer& out);

    // The layer below; null at the bottom. Borrowed: valid while this layer
    // lives.
    ByteStream* below() const { return m_below.get(); }

protected:
    // Appends this layer's own name ("TCP", "TLS" ...).
    virtual void describeSelf(StringBuffer& out) = 0;

private:
    RefPin<ByteStream> m_below;
};

// Applies a measurement to whatever offers the socket's measurement
// functions (getSockName, beginPerformanceChunk, endPerformanceChunk,
// logSocketOptions): the socket itself, or an object that forwards them.
template <class Target>
bool applyStreamMeasure(Target& target, const StreamMeasure& what, LogBase& log) {
    switch (what.kind) {
        case StreamMeasure::kSockName:
            return what.addressText != nullptr && what.port != nullptr &&
                   target.getSockName(*what.addressText, *what.port, log);
        case StreamMeasure::kBeginChunk:
            target.beginPerformanceChunk(what.receiving, log);
            return true;
        case StreamMeasure::kEndChunk:
            target.endPerformanceChunk(what.receiving, what.pm, log);
            return true;
        case StreamMeasure::kLogOptions:
            target.logSocketOptions(log);
            return true;
    }
    return false;
}

// Puts layers over the stream a connection has just connected (the TCP
// stream: to the server, or to a proxy, once for each connection a proxy step
// opens), under its TLS when it has one: the settings of a connection may
// carry one (_clsTcp::streamLayer), which is how a test inserts a misbehaving
// layer under TLS, under HTTP or under a proxy step in a whole download.
class StreamLayerFactory {
public:
    virtual ~StreamLayerFactory() = default;
    // The stream to use instead of `connected`, holding a reference to it
    // as its layer below, with a reference count of 0; null keeps
    // `connected`.
    virtual ByteStream* layerOver(ByteStream* connected) = 0;
};

}  // namespace zavora
