// The binary packet layer against a peer we did not write: ssh_peer.py
// decrypts and checks what we send and protects what we read, with
// python3-cryptography (AES, 3DES, Blowfish, ARC4, ChaCha20, Poly1305),
// Python's hmac and zlib, and Crypt::Twofish. Every row of the cipher and
// MAC tables, the padding rules, the limits, tampering, the sequence-number
// wrap and compression.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "SshTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "ssh/SshTransport.h"
#include "support/Hex.h"
#include "support/RecordingLog.h"

using zavora::DataBuffer;
using zavora::SocketParams;
using zavora::SshTransport;
using zvtest::Bytes;
using zvtest::parsePeerPacket;
using zvtest::PeerPacket;
using zvtest::RecordingLog;
using zvtest::SshDirConf;
using zvtest::SshKeys;
using zvtest::SshPythonPeer;
using zvtest::toHex;
using zvtest::TransportHolder;

namespace {

// Compares whole lines, level prefix included, so a check for "data: packetLen = 9001" fails if
// the line holds anything more.
bool contains(const RecordingLog& log, const std::string& line) {
    return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
}

// Builds a new buffer and new SocketParams for each packet, so flags raised by one failed send
// cannot leak into the next. The log and the byte total are dropped; tests that need them call
// sendMessage themselves.
bool send(TransportHolder& t, const Bytes& payload) {
    DataBuffer db;
    zvtest::setBytes(db, payload);
    SocketParams sp(nullptr);
    zavora::LogNull log;
    uint32_t total = 0;
    return t->sendMessage("TEST", nullptr, db, total, sp, log);
}

// Reads one packet; the payload's hex, or "FAIL" and the log.
std::string readHex(TransportHolder& t) {
    DataBuffer db;
    SocketParams sp(nullptr);
    RecordingLog log;
    // The "FAIL" text can never equal a hex string, so a failed read makes the caller's EXPECT_EQ
    // print the transport's log in place of the payload.
    if (!t->readSshPacket(db, false, 10000, sp, log)) {
        return "FAIL " + log.text();
    }
    return zvtest::hexOf(db);
}

// The peer's last two results: our DISCONNECT with the reason and text,
// then the close.
void expectDisconnectThenClose(SshPythonPeer& peer, uint32_t reason, const std::string& what) {
    // Works only with scripts whose sole result-giving steps are one recv and then expect_close,
    // as send and raw steps leave no result. Call it after the failing read, since that read is
    // what makes the transport send DISCONNECT and close.
    const std::vector<std::string> res = peer.results();
    ASSERT_EQ(res.size(), 2u) << ::testing::PrintToString(res);
    EXPECT_EQ(zvtest::parsePeerPacket(res[0]).payload, zvtest::sshDisconnectHex(reason, what));
    EXPECT_EQ(res[1], "closed");
}

}  // namespace

// Every cipher row, each with a MAC row (every MAC row appears), both
// directions, payloads across block boundaries, sequence numbers that do
// not start at 0. The empty payload is not echoed: a packet without a
// payload breaks the framing.
class SshPacketRow : public ::testing::TestWithParam<zvtest::CipherMacRow> {};

