#pragma once
// The SSH-2 client transport: one TCP connection to an SSH server, its binary
// packet protection (RFC 4253 section 6), its message loop and the socket
// operations the connection object forwards to it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/text/LockedStringBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/cipher/zvCrypt.h"
#include "crypto/cipher/zvCryptContext.h"
#include "crypto/cipher/zvSymSettings.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/pk/ZavoraDh.h"
#include "encoding/compress/DeflateCodec.h"
#include "net/conn/SshTunnelTransport.h"
#include "net/tls/TlsEndpoint.h"
#include "ssh/SshAlgorithms.h"
#include "ssh/SshChaChaPoly.h"
#include "ssh/SshChannelPool.h"

namespace zavora {

class LogBase;
class ProgressMonitor;
class SocketParams;
class SshChannel;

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
// Locks: the transport is its own recursive lock (the RefCountedObject's
// section), taken by every public operation for its whole run, including
// the whole message loop and each send; TCP_NODELAY (setTcpNoDelay),
// setTimeoutMs and getReadTimeouts take no lock. The lock order is the
// transport lock, then the channel pool's. Secrets (keys, IVs, MAC keys) live in secure buffers
// and are wiped when replaced; the packet work buffers are reused.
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
    uint32_t outgoingSequenceNumber() const { return m_out.seq; }
    uint32_t incomingSequenceNumber() const { return m_in.seq; }
    // Forgets the process's count of kTinyTotalTimeoutMs warnings.
    static void resetTinyTimeoutWarningsForTest();

    // ==== Settings ====

    void setTotalReadTimeoutMs(uint32_t ms) { m_totalReadTimeoutMs = ms; }
    void setKeepAliveIntervalMs(uint32_t ms) { m_keepAliveIntervalMs = ms; }
    void setSessionLogEnabled(bool on) { m_sessionLogOn = on; }
    void setShortHmacKey(bool on) { m_shortHmacKey = on; }
    void setAnswerKexInit(bool on) { m_answerKexInit = on; }
    void setHostName(const char* host) { m_hostName.setString(host); }
    // Copies the session log (under its lock).
    void getSessionLog(StringBuffer& out);
    // The banner of the last USERAUTH_BANNER.
    void getAuthBanner(XString& out);
    uint32_t getDisconnectCode() const { return m_disconnectCode; }
    uint32_t getPacketsSent() const { return m_packetsSent; }

    // ==== Key exchange (SshTransport_Kex.cpp) ====

    // Negotiation settings; a quirk of the server's version may change the
    // allow-compression setting for good (see build_kexInit).
    void setForcedCipherList(const char* utf8) { m_forcedCipherList.setFromUtf8(utf8); }
    void setPreferRsaHostKey(bool on) { m_preferRsaHostKey = on; }
    void setCtrFirst(bool on) { m_ctrFirst = on; }
    void setAllowCompression(bool on) { m_allowCompression = on; }
    bool getAllowCompression() const { return m_allowCompression; }
    void setOldGex(bool on) { m_oldGex = on; }
    // The server's identification string (without CR LF), for the set-up
    // code that reads it.
    void setServerVersion(const char* text) { m_serverVersion.setString(text); }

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

    // The steps of one key exchange. rekeyStart runs on a server KEXINIT
    // (m_isRekey set); startKeyExchange is the same for the set-up code's
    // first exchange (isRekey false), whose H becomes the session id.
    bool startKeyExchange(const DataBuffer& payload, bool isRekey, SocketParams& sp, LogBase& log);
    bool rekeyStart(const DataBuffer& payload, SshReadParams& rp, SocketParams& sp, LogBase& log);
    bool rekeyKexDhGexGroup(const DataBuffer& payload, SshReadParams& rp, SocketParams& sp,
                            LogBase& log);
    bool rekeyKexDhReply(const DataBuffer& payload, SshReadParams& rp, SocketParams& sp,
                         LogBase& log);
    // Installs the new keys; a failed installation fails and closes the
    // connection.
    bool rekeyNewKeys(const DataBuffer& payload, SshReadParams& rp, SocketParams& sp,
                      LogBase& log);
    // K = the exchange's shared secret, as rekeyKexDhReply leaves it.
    // Derives key material of n bytes for the letter (RFC 4253 section 7.2).
    bool calculateKey(uint32_t n, char letter, DataBuffer& out, LogBase& log);
    // Test seam: the state calculateKey and the exchange hash read.
    void setKexStateForTest(SshKexId kex, const DataBuffer& sharedSecret, const DataBuffer& h,
                            const DataBuffer& sessionId);
    const DataBuffer& exchangeHash() const { return m_H; }
    const DataBuffer& sessionId() const { return m_sessionId; }
    bool isRekey() const { return m_isRekey; }
    // The host-key check of an exchange over a given H (tests of the
    // signature forms): sets the algorithm, K_S, the signature blob and H.
    bool checkHostKeySignatureForTest(SshHostKeyAlgId alg, const DataBuffer& hostKey,
                                      const DataBuffer& sig, const DataBuffer& h, LogBase& log);
    // Makes the next installNewKeys fail (tests of the failure path).
    void failNextInstallForTest() { m_failNextInstall = true; }
    // The host-key fingerprint of the last exchange ("<type> <bits> <md5>").
    void getHostKeyFingerprint(StringBuffer& out);
    // Switches zlib@openssh.com on in both directions once the user is
    // authenticated, when it was chosen.
    void activateDelayedCompression(LogBase& log);
    // Exchange-hash computation over the state (reply type, pbits).
    bool computeExchangeHash(uint8_t replyType, uint32_t pbits, LogBase& log);

