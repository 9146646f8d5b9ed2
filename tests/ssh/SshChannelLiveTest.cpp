// SSH channels against OpenSSH's sshd on the loopback: direct-tcpip channels
// to a python http.server and to socat, windowed sends larger than the
// server's window, several channels at once, closing both ways, session
// channels whose command exits, is killed or writes to stderr, and sshd's
// keep-alive requests on an open channel.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SshTestUtil.h"
#include "SshdPeer.h"
#include "core/base/RefPin.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "encoding/codec/SshMessage.h"
#include "net/conn/Socket2.h"
#include "net/socket/clsTls.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTransport.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/SshConnector.h"
#include "support/TempDir.h"

namespace {

using zavora::DataBuffer;
using zavora::SocketParams;
using zavora::SshChannel;
using zavora::SshMessage;
using zavora::SshReadParams;
using zavora::SshTransport;
using zavora::StringBuffer;

// The tests' own settings go in front because sshd keeps the first value it reads for a keyword:
// with extra "RekeyLimit 128K\n" that limit holds and the later 1G has no effect. Without such an
// extra, 1G keeps the server's re-keying out of tests that move a few dozen megabytes.
zvtest::SshdConf channelConf(const std::string& extra = "") {
    return zvtest::SshdConf("curve25519-sha256@libssh.org", "ed25519", "ssh-ed25519", "aes128-ctr",
                            "hmac-sha2-256", false,
                            extra + "AllowTcpForwarding yes\nRekeyLimit 1G\n");
}

using zvtest::hasLine;
using zvtest::str;

// A transport connected and authenticated to the test's sshd.
class Live : public ::testing::Test {
protected:
    // Fixtures that need other sshd settings override this and call start() with their own lines.
    void SetUp() override { start(""); }

    // A failed ASSERT returns from this function alone, but gtest then skips the test body and
    // still runs TearDown, which must therefore cope with a half-finished start.
    void start(const std::string& extra) {
        ASSERT_TRUE(sshd.start(channelConf(extra)));
        t = SshTransport::createNew();
        ASSERT_NE(t, nullptr);
        // The fixture's own reference. TearDown gives it back, unless a test has handed it over
        // and set t to null.
        t->incRefCount();
        // Must be on before the connection is used, since countLines() finds its evidence in this
        // log.
        t->setSessionLogEnabled(true);
        zvtest::SshConnectOptions o;
        o.port = sshd.port();
        o.user = sshd.user;
        o.key = &sshd.key;
        ASSERT_TRUE(zvtest::sshConnectAndAuth(*t, o, sp, log)) << sshd.log() << log.text();
    }

    void TearDown() override {
        // Null when sshd did not start, or when a test gave the transport away and cleared the
        // pointer.
        if (t != nullptr) {
            zavora::LogNull quiet;
            (void)t->sendDisconnect(sp, quiet);
            // Comes after the DISCONNECT, because this may be the last reference and free the
            // transport.
            t->decRefCount();
        }
    }

    // A direct-tcpip channel to 127.0.0.1:port; -1 on failure.
    int32_t openDirect(uint16_t port, zavora::LogBase& l) {
        StringBuffer host("127.0.0.1");
        // 0x200000 is the receive window, 2 MiB. AChannelNobodyReadsStopsAtOneWindow checks its
        // limits against the same number, so the two must change together.
        auto* c = t->createDirectTcpipChannel(host, port, 0x200000, 0x8000);
        int32_t num = -1;
        uint32_t code = 0;
        StringBuffer reason;
        bool disc = false;
        SshReadParams rp;
        rp.m_idleTimeoutMs = 10000;
        if (!t->sshTransportOpenChannel(c, num, code, reason, rp, sp, l, disc)) {
            return -1;
        }
        return num;
    }

    // A session channel on which `command` runs; -1 on failure.
    int32_t openExec(const std::string& command) {
        SshChannel* c = SshChannel::createNew();
        c->m_channelType.setString("session");
        int32_t num = -1;
        uint32_t code = 0;
        StringBuffer reason;
        bool disc = false;
        SshReadParams rp;
        rp.m_idleTimeoutMs = 10000;
        if (!t->sshTransportOpenChannel(c, num, code, reason, rp, sp, log, disc)) {
            return -1;
        }
        // Borrowed just to learn the server's number for the channel. Messages to the server must
        // carry that number, while num is ours and means something on this side alone.
        SshChannel* ch = t->checkoutSshChannel(num);
        // The request is type 98 (CHANNEL_REQUEST), the server's channel number, the request name,
        // a want-reply byte and the command. Want-reply is 0, so the server sends no success or
        // failure: a true send here means that the request went out, not that the command ran.
        DataBuffer req;
        (void)SshMessage::pack_byte(98, req);
        (void)SshMessage::pack_uint32(ch->m_serverChannelNum, req);
        (void)SshMessage::pack_string("exec", req);
        (void)SshMessage::pack_byte(0, req);
        (void)SshMessage::pack_string(command.c_str(), req);
        // Each checkout needs its return: a channel still held is not deleted by a release or a
        // sweep, just moved or marked.
        t->returnChannel(ch);
        uint32_t total = 0;
        if (!t->sendMessage("CHANNEL_REQUEST", nullptr, req, total, sp, log)) {
            return -1;
        }
        return num;
    }

