// The traffic-logging connection: a GET to python's http.server recorded in
// memory and in a session log file, the direction headers, exact reads with
// the surplus kept for the next read, a peer that closes, file sends and the
// output-sink write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/buffer/DataBufferView.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "net/conn/ConnTestUtil.h"
#include "net/conn/LoggedSocket2.h"
#include "net/conn/Socket2.h"
#include "net/socket/NetTestUtil.h"
#include "net/socket/clsTls.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

using zvtest::str;

// Each header begins and ends with CR LF, so the expected logs below can be built by plain
// concatenation. The tests compare whole logs byte for byte, so a change to the text or the line
// ends of a header breaks nearly all of them.
const std::string kSending = "\r\n---- Sending ----\r\n";
const std::string kReceived = "\r\n---- Received ----\r\n";
const std::string kNotConnected = "\r\n---- Not Connected ----\r\n";

// A logging connection (memory log on) connected to a listener the test
// scripts.
class LoggedSocket2Scripted : public ::testing::Test {
protected:
    // Memory logging is switched on before the connect, so nothing that passes over the connection
    // can escape the log. A fatal failure here or in connect() makes gtest skip the test body,
    // which may therefore rely on a connected pair.
    void SetUp() override {
        ASSERT_TRUE(peer.listener.ok());
        ls.m_keepMemoryLog = true;
        connect();
    }
    // Also called in the middle of a test to reconnect the same object. One thread can do both
    // halves because the system completes the TCP handshake in the listener's queue; the accept
    // that follows only picks the connection up.
    void connect() {
        ASSERT_TRUE(
            ls.connect(StringBuffer("127.0.0.1"), peer.port(), false, settings, 5000, sp, log));
        ASSERT_TRUE(peer.accept());
    }
    // Returns the result instead of asserting it, since one test sends until this fails and then
    // expects further failures.
    bool send(const std::string& s) {
        return ls.sendBytes(reinterpret_cast<const uint8_t*>(s.data()),
                            static_cast<uint32_t>(s.size()), 4096, 2000, settings, log, sp);
    }
    std::string memoryLog() const { return str(ls.m_memoryLog); }

    zvtest::ScriptedPeer peer;
    LoggedSocket2 ls;
    _clsTls settings;
    // One object serves all the calls of a test, so a flag set during a read, such as
    // m_connectionClosed, can be examined after the call has returned.
    SocketParams sp{nullptr};
    LogNull log;
};

