// Moving bytes: receives with and without waiting, the line readers and their
// size cap, sends to a peer that never reads or that reset the connection,
// the receive-while-sending receiver, the closes, and the send throttle.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "net/socket/NetTestUtil.h"
#include "net/socket/SocketDataReceiver.h"
#include "net/socket/SocketErrors.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTcp.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::steadyMs;

// A connected pair: our socket and the accepted server descriptor.
class ZavoraSocketIo : public ::testing::Test {
protected:
    // The connect runs before the accept on the same thread. That works because the kernel
    // completes the handshake from the listen queue, so no helper thread is needed.
    void SetUp() override {
        ASSERT_TRUE(listener.ok());
        _clsTcp settings;
        SocketParams sp(nullptr);
        LogNull log;
        ASSERT_TRUE(
            sock.connectSocket(StringBuffer("127.0.0.1"), listener.port(), settings, sp, log));
        server = listener.accept(2000);
        // A failed assertion here skips the test body, but TearDown still runs, so server must
        // hold either a real descriptor or a negative value by then.
        ASSERT_GE(server, 0);
    }
    // A test that closes the descriptor itself must set server back to -1. Otherwise this would
    // close the same number twice, and by then it could belong to another open file.
    void TearDown() override {
        if (server >= 0) {
            close(server);
        }
    }
    // The assertion returns only from this helper. After a failed write the calling test is marked
    // failed but carries on with its next statement.
    void serverSends(const std::string& s) {
        ASSERT_TRUE(zvtest::writeAll(server, s.data(), s.size()));
    }

    zvtest::LoopbackListener listener;
    ZavoraSocket sock;
    int server = -1;
};

// Not waiting can be asked for in two ways: by the flag, which must win over the 5000 ms time-out
// passed with it, or by the special time-out value with the flag off. The 250 ms bound tells both
// apart from a real wait.
TEST_F(ZavoraSocketIo, NoWaitReceiveReturnsAtOnceWithOnlyTheTimeoutFlag) {
    uint8_t buf[16];
    for (bool viaFlag : {false, true}) {
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        // The length goes in as the buffer's capacity and comes out as the number of bytes
        // received, so it has to be set again before every call. A receive that got nothing leaves
        // 0 in it.
        uint32_t len = sizeof(buf);
        const int64_t t0 = steadyMs();
        EXPECT_FALSE(
            sock.receiveBytes(buf, len, viaFlag, viaFlag ? 5000 : kNoWaitTimeoutMs, sp, log));
        EXPECT_LT(steadyMs() - t0, 250);
        EXPECT_EQ(len, 0u);
        EXPECT_TRUE(sp.hasOnlyTimeout());
        EXPECT_TRUE(log.lines.empty()) << log.text();
    }
    serverSends("xyz");
    SocketParams sp(nullptr);
    LogNull log;
    uint32_t len = sizeof(buf);
    // Data already waiting arrives even with "do not wait" (after a moment
    // for the loopback to deliver it).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(sock.receiveBytes(buf, len, false, kNoWaitTimeoutMs, sp, log));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), "xyz");
}

