// Fuzz target: what an SSH server sends. The first byte picks the incoming
// cipher and MAC (none, AES CTR and CBC with HMACs, 3DES, arcfour,
// chacha20-poly1305@openssh.com) installed under fixed keys; the rest is the
// byte stream the transport reads packets from (length, padding, MAC, the
// encrypted chacha20-poly1305 length). Every payload read goes to the
// message readers: KEXINIT, DISCONNECT, CHANNEL_DATA, exit-signal, and a sweep
// of string, mpint, name-list and uint32 reads; a payload of type 0xfe is a
// host-key blob and signature checked over a fixed exchange hash.
//
// Checked: no reader moves past the end of its message.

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
            size_t done = 0;
            while (done < in.size()) {
                const ssize_t w = ::send(fd, in.data() + done, in.size() - done, MSG_NOSIGNAL);
                if (w <= 0) {
                    break;
                }
                done += static_cast<size_t>(w);
            }
            ::shutdown(fd, SHUT_WR);
            for (int i = 0; i < 16; ++i) {
                zavora::DataBuffer payload;
                if (!t->readSshPacket(payload, false, 500, sp, log)) {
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
