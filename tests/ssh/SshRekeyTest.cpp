// Key re-exchanges started by the scripted packet peer, which runs
// curve25519-sha256@libssh.org with an Ed25519 host key and then speaks
// aes128-ctr with hmac-sha2-256 under the keys it derived: the host key of
// the first exchange names the server for the session: a re-exchange signed
// with another key ends the session (DISCONNECT 9) before anything after it
// is delivered; the same key again completes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "SshRig.h"
#include "SshTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTransport.h"
#include "support/RecordingLog.h"
#include "support/WaitUntil.h"

namespace {

using zavora::DataBuffer;
using zavora::SocketParams;
using zavora::SshChannel;
using zavora::SshReadParams;
using zavora::SshTransport;
using zvtest::expectLaterReadsFail;
using zvtest::hasLine;
using zvtest::kA;
using zvtest::kB;
using zvtest::Msg;
using zvtest::parsePeerPacket;
using zvtest::RecordingLog;
using zvtest::recvStep;
using zvtest::Rig;
using zvtest::sshDisconnectHex;
using zvtest::steadyMs;
using zvtest::str;

// The peer's kex step: its host key, where it stops ("" none, "kexinit",
// "newkeys") and the messages it sends under the new keys at once.
std::string kexStep(const std::string& hostKey, const std::string& stop = "",
                    const std::vector<std::string>& after = {}, int timeoutMs = 10000) {
    std::string s = "{\"op\": \"kex\", \"hostkey\": \"" + hostKey +
                    "\", \"timeout_ms\": " + std::to_string(timeoutMs);
    if (!stop.empty()) {
        s += ", \"stop\": \"" + stop + "\"";
    }
    s += ", \"after\": [";
    for (size_t i = 0; i < after.size(); ++i) {
        s += (i != 0 ? ", \"" : "\"") + after[i] + "\"";
    }
    return s + "]}";
}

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

// The lines of the peer's results that start with the prefix.
std::vector<std::string> linesStarting(const std::vector<std::string>& res,
                                       const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : res) {
        if (l.rfind(prefix, 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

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

}  // namespace
