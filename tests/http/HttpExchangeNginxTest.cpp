// The exchanges of an HTTP connection against nginx (and tinyproxy in front
// of it) on 127.0.0.1: connection reuse and reconnects, 100-continue with a
// WebDAV PUT, an early 413, gzip coding, cookies, and the response cache with
// nginx's ETag and 304. The daemons are started by the test on ports chosen
// at run time and stopped by their ids.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/os/SysTime.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/HttpExchangeTestUtil.h"
#include "http/cache/ClsCache.h"
#include "http/conn/HttpConnection.h"
#include "http/conn/HttpResult.h"
#include "http/request/HttpControl.h"
#include "http/request/HttpRequestData.h"
#include "http/url/UrlObject.h"
#include "net/socket/clsTls.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

using namespace zavora;

namespace {

// Runs an HTTP client through whole exchanges with real daemons and judges the outcome from both
// ends. The fixture writes an nginx configuration and files to serve into a fresh directory,
// starts nginx, and leaves its port for url(). Tests send requests with quick() or full() and
// check the result and the client's log. They then read nginx's access log through access() and
// split its lines with field(), which shows what really crossed the wire. Cache tests also move a
// file-level clock offset. The proxy tests add a daemon in front, and a test is skipped when the
// program it needs is not installed.
bool fileExists(const char* p) { return access(p, X_OK) == 0; }

// Seconds added to the system time by shiftedClock(). The cache clock hook takes a function
// without state of its own, so the offset lives here and keeps its value between tests; a test
// that installs the hook has to set it first.
int64_t g_clockOffset = 0;
int64_t shiftedClock() { return os::currentUnixSeconds(nullptr) + g_clockOffset; }

using Client = zvtest::Exchange;

// Each test gets its own directory and its own nginx, so access-log line counts start at zero in
// every test.
class HttpExchangeNginx : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fileExists("/usr/sbin/nginx")) {
            // A skip in SetUp keeps the test body from running, but gtest still calls TearDown.
            GTEST_SKIP() << "nginx is not installed";
        }
        // mkdir's mode is cut down by the umask, chmod's is not. The directory must really be open
        // to other users, because nginx may serve and store files under a different user than the
        // test's.
        mkdir(m_dir.file("www").c_str(), 0777);
        chmod(m_dir.file("www").c_str(), 0777);
        mkdir(m_dir.file("tmp").c_str(), 0777);
        // The first line has 38 bytes and the later ones up to 41, so the loop ends after 4906
        // lines with 200036 bytes.
        for (int i = 0; m_text.size() < 200000; ++i) {
            m_text += "line " + std::to_string(i) + " of a text that compresses well\n";
        }
        put("www/text.txt", m_text);
        put("www/page.html", "<html>cached page</html>\n");
        // The length 10 is given because the bytes contain NULs: built from the literal alone, the
        // string would end after three bytes. The z's are plain filler, as the test only compares
        // bytes and does not unpack the file.
        put("www/arch.gz",
            std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(40, 'z'));
        const std::string d = m_dir.path();
        // The configuration names the port, so it can only be written once the port is chosen.
        // That is why the lambda writes it and then returns the command line.
        ASSERT_TRUE(zvtest::startDaemon(
            m_nginx,
            [&](uint16_t port) {
                // The log format is what field() and the tests rely on: connection number, status,
                // method and path are fields 0 to 3, split by single blanks. The cookie and
                // If-None-Match values may hold blanks themselves, so they come last and in
                // brackets. A new column must not be put before them without adjusting the
                // indexes.
                m_dir.write(
                    "nginx.conf",
                    zvtest::nginxConfigHead(d) +
                        " log_format c '$connection $status $request_method $uri [$http_cookie] "
                        "[$http_if_none_match]';\n"
                        " access_log " +
                        d +
                        "/access.log c;\n"
                        " types { text/plain txt; text/html html; application/gzip gz; }\n"
                        " gzip on;\n gzip_types text/plain;\n gzip_min_length 1;\n"
                        " server { listen 127.0.0.1:" +
                        std::to_string(port) + "; root " + d +
                        "/www;\n"
                        "  location /dav/ { dav_methods PUT; create_full_put_path on; }\n"
                        "  location /small/ { client_max_body_size 1k; }\n"
                        "  location /cookie/ { add_header Set-Cookie \"sid=abc123; Path=/\"; }\n"
                        "  location /short/ { keepalive_timeout 1s; }\n"

                        " }\n}\n");
                return zvtest::nginxArgv(d);
            },
            m_port))
            << zvtest::TempDir::read(m_dir.file("nginx.err"));
    }
    // The hook is set through a static function and would outlast the test object, so it is
    // cleared after every test, including those that did not set it.
    void TearDown() override { HttpConnection::setCacheClockForTest(nullptr); }

    // Creates only the directory that directly holds the file: "www/short/a.html" works because
    // SetUp made www, but a path two new levels deep would not. An existing directory is fine,
    // since mkdir's failure is ignored. The final chmod makes the file readable to nginx whatever
    // the umask is.
    void put(const std::string& rel, const std::string& content) {
        const std::string p = m_dir.file(rel);
        const size_t slash = rel.rfind('/');
        if (slash != std::string::npos) {
            mkdir(m_dir.file(rel.substr(0, slash)).c_str(), 0777);
            chmod(m_dir.file(rel.substr(0, slash)).c_str(), 0777);
        }
        m_dir.write(rel, content);
        chmod(p.c_str(), 0644);
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // The access-log lines so far. nginx writes each as its request ends, a
    // moment after the response went out: the log is read until it has
    // `atLeast` lines (10 s at most, for a loaded machine), then until it
    // stays the same for 150 ms (2 s at most), which shows a line too many.
    std::vector<std::string> access(size_t atLeast) const {
        std::string last = zvtest::TempDir::read(m_dir.file("access.log"));
        for (int i = 0; i < 500 && zvtest::splitLines(last).size() < atLeast; ++i) {
            usleep(20000);
            last = zvtest::TempDir::read(m_dir.file("access.log"));
        }
        int stable = 0;
        for (int i = 0; i < 80 && stable < 3; ++i) {
            usleep(50000);
            const std::string now = zvtest::TempDir::read(m_dir.file("access.log"));
            // One changed read sets the count back to 0, so three equal reads in a row are needed.
            // A surplus request logged in that time is returned as well, and the caller's exact
            // size check then fails.
            stable = now == last ? stable + 1 : 0;
            last = now;
        }
        return zvtest::splitLines(last);
    }

    // Members are destroyed in reverse order, so the process object goes before the directory that
    // holds its configuration and logs. Keep m_dir declared first.
    zvtest::OpenDir m_dir;
    zvtest::PeerProcess m_nginx;
    uint16_t m_port = 0;
    std::string m_text;
};

