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
    static void setKind(Socket2& s, int32_t kind) { s.storeKind(kind); }
    static SChannelZavora& tls(Socket2& s) { return s.m_tls; }
    static TlsChannelStream& tlsStream(Socket2& s) { return *s.m_tlsStream; }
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
    // The idle time-out and the total limit of the last channel read.
    std::atomic<uint32_t> lastReadIdleTimeoutMs{0};
    std::atomic<uint32_t> lastReadTotalTimeoutMs{0};
    // The total limit of the last channel send.
    std::atomic<uint32_t> lastSendTotalTimeoutMs{0};
    std::atomic<uint32_t> lastOpenWindow{0};
    std::atomic<uint32_t> lastOpenMaxPacket{0};
    // Channels in the pool.
    size_t channelCount();
    // Whether the channel with this number is in the pool and not closed.
    bool channelOpen(int32_t num);

    // ---- The transport ----

    bool openDirectChannel(const zavora::StringBuffer& host, int32_t port, uint32_t localWindow,
                           uint32_t maxPacket, zavora::SshChannelOpen& result,
                           zavora::SshReadParams& rp, zavora::SocketParams& sp,
                           zavora::LogBase& log) override;
    bool readChannel(int32_t channelNum, zavora::SshReadParams& rp, zavora::SocketParams& sp,
                     zavora::LogBase& log) override;
    bool sendChannel(int32_t channelNum, const uint8_t* data, uint32_t len, uint32_t chunkSize,
                     zavora::SshReadParams& rp, zavora::SocketParams& sp,
                     zavora::LogBase& log) override;
    bool endChannel(int32_t channelNum, bool onlyIfOpen, bool& disconnected,
                    zavora::SshReadParams& rp, zavora::SocketParams& sp,
                    zavora::LogBase& log) override;
    void releaseChannels(int32_t channelNum, zavora::LogBase& log) override;
    // The library's channel stream over this transport.
    zavora::SshTunnelStream* channelStream(int32_t channelNum) override {
        return zavora::SshChannelStream::createNew(this, channelNum);
    }
    void setTimeoutMs(uint32_t ms) override;
    void getReadTimeouts(zavora::SshReadParams& rp) override;
    zavora::ByteStream& connection() override { return m_connection; }
    // The socket its connection hands out.
    zavora::ZavoraSocket* getUnderlyingSocket() { return &m_socket; }

private:
    // The transport's connection: records what reaches it under the names
    // of the transport operations it stands for ("waitForData",
    // "setKeepAlive 1", "getSockName", "disconnect", "closeTcp" ...).
    class Connection : public zavora::ByteStream {
    public:
        explicit Connection(FakeSshTransport& t) : ByteStream(nullptr), m_t(t) {}
        bool read(zavora::DataBuffer&, uint32_t, uint32_t, zavora::SocketParams&,
                  zavora::LogBase&) override {
            return false;
        }
        bool write(const uint8_t*, uint32_t, uint32_t, uint32_t& sent, zavora::SocketParams&,
                   zavora::LogBase&) override {
            sent = 0;
            return false;
        }
        bool waitReadable(zavora::SocketParams& sp, zavora::LogBase& log) override;
        using ByteStream::close;
        void close(const zavora::StreamClose& how, zavora::LogBase& log) override;
        bool isConnected(zavora::LogBase&) override { return m_t.connected.load(); }
        bool isSocketInvalid() override { return m_t.socketInvalid.load(); }
        bool setOption(zavora::StreamOption option, int32_t value, zavora::LogBase& log) override;
        zavora::ZavoraSocket* tcpSocket(
            zavora::RefPin<zavora::RefCountedObject>& keepAlive) override {
            keepAlive = zavora::RefPin<zavora::RefCountedObject>(&m_t);
            return &m_t.m_socket;
        }
        bool measure(const zavora::StreamMeasure& what, zavora::LogBase& log) override;

    protected:
        void describeSelf(zavora::StringBuffer& out) override { (void)out.append("SSH fake"); }

    private:
        FakeSshTransport& m_t;
    };

    struct Channel : zavora::SshTunnelChannel {
        std::string host;
        int32_t port = 0;
        zavora::ZavoraSocket sock;
        std::atomic<bool> closed{false};
    };

    FakeSshTransport() { m_connection.incRefCount(); }
    void record(const std::string& line);
    Channel* find(int32_t num);
    // Drops the channel from the pool (recorded as "release N").
    void release(int32_t channelNum);

    std::mutex m_mu;
    std::vector<std::string> m_calls;
    std::map<int32_t, Channel*> m_channels;
    int32_t m_nextNum = 100;
    std::atomic<uint32_t> m_timeoutMs{0};
    zavora::ZavoraSocket m_socket;
    Connection m_connection{*this};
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
