// OpenSSH's strict key exchange (its PROTOCOL file, section 1.10; the fix of
// CVE-2023-48795) against the scripted packet peer, which runs the first
// exchange of the connection from its first packet (curve25519-sha256, an
// Ed25519 host key, then aes128-ctr with hmac-sha2-256):
// - our first KEXINIT offers kex-strict-c-v00@openssh.com, a re-key's does
//   not; a server that offers kex-strict-s-v00@openssh.com gets both
//   sequence numbers started again at every NEWKEYS, which the peer checks
//   in the MACs of what we send; a server that does not is unaffected;
// - a man in the middle that adds an IGNORE before the server's NEWKEYS and
//   removes the server's first packet under the new keys is refused, as is
//   any message but the server's of the exchange during the first exchange,
//   a KEXINIT that is not the server's first packet (whether the message
//   loop or set-up code reads it), and a sequence number that wraps before
//   the first keys.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SshRig.h"
#include "SshTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "ssh/SshTransport.h"
#include "support/RecordingLog.h"
#include "support/SshConnector.h"

namespace {

using zavora::DataBuffer;
using zavora::SocketParams;
using zavora::SshReadParams;
using zvtest::hasLine;
using zvtest::kexStep;
using zvtest::linesStarting;
using zvtest::Msg;
using zvtest::parsePeerPacket;
using zvtest::RecordingLog;
using zvtest::recvStep;
using zvtest::sendStep;
using zvtest::sshDisconnectHex;

const std::string kServiceAccept = Msg().b(6).s("ssh-userauth").hex();
const std::string kExtInfo = Msg().b(7).u(1).s("server-sig-algs").s("ssh-ed25519").hex();
const std::string kIgnore = Msg().b(2).s("").hex();
constexpr const char* kStrictLine = "info: The server keeps strict key exchange.";

std::string strictMember(bool strict) {
    return std::string("\"strict\": ") + (strict ? "true" : "false");
}

// A transport attached to the peer with nothing said yet: the peer's first
// packet is its KEXINIT, which the message loop answers.
struct Fresh {
    bool start(const std::string& steps) {
        if (!peer.start("[" + steps + "]") || !t.attach(peer.port())) {
            return false;
        }
        t->setAnswerKexInit(true);
        return true;
    }
    // Reads until a message comes back to us (its type), or the read
    // fails (-1; rp tells why).
    int next() {
        rp.m_idleTimeoutMs = 5000;
        rp.m_startTick = 0;
        return t->sshReadMessage(rp, sp, log) ? rp.m_messageType : -1;
    }
    // The first exchange read packet by packet by set-up code of its own
    // (as tests/support's connector does), then as next().
    int setUp() {
        if (!zvtest::sshFirstKeyExchange(*t, 5000, sp, log)) {
            return -1;
        }
        return next();
    }
    void sendIgnore() {
        DataBuffer none;
        ASSERT_TRUE(t->sendIgnore(none, sp, log)) << log.text();
    }
    // The session is over for every later read.
    void expectEnded() {
        SshReadParams again;
        again.m_idleTimeoutMs = 5000;
        SocketParams sp2(nullptr);
        zavora::LogNull quiet;
        EXPECT_FALSE(t->sshReadMessage(again, sp2, quiet));
        EXPECT_TRUE(again.m_disconnected);
        EXPECT_FALSE(t->isConnected(quiet));
    }

