// The drivers' answers to 401 challenges against real servers: nginx's
// auth_basic over plain HTTP (not answered: Basic is never chosen unasked
// without TLS) and apache2's mod_auth_digest (answered once with Digest).
// The daemons are started on ports chosen at run time and stopped by id.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/ApacheDigestPeer.h"
#include "http/HttpExchangeTestUtil.h"
#include "http/conn/HttpConnPool.h"
#include "http/conn/HttpConnection.h"
#include "http/url/UrlObject.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"

using namespace zavora;

namespace {

bool quickGet(zvtest::Exchange& x, HttpConnPool& pool, const std::string& url) {
    UrlObject u;
    if (!u.urlObject_loadUrl(url.c_str(), x.log)) {
        return false;
    }
    HttpConnection* conn =
        pool.findAddHttpConn(u.m_host, u.m_port, u.m_tls, false, x.settings, x.ctrl, x.log);
    return HttpConnection::retryAfterLostConnectionDiscovered3(
        conn, pool, u, "GET", x.ctrl, x.settings, x.body, x.result, x.sp, x.log);
}

void setLogin(zvtest::Exchange& x, const char* login, const char* password) {
    x.ctrl.login.setFromUtf8(login);
    XString pw;
    pw.setFromUtf8(password);
    ASSERT_TRUE(x.ctrl.setPassword(pw, x.log));
}

TEST(HttpAuthPeers, NginxBasicIsNotChosenUnaskedOverPlainHttp) {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
        GTEST_SKIP() << "nginx is not installed";
    }
    zvtest::OpenDir dir;
    mkdir(dir.file("www").c_str(), 0755);
    dir.write("www/secret.txt", "secret\n");
    chmod(dir.file("www/secret.txt").c_str(), 0644);
    dir.write("htpasswd", "alice:{PLAIN}wonder\n");
    chmod(dir.file("htpasswd").c_str(), 0644);
    mkdir(dir.file("tmp").c_str(), 0777);
    const std::string d = dir.path();
    zvtest::PeerProcess nginx;
    uint16_t port = 0;
    ASSERT_TRUE(zvtest::startDaemon(
        nginx,
        [&](uint16_t p) {
            dir.write("nginx.conf",
                      zvtest::nginxConfigHead(d) + " access_log " + d + "/access.log;\n" +
                          " server { listen 127.0.0.1:" + std::to_string(p) + "; root " + d +
                          "/www; auth_basic \"zv\"; auth_basic_user_file " + d +
                          "/htpasswd; }\n}\n");
            return zvtest::nginxArgv(d);
        },
        port))
        << zvtest::TempDir::read(dir.file("nginx.err"));
    HttpConnPool pool;
    zvtest::Exchange x;
    setLogin(x, "alice", "wonder");
    ASSERT_TRUE(quickGet(x, pool, "http://127.0.0.1:" + std::to_string(port) + "/secret.txt"))
        << x.log.text();
    EXPECT_EQ(x.status(), 401);
    EXPECT_TRUE(x.logged(
        "error: Cannot automatically choose non-secure Basic authentication for non-SSL/TLS "
        "connections.."));
    EXPECT_TRUE(
        x.logged("error: Set the BasicAuth property to explicitly request Basic "
                 "authentication"));
    // nginx writes its access line after the answer has gone out: wait for
    // the first, then make sure no second one follows.
    for (int i = 0; i < 500 && zvtest::TempDir::read(dir.file("access.log")).empty(); ++i) {
        usleep(20000);
    }
    usleep(200000);
    EXPECT_EQ(zvtest::splitLines(zvtest::TempDir::read(dir.file("access.log"))).size(), 1u)
        << "no second request";

    // Asked for explicitly, Basic goes out at once.
    zvtest::Exchange y;
    setLogin(y, "alice", "wonder");
    y.ctrl.authMethod.setString("basic");
    ASSERT_TRUE(quickGet(y, pool, "http://127.0.0.1:" + std::to_string(port) + "/secret.txt"));
    EXPECT_EQ(y.status(), 200);
    EXPECT_EQ(y.bodyText(), "secret\n");
}

TEST(HttpAuthPeers, ApacheDigestIsAnsweredOnce) {
    if (!zvtest::apacheDigestAvailable()) {
        GTEST_SKIP() << "apache2 with mod_auth_digest is not installed";
    }
    zvtest::OpenDir dir;
    zvtest::PeerProcess apache;
    uint16_t port = 0;
    ASSERT_TRUE(
        zvtest::startApacheDigest(dir, apache, port, {{"alice", "wonder"}}, "digest secret\n"))
        << zvtest::TempDir::read(dir.file("error.log"));
    HttpConnPool pool;
    zvtest::Exchange x;
    setLogin(x, "alice", "wonder");
    ASSERT_TRUE(quickGet(x, pool, "http://127.0.0.1:" + std::to_string(port) + "/secret.txt"))
        << x.log.text() << zvtest::TempDir::read(dir.file("error.log"));
    EXPECT_EQ(x.status(), 200) << x.log.text();
    EXPECT_EQ(x.bodyText(), "digest secret\n");
}

}  // namespace
