// Messages that break the protocol, sent by the scripted packet peer: each
// malformed, out-of-place or window-overrunning message, and each naming a
// channel we never opened, ends the session with DISCONNECT (its reason and
// description as the peer reads them), the reader waiting on another channel
// gets the failure and none of the bytes the server sent after it, and every
// later read fails too. Its well-formed twin, sent in the same place, is
// taken in and the session goes on. A message of a type we do not know gets
// UNIMPLEMENTED instead (RFC 4253 section 11.4), and a channel the server
// asks to open CHANNEL_OPEN_FAILURE (RFC 4254 section 5.1).

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "SshRig.h"
#include "SshTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "encoding/codec/SshMessage.h"
#include "net/conn/SshTunnelTransport.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTransport.h"
#include "support/RecordingLog.h"

namespace {

using zavora::DataBuffer;
using zavora::SocketParams;
using zavora::SshChannel;
using zavora::SshMessage;
using zavora::SshReadParams;
using zavora::SshTransport;
using zavora::StringBuffer;
namespace ssh = zavora::ssh;
using zvtest::confirm;
using zvtest::dataFor;
using zvtest::expectLaterReadsFail;
using zvtest::kA;
using zvtest::kB;
using zvtest::kC;
using zvtest::kServerWindow;
using zvtest::kSmallWindow;
using zvtest::Msg;
using zvtest::Open;
using zvtest::Protection;
using zvtest::ReadOfB;
using zvtest::RecordingLog;
using zvtest::recvStep;
using zvtest::Rig;
using zvtest::sendStep;
using zvtest::sshDisconnectHex;
using zvtest::SshPythonPeer;
using zvtest::TransportHolder;

// A server KEXINIT with the lists given (the others as our client offers).
std::string kexInit(const std::string& kex) {
    Msg m;
    m.b(20);
    for (int i = 0; i < 16; ++i) {
        m.b(static_cast<uint8_t>(i));
    }
    m.s(kex).s("ssh-ed25519").s("aes128-ctr").s("aes128-ctr").s("hmac-sha1").s("hmac-sha1");
    m.s("none").s("none").s("").s("").b(0).u(0);
    return m.hex();
}

using zvtest::hasLine;
using zvtest::str;

struct Row {
    std::string name;
    std::string bad;
    // The DISCONNECT we owe for it and the packets we send before that.
    uint32_t reason;
    std::string what;
    int badReplies;
    // The well-formed twin (empty: the opens of the rig are its twin, or the
    // live re-key tests), the packets we send for it and what it leaves.
    std::string good;
    int goodReplies;
    std::function<void(Rig&)> check;
    // The rig has C, closed and released.
    bool withReleased = false;
};

std::vector<Row> rows() {
    const std::string k1000(kSmallWindow, 'k');
    const std::string k1001(kSmallWindow + 1, 'k');
    std::vector<Row> r;
    r.push_back({"data whose string runs short", Msg().b(94).u(kA).s("abcdef").cut(3).hex(), 2,
                 "Malformed CHANNEL_DATA message.", 0, Msg().b(94).u(kA).s("abcdef").hex(), 0,
                 [](Rig& g) {
                     g.withA([](SshChannel& a) { EXPECT_EQ(str(a.m_receivedData), "abcdef"); });
                 }});
    r.push_back({"data beyond the window we granted", Msg().b(94).u(kA).s(k1001).hex(), 2,
                 "CHANNEL_DATA beyond the channel's window.", 0, Msg().b(94).u(kA).s(k1000).hex(),
                 0, [](Rig& g) {
                     g.withA([](SshChannel& a) {
                         EXPECT_EQ(a.m_receivedData.getSize(), kSmallWindow);
                         EXPECT_EQ(a.m_localWindowLeft, 0u);
                     });
                 }});
    r.push_back(
        {"extended data without its data", Msg().b(95).u(kA).u(1).hex(), 2,
         "Malformed CHANNEL_EXTENDED_DATA message.", 0, Msg().b(95).u(kA).u(1).s("oops").hex(), 0,
         [](Rig& g) { g.withA([](SshChannel& a) { EXPECT_EQ(str(a.m_receivedData), "oops"); }); }});
    r.push_back(
        {"extended data beyond the window", Msg().b(95).u(kA).u(1).s(k1001).hex(), 2,
         "CHANNEL_EXTENDED_DATA beyond the channel's window.", 0,
         Msg().b(95).u(kA).u(1).s(k1000).hex(), 0, [](Rig& g) {
             g.withA([](SshChannel& a) { EXPECT_EQ(a.m_receivedData.getSize(), kSmallWindow); });
         }});
    r.push_back(
        {"window adjust cut short", Msg().b(93).u(kA).u(100).cut(2).hex(), 2,
         "Malformed CHANNEL_WINDOW_ADJUST message.", 0, Msg().b(93).u(kA).u(100).hex(), 0,
         [](Rig& g) {
             g.withA([](SshChannel& a) { EXPECT_EQ(a.m_serverWindowLeft, kServerWindow + 100); });
         }});
    r.push_back({"window adjust past 2^32-1",
                 Msg().b(93).u(kA).u(0xFFFFFFFFu - kServerWindow + 1).hex(), 2,
                 "CHANNEL_WINDOW_ADJUST beyond 2^32-1 bytes.", 0,
                 Msg().b(93).u(kA).u(0xFFFFFFFFu - kServerWindow).hex(), 0, [](Rig& g) {
                     g.withA([](SshChannel& a) { EXPECT_EQ(a.m_serverWindowLeft, 0xFFFFFFFFu); });
                 }});
    r.push_back({"EOF too short to name its channel", Msg().b(96).u(kA).cut(2).hex(), 2,
                 "Malformed CHANNEL_EOF message.", 0, Msg().b(96).u(kA).hex(), 0,
                 [](Rig& g) { g.withA([](SshChannel& a) { EXPECT_TRUE(a.m_eofReceived); }); }});
    // After the server's CLOSE (answered by ours) nothing may follow.
    r.push_back({"data after the channel's CLOSE",
                 Msg().b(97).u(kA).hex() + "|" + Msg().b(94).u(kA).s("x").hex(), 2,
                 "CHANNEL_DATA for a channel that is not open.", 1,
                 Msg().b(94).u(kA).s("x").hex() + "|" + Msg().b(97).u(kA).hex(), 1, [](Rig& g) {
                     g.withA([](SshChannel& a) {
                         EXPECT_EQ(str(a.m_receivedData), "x");
                         EXPECT_TRUE(a.m_closeReceived && a.m_closeSent);
                     });
                 }});
    r.push_back({"request without want-reply", Msg().b(98).u(kA).s("exit-status").hex(), 2,
                 "Malformed CHANNEL_REQUEST message.", 0,
                 Msg().b(98).u(kA).s("exit-status").b(0).u(3).hex(), 0, [](Rig& g) {
                     g.withA([](SshChannel& a) {
                         EXPECT_TRUE(a.m_exitStatusReceived);
                         EXPECT_EQ(a.m_exitStatus, 3u);
                     });
                 }});
    r.push_back({"exit-status without the status", Msg().b(98).u(kA).s("exit-status").b(0).hex(), 2,
                 "Malformed CHANNEL_REQUEST message.", 0,
                 Msg().b(98).u(kA).s("exit-status").b(0).u(0).hex(), 0, [](Rig& g) {
                     g.withA([](SshChannel& a) { EXPECT_TRUE(a.m_exitStatusReceived); });
                 }});
    r.push_back({"exit-signal cut short", Msg().b(98).u(kA).s("exit-signal").b(0).s("TERM").hex(),
                 2, "Malformed CHANNEL_REQUEST message.", 0,
                 Msg().b(98).u(kA).s("exit-signal").b(0).s("TERM").b(1).s("killed").s("en").hex(),
                 0, [](Rig& g) {
                     g.withA([](SshChannel& a) {
                         EXPECT_STREQ(a.m_exitSignalName.getString(), "TERM");
                         EXPECT_TRUE(a.m_coreDumped);
                     });
                 }});
    r.push_back({"CHANNEL_SUCCESS too short to name its channel", Msg().b(99).u(kA).cut(1).hex(), 2,
                 "Malformed CHANNEL_SUCCESS message.", 0, Msg().b(99).u(kA).hex(), 0, nullptr});
    // The twin of an open's answer is the answer to an open: the rig's own.
    r.push_back(
        {"open confirmation for an open channel", Msg().b(91).u(kA).u(9).u(100).u(100).hex(), 2,
         "CHANNEL_OPEN_CONFIRMATION for a channel that is not being opened.", 0, "", 0, nullptr});
    // A channel the server asks to open is refused (one packet of ours);
    // one whose fixed fields run short cannot even be answered.
    r.push_back({"CHANNEL_OPEN without its maximum packet",
                 Msg().b(90).s("x11").u(77).u(0x200000).hex(), 2, "Malformed CHANNEL_OPEN message.",
                 0, Msg().b(90).s("x11").u(77).u(0x200000).u(32768).s("10.1.2.3").u(6010).hex(), 1,
                 nullptr});
    r.push_back({"global request whose name runs short",
                 Msg().b(80).s("keepalive@openssh.com").cut(4).hex(), 2,
                 "Malformed GLOBAL_REQUEST message.", 0,
                 Msg().b(80).s("no-reply@example").b(0).hex(), 0, nullptr});
    r.push_back({"global request without want-reply", Msg().b(80).s("keepalive@openssh.com").hex(),
                 2, "Malformed GLOBAL_REQUEST message.", 0,
                 Msg().b(80).s("keepalive@openssh.com").b(1).hex(), 1, nullptr});
    r.push_back({"DEBUG without its language tag", Msg().b(4).b(1).s("debug text").hex(), 2,
                 "Malformed DEBUG message.", 0, Msg().b(4).b(1).s("debug text").s("").hex(), 0,
                 nullptr});
    r.push_back({"banner without its language tag", Msg().b(53).s("Welcome").hex(), 2,
                 "Malformed USERAUTH_BANNER message.", 0, Msg().b(53).s("Welcome").s("en").hex(), 0,
                 [](Rig& g) {
                     zavora::XString banner;
                     g.t->getAuthBanner(banner);
                     EXPECT_STREQ(banner.getUtf8(), "Welcome");
                 }});
    r.push_back({"UNIMPLEMENTED without the sequence number", Msg().b(3).u(5).cut(2).hex(), 2,
                 "Malformed UNIMPLEMENTED message.", 0, Msg().b(3).u(5).hex(), 0, nullptr});
    // Our KEXINIT answers the server's before the server's is read; the
    // twin goes on with curve25519's first message.
    r.push_back(
        {"KEXINIT whose lists run short", kexInit("curve25519-sha256@libssh.org").substr(0, 60), 2,
         "Malformed KEXINIT message.", 1, kexInit("curve25519-sha256@libssh.org"), 2, nullptr});
    r.push_back({"KEXINIT without a common method", kexInit("sntrup761x25519-sha512@openssh.com"),
                 3, "Key exchange failed.", 1, kexInit("curve25519-sha256@libssh.org"), 2,
                 nullptr});
    // Out of turn: their twins are the key-exchange messages of the live
    // re-key tests.
    r.push_back({"NEWKEYS without a key exchange", Msg().b(21).hex(), 2,
                 "Unexpected NEWKEYS message.", 0, "", 0, nullptr});
    r.push_back({"KEXDH_REPLY without a key exchange", Msg().b(31).s("K_S").s("f").s("sig").hex(),
                 2, "Unexpected KEX_DH_GEX_GROUP/KEXDH_REPLY message.", 0, "", 0, nullptr});
    // Each channel message for a number we never sent in a CHANNEL_OPEN:
    // just past and just below the handed-out ones, 0, 2^32-1 and a stray
    // one. Its twin names C, which we closed and released: a late message
    // of a race, dropped without an answer (the requests want one).
    const struct {
        const char* name;
        uint8_t type;
        uint32_t never;
        std::string rest;
    } strays[] = {
        {"CHANNEL_OPEN_CONFIRMATION", 91, kC + 1, Msg().u(9).u(100).u(32768).hex()},
        {"CHANNEL_OPEN_FAILURE", 92, 0, Msg().u(2).s("refused").s("").hex()},
        {"CHANNEL_WINDOW_ADJUST", 93, 0x7777, Msg().u(100).hex()},
        {"CHANNEL_DATA", 94, kC + 1, Msg().s("stray").hex()},
        {"CHANNEL_EXTENDED_DATA", 95, kA - 1, Msg().u(1).s("stray").hex()},
        {"CHANNEL_EOF", 96, 0, ""},
        {"CHANNEL_CLOSE", 97, 0xFFFFFFFFu, ""},
        {"CHANNEL_REQUEST", 98, kC + 1, Msg().s("env").b(1).s("A").s("b").hex()},
        {"CHANNEL_SUCCESS", 99, kA - 1, ""},
        {"CHANNEL_FAILURE", 100, 0x7777, ""},
    };
    for (const auto& m : strays) {
        r.push_back({std::string(m.name) + " for a number never handed out",
                     Msg().b(m.type).u(m.never).hex() + m.rest, 2,
                     std::string(m.name) + " for a channel that was never opened.", 0,
                     Msg().b(m.type).u(kC).hex() + m.rest, 0, nullptr, true});
    }
    return r;
}

std::string sendSteps(const std::string& messages) {
    std::string out;
    size_t at = 0;
    while (at <= messages.size()) {
        const size_t bar = messages.find('|', at);
        const std::string one = messages.substr(at, bar - at);
        if (!one.empty()) {
            out += sendStep(one) + ",";
        }
        if (bar == std::string::npos) {
            break;
        }
        at = bar + 1;
    }
    return out;
}

std::string repeat(const std::string& step, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += step + ",";
    }
    return out;
}

