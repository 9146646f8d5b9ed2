#pragma once
// The SSH-2 client transport: one TCP connection to an SSH server, its binary
// packet protection (RFC 4253 section 6), its message loop and the socket
// operations the connection object forwards to it.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/buffer/DataBuffer.h"
#include "core/os/Condition.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "net/conn/SshTunnelTransport.h"
#include "net/tls/TlsEndpoint.h"
#include "ssh/SshAlgorithms.h"
#include "ssh/SshChannel.h"
#include "ssh/SshChannelPool.h"
#include "ssh/SshPacketLayer.h"
#include "ssh/SshPendingOpens.h"
#include "ssh/SshSessionLog.h"

namespace zavora {

class LogBase;
class ProgressMonitor;
class SocketParams;
class SshChannel;
class SshKexMethod;

// Handles channel messages for a read loop (see SshReadParams::m_pHandler).
class SshMessageHandler {
public:
    virtual ~SshMessageHandler() = default;
    virtual bool handleChannelMessage(SshReadParams& rp, SshTunnelChannel* channel,
                                      LogBase& log) = 0;
};

class SshTransport;

// The transport's own TCP connection as its channel holders see it
// (SshTunnelTransport::connection): each operation is the transport's, under
// its lock, except that a TCP_NODELAY option takes none. It is a member of
// the transport, which holds a reference to it for its whole life, so a pin
// never deletes it; it is used only while the transport is held.
class SshTransportConnection final : public ByteStream {
public:
    explicit SshTransportConnection(SshTransport& transport);

    // No channel bytes travel here: read and write fail.
    bool read(DataBuffer& buffer, uint32_t maxBytes, uint32_t timeoutMs, SocketParams& sp,
              LogBase& log) override;
    bool write(const uint8_t* data, uint32_t len, uint32_t timeoutMs, uint32_t& sent,
               SocketParams& sp, LogBase& log) override;
    // The transport's waitForData (a keep-alive first when one is due).
    bool waitReadable(SocketParams& sp, LogBase& log) override;
    // Not quick: DISCONNECT, then the TCP close waiting at most maxWaitMs.
    // Quick: the TCP connection ends at once.
    using ByteStream::close;
    void close(const StreamClose& how, LogBase& log) override;
    bool isConnected(LogBase& log) override;
    bool isSocketInvalid() override;
    bool setOption(StreamOption option, int32_t value, LogBase& log) override;
    // The transport's socket; keepAlive pins the transport.
    ZavoraSocket* tcpSocket(RefPin<RefCountedObject>& keepAlive) override;
    bool measure(const StreamMeasure& what, LogBase& log) override;

protected:
    void describeSelf(StringBuffer& out) override;

private:
    SshTransport& m_transport;
};

// The SSH-2 client transport a connection object uses as a tunnel.
//
// Setting a transport up (TCP connect, identification strings, the first key
// exchange, user authentication) happens outside this class: attachToPeer and
// setNewKeysForTest stand in for it in tests, and a key exchange fills the
// chosen algorithms and key material before it calls installNewKeys. Before
// the first installNewKeys packets are plain (no cipher, no MAC).
//
// Locks: three recursive sections, taken in this order.
// - The receive lock (m_receiveLock): the incoming direction of the packet
//   layer. Its holder reads packets (waiting for their bytes) and
//   dispatches each, under the transport lock, before the next: one thread
//   at a time takes messages in, in order.
// - The transport lock (the object's own section, the RefCountedObject's):
//   what the messages taken in change (the channels' receive side, the
//   key-exchange state, the session), held for each dispatch and each look
//   of a waiting operation, never while waiting for the server's bytes.
// - The send lock (m_sendLock): the outgoing direction, held for each
//   packet from its sequence number to the socket, and the channels' send
//   side (the server's windows). A send goes out while another thread
//   waits for the rest of an incoming packet: the two directions are apart
//   but for the key exchange, which takes both (the receive lock for the
//   incoming keys and sequence number, the send lock for the outgoing ones
//   and for what it holds back meanwhile).
// Then the channel pool's lock, the pending opens' lock and the waiters'
// condition lock, leaves. The key exchange's progress (running, awaiting
// the server's NEWKEYS), the end of the session and the channels' end flags
// are atomic: any thread reads them, whatever it holds.
//
// The channel operations that wait for the server (a read, a send waiting
// for the window or the new keys, an open waiting for its answer, a close
// waiting for the server's CLOSE) look under a lock and wait without one
// (waitForServerUnlocked), woken by whichever thread takes in what they wait
// for. Each take of one message is tried, never waited for: while another
// thread holds the receive lock, it takes the messages in. A look, and an
// operation's wait for the send lock, waits no longer than the operation
// has left (CritSecExitor with a wait), so that no other thread keeps it
// past its limit. TCP_NODELAY (setTcpNoDelay), setTimeoutMs and
// getReadTimeouts take no lock. Secrets (keys, IVs, MAC keys) live in secure
// buffers and are wiped when replaced; the packet work buffers are reused.
class SshTransport : public SshTunnelTransport {
public:
    // The total read limit that stands for "use 30000" with a warning.
    static constexpr uint32_t kTinyTotalTimeoutMs = 5;
    // At most this many warnings about kTinyTotalTimeoutMs per process.
    static constexpr uint32_t kMaxTinyTimeoutWarnings = 10;
    // Room the packet buffer keeps for a packet of the largest size.
    static constexpr uint32_t kPacketBufferReserve = 65800;
    // closeTcpConnection's wait.
    static constexpr uint32_t kCloseTcpWaitMs = 500;
    // DISCONNECT reason codes (RFC 4253 section 11.1) the transport sends.
    static constexpr uint32_t kDisconnectProtocolError = 2;
    static constexpr uint32_t kDisconnectKeyExchangeFailed = 3;
    static constexpr uint32_t kDisconnectMacError = 5;
    static constexpr uint32_t kDisconnectHostKeyNotVerifiable = 9;
    static constexpr uint32_t kDisconnectByApplication = 11;
    // Why a key exchange that did not complete in time ended the session
    // (the log's "SSH session ended: " line and the DISCONNECT).
    static constexpr const char* kKeyExchangeTimedOut = "Timed out waiting for the key exchange.";
    // What a key exchange may hold for the new keys (see holdUntilNewKeys):
    // room for the answers and channel messages of some hundreds of
    // channels, the records' names and details counted in the bytes.
    static constexpr uint32_t kMaxHeldMessages = 1024;
    static constexpr uint32_t kMaxHeldBytes = 128 * 1024;
    // Why the session ended once more was to be held.
    static constexpr const char* kTooManyHeld = "Too many messages held during the key exchange.";

    // A new transport with a reference count of 0; null when memory runs out.
    static SshTransport* createNew();
    ~SshTransport() override;

    // ==== Setting up (outside the protocol; tests and the set-up code) ====

    // Connects the transport's TCP connection to host:port and stores both
    // identification strings (without CR LF). Sends nothing.
    bool attachToPeer(const char* host, int32_t port, const char* clientVersion,
                      const char* serverVersion, SocketParams& sp, LogBase& log);

