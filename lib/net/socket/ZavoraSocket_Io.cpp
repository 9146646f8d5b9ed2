// Receiving, sending, waiting and closing on a ZavoraSocket.
#include <atomic>

#include "core/buffer/DataBuffer.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/Clock.h"
#include "core/os/Socket.h"
#include "net/socket/HeaderLineReader.h"
#include "net/socket/SocketDataReceiver.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/ZavoraSocket.h"

namespace zavora {

namespace {

// Bytes reserved on the receive throttle before each recv and corrected once
// the real count is known.
constexpr int64_t kRecvReserve = 4096;

// Slices of the readability wait without a monitor heartbeat.
constexpr uint32_t kReadSliceMs = 333;
constexpr uint32_t kReadSliceBackgroundMs = 66;
// Slices of the writability wait, and the heartbeat a background call's
// monitor gets for it when it has none.
constexpr uint32_t kWriteSliceMs = 50;
constexpr uint32_t kBackgroundHeartbeatMs = 66;

// Size of the stack buffer that terminateConnection reads into while draining. The bytes are
// thrown away, so the value affects only how many recv calls a drain takes.
constexpr uint32_t kDrainChunk = 32;

// Ties the limit the class publishes to the one the header reader uses, so changing one without
// the other stops the build.
static_assert(ZavoraSocket::kMaxHeaderBytes == kMaxHeaderLineBytes);

// One hook for the whole process, shared by every socket. Null means no hook, and receiveStep
// loads it afresh at each point where it may call it.
std::atomic<ZavoraSocket::ReceiveHook> g_receiveHook{nullptr};

// Lowers a guard raised by an atomic exchange when the scope ends.
class GuardLowerer {
public:
    // Create it only after the exchange returned false. Built before that test, it would lower a
    // guard that another thread still holds.
    explicit GuardLowerer(std::atomic<bool>& flag) : m_flag(flag) {}
    ~GuardLowerer() { m_flag.store(false, std::memory_order_release); }
    GuardLowerer(const GuardLowerer&) = delete;
    GuardLowerer& operator=(const GuardLowerer&) = delete;

private:
    std::atomic<bool>& m_flag;
};

// Error and hangup count as ready because a recv will not block in those states. The caller goes
// on to that recv and learns the real outcome there, instead of sitting out the timeout.
constexpr uint32_t kReadyBits = os::kPollReadable | os::kPollError | os::kPollHangup;

}  // namespace

void ZavoraSocket::setReceiveHook(ReceiveHook hook) {
    g_receiveHook.store(hook, std::memory_order_release);
}

// ---- Receiving ----

bool ZavoraSocket::receiveStep(uint8_t* buf, uint32_t maxLen, uint32_t& got, bool noWait,
                               uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    // Every receive method ends up here for one successful recv of at most maxLen bytes. The flags
    // in sp are not cleared here: that is left to the public callers, so a loop over several steps
    // clears them once. maxLen must be above zero, since a recv result of 0 is taken as the peer's
    // close.
    got = 0;
    HandleUse use(*this);
    if (use.fd() < 0) {
        log.logError("This socket is not connected");
        sp.m_fatalError = true;
        m_connected.store(false, std::memory_order_relaxed);
        return false;
    }
    // The exchange tests and raises the guard in one step, so of two threads arriving together
    // just one gets in. The other fails at once instead of waiting its turn.
    if (m_receiving.exchange(true, std::memory_order_acq_rel)) {
        log.logError("Another thread is already receiving on this socket.");
        return false;
    }
    GuardLowerer lower(m_receiving);
    if (ReceiveHook hook = g_receiveHook.load(std::memory_order_acquire)) {
        hook(this, ReceivePoint::GuardRaised);
    }
    if (m_closing.load(std::memory_order_acquire)) {
        log.logError("Another thread is closing this socket.");
        return false;
    }
    ProgressMonitor* pm = sp.m_progressMonitor;
    // The size of the read is not known yet, so a fixed amount is charged up front and settled
    // after the recv. A true result means the application aborted during the throttling.
    if (m_recvThrottle.throttle(kRecvReserve, pm, log)) {
        sp.m_aborted = true;
        log.logError("Aborted by application while download throttling (2)");
        return false;
    }
    // Throttling can take time, and a close may have begun meanwhile, so the flag is tested a
    // second time.
    if (m_closing.load(std::memory_order_acquire)) {
        log.logError("Another thread is closing this socket.");
        return false;
    }
    // A closing thread lowers m_closing when it is done, so a close that has already finished
    // shows only in the missing handle.
    if (m_handle.load(std::memory_order_acquire) < 0) {
        log.logError("The socket is already closed.  Cannot recv.");
        return false;
    }
    const int fd = use.fd();
    const uint32_t want = maxLen < kMaxRecvChunk ? maxLen : kMaxRecvChunk;
    bool waited = false;
    // A read just after a peek that found nothing would only say "would
    // block" again: then the wait comes first (it returns at once when data
    // has arrived since).
    bool waitFirst = m_peekFoundNoData.exchange(false, std::memory_order_relaxed) && !noWait &&
                     timeoutMs != kNoWaitTimeoutMs;
    // Runs at most one wait. The usual path is recv, would-block, wait, recv; with waitFirst it is
    // wait, recv. If the recv after the wait still finds nothing, waited is set and the step ends
    // as timed out instead of waiting for a second full timeout.
    for (;;) {
        if (!waitFirst) {
            const int64_t r = os::socketRecv(fd, buf, want, false);
            // Zero bytes means the peer has finished sending. The socket is closed from this side
            // too, and m_connectionClosed lets the caller tell this from an error.
            if (r == 0) {
                if (log.m_verboseLogging) {
                    log.logDataUint32("maxToReceive", want);
                    log.logInfo("Connection closed by peer.");
                }
                (void)passiveClose(log);
                sp.m_connectionClosed = true;
                return false;
            }
            if (r > 0) {
                got = static_cast<uint32_t>(r);
                break;
            }
            // Fetched straight after the recv, before logging or any other call can replace the
            // thread's last error.
            const uint32_t err = os::lastSocketError();
            if (err != os::kWsaEWouldBlock) {
                log.logWindowsError(err);
                log.logDataUint32("maxToReceive", want);
                log.logError("Failed to receive data on the TCP socket");
                sp.m_fatalError = true;
                m_connected.store(false, std::memory_order_relaxed);
                return false;
            }
            if (waited || noWait || timeoutMs == kNoWaitTimeoutMs) {
                sp.m_timedOut = true;
                return false;
            }
        }
        waitFirst = false;
        // Asked before the wait starts, because waitReadableSocket polls for its first slice
        // before it checks for an abort.
        if (sp.pollAbort(log)) {
            sp.m_aborted = true;
            return false;
        }
        if (ReceiveHook hook = g_receiveHook.load(std::memory_order_acquire)) {
            hook(this, ReceivePoint::Waiting);
        }
        // The wait has already set the flag that tells why it failed. A timeout is passed on
        // without a log line here, while an abort or a failed poll gets one.
        if (!waitReadableSocket(timeoutMs, sp, log)) {
            if (sp.m_aborted) {
                log.logError("Socket recv aborted by application");
            } else if (!sp.m_timedOut) {
                log.logError("Socket recv failed.");
            }
            return false;
        }
        waited = true;
    }
    // Settles the earlier reservation. With 1000 bytes received this adds 1000 - 4096 = -3096,
    // leaving a net charge of 1000; with 10000 received it adds 5904. The cast to a signed type is
    // what allows the negative correction.
    m_recvThrottle.addBytes(static_cast<int64_t>(got) - kRecvReserve);
    if (m_rateMetering) {
        m_recvPerf.updatePerformance32(got, pm, log);
    }
    if (pm != nullptr && m_progressOnRecv) {
        pm->consumeProgressNoHeartbeat(got, log);
    }
    return true;
}

// len is the room in buf on entry and the number of bytes stored on return, which is 0 on every
// failure. Success may bring fewer bytes than asked for; receiveExactly is the one that loops
// until the count is full.
bool ZavoraSocket::receiveBytes(uint8_t* buf, uint32_t& len, bool noWait, uint32_t timeoutMs,
                                SocketParams& sp, LogBase& log) {
    sp.initFlags();
    if (buf == nullptr) {
        len = 0;
        return false;
    }
    // A zero-length request must not reach receiveStep, where a recv result of 0 would be read as
    // the peer closing and would shut the socket. It only reports whether a receive could start
    // now, and looks at the guard without raising it.
    if (len == 0) {
        if (m_handle.load(std::memory_order_acquire) < 0) {
            log.logError("This socket is not connected");
            sp.m_fatalError = true;
            return false;
        }
        if (m_receiving.load(std::memory_order_acquire)) {
            log.logError("Another thread is already receiving on this socket.");
            return false;
        }
        if (m_closing.load(std::memory_order_acquire)) {
            log.logError("Another thread is closing this socket.");
            return false;
        }
        return true;
    }
    uint32_t got = 0;
    const bool ok = receiveStep(buf, len, got, noWait, timeoutMs, sp, log);
    len = got;
    return ok;
}

// Repeats receiveStep until len bytes have arrived. On failure len holds what was stored before
// it: asking for 10 bytes, getting 4 and then timing out returns false with len at 4, and those 4
// bytes are already gone from the socket.
bool ZavoraSocket::receiveExactly(uint8_t* buf, uint32_t& len, bool noWait, uint32_t timeoutMs,
                                  SocketParams& sp, LogBase& log) {
    sp.initFlags();
    const uint32_t wanted = len;
    len = 0;
    if (buf == nullptr) {
        return false;
    }
    if (wanted == 0) {
        return true;
    }
    bool first = true;
    while (len < wanted) {
        uint32_t got = 0;
        // noWait covers only the first step. Once some bytes have been taken, the rest is waited
        // for, so a non-blocking call does not stop halfway merely because the next piece is late.
        // timeoutMs applies to each step afresh, not to the whole transfer.
        if (!receiveStep(buf + len, wanted - len, got, first && noWait, timeoutMs, sp, log)) {
            return false;
        }
        len += got;
        first = false;
    }
    return true;
}

bool ZavoraSocket::receiveN(uint8_t* buf, uint32_t len, uint32_t timeoutMs, uint32_t& received,
                            SocketParams& sp, LogBase& log) {
    // received carries the wanted count into receiveExactly and comes back as the count actually
    // read, which can be above zero even when the result is false.
    received = len;
    return receiveExactly(buf, received, false, timeoutMs, sp, log);
}

bool ZavoraSocket::receiveHeaderBytes(DataBuffer& out, bool blankLine, uint32_t timeoutMs,
                                      SocketParams& sp, LogBase& log) {
    sp.initFlags();
    if (m_closing.load(std::memory_order_acquire)) {
        log.logError("Another thread is closing this socket.");
        return false;
    }
    // Takes one byte at a time, so nothing beyond the point where readHeaderLines stops is removed
    // from the socket and a following body stays there for the next receive. Each byte is a full
    // receiveStep with its own timeoutMs, so the limit is on silence between bytes, not on the
    // whole header.
    auto readOne = [&](DataBuffer& dest) {
        uint8_t b = 0;
        uint32_t got = 0;
        return receiveStep(&b, 1, got, false, timeoutMs, sp, log) && dest.appendByte(b);
    };
    return readHeaderLines(readOne, out, blankLine, sp, log);
}

bool ZavoraSocket::receiveUntilBlankLine(DataBuffer& out, uint32_t timeoutMs, SocketParams& sp,
                                         LogBase& log) {
    return receiveHeaderBytes(out, true, timeoutMs, sp, log);
}

bool ZavoraSocket::receiveLine(DataBuffer& out, uint32_t timeoutMs, SocketParams& sp,
                               LogBase& log) {
    return receiveHeaderBytes(out, false, timeoutMs, sp, log);
}

// ---- Waiting ----

bool ZavoraSocket::waitReadableSocket(uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    HandleUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
        log.logError("Invalid socket.");
        sp.m_fatalError = true;
        return false;
    }
    // kNoWaitTimeoutMs asks for a single poll of 1 ms, while a timeout of 0 selects the default
    // and does not mean "do not wait".
    const bool single = timeoutMs == kNoWaitTimeoutMs;
    const uint32_t timeout = single ? 1 : (timeoutMs == 0 ? kDefaultRecvTimeoutMs : timeoutMs);
    ProgressMonitor* pm = sp.m_progressMonitor;
    uint32_t slice = pm != nullptr ? pm->abortPollMs() : 0;
    // A heartbeat of 1 to 49 ms is raised to 50 so that the loop does not wake too often. A
    // heartbeat of 0, or no monitor, falls through to the fixed slices below.
    if (slice >= 1 && slice < 50) {
        slice = 50;
    }
    if (slice == 0) {
        slice = sp.inBackgroundTask() ? kReadSliceBackgroundMs : kReadSliceMs;
    }
    uint32_t waited = 0;
    bool first = true;
    for (;;) {
        // Never polls past the time that is left, which also keeps timeout - waited from wrapping
        // below zero. The first slice is halved: with a timeout of 1000 and a slice of 333 the
        // polls are 166, 333, 333 and 168 ms.
        uint32_t s = timeout - waited < slice ? timeout - waited : slice;
        if (first) {
            s /= 2;
            if (s == 0) {
                s = 1;
            }
            first = false;
        }
        const int32_t r = os::socketPoll(fd, true, false, s);
        // Fails without setting a flag in sp, and receiveStep then logs it as a plain receive
        // failure rather than a timeout or an abort.
        if (r < 0 || (r & os::kPollInvalid) != 0) {
            LogContextExitor ctx(log, "waitReadableSocket");
            return false;
        }
        if ((r & kReadyBits) != 0) {
            return true;
        }
        if (single) {
            sp.m_timedOut = true;
            return false;
        }
        waited += s;
        // The extra 1 drops a last poll of a single millisecond: at 999 of 1000 ms the wait
        // already counts as timed out.
        if (waited + 1 >= timeout) {
            sp.m_timedOut = true;
            return false;
        }
        // Checked between slices, so the slice length bounds how long an abort request can go
        // unnoticed while the poll is blocking.
        if (sp.pollAbort(log)) {
            sp.m_aborted = true;
            log.logError("socket operation aborted by application");
            return false;
        }
    }
}