    // ==== Packet protection ====

    // Activates the algorithms the last key exchange chose with its key
    // material: incoming takes the server-to-client choices, outgoing the
    // client-to-server ones. Sequence numbers continue. False when a cipher
    // cannot be made or keyed; the log says which.
    bool installNewKeys(LogBase& log);
    // Sends one message (payload from its type byte on) as one packet. name
    // and details (null: none) are for the session log. total receives the
    // packet size before the MAC. The outgoing sequence number advances even
    // when the send fails.
    bool sendMessage(const char* name, const char* details, const DataBuffer& payload,
                     uint32_t& total, SocketParams& sp, LogBase& log);
    // Reads one packet and leaves its (decompressed) payload in `payload`,
    // which is cleared first. With `poll`, nothing waiting fails at once with
    // only the timed-out flag. A packet that cannot be framed or whose MAC or
    // tag does not match closes the connection (connection-closed and
    // fatal-error flags).
    bool readSshPacket(DataBuffer& payload, bool poll, uint32_t waitMs, SocketParams& sp,
                       LogBase& log);
    // Reads exactly n (at most 32) bytes of a packet's first block into buf.
    bool readFirstBlock(uint32_t n, uint8_t* buf, bool poll, uint32_t waitMs, SocketParams& sp,
                        LogBase& log);

    // ==== The message loop and transport messages ====

    // Reads and dispatches messages until one is for the caller (see the
    // source for the dispatch). Takes the transport lock.
    bool sshReadMessage(SshReadParams& rp, SocketParams& sp, LogBase& log);
    // sshReadMessage until a message other than WINDOW_ADJUST (when
    // skipWindowAdjust) arrives, checking the total time limit before each.
    bool readExpectedMessage(SshReadParams& rp, bool skipWindowAdjust, SocketParams& sp,
                             LogBase& log);
    // IGNORE, DEBUG, USERAUTH_BANNER and GLOBAL_REQUEST; false for others.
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
    void setTimeoutMs(uint32_t ms) override { m_timeoutMs = ms; }
    void getReadTimeouts(SshReadParams& rp) override;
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
    // SshChannel::createNew or createDirectTcpipChannel) and reads the
    // answer. Owns the channel from the call on: on success it is in the
    // pool under clientChannelNum, else it is deleted; failCode and
    // failReason carry an OPEN_FAILURE's reason.
    bool sshTransportOpenChannel(SshTunnelChannel* channel, int32_t& clientChannelNum,
                                 uint32_t& failCode, StringBuffer& failReason, SshReadParams& rp,
                                 SocketParams& sp, LogBase& log, bool& disconnected);
    // Sends the bytes as CHANNEL_DATA within the server's window and maximum
    // packet size, in pieces of at most min(server maximum packet,
    // max(chunkSize, 1024)) - 64 bytes, waiting for WINDOW_ADJUST when the
    // window is used up (at most 60 s, then the TCP connection is closed).
    // Messages for every channel are read and dispatched meanwhile.
    bool channelSendData2(int32_t channelNum, const uint8_t* data, uint32_t len, uint32_t chunkSize,
                          SshReadParams& rp, SocketParams& sp, LogBase& log);
    // Reads messages until the channel's server window is above 0.
    bool readUntilRcvWindowAdjust(SshChannel* channel, SshReadParams& rp, SocketParams& sp,
                                  LogBase& log);

    // ==== Channels: messages, reading, closing (SshTransport_ChannelMsgs.cpp) ====