TEST(SshProtocolError, EachFaultEndsTheSessionAndItsTwinIsTakenIn) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // The fault, then data for B that must never reach the reader.
        {
            Rig g;
            ASSERT_TRUE(g.start(sendSteps(row.bad) + dataFor(kB, "late") + "," +
                                    repeat(recvStep(), row.badReplies + 1) +
                                    "{\"op\": \"expect_close\"}",
                                row.withReleased))
                << g.log.text();
            DataBuffer got;
            SshReadParams rp;
            rp.m_idleTimeoutMs = 5000;
            rp.m_dataDest = &got;
            RecordingLog log;
            EXPECT_FALSE(g.t->readChannelDataWait(static_cast<int32_t>(kB), rp, g.sp, log));
            EXPECT_TRUE(rp.m_disconnected);
            EXPECT_TRUE(g.sp.m_connectionClosed);
            EXPECT_EQ(got.getSize(), 0u);
            EXPECT_TRUE(hasLine(log, "error: SSH protocol error: " + row.what)) << log.text();
            expectLaterReadsFail(g);
            const std::vector<std::string> res = g.peer.results();
            ASSERT_EQ(res.size(), g.setupPackets + row.badReplies + 2u)
                << ::testing::PrintToString(res);
            EXPECT_EQ(zvtest::parsePeerPacket(res[g.setupPackets + row.badReplies]).payload,
                      sshDisconnectHex(row.reason, row.what));
            EXPECT_EQ(res.back(), "closed");
        }
        // The twin, then data for B, which the reader gets.
        Rig g;
        ASSERT_TRUE(g.start(sendSteps(row.good) + dataFor(kB, "next") + "," +
                                repeat(recvStep(), row.goodReplies) + recvStep(300),
                            row.withReleased))
            << g.log.text();
        DataBuffer got;
        SshReadParams rp;
        rp.m_idleTimeoutMs = 5000;
        rp.m_dataDest = &got;
        RecordingLog log;
        ASSERT_TRUE(g.t->readChannelDataWait(static_cast<int32_t>(kB), rp, g.sp, log))
            << log.text();
        EXPECT_EQ(str(got), "next");
        EXPECT_FALSE(rp.m_disconnected);
        if (row.check) {
            row.check(g);
        }
        if (row.withReleased) {
            EXPECT_TRUE(
                hasLine(log, "info: Discarding a message for a channel that no longer exists."))
                << log.text();
        }
        const std::vector<std::string> res = g.peer.results();
        ASSERT_EQ(res.size(), g.setupPackets + row.goodReplies + 1u)
            << ::testing::PrintToString(res);
        // Nothing more was sent: no DISCONNECT.
        EXPECT_EQ(res.back(), "TIMEOUT");
    }
}