    // What a key exchange leaves for installNewKeys.
    struct NewKeys {
        SshCipherId cipherC2S = ssh::kCipherNone;
        SshCipherId cipherS2C = ssh::kCipherNone;
        SshMacId macC2S = ssh::kMacNone;
        SshMacId macS2C = ssh::kMacNone;
        SshCompressionId compC2S = ssh::kCompressNone;
        SshCompressionId compS2C = ssh::kCompressNone;
        // Key material A to F of RFC 4253 section 7.2: IVs (A c2s, B s2c),
        // cipher keys (C, D), MAC keys (E, F).
        const DataBuffer* keys[6] = {};
        bool isRekey = false;
    };
    // Stores the choices and copies the key material as a key exchange
    // would, before installNewKeys. False when memory runs out.
    bool setNewKeysForTest(const NewKeys& nk);
    // Sets both sequence numbers (tests of the wrap).
    void setSequenceNumbersForTest(uint32_t outgoing, uint32_t incoming);
    uint32_t outgoingSequenceNumber() const { return m_packets.outgoingSequenceNumber(); }
    uint32_t incomingSequenceNumber() const { return m_packets.incomingSequenceNumber(); }
    // Forgets the process's count of kTinyTotalTimeoutMs warnings.
    static void resetTinyTimeoutWarningsForTest();

    // ==== Settings ====

    void setTotalReadTimeoutMs(uint32_t ms) { m_settings.totalReadTimeoutMs = ms; }
    void setKeepAliveIntervalMs(uint32_t ms) { m_settings.keepAliveIntervalMs = ms; }
    void setSessionLogEnabled(bool on) { m_sessionLog.setEnabled(on); }
    void setShortHmacKey(bool on) { m_settings.shortHmacKey = on; }
    void setAnswerKexInit(bool on) { m_settings.answerKexInit = on; }
    void setHostName(const char* host) { m_settings.hostName.setString(host); }
    // Copies the session log (under its lock).
    void getSessionLog(StringBuffer& out);
    // The banner of the last USERAUTH_BANNER.
    void getAuthBanner(XString& out);
    uint32_t getDisconnectCode() const { return m_session.disconnectCode; }
    uint32_t getPacketsSent() const { return m_packets.packetsSent(); }

    // ==== Key exchange (SshTransport_Kex.cpp) ====

    // Negotiation settings; a quirk of the server's version may change the
    // allow-compression setting for good (see build_kexInit).
    void setForcedCipherList(const char* utf8) { m_settings.forcedCipherList.setFromUtf8(utf8); }
    void setPreferRsaHostKey(bool on) { m_settings.preferRsaHostKey = on; }
    void setCtrFirst(bool on) { m_settings.ctrFirst = on; }
    void setAllowCompression(bool on) { m_settings.allowCompression = on; }
    bool getAllowCompression() const { return m_settings.allowCompression; }
    void setOldGex(bool on) { m_settings.oldGex = on; }
    // The server's identification string (without CR LF), for the set-up
    // code that reads it.
    void setServerVersion(const char* text) { m_settings.serverVersion.setString(text); }

    // What the last negotiation chose.
    struct KexChoice {
        SshCipherId cipherC2S = ssh::kCipherNone;
        SshCipherId cipherS2C = ssh::kCipherNone;
        SshMacId macC2S = ssh::kMacNone;
        SshMacId macS2C = ssh::kMacNone;
        SshCompressionId compC2S = ssh::kCompressNone;
        SshCompressionId compS2C = ssh::kCompressNone;
        bool delayedCompression = false;
        SshKexId kex = ssh::kKexNone;
        SshHostKeyAlgId hostKeyAlg = ssh::kHostKeyNone;
    };
    KexChoice getKexChoice();

    // Builds the client KEXINIT payload for the server version in force
    // (a new cookie each time) and keeps its lists for the choice.
    bool buildKexInit(DataBuffer& out, LogBase& log);
    // buildKexInit, kept as I_C, and sent.
    bool sendKexInit(SocketParams& sp, LogBase& log);
    // Reads the server's KEXINIT (kept as I_S) and chooses every algorithm.
    // failCode: 4 cipher, 5 MAC, 1 compression, 3 KEX, 2 host key (the
    // last failing choice; every choice is tried).
    bool parseServerKexInit(const DataBuffer& payload, int32_t& failCode, LogBase& log);
    // Key bits and group-exchange size for the chosen cipher and method.
    void computeGexSizes(uint32_t& numBits, uint32_t& pbits);

    // The steps of one key exchange over the method the negotiation chose
    // (kex/SshKexMethod.h). rekeyStart runs on a server KEXINIT (m_isRekey
    // set); startKeyExchange is the same for the set-up code's first
    // exchange (isRekey false), whose H becomes the session id and whose
    // host key K_S every later exchange must present again, byte for byte
    // (rekeyKexDhReply refuses another). A failed step leaves the session to
    // its caller: the message loop ends it.
    //
    // From our KEXINIT (sendKexInit) or the server's (startKeyExchange) until
    // the server's NEWKEYS installs the new keys, the exchange is in progress
    // (keyExchangeInProgress) and RFC 4253 section 7.1 holds: nothing but
    // the messages of the transport and the exchange (1 to 49) goes out.
    // Any other message is held in order and sent under the new keys as
    // soon as they are installed (once our NEWKEYS went out, every message
    // is held, but IGNORE and DISCONNECT, which are dropped); a channel send
    // waits for the end of the exchange instead. What is held is bounded
    // (holdUntilNewKeys).
    // An exchange not completed within the limit of the read or send that
    // waits for it ends the session as a stalled read does (DISCONNECT
    // reason 11, except between our NEWKEYS and the server's, then the TCP
    // close).
    //
    // Strict key exchange (OpenSSH's PROTOCOL file, section 1.10, against
    // prefix truncation, CVE-2023-48795): the KEXINIT of the first exchange
    // offers kex-strict-c-v00@openssh.com. When the server's first KEXINIT
    // offers kex-strict-s-v00@openssh.com, it must have been the server's
    // first packet (startKeyExchange ends the session otherwise), nothing
    // but DISCONNECT, NEWKEYS and the method's messages may come until the
    // server's NEWKEYS, no sequence number may wrap before it
    // (admitUnderStrictKex ends the session), no IGNORE of ours goes out
    // meanwhile, and for the rest of the session each direction's sequence
    // number starts again at 0 after every NEWKEYS (ours sent, the
    // server's received). A later KEXINIT's pseudo-names change nothing.
    bool startKeyExchange(const DataBuffer& payload, bool isRekey, SocketParams& sp, LogBase& log);
    bool rekeyStart(const DataBuffer& payload, SshReadParams& rp, SocketParams& sp, LogBase& log);
    bool rekeyKexDhGexGroup(const DataBuffer& payload, SshReadParams& rp, SocketParams& sp,
                            LogBase& log);
    bool rekeyKexDhReply(const DataBuffer& payload, SshReadParams& rp, SocketParams& sp,
                         LogBase& log);
    // Installs the new keys; a failed installation fails and closes the
    // connection.
    bool rekeyNewKeys(const DataBuffer& payload, SshReadParams& rp, SocketParams& sp, LogBase& log);
    // K = the exchange's shared secret, as rekeyKexDhReply leaves it.
    // Derives key material of n bytes for the letter (RFC 4253 section 7.2);
    // false, with out empty, when a digest cannot be made.
    [[nodiscard]] bool calculateKey(uint32_t n, char letter, DataBuffer& out, LogBase& log);
    // Test seam: the state calculateKey and the exchange hash read.
    void setKexStateForTest(SshKexId kex, const DataBuffer& sharedSecret, const DataBuffer& h,
                            const DataBuffer& sessionId);
    const DataBuffer& exchangeHash() const { return m_kex.h; }
    // Whether a key exchange is in progress (see above).
    bool keyExchangeInProgress();
    const DataBuffer& sessionId() const { return m_kex.sessionId; }
    bool isRekey() const { return m_kex.isRekey; }
    // The host-key check of an exchange over a given H (tests of the
    // signature forms): sets the algorithm, K_S, the signature blob and H.
    bool checkHostKeySignatureForTest(SshHostKeyAlgId alg, const DataBuffer& hostKey,
                                      const DataBuffer& sig, const DataBuffer& h, LogBase& log);
    // Makes the next installNewKeys fail (tests of the failure path).
    void failNextInstallForTest() { m_kex.failNextInstall = true; }
    // Makes the next calculation of the session keys fail (tests of the
    // failure path: rekeyKexDhReply then sends no NEWKEYS).
    void failNextKeyCalculationForTest() { m_kex.failNextKeyCalculation = true; }
    // The host-key fingerprint of the last exchange ("<type> <bits> <md5>").
    void getHostKeyFingerprint(StringBuffer& out);
    // Switches zlib@openssh.com on in both directions once the user is
    // authenticated, when it was chosen.
    void activateDelayedCompression(LogBase& log);