// After the connected check's peek found nothing, the next receive behaves
// as any other: a no-wait receive still returns at once, a waiting one takes
// bytes already there or arriving later, and a short time-out expires quietly.
TEST_F(ZavoraSocketIo, ReceiveAfterAnEmptyPeek) {
    struct Case {
        const char* name;
        bool noWaitFlag;
        uint32_t timeoutMs;
        int sendAfterMs;  // -1: nothing sent; 0: sent before the receive
        bool ok;
        int64_t minMs, maxMs;
    } cases[] = {
        {"no-wait flag", true, 5000, -1, false, 0, 250},
        {"no-wait time-out", false, kNoWaitTimeoutMs, -1, false, 0, 250},
        {"data already there", false, 5000, 0, true, 0, 250},
        {"data arriving later", false, 5000, 150, true, 100, 3000},
        {"short time-out", false, 300, -1, false, 280, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogNull quiet;
        ASSERT_TRUE(sock.isConnected_recv_peek(quiet));
        if (c.sendAfterMs == 0) {
            serverSends("abc");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Declared outside the branch so that it can be joined after the receive. In the cases
        // without a delayed send it stays empty and joinable() is false.
        std::thread later;
        if (c.sendAfterMs > 0) {
            // The lambda refers to the loop variable c and to the fixture, so the thread has to be
            // joined before this iteration ends.
            later = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.sendAfterMs));
                (void)zvtest::writeAll(server, "abc", 3);
            });
        }
        uint8_t buf[16];
        uint32_t len = sizeof(buf);
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        const int64_t t0 = steadyMs();
        EXPECT_EQ(sock.receiveBytes(buf, len, c.noWaitFlag, c.timeoutMs, sp, log), c.ok);
        const int64_t took = steadyMs() - t0;
        // Destroying a std::thread that is still joinable terminates the process. The checks in
        // between are EXPECTs, which never return early, so this join is always reached.
        if (later.joinable()) {
            later.join();
        }
        // The delayed sender starts its 150 ms sleep before t0 is taken, so the measured wait can
        // come out a little shorter. That is why the case's lower bound is 100 and not 150.
        EXPECT_GE(took, c.minMs);
        EXPECT_LT(took, c.maxMs);
        // For the failing cases this also checks that len came back as 0, since any other length
        // would give a non-empty string.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), c.ok ? "abc" : "");
        if (!c.ok) {
            EXPECT_TRUE(sp.hasOnlyTimeout());
        }
        EXPECT_TRUE(log.lines.empty()) << log.text();
    }
}

TEST_F(ZavoraSocketIo, ReceiveTimesOutQuietly) {
    uint8_t buf[16];
    uint32_t len = sizeof(buf);
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    const int64_t t0 = steadyMs();
    EXPECT_FALSE(sock.receiveBytes(buf, len, false, 300, sp, log));
    const int64_t took = steadyMs() - t0;
    // The lower bound sits 20 ms under the requested 300, so rounding to whole milliseconds cannot
    // fail the test, while a receive that gave up early still would.
    EXPECT_GE(took, 280);
    EXPECT_LT(took, 3000);  // generous: a loaded machine can be late waking the waiter
    EXPECT_TRUE(sp.hasOnlyTimeout());
    EXPECT_TRUE(log.lines.empty()) << log.text();
    // Zero bytes asked: success at once.
    len = 0;
    EXPECT_TRUE(sock.receiveBytes(buf, len, false, 300, sp, log));
    // The same request with a null buffer must fail.
    EXPECT_FALSE(sock.receiveBytes(nullptr, len, false, 300, sp, log));
}

TEST_F(ZavoraSocketIo, ReceiveExactlyGathersSlowChunks) {
    uint8_t none[4];
    uint32_t noneLen = 4;
    SocketParams first(nullptr);
    LogNull quiet;
    // With nothing waiting, the no-wait flag makes the very first chunk fail at once, with the
    // time-out flag and a count of 0, although 3000 ms were allowed.
    EXPECT_FALSE(sock.receiveExactly(none, noneLen, true, 3000, first, quiet));
    EXPECT_TRUE(first.hasOnlyTimeout());
    EXPECT_EQ(noneLen, 0u);
    // "Do not wait" applies to the first chunk only: the later ones are
    // waited for.
    serverSends("ab");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The ten bytes come in four pieces: "ab" is there already, then "c", "defg" and "hij" follow
    // about 30 ms apart, which makes 2 + 1 + 4 + 3 = 10. A single receive could not return them
    // all.
    std::thread writer([this] {
        for (const char* part : {"c", "defg", "hij"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            zvtest::writeAll(server, part, std::strlen(part));
        }
    });
    uint8_t buf[10];
    uint32_t len = 10;
    SocketParams sp(nullptr);
    LogNull log;
    EXPECT_TRUE(sock.receiveExactly(buf, len, true, 3000, sp, log));
    writer.join();
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "abcdefghij");
}

