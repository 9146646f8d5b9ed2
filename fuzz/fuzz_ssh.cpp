// Fuzz target: what an SSH server sends.
//
// A first byte below 0x80 picks the incoming cipher and MAC (none, AES CTR
// and CBC with HMACs, 3DES, arcfour, chacha20-poly1305@openssh.com)
// installed under fixed keys; the rest is the byte stream the transport
// reads packets from (length, padding, MAC, the encrypted chacha20-poly1305
// length). Every payload read goes to the message readers: KEXINIT,
// DISCONNECT, CHANNEL_DATA, exit-signal, and a sweep of string, mpint,
// name-list and uint32 reads; a payload of type 0xfe is a host-key blob and
// signature checked over a fixed exchange hash.
//
// A first byte of 0x80 or more runs a session past its key exchange: the
// rest is a series of message payloads (a 2-byte big-endian length, then
// the payload) that a fake server sends as plain packets, while the
// transport opens two channels (100 with a small window of its own, 101)
// and then, as the low bits of the first byte say, reads each channel,
// sends on the first, reads the loop itself and closes the first. So every
// message after the key exchange is reached through the message loop:
// channel open confirmations and failures, data, extended data, window
// adjusts, EOF, CLOSE, channel and global requests, DEBUG, IGNORE,
// UNIMPLEMENTED, banners, unknown types and a KEXINIT in mid-session.
//
// Checked: no reader moves past the end of its message; a channel's window
// never exceeds what it grants; once the session has ended no read delivers
// a byte, nor does a read of a channel after the read that reported its EOF
// (RFC 4254 section 5.3); the end of the stream (the input runs out, in a packet or between
// packets) ends the session, and a transport whose session ended no longer
// reports itself connected.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/bignum/mp_int.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/SshAlgorithms.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTransport.h"

namespace {

struct Row {
    zavora::SshCipherId cipher;
    zavora::SshMacId mac;
};

constexpr Row kRows[] = {
    {zavora::ssh::kCipherNone, zavora::ssh::kMacNone},
    {zavora::ssh::kCipherAes128Ctr, zavora::ssh::kMacHmacSha256},
    {zavora::ssh::kCipherAes256Cbc, zavora::ssh::kMacHmacSha1},
    {zavora::ssh::kCipherChaChaPoly, zavora::ssh::kMacNone},
    {zavora::ssh::kCipher3desCbc, zavora::ssh::kMacHmacMd5},
    {zavora::ssh::kCipherAes128Cbc, zavora::ssh::kMacHmacSha1_96},
    {zavora::ssh::kCipherArcfour256, zavora::ssh::kMacHmacSha512},
    {zavora::ssh::kCipherAes192Ctr, zavora::ssh::kMacHmacRipemd160},
};

// A listener on 127.0.0.1 for the transport to connect to, made once.
int listener(uint16_t& port) {
    static uint16_t s_port = 0;
    static int s_fd = [] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return -1;
        }
        s_port = ntohs(a.sin_port);
        return fd;
    }();
    port = s_port;
    return s_fd;
}

#define ZV_FUZZ_POS_OK(msg, pos) ZV_FUZZ_CHECK((pos) <= (msg).getSize(), "reader stays in its message")

void readPayload(zavora::SshTransport& t, const zavora::DataBuffer& msg, zavora::LogBase& log) {
    if (msg.getSize() == 0) {
        return;
    }
    const uint8_t type = msg.getData()[0];
    zavora::StringBuffer sb;
    zavora::StringBuffer sb2;
    uint32_t u = 0;
    uint32_t count = 0;
    bool b = false;
    switch (type) {
        case 20: {
            int32_t failCode = 0;
            (void)t.parseServerKexInit(msg, failCode, log);
            break;
        }
        case 1:
            (void)zavora::SshMessage::parseDisconnect(msg, u, sb, log);
            break;
        case 94: {
            zavora::DataBuffer dest;
            if (zavora::SshMessage::parseChannelData(msg, u, count, false, &dest, log)) {
                ZV_FUZZ_CHECK(dest.getSize() == count && count < msg.getSize(),
                              "channel data within its message");
            }
            break;
        }
        case 98:
            (void)zavora::SshMessage::parseExitSignal(msg, sb, b, sb2, log);
            break;
        case 0xfe: {
            uint32_t pos = 1;
            uint8_t alg = 0;
            zavora::DataBuffer hostKey;
            zavora::DataBuffer sig;
            if (zavora::SshMessage::parseByte(msg, pos, alg) &&
                zavora::SshMessage::parseBinaryString(msg, pos, hostKey, log) &&
                zavora::SshMessage::parseBinaryString(msg, pos, sig, log)) {
                ZV_FUZZ_POS_OK(msg, pos);
                zavora::DataBuffer h;
                (void)h.appendByteN(0x5a, 32);
                (void)t.checkHostKeySignatureForTest(1 + alg % 6, hostKey, sig, h, log);
            }
            break;
        }
        default:
            break;
    }
    // A sweep of the readers from after the type byte, each kind in turn.
    for (int kind = 0; kind < 5; ++kind) {
        uint32_t pos = 1;
        for (int i = 0; i < 64; ++i) {
            bool ok = false;
            switch (kind) {
                case 0: {
                    ok = zavora::SshMessage::parseString(msg, pos, sb);
                    break;
                }
                case 1: {
                    zavora::mp_int m;
                    ok = zavora::SshMessage::parseBignum(msg, pos, m, log);
                    break;
                }
                case 2: {
                    zavora::DataBuffer d;
                    ok = zavora::SshMessage::parseBinaryString(msg, pos, d, log);
                    break;
                }
                case 3:
                    ok = zavora::SshMessage::parseUint32(msg, pos, u);
                    break;
                default: {
                    zavora::XString x;
                    ok = zavora::SshMessage::parseXString(msg, pos, x) &&
                         zavora::SshMessage::parseBool(msg, pos, b);
                    break;
                }
            }
            if (!ok) {
                break;
            }
            ZV_FUZZ_POS_OK(msg, pos);
        }
    }
}