// Faults in the answer to an open reach the opener, which is the caller
// waiting then; the twins open the channel or refuse it with the server's
// reason, and the session goes on.
TEST(SshProtocolError, FaultsDuringAnOpenEndTheSession) {
    struct OpenRow {
        const char* name;
        std::string bad;
        std::string what;
        std::string good;
        bool goodOpens;
    };
    const OpenRow openRows[] = {
        {"confirmation without the maximum packet", Msg().b(91).u(kA).u(7).u(100).hex(),
         "Malformed CHANNEL_OPEN_CONFIRMATION message.",
         Msg().b(91).u(kA).u(7).u(100).u(32768).hex(), true},
        {"failure whose description runs short", Msg().b(92).u(kA).u(2).s("refused").cut(2).hex(),
         "Malformed CHANNEL_OPEN_FAILURE message.", Msg().b(92).u(kA).u(2).s("refused").s("").hex(),
         false},
        {"data before the confirmation",
         Msg().b(94).u(kA).s("early").hex() + "|" + Msg().b(91).u(kA).u(7).u(100).u(32768).hex(),
         "CHANNEL_DATA for a channel that is not open.",
         Msg().b(91).u(kA).u(7).u(100).u(32768).hex() + "|" + Msg().b(94).u(kA).s("early").hex(),
         true},
        {"window adjust before the confirmation",
         Msg().b(93).u(kA).u(5).hex() + "|" + Msg().b(91).u(kA).u(7).u(100).u(32768).hex(),
         "CHANNEL_WINDOW_ADJUST for a channel that is not open.",
         Msg().b(91).u(kA).u(7).u(100).u(32768).hex() + "|" + Msg().b(93).u(kA).u(5).hex(), true},
    };
    for (const OpenRow& row : openRows) {
        SCOPED_TRACE(row.name);
        for (bool twin : {false, true}) {
            SshTransport::setNextChannelNumForTest(static_cast<int32_t>(kA));
            SshPythonPeer peer;
            const std::string tail =
                twin ? recvStep(300) : recvStep() + ", {\"op\": \"expect_close\"}";
            ASSERT_TRUE(peer.start("[" + recvStep() + "," + sendSteps(twin ? row.good : row.bad) +
                                   tail + "]"));
            TransportHolder t;
            ASSERT_TRUE(t.attach(peer.port()));
            SocketParams sp(nullptr);
            RecordingLog log;
            const Open open(t, SshChannel::kDefaultWindow, sp, log);
            const bool opened = open.ok;
            const bool disc = open.disconnected;
            const std::vector<std::string> res = peer.results();
            ASSERT_EQ(res.size(), twin ? 2u : 3u) << ::testing::PrintToString(res);
            if (!twin) {
                EXPECT_FALSE(opened);
                EXPECT_TRUE(disc);
                EXPECT_TRUE(hasLine(log, "error: SSH protocol error: " + row.what)) << log.text();
                EXPECT_EQ(zvtest::parsePeerPacket(res[1]).payload, sshDisconnectHex(2, row.what));
                EXPECT_EQ(res[2], "closed");
                EXPECT_EQ(t->channelPool().openCount(), 0);
                continue;
            }
            EXPECT_EQ(opened, row.goodOpens) << log.text();
            EXPECT_FALSE(disc);
            if (!row.goodOpens) {
                EXPECT_EQ(open.code, 2u);
                EXPECT_STREQ(open.reason.getString(), "refused");
            }
            EXPECT_EQ(res[1], "TIMEOUT");
            EXPECT_FALSE(hasLine(log, "error: SSH protocol error: " + row.what));
        }
    }
}