TEST_F(ZavoraSocketIo, PeerCloseEndsTheReceivePassively) {
    serverSends("last");
    // Shutting down only the write side queues the FIN behind "last". The first receive therefore
    // gets the 4 bytes, and just the second one meets the end of the stream.
    shutdown(server, SHUT_WR);
    uint8_t buf[16];
    SocketParams sp(nullptr);
    LogNull log;
    uint32_t len = sizeof(buf);
    EXPECT_TRUE(sock.receiveBytes(buf, len, false, 2000, sp, log));
    EXPECT_EQ(len, 4u);
    len = sizeof(buf);
    // Meeting the end of the stream is what closes our side: the receive itself drops the
    // descriptor and clears the connected flag, with no close call from the test.
    EXPECT_FALSE(sock.receiveBytes(buf, len, false, 2000, sp, log));
    EXPECT_TRUE(sp.m_connectionClosed);
    EXPECT_TRUE(sock.isInvalidSocket());
    EXPECT_FALSE(sock.isConnectedFlag());
    zvtest::RecordingLog rec;
    len = sizeof(buf);
    // A receive on the socket that is now closed is a different outcome from the peer's close: it
    // logs an error and the fatal flag is set.
    EXPECT_FALSE(sock.receiveBytes(buf, len, false, 2000, sp, rec));
    EXPECT_EQ(rec.text(), "error: This socket is not connected");
    EXPECT_TRUE(sp.m_fatalError);
}

TEST_F(ZavoraSocketIo, WaitForDataIsAPoll) {
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    const int64_t t0 = steadyMs();
    // The call takes no time-out, so with nothing to read it must answer at once and report that
    // as a time-out without logging.
    EXPECT_FALSE(sock.waitForData(sp, log));
    EXPECT_LT(steadyMs() - t0, 250);
    EXPECT_TRUE(sp.hasOnlyTimeout());
    serverSends("d");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A fresh parameter object is used because the first one still carries the time-out flag from
    // the empty poll.
    SocketParams sp2(nullptr);
    EXPECT_TRUE(sock.waitForData(sp2, log));
    EXPECT_TRUE(log.lines.empty());
    // An abort requested on the log is seen first.
    log.m_abortRequested = true;
    // The byte "d" has not been read yet, so without the abort this call would return true again.
    // The false result shows that the abort is checked ahead of the data.
    EXPECT_FALSE(sock.waitForData(sp2, log));
    EXPECT_TRUE(sp2.m_aborted);
    EXPECT_EQ(log.text(), "error: Wait for data on socket aborted by app");
}

TEST_F(ZavoraSocketIo, ReceiveNAndEmptyBuffers) {
    serverSends("0123456789");
    uint8_t buf[10];
    uint32_t got = 0;
    SocketParams sp(nullptr);
    LogNull log;
    // This variant reports the number of bytes through a separate output argument, and the
    // requested size is passed by value.
    EXPECT_TRUE(sock.receiveN(buf, 10, 2000, got, sp, log));
    EXPECT_EQ(got, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "0123456789");
    DataBuffer empty;
    // Starts at a value other than 0, so the check below proves that the send writes the count
    // even when there is nothing to send.
    uint32_t sent = 7;
    EXPECT_TRUE(sock.sendDataBuffer(empty, 0, false, false, 1000, sent, sp, log));
    EXPECT_EQ(sent, 0u);
}

// One round of the line reader test. The expected text must be a prefix of what is sent, because
// the test takes everything after that length as the unread rest.
struct LineCase {
    bool blankLine;
    std::string sent;
    std::string expected;
};