    // ==== Packet protection ====

    // Activates the algorithms the last key exchange chose with its key
    // material: incoming takes the server-to-client choices, outgoing the
    // client-to-server ones. Sequence numbers continue (strict key exchange
    // restarts them at NEWKEYS, see startKeyExchange). False when a cipher
    // cannot be made or keyed or a key is too short; the log says which.
    [[nodiscard]] bool installNewKeys(LogBase& log);
    // Sends one message (payload from its type byte on) as one packet. name
    // and details (null: none) are for the session log. total receives the
    // packet size before the MAC. On a session that has ended it fails at
    // once with the connection-closed flag and sends nothing. While a key
    // exchange is in progress a message it does not allow is held for the
    // new keys (total 0), and between our NEWKEYS and the server's an
    // IGNORE or DISCONNECT is dropped, as is an IGNORE during a strict first
    // exchange (see startKeyExchange). A send that fails ends the session
    // (endAfterFailedSend): the packet took its sequence number and moved
    // the outgoing cipher on, and part of it may be on the wire, so no
    // later packet could be read by the server.
    // Takes the send lock only.
    bool sendMessage(const char* name, const char* details, const DataBuffer& payload,
                     uint32_t& total, SocketParams& sp, LogBase& log);
    // Reads one packet and leaves its (decompressed) payload in `payload`,
    // which is cleared first. With `poll`, nothing waiting fails at once with
    // only the timed-out flag. A packet that breaks the framing of RFC 4253
    // section 6 (see SshPacketLayer::Fault), does not decrypt or inflate, or
    // whose MAC or tag does not match ends the session as a message that
    // breaks the protocol does (endWithProtocolError: DISCONNECT reason 2, or
    // 5 for the MAC), with the connection-closed and fatal-error flags. A
    // packet that stops arriving part-way (time-out, cancel) ends it with
    // DISCONNECT reason 11, and a connection that ends or fails, in a packet
    // or between packets, ends it without a word (endAfterFailedRead). A
    // message a strict first key exchange does not allow ends it too
    // (admitUnderStrictKex).
    bool readSshPacket(DataBuffer& payload, bool poll, uint32_t waitMs, SocketParams& sp,
                       LogBase& log);
    // Reads exactly n (at most 32) bytes of a packet's first block into buf;
    // a block cut short, or the connection's end, ends the session as in
    // readSshPacket.
    bool readFirstBlock(uint32_t n, uint8_t* buf, bool poll, uint32_t waitMs, SocketParams& sp,
                        LogBase& log);

    // ==== The message loop and transport messages ====

    // Reads and dispatches messages until one is for the caller: transport
    // messages (IGNORE, DEBUG, UNIMPLEMENTED, USERAUTH_BANNER,
    // GLOBAL_REQUEST) are handled, a CHANNEL_OPEN from the server is refused
    // with CHANNEL_OPEN_FAILURE to its sender channel (RFC 4254 section 5.1:
    // reason 1 for the types that RFC defines, 3 for others), the key
    // exchange is run, channel messages
    // go to processChannelMsg, a type this transport does not know is
    // answered with UNIMPLEMENTED (RFC 4253 section 11.4), and the other
    // known messages are handed back in rp.m_dbReturnPayload. A message that
    // does not parse or comes out of turn, and a key exchange that fails,
    // end the session (DISCONNECT, then the TCP close), as does a packet
    // that breaks the framing (reason 2) or whose MAC or tag does not match
    // (reason 5). rp's total limit (from rp.m_startTick, set here when 0)
    // bounds every wait, inside a packet as between packets: a packet still
    // incomplete when it passes, or when the caller cancels through the
    // progress monitor, is not delivered and ends the session too (reason
    // 11), with the timed-out (or aborted) flag. The end of the connection
    // ends the session without a word. A read on a session that ended fails
    // at once with the disconnected flag. Takes the receive lock for its
    // whole run, and the transport lock for each dispatch.
    bool sshReadMessage(SshReadParams& rp, SocketParams& sp, LogBase& log);
    // sshReadMessage until a message other than WINDOW_ADJUST (when
    // skipWindowAdjust) arrives, checking the total time limit before each.
    bool readExpectedMessage(SshReadParams& rp, bool skipWindowAdjust, SocketParams& sp,
                             LogBase& log);
    // IGNORE, DEBUG, UNIMPLEMENTED, USERAUTH_BANNER and GLOBAL_REQUEST
    // (false for others); one that does not parse ends the session.
    bool handleTransportMessage(uint8_t type, const DataBuffer& payload, SshReadParams& rp,
                                SocketParams& sp, LogBase& log);
    bool sendIgnore(const DataBuffer& data, SocketParams& sp, LogBase& log);
    // Sends an IGNORE when the keep-alive interval has passed since the last
    // send; true when none was due.
    bool checkKeepAlive(SocketParams& sp, LogBase& log);
    // The total time limit of a read: true (with the timed-out flag) when it
    // is exceeded. Sets the start tick when 0.
    bool totalTimeoutElapsed(SshReadParams& rp, SocketParams& sp);
    // Appends text1 text2 text3 to the session log (when on and all given);
    // runs of CHANNEL_DATA lines fold into one line ending in "...".
    void sessionLogAppend(const char* text1, const char* text2, const char* text3);
    // Whether a text property contains the text (see the source).
    bool propertyContains(const char* propertyName, const char* text);
    // The name of a message number; decimal for numbers without one. The
    // text is constant and valid for ever.
    static const char* messageName(uint8_t number);