// Polls once with a zero timeout and so does not block. No data is reported as false with
// m_timedOut set, which is how a caller tells it from an abort or a missing handle. Flags left in
// sp by an earlier call are not cleared here.
bool ZavoraSocket::waitForData(SocketParams& sp, LogBase& log) {
    if (sp.pollAbort(log)) {
        sp.m_aborted = true;
        log.logError("Wait for data on socket aborted by app");
        return false;
    }
    HandleUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
        log.logError("Cannot wait for socket data: not connected (invalid socket)");
        sp.m_fatalError = true;
        return false;
    }
    const int32_t r = os::socketPoll(fd, true, false, 0);
    if (r < 0 || (r & os::kPollInvalid) != 0) {
        return false;
    }
    if ((r & kReadyBits) != 0) {
        return true;
    }
    sp.m_timedOut = true;
    return false;
}

// Waits until a send can proceed or a connect attempt is decided. True means "go on with the
// operation", not "the socket is healthy": a failed poll also returns true, as the operation
// itself will then report the error. False stands for no handle, a failed connect, a timeout or an
// abort.
bool ZavoraSocket::waitWritable(uint32_t timeoutMs, bool poll, bool forConnect, SocketParams& sp,
                                LogBase& log) {
    const uint32_t timeout = poll ? 1 : (timeoutMs == 0 ? kDefaultSendTimeoutMs : timeoutMs);
    ProgressMonitor* pm = sp.m_progressMonitor;
    // A monitor without a heartbeat is given one for background calls. This must come before the
    // slice is chosen below, which reads the same value.
    if (pm != nullptr && pm->abortPollMs() == 0 && sp.inBackgroundTask()) {
        pm->setAbortPollMs(kBackgroundHeartbeatMs);
    }
    HandleUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
        log.logError("invalid socket, not ready for writing.");
        sp.m_fatalError = true;
        return false;
    }
    // The slice is the larger of 50 ms and the monitor's heartbeat: a heartbeat of 20 gives 50,
    // one of 200 gives 200.
    uint32_t slice = kWriteSliceMs;
    if (pm != nullptr && pm->abortPollMs() > slice) {
        slice = pm->abortPollMs();
    }
    auto logWaitState = [&](bool withStatus, int32_t status) {
        log.logDataLong("nfds", 0);
        if (withStatus) {
            log.logDataLong("nStatus", status);
        }
        log.logDataLong("socketNum", fd);
        log.logDataUint32("timeoutMs", timeout);
        log.logDataBool("bPoll", poll);
        log.logDataBool("bForConnect", forConnect);
    };
    uint32_t waited = 0;
    for (;;) {
        const uint32_t s = poll ? 0 : (timeout - waited < slice ? timeout - waited : slice);
        const int32_t r = os::socketPoll(fd, false, true, s);
        if (r < 0 || (r & os::kPollInvalid) != 0) {
            // The caller's next operation meets the real error.
            log.logWindowsError(r < 0 ? os::lastSocketError() : 10038);
            logWaitState(false, 0);
            log.logError("Socket select for writeable returned an error;");
            return true;
        }
        // Must stand before the writable test, since a socket whose connect failed can be reported
        // as writable and in error at once. Taken in the other order, a refused connection would
        // look like a successful one.
        if (forConnect && (r & (os::kPollError | os::kPollHangup)) != 0) {
            // The connect attempt failed; the reason is pending on the socket.
            log.logInfo("Connection attempt failed.");
            log.logDataUint32("maxWaitTimeMs", timeout);
            // The hint is printed only when the failure came about 21 seconds in and before the
            // caller's own timeout, so that the system's connect limit is the likely cause.
            if (waited >= 20000 && waited <= 22000 && waited < timeout) {
                log.logInfo(
                    "The Windows TCP/IP stack has a system wide retry delay and retry count for "
                    "the "
                    "initial connection.");
                log.logInfo("The default settings result in an overall 21 second timeout.");
                log.logInfo(
                    "If you see this error message 21 seconds after the connection attempt is "
                    "initiated, it usually means one of two things:");
                log.logInfo(
                    "(1) The server is not there (not listening for connection attempts on the "
                    "specified IP address and port).");
                log.logInfo(
                    "(2) A firewall is blocking your connection attempt from reaching the server.");
            }
            log.logDataUint32("totalMsWaitedSoFar", waited);
            return false;
        }
        if ((r & os::kPollWritable) != 0) {
            return true;
        }
        // Reached when some other state is reported without writability, such as a hangup outside
        // a connect. Waiting longer would not help, so the caller goes on and meets the condition
        // in its send.
        if (r != 0) {
            logWaitState(true, r);
            log.logInfo("Socket select for writeability returned unexpected result;");
            return true;
        }
        if (poll) {
            sp.m_timedOut = true;
            return false;
        }
        waited += s;
        if (waited >= timeout) {
            if (forConnect) {
                log.logError("timeout waiting for connect to complete;");
                log.logDataUint32("timeoutMs", timeout);
            } else {
                log.logDataLong("socketNum", fd);
                log.logDataUint32("timeoutMs", timeout);
                log.logDataBool("bPoll", poll);
                log.logDataBool("bForConnect", forConnect);
                log.logError("socket is not ready for writing;");
            }
            sp.m_timedOut = true;
            return false;
        }
        if (sp.pollAbort(log)) {
            sp.m_aborted = true;
            log.logError("socket write aborted by application..");
            return false;
        }
    }
}

