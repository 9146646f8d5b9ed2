#pragma once
// What the connection object and the TLS transport endpoint need of an SSH
// transport that carries them as a tunnel.

#include <cstdint>

#include "core/base/RefCountedObject.h"
#include "core/base/RefPin.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "net/socket/ByteStream.h"

namespace zavora {

class DataBuffer;
class LogBase;
class SocketParams;
class SshMessageHandler;
class SshTunnelStream;
class SshTunnelTransport;

// Converts a caller's time-out into a channel read's idle time-out: the
// do-not-wait marker (kNoWaitTimeoutMs) becomes 0 (poll), 0 becomes
// kDefaultSendTimeoutMs (six hours), others stay.
uint32_t sshIdleTimeoutFor(uint32_t timeoutMs);

// A channel of an SSH transport, as the read loop's parameters name it (the
// channel being opened). The transport creates, numbers, keeps and deletes
// its channels.
class SshTunnelChannel {
public:
    virtual ~SshTunnelChannel() = default;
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

// What opening a direct-tcpip channel tells its caller.
struct SshChannelOpen {
    // The client channel number on success, else -1.
    int32_t channelNum = -1;
    // The server's reason when it refused (OPEN_FAILURE).
    uint32_t failCode = 0;
    StringBuffer failReason;
    // The transport was lost on the way.
    bool disconnected = false;
    // No channel could be made (memory); nothing was sent.
    bool noChannel = false;
};

// The SSH-2 client transport used as a tunnel: one TCP connection to an SSH
// server carrying direct-tcpip channels (RFC 4254 section 7.2). A connection
// object runs over one channel of it and holds one reference; the transport
// is deleted when the last reference is released.
//
// The interface is the channel operations and the transport's own
// connection as a stream (connection()): its connected test, readability
// wait, socket options and measurements, and its end (DISCONNECT, then the
// TCP close).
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

    // Opens a direct-tcpip channel to host:port (host in the system ANSI
    // code page) with the given local window and maximum packet size:
    // CHANNEL_OPEN, then the server's answer, waited for as a channel read
    // waits (within rp's limits; the other channels go on meanwhile). On
    // success the channel is in the pool under result.channelNum; otherwise
    // result says why (rp.m_channelBeingOpened points at the channel while
    // it is opened). result is a fresh one.
    virtual bool openDirectChannel(const StringBuffer& host, int32_t port, uint32_t localWindow,
                                   uint32_t maxPacket, SshChannelOpen& result, SshReadParams& rp,
                                   SocketParams& sp, LogBase& log) = 0;
    // Reads data of one channel into rp.m_dataDest within rp's time-outs and
    // reports received EOF, received CLOSE, channel gone and disconnected in
    // rp. A read that brings data and EOF succeeds.
    virtual bool readChannel(int32_t channelNum, SshReadParams& rp, SocketParams& sp,
                             LogBase& log) = 0;
    // Sends channel data within the server's window and maximum packet size,
    // within rp's total limit (from rp.m_startTick; 0: none). A send that
    // runs out of time before anything of it went fails alone (timed out;
    // the session goes on); one that runs out of time or fails part-way ends
    // the transport's session (rp.m_disconnected): the caller cannot tell how
    // much of it went.
    virtual bool sendChannel(int32_t channelNum, const uint8_t* data, uint32_t len,
                             uint32_t chunkSize, SshReadParams& rp, SocketParams& sp,
                             LogBase& log) = 0;
    // Sends CHANNEL_CLOSE and reads until the channel is closed, then drops
    // the channel from the pool. With onlyIfOpen a channel that is not in the
    // pool or already closed is only dropped (true), and the close of an open
    // one is logged ("Closing SSH Channel. (SSH tunnel remains open.)").
    // disconnected tells that the transport was lost.
    virtual bool endChannel(int32_t channelNum, bool onlyIfOpen, bool& disconnected,
                            SshReadParams& rp, SocketParams& sp, LogBase& log) = 0;
    // Drops every closed channel from the pool, then channelNum (unless -1).
    virtual void releaseChannels(int32_t channelNum, LogBase& log) = 0;
    // The open channel channelNum as a byte stream holding one reference to
    // this transport (its reference count 0); null when memory runs out.
    virtual SshTunnelStream* channelStream(int32_t channelNum) = 0;

    // ==== The transport ====

