#pragma once
// What the connection object and the TLS transport endpoint need of an SSH
// transport that carries them as a tunnel.

#include <cstdint>

#include "core/base/RefCountedObject.h"
#include "core/base/RefPin.h"
#include "core/buffer/DataBuffer.h"
#include "net/socket/ByteStream.h"

namespace zavora {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class SocketParams;
class SshMessageHandler;
class SshTunnelStream;
class SshTunnelTransport;
class StringBuffer;
class ZavoraSocket;

// Converts a caller's time-out into a channel read's idle time-out: the
// do-not-wait marker (kNoWaitTimeoutMs) becomes 0 (poll), 0 becomes
// kDefaultSendTimeoutMs (six hours), others stay.
uint32_t sshIdleTimeoutFor(uint32_t timeoutMs);

// A channel of an SSH transport as its users see it. The transport creates,
// numbers, keeps and deletes its channels; users borrow one from the pool
// (checkoutChannel) and give it back (returnChannel).
class SshTunnelChannel {
public:
    virtual ~SshTunnelChannel() = default;
    // True once the channel is closed (CLOSE sent or received).
    virtual bool isClosed() const = 0;
};

// The options and results of one read on an SSH transport (channel reads,
// opens and closes); made on the caller's stack.
struct SshReadParams {
    SshReadParams() = default;
    virtual ~SshReadParams() = default;
    SshReadParams(const SshReadParams&) = delete;
    SshReadParams& operator=(const SshReadParams&) = delete;

    // Tick when the read began; set by the first read loop that sees 0.
    uint32_t m_startTick = 0;
    // Extended data without a destination of its own goes to the channel's
    // data buffer instead of its extended buffer.
    bool m_mergeExtended = true;
    // Per-packet wait in ms; 0 polls (the read returns at once with the
    // timed-out flag when nothing is waiting).
    uint32_t m_idleTimeoutMs = 0;
    // Limit of the whole read in ms; 0 = none.
    uint32_t m_totalTimeoutMs_wf = 60000;
    // The client channel number the read is for; -1 = any.
    int32_t m_channelNum = -1;
    // Where channel data goes (not owned).
    DataBuffer* m_dataDest = nullptr;
    // Where extended data goes (not owned).
    DataBuffer* m_extDataDest = nullptr;
    // The channel being opened, during an open (not owned).
    SshTunnelChannel* m_channelBeingOpened = nullptr;
    // The read is driven by a message handler; a read that expects one and
    // has none logs "No m_pHandler.".
    bool m_expectHandler = false;
    SshMessageHandler* m_pHandler = nullptr;

    // Results, cleared by each read.
    bool m_receivedEof = false;
    bool m_receivedClose = false;
    bool m_channelGone = false;
    bool m_disconnected = false;
    bool m_exitStatusSeen = false;
    bool m_exitSignalSeen = false;
    // Type of the last message read.
    int32_t m_messageType = 0;
    // Payload of a message the read loop hands back to its caller.
    DataBuffer m_dbReturnPayload;
    // Recipient channel of the last channel message (-1 when none).
    int32_t m_messageChannel = 0;
    // Messages read.
    uint32_t m_messageCount = 0;
};

// The SSH-2 client transport used as a tunnel: one TCP connection to an SSH
// server carrying direct-tcpip channels (RFC 4254 section 7.2). A connection
// object runs over one channel of it and holds one reference; the transport
// is deleted when the last reference is released.
//
// The implementation takes its own lock (the RefCountedObject's) in every
// operation, so several connections may share one transport; the time-out
// setter and getReadTimeouts only store or copy a value. Operations report
// failure by their result, the SocketParams flags and the log.
class SshTunnelTransport : public RefCountedObject {
public:
    SshTunnelTransport() = default;
    ~SshTunnelTransport() override = default;

    // ==== Channels ====

    // A new, unopened direct-tcpip channel to host:port (host in the system
    // ANSI code page) with the given local window and maximum packet size;
    // null when memory runs out. The caller hands it to
    // sshTransportOpenChannel, which owns it from then on.
    virtual SshTunnelChannel* createDirectTcpipChannel(const StringBuffer& host, int32_t port,
                                                       uint32_t localWindow,
                                                       uint32_t maxPacket) = 0;
    // Sends CHANNEL_OPEN for the channel and waits for the answer. Takes
    // ownership of the channel: on success it is in the pool under
    // clientChannelNum, on failure it is deleted and failCode / failReason
    // hold the server's reason; disconnected tells that the transport was
    // lost.
    virtual bool sshTransportOpenChannel(SshTunnelChannel* channel, int32_t& clientChannelNum,
                                         uint32_t& failCode, StringBuffer& failReason,
                                         SshReadParams& rp, SocketParams& sp, LogBase& log,
                                         bool& disconnected) = 0;
    // Reads data of one channel into rp.m_dataDest within rp's time-outs and
    // reports received EOF, received CLOSE, channel gone and disconnected in
    // rp. A read that brings data and EOF succeeds.
    virtual bool readChannelDataWait(int32_t channelNum, SshReadParams& rp, SocketParams& sp,
                                     LogBase& log) = 0;
    // Sends channel data within the server's window and maximum packet size.
    virtual bool channelSendData2(int32_t channelNum, const uint8_t* data, uint32_t len,
                                  uint32_t chunkSize, SshReadParams& rp, SocketParams& sp,
                                  LogBase& log) = 0;
    // Sends CHANNEL_CLOSE and reads until the channel is closed.
    virtual bool closeChannel(int32_t channelNum, bool& disconnected, SshReadParams& rp,
                              SocketParams& sp, LogBase& log) = 0;