// The peer takes the empty payload with recv and echoes the other four, so one run checks our
// encryption and our decryption with the same cipher and MAC. All five packets are sent before the
// first echo is read.
TEST_P(SshPacketRow, AgreesWithThePythonPeer) {
    const zvtest::CipherMacRow& r = GetParam();
    // The 0 has to stay first: the script's lone recv step takes it, and "count": 4 covers the
    // sizes after it. A size added here needs a higher count and new final sequence numbers below.
    const size_t sizes[] = {0, 1, 31, 100, 3000};
    // Derived from the cipher, so a row gets the same keys and payloads on each run and a failure
    // can be repeated. Adding n below gives each size of a row its own random seed.
    const uint64_t seed = 1 + static_cast<uint64_t>(zvtest::sshCipherCode(r.cipher));
    SshKeys keys(seed);
    SshDirConf c2s{r.cipher, r.mac, false, 5};
    SshDirConf s2c{r.cipher, r.mac, false, 9};
    SshPythonPeer peer;
    ASSERT_TRUE(
        peer.start("[{\"op\": \"recv\"}, {\"op\": \"echo\", \"count\": 4}]", c2s, s2c, &keys));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    // Must match the 5 and 9 given to the peer above. The MAC covers the sequence number and
    // chacha20-poly1305 takes its nonce from it, so ends that count differently would reject the
    // first protected packet.
    t->setSequenceNumbersForTest(5, 9);
    ASSERT_TRUE(t.install(c2s, s2c, keys));
    std::vector<Bytes> sent;
    for (size_t n : sizes) {
        sent.push_back(zvtest::randomBytes(n, seed * 100 + n));
        ASSERT_TRUE(send(t, sent.back()));
    }
    // Starts at 1 because the empty payload at index 0 was received by the peer but not echoed.
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(readHex(t), toHex(sent[i]));
    }
    std::vector<std::string> res = peer.results();
    ASSERT_EQ(res.size(), sent.size());
    // hmac-sha1-96 puts only the first 12 of SHA-1's 20 bytes on the wire. For the other MACs 0
    // means that the length is not compared here, not that there is no MAC.
    const uint32_t wireMac = std::string(r.mac) == "hmac-sha1-96" ? 12 : 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        PeerPacket p = parsePeerPacket(res[i]);
        ASSERT_TRUE(p.ok) << res[i];
        EXPECT_EQ(p.payload, toHex(sent[i]));
        if (wireMac != 0) {
            EXPECT_EQ(p.macLength, wireMac);
        }
    }
    // Each counter holds the number of the next packet: 5 + 5 sent = 10, and 9 + 4 read = 13.
    EXPECT_EQ(t->outgoingSequenceNumber(), 10u);
    EXPECT_EQ(t->incomingSequenceNumber(), 13u);
}

INSTANTIATE_TEST_SUITE_P(EveryCipherAndMac, SshPacketRow,
                         ::testing::ValuesIn(zvtest::kCipherMacRows), zvtest::rowName);

// Padding is at least 4 bytes and fills the packet to whole blocks, 8 bytes for none and 3des-cbc,
// 16 for AES. The 4-byte length field counts towards the blocks except under chacha20-poly1305.
TEST(SshPacket, PaddingFollowsTheBlockOfTheCipher) {
    struct Row {
        const char* cipher;
        size_t payload;
        uint32_t padding;
        uint32_t packetLength;
    };
    // For aes128-cbc with 10 bytes, 4 + 1 + 10 = 15 needs 1 byte to reach 16; that is under the
    // minimum of 4, so a block is added: 17 bytes of padding, 32 in total and packet_length 28.
    // For chacha20-poly1305 with 3 bytes, 1 + 3 + 4 = 8 is already a whole block, without the
    // length field.
    const Row rows[] = {
        {"none", 0, 11, 12},
        {"aes128-ctr", 1, 10, 12},
        {"3des-cbc", 1, 10, 12},
        {"aes128-cbc", 10, 17, 28},
        {"chacha20-poly1305@openssh.com", 3, 4, 8},
        {"chacha20-poly1305@openssh.com", 0, 7, 8},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cipher) + " " + std::to_string(r.payload));
        SshKeys keys(77);
        SshDirConf c2s{r.cipher, "none", false, 0};
        SshPythonPeer peer;
        ASSERT_TRUE(peer.start("[{\"op\": \"recv\"}]", c2s, {}, &keys));
        TransportHolder t;
        ASSERT_TRUE(t.attach(peer.port()));
        ASSERT_TRUE(t.install(c2s, {}, keys));
        DataBuffer db;
        zvtest::setBytes(db, Bytes(r.payload, 0x41));
        SocketParams sp(nullptr);
        zavora::LogNull log;
        uint32_t total = 0;
        ASSERT_TRUE(t->sendMessage("TEST", nullptr, db, total, sp, log));
        // The total counts the length field and the packet but not the tag: a chacha20-poly1305
        // row gives 8 + 4 = 12, although 16 bytes of tag follow on the wire.
        EXPECT_EQ(total, r.packetLength + 4);
        std::vector<std::string> res = peer.results();
        ASSERT_EQ(res.size(), 1u);
        PeerPacket p = parsePeerPacket(res[0]);
        ASSERT_TRUE(p.ok) << res[0];
        EXPECT_EQ(p.padding, r.padding);
        EXPECT_EQ(p.packetLength, r.packetLength);
    }
}

