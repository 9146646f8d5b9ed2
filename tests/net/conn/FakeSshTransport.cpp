/*
 * Serves SSH channel calls from real TCP sockets kept in a numbered pool, and logs the calls as
 * text lines that a test can compare. Opening a channel connects a socket and puts it in the pool;
 * reads and sends look it up by number; ending or releasing it takes it out and deletes it.
 * Atomics set by the test are consulted on the way, so an open or a read can report a scripted
 * outcome instead of the socket's own. One mutex guards both the pool and the call list, and it is
 * not held during socket calls.
 */
#include "net/conn/FakeSshTransport.h"

#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/clsTcp.h"

namespace zvtest {

using zavora::LogBase;
using zavora::SocketParams;
using zavora::SshReadParams;

// The pool owns its channels, so those never released are deleted here. "deleted" goes to
// externalLog alone, because m_calls dies with the object; the external vector must therefore
// still exist at this point.
FakeSshTransport::~FakeSshTransport() {
    if (externalLog != nullptr) {
        externalLog->push_back("deleted");
    }
    for (auto& entry : m_channels) {
        delete entry.second;
    }
}

// Takes m_mu, which is not recursive: a caller that already holds it would deadlock. That is why
// the methods below record first and lock afterwards.
void FakeSshTransport::record(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_calls.push_back(line);
    if (externalLog != nullptr) {
        externalLog->push_back(line);
    }
}

// Returns a copy made under the lock, so a test can walk it while other threads go on recording.
std::vector<std::string> FakeSshTransport::calls() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_calls;
}

bool FakeSshTransport::called(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mu);
    for (const auto& c : m_calls) {
        if (c == line) {
            return true;
        }
    }
    return false;
}

void FakeSshTransport::clearCalls() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_calls.clear();
}

size_t FakeSshTransport::channelCount() {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_channels.size();
}

bool FakeSshTransport::channelOpen(int32_t num) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_channels.find(num);
    return it != m_channels.end() && !it->second->closed.load();
}

// The lock ends with this call, but the pointer stays valid only while the channel is in the pool.
// Callers must not use it after release() or releaseChannels() has removed that number.
FakeSshTransport::Channel* FakeSshTransport::find(int32_t num) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_channels.find(num);
    return it == m_channels.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------
// Channels

bool FakeSshTransport::openDirectChannel(const zavora::StringBuffer& host, int32_t port,
                                         uint32_t localWindow, uint32_t maxPacket,
                                         zavora::SshChannelOpen& result, SshReadParams& /*rp*/,
                                         SocketParams& sp, LogBase& log) {
    // Until it enters the pool at the end, the channel belongs to this function, so each failure
    // path has to delete it.
    auto* ch = new Channel();
    ch->host = host.getString();
    ch->port = port;
    lastOpenWindow.store(localWindow);
    lastOpenMaxPacket.store(maxPacket);
    record("open " + ch->host + ":" + std::to_string(ch->port));
    // The exchange makes the failure one-shot: the next open goes through to the socket again.
    // failOpenDisconnects is only read, so it keeps its value for later scripted failures.
    if (failOpen.exchange(false)) {
        result.failCode = failCode;
        (void)result.failReason.setString(failReason.c_str());
        result.disconnected = failOpenDisconnects.load();
        delete ch;
        return false;
    }
    zavora::_clsTcp settings;
    settings.connectTimeoutMs = 5000;
    if (!ch->sock.connectSocket(zavora::StringBuffer(ch->host.c_str()), ch->port, settings, sp,
                                log)) {
        result.failCode = 2;
        (void)result.failReason.setString("Connect failed");
        delete ch;
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mu);
    // Numbers only go up and a failed open uses none: the first success gets 100, the next 101,
    // even if 100 has been released by then. A stale number thus never reaches a newer channel.
    result.channelNum = m_nextNum++;
    m_channels[result.channelNum] = ch;
    return true;
}