    // Takes n bytes off the channel's local window and, once the window is
    // at 0x20000 or below, grants the server more with WINDOW_ADJUST: never
    // more than the initial window less the bytes the channel holds unread.
    // n = 0 re-checks after buffered bytes were handed to a reader.
    bool checkWindowAdjust(SshChannel* channel, uint32_t n, SocketParams& sp, LogBase& log);
    // Handles one channel message (type 91 to 100) read by the message loop.
    // A message for a channel that is neither in the pool nor being opened
    // is logged and discarded. Data goes to rp's destinations only when the
    // message is for rp's channel; other channels keep theirs buffered.
    bool processChannelMsg(uint8_t type, int32_t clientChannelNum, const DataBuffer& payload,
                           SshReadParams& rp, SocketParams& sp, LogBase& log);
    // Hands over what the channel holds, else reads until data, EOF, CLOSE,
    // an exit status or signal, or a CHANNEL_REQUEST arrives for it. A
    // channel that is gone sets rp.m_channelGone and returns true.
    bool readChannelData(int32_t channelNum, SshReadParams& rp, SocketParams& sp, LogBase& log);
    bool readChannelDataWait(int32_t channelNum, SshReadParams& rp, SocketParams& sp,
                             LogBase& log);
    // Reads (discarding the channel's data) until its CLOSE arrives.
    bool readChannelToClose(int32_t channelNum, SshReadParams& rp, SocketParams& sp, LogBase& log,
                            bool& disconnected);
    // Sends our CLOSE unless sent already, reads until the server's, then
    // moves closed channels out of the open list.
    bool closeChannel(int32_t channelNum, bool& disconnected, SshReadParams& rp, SocketParams& sp,
                      LogBase& log);
    // Sends CHANNEL_CLOSE for an open channel (true, with a log of the
    // lists, when it is not open).
    bool channelSendClose(int32_t channelNum, SocketParams& sp, LogBase& log);
    // CHANNEL_SUCCESS or CHANNEL_FAILURE for the channel.
    bool sendChannelReply(bool success, SshChannel* channel, SocketParams& sp, LogBase& log);

    // ==== The channel pool ====

    SshTunnelChannel* checkoutChannel(int32_t channelNum);
    void returnChannel(SshTunnelChannel* channel);
    void releaseChannel(int32_t channelNum);
    void releaseClosedChannels(LogBase& log);
    // An SshChannelStream over the channel.
    SshTunnelStream* channelStream(int32_t channelNum) override;
    SshChannelPool& channelPool() { return m_channelPool; }
    // Borrows a channel as an SshChannel (null when absent); give it back
    // with returnChannel or an SshChannelReturn.
    SshChannel* checkoutSshChannel(int32_t channelNum);
    // Makes the process-wide counter hand out `next` next.
    static void setNextChannelNumForTest(int32_t next);

private:
    SshTransport();

    // The protection state of one direction.
    struct Direction {
        SshCipherId cipherId = ssh::kCipherNone;
        _zvCrypt* crypt = nullptr;  // owned; null for none and chacha
        _zvSymSettings settings;
        std::unique_ptr<_zvCryptContext> ctx;
        SshChaChaPoly chacha;
        SshMacId macId = ssh::kMacNone;
        HashAlgorithmId macHash = 0;
        DataBuffer macKey;  // secure
        uint32_t macLen = 0;
        bool compress = false;
        bool compressStartPending = false;
        DeflateCodec codec;
        uint32_t seq = 0;
    };

    // The deflate work buffer and inflate limit for the directions that
    // compress.
    bool prepareCompression(LogBase& log);
    // installNewKeys for one direction.
    bool installDirection(bool outgoing, LogBase& log);
    // sendMessage's packet assembly into m_packet (and m_sendBuf).
    bool buildPacket(const DataBuffer& payload, uint32_t& total, LogBase& log);
    bool compressOutgoing(const DataBuffer& payload, LogBase& log);
    // A read failure that leaves the stream unframed: close, flags, message.
    void failFatal(const char* message, SocketParams& sp, LogBase& log);
    // The first rule of the total time limit shared by the read loops: a
    // limit of kTinyTotalTimeoutMs becomes 30000, with a warning naming the
    // loop (at most kMaxTinyTimeoutWarnings per process).
    void warnTinyTotalTimeout(SshReadParams& rp, uint32_t loopNumber, LogBase& log);
    void handleDisconnect(const DataBuffer& payload, SshReadParams& rp, SocketParams& sp,
                          LogBase& log);
    // The transport's timeout raised to at least `floorMs` when between 1
    // and floorMs - 1.
    uint32_t timeoutAtLeast(uint32_t floorMs) const;