// ---- Sending ----

bool ZavoraSocket::drainWhileSending(uint32_t chunk, uint32_t timeoutMs, SocketParams& sp,
                                     LogBase& log) {
    // The result tells sendBytes whether to carry on. It is true when nothing was waiting, and
    // also on an abort request or a missing handle, with the flag set in sp. It is false for lack
    // of memory, a failed receive or a handler that asks to stop.
    sp.initFlags();
    if (sp.pollAbort(log)) {
        sp.m_aborted = true;
        log.logError("Wait for data on socket aborted by app");
        return true;
    }
    HandleUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
        log.logError("Cannot wait for socket data: not connected (invalid socket)");
        sp.m_fatalError = true;
        return true;
    }
    const int32_t r = os::socketPoll(fd, true, false, 0);
    if (r <= 0 || (r & kReadyBits) == 0) {
        sp.m_timedOut = true;
        return true;
    }
    DataBuffer incoming;
    uint8_t* room = incoming.getAppendPtr(chunk);
    if (room == nullptr) {
        log.logError("Unable to allocate memory for reading the socket.");
        log.logDataUint32("bufSize", chunk);
        return false;
    }
    uint32_t got = chunk;
    // This takes the receive guard while the send guard is held. If another thread is receiving,
    // the call fails without m_timedOut, and that ends the send.
    if (!receiveBytes(room, got, false, timeoutMs, sp, log)) {
        if (sp.hasNonTimeoutError() || !sp.m_timedOut) {
            log.logError("Failed to receive TCP data while sending.");
            return false;
        }
        return true;
    }
    // Counts only the bytes that arrived; the room asked for was a full chunk.
    incoming.addToSize(got);
    bool abort = false;
    (void)sp.m_incomingDataHandler->onDataReceived(incoming.getData(), incoming.getSize(), abort,
                                                   sp, log);
    // Only the abort argument decides here. The handler's return value is ignored.
    if (abort) {
        log.logError("Aborting the TLS send..");
        return false;
    }
    return true;
}