// A flipped byte of the packet, its MAC or its tag fails the read, ends the
// session with DISCONNECT (reason 5; 2 when the flip makes the encrypted
// length too long), closes the connection and raises the fatal-error and
// connection-closed flags.
TEST(SshPacket, TamperedPacketsFailAndClose) {
    // flip is the offset of the changed byte within the packet on the wire, where 0 to 3 are the
    // length field; a negative one counts from the end, so -1 hits the last byte of the MAC or
    // tag.
    struct Row {
        const char* cipher;
        const char* mac;
        int flip;
    };
    const Row rows[] = {
        {"chacha20-poly1305@openssh.com", "none", -1},  // tag
        {"chacha20-poly1305@openssh.com", "none", 6},   // body
        {"chacha20-poly1305@openssh.com", "none", 1},   // encrypted length: + 65536
        {"aes128-cbc", "hmac-sha1", -1},                // MAC
        {"aes128-ctr", "hmac-sha2-256", 20},            // body
        {"arcfour128", "hmac-md5", 9},
        {"none", "hmac-sha1-96", 6},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cipher) + " " + std::to_string(r.flip));
        SshKeys keys(5);
        SshDirConf s2c{r.cipher, r.mac, false, 0};
        SshPythonPeer peer;
        // The first packet goes out intact and only the second is changed. The closing recv and
        // expect_close steps collect our DISCONNECT and the close that expectDisconnectThenClose
        // looks for.
        ASSERT_TRUE(peer.start(
            "[{\"op\": \"send\", \"payload\": \"0102\"},"
            " {\"op\": \"send\", \"fill\": 40, \"flip\": " +
                std::to_string(r.flip) +
                "}, {\"op\": \"recv\"}, {\"op\": \"expect_close\", \"timeout_ms\": 5000}]",
            {}, s2c, &keys));
        TransportHolder t;
        ASSERT_TRUE(t.attach(peer.port()));
        ASSERT_TRUE(t.install({}, s2c, keys));
        // Shows that both ends agree on keys and sequence numbers, so the failure of the next read
        // can only come from the flipped byte.
        EXPECT_EQ(readHex(t), "0102");
        DataBuffer db;
        SocketParams sp(nullptr);
        RecordingLog log;
        EXPECT_FALSE(t->readSshPacket(db, false, 10000, sp, log));
        EXPECT_TRUE(sp.m_connectionClosed);
        EXPECT_TRUE(sp.m_fatalError);
        // Nothing of the rejected packet may reach the caller, not even the part decrypted before
        // the MAC was compared.
        EXPECT_EQ(db.getSize(), 0u);
        // A flip in the length field is caught by the length limit, before there is a whole packet
        // whose tag could be checked, so no MAC line is expected for it.
        if (r.flip != 1) {
            EXPECT_TRUE(contains(log, "error: SSH packet MAC is invalid.")) << log.text();
        }
        if (r.flip == 1) {
            expectDisconnectThenClose(peer, 2, "Invalid packet length.");
        } else {
            expectDisconnectThenClose(peer, 5, "MAC error on a received packet.");
        }
    }
}