// Returns the blank-separated field with the given index, counted from 0. For "7 200 GET /a" and
// index 1 the loop moves p to 2 and the result is "200". The line needs at least `index` blanks: a
// failed find plus 1 wraps to 0 and would start over at the first field.
std::string field(const std::string& line, int index) {
    size_t p = 0;
    for (int i = 0; i < index; ++i) {
        p = line.find(' ', p) + 1;
    }
    return line.substr(p, line.find(' ', p) - p);
}

TEST_F(HttpExchangeNginx, ReusesTheSocketAndReconnectsWhenTheServerClosed) {
    put("www/short/a.html", "short\n");
    Client c;
    ASSERT_TRUE(c.quick(url("/text.txt"))) << c.log.text();
    EXPECT_TRUE(c.conn.freshlyOpened);
    ASSERT_TRUE(c.quick(url("/text.txt"))) << c.log.text();
    EXPECT_TRUE(c.logged("info: Using existing connection."));
    EXPECT_FALSE(c.conn.freshlyOpened);
    std::vector<std::string> lines = access(2);
    // Stops the test before lines[1] is touched if a log line is missing, and also catches a
    // request too many.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(field(lines[0], 0), field(lines[1], 0)) << "one connection for both";

    ASSERT_TRUE(c.quick(url("/short/a.html"))) << c.log.text();
    // nginx closes the idle connection after 1 s: wait until our end has
    // seen its close, however late a loaded machine lets nginx's timer run.
    ASSERT_TRUE(zvtest::waitUntil([&] { return zvtest::tcpClosedByPeer(m_port); }))
        << "nginx kept the idle connection open";
    ASSERT_TRUE(c.quick(url("/short/a.html"))) << c.log.text();
    EXPECT_TRUE(c.conn.freshlyOpened);
    // nginx codes HTML with gzip; the drivers undo it.
    EXPECT_TRUE(HttpConnection::checkUngzipResponse(c.ctrl, c.body, c.result, nullptr, c.log));
    EXPECT_EQ(c.bodyText(), "short\n");
    lines = access(4);
    ASSERT_EQ(lines.size(), 4u);
    // Different connection numbers prove the reconnect from the server's side, independently of
    // the client's freshlyOpened.
    EXPECT_NE(field(lines[2], 0), field(lines[3], 0));
}