    zvtest::SshPythonPeer peer;
    zvtest::TransportHolder t;
    SocketParams sp{nullptr};
    RecordingLog log;
    SshReadParams rp;
};

// The first exchange and a re-key, with a server that offers strict key
// exchange and one that does not. Our sequence numbers as the exchanges
// leave them: under strict rules counted from each NEWKEYS, else from the
// start of the connection; the peer checks the MAC of an IGNORE after each
// exchange with the numbers its own rules give.
TEST(SshKexStrict, SequenceNumbersStartAgainAtEveryNewKeys) {
    const struct {
        const char* name;
        bool strict;
        // incoming and outgoing after the first exchange and after the re-key
        uint32_t in1, out1, in2, out2;
    } rows[] = {{"a server with strict key exchange", true, 1, 0, 1, 0},
                {"a server without", false, 4, 3, 8, 7}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh f;
        const std::string more = strictMember(row.strict);
        ASSERT_TRUE(f.start(kexStep("a", "", {kServiceAccept}, 10000, false, more) + "," +
                            recvStep() + "," +
                            kexStep("a", "", {kServiceAccept}, 10000, false, more) + "," +
                            recvStep() + "," + recvStep(300)));
        ASSERT_EQ(f.next(), 6) << f.log.text();
        EXPECT_EQ(f.t->incomingSequenceNumber(), row.in1);
        EXPECT_EQ(f.t->outgoingSequenceNumber(), row.out1);
        f.sendIgnore();
        ASSERT_EQ(f.next(), 6) << f.log.text();
        EXPECT_EQ(f.t->incomingSequenceNumber(), row.in2);
        EXPECT_EQ(f.t->outgoingSequenceNumber(), row.out2);
        f.sendIgnore();
        EXPECT_EQ(hasLine(f.log, kStrictLine), row.strict) << f.log.text();
        EXPECT_TRUE(f.t->isConnected(f.log));

        const std::vector<std::string> res = f.peer.results();
        const char* mode = row.strict ? "strict" : "lax";
        ASSERT_EQ(res.size(), 5u) << ::testing::PrintToString(res);
        // The strict-kex name in our first KEXINIT, not in the re-key's.
        EXPECT_EQ(res[0], std::string("kex 20,30,21 done offered ") + mode);
        EXPECT_EQ(parsePeerPacket(res[1]).payload, kIgnore);
        EXPECT_EQ(res[2], std::string("kex 20,30,21 done - ") + mode);
        EXPECT_EQ(parsePeerPacket(res[3]).payload, kIgnore);
        EXPECT_EQ(res[4], "TIMEOUT");
    }
}

// A man in the middle of the first exchange adds an IGNORE before the
// server's NEWKEYS and removes the server's first packet under the new keys
// (EXT_INFO): under chacha20-poly1305, whose nonce is the sequence number,
// the numbers end up in step and every tag holds. Under
// strict key exchange the IGNORE ends the session (and the numbers started
// again at NEWKEYS would fail the next MAC); the same done to a server that
// does not offer it goes unnoticed, as RFC 4253 alone allows. The control
// passes the packets as they are.
TEST(SshKexStrict, AManInTheMiddleOfTheFirstExchangeIsRefused) {
    const struct {
        const char* name;
        bool strict;
        bool tamper;
        bool connects;
    } rows[] = {{"passed through, strict", true, false, true},
                {"an IGNORE added and EXT_INFO removed, strict", true, true, false},
                {"an IGNORE added and EXT_INFO removed, without strict", false, true, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Fresh f;
        std::string more =
            strictMember(row.strict) + ", \"cipher\": \"chacha20-poly1305@openssh.com\"";
        if (row.tamper) {
            more += ", \"inject_ignore\": true, \"drop_first_after\": true";
        }
        ASSERT_TRUE(f.start(kexStep("a", "", {kExtInfo, kServiceAccept}, 10000, false, more) +
                            ",{\"op\": \"expect_close\", \"timeout_ms\": 2000}"));
        const int type = f.next();
        const std::vector<std::string> res = f.peer.results();
        ASSERT_FALSE(res.empty());
        EXPECT_EQ(res[0],
                  std::string("kex 20,30,21 done offered ") + (row.strict ? "strict" : "lax"));
        if (row.connects) {
            EXPECT_EQ(type, 6) << f.log.text();
            EXPECT_EQ(res.back(), "open");
            continue;
        }
        EXPECT_EQ(type, -1);
        EXPECT_TRUE(f.rp.m_disconnected);
        EXPECT_TRUE(hasLine(f.log,
                            "error: SSH protocol error: Strict key exchange violation: IGNORE "
                            "during the first key exchange."))
            << f.log.text();
        // Our NEWKEYS is out: the server could not read a DISCONNECT.
        EXPECT_TRUE(linesStarting(res, "payload 01").empty()) << ::testing::PrintToString(res);
        EXPECT_EQ(res.back(), "closed");
        f.expectEnded();
    }
}

// Nothing but the exchange may come from a strict server until its NEWKEYS:
// an IGNORE before its KEXINIT (which then is not its first packet), a
// DEBUG, UNIMPLEMENTED or GLOBAL_REQUEST after it, and a number of 30 to 49
// that is not the server's under curve25519 (30 and 32 are a client's, 34
// a group exchange's request, 40 no method's) each end the session with
// DISCONNECT 2 naming the violation, whether the message loop reads the
// first exchange or set-up code reads it packet by packet. The same from a
// server that does not offer strict key exchange is taken as RFC 4253
// allows: 30 and 32 are handed to the caller, 34 and 40 answered with
// UNIMPLEMENTED. With nothing added both connect (the controls).
TEST(SshKexStrict, OnlyTheExchangeMayComeDuringTheFirstExchange) {
    const std::string debug = Msg().b(4).b(0).s("hello").s("").hex();
    const std::string unimplemented = Msg().b(3).u(1).hex();
    const std::string request = Msg().b(80).s("keepalive@openssh.com").b(0).hex();
    const std::string ecdhInit = Msg().b(30).s(std::string(32, '\x09')).hex();
    const std::string gexInit = Msg().b(32).s("\x05").hex();
    const std::string gexRequest = Msg().b(34).u(1024).u(2048).u(8192).hex();
    const std::string type40 = Msg().b(40).u(0).hex();
    constexpr const char* kConnects = "kex 20,30,21 done offered lax";
    constexpr const char* kAnswered = "kex 20,30,3,21 done offered lax";
    enum class Reader { kLoop, kSetUp };
    const struct {
        const char* name;
        Reader reader;
        bool before;            // sent before the KEXINIT, else right after it
        std::string payload;    // empty: nothing added
        const char* violation;  // the text after "Strict key exchange violation: "
        const char* order;      // the peer's kex line under strict rules
        int laxType;            // the first read's message without strict (6: it connects)
        const char* laxOrder;   // the peer's kex line then
    } rows[] = {
        {"nothing added (control)", Reader::kLoop, false, "", nullptr,
         "kex 20,30,21 done offered strict", 6, kConnects},
        {"nothing added, read by set-up code (control)", Reader::kSetUp, false, "", nullptr,
         "kex 20,30,21 done offered strict", 6, kConnects},
        {"IGNORE before the KEXINIT", Reader::kLoop, true, kIgnore,
         "the server's KEXINIT was not its first packet.", "kex 20,1 closed offered strict", 6,
         kConnects},
        {"IGNORE before the KEXINIT, read by set-up code", Reader::kSetUp, true, kIgnore,
         "the server's KEXINIT was not its first packet.", "kex 20,1 closed offered strict", 6,
         kConnects},
        {"DEBUG", Reader::kLoop, false, debug, "DEBUG during the first key exchange.",
         "kex 20,30,1 closed offered strict", 6, kConnects},
        {"UNIMPLEMENTED", Reader::kLoop, false, unimplemented,
         "UNIMPLEMENTED during the first key exchange.", "kex 20,30,1 closed offered strict", 6,
         kConnects},
        {"GLOBAL_REQUEST", Reader::kLoop, false, request,
         "GLOBAL_REQUEST during the first key exchange.", "kex 20,30,1 closed offered strict", 6,
         kConnects},
        {"KEXDH_INIT (30)", Reader::kLoop, false, ecdhInit,
         "KEXDH_INIT during the first key exchange.", "kex 20,30,1 closed offered strict", 30,
         kConnects},
        {"KEX_DH_GEX_INIT (32)", Reader::kLoop, false, gexInit,
         "KEX_DH_GEX_INIT during the first key exchange.", "kex 20,30,1 closed offered strict", 32,
         kConnects},
        {"a group exchange's request (34)", Reader::kLoop, false, gexRequest,
         "34 during the first key exchange.", "kex 20,30,1 closed offered strict", 6, kAnswered},
        {"type 40", Reader::kLoop, false, type40, "40 during the first key exchange.",
         "kex 20,30,1 closed offered strict", 6, kAnswered},
    };
    for (const auto& row : rows) {
        for (const bool strict : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (strict ? ", strict" : ", without strict"));
            const bool refused = strict && !row.payload.empty();
            Fresh f;
            std::string more = strictMember(strict);
            if (!row.before && !row.payload.empty()) {
                more += ", \"during\": [\"" + row.payload + "\"]";
            }
            // A strict server that broke its own rules waits for our end.
            ASSERT_TRUE(f.start(
                (row.before ? sendStep(row.payload) + "," : std::string()) +
                kexStep("a", refused ? "kexinit" : "", {kServiceAccept}, 5000, false, more) +
                (refused ? std::string() : "," + recvStep())));
            int type = row.reader == Reader::kLoop ? f.next() : f.setUp();
            if (!refused) {
                EXPECT_EQ(type, strict ? 6 : row.laxType) << f.log.text();
                if (type != 6 && type != -1) {
                    // Handed to the caller; the exchange goes on at the next read.
                    type = f.next();
                    EXPECT_EQ(type, 6) << f.log.text();
                }
                // The peer, waiting for a packet, checks its MAC under the
                // new keys.
                EXPECT_TRUE(f.t->isConnected(f.log));
                f.sendIgnore();
            }
            const std::vector<std::string> res = f.peer.results();
            const std::vector<std::string> kex = linesStarting(res, "kex ");
            ASSERT_EQ(kex.size(), 1u) << ::testing::PrintToString(res);
            EXPECT_EQ(kex[0], strict ? row.order : row.laxOrder);
            if (!refused) {
                EXPECT_TRUE(linesStarting(res, "payload 01").empty())
                    << ::testing::PrintToString(res);
                EXPECT_EQ(parsePeerPacket(res.back()).payload, kIgnore)
                    << ::testing::PrintToString(res);
                continue;
            }
            const std::string what = std::string("Strict key exchange violation: ") + row.violation;
            EXPECT_EQ(type, -1);
            if (row.reader == Reader::kLoop) {
                EXPECT_TRUE(f.rp.m_disconnected);
            }
            EXPECT_TRUE(f.sp.m_connectionClosed);
            EXPECT_TRUE(hasLine(f.log, "error: SSH protocol error: " + what)) << f.log.text();
            const std::vector<std::string> disc = linesStarting(res, "payload 01");
            // Every row runs, whichever fails.
            EXPECT_EQ(disc.size(), 1u) << ::testing::PrintToString(res);
            if (!disc.empty()) {
                EXPECT_EQ(parsePeerPacket(disc[0]).payload, sshDisconnectHex(2, what));
            }
            f.expectEnded();
        }
    }
}

// A sequence number that wraps before the first keys (ours here: our
// KEXINIT goes out as packet 2^32 - 1) ends a strict first exchange at the
// server's next packet; a server without strict key exchange is unaffected.
TEST(SshKexStrict, ASequenceNumberThatWrapsInTheFirstExchangeIsRefused) {
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict" : "without strict");
        Fresh f;
        ASSERT_TRUE(f.start(kexStep("a", "", {kServiceAccept}, 5000, false, strictMember(strict))));
        f.t->setSequenceNumbersForTest(0xFFFFFFFFu, 0);
        const int type = f.next();
        const std::vector<std::string> res = f.peer.results();
        if (!strict) {
            EXPECT_EQ(type, 6) << f.log.text();
            continue;
        }
        constexpr const char* kWhat =
            "Strict key exchange violation: a sequence number wrapped during the first key "
            "exchange.";
        EXPECT_EQ(type, -1);
        EXPECT_TRUE(hasLine(f.log, std::string("error: SSH protocol error: ") + kWhat))
            << f.log.text();
        const std::vector<std::string> disc = linesStarting(res, "payload 01");
        ASSERT_EQ(disc.size(), 1u) << ::testing::PrintToString(res);
        EXPECT_EQ(parsePeerPacket(disc[0]).payload, sshDisconnectHex(2, kWhat));
        f.expectEnded();
    }
}

}  // namespace
