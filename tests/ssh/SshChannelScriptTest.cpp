// SSH channels against the scripted packet peer, for what sshd does not
// produce: the piece sizes for a given maximum packet, a window that never
// opens, data and requests for other and released channels,
// window grants for a channel nobody reads, malformed open replies; and
// the channel pool's rules as one table.

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's runtime counts the heap (its header is not installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SshRig.h"
#include "SshTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "core/text/StringBuffer.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/SshChannel.h"
#include "ssh/SshChannelPool.h"
#include "ssh/SshTransport.h"
#include "support/Mutate.h"
#include "support/RecordingLog.h"

namespace {

using zavora::DataBuffer;
using zavora::SocketParams;
using zavora::SshChannel;
using zavora::SshChannelPool;
using zavora::SshReadParams;
using zavora::SshTransport;
using zavora::StringBuffer;
using zvtest::hex32;
using zvtest::Msg;
using zvtest::openAndConfirm;
using zvtest::RecordingLog;
using zvtest::sendStep;
using zvtest::SshPythonPeer;
using zvtest::TransportHolder;

std::string recvStep(int timeoutMs = 5000, int count = 1) {
    return "{\"op\": \"recv\", \"timeout_ms\": " + std::to_string(timeoutMs) +
           ", \"count\": " + std::to_string(count) + "}";
}

std::string sendHex(const std::string& payload, const std::string& more = "") {
    return "{\"op\": \"send\", \"payload\": \"" + payload + "\"" + more + "}";
}

std::string dataFor(int n, const std::string& bytesHex) {
    return sendHex("5e{chan" + std::to_string(n) + "}" + hex32(bytesHex.size() / 2) + bytesHex);
}

using zvtest::hasLine;
using zvtest::str;

int32_t openDirect(TransportHolder& t, SocketParams& sp, zavora::LogBase& log) {
    StringBuffer host("127.0.0.1");
    auto* c = t->createDirectTcpipChannel(host, 80, 0x200000, 0x8000);
    int32_t num = -1;
    uint32_t code = 0;
    StringBuffer reason;
    bool disc = false;
    SshReadParams rp;
    rp.m_idleTimeoutMs = 5000;
    (void)t->sshTransportOpenChannel(c, num, code, reason, rp, sp, log, disc);
    return num;
}

bool readInto(TransportHolder& t, int32_t num, DataBuffer& out, size_t want, SocketParams& sp,
              zavora::LogBase& log) {
    for (int i = 0; i < 10000 && out.getSize() < want; ++i) {
        SshReadParams rp;
        rp.m_idleTimeoutMs = 5000;
        rp.m_dataDest = &out;
        if (!t->readChannelDataWait(num, rp, sp, log) || rp.m_receivedEof || rp.m_receivedClose) {
            return false;
        }
    }
    return out.getSize() == want;
}

TEST(SshChannelScript, PieceSizesFollowTheServersMaximumPacket) {
    struct Row {
        uint32_t maxPacket;
        uint32_t preferred;
        uint32_t piece;
    };
    const Row rows[] = {{32768, 0, 960}, {32768, 65536, 32704}, {512, 65536, 448}, {512, 0, 448}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.maxPacket) + " " + std::to_string(row.preferred));
        SshPythonPeer peer;
        ASSERT_TRUE(peer.start("[" + openAndConfirm(0, 7, 0x100000, row.maxPacket) + "," +
                               recvStep(5000, 3) + "]"));
        TransportHolder t;
        ASSERT_TRUE(t.attach(peer.port()));
        SocketParams sp(nullptr);
        RecordingLog log;
        const int32_t num = openDirect(t, sp, log);
        ASSERT_NE(num, -1) << log.text();
        const std::string data(2 * row.piece + 5, 'q');
        SshReadParams rp;
        ASSERT_TRUE(t->channelSendData2(num, reinterpret_cast<const uint8_t*>(data.data()),
                                        static_cast<uint32_t>(data.size()), row.preferred, rp, sp,
                                        log))
            << log.text();
        const std::vector<std::string> res = peer.results();
        ASSERT_EQ(res.size(), 4u);
        const uint32_t want[] = {row.piece, row.piece, 5};
        for (int i = 0; i < 3; ++i) {
            const zvtest::PeerPacket p = zvtest::parsePeerPacket(res[1 + i]);
            ASSERT_TRUE(p.ok) << res[1 + i];
            EXPECT_EQ(p.payload.substr(0, 18), "5e00000007" + hex32(want[i]));
            EXPECT_EQ(p.payload.size(), 18 + 2 * want[i]);
            EXPECT_LE(p.packetLength + 4, row.maxPacket);
        }
        SshChannel* c = t->checkoutSshChannel(num);
        EXPECT_EQ(c->m_serverWindowLeft, 0x100000 - data.size());
        t->returnChannel(c);
    }
}

