// The message loop against the scripted Python peer speaking plain packets:
// transport messages, DISCONNECT, messages handed back, polling, a first
// block that arrives in pieces, the total-time rules, the keep-alive, the
// session log and the message names.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SshTestUtil.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/os/Clock.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "encoding/codec/SshMessage.h"
#include "ssh/SshTransport.h"
#include "support/RecordingLog.h"
#include "support/WaitUntil.h"

using zavora::DataBuffer;
using zavora::SocketParams;
using zavora::SshMessage;
using zavora::SshReadParams;
using zavora::SshTransport;
using zavora::StringBuffer;
using zvtest::RecordingLog;
using zvtest::SshPythonPeer;
using zvtest::TransportHolder;

namespace {

using zvtest::steadyMs;

// A "send" step of the peer with a payload built by the writers.
template <class Build>
std::string sendStep(Build build) {
    DataBuffer db;
    build(db);
    // The payload travels as hex, so no byte of it can need escaping inside the JSON string,
    // whatever the builder packed.
    return "{\"op\": \"send\", \"payload\": \"" + zvtest::hexOf(db) + "\"}";
}

// rfind with position 0 matches only at the start of a line, so a line that merely mentions
// "error:" further on does not count.
bool hasErrors(const RecordingLog& log) {
    return std::any_of(log.lines.begin(), log.lines.end(),
                       [](const std::string& l) { return l.rfind("error:", 0) == 0; });
}

bool contains(const RecordingLog& log, const std::string& line) {
    return std::find(log.lines.begin(), log.lines.end(), line) != log.lines.end();
}

// Keeps each progress note as "name=value" in order of arrival, so a test can compare the whole
// list and also notice a note too many.
class NoteRecorder : public zavora::ProgressEvent {
public:
    void ProgressNote(const char* name, const char* value) override {
        notes.push_back(std::string(name) + "=" + value);
    }
    std::vector<std::string> notes;
};

// The tick source is installed as a plain function pointer, which cannot capture anything, so the
// fake time has to live in a global.
std::atomic<uint32_t> g_fakeTick{1000};
uint32_t fakeTick() { return g_fakeTick.load(); }

}  // namespace

