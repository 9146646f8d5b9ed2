// The binary packet layer (RFC 4253 section 6, and chacha20-poly1305 as
// OpenSSH defines it): key installation, sending one message, reading one
// packet as a few named steps.

#include "ssh/SshPacketLayer.h"

#include <cstring>
#include <new>

#include "core/base/ByteOrder.h"
#include "core/base/ConstantTime.h"
#include "core/base/RefPin.h"
#include "core/base/ZavoraObject.h"
#include "core/buffer/zvBufferSet.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogBase.h"
#include "core/os/Clock.h"
#include "core/os/SecureZero.h"
#include "core/text/StringBuffer.h"
#include "crypto/hash/Hmac.h"
#include "crypto/random/RandomSource.h"
#include "net/socket/ByteStream.h"
#include "net/socket/SocketErrors.h"
#include "net/tls/TlsEndpoint.h"
#include "ssh/SshSessionLog.h"

namespace zavora {

namespace {

// Key material indices (A..F): IV, cipher key and MAC key of each direction.
constexpr int kIvC2S = 0;
constexpr int kIvS2C = 1;
constexpr int kKeyC2S = 2;
constexpr int kKeyS2C = 3;
constexpr int kMacC2S = 4;
constexpr int kMacS2C = 5;

// Room the deflate stream works in.
constexpr uint32_t kDeflateWorkSize = 40000;
// Payloads above this size are tested for poor compression.
constexpr uint32_t kSmallPayload = 64;
// Packets sent in store mode after one that compressed poorly.
constexpr uint32_t kStoreCountdown = 16;

// RFC 4253 section 6: the padding-length byte and at least 4 bytes of
// padding.
constexpr uint32_t kMinPacketLength = 5;
constexpr uint32_t kMinPadding = 4;

// Why a received packet broke the protocol, as the DISCONNECT that ends the
// session says it.
constexpr const char* kFaultLength = "Invalid packet length.";
constexpr const char* kFaultBlock = "Packet length is not a multiple of the cipher block size.";
constexpr const char* kFaultPadding = "Packet padding is shorter than 4 bytes.";
constexpr const char* kFaultNoPayload = "Packet padding leaves no payload.";
constexpr const char* kFaultDecrypt = "Failed to decrypt the SSH packet.";
constexpr const char* kFaultInflate = "The compressed stream is broken.";
constexpr const char* kFaultMac = "MAC error on a received packet.";
// Why a packet stopped arriving part-way, and where the stream ended.
constexpr const char* kFaultTimedOut = "Timed out in the middle of a packet.";
constexpr const char* kFaultAborted = "Aborted in the middle of a packet.";
constexpr const char* kEndInPacket = "The connection ended in the middle of a packet.";
constexpr const char* kEndBetween = "The connection ended.";
// Why a packet we sent did not leave whole.
constexpr const char* kSendCut = "A packet we sent was cut short.";
constexpr const char* kSendFailed = "A packet could not be sent.";
constexpr const char* kSendNotBuilt = "A packet could not be made.";

// Sets the monitor's no-progress flag for the life of the object, so that
// the socket layer does not count packet bytes as the caller's progress.
class NoProgress {
public:
    // A null monitor is accepted and makes the object do nothing. The old flag value is saved
    // rather than assumed false, so a caller that had already paused its progress count finds it
    // still paused afterwards.
    explicit NoProgress(ProgressMonitor* pm) : m_pm(pm) {
        if (m_pm != nullptr) {
            m_was = m_pm->m_pausePercent;
            m_pm->m_pausePercent = true;
        }
    }
    ~NoProgress() {
        if (m_pm != nullptr) {
            m_pm->m_pausePercent = m_was;
        }
    }
    NoProgress(const NoProgress&) = delete;
    NoProgress& operator=(const NoProgress&) = delete;

private:
    ProgressMonitor* m_pm;
    bool m_was = false;
};

// HMAC over the sequence number and the packet (length field and the rest
// given apart), cut to `keep` bytes, into out (cleared first).
bool packetMac(HashAlgorithmId hash, const DataBuffer& key, uint32_t seq, const uint8_t* lenField,
               const uint8_t* rest, uint32_t restLen, uint32_t keep, DataBuffer& out) {
    // The MAC input is the sequence number, the length field and the rest of the packet, in that
    // order, as RFC 4253 section 6.4 sets it. Both directions come through here: the sender passes
    // plaintext from m_sendPacket, the reader a length field encoded anew and the decrypted
    // packet.
    uint8_t seqBe[4];
    storeBe32(seqBe, seq);
    _zvBufferSet set;
    set.data[0] = nullptr;
    set.lengths[0] = 0;
    set.data[1] = seqBe;
    set.lengths[1] = 4;
    set.data[2] = lenField;
    set.lengths[2] = 4;
    set.data[3] = rest;
    set.lengths[3] = restLen;
    set.count = 4;
    out.clear();
    if (!Hmac::hmacBufferSetAppend(set, key.getData(), key.getSize(), hash, out)) {
        return false;
    }
    // Truncated MACs keep the leading bytes: a 20-byte SHA-1 result with keep 12 loses its last 8.
    // A hash that gives fewer than keep bytes is not padded out but fails the size test on return.
    if (out.getSize() > keep) {
        out.shorten(out.getSize() - keep);
    }
    return out.getSize() == keep;
}

}  // namespace

SshPacketLayer::Direction::Direction() { macKey.m_secure = true; }

SshPacketLayer::Direction::~Direction() { clear(); }

// Wipes what belongs to one set of keys. The sequence number, the compression flags and the codec
// are left alone, since the sequence number must run on across a key exchange. The cipher and MAC
// ids keep their old values until installDirection overwrites them.
void SshPacketLayer::Direction::clear() {
    ZavoraObject::deleteObject(crypt);
    crypt = nullptr;
    ctx.reset();
    chacha.wipe();
    settings.secretKey.secureClear();
    settings.iv.secureClear();
    macKey.secureClear();
}

SshPacketLayer::SshPacketLayer(TlsEndpoint& endpoint, const std::atomic<uint32_t>& timeoutMs,
                               SshSessionLog& sessionLog)
    : m_endpoint(endpoint), m_timeoutMs(timeoutMs), m_sessionLog(sessionLog) {
    // These buffers are members reused from packet to packet, so what they hold, packet plaintext
    // or compressor state among it, would outlive the call that filled them. They carry the same
    // flag as the key buffers.
    m_head.m_secure = true;
    m_packet.m_secure = true;
    m_sendPacket.m_secure = true;
    m_sendBuf.m_secure = true;
    m_compressed.m_secure = true;
    m_compressedOut.m_secure = true;
    m_remainder.m_secure = true;
    m_deflateWork.m_secure = true;
}

SshPacketLayer::~SshPacketLayer() = default;

// Raises a short configured time-out to a floor, for waits that should not be cut off in the
// middle of a packet. With a floor of 5000, 200 becomes 5000 and 8000 stays. Zero is passed
// through as zero, because it means that no time was set, not a very short one.
inline uint32_t SshPacketLayer::timeoutAtLeast(uint32_t floorMs) const {
    const uint32_t t = m_timeoutMs.load();
    return (t >= 1 && t < floorMs) ? floorMs : t;
}

// ---------------------------------------------------------------------------
// Installing keys

bool SshPacketLayer::prepareCompression(LogBase& log) {
    // Done once: a later key exchange finds m_workBuf set and keeps the level and the buffer. The
    // codec holds a raw pointer into m_deflateWork, so that buffer must not be resized or freed
    // while the codec may run.
    if (m_out.compress && m_out.codec.m_workBuf == nullptr) {
        if (!m_deflateWork.ensureCapacity(kDeflateWorkSize)) {
            log.logError("Out of memory.");
            return false;
        }
        m_out.codec.m_level = 3;
        m_out.codec.m_workBuf = m_deflateWork.getData();
        m_out.codec.m_workBufSize = m_deflateWork.getCapacity();
        m_storeCountdown = 0;
    }
    // Set even while compression is off, so the bound on inflated output is in place before the
    // first compressed packet arrives. takePayload reports a packet that hits it.
    m_in.codec.m_maxInflateOut = ssh::kMaxInflatedPayload;
    return true;
}

bool SshPacketLayer::install(const SshProtection& c2s, const SshProtection& s2c,
                             const DataBuffer (&material)[6], bool isRekey, bool shortHmacKey,
                             LogBase& log) {
    // Compression first: it depends on the choice and on whether this is
    // the first exchange.
    const bool delayed = (c2s.compression == ssh::kCompressZlibDelayed ||
                          s2c.compression == ssh::kCompressZlibDelayed) &&
                         !isRekey;
    // Only the first exchange can delay; activateDelayedCompression then sets the flags after the
    // login. In a later exchange the delayed method is treated like plain zlib and takes effect
    // with the new keys.
    if (delayed) {
        m_out.compress = false;
        m_in.compress = false;
        log.logInfo("Delay compression until after USERAUTH_SUCCESS");
    } else {
        m_out.compress =
            c2s.compression == ssh::kCompressZlib || c2s.compression == ssh::kCompressZlibDelayed;
        m_in.compress =
            s2c.compression == ssh::kCompressZlib || s2c.compression == ssh::kCompressZlibDelayed;
        // Each exchange with compression on starts a new zlib stream: the first packet after it
        // goes through beginDeflate or beginInflate, later ones through moreDeflate or
        // moreInflate. Both ends must restart at the same packet or the stream cannot be decoded.
        m_out.compressStartPending = m_out.compress;
        m_in.compressStartPending = m_in.compress;
        log.logInfo(m_out.compress ? "Outgoing compression is now zlib."
                                   : "No outgoing compression.");
        log.logInfo(m_in.compress ? "Incoming compression is now zlib."
                                  : "No incoming compression.");
    }
    log.updateJsonValue("outgoingCompression", m_out.compress ? "zlib" : "none");
    log.updateJsonValue("incomingCompression", m_in.compress ? "zlib" : "none");
    if (!prepareCompression(log)) {
        return false;
    }

    // installDirection wipes the old keys before it builds the new ones, so a failure here cannot
    // be rolled back: the layer is then unable to go on under the previous keys.
    if (!installDirection(m_out, true, c2s, material, shortHmacKey, log) ||
        !installDirection(m_in, false, s2c, material, shortHmacKey, log)) {
        return false;
    }
    // Without a cipher object, which means no cipher or chacha20-poly1305, a read starts with just
    // the 4-byte length field, since that can be understood on its own. With a block cipher a
    // whole block has to come in before the length can be decrypted.
    m_inBlockSize = 4;
    if (m_in.crypt != nullptr) {
        m_inBlockSize = m_in.crypt->blockSize;
        if (m_inBlockSize == 0) {
            log.logInfo("Encryption algorithm block size was 0?");
            m_inBlockSize = 4;
        }
        // 32 is the size of the local block array in read and the most takeFirstBlock accepts, so
        // a larger cipher block must be refused here.
        if (m_inBlockSize > 32) {
            log.logError("Encryption algorithm block size is too large.");
            return false;
        }
    }
    return true;
}

// Keys one direction in a fixed order: wipe, cipher, MAC, then cipher start, stopping at the first
// failure. chacha20-poly1305 returns early because it needs neither a cipher object nor a MAC key.
// With no cipher, keyCipher is skipped and crypt stays null, which startCipher accepts, while the
// MAC is still set up.
bool SshPacketLayer::installDirection(Direction& d, bool outgoing, const SshProtection& p,
                                      const DataBuffer (&material)[6], bool shortHmacKey,
                                      LogBase& log) {
    const ssh::CipherInfo& ci = ssh::cipherInfo(p.cipher);
    const DataBuffer& key = material[outgoing ? kKeyC2S : kKeyS2C];

    // Everything of the old keys goes first.
    d.clear();

    d.cipherId = ci.id;
    StringBuffer line;
    line.append3(outgoing ? "Outgoing" : "Incoming", " encryption is now ", ci.logName);
    if (outgoing || ci.id == ssh::kCipherChaChaPoly) {
        log.logInfo(line.getString());
    }
    log.updateJsonValue(outgoing ? "outgoingCryptAlg" : "incomingCryptAlg", ci.name);

    if (ci.id == ssh::kCipherChaChaPoly) {
        // The tag is the MAC: the negotiated one is not applied.
        if (key.getSize() < 64) {
            log.logError(outgoing ? "chacha20 outgoing key size not equal to 64 bytes."
                                  : "chacha20 incoming key size not equal to 64 bytes.");
            log.logDataUint32("keySize", key.getSize());
            return false;
        }
        // setKeys reads 64 bytes through a bare pointer, two 32-byte keys, which is why the size
        // was checked first.
        d.chacha.setKeys(key.getData());
        d.macId = ssh::macInfo(p.mac).id;
        d.macHash = 0;
        // The tag length takes the place of the MAC length, so read's count of the bytes still to
        // come includes the tag without a case of its own.
        d.macLen = ssh::kPolyTagLen;
        return true;
    }
    return (ci.id == ssh::kCipherNone ||
            keyCipher(d, ci, key, material[outgoing ? kIvC2S : kIvS2C], log)) &&
           keyMac(d, outgoing, ssh::macInfo(p.mac), material[outgoing ? kMacC2S : kMacS2C],
                  shortHmacKey, log) &&
           startCipher(d, outgoing, log);
}

// Creates the cipher and copies its key and IV into the settings, but does not start it;
// startCipher does that once the MAC key is in place too. On failure the direction is left partly
// set, and its next clear removes what is there.
bool SshPacketLayer::keyCipher(Direction& d, const ssh::CipherInfo& ci, const DataBuffer& key,
                               const DataBuffer& iv, LogBase& log) {
    d.crypt = _zvCrypt::createNewCrypt(ci.cipher);
    d.ctx.reset(new (std::nothrow) _zvCryptContext());
    if (d.crypt == nullptr || !d.ctx) {
        log.logError("Failed to create the cipher.");
        return false;
    }
    d.settings.setKeyLength(ci.keyBits, ci.cipher);
    d.settings.cipherMode = ci.mode;
    d.settings.arc4Discard1536 = ci.arc4Discard ? 1 : 0;
    // Marked before the key is copied in, so that the buffers are already secure when they first
    // hold a secret.
    d.settings.secretKey.m_secure = true;
    d.settings.iv.m_secure = true;
    // Material may be longer than needed: the first keyBytes and ivBytes are used and the rest is
    // ignored. Less than that is an error, never filled up.
    if (key.getSize() < ci.keyBytes || iv.getSize() < ci.ivBytes) {
        log.logError("Key material is too short for the cipher.");
        log.logDataUint32("keySize", key.getSize());
        return false;
    }
    // append relies on the secretKey having been emptied by clear; after leftover bytes the new
    // key would start in the wrong place.
    if (!d.settings.secretKey.append(key.getData(), ci.keyBytes)) {
        log.logError("Out of memory.");
        return false;
    }
    d.settings.setIvBytes(iv.getData(), ci.ivBytes);
    return true;
}

// Stores the MAC choice and its key. macLen is set even for no MAC, as read adds it to the length
// of each packet.
bool SshPacketLayer::keyMac(Direction& d, bool outgoing, const ssh::MacInfo& mi,
                            const DataBuffer& macKey, bool shortHmacKey, LogBase& log) {
    d.macId = mi.id;
    d.macHash = mi.hash;
    d.macLen = mi.wireBytes;
    log.updateJsonValue(outgoing ? "outgoingMacAlg" : "incomingMacAlg", mi.name);
    if (mi.id == ssh::kMacNone) {
        if (!outgoing) {
            log.logInfo("No incoming MAC???");
        }
        return true;
    }
    if (macKey.getSize() < mi.keyBytes) {
        // A short key would still make a MAC, one the server does not check.
        log.logError("Key material is too short for the MAC.");
        log.logDataUint32("keySize", macKey.getSize());
        return false;
    }
    uint32_t n = mi.keyBytes;
    // Some old servers key HMAC-SHA1 with 16 bytes instead of 20, and both ends must use the same
    // key, so the last 4 are left off. The test of n keeps the unsigned subtraction from wrapping.
    if (mi.id == ssh::kMacHmacSha1 && shortHmacKey && n >= 4) {
        n -= 4;
        log.logInfo("Shortened HMAC key by 4 bytes for buggy server.");
        log.logDataUint32("HMAC_keylen", n);
    }
    if (!d.macKey.append(macKey.getData(), n)) {
        log.logError("Out of memory.");
        return false;
    }
    return true;
}

// Starts the cipher for encryption when outgoing and for decryption otherwise. The context made
// here then serves each packet until the next key exchange, because SSH treats the packets of one
// direction as a single cipher stream. A packet skipped or processed twice would put it out of
// step with the peer.
bool SshPacketLayer::startCipher(Direction& d, bool outgoing, LogBase& log) {
    if (d.crypt == nullptr) {
        return true;
    }
    // A block size of 1 or less marks a stream cipher, which has no chaining block to load.
    if (d.crypt->blockSize > 1) {
        d.ctx->loadInitialIv(d.crypt->blockSize, d.settings);
    }
    if (!d.crypt->initCrypt(outgoing, d.settings, d.ctx.get(), log)) {
        log.logError("Failed to initialize the cipher.");
        return false;
    }
    return true;
}

// Turns on the compression that install held back. When either direction already compresses, the
// call changes nothing, so a repeated call cannot restart a running zlib stream.
void SshPacketLayer::activateDelayedCompression(bool c2s, bool s2c, LogBase& log) {
    if (m_out.compress || m_in.compress) {
        return;
    }
    m_out.compress = c2s;
    m_in.compress = s2c;
    m_out.compressStartPending = m_out.compress;
    m_in.compressStartPending = m_in.compress;
    if (!prepareCompression(log)) {
        m_out.compress = false;
        return;
    }
    log.logInfo("Delayed compression is now active.");
}

// ---------------------------------------------------------------------------
// Sending

bool SshPacketLayer::compressOutgoing(const DataBuffer& payload, LogBase& log) {
    // Deflates one payload into m_compressedOut, which send then packs instead of the payload. The
    // codec's state moves on with each call, so the results must reach the peer in the order they
    // were made.
    m_compressedOut.clear();
    if (m_out.compressStartPending) {
        if (!m_out.codec.beginDeflate(m_compressedOut, log)) {
            return false;
        }
        m_out.compressStartPending = false;
    }
    bool store = false;
    // Stored payloads still pass through the codec, so the peer's inflater sees one unbroken
    // stream. Only the effort of compressing is saved.
    if (m_storeCountdown > 0) {
        --m_storeCountdown;
        store = true;
    }
    // Whatever beginDeflate wrote is left out of the measure, so that the start of the stream does
    // not make the first packet look badly compressed.
    const uint32_t before = m_compressedOut.getSize();
    if (!m_out.codec.moreDeflate(payload, store, m_compressedOut, log, nullptr)) {
        return false;
    }
    const uint32_t produced = m_compressedOut.getSize() - before;
    const uint32_t len = payload.getSize();
    // Stored packets are not judged, as they would look poor each time and the countdown would
    // never end. For 100 bytes an eighth is 12: an output of 90 gives 102, above 100, and starts
    // the countdown; an output of 80 gives 92 and does not.
    if (!store && len > kSmallPayload && produced + len / 8 > len) {
        // Compression saved less than an eighth: store the next packets.
        m_storeCountdown = kStoreCountdown;
    }
    return true;
}

// Lays out length, padding length, payload and random padding in m_sendPacket, then has it sealed
// into m_sendBuf. total is the packet's size with the length field but without the MAC or tag.
bool SshPacketLayer::buildPacket(const DataBuffer& payload, uint32_t& total, LogBase& log) {
    const uint32_t len = payload.getSize();
    const SshCipherId cid = m_out.cipherId;
    const bool chacha = cid == ssh::kCipherChaChaPoly;
    const uint32_t block = ssh::cipherInfo(cid).padBlock;
    uint32_t padding;
    if (chacha) {
        // The length field is encrypted apart and does not count towards the alignment. A 20-byte
        // payload gives 25 % 8 = 1, so 7 + 4 = 11 bytes of padding and a packet length of 32, a
        // multiple of 8.
        padding = ((8 - (len + 5) % 8) % 8) + 4;
    } else {
        // The 9 is the 5-byte header plus the least padding of 4. With 16-byte blocks and a
        // 20-byte payload, 29 % 16 = 13 gives 3 + 4 = 7 bytes of padding and a total of 32, two
        // whole blocks.
        padding = ((block - (len + 9) % block) % block) + 4;
    }
    total = len + 5 + padding;
    if (!chacha && total < 16) {
        padding += block;
        total += block;
    }
    // The length field does not count its own 4 bytes: a total of 32 is announced as 28.
    const uint32_t packetLength = total - 4;

    m_sendPacket.clear();
    uint8_t head[5];
    storeBe32(head, packetLength);
    head[4] = static_cast<uint8_t>(padding);
    uint8_t* pad = nullptr;
    if (!m_sendPacket.ensureCapacity(total + 16) || !m_sendPacket.append(head, 5) ||
        !m_sendPacket.append(payload.getData(), len) ||
        (pad = m_sendPacket.getAppendPtr(padding)) == nullptr || !genRandomFill(padding, pad)) {
        log.logError("Failed to build the SSH packet.");
        return false;
    }
    // The random bytes were written beyond the buffer's size; until this call they are not part of
    // the packet.
    m_sendPacket.addToSize(padding);

    m_sendBuf.clear();
    return chacha ? sealChaCha(total, log) : sealCipherAndMac(total, log);
}

// Encrypts m_sendPacket in place, the length apart from the body, and then authenticates the
// ciphertext. That order lets the receiver check the tag before it decrypts the body. openChaCha
// feeds the authenticator the same parts in the same order, so the two must change together.
bool SshPacketLayer::sealChaCha(uint32_t total, LogBase& log) {
    uint8_t seqBe[4];
    storeBe32(seqBe, m_out.seq);
    uint8_t* p = m_sendPacket.getData();
    m_out.chacha.cryptLength(m_out.seq, p);
    m_out.chacha.cryptPacket(p + 4, total - 4);
    m_out.chacha.resetAuth();
    m_out.chacha.authUpdate(seqBe, 4);
    m_out.chacha.authUpdate(p, total);
    uint8_t tag[16];
    if (!m_out.chacha.authFinish(tag) || !m_sendBuf.append(p, total) ||
        !m_sendBuf.append(tag, 16)) {
        log.logError("Failed to build the SSH packet.");
        return false;
    }
    return true;
}

// Encrypts into m_sendBuf and leaves the plaintext in m_sendPacket, because the MAC is computed
// over the plaintext and appended unencrypted. The length field is encrypted with the rest.
// Encrypting in place would break the MAC.
bool SshPacketLayer::sealCipherAndMac(uint32_t total, LogBase& log) {
    if (m_out.cipherId != ssh::kCipherNone) {
        if (m_out.crypt == nullptr) {
            log.logError("No output encryptor!");
            return false;
        }
        // The size test matters because the peer takes the packet's end from its length field: a
        // byte more or less would shift each packet after it.
        if (!m_out.crypt->encryptSegment(m_out.ctx.get(), m_out.settings, m_sendPacket.getData(),
                                         total, m_sendBuf, log) ||
            m_sendBuf.getSize() != total) {
            log.logError("Size of encrypted data changed!");
            log.logDataUint32("unencryptedPacketSize", total);
            log.logDataUint32("encryptedPacketSize", m_sendBuf.getSize());
            m_sessionLog.append("TRAN* ", "Failed to encrypt.", "\r\n");
            return false;
        }
    } else if (!m_sendBuf.appendDb(m_sendPacket)) {
        log.logError("Out of memory.");
        return false;
    }
    if (m_out.macId != ssh::kMacNone) {
        const uint8_t* p = m_sendPacket.getData();
        if (!packetMac(m_out.macHash, m_out.macKey, m_out.seq, p, p + 4, total - 4, m_out.macLen,
                       m_sendMac) ||
            !m_sendBuf.appendDb(m_sendMac)) {
            log.logError("Failed to compute the packet MAC.");
            return false;
        }
    }
    return true;
}

bool SshPacketLayer::send(const DataBuffer& payload, uint32_t& total, const Deadline& deadline,
                          SocketParams& sp, LogBase& log) {
    // Stays 0 when the packet fails before buildPacket, that is, in compression.
    total = 0;
    m_sendFaultText = nullptr;
    m_lastSendTick = os::getTickCount();
    ++m_packetsSent;

    bool ok = true;
    const DataBuffer* body = &payload;
    if (m_out.compress) {
        ok = compressOutgoing(payload, log);
        body = &m_compressedOut;
    }
    ok = ok && buildPacket(*body, total, log);
    if (ok) {
        // The floor keeps a very short configured time-out from cutting a packet in two, which the
        // session could not recover from.
        uint32_t t = timeoutAtLeast(3000);
        if (deadline.limitMs != 0) {
            // Never past the deadline; once it passed, one last try that
            // hardly waits.
            const uint32_t left = deadline.leftMs();
            const uint32_t cap = left == 0 ? 1 : left;
            // Zero and the no-wait value are replaced as well, since neither is a real time below
            // the cap. With 1000 ms left a time-out of 3000 becomes 1000; with nothing left it
            // becomes 1.
            if (t == 0 || t == kNoWaitTimeoutMs || t > cap) {
                t = cap;
            }
        }
        uint32_t sent = 0;
        NoProgress np(sp.m_progressMonitor);
        if (!m_endpoint.sendBytes(m_sendBuf, t, sent, log, sp)) {
            // Bytes already sent leave the peer waiting in the middle of a packet, so this case is
            // reported apart from one where nothing left.
            if (sent > 0) {
                log.logError("Failed to send entire SSH packet.");
                log.logDataUint32("packetSize", m_sendBuf.getSize());
                log.logDataUint32("numBytesSent", sent);
                log.logDataUint32("idleTimeoutMs", t);
                m_sendFaultText = kSendCut;
            } else {
                log.logError("SSH SendBytes failed.");
                m_sendFaultText = kSendFailed;
            }
            m_sessionLog.append("TRAN* ", "Failed to send.", "\r\n");
            ok = false;
        }
    } else {
        m_sendFaultText = kSendNotBuilt;
    }
    // The sequence number counts the packet whether or not it left.
    if (++m_out.seq == 0) {
        // The counter has passed 0xFFFFFFFF and stands at 0 again, so from here on sequence
        // numbers repeat.
        m_outWrapped = true;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Reading

uint32_t SshPacketLayer::Deadline::leftMs() const {
    // A limit of 0 means no deadline; the largest value lets callers compare without a special
    // case.
    if (limitMs == 0) {
        return 0xFFFFFFFFu;
    }
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x00000100
    // is 0x200, or 512 ms.
    const uint32_t elapsed = os::getTickCount() - startTick;
    return elapsed >= limitMs ? 0 : limitMs - elapsed;
}

// Cuts one wait to what the current read's deadline leaves: 5000 with 1200 left becomes 1200.
// Without a deadline, or for a poll, the wait is returned unchanged.
uint32_t SshPacketLayer::waitWithinDeadline(uint32_t waitMs) const {
    if (m_deadline.limitMs == 0 || waitMs == kNoWaitTimeoutMs) {
        return waitMs;
    }
    const uint32_t left = m_deadline.leftMs();
    if (left == 0) {
        // A last look: what has arrived is still taken, nothing is waited
        // for.
        return kNoWaitTimeoutMs;
    }
    // With a deadline in force an unset wait needs a real number to compare, so the default
    // receive time-out stands in for it.
    const uint32_t wait = waitMs == 0 ? kDefaultRecvTimeoutMs : waitMs;
    return wait < left ? wait : left;
}

bool SshPacketLayer::receive(DataBuffer& into, uint32_t n, bool poll, uint32_t waitMs,
                             SocketParams& sp, LogBase& log) {
    // One receive at a time rather than one call for all n bytes: the idle
    // wait starts again with each receive, so only the deadline bounds a
    // peer that sends a byte now and then.
    // The pin keeps the stream alive for the whole read, whatever the
    // endpoint does with it meanwhile.
    const RefPin<ByteStream> stream = m_endpoint.pinStream();
    if (!stream) {
        // Not connected yet: nothing of a session to end.
        sp.initFlags();
        log.logError("The SSH transport has no connection.");
        return false;
    }
    // The target is a buffer size, not a count of new bytes, so bytes the caller already had in
    // the buffer stay and are not counted towards n. On failure the bytes that did arrive stay
    // there too, and takeFirstBlock looks at them to tell whether a packet had begun.
    const uint32_t target = into.getSize() + n;
    bool first = true;
    while (into.getSize() < target) {
        // Only the first receive polls. Once some bytes are in, a packet is under way and the
        // remainder is worth waiting for.
        const uint32_t wait = first && poll ? kNoWaitTimeoutMs : waitWithinDeadline(waitMs);
        first = false;
        if (!stream->read(into, target - into.getSize(), wait, sp, log)) {
            return false;
        }
    }
    return true;
}

// Turns a failed receive into the fault the session acts on. taken says whether any of the packet
// was already consumed; only zero or not matters. A lost connection comes before an abort, and an
// abort before a time-out, when several flags are set.
void SshPacketLayer::failReceive(uint32_t taken, SocketParams& sp, LogBase& log) {
    const bool lost = sp.m_connectionClosed || sp.m_fatalError;
    if (taken == 0 && !lost) {
        // A time-out or a cancel between packets: the stream is still
        // framed and the session goes on.
        return;
    }
    // Lost counts even with nothing taken, because no further packet can come; only the text
    // differs.
    if (lost) {
        m_fault = Fault::kLost;
        m_faultText = taken == 0 ? kEndBetween : kEndInPacket;
    } else if (sp.m_aborted) {
        m_fault = Fault::kStalled;
        m_faultText = kFaultAborted;
    } else {
        m_fault = Fault::kStalled;
        m_faultText = kFaultTimedOut;
        if (m_deadline.passed()) {
            log.logError("The read's time limit passed in the middle of a packet.");
            log.logDataUint32("totalTimeoutMs", m_deadline.limitMs);
        }
    }
    if (taken != 0) {
        // The rest of the packet can never be told from what follows it.
        sp.m_fatalError = true;
    }
}

// Takes a first block outside of read. It clears the fault and the deadline itself, or those of an
// earlier read would still apply to this one.
bool SshPacketLayer::readFirstBlock(uint32_t n, uint8_t* buf, bool poll, uint32_t waitMs,
                                    SocketParams& sp, LogBase& log) {
    m_fault = Fault::kNone;
    m_faultText = nullptr;
    m_deadline = Deadline{};
    return takeFirstBlock(n, buf, poll, waitMs, sp, log);
}

// Reads exactly n bytes into buf, which is written only on success. The bytes gather in m_head
// first, so that a failure can tell an idle connection from a packet broken off.
bool SshPacketLayer::takeFirstBlock(uint32_t n, uint8_t* buf, bool poll, uint32_t waitMs,
                                    SocketParams& sp, LogBase& log) {
    // 32 matches the block array in read; a larger n would run past it.
    if (n > 32 || buf == nullptr) {
        return false;
    }
    if (waitMs == 0) {
        waitMs = m_timeoutMs.load();
    }
    m_head.clear();
    bool ok;
    {
        NoProgress np(sp.m_progressMonitor);
        ok = receive(m_head, n, poll, waitMs, sp, log);
        // A short wait that ended inside the block gets a second, longer one, since giving up here
        // ends the session. With n 16, a wait of 50 ms and 5 bytes received, the other 11 get at
        // least 5000 ms. With no byte received there is no retry, and the time-out is harmless.
        if (!ok && sp.hasOnlyTimeout() && m_head.getSize() > 0 && waitMs >= 1 && waitMs < 5000 &&
            !m_deadline.passed()) {
            if (log.m_verboseLogging) {
                log.logInfo("Retrying because not enough bytes were received.");
            }
            ok = receive(m_head, n - m_head.getSize(), false, timeoutAtLeast(5000), sp, log);
            if (!ok) {
                log.logError("Failed to read remainder of 1st block..");
            }
        }
    }
    const uint32_t got = m_head.getSize();
    if (ok) {
        std::memcpy(buf, m_head.getData(), n);
    }
    m_head.secureClear();
    if (!ok) {
        if (got > 0) {
            log.logError("Closing SSH connection because incomplete packet received.");
        }
        // A plain time-out is the normal result of looking for a packet on a quiet connection, so
        // its socket results are not logged.
        if (!sp.hasOnlyTimeout()) {
            sp.logSocketResults("sshRawPacket", log);
        }
        failReceive(got, sp, log);
    }
    return ok;
}

// For failures on our own side, such as lack of memory: the connection is closed at once, unlike
// in failProtocol. The message pointer is kept in m_faultText, so it must outlive the call; the
// callers pass literals.
inline void SshPacketLayer::failFatal(const char* message, SocketParams& sp, LogBase& log) {
    log.logError(message);
    m_endpoint.closeConnection(m_timeoutMs.load(), sp.m_progressMonitor, log, false);
    sp.m_fatalError = true;
    sp.m_connectionClosed = true;
    m_fault = Fault::kLost;
    m_faultText = message;
}

// Records the fault and leaves the connection open, so that the session can still tell the peer
// why it ends. text is kept as a pointer and must stay valid.
inline void SshPacketLayer::failProtocol(Fault fault, const char* text, SocketParams& sp) {
    m_fault = fault;
    m_faultText = text;
    sp.m_fatalError = true;
}

inline void SshPacketLayer::failMac(SocketParams& sp, LogBase& log) {
    log.logError("SSH packet MAC is invalid.");
    failProtocol(Fault::kMac, kFaultMac, sp);
}

// Reads one packet: the first block, the length inside it, the rest, then decryption, the
// integrity check and the payload. On success payload holds one message; a false with the fault
// still kNone means that no packet had begun and the caller may try again.
bool SshPacketLayer::read(DataBuffer& payload, bool poll, uint32_t waitMs, const Deadline& deadline,
                          SocketParams& sp, LogBase& log) {
    payload.clear();
    m_fault = Fault::kNone;
    m_faultText = nullptr;
    m_deadline = deadline;
    // A stream cipher's block size of 1 is raised to 4, the least that holds the length field.
    const uint32_t first = m_inBlockSize > 4 ? m_inBlockSize : 4;
    uint8_t block[32];
    // The length as it came over the wire, kept because openFirstBlock decrypts block in place and
    // the Poly1305 tag covers the encrypted form.
    uint8_t encLen[4];
    if (!takeFirstBlock(first, block, poll, waitMs, sp, log) ||
        !openFirstBlock(block, first, encLen, sp, log)) {
        return false;
    }
    const uint32_t packetLen = loadBe32(block);
    if (!checkLength(packetLen, first, sp, log)) {
        os::secureZero(block, sizeof(block));
        return false;
    }
    // The bytes still on the wire. With a 16-byte first block, a packet length of 28 and a 32-byte
    // MAC this is 28 + 4 + 32 - 16 = 48: one more cipher block and the MAC. checkLength has made
    // sure that the subtraction cannot wrap.
    const uint32_t rest = packetLen + 4 + m_in.macLen - first;
    m_packet.clear();
    // m_packet leaves out the length field and starts with the padding-length byte. In the example
    // above it begins with 12 bytes and ends at 28, the packet length. When the first read is just
    // the length field it begins empty.
    const bool room = m_packet.ensureCapacity(packetLen + m_in.macLen + 32) &&
                      m_packet.append(block + 4, first - 4);
    os::secureZero(block, sizeof(block));
    if (!room) {
        // The first block is taken: the stream cannot be framed any more.
        failFatal("Out of memory.", sp, log);
        return false;
    }
    const bool chacha = m_in.cipherId == ssh::kCipherChaChaPoly;
    if (!readRest(rest, sp, log) ||
        !(chacha ? openChaCha(rest, encLen, sp, log) : openCipherAndMac(packetLen, sp, log))) {
        return false;
    }
    // takePayload reads the first byte without a check of its own.
    if (m_packet.getSize() == 0) {
        log.logError("Did not receive SSH packet correctly.");
        failProtocol(Fault::kFraming, kFaultLength, sp);
        return false;
    }
    // Advanced only after the packet has been opened, because the tag or MAC and the chacha20
    // length are computed with this packet's own number.
    if (++m_in.seq == 0) {
        m_inWrapped = true;
    }
    return takePayload(payload, sp, log);
}

// Makes the first 4 bytes of block the plaintext length. chacha20-poly1305 decrypts just those 4;
// other ciphers decrypt the whole block, which moves the cipher's state on, so openCipherAndMac
// must carry on after it and not decrypt it again.
inline bool SshPacketLayer::openFirstBlock(uint8_t* block, uint32_t first, uint8_t encLen[4],
                                           SocketParams& sp, LogBase& log) {
    std::memcpy(encLen, block, 4);
    if (m_in.cipherId == ssh::kCipherChaChaPoly) {
        m_in.chacha.cryptLength(m_in.seq, block);
        return true;
    }
    if (m_in.cipherId == ssh::kCipherNone) {
        return true;
    }
    // m_remainder serves as scratch space here, as decryptSegment puts its output in a buffer; the
    // plaintext is copied back to block and then wiped.
    m_remainder.clear();
    if (m_in.crypt == nullptr ||
        !m_in.crypt->decryptSegment(m_in.ctx.get(), m_in.settings, block, first, m_remainder,
                                    log) ||
        m_remainder.getSize() != first) {
        log.logError("Size of decrypted packet length changed!");
        failProtocol(Fault::kFraming, kFaultDecrypt, sp);
        return false;
    }
    std::memcpy(block, m_remainder.getData(), first);
    os::secureZero(m_remainder.getData(), first);
    return true;
}

// The length is not yet authenticated when it is used, so it is bounded before it sizes a buffer
// or a read. The upper limit is tested before packetLen + 4 is formed, so a value such as
// 0xFFFFFFFF is refused and cannot wrap. With 16-byte blocks a length of 28 passes, as 32 is two
// blocks, and 30 fails.
inline bool SshPacketLayer::checkLength(uint32_t packetLen, uint32_t first, SocketParams& sp,
                                        LogBase& log) {
    // RFC 4253 section 6, before the length is used: room for the
    // padding-length byte and the least padding, no more than we accept,
    // not less than the block already read, and the packet a whole number
    // of the cipher's blocks (8 for stream ciphers and before keys). Under
    // chacha20-poly1305 the length field, encrypted on its own, is not
    // counted.
    if (packetLen < kMinPacketLength || packetLen > ssh::kMaxPacketLength ||
        packetLen + 4 < first) {
        log.logError("Invalid packet length");
        StringBuffer hex;
        hex.appendHex(packetLen, false, 0);
        log.logData("packetLen", hex.getString());
        failProtocol(Fault::kFraming, kFaultLength, sp);
        return false;
    }
    const uint32_t block = ssh::cipherInfo(m_in.cipherId).padBlock;
    const uint32_t framed = m_in.cipherId == ssh::kCipherChaChaPoly ? packetLen : packetLen + 4;
    if (framed % block != 0) {
        log.logError(kFaultBlock);
        log.logDataUint32("packetLen", packetLen);
        log.logDataUint32("blockSize", block);
        failProtocol(Fault::kFraming, kFaultBlock, sp);
        return false;
    }
    return true;
}

inline bool SshPacketLayer::readRest(uint32_t rest, SocketParams& sp, LogBase& log) {
    // chacha20-poly1305 reads into the packet buffer (the tag is checked
    // before anything is decrypted); the others into the remainder.
    DataBuffer& target = m_in.cipherId == ssh::kCipherChaChaPoly ? m_packet : m_remainder;
    // Cleared before the return for an empty rest too: openFirstBlock left its block here, and
    // openCipherAndMac would take it for more ciphertext. m_packet is not cleared, as read has
    // just prepared it.
    if (&target == &m_remainder) {
        m_remainder.clear();
    }
    if (rest == 0) {
        return true;
    }
    if (!target.ensureCapacity(target.getSize() + rest)) {
        failFatal("Out of memory.", sp, log);
        return false;
    }
    bool ok;
    {
        NoProgress np(sp.m_progressMonitor);
        // No polling: the packet has begun and its remainder is waited for, at least 5 seconds
        // unless the read's deadline comes sooner.
        ok = receive(target, rest, false, timeoutAtLeast(5000), sp, log);
    }
    if (!ok) {
        sp.logSocketResults("readSshPacket", log);
        log.logDataUint32("nRemaining", rest);
        log.logError("Failed to read the remainder of the SSH packet.");
        // The first block is in: whatever stopped the rest, the stream
        // cannot be framed any more.
        failReceive(rest, sp, log);
        return false;
    }
    return true;
}

// Checks the tag and then decrypts the body in place. The first read took just the length field,
// so m_packet has to hold exactly rest bytes, the body and its tag.
inline bool SshPacketLayer::openChaCha(uint32_t rest, const uint8_t encLen[4], SocketParams& sp,
                                       LogBase& log) {
    if (m_packet.getSize() < ssh::kPolyTagLen || m_packet.getSize() != rest) {
        log.logError("chacha20 packet assertion failed.");
        failProtocol(Fault::kFraming, kFaultLength, sp);
        return false;
    }
    uint8_t seqBe[4];
    storeBe32(seqBe, m_in.seq);
    const uint32_t bodyLen = m_packet.getSize() - ssh::kPolyTagLen;
    uint8_t* body = m_packet.getData();
    m_in.chacha.resetAuth();
    m_in.chacha.authUpdate(seqBe, 4);
    m_in.chacha.authUpdate(encLen, 4);
    m_in.chacha.authUpdate(body, bodyLen);
    uint8_t tag[16];
    const bool keyed = m_in.chacha.authFinish(tag);
    // Compared in constant time, so that the time taken does not show how many leading bytes of a
    // forged tag were right.
    const bool match = keyed && ctEqual(tag, body + bodyLen, ssh::kPolyTagLen);
    os::secureZero(tag, sizeof(tag));
    if (!match) {
        log.logError("Poly1305 mac is invalid.");
        failMac(sp, log);
        return false;
    }
    // Comes after the check, so a packet with a wrong tag is dropped without its body being
    // decrypted.
    m_in.chacha.cryptPacket(body, bodyLen);
    // Leaves the padding-length byte, the payload and the padding, the same form openCipherAndMac
    // produces, so takePayload serves both.
    m_packet.shorten(ssh::kPolyTagLen);
    return true;
}

// Decrypts the rest of the packet behind the first block's bytes in m_packet, then checks the MAC.
// The MAC covers the plaintext, so here decryption has to come first.
inline bool SshPacketLayer::openCipherAndMac(uint32_t packetLen, SocketParams& sp, LogBase& log) {
    const uint32_t macLen = m_in.macLen;
    // Cannot wrap: readRest succeeds only with all of rest in the buffer, and rest includes
    // macLen.
    const uint32_t bodyLen = m_remainder.getSize() - macLen;
    if (m_in.cipherId != ssh::kCipherNone) {
        if (m_in.crypt == nullptr ||
            !m_in.crypt->decryptSegment(m_in.ctx.get(), m_in.settings, m_remainder.getData(),
                                        bodyLen, m_packet, log)) {
            log.logError(kFaultDecrypt);
            failProtocol(Fault::kFraming, kFaultDecrypt, sp);
            return false;
        }
    } else if (!m_packet.append(m_remainder.getData(), bodyLen)) {
        failFatal("Out of memory.", sp, log);
        return false;
    }
    if (m_in.macId == ssh::kMacNone) {
        return true;
    }
    // The plaintext length field was left out of m_packet but is part of the MAC input, so it is
    // encoded again.
    uint8_t lenBe[4];
    storeBe32(lenBe, packetLen);
    const bool computed = packetMac(m_in.macHash, m_in.macKey, m_in.seq, lenBe, m_packet.getData(),
                                    m_packet.getSize(), macLen, m_mac);
    if (!computed || !ctEqual(m_mac.getData(), m_remainder.getData() + bodyLen, macLen)) {
        failMac(sp, log);
        return false;
    }
    return true;
}

inline bool SshPacketLayer::takePayload(DataBuffer& payload, SocketParams& sp, LogBase& log) {
    // The packet is authenticated by now: its padding can be trusted to
    // say what it says. Each message starts with its type, so a packet
    // without a payload byte is as broken as one with too little padding.
    const uint32_t size = m_packet.getSize();
    // For a packet of 28 bytes with 7 of padding the payload is 28 - 1 - 7 = 20. Padding of 27
    // would fill everything after the first byte and is refused, as is padding below 4. The check
    // also keeps the subtraction for bodyLen from wrapping.
    const uint32_t padLen = m_packet.getData()[0];
    if (padLen < kMinPadding || padLen + 1 >= size) {
        const char* fault = padLen < kMinPadding ? kFaultPadding : kFaultNoPayload;
        log.logError(fault);
        log.logDataUint32("paddingLength", padLen);
        log.logDataUint32("packetLen", size);
        failProtocol(Fault::kFraming, fault, sp);
        return false;
    }
    const uint8_t* body = m_packet.getData() + 1;
    const uint32_t bodyLen = size - 1 - padLen;

    // A message lost here would be lost for good: the connection ends.
    if (!m_in.compress) {
        if (!payload.append(body, bodyLen)) {
            failFatal("Out of memory.", sp, log);
            return false;
        }
        return true;
    }
    m_compressed.clear();
    if (!m_compressed.append(body, bodyLen)) {
        failFatal("Out of memory.", sp, log);
        return false;
    }
    bool ok;
    if (m_in.compressStartPending) {
        // Cleared before the outcome is known: a failed start ends the session, so there is no
        // second attempt.
        m_in.compressStartPending = false;
        ok = m_in.codec.beginInflate(true, m_compressed, payload, log, nullptr);
        if (!ok) {
            log.logError("Failed to begin zlib decompression.");
        }
    } else {
        // Each packet continues the stream of the ones before it, so none may be left out or
        // inflated out of order.
        ok = m_in.codec.moreInflate(m_compressed, payload, log, nullptr);
        if (!ok) {
            log.logError("Failed to continue zlib decompression.");
        }
    }
    if (!ok) {
        // The stream cannot be decoded past this packet.
        if (m_in.codec.m_inflateLimitHit) {
            log.logError("Decompressed SSH packet is too large.");
        }
        // Inflation may have produced part of a message before it failed; the caller must not see
        // it.
        payload.clear();
        log.logError(kFaultInflate);
        failProtocol(Fault::kFraming, kFaultInflate, sp);
        return false;
    }
    return true;
}

}  // namespace zavora