// Under chacha20-poly1305 (whole blocks without the length field) a server
// can send 36864; elsewhere the largest length of whole blocks is 36860.
TEST(SshPacket, PacketLengthLimitIs36864) {
    SshKeys keys(36);
    SshDirConf s2c{"chacha20-poly1305@openssh.com", "none", false, 0};
    SshPythonPeer peer;
    // packet_length is 1 + fill + padding. The first packet has 1 + 36859 + 4 = 36864, exactly the
    // limit and a multiple of 8. The second has 36865, which is also no whole number of blocks;
    // the expected error is the one for the limit, so that check has to come first.
    ASSERT_TRUE(
        peer.start("[{\"op\": \"send\", \"fill\": 36859, \"padding\": 4},"
                   " {\"op\": \"send\", \"fill\": 36860, \"padding\": 4},"
                   " {\"op\": \"recv\"}, {\"op\": \"expect_close\"}]",
                   {}, s2c, &keys));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    ASSERT_TRUE(t.install({}, s2c, keys));
    DataBuffer db;
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(t->readSshPacket(db, false, 10000, sp, log)) << log.text();
    EXPECT_EQ(db.getSize(), 36859u);
    EXPECT_FALSE(t->readSshPacket(db, false, 10000, sp, log));
    EXPECT_TRUE(contains(log, "error: Invalid packet length"));
    // The log writes the length in hexadecimal: 0x9001 is 36865, one more than the limit of
    // 0x9000.
    EXPECT_TRUE(contains(log, "data: packetLen = 9001"));
    EXPECT_TRUE(sp.m_fatalError);
    expectDisconnectThenClose(peer, 2, "Invalid packet length.");
}

// A padding length that covers the whole packet (or runs past it) leaves no
// payload, not even the message type: the session ends with DISCONNECT
// reason 2 and the well-formed packet after it is not read.
TEST(SshPacket, PaddingThatCoversThePacketEndsTheSession) {
    // Both packets have packet_length 12 and 16 bytes in all, so length and block size are in
    // order and only the padding is wrong. Padding 0x0b = 11 leaves 12 - 1 - 11 = 0 bytes of
    // payload; 0xc8 = 200 runs past the end, where an unsigned subtraction without a check first
    // would wrap to a huge size.
    for (const char* packet :
         {"0000000c0baaaaaaaaaaaaaaaaaaaaaa", "0000000cc8aaaaaaaaaaaaaaaaaaaaaa"}) {
        SCOPED_TRACE(packet);
        SshPythonPeer peer;
        ASSERT_TRUE(peer.start("[{\"op\": \"raw\", \"data\": \"" + std::string(packet) +
                               "\"}, {\"op\": \"send\", \"payload\": \"0506\"},"
                               " {\"op\": \"recv\"}, {\"op\": \"expect_close\"}]"));
        TransportHolder t;
        ASSERT_TRUE(t.attach(peer.port()));
        DataBuffer db;
        SocketParams sp(nullptr);
        RecordingLog log;
        EXPECT_FALSE(t->readSshPacket(db, false, 10000, sp, log));
        EXPECT_EQ(db.getSize(), 0u);
        EXPECT_TRUE(sp.m_connectionClosed);
        EXPECT_TRUE(contains(log, "error: SSH protocol error: Packet padding leaves no payload."))
            << log.text();
        // The peer also sent a valid packet with payload 0506. Reading again must still fail,
        // because the first error ended the session for good.
        EXPECT_FALSE(t->readSshPacket(db, false, 10000, sp, log));
        EXPECT_EQ(db.getSize(), 0u);
        expectDisconnectThenClose(peer, 2, "Packet padding leaves no payload.");
    }
}