    // Key exchange.
    bool chooseFromLists(const std::vector<std::string>& client,
                         const std::vector<std::string>& server, std::string& out);
    bool chooseCipher(const std::vector<std::string>& server, bool c2s, SshCipherId& out,
                      LogBase& log);
    bool chooseMac(const std::vector<std::string>& server, bool c2s, SshMacId& out,
                   LogBase& log);
    bool chooseCompression(const std::vector<std::string>& server, SshCompressionId& out);
    bool chooseKex(const std::vector<std::string>& server, LogBase& log);
    bool chooseHostKey(const std::vector<std::string>& server, LogBase& log);
    bool sendDhInit(uint8_t type, uint32_t numBits, const char* name, SocketParams& sp,
                    LogBase& log);
    bool sendEcDhInit(SocketParams& sp, LogBase& log);
    bool sendCurve25519Init(SocketParams& sp, LogBase& log);
    bool sendKexPayload(const char* name, const DataBuffer& payload, SocketParams& sp,
                        LogBase& log);
    bool packSharedSecret(DataBuffer& out);
    bool calculateKeys(LogBase& log);
    void getKeyMaterialSizes(uint32_t sizes[6]);
    bool verifyHostKey(LogBase& log);
    bool rsaHostKeyVerify(LogBase& log);
    bool dssHostKeyVerify(LogBase& log);
    bool eccHostKeyVerify(LogBase& log);
    bool ed25519VerifyHostKey(LogBase& log);
    bool md5Fingerprint(const char* type, uint32_t bits);

    // Settings.
    std::atomic<uint32_t> m_timeoutMs{30000};
    uint32_t m_totalReadTimeoutMs = 60000;
    uint32_t m_keepAliveIntervalMs = 0;
    bool m_sessionLogOn = false;
    bool m_shortHmacKey = false;
    bool m_answerKexInit = false;
    StringBuffer m_hostName;
    StringBuffer m_clientVersion;
    StringBuffer m_serverVersion;
    XString m_forcedCipherList;

    // State.
    LockedStringBuffer m_sessionLog;
    TlsEndpoint m_endpoint;
    // The TCP connection as the channel holders' stream (one reference held
    // by the transport itself).
    SshTransportConnection m_connection{*this};
    Direction m_out;
    Direction m_in;
    uint32_t m_inBlockSize = 4;
    uint32_t m_storeCountdown = 0;
    uint32_t m_lastSendTick = 0;
    uint32_t m_packetsSent = 0;
    uint32_t m_dataPacketsSinceCheck = 0;
    SshChannelPool m_channelPool;
    XString m_authBanner;
    uint32_t m_disconnectCode = 0;
    StringBuffer m_disconnectReason;
    StringBuffer m_hostKeyFingerprint;

    // What the last key exchange chose, and its key material A..F.
    SshCipherId m_cipherC2S = ssh::kCipherNone;
    SshCipherId m_cipherS2C = ssh::kCipherNone;
    SshMacId m_macC2S = ssh::kMacNone;
    SshMacId m_macS2C = ssh::kMacNone;
    SshCompressionId m_compC2S = ssh::kCompressNone;
    SshCompressionId m_compS2C = ssh::kCompressNone;
    bool m_isRekey = false;
    DataBuffer m_keyMaterial[6];

    // Negotiation and key exchange.
    bool m_preferRsaHostKey = false;
    bool m_ctrFirst = true;
    bool m_allowCompression = false;
    bool m_oldGex = false;
    bool m_failNextInstall = false;
    std::vector<std::string> m_kexPref;
    std::vector<std::string> m_hostKeyPref;
    std::vector<std::string> m_cipherPref;
    std::vector<std::string> m_macPref;
    DataBuffer m_IC;
    DataBuffer m_IS;
    uint8_t m_cookie[16] = {};
    bool m_delayedCompression = false;
    SshKexId m_keyAlg = ssh::kKexNone;
    SshKexHashId m_kexHash = ssh::kKexHashSha1;
    SshHostKeyAlgId m_hostKeyAlg = ssh::kHostKeyNone;
    uint32_t m_numBits = 0;
    uint32_t m_pbits = 0;
    uint8_t m_replyType = 31;
    bool m_expectingGroup = false;
    ZavoraDh m_dh;
    ZavoraBignum m_f;
    uint8_t m_c25519Priv[32] = {};
    uint8_t m_c25519Pub[32] = {};
    uint8_t m_c25519ServerPub[32] = {};
    _zvEccKey m_ecdhKey;
    DataBuffer m_ecdhQC;
    DataBuffer m_ecdhQS;
    DataBuffer m_sharedSecret;  // secure: ECDH and Curve25519 secrets
    DataBuffer m_hostKey;
    DataBuffer m_sigH;
    DataBuffer m_H;
    DataBuffer m_sessionId;

    // Work buffers, reused from packet to packet.
    DataBuffer m_packet;
    DataBuffer m_sendBuf;
    DataBuffer m_compressed;
    DataBuffer m_remainder;
    DataBuffer m_mac;
    DataBuffer m_deflateWork;
    DataBuffer m_msgBuf;
};

}  // namespace zavora