    // ==== The channel pool ====

    // The channel with this client number, lent to the caller until
    // returnChannel; null for -1 or an unknown number.
    virtual SshTunnelChannel* checkoutChannel(int32_t channelNum) = 0;
    virtual void returnChannel(SshTunnelChannel* channel) = 0;
    // Drops the channel with this number from the pool.
    virtual void releaseChannel(int32_t channelNum) = 0;
    // Drops every closed channel.
    virtual void releaseClosedChannels(LogBase& log) = 0;
    // The open channel channelNum as a byte stream holding one reference to
    // this transport (its reference count 0); null when memory runs out.
    virtual SshTunnelStream* channelStream(int32_t channelNum) = 0;

    // ==== The transport ====

    // Sends DISCONNECT ("disconnect by application").
    virtual bool sendDisconnect(SocketParams& sp, LogBase& log) = 0;
    // Closes the TCP connection, waiting at most 500 ms.
    virtual void closeTcpConnection(LogBase& log) = 0;
    // The idle time-out of reads and sends (kNoWaitTimeoutMs: reads do not
    // wait).
    virtual void setTimeoutMs(uint32_t ms) = 0;
    // Copies the transport's time-outs into a read: the idle time-out as
    // sshIdleTimeoutFor gives it, and the total limit.
    virtual void getReadTimeouts(SshReadParams& rp) = 0;
    virtual bool isConnected(LogBase& log) = 0;
    virtual bool isSocketInvalid() = 0;
    // A readability wait on the TCP connection.
    virtual bool waitForData(SocketParams& sp, LogBase& log) = 0;
    // The TCP socket under the transport. It lives as long as the transport.
    virtual ZavoraSocket* getUnderlyingSocket() = 0;

    // ==== Options and measurements of the TCP socket ====

    virtual bool getSockName(StringBuffer& addressText, int32_t& port, LogBase& log) = 0;
    // Applies an option to the TCP connection, as the setOption of the
    // stream under it does (see StreamOption); false when it is not taken.
    virtual bool setOption(StreamOption option, int32_t value, LogBase& log) = 0;
    virtual void beginPerformanceChunk(bool receiving, LogBase& log) = 0;
    virtual void endPerformanceChunk(bool receiving, ProgressMonitor* pm, LogBase& log) = 0;
    virtual void logSocketOptions(LogBase& log) = 0;
};

// One channel of a tunnel as a byte stream (the SSH transport makes it:
// SshTunnelTransport::channelStream): what a connection object running TLS
// through the channel asks of it besides the stream operations. It holds the
// transport until the channel ends (CLOSE received, the server or the channel
// gone) or the transport is taken.
class SshTunnelStream : public ByteStream {
public:
    SshTunnelStream() : ByteStream(nullptr) {}

    // The transport, pinned; empty once dropped or taken.
    virtual RefPin<SshTunnelTransport> transport() = 0;
    // The channel number while the transport is held (-1 once the channel
    // is closed); 0 without the transport.
    virtual int32_t channelNum() = 0;
    // Closes the channel and keeps the transport (sshCloseTunnelChannel).
    virtual bool closeChannel(SshReadParams& rp, SocketParams& sp, LogBase& log) = 0;
    // Drops the transport as sshDisconnectTransport does.
    virtual void closeTunnel(SocketParams& sp, LogBase& log) = 0;
    // Hands the transport reference to the caller; null without one.
    virtual SshTunnelTransport* takeTransport() = 0;
};

// What a holder of one channel of a transport does, whether it is a
// connection object of kind 3 or a channel stream; the log texts are theirs.

// One channel read into buffer (the time-out as sshIdleTimeoutFor gives it).
// Sets the channel EOF and CLOSE flags of sp and logs them; a disconnect or a
// vanished channel fails the read. dropTransport tells that the holder must
// give the transport up (CLOSE received, disconnected, channel gone).
bool sshReadTunnelChannel(SshTunnelTransport& transport, int32_t channelNum, DataBuffer& buffer,
                          uint32_t timeoutMs, SocketParams& sp, LogBase& log, bool& dropTransport);
// Sends len bytes on the channel (noWait or kNoWaitTimeoutMs: no idle wait);
// the transport's time-out becomes timeoutMs.
bool sshSendTunnelChannel(SshTunnelTransport& transport, int32_t channelNum, const uint8_t* data,
                          uint32_t len, uint32_t chunkSize, bool noWait, uint32_t timeoutMs,
                          SocketParams& sp, LogBase& log);
// Closes the channel (true at once for -1) and releases it from the pool;
// disconnected tells that the server is gone (logged): the holder must drop
// the transport.
bool sshCloseTunnelChannel(SshTunnelTransport& transport, int32_t channelNum, SshReadParams& rp,
                           SocketParams& sp, LogBase& log, bool& disconnected);
// The connected test of a channel holder: the transport is connected and,
// when checkChannel, the channel is open (channelNum not -1).
bool sshTunnelChannelConnected(SshTunnelTransport& transport, int32_t channelNum,
                               bool checkChannel, LogBase& log);
// Gives up a holder's reference to the transport, after a DISCONNECT and a
// close of its TCP connection when it was the last one. Null: nothing.
void sshDisconnectTransport(SshTunnelTransport* transport, SocketParams& sp, LogBase& log);
// Releases a holder's transport at its end: the pool's closed channels and
// channelNum (unless -1), then the reference. Null: nothing.
void sshReleaseTransport(SshTunnelTransport* transport, int32_t channelNum, LogBase& log);

}  // namespace zavora
