#pragma once
// The binary packet layer of an SSH transport (RFC 4253 section 6, and
// chacha20-poly1305@openssh.com): the protection of each direction, sending
// one message as one packet and reading one packet back.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/buffer/DataBuffer.h"
#include "crypto/cipher/zvCrypt.h"
#include "crypto/cipher/zvCryptContext.h"
#include "crypto/cipher/zvSymSettings.h"
#include "encoding/compress/DeflateCodec.h"
#include "ssh/SshAlgorithms.h"
#include "ssh/SshChaChaPoly.h"

namespace zavora {

class LogBase;
class SocketParams;
class SshSessionLog;
class TlsEndpoint;

// The algorithms of one direction as a key exchange chose them.
struct SshProtection {
    SshCipherId cipher = ssh::kCipherNone;
    SshMacId mac = ssh::kMacNone;
    SshCompressionId compression = ssh::kCompressNone;
};

// The packet protection of both directions over the transport's TCP
// connection. Before the first install packets are plain (no cipher, no
// MAC, block size 4). install replaces both directions at once; the
// sequence numbers continue across installs (unless the owner restarts them
// under strict key exchange), count every packet (a send that fails
// included) and wrap modulo 2^32.
//
// The two directions are apart: a send may run while another thread reads
// a packet. The owner (the transport) holds its send lock around every call
// of the outgoing direction (send, outgoingSequenceNumber, the restart of
// its number) and its receive lock around every call of the incoming one
// (read, readFirstBlock, fault, the incoming number and its restart), and
// both around install, activateDelayedCompression and setSequenceNumbers;
// the layer takes none. Each direction has its own work buffers. Keys, IVs, MAC keys and the packet
// work buffers are secure buffers, wiped when replaced; the work buffers keep their room from
// packet to packet.
class SshPacketLayer {
public:
    SshPacketLayer(TlsEndpoint& endpoint, const std::atomic<uint32_t>& timeoutMs,
                   SshSessionLog& sessionLog);
    ~SshPacketLayer();
    SshPacketLayer(const SshPacketLayer&) = delete;
    SshPacketLayer& operator=(const SshPacketLayer&) = delete;

    // Activates c2s for outgoing and s2c for incoming packets with the key
    // material A..F of RFC 4253 section 7.2 (IVs A and B, cipher keys C and
    // D, MAC keys E and F). zlib@openssh.com stays off on a first exchange
    // (isRekey false) until activateDelayedCompression. With shortHmacKey an
    // hmac-sha1 key loses its last 4 bytes. False when a cipher cannot be
    // made or keyed or a key is shorter than its cipher or MAC needs; the log
    // says which.
    [[nodiscard]] bool install(const SshProtection& c2s, const SshProtection& s2c,
                               const DataBuffer (&material)[6], bool isRekey, bool shortHmacKey,
                               LogBase& log);
    // Switches zlib@openssh.com on for the directions that chose it, once,
    // when neither direction compresses yet.
    void activateDelayedCompression(bool c2s, bool s2c, LogBase& log);

    // What made the last read fail, when more than a plain time-out or
    // cancel between packets (kNone, which leaves the session as it was):
    // - kFraming: the packet broke the protocol (RFC 4253 section 6): a
    //   packet_length below 5 or above ssh::kMaxPacketLength or not a whole
    //   number of cipher blocks, padding below 4 bytes or leaving no
    //   payload, a packet that does not decrypt or a compressed stream that
    //   breaks;
    // - kMac: a MAC or tag that does not match;
    // - kStalled: the packet stopped arriving part-way: the read's deadline
    //   passed, the idle wait ran out or the caller cancelled once part of
    //   it was in. The connection is still open;
    // - kLost: the connection ended or failed (the server's close, a socket
    //   error) in a packet or between packets, or memory ran out once part
    //   of a packet was in (the layer then closed the connection).
    enum class Fault { kNone, kFraming, kMac, kStalled, kLost };

    // The time limit of a whole read or send: it passes limitMs after
    // startTick (ticks of os::getTickCount); a limitMs of 0 sets none.
    struct Deadline {
        uint32_t startTick = 0;
        uint32_t limitMs = 0;