TEST(LoggedSocket2Http, AGetToPythonsServerIsRecordedByteForByte) {
    zvtest::TempDir root;
    zvtest::TempDir logs;
    std::string content(3000, '\0');
    uint32_t x = 12345;
    for (char& c : content) {
        // A fixed generator makes the same 3000 bytes on every run, with unsigned arithmetic that
        // wraps at 32 bits. The first step turns 12345 into 3554416254, whose top eight bits give
        // the byte 211. Such content can hold zero bytes and line ends, so a log that treated the
        // data as text would fail the comparison.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    root.write("file.bin", content);
    zvtest::PeerProcess py;
    ASSERT_TRUE(py.startListening({"/usr/bin/python3", "-m", "http.server", "{port}", "--bind",
                                   "127.0.0.1", "--directory", root.path()}));

    LoggedSocket2 ls;
    ls.m_keepMemoryLog = true;
    ls.m_keepSessionLog = true;
    const std::string sessionPath = logs.file("session.log");
    ASSERT_TRUE(ls.m_sessionLogPath.setFromUtf8(sessionPath.c_str()));
    _clsTls settings;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    ASSERT_TRUE(ls.connect(StringBuffer("127.0.0.1"), py.port(), false, settings, 5000, sp, log))
        << log.text();
    // The server must end the connection after this one reply, because the last part of the test
    // reads on until it meets the close.
    const std::string request =
        "GET /file.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(ls.sendBytes(reinterpret_cast<const uint8_t*>(request.data()),
                             static_cast<uint32_t>(request.size()), 4096, 5000, settings, log, sp));
    DataBuffer header;
    // The header is delivered with its closing blank line included, so the content is exactly what
    // follows and the expected log can join the two without anything in between.
    ASSERT_TRUE(ls.receiveUntilMatch("\r\n\r\n", nullptr, header, 5000, sp, log)) << log.text();
    const std::string head = str(header);
    // Searching backwards from index 0 can match only at index 0, which makes this a test for a
    // prefix.
    ASSERT_EQ(head.rfind("HTTP/1.0 200", 0), 0u) << head;
    const size_t at = head.find("Content-Length: ");
    ASSERT_NE(at, std::string::npos);
    // The text "Content-Length: " is 16 characters long, so the number starts at that offset, and
    // atoi stops at the CR that ends the line.
    const uint32_t length = static_cast<uint32_t>(std::atoi(head.c_str() + at + 16));
    ASSERT_EQ(length, content.size());
    DataBuffer body;
    ASSERT_TRUE(ls.readNToBuffer(length, body, 5000, sp, log)) << log.text();
    EXPECT_TRUE(str(body) == content);

    const std::string expected = kSending + request + kReceived + head + content;
    // Comparing inside EXPECT_TRUE keeps a failure from printing thousands of binary bytes. The
    // memory log and the session file must hold the same bytes, and the two directions are told
    // apart by the headers alone.
    EXPECT_TRUE(str(ls.m_memoryLog) == expected);
    EXPECT_TRUE(zvtest::TempDir::read(sessionPath) == expected);

    // The server has closed: the next read ends at the close.
    DataBuffer more;
    OutputDataBuffer sink(&more);
    // With the fourth argument true, a close counts as the end of the data: the call succeeds
    // although none of the 100 bytes asked for arrived. It also releases the socket and adds the
    // "Not Connected" header to both logs.
    EXPECT_TRUE(ls.readNToOutput(100, sink, false, true, 5000, sp, log));
    EXPECT_EQ(more.getSize(), 0u);
    EXPECT_EQ(ls.getSocket2(), nullptr);
    EXPECT_TRUE(str(ls.m_memoryLog) == expected + kNotConnected);
    EXPECT_TRUE(zvtest::TempDir::read(sessionPath) == expected + kNotConnected);
}

