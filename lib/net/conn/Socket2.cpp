/*
 * Keeps one connection as a stack of byte-stream layers and answers each call by choosing the
 * layer that can speak for it. The slots in m_layers are raw pointers that each own one reference;
 * they are read and swapped under this object's lock, and a displaced layer is released after the
 * lock is left. An SSH channel counts as a layer only while it still holds its transport, so
 * lookups step past an ended one. Options and measurements go to the top layer, while socket and
 * channel queries look at the TLS layer or the tunnel beneath it.
 */
#include "net/conn/Socket2.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "net/conn/SshTunnelTransport.h"

namespace zavora {

// ---------------------------------------------------------------------------
// Life

Socket2::Socket2(TcpStream* tcp, TlsChannelStream* tls)
    : m_tcpStream(tcp), m_tcp(tcp->socket()), m_tlsStream(tls) {
    setLockRank(LockRank::Connection);
    m_recvLock.setLockRank(LockRank::Connection);
    m_sendLock.setLockRank(LockRank::Connection);
    m_readAheadLock.setLockRank(LockRank::Connection);
    m_outputKind = 5;
    m_sourceKind = 0;
    // The slot below is a plain pointer, so it needs a count of its own beside the one m_tcpStream
    // keeps; the destructor gives it back.
    tcp->incRefCount();
    m_layers[kLayerTcp] = tcp;
}

// Built in two steps because the TLS stream works on s->m_tls, which exists only once the object
// does. Any failed allocation yields null, with whatever was already made released.
Socket2* Socket2::createNew() {
    RefPin<TcpStream> tcp(TcpStream::createNew());
    if (!tcp) {
        return nullptr;
    }
    auto* s = new (std::nothrow) Socket2(tcp.get(), nullptr);
    if (s == nullptr) {
        return nullptr;
    }
    s->m_tlsStream = RefPin<TlsChannelStream>(TlsChannelStream::createNew(s->m_tls));
    if (!s->m_tlsStream) {
        delete s;
        return nullptr;
    }
    return s;
}

Socket2::~Socket2() {
    // Closing comes first, while the layers are still in their slots for it to work through.
    if (isValidSocket2()) {
        LogNull quiet;
        closeConnection(true, false, 60, quiet, nullptr, false);
    }
    // The chain's references go from the top. The channel stream's end
    // releases the transport's closed channels and its reference; the TLS
    // channel's stream and the TCP stream stay until the members holding
    // them go.
    for (uint32_t at = kLayerCount; at-- > 0;) {
        // The loop test compares before it decrements, so the body sees kLayerCount - 1 down to 0.
        // Each slot is emptied before its reference is dropped, so none points at a released
        // layer.
        if (ByteStream* layer = exchangeLayer(static_cast<Layer>(at), nullptr)) {
            layer->decRefCount();
        }
    }
    m_s2Magic.store(0, std::memory_order_relaxed);
}

// A TLS layer decides the answer alone. Otherwise the stored SSH flag counts only with a live
// channel: after the channel ends, m_sshKind may still be true, yet the result is kKindTcp.
int32_t Socket2::getConnectionKind() const {
    auto* self = const_cast<Socket2*>(this);
    bool sshKind = false;
    {
        CritSecExitor lock(self);
        if (m_layers[kLayerTls] != nullptr) {
            return kKindTls;
        }
        sshKind = m_sshKind;
    }
    // A channel that ended (CLOSE, the server or the channel gone) took the
    // transport with it.
    return sshKind && self->ownChannel() ? kKindSshChannel : kKindTcp;
}

// Any kind other than TLS empties the TLS slot. The SSH kind sets only the flag; the channel
// itself is installed by holdTransport. The new reference is taken before the old one is dropped,
// so storing TLS twice leaves the count unchanged.
void Socket2::storeKind(int32_t kind) {
    ByteStream* tls = nullptr;
    if (kind == kKindTls) {
        tls = m_tlsStream.get();
        tls->incRefCount();
    }
    ByteStream* old = nullptr;
    {
        CritSecExitor lock(this);
        m_sshKind = kind == kKindSshChannel;
        old = m_layers[kLayerTls];
        m_layers[kLayerTls] = tls;
    }
    if (old != nullptr) {
        old->decRefCount();
    }
}

// ---------------------------------------------------------------------------
// The chain

ByteStream* Socket2::exchangeLayer(Layer at, ByteStream* layer) {
    // No count changes here: the caller hands over the reference it holds on layer and receives
    // the one the slot held, which it must release.
    CritSecExitor lock(this);
    ByteStream* old = m_layers[at];
    m_layers[at] = layer;
    return old;
}

bool Socket2::hasLayer(Layer at) {
    CritSecExitor lock(this);
    return m_layers[at] != nullptr;
}

RefPin<ByteStream> Socket2::topFrom(Layer from) {
    RefPin<ByteStream> top;
    RefPin<ByteStream> below;
    {
        // Both candidates are pinned under one lock, so they belong to the same state of the
        // chain. The transport is asked about afterwards, outside the lock.
        CritSecExitor lock(this);
        const uint32_t at = highestAt(from);
        top = RefPin<ByteStream>(m_layers[at]);
        if (at == kLayerChannel) {
            below = RefPin<ByteStream>(m_layers[highestAt(at - 1)]);
        }
    }
    // The own channel stream is a layer while it holds its transport (a
    // channel that ended took it along).
    if (below && !static_cast<SshTunnelStream*>(top.get())->transport()) {
        return below;
    }
    return top;
}

// A channel that has reported its end stays the read target even without its transport. Plain
// top() would fall through to the layer below, and the reader would get bytes from a different
// stream.
RefPin<ByteStream> Socket2::readTop() {
    RefPin<SshTunnelStream> own = channelLayer();
    if (own && own->endReported()) {
        return RefPin<ByteStream>(own.get());
    }
    return top();
}

void Socket2::dropEndedChannel() {
    RefPin<SshTunnelStream> own = channelLayer();
    if (own && !own->transport()) {
        own.reset();
        // It holds no transport: nothing comes back.
        if (SshTunnelTransport* t = replaceChannel(nullptr)) {
            t->decRefCount();
        }
    }
}

// The caller must hold the lock. With only the TCP slot filled, a search from any level walks down
// to kLayerTcp; that index is returned without testing its slot.
uint32_t Socket2::highestAt(uint32_t from) const {
    uint32_t at = from;
    while (at > kLayerTcp && m_layers[at] == nullptr) {
        --at;
    }
    return at;
}

// ---------------------------------------------------------------------------
// The own channel

RefPin<SshTunnelStream> Socket2::channelLayer() {
    // Returns the channel even when it has ended; ownChannel is the variant that filters those
    // out.
    CritSecExitor lock(this);
    return RefPin<SshTunnelStream>(static_cast<SshTunnelStream*>(m_layers[kLayerChannel]));
}

RefPin<SshTunnelStream> Socket2::ownChannel() {
    RefPin<SshTunnelStream> own = channelLayer();
    if (own && !own->transport()) {
        own.reset();
    }
    return own;
}

SshTunnelStream* Socket2::exchangeChannel(SshTunnelStream* channel) {
    return static_cast<SshTunnelStream*>(exchangeLayer(kLayerChannel, channel));
}

// Takes over the caller's reference to transport. Passing null, or a channel number for which no
// stream is found, just removes the current channel.
void Socket2::holdTransport(SshTunnelTransport* transport, int32_t channelNum) {
    SshTunnelStream* stream = nullptr;
    if (transport != nullptr) {
        // The stream must be fetched and counted before the transport's reference is dropped,
        // since that might be the last one.
        stream = transport->channelStream(channelNum);
        if (stream != nullptr) {
            stream->incRefCount();
        }
        // The stream holds a reference of its own.
        transport->decRefCount();
    }
    if (SshTunnelTransport* old = replaceChannel(stream)) {
        old->decRefCount();
    }
}

// Takes over the caller's reference to channel. The returned transport reference belongs to the
// caller, or is null when there was no old channel or it had already ended.
SshTunnelTransport* Socket2::replaceChannel(SshTunnelStream* channel) {
    SshTunnelStream* old = exchangeChannel(channel);
    if (old == nullptr) {
        return nullptr;
    }
    // The old channel is left as it is: its transport reference is taken
    // out before the stream goes, so the stream's end closes nothing.
    SshTunnelTransport* transport = old->takeTransport();
    old->decRefCount();
    return transport;
}

// Empty when TLS runs over something other than an SSH channel, because the cast then gives null.
// The local pin keeps the stream alive until the result holds it.
RefPin<SshTunnelStream> Socket2::tunnelUnderTls() {
    RefPin<ByteStream> below = m_tls.getEndpoint().pinStream();
    return RefPin<SshTunnelStream>(dynamic_cast<SshTunnelStream*>(below.get()));
}

// Looks for a live own channel first, then for one that TLS runs through. Without a TLS layer the
// endpoint is not consulted.
RefPin<SshTunnelStream> Socket2::carryingChannel() {
    RefPin<SshTunnelStream> own = ownChannel();
    if (own || !hasLayer(kLayerTls)) {
        return own;
    }
    RefPin<SshTunnelStream> tunnel = tunnelUnderTls();
    if (tunnel && !tunnel->transport()) {
        tunnel.reset();
    }
    return tunnel;
}

RefPin<SshTunnelTransport> Socket2::carryingTransport() {
    RefPin<SshTunnelStream> channel = carryingChannel();
    return channel ? channel->transport() : RefPin<SshTunnelTransport>();
}

// Prefers TLS even when an own channel is present, so socket questions reach the connection that
// carries the channel rather than the channel.
RefPin<ByteStream> Socket2::socketSide() {
    {
        CritSecExitor lock(this);
        if (m_layers[kLayerTls] != nullptr) {
            return RefPin<ByteStream>(m_layers[kLayerTls]);
        }
    }
    return top();
}

// The caller keeps its own reference; null removes the layer. Counting up first makes it harmless
// to set the layer that is already there.
void Socket2::setTcpLayer(ByteStream* layer) {
    if (layer != nullptr) {
        layer->incRefCount();
    }
    if (ByteStream* old = exchangeLayer(kLayerOverTcp, layer)) {
        old->decRefCount();
    }
}

// ---------------------------------------------------------------------------
// Options and measurements: the own transport's connection, else the chain.

bool Socket2::measure(const StreamMeasure& what, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    // The pin from top() lasts until the statement ends, so the layer survives the call even if
    // another thread swaps it out meanwhile.
    return top()->measure(what, log);
}

bool Socket2::getSockName(StringBuffer& addressText, int32_t& port, LogBase& log) {
    return measure(
        StreamMeasure{.kind = StreamMeasure::kSockName, .addressText = &addressText, .port = &port},
        log);
}

bool Socket2::setOption(StreamOption option, int32_t value, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    return top()->setOption(option, value, log);
}

bool Socket2::setKeepAlive(bool on) {
    LogNull quiet;
    return setOption(StreamOption::kKeepAlive, on ? 1 : 0, quiet);
}

void Socket2::beginPerformanceChunk(bool receiving, LogBase& log) {
    (void)measure(StreamMeasure{.kind = StreamMeasure::kBeginChunk, .receiving = receiving}, log);
}

void Socket2::endPerformanceChunk(bool receiving, ProgressMonitor* pm, LogBase& log) {
    (void)measure(StreamMeasure{.kind = StreamMeasure::kEndChunk, .receiving = receiving, .pm = pm},
                  log);
}

void Socket2::logSocketOptions(LogBase& log) {
    (void)measure(StreamMeasure{.kind = StreamMeasure::kLogOptions}, log);
}

void Socket2::setPerfMonitorEnabled(bool on) {
    LogNull quiet;
    if (setOption(StreamOption::kPerfMonitor, on ? 1 : 0, quiet)) {
        // The own TCP socket keeps the flag for what it carries next (a TLS
        // start after a proxy takes its connection over with the flag).
        m_tcp.m_rateMetering = on;
    }
}

void Socket2::setTimeoutMs(uint32_t ms) {
    if (!isValidSocket2()) {
        return;
    }
    // The value is kept here and also passed to the transport in use now, whether it belongs to
    // the own channel or lies under TLS.
    m_timeoutMs.store(ms, std::memory_order_relaxed);
    if (RefPin<SshTunnelTransport> t = carryingTransport()) {
        t->setTimeoutMs(ms);
    }
}

void Socket2::setBulkSendBehavior(bool on, bool pacing) {
    LogNull quiet;
    (void)setOption(StreamOption::kBulkSendBehavior, bulkSendValue(on, pacing), quiet);
}

void Socket2::setRecvBandwidthLimit(int32_t bytesPerSec) {
    LogNull quiet;
    (void)setOption(StreamOption::kRecvBandwidthLimit, bytesPerSec, quiet);
}

void Socket2::setSendBandwidthLimit(int32_t bytesPerSec) {
    LogNull quiet;
    (void)setOption(StreamOption::kSendBandwidthLimit, bytesPerSec, quiet);
}

void Socket2::setSoRcvBuf(uint32_t size, LogBase& log) {
    // Zero means leave the buffer size as it is.
    if (size != 0) {
        (void)setOption(StreamOption::kRecvBufferSize, static_cast<int32_t>(size), log);
    }
}

void Socket2::setSoSndBuf(uint32_t size, LogBase& log) {
    if (size != 0) {
        (void)setOption(StreamOption::kSendBufferSize, static_cast<int32_t>(size), log);
    }
}

void Socket2::setTcpNoDelay(bool on, LogBase& log) {
    if (isValidSocket2()) {
        // The wish is recorded before the option is tried, so it remains even when the current
        // layer refuses it.
        m_noDelayWanted.store(on, std::memory_order_relaxed);
    }
    (void)setOption(StreamOption::kTcpNoDelay, on ? 1 : 0, log);
}

bool Socket2::isSocketInvalid() {
    if (!isValidSocket2()) {
        return true;
    }
    return socketSide()->isSocketInvalid();
}

ZavoraSocket* Socket2::getUnderlyingSocket() {
    if (!isValidSocket2()) {
        return nullptr;
    }
    // Valid while this connection holds its transport or its TLS channel
    // holds its stream.
    RefPin<RefCountedObject> owner;
    // The owner pin ends with this function, so the caller gets a plain pointer that holds nothing
    // alive.
    return socketSide()->tcpSocket(owner);
}

RefPin<SshTunnelTransport> Socket2::getSshTransport() {
    if (!isValidSocket2()) {
        return RefPin<SshTunnelTransport>();
    }
    return carryingTransport();
}

// Zero also stands for no channel, and SSH allows 0 as a channel number, so getSshTransport is the
// way to tell whether there is one.
int32_t Socket2::getSshChannelNum() {
    if (!isValidSocket2()) {
        return 0;
    }
    RefPin<SshTunnelStream> channel = carryingChannel();
    return channel ? channel->channelNum() : 0;
}

bool Socket2::isConnected(bool checkChannel, LogBase& log) {
    if (!isValidSocket2()) {
        return false;
    }
    // For TLS over a tunnel the channel answers and the TLS layer is not asked. checkChannel
    // matters only on this path.
    if (RefPin<SshTunnelStream> channel = carryingChannel()) {
        return channel->channelConnected(checkChannel, log);
    }
    // No own channel: carryingChannel looked first.
    return topFrom(kLayerTls)->isConnected(log);
}

bool Socket2::isEndOfStream() {
    LogNull quiet;
    return !isConnected(true, quiet);
}

bool Socket2::getTlsSessionInfo(TlsSessionInfo& info) {
    // m_tls exists for every connection, so the kind must be checked before its session details
    // mean anything.
    if (!isValidSocket2() || getConnectionKind() != kKindTls) {
        return false;
    }
    return m_tls.getTlsSessionInfo(info);
}

Certificate* Socket2::getRemoteServerCerts(SystemCerts* repository, LogBase& log) {
    if (!isValidSocket2()) {
        return nullptr;
    }
    if (getConnectionKind() != kKindTls) {
        if (log.m_verboseLogging) {
            log.logError("Connection is not SSL/TLS.");
        }
        return nullptr;
    }
    return m_tls.getRemoteServerCerts(repository, log);
}

}  // namespace zavora