    // ==== SshTunnelTransport ====

    // createDirectTcpipChannel and sshTransportOpenChannel.
    bool openDirectChannel(const StringBuffer& host, int32_t port, uint32_t localWindow,
                           uint32_t maxPacket, SshChannelOpen& result, SshReadParams& rp,
                           SocketParams& sp, LogBase& log) override;
    // readChannelDataWait.
    bool readChannel(int32_t channelNum, SshReadParams& rp, SocketParams& sp,
                     LogBase& log) override;
    // channelSendData2.
    bool sendChannel(int32_t channelNum, const uint8_t* data, uint32_t len, uint32_t chunkSize,
                     SshReadParams& rp, SocketParams& sp, LogBase& log) override;
    // closeChannel (with onlyIfOpen, only for an open channel), then
    // releaseChannel.
    bool endChannel(int32_t channelNum, bool onlyIfOpen, bool& disconnected, SshReadParams& rp,
                    SocketParams& sp, LogBase& log) override;
    // releaseClosedChannels, then releaseChannel (unless -1).
    void releaseChannels(int32_t channelNum, LogBase& log) override;
    ByteStream& connection() override { return m_connection; }

    // ==== The transport (its connection() stream calls these) ====

    bool sendDisconnect(SocketParams& sp, LogBase& log);
    // Closes the TCP connection, waiting at most kCloseTcpWaitMs (or
    // maxWaitMs).
    void closeTcpConnection(LogBase& log);
    void closeTcpConnection(uint32_t maxWaitMs, LogBase& log);
    void setTimeoutMs(uint32_t ms) override { m_settings.timeoutMs = ms; }
    void getReadTimeouts(SshReadParams& rp) override;
    // False once the session has ended, else the TCP connection's test.
    bool isConnected(LogBase& log);
    bool isSocketInvalid();
    // checkKeepAlive, then a readability wait; false when the keep-alive
    // send failed.
    bool waitForData(SocketParams& sp, LogBase& log);
    ZavoraSocket* getUnderlyingSocket();
    void closeConnectionWithTimeout(SocketParams& sp, LogBase& log);

    // ==== Options and measurements of the TCP socket (also through connection()) ====

    bool getSockName(StringBuffer& addressText, int32_t& port, LogBase& log);
    // The endpoint's setOption under the transport lock; TCP_NODELAY takes
    // no lock: it is set at once even while another thread holds the
    // transport.
    bool setOption(StreamOption option, int32_t value, LogBase& log);
    // setOption of the matching option (a silent log where none is taken).
    bool setKeepAlive(bool on);
    void setTcpNoDelay(bool on, LogBase& log);
    void setSoRcvBuf(uint32_t size, LogBase& log);
    void setSoSndBuf(uint32_t size, LogBase& log);
    void setRecvBandwidthLimit(int32_t bytesPerSec);
    void setSendBandwidthLimit(int32_t bytesPerSec);
    void setBulkSendBehavior(bool on, bool pacing);
    void setPerfMonitorEnabled(bool on);
    void beginPerformanceChunk(bool receiving, LogBase& log);
    void endPerformanceChunk(bool receiving, ProgressMonitor* pm, LogBase& log);
    void logSocketOptions(LogBase& log);

    // ==== Channels: open and send (SshTransport_Channels.cpp) ====

    // A new direct-tcpip channel (kind 4) to host:port; null when memory
    // runs out.
    SshTunnelChannel* createDirectTcpipChannel(const StringBuffer& host, int32_t port,
                                               uint32_t localWindow, uint32_t maxPacket);
    // Sends CHANNEL_OPEN for the channel (an SshChannel from
    // SshChannel::createNew or createDirectTcpipChannel) and waits for the
    // answer as a channel read waits for its data (RFC 4254 section 5.1: any
    // number of opens may be outstanding): whichever thread takes in the
    // CHANNEL_OPEN_CONFIRMATION or FAILURE records it (SshPendingOpens) and
    // wakes the opener, and the other channels' reads and sends go on
    // meanwhile. Owns the channel from the call on: on success it is in the
    // pool under clientChannelNum, else it is deleted (or, when the open
    // ended by its limit, left for its answer: a late confirmation is
    // answered with CHANNEL_CLOSE); failCode and failReason carry an
    // OPEN_FAILURE's reason.
    //
    // Time: as a channel read's, the idle time-out from the open's start and
    // rp's total limit (from rp.m_startTick), the shorter, bound the whole
    // open, its waits for the transport and the send lock included. An open
    // that ends by its limit fails alone with the timed-out flag (nothing
    // sent, or no answer yet); the session goes on. The channel's number is
    // never -1 (the process-wide counter skips it).
    bool sshTransportOpenChannel(SshTunnelChannel* channel, int32_t& clientChannelNum,
                                 uint32_t& failCode, StringBuffer& failReason, SshReadParams& rp,
                                 SocketParams& sp, LogBase& log, bool& disconnected);
    // Sends the bytes as CHANNEL_DATA within the server's window and maximum
    // packet size, in pieces of at most min(server maximum packet,
    // max(chunkSize, 1024)) - 64 bytes, waiting for WINDOW_ADJUST when the
    // window is used up, and for the new keys while a key exchange is in
    // progress (RFC 4253 section 7.1: no piece goes out between our KEXINIT
    // and the new keys; the send answers the server's KEXINIT and runs the
    // exchange as it reads). Messages for every channel are read and
    // dispatched meanwhile.
    //
    // rp's total limit (m_totalTimeoutMs_wf from rp.m_startTick, set here
    // when 0, taken as the read loops take it: 0 none, below a second
    // 30 s) bounds the whole send: every wait for the window, a key
    // exchange or the send lock, every piece and the socket's wait for room
    // to write it. Without a limit each wait for the window lasts at most
    // 60 s, which ends the session. A send whose limit passes before any of
    // its pieces went out fails alone with the timed-out flag: nothing was
    // sent and the session goes on. Once a piece went, a send that runs out
    // of time ends the session as a read that runs out of time in a packet
    // does (endStalled: DISCONNECT reason 11, the TCP close): the caller
    // cannot know how much of its data the server took. It fails with the
    // timed-out, connection-closed and (rp) disconnected flags. A send on a
    // session that has ended fails at once.
    //
    // Locks: each piece goes out under the send lock alone, while other
    // threads read (a packet that arrives slowly included); the send waits
    // for the window or the new keys without a lock, looking at what the
    // server sent now and then. A channel's sends belong to one thread at a
    // time (the channel stream's send lock gives that); a read of the same
    // channel from another thread goes on meanwhile.
    //
    // The channel's end ends the send: no piece goes out once its CLOSE was
    // received or sent (looked at under the lock right before each piece),
    // and the send fails, with rp.m_receivedClose when the server closed.
    bool channelSendData2(int32_t channelNum, const uint8_t* data, uint32_t len, uint32_t chunkSize,
                          SshReadParams& rp, SocketParams& sp, LogBase& log);
    // The wait of channelSendData2 while the channel's server window is 0:
    // reads what waits under the lock, then waits for more without it, until
    // the window opens (true) or the send's limit (or, without one, 60 s
    // from the wait's start) passes, which ends the session as above.
    // `sent` is what the send has sent so far.
    bool readUntilRcvWindowAdjust(SshChannel* channel, SshReadParams& rp, SocketParams& sp,
                                  LogBase& log, uint32_t sent = 0);