// Each direction crosses the wrap within three packets, one under an HMAC and one under
// chacha20-poly1305. A counter that went on to 0x100000000 instead of 0 would change the nonce,
// and the read would fail.
TEST(SshPacket, SequenceNumbersWrapWithoutAKeyExchange) {
    SshKeys keys(9);
    SshDirConf c2s{"aes128-ctr", "hmac-sha2-256", false, 0xFFFFFFFEu};
    SshDirConf s2c{"chacha20-poly1305@openssh.com", "none", false, 0xFFFFFFFFu};
    SshPythonPeer peer;
    ASSERT_TRUE(peer.start("[{\"op\": \"echo\", \"count\": 3}]", c2s, s2c, &keys));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    t->setSequenceNumbersForTest(0xFFFFFFFEu, 0xFFFFFFFFu);
    ASSERT_TRUE(t.install(c2s, s2c, keys));
    for (uint8_t i = 1; i <= 3; ++i) {
        // The first bytes 1 to 3 are also the numbers of DISCONNECT, IGNORE and UNIMPLEMENTED. At
        // this level they are plain payload: readSshPacket is expected to return them without
        // acting on the type.
        ASSERT_TRUE(send(t, Bytes{i, i}));
    }
    for (uint8_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(readHex(t), toHex(Bytes{i, i}));
    }
    // Sent as 0xFFFFFFFE, 0xFFFFFFFF and 0, so 1 is next; read as 0xFFFFFFFF, 0 and 1, so 2 is
    // next.
    EXPECT_EQ(t->outgoingSequenceNumber(), 1u);
    EXPECT_EQ(t->incomingSequenceNumber(), 2u);
}

// zlib both ways; a payload that compresses poorly stores the next 16
// packets; a new installation starts each stream again with 78 9C.
TEST(SshPacket, CompressionAgreesWithPythonZlib) {
    // No cipher: the peer keeps its keys over the re-installation, which
    // only a stateless protection allows.
    SshKeys keys(11);
    SshDirConf c2s{"none", "hmac-sha1", true, 0};
    SshDirConf s2c{"none", "hmac-sha2-256", true, 0};
    SshPythonPeer peer;
    // The 18 packets of the first step are the random one and the 17 built below. Each recv gives
    // one result per packet and the sends give none, hence the 19 results at the end. zlib_restart
    // makes the peer begin a new stream at that step, which has to line up with our second
    // install.
    ASSERT_TRUE(
        peer.start("[{\"op\": \"recv\", \"count\": 18},"
                   " {\"op\": \"send\", \"fill\": 3000}, {\"op\": \"send\", \"payload\": "
                   "\"0a0b0c\"},"
                   " {\"op\": \"recv\", \"zlib_restart\": true},"
                   " {\"op\": \"send\", \"fill\": 500, \"zlib_restart\": true}]",
                   c2s, s2c, &keys));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    ASSERT_TRUE(t.install(c2s, s2c, keys));
    std::vector<Bytes> sent;
    // Random bytes do not shrink, so this packet sets off the storing of the next 16. The 17 that
    // follow are those 16 and one more, which shows that compression comes back.
    sent.push_back(zvtest::randomBytes(1000, 4242));
    for (int i = 0; i < 17; ++i) {
        Bytes b;
        // 200 bytes that repeat every six, so they would shrink a lot if compressed. A size of 200
        // or more on the wire therefore proves that the packet was stored.
        for (int k = 0; k < 100; ++k) {
            b.push_back('a' + (k % 3));
            b.push_back(static_cast<uint8_t>(i));
        }
        sent.push_back(b);
    }
    for (const Bytes& b : sent) {
        ASSERT_TRUE(send(t, b));
    }
    EXPECT_EQ(readHex(t), toHex(Bytes(3000, 0x5a)));
    EXPECT_EQ(readHex(t), "0a0b0c");
    // A re-key that keeps zlib: both streams start again.
    ASSERT_TRUE(t.install(c2s, s2c, keys, 0, 0, true));
    // Sent only after both earlier replies were read, so no packet of the old incoming stream is
    // left to be inflated with the new one.
    ASSERT_TRUE(send(t, Bytes(300, 'z')));
    EXPECT_EQ(readHex(t), toHex(Bytes(500, 0x5a)));

    std::vector<std::string> res = peer.results();
    ASSERT_EQ(res.size(), 19u);
    for (size_t i = 0; i < 18; ++i) {
        PeerPacket p = parsePeerPacket(res[i]);
        ASSERT_TRUE(p.ok) << res[i];
        EXPECT_EQ(p.payload, toHex(sent[i])) << i;
        // What remains of packet_length after the padding length byte and the padding is the
        // payload as compressed.
        const uint32_t compressed = p.packetLength - 1 - p.padding;
        if (i == 0) {
            // The two header bytes open a zlib stream and are not repeated, so among these 18
            // packets only the first is checked for them.
            EXPECT_EQ(p.head, "789c");
        } else if (i <= 16) {
            // Stored DEFLATE blocks carry the data unchanged behind a block header, so the result
            // cannot be smaller than the input.
            EXPECT_GE(compressed, sent[i].size()) << "stored packet " << i;
        } else {
            EXPECT_LT(compressed, sent[i].size()) << "compressed packet " << i;
        }
    }
    // The first packet after the second install. Its 78 9C shows that our side began a new stream
    // and did not carry on the old one.
    PeerPacket after = parsePeerPacket(res[18]);
    ASSERT_TRUE(after.ok) << res[18];
    EXPECT_EQ(after.head, "789c");
    EXPECT_EQ(after.payload, toHex(Bytes(300, 'z')));
}

