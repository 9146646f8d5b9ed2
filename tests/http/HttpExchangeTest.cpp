// The quick and the full request exchange of an HTTP connection against a
// scripted python peer (tests/http/scripted_http_server.py) that answers with
// exact bytes and records the bytes each request sent; the quick request
// header as golden texts; the text form of response bodies against python's
// decoders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/OutputDataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "core/time/ZavoraSysTime.h"
#include "encoding/compress/Gzip.h"
#include "http/HttpExchangeTestUtil.h"
#include "http/conn/HttpConnection.h"
#include "http/request/HttpControl.h"
#include "http/conn/HttpEngineUtil.h"
#include "http/request/HttpRequestData.h"
#include "http/conn/HttpResult.h"
#include "http/url/UrlObject.h"
#include "http/conn/zvHttpRequest.h"
#include "net/socket/clsTls.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using namespace zavora;

using zvtest::Exchange;

namespace {

// Checks the client's request exchanges byte by byte against a python server that plays back
// scripted answers. cases() maps each request target to a list of steps, which the fixture writes
// as JSON for one server process shared by all its tests. A test picks a case by its path, runs it
// through an Exchange, and then checks the client's state and the lines the server appended to its
// record file. Because that file keeps growing, each test remembers how long it was at its start.
// The later tests need no server: they build request headers, convert bodies or redact header text
// and compare the results with expected strings.
std::string hexOf(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: a byte such as 0xb1 would be negative as a plain signed
    // char and give a bad index. As it is, 0xb1 gives d[11] and d[1], "b1".
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}
// Takes the digits in pairs and ignores an odd one at the end. std::stoi throws on text that does
// not start with a hex digit.
std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    }
    return out;
}
// Makes one JSON step for the server; send("ok") gives ["send", "6f6b"]. In hex, line ends, quotes
// and binary bytes need no JSON escaping.
std::string send(const std::string& bytes) { return "[\"send\", \"" + hexOf(bytes) + "\"]"; }
// Placed first in a case, this makes the server take in the request body before it answers. Cases
// without it answer on the header alone, which the tests of an early refusal depend on.
const char* kReadBody = "[\"readbody\"]";
const char* kClose = "[\"close\"]";

// Runs python with `data` bound to the bytes; returns what it wrote.
std::string pythonOn(const std::string& bytes, const std::string& code) {
    // The bytes travel inside the python source as hex, so they may hold anything. `code` starts
    // on a line of its own and has to be valid at the top level of a script.
    return zvtest::runPython("import sys\ndata = bytes.fromhex('" + hexOf(bytes) + "')\n" + code);
}

std::string gzipped(const std::string& text) {
    // mtime=0 keeps the current time out of the gzip header, so the same text gives the same bytes
    // on each run.
    return pythonOn(text, "import gzip; sys.stdout.buffer.write(gzip.compress(data, mtime=0))");
}

// The key is the request target as the client sends it, the value the steps joined by commas,
// without the enclosing brackets. A new case must keep its Content-Length equal to the bytes sent,
// or the client waits for the rest or leaves bytes behind for the next response.
std::map<std::string, std::string> cases() {
    std::map<std::string, std::string> c;
    const std::string ok2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    c["/ok"] = send(ok2);
    c["/expect417"] = send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\n\r\nnope");
    c["/expect401"] = send(
        "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
        "Content-Length: 0\r\n\r\n");
    c["/silent"] = std::string(kReadBody) + "," + send(ok2);
    // Both responses go out in a single send, so the client may already hold the final one in its
    // buffer when it finishes with the interim one.
    c["/stray100"] =
        std::string(kReadBody) + "," +
        send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    c["/p407"] = std::string(kReadBody) + "," +
                 send(
                     "HTTP/1.1 407 Proxy Authentication Required\r\n"
                     "Proxy-Authenticate: Basic realm=\"p\"\r\nContent-Length: 5\r\n\r\nnope!");
    c["/close"] =
        send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok") + "," + kClose;
    // Announces 5 bytes but sends none, as is right for HEAD. A client that tried to read a body
    // here would be left waiting.
    c["/head"] = send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
    c["/q407"] = send(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
        "Content-Length: 11\r\n\r\nsecret page");
    // The same answer as a forwarding proxy's to a request for another origin.
    c["http://origin.test/q407"] = c["/q407"];
    // The same packed bytes serve three cases: declared as a content coding, sent as a gzip file
    // without that field, and cut off after 10 bytes, where only the gzip header is left.
    const std::string gz = gzipped("the unpacked text\n");
    c["/gz"] = send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                    std::to_string(gz.size()) + "\r\n\r\n" + gz);
    c["/gzfile"] = send("HTTP/1.1 200 OK\r\nContent-Type: application/gzip\r\nContent-Length: " +
                        std::to_string(gz.size()) + "\r\n\r\n" + gz);
    c["/gz10"] = send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\n" +
                      gz.substr(0, 10));
    // Despite its path this case answers with text/html, which the content-type test relies on for
    // both its match and its mismatch.
    c["/json"] = send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nhi");
    return c;
}