// How a packet that breaks the protocol ends the session: the waiting read
// fails with the disconnected and connection-closed flags and none of the
// data, the log says why, every later read fails, and the peer decodes our
// DISCONNECT (reason and text) after the rig's packets, then sees the close.
void expectEndedByPacket(Rig& g, const ReadOfB& r, uint32_t reason, const std::string& what) {
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.rp.m_disconnected);
    EXPECT_TRUE(r.sp.m_connectionClosed);
    EXPECT_EQ(r.got.getSize(), 0u);
    EXPECT_TRUE(hasLine(r.log, "error: SSH protocol error: " + what)) << r.log.text();
    expectLaterReadsFail(g);
    const std::vector<std::string> res = g.peer.results();
    ASSERT_EQ(res.size(), g.setupPackets + 2u) << ::testing::PrintToString(res);
    EXPECT_EQ(zvtest::parsePeerPacket(res[g.setupPackets]).payload, sshDisconnectHex(reason, what));
    EXPECT_EQ(res.back(), "closed");
}

// RFC 4253 sections 6.4 and 11.1: a packet whose MAC or tag does not match
// (one byte of it flipped on the wire, with keys in use) ends the session
// with DISCONNECT reason 5, sent under our keys, which still work; the
// reader waiting then gets the failure and every later read fails at once.
// The same packet unflipped is read.
TEST(SshProtocolError, AFailedMacEndsTheSessionWithMacError) {
    struct MacRow {
        const char* cipher;
        const char* mac;
        int flip;
    };
    const MacRow macRows[] = {
        {"chacha20-poly1305@openssh.com", "none", -1},  // the tag
        {"chacha20-poly1305@openssh.com", "none", 6},   // the body
        {"aes128-ctr", "hmac-sha2-256", -1},            // the MAC
        {"aes256-cbc", "hmac-sha1", 20},                // the body's second block
        {"none", "hmac-md5", 9},                        // the payload in the clear
    };
    const std::string what = "MAC error on a received packet.";
    const std::string late = Msg().b(94).u(kB).s("late").hex();
    for (const MacRow& row : macRows) {
        for (const bool twin : {false, true}) {
            SCOPED_TRACE(std::string(row.cipher) + " " + std::to_string(row.flip) +
                         (twin ? " twin" : ""));
            const Protection protection{{row.cipher, row.mac, false, 0}, zvtest::SshKeys(31)};
            const std::string send = "{\"op\": \"send\", \"payload\": \"" + late + "\"" +
                                     (twin ? "" : ", \"flip\": " + std::to_string(row.flip)) + "}";
            const std::string tail =
                twin ? recvStep(300) : recvStep() + ", {\"op\": \"expect_close\"}";
            Rig g;
            ASSERT_TRUE(g.start(send + "," + tail, false, &protection)) << g.log.text();
            const ReadOfB r(g);
            if (twin) {
                EXPECT_TRUE(r.ok) << r.log.text();
                EXPECT_EQ(str(r.got), "late");
                const std::vector<std::string> res = g.peer.results();
                ASSERT_EQ(res.size(), 3u) << ::testing::PrintToString(res);
                EXPECT_EQ(res[2], "TIMEOUT");
                continue;
            }
            EXPECT_TRUE(hasLine(r.log, "error: SSH packet MAC is invalid.")) << r.log.text();
            expectEndedByPacket(g, r, 5, what);
        }
    }
}