// One small packet may not inflate past 262,144 bytes: the stream is broken
// and the session ends with DISCONNECT reason 2.
TEST(SshPacket, InflatedPayloadIsBounded) {
    SshDirConf s2c{"none", "none", true, 0};
    SshKeys keys(3);
    SshPythonPeer peer;
    // Both fills are runs of one byte that deflate to a few hundred bytes, far below the packet
    // length limit, so only the inflated size can be refused. 262,144 is the largest accepted and
    // one byte more fails.
    ASSERT_TRUE(
        peer.start("[{\"op\": \"send\", \"fill\": 262144},"
                   " {\"op\": \"send\", \"fill\": 262145},"
                   " {\"op\": \"recv\"}, {\"op\": \"expect_close\"}]",
                   {}, s2c, &keys));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    ASSERT_TRUE(t.install({}, s2c, keys));
    DataBuffer db;
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(t->readSshPacket(db, false, 10000, sp, log)) << log.text();
    EXPECT_EQ(db.getSize(), 262144u);
    EXPECT_FALSE(t->readSshPacket(db, false, 10000, sp, log));
    EXPECT_TRUE(contains(log, "error: Decompressed SSH packet is too large.")) << log.text();
    EXPECT_TRUE(sp.m_connectionClosed);
    // The log names the exact cause, while the peer is told only that the stream is broken; a
    // change to either text has to be made in the matching check.
    expectDisconnectThenClose(peer, 2, "The compressed stream is broken.");
}