        // What is left of it in ms: 0 once it passed, 0xFFFFFFFF without a
        // limit.
        uint32_t leftMs() const;
        bool passed() const { return limitMs != 0 && leftMs() == 0; }
    };

    // Sends one payload (from its type byte on) as one packet; total gets
    // the packet size before the MAC. The socket waits the transport's
    // timeout (at least 3000 ms) for room, never past the deadline. A
    // failure leaves the outgoing direction unusable, whatever reached the
    // wire: the packet took its sequence number and, under keys, moved the
    // cipher (and compression) on; sendFaultText says whether part of it
    // went out.
    bool send(const DataBuffer& payload, uint32_t& total, const Deadline& deadline,
              SocketParams& sp, LogBase& log);
    // Why the last send failed, in a few words (null after a send that
    // succeeded).
    const char* sendFaultText() const { return m_sendFaultText; }

    // Reads one packet and leaves its (decompressed) payload in payload,
    // cleared first. See SshTransport::readSshPacket. The first receive
    // polls with `poll`, else waits waitMs (0: the transport's timeout);
    // the rest of the first block and of the packet waits at least 5000 ms
    // (the transport's timeout when longer) from receive to receive. No
    // wait, for the first byte or any other, runs past the deadline; once
    // it has passed, only what has already arrived is taken. A failure
    // other than a time-out or cancel between packets sets fault(); a
    // failure once part of the packet was in sets sp's fatal-error flag
    // too. Nothing of a packet that fails is delivered. The connection
    // stays open (so that the owner can say why before it closes it) except
    // for kLost.
    [[nodiscard]] bool read(DataBuffer& payload, bool poll, uint32_t waitMs,
                            const Deadline& deadline, SocketParams& sp, LogBase& log);
    // Why the last read failed, and the reason in a few words (for the
    // DISCONNECT that tells the server, or the log; null for kNone).
    Fault fault() const { return m_fault; }
    const char* faultText() const { return m_faultText; }
    // Reads exactly n (at most 32) bytes of a packet's first block into buf,
    // as read does, without a deadline.
    bool readFirstBlock(uint32_t n, uint8_t* buf, bool poll, uint32_t waitMs, SocketParams& sp,
                        LogBase& log);

    uint32_t outgoingSequenceNumber() const { return m_out.seq; }
    uint32_t incomingSequenceNumber() const { return m_in.seq; }
    // The sequence number of the packet read last.
    uint32_t lastReadSequenceNumber() const { return m_in.seq - 1; }
    void setSequenceNumbers(uint32_t outgoing, uint32_t incoming) {
        m_out.seq = outgoing;
        m_in.seq = incoming;
    }
    // Strict key exchange: the number of a direction starts again at 0
    // once a NEWKEYS went out (outgoing) or came in (incoming).
    void restartOutgoingSequence() { m_out.seq = 0; }
    void restartIncomingSequence() { m_in.seq = 0; }
    // Whether a sequence number has wrapped from 2^32 - 1 to 0 in either
    // direction since the layer was made (a restart is no wrap). Any thread.
    bool sequenceWrapped() const { return m_outWrapped || m_inWrapped; }
    // The tick of the last send and the packets sent: any thread.
    uint32_t lastSendTick() const { return m_lastSendTick; }
    uint32_t packetsSent() const { return m_packetsSent; }

private:
    // The protection state of one direction.
    struct Direction {
        Direction();
        ~Direction();
        // Drops the cipher and wipes every key.
        void clear();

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

    // ---- install ----
    bool installDirection(Direction& d, bool outgoing, const SshProtection& p,
                          const DataBuffer (&material)[6], bool shortHmacKey, LogBase& log);
    // installDirection's steps: the cipher object and its key and IV, the
    // MAC key, the cipher's chaining state.
    bool keyCipher(Direction& d, const ssh::CipherInfo& ci, const DataBuffer& key,
                   const DataBuffer& iv, LogBase& log);
    bool keyMac(Direction& d, bool outgoing, const ssh::MacInfo& mi, const DataBuffer& macKey,
                bool shortHmacKey, LogBase& log);
    bool startCipher(Direction& d, bool outgoing, LogBase& log);
    // The deflate work buffer and the inflate limit for the directions that
    // compress.
    bool prepareCompression(LogBase& log);