std::atomic<uint32_t> g_tick{1000};
uint32_t fastTick() { return g_tick.fetch_add(700); }

// Under a clock that runs fast, a window that never opens ends the send
// after 60 s: the send's default limit, and without a limit the longest
// wait. With a limit of its own the send fails alone: nothing of it went
// out, so the caller knows what the server took, and the session goes on.
// Without one the transport has waited the longest it waits for a server
// that keeps its window shut, and the session ends: DISCONNECT reason 11,
// then the TCP close.
TEST(SshChannelScript, AWindowThatStaysShutClosesTheConnectionAfterSixtySeconds) {
    struct Row {
        const char* name;
        uint32_t limitMs;
    };
    const Row rows[] = {{"the default limit", 60000}, {"no limit", 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const bool ends = row.limitMs == 0;
        SshPythonPeer peer;
        ASSERT_TRUE(
            peer.start("[" + openAndConfirm(0, 7, 0, 32768) + "," + recvStep(ends ? 15000 : 3000) +
                       (ends ? ", {\"op\": \"expect_close\", \"timeout_ms\": 15000}]" : "]")));
        TransportHolder t;
        ASSERT_TRUE(t.attach(peer.port()));
        SocketParams sp(nullptr);
        RecordingLog log;
        const int32_t num = openDirect(t, sp, log);
        ASSERT_NE(num, -1) << log.text();
        zavora::os::setTickSourceForTest(fastTick);
        SshReadParams rp;
        rp.m_totalTimeoutMs_wf = row.limitMs;
        const auto start = std::chrono::steady_clock::now();
        const bool ok =
            t->channelSendData2(num, reinterpret_cast<const uint8_t*>("hello"), 5, 0, rp, sp, log);
        zavora::os::setTickSourceForTest(nullptr);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(sp.m_timedOut);
        EXPECT_EQ(rp.m_disconnected, ends);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        EXPECT_TRUE(hasLine(log, "error: No WINDOW_ADJUST seems to be coming...")) << log.text();
        EXPECT_EQ(t->isConnected(log), !ends);
        const std::vector<std::string> res = peer.results();
        if (!ends) {
            // Nothing more reached the peer.
            ASSERT_EQ(res.size(), 2u) << ::testing::PrintToString(res);
            EXPECT_EQ(res[1], "TIMEOUT");
            continue;
        }
        ASSERT_EQ(res.size(), 3u);
        EXPECT_EQ(zvtest::parsePeerPacket(res[1]).payload,
                  zvtest::sshDisconnectHex(11, "Timed out sending channel data."));
        EXPECT_EQ(res[2], "closed");
    }
}

// The process-wide channel counter wraps from INT32_MAX to INT32_MIN and
// on through -2, 0 and 1: every number is a channel's but -1, which names
// none (the pool takes it for no channel), and is skipped. Each channel is
// confirmed, carries its data, and the session goes on.
TEST(SshChannelScript, TheChannelCounterNeverHandsOutMinusOne) {
    const struct {
        int32_t first;
        std::vector<int32_t> want;
    } rows[] = {
        {0x7FFFFFFF, {0x7FFFFFFF, -0x7FFFFFFF - 1}},
        {-2, {-2, 0, 1}},
        {-1, {0, 1}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        std::string steps;
        for (size_t i = 0; i < row.want.size(); ++i) {
            steps +=
                openAndConfirm(static_cast<int>(i), 7 + static_cast<uint32_t>(i), 0x100000, 32768) +
                ",";
        }
        // The peer stays until the checks are done.
        steps += sendStep(Msg().b(94).u(static_cast<uint32_t>(row.want.back())).s("last").hex()) +
                 ", {\"op\": \"sleep\", \"ms\": 1000}";
        SshPythonPeer peer;
        ASSERT_TRUE(peer.start("[" + steps + "]"));
        TransportHolder t;
        ASSERT_TRUE(t.attach(peer.port()));
        SocketParams sp(nullptr);
        RecordingLog log;
        SshTransport::setNextChannelNumForTest(row.first);
        for (const int32_t want : row.want) {
            EXPECT_EQ(openDirect(t, sp, log), want) << log.text();
        }
        DataBuffer got;
        EXPECT_TRUE(readInto(t, row.want.back(), got, 4, sp, log)) << log.text();
        EXPECT_EQ(zvtest::str(got), "last");
        EXPECT_TRUE(t->isConnected(log));
    }
    SshTransport::setNextChannelNumForTest(100);
}

// Data, EOF and requests for other channels do not reach a read's
// destination or flags; messages for channels that are gone (closed and
// released by us) are dropped without an answer and the read goes on.
TEST(SshChannelScript, OtherAndUnknownChannelsDoNotDisturbARead) {
    std::string s = "[" + openAndConfirm(0, 7, 0x100000, 32768) + "," +
                    openAndConfirm(1, 8, 0x100000, 32768) + "," +
                    openAndConfirm(2, 9, 0x100000, 32768);
    // 1. B's data and EOF, then A's data.
    s += "," + dataFor(1, "62626262") + "," + sendHex("60{chan1}") + "," + dataFor(0, "61616161");
    // 2. More for B while A polls: after B's EOF, never delivered.
    s += "," + dataFor(1, "78");
    // 3. C, then B are closed by us and the server answers each; then late
    // data for B, data for C, a request for B that wants a reply, a window
    // adjust for C, and A's data.
    s += "," + recvStep() + "," + sendHex("61{chan2}") + "," + recvStep() + "," +
         sendHex("61{chan1}") + "," + dataFor(1, "6c617465") + "," + dataFor(2, "3f3f") + "," +
         sendHex("62{chan1}" + hex32(4) + "6661696c" + "01") + "," +
         sendHex("5d{chan2}" + hex32(100)) + "," + dataFor(0, "68656c6c6f");
    s += "," + recvStep(1500) + "]";
    SshPythonPeer peer;
    ASSERT_TRUE(peer.start(s));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    SocketParams sp(nullptr);
    RecordingLog log;
    const int32_t a = openDirect(t, sp, log);
    const int32_t b = openDirect(t, sp, log);
    const int32_t c = openDirect(t, sp, log);
    ASSERT_NE(a, -1) << log.text();
    ASSERT_NE(b, -1) << log.text();
    ASSERT_NE(c, -1) << log.text();

    DataBuffer got;
    SshReadParams rp;
    rp.m_idleTimeoutMs = 5000;
    rp.m_dataDest = &got;
    ASSERT_TRUE(t->readChannelDataWait(a, rp, sp, log)) << log.text();
    EXPECT_EQ(str(got), "aaaa");
    EXPECT_FALSE(rp.m_receivedEof);
    SshChannel* cb = t->checkoutSshChannel(b);
    EXPECT_EQ(str(cb->m_receivedData), "bbbb");
    EXPECT_TRUE(cb->m_eofReceived);
    t->returnChannel(cb);

    // A poll of A meets B's data only: a plain time-out.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SshReadParams poll;
    poll.m_idleTimeoutMs = 0;
    poll.m_dataDest = &got;
    EXPECT_FALSE(t->readChannelDataWait(a, poll, sp, log));
    EXPECT_TRUE(sp.hasOnlyTimeout());
    EXPECT_EQ(str(got), "aaaa");
    DataBuffer fromB;
    SshReadParams rb;
    rb.m_dataDest = &fromB;
    ASSERT_TRUE(t->readChannelDataWait(b, rb, sp, log));
    EXPECT_EQ(str(fromB), "bbbb");

    for (const int32_t gone : {c, b}) {
        bool disc = false;
        SshReadParams rc;
        rc.m_idleTimeoutMs = 5000;
        ASSERT_TRUE(t->closeChannel(gone, disc, rc, sp, log)) << log.text();
        t->releaseChannel(gone);
        EXPECT_FALSE(t->channelPool().hasChannel(gone));
    }

    DataBuffer last;
    ASSERT_TRUE(readInto(t, a, last, 5, sp, log)) << log.text();
    EXPECT_EQ(str(last), "hello");
    EXPECT_TRUE(hasLine(log, "info: Discarding a message for a channel that no longer exists."))
        << log.text();
    const std::vector<std::string> res = peer.results();
    ASSERT_EQ(res.size(), 6u) << ::testing::PrintToString(res);
    // Our CLOSE for C and B (server channels 9 and 8), and nothing for the
    // dropped ones.
    EXPECT_EQ(zvtest::parsePeerPacket(res[3]).payload, "6100000009");
    EXPECT_EQ(zvtest::parsePeerPacket(res[4]).payload, "6100000008");
    EXPECT_EQ(res[5], "TIMEOUT");
}

// A stream read as it arrives gets one grant per 0x1E0000 bytes; a channel
// nobody reads gets none until its bytes are handed over.
TEST(SshChannelScript, WindowGrantsCountWhatIsHeldUnread) {
    const std::string fill32000 = ", \"string_fill\": 32000, \"repeat\": 62";
    std::string s =
        "[" + openAndConfirm(0, 7, 0x100000, 32768) + "," + openAndConfirm(1, 8, 0x100000, 32768);
    s += "," + sendHex("5e{chan0}", fill32000) + "," + recvStep();
    s += "," + sendHex("5e{chan1}", fill32000) + "," + dataFor(0, "656e64") + "," + recvStep(1500) +
         "," + recvStep(5000) + "]";
    SshPythonPeer peer;
    ASSERT_TRUE(peer.start(s));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    SocketParams sp(nullptr);
    RecordingLog log;
    const int32_t a = openDirect(t, sp, log);
    const int32_t b = openDirect(t, sp, log);
    ASSERT_NE(b, -1) << log.text();
    DataBuffer got;
    ASSERT_TRUE(readInto(t, a, got, 62 * 32000 + 3, sp, log)) << log.text();
    SshChannel* cb = t->checkoutSshChannel(b);
    EXPECT_EQ(cb->bufferedBytes(), 62u * 32000);
    EXPECT_EQ(cb->m_localWindowLeft, 0x200000u - 62 * 32000);
    t->returnChannel(cb);
    // The peer waits 1.5 s for a grant for B that must not come.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    DataBuffer fromB;
    SshReadParams rb;
    rb.m_dataDest = &fromB;
    ASSERT_TRUE(t->readChannelDataWait(b, rb, sp, log));
    EXPECT_EQ(fromB.getSize(), 62u * 32000);
    const std::vector<std::string> res = peer.results();
    ASSERT_EQ(res.size(), 5u);
    EXPECT_EQ(zvtest::parsePeerPacket(res[2]).payload, "5d00000007" + hex32(62 * 32000));
    EXPECT_EQ(res[3], "TIMEOUT");
    EXPECT_EQ(zvtest::parsePeerPacket(res[4]).payload, "5d00000008" + hex32(62 * 32000));
}

TEST(SshChannelScript, MalformedOpenRepliesFailTheOpen) {
    struct Row {
        std::string reply;
        const char* error;
    };
    const Row rows[] = {
        {"5b{chan0}00000007000010", "error: Error parsing channel open response (4)"},
        {"5b{chan0}", "error: Error parsing channel open response (3)"},
        {"63{chan0}",
         "error: Unexpected message type received in response to open channel request."},
        {"5c{chan0}00000001", "error: Error parsing channel open failure (4)"},
        {"5c{chan0}000000", "error: Error parsing channel open failure (3)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        SshPythonPeer peer;
        ASSERT_TRUE(peer.start("[" + recvStep() + "," + sendHex(row.reply) + "]"));
        TransportHolder t;
        ASSERT_TRUE(t.attach(peer.port()));
        SocketParams sp(nullptr);
        RecordingLog log;
        EXPECT_EQ(openDirect(t, sp, log), -1);
        EXPECT_TRUE(hasLine(log, row.error)) << log.text();
        EXPECT_EQ(t->channelPool().openCount(), 0);
    }
}

// ---------------------------------------------------------------------------
// The pool

SshChannel* newChannel(int32_t num) {
    SshChannel* c = SshChannel::createNew();
    c->m_clientChannelNum = num;
    return c;
}

TEST(SshChannelPoolRules, Table) {
    zavora::LogNull log;
    struct Row {
        const char* name;
        // Set up the pool, then act and check.
        void (*run)(SshChannelPool& pool);
    };
    const Row rows[] = {
        {"number -1 matches nothing",
         [](SshChannelPool& pool) {
             EXPECT_TRUE(pool.addChannel(newChannel(100)));
             EXPECT_EQ(pool.checkoutChannel(-1), nullptr);
             EXPECT_FALSE(pool.releaseChannel(-1));
         }},
        {"returning a count of 0 stays 0",
         [](SshChannelPool& pool) {
             SshChannel* c = newChannel(100);
             EXPECT_TRUE(pool.addChannel(c));
             pool.returnChannel(c);
             EXPECT_EQ(c->m_checkoutCount, 0u);
         }},
        {"releasing an unknown number is false",
         [](SshChannelPool& pool) {
             EXPECT_TRUE(pool.addChannel(newChannel(100)));
             EXPECT_FALSE(pool.releaseChannel(101));
         }},
        {"closed, held twice, returned once: delete-pending until idle",
         [](SshChannelPool& pool) {
             zavora::LogNull l;
             SshChannel* c = newChannel(100);
             EXPECT_TRUE(pool.addChannel(c));
             c->m_closeReceived = true;
             EXPECT_EQ(pool.checkoutChannel(100), c);
             pool.releaseClosedChannels(l);  // held: to the closed list
             EXPECT_EQ(pool.closedCount(), 1);
             EXPECT_EQ(pool.checkoutChannel(100), c);
             pool.returnChannel(c);
             EXPECT_EQ(c->m_checkoutCount, 1u);
             EXPECT_TRUE(pool.releaseChannel(100));
             EXPECT_TRUE(c->m_deletePending);
             EXPECT_TRUE(pool.hasChannel(100));
             pool.returnChannel(c);
             EXPECT_FALSE(pool.releaseChannel(555));
             EXPECT_FALSE(pool.hasChannel(100));
         }},
        {"released, then closed by the server: deleted",
         [](SshChannelPool& pool) {
             zavora::LogNull l;
             SshChannel* c = newChannel(100);
             EXPECT_TRUE(pool.addChannel(c));
             EXPECT_TRUE(pool.releaseChannel(100));
             EXPECT_TRUE(c->m_markedForRelease);
             EXPECT_TRUE(pool.hasChannel(100));
             c->m_closeReceived = true;
             pool.releaseClosedChannels(l);
             EXPECT_FALSE(pool.hasChannel(100));
         }},
        {"closed by the server only: kept in the closed list until released",
         [](SshChannelPool& pool) {
             zavora::LogNull l;
             SshChannel* c = newChannel(100);
             EXPECT_TRUE(pool.addChannel(c));
             c->m_closeReceived = true;
             pool.releaseClosedChannels(l);
             EXPECT_EQ(pool.openCount(), 0);
             EXPECT_EQ(pool.closedCount(), 1);
             EXPECT_EQ(pool.checkoutOpenChannel(100), nullptr);
             EXPECT_EQ(pool.checkoutChannel(100), c);
             pool.returnChannel(c);
             EXPECT_TRUE(pool.releaseChannel(100));
             EXPECT_FALSE(pool.hasChannel(100));
         }},
        {"closed both ways: kept with its bytes until a read told its owner of the end",
         [](SshChannelPool& pool) {
             zavora::LogNull l;
             SshChannel* c = newChannel(100);
             EXPECT_TRUE(pool.addChannel(c));
             EXPECT_TRUE(c->m_receivedData.append("last", 4));
             // Another thread's read took the CLOSE in and answered it.
             c->m_closeReceived = true;
             c->m_closeSent = true;
             pool.releaseClosedChannels(l);
             EXPECT_EQ(pool.closedCount(), 1);
             EXPECT_EQ(pool.checkoutChannel(100), c);
             pool.returnChannel(c);
             EXPECT_EQ(c->bufferedBytes(), 4u);
             // The owner's read took the bytes and was told of the end.
             c->m_receivedData.clear();
             c->m_toldReader.close = true;
             pool.releaseClosedChannels(l);
             EXPECT_FALSE(pool.hasChannel(100));
         }},
        {"closed both ways and told, straight from the open list: deleted",
         [](SshChannelPool& pool) {
             zavora::LogNull l;
             SshChannel* c = newChannel(100);
             EXPECT_TRUE(pool.addChannel(c));
             c->m_closeReceived = true;
             c->m_closeSent = true;
             c->m_toldReader.close = true;
             pool.releaseClosedChannels(l);
             EXPECT_FALSE(pool.hasChannel(100));
         }},
        {"handed-out numbers are remembered exactly, whatever else other transports took",
         [](SshChannelPool& pool) {
             // A run 100..102, then 0 and 200 (numbers in between went to
             // other transports), then 201 and a repeat of 101.
             for (const int32_t n : {100, 101, 102, 0, 200, 201, 101, 0x7FFFFFFF}) {
                 EXPECT_TRUE(pool.noteHandedOut(n));
             }
             EXPECT_TRUE(pool.noteHandedOut(-1));
             for (const int32_t n : {100, 101, 102, 0, 200, 201, 0x7FFFFFFF}) {
                 EXPECT_TRUE(pool.wasHandedOut(n)) << n;
             }
             for (const int32_t n : {99, 103, 1, 199, 202, -1, -0x7FFFFFFF - 1, 0x7FFFFFFE}) {
                 EXPECT_FALSE(pool.wasHandedOut(n)) << n;
             }
             // Nothing is in the pool for them: handing out is not opening.
             EXPECT_FALSE(pool.hasChannel(100));
         }},
        {"newest of two with one number is found first",
         [](SshChannelPool& pool) {
             SshChannel* older = newChannel(100);
             SshChannel* newer = newChannel(100);
             EXPECT_TRUE(pool.addChannel(older));
             EXPECT_TRUE(pool.addChannel(newer));
             EXPECT_EQ(pool.checkoutChannel(100), newer);
             pool.returnChannel(newer);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SshChannelPool pool;
        row.run(pool);
    }
    (void)log;
}

// The heap bytes in use by the process now (the sanitizer's count in its
// builds).
size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// A channel as the transport leaves it once it ended both ways and its owner
// went without reading it to its end or letting it go: a direct-tcpip
// channel whose bytes other threads took in, in pieces, and a read handed
// over to a buffer that held bytes already, then the server's EOF and CLOSE
// and our answer; `unread` bytes wait for the owner still.
SshChannel* abandonedChannel(int32_t num, uint32_t unread) {
    SshChannel* c = newChannel(num);
    c->m_kind = SshChannel::kKindDirectTcpip;
    c->m_channelType.setString("direct-tcpip");
    c->m_directHost.setString(
        "a-destination-host-name-that-is-longer-than-eighty-one-bytes."
        "example.internal");
    const std::string piece(1500, 'x');
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(c->m_receivedData.append(piece.data(), static_cast<uint32_t>(piece.size())));
    }
    DataBuffer reader;
    EXPECT_TRUE(reader.append("r", 1));
    EXPECT_TRUE(reader.appendDb(c->m_receivedData));
    c->m_receivedData.clear();
    EXPECT_TRUE(c->m_receivedData.append(piece.data(), unread));
    c->m_eofReceived = true;
    c->m_closeReceived = true;
    c->m_closeSent = true;
    return c;
}

// Channels whose owner neither reads them to their end nor lets them go
// stay in the pool, each with what its owner has not read and no more:
// 10,000 of them cost no more heap per channel than 1,000 do, and less than
// 2 KiB each beside their unread bytes. And finding a channel by its number,
// the sweeps of a close and the release do not grow with them: the
// channels the pool looks at for each of 1,000 channels opened, borrowed
// for its messages, closed both ways, read to its end and released are as
// many beside 10,000 kept ones as beside none (a few more for the index's
// probes).
TEST(SshChannelPoolRules, AbandonedChannelsCostNoMoreThanTheirUnreadBytes) {
    zavora::LogNull log;
    constexpr uint32_t kUnread = 10;
    double bytesPerChannel[2] = {0, 0};
    double visitsPerOpen[2] = {0, 0};
    const int32_t kept[2] = {1000, 10000};
    for (int row = 0; row < 2; ++row) {
        SCOPED_TRACE(kept[row]);
        SshChannelPool pool;
        const size_t before = liveHeapBytes();
        for (int32_t i = 0; i < kept[row]; ++i) {
            ASSERT_TRUE(pool.addChannel(abandonedChannel(100 + i, kUnread)));
            if (i % 100 == 99) {
                pool.releaseClosedChannels(log);
            }
        }
        pool.releaseClosedChannels(log);
        EXPECT_EQ(pool.keptCount(), kept[row]);
        bytesPerChannel[row] = static_cast<double>(liveHeapBytes() - before) / kept[row] - kUnread;
        // The owner of the first comes back: its unread bytes are there.
        SshChannel* first = pool.checkoutChannel(100);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->bufferedBytes(), kUnread);
        pool.returnChannel(first);

        const uint64_t visitsBefore = pool.visitsForTest();
        constexpr int kOpens = 1000;
        for (int32_t i = 0; i < kOpens; ++i) {
            const int32_t num = 1000000 + i;
            SshChannel* c = newChannel(num);
            ASSERT_TRUE(pool.addChannel(c));
            for (int m = 0; m < 3; ++m) {
                pool.returnChannel(pool.checkoutChannel(num));
            }
            c->m_closeReceived = true;
            c->m_closeSent = true;
            c->m_toldReader.close = true;
            pool.releaseClosedChannels(log);
            EXPECT_FALSE(pool.releaseChannel(num));
        }
        visitsPerOpen[row] = static_cast<double>(pool.visitsForTest() - visitsBefore) / kOpens;
        EXPECT_EQ(pool.keptCount(), kept[row]);
        EXPECT_EQ(pool.openCount(), 0);
    }
    EXPECT_LT(bytesPerChannel[0], 2048.0);
    EXPECT_LT(bytesPerChannel[1], 2048.0);
    EXPECT_LT(bytesPerChannel[1], bytesPerChannel[0] * 1.25 + 64);
    EXPECT_LT(visitsPerOpen[1], visitsPerOpen[0] + 8) << visitsPerOpen[0];
}

TEST(SshChannelPoolRules, LogChannelsListsBothLists) {
    SshChannelPool pool;
    SshChannel* a = newChannel(100);
    SshChannel* b = newChannel(101);
    ASSERT_TRUE(pool.addChannel(a));
    ASSERT_TRUE(pool.addChannel(b));
    b->m_closeReceived = true;
    b->m_eofReceived = true;
    ASSERT_NE(pool.checkoutChannel(101), nullptr);
    zavora::LogNull quiet;
    pool.releaseClosedChannels(quiet);
    RecordingLog log;
    pool.logChannels(log);
    EXPECT_TRUE(hasLine(log,
                        "data: SshChannel = 100, eof=0, closed=0, sentClose=0, discon=0, "
                        "markedForRelease=0"))
        << log.text();
    EXPECT_TRUE(hasLine(log,
                        "data: SshChannel = 101, eof=1, closed=1, sentClose=0, discon=0, "
                        "markedForRelease=0"))
        << log.text();
    pool.returnChannel(b);
}

// Every channel message the peer may send, bit-flipped and truncated, goes
// through the channel layer's parsers without harm; the pooled channel
// keeps a sane state.
TEST(SshChannelMutation, ChannelMessagesSurviveMutations) {
    using zavora::SshMessage;
    std::vector<std::string> bases;
    auto add = [&](auto build) {
        DataBuffer d;
        build(d);
        bases.emplace_back(reinterpret_cast<const char*>(d.getData()), d.getSize());
    };
    add([](DataBuffer& d) {
        (void)SshMessage::pack_byte(94, d);
        (void)SshMessage::pack_uint32(100, d);
        (void)SshMessage::pack_string("some channel data", d);
    });
    add([](DataBuffer& d) {
        (void)SshMessage::pack_byte(95, d);
        (void)SshMessage::pack_uint32(100, d);
        (void)SshMessage::pack_uint32(1, d);
        (void)SshMessage::pack_string("stderr", d);
    });
    add([](DataBuffer& d) {
        (void)SshMessage::pack_byte(93, d);
        (void)SshMessage::pack_uint32(100, d);
        (void)SshMessage::pack_uint32(0xfffffff0u, d);
    });
    add([](DataBuffer& d) {
        (void)SshMessage::pack_byte(98, d);
        (void)SshMessage::pack_uint32(100, d);
        (void)SshMessage::pack_string("exit-signal", d);
        (void)SshMessage::pack_byte(0, d);
        (void)SshMessage::pack_string("TERM", d);
        (void)SshMessage::pack_byte(1, d);
        (void)SshMessage::pack_string("killed", d);
        (void)SshMessage::pack_string("en", d);
    });
    add([](DataBuffer& d) {
        (void)SshMessage::pack_byte(98, d);
        (void)SshMessage::pack_uint32(100, d);
        (void)SshMessage::pack_string("exit-status", d);
        (void)SshMessage::pack_byte(0, d);
        (void)SshMessage::pack_uint32(3, d);
    });
    add([](DataBuffer& d) {
        (void)SshMessage::pack_byte(97, d);
        (void)SshMessage::pack_uint32(100, d);
    });
    TransportHolder t;
    SshChannel* c = newChannel(100);
    c->m_serverWindowLeft = 1000;
    ASSERT_TRUE(t->channelPool().addChannel(c));
    for (const std::string& text : bases) {
        auto run = [&](const std::string& m) {
            DataBuffer msg;
            ASSERT_TRUE(msg.append(m.data(), static_cast<uint32_t>(m.size())));
            SshReadParams rp;
            rp.m_channelNum = 100;
            DataBuffer dest;
            rp.m_dataDest = &dest;
            SocketParams sp(nullptr);
            zavora::LogNull log;
            const uint8_t type = m.empty() ? 0 : static_cast<uint8_t>(m[0]);
            (void)t->processChannelMsg(type, SshMessage::channelNumOf(msg), msg, rp, sp, log);
            uint32_t recipient = 0;
            uint32_t count = 0;
            (void)SshMessage::parseChannelData(msg, recipient, count, false, &dest, log);
            // Both readers appended at most the message once each.
            EXPECT_LE(dest.getSize(), 2 * m.size());
        };
        zvtest::forEachBitFlip(text, run);
        zvtest::forEachTruncation(text, run);
    }
    SshChannel* held = t->checkoutSshChannel(100);
    ASSERT_EQ(held, c);
    EXPECT_LE(c->bufferedBytes(), 0x200000u);
    EXPECT_EQ(c->m_checkoutCount, 1u);
    t->returnChannel(c);
}

}  // namespace