// RFC 4253 section 6, the framing under the protection of a direction:
// whole blocks of `block` bytes, the length field counted except under
// chacha20-poly1305, whose length is encrypted on its own.
struct Framing {
    uint32_t block;
    bool chacha;
    bool whole(uint32_t packetLength) const {
        return (chacha ? packetLength : packetLength + 4) % block == 0;
    }
    // The least padding, at least `least` bytes, that makes a packet of an
    // n-byte payload whole blocks.
    uint32_t padding(uint32_t n, uint32_t least) const {
        uint32_t p = least;
        while (!whole(n + 1 + p)) {
            ++p;
        }
        return p;
    }
};

// One packet the peer sends: the payload, and when given the padding length
// and the packet_length it writes instead of the true one.
std::string packetStep(const std::string& hex, int padding = -1, int64_t length = -1) {
    std::string step = "{\"op\": \"send\", \"payload\": \"" + hex + "\"";
    if (padding >= 0) {
        step += ", \"padding\": " + std::to_string(padding);
    }
    if (length >= 0) {
        step += ", \"length\": " + std::to_string(length);
    }
    return step + "}";
}

// CHANNEL_DATA for B: 9 bytes and the data.
std::string dataForB(const std::string& bytes) { return Msg().b(94).u(kB).s(bytes).hex(); }