    // ---- send ----
    bool compressOutgoing(const DataBuffer& payload, LogBase& log);
    // The packet (length, padding length, payload, padding) in m_packet,
    // protected into m_sendBuf.
    bool buildPacket(const DataBuffer& payload, uint32_t& total, LogBase& log);
    bool sealChaCha(uint32_t total, LogBase& log);
    bool sealCipherAndMac(uint32_t total, LogBase& log);

    // ---- read, one step each ----
    // Appends exactly n bytes to into, one receive of the stream at a time:
    // the first polls when poll is set, each waits at most waitMs and never
    // past the deadline. False as the failing receive left sp; what came
    // stays appended.
    bool receive(DataBuffer& into, uint32_t n, bool poll, uint32_t waitMs, SocketParams& sp,
                 LogBase& log);
    // waitMs cut to what is left of the deadline (a poll once it passed).
    uint32_t waitWithinDeadline(uint32_t waitMs) const;
    // The fault of a receive that failed once `taken` bytes of the packet
    // were in (0: between packets), as sp says it ended.
    void failReceive(uint32_t taken, SocketParams& sp, LogBase& log);
    // readFirstBlock under the deadline in force.
    bool takeFirstBlock(uint32_t n, uint8_t* buf, bool poll, uint32_t waitMs, SocketParams& sp,
                        LogBase& log);
    // Decrypts the first block in place (chacha: the length only, keeping
    // the encrypted length in encLen).
    bool openFirstBlock(uint8_t* block, uint32_t first, uint8_t encLen[4], SocketParams& sp,
                        LogBase& log);
    // The announced packet_length, checked against the limits, the cipher's
    // block and the block already read.
    bool checkLength(uint32_t packetLen, uint32_t first, SocketParams& sp, LogBase& log);
    // Reads the rest of the packet and its MAC or tag.
    bool readRest(uint32_t rest, SocketParams& sp, LogBase& log);
    // Checks the tag and decrypts (chacha), or decrypts and checks the MAC;
    // leaves the packet from its padding-length byte on in m_packet.
    bool openChaCha(uint32_t rest, const uint8_t encLen[4], SocketParams& sp, LogBase& log);
    bool openCipherAndMac(uint32_t packetLen, SocketParams& sp, LogBase& log);
    // The payload without the padding (at least 4 bytes, leaving at least
    // the message type), inflated when the direction compresses.
    bool takePayload(DataBuffer& payload, SocketParams& sp, LogBase& log);

    // A failure once part of a packet was taken that the read cannot
    // recover from (memory): message, close, flags, kLost.
    void failFatal(const char* message, SocketParams& sp, LogBase& log);
    // A packet that breaks the protocol: the fault, its text and the
    // fatal-error flag; the connection stays open (see read).
    void failProtocol(Fault fault, const char* text, SocketParams& sp);
    // A MAC or tag that does not match: logged, then failProtocol (kMac).
    void failMac(SocketParams& sp, LogBase& log);
    // The timeout raised to at least floorMs when between 1 and floorMs - 1.
    uint32_t timeoutAtLeast(uint32_t floorMs) const;

    TlsEndpoint& m_endpoint;
    const std::atomic<uint32_t>& m_timeoutMs;
    SshSessionLog& m_sessionLog;

    Direction m_out;
    Direction m_in;
    uint32_t m_inBlockSize = 4;
    uint32_t m_storeCountdown = 0;
    std::atomic<uint32_t> m_lastSendTick{0};
    std::atomic<uint32_t> m_packetsSent{0};
    std::atomic<bool> m_outWrapped{false};
    std::atomic<bool> m_inWrapped{false};
    Fault m_fault = Fault::kNone;
    const char* m_faultText = nullptr;
    const char* m_sendFaultText = nullptr;
    // The deadline of the read in progress.
    Deadline m_deadline;

    // Work buffers, reused from packet to packet (secure): the incoming
    // direction's, then the outgoing one's.
    DataBuffer m_head;  // the first block as it arrives
    DataBuffer m_packet;
    DataBuffer m_compressed;
    DataBuffer m_remainder;
    DataBuffer m_mac;
    DataBuffer m_sendPacket;
    DataBuffer m_sendBuf;
    DataBuffer m_compressedOut;
    DataBuffer m_sendMac;
    DataBuffer m_deflateWork;
};

}  // namespace zavora