    // ==== Channels: messages, reading, closing (SshTransport_ChannelMsgs.cpp) ====

    // Takes n bytes off the channel's local window and, once the window is
    // at 0x20000 or below, grants the server more with WINDOW_ADJUST: never
    // more than the initial window less the bytes the channel holds unread.
    // n = 0 re-checks after buffered bytes were handed to a reader.
    bool checkWindowAdjust(SshChannel* channel, uint32_t n, SocketParams& sp, LogBase& log);
    // Handles one channel message (type 91 to 100) read by the message loop.
    // Data goes to rp's destinations only when the message is for rp's
    // channel; other channels keep theirs buffered. A message for a channel
    // that is neither in the pool nor being opened (the answer to an open we
    // stopped waiting for, data for a channel we let go) is logged and
    // discarded. A message that does not parse, data beyond the window we
    // granted, a WINDOW_ADJUST past 2^32 - 1, anything but the answer to the
    // open for a channel being opened, an open's answer for a channel that
    // is not being opened, or anything after the channel's CLOSE ends the
    // session (see endWithProtocolError) and fails.
    bool processChannelMsg(uint8_t type, int32_t clientChannelNum, const DataBuffer& payload,
                           SshReadParams& rp, SocketParams& sp, LogBase& log);
    // Hands over what the channel holds, else reads until data, EOF, CLOSE,
    // an exit status or signal, or a CHANNEL_REQUEST arrives for it. Its
    // end and exit are news until a read of the channel has reported them,
    // whichever thread's read took them in: a read on a channel whose CLOSE,
    // or an EOF, exit status or signal no read has reported yet, is recorded
    // returns at once with it (rp's flags), as the read that took it in
    // would have. A channel that is gone sets rp.m_channelGone and returns
    // true.
    //
    // Time: the read waits at most its idle time-out (rp.m_idleTimeoutMs)
    // from its start, and not past rp's total limit (from rp.m_startTick):
    // what comes meanwhile for the other channels of the session, however
    // much, does not prolong it (the timed-out flag and false when it
    // passes); the limits are looked at after every message the read takes
    // in. A packet that has begun to arrive is read to its end within the
    // total limit. With an idle time-out of 0 the read takes in what waits
    // and fails at once with the timed-out flag when nothing of it concerns
    // the channel.
    //
    // Locks: the transport lock is taken for each look at the channel, which
    // hands over what the channel holds whoever took it in, also while
    // another thread reads a packet that arrives slowly; between two looks
    // one waiting message is taken in (for whichever channel) under the
    // receive lock when no other thread holds it. The read waits for the
    // server's bytes, or for another thread to take in what it waits for,
    // without a lock (waitForServerUnlocked), so the reads and sends of the
    // other channels go on. A look waits for the lock no longer than the
    // read has left: another thread that holds the transport (answering a
    // flood of requests) ends the read by its limit, with the timed-out
    // flag, not when it lets go. A channel's reads belong to one thread at a time (the
    // channel stream's read lock gives that); a send on the same channel
    // from another thread goes on meanwhile.
    bool readChannelData(int32_t channelNum, SshReadParams& rp, SocketParams& sp, LogBase& log);
    bool readChannelDataWait(int32_t channelNum, SshReadParams& rp, SocketParams& sp, LogBase& log);
    // Reads (discarding the channel's data) until its CLOSE arrives.
    bool readChannelToClose(int32_t channelNum, SshReadParams& rp, SocketParams& sp, LogBase& log,
                            bool& disconnected);
    // Sends our CLOSE unless sent already, reads until the server's, then
    // moves closed channels out of the open list. A channel of this session
    // that is no longer in the pool has ended already: true, nothing sent
    // (an info line); a number never handed out fails with "Channel not
    // found.". rp's limits bound the close as a read's bound a read, its
    // wait for the send lock included: a close whose limit passes before its
    // CLOSE went out fails alone (timed out, nothing sent).
    bool closeChannel(int32_t channelNum, bool& disconnected, SshReadParams& rp, SocketParams& sp,
                      LogBase& log);
    // Sends CHANNEL_CLOSE for an open channel (true, with a log of the
    // lists, when it is not open), under the send lock, waiting for it at
    // most waitMs (false with the timed-out flag, nothing sent, when it did
    // not get it). One already sent, looked at under the send lock, is not
    // sent again (true, with a warning).
    bool channelSendClose(int32_t channelNum, SocketParams& sp, LogBase& log,
                          uint32_t waitMs = 0xFFFFFFFFu);
    // CHANNEL_SUCCESS or CHANNEL_FAILURE for the channel.
    bool sendChannelReply(bool success, SshChannel* channel, SocketParams& sp, LogBase& log);

    // ==== The channel pool ====

    SshTunnelChannel* checkoutChannel(int32_t channelNum);
    void returnChannel(SshTunnelChannel* channel);
    void releaseChannel(int32_t channelNum);
    void releaseClosedChannels(LogBase& log);
    // An SshChannelStream over the channel.
    SshTunnelStream* channelStream(int32_t channelNum) override;
    SshChannelPool& channelPool() { return m_channels.pool; }
    // Borrows a channel as an SshChannel (null when absent); give it back
    // with returnChannel or an SshChannelReturn.
    SshChannel* checkoutSshChannel(int32_t channelNum);
    // Makes the process-wide counter hand out `next` next (-1 is skipped).
    static void setNextChannelNumForTest(int32_t next);
    // The opens waiting for their answer (or abandoned by their opener).
    SshPendingOpens& pendingOpens() { return m_opens; }

    // What the threads waiting for the server without the lock are doing
    // (see waitForServerUnlocked), for tests that order threads by it or
    // check that a wake-up came: the takes so far (messages taken in, the
    // session's end), whether one watches the socket, how many sleep, the
    // wake-ups due (a take, a freed watch or a receive's end that found a
    // sleeper), the sleeps a wake-up ended (wake-ups delivered), and the
    // sleeps that found what they waited for although no wake-up reached
    // them: none was sent since they fell asleep (a wake-up lost); and the
    // sleeps that cannot tell: one was sent while they slept, and they came
    // back past their slice's end (whether it reached them in time and a
    // loaded machine ran them late, or it never reached them).
    struct WaitState {
        uint64_t takes;
        bool watched;
        uint32_t sleeping;
        uint64_t wakesDue;
        uint64_t sleepsWoken;
        uint64_t sleepsNotWoken;
        uint64_t sleepsLate;
    };
    WaitState waitStateForTest();

private:
    SshTransport();