bool FakeSshTransport::readChannel(int32_t channelNum, SshReadParams& rp, SocketParams& sp,
                                   LogBase& log) {
    // The caller may pass the same rp to several reads, so results of an earlier one are cleared
    // first.
    rp.m_receivedEof = rp.m_receivedClose = rp.m_channelGone = rp.m_disconnected = false;
    lastReadIdleTimeoutMs.store(rp.m_idleTimeoutMs);
    lastReadTotalTimeoutMs.store(rp.m_totalTimeoutMs_wf);
    record("read " + std::to_string(channelNum) + " " + std::to_string(rp.m_idleTimeoutMs));
    // The event is consumed before the lookup, so a read on an unknown channel uses it up too.
    const int event = nextReadEvent.exchange(kNone);
    Channel* ch = find(channelNum);
    if (ch == nullptr || event == kChannelGone) {
        rp.m_channelGone = true;
        return false;
    }
    if (event == kDisconnect) {
        rp.m_disconnected = true;
        sp.m_connectionClosed = true;
        return false;
    }
    // Returns without touching the socket, so bytes waiting there are not delivered. Marking the
    // channel closed lets releaseChannels() sweep it and makes endChannel() with onlyIfOpen skip
    // the close step.
    if (event == kClose) {
        ch->closed.store(true);
        rp.m_receivedClose = true;
        return true;
    }
    zavora::DataBuffer* out = rp.m_dataDest;
    uint8_t* dest = out != nullptr ? out->getAppendPtr(4096) : nullptr;
    if (dest == nullptr) {
        return false;
    }
    uint32_t n = 4096;
    // With a scripted EOF there may be nothing to read, so the socket is polled as it is for an
    // idle time-out of 0. Bytes already there are delivered together with the EOF.
    const bool poll = event == kEof || rp.m_idleTimeoutMs == 0;
    const bool ok = ch->sock.receiveBytes(dest, n, poll, rp.m_idleTimeoutMs, sp, log);
    if (ok) {
        out->addToSize(n);
    }
    if (event == kEof) {
        // The read counts as a success whatever the poll returned, so flags the poll left in sp
        // must not reach the caller. The channel is not marked closed: EOF alone leaves it open.
        sp.initFlags();
        rp.m_receivedEof = true;
        return true;
    }
    // Only the channel has ended, not the transport, so the closed flag is taken out of sp again;
    // a scripted kDisconnect leaves it set. Other failures, such as a time-out, fall through and
    // return false.
    if (!ok && sp.m_connectionClosed) {
        // The target closed: the server would send EOF and CLOSE.
        sp.m_connectionClosed = false;
        ch->closed.store(true);
        rp.m_receivedEof = true;
        rp.m_receivedClose = true;
        return true;
    }
    return ok;
}

bool FakeSshTransport::sendChannel(int32_t channelNum, const uint8_t* data, uint32_t len,
                                   uint32_t chunkSize, SshReadParams& rp, SocketParams& sp,
                                   LogBase& log) {
    // The total limit is only noted for the test; the socket send below is bounded by the idle
    // time-out.
    lastSendTotalTimeoutMs.store(rp.m_totalTimeoutMs_wf);
    record("send " + std::to_string(channelNum) + " " + std::to_string(len) + " " +
           std::to_string(rp.m_idleTimeoutMs));
    Channel* ch = find(channelNum);
    if (ch == nullptr) {
        return false;
    }
    uint32_t sent = 0;
    return ch->sock.sendBytes(data, len, chunkSize, false, false, rp.m_idleTimeoutMs, sent, sp,
                              log);
}

bool FakeSshTransport::endChannel(int32_t channelNum, bool onlyIfOpen, bool& disconnected,
                                  SshReadParams&, SocketParams&, LogBase& log) {
    disconnected = false;
    Channel* ch = find(channelNum);
    bool ok = true;
    // With onlyIfOpen, a missing or already closed channel is a success and no "close" line is
    // recorded. Without it, the line is recorded in any case and an unknown number returns false.
    // Both ways end in release().
    if (!onlyIfOpen || (ch != nullptr && !ch->closed.load())) {
        record("close " + std::to_string(channelNum));
        if (ch == nullptr) {
            ok = false;
        } else {
            (void)ch->sock.terminateConnection(true, 10, nullptr, log);
            ch->closed.store(true);
        }
    }
    release(channelNum);
    return ok;
}

void FakeSshTransport::release(int32_t channelNum) {
    record("release " + std::to_string(channelNum));
    Channel* ch = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        auto it = m_channels.find(channelNum);
        if (it != m_channels.end()) {
            ch = it->second;
            m_channels.erase(it);
        }
    }
    // Deleted outside the lock, so destroying the socket does not hold up other threads. For an
    // unknown number ch is still null and the delete does nothing.
    delete ch;
}