// Sends all of data in chunks, waiting whenever the socket's buffer is full. numSent counts the
// bytes the socket accepted and is valid on failure too, so a caller can see how far a broken or
// non-blocking send got.
bool ZavoraSocket::sendBytes(const uint8_t* data, uint32_t len, uint32_t chunkSize, bool capChunk,
                             bool noWait, uint32_t timeoutMs, uint32_t& numSent, SocketParams& sp,
                             LogBase& log) {
    sp.initFlags();
    numSent = 0;
    HandleUse use(*this);
    if (use.fd() < 0) {
        log.logError("No socket exists for sending.");
        return false;
    }
    // This guard is separate from the receive guard, so one thread may send while another
    // receives, but two senders cannot mix their bytes in the stream.
    if (m_sending.exchange(true, std::memory_order_acq_rel)) {
        log.logError("Another thread is already sending on this socket.");
        return false;
    }
    GuardLowerer lower(m_sending);
    if (m_closing.load(std::memory_order_acquire)) {
        log.logError("Another thread is closing this socket.");
        return false;
    }
    if (timeoutMs == 0 && !noWait) {
        timeoutMs = kDefaultSendTimeoutMs;
    }
    // Zero picks the default size and small values are raised to the minimum. The upper cap
    // applies only when capChunk is set, so a caller can ask for larger chunks by leaving it off.
    uint32_t chunk = chunkSize == 0 ? kDefaultSendChunk : chunkSize;
    if (chunk < kMinSendChunk) {
        chunk = kMinSendChunk;
    }
    if (capChunk && chunk > kDefaultSendChunk) {
        chunk = kDefaultSendChunk;
    }
    m_lastSendError = 0;
    if (len == 0) {
        return true;
    }
    if (data == nullptr) {
        return false;
    }

    ProgressMonitor* pm = sp.m_progressMonitor;
    const uint8_t* p = data;
    uint32_t remaining = len;
    // p and remaining move only after bytes were accepted. A pass that ends in would-block
    // therefore offers the same bytes again, and every pass repeats the abort and closing checks.
    while (remaining > 0) {
        const uint32_t n = remaining < chunk ? remaining : chunk;
        if (pm != nullptr && pm->pollAbort(log)) {
            sp.m_aborted = true;
            log.logError("Socket SendBytes2 aborted by application. (1a)");
            return false;
        }
        if (m_sendThrottle.throttle(n, pm, log)) {
            sp.m_aborted = true;
            log.logError("Aborted by application while upload throttling (1b)");
            return false;
        }
        if (m_closing.load(std::memory_order_acquire)) {
            log.logError("Another thread is closing this socket.");
            return false;
        }
        // Reading between chunks keeps both ends from stalling, each with full buffers and waiting
        // for the other to read. The null test here is also what lets drainWhileSending call the
        // handler without testing it.
        if (sp.m_incomingDataHandler != nullptr && sp.m_drainMode == 1 &&
            !drainWhileSending(chunk, timeoutMs, sp, log)) {
            return false;
        }
        if (m_bulkSend.isOn() && !m_bulkSend.beforeSend(n, pm, log)) {
            sp.m_aborted = true;
            return false;
        }
        m_lastSendError = 0;
        const int64_t r = os::socketSend(use.fd(), p, n);
        if (r < 0) {
            // Would-block only means the send buffer is full. Other errors are kept in
            // m_lastSendError and end in closeSocketHandle(), as the rest of the data cannot
            // follow on this connection.
            const uint32_t err = os::lastSocketError();
            if (err != os::kWsaEWouldBlock) {
                m_lastSendError = err;
                log.logError("Error sending on socket (1)");
                logSocketError(err, &sp, log);
                log.logDataUint32("send_size", n);
                closeSocketHandle();
                return false;
            }
            // The caller gets m_sendWouldBlock and must resume from data + numSent, because
            // earlier chunks may already have gone out.
            if (noWait) {
                sp.m_sendWouldBlock = true;
                return false;
            }
            ++m_wouldBlockCount;
            if (m_bulkSend.isOn()) {
                m_bulkSend.noteWouldBlock();
            }
            // Each wait gets the whole timeoutMs, which makes it an idle limit: a slow send that
            // keeps moving may take far longer in total.
            if (!waitWritable(timeoutMs, false, false, sp, log)) {
                if (sp.m_aborted) {
                    log.logError("Socket send aborted by application");
                } else if (sp.m_timedOut) {
                    log.logDataUint32("idleTimeoutMs_wf", timeoutMs);
                    log.logError("Socket send idle timeout");
                } else {
                    log.logError("Socket send failed.");
                }
                return false;
            }
            continue;
        }
        if (r > 0) {
            const uint32_t sent = static_cast<uint32_t>(r);
            if (m_rateMetering) {
                m_sendPerf.updatePerformance32(sent, pm, log);
            }
            // Added before the progress callback, so an abort from there still reports these bytes
            // as sent.
            numSent += sent;
            if (pm != nullptr && m_progressOnSend && pm->consumeProgress(sent, log)) {
                sp.m_aborted = true;
                log.logError("Socket send aborted by application");
                return false;
            }
            p += sent;
            remaining -= sent;
            if (m_bulkSend.isOn()) {
                m_bulkSend.addSent(sent);
            }
        } else {
            // Nothing was accepted and no error was given. The short sleep keeps the loop from
            // spinning at full speed.
            os::sleepMs(1);
        }
    }
    return true;
}

