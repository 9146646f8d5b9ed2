// The transport object: construction, the set-up seams, the settings and the
// socket operations it forwards to its TCP connection.

#include "ssh/SshTransport.h"

#include <new>

#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraObject.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTcp.h"

namespace zavora {

namespace {

// How often a waiter whose caller gave a progress monitor without an abort
// interval looks at the caller's cancel.
constexpr uint32_t kAbortPollMs = 100;

}  // namespace

SshTransport* SshTransport::createNew() { return new (std::nothrow) SshTransport(); }

SshTransport::SshTransport() {
    // The transport's own reference: a pin on its connection never deletes
    // the member.
    m_connection.incRefCount();
    m_session.message.m_secure = true;
}

SshTransport::~SshTransport() { m_endpoint.clearTransport(); }

// ---- Set-up seams ----

bool SshTransport::attachToPeer(const char* host, int32_t port, const char* clientVersion,
                                const char* serverVersion, SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    m_settings.hostName.setString(host);
    m_settings.clientVersion.setString(clientVersion);
    m_settings.serverVersion.setString(serverVersion);
    TlsEndpoint::SocketPin pin = m_endpoint.lockSocket();
    if (!pin) {
        log.logError("Out of memory.");
        return false;
    }
    _clsTcp settings;
    return pin->connectSocket(m_settings.hostName, port, settings, sp, log);
}

bool SshTransport::setNewKeysForTest(const NewKeys& nk) {
    CritSecExitor lock(this);
    KexChoice& c = m_kex.choice;
    c.cipherC2S = nk.cipherC2S;
    c.cipherS2C = nk.cipherS2C;
    c.macC2S = nk.macC2S;
    c.macS2C = nk.macS2C;
    c.compC2S = nk.compC2S;
    c.compS2C = nk.compS2C;
    m_kex.isRekey = nk.isRekey;
    for (int i = 0; i < 6; ++i) {
        m_kex.keyMaterial[i].secureClear();
        if (nk.keys[i] != nullptr && !m_kex.keyMaterial[i].appendDb(*nk.keys[i])) {
            return false;
        }
    }
    return true;
}

void SshTransport::setSequenceNumbersForTest(uint32_t outgoing, uint32_t incoming) {
    CritSecExitor receive(&m_receiveLock);
    CritSecExitor lock(this);
    CritSecExitor send(&m_sendLock);
    m_packets.setSequenceNumbers(outgoing, incoming);
}

// ---- Settings ----

void SshTransport::getSessionLog(StringBuffer& out) { m_sessionLog.copyTo(out); }

void SshTransport::getAuthBanner(XString& out) {
    CritSecExitor lock(this);
    out.setFromUtf8(m_session.authBanner.getUtf8());
}

void SshTransport::getReadTimeouts(SshReadParams& rp) {
    rp.m_idleTimeoutMs = sshIdleTimeoutFor(m_settings.timeoutMs.load());
    rp.m_totalTimeoutMs_wf = m_settings.totalReadTimeoutMs;
}

// ---- Packet protection (SshPacketLayer) ----

bool SshTransport::installNewKeys(LogBase& log) {
    // Both directions change: the key exchange takes every lock.
    CritSecExitor receive(&m_receiveLock);
    CritSecExitor lock(this);
    CritSecExitor send(&m_sendLock);
    LogContextExitor ctx(log, "installNewKeys");
    log.logDataBool("m_isRekey", m_kex.isRekey);
    const KexChoice& c = m_kex.choice;
    return m_packets.install({c.cipherC2S, c.macC2S, c.compC2S}, {c.cipherS2C, c.macS2C, c.compS2C},
                             m_kex.keyMaterial, m_kex.isRekey, m_settings.shortHmacKey, log);
}

void SshTransport::activateDelayedCompression(LogBase& log) {
    CritSecExitor receive(&m_receiveLock);
    CritSecExitor lock(this);
    CritSecExitor send(&m_sendLock);
    const KexChoice& c = m_kex.choice;
    if (c.delayedCompression) {
        m_packets.activateDelayedCompression(c.compC2S == ssh::kCompressZlibDelayed,
                                             c.compS2C == ssh::kCompressZlibDelayed, log);
    }
}

bool SshTransport::sendMessage(const char* name, const char* details, const DataBuffer& payload,
                               uint32_t& total, SocketParams& sp, LogBase& log) {
    return sendMessageWithin(name, details, payload, total, SshPacketLayer::Deadline{}, sp, log);
}

bool SshTransport::sendMessageWithin(const char* name, const char* details,
                                     const DataBuffer& payload, uint32_t& total,
                                     const SshPacketLayer::Deadline& deadline, SocketParams& sp,
                                     LogBase& log) {
    // The send lock alone: a channel's sender holds nothing else.
    CritSecExitor lock(&m_sendLock);
    total = 0;
    if (m_session.ended) {
        // Nothing may follow what the session's end left on the wire.
        log.logError("The SSH session has ended.");
        sp.m_connectionClosed = true;
        return false;
    }
    // RFC 4253 section 7.1: while a key exchange runs only its messages and
    // those of the transport (1 to 49) go out; between our NEWKEYS and the
    // server's nothing may (the server reads under keys this side installs
    // only at the server's NEWKEYS). The rest waits for the new keys, but
    // for a keep-alive or a farewell, which are not worth keeping.
    if (m_kex.running) {
        constexpr uint8_t kMsgDisconnect = 1;
        constexpr uint8_t kMsgIgnore = 2;
        constexpr uint8_t kLastKexMessage = 49;
        const uint8_t type = payload.getSize() != 0 ? payload.getData()[0] : 0;
        if (m_kex.awaitingNewKeys && (type == kMsgIgnore || type == kMsgDisconnect)) {
            log.logInfo(type == kMsgIgnore ? "No IGNORE between our NEWKEYS and the server's."
                                           : "No DISCONNECT between our NEWKEYS and the server's.");
            return true;
        }
        // A server that keeps strict key exchange takes nothing but the
        // exchange's messages (and DISCONNECT) during the first one.
        if (m_kex.strictFirstExchange && type == kMsgIgnore) {
            log.logInfo("No IGNORE during a strict first key exchange.");
            return true;
        }
        if (m_kex.awaitingNewKeys || type == 0 || type > kLastKexMessage) {
            return holdUntilNewKeys(name, details, payload, sp, log);
        }
    }
    if (sendPacket(name, details, payload, total, deadline, sp, log)) {
        return true;
    }
    return endAfterFailedSend(sp, log);
}

bool SshTransport::sendPacket(const char* name, const char* details, const DataBuffer& payload,
                              uint32_t& total, const SshPacketLayer::Deadline& deadline,
                              SocketParams& sp, LogBase& log) {
    CritSecExitor lock(&m_sendLock);
    if (m_sessionLog.enabled()) {
        StringBuffer rest;
        if (details != nullptr) {
            rest.append2(": ", details);
            if (!rest.endsWith("\r\n")) {
                rest.append("\r\n");
            }
        } else {
            rest.append("\r\n");
        }
        m_sessionLog.append("TRAN> ", name, rest.getString());
    }
    return m_packets.send(payload, total, deadline, sp, log);
}

bool SshTransport::readSshPacket(DataBuffer& payload, bool poll, uint32_t waitMs, SocketParams& sp,
                                 LogBase& log) {
    CritSecExitor receive(&m_receiveLock);
    if (m_packets.read(payload, poll, waitMs, SshPacketLayer::Deadline{}, sp, log)) {
        // The set-up code reads the first exchange's messages here.
        return payload.getSize() == 0 ||
               admitUnderStrictKex(payload.getData()[0], nullptr, sp, log);
    }
    return endAfterFailedRead(nullptr, sp, log);
}

bool SshTransport::readFirstBlock(uint32_t n, uint8_t* buf, bool poll, uint32_t waitMs,
                                  SocketParams& sp, LogBase& log) {
    CritSecExitor receive(&m_receiveLock);
    if (m_packets.readFirstBlock(n, buf, poll, waitMs, sp, log)) {
        return true;
    }
    return endAfterFailedRead(nullptr, sp, log);
}

// ---- Forwarders to the TCP connection ----

void SshTransport::closeTcpConnection(LogBase& log) { closeTcpConnection(kCloseTcpWaitMs, log); }

void SshTransport::closeTcpConnection(uint32_t maxWaitMs, LogBase& log) {
    CritSecExitor lock(this);
    m_endpoint.closeConnection(maxWaitMs, nullptr, log, false);
}

void SshTransport::closeConnectionWithTimeout(SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    m_endpoint.closeConnection(m_settings.timeoutMs.load(), sp.m_progressMonitor, log, false);
}

bool SshTransport::isConnected(LogBase& log) {
    CritSecExitor lock(this);
    return !m_session.ended && m_endpoint.isConnected(log);
}

bool SshTransport::isSocketInvalid() {
    CritSecExitor lock(this);
    return m_endpoint.isSocketInvalid();
}

SshTransport::ServerWaiter::~ServerWaiter() {
    ServerWait& w = m_t.m_serverWait;
    w.cond.lock();
    if (w.watcher == this) {
        w.watcher = nullptr;
        // Another waiter takes the watch over.
        w.wake();
    }
    w.cond.unlock();
}

uint64_t SshTransport::takesSoFar() {
    m_serverWait.cond.lock();
    const uint64_t n = m_serverWait.takes;
    m_serverWait.cond.unlock();
    return n;
}

void SshTransport::noteTakenIn() {
    m_serverWait.cond.lock();
    ++m_serverWait.takes;
    m_serverWait.wake();
    m_serverWait.cond.unlock();
}

void SshTransport::ServerWait::wake() {
    wakesDue += sleeping != 0 ? 1 : 0;
    ++wakesSent;
    cond.notifyAll();
}

SshTransport::WaitState SshTransport::waitStateForTest() {
    ServerWait& w = m_serverWait;
    w.cond.lock();
    const WaitState state{w.takes,       w.watcher != nullptr, w.sleeping,     w.wakesDue,
                          w.sleepsWoken, w.sleepsNotWoken,     w.sleepsLate};
    w.cond.unlock();
    return state;
}

bool SshTransport::waitForServerUnlocked(ServerWaiter& waiter, uint32_t ms, uint64_t seen,
                                         SocketParams& sp) {
    // No transport lock: a reader or sender of another channel may hold it,
    // and take in these very bytes; the caller looks under the lock
    // afterwards.
    SocketParams wait(sp.m_progressMonitor);
    LogNull quiet;
    if (sp.m_progressMonitor != nullptr) {
        // The caller's cancel is looked at as often as a socket wait would.
        const uint32_t poll = sp.m_progressMonitor->abortPollMs();
        const uint32_t slice = poll == 0 ? kAbortPollMs : (poll < 50 ? 50 : poll);
        ms = ms < slice ? ms : slice;
    }
    ms = ms == 0 ? 1 : ms;
    ServerWait& w = m_serverWait;
    bool watch = false;
    w.cond.lock();
    if (w.takes == seen) {
        if (!w.receiving && (w.watcher == nullptr || w.watcher == &waiter)) {
            w.watcher = &waiter;
            watch = true;
        } else {
            // Another thread takes the messages in (its bytes are not to be
            // watched for), or watches the socket: sleep until it took one
            // in, or let go. The sleeper looks again now and then whatever
            // wakes it: a lost wake-up costs one slice, not the caller's
            // whole limit, and is counted.
            const bool forReceive = w.receiving;
            struct Until {
                const ServerWait* w;
                uint64_t seen;
                bool forReceive;
            } const until{&w, seen, forReceive};
            const uint32_t sleepMs =
                ms < ServerWait::kSleepSliceMs ? ms : ServerWait::kSleepSliceMs;
            const uint64_t sentBefore = w.wakesSent;
            ++w.sleeping;
            w.sleepingForReceive += forReceive ? 1 : 0;
            bool timedOut = false;
            const bool ready = w.cond.waitFor(
                sleepMs,
                [](const void* c) {
                    const Until* u = static_cast<const Until*>(c);
                    if (u->w->takes != u->seen) {
                        return true;
                    }
                    return u->forReceive ? !u->w->receiving : u->w->watcher == nullptr;
                },
                &until, &timedOut);
            --w.sleeping;
            w.sleepingForReceive -= forReceive ? 1 : 0;
            if (ready && !timedOut) {
                ++w.sleepsWoken;
            } else if (ready && w.wakesSent == sentBefore) {
                // What it waited for came, and no wake-up was sent.
                ++w.sleepsNotWoken;
            } else if (ready) {
                // A wake-up was sent while it slept, and the sleep still
                // ended by its time: late, or the wake-up never reached it.
                ++w.sleepsLate;
            }
        }
    }
    w.cond.unlock();
    if (watch) {
        const uint32_t slice = ms < ServerWait::kWatchSliceMs ? ms : ServerWait::kWatchSliceMs;
        TlsEndpoint::SocketPin pin = m_endpoint.lockSocket();
        if (pin) {
            (void)pin->waitReadableSocket(slice, wait, quiet);
            pin.release();
        } else {
            os::sleepMs(slice);
        }
    }
    if (wait.m_aborted || wait.pollAbort(quiet)) {
        sp.m_aborted = true;
        return false;
    }
    return true;
}

bool SshTransport::waitForData(SocketParams& sp, LogBase& log) {
    // No transport lock: the wait is the socket's, and the keep-alive takes
    // the send lock.
    if (!checkKeepAlive(sp, log)) {
        return false;
    }
    return m_endpoint.waitForData(sp, log);
}

ZavoraSocket* SshTransport::getUnderlyingSocket() {
    CritSecExitor lock(this);
    return m_endpoint.getSocket();
}

bool SshTransport::getSockName(StringBuffer& addressText, int32_t& port, LogBase& log) {
    CritSecExitor lock(this);
    return m_endpoint.getSockName(addressText, port, log);
}

bool SshTransport::setOption(StreamOption option, int32_t value, LogBase& log) {
    if (option == StreamOption::kTcpNoDelay) {
        // No transport lock: this must not wait for a read in progress.
        return m_endpoint.setOption(option, value, log);
    }
    CritSecExitor lock(this);
    return m_endpoint.setOption(option, value, log);
}

bool SshTransport::setKeepAlive(bool on) {
    LogNull quiet;
    return setOption(StreamOption::kKeepAlive, on ? 1 : 0, quiet);
}

void SshTransport::setTcpNoDelay(bool on, LogBase& log) {
    (void)setOption(StreamOption::kTcpNoDelay, on ? 1 : 0, log);
}

void SshTransport::setSoRcvBuf(uint32_t size, LogBase& log) {
    (void)setOption(StreamOption::kRecvBufferSize, static_cast<int32_t>(size), log);
}

void SshTransport::setSoSndBuf(uint32_t size, LogBase& log) {
    (void)setOption(StreamOption::kSendBufferSize, static_cast<int32_t>(size), log);
}

void SshTransport::setRecvBandwidthLimit(int32_t bytesPerSec) {
    LogNull quiet;
    (void)setOption(StreamOption::kRecvBandwidthLimit, bytesPerSec, quiet);
}

void SshTransport::setSendBandwidthLimit(int32_t bytesPerSec) {
    LogNull quiet;
    (void)setOption(StreamOption::kSendBandwidthLimit, bytesPerSec, quiet);
}

void SshTransport::setBulkSendBehavior(bool on, bool pacing) {
    LogNull quiet;
    (void)setOption(StreamOption::kBulkSendBehavior, bulkSendValue(on, pacing), quiet);
}

void SshTransport::setPerfMonitorEnabled(bool on) {
    LogNull quiet;
    (void)setOption(StreamOption::kPerfMonitor, on ? 1 : 0, quiet);
}

namespace {

// Runs fn on the endpoint's socket, if it has one.
template <class Fn>
void onSocket(TlsEndpoint& endpoint, Fn fn) {
    TlsEndpoint::SocketPin pin = endpoint.lockSocket();
    if (pin) {
        fn(*pin.get());
    }
}

}  // namespace

void SshTransport::beginPerformanceChunk(bool receiving, LogBase& log) {
    CritSecExitor lock(this);
    onSocket(m_endpoint, [&](ZavoraSocket& s) { s.beginPerformanceChunk(receiving, log); });
}

void SshTransport::endPerformanceChunk(bool receiving, ProgressMonitor* pm, LogBase& log) {
    CritSecExitor lock(this);
    onSocket(m_endpoint, [&](ZavoraSocket& s) { s.endPerformanceChunk(receiving, pm, log); });
}

void SshTransport::logSocketOptions(LogBase& log) {
    CritSecExitor lock(this);
    onSocket(m_endpoint, [&](ZavoraSocket& s) { s.logSocketOptions(log); });
}

// ---------------------------------------------------------------------------
// The connection as the channel holders' stream

SshTransportConnection::SshTransportConnection(SshTransport& transport)
    : ByteStream(nullptr), m_transport(transport) {}

bool SshTransportConnection::read(DataBuffer& /*buffer*/, uint32_t /*maxBytes*/,
                                  uint32_t /*timeoutMs*/, SocketParams& sp, LogBase& log) {
    sp.initFlags();
    sp.m_fatalError = true;
    log.logError("The SSH transport carries bytes only in channels.");
    return false;
}

bool SshTransportConnection::write(const uint8_t* /*data*/, uint32_t /*len*/,
                                   uint32_t /*timeoutMs*/, uint32_t& sent, SocketParams& sp,
                                   LogBase& log) {
    sent = 0;
    sp.initFlags();
    sp.m_fatalError = true;
    log.logError("The SSH transport carries bytes only in channels.");
    return false;
}

bool SshTransportConnection::waitReadable(SocketParams& sp, LogBase& log) {
    return m_transport.waitForData(sp, log);
}

void SshTransportConnection::close(const StreamClose& how, LogBase& log) {
    if (!how.quick) {
        SocketParams sp(how.pm);
        (void)m_transport.sendDisconnect(sp, log);
    }
    m_transport.closeTcpConnection(how.quick ? 0 : how.maxWaitMs, log);
}

bool SshTransportConnection::isConnected(LogBase& log) { return m_transport.isConnected(log); }

bool SshTransportConnection::isSocketInvalid() { return m_transport.isSocketInvalid(); }

bool SshTransportConnection::setOption(StreamOption option, int32_t value, LogBase& log) {
    return m_transport.setOption(option, value, log);
}

ZavoraSocket* SshTransportConnection::tcpSocket(RefPin<RefCountedObject>& keepAlive) {
    keepAlive = RefPin<RefCountedObject>(&m_transport);
    return m_transport.getUnderlyingSocket();
}

bool SshTransportConnection::measure(const StreamMeasure& what, LogBase& log) {
    return applyStreamMeasure(m_transport, what, log);
}

void SshTransportConnection::describeSelf(StringBuffer& out) { (void)out.append("SSH transport"); }

}  // namespace zavora
