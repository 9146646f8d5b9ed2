// The HTTP connection object: its state, closes, the receiver of bytes that
// arrive while sending, and the Cookie line from the cookie store.
#include <gtest/gtest.h>

#include <string>

#include "core/containers/ExtPtrArray.h"
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "http/HttpReaderTestUtil.h"
#include "http/cookies/CookieMgr.h"
#include "http/cookies/zvCookie.h"
#include "net/conn/ConnTestUtil.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

TEST(HttpConnection, NewConnectionStateAndCloses) {
    HttpConnection c;
    EXPECT_TRUE(c.isValidConnection());
    EXPECT_TRUE(c.isNotConnected());
    EXPECT_EQ(c.getPort(), 80u);
    EXPECT_FALSE(c.useTls);
    EXPECT_TRUE(c.useTunnel);
    EXPECT_EQ(c.lastUsedTick, 0u);
    EXPECT_EQ(c.tlsSession, nullptr);
    EXPECT_FALSE(c.sendFailed || c.headerReadFailed || c.freshlyOpened);
    // Nothing to close or to limit yet.
    zvtest::RecordingLog log;
    c.quickCloseHttpConnection(nullptr, log, true);
    c.setRecvBandwidthLimit(1000);
    c.setSendBandwidthLimit(1000);
    EXPECT_EQ(log.text(), "enter: quickCloseHttpConnection\nleave");

    XString path;
    path.setFromUtf8("/tmp/session.log");
    c.setSessionLogFilename(path);
    EXPECT_TRUE(c.socket.m_keepSessionLog);
    path.clear();
    c.setSessionLogFilename(path);
    EXPECT_FALSE(c.socket.m_keepSessionLog);

    // Each close empties the host and drops the connection object.
    for (bool quick : {true, false}) {
        SCOPED_TRACE(quick ? "quick" : "clean");
        zvtest::ScriptedPeer peer;
        zvtest::ReaderClient r;
        ASSERT_TRUE(r.connect(peer.port()));
        ASSERT_TRUE(peer.accept());
        EXPECT_FALSE(r.conn.isNotConnected());
        EXPECT_STREQ(r.conn.getHost().getString(), "127.0.0.1");
        if (quick) {
            r.conn.quickCloseHttpConnection(nullptr, r.log, false);
        } else {
            r.conn.cleanCloseHttpConnection(true, 1000, nullptr, r.log);
        }
        EXPECT_TRUE(r.conn.isNotConnected());
        EXPECT_EQ(r.conn.socket.getSocket2(), nullptr);
        EXPECT_TRUE(r.loggedPrefix(quick ? "enter: quickCloseHttpConnection"
                                         : "enter: cleanCloseHttpConnection"));
    }
}

TEST(HttpConnection, BytesReceivedWhileSending) {
    HttpConnection c;
    SocketParams sp(nullptr);
    LogNull log;
    struct Row {
        const char* data;
        uint32_t n;
    };
    const Row rows[] = {{nullptr, 5}, {"abc", 0}, {"HTTP/1.1 413", 12}, {"x", 1}};
    for (const Row& row : rows) {
        bool abort = true;
        EXPECT_TRUE(
            c.onDataReceived(reinterpret_cast<const uint8_t*>(row.data), row.n, abort, sp, log));
        EXPECT_FALSE(abort);
    }
    EXPECT_EQ(zvtest::str(c.receivedWhileSending), "HTTP/1.1 413x");
}

// Cookies set by a response, kept by the cookie store, sent back as the
// Cookie line.
TEST(HttpConnection, CookieLineFromTheCookieStore) {
    HttpControl ctrl;
    LogNull quiet;
    HttpResponseHeader h;
    ASSERT_TRUE(h.loadResponseHeader(
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: s=2; Path=/; Secure\r\n"
        "Set-Cookie: d=3; Path=/docs\r\n\r\n",
        quiet));
    ExtPtrArray cookies;
    cookies.m_deleteItems = true;
    h.getCookies(cookies, "www.example.com", nullptr, quiet);
    ASSERT_EQ(cookies.getSize(), 3);
    ctrl.cookieDir.setString("memory");
    for (int32_t i = 0; i < cookies.getSize(); ++i) {
        CookieMgr mgr;
        ASSERT_TRUE(mgr.saveCookie("memory", &ctrl.memoryCookies, "www.example.com",
                                   *static_cast<_zvCookie*>(cookies.elementAt(i)), quiet, nullptr));
    }
    struct Row {
        const char* domain;
        bool secure;
        const char* path;
        const char* line;
    };
    const Row rows[] = {
        {"www.example.com", false, "/", "Cookie: a=1\r\n"},
        {"www.example.com", true, "/", "Cookie: a=1; s=2\r\n"},
        {"www.example.com", false, "/docs/x", "Cookie: "},
        {"other.example.org", true, "/", ""},
    };
    HttpConnection c;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.domain) + row.path);
        StringBuffer out("GET / HTTP/1.1\r\n");
        zvtest::RecordingLog log;
        c.addCookies(ctrl, row.domain, row.secure, row.path, out, log, nullptr);
        const std::string text(out.getString() + 16);
        if (std::string(row.line) == "Cookie: ") {
            // Both path cookies, the longer path first or not: both there.
            EXPECT_NE(text.find("d=3"), std::string::npos) << text;
            EXPECT_NE(text.find("a=1"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, row.line) << log.text();
        }
        EXPECT_TRUE(zvtest::hasLine(log, "info: Auto-adding any accumulated cookies."));
    }

    // Switched off, or no store: no line and the reason in the log.
    ctrl.sendCookies = false;
    StringBuffer out;
    zvtest::RecordingLog log;
    c.addCookies(ctrl, "www.example.com", true, "/", out, log, nullptr);
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_EQ(log.text(),
              "enter: addCookies\ninfo: Not auto-adding cookies.\ndata: sendCookies = False\n"
              "data: cookieDir = memory\nleave");
    ctrl.sendCookies = true;
    zvtest::TempDir empty;
    ctrl.cookieDir.setString(empty.path().c_str());
    log.reset();
    c.addCookies(ctrl, "www.example.com", true, "/", out, log, nullptr);
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_TRUE(zvtest::hasLine(log, "info: No cookie jar found.")) << log.text();
}

}  // namespace
}  // namespace zavora