bool ZavoraSocket::sendDataBuffer(const DataBuffer& db, uint32_t chunkSize, bool capChunk,
                                  bool noWait, uint32_t timeoutMs, uint32_t& numSent,
                                  SocketParams& sp, LogBase& log) {
    // Returns before sendBytes looks at the handle, so sending an empty buffer succeeds even on a
    // socket that is not connected.
    if (db.getSize() == 0) {
        sp.initFlags();
        numSent = 0;
        return true;
    }
    return sendBytes(db.getData(), db.getSize(), chunkSize, capChunk, noWait, timeoutMs, numSent,
                     sp, log);
}

bool ZavoraSocket::sendStringBuffer(const StringBuffer& sb, uint32_t chunkSize, bool noWait,
                                    uint32_t timeoutMs, SocketParams& sp, LogBase& log) {
    // The count is dropped, so after a failure the caller cannot tell how much of the string went
    // out.
    uint32_t numSent = 0;
    return sendBytes(reinterpret_cast<const uint8_t*>(sb.getString()), sb.getSize(), chunkSize,
                     true, noWait, timeoutMs, numSent, sp, log);
}

// ---- Closing ----

bool ZavoraSocket::terminateConnection(bool quick, uint32_t maxDrainMs, ProgressMonitor*,
                                       LogBase& log) {
    // The order is raise m_closing, take the handle out, send the FIN, drain, retire the handle.
    // With quick set, the FIN and the drain are left out. False means the close was not clean; the
    // socket has given up its handle all the same.
    LogContextExitor ctx(log, "terminateConnection");
    if (m_handle.load(std::memory_order_acquire) < 0) {
        return true;
    }
    // A close already running in another thread counts as success. This call returns at once and
    // does not wait for that close to finish.
    if (m_closing.exchange(true, std::memory_order_acq_rel)) {
        return true;
    }
    GuardLowerer lower(m_closing);
    if (!quick) {
        os::sleepMs(1);
    }
    // Taken out at once: operations that start from now on find no handle.
    const int fd = m_handle.exchange(os::kInvalidSocket, std::memory_order_seq_cst);
    // Another path may have taken the handle since the test above. The exchange hands it to one
    // thread only, so it is not retired twice.
    if (fd < 0) {
        return true;
    }
    bool ok = true;
    // A listening socket has no peer to say goodbye to. If sendFinOnly has already sent the FIN,
    // the drain is skipped together with the shutdown.
    if (!quick && !m_listen.load(std::memory_order_relaxed) &&
        !m_finSent.load(std::memory_order_relaxed)) {
        // Closes the sending direction only, so the peer sees the end of our data while its own
        // remaining bytes can still be read below.
        if (!os::socketShutdown(fd, os::ShutdownHow::Send)) {
            log.logError("error on socket shutdown.");
            (void)logLastSocketError(nullptr, log);
            (void)retireHandle(fd);
            m_connected.store(false, std::memory_order_relaxed);
            m_listen.store(false, std::memory_order_relaxed);
            return false;
        }
        m_finSent.store(true, std::memory_order_relaxed);
        // Drain what the peer still sends until it closes, waiting for data
        // in polls bounded by what is left of the drain time.
        const uint32_t limit =
            (maxDrainMs == 0 || maxDrainMs > kMaxDrainMs) ? kMaxDrainMs : maxDrainMs;
        // The limit above is kMaxDrainMs when the caller passes 0 or something larger, so no
        // caller can make the drain longer than that.
        const uint32_t start = os::getTickCount();
        uint8_t discard[kDrainChunk];
        for (;;) {
            const int64_t r = os::socketRecv(fd, discard, kDrainChunk, false);
            if (r == 0) {
                if (log.m_verboseLogging) {
                    log.logInfo("TCP connection cleanly closed by peer.");
                }
                ok = true;
                break;
            }
            if (r < 0 && os::lastSocketError() != os::kWsaEWouldBlock) {
                ok = false;
                break;
            }
            const uint32_t now = os::getTickCount();
            // If the tick counter has wrapped, now is below start and the time counts as used up.
            // The drain then ends early instead of working with a false difference.
            const uint32_t elapsed = now >= start ? now - start : limit;
            // Tested after successful reads as well, so a peer that never stops sending cannot
            // hold the close open. It ends as not clean.
            if (elapsed >= limit) {
                ok = false;
                break;
            }
            if (r < 0) {
                (void)os::socketPoll(fd, true, false, limit - elapsed);
            }
        }
    }
    if (!retireHandle(fd)) {
        log.logError("error on closesocket.");
        (void)logLastSocketError(nullptr, log);
        ok = false;
    }
    if (log.m_verboseLogging) {
        log.logInfo(ok ? "Cleanly terminated TCP connection." : "Terminated TCP connection.");
    }
    m_connected.store(false, std::memory_order_relaxed);
    m_listen.store(false, std::memory_order_relaxed);
    return ok;
}