// One server process serves the whole suite, and what belongs to a single test is told apart by
// m_recordStart alone. The tests therefore have to run one after the other.
class HttpExchange : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new zvtest::TempDir();
        std::string json = "{";
        for (const auto& [path, steps] : cases()) {
            // The text starts as "{", so a size above 1 means an entry is already there and a
            // comma is due. Paths are inserted unescaped and must not contain quotes or
            // backslashes.
            json +=
                (json.size() > 1 ? ",\n" : "") + std::string("\"") + path + "\": [" + steps + "]";
        }
        json += "}";
        const std::string casesFile = s_dir->write("cases.json", json);
        s_server = new zvtest::PeerProcess();
        // Set before the start, so that the output of a server that fails at once can still be
        // shown by SetUp.
        s_server->logPath = s_dir->file("server.log");
        const std::string script = zvtest::sourceDir() + "/tests/http/scripted_http_server.py";
        // The outcome is only stored here. SetUp asserts it, so each test fails with the server's
        // log instead of running into refused connections.
        s_started = s_server->startListening(
            {"/usr/bin/python3", script, "{port}", casesFile, s_dir->file("record.jsonl")});
    }
    static void TearDownTestSuite() {
        // The server goes first because its log and record files lie in the directory deleted
        // next.
        delete s_server;
        s_server = nullptr;
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_started) << zvtest::TempDir::read(s_dir->file("server.log"));
        m_recordStart = record().size();
    }
    static uint16_t port() { return s_server->port(); }
    static std::string url(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
    // The record lines written since the test began (the server flushes each
    // line; the connection's end is recorded a moment after it closes).
    std::vector<std::string> record() const {
        std::vector<std::string> lines;
        const std::string all = zvtest::TempDir::read(s_dir->file("record.jsonl"));
        size_t p = 0;
        while (p < all.size()) {
            size_t e = all.find('\n', p);
            // A last line without its newline is still being written. It is left out now and
            // picked up whole by a later call.
            if (e == std::string::npos) {
                break;
            }
            lines.push_back(all.substr(p, e - p));
            p = e + 1;
        }
        return lines;
    }
    // Works because the record file only grows: m_recordStart was its line count earlier, so it
    // cannot lie past the end.
    std::vector<std::string> newRecord() const {
        std::vector<std::string> all = record();
        return std::vector<std::string>(all.begin() + static_cast<long>(m_recordStart), all.end());
    }
    // Counts lines, not occurrences. Callers include the JSON quotes, as in "accept" with its
    // quotation marks, so that the needle matches an event name and not part of some other text.
    int count(const std::string& needle) const {
        int n = 0;
        for (const std::string& l : newRecord()) {
            n += l.find(needle) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    // The hex of the body the server read, or "" when none was read.
    std::string bodyRead() const {
        for (const std::string& l : newRecord()) {
            const size_t p = l.find("\"ev\": \"body\"");
            if (p != std::string::npos) {
                // The 8 is the length of the searched text, which moves h to the first hex digit;
                // the value ends at the next quote. The match depends on the blank that the
                // server's JSON has after each colon. Only the first body recorded in the test is
                // returned.
                const size_t h = l.find("\"hex\": \"") + 8;
                return unhex(l.substr(h, l.find('"', h) - h));
            }
        }
        return "";
    }
    // Waits until the server recorded the end of a connection.
    void waitForEnd() const {
        // Looks up to 50 times, 20 ms apart, so about a second in all, and returns without a
        // failure if no end shows up.
        for (int i = 0; i < 50 && count("\"end\"") == 0; ++i) {
            usleep(20000);
        }
    }

    // Plain pointers, so that the directory and the process are created in SetUpTestSuite and
    // removed in TearDownTestSuite, not at program start and exit.
    static zvtest::TempDir* s_dir;
    static zvtest::PeerProcess* s_server;
    static bool s_started;
    size_t m_recordStart = 0;
};
zvtest::TempDir* HttpExchange::s_dir = nullptr;
zvtest::PeerProcess* HttpExchange::s_server = nullptr;
bool HttpExchange::s_started = false;

// ---------------------------------------------------------------------------
// The full exchange

TEST_F(HttpExchange, FinalAnswerInsteadOf100NeverSendsTheBody) {
    for (const char* path : {"/expect417", "/expect401"}) {
        SCOPED_TRACE(path);
        // Moves the mark for each path. Otherwise the end of the first connection would satisfy
        // waitForEnd() for the second, and the old lines would be searched again.
        m_recordStart = record().size();
        Exchange x;
        // A final 417 or 401 still counts as a completed exchange, so full() returns true. A 407
        // is different, as the proxy test below shows.
        EXPECT_TRUE(x.full(port(), "PUT", path, "Expect: 100-continue\r\n", "BODY-NOT-SENT"))
            << x.log.text();
        EXPECT_EQ(x.status(), std::string(path) == "/expect417" ? 417 : 401);
        // The announced body never went out, so the connection is closed.
        EXPECT_TRUE(x.conn.isNotConnected());
        // Only after the connection has ended is it certain that no late body bytes can still be
        // recorded.
        waitForEnd();
        for (const std::string& l : newRecord()) {
            EXPECT_EQ(l.find("\"ev\": \"body\""), std::string::npos) << l;
            // The server records what it reads in hex, so the start of the body has to be looked
            // for as "424f4459". This also finds it if it was read together with the header.
            EXPECT_EQ(l.find(hexOf("BODY")), std::string::npos) << l;
        }
    }
}

TEST_F(HttpExchange, SilentServerGetsTheBodyAfterTheWait) {
    Exchange x;
    // The server stays silent until it has the body, so the client has to sit out its whole wait.
    // One second keeps the test short.
    x.ctrl.readTimeoutMs = 1000;
    EXPECT_TRUE(x.full(port(), "PUT", "/silent", "Expect: 100-continue\r\n", "the body"))
        << x.log.text();
    EXPECT_EQ(x.status(), 200);
    EXPECT_EQ(x.bodyText(), "ok");
    EXPECT_EQ(bodyRead(), "the body");
    EXPECT_TRUE(
        x.logged("error: Failed to receive the 100-continue response, continuing anyway..."));
    // A single accept shows that the body followed on the same connection and the request was not
    // started again.
    EXPECT_EQ(count("\"accept\""), 1);
}

// No Expect header is sent, so the client has not asked for the 100. It has to drop it and go on
// to the 200 behind it, or the status would read 100 and the body would be missing.
TEST_F(HttpExchange, StrayInterimResponseIsSkipped) {
    Exchange x;
    EXPECT_TRUE(x.full(port(), "POST", "/stray100", "", "abc")) << x.log.text();
    EXPECT_EQ(x.status(), 200);
    EXPECT_EQ(x.bodyText(), "ok");
    EXPECT_TRUE(x.logged("enter: unexpected100Continue"));
}

TEST_F(HttpExchange, ProxyAuthenticationAnswerIsReadWholeAndFails) {
    Exchange x;
    // The exchange reports failure, yet status and body are filled in, so a caller can still show
    // the proxy's message.
    EXPECT_FALSE(x.full(port(), "POST", "/p407", "", "abc"));
    EXPECT_EQ(x.status(), 407);
    EXPECT_EQ(x.bodyText(), "nope!");
    EXPECT_TRUE(x.logged("error: Proxy authentication failed or not satisfied."));
    // Read whole: the same connection carries the next request.
    EXPECT_TRUE(x.full(port(), "POST", "/stray100", "", "abc")) << x.log.text();
    EXPECT_TRUE(x.logged("info: Using existing connection."));
    EXPECT_EQ(count("\"accept\""), 1);
}

TEST_F(HttpExchange, ConnectionCloseMakesTheNextRequestReconnect) {
    Exchange x;
    EXPECT_TRUE(x.full(port(), "GET", "/close", "", ""));
    // The client closes its end as soon as the response with Connection: close is complete,
    // instead of finding out at the next request.
    EXPECT_TRUE(x.conn.isNotConnected());
    EXPECT_TRUE(x.full(port(), "GET", "/ok", "", ""));
    EXPECT_TRUE(x.conn.freshlyOpened);
    EXPECT_EQ(count("\"accept\""), 2);
    // Kept alive otherwise.
    EXPECT_TRUE(x.full(port(), "GET", "/ok", "", ""));
    EXPECT_FALSE(x.conn.freshlyOpened);
    EXPECT_EQ(count("\"accept\""), 2);
}

// With a stream path set, the body goes to the file and the buffer in the result stays empty. The
// file holds the unpacked text, so full() has undone the gzip coding for streamed bodies too.
TEST_F(HttpExchange, StreamedBodyGoesToTheFileAndIsUnGzipped) {
    zvtest::TempDir dir;
    Exchange x;
    x.ctrl.streamResponseBodyPath.setString(dir.file("body.txt").c_str());
    EXPECT_TRUE(x.full(port(), "GET", "/gz", "", "")) << x.log.text();
    EXPECT_EQ(x.body.getSize(), 0u);
    EXPECT_EQ(zvtest::TempDir::read(dir.file("body.txt")), "the unpacked text\n");
}

// ---------------------------------------------------------------------------
// The quick exchange

TEST_F(HttpExchange, MaxUrlLenIsTheLongestUrlSent) {
    Exchange x;
    std::string u = url("/ok?pad=");
    // Pads the URL to exactly 60 characters. The part before the padding has at most 30, even with
    // a five-digit port, so the unsigned subtraction cannot wrap.
    u += std::string(60 - u.size(), 'a');
    x.ctrl.maxUrlLen = 60;
    EXPECT_TRUE(x.quick(u)) << x.log.text();
    EXPECT_EQ(count("\"accept\""), 1);
    // With 61 characters the URL is refused before anything is sent: the server's request count
    // stays at 1.
    EXPECT_FALSE(x.quick(u + "a"));
    EXPECT_TRUE(x.logged("error: URL is longer than the maximum allowed length."));
    EXPECT_EQ(count("\"request\""), 1);
}

TEST_F(HttpExchange, AboutBlankMakesNoTraffic) {
    Exchange x;
    // Port 1 on the loopback address stands for a place that must not be contacted. The call
    // succeeds with an empty body and the connection unopened.
    EXPECT_TRUE(x.quick("http://127.0.0.1:1/x/about:blank"));
    EXPECT_TRUE(x.logged("info: Skipping about:blank"));
    EXPECT_EQ(x.body.getSize(), 0u);
    EXPECT_TRUE(x.conn.isNotConnected());
}

TEST_F(HttpExchange, HeadReadsNoBody) {
    Exchange x;
    EXPECT_TRUE(x.quick(url("/head"), "HEAD")) << x.log.text();
    EXPECT_EQ(x.status(), 200);
    EXPECT_EQ(x.body.getSize(), 0u);
    // Nothing was left half-read: the connection carries the next request.
    EXPECT_TRUE(x.quick(url("/ok"))) << x.log.text();
    EXPECT_EQ(x.bodyText(), "ok");
    EXPECT_EQ(count("\"accept\""), 1);
}

TEST_F(HttpExchange, Quick407IsRetriedOnceAndItsBodyNeverReachesTheOutput) {
    Exchange x;
    // The peer is a forwarding proxy: its 407 is the proxy's own.
    x.settings.httpProxyHostname.setFromUtf8("127.0.0.1");
    x.settings.httpProxyPort = port();
    // The name origin.test does not have to resolve, since the client connects to the proxy and
    // only passes the URL on. The first 407 names the Basic method, the client repeats the request
    // once, and the second 407 is handed back with a result of true.
    EXPECT_TRUE(x.quick("http://origin.test/q407")) << x.log.text();
    EXPECT_EQ(x.status(), 407);
    EXPECT_EQ(count("\"request\""), 2);
    EXPECT_TRUE(x.logged(
        "info: Retrying the HTTP request with the indicated proxy authentication method."));
    // The second 407 is final; its body is the output, the first one's is not.
    EXPECT_EQ(x.bodyText(), "secret page");
    // The method taken from the Proxy-Authenticate field, in lower case, stays in the settings
    // after the request.
    EXPECT_EQ(std::string(x.settings.httpProxyAuthMethod.getUtf8()), "basic");
}

TEST_F(HttpExchange, GzipIsUndoneOnlyForAGzipContentCoding) {
    struct Case {
        const char* path;
        bool unpacked;
    };
    for (const Case& c : {Case{"/gz", true}, Case{"/gzfile", false}, Case{"/gz10", false}}) {
        SCOPED_TRACE(c.path);
        Exchange x;
        ASSERT_TRUE(x.quick(url(c.path))) << x.log.text();
        // Copied beforehand because checkUngzipResponse works on the body in place. The cut-off
        // case has the gzip coding but cannot be unpacked; it must keep its bytes, and the call
        // still returns true.
        DataBuffer copy;
        (void)copy.appendDb(x.body);
        EXPECT_TRUE(HttpConnection::checkUngzipResponse(x.ctrl, x.body, x.result, nullptr, x.log));
        if (c.unpacked) {
            EXPECT_EQ(x.bodyText(), "the unpacked text\n");
        } else {
            EXPECT_TRUE(x.body.equals(copy)) << "the body must stay as received";
        }
    }
}

TEST_F(HttpExchange, RequiredContentTypeMismatchClosesTheConnection) {
    Exchange x;
    // Only the media type counts: the different case and the charset parameter do not stop this
    // from matching the server's plain text/html.
    x.ctrl.requiredContentType.setString("Text/HTML; charset=utf-8");
    EXPECT_TRUE(x.quick(url("/json"))) << x.log.text();
    EXPECT_FALSE(x.conn.isNotConnected());
    x.ctrl.requiredContentType.setString("application/json");
    // A mismatch fails the request and also drops the connection, while the match before it left
    // the connection open for this second request.
    EXPECT_FALSE(x.quick(url("/json")));
    EXPECT_TRUE(x.logged("error: Content-Type does not match the required content type"));
    EXPECT_TRUE(x.conn.isNotConnected());
}

TEST_F(HttpExchange, CredentialsNeverReachTheLog) {
    const std::string b64 = "dXNlcjpwYXNz";  // "user:pass"
    // Both log levels are tried because the verbose one writes out more, such as the
    // Proxy-Authorization line expected below.
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose);
        Exchange x;
        x.log.m_verboseLogging = verbose;
        // The proxy user and password set below encode to this same Base64 text, so one search of
        // the log covers both the origin's and the proxy's header line.
        x.conn.authValue.setString(("Basic " + b64).c_str());
        x.settings.httpProxyHostname.setFromUtf8("127.0.0.1");
        x.settings.httpProxyPort = port();
        x.settings.httpProxyAuthMethod.setFromUtf8("basic");
        x.settings.httpProxyUsername.setFromUtf8("user");
        x.settings.httpProxyPassword.setFromUtf8("pass");
        // Through the "proxy" (the fixture answers the absolute target).
        EXPECT_TRUE(x.quick("http://127.0.0.1:" + std::to_string(port()) + "/ok")) << x.log.text();
        EXPECT_EQ(x.log.text().find(b64), std::string::npos) << x.log.text();
        EXPECT_TRUE(x.logged("data: addingAuthorization = Authorization: Basic ***"));
        if (verbose) {
            EXPECT_TRUE(x.logged("Proxy-Authorization: Basic ***"));
        }
        // The bytes sent are unchanged.
        EXPECT_NE(
            std::string(x.result.m_requestHeader.getString()).find("Authorization: Basic " + b64),
            std::string::npos);
        StringBuffer shown;
        redactAuthorizationLines(x.result.m_requestHeader, shown);
        EXPECT_EQ(std::string(shown.getString()).find(b64), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// The quick request header

TEST(HttpQuickRequest, HeaderTexts) {
    // Each row is one header written out in full, so order, spacing and line ends count as well.
    // `setup` prepares the Exchange before the build, `auth` is a ready Authorization value or
    // null, and `conditional` asks for a conditional request with `etag`.
    struct Case {
        const char* name;
        const char* url;
        std::function<void(Exchange&)> setup;
        const char* auth;
        bool conditional;
        const char* etag;
        std::string expected;
    };
    // The loop below sets only Accept and Connection as default fields. The Accept-Encoding line
    // comes from the builder, which places it between them.
    const std::string fields = "Accept: */*\r\nAccept-Encoding: gzip\r\nConnection: keep-alive\r\n";
    auto none = [](Exchange&) {};
    // The Host rows pin the port rule: 80 is left out even for https, while 8080 and 81 are
    // written. An IPv6 host gets its brackets back.
    const std::vector<Case> table = {
        {"plain with query", "http://Example.com/a/b?x=1&y=%41", none, nullptr, false, "",
         "GET /a/b?x=1&y=%41 HTTP/1.1\r\nHost: example.com\r\n" + fields + "\r\n"},
        {"https on port 80 has no port", "https://example.com:80/", none, nullptr, false, "",
         "GET / HTTP/1.1\r\nHost: example.com\r\n" + fields + "\r\n"},
        {"http on port 8080", "http://example.com:8080/", none, nullptr, false, "",
         "GET / HTTP/1.1\r\nHost: example.com:8080\r\n" + fields + "\r\n"},
        {"IPv6 literal", "http://[::1]:8080/", none, nullptr, false, "",
         "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n" + fields + "\r\n"},
        {"no Host line", "http://example.com/", [](Exchange& x) { x.ctrl.addHostHeader = false; },
         nullptr, false, "", "GET / HTTP/1.1\r\n" + fields + "\r\n"},
        {"cookie between the fields", "http://example.com/",
         [](Exchange& x) {
             // The cookie gets into the jar the usual way: a made-up response is parsed and its
             // Set-Cookie saved. The connection's host has to be set by hand first, since nothing
             // was connected and the cookie must belong to the host requested later.
             x.ctrl.cookieDir.setString("memory");
             x.conn.host.setString("example.com");
             (void)x.result.m_responseHeader.loadResponseHeader(
                 "HTTP/1.1 200 OK\r\nSet-Cookie: c=1; Path=/\r\n\r\n", x.log);
             EXPECT_TRUE(x.conn.checkSaveCookies(x.result, x.ctrl, "/", x.log, nullptr));
         },
         nullptr, false, "",
         "GET / HTTP/1.1\r\nHost: example.com\r\nAccept: */*\r\nAccept-Encoding: gzip\r\n"
         "Cookie: c=1\r\nConnection: keep-alive\r\n\r\n"},
        {"range and ETag", "http://example.com/f", [](Exchange& x) { x.ctrl.resumePoint = 1000; },
         nullptr, true, "\"abc\"",
         "GET /f HTTP/1.1\r\nHost: example.com\r\n" + fields +
             "If-None-Match: \"abc\"\r\nRange: bytes=1000-\r\n\r\n"},
        {"computed value beats the bearer token", "http://example.com/",
         [](Exchange& x) { x.ctrl.bearerToken.setFromUtf8("tok"); }, "Digest x=1", false, "",
         "GET / HTTP/1.1\r\nHost: example.com\r\n" + fields + "Authorization: Digest x=1\r\n\r\n"},
        {"bearer token", "http://example.com/",
         [](Exchange& x) { x.ctrl.bearerToken.setFromUtf8("tok"); }, nullptr, false, "",
         "GET / HTTP/1.1\r\nHost: example.com\r\n" + fields + "Authorization: Bearer tok\r\n\r\n"},
        {"Basic unasked only over TLS", "https://example.com/",
         [](Exchange& x) {
             // Login and password alone, with no method set, lead to a Basic header only over TLS.
             // The next row repeats the setup over plain HTTP and expects no such line, because
             // Basic is readable by anyone on the path.
             x.ctrl.login.setFromUtf8("user");
             XString pw;
             pw.setFromUtf8("pass");
             (void)x.ctrl.setPassword(pw, x.log);
         },
         nullptr, false, "",
         "GET / HTTP/1.1\r\nHost: example.com\r\n" + fields +
             "Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
        {"no Basic unasked over plain HTTP", "http://example.com/",
         [](Exchange& x) {
             x.ctrl.login.setFromUtf8("user");
             XString pw;
             pw.setFromUtf8("pass");
             (void)x.ctrl.setPassword(pw, x.log);
         },
         nullptr, false, "", "GET / HTTP/1.1\r\nHost: example.com\r\n" + fields + "\r\n"},
        {"plain proxy: absolute target and proxy line", "http://example.com:81/a",
         [](Exchange& x) {
             // The proxy is not contacted, as only the header is built. The request line must
             // carry the whole URL, port included, so that the proxy knows where to forward it.
             x.settings.httpProxyHostname.setFromUtf8("proxy.test");
             x.settings.httpProxyPort = 3128;
             x.settings.httpProxyAuthMethod.setFromUtf8("Basic");
             x.settings.httpProxyUsername.setFromUtf8("user");
             x.settings.httpProxyPassword.setFromUtf8("pass");
         },
         nullptr, false, "",
         "GET http://example.com:81/a HTTP/1.1\r\nHost: example.com:81\r\n" + fields +
             "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n"},
        {"tunnel: path target, no proxy line", "https://example.com/a",
         [](Exchange& x) {
             x.settings.httpProxyHostname.setFromUtf8("proxy.test");
             x.settings.httpProxyPort = 3128;
             x.settings.httpProxyAuthMethod.setFromUtf8("Basic");
             x.settings.httpProxyUsername.setFromUtf8("user");
             x.settings.httpProxyPassword.setFromUtf8("pass");
             // Set by hand, because no connect runs here that could set it. Inside a tunnel the
             // header reaches the origin server, so the proxy's credentials must not be in it;
             // they belong to the CONNECT request.
             x.ctrl.useConnectTunnel = true;
         },
         nullptr, false, "", "GET /a HTTP/1.1\r\nHost: example.com\r\n" + fields + "\r\n"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        Exchange x;
        // Clears the built-in default fields so that the expected texts depend on this table
        // alone.
        x.ctrl.defaultHeader.removeAllFields();
        (void)x.ctrl.defaultHeader.replaceField("Accept", "*/*", x.log);
        (void)x.ctrl.defaultHeader.replaceField("Connection", "keep-alive", x.log);
        c.setup(x);
        UrlObject u;
        ASSERT_TRUE(u.urlObject_loadUrl(c.url, x.log));
        StringBuffer out;
        StringBuffer etag(c.etag);
        // A URL without a query is passed as null, not as an empty buffer.
        const StringBuffer* query = u.m_query.getSize() != 0 ? &u.m_query : nullptr;
        ASSERT_TRUE(x.conn.buildQuickRequest(u.m_url.getString(), u.m_host, u.m_ipv6, u.m_tls,
                                             u.m_port, "GET", u.m_path, query, x.ctrl, x.settings,
                                             c.auth, x.result, c.conditional, etag, nullptr, out,
                                             x.log, nullptr));
        EXPECT_EQ(std::string(out.getString()), c.expected);
        // The result keeps the text without the final empty line.
        EXPECT_EQ(std::string(x.result.m_requestHeader.getString()) + "\r\n", c.expected);
    }
}

TEST(HttpQuickRequest, ModifiedSinceWithoutETag) {
    Exchange x;
    x.ctrl.defaultHeader.removeAllFields();
    UrlObject u;
    ASSERT_TRUE(u.urlObject_loadUrl("http://example.com/", x.log));
    ZavoraSysTime when;
    when.m_year = 2026;
    when.m_month = 3;
    when.m_day = 4;
    // The weekday is taken from here, counted from Sunday as 0, so 3 prints as "Wed". It has to
    // agree with the date by hand, which 4 March 2026 does.
    when.m_dayOfWeek = 3;
    when.m_hour = 5;
    when.m_minute = 6;
    when.m_second = 7;
    StringBuffer out;
    // With an empty ETag the conditional request falls back on the time. The check ends at the
    // seconds and leaves the rest of the line open.
    StringBuffer noEtag;
    ASSERT_TRUE(x.conn.buildQuickRequest(u.m_url.getString(), u.m_host, false, false, 80, "GET",
                                         u.m_path, nullptr, x.ctrl, x.settings, nullptr, x.result,
                                         true, noEtag, &when, out, x.log, nullptr));
    EXPECT_NE(std::string(out.getString()).find("If-Modified-Since: Wed, 04 Mar 2026 05:06:07"),
              std::string::npos)
        << out.getString();
}

// ---------------------------------------------------------------------------
// Bodies as text, against python's decoders

TEST(HttpBodyText, ConvertedAsPythonDecodes) {
    struct Case {
        const char* name;
        const char* contentType;  // null: no field
        std::string body;
        const char* codec;  // python codec; "raw": the bytes as they are
        bool binaryError;
    };
    // The rows differ in where the character set is found: the charset attribute, the JSON
    // default, an HTML meta tag, the XML prolog with no Content-Type at all, a byte-order mark, or
    // the windows-1252 fallback. Texts containing NUL give their length, as the literal alone
    // would end there. Python's plain utf-8 codec keeps the byte-order mark as a character, and
    // the converter must do the same.
    const std::vector<Case> table = {
        {"charset attribute", "text/plain; charset=iso-8859-2", "\xb1\xe6 z", "iso-8859-2", false},
        {"JSON defaults to utf-8", "application/json", "{\"a\":\"\xc3\xa9\"}", "utf-8", false},
        {"HTML meta windows-1251", "text/html",
         "<html><head><meta charset=\"windows-1251\"></head><body>\xcf\xf0\xe8</body></html>",
         "cp1251", false},
        {"XML prolog", nullptr, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xe9</a>",
         "latin-1", false},
        {"kept byte-order mark", "text/plain", "\xef\xbb\xbfhi \xc3\xa9", "utf-8", false},
        {"windows-1252 default", "text/plain", "\x80 caf\xe9", "cp1252", false},
        {"NUL becomes a blank", "text/plain; charset=utf-8", std::string("a\0b", 3), "utf-8",
         false},
        {"image", "image/png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "raw", true},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.name);
        std::string expected = c.body;
        if (std::string(c.codec) != "raw") {
            expected = pythonOn(c.body, std::string("sys.stdout.buffer.write(data.decode('") +
                                            c.codec + "').encode('utf-8'))");
        }
        // Python keeps NUL characters, while the converter writes blanks for them, so the expected
        // text is adjusted. This applies to the raw image bytes too: their last two become blanks.
        for (char& ch : expected) {
            if (ch == '\0') {
                ch = ' ';
            }
        }
        HttpResult r;
        std::string head = "HTTP/1.1 200 OK\r\n";
        if (c.contentType != nullptr) {
            head += std::string("Content-Type: ") + c.contentType + "\r\n";
        }
        zvtest::RecordingLog log;
        ASSERT_TRUE(r.m_responseHeader.loadResponseHeader((head + "\r\n").c_str(), log));
        DataBuffer body;
        (void)body.append(c.body.data(), static_cast<uint32_t>(c.body.size()));
        StringBuffer out;
        // True is expected for the image as well: binary content is passed on byte for byte and
        // only reported in the log.
        EXPECT_TRUE(HttpConnection::convertResponseBodyToUtf8(body, r, out, log));
        EXPECT_EQ(std::string(out.getString(), out.getSize()), expected) << log.text();
        // The conversion empties the input buffer, so a caller that still needs the raw bytes must
        // copy them first.
        EXPECT_EQ(body.getSize(), 0u);
        EXPECT_EQ(
            log.text().find("error: HTTP response body was binary (not text)") != std::string::npos,
            c.binaryError);
    }
}

}  // namespace

namespace {

// The request text's own verbose dump shows the scheme only; the text sent
// keeps the credentials.
TEST(HttpRequestTextLog, FinalHeaderDumpHidesCredentials) {
    zvtest::Exchange x;
    x.log.m_verboseLogging = true;
    x.ctrl.login.setFromUtf8("user");
    XString pw;
    pw.setFromUtf8("pass");
    ASSERT_TRUE(x.ctrl.setPassword(pw, x.log));
    // Names the method outright, as this request goes over plain HTTP, where the header table
    // above shows that a login alone adds no Basic line.
    x.ctrl.authMethod.setString("basic");
    _zvHttpRequest req;
    req.setPath("/p");
    StringBuffer start;
    StringBuffer target;
    StringBuffer header;
    int32_t kind = 0;
    // `header` receives the real text and the log its own dump. The checks below look at each
    // separately: the credentials must be in the first and absent from the second.
    ASSERT_TRUE(req.generateRequestHeader(false, StringBuffer("example.com"), 80, false, nullptr,
                                          x.ctrl, x.settings, false, start, target, header, kind,
                                          x.log, x.sp));
    EXPECT_NE(std::string(header.getString()).find("Authorization: Basic dXNlcjpwYXNz"),
              std::string::npos);
    EXPECT_EQ(x.log.text().find("dXNlcjpwYXNz"), std::string::npos) << x.log.text();
    EXPECT_TRUE(x.logged("Authorization: Basic ***"));
}

// The rows fix the redaction rules: the scheme stays and what follows becomes "***", the field
// name is written in its standard case with one blank after the colon, and a bare LF stays a bare
// LF. X-Authorization is left alone, so the name has to match from the start of the line. With no
// value at all the scheme is empty, which leaves two blanks before the asterisks.
TEST(HttpRequestTextLog, RedactionTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c :
         {Case{"GET / HTTP/1.1\r\nAuthorization: Basic abc=\r\nX: y\r\n\r\n",
               "GET / HTTP/1.1\r\nAuthorization: Basic ***\r\nX: y\r\n\r\n"},
          Case{"proxy-authorization:   NTLM TlRM\r\n", "Proxy-Authorization: NTLM ***\r\n"},
          Case{"Authorization: Bearer tok\n", "Authorization: Bearer ***\n"},
          Case{"X-Authorization: kept\r\n", "X-Authorization: kept\r\n"},
          Case{"Authorization:", "Authorization:  ***"}}) {
        StringBuffer out;
        redactAuthorizationLines(StringBuffer(c.in), out);
        EXPECT_EQ(std::string(out.getString()), c.out);
    }
}

}  // namespace