TEST_F(ZavoraSocketIo, LineReaderStopRules) {
    // The blank-line reader stops at a LF that ends an empty line, ignoring any CRs in it, so
    // "\n\r\r\n" counts and so does a blank line at the very start. The single-line reader stops
    // at CR LF or at an empty line, but a bare LF after text does not end it: "abc\ndef\r\n" comes
    // back whole.
    const LineCase cases[] = {
        {true, "HTTP/1.1 200 OK\r\nA: b\r\n\r\nBODY", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n"},
        {true, "a\n\nrest", "a\n\n"},
        {true, "a\r\n\r\r\nrest", "a\r\n\r\r\n"},
        {true, "\r\nrest", "\r\n"},
        {true, "x\ny\nz\n\n!", "x\ny\nz\n\n"},
        {false, "line1\r\nline2", "line1\r\n"},
        {false, "abc\ndef\r\nrest", "abc\ndef\r\n"},  // a LF after text goes on
        {false, "abc\n\nrest", "abc\n\n"},
        {false, "\nrest", "\n"},
    };
    for (const LineCase& c : cases) {
        serverSends(c.sent);
        DataBuffer out;
        SocketParams sp(nullptr);
        LogNull log;
        const bool ok = c.blankLine ? sock.receiveUntilBlankLine(out, 2000, sp, log)
                                    : sock.receiveLine(out, 2000, sp, log);
        EXPECT_TRUE(ok) << c.sent;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()),
                  c.expected);
        // The rest stays for the next receive.
        const std::string rest = c.sent.substr(c.expected.size());
        // Reading exactly the remaining bytes proves that the line reader took none of them:
        // "BODY" in the first case is 4 bytes. It also empties the connection, which all cases
        // share, so that the next one starts with its own text.
        std::vector<uint8_t> buf(rest.size());
        uint32_t len = static_cast<uint32_t>(rest.size());
        ASSERT_TRUE(sock.receiveExactly(buf.data(), len, false, 2000, sp, log));
        EXPECT_EQ(std::string(buf.begin(), buf.end()), rest);
    }
}

TEST_F(ZavoraSocketIo, LineReadersStopPast64KiB) {
    // Exactly 65,536 bytes ending in the blank line are accepted.
    std::string header(65534, 'h');
    header += "\n\n";
    serverSends(header);
    DataBuffer out;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    // 65,534 letters plus two LFs make 65,536 bytes, so the limit is inclusive: a header that ends
    // exactly on it still succeeds.
    EXPECT_TRUE(sock.receiveUntilBlankLine(out, 2000, sp, log));
    EXPECT_EQ(out.getSize(), 65536u);
    // A hostile peer that never ends the header is cut off.
    for (bool blankLine : {true, false}) {
        serverSends(std::string(70000, 'a'));
        DataBuffer big;
        log.reset();
        const bool ok = blankLine ? sock.receiveUntilBlankLine(big, 2000, sp, log)
                                  : sock.receiveLine(big, 2000, sp, log);
        EXPECT_FALSE(ok);
        // The bytes gathered up to the limit stay in the caller's buffer although the call failed.
        EXPECT_EQ(big.getSize(), 65536u);
        EXPECT_EQ(log.text(), "error: Response header is too large.");
        // Take the rest away for the next round.
        std::vector<uint8_t> rest(70000 - 65536);
        // The rest is 70,000 - 65,536 = 4,464 bytes. Being able to read exactly that many shows
        // that the reader consumed nothing past its limit.
        uint32_t len = static_cast<uint32_t>(rest.size());
        ASSERT_TRUE(sock.receiveExactly(rest.data(), len, false, 2000, sp, log));
    }
}

TEST_F(ZavoraSocketIo, PeerThatNeverReadsGivesTheSendIdleTimeout) {
    LogNull quiet;
    // Small buffers on both ends keep the kernel from absorbing much of the data. The 8 MiB send
    // is certain to stall once they are full, since nothing ever reads on the server side.
    sock.setSoSndBuf(4096, quiet);
    zvtest::setReceiveBuffer(server, 4096);
    const std::vector<uint8_t> data(8 << 20, 'z');
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    uint32_t sent = 0;
    const int64_t t0 = steadyMs();
    EXPECT_FALSE(sock.sendBytes(data.data(), static_cast<uint32_t>(data.size()), 0, true, false,
                                400, sent, sp, log));
    EXPECT_LT(steadyMs() - t0, 2000);
    // The count is filled in on failure too: some bytes went into the buffers before the stall,
    // but not all of them.
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, data.size());
    EXPECT_TRUE(sp.m_timedOut);
    const std::string text = log.text();
    EXPECT_NE(text.find("error: socket is not ready for writing;"), std::string::npos) << text;
    EXPECT_NE(text.find("data: idleTimeoutMs_wf = 400\nerror: Socket send idle timeout"),
              std::string::npos)
        << text;
    EXPECT_FALSE(sock.isInvalidSocket());  // a time-out keeps the connection

    // With no-wait the full buffer raises the send-would-block flag.
    SocketParams sp2(nullptr);
    LogNull log2;
    // The server has still read nothing, so the buffers are full from the send above. This call
    // depends on that state and would not block on a fresh connection.
    EXPECT_FALSE(sock.sendBytes(data.data(), 100000, 0, true, true, 0, sent, sp2, log2));
    EXPECT_TRUE(sp2.m_sendWouldBlock);
}