struct FramingRow {
    std::string name;
    std::string bad;
    std::string what;
    // The twin and the bytes it brings the reader of B.
    std::string twin;
    std::string twinData;
};

std::vector<FramingRow> framingRows(const Framing& f) {
    const std::string length = "Invalid packet length.";
    const std::string next = dataForB("next");
    std::vector<FramingRow> r;
    for (int64_t n : {0, 1, 4}) {
        const std::string data = "twin of " + std::to_string(n);
        r.push_back({"packet_length " + std::to_string(n), packetStep(next, -1, n), length,
                     packetStep(dataForB(data)), data});
    }
    // Padding 4 and the first whole length past 36864; the twin has the last
    // whole length within it. The payload is the packet_length less 5.
    uint32_t over = ssh::kMaxPacketLength + 1;
    while (!f.whole(over)) {
        ++over;
    }
    uint32_t most = ssh::kMaxPacketLength;
    while (!f.whole(most)) {
        --most;
    }
    const std::string fits(most - 5 - 9, 'm');
    r.push_back({"packet_length " + std::to_string(over) + " past the maximum",
                 packetStep(dataForB(std::string(over - 5 - 9, 'o')), 4), length,
                 packetStep(dataForB(fits), 4), fits});
    r.push_back({"a packet_length of no whole number of blocks",
                 packetStep(next, static_cast<int>(f.padding(13, 4) + 1)),
                 "Packet length is not a multiple of the cipher block size.",
                 packetStep(dataForB("whole blocks")), "whole blocks"});
    // The shortest data for whole blocks with 3 and with 4 bytes of padding.
    uint32_t k3 = 1;
    while (!f.whole(9 + k3 + 1 + 3)) {
        ++k3;
    }
    uint32_t k4 = 1;
    while (!f.whole(9 + k4 + 1 + 4)) {
        ++k4;
    }
    r.push_back({"3 bytes of padding", packetStep(dataForB(std::string(k3, '3')), 3),
                 "Packet padding is shorter than 4 bytes.",
                 packetStep(dataForB(std::string(k4, '4')), 4), std::string(k4, '4')});
    // No payload at all; the twin of the same length carries a lone IGNORE
    // type byte (ignored unread), then data.
    const uint32_t cover = f.padding(0, 4);
    r.push_back(
        {"padding as long as the packet", packetStep("", static_cast<int>(cover)),
         "Packet padding leaves no payload.",
         packetStep("02", static_cast<int>(cover - 1)) + "," + packetStep(dataForB("after IGNORE")),
         "after IGNORE"});
    return r;
}