// Answers a close by the peer, seen by receiveStep or isConnected_recv_peek as a recv result of 0.
// The peer has no more data to send, so both directions are shut at once and there is no drain as
// in terminateConnection.
bool ZavoraSocket::passiveClose(LogBase& log) {
    LogContextExitor ctx(log, "passiveClose");
    if (m_handle.load(std::memory_order_acquire) < 0) {
        return true;
    }
    if (m_closing.exchange(true, std::memory_order_acq_rel)) {
        return true;
    }
    GuardLowerer lower(m_closing);
    os::sleepMs(1);
    const int fd = m_handle.exchange(os::kInvalidSocket, std::memory_order_seq_cst);
    if (fd < 0) {
        return true;
    }
    if (!os::socketShutdown(fd, os::ShutdownHow::Both)) {
        // The peer has already left, so a failing shutdown is not unusual here and is logged only
        // in verbose mode. The handle is retired either way.
        if (log.m_verboseLogging) {
            log.logError("error on socket shutdown.");
            (void)logLastSocketError(nullptr, log);
        }
        (void)retireHandle(fd);
        m_connected.store(false, std::memory_order_relaxed);
        return false;
    }
    bool ok = true;
    if (!retireHandle(fd)) {
        log.logError("error on closesocket.");
        (void)logLastSocketError(nullptr, log);
        ok = false;
    }
    m_connected.store(false, std::memory_order_relaxed);
    if (log.m_verboseLogging) {
        log.logInfo(ok ? "Passive socket closing complete." : "Passive socket closing finished.");
    }
    return ok;
}