// The host may be given as a whole URL: scheme, port and path are dropped and the name is put in
// lower case. The result of the call is ignored because the IPv6 case cannot connect here; for
// that one the log shows the host that was used.
TEST_F(HttpExchangeNginx, HostIsNormalised) {
    struct Case {
        const char* given;
        bool ipv6;
        const char* stored;
    };
    for (const Case& k :
         {Case{"HTTP://127.0.0.1:8080/some/path", false, "127.0.0.1"},
          Case{"HTTPS://LOCALHOST/", false, "localhost"}, Case{"::1", true, "::1"}}) {
        SCOPED_TRACE(k.given);
        Client c;
        (void)c.conn.openHttpConnection(c.ctrl, c.settings, StringBuffer(k.given), m_port, false,
                                        k.ipv6, c.sp, c.log);
        if (!c.conn.isNotConnected()) {
            EXPECT_EQ(std::string(c.conn.getHost().getString()), k.stored);
        } else {
            EXPECT_TRUE(k.ipv6) << c.log.text();  // nginx listens on IPv4 only
            EXPECT_TRUE(c.logged(std::string("data: httpHostname = ") + k.stored)) << c.log.text();
        }
    }
}

TEST_F(HttpExchangeNginx, PutWithExpectContinueStoresTheBody) {
    Client c;
    std::string bytes;
    // Since 7 and 256 share no factor, the low byte of i * 7 runs through all 256 values,
    // including NUL, CR and LF. A body treated as text anywhere on the way would not come back
    // equal.
    for (int i = 0; i < 5000; ++i) {
        bytes += static_cast<char>(i * 7);
    }
    ASSERT_TRUE(c.full(m_port, "PUT", "/dav/up.bin", "Expect: 100-continue\r\n", bytes))
        << c.log.text();
    // nginx answers 201 for a file that did not exist before; replacing one would give another
    // status.
    EXPECT_EQ(c.result.m_responseHeader.getStatusCode(), 201);
    EXPECT_TRUE(c.logged("enter: expect100Continue"));
    EXPECT_TRUE(c.logged("data: statusCode = 100"));
    EXPECT_EQ(zvtest::TempDir::read(m_dir.file("www/dav/up.bin")), bytes);
}

// The result of full() is deliberately not checked. nginx can refuse from the header alone, while
// most of the 10 MB are still to be sent, so sending may break off; what counts is that the 413
// was still read.
TEST_F(HttpExchangeNginx, TooLargeBodyReturnsThe413) {
    Client c;
    const std::string bytes(10 * 1000 * 1000, 'b');
    c.full(m_port, "POST", "/small/x", "", bytes);
    EXPECT_EQ(c.result.m_responseHeader.getStatusCode(), 413) << c.log.text();
}