TEST(LoggedSocket2Headers, AHeaderIsWrittenWhenTheDirectionChanges) {
    struct Row {
        const char* ops;  // S: the client sends, R: the client reads what the server sent
        std::string expected;
    };
    // The digit after each letter is the position of the step, so "SRS" exchanges s0, r1 and s2.
    // "SS" and "RR" show that a second step in the same direction adds no new header.
    const Row rows[] = {
        {"SS", kSending + "s0s1"},
        {"SRS", kSending + "s0" + kReceived + "r1" + kSending + "s2"},
        {"RR", kReceived + "r0r1"},
        {"RSR", kReceived + "r0" + kSending + "s1" + kReceived + "r2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ops);
        for (const bool logsOn : {true, false}) {
            zvtest::ScriptedPeer peer;
            ASSERT_TRUE(peer.listener.ok());
            // A new object for each run starts with no direction recorded, which is why even the
            // first step must write a header.
            LoggedSocket2 ls;
            ls.m_keepMemoryLog = logsOn;
            _clsTls settings;
            SocketParams sp(nullptr);
            LogNull log;
            ASSERT_TRUE(
                ls.connect(StringBuffer("127.0.0.1"), peer.port(), false, settings, 5000, sp, log));
            ASSERT_TRUE(peer.accept());
            const std::string ops = row.ops;
            for (size_t i = 0; i < ops.size(); ++i) {
                if (ops[i] == 'S') {
                    const std::string s = "s" + std::to_string(i);
                    ASSERT_TRUE(ls.sendBytes(reinterpret_cast<const uint8_t*>(s.data()), 2, 0, 2000,
                                             settings, log, sp));
                    // The peer takes the bytes before the next step, so each check sees the text
                    // of its own step only.
                    EXPECT_EQ(zvtest::readSome(peer.fd, 2, 2000), s);
                } else {
                    const std::string r = "r" + std::to_string(i);
                    ASSERT_TRUE(zvtest::writeAll(peer.fd, r.data(), 2));
                    DataBuffer got;
                    ASSERT_TRUE(ls.readNToBuffer(2, got, 2000, sp, log));
                    EXPECT_EQ(str(got), r);
                }
            }
            // With the logs off nothing is kept; the direction is followed all
            // the same.
            EXPECT_EQ(str(ls.m_memoryLog), logsOn ? row.expected : "");
            EXPECT_EQ(ls.getLastDirection(),
                      ops.back() == 'S' ? LoggedSocket2::kDirSending : LoggedSocket2::kDirReceived);
        }
    }
}

TEST_F(LoggedSocket2Scripted, AReadDeliversExactlyNAndKeepsTheSurplus) {
    peer.sends("0123456789");
    DataBuffer got;
    ASSERT_TRUE(ls.readNToBuffer(4, got, 2000, sp, log));
    // Ten bytes were sent and four were asked for, so six must stay behind for later reads.
    EXPECT_EQ(str(got), "0123");
    // The surplus of that receive waits in the connection object.
    EXPECT_EQ(ls.getBufferedData()->getViewSize(), 6u);
    // The peer is gone: what follows comes from the buffer alone.
    peer.closes();
    got.clear();
    ASSERT_TRUE(ls.readNToBuffer(3, got, 2000, sp, log));
    EXPECT_EQ(str(got), "456");
    EXPECT_EQ(ls.getBufferedData()->getViewSize(), 3u);
    got.clear();
    // This read empties the buffer, taking the last three of the ten bytes. It succeeds after the
    // close because the buffer alone satisfies it and no receive is needed.
    ASSERT_TRUE(ls.readNToBuffer(3, got, 2000, sp, log));
    EXPECT_EQ(str(got), "789");
    // Each byte is recorded once, when it arrived.
    EXPECT_EQ(memoryLog(), kReceived + "0123456789");
}

TEST_F(LoggedSocket2Scripted, BufferedBytesThenReceivedOnes) {
    peer.sends("HEAD\r\n\r\nBO");
    DataBuffer head;
    ASSERT_TRUE(ls.receiveUntilMatch("\r\n\r\n", nullptr, head, 2000, sp, log));
    EXPECT_EQ(str(head), "HEAD\r\n\r\n");
    // Two of the four body bytes, "BO", are already buffered by the header read. The delay makes
    // the next read use them up first and then wait for the network, where "DY+next" arrives as
    // one piece.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)zvtest::writeAll(peer.fd, "DY+next", 7);
    });
    DataBuffer body;
    ASSERT_TRUE(ls.readNToBuffer(4, body, 2000, sp, log));
    later.join();
    EXPECT_EQ(str(body), "BODY");
    // Of the seven late bytes two complete the body, so the five of "+next" remain buffered.
    EXPECT_EQ(ls.getBufferedData()->getViewSize(), 5u);
    // Discarding delivers nothing but consumes the bytes.
    DataBuffer none;
    OutputDataBuffer sink(&none);
    ASSERT_TRUE(ls.readNToOutput(5, sink, true, false, 2000, sp, log));
    EXPECT_EQ(none.getSize(), 0u);
    EXPECT_EQ(ls.getBufferedData()->getViewSize(), 0u);
    // Discarded bytes are still in the log, because recording happens on arrival and not on
    // delivery. All the receives share one header, as the direction never changed.
    EXPECT_EQ(memoryLog(), kReceived + "HEAD\r\n\r\nBODY+next");
}