// Writes all of in to fd (the loopback's buffers hold it: the write never
// waits), then ends the stream.
void feed(int fd, const uint8_t* in, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::send(fd, in + done, n - done, MSG_NOSIGNAL);
        if (w <= 0) {
            break;
        }
        done += static_cast<size_t>(w);
    }
    ::shutdown(fd, SHUT_WR);
}

// The payloads of a session input as plain packets (no cipher, no MAC,
// padded to 8 bytes).
void framePackets(const uint8_t* in, size_t n, zavora::DataBuffer& wire) {
    size_t at = 0;
    while (at + 2 <= n) {
        size_t len = (static_cast<size_t>(in[at]) << 8) | in[at + 1];
        at += 2;
        if (len > n - at) {
            len = n - at;
        }
        uint32_t pad = 8 - static_cast<uint32_t>((len + 5) % 8);
        if (pad < 4) {
            pad += 8;
        }
        const uint32_t packetLength = static_cast<uint32_t>(len) + 1 + pad;
        (void)zavora::SshMessage::pack_uint32(packetLength, wire);
        (void)zavora::SshMessage::pack_byte(static_cast<uint8_t>(pad), wire);
        (void)wire.append(in + at, static_cast<uint32_t>(len));
        (void)wire.appendByteN(0, pad);
        at += len;
    }
}

constexpr int32_t kChannelA = 100;
constexpr uint32_t kWindowA = 0x2000;

// A session over the fake server, with what the checks need to remember.
struct Session {
    zavora::SshTransport& t;
    zavora::LogBase& log;
    int32_t channels[2] = {-1, -1};
    // Set once a read reported the end of the session; what each channel
    // held then is all it may still hand out.
    bool ended = false;
    uint32_t heldAtEnd[2] = {0, 0};
    // A read of the channel reported its EOF.
    bool eofSeen[2] = {false, false};

    uint32_t held(int32_t num) {
        zavora::SshChannel* c = t.checkoutSshChannel(num);
        if (c == nullptr) {
            return 0;
        }
        // The window a channel grants never grows past its initial size.
        ZV_FUZZ_CHECK(c->m_localWindowLeft <= c->m_localInitialWindow,
                      "a channel's window stays within what it grants");
        const uint32_t n = c->bufferedBytes();
        t.returnChannel(c);
        return n;
    }
    // A read that met the end of the stream ends the session, and an ended
    // session is not connected.
    void checkEnd(const zavora::SshReadParams& rp, const zavora::SocketParams& sp) {
        ZV_FUZZ_CHECK(!sp.m_connectionClosed || rp.m_disconnected,
                      "the end of the stream ends the session");
        if (rp.m_disconnected) {
            ZV_FUZZ_CHECK(!t.isConnected(log), "an ended session is not connected");
        }
    }
    void noteEnd(bool disconnected) {
        if (disconnected && !ended) {
            ended = true;
            for (int i = 0; i < 2; ++i) {
                heldAtEnd[i] = channels[i] == -1 ? 0 : held(channels[i]);
            }
        }
    }
    void open(int i, uint32_t localWindow) {
        zavora::StringBuffer host("127.0.0.1");
        auto* c = t.createDirectTcpipChannel(host, 80, localWindow, 0x8000);
        uint32_t code = 0;
        zavora::StringBuffer reason;
        bool disconnected = false;
        zavora::SshReadParams rp;
        rp.m_idleTimeoutMs = 1000;
        zavora::SocketParams sp(nullptr);
        (void)t.sshTransportOpenChannel(c, channels[i], code, reason, rp, sp, log, disconnected);
        noteEnd(disconnected);
    }
    // One read of channel i: after the end it hands out at most what the
    // channel held then, never a byte the wire brought later.
    bool read(int i) {
        zavora::DataBuffer got;
        zavora::SshReadParams rp;
        rp.m_idleTimeoutMs = 1000;
        rp.m_dataDest = &got;
        zavora::SocketParams sp(nullptr);
        const bool ok = t.readChannelDataWait(channels[i], rp, sp, log);
        if (ended) {
            ZV_FUZZ_CHECK(got.getSize() <= heldAtEnd[i], "nothing arrives after the end");
            heldAtEnd[i] -= got.getSize();
        }
        ZV_FUZZ_CHECK(!eofSeen[i] || got.getSize() == 0, "nothing arrives after a channel's EOF");
        eofSeen[i] = eofSeen[i] || rp.m_receivedEof;
        checkEnd(rp, sp);
        noteEnd(rp.m_disconnected);
        (void)held(channels[i]);
        return ok && !rp.m_disconnected && !rp.m_channelGone;
    }
    bool loop() {
        zavora::SshReadParams rp;
        rp.m_idleTimeoutMs = 1000;
        zavora::SocketParams sp(nullptr);
        const bool ok = t.sshReadMessage(rp, sp, log);
        checkEnd(rp, sp);
        noteEnd(rp.m_disconnected);
        return ok;
    }
};

