#pragma once
// A stand-in for the SSH transport in the connection tests: every
// direct-tcpip "channel" is a loopback TCP connection to the named host and
// port, so a connection of kind 3 carries real bytes. The test can make the
// next channel read report EOF, CLOSE, a disconnect or a vanished channel,
// make the next open fail, and read back every call the transport received.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/RefPin.h"
#include "core/io/SocketParams.h"
#include "core/text/StringBuffer.h"
#include "net/conn/Socket2.h"
#include "net/conn/SshTunnelTransport.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTls.h"
#include "ssh/SshChannelStream.h"

namespace zavora {

// Reaches what a connection keeps to itself: the kind, which only a TLS
// handshake could otherwise move to 2.
class Socket2TestAccess {
public:
    static void setKind(Socket2& s, int32_t kind) { s.m_kind.store(kind); }
    static SChannelZavora& tls(Socket2& s) { return s.m_tls; }
};

}  // namespace zavora

namespace zvtest {

class FakeSshTransport : public zavora::SshTunnelTransport {
public:
    enum ReadEvent : int { kNone = 0, kEof, kClose, kDisconnect, kChannelGone };

    // A new transport with a reference count of 0.
    static FakeSshTransport* createNew() { return new FakeSshTransport(); }
    ~FakeSshTransport() override;

    // ---- Script ----

    // What the next channel read reports (then back to kNone).
    std::atomic<int> nextReadEvent{kNone};
    // The next open fails with this code and reason (and reports a
    // disconnect when failOpenDisconnects).
    std::atomic<bool> failOpen{false};
    std::atomic<bool> failOpenDisconnects{false};
    uint32_t failCode = 2;
    std::string failReason = "Connection refused";
    std::atomic<bool> connected{true};
    std::atomic<bool> socketInvalid{false};

    // ---- Record ----

    // One line per call, e.g. "setTimeoutMs 1234", "open 127.0.0.1:80".
    std::vector<std::string> calls();
    bool called(const std::string& line);
    void clearCalls();
    // When set, every call (and the deletion, as "deleted") is also appended
    // here; it outlives the transport. For single-threaded tests.
    std::vector<std::string>* externalLog = nullptr;
    // The idle time-out of the last channel read.
    std::atomic<uint32_t> lastReadIdleTimeoutMs{0};
    std::atomic<uint32_t> lastOpenWindow{0};
    std::atomic<uint32_t> lastOpenMaxPacket{0};
    // Channels in the pool.
    size_t channelCount();
    // Whether the channel with this number is in the pool and not closed.
    bool channelOpen(int32_t num);

    // ---- The transport ----

    zavora::SshTunnelChannel* createDirectTcpipChannel(const zavora::StringBuffer& host,
                                                       int32_t port, uint32_t localWindow,
                                                       uint32_t maxPacket) override;
    bool sshTransportOpenChannel(zavora::SshTunnelChannel* channel, int32_t& clientChannelNum,
                                 uint32_t& failCodeOut, zavora::StringBuffer& failReasonOut,
                                 zavora::SshReadParams& rp, zavora::SocketParams& sp,
                                 zavora::LogBase& log, bool& disconnected) override;
    bool readChannelDataWait(int32_t channelNum, zavora::SshReadParams& rp,
                             zavora::SocketParams& sp, zavora::LogBase& log) override;
    bool channelSendData2(int32_t channelNum, const uint8_t* data, uint32_t len, uint32_t chunkSize,
                          zavora::SshReadParams& rp, zavora::SocketParams& sp,
                          zavora::LogBase& log) override;
    bool closeChannel(int32_t channelNum, bool& disconnected, zavora::SshReadParams& rp,
                      zavora::SocketParams& sp, zavora::LogBase& log) override;
    zavora::SshTunnelChannel* checkoutChannel(int32_t channelNum) override;
    void returnChannel(zavora::SshTunnelChannel* channel) override;
    void releaseChannel(int32_t channelNum) override;
    void releaseClosedChannels(zavora::LogBase& log) override;
    // The library's channel stream over this transport.
    zavora::SshTunnelStream* channelStream(int32_t channelNum) override {
        return zavora::SshChannelStream::createNew(this, channelNum);
    }
    bool sendDisconnect(zavora::SocketParams& sp, zavora::LogBase& log) override;
    void closeTcpConnection(zavora::LogBase& log) override;
    void setTimeoutMs(uint32_t ms) override;
    void getReadTimeouts(zavora::SshReadParams& rp) override;
    bool isConnected(zavora::LogBase& log) override;
    bool isSocketInvalid() override;
    bool waitForData(zavora::SocketParams& sp, zavora::LogBase& log) override;
    zavora::ZavoraSocket* getUnderlyingSocket() override { return &m_socket; }
    bool getSockName(zavora::StringBuffer& addressText, int32_t& port,
                     zavora::LogBase& log) override;
    bool setOption(zavora::StreamOption option, int32_t value, zavora::LogBase& log) override;
    void beginPerformanceChunk(bool receiving, zavora::LogBase& log) override;
    void endPerformanceChunk(bool receiving, zavora::ProgressMonitor* pm,
                             zavora::LogBase& log) override;
    void logSocketOptions(zavora::LogBase& log) override;

private:
    struct Channel : zavora::SshTunnelChannel {
        bool isClosed() const override { return closed.load(); }
        std::string host;
        int32_t port = 0;
        zavora::ZavoraSocket sock;
        std::atomic<bool> closed{false};
    };

    FakeSshTransport() = default;
    void record(const std::string& line);
    Channel* find(int32_t num);

    std::mutex m_mu;
    std::vector<std::string> m_calls;
    std::map<int32_t, Channel*> m_channels;
    int32_t m_nextNum = 100;
    std::atomic<uint32_t> m_timeoutMs{0};
    zavora::ZavoraSocket m_socket;
};

// A stand-in transport held by the test (one reference).
inline zavora::RefPin<FakeSshTransport> newTransport() {
    return zavora::RefPin<FakeSshTransport>(FakeSshTransport::createNew());
}

// Hands a connection a reference of its own to the transport.
inline void install(zavora::Socket2& conn, FakeSshTransport* t, int32_t channel) {
    t->incRefCount();
    conn.setSshTransport(t, channel);
}

// The channel conn holds, moved into a channel stream of its transport: conn
// keeps neither the transport nor the channel.
inline zavora::RefPin<zavora::SshChannelStream> takeChannelStream(zavora::Socket2& conn) {
    const int32_t channel = conn.getSshChannelNum();
    auto t = zavora::RefPin<zavora::SshTunnelTransport>::adopt(conn.takeSshTransport());
    conn.dropSshTransport();
    if (!t) {
        return zavora::RefPin<zavora::SshChannelStream>();
    }
    return zavora::RefPin<zavora::SshChannelStream>(
        static_cast<zavora::SshChannelStream*>(t->channelStream(channel)));
}

// Makes conn a connection of kind 3 with an open channel to 127.0.0.1:port.
inline bool openChannel(zavora::Socket2& conn, FakeSshTransport* t, uint16_t port,
                        zavora::SocketParams& sp, zavora::LogBase& log) {
    install(conn, t, -1);
    zavora::_clsTls settings;
    return conn.socket2Connect(zavora::StringBuffer("127.0.0.1"), port, false, settings, 5000, sp,
                               log);
}

}  // namespace zvtest