    // A chunk of 0 leaves the piece size to the transport; a larger one is still cut to the
    // server's maximum packet. The scripted tests show both for a maximum of 32768: 0 gives pieces
    // of 960 bytes, 65536 gives 32704.
    bool sendAll(int32_t num, const std::string& data, uint32_t chunk = 32768) {
        SshReadParams rp;
        rp.m_idleTimeoutMs = 10000;
        return t->channelSendData2(num, reinterpret_cast<const uint8_t*>(data.data()),
                                   static_cast<uint32_t>(data.size()), chunk, rp, sp, log);
    }

    // Reads the channel until `want` bytes arrived (0: until EOF or CLOSE).
    bool readChannel(int32_t num, DataBuffer& out, size_t want = 0, bool merge = true,
                     DataBuffer* ext = nullptr) {
        // The bound turns an endless trickle of messages without progress into a failure instead
        // of a hang.
        for (int i = 0; i < 1000000; ++i) {
            // Tested before reading, and against all that out holds: want is a running total, not
            // the size of the next piece. A caller that keeps appending to one buffer passes the
            // sum so far, and returns at once if an earlier read already brought enough.
            if (want != 0 && out.getSize() >= want) {
                return true;
            }
            SshReadParams rp;
            rp.m_idleTimeoutMs = 10000;
            rp.m_dataDest = &out;
            rp.m_extDataDest = ext;
            // When true, stderr bytes land in out in the order they arrive; when false they are
            // kept apart from it.
            rp.m_mergeExtended = merge;
            if (!t->readChannelDataWait(num, rp, sp, log)) {
                return false;
            }
            // The channel is no longer in the pool, so no more bytes can come: fine for a read to
            // the end, a failure for one still short of its count.
            if (rp.m_channelGone) {
                return want == 0;
            }
            // With a count wanted, EOF alone decides nothing; the loop goes back to compare the
            // size first, as the last bytes may have come with it.
            if (want == 0 && (rp.m_receivedEof || rp.m_receivedClose)) {
                return true;
            }
        }
        return false;
    }

    // Counts matches anywhere in the log text, not just at line starts, so a fragment such as
    // request="..." from the middle of a line works too. The count covers the whole session since
    // start(), including the handshake.
    int countLines(const std::string& prefix) {
        StringBuffer s;
        t->getSessionLog(s);
        const std::string text = s.getString();
        int n = 0;
        for (size_t p = text.find(prefix); p != std::string::npos; p = text.find(prefix, p + 1)) {
            ++n;
        }
        return n;
    }