struct FramingCase {
    const char* cipher;
    const char* mac;
    Framing framing;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.cipher << " " << c.mac; }

class SshPacketFraming : public ::testing::TestWithParam<FramingCase> {};

// Each framing that breaks RFC 4253 section 6, before keys and under a CBC,
// a CTR and the chacha20-poly1305 cipher. The peer writes the broken packet
// as it writes any (encrypted, MACed or tagged under the keys in use), so
// only its framing is wrong: packet_length 0, 1 or 4, past the 36,864 we
// accept or of no whole number of blocks, 3 bytes of padding, and padding
// that leaves no payload. It reaches a reader already waiting on channel B;
// the session ends with DISCONNECT reason 2, which the peer decodes, the
// reader gets the failure and not the data sent after it, and every later
// read fails. The well-formed twins, in one session, reach the reader in
// order, the largest packet we accept among them.
TEST_P(SshPacketFraming, EachBrokenFramingEndsTheSessionAndItsTwinIsRead) {
    const FramingCase& c = GetParam();
    const bool keyed = std::string(c.cipher) != "none";
    const Protection protection{{c.cipher, c.mac, false, 0}, zvtest::SshKeys(41)};
    const std::string waiting = "{\"op\": \"sleep\", \"ms\": 100},";
    const std::vector<FramingRow> rows = framingRows(c.framing);
    for (const FramingRow& row : rows) {
        SCOPED_TRACE(row.name);
        Rig g;
        ASSERT_TRUE(g.start(waiting + row.bad + "," + dataFor(kB, "late") + "," + recvStep() +
                                ", {\"op\": \"expect_close\"}",
                            false, keyed ? &protection : nullptr))
            << g.log.text();
        expectEndedByPacket(g, ReadOfB(g), 2, row.what);
    }

    std::string twins;
    std::string want;
    for (const FramingRow& row : rows) {
        twins += row.twin + ",";
        want += row.twinData;
    }
    Rig g;
    ASSERT_TRUE(g.start(waiting + twins + recvStep(300), false, keyed ? &protection : nullptr))
        << g.log.text();
    std::string all;
    while (all.size() < want.size()) {
        const ReadOfB r(g);
        ASSERT_TRUE(r.ok) << r.log.text();
        ASSERT_NE(r.got.getSize(), 0u);
        all += str(r.got);
    }
    EXPECT_EQ(all, want);
    const std::vector<std::string> res = g.peer.results();
    ASSERT_EQ(res.size(), g.setupPackets + 1u) << ::testing::PrintToString(res);
    // Nothing more was sent: no DISCONNECT.
    EXPECT_EQ(res.back(), "TIMEOUT");
}