// The peer sends six messages, listens twice for our answers, then sends DISCONNECT. The first
// sshReadMessage has to work through five transport messages by itself and return with the sixth;
// the second call meets the DISCONNECT.
TEST(SshTransportLoop, TransportMessagesAreHandledAndOthersReturned) {
    std::string steps = "[";
    steps += sendStep([](DataBuffer& d) {
        (void)SshMessage::pack_byte(2, d);
        (void)SshMessage::pack_string("ignore me", d);
    });
    steps += "," + sendStep([](DataBuffer& d) {
                 (void)SshMessage::pack_byte(4, d);
                 (void)SshMessage::pack_byte(1, d);
                 (void)SshMessage::pack_string("debug text", d);
                 (void)SshMessage::pack_string("", d);
             });
    steps += "," + sendStep([](DataBuffer& d) {
                 (void)SshMessage::pack_byte(53, d);
                 (void)SshMessage::pack_string("Welcome to the test\n", d);
                 (void)SshMessage::pack_string("en", d);
             });
    // The last byte is the want-reply flag: 1 here, so this request must be answered, while the
    // next one carries 0 and must stay unanswered.
    steps += "," + sendStep([](DataBuffer& d) {
                 (void)SshMessage::pack_byte(80, d);
                 (void)SshMessage::pack_string("keepalive@openssh.com", d);
                 (void)SshMessage::pack_byte(1, d);
             });
    steps += "," + sendStep([](DataBuffer& d) {
                 (void)SshMessage::pack_byte(80, d);
                 (void)SshMessage::pack_string("no-reply@example", d);
                 (void)SshMessage::pack_byte(0, d);
             });
    // Type 60 is not the transport's own business, so the read hands it back whole, type byte
    // included: 60 is 0x3c, which gives 3c01020304.
    steps += "," + sendStep([](DataBuffer& d) {
                 (void)SshMessage::pack_byte(60, d);
                 (void)SshMessage::pack_uint32(0x01020304, d);
             });
    // The first recv takes the one expected answer; the second has to run out its 700 ms in
    // silence. Both stand before the DISCONNECT, since afterwards the connection is gone and
    // silence would prove nothing.
    steps += ", {\"op\": \"recv\", \"timeout_ms\": 5000}, {\"op\": \"recv\", \"timeout_ms\": 700}";
    steps += "," + sendStep([](DataBuffer& d) {
                 (void)SshMessage::pack_byte(1, d);
                 (void)SshMessage::pack_uint32(2, d);
                 (void)SshMessage::pack_string("bye now", d);
                 (void)SshMessage::pack_string("", d);
             });
    steps += ", {\"op\": \"expect_close\"}]";

    SshPythonPeer peer;
    ASSERT_TRUE(peer.start(steps));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    // The session log is off unless enabled, so this has to come before the first read or its
    // messages would be missing below.
    t->setSessionLogEnabled(true);

    // Declared before the monitor that gets its address, so that it is destroyed after it.
    NoteRecorder notes;
    zavora::ProgressMonitorPtr pmp(&notes, 0, 100, 0);
    SocketParams sp(pmp.getPm());
    RecordingLog log;
    SshReadParams rp;
    rp.m_idleTimeoutMs = 5000;
    ASSERT_TRUE(t->sshReadMessage(rp, sp, log)) << log.text();
    EXPECT_EQ(rp.m_messageType, 60);
    EXPECT_EQ(zvtest::hexOf(rp.m_dbReturnPayload), "3c01020304");
    // The count covers the handled messages too: IGNORE, DEBUG, the banner, two GLOBAL_REQUESTs
    // and the returned one.
    EXPECT_EQ(rp.m_messageCount, 6u);
    EXPECT_EQ(rp.m_messageChannel, -1);
    EXPECT_TRUE(contains(log, "data: GlobalRequestName = keepalive@openssh.com")) << log.text();

    zavora::XString banner;
    t->getAuthBanner(banner);
    EXPECT_STREQ(banner.getUtf8(), "Welcome to the test\n");
    EXPECT_EQ(notes.notes, std::vector<std::string>{"authBanner=Welcome to the test\n"});
    EXPECT_TRUE(t->propertyContains("authbanner", "to the"));

    // DISCONNECT ends the read and the connection.
    RecordingLog log2;
    EXPECT_FALSE(t->sshReadMessage(rp, sp, log2));
    EXPECT_TRUE(rp.m_disconnected);
    EXPECT_TRUE(sp.m_connectionClosed);
    EXPECT_EQ(t->getDisconnectCode(), 2u);
    // The property name is matched without regard to case or surrounding spaces, but the reason
    // text is matched with case, which is why "Bye" fails on the next line.
    EXPECT_TRUE(t->propertyContains(" DisconnectReason ", "bye now"));
    EXPECT_FALSE(t->propertyContains("disconnectreason", "Bye"));
    EXPECT_TRUE(contains(log2, "data: DisconnectReason = bye now")) << log2.text();

    std::vector<std::string> res = peer.results();
    // Only the recv and expect_close steps leave a result, so two recvs and one expect_close make
    // three.
    ASSERT_EQ(res.size(), 3u);
    // Exactly one answer: the lone REQUEST_FAILURE byte.
    zvtest::PeerPacket reply = zvtest::parsePeerPacket(res[0]);
    ASSERT_TRUE(reply.ok) << res[0];
    // 0x52 is 82, SSH_MSG_REQUEST_FAILURE, which has no fields after its type byte.
    EXPECT_EQ(reply.payload, "52");
    EXPECT_EQ(res[1], "TIMEOUT");
    EXPECT_EQ(res[2], "closed");

    StringBuffer session;
    t->getSessionLog(session);
    // The order matters as well: the REQUEST_FAILURE stands between the two GLOBAL_REQUEST lines,
    // so a request is answered before the next message is handled.
    EXPECT_STREQ(session.getString(),
                 "TRAN< IGNORE\r\nTRAN< DEBUG\r\nTRAN< USERAUTH_BANNER\r\nTRAN< GLOBAL_REQUEST\r\n"
                 "TRAN> SSH2_MSG_REQUEST_FAILURE\r\nTRAN< GLOBAL_REQUEST\r\n"
                 "TRAN< USERAUTH_PK_OK\r\nTRAN< DISCONNECT\r\nTRAN* Reason: bye now\r\n");
}

TEST(SshTransportLoop, PollingWithNothingWaitingIsOnlyATimeout) {
    SshPythonPeer peer;
    // The peer stays connected and silent for longer than the 1000 ms bound below, so the read
    // cannot end early because the connection closed.
    ASSERT_TRUE(peer.start("[{\"op\": \"sleep\", \"ms\": 1500}]"));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    SocketParams sp(nullptr);
    RecordingLog log;
    SshReadParams rp;
    // An idle limit of 0 makes the read a poll: it looks once and does not wait for a packet to
    // begin.
    rp.m_idleTimeoutMs = 0;
    const int64_t start = steadyMs();
    EXPECT_FALSE(t->sshReadMessage(rp, sp, log));
    EXPECT_LT(steadyMs() - start, 1000);
    EXPECT_TRUE(sp.hasOnlyTimeout());
    EXPECT_FALSE(hasErrors(log)) << log.text();
}