TEST_F(LoggedSocket2Scripted, APeerCloseIsRecordedAfterTheBytesThatArrived) {
    for (const bool stopAtClose : {false, true}) {
        SCOPED_TRACE(stopAtClose);
        // The first round closed the peer's descriptor, so the second round needs a new connection
        // on the same objects.
        if (peer.fd < 0) {
            connect();
        }
        ls.m_memoryLog.clear();
        peer.sends("abc");
        peer.closes();
        DataBuffer got;
        OutputDataBuffer sink(&got);
        // The flag decides only whether the close counts as success. In both rounds the three
        // bytes that came before it are delivered and the socket is released, so a caller that
        // gets false may still find data in its sink.
        EXPECT_EQ(ls.readNToOutput(100, sink, false, stopAtClose, 2000, sp, log), stopAtClose);
        EXPECT_EQ(str(got), "abc");
        EXPECT_EQ(ls.getSocket2(), nullptr);
        EXPECT_EQ(ls.getLastDirection(), LoggedSocket2::kDirNotConnected);
        // The first round starts from "Received"; the second, after the
        // reconnect, from "Not Connected".
        EXPECT_EQ(memoryLog(), kReceived + "abc" + kNotConnected);
    }
}

TEST_F(LoggedSocket2Scripted, ReceiveUntilMatchThatMeetsTheClose) {
    peer.sends("partial");
    peer.closes();
    DataBuffer got;
    zvtest::RecordingLog rec;
    // Neither of the two end texts ever arrives, so the close makes the call fail. The seven bytes
    // received until then are still recorded ahead of the "Not Connected" header.
    EXPECT_FALSE(ls.receiveUntilMatch("\r\n\r\n", "\n\n", got, 2000, sp, rec));
    EXPECT_TRUE(sp.m_connectionClosed);
    EXPECT_EQ(memoryLog(), kReceived + "partial" + kNotConnected);
    DataBuffer none;
    // An empty match text, on a connection that is already gone, is answered with a failure and
    // not with an immediate match.
    EXPECT_FALSE(ls.receiveUntilMatch("", nullptr, none, 2000, sp, rec));
}