// Ends the sending direction but keeps the handle, so the peer's remaining data can still be
// received. A repeated call logs a message and returns true.
bool ZavoraSocket::sendFinOnly(LogBase& log) {
    LogContextExitor ctx(log, "sendFinOnly");
    bool ok = true;
    {
        // The block ends this use of the handle before the failure path below retires it.
        HandleUse use(*this);
        if (use.fd() < 0) {
            return true;
        }
        if (m_finSent.load(std::memory_order_relaxed)) {
            log.logError("Already sent FIN.");
            return true;
        }
        os::sleepMs(1);
        ok = os::socketShutdown(use.fd(), os::ShutdownHow::Send);
        // Set even if the shutdown failed, so the FIN is attempted once; terminateConnection reads
        // the same flag.
        m_finSent.store(true, std::memory_order_relaxed);
    }
    if (ok) {
        return true;
    }
    // If another thread is already closing, retiring the handle is left to it. This call still
    // returns false because the shutdown failed.
    if (!m_closing.exchange(true, std::memory_order_acq_rel)) {
        GuardLowerer lower(m_closing);
        log.logError("error on socket shutdown(SD_SEND).");
        (void)logLastSocketError(nullptr, log);
        (void)retireHandle(m_handle.exchange(os::kInvalidSocket, std::memory_order_seq_cst));
        m_connected.store(false, std::memory_order_relaxed);
    }
    return false;
}