// A poll that finds the first byte of a packet waits for the rest of the
// first block although it comes in pieces 2 s apart.
TEST(SshTransportLoop, FirstBlockInPiecesIsReadWhole) {
    // The pieces add up to one 16-byte plain packet: length 0000000c (12), padding length 0a (10),
    // the payload byte 3c and ten padding bytes, 1 + 1 + 10 = 12.
    SshPythonPeer peer;
    ASSERT_TRUE(
        peer.start("[{\"op\": \"raw\", \"data\": \"00\"}, {\"op\": \"sleep\", \"ms\": 2000},"
                   " {\"op\": \"raw\", \"data\": \"00\"}, {\"op\": \"sleep\", \"ms\": 2000},"
                   " {\"op\": \"raw\", \"data\": \"000c0a3c00000000000000000000\"},"
                   " {\"op\": \"sleep\", \"ms\": 500}]"));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    // Gives the first byte time to arrive. A poll that found nothing at all would end as a timeout
    // and never reach the waiting under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SocketParams sp(nullptr);
    RecordingLog log;
    SshReadParams rp;
    rp.m_idleTimeoutMs = 0;
    ASSERT_TRUE(t->sshReadMessage(rp, sp, log)) << log.text();
    EXPECT_EQ(zvtest::hexOf(rp.m_dbReturnPayload), "3c");
}

TEST(SshTransportLoop, TotalTimeLimitRules) {
    SshPythonPeer peer;
    ASSERT_TRUE(peer.start("[{\"op\": \"sleep\", \"ms\": 3000}]"));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    // The count of warnings is shared by all transports, so reads made by earlier tests could have
    // used up some of the ten.
    SshTransport::resetTinyTimeoutWarningsForTest();
    const std::string warning = "info: sshRp.m_totalTimeoutMs_wf is too small (1)";
    // Ten rounds warn and the eleventh is silent, yet the limit of 5 is still raised to 30000 in
    // every round. The idle limit of 0 keeps each round short despite the raised limit.
    for (int i = 1; i <= 11; ++i) {
        SocketParams sp(nullptr);
        RecordingLog log;
        SshReadParams rp;
        rp.m_idleTimeoutMs = 0;
        rp.m_totalTimeoutMs_wf = 5;
        EXPECT_FALSE(t->sshReadMessage(rp, sp, log));
        EXPECT_EQ(rp.m_totalTimeoutMs_wf, 30000u);
        EXPECT_EQ(contains(log, warning), i <= 10) << i;
    }
    struct Row {
        uint32_t limit;
        uint32_t after;
    };
    // 1000 is the smallest limit that is kept: 999 still becomes 30000. Zero is not treated as too
    // small and stays 0.
    for (Row r : {Row{500, 30000}, Row{999, 30000}, Row{1000, 1000}, Row{0, 0}}) {
        SocketParams sp(nullptr);
        zavora::LogNull log;
        SshReadParams rp;
        rp.m_idleTimeoutMs = 0;
        rp.m_totalTimeoutMs_wf = r.limit;
        EXPECT_FALSE(t->readExpectedMessage(rp, false, sp, log));
        EXPECT_EQ(rp.m_totalTimeoutMs_wf, r.after) << r.limit;
    }
    // A read whose limit has passed fails with the timed-out flag.
    SocketParams sp(nullptr);
    zavora::LogNull log;
    SshReadParams rp;
    rp.m_idleTimeoutMs = 0;
    // The limit must be at least 1000 here. A smaller one would be raised to 30000, and the 5000
    // ms that have seemingly passed would no longer exceed it.
    rp.m_totalTimeoutMs_wf = 1000;
    rp.m_startTick = zavora::os::getTickCount() - 5000;
    EXPECT_FALSE(t->readExpectedMessage(rp, false, sp, log));
    EXPECT_TRUE(sp.m_timedOut);
}

