/*
 * Gives TLS code one set of calls for socket options, reads, writes and closing, and passes them
 * to whichever carrier is attached: an own socket, a connection object used as an SSH tunnel, or a
 * byte stream. Input, output and option calls pin the carrier and raise the use count under the
 * lock, then run without the lock. Replacing the carrier waits a limited time for that count to
 * reach zero before the references are dropped. Tunnel passes may bring more than was asked for;
 * the surplus waits in m_buffered and is served before the next receive.
 */
#include "net/conn/TlsEndpoint.h"

#include <cstring>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "net/conn/Socket2.h"
#include "net/conn/SshTunnelTransport.h"
#include "net/socket/SocketErrors.h"

namespace zavora {

namespace {

// A tunnel pass receives at most this much.
constexpr uint32_t kTunnelPassBytes = 4096;
// The wait handed down while polling: it only matters for the rest of a
// record that has begun to arrive.
constexpr uint32_t kPollWaitMs = 5;

}  // namespace

// ---------------------------------------------------------------------------
// Pins

class TlsEndpoint::Use {
public:
    // Counting the call and pinning the carrier happen under one hold of the lock, so
    // clearTransport cannot detach the pointer in between. The lock is released when the
    // constructor ends; a long receive therefore does not block other calls on the endpoint.
    explicit Use(TlsEndpoint& ep) : m_ep(ep) {
        CritSecExitor lock(&ep);
        ep.incUseCount();
        if (ep.m_socket != nullptr) {
            m_socket = RefPin<SharedSocket>(ep.m_socket);
        } else if (ep.m_tunnel != nullptr) {
            m_tunnel = RefPin<Socket2>(ep.m_tunnel);
        } else if (ep.m_stream != nullptr) {
            m_stream = RefPin<ByteStream>(ep.m_stream);
        }
    }
    // The pins go before the count: once clearTransport reads a count of zero, no finished call
    // still holds a reference to the carrier.
    ~Use() {
        m_socket.reset();
        m_tunnel.reset();
        m_stream.reset();
        m_ep.decUseCount();
    }
    // A copy would lower the use count a second time for a single increment.
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    ZavoraSocket* socket() const { return m_socket ? &m_socket->m_socket : nullptr; }
    Socket2* tunnel() const { return m_tunnel.get(); }
    ByteStream* stream() const { return m_stream.get(); }

private:
    TlsEndpoint& m_ep;
    // At most one of the three is set. All stay empty when the endpoint has no carrier, and the
    // calls then return their failure value.
    RefPin<SharedSocket> m_socket;
    RefPin<Socket2> m_tunnel;
    RefPin<ByteStream> m_stream;
};

TlsEndpoint::SocketPin::~SocketPin() { release(); }

// The raw pointers of the source must be cleared by hand: with m_endpoint left in place, both
// destructors would lower the same use count.
TlsEndpoint::SocketPin::SocketPin(SocketPin&& other) noexcept
    : m_endpoint(other.m_endpoint),
      m_socket(other.m_socket),
      m_own(std::move(other.m_own)),
      m_tunnel(std::move(other.m_tunnel)),
      m_transport(std::move(other.m_transport)) {
    other.m_endpoint = nullptr;
    other.m_socket = nullptr;
}

TlsEndpoint::SocketPin& TlsEndpoint::SocketPin::operator=(SocketPin&& other) noexcept {
    // Without this test a self-assignment would release the very references it is about to take
    // over.
    if (this != &other) {
        release();
        m_endpoint = other.m_endpoint;
        m_socket = other.m_socket;
        m_own = std::move(other.m_own);
        m_tunnel = std::move(other.m_tunnel);
        m_transport = std::move(other.m_transport);
        other.m_endpoint = nullptr;
        other.m_socket = nullptr;
    }
    return *this;
}

// Can run more than once: m_endpoint is cleared before the count is lowered, so a second call
// changes nothing. As in Use, the references go first and the count last.
void TlsEndpoint::SocketPin::release() {
    m_socket = nullptr;
    m_transport.reset();
    m_tunnel.reset();
    m_own.reset();
    if (m_endpoint != nullptr) {
        TlsEndpoint* ep = m_endpoint;
        m_endpoint = nullptr;
        ep->decUseCount();
    }
}

// Takes a reference but no use count, so clearTransport does not wait for holders of this pin. The
// tunnel object stays alive for them even if the endpoint drops it meanwhile.
RefPin<Socket2> TlsEndpoint::pinTunnel() {
    CritSecExitor lock(this);
    return RefPin<Socket2>(m_tunnel);
}

// ---------------------------------------------------------------------------
// Life

TlsEndpoint::TlsEndpoint() { setLockRank(LockRank::Connection); }

// Waits for running calls as a change of carrier does, up to the same limit, then gives back the
// endpoint's reference.
TlsEndpoint::~TlsEndpoint() { clearTransport(); }

// Hands out the raw socket with everything that keeps it alive, and with the use count raised
// until the pin is released. The lock itself is not kept. A stream has no raw socket to give, so
// the pin comes back empty; with no carrier at all a new socket is made.
TlsEndpoint::SocketPin TlsEndpoint::lockSocket() {
    // Declared before the lock so that, on an early return, its references are dropped after the
    // lock has been left.
    SocketPin pin;
    CritSecExitor lock(this);
    if (m_stream != nullptr) {
        return pin;
    }
    if (m_socket == nullptr && m_tunnel == nullptr) {
        m_socket = new (std::nothrow) SharedSocket();
        if (m_socket == nullptr) {
            return pin;
        }
        // This is the endpoint's own reference, given back in clearTransport; the pin below adds
        // one of its own.
        m_socket->incRefCount();
    }
    if (m_socket != nullptr) {
        pin.m_own = RefPin<SharedSocket>(m_socket);
        pin.m_socket = &m_socket->m_socket;
    } else {
        pin.m_tunnel = RefPin<Socket2>(m_tunnel);
        // The tunnel's socket belongs to its SSH transport, which is pinned
        // too so that a tunnel dropping its transport meanwhile frees nothing.
        pin.m_transport = m_tunnel->getSshTransport();
        pin.m_socket = m_tunnel->getUnderlyingSocket();
    }
    if (pin.m_socket == nullptr) {
        return SocketPin();
    }
    // Raised only once a socket is certain. On the returns above, m_endpoint is still null, so the
    // pin's release does not lower a count that was never raised.
    incUseCount();
    pin.m_endpoint = this;
    return pin;
}

// The pointer carries neither a reference nor a use count, so it is good only while the carrier
// stays attached; lockSocket is the form that protects it. Like lockSocket, it makes a socket when
// there is no carrier, and gives null for a stream.
ZavoraSocket* TlsEndpoint::getSocket() {
    CritSecExitor lock(this);
    if (m_socket != nullptr) {
        return &m_socket->m_socket;
    }
    if (m_tunnel != nullptr) {
        return m_tunnel->getUnderlyingSocket();
    }
    if (m_stream != nullptr) {
        return nullptr;
    }
    m_socket = new (std::nothrow) SharedSocket();
    if (m_socket == nullptr) {
        return nullptr;
    }
    m_socket->incRefCount();
    return &m_socket->m_socket;
}

// Detaches the carrier in three steps: wait for running calls, clear the members under the lock,
// drop the references outside it. A caller that itself holds a Use or a SocketPin of this endpoint
// would sit out the whole wait, since its own count keeps the loop going.
void TlsEndpoint::clearTransport() {
    SharedSocket* socket = nullptr;
    Socket2* tunnel = nullptr;
    ByteStream* stream = nullptr;
    {
        CritSecExitor lock(this);
        for (uint32_t i = 0; i < kClearPolls && getUseCount() > 0; ++i) {
            // The lock is left during the sleep so that other threads can enter the endpoint while
            // this one waits; the count is read again under the lock.
            leaveCriticalSection();
            os::sleepMs(kClearPollMs);
            (void)enterCriticalSection();
        }
        m_buffered.clear();
        // Moving the pointers to locals in the same hold of the lock means that a Use made
        // afterwards finds no carrier, not one about to be freed.
        socket = m_socket;
        tunnel = m_tunnel;
        stream = m_stream;
        m_socket = nullptr;
        m_tunnel = nullptr;
        m_stream = nullptr;
    }
    // A call that outlived the wait still holds its own pin; the last
    // reference frees the socket or tunnel.
    if (socket != nullptr) {
        socket->decRefCount();
    }
    if (tunnel != nullptr) {
        tunnel->decRefCount();
    }
    if (stream != nullptr) {
        stream->decRefCount();
    }
}

// ---------------------------------------------------------------------------
// Options and state

template <class R, class OnSocket, class OnTunnel, class OnStream>
R TlsEndpoint::route(R none, OnSocket onSocket, OnTunnel onTunnel, OnStream onStream) {
    // Lives until the chosen callback has returned, so the carrier stays pinned for the whole
    // call. The type of none fixes the result type of all three callbacks.
    Use use(*this);
    if (use.socket() != nullptr) {
        return onSocket(*use.socket());
    }
    if (use.tunnel() != nullptr) {
        return onTunnel(*use.tunnel());
    }
    if (use.stream() != nullptr) {
        return onStream(*use.stream());
    }
    return none;
}

bool TlsEndpoint::getSockName(StringBuffer& addressText, int32_t& port, LogBase& log) {
    // The generic lambda is compiled once for the socket and once for the tunnel, which share the
    // method's name and arguments. A stream reports false and leaves addressText and port as they
    // were.
    auto both = [&](auto& to) { return to.getSockName(addressText, port, log); };
    return route(false, both, both, [](ByteStream&) { return false; });
}

bool TlsEndpoint::setKeepAlive(bool on) {
    auto both = [&](auto& to) { return to.setKeepAlive(on); };
    return route(false, both, both, [&](ByteStream& s) {
        LogNull quiet;
        return s.setOption(StreamOption::kKeepAlive, on ? 1 : 0, quiet);
    });
}

void TlsEndpoint::setTcpNoDelay(bool on, LogBase& log) {
    auto both = [&](auto& to) {
        // The setter's result is not used; the lambda returns true only because route needs a
        // value from each callback.
        to.setTcpNoDelay(on, log);
        return true;
    };
    (void)route(false, both, both,
                [&](ByteStream& s) { return s.setOption(StreamOption::kTcpNoDelay, on, log); });
}

void TlsEndpoint::setPerfMonitorEnabled(bool on) {
    (void)route(
        false,
        [&](ZavoraSocket& s) {
            s.m_rateMetering = on;
            return true;
        },
        [&](Socket2& t) {
            t.setPerfMonitorEnabled(on);
            return true;
        },
        [&](ByteStream& s) {
            LogNull quiet;
            return s.setOption(StreamOption::kPerfMonitor, on ? 1 : 0, quiet);
        });
}

void TlsEndpoint::setRecvBandwidthLimit(int32_t bytesPerSec) {
    auto both = [&](auto& to) {
        to.setRecvBandwidthLimit(bytesPerSec);
        return true;
    };
    (void)route(false, both, both, [&](ByteStream& s) {
        LogNull quiet;
        return s.setOption(StreamOption::kRecvBandwidthLimit, bytesPerSec, quiet);
    });
}

void TlsEndpoint::setSendBandwidthLimit(int32_t bytesPerSec) {
    auto both = [&](auto& to) {
        to.setSendBandwidthLimit(bytesPerSec);
        return true;
    };
    (void)route(false, both, both, [&](ByteStream& s) {
        LogNull quiet;
        return s.setOption(StreamOption::kSendBandwidthLimit, bytesPerSec, quiet);
    });
}

// False also comes back for a stream and when there is no carrier, so it does not prove that a
// usable socket exists; isConnected returns false without a carrier.
bool TlsEndpoint::isSocketInvalid() {
    return route(
        false, [](ZavoraSocket& s) { return s.isInvalidSocket(); },
        [](Socket2& t) { return t.isSocketInvalid(); }, [](ByteStream&) { return false; });
}

bool TlsEndpoint::isConnected(LogBase& log) {
    return route(
        false, [&](ZavoraSocket& s) { return s.isConnected_recv_peek(log); },
        [&](Socket2& t) { return t.isConnected(true, log); },
        [&](ByteStream& s) { return s.isConnected(log); });
}

bool TlsEndpoint::waitForData(SocketParams& sp, LogBase& log) {
    // Kept bytes have already left the channel, so waiting on the tunnel would not show them. If 5
    // bytes were wanted and a pass brought 4096, the other 4091 are here and the caller must not
    // wait for new traffic.
    if (m_buffered.getSize() != 0) {
        return true;
    }
    auto both = [&](auto& to) { return to.waitForData(sp, log); };
    return route(false, both, both, [&](ByteStream& s) { return s.waitReadable(sp, log); });
}

// Reports true whatever happened. A tunnel gets no end-of-data signal here, and the results of the
// socket and the stream are dropped.
bool TlsEndpoint::sendFinOnly(LogBase& log) {
    (void)route(
        false, [&](ZavoraSocket& s) { return s.sendFinOnly(log); }, [](Socket2&) { return true; },
        [&](ByteStream& s) { return s.shutdown(log); });
    return true;
}

// ---------------------------------------------------------------------------
// Input and output

bool TlsEndpoint::receiveUpTo(uint32_t n, DataBuffer& buffer, uint32_t timeoutMs, SocketParams& sp,
                              LogBase& log, uint32_t& received) {
    received = 0;
    const bool poll = timeoutMs == kNoWaitTimeoutMs;
    // The no-wait marker is split into a flag and a short wait. readStream uses the flag for its
    // first read and this wait for the later ones; readN_ssh turns the flag back into the marker.
    const uint32_t waitMs = poll ? kPollWaitMs : timeoutMs;
    Use use(*this);
    if (use.socket() != nullptr) {
        uint8_t* dest = buffer.getAppendPtr(n);
        if (dest == nullptr) {
            return false;
        }
        // Goes in as the number wanted and comes back as the number received. The bytes were
        // written into reserved space, so addToSize must count them, after a failure too.
        uint32_t len = n;
        const bool ok = use.socket()->receiveExactly(dest, len, poll, waitMs, sp, log);
        buffer.addToSize(len);
        received = len;
        return ok;
    }
    if (use.tunnel() != nullptr) {
        // The buffer may already hold data, so the count is the growth in size; it includes what
        // arrived before a failure.
        const uint32_t before = buffer.getSize();
        const bool ok = readN_ssh(n, buffer, poll, waitMs, sp, log);
        received = buffer.getSize() - before;
        return ok;
    }
    if (use.stream() != nullptr) {
        const uint32_t before = buffer.getSize();
        const bool ok = readStream(*use.stream(), n, buffer, poll, waitMs, sp, log);
        received = buffer.getSize() - before;
        return ok;
    }
    return false;
}

// Appends n bytes or fails, leaving in the buffer what came before the failure. Each read asks
// only for what is missing: with 100 bytes held and 50 wanted the target is 150, and after a read
// of 20 the next asks for 30. timeoutMs applies to each read, not to the sum.
bool TlsEndpoint::readStream(ByteStream& stream, uint32_t n, DataBuffer& buffer, bool noWait,
                             uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    const uint32_t target = buffer.getSize() + n;
    bool first = true;
    while (buffer.getSize() < target) {
        // Only the first read polls. Once some bytes have come, the rest is waited for, so that a
        // record is not left half read.
        const uint32_t waitMs = first && noWait ? kNoWaitTimeoutMs : timeoutMs;
        first = false;
        if (!stream.read(buffer, target - buffer.getSize(), waitMs, sp, log)) {
            return false;
        }
    }
    return true;
}

// Appends n bytes from two sources in stream order: first the surplus of earlier passes, then new
// passes over the tunnel. Taking them the other way round would hand TLS its bytes out of order.
bool TlsEndpoint::readN_ssh(uint32_t n, DataBuffer& buffer, bool noWait, uint32_t timeoutMs,
                            SocketParams& sp, LogBase& log) {
    if (!buffer.expandBy(n + 1024)) {
        log.logError("Out of memory for receive buffer..");
        log.logDataUint32("numBytesRequested", n);
        return false;
    }
    uint32_t remaining = n;
    const uint32_t kept = m_buffered.getSize();
    if (kept != 0) {
        const uint32_t take = kept < n ? kept : n;
        if (!buffer.append(m_buffered.getData(), take)) {
            log.logError("Out of memory for receive buffer..");
            log.logDataUint32("numBytesRequested", n);
            return false;
        }
        // Removed only after the append succeeded, so a failed append loses none of the kept
        // bytes.
        m_buffered.removeHead(take);
        if (take == n) {
            if (sp.m_progressMonitor != nullptr) {
                sp.m_progressMonitor->consumeProgressNoHeartbeat(n, log);
            }
            return true;
        }
        remaining -= take;
    }
    // Reached with zero when n is 0 and nothing was kept; going on would wait for data nobody
    // asked for.
    if (remaining == 0) {
        return true;
    }
    // The marker replaces the time-out for every pass of the loop, not just the first.
    if (noWait) {
        timeoutMs = kNoWaitTimeoutMs;
    }
    for (;;) {
        const uint32_t before = buffer.getSize();
        bool ok = false;
        bool haveTunnel = false;
        {
            // Pinned anew for each pass. If the tunnel is detached between two passes, the next
            // one finds none and the read ends with "No connection anymore."
            Use use(*this);
            if (use.tunnel() != nullptr) {
                haveTunnel = true;
                // A pass can succeed without adding bytes, so it is repeated until the buffer
                // grows or a pass fails.
                do {
                    ok = use.tunnel()->receiveOnce(buffer, kTunnelPassBytes, timeoutMs, sp, log);
                } while (ok && buffer.getSize() == before);
            }
        }
        if (!ok) {
            if (haveTunnel) {
                sp.logSocketResults("readN_ssh", log);
                log.logDataUint32("idleTimeoutMs_wf", timeoutMs);
            } else {
                log.logError("No connection anymore.");
            }
            return false;
        }
        const uint32_t got = buffer.getSize() - before;
        if (got == remaining) {
            return true;
        }
        // Example: n is 500 and 300 bytes were kept, so 200 remain. A pass that brings 4096 leaves
        // a surplus of 3896, which moves to m_buffered, and the buffer is shortened to end at the
        // 500th byte.
        if (got > remaining) {
            const uint32_t surplus = got - remaining;
            if (!m_buffered.append(buffer.getData() + buffer.getSize() - surplus, surplus)) {
                log.logError("Out of memory for receive buffer..");
                log.logDataUint32("numBytesRequested", n);
                return false;
            }
            buffer.shorten(surplus);
            return true;
        }
        remaining -= got;
    }
}

// len is the number wanted on entry and the number delivered on return. The socket writes straight
// to dest; tunnel and stream append to a DataBuffer, so their bytes pass through m_readScratch.
// That member is shared by all calls, so two reads must not run at once on one endpoint.
bool TlsEndpoint::readBytes(uint8_t* dest, uint32_t& len, bool noWait, uint32_t timeoutMs,
                            SocketParams& sp, LogBase& log) {
    if (len == 0) {
        return true;
    }
    if (dest == nullptr) {
        return false;
    }
    Use use(*this);
    if (use.socket() != nullptr) {
        return use.socket()->receiveExactly(dest, len, noWait, timeoutMs, sp, log);
    }
    if (use.tunnel() != nullptr) {
        m_readScratch.clear();
        const bool ok = readN_ssh(len, m_readScratch, noWait, timeoutMs, sp, log);
        // Capped at len so that the copy cannot run past dest. After a failed read the bytes that
        // did arrive are still delivered.
        const uint32_t got = m_readScratch.getSize() < len ? m_readScratch.getSize() : len;
        if (got != 0) {
            std::memcpy(dest, m_readScratch.getData(), got);
        }
        len = got;
        return ok;
    }
    if (use.stream() != nullptr) {
        m_readScratch.clear();
        const bool ok = readStream(*use.stream(), len, m_readScratch, noWait, timeoutMs, sp, log);
        const uint32_t got = m_readScratch.getSize() < len ? m_readScratch.getSize() : len;
        if (got != 0) {
            std::memcpy(dest, m_readScratch.getData(), got);
        }
        len = got;
        return ok;
    }
    len = 0;
    return false;
}

// chunkSize reaches the socket and the tunnel, capChunk only the socket; a stream gets the data
// whole. sent is cleared first, so it reads 0 when there is no carrier.
bool TlsEndpoint::sendBytes(const DataBuffer& data, uint32_t chunkSize, bool capChunk,
                            uint32_t timeoutMs, uint32_t& sent, LogBase& log, SocketParams& sp) {
    sent = 0;
    return route(
        false,
        [&](ZavoraSocket& s) {
            return s.sendDataBuffer(data, chunkSize, capChunk, false, timeoutMs, sent, sp, log);
        },
        [&](Socket2& t) { return t.sendBytes(data, chunkSize, false, timeoutMs, sent, log, sp); },
        [&](ByteStream& s) {
            return s.write(data.getData(), data.getSize(), timeoutMs, sent, sp, log);
        });
}

// ---------------------------------------------------------------------------
// Closing and the tunnel

void TlsEndpoint::closeConnection(uint32_t maxWaitMs, ProgressMonitor* pm, LogBase& log,
                                  bool quick) {
    {
        // Ends the connection but leaves the carrier attached; clearTransport is what detaches it.
        // quick has no effect on a tunnel.
        Use use(*this);
        if (use.socket() != nullptr) {
            (void)use.socket()->terminateConnection(quick, maxWaitMs, pm, log);
        }
        if (use.tunnel() != nullptr) {
            use.tunnel()->closeConnection(true, true, maxWaitMs, log, pm, false);
        }
        if (use.stream() != nullptr) {
            use.stream()->close(quick, maxWaitMs, pm, log);
        }
    }
    // The kept bytes belong to the connection just ended and must not be read as the start of a
    // later one.
    m_buffered.clear();
}

// The old carrier is cleared first, which keeps at most one of the three pointers set. The
// endpoint takes a reference of its own, so the caller keeps its one, and must hold one even when
// passing the stream already attached: clearTransport drops the endpoint's. Null only detaches.
void TlsEndpoint::setStream(ByteStream* stream) {
    clearTransport();
    CritSecExitor lock(this);
    m_stream = stream;
    if (stream != nullptr) {
        stream->incRefCount();
    }
}

// Follows setStream's order and ownership. Bytes kept from a former tunnel are dropped by
// clearTransport, so the new one starts with an empty m_buffered.
void TlsEndpoint::setSshTunnel(Socket2* tunnel) {
    clearTransport();
    CritSecExitor lock(this);
    m_tunnel = tunnel;
    if (tunnel != nullptr) {
        tunnel->incRefCount();
    }
}

bool TlsEndpoint::isSshTunnel() {
    CritSecExitor lock(this);
    return m_tunnel != nullptr;
}

// Gives 0 when no tunnel is attached.
int32_t TlsEndpoint::getSshChannelNum() {
    RefPin<Socket2> tunnel = pinTunnel();
    return tunnel ? tunnel->getSshChannelNum() : 0;
}

RefPin<SshTunnelTransport> TlsEndpoint::getSshTransport() {
    RefPin<Socket2> tunnel = pinTunnel();
    if (!tunnel) {
        return RefPin<SshTunnelTransport>();
    }
    return tunnel->getSshTransport();
}

// The channel is closed before the transport is taken, while the tunnel still has it. The close's
// result is ignored, so the transport is taken from the tunnel after a failed close too. The
// tunnel object itself stays attached to the endpoint.
SshTunnelTransport* TlsEndpoint::sshTlsEndpointCloseChannel(SshReadParams& rp, SocketParams& sp,
                                                            LogBase& log) {
    LogContextExitor ctx(log, "sshTlsEndpointCloseChannel");
    RefPin<Socket2> tunnel = pinTunnel();
    if (!tunnel) {
        log.logInfo("No SSH tunnel connection exists.");
        return nullptr;
    }
    (void)tunnel->sshCloseChannel(rp, sp, log);
    return tunnel->takeSshTransport();
}

// Having no tunnel counts as success, since nothing is left to close. The pin keeps the tunnel
// object alive during the close even if another thread detaches it.
bool TlsEndpoint::sshTlsEndpointCloseTunnel(SocketParams& sp, LogBase& log) {
    LogContextExitor ctx(log, "sshTlsEndpointCloseTunnel");
    RefPin<Socket2> tunnel = pinTunnel();
    if (!tunnel) {
        log.logInfo("No SSH tunnel connection exists.");
        return true;
    }
    return tunnel->sshCloseTunnel(sp, log);
}

}  // namespace zavora