    // The steps of the message loop and the handlers of the transport
    // messages (SshTransport_Loop.cpp), and of the channel messages
    // (SshTransport_ChannelMsgs.cpp): one function per message type each.
    struct MessageLoop;
    struct ChannelMessage;
    friend struct MessageLoop;
    friend struct ChannelMessage;

    // A message taken in and dispatched: whether one was (false: the read
    // failed, or with only the timed-out flag nothing waited), its type and
    // its recipient channel (-1 for a transport message).
    struct TakenMessage {
        bool taken = false;
        uint8_t type = 0;
        int32_t channel = -1;
    };
    // The message loop of sshReadMessage, with the receive lock held by the
    // caller: reads packets and dispatches each under the transport lock.
    // With oneOnly it ends after one message, whoever it is for, so that the
    // caller looks at its own limits between the messages of a burst.
    // Returns the message it ended with.
    TakenMessage readMessages(SshReadParams& rp, bool oneOnly, SocketParams& sp, LogBase& log);
    // One message taken in without waiting (rp's idle time-out set aside;
    // a packet that has begun to arrive is read to its end within rp's
    // total limit), unless another thread holds the receive lock: then
    // busy, and that thread takes the messages in and wakes the waiters.
    struct Take {
        enum Kind { kTaken, kNothing, kBusy, kFailed } kind;
        TakenMessage message;
    };
    Take takeInOne(SshReadParams& rp, SocketParams& sp, LogBase& log);

    // Ends the transport after a message or a packet broke the protocol
    // (RFC 4253 section 11.1): logs "SSH protocol error: " + what, sends
    // DISCONNECT with the reason code (2, protocol error, unless given) and
    // `what` as its description where the keys allow it (the connection is
    // open and no NEWKEYS of ours awaits the server's), closes the TCP
    // connection and marks the transport and every channel disconnected, so
    // that each waiting or later caller fails (rp, when given, gets the
    // disconnected flag; sp the connection-closed and fatal-error flags).
    // Returns false.
    bool endWithProtocolError(const char* what, SshReadParams* rp, SocketParams& sp, LogBase& log,
                              uint32_t reasonCode = kDisconnectProtocolError);
    // endWithProtocolError for the packet the packet layer's last read
    // refused (its fault and text): reason 5 for a MAC or tag, else 2.
    bool endWithPacketFault(SshReadParams* rp, SocketParams& sp, LogBase& log);
    // After a packet read failed, ends the session as the packet layer's
    // fault says (SshPacketLayer::Fault): a broken packet by
    // endWithPacketFault; a packet that stopped arriving part-way by
    // endStalled; a connection that ended or failed with "SSH session
    // ended: " and why in the log only. kNone (a time-out or cancel between
    // packets) leaves the session, but for a read (rp given) that waited
    // for an overdue key exchange (endIfKeyExchangeOverdue). Returns false.
    bool endAfterFailedRead(SshReadParams* rp, SocketParams& sp, LogBase& log);
    // Ends the session of a read or a send that ran out of time (or was
    // cancelled) where our stream still works: "SSH session ended: " and
    // `what` in the log, DISCONNECT reason 11 with `what` as its
    // description, and the TCP close waiting at most kCloseTcpWaitMs.
    // Returns false.
    bool endStalled(const char* what, SshReadParams* rp, SocketParams& sp, LogBase& log);
    // After a read ran out of time (sp's timed-out flag) between packets:
    // when a key exchange is in progress and has run longer than the read's
    // limit (its total limit as the read loops take it; without one its idle
    // wait, or kKeyExchangeWaitMs for a poll), ends the session with
    // endStalled. Returns false.
    bool endIfKeyExchangeOverdue(SshReadParams& rp, SocketParams& sp, LogBase& log);
    // Holds a message that may not go out while the key exchange runs (see
    // startKeyExchange) until the new keys are installed. An exchange needs
    // a few messages per channel: past kMaxHeldMessages or kMaxHeldBytes
    // (a server that floods requests while it leaves its exchange
    // unanswered) the session ends as after a protocol error, and when
    // memory runs out it ends too; false then.
    bool holdUntilNewKeys(const char* name, const char* details, const DataBuffer& payload,
                          SocketParams& sp, LogBase& log);
    // Sends what was held, in order, under the new keys.
    bool sendHeldMessages(SocketParams& sp, LogBase& log);
    // Strict key exchange: whether a message of this type from the server
    // may come now. While the first exchange runs under strict rules only
    // DISCONNECT, NEWKEYS and the chosen method's messages from the server
    // (31, and 33 for group exchange) may, and no sequence number may have
    // wrapped; anything else ends the session (endWithProtocolError) and
    // gives false.
    bool admitUnderStrictKex(uint8_t type, SshReadParams* rp, SocketParams& sp, LogBase& log);
    // The end of a session whose memory ran out where a message or its
    // answer would be lost: "SSH session ended: Out of memory." in the log,
    // DISCONNECT reason 11 where the keys allow it, the TCP close. Returns
    // false.
    bool endOutOfMemory(SshReadParams* rp, SocketParams& sp, LogBase& log);
    // Ends the session after a packet failed to go out (see sendMessage):
    // the packet layer's reason in the log, no DISCONNECT (our stream is
    // broken), the TCP close. Returns false.
    bool endAfterFailedSend(SocketParams& sp, LogBase& log);
    // sendMessage with the socket's wait bounded by a deadline.
    bool sendMessageWithin(const char* name, const char* details, const DataBuffer& payload,
                           uint32_t& total, const SshPacketLayer::Deadline& deadline,
                           SocketParams& sp, LogBase& log);
    // The session-log line and the packet, and nothing else: the send of
    // the DISCONNECT that ends a session.
    bool sendPacket(const char* name, const char* details, const DataBuffer& payload,
                    uint32_t& total, const SshPacketLayer::Deadline& deadline, SocketParams& sp,
                    LogBase& log);
    // The deadline of a read or send with rp's total limit, as the read
    // loops take it (0: none; below a second, 30 s), from rp.m_startTick.
    static SshPacketLayer::Deadline deadlineOf(const SshReadParams& rp);
    // The end of a send that ran out of time (see channelSendData2) with
    // `sent` bytes out: the timed-out flag, and, once a piece went, the end
    // of the session (endStalled). Returns false.
    bool sendRanOut(uint32_t sent, SshReadParams& rp, SocketParams& sp, LogBase& log);
    // What a send waits for, and the wait itself: takes in what has come,
    // and waits for more without a lock, until the server opens the
    // channel's window or the key exchange ends (true), or the send's limit
    // (without one, kSendWaitMs from the wait's start) passes (sendRanOut,
    // or the end of an overdue key exchange).
    enum class SendWait { kWindow, kKeyExchange };
    bool waitWhileSending(SshChannel& channel, SendWait what, uint32_t sent, SshReadParams& rp,
                          SocketParams& sp, LogBase& log);
    // The threads that wait for the server without the transport lock (a
    // channel read, a send waiting for the window or the new keys): one at a
    // time watches the socket, the others sleep until messages are taken in
    // (by any thread, under the lock) or the watch is free, and look again
    // every ServerWait::kSleepSliceMs in any case. The waiter of a wait loop
    // gives the watch up when the loop ends.
    class ServerWaiter {
    public:
        explicit ServerWaiter(SshTransport& t) : m_t(t) {}
        ~ServerWaiter();
        ServerWaiter(const ServerWaiter&) = delete;
        ServerWaiter& operator=(const ServerWaiter&) = delete;