TEST_F(HttpExchangeNginx, GzipCodedTextIsUnGzippedAndAGzipFileKept) {
    Client c;
    ASSERT_TRUE(c.full(m_port, "GET", "/text.txt", "Accept-Encoding: gzip\r\n", ""))
        << c.log.text();
    EXPECT_TRUE(c.result.m_responseHeader.hasFieldWithValue("Content-Encoding", "gzip"));
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 200 kB. Here
    // full() has already undone the gzip coding, whereas after quick() the caller does it with
    // checkUngzipResponse.
    EXPECT_TRUE(c.bodyText() == m_text);
    ASSERT_TRUE(c.full(m_port, "GET", "/arch.gz", "Accept-Encoding: gzip\r\n", ""));
    // application/gzip is not among the configured gzip_types, so nginx sends the file without a
    // Content-Encoding and the body must match the bytes on disk.
    EXPECT_EQ(c.bodyText(), zvtest::TempDir::read(m_dir.file("www/arch.gz")));
}

TEST_F(HttpExchangeNginx, CookiesAreSavedAndSentNextTime) {
    put("www/cookie/a.txt", "c\n");
    zvtest::TempDir jar;
    // Both rounds write to the same access log, so the expected count grows from 2 to 4 instead of
    // starting again.
    size_t requests = 0;
    for (const std::string& dir : {std::string("memory"), jar.path()}) {
        SCOPED_TRACE(dir);
        Client c;
        c.ctrl.cookieDir.setString(dir.c_str());
        ASSERT_TRUE(c.quick(url("/cookie/a.txt"))) << c.log.text();
        EXPECT_TRUE(c.logged("info: Saving cookies..."));
        // Asks for a path outside /cookie/, which the cookie's Path=/ allows. This request is the
        // last log line, the one checked for the cookie.
        ASSERT_TRUE(c.quick(url("/text.txt"))) << c.log.text();
        requests += 2;
        const std::vector<std::string> lines = access(requests);
        ASSERT_EQ(lines.size(), requests);
        EXPECT_EQ(lines.back().find("[sid=abc123]") != std::string::npos, true) << lines.back();
    }
    // The jar's file is named after the host with its dots turned into underscores. Only the
    // second round had this directory as its cookieDir.
    EXPECT_NE(zvtest::TempDir::read(jar.file("127_0_0_1.xml")).find("abc123"), std::string::npos);
}

// Four requests for one page walk through the life of a cache entry: stored, answered locally,
// revalidated with a 304, answered locally again. The access log grows only at the first and the
// third.
TEST_F(HttpExchangeNginx, ResponseCacheAnswersAndRevalidates) {
    put("www/cached/p.html", "<html>cached page</html>\n");
    zvtest::TempDir root;
    Client c;
    XString r;
    r.setFromUtf8(root.path().c_str());
    ASSERT_TRUE(c.ctrl.cache->AddRoot(r));
    c.ctrl.cacheControl.cacheFetch = true;
    c.ctrl.cacheControl.cacheUpdate = true;
    // Neither Expires nor max-age: the default freshness of 10 minutes.
    c.ctrl.cacheControl.freshnessRule = 0;
    c.ctrl.cacheControl.defaultFreshMinutes = 10;
    g_clockOffset = 0;
    HttpConnection::setCacheClockForTest(shiftedClock);
    const std::string u = url("/cached/p.html");

    ASSERT_TRUE(c.quick(u)) << c.log.text();
    EXPECT_FALSE(c.result.m_fromCache);
    EXPECT_TRUE(c.logged("info: Cache updated."));
    ASSERT_EQ(access(1).size(), 1u);

    // The log is emptied before each further step so that its checks cannot be met by lines of an
    // earlier one.
    c.log.reset();
    ASSERT_TRUE(c.quick(u)) << c.log.text();
    EXPECT_TRUE(c.result.m_fromCache);
    EXPECT_EQ(c.bodyText(), "<html>cached page</html>\n");
    EXPECT_EQ(c.result.m_responseHeader.getStatusCode(), 200);
    EXPECT_EQ(access(1).size(), 1u) << "answered without traffic";

    // Past the 10 minutes: a conditional GET with nginx's ETag.
    g_clockOffset = 660;
    c.log.reset();
    ASSERT_TRUE(c.quick(u)) << c.log.text();
    EXPECT_TRUE(c.result.m_fromCache);
    EXPECT_EQ(c.bodyText(), "<html>cached page</html>\n");
    std::vector<std::string> lines = access(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(field(lines[1], 1), "304");
    EXPECT_NE(lines[1].substr(lines[1].rfind('[')), "[]") << "If-None-Match carries the ETag";
    EXPECT_TRUE(c.logged("info: Updating cache entry with new expiration."));

    // The new expiry holds: answered from the cache again.
    c.log.reset();
    ASSERT_TRUE(c.quick(u));
    EXPECT_TRUE(c.result.m_fromCache);
    EXPECT_EQ(access(2).size(), 2u);
}

TEST_F(HttpExchangeNginx, PlainHttpThroughTinyproxyUsesAnAbsoluteTarget) {
    if (!fileExists("/usr/bin/tinyproxy")) {
        GTEST_SKIP() << "tinyproxy is not installed";
    }
    zvtest::OpenDir dir;
    zvtest::PeerProcess proxy;
    uint16_t port = 0;
    ASSERT_TRUE(zvtest::startTinyproxy(dir, proxy, port))
        << zvtest::TempDir::read(dir.file("tinyproxy.log"));
    Client c;
    c.settings.httpProxyHostname.setFromUtf8("127.0.0.1");
    c.settings.httpProxyPort = port;
    ASSERT_TRUE(c.quick(url("/text.txt"))) << c.log.text();
    EXPECT_EQ(c.result.m_responseHeader.getStatusCode(), 200);
    EXPECT_TRUE(c.logged("info: Connecting to the HTTP proxy without using a CONNECT tunnel."));
    // Only the http scheme makes this a plain forward; the squid test below shows the flag set for
    // an https URL.
    EXPECT_FALSE(c.ctrl.useConnectTunnel);
    // rfind with start position 0 can only match at the very beginning, so a result of 0 means the
    // header starts with this request line.
    EXPECT_EQ(
        std::string(c.result.m_requestHeader.getString())
            .rfind("GET http://127.0.0.1:" + std::to_string(m_port) + "/text.txt HTTP/1.1\r\n", 0),
        0u)
        << c.result.m_requestHeader.getString();
}

}  // namespace