void runSession(zavora::SshTransport& t, uint8_t mode, zavora::LogBase& log) {
    zavora::SshTransport::setNextChannelNumForTest(kChannelA);
    t.setAnswerKexInit(true);
    Session s{t, log};
    s.open(0, kWindowA);
    s.open(1, zavora::SshChannel::kDefaultWindow);
    for (int round = 0; round < 8 && !s.ended; ++round) {
        bool any = false;
        for (int i = 0; i < 2; ++i) {
            any = (s.channels[i] != -1 && s.read(i)) || any;
        }
        if ((mode & 1) != 0 && s.channels[0] != -1 && !s.ended) {
            static const uint8_t kBytes[64] = {};
            zavora::SshReadParams rp;
            zavora::SocketParams sp(nullptr);
            (void)t.channelSendData2(s.channels[0], kBytes, sizeof kBytes, 0, rp, sp, log);
            s.noteEnd(rp.m_disconnected);
        }
        if ((mode & 2) != 0 && !s.ended) {
            any = s.loop() || any;
        }
        if (!any) {
            break;
        }
    }
    if (s.ended) {
        // Every later read fails at once.
        for (int i = 0; i < 2; ++i) {
            if (s.channels[i] != -1) {
                (void)s.read(i);
            }
        }
        ZV_FUZZ_CHECK(!s.loop(), "the loop fails once the session ended");
    }
    if ((mode & 4) != 0 && s.channels[0] != -1) {
        bool disconnected = false;
        zavora::SshReadParams rp;
        rp.m_idleTimeoutMs = 1000;
        zavora::SocketParams sp(nullptr);
        (void)t.closeChannel(s.channels[0], disconnected, rp, sp, log);
    }
    for (int32_t num : s.channels) {
        t.releaseChannels(num, log);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Small enough for the loopback's buffers: the write never waits.
    if (size < 1 || size > 60000) {
        return 0;
    }
    uint16_t port = 0;
    const int lfd = listener(port);
    ZV_FUZZ_CHECK(lfd >= 0, "a loopback listener");
    zvfuzz::resetDeterminism();
    zvfuzz::ExactCopy in(data + 1, size - 1);
    const bool session = data[0] >= 0x80;
    const Row row = kRows[data[0] % (sizeof kRows / sizeof kRows[0])];
    zavora::LogNull log;

    zavora::SshTransport* t = zavora::SshTransport::createNew();
    if (t == nullptr) {
        return 0;
    }
    t->incRefCount();
    zavora::SocketParams sp(nullptr);
    t->setTimeoutMs(2000);
    if (t->attachToPeer("127.0.0.1", port, "SSH-2.0-Fuzz", "SSH-2.0-FuzzServer", sp, log)) {
        const int fd = ::accept(lfd, nullptr, nullptr);
        if (session) {
            if (fd >= 0) {
                zavora::DataBuffer wire;
                framePackets(in.data(), in.size(), wire);
                feed(fd, wire.getData(), wire.getSize());
                runSession(*t, data[0], log);
                ::close(fd);
            }
            t->decRefCount();
            return 0;
        }
        zavora::DataBuffer keys[6];
        for (int i = 0; i < 6; ++i) {
            (void)keys[i].appendByteN(static_cast<uint8_t>(0x31 + i), 64);
        }
        zavora::SshTransport::NewKeys nk;
        nk.cipherS2C = row.cipher;
        nk.macS2C = row.mac;
        for (int i = 0; i < 6; ++i) {
            nk.keys[i] = &keys[i];
        }
        if (fd >= 0 && t->setNewKeysForTest(nk) && t->installNewKeys(log)) {
            feed(fd, in.data(), in.size());
            for (int i = 0; i < 16; ++i) {
                zavora::DataBuffer payload;
                if (!t->readSshPacket(payload, false, 500, sp, log)) {
                    ZV_FUZZ_CHECK(!sp.m_connectionClosed || !t->isConnected(log),
                                  "the end of the stream ends the session");
                    break;
                }
                readPayload(*t, payload, log);
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    t->decRefCount();
    return 0;
}