    private:
        SshTransport& m_t;
    };
    // The count of takes (see noteTakenIn) so far. Taken under the transport
    // lock at the end of a look, it tells a wait whether anything came since.
    uint64_t takesSoFar();
    // Counts a take (messages taken in, the end of the session) and wakes the
    // waiters. Under the transport lock.
    void noteTakenIn();
    // Waits at most ms without the transport lock, or until the takes count
    // is no longer `seen`: the watcher waits for bytes from the server (a
    // plain sleep when the transport has no socket), at most
    // ServerWait::kWatchSliceMs at a time; the others for a take or a free
    // watch, and while a thread takes messages in (holds the receive lock)
    // every waiter for a take or that thread's end, at most
    // ServerWait::kSleepSliceMs at a time (a sleep that finds either there
    // although no wake-up reached it is counted: a wake-up lost, see
    // waitStateForTest). False only when the caller cancelled through sp's
    // monitor (sp.m_aborted set).
    bool waitForServerUnlocked(ServerWaiter& waiter, uint32_t ms, uint64_t seen, SocketParams& sp);
    // The end of a session, whatever its cause: when `what` is given,
    // DISCONNECT with the reason code and `what` as its description, where
    // the keys allow it (the session has not ended, sp does not report the
    // connection closed, and no NEWKEYS of ours awaits the server's); then
    // the TCP close, waiting at most closeWaitMs for the server's; then the
    // transport and every channel are marked disconnected, rp (when given)
    // gets the disconnected flag and sp the connection-closed flag.
    void endSession(const char* what, uint32_t reasonCode, uint32_t closeWaitMs, SshReadParams* rp,
                    SocketParams& sp, LogBase& log);
    // The first rule of the total time limit shared by the read loops: a
    // limit of kTinyTotalTimeoutMs becomes 30000, with a warning naming the
    // loop (at most kMaxTinyTimeoutWarnings per process).
    void warnTinyTotalTimeout(SshReadParams& rp, uint32_t loopNumber, LogBase& log);

    // Key exchange: the choices of the negotiation (SshTransport_KexInit.cpp).
    // Each takes the server's name-list as its text.
    bool chooseCipher(const char* server, SshCipherId& out, LogBase& log);
    bool chooseMac(const char* server, SshMacId& out, LogBase& log);
    bool chooseCompression(const char* server, SshCompressionId& out);
    bool chooseKex(const char* server, LogBase& log);
    bool chooseHostKey(const char* server, LogBase& log);
    // The loop of readChannelData: looks at what the channel has got and
    // takes in one message from the socket at a time under the lock, and
    // waits without it, until something concerns the channel or the read's
    // wait (its idle time-out, from its start) or total limit passes, which
    // it looks at after each message it takes in. Each look waits for the
    // lock only as long as the read has left. A read that ends with news
    // records what it reported as told (SshChannel::m_toldReader).
    bool readUntilChannelEvent(SshChannel& channel, SshReadParams& rp, SocketParams& sp,
                               LogBase& log);
    // What is left of a channel read begun at readStart: of its idle wait
    // (none for a poll) and of its total limit (from rp.m_startTick), the
    // shorter; 0xFFFFFFFF without either.
    uint32_t channelReadLeftMs(const SshReadParams& rp, uint32_t readStart);
    // Whether a channel read (or an open's wait) begun at readStart is past
    // its total limit or its idle wait.
    bool channelReadPassed(SshReadParams& rp, uint32_t readStart);
    // What "the read's time is up" does, however it ran out (its total
    // limit, its idle wait, or its wait for the transport lock): the
    // timed-out flag (a line in the log for the total limit), the end of an
    // overdue key exchange, and rp's disconnected flag when the session
    // ended. Takes no transport lock. Returns false.
    bool readTimeIsUp(SshReadParams& rp, SocketParams& sp, LogBase& log);
    // What one look of a channel read finds (lookAtChannel).
    enum class ChannelLook {
        kNothing,  // nothing for the read yet
        kEnds,     // the read ends with what it got (true)
        kFailed    // memory ran out or a send failed (false)
    };
    // One look of a channel read at its channel, with the transport lock
    // held by the caller: what the channel holds is handed to rp's
    // destinations; else its news (its CLOSE, or an EOF, exit status or exit
    // signal not in `told`, the events its reader was told of), whichever
    // thread took them in; else what the read's last take brought it (data
    // or extended data into its destinations, a request). rp's flags are the
    // channel's (disconnected too, unless data went).
    ChannelLook lookAtChannel(SshChannel& channel, const SshChannel::Events& told,
                              const TakenMessage& last, SshReadParams& rp, SocketParams& sp,
                              LogBase& log);
    // Hands what the channel holds to rp's destinations and, when anything
    // went, lets the server fill the window it held (handed tells).
    bool handOverHeldData(SshChannel& channel, SshReadParams& rp, SocketParams& sp, LogBase& log,
                          bool& handed);
    // The open's wait for the answer (CHANNEL_OPEN_CONFIRMATION, whose fields
    // the message handler read into the channel, or CHANNEL_OPEN_FAILURE),
    // begun at start: looks at the pending opens, takes messages in and
    // waits without a lock as a channel read does; at its limit the open is
    // abandoned (timed out).
    // It deletes the channel when it is the opener's again (refused, the
    // session's end); on success the channel is pooled.
    bool waitForOpenAnswer(SshChannel& channel, uint32_t start, SshReadParams& rp, SocketParams& sp,
                           LogBase& log, bool& disconnected, uint32_t& failCode,
                           StringBuffer& failReason);

    // One piece of channelSendData2 under the send lock, at `offset` of len:
    // sent (n bytes), or why none went: the send is done, must wait for the
    // window or the key exchange, or ends (false, logged: the session ended,
    // or the channel's CLOSE was received or sent, with rp.m_receivedClose
    // for the server's).
    enum class Piece { kSent, kDone, kWaitWindow, kWaitKeyExchange, kFailed };
    Piece sendPiece(SshChannel& channel, const uint8_t* data, uint32_t len, uint32_t offset,
                    uint32_t chunkSize, const StringBuffer& details, uint32_t& n, SshReadParams& rp,
                    SocketParams& sp, LogBase& log);
    // Takes in (polling) whatever waits while a send goes on: WINDOW_ADJUST
    // for the channel and any message for the others; nothing while another
    // thread takes messages in.
    bool takeInWaiting(SshChannel& channel, SshReadParams& rp, SocketParams& sp, LogBase& log);