TEST_F(LoggedSocket2Scripted, ASendThatFindsTheConnectionLostReleasesIt) {
    peer.closes();
    // The first sends may still be accepted by the system; a reset follows.
    bool failed = false;
    const std::string chunk(65536, 'z');
    // The loop allows up to 50 sends with a pause of 5 ms after each, which gives the reset about
    // a quarter of a second to come back. It stops at the first failure.
    for (int i = 0; i < 50 && !failed; ++i) {
        failed = !send(chunk);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(failed);
    EXPECT_EQ(ls.getSocket2(), nullptr);
    const std::string m = memoryLog();
    // The log holds an unknown number of sent chunks, so only its end is compared. This check
    // keeps the subtraction in the next line from wrapping below zero.
    ASSERT_GE(m.size(), kNotConnected.size());
    EXPECT_EQ(m.substr(m.size() - kNotConnected.size()), kNotConnected);
    EXPECT_FALSE(send("x"));
    // Sending nothing succeeds even without a connection, whereas a single byte fails.
    EXPECT_TRUE(send(""));
}

TEST_F(LoggedSocket2Scripted, TheOutputWriteRecordsThenSends) {
    const std::string body = "name=value&x=1";
    ASSERT_TRUE(ls.writeBytes(body.data(), static_cast<uint32_t>(body.size()), sp, log));
    EXPECT_EQ(zvtest::readSome(peer.fd, body.size(), 2000), body);
    EXPECT_EQ(memoryLog(), kSending + body);
    EXPECT_TRUE(ls.waitWritable(sp, log));
    ls.closeConnection(true, false, 1000, log, nullptr, false);
    EXPECT_EQ(ls.getSocket2(), nullptr);
    EXPECT_FALSE(ls.waitWritable(sp, log));
    EXPECT_FALSE(ls.writeBytes("x", 1, sp, log));
    // Neither the local close nor the refused write of "x" left a trace. The "Not Connected"
    // header appears when a read or a send discovers the loss, not when the caller ends the
    // connection itself.
    EXPECT_EQ(memoryLog(), kSending + body);
    // The forwarders without a connection.
    EXPECT_TRUE(ls.setKeepAlive(true));
    EXPECT_TRUE(ls.setTcpNoDelay(true, log));
}

TEST_F(LoggedSocket2Scripted, SendFileStreamsARangeUnrecorded) {
    zvtest::TempDir dir;
    const std::string path = dir.write("data.txt", "0123456789abcdef");
    XString xpath;
    ASSERT_TRUE(xpath.setFromUtf8(path.c_str()));
    zvtest::RecordingLog rec;
    // The numbers are a start offset and a byte count: five bytes from offset 3 of the 16-byte
    // file are "34567".
    ASSERT_TRUE(ls.sendFile(xpath, 3, 5, settings, rec, sp)) << rec.text();
    EXPECT_EQ(zvtest::readSome(peer.fd, 5, 2000), "34567");
    // A count of 0 means the rest of the file, here 16 - 10 = 6 bytes.
    ASSERT_TRUE(ls.sendFile(xpath, 10, 0, settings, rec, sp)) << rec.text();
    EXPECT_EQ(zvtest::readSome(peer.fd, 6, 2000), "abcdef");
    EXPECT_EQ(memoryLog(), "");
    ls.closeConnection(true, false, 100, rec, nullptr, true);
    rec.reset();
    EXPECT_FALSE(ls.sendFile(xpath, 0, 0, settings, rec, sp));
    // The whole text is compared, which also fixes the order: the path is logged before the
    // missing connection is reported. The reset above removes the lines of the successful sends.
    EXPECT_EQ(rec.text(), "enter: sendFile\ndata: filePath = " + path +
                              "\nerror: no socket connection.\nleave");
}

TEST_F(LoggedSocket2Scripted, AFailingSessionLogDoesNotAffectTheTransfer) {
    ls.m_keepSessionLog = true;
    // The folder does not exist, so the log file cannot be created there. Sends, reads and the
    // memory log must go on as if session logging were off.
    ASSERT_TRUE(ls.m_sessionLogPath.setFromUtf8("/nonexistent-folder/sub/session.log"));
    ASSERT_TRUE(send("hello"));
    EXPECT_EQ(zvtest::readSome(peer.fd, 5, 2000), "hello");
    peer.sends("world");
    DataBuffer got;
    ASSERT_TRUE(ls.readNToBuffer(5, got, 2000, sp, log));
    EXPECT_EQ(str(got), "world");
    EXPECT_EQ(memoryLog(), kSending + "hello" + kReceived + "world");
}

TEST(LoggedSocket2Connect, AFailedConnectLeavesNoConnection) {
    const uint16_t closedPort = zvtest::freeTcpPort();
    ASSERT_NE(closedPort, 0);
    LoggedSocket2 ls;
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull log;
    EXPECT_FALSE(ls.connect(StringBuffer("127.0.0.1"), closedPort, false, settings, 2000, sp, log));
    EXPECT_EQ(ls.getSocket2(), nullptr);
    DataBuffer out;
    // Reads on an object whose connect failed must return false and not touch the missing socket.
    // The buffer accessor then gives null, so callers have to check its result before they use it.
    EXPECT_FALSE(ls.readNToBuffer(1, out, 100, sp, log));
    EXPECT_FALSE(ls.receiveUntilMatch("x", nullptr, out, 100, sp, log));
    EXPECT_FALSE(ls.isStillConnected(log));
    EXPECT_EQ(ls.getBufferedData(), nullptr);
}

}  // namespace
}  // namespace zavora
