/*
 * Builds a scripted peer's JSON steps as text and brings a client transport to the state the
 * session tests begin from. The step builders return objects without a trailing comma, so callers
 * join them with commas, and Rig::start adds the outer brackets. The script is fixed before the
 * first open, so the client's calls must follow the order of its recv and send steps. Once the
 * channels are open, ReadOfB and expectLaterReadsFail drive reads on that same transport.
 */
#include "SshRig.h"

#include "core/log/LogNull.h"

namespace zvtest {

using zavora::SshChannel;
using zavora::SshReadParams;
using zavora::SshTransport;

std::string sendStep(const std::string& hex) {
    return "{\"op\": \"send\", \"payload\": \"" + hex + "\"}";
}

std::string recvStep(int timeoutMs) {
    return "{\"op\": \"recv\", \"timeout_ms\": " + std::to_string(timeoutMs) + "}";
}

std::string confirm(uint32_t client, uint32_t server, uint32_t window) {
    return sendStep(Msg().b(91).u(client).u(server).u(window).u(32768).hex());
}

std::string hex32(uint32_t v) { return Msg().u(v).hex(); }

// 5b is 91, the type byte confirm() writes, but the channel number stays a placeholder for the
// peer to fill in, so the text is joined by hand instead of through Msg.
std::string openAndConfirm(int n, uint32_t server, uint32_t window, uint32_t maxPacket) {
    return recvStep() + "," +
           sendStep("5b{chan" + std::to_string(n) + "}" + hex32(server) + hex32(window) +
                    hex32(maxPacket));
}

// The string carries its own length: "hi" for channel 4000 becomes 5e, 00000fa0, 00000002, 6869.
std::string dataFor(uint32_t channel, const std::string& bytes) {
    return sendStep(Msg().b(94).u(channel).s(bytes).hex());
}

std::string kexStep(const std::string& hostKey, const std::string& stop,
                    const std::vector<std::string>& after, int timeoutMs, bool holdReply,
                    const std::string& more) {
    std::string s = "{\"op\": \"kex\", \"hostkey\": \"" + hostKey +
                    "\", \"timeout_ms\": " + std::to_string(timeoutMs) +
                    (holdReply ? ", \"hold_reply\": true" : "");
    if (!stop.empty()) {
        s += ", \"stop\": \"" + stop + "\"";
    }
    if (!more.empty()) {
        // Goes in unescaped, so it must be whole JSON members with no leading comma.
        s += ", " + more;
    }
    s += ", \"after\": [";
    for (size_t i = 0; i < after.size(); ++i) {
        s += (i != 0 ? ", \"" : "\"") + after[i] + "\"";
    }
    return s + "]}";
}

Open::Open(TransportHolder& t, uint32_t localWindow, zavora::SocketParams& sp,
           zavora::LogBase& log) {
    zavora::StringBuffer host("127.0.0.1");
    auto* c = t->createDirectTcpipChannel(host, 80, localWindow, 0x8000);
    SshReadParams rp;
    rp.m_idleTimeoutMs = 5000;
    ok = t->sshTransportOpenChannel(c, num, code, reason, rp, sp, log, disconnected);
}

bool Rig::start(const std::string& steps, bool withReleased, const Protection* protection) {
    // The confirmations below carry kA, kB and kC as literal numbers, so numbering has to be set
    // before the first open.
    SshTransport::setNextChannelNumForTest(static_cast<int32_t>(kA));
    std::string all = "[" + recvStep() + "," + confirm(kA, 7, windowA) + "," + recvStep() + "," +
                      confirm(kB, 8) + ",";
    if (withReleased) {
        all += recvStep() + "," + confirm(kC, 9) + "," + recvStep() + "," +
               sendStep(Msg().b(97).u(kC).hex()) + ",";
    }
    // An open each for A and B; C adds its open and its close.
    setupPackets = withReleased ? 4 : 2;
    const SshDirConf dir = protection != nullptr ? protection->dir : SshDirConf{};
    // The order matters: the port exists only once the peer has started, and the keys go in before
    // any channel is opened.
    if (!peer.start(all + steps + "]", dir, dir,
                    protection != nullptr ? &protection->keys : nullptr) ||
        !t.attach(peer.port()) ||
        (protection != nullptr && !t.install(protection->dir, protection->dir, protection->keys))) {
        return false;
    }
    t->setAnswerKexInit(true);
    if (open(kSmallWindow) != static_cast<int32_t>(kA) ||
        open(SshChannel::kDefaultWindow) != static_cast<int32_t>(kB)) {
        return false;
    }
    if (!withReleased) {
        return true;
    }
    bool disconnected = false;
    SshReadParams rp;
    rp.m_idleTimeoutMs = 5000;
    if (open(SshChannel::kDefaultWindow) != static_cast<int32_t>(kC) ||
        !t->closeChannel(static_cast<int32_t>(kC), disconnected, rp, sp, log)) {
        return false;
    }
    // From here kC is a number that was handed out but has no channel in the pool, which the last
    // check confirms.
    t->releaseChannel(static_cast<int32_t>(kC));
    return !t->channelPool().hasChannel(static_cast<int32_t>(kC));
}

ReadOfB::ReadOfB(Rig& g) {
    rp.m_idleTimeoutMs = 5000;
    // Points into this object, so the bytes read land in got.
    rp.m_dataDest = &got;
    ok = g.t->readChannelDataWait(static_cast<int32_t>(kB), rp, sp, log);
}

void expectLaterReadsFail(Rig& g) {
    zavora::DataBuffer other;
    // Fresh parameters and flags, so a drop or disconnect seen below comes from these reads and
    // not from an earlier one.
    zavora::SocketParams sp2(nullptr);
    bool drop = false;
    zavora::LogNull quiet;
    EXPECT_FALSE(zavora::sshReadTunnelChannel(*g.t, static_cast<int32_t>(kA), other, 5000, sp2,
                                              quiet, drop));
    EXPECT_TRUE(drop);
    SshReadParams again;
    again.m_idleTimeoutMs = 5000;
    EXPECT_FALSE(g.t->sshReadMessage(again, sp2, quiet));
    EXPECT_TRUE(again.m_disconnected);
}

}  // namespace zvtest