TEST_F(ZavoraSocketIo, SendAfterAResetSurvivesWithTheResetText) {
    // The helper has closed the descriptor, so the fixture must be told not to close it again.
    zvtest::closeWithReset(server);
    server = -1;
    const std::string chunk(1000, 'r');
    bool failed = false;
    zvtest::RecordingLog log;
    SocketParams sp(nullptr);
    // A send may still succeed before the reset has been noticed, so the test tries up to 50
    // times, pausing 5 ms after each attempt, and stops at the first failure.
    for (int i = 0; i < 50 && !failed; ++i) {
        // Cleared before each attempt, so that the text checked below comes from the failing send
        // alone.
        log.reset();
        failed = !sock.sendStringBuffer(StringBuffer(chunk.c_str()), 0, false, 1000, sp, log);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(failed);  // and the process is still alive: no SIGPIPE
    const std::string text = log.text();
    EXPECT_NE(text.find("error: Error sending on socket (1)\n"
                        "data: SocketError = WSAECONNRESET An existing connection was forcibly "
                        "closed by the remote host."),
              std::string::npos)
        << text;
    EXPECT_EQ(sp.m_resultCode, kSocketErrorReset);
    // 10054 is the Winsock number of the WSAECONNRESET named in the log text, so callers see that
    // number and not the platform's own errno.
    EXPECT_EQ(sock.getLastSendError(), 10054u);
    // Unlike a send time-out, which keeps the connection, a reset makes the send give up the
    // socket.
    EXPECT_TRUE(sock.isInvalidSocket());
}

TEST_F(ZavoraSocketIo, ReceiveAfterAResetIsAFatalError) {
    zvtest::closeWithReset(server);
    server = -1;
    uint8_t buf[16];
    uint32_t len = sizeof(buf);
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    // A reset is not treated like an orderly close by the peer: the receive reports a fatal error
    // and logs the reason.
    EXPECT_FALSE(sock.receiveBytes(buf, len, false, 2000, sp, log));
    EXPECT_TRUE(sp.m_fatalError);
    EXPECT_FALSE(sock.isConnectedFlag());
    EXPECT_NE(log.text().find("error: Failed to receive data on the TCP socket"), std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("An existing connection was forcibly closed by the remote host."),
              std::string::npos);
}

// Keeps what arrives while sending.
class KeepingReceiver : public SocketDataReceiver {
public:
    // The bytes are kept even when the receiver asks to stop. It always returns true, so a stop is
    // signalled through the abort argument alone.
    bool onDataReceived(const uint8_t* data, uint32_t n, bool& abort, SocketParams&,
                        LogBase&) override {
        kept.append(reinterpret_cast<const char*>(data), n);
        abort = abortOnData;
        return true;
    }
    std::string kept;
    bool abortOnData = false;
};

TEST_F(ZavoraSocketIo, BytesArrivingWhileSendingGoToTheReceiver) {
    // Sent ahead of the upload, with a short pause, so that the answer is already waiting on our
    // socket when the send begins.
    serverSends("EARLY ANSWER");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KeepingReceiver receiver;
    SocketParams sp(nullptr);
    sp.m_incomingDataHandler = &receiver;
    LogNull log;
    const std::string body(5000, 'b');
    uint32_t sent = 0;
    std::thread reader([this] { (void)zvtest::readSome(server, 5000, 3000); });
    // With a chunk size of 1024, the 5000 bytes go out as four full chunks and one of 904. The
    // early answer must not disturb the send, which still reports all 5000.
    EXPECT_TRUE(sock.sendBytes(reinterpret_cast<const uint8_t*>(body.data()), 5000, 1024, false,
                               false, 2000, sent, sp, log));
    reader.join();
    EXPECT_EQ(sent, 5000u);
    EXPECT_EQ(receiver.kept, "EARLY ANSWER");

    // A receiver that asks to stop ends the send.
    serverSends("STOP");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    receiver.abortOnData = true;
    zvtest::RecordingLog rec;
    // The handler set on sp is still in place, so this send passes "STOP" to the same receiver,
    // whose abort makes the send return false.
    EXPECT_FALSE(sock.sendBytes(reinterpret_cast<const uint8_t*>(body.data()), 5000, 1024, false,
                                false, 2000, sent, sp, rec));
    EXPECT_NE(rec.text().find("error: Aborting the TLS send.."), std::string::npos);
}

TEST_F(ZavoraSocketIo, TerminateDrainsUntilThePeerCloses) {
    std::thread peer([this] {
        // Read until our FIN, then answer with a little data and close.
        (void)zvtest::readSome(server, 1, 3000);
        zvtest::writeAll(server, "bye", 3);
        close(server);
        server = -1;
    });
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    // The 3 bytes the peer sends before closing are drained and do not spoil the clean result.
    EXPECT_TRUE(sock.terminateConnection(false, 3000, nullptr, log));
    // The thread closes the descriptor and sets server to -1, so it must have ended before
    // TearDown looks at that member.
    peer.join();
    EXPECT_TRUE(sock.isInvalidSocket());
    EXPECT_NE(log.text().find("info: TCP connection cleanly closed by peer."), std::string::npos);
    EXPECT_NE(log.text().find("info: Cleanly terminated TCP connection."), std::string::npos);
}

TEST_F(ZavoraSocketIo, TerminateDrainIsBoundedWhenThePeerStaysOpen) {
    LogNull log;
    const int64_t t0 = steadyMs();
    // The peer never closes, so the 200 ms limit ends the drain. The result is false because the
    // close was not clean, yet the socket is released all the same.
    EXPECT_FALSE(sock.terminateConnection(false, 200, nullptr, log));
    const int64_t took = steadyMs() - t0;
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 1500);  // not the 30 s cap of a drain
    EXPECT_TRUE(sock.isInvalidSocket());
}

