// Socket error numbers, their texts and kinds, and the connect-failure texts.
#include <gtest/gtest.h>

#include <cerrno>

#include "core/io/SocketParams.h"
#include "core/os/ErrorText.h"
#include "core/os/Socket.h"
#include "net/socket/SocketErrors.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

// Two pairs of rows share one result: EAGAIN and EWOULDBLOCK are the same number on Linux, and
// EPIPE gives 10054 like ECONNRESET, so a write to a connection that is gone reads as a reset. 0
// stays 0, so a call without an error does not turn into one.
TEST(SocketErrors, ErrnoTableGivesTheWindowsSocketNumbers) {
    const std::pair<int, uint32_t> cases[] = {
        {EACCES, 10013},        {EINVAL, 10022},       {EMFILE, 10024},
        {EAGAIN, 10035},        {EWOULDBLOCK, 10035},  {EADDRINUSE, 10048},
        {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},     {ENETUNREACH, 10051},
        {ECONNABORTED, 10053},  {ECONNRESET, 10054},   {EPIPE, 10054},
        {ENOBUFS, 10055},       {ENOTCONN, 10057},     {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},  {EHOSTUNREACH, 10065}, {0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os::socketErrorFromErrno(c.first), c.second) << c.first;
    }
    // Not the file table: there EACCES is "Access is denied." (5) and EPIPE 109.
    EXPECT_EQ(os::errnoToWinError(EACCES), 5u);
    EXPECT_EQ(os::errnoToWinError(EPIPE), 109u);
    // An errno outside the table is kept in the low bits with bit 29 set: EDOM is 33 on Linux, so
    // the result is 0x20000021, which does not collide with the numbers of the table.
    EXPECT_EQ(os::socketErrorFromErrno(EDOM), 0x20000000u | EDOM);
}

// Checks two results of one call: the line it logs and the kind it stores in m_resultCode. A
// would-block gives 3, an abort 2, a reset 1, and the other codes here give 4, including 11002,
// which has no name in the table and is printed in hexadecimal (0x2afa).
TEST(SocketErrors, LogSocketErrorTextsAndKinds) {
    struct Case {
        uint32_t code;
        const char* line;
        uint32_t kind;
    };
    const Case cases[] = {
        {10013,
         "data: SocketError = WSAEACCES An attempt was made to access a socket in a way forbidden "
         "by its access permissions.",
         4},
        {10035, "data: SocketError = WSAEWOULDBLOCK The socket would block.", 3},
        {10053,
         "data: SocketError = WSAECONNABORTED An established connection was aborted by the "
         "software in your host machine.",
         2},
        {10054,
         "data: SocketError = WSAECONNRESET An existing connection was forcibly closed by the "
         "remote host.",
         1},
        {10061,
         "data: SocketError = WSAECONNREFUSED No connection could be made because the target "
         "machine actively refused it.",
         4},
        {11001, "data: SocketError = WSAHOST_NOT_FOUND No such host is known.", 4},
        {11002, "data: SocketError = Error 0x2afa", 4},
    };
    for (const Case& c : cases) {
        zvtest::RecordingLog log;
        SocketParams sp(nullptr);
        logSocketError(c.code, &sp, log);
        // Must end the test when nothing was logged, since the next line reads the first element.
        ASSERT_FALSE(log.lines.empty());
        // The first line alone is compared, because some codes add a hint after it, as 10054 does
        // below.
        EXPECT_EQ(log.lines[0], c.line);
        EXPECT_EQ(sp.m_resultCode, c.kind) << c.code;
    }
    {
        zvtest::RecordingLog log;
        // Without a SocketParams there is nowhere to store the kind, and the text is logged all
        // the same. The rfind from position 0 is a prefix test: the rest of the hint line is left
        // open.
        logSocketError(10054, nullptr, log);
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_EQ(log.lines[1].rfind("info: For more information see this Zavora Blog post:", 0),
                  0u);
    }
    {
        zvtest::RecordingLog log;
        logSocketError(0x2afa, nullptr, log);
        ASSERT_EQ(log.lines.size(), 2u);
        EXPECT_EQ(log.lines[1],
                  "error: Check to make sure the connection is not blocked by a firewall or "
                  "anti-virus port filtering.");
    }
    {
        zvtest::RecordingLog log;
        SocketParams sp(nullptr);
        logSocketError(0, &sp, log);
        // Code 0 is silent in a quiet log. The same log is used for the verbose call, so the exact
        // text below also depends on this call having added nothing.
        EXPECT_TRUE(log.lines.empty());
        log.m_verboseLogging = true;
        logSocketError(0, &sp, log);
        EXPECT_EQ(log.text(), "info: No socket error. (errno=0)");
        EXPECT_EQ(sp.m_resultCode, 4u);
    }
    {
        zvtest::RecordingLog log;
        logSocketError(11004, nullptr, log);
        EXPECT_EQ(log.text(),
                  "data: SocketError = WSANO_DATA The requested name is valid, but no data of the "
                  "requested type was found.\n"
                  "info: WSANO_DATA typically indicates a problem with DNS -- possibly a missing "
                  "CNAME record for the host.");
    }
}

TEST(SocketErrors, ConnectFailReasonTexts) {
    // Reasons whose text is a single line. 42 has no text of its own and comes out as its decimal
    // number.
    const std::pair<uint32_t, const char*> cases[] = {
        {1, "Empty hostname"},
        {2, "DNS lookup failed"},
        {3, "DNS timeout"},
        {4, "App aborted in event callback"},
        {5, "Internal error"},
        {104, "No server certificate"},
        {106, "Server certificate validation failed"},
        {108, "App-defined server certificate requirements failure"},
        {42, "42"},
    };
    for (const auto& c : cases) {
        zvtest::RecordingLog log;
        logConnectFailReason(c.first, log);
        EXPECT_EQ(log.text(), std::string("data: ConnectFailReason = ") + c.second);
    }
    zvtest::RecordingLog log;
    // Reason 6 is checked apart because it adds error lines with possible causes. text() joins the
    // lines with a newline and puts none after the last.
    logConnectFailReason(6, log);
    EXPECT_EQ(log.text(),
              "data: ConnectFailReason = Timeout\n"
              "error: A few possible causes for a connection timeout are:\n"
              "error: - The remote host is not reachable (perhaps a firewall is blocking the "
              "connection on the remote end).\n"
              "error: - Your ISP is blocking the outbound connection (this is common for SMTP "
              "port 25).\n"
              "error: - If your timeout is too short, then maybe the server is just too slow to "
              "accept the connection.");
}

}  // namespace
}  // namespace zavora