void FakeSshTransport::releaseChannels(int32_t channelNum, LogBase&) {
    record("releaseClosed");
    std::vector<Channel*> gone;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        for (auto it = m_channels.begin(); it != m_channels.end();) {
            if (it->second->closed.load()) {
                gone.push_back(it->second);
                it = m_channels.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Channel* ch : gone) {
        delete ch;
    }
    // -1 means sweep only. A named channel is released even if still open; if the sweep already
    // took it, release() just adds its line.
    if (channelNum != -1) {
        release(channelNum);
    }
}

// ---------------------------------------------------------------------------
// The transport

void FakeSshTransport::Connection::close(const zavora::StreamClose&, LogBase&) {
    m_t.record("disconnect");
    m_t.record("closeTcp");
    m_t.connected.store(false);
}

void FakeSshTransport::setTimeoutMs(uint32_t ms) {
    m_timeoutMs.store(ms);
    record("setTimeoutMs " + std::to_string(ms));
}

void FakeSshTransport::getReadTimeouts(SshReadParams& rp) {
    // The stored value is converted here and not in setTimeoutMs(), so the recorded line shows the
    // number the caller passed.
    rp.m_idleTimeoutMs = zavora::sshIdleTimeoutFor(m_timeoutMs.load());
}

bool FakeSshTransport::Connection::waitReadable(SocketParams& sp, LogBase& log) {
    m_t.record("waitForData");
    // The pool is copied so that m_mu is free during the waits. The copy holds plain pointers, so
    // no channel may be released until this returns.
    std::vector<Channel*> open;
    {
        std::lock_guard<std::mutex> lock(m_t.m_mu);
        for (auto& entry : m_t.m_channels) {
            open.push_back(entry.second);
        }
    }
    for (Channel* ch : open) {
        // Each wait gets its own params, so one quiet channel does not mark the caller's sp while
        // a later one may have data. With an empty pool the result is an immediate time-out.
        SocketParams mine(nullptr);
        if (ch->sock.waitForData(mine, log)) {
            return true;
        }
    }
    sp.m_timedOut = true;
    return false;
}

bool FakeSshTransport::Connection::measure(const zavora::StreamMeasure& what, LogBase&) {
    using zavora::StreamMeasure;
    const char* flag = what.receiving ? "1" : "0";
    switch (what.kind) {
        case StreamMeasure::kSockName:
            m_t.record("getSockName");
            (void)what.addressText->setString("10.9.8.7");
            *what.port = 2222;
            return true;
        case StreamMeasure::kBeginChunk:
            m_t.record(std::string("beginPerformanceChunk ") + flag);
            return true;
        case StreamMeasure::kEndChunk:
            m_t.record(std::string("endPerformanceChunk ") + flag);
            return true;
        case StreamMeasure::kLogOptions:
            m_t.record("logSocketOptions");
            return true;
    }
    return false;
}

bool FakeSshTransport::Connection::setOption(zavora::StreamOption option, int32_t value,
                                              LogBase&) {
    using zavora::StreamOption;
    // Recorded under the names of the socket setters the option stands for.
    const std::string v = std::to_string(value);
    const char* flag = value != 0 ? "1" : "0";
    switch (option) {
        case StreamOption::kKeepAlive:
            m_t.record(std::string("setKeepAlive ") + flag);
            return true;
        case StreamOption::kTcpNoDelay:
            m_t.record(std::string("setTcpNoDelay ") + flag);
            return true;
        case StreamOption::kRecvBufferSize:
            m_t.record("setSoRcvBuf " + v);
            return true;
        case StreamOption::kSendBufferSize:
            m_t.record("setSoSndBuf " + v);
            return true;
        case StreamOption::kRecvBandwidthLimit:
            m_t.record("setRecvBandwidthLimit " + v);
            return true;
        case StreamOption::kSendBandwidthLimit:
            m_t.record("setSendBandwidthLimit " + v);
            return true;
        // The two bits of value are logged separately, on first and then pacing: kBulkSendOn alone
        // gives "setBulkSendBehavior 1 0".
        case StreamOption::kBulkSendBehavior:
            m_t.record(std::string("setBulkSendBehavior ") +
                   ((value & zavora::kBulkSendOn) != 0 ? "1 " : "0 ") +
                   ((value & zavora::kBulkSendPacing) != 0 ? "1" : "0"));
            return true;
        case StreamOption::kPerfMonitor:
            m_t.record(std::string("setPerfMonitorEnabled ") + flag);
            return true;
    }
    // An option without a case above is refused and leaves no line in the record.
    return false;
}

}  // namespace zvtest