// Once the keep-alive interval has passed since the last send, an IGNORE
// goes out (checkKeepAlive and waitForData), and only then.
TEST(SshTransportLoop, KeepAliveSendsIgnoreAfterTheInterval) {
    SshPythonPeer peer;
    ASSERT_TRUE(
        peer.start("[{\"op\": \"recv\", \"count\": 3, \"timeout_ms\": 5000},"
                   " {\"op\": \"recv\", \"timeout_ms\": 700}]"));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    t->setKeepAliveIntervalMs(1000);
    // The fake time is set before the source is installed, so the send below is stamped with tick
    // 1000, from which the interval is counted.
    g_fakeTick = 1000;
    zavora::os::setTickSourceForTest(&fakeTick);
    SocketParams sp(nullptr);
    zavora::LogNull log;
    DataBuffer msg;
    ASSERT_TRUE(msg.appendByte(60));
    uint32_t total = 0;
    EXPECT_TRUE(t->sendMessage("USERAUTH_PK_OK", nullptr, msg, total, sp, log));
    // 1900 - 1000 = 900, still under the interval of 1000.
    g_fakeTick = 1900;
    EXPECT_TRUE(t->checkKeepAlive(sp, log));  // not due
    // 2100 - 1000 = 1100, so an IGNORE goes out and the count starts again from 2100.
    g_fakeTick = 2100;
    (void)t->waitForData(sp, log);  // due: the IGNORE first
    // The IGNORE counts as a send: 2500 - 2100 = 400 is not due, whereas counting from the first
    // message would give 1500 and send one too many.
    g_fakeTick = 2500;
    EXPECT_TRUE(t->checkKeepAlive(sp, log));
    // 3600 - 2100 = 1500, so the second IGNORE is due.
    g_fakeTick = 3600;
    EXPECT_TRUE(t->checkKeepAlive(sp, log));
    // The tick source is global, so the real clock has to be back before other tests measure time.
    zavora::os::setTickSourceForTest(nullptr);
    std::vector<std::string> res = peer.results();
    ASSERT_EQ(res.size(), 4u);
    EXPECT_EQ(zvtest::parsePeerPacket(res[0]).payload, "3c");
    // Type 2 followed by a zero length: the IGNORE carries an empty string.
    EXPECT_EQ(zvtest::parsePeerPacket(res[1]).payload, "0200000000");
    EXPECT_EQ(zvtest::parsePeerPacket(res[2]).payload, "0200000000");
    EXPECT_EQ(res[3], "TIMEOUT");
    EXPECT_EQ(t->getPacketsSent(), 3u);
}

// Consecutive plain CHANNEL_DATA entries become one line ending in "...", whatever the case of the
// name. Another message ends the run, and an entry with text of its own (": 5 bytes") is written
// out and not folded, so the two entries after it form a new run. A null name adds nothing.
TEST(SshTransportLoop, SessionLogFoldsChannelDataRuns) {
    TransportHolder t;
    t->setSessionLogEnabled(true);
    t->sessionLogAppend("TRAN> ", "CHANNEL_DATA", "\r\n");
    t->sessionLogAppend("TRAN> ", "CHANNEL_DATA", "\r\n");
    t->sessionLogAppend("TRAN> ", "channel_data", "\r\n");
    t->sessionLogAppend("TRAN< ", "IGNORE", "\r\n");
    t->sessionLogAppend("TRAN> ", "CHANNEL_DATA", ": 5 bytes\r\n");
    t->sessionLogAppend("TRAN> ", "CHANNEL_DATA", "\r\n");
    t->sessionLogAppend("TRAN> ", "CHANNEL_DATA", "\r\n");
    t->sessionLogAppend("TRAN> ", nullptr, "\r\n");
    StringBuffer s;
    t->getSessionLog(s);
    EXPECT_STREQ(s.getString(),
                 "TRAN> CHANNEL_DATA...\r\nTRAN< IGNORE\r\nTRAN> CHANNEL_DATA: 5 bytes\r\n"
                 "TRAN> CHANNEL_DATA...\r\n");

    TransportHolder off;
    off->sessionLogAppend("TRAN> ", "IGNORE", "\r\n");
    StringBuffer none;
    off->getSessionLog(none);
    EXPECT_EQ(none.getSize(), 0u);
}

// A number without a name comes back as its decimal text, so 7 gives "7". Number 31 has two names
// because key exchange methods reuse it.
TEST(SshTransportLoop, MessageNames) {
    struct Row {
        uint8_t number;
        const char* name;
    };
    const Row rows[] = {{1, "DISCONNECT"},
                        {7, "7"},
                        {0, "0"},
                        {31, "KEX_DH_GEX_GROUP/KEXDH_REPLY"},
                        {94, "CHANNEL_DATA"},
                        {100, "CHANNEL_FAILURE"},
                        {101, "101"},
                        {255, "255"}};
    for (const Row& r : rows) {
        EXPECT_STREQ(SshTransport::messageName(r.number), r.name);
    }
    // The same text for ever.
    EXPECT_EQ(SshTransport::messageName(7), SshTransport::messageName(7));
}

TEST(SshTransportLoop, PropertyContains) {
    SshPythonPeer peer;
    ASSERT_TRUE(peer.start("[]"));
    TransportHolder t;
    ASSERT_TRUE(t.attach(peer.port()));
    struct Row {
        const char* property;
        const char* text;
        bool want;
    };
    // Case is ignored in property names, but for the text it depends on the property: the server
    // version ignores it and the client version does not. An unknown property gives false even for
    // the empty text, which any string would contain.
    const Row rows[] = {
        {"ServerVersion", "pythonpeer", true},  // without case
        {"clientversion", "ZavoraTest", true}, {"clientversion", "zavoratest", false},
        {"HostName", "127.0.0", true},         {"hostkeyfingerprint", "x", false},
        {"nosuchproperty", "", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(t->propertyContains(r.property, r.text), r.want) << r.property << " " << r.text;
    }
}