    // The idle time-out of reads and sends (kNoWaitTimeoutMs: reads do not
    // wait).
    virtual void setTimeoutMs(uint32_t ms) = 0;
    // Copies the transport's time-outs into a read: the idle time-out as
    // sshIdleTimeoutFor gives it, and the total limit.
    virtual void getReadTimeouts(SshReadParams& rp) = 0;
    // The transport's own TCP connection as a stream, for what concerns it
    // rather than a channel: isConnected, isSocketInvalid, waitReadable (a
    // keep-alive first when one is due), setOption, measure, tcpSocket (the
    // socket; keepAlive pins the transport) and close (DISCONNECT "disconnect
    // by application", then the TCP close waiting at most maxWaitMs). It
    // carries no channel bytes: read and write fail. It lives as long as the
    // transport; use it while holding a reference to the transport, and
    // never take a reference to it.
    virtual ByteStream& connection() = 0;
};

// One channel of a tunnel as a byte stream (the SSH transport makes it:
// SshTunnelTransport::channelStream): what a connection object asks of it
// besides the stream operations, whether the channel is the top of its chain
// (kind 3) or runs its TLS. It holds the transport until the channel ends
// (CLOSE received, the server or the channel gone) or the transport is taken;
// between a channel's close and the next open it holds the transport alone
// (channel -1).
class SshTunnelStream : public ByteStream {
public:
    SshTunnelStream() : ByteStream(nullptr) {}

    // The transport, pinned; empty once dropped or taken.
    virtual RefPin<SshTunnelTransport> transport() = 0;
    // The channel number while the transport is held (-1 once the channel
    // is closed); 0 without the transport.
    virtual int32_t channelNum() = 0;
    // Closes the channel in use, when one is open, and opens a direct-tcpip
    // channel to host:port (the system ANSI code page) in its place, as
    // SshTunnelTransport::openDirectChannel does; "Opening new SSH channel
    // within SSH tunnel." in verbose logging before the open. A disconnect
    // on the way drops the transport. False without the transport, with
    // result.noChannel set.
    virtual bool openChannel(const StringBuffer& host, int32_t port, uint32_t localWindow,
                             uint32_t maxPacket, SshChannelOpen& result, SshReadParams& rp,
                             SocketParams& sp, LogBase& log) = 0;
    // The connected test of the holder (sshTunnelChannelConnected): the
    // transport is connected and, when checkChannel, the channel is open.
    virtual bool channelConnected(bool checkChannel, LogBase& log) = 0;
    // Closes the channel and keeps the transport (sshCloseTunnelChannel).
    virtual bool closeChannel(SshReadParams& rp, SocketParams& sp, LogBase& log) = 0;
    // Drops the transport as sshDisconnectTransport does.
    virtual void closeTunnel(SocketParams& sp, LogBase& log) = 0;
    // Hands the transport reference to the caller; null without one.
    virtual SshTunnelTransport* takeTransport() = 0;
    // Whether a read reported the end of the channel (its EOF or CLOSE):
    // every later read ends at once as the end of the stream, also once the
    // stream gave its transport up at the CLOSE.
    virtual bool endReported() = 0;
};

// What a holder of one channel of a transport does, whether it is a
// connection object of kind 3 or a channel stream; the log texts are theirs.

// One channel read into buffer (the time-out as sshIdleTimeoutFor gives it):
// the time-out bounds the whole read, counted from its start whatever the
// other channels of the transport carry meanwhile (a packet that has begun to
// arrive is read to its end within the read's total limit, never below the
// time-out). Sets the channel EOF and CLOSE flags of sp and logs them; a
// disconnect or a vanished channel fails the read. dropTransport tells that
// the holder must give the transport up (CLOSE received, disconnected,
// channel gone).
bool sshReadTunnelChannel(SshTunnelTransport& transport, int32_t channelNum, DataBuffer& buffer,
                          uint32_t timeoutMs, SocketParams& sp, LogBase& log, bool& dropTransport);
// Sends len bytes on the channel (noWait or kNoWaitTimeoutMs: no idle wait);
// the transport's time-out becomes timeoutMs, which also bounds the whole
// send (as sshIdleTimeoutFor gives it; kNoWaitTimeoutMs: no bound of its
// own), waits for the server's window included.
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
bool sshTunnelChannelConnected(SshTunnelTransport& transport, int32_t channelNum, bool checkChannel,
                               LogBase& log);
// Gives up a holder's reference to the transport, after a DISCONNECT and a
// close of its TCP connection when it was the last one. Null: nothing.
void sshDisconnectTransport(SshTunnelTransport* transport, SocketParams& sp, LogBase& log);
// Releases a holder's transport at its end: the pool's closed channels and
// channelNum (unless -1), then the reference. Null: nothing.
void sshReleaseTransport(SshTunnelTransport* transport, int32_t channelNum, LogBase& log);

}  // namespace zavora
