/*
 * Holds one reference-counted byte stream and passes reads, writes, options, state tests and
 * closes down to it. These calls first build a Use, which counts the caller and pins the stream
 * under the endpoint's lock, then work on the stream with that lock released. clearTransport waits
 * a bounded time for the count to reach zero before it detaches the stream, and setStream goes
 * through it before putting in a new one. Only the socket getters create a TCP stream when none is
 * set; the other calls fail or do nothing without one.
 */
#include "net/tls/TlsEndpoint.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/TcpStream.h"

namespace zavora {

namespace {

// The wait handed down while polling: it only matters for the rest of a
// record that has begun to arrive.
constexpr uint32_t kPollWaitMs = 5;

}  // namespace

// ---------------------------------------------------------------------------
// Pins

class TlsEndpoint::Use {
public:
    // Count and pin are taken in one locked step, so clearTransport either sees this user or has
    // already detached the stream, in which case stream() is null. The lock ends with the
    // constructor, so a read that blocks does not keep other threads out.
    explicit Use(TlsEndpoint& ep) : m_ep(ep) {
        CritSecExitor lock(&ep);
        ep.incUseCount();
        m_stream = RefPin<ByteStream>(ep.m_stream);
    }
    ~Use() {
        // The reference goes before the count: once clearTransport sees zero, no Use still holds
        // the stream.
        m_stream.reset();
        m_ep.decUseCount();
    }
    // A copy would lower the count twice for one increment.
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    ByteStream* stream() const { return m_stream.get(); }

private:
    TlsEndpoint& m_ep;
    RefPin<ByteStream> m_stream;
};

TlsEndpoint::SocketPin::~SocketPin() { release(); }

TlsEndpoint::SocketPin::SocketPin(SocketPin&& other) noexcept
    : m_endpoint(other.m_endpoint),
      m_socket(other.m_socket),
      m_stream(std::move(other.m_stream)),
      m_owner(std::move(other.m_owner)) {
    // The counted use moves along with the endpoint pointer; with it nulled, the source's release
    // leaves the count alone.
    other.m_endpoint = nullptr;
    other.m_socket = nullptr;
}

TlsEndpoint::SocketPin& TlsEndpoint::SocketPin::operator=(SocketPin&& other) noexcept {
    if (this != &other) {
        // Gives back the use this pin already held, which would otherwise stay counted and make
        // clearTransport wait its full time.
        release();
        m_endpoint = other.m_endpoint;
        m_socket = other.m_socket;
        m_stream = std::move(other.m_stream);
        m_owner = std::move(other.m_owner);
        other.m_endpoint = nullptr;
        other.m_socket = nullptr;
    }
    return *this;
}

void TlsEndpoint::SocketPin::release() {
    m_socket = nullptr;
    m_owner.reset();
    m_stream.reset();
    if (m_endpoint != nullptr) {
        TlsEndpoint* ep = m_endpoint;
        // Nulled before the count drops, so a second release, such as the destructor's after an
        // explicit one, does nothing.
        m_endpoint = nullptr;
        ep->decUseCount();
    }
}

// ---------------------------------------------------------------------------
// Life

TlsEndpoint::TlsEndpoint() { setLockRank(LockRank::Connection); }

TlsEndpoint::~TlsEndpoint() { clearTransport(); }

// Both callers hold the lock, so two threads cannot each create a stream. The reference added here
// belongs to m_stream and is given back by clearTransport.
ByteStream* TlsEndpoint::streamOrOwnTcp() {
    if (m_stream == nullptr) {
        m_stream = TcpStream::createNew();
        if (m_stream != nullptr) {
            m_stream->incRefCount();
        }
    }
    return m_stream;
}

TlsEndpoint::SocketPin TlsEndpoint::lockSocket() {
    SocketPin pin;
    CritSecExitor lock(this);
    ByteStream* stream = streamOrOwnTcp();
    if (stream == nullptr) {
        return pin;
    }
    pin.m_socket = stream->tcpSocket(pin.m_owner);
    if (pin.m_socket == nullptr) {
        // The use is not counted yet, so the empty pin has nothing to give back.
        return SocketPin();
    }
    pin.m_stream = RefPin<ByteStream>(stream);
    // Count and m_endpoint are set together, since release lowers the count only when m_endpoint
    // is set.
    incUseCount();
    pin.m_endpoint = this;
    return pin;
}

ZavoraSocket* TlsEndpoint::getSocket() {
    // The stream keeps the socket's owner for as long as the endpoint holds
    // the stream.
    RefPin<RefCountedObject> owner;
    return getSocket(owner);
}

ZavoraSocket* TlsEndpoint::getSocket(RefPin<RefCountedObject>& keepAlive) {
    CritSecExitor lock(this);
    ByteStream* stream = streamOrOwnTcp();
    if (stream == nullptr) {
        keepAlive.reset();
        return nullptr;
    }
    return stream->tcpSocket(keepAlive);
}

void TlsEndpoint::clearTransport() {
    ByteStream* stream = nullptr;
    {
        CritSecExitor lock(this);
        // The lock is left during each sleep so that other threads can enter meanwhile. After
        // kClearPolls sleeps the stream is detached even if a use is still counted.
        for (uint32_t i = 0; i < kClearPolls && getUseCount() > 0; ++i) {
            leaveCriticalSection();
            os::sleepMs(kClearPollMs);
            (void)enterCriticalSection();
        }
        stream = m_stream;
        m_stream = nullptr;
    }
    // A call that outlived the wait still holds its own pin; the last
    // reference frees the stream.
    if (stream != nullptr) {
        // Released outside the lock, as this may be the last reference and run the stream's
        // destructor.
        stream->decRefCount();
    }
}

void TlsEndpoint::setStream(ByteStream* stream) {
    clearTransport();
    CritSecExitor lock(this);
    m_stream = stream;
    if (stream != nullptr) {
        stream->incRefCount();
    }
}

// Takes a reference but no use count: clearTransport does not wait for this holder, whose stream
// may be detached from the endpoint while it is held.
RefPin<ByteStream> TlsEndpoint::pinStream() {
    CritSecExitor lock(this);
    return RefPin<ByteStream>(m_stream);
}

// ---------------------------------------------------------------------------
// Options and state

bool TlsEndpoint::getSockName(StringBuffer& addressText, int32_t& port, LogBase& log) {
    Use use(*this);
    if (use.stream() == nullptr) {
        return false;
    }
    // Keeps the socket's owner alive until the address has been read.
    RefPin<RefCountedObject> owner;
    ZavoraSocket* socket = use.stream()->tcpSocket(owner);
    return socket != nullptr && socket->getSockName(addressText, port, log);
}

bool TlsEndpoint::measure(const StreamMeasure& what, LogBase& log) {
    Use use(*this);
    return use.stream() != nullptr && use.stream()->measure(what, log);
}

bool TlsEndpoint::setOption(StreamOption option, int32_t value, LogBase& log) {
    Use use(*this);
    return use.stream() != nullptr && use.stream()->setOption(option, value, log);
}

bool TlsEndpoint::setKeepAlive(bool on) {
    // Discards the log output; the result alone tells the caller whether a layer took the option.
    LogNull quiet;
    return setOption(StreamOption::kKeepAlive, on ? 1 : 0, quiet);
}

void TlsEndpoint::setTcpNoDelay(bool on, LogBase& log) {
    (void)setOption(StreamOption::kTcpNoDelay, on ? 1 : 0, log);
}

void TlsEndpoint::setRecvBandwidthLimit(int32_t bytesPerSec) {
    LogNull quiet;
    (void)setOption(StreamOption::kRecvBandwidthLimit, bytesPerSec, quiet);
}

void TlsEndpoint::setSendBandwidthLimit(int32_t bytesPerSec) {
    LogNull quiet;
    (void)setOption(StreamOption::kSendBandwidthLimit, bytesPerSec, quiet);
}

bool TlsEndpoint::isSocketInvalid() {
    Use use(*this);
    return use.stream() != nullptr && use.stream()->isSocketInvalid();
}

bool TlsEndpoint::isConnected(LogBase& log) {
    Use use(*this);
    return use.stream() != nullptr && use.stream()->isConnected(log);
}

bool TlsEndpoint::waitForData(SocketParams& sp, LogBase& log) {
    Use use(*this);
    return use.stream() != nullptr && use.stream()->waitReadable(sp, log);
}

bool TlsEndpoint::sendFinOnly(LogBase& log) {
    Use use(*this);
    if (use.stream() != nullptr) {
        (void)use.stream()->shutdown(log);
    }
    // The outcome of the shutdown is not reported, and having no stream counts as success too.
    return true;
}

// ---------------------------------------------------------------------------
// Input and output

bool TlsEndpoint::receiveUpTo(uint32_t n, DataBuffer& buffer, uint32_t timeoutMs, SocketParams& sp,
                              LogBase& log, uint32_t& received) {
    received = 0;
    // kNoWaitTimeoutMs is a marker, not a duration, so it becomes the noWait flag and kPollWaitMs
    // is handed down in its place.
    const bool poll = timeoutMs == kNoWaitTimeoutMs;
    Use use(*this);
    if (use.stream() == nullptr) {
        return false;
    }
    uint8_t* dest = buffer.getAppendPtr(n);
    if (dest == nullptr) {
        return false;
    }
    uint32_t len = n;
    const bool ok =
        use.stream()->readFully(dest, len, poll, poll ? kPollWaitMs : timeoutMs, sp, log);
    // Done on failure too, so bytes that came before an error are kept: with n = 100 and len back
    // at 40, the buffer grows by 40 and received is 40, even when the result is false.
    buffer.addToSize(len);
    received = len;
    return ok;
}

bool TlsEndpoint::readBytes(uint8_t* dest, uint32_t& len, bool noWait, uint32_t timeoutMs,
                            SocketParams& sp, LogBase& log) {
    // Reading nothing succeeds even without a stream.
    if (len == 0) {
        return true;
    }
    if (dest == nullptr) {
        return false;
    }
    Use use(*this);
    if (use.stream() == nullptr) {
        len = 0;
        return false;
    }
    return use.stream()->readFully(dest, len, noWait, timeoutMs, sp, log);
}

bool TlsEndpoint::sendBytes(const DataBuffer& data, uint32_t timeoutMs, uint32_t& sent,
                            LogBase& log, SocketParams& sp) {
    // Zeroed first, so a caller without a stream reads 0 and not an old value.
    sent = 0;
    Use use(*this);
    return use.stream() != nullptr &&
           use.stream()->write(data.getData(), data.getSize(), timeoutMs, sent, sp, log);
}

// ---------------------------------------------------------------------------
// Closing

void TlsEndpoint::closeConnection(uint32_t maxWaitMs, ProgressMonitor* pm, LogBase& log,
                                  bool quick) {
    Use use(*this);
    if (use.stream() != nullptr) {
        // Closes the stream but leaves it attached; clearTransport is what detaches it.
        use.stream()->close(quick, maxWaitMs, pm, log);
    }
}

}  // namespace zavora
