// Hostile input: packets written by the Python peer under every cipher row,
// mutated (one bit flipped at each byte, truncations) and fed to
// readSshPacket over a loopback connection, and every bit flip and
// truncation of the transport messages the loop parses. Nothing may crash,
// hang or read out of bounds (ASan), and an authenticated packet that was
// changed is never accepted.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "SshTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/SshTransport.h"
#include "support/Mutate.h"
#include "support/Peer.h"

using zavora::DataBuffer;
using zavora::SocketParams;
using zavora::SshMessage;
using zvtest::Bytes;
using zvtest::SshDirConf;
using zvtest::SshKeys;
using zvtest::SshPythonPeer;
using zvtest::TransportHolder;

namespace {

// Feeds the bytes to a fresh transport with the row's keys and reads up to
// three packets; returns the payloads read before the first failure.
std::vector<std::string> readAll(const std::string& wire, const SshDirConf& s2c,
                                 const SshKeys& keys) {
    std::vector<std::string> got;
    zvtest::LoopbackListener listener;
    EXPECT_TRUE(listener.ok());
    TransportHolder t;
    if (!t.attach(listener.port())) {
        ADD_FAILURE() << "attach";
        return got;
    }
    const int fd = listener.accept(2000);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(t.install({}, s2c, keys));
    EXPECT_TRUE(zvtest::writeAll(fd, wire.data(), wire.size()));
    ::close(fd);
    for (int i = 0; i < 3; ++i) {
        DataBuffer db;
        SocketParams sp(nullptr);
        zavora::LogNull log;
        if (!t->readSshPacket(db, false, 2000, sp, log)) {
            break;
        }
        got.push_back(zvtest::hexOf(db));
    }
    return got;
}

}  // namespace

class SshPacketMutationRow : public ::testing::TestWithParam<zvtest::CipherMacRow> {};

TEST_P(SshPacketMutationRow, MutatedPacketsAreReadSafely) {
    const zvtest::CipherMacRow& r = GetParam();
    SshKeys keys(500 + static_cast<uint64_t>(zvtest::sshCipherCode(r.cipher)));
    SshDirConf s2c{r.cipher, r.mac, false, 0};
    SshPythonPeer peer;
    ASSERT_TRUE(
        peer.start("[{\"op\": \"dump\", \"payload\": \"05\"},"
                   " {\"op\": \"dump\", \"fill\": 40}]",
                   {}, s2c, &keys));
    // The peer writes its packets once a client has connected.
    TransportHolder connector;
    ASSERT_TRUE(connector.attach(peer.port()));
    std::vector<std::string> res = peer.results();
    ASSERT_EQ(res.size(), 2u);
    std::string wire;
    for (const std::string& line : res) {
        ASSERT_EQ(line.rfind("wire ", 0), 0u) << line;
        Bytes b = zvtest::fromHex(line.substr(5));
        wire.append(b.begin(), b.end());
    }
    const std::string fill = zvtest::toHex(Bytes(40, 0x5a));
    ASSERT_EQ(readAll(wire, s2c, keys), (std::vector<std::string>{"05", fill}));

    const bool authenticated =
        std::string(r.mac) != "none" || std::string(r.cipher).rfind("chacha", 0) == 0;
    auto check = [&](const std::string& mutant) {
        for (const std::string& p : readAll(mutant, s2c, keys)) {
            if (authenticated) {
                EXPECT_TRUE(p == "05" || p == fill) << p;
            } else {
                EXPECT_LE(p.size(), 2 * 36864u);
            }
        }
    };
    // One bit at each byte (a different bit from byte to byte).
    for (size_t i = 0; i < wire.size(); ++i) {
        std::string m = wire;
        m[i] = static_cast<char>(m[i] ^ (1 << ((i * 3) % 8)));
        check(m);
    }
    for (size_t n = 0; n < wire.size(); n += 3) {
        check(wire.substr(0, n));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCipher, SshPacketMutationRow,
                         ::testing::ValuesIn(zvtest::kCipherMacRows), zvtest::rowName);

// The payloads the loop parses itself, mutated and handed to it directly.
TEST(SshPacketMutation, TransportMessageParsersSurviveMutations) {
    std::vector<DataBuffer*> bases;
    auto add = [&](auto build) {
        auto* d = new DataBuffer();
        build(*d);
        bases.push_back(d);
    };
    add([](DataBuffer& d) {
        (void)SshMessage::pack_byte(53, d);
        (void)SshMessage::pack_string("Banner text", d);
        (void)SshMessage::pack_string("en", d);
    });
    add([](DataBuffer& d) {
        (void)SshMessage::pack_byte(80, d);
        (void)SshMessage::pack_string("keepalive@openssh.com", d);
        (void)SshMessage::pack_byte(0, d);
    });
    add([](DataBuffer& d) {
        (void)SshMessage::pack_byte(1, d);
        (void)SshMessage::pack_uint32(11, d);
        (void)SshMessage::pack_string("bye", d);
        (void)SshMessage::pack_string("en", d);
    });
    TransportHolder t;
    for (DataBuffer* base : bases) {
        const std::string text(reinterpret_cast<const char*>(base->getData()), base->getSize());
        auto run = [&](const std::string& m) {
            DataBuffer msg;
            ASSERT_TRUE(msg.append(m.data(), static_cast<uint32_t>(m.size())));
            zavora::SshReadParams rp;
            SocketParams sp(nullptr);
            zavora::LogNull log;
            const uint8_t type = m.empty() ? 0 : static_cast<uint8_t>(m[0]);
            (void)t->handleTransportMessage(type, msg, rp, sp, log);
            uint32_t code = 0;
            zavora::StringBuffer why;
            (void)SshMessage::parseDisconnect(msg, code, why, log);
            (void)SshMessage::channelNumOf(msg);
        };
        zvtest::forEachBitFlip(text, run);
        zvtest::forEachTruncation(text, run);
        delete base;
    }
}