    // The exchange (SshTransport_Kex.cpp): sends a method's message,
    // computes H over the method's fields, derives A..F.
    bool sendKexMessage(const char* name, const DataBuffer& payload, SocketParams& sp,
                        LogBase& log);
    [[nodiscard]] bool computeExchangeHash(const DataBuffer& methodFields, LogBase& log);
    // A..F for the chosen algorithms (and the session id on the first
    // exchange); false when any cannot be derived.
    [[nodiscard]] bool calculateKeys(LogBase& log);
    void getKeyMaterialSizes(uint32_t sizes[6]);

    // Settings, set by the owner before use.
    struct Settings {
        std::atomic<uint32_t> timeoutMs{30000};
        uint32_t totalReadTimeoutMs = 60000;
        uint32_t keepAliveIntervalMs = 0;
        bool shortHmacKey = false;
        bool answerKexInit = false;
        bool preferRsaHostKey = false;
        bool ctrFirst = true;
        bool allowCompression = false;
        bool oldGex = false;
        StringBuffer hostName;
        StringBuffer clientVersion;
        StringBuffer serverVersion;
        XString forcedCipherList;
    };

    // The negotiation, the exchange in progress and what the last exchange
    // left.
    struct KexState {
        KexState();
        ~KexState();

        // The lists of the client's last KEXINIT as their comma-separated
        // texts (the KEX list without the strict-kex name, which is never
        // chosen).
        StringBuffer kexPref;
        StringBuffer hostKeyPref;
        StringBuffer cipherPref;
        StringBuffer macPref;
        DataBuffer ic;  // I_C
        DataBuffer is;  // I_S
        uint8_t cookie[16] = {};
        KexChoice choice;
        SshKexHashId hash = ssh::kKexHashSha1;
        uint32_t numBits = 0;
        uint32_t pbits = 0;
        bool isRekey = false;
        // The method of the exchange in progress (null before its reply has
        // been read), then whether our NEWKEYS went out and the server's is
        // awaited.
        std::unique_ptr<SshKexMethod> method;
        // Written with the transport and send locks held; read by any
        // thread.
        std::atomic<bool> awaitingNewKeys{false};
        // An exchange is in progress, since this tick: from our KEXINIT or
        // the server's, whichever comes first (begin), until the new keys
        // are installed.
        std::atomic<bool> running{false};
        std::atomic<uint32_t> startTick{0};
        void begin();
        // Forgets what was held (the session ended or cannot go on).
        void dropHeld();
        // The messages held while it runs (see holdUntilNewKeys; under the
        // send lock), one record after another in one buffer: the
        // session-log name, a byte
        // saying whether details follow, the details, and the payload, each
        // text and the payload as a uint32 length and its bytes.
        DataBuffer held;
        uint32_t heldCount = 0;
        // Strict key exchange (OpenSSH's kex-strict extension): the last
        // server KEXINIT offered it; the first exchange found it offered,
        // so that both sequence numbers start again at 0 after every
        // NEWKEYS of the session; and the first exchange is running under
        // its rules (nothing from the server but the exchange's messages).
        bool serverOffersStrict = false;
        bool strict = false;
        std::atomic<bool> strictFirstExchange{false};
        // The last failed step refused a host key other than the first
        // exchange's.
        bool hostKeyChanged = false;
        // The last failed step failed on a message that did not parse.
        bool malformed = false;
        bool failNextInstall = false;
        bool failNextKeyCalculation = false;
        DataBuffer hostKey;  // K_S
        // K_S of the exchange whose H is the session id.
        DataBuffer firstHostKey;
        DataBuffer sigH;  // the signature of H
        DataBuffer k;     // K as an mpint (secure)
        DataBuffer h;
        DataBuffer sessionId;
        DataBuffer keyMaterial[6];  // A..F (secure)
        StringBuffer fingerprint;
    };

    // The channel table.
    struct Channels {
        SshChannelPool pool;
    };

    // What the waiters of waitForServerUnlocked share, under the condition's
    // lock (a leaf: nothing is taken while it is held).
    struct ServerWait {
        // The longest wait of the watcher between two looks: a take by
        // another thread just before it began watching is seen at the next.
        static constexpr uint32_t kWatchSliceMs = 50;
        // The longest sleep of the others between two looks: a wake-up that
        // went astray costs no more.
        static constexpr uint32_t kSleepSliceMs = 200;
        os::Condition cond;
        uint64_t takes = 0;
        // The waiter watching the socket; null when none does.
        const ServerWaiter* watcher = nullptr;
        // The waiters asleep now.
        uint32_t sleeping = 0;
        // A thread holds the receive lock to take messages in (takeInOne,
        // sshReadMessage): the others sleep rather than watch the socket
        // (its bytes are that thread's), until it takes one in or lets go.
        bool receiving = false;
        // The sleepers among them that wait for the receive's end.
        uint32_t sleepingForReceive = 0;
        // Sleeps a wake-up ended (it reached them before their slice did).
        uint64_t sleepsWoken = 0;
        // Sleeps that found what they waited for (a take, the watch free,
        // the receive's end) although no wake-up was sent since they fell
        // asleep. Each a wake-up lost.
        uint64_t sleepsNotWoken = 0;
        // Sleeps that found what they waited for after a wake-up was sent
        // while they slept, but that ended by their slice: a wait tells how
        // it ended by the clock as it comes back, so a sleeper woken in time
        // that a loaded machine ran late reads as timed out, and so does one
        // that the wake-up never reached. Nothing can be told of them.
        uint64_t sleepsLate = 0;
        // Takes, freed watches and receives' ends that found a waiter
        // asleep: wake-ups due.
        uint64_t wakesDue = 0;
        // Wake-ups sent (wake).
        uint64_t wakesSent = 0;

        // With cond's lock held, after a take, a freed watch or a receive's
        // end: wakes every sleeper, counting the wake-up (and it as due when
        // one sleeps).
        void wake();
    };

    // What the server said and whether the session is over.
    struct Session {
        XString authBanner;
        uint32_t disconnectCode = 0;
        StringBuffer disconnectReason;
        // Ended (a protocol error, a DISCONNECT, a packet cut short, the end
        // of the connection): every read fails at once. Any thread.
        std::atomic<bool> ended{false};
        // The message loop's payload buffer, which keeps its room (under the
        // receive lock).
        DataBuffer message;
    };

    // Taken before the transport lock, which is taken before the send lock
    // (see the class comment).
    ZavoraCritSec m_receiveLock;
    ZavoraCritSec m_sendLock;
    Settings m_settings;
    SshSessionLog m_sessionLog;
    TlsEndpoint m_endpoint;
    // The TCP connection as the channel holders' stream (one reference held
    // by the transport itself).
    SshTransportConnection m_connection{*this};
    SshPacketLayer m_packets{m_endpoint, m_settings.timeoutMs, m_sessionLog};
    KexState m_kex;
    Channels m_channels;
    SshPendingOpens m_opens;
    ServerWait m_serverWait;
    Session m_session;
};

}  // namespace zavora