namespace {

// squid asks for proxy authentication at the CONNECT of an https URL: the
// connect fails with reason 50 and its 407 lands in the result. No TLS is
// started: the tunnel is refused first.
TEST(HttpExchangeSquid, ConnectRefusedWith407LandsInTheResult) {
    // Without the fixture, access is the system call here. Inside the HttpExchangeNginx tests the
    // same name means the fixture's log reader, which is why those go through fileExists().
    if (access("/usr/sbin/squid", X_OK) != 0 ||
        access("/usr/lib/squid/basic_ncsa_auth", X_OK) != 0) {
        GTEST_SKIP() << "squid with basic_ncsa_auth is not installed";
    }
    zvtest::OpenDir dir;
    const std::string hash = zvtest::runCommand("openssl passwd -apr1 -salt abcdefgh wonder");
    // The command's output ends with a newline, which has to be cut off before the line is put
    // together for the password file.
    dir.write("passwd", "alice:" + hash.substr(0, hash.find('\n')) + "\n");
    chmod(dir.file("passwd").c_str(), 0644);
    zvtest::PeerProcess squid;
    uint16_t port = 0;
    ASSERT_TRUE(zvtest::startSquid(dir, squid, port,
                                   "auth_param basic program /usr/lib/squid/basic_ncsa_auth " +
                                       dir.path() +
                                       "/passwd\nacl authed proxy_auth REQUIRED\n"
                                       "http_access allow authed\nhttp_access deny all\n"))
        << zvtest::TempDir::read(dir.file("cache.log"));
    zvtest::Exchange c;
    c.settings.httpProxyHostname.setFromUtf8("127.0.0.1");
    c.settings.httpProxyPort = port;
    // No proxy user is configured, so squid refuses the CONNECT itself and the target on port 1 is
    // not contacted.
    EXPECT_FALSE(c.quick("https://127.0.0.1:1/x"));
    EXPECT_EQ(c.sp.m_connectFailReason, SocketParams::kConnectFailProxyHttpError) << c.log.text();
    EXPECT_EQ(c.result.m_responseHeader.getStatusCode(), 407) << c.log.text();
    EXPECT_TRUE(c.ctrl.useConnectTunnel);
}

}  // namespace