    zvtest::Sshd sshd;
    // A raw pointer that stands for one counted reference; null before start() creates the
    // transport.
    SshTransport* t = nullptr;
    SocketParams sp{nullptr};
    zvtest::RecordingLog log;
};

// Callers pass a different seed for each piece, so that bytes delivered to the wrong channel or in
// the wrong order show up in the comparison.
std::string pattern(size_t n, uint32_t seed) {
    const zvtest::Bytes b = zvtest::randomBytes(static_cast<uint32_t>(n), seed);
    return std::string(b.begin(), b.end());
}

// sha256sum prints the digest as 64 hex digits (256 bits, 4 per digit) and then the file name.
// Cutting there lets files with different names compare equal.
std::string sha256File(const std::string& path) {
    const std::string out = zvtest::runCommand("sha256sum " + path);
    return out.substr(0, 64);
}

TEST_F(Live, DownloadsFiftyMegabytesFromPythonHttpServer) {
    zvtest::TempDir www;
    // 50 MiB is 25 times the 2 MiB window the channel opens with, so the download can finish only
    // if the reads keep granting the server more.
    const std::string body = pattern(50u << 20, 11);
    www.write("big.bin", body);
    zvtest::PeerProcess http;
    ASSERT_TRUE(http.startListening({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                     "--directory", www.path(), "{port}"}));
    const int32_t num = openDirect(http.port(), log);
    ASSERT_NE(num, -1) << log.text();
    // An HTTP/1.0 reply ends with the server closing the connection, which is the EOF that the
    // unlimited readChannel() below waits for.
    ASSERT_TRUE(sendAll(num, "GET /big.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    DataBuffer got;
    ASSERT_TRUE(readChannel(num, got)) << log.text();
    const std::string text = str(got);
    const size_t end = text.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text.substr(0, 15), "HTTP/1.0 200 OK");
    // The 4 skips the blank line's CR LF CR LF. Comparing digests of files keeps a mismatch from
    // printing 50 MiB of random bytes.
    www.write("got.bin", text.substr(end + 4));
    EXPECT_EQ(sha256File(www.file("got.bin")), sha256File(www.file("big.bin")));
    // The stream was read as it came: our grants kept the window going.
    EXPECT_GE(countLines("TRAN> WINDOW_ADJUST"), 20);
    bool disc = false;
    SshReadParams rp;
    rp.m_idleTimeoutMs = 5000;
    EXPECT_TRUE(t->closeChannel(num, disc, rp, sp, log)) << log.text();
    EXPECT_FALSE(t->channelPool().hasChannel(num));
}

TEST_F(Live, UploadsTwentyMegabytesPastTheServersWindow) {
    zvtest::TempDir dir;
    // With -u socat copies one way, from the socket to this file, and without fork it serves a
    // single connection and then exits. The wait further down relies on that exit.
    const std::string sink = dir.file("sink.bin");
    zvtest::PeerProcess socat;
    ASSERT_TRUE(socat.startListening(
        {"socat", "-u", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr", "CREATE:" + sink}));
    const int32_t num = openDirect(socat.port(), log);
    ASSERT_NE(num, -1) << log.text();
    SshChannel* c = t->checkoutSshChannel(num);
    // The initial window is read rather than what is left of it, since the number of refills
    // expected below is worked out from the full size.
    const uint32_t serverWindow = c->m_serverInitialWindow;
    t->returnChannel(c);
    const std::string data = pattern(20u << 20, 12);
    // Guards the meaning of the test: data that fits in one window would need no WINDOW_ADJUST.
    // With a window of 2 MiB, for example, 20 MiB would call for at least 10 of them.
    ASSERT_LT(serverWindow, data.size());
    ASSERT_TRUE(sendAll(num, data, 65536)) << log.text();
    // The server opened its window again and again.
    EXPECT_GE(countLines("TRAN< WINDOW_ADJUST"), static_cast<int>(data.size() / serverWindow));
    bool disc = false;
    SshReadParams rp;
    rp.m_idleTimeoutMs = 10000;
    EXPECT_TRUE(t->closeChannel(num, disc, rp, sp, log)) << log.text();
    // Closing the channel does not mean that socat has written everything. This waits up to 500
    // times 20 ms, 10 seconds, for it to exit, because a digest taken earlier could cover a
    // partial file.
    for (int i = 0; i < 500 && socat.running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    dir.write("want.bin", data);
    EXPECT_EQ(sha256File(sink), sha256File(dir.file("want.bin")));
}

TEST_F(Live, AChannelToAClosedPortFailsWithTheServersReason) {
    // Nothing listens on this port, so it is sshd's own connect that gets refused.
    const uint16_t port = zvtest::freeTcpPort();
    StringBuffer host("127.0.0.1");
    auto* c = t->createDirectTcpipChannel(host, port, 0x200000, 0x8000);
    // Starts at a value that is not -1, so the check below proves that the failed open sets it.
    int32_t num = 7;
    uint32_t code = 0;
    StringBuffer reason;
    bool disc = false;
    SshReadParams rp;
    rp.m_idleTimeoutMs = 10000;
    // A separate log, so that the expected errors do not mix with those of the fixture's log.
    zvtest::RecordingLog l;
    EXPECT_FALSE(t->sshTransportOpenChannel(c, num, code, reason, rp, sp, l, disc));
    EXPECT_EQ(num, -1);
    // Code 2 is SSH's "connect failed"; the reason text beside it is the server's own.
    EXPECT_EQ(code, 2u);
    EXPECT_STREQ(reason.getString(), "Connection refused");
    // A refused channel is an answer, not a broken connection: the transport must stay usable,
    // which the echo below confirms.
    EXPECT_FALSE(disc);
    EXPECT_TRUE(hasLine(l,
                        "data: reasonCodeMeaning = Server says the connect failed (no "
                        "further details provided by the server)."))
        << l.text();
    EXPECT_EQ(t->channelPool().openCount(), 0);
    // The transport carries on.
    zvtest::PeerProcess echo;
    ASSERT_TRUE(echo.startListening(
        {"socat", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"}));
    const int32_t ok = openDirect(echo.port(), log);
    ASSERT_NE(ok, -1);
    ASSERT_TRUE(sendAll(ok, "ping"));
    DataBuffer got;
    // The count is needed here because cat keeps the connection open after its echo, so no EOF
    // would end the read.
    ASSERT_TRUE(readChannel(ok, got, 4));
    EXPECT_EQ(str(got), "ping");
}

TEST_F(Live, ThreeChannelsInterleavedInOneThread) {
    zvtest::PeerProcess echo;
    // With fork each connection gets its own cat, so three channels can be served at the same
    // time.
    ASSERT_TRUE(echo.startListening(
        {"socat", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"}));
    int32_t nums[3];
    std::string sent[3];
    DataBuffer got[3];
    for (int i = 0; i < 3; ++i) {
        nums[i] = openDirect(echo.port(), log);
        ASSERT_NE(nums[i], -1) << log.text();
    }
    // Each round sends on every channel before reading any: the echoes of
    // the others wait in their own channels meanwhile.
    for (int round = 0; round < 12; ++round) {
        for (int i = 0; i < 3; ++i) {
            // Both size and seed depend on channel and round. Round 3 on channel 2, for instance,
            // sends 100000 + 15838 + 3 = 115841 bytes with seed 111. The sizes avoid round
            // numbers, so the last piece of a send is usually a short one.
            const std::string piece = pattern(100000 + 7919 * i + round, 100 + round * 3 + i);
            sent[i] += piece;
            // The middle channel uses the transport's own piece size, so small and large pieces
            // share the connection.
            ASSERT_TRUE(sendAll(nums[i], piece, i == 1 ? 0 : 32768)) << log.text();
        }
        // Reads run in the opposite order to the sends, so the first read is likely to meet the
        // echoes of the other two channels.
        for (int i = 2; i >= 0; --i) {
            ASSERT_TRUE(readChannel(nums[i], got[i], sent[i].size())) << i << log.text();
        }
    }
    for (int i = 0; i < 3; ++i) {
        // Compared inside EXPECT_TRUE so that a failure prints the channel's index and not a
        // megabyte of random bytes.
        EXPECT_TRUE(str(got[i]) == sent[i]) << i;
    }

    // B closes while A keeps sending and reading.
    bool disc = false;
    SshReadParams rp;
    rp.m_idleTimeoutMs = 5000;
    // Its echo may arrive while closeChannel() waits for B's CLOSE. It must then be stored for A,
    // not lost.
    ASSERT_TRUE(sendAll(nums[0], "before"));
    EXPECT_TRUE(t->closeChannel(nums[1], disc, rp, sp, log)) << log.text();
    t->releaseChannel(nums[1]);
    EXPECT_FALSE(t->channelPool().hasChannel(nums[1]));
    ASSERT_TRUE(sendAll(nums[0], " after"));
    DataBuffer tail;
    // 12 is "before" and " after", 6 bytes each.
    ASSERT_TRUE(readChannel(nums[0], tail, 12));
    EXPECT_EQ(str(tail), "before after");
    SshReadParams gone;
    gone.m_dataDest = &tail;
    // Reading a channel that has gone is not an error: the call returns true and says so through
    // m_channelGone, which callers must check.
    EXPECT_TRUE(t->readChannelDataWait(nums[1], gone, sp, log));
    EXPECT_TRUE(gone.m_channelGone);
}

TEST_F(Live, AChannelNobodyReadsStopsAtOneWindow) {
    // socat ends a connection 0.5 s after its source's EOF unless told
    // otherwise (-t), dropping what the idle channel's full window still
    // holds back: it must wait until the test reads that channel.
    zvtest::PeerProcess spew;
    // Each connection is sent 6,000,000 bytes, nearly three windows of 2,097,152, so neither
    // stream can finish without grants. -U makes socat copy from the command to the socket only.
    ASSERT_TRUE(spew.startListening({"socat", "-U", "-t", "60",
                                     "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                                     "SYSTEM:head -c 6000000 /dev/zero"}));
    const int32_t idle = openDirect(spew.port(), log);
    const int32_t busy = openDirect(spew.port(), log);
    ASSERT_NE(idle, -1);
    ASSERT_NE(busy, -1);
    DataBuffer got;
    // Both channels share one TCP stream, so reading busy to its end also takes in what the server
    // sends for idle, and that must not block busy.
    ASSERT_TRUE(readChannel(busy, got)) << log.text();
    EXPECT_EQ(got.getSize(), 6000000u);
    SshChannel* c = t->checkoutSshChannel(idle);
    const uint32_t held = c->bufferedBytes();
    const uint32_t window = c->m_localWindowLeft;
    t->returnChannel(c);
    // Shows that bytes for idle really were taken in and stored while another channel was being
    // read.
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, 0x200000u);
    // Bytes held plus window left cannot exceed the opening window unless more was granted before
    // the owner read anything.
    EXPECT_LE(held + window, 0x200000u);
    // Reading it now gives the window back and everything arrives.
    DataBuffer rest;
    ASSERT_TRUE(readChannel(idle, rest)) << log.text();
    EXPECT_EQ(rest.getSize(), 6000000u);
}

TEST_F(Live, SessionExitStatusSignalAndStderr) {
    struct Row {
        const char* command;
        bool merge;
        const char* data;
        const char* ext;
        // -1 also means that m_exitStatusReceived must stay false: a command killed by a signal
        // reports the signal's name in place of a status.
        int exitStatus;  // -1: none
        // SSH sends the name without the SIG prefix, hence "TERM"; empty when the command ended by
        // itself.
        const char* signal;
    };
    const Row rows[] = {
        {"exit 3", true, "", "", 3, ""},
        {"kill -TERM $$", true, "", "", -1, "TERM"},
        {"echo out; echo err >&2", true, "out\nerr\n", "", 0, ""},
        {"echo out; echo err >&2", false, "out\n", "err\n", 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.command) + (row.merge ? " merged" : ""));
        const int32_t num = openExec(row.command);
        ASSERT_NE(num, -1) << log.text();
        DataBuffer out;
        DataBuffer ext;
        // Until CLOSE: data, extended data, the exit request and EOF come first.
        for (int i = 0; i < 100; ++i) {
            // Fresh for each read, so that the flags tested below belong to that read alone.
            SshReadParams rp;
            rp.m_idleTimeoutMs = 10000;
            rp.m_dataDest = &out;
            // No destination is set for extended data, so with merge off stderr stays in the
            // channel's m_receivedExtData and is collected after the loop.
            rp.m_mergeExtended = row.merge;
            ASSERT_TRUE(t->readChannelDataWait(num, rp, sp, log)) << log.text();
            if (rp.m_receivedClose) {
                break;
            }
        }
        // The channel can still be borrowed after CLOSE, with its exit details, because it has not
        // been swept yet.
        SshChannel* c = t->checkoutSshChannel(num);
        ASSERT_NE(c, nullptr);
        ext.appendDb(c->m_receivedExtData);
        out.appendDb(c->m_receivedData);
        EXPECT_EQ(str(out), row.data);
        EXPECT_EQ(str(ext), row.ext);
        EXPECT_EQ(c->m_exitStatusReceived, row.exitStatus >= 0);
        if (row.exitStatus >= 0) {
            EXPECT_EQ(c->m_exitStatus, static_cast<uint32_t>(row.exitStatus));
        }
        EXPECT_STREQ(c->m_exitSignalName.getString(), row.signal);
        EXPECT_TRUE(c->m_closeReceived);
        // The reads answered the server's CLOSE themselves; the test has not called
        // closeChannel().
        EXPECT_TRUE(c->m_closeSent);
        t->returnChannel(c);
        // Must follow returnChannel(): the sweep moves a channel that is still held to the closed
        // list instead of deleting it.
        t->releaseClosedChannels(log);
        EXPECT_FALSE(t->channelPool().hasChannel(num));
    }
    // The server's CLOSE was answered once per channel; nothing else was
    // sent back for the exit requests.
    EXPECT_EQ(countLines("TRAN> CHANNEL_CLOSE"), 4);
    EXPECT_EQ(countLines("TRAN> CHANNEL_FAILURE"), 0);
    EXPECT_EQ(countLines("TRAN> CHANNEL_SUCCESS"), 0);
}

TEST_F(Live, OurCloseIsAnswered) {
    zvtest::PeerProcess echo;
    ASSERT_TRUE(echo.startListening(
        {"socat", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"}));
    const int32_t num = openDirect(echo.port(), log);
    ASSERT_NE(num, -1);
    bool disc = false;
    SshReadParams rp;
    rp.m_idleTimeoutMs = 5000;
    // This sends our CLOSE and takes in the server's. The channel then leaves the pool without a
    // call to releaseChannel(), as the checks below show.
    EXPECT_TRUE(t->closeChannel(num, disc, rp, sp, log)) << log.text();
    EXPECT_FALSE(disc);
    EXPECT_FALSE(t->channelPool().hasChannel(num));
    EXPECT_EQ(countLines("TRAN> CHANNEL_CLOSE"), 1);
    EXPECT_EQ(countLines("TRAN< CHANNEL_CLOSE"), 1);
}

// sshd probes a silent client each second and drops it once 2 probes in a row go unanswered. Still
// being connected after 5 seconds therefore shows that our answers arrived.
class LiveKeepAlive : public Live {
protected:
    void SetUp() override { start("ClientAliveInterval 1\nClientAliveCountMax 2\n"); }
};

TEST_F(LiveKeepAlive, ChannelKeepAliveRequestsGetIgnoreAndFailure) {
    // Prints nothing and outlasts the 5 seconds, so it neither feeds the reads nor closes the
    // channel early.
    const int32_t num = openExec("sleep 30");
    ASSERT_NE(num, -1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        DataBuffer out;
        SshReadParams rp;
        // Short, so the loop can look at the clock. A time-out is the usual outcome here, which is
        // why the result of the read is dropped and the checks below accept it.
        rp.m_idleTimeoutMs = 500;
        rp.m_dataDest = &out;
        (void)t->readChannelDataWait(num, rp, sp, log);
        ASSERT_FALSE(rp.m_disconnected) << sshd.log();
        ASSERT_FALSE(rp.m_receivedClose);
        ASSERT_TRUE(sp.hasOnlyTimeout() || !sp.hasAnyError()) << log.text();
    }
    // About one request per second is due in 5 seconds; asking for 2 leaves room for a slow
    // machine.
    EXPECT_GE(countLines("request=\"keepalive@openssh.com\""), 2);
    EXPECT_GE(countLines("TRAN> CHANNEL_FAILURE"), 2);
    EXPECT_GE(countLines("TRAN> IGNORE"), 2);
    EXPECT_TRUE(t->isConnected(log));
}

// sshd re-keys after every 128 KiB: the exchanges run inside our sends
// (which answer the server's KEXINIT and wait for the new keys) and our
// reads, and the echo of 4 MiB comes back whole and in order, with the host
// key and the session id of the first exchange.
class LiveRekeying : public Live {
protected:
    // Comes ahead of the 1G limit in channelConf(), and so replaces it.
    void SetUp() override { start("RekeyLimit 128K\n"); }
};

TEST_F(LiveRekeying, EchoesFourMegabytesWhileTheServerRekeys) {
    zvtest::PeerProcess echo;
    ASSERT_TRUE(echo.startListening(
        {"socat", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"}));
    StringBuffer fingerprint;
    t->getHostKeyFingerprint(fingerprint);
    // Taken before any bulk data, to compare with the value after the re-keys: SSH keeps the first
    // exchange's id as the session id for the whole connection.
    const std::string sessionId = zvtest::hexOf(t->sessionId());
    const int32_t num = openDirect(echo.port(), log);
    ASSERT_NE(num, -1) << log.text();
    std::string sent;
    DataBuffer got;
    // 16 rounds of 256 KiB plus 17 * (0 + ... + 15) = 2040 bytes make 4,196,344 bytes each way.
    for (int round = 0; round < 16; ++round) {
        const std::string piece = pattern(256 * 1024 + 17 * round, 200 + round);
        sent += piece;
        ASSERT_TRUE(sendAll(num, piece, round % 2 == 0 ? 32768 : 0)) << log.text();
        // Reading the full echo after each send keeps what is outstanding to about 256 KiB, well
        // below the 2 MiB window.
        ASSERT_TRUE(readChannel(num, got, sent.size())) << log.text();
    }
    EXPECT_TRUE(str(got) == sent);
    // 4 MiB is 32 times the 128 KiB limit in each direction, so 20 exchanges is a cautious
    // minimum.
    EXPECT_GE(countLines("TRAN* SSH Key Exchange Success."), 20);
    StringBuffer after;
    t->getHostKeyFingerprint(after);
    EXPECT_STREQ(after.getString(), fingerprint.getString());
    EXPECT_EQ(zvtest::hexOf(t->sessionId()), sessionId);
    EXPECT_TRUE(t->isConnected(log));
}

// Two transports draw channel numbers from one process-wide counter, so a number names one channel
// across both of them.
TEST(SshChannelNumbers, CountFromOneHundredAcrossTransports) {
    zvtest::Sshd sshd;
    ASSERT_TRUE(sshd.start(channelConf()));
    zvtest::PeerProcess echo;
    ASSERT_TRUE(echo.startListening(
        {"socat", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"}));
    SshTransport* ts[2];
    SocketParams sp(nullptr);
    zavora::LogNull quiet;
    for (SshTransport*& t : ts) {
        t = SshTransport::createNew();
        t->incRefCount();
        zvtest::SshConnectOptions o;
        o.port = sshd.port();
        o.user = sshd.user;
        o.key = &sshd.key;
        ASSERT_TRUE(zvtest::sshConnectAndAuth(*t, o, sp, quiet));
    }
    // Earlier tests in the same process have moved the counter, so it is set here, just before the
    // first open.
    SshTransport::setNextChannelNumForTest(100);
    // The first transport gets 100 and 102, the second 101, 103 and 104: neither has a sequence of
    // its own.
    const int order[] = {0, 1, 0, 1, 1};
    for (int i = 0; i < 5; ++i) {
        StringBuffer host("127.0.0.1");
        SshTransport* t = ts[order[i]];
        auto* c = t->createDirectTcpipChannel(host, echo.port(), 0x200000, 0x8000);
        int32_t num = -1;
        uint32_t code = 0;
        StringBuffer reason;
        bool disc = false;
        SshReadParams rp;
        rp.m_idleTimeoutMs = 10000;
        ASSERT_TRUE(t->sshTransportOpenChannel(c, num, code, reason, rp, sp, quiet, disc));
        EXPECT_EQ(num, 100 + i);
    }
    for (SshTransport* t : ts) {
        (void)t->sendDisconnect(sp, quiet);
        t->decRefCount();
    }
}

// ---------------------------------------------------------------------------
// The connection object running over the transport (kind 3)

class LiveSocket2 : public Live {
protected:
    // A connection holding a reference to the transport, its channel opened
    // to 127.0.0.1:port by socket2Connect.
    bool connect(zavora::Socket2& s, uint16_t port, zavora::LogBase& l) {
        // This extra reference is the one the connection holds; the fixture keeps its own, so
        // either can let go first.
        t->incRefCount();
        // -1 stands for no channel yet; socket2Connect() opens one and stores its number.
        s.setSshTransport(t, -1);
        zavora::_clsTls settings;
        return s.socket2Connect(StringBuffer("127.0.0.1"), port, false, settings, 10000, sp, l);
    }
    // Belongs to the derived fixture, so it is destroyed after TearDown but before Live's sshd and
    // log.
    zavora::RefPin<zavora::Socket2> conn{zavora::Socket2::createNew()};
};

TEST_F(LiveSocket2, Connect2OpensAChannelAndCarriesBytesBothWays) {
    zvtest::PeerProcess echo;
    ASSERT_TRUE(echo.startListening(
        {"socat", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"}));
    ASSERT_TRUE(connect(*conn, echo.port(), log)) << log.text();
    EXPECT_EQ(conn->getConnectionKind(), zavora::Socket2::kKindSshChannel);
    const int32_t channel = conn->getSshChannelNum();
    EXPECT_TRUE(t->channelPool().hasChannel(channel));

    const std::string data = pattern(3u << 20, 21);
    uint32_t sent = 0;
    zavora::LogNull quiet;
    ASSERT_TRUE(conn->sendBytesPartial(reinterpret_cast<const uint8_t*>(data.data()),
                                       static_cast<uint32_t>(data.size()), 0, false, 10000, sent,
                                       log, sp))
        << log.text();
    EXPECT_EQ(sent, data.size());
    DataBuffer back;
    ASSERT_TRUE(
        conn->receiveAtLeast(back, static_cast<uint32_t>(data.size()), 4096, 10000, sp, log))
        << log.text();
    EXPECT_TRUE(str(back) == data);

    // Connecting again closes the channel in use and opens a new one.
    zavora::_clsTls settings;
    ASSERT_TRUE(conn->socket2Connect(StringBuffer("127.0.0.1"), echo.port(), false, settings, 10000,
                                     sp, log));
    // The counter moves on, so a new channel shows as a new number; the open count of 1 below
    // proves that the old one was not left behind.
    EXPECT_NE(conn->getSshChannelNum(), channel);
    EXPECT_FALSE(t->channelPool().hasChannel(channel));
    EXPECT_EQ(t->channelPool().openCount(), 1);

    // Closing the connection closes its channel; the transport stays.
    conn->closeConnection(false, false, 1000, log, nullptr, false);
    EXPECT_EQ(t->channelPool().openCount(), 0);
    EXPECT_TRUE(t->isConnected(log));
}

TEST_F(LiveSocket2, HttpGetThroughTheTunnelReadsToTheServersEof) {
    zvtest::TempDir www;
    const std::string body = pattern(5u << 20, 22);
    www.write("f.bin", body);
    zvtest::PeerProcess http;
    ASSERT_TRUE(http.startListening({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                     "--directory", www.path(), "{port}"}));
    ASSERT_TRUE(connect(*conn, http.port(), log)) << log.text();
    const std::string req = "GET /f.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    uint32_t sent = 0;
    ASSERT_TRUE(conn->sendBytesPartial(reinterpret_cast<const uint8_t*>(req.data()),
                                       static_cast<uint32_t>(req.size()), 0, false, 10000, sent,
                                       log, sp));
    DataBuffer got;
    bool eos = false;
    // eos ends the loop normally; the bound is there for a stream that does not end.
    for (int i = 0; i < 100000 && !eos; ++i) {
        ASSERT_TRUE(conn->receiveMore(got, 65536, 10000, eos, sp, log)) << log.text();
    }
    // Shows that the stream ended through the channel's EOF and not through a time-out or an
    // error.
    EXPECT_TRUE(sp.m_sshChannelEof);
    const std::string text = str(got);
    const size_t end = text.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(text.substr(end + 4) == body);
}

TEST_F(LiveSocket2, AFailedOpenLogsTheServersReason) {
    zvtest::RecordingLog l;
    EXPECT_FALSE(connect(*conn, zvtest::freeTcpPort(), l));
    EXPECT_TRUE(hasLine(l, "error: Failed to open direct-tcpip channel")) << l.text();
    EXPECT_TRUE(hasLine(l, "data: failCode = 2")) << l.text();
    EXPECT_TRUE(hasLine(l, "data: failReason = Connection refused")) << l.text();
    // A refused open leaves the connection on its SSH transport; it does not fall back to plain
    // TCP.
    EXPECT_EQ(conn->getConnectionKind(), zavora::Socket2::kKindSshChannel);
    EXPECT_EQ(t->channelPool().openCount(), 0);
}

// Options and measurements of a connection over the tunnel reach the
// transport's TCP socket, as the kernel reports it; the last holder's close of
// the tunnel says goodbye to the server before the TCP close.
TEST_F(LiveSocket2, OptionsMeasurementsAndTheLastCloseReachTheTransportsConnection) {
    zvtest::PeerProcess echo;
    ASSERT_TRUE(echo.startListening(
        {"socat", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork", "EXEC:cat"}));
    ASSERT_TRUE(connect(*conn, echo.port(), log)) << log.text();
    // Finds the first line "data: NAME = number" and returns the number, so "data: SO_KEEPALIVE =
    // 1" gives 1. A missing line gives -1, which none of the checks below accept.
    const auto dataValue = [](const zvtest::RecordingLog& l, const std::string& name) {
        const std::string prefix = "data: " + name + " = ";
        for (const std::string& line : l.lines) {
            if (line.rfind(prefix, 0) == 0) {
                return std::stol(line.substr(prefix.size()));
            }
        }
        return -1L;
    };
    // Both settings are tried, as one alone could match the socket's default.
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on);
        zvtest::RecordingLog l;
        EXPECT_TRUE(conn->setKeepAlive(on));
        conn->setSoRcvBuf(on ? 65536 : 131072, l);
        // Drops what the setters logged, so the values below come from logSocketOptions() alone.
        l.reset();
        conn->logSocketOptions(l);
        EXPECT_EQ(dataValue(l, "SO_KEEPALIVE"), on ? 1 : 0) << l.text();
        // The kernel reports the size asked, doubled.
        const long asked = on ? 65536 : 131072;
        EXPECT_GE(dataValue(l, "SO_RCVBUF"), asked) << l.text();
        // The range allows for a system that reports the plain size: 65536 to 131072 for the first
        // pass, 131072 to 262144 for the second.
        EXPECT_LE(dataValue(l, "SO_RCVBUF"), 2 * asked) << l.text();
    }
    // The local end of the transport's connection to sshd.
    StringBuffer addr;
    int32_t port = 0;
    ASSERT_TRUE(conn->getSockName(addr, port, log));
    EXPECT_STREQ(addr.getString(), "127.0.0.1");
    StringBuffer peerAddr;
    int32_t peerPort = 0;
    ASSERT_TRUE(t->getUnderlyingSocket()->getSockName(peerAddr, peerPort, log));
    EXPECT_EQ(port, peerPort);
    // Rules out that the far end's port was reported in place of the local one.
    EXPECT_NE(port, sshd.port());

    // The connection holds the last reference: closing the tunnel sends
    // DISCONNECT, then closes the TCP connection and frees the transport.
    SshTransport* transport = t;
    // Cleared before the reference is dropped, so that TearDown does not touch a transport that
    // the connection has freed.
    t = nullptr;
    transport->decRefCount();
    zvtest::RecordingLog l;
    EXPECT_TRUE(conn->sshCloseTunnel(sp, l));
    EXPECT_TRUE(hasLine(l, "info: Sent disconnect")) << l.text();
    // Without its tunnel the connection is an ordinary TCP one again.
    EXPECT_EQ(conn->getConnectionKind(), zavora::Socket2::kKindTcp);
}

}  // namespace