// Tests the connection by peeking at one byte, which stays in the socket for the next receive.
// Unread data counts as connected even if the peer has since closed, because recv returns 0 only
// after that data has been read.
bool ZavoraSocket::isConnected_recv_peek(LogBase& log) {
    HandleUse use(*this);
    const int fd = use.fd();
    if (fd < 0) {
        m_connected.store(false, std::memory_order_relaxed);
        return false;
    }
    if (!m_connected.load(std::memory_order_relaxed) || m_closing.load(std::memory_order_acquire)) {
        return false;
    }
    // A transfer in progress is taken as proof enough. Peeking now could see the peer's close
    // first and shut the socket under the thread that is using it.
    if (m_receiving.load(std::memory_order_acquire) || m_sending.load(std::memory_order_acquire)) {
        return true;
    }
    uint8_t b = 0;
    const int64_t r = os::socketRecv(fd, &b, 1, true);
    if (r == 0) {
        (void)passiveClose(log);
        return false;
    }
    if (r > 0) {
        return true;
    }
    if (os::lastSocketError() == os::kWsaEWouldBlock) {
        // Tells the next receiveStep to begin with the wait, saving a recv that would most likely
        // report would-block again. That step clears the flag as it reads it.
        m_peekFoundNoData.store(true, std::memory_order_relaxed);
        return true;
    }
    LogContextExitor ctx(log, "isConnected_recv_peek");
    (void)logLastSocketError(nullptr, log);
    return false;
}

}  // namespace zavora
