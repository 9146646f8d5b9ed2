// Key re-exchanges started by the scripted packet peer, which runs
// curve25519-sha256@libssh.org with an Ed25519 host key and then speaks
// aes128-ctr with hmac-sha2-256 under the keys it derived:
// - the host key of the first exchange names the server for the session:
//   a re-exchange signed with another key ends the session (DISCONNECT 9)
//   before anything after it is delivered; the same key again completes;
// - between our KEXINIT and our NEWKEYS nothing but the messages of the
//   transport and the exchange goes out (the peer records what came): a
//   send waits and runs the exchange, other messages are held, and all of
//   it arrives after, under the new keys;
// - an exchange that never ends (no answer to KEXINIT, no NEWKEYS) ends the
//   session at the limit of the read or send that waits for it, and the
//   next call fails at once;
// - what is held for the new keys is bounded: a server that floods requests
//   that want a reply while it leaves its exchange unanswered ends the
//   session with little memory spent, and memory that runs out while
//   answering ends the session, never the process.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "SshRig.h"
#include "SshTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "ssh/SshTransport.h"
#include "support/AllocFault.h"
#include "support/ProcessMemory.h"
#include "support/RecordingLog.h"
#include "support/WaitUntil.h"

namespace {

using zavora::DataBuffer;
using zavora::SocketParams;
using zavora::SshReadParams;
using zavora::SshTransport;
using zvtest::dataFor;
using zvtest::expectLaterReadsFail;
using zvtest::hasLine;
using zvtest::kA;
using zvtest::kB;
using zvtest::kexStep;
using zvtest::linesStarting;
using zvtest::Msg;
using zvtest::parsePeerPacket;
using zvtest::RecordingLog;
using zvtest::recvStep;
using zvtest::Rig;
using zvtest::sshDisconnectHex;
using zvtest::steadyMs;
using zvtest::str;

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string dataHex(uint32_t channel, const std::string& bytes) {
    return Msg().b(94).u(channel).s(bytes).hex();
}

// Reads channel A until `want` bytes came or the read fails; the read's
// outcome.
struct ReadOfA {
    ReadOfA(Rig& g, size_t want) {
        for (int i = 0; i < 50 && got.getSize() < want; ++i) {
            SshReadParams r;
            r.m_idleTimeoutMs = 5000;
            r.m_dataDest = &got;
            ok = g.t->readChannelDataWait(static_cast<int32_t>(kA), r, g.sp, log);
            disconnected = r.m_disconnected;
            if (!ok) {
                return;
            }
        }
    }
    DataBuffer got;
    RecordingLog log;
    bool ok = false;
    bool disconnected = false;
};

// Polls the transport until it has answered the server's KEXINIT. A peer
// that answers at once can have the whole exchange run by one poll: a test
// that acts while the exchange runs holds the peer's reply (kexStep's
// holdReply) and releases it with releaseReply.
bool answerKexInit(Rig& g) {
    return zvtest::waitUntil(
        [&] {
            SshReadParams poll;
            poll.m_idleTimeoutMs = 0;
            SocketParams sp(nullptr);
            zavora::LogNull quiet;
            (void)g.t->sshReadMessage(poll, sp, quiet);
            return g.t->keyExchangeInProgress();
        },
        std::chrono::seconds(5));
}

// Our IGNORE, which goes out while the exchange runs (a transport message)
// and lets a peer holding its reply send it.
void releaseReply(Rig& g) {
    RecordingLog log;
    DataBuffer none;
    ASSERT_TRUE(g.t->sendIgnore(none, g.sp, log)) << log.text();
}

const std::string kIgnoreHex = Msg().b(2).u(0).hex();

constexpr const char* kHostKeyChanged = "The server's host key changed in a key re-exchange.";

TEST(SshRekey, AnotherHostKeyInARekeyEndsTheSessionBeforeItsData) {
    const struct {
        const char* name;
        const char* secondKey;
        bool refused;
    } rows[] = {{"the same host key again", "a", false}, {"another host key", "b", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig g;
        ASSERT_TRUE(g.start(kexStep("a", "", {dataHex(kA, "first")}) + "," +
                            kexStep(row.secondKey, "", {dataHex(kA, "second")}) + "," +
                            "{\"op\": \"expect_close\", \"timeout_ms\": 2000}"))
            << g.log.text();
        ReadOfA first(g, 5);
        ASSERT_TRUE(first.ok) << first.log.text();
        EXPECT_EQ(str(first.got), "first");
        zavora::StringBuffer fingerprint;
        g.t->getHostKeyFingerprint(fingerprint);
        const std::string sessionId = zvtest::hexOf(g.t->sessionId());

        ReadOfA second(g, 6);
        const std::vector<std::string> res = g.peer.results();
        const std::vector<std::string> kex = linesStarting(res, "kex ");
        ASSERT_EQ(kex.size(), 2u) << ::testing::PrintToString(res);
        EXPECT_EQ(kex[0], "kex 20,30,21 done");
        EXPECT_EQ(zvtest::hexOf(g.t->sessionId()), sessionId);
        zavora::StringBuffer after;
        g.t->getHostKeyFingerprint(after);
        EXPECT_STREQ(after.getString(), fingerprint.getString());
        if (!row.refused) {
            ASSERT_TRUE(second.ok) << second.log.text();
            EXPECT_EQ(str(second.got), "second");
            EXPECT_EQ(kex[1], "kex 20,30,21 done");
            EXPECT_EQ(res.back(), "open");
            continue;
        }
        // Refused at the reply: no NEWKEYS of ours, the DISCONNECT under the
        // keys of the first exchange, and "second" never handed over.
        EXPECT_FALSE(second.ok);
        EXPECT_TRUE(second.disconnected);
        EXPECT_EQ(second.got.getSize(), 0u);
        EXPECT_TRUE(
            hasLine(second.log, std::string("error: SSH session ended: ") + kHostKeyChanged))
            << second.log.text();
        EXPECT_EQ(kex[1], "kex 20,30,1 closed");
        const std::vector<std::string> sent = linesStarting(res, "payload 01");
        ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(res);
        EXPECT_EQ(parsePeerPacket(sent[0]).payload, sshDisconnectHex(9, kHostKeyChanged));
        expectLaterReadsFail(g);
    }
}

// The server re-keys as we send 120 pieces on A: the send answers its
// KEXINIT when it next looks at what came (after 17 pieces), then waits for
// the new keys; the pieces all arrive, in order, the later ones under the
// new keys. The send starts once the KEXINIT is there to be read, however
// slowly the peer runs.
TEST(SshRekey, ASendWaitsForTheKeyExchangeAndRunsIt) {
    constexpr int kPieces = 120;
    constexpr size_t kPiece = 960;  // a preferred piece of 0, a maximum packet of 32768
    Rig g;
    ASSERT_TRUE(g.start(kexStep("a") + "," + "{\"op\": \"recv_data\", \"total\": " +
                        std::to_string(kPieces) + "}," + recvStep(300)))
        << g.log.text();
    std::string data;
    for (int i = 0; i < kPieces; ++i) {
        data += std::string(kPiece, static_cast<char>('A' + i % 26));
    }
    ASSERT_TRUE(zvtest::waitUntil(
        [&] {
            SocketParams sp(nullptr);
            zavora::LogNull quiet;
            return g.t->waitForData(sp, quiet);
        },
        std::chrono::seconds(5)));
    SshReadParams rp;
    rp.m_totalTimeoutMs_wf = 10000;
    RecordingLog log;
    ASSERT_TRUE(g.t->channelSendData2(static_cast<int32_t>(kA), bytesOf(data),
                                      static_cast<uint32_t>(data.size()), 0, rp, g.sp, log))
        << log.text();
    const std::vector<std::string> res = g.peer.results();
    const std::vector<std::string> kex = linesStarting(res, "kex ");
    ASSERT_EQ(kex.size(), 1u) << ::testing::PrintToString(res);
    EXPECT_EQ(kex[0], "kex 20,30,21 done");
    // Pieces went out before our KEXINIT and after the new keys.
    const auto kexAt = std::find(res.begin(), res.end(), kex[0]);
    EXPECT_EQ(linesStarting({res.begin(), kexAt}, "payload 5e").size(), 17u);
    EXPECT_EQ(linesStarting({kexAt, res.end()}, "payload 5e").size(), kPieces - 17u);
    std::string got;
    for (const std::string& l : linesStarting(res, "payload 5e")) {
        const std::string hex = parsePeerPacket(l).payload;
        const zvtest::Bytes b = zvtest::fromHex(hex.substr(18));
        got.append(b.begin(), b.end());
    }
    EXPECT_TRUE(got == data) << got.size();
    EXPECT_TRUE(linesStarting(res, "MACFAIL").empty()) << ::testing::PrintToString(res);
    EXPECT_EQ(res.back(), "TIMEOUT");
    EXPECT_FALSE(g.t->keyExchangeInProgress());
}

// Our CHANNEL_CLOSE for B, asked for while the exchange runs, is held and
// goes out first under the new keys, where an IGNORE asked for after it goes
// out at once; the send on A that follows waits for the exchange and runs
// it.
TEST(SshRekey, MessagesAskedForDuringTheExchangeGoOutAfterIt) {
    Rig g;
    ASSERT_TRUE(g.start(kexStep("a", "", {}, 10000, true) + "," + recvStep() + "," + recvStep() +
                        "," + recvStep(300)))
        << g.log.text();
    ASSERT_TRUE(answerKexInit(g));
    RecordingLog log;
    ASSERT_TRUE(g.t->channelSendClose(static_cast<int32_t>(kB), g.sp, log)) << log.text();
    releaseReply(g);
    const std::string after = "after the exchange";
    SshReadParams rp;
    rp.m_totalTimeoutMs_wf = 10000;
    ASSERT_TRUE(g.t->channelSendData2(static_cast<int32_t>(kA), bytesOf(after),
                                      static_cast<uint32_t>(after.size()), 0, rp, g.sp, log))
        << log.text();
    const std::vector<std::string> res = g.peer.results();
    ASSERT_EQ(res.size(), g.setupPackets + 5u) << ::testing::PrintToString(res);
    EXPECT_EQ(parsePeerPacket(res[g.setupPackets]).payload, kIgnoreHex);
    EXPECT_EQ(res[g.setupPackets + 1], "kex 20,30,2,21 done");
    EXPECT_EQ(parsePeerPacket(res[g.setupPackets + 2]).payload, Msg().b(97).u(8).hex());
    EXPECT_EQ(parsePeerPacket(res[g.setupPackets + 3]).payload, dataHex(7, after));
    EXPECT_EQ(res.back(), "TIMEOUT");
}

// A key exchange that never ends: the peer answers nothing after its
// KEXINIT, or never sends NEWKEYS. The read or send waiting for it ends the
// session at its limit (DISCONNECT 11 where the keys allow it: not after our
// NEWKEYS), and the next call fails at once. The control completes the
// exchange and delivers what follows.
TEST(SshRekey, AnExchangeThatNeverEndsEndsTheSessionAtTheLimit) {
    enum class Waiter { kRead, kSend };
    const struct {
        const char* name;
        const char* stop;
        Waiter waiter;
        const char* order;
        bool disconnect;
    } rows[] = {
        {"no answer to KEXINIT, a read", "kexinit", Waiter::kRead, "kex 20,30,1 closed", true},
        {"no answer to KEXINIT, a send", "kexinit", Waiter::kSend, "kex 20,30,1 closed", true},
        {"no NEWKEYS, a read", "newkeys", Waiter::kRead, "kex 20,30,21 closed", false},
        {"no NEWKEYS, a send", "newkeys", Waiter::kSend, "kex 20,30,21 closed", false},
        {"the control, a read", "", Waiter::kRead, "kex 20,30,21 done", false},
        {"the control, a send", "", Waiter::kSend, "kex 20,30,2,21 done", false},
    };
    constexpr uint32_t kLimitMs = 1500;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool control = row.stop[0] == '\0';
        Rig g;
        // The exchange is under way before the waiter starts: the session
        // ends when the exchange has run for the waiter's limit, which a
        // KEXINIT read after the waiter started (a slow peer) would leave
        // short of it when the waiter's limit passes. The control's read
        // runs the whole exchange; the control's send holds the reply until
        // our IGNORE, so that the send, not the poll before it, runs it.
        const bool hold = control && row.waiter == Waiter::kSend;
        ASSERT_TRUE(g.start(kexStep("a", row.stop, {dataHex(kB, "late")}, 10000, hold) + "," +
                            recvStep(hold ? 2000 : 300)))
            << g.log.text();
        RecordingLog log;
        SocketParams sp(nullptr);
        bool ok = false;
        bool disconnected = false;
        DataBuffer got;
        const int64_t start = steadyMs();
        if (!control || row.waiter == Waiter::kSend) {
            ASSERT_TRUE(answerKexInit(g));
        }
        if (hold) {
            releaseReply(g);
        }
        if (row.waiter == Waiter::kRead) {
            SshReadParams rp;
            rp.m_idleTimeoutMs = 5000;
            rp.m_totalTimeoutMs_wf = kLimitMs;
            rp.m_dataDest = &got;
            ok = g.t->readChannelDataWait(static_cast<int32_t>(kB), rp, sp, log);
            disconnected = rp.m_disconnected;
        } else {
            SshReadParams rp;
            rp.m_totalTimeoutMs_wf = kLimitMs;
            ok = g.t->channelSendData2(static_cast<int32_t>(kA), bytesOf("x"), 1, 0, rp, sp, log);
            disconnected = rp.m_disconnected;
        }
        const int64_t took = steadyMs() - start;
        const std::vector<std::string> res = g.peer.results();
        const std::vector<std::string> kex = linesStarting(res, "kex ");
        ASSERT_EQ(kex.size(), 1u) << ::testing::PrintToString(res);
        EXPECT_EQ(kex[0], row.order);
        if (control) {
            EXPECT_TRUE(ok) << log.text();
            EXPECT_FALSE(disconnected);
            if (row.waiter == Waiter::kRead) {
                EXPECT_EQ(str(got), "late");
            } else {
                EXPECT_EQ(parsePeerPacket(res.back()).payload, dataHex(7, "x"));
            }
            continue;
        }
        EXPECT_FALSE(ok);
        EXPECT_TRUE(disconnected);
        EXPECT_TRUE(sp.m_timedOut);
        EXPECT_TRUE(sp.m_connectionClosed);
        EXPECT_EQ(got.getSize(), 0u);
        EXPECT_GE(took, kLimitMs - 100);
        EXPECT_LT(took, kLimitMs + 2500);
        EXPECT_TRUE(hasLine(
            log, std::string("error: SSH session ended: ") + SshTransport::kKeyExchangeTimedOut))
            << log.text();
        const std::vector<std::string> disc = linesStarting(res, "payload 01");
        if (row.disconnect) {
            ASSERT_EQ(disc.size(), 1u) << ::testing::PrintToString(res);
            EXPECT_EQ(parsePeerPacket(disc[0]).payload,
                      sshDisconnectHex(11, SshTransport::kKeyExchangeTimedOut));
        } else {
            // The server reads under keys we never installed: nothing is said.
            EXPECT_TRUE(disc.empty()) << ::testing::PrintToString(res);
        }
        // The next call fails at once.
        const int64_t again = steadyMs();
        expectLaterReadsFail(g);
        SocketParams sp2(nullptr);
        SshReadParams rp2;
        rp2.m_totalTimeoutMs_wf = kLimitMs;
        zavora::LogNull quiet;
        EXPECT_FALSE(
            g.t->channelSendData2(static_cast<int32_t>(kA), bytesOf("y"), 1, 0, rp2, sp2, quiet));
        EXPECT_TRUE(rp2.m_disconnected);
        EXPECT_LT(steadyMs() - again, 500);
        EXPECT_FALSE(g.t->isConnected(quiet));
    }
}

// GLOBAL_REQUESTs that want a reply, sent by the server after its KEXINIT
// (RFC 4253 section 7.1 forbids it): their REQUEST_FAILUREs are held for the
// new keys. Within what an exchange needs they all go out after it, in
// order and under the new keys; 50,000 of them while the server never
// answers our KEXINIT end the session once SshTransport::kMaxHeldMessages
// are held (DISCONNECT 2), with the process's peak memory barely moved
// (each held answer once reserved a 20,000-byte buffer: about +200 MB).
TEST(SshRekey, RequestsFloodedDuringAnExchangeAreHeldWithinABound) {
    const std::string request = Msg().b(80).s("keepalive@openssh.com").b(1).hex();
    const struct {
        const char* name;
        const char* stop;
        int requests;
    } rows[] = {{"an exchange that completes", "", 100},
                {"an unanswered exchange", "kexinit", 50000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const bool flood = row.stop[0] != '\0';
        Rig g;
        ASSERT_TRUE(g.start(kexStep("a", row.stop, {dataHex(kB, "late")}, 10000, false,
                                    "\"during\": [\"" + request +
                                        "\"], \"during_repeat\": " + std::to_string(row.requests)) +
                            (flood ? "" : ",{\"op\": \"recv\", \"count\": 100}," + recvStep(300))))
            << g.log.text();
        ASSERT_TRUE(zvtest::resetPeakRss());
        const long before = zvtest::peakRssMib();
        zvtest::ReadOfB b(g);
        const long grown = zvtest::peakRssMib() - before;
        const bool connected = g.t->isConnected(g.log);
        const std::vector<std::string> res = g.peer.results();
        if (!flood) {
            ASSERT_TRUE(b.ok) << b.log.text();
            EXPECT_TRUE(connected);
            EXPECT_EQ(str(b.got), "late");
            EXPECT_EQ(linesStarting(res, "kex ").at(0), "kex 20,30,21 done");
            // Every answer, after our NEWKEYS, under the new keys.
            EXPECT_EQ(linesStarting(res, "payload 52 ").size(), 100u)
                << ::testing::PrintToString(res);
            EXPECT_TRUE(linesStarting(res, "MACFAIL").empty());
            EXPECT_EQ(res.back(), "TIMEOUT");
            continue;
        }
        EXPECT_FALSE(b.ok);
        EXPECT_TRUE(b.rp.m_disconnected);
        EXPECT_TRUE(
            hasLine(b.log, std::string("error: SSH session ended: ") + SshTransport::kTooManyHeld))
            << b.log.text();
        EXPECT_LT(grown, 32) << "MiB";
        // The peer either met our end while it flooded, or read what we sent.
        const std::string& last = res.back();
        EXPECT_TRUE(last.rfind("kex ", 0) == 0 && last.size() > 7 &&
                    last.compare(last.size() - 7, 7, " closed") == 0)
            << ::testing::PrintToString(res);
        expectLaterReadsFail(g);
    }
}

// Allocations of buffers fail while messages arrive that must be kept or
// answered: every allocation, while requests come during an exchange (the
// answer can be neither made nor held) and data for a channel (it cannot be
// kept for its reader); and only the allocation of one growth, where a
// message already made would otherwise be lost: the hold's growth (its
// second step, at 512 bytes: the eighth answer held) and the hand-back of
// a message to the read's caller (its payload into rp.m_dbReturnPayload,
// the two sizes its growth tries). Each ends the session ("Out of
// memory."), after the failure was met (the point was reached), and the
// process goes on.
TEST(SshRekey, MemoryThatRunsOutWhileTakingMessagesInEndsTheSession) {
    const std::string request = Msg().b(80).s("keepalive@openssh.com").b(1).hex();
    // The requests come once our KEXINIT is answered and the peer has
    // stopped waiting for more of the exchange.
    const std::string requests = kexStep("a", "kexinit", {}, 500) +
                                 ",{\"op\": \"send\", \"payload\": \"" + request +
                                 "\", \"repeat\": 20}," + recvStep(2000);
    // Handed back whole: a message the loop leaves to its caller (type 60)
    // and a request for a channel, of 705 and 710 bytes.
    const std::string other = Msg().b(60).s(std::string(700, 'x')).hex();
    const std::string channelRequest = Msg().b(98).u(kB).s(std::string(700, 'r')).b(0).hex();
    const struct {
        const char* name;
        std::string steps;
        bool exchange;
        std::vector<size_t> failing;  // empty: every allocation
    } rows[] = {
        {"requests during an exchange", requests, true, {}},
        {"data for a channel",
         "{\"op\": \"sleep\", \"ms\": 300}," + dataFor(kB, "kept?") + "," + recvStep(2000),
         false,
         {}},
        {"the hold's growth", requests, true, {512}},
        {"a message handed back",
         "{\"op\": \"sleep\", \"ms\": 300}," + zvtest::sendStep(other) + "," + recvStep(2000),
         false,
         {20000, 705 + 400}},
        {"a channel request handed back",
         "{\"op\": \"sleep\", \"ms\": 300}," + zvtest::sendStep(channelRequest) + "," +
             recvStep(2000),
         false,
         {20000, 710 + 400}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig g;
        ASSERT_TRUE(g.start(row.steps)) << g.log.text();
        if (row.exchange) {
            ASSERT_TRUE(answerKexInit(g));
        }
        SshReadParams rp;
        rp.m_idleTimeoutMs = 5000;
        SocketParams sp(nullptr);
        RecordingLog log;
        bool ok = true;
        int failures = 0;
        {
            zvtest::DataBufferAllocFault fault(row.failing);
            for (int i = 0; i < 30 && ok; ++i) {
                ok = g.t->sshReadMessage(rp, sp, log);
            }
            failures = fault.failures();
        }
        EXPECT_GE(failures, 1);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(rp.m_disconnected);
        EXPECT_TRUE(hasLine(log, "error: SSH session ended: Out of memory.")) << log.text();
        expectLaterReadsFail(g);
    }
}

}  // namespace