INSTANTIATE_TEST_SUITE_P(BeforeAndAfterKeys, SshPacketFraming,
                         ::testing::Values(FramingCase{"none", "none", {8, false}},
                                           FramingCase{"aes128-cbc", "hmac-sha1", {16, false}},
                                           FramingCase{"aes256-ctr", "hmac-sha2-256", {16, false}},
                                           FramingCase{
                                               "chacha20-poly1305@openssh.com", "none", {8, true}}),
                         [](const ::testing::TestParamInfo<FramingCase>& param) {
                             return zvtest::cipherTestName(param.param.cipher);
                         });

// RFC 4253 section 11.4: a message of a type we do not know (EXT_INFO, which
// we never asked for, and one of the local-extension range) is answered
// with UNIMPLEMENTED naming its sequence number; the read goes on to the
// next message.
TEST(SshProtocolError, UnknownTypesGetUnimplemented) {
    SshPythonPeer peer;
    ASSERT_TRUE(peer.start("[" + sendStep(Msg().b(7).u(0).hex()) + "," +
                           sendStep(Msg().b(0xc0).s("local").hex()) + "," +
                           sendStep(Msg().b(60).u(1).hex()) + "," + recvStep() + "," + recvStep() +
                           "," + recvStep(300) + "]"));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    SocketParams sp(nullptr);
    RecordingLog log;
    SshReadParams rp;
    rp.m_idleTimeoutMs = 5000;
    ASSERT_TRUE(t->sshReadMessage(rp, sp, log)) << log.text();
    EXPECT_EQ(rp.m_messageType, 60);
    EXPECT_EQ(rp.m_messageCount, 3u);
    const std::vector<std::string> res = peer.results();
    ASSERT_EQ(res.size(), 3u);
    EXPECT_EQ(zvtest::parsePeerPacket(res[0]).payload, "0300000000");
    EXPECT_EQ(zvtest::parsePeerPacket(res[1]).payload, "0300000001");
    EXPECT_EQ(res[2], "TIMEOUT");
}

// RFC 4254 section 5.1: a CHANNEL_OPEN is answered with
// CHANNEL_OPEN_FAILURE naming the sender's channel: the types that RFC
// defines as administratively prohibited (1), others as unknown (3). The
// session goes on: the reader of B gets what follows.
TEST(SshServerOpen, EachChannelOpenGetsAFailureToItsSenderChannel) {
    struct OpenRow {
        std::string open;
        uint32_t sender;
        uint32_t reason;
    };
    const std::string known = "Channels are not opened at the server's request.";
    const std::string unknown = "Unknown channel type.";
    const OpenRow rows[] = {
        {Msg()
             .b(90)
             .s("forwarded-tcpip")
             .u(77)
             .u(0x200000)
             .u(32768)
             .s("127.0.0.1")
             .u(8022)
             .s("10.1.2.3")
             .u(40000)
             .hex(),
         77, 1},
        {Msg().b(90).s("x11").u(78).u(0x200000).u(32768).s("10.1.2.3").u(6010).hex(), 78, 1},
        {Msg().b(90).s("session").u(0).u(0x200000).u(32768).hex(), 0, 1},
        {Msg().b(90).s("auth-agent@openssh.com").u(0xFFFFFFFFu).u(0).u(0).hex(), 0xFFFFFFFFu, 3},
        {Msg().b(90).s("no-such-type").u(80).u(1).u(1).s("extra").hex(), 80, 3},
    };
    std::string steps;
    for (const OpenRow& r : rows) {
        steps += sendStep(r.open) + ",";
    }
    steps += dataFor(kB, "after") + ",";
    for (size_t i = 0; i < std::size(rows); ++i) {
        steps += recvStep() + ",";
    }
    steps += recvStep(300);
    Rig g;
    ASSERT_TRUE(g.start(steps)) << g.log.text();
    const ReadOfB r(g);
    ASSERT_TRUE(r.ok) << r.log.text();
    EXPECT_EQ(str(r.got), "after");
    EXPECT_FALSE(r.rp.m_disconnected);
    const std::vector<std::string> res = g.peer.results();
    ASSERT_EQ(res.size(), g.setupPackets + std::size(rows) + 1) << ::testing::PrintToString(res);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const OpenRow& row = rows[i];
        SCOPED_TRACE(i);
        const std::string& what = row.reason == 1 ? known : unknown;
        EXPECT_EQ(zvtest::parsePeerPacket(res[g.setupPackets + i]).payload,
                  Msg().b(92).u(row.sender).u(row.reason).s(what).s("").hex());
    }
    EXPECT_EQ(res.back(), "TIMEOUT");
}

}  // namespace