// Needs no peer: installNewKeys works on the key buffers alone, so the transport is never
// attached. The listed lines must be in the log, but others may be there too.
TEST(SshPacket, InstallationMessages) {
    struct Row {
        const char* cipherC2S;
        // Length of the outgoing cipher key only; the other five buffers get 64 bytes.
        uint32_t keyBytes;
        // Used for both directions. The value 2 is delayed compression: in a first key exchange it
        // waits for the login to succeed, but in a re-key it starts at once, as the second and
        // third rows show.
        int32_t compression;
        bool rekey;
        // With this set the hmac-sha1 key is cut from its usual 20 bytes to 16, the HMAC_keylen in
        // the last row, although the buffer holds 64.
        bool shortHmac;
        bool ok;
        std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"chacha20-poly1305@openssh.com",
         32,
         0,
         false,
         false,
         false,
         {"error: chacha20 outgoing key size not equal to 64 bytes.", "data: keySize = 32"}},
        {"aes128-ctr",
         64,
         2,
         false,
         false,
         true,
         {"info: Delay compression until after USERAUTH_SUCCESS"}},
        {"aes128-ctr",
         64,
         2,
         true,
         false,
         true,
         {"info: Outgoing compression is now zlib.", "info: Incoming compression is now zlib."}},
        {"aes128-ctr",
         64,
         0,
         false,
         true,
         true,
         {"info: Shortened HMAC key by 4 bytes for buggy server.", "data: HMAC_keylen = 16",
          "info: Outgoing encryption is now AES 128 CTR"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cipherC2S);
        TransportHolder t;
        SshTransport::NewKeys nk;
        nk.cipherC2S = zvtest::sshCipherCode(r.cipherC2S);
        nk.cipherS2C = zvtest::sshCipherCode("aes256-cbc");
        nk.macC2S = zvtest::sshMacCode("hmac-sha1");
        nk.compC2S = r.compression;
        nk.compS2C = r.compression;
        nk.isRekey = r.rekey;
        DataBuffer k[6];
        for (int i = 0; i < 6; ++i) {
            // Slot 2 is the outgoing cipher key. Each slot is filled with its own byte value, 1 to
            // 6, so no two buffers hold the same material.
            ASSERT_TRUE(k[i].appendByteN(static_cast<uint8_t>(i + 1), i == 2 ? r.keyBytes : 64));
            // nk keeps pointers, not copies, so the array k has to stay in scope for as long as nk
            // is used.
            nk.keys[i] = &k[i];
        }
        t->setShortHmacKey(r.shortHmac);
        ASSERT_TRUE(t->setNewKeysForTest(nk));
        RecordingLog log;
        EXPECT_EQ(t->installNewKeys(log), r.ok);
        for (const std::string& line : r.lines) {
            EXPECT_TRUE(contains(log, line)) << line << "\n" << log.text();
        }
    }
}

// Each MAC takes a key of the length RFC 4253 section 7.2 derives for it;
// one byte less is refused (it used to be taken as it came), in either
// direction.
TEST(SshPacket, MacKeysShorterThanTheMacAreRefused) {
    for (const auto& m : zavora::ssh::kMacTable) {
        if (m.id == zavora::ssh::kMacNone) {
            continue;
        }
        for (const bool outgoing : {true, false}) {
            // For hmac-sha1, with a 20-byte key, this tries 19, which must be refused, and 20,
            // which must be installed.
            for (const uint32_t size : {m.keyBytes - 1, m.keyBytes}) {
                SCOPED_TRACE(std::string(m.name) + (outgoing ? " out " : " in ") +
                             std::to_string(size));
                TransportHolder t;
                SshTransport::NewKeys nk;
                nk.cipherC2S = zvtest::sshCipherCode("aes128-ctr");
                nk.cipherS2C = zvtest::sshCipherCode("aes128-ctr");
                // The direction not under test gets hmac-sha2-512 with its full 64-byte key, so a
                // refusal can come only from the key being shortened.
                nk.macC2S = outgoing ? m.id : zvtest::sshMacCode("hmac-sha2-512");
                nk.macS2C = outgoing ? zvtest::sshMacCode("hmac-sha2-512") : m.id;
                DataBuffer k[6];
                for (int i = 0; i < 6; ++i) {
                    // Slot 4 holds the outgoing MAC key and slot 5 the incoming one.
                    const bool theKey = i == (outgoing ? 4 : 5);
                    ASSERT_TRUE(k[i].appendByteN(static_cast<uint8_t>(i + 1), theKey ? size : 64));
                    nk.keys[i] = &k[i];
                }
                ASSERT_TRUE(t->setNewKeysForTest(nk));
                RecordingLog log;
                EXPECT_EQ(t->installNewKeys(log), size == m.keyBytes) << log.text();
                // Checked both ways: the line must appear for the short key and must be absent for
                // the full one, so a refusal for another reason does not pass.
                EXPECT_EQ(contains(log, "error: Key material is too short for the MAC."),
                          size != m.keyBytes)
                    << log.text();
            }
        }
    }
}