TEST_F(ZavoraSocketIo, TerminateAfterFinSentClosesAtOnceAndCleanly) {
    zvtest::RecordingLog log;
    EXPECT_TRUE(sock.sendFinOnly(log));
    // Repeating the call is harmless to the caller: it returns true again, and only the log
    // mentions that the FIN had already gone out.
    EXPECT_TRUE(sock.sendFinOnly(log));
    EXPECT_EQ(log.text(),
              "enter: sendFinOnly\nleave\nenter: sendFinOnly\nerror: Already sent FIN.\nleave");
    const int64_t t0 = steadyMs();
    // The peer is still open here, so a drain would run towards the 5000 ms limit. Returning
    // within 100 ms shows that terminating skips the drain once the FIN has been sent.
    EXPECT_TRUE(sock.terminateConnection(false, 5000, nullptr, log));
    EXPECT_LT(steadyMs() - t0, 100);
    EXPECT_EQ(zvtest::readSome(server, 1, 500), "");  // the peer saw the FIN
}

TEST_F(ZavoraSocketIo, PeekTellsWhetherTheConnectionStands) {
    LogNull log;
    EXPECT_TRUE(sock.isConnected_recv_peek(log));
    serverSends("p");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The check must say yes both with nothing to read, as above, and with a byte waiting. Neither
    // may be mistaken for the end of the stream.
    EXPECT_TRUE(sock.isConnected_recv_peek(log));
    uint8_t b = 0;
    uint32_t len = 1;
    SocketParams sp(nullptr);
    EXPECT_TRUE(
        sock.receiveBytes(&b, len, false, 1000, sp, log));  // the peeked byte is still there
    EXPECT_EQ(b, 'p');
    close(server);
    server = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The check has a side effect: on finding that the peer has closed, it invalidates our socket
    // as well.
    EXPECT_FALSE(sock.isConnected_recv_peek(log));
    EXPECT_TRUE(sock.isInvalidSocket());
}

// Records the percentages a send reports.
class PercentEvent : public ProgressEvent {
public:
    // Clearing the abort flag lets the send carry on after each report.
    void PercentDone(uint32_t percent, bool* abort) override {
        percents.push_back(percent);
        *abort = false;
    }
    std::vector<uint32_t> percents;
};

TEST_F(ZavoraSocketIo, ChunkSizeRules) {
    // One reader serves both sends below: 2048 + 37,952 = 40,000 bytes, so it ends on its own when
    // the second send is complete.
    std::thread reader([this] { (void)zvtest::readSome(server, 2048 + 37952, 3000); });
    const std::vector<uint8_t> data(40000, 'c');
    LogNull log;
    uint32_t sent = 0;
    {
        // Progress is fed once per send, so the percentages show the chunks:
        // a chunk size of 100 is raised to 1024.
        PercentEvent ev;
        ProgressMonitorPtr holder(&ev, 0, 100, 2048);
        SocketParams sp(holder.getPm());
        EXPECT_TRUE(sock.sendBytes(data.data(), 2048, 100, false, false, 2000, sent, sp, log));
        EXPECT_EQ(sent, 2048u);
        // The monitor's total equals the send size, so each report is bytes sent over total: 1024
        // / 2048 gives 50, and the second chunk gives 100.
        EXPECT_EQ(ev.percents, (std::vector<uint32_t>{50, 100}));
    }
    {
        // Chunk size 0 with the cap: 16,800-byte chunks.
        PercentEvent ev;
        ProgressMonitorPtr holder(&ev, 0, 100, 37952);
        SocketParams sp(holder.getPm());
        EXPECT_TRUE(sock.sendBytes(data.data(), 37952, 0, true, false, 2000, sent, sp, log));
        EXPECT_EQ(sent, 37952u);
        // The percentages are rounded down: 16,800 / 37,952 is 44.3 and gives 44, 33,600 / 37,952
        // is 88.5 and gives 88, and the last chunk of 4,352 bytes completes 100.
        EXPECT_EQ(ev.percents, (std::vector<uint32_t>{44, 88, 100}));
    }
    reader.join();
}

TEST(BandwidthThrottle, LiveSendHoldsTheRate) {
    if (!zvtest::haveCommand("socat")) {
        GTEST_SKIP() << "socat is not available";
    }
    zvtest::PeerProcess sink;
    // The peer is a separate process that reads continuously and discards everything, so the
    // throttle sets the pace and not a full receive buffer.
    ASSERT_TRUE(sink.startListening(
        {"socat", "-u", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr", "OPEN:/dev/null"}));
    ZavoraSocket sock;
    _clsTcp settings;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(sock.connectSocket(StringBuffer("127.0.0.1"), sink.port(), settings, sp, log));
    // The limit is in bytes per second, so 300,000 bytes should take about 3 seconds.
    sock.setSendBandwidthLimit(100000);
    const std::vector<uint8_t> data(300000, 't');
    uint32_t sent = 0;
    const int64_t t0 = steadyMs();
    EXPECT_TRUE(sock.sendBytes(data.data(), 300000, 0, true, false, 10000, sent, sp, log));
    const int64_t took = steadyMs() - t0;
    EXPECT_EQ(sent, 300000u);
    // One second of slack on either side of the expected 3 seconds. Without the throttle, a
    // loopback send of this size would finish far below the lower bound.
    EXPECT_GE(took, 2000);
    EXPECT_LE(took, 4000);
}

}  // namespace
}  // namespace zavora
