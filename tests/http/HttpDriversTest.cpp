// The download and quick request drivers against two scripted python peers
// (tests/http/scripted_http_server.py) that record what each request sent:
// redirects, credentials across origins, the retry after a dead kept-alive
// connection, and the download to a file (resume, append, error pages,
// gzip, paths that are not files).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/buffer/DataBuffer.h"
#include "core/io/ProgressEvent.h"
#include "core/io/ProgressMonitor.h"
#include "core/io/SocketParams.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "http/HttpExchangeTestUtil.h"
#include "http/ScriptedHttpPeer.h"
#include "http/conn/HttpConnPool.h"
#include "http/conn/HttpConnection.h"
#include "http/url/UrlObject.h"
#include "http/conn/zvHttpRequest.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

using namespace zavora;

namespace {

using zvtest::hexOf;
// Each step helper returns one step as text. A path's script is such steps joined by commas, which
// is why SetUp can append pieces like ",[\"sleep\", 400]" to a result of ok().
std::string send(const std::string& bytes) { return zvtest::sendStep(bytes); }
std::string redirect(int code, const std::string& location) {
    return zvtest::redirectStep(code, location);
}
std::string ok(const std::string& body, const std::string& fields = "") {
    return zvtest::okStep(body, fields);
}

// 25890 bytes: 3000 rows of 5 fixed characters plus 10890 digits. The row numbers make the rows
// differ, so a piece written at the wrong offset or written twice fails a comparison with the
// whole. Offset 1000, where the resume tests split it, falls inside "row 138" and not at a row
// boundary.
const std::string kContent = [] {
    std::string s;
    for (int i = 0; i < 3000; ++i) {
        s += "row " + std::to_string(i) + "\n";
    }
    return s;
}();

using Peer = zvtest::ScriptedHttpPeer;

// Records the redirect and percent events; cancels redirects when asked.
class Events : public ProgressEvent {
public:
    void PercentDone(uint32_t percent, bool* abort) override {
        percents.push_back(percent);
        *abort = false;
    }
    // The target is recorded before the decision is handed back, so a cancelled redirect still
    // shows up in `redirects`. The string is copied, so the test does not depend on how long the
    // driver keeps `toUrl`.
    void HttpRedirect(const char*, const char* toUrl, bool* abort) override {
        redirects.push_back(toUrl);
        *abort = cancel;
    }
    // Set before the request starts; the driver calls back while the request is running.
    bool cancel = false;
    std::vector<std::string> redirects;
    std::vector<uint32_t> percents;
};

// Each test gets its own two peers, pool and temporary directory, so records and kept connections
// start out empty. Within one test they accumulate, and the tests therefore compare counts or
// record tails taken before and after a step.
class HttpDrivers : public ::testing::Test {
protected:
    void SetUp() override {
        // B has to be running before A's scripts are built, since several of them contain B's
        // port: the redirects to another origin, the forwarded URL and the CONNECT target.
        std::map<std::string, std::string> b;
        b["/landing"] = ok("landed");
        ASSERT_TRUE(m_b.start(b));
        std::map<std::string, std::string> a;
        // The Location is a bare path, so the client has to resolve it against the request's URL;
        // NotFollowed checks the absolute result.
        for (int code : {301, 302, 303, 307, 308}) {
            a["/r" + std::to_string(code)] = redirect(code, "/target");
        }
        a["/target"] = ok("target");
        // Eleven redirects: /chain1 points to /chain2 and so on, until /chain11 points to
        // /chain12, which is the page.
        for (int i = 1; i <= 11; ++i) {
            a["/chain" + std::to_string(i)] = redirect(302, "/chain" + std::to_string(i + 1));
        }
        a["/chain12"] = ok("end of chain");
        a["/away"] = redirect(302, m_b.url("/landing"));
        // Same landing page as /away, but with a login inside the Location, which must not replace
        // the caller's own.
        a["/awaycreds"] = redirect(
            302, "http://intruder:pw@127.0.0.1:" + std::to_string(m_b.proc.port()) + "/landing");
        // The response is complete and lets the client keep the connection; the close follows
        // after a pause, with no further answer on it. The next request sent there is lost.
        a["/thenclose"] = ok("first") + ",[\"sleep\", 400],[\"close\"]";
        // Closes without sending a byte, so a request fails even on a new connection.
        a["/dead"] = "[\"close\"]";
        // The body is read before the redirect goes out, so these exchanges are answered in order
        // and the early answer case does not come into play.
        a["/form302"] = "[\"readbody\"]," + redirect(302, "/formtarget");
        a["/form307"] = "[\"readbody\"]," + redirect(307, "/formtarget307");
        // NTLM: the challenge, then the fixed type-2 message, then the page.
        a["/ntlm"] = "{\"seq\": [[[\"readbody\"]," +
                     send(
                         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM\r\n"
                         "Content-Length: 0\r\n\r\n") +
                     "], [[\"readbody\"]," +
                     send(
                         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: NTLM "
                         "TlRMTVNTUAACAAAAAAAAADAAAAABgggAASNFZ4mrze8AAAAAAAAAAAQABAAwAAAAAAAAAA=="
                         "\r\nContent-Length: 0\r\n\r\n") +
                     "], [[\"readbody\"]," + ok("ntlm page") + "]]}";
        // Kept under its own path as well as under B's full URL below, because A receives it in
        // both forms: once as a proxy and once through the tunnel.
        a["/full407"] = send(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate:  Digest "
            "realm=\"p\"\r\nContent-Length: 5\r\n\r\nnope!");
        // An answer as soon as the head is in (and in the client's receive
        // queue), then a second one once the body has been read, a little
        // later: the second answers no request that is still to come.
        a["/early"] = ok("early") +
                      ",[\"mark\", \"early\"],[\"readbody\", \"size\"],[\"sleep\", 500]," +
                      send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nLATE!");
        // The control for /early: the whole body is read first, and there is a single answer.
        a["/inorder"] = "[\"readbody\", \"size\"]," + ok("in order");
        // A as the forwarding proxy of B's origin: the 407 to the forwarded
        // request is the proxy's own; the CONNECT that the Digest method it
        // names asks for is granted, and the request through that tunnel
        // (to A itself) gets the 407 once more, now as the origin's answer.
        a[m_b.url("/full407")] = a["/full407"];
        // The key is host and port without a scheme, the form in which a CONNECT request names its
        // target.
        a["127.0.0.1:" + std::to_string(m_b.proc.port())] =
            send("HTTP/1.1 200 Connection established\r\n\r\n");
        a["/formtarget"] = "[\"readbody\"]," + ok("form done");
        a["/formtarget307"] = "[\"readbody\"]," + ok("form kept");
        a["/file"] = ok(kContent);
        // The matching answer to a resume at 1000: Content-Range 1000-25889/25890 with 24890
        // bytes.
        a["/tail"] =
            send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-" +
                 std::to_string(kContent.size() - 1) + "/" + std::to_string(kContent.size()) +
                 "\r\nContent-Length: " + std::to_string(kContent.size() - 1000) + "\r\n\r\n" +
                 kContent.substr(1000));
        // Consistent in itself, with 24990 bytes from offset 900, so only the start disagrees with
        // a resume at 1000. Appending it would repeat 100 bytes in the middle of the file.
        a["/wrongrange"] =
            send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 900-" +
                 std::to_string(kContent.size() - 1) + "/" + std::to_string(kContent.size()) +
                 "\r\nContent-Length: " + std::to_string(kContent.size() - 900) + "\r\n\r\n" +
                 kContent.substr(900));
        a["/416"] = send("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 3\r\n\r\nbad");
        a["/500"] = send("HTTP/1.1 500 Oops\r\nContent-Length: 10\r\n\r\nerror page");
        a["/404"] = send("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
        a["/empty"] = ok("");
        // Compressed at run time; mtime=0 keeps the current time out of the gzip header, so the
        // bytes do not change from run to run.
        const std::string gz = zvtest::runPython(
            "import sys,gzip\nsys.stdout.buffer.write(gzip.compress(b'unpacked text\\n', "
            "mtime=0))");
        // Same bytes and same header for both paths; only the names differ, so a different outcome
        // can come only from the name.
        a["/gz.txt"] = ok(gz, "Content-Encoding: gzip\r\n");
        a["/gz.tgz"] = ok(gz, "Content-Encoding: gzip\r\n");
        ASSERT_TRUE(m_a.start(a));
        m_gz = gz;
    }

    bool quick(zvtest::Exchange& x, const std::string& url, const char* verb = "GET") {
        return m_calls.quick(x, url, verb);
    }
    bool download(zvtest::Exchange& x, const std::string& url, const std::string& path,
                  bool append = false, bool resume = false) {
        // The byte count is copied whether or not the call succeeded, so m_written belongs to the
        // latest download.
        const bool ok = m_calls.download(x, url, path, append, resume);
        m_written = m_calls.written;
        return ok;
    }
    // Sends to A. The proxy test calls m_calls.full itself, because there the origin is B.
    bool full(zvtest::Exchange& x, _zvHttpRequest& req) {
        return m_calls.full(x, m_a.proc.port(), req);
    }

    // Members are destroyed in reverse order, so the pool inside m_calls goes away before the
    // peers its connections lead to.
    Peer m_a;
    Peer m_b;
    zvtest::DriverCalls m_calls;
    // The same pool the drivers use: emptying it here forces the next request onto a new
    // connection.
    HttpConnPool& m_pool = m_calls.pool;
    std::string m_gz;
    uint64_t m_written = 0;
    zvtest::TempDir m_files;
    // Takes the log of pool clean-ups, so that those lines do not mix with the log of an exchange
    // under test.
    zvtest::RecordingLog m_quiet;
};

TEST_F(HttpDrivers, EachRedirectKindIsFollowedOnANewConnection) {
    for (int code : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(code);
        zvtest::Exchange x;
        // Without this the first request could use a connection left by the previous code, and the
        // count below would be 1 and not 2.
        m_pool.removeAllHttpConnections(true, nullptr, x.log);
        const int before = m_a.count("\"accept\"");
        ASSERT_TRUE(quick(x, m_a.url("/r" + std::to_string(code)))) << x.log.text();
        EXPECT_EQ(x.bodyText(), "target");
        EXPECT_TRUE(x.result.m_redirected);
        EXPECT_EQ(m_a.count("\"accept\"") - before, 2) << "a new connection for the redirect";
    }
}

// An unfollowed redirect is a successful call whose result is the 3xx itself. The target is still
// reported, resolved to an absolute URL. The second half leaves followRedirects at its default, so
// there it is the HEAD verb that stops the redirect.
TEST_F(HttpDrivers, NotFollowed) {
    zvtest::Exchange x;
    x.ctrl.followRedirects = false;
    ASSERT_TRUE(quick(x, m_a.url("/r302")));
    EXPECT_EQ(x.status(), 302);
    EXPECT_EQ(std::string(x.result.m_lastRedirectUrl.getString()), m_a.url("/target"));
    zvtest::Exchange h;
    ASSERT_TRUE(quick(h, m_a.url("/r301"), "HEAD"));
    EXPECT_EQ(h.status(), 301);
    EXPECT_FALSE(h.result.m_redirected);
}

TEST_F(HttpDrivers, RedirectLimits) {
    zvtest::Exchange q;
    ASSERT_TRUE(quick(q, m_a.url("/chain1"))) << q.log.text();
    EXPECT_EQ(q.bodyText(), "end of chain") << "a quick GET follows eleven";

    zvtest::Exchange d;
    ASSERT_TRUE(download(d, m_a.url("/chain1"), m_files.file("chain.out"))) << d.log.text();
    EXPECT_EQ(d.status(), 200) << "a download follows the same eleven";
    EXPECT_EQ(zvtest::TempDir::read(m_files.file("chain.out")), "end of chain");
    // The target of the eleventh redirect: the URL is that of the last hop, not the first.
    EXPECT_EQ(std::string(d.result.m_lastRedirectUrl.getString()), m_a.url("/chain12"));
}

TEST_F(HttpDrivers, ApplicationCancelsARedirect) {
    Events ev;
    // Declared after `ev`, so the monitor is destroyed before the event object it points to.
    ProgressMonitorPtr pm(&ev, 0, 100, 0);
    zvtest::Exchange x;
    x.sp.m_progressMonitor = pm.getPm();
    ev.cancel = true;
    EXPECT_FALSE(quick(x, m_a.url("/r302")));
    EXPECT_TRUE(x.logged("error: Redirect aborted by application callback."));
    // Exactly one event: the callback runs before the redirect is followed, and the abort ends the
    // call there.
    ASSERT_EQ(ev.redirects.size(), 1u);
    EXPECT_EQ(ev.redirects[0], m_a.url("/target"));
}

// The two peers differ in port, which is enough to make them different origins. Three kinds of
// credentials are set (a ready Authorization header, a bearer token and a login), and none may
// reach B, by either driver.
TEST_F(HttpDrivers, CredentialsStayWithTheirOrigin) {
    for (bool isDownload : {false, true}) {
        SCOPED_TRACE(isDownload);
        zvtest::Exchange x;
        (void)x.ctrl.defaultHeader.replaceField("Authorization", "Basic c2VjcmV0", x.log);
        x.ctrl.bearerToken.setFromUtf8("tok123");
        x.ctrl.login.setFromUtf8("owner");
        // B's record carries over from the first pass to the second, so only the difference shows
        // that this pass reached B once.
        const int before = m_b.count("\"request\"");
        if (isDownload) {
            ASSERT_TRUE(download(x, m_a.url("/awaycreds"), m_files.file("away.out")))
                << x.log.text();
        } else {
            ASSERT_TRUE(quick(x, m_a.url("/away"))) << x.log.text();
            EXPECT_EQ(x.bodyText(), "landed");
        }
        EXPECT_EQ(m_b.count("\"request\"") - before, 1);
        EXPECT_EQ(m_b.record().find("Authorization"), std::string::npos) << m_b.record();
        EXPECT_EQ(m_b.record().find("tok123"), std::string::npos);
        EXPECT_EQ(std::string(x.ctrl.login.getUtf8()), "owner")
            << "a login in a Location is ignored";
        // The first server did get them.
        EXPECT_NE(m_a.record().find("Authorization: Bearer tok123"), std::string::npos);
    }
}

// A lost request may be sent again only if it went out on a kept connection, where the peer may
// have closed it in the meantime. On a new connection the same failure is final.
TEST_F(HttpDrivers, RetryOnlyAfterADeadKeptAliveConnection) {
    zvtest::Exchange x;
    ASSERT_TRUE(quick(x, m_a.url("/thenclose")));
    // The server closed the kept connection: the first attempt fails on it,
    // the second succeeds on a new one.
    ASSERT_TRUE(quick(x, m_a.url("/target"))) << x.log.text();
    EXPECT_EQ(x.bodyText(), "target");
    EXPECT_TRUE(x.logged("enter: retryAfterLostConnectionDiscovered3"));

    // Empties the pool so that /dead is asked for on a new connection.
    m_pool.removeAllHttpConnections(true, nullptr, m_quiet);
    // A new exchange, because the log of `x` already holds the retry line that must be absent
    // here.
    zvtest::Exchange y;
    EXPECT_FALSE(quick(y, m_a.url("/dead")));
    EXPECT_FALSE(y.logged("enter: retryAfterLostConnectionDiscovered3")) << "fresh: no retry";
}

TEST_F(HttpDrivers, DownloadResumesAndChecksTheRange) {
    const std::string path = m_files.file("part.bin");
    // The first 1000 bytes of the real content, so a correct resume gives exactly kContent.
    m_files.write("part.bin", kContent.substr(0, 1000));
    zvtest::Exchange x;
    ASSERT_TRUE(download(x, m_a.url("/tail"), path, false, true)) << x.log.text();
    EXPECT_TRUE(zvtest::TempDir::read(path) == kContent);
    // Counts what this call wrote, 24890 bytes, not the 25890 the file has now.
    EXPECT_EQ(m_written, kContent.size() - 1000);
    EXPECT_NE(m_a.record().find("Range: bytes=1000-"), std::string::npos);
    EXPECT_EQ(x.ctrl.resumePoint, 0) << "the resume point does not outlive the call";

    // A server that ignores the Range starts the file again.
    m_files.write("part.bin", kContent.substr(0, 1000));
    ASSERT_TRUE(download(x, m_a.url("/file"), path, false, true)) << x.log.text();
    EXPECT_TRUE(zvtest::TempDir::read(path) == kContent);
    EXPECT_EQ(x.ctrl.resumePoint, 0);

    // A range that starts elsewhere writes nothing.
    m_files.write("part.bin", kContent.substr(0, 1000));
    EXPECT_FALSE(download(x, m_a.url("/wrongrange"), path, false, true));
    EXPECT_TRUE(x.logged("error: Content-Range does not match the resume point."));
    EXPECT_TRUE(zvtest::TempDir::read(path) == kContent.substr(0, 1000));

    // 416 leaves the file.
    ASSERT_TRUE(download(x, m_a.url("/416"), path, false, true));
    EXPECT_TRUE(zvtest::TempDir::read(path) == kContent.substr(0, 1000));
    EXPECT_EQ(x.ctrl.resumePoint, 0);
}

// For an error status the call returns true, so the caller has to look at the status. The test
// covers what happens to the file: an existing one returns to its old length, a new one
// disappears, and the page's text goes to the log.
TEST_F(HttpDrivers, DownloadErrorPagesNeverStay) {
    const std::string path = m_files.file("log.txt");
    m_files.write("log.txt", "start ");
    zvtest::Exchange x;
    // Append mode: "start " is 6 bytes and the error page 10, so a page left in place would show
    // as 16 bytes.
    ASSERT_TRUE(download(x, m_a.url("/500"), path, true));
    EXPECT_EQ(zvtest::TempDir::read(path), "start ") << "cut back after the error page";

    const std::string fresh = m_files.file("new.txt");
    ASSERT_TRUE(download(x, m_a.url("/404"), fresh));
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "the new file is deleted";
    EXPECT_TRUE(x.logged("data: errResponseBody = not found"));

    // Same path, which does not exist at this point. A 200 without a body must leave an empty
    // file, so an empty result is not treated like an error page.
    ASSERT_TRUE(download(x, m_a.url("/empty"), fresh));
    EXPECT_EQ(access(fresh.c_str(), F_OK), 0);
    EXPECT_EQ(zvtest::TempDir::read(fresh), "");
}

TEST_F(HttpDrivers, DownloadUnGzipsButKeepsArchives) {
    zvtest::Exchange x;
    ASSERT_TRUE(download(x, m_a.url("/gz.txt"), m_files.file("a.txt"))) << x.log.text();
    EXPECT_EQ(zvtest::TempDir::read(m_files.file("a.txt")), "unpacked text\n");
    ASSERT_TRUE(download(x, m_a.url("/gz.tgz"), m_files.file("a.tgz")));
    // Compared with the compressed bytes as sent: the archive is stored as it came, despite the
    // Content-Encoding header.
    EXPECT_TRUE(zvtest::TempDir::read(m_files.file("a.tgz")) == m_gz);
}

TEST_F(HttpDrivers, DownloadRefusesPathsThatAreNotFiles) {
    // A character device and a directory: both exist and neither is a regular file.
    for (const std::string& path : {std::string("/dev/null"), m_files.path()}) {
        SCOPED_TRACE(path);
        zvtest::Exchange x;
        EXPECT_FALSE(download(x, m_a.url("/file"), path));
        EXPECT_TRUE(x.logged("error: Local path is not a regular file."));
    }
    // The driver deletes files after a failed download, as the 404 test shows. This checks that
    // /dev/null is still a device and was neither removed nor replaced by a plain file.
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

}  // namespace

namespace {

// A 302 turns the POST into the configured redirect verb and drops the body; a 307 repeats verb
// and body. Both cases set redirectVerb to GET, so the second one also shows that a 307 overrides
// it.
TEST_F(HttpDrivers, FormPostRedirects) {
    struct Case {
        const char* path;
        const char* redirectVerb;
        const char* expectedLine;
        bool bodyAgain;
        const char* answer;
    };
    for (const Case& c :
         {Case{"/form302", "GET", "GET /formtarget HTTP/1.1", false, "form done"},
          Case{"/form307", "GET", "POST /formtarget307 HTTP/1.1", true, "form kept"}}) {
        SCOPED_TRACE(c.path);
        zvtest::Exchange x;
        x.ctrl.redirectVerb.setString(c.redirectVerb);
        _zvHttpRequest req;
        req.setVerb("POST");
        req.setPath(c.path);
        req.m_contentType.setString("application/x-www-form-urlencoded");
        req.addParam("a", "1");
        req.addParam("b", "two");
        // The record only grows, so its length before the call marks where this case's lines
        // start.
        const std::string before = m_a.record();
        ASSERT_TRUE(full(x, req)) << x.log.text();
        EXPECT_EQ(x.bodyText(), c.answer);
        const std::string rec = m_a.record().substr(before.size());
        EXPECT_NE(rec.find(c.expectedLine), std::string::npos) << rec;
        const std::string formHex = "\"hex\": \"" + hexOf("a=1&b=two") + "\"";
        // The first match is the original POST, which must be there in both cases. A second match
        // means the body was sent again to the new target, expected only for the 307.
        size_t first = rec.find(formHex);
        ASSERT_NE(first, std::string::npos) << rec;
        EXPECT_EQ(rec.find(formHex, first + 1) != std::string::npos, c.bodyAgain) << rec;
        // Verb and path are the caller's again.
        EXPECT_EQ(std::string(req.m_verb.getString()), "POST");
        EXPECT_EQ(std::string(req.m_path.getString()), c.path);
    }
}

// A is the proxy and B's port names the origin, so each request in this test arrives at A. The
// retry happens once: the second 407 ends the call as a failure, with its status kept in the
// result.
TEST_F(HttpDrivers, FullRequestRetriesA407OnceWithTheMethodItNames) {
    zvtest::Exchange x;
    x.settings.httpProxyHostname.setFromUtf8("127.0.0.1");
    x.settings.httpProxyPort = m_a.proc.port();
    _zvHttpRequest req;
    req.setPath("/full407");
    const int before = m_a.count("\"request\"");
    EXPECT_FALSE(m_calls.full(x, m_b.proc.port(), req));
    EXPECT_EQ(x.status(), 407);
    // The forwarded request, the CONNECT of the retry and the request
    // through the tunnel, whose 407 is final.
    EXPECT_EQ(m_a.count("\"request\"") - before, 3);
    EXPECT_TRUE(x.logged(
        "info: Retrying the HTTP request with the indicated proxy authentication method.."));
    // The method named in the 407 is stored in the caller's settings, in lower case, although the
    // header says "Digest".
    EXPECT_EQ(std::string(x.settings.httpProxyAuthMethod.getUtf8()), "digest");
}

// The same rule as in CredentialsStayWithTheirOrigin, for the full request driver, which is given
// host, port and path and not a URL.
TEST_F(HttpDrivers, FullRequestDropsCredentialsForAnotherOrigin) {
    zvtest::Exchange x;
    x.ctrl.bearerToken.setFromUtf8("tok456");
    _zvHttpRequest req;
    req.setPath("/away");
    ASSERT_TRUE(full(x, req)) << x.log.text();
    EXPECT_EQ(x.bodyText(), "landed");
    EXPECT_EQ(m_b.record().find("tok456"), std::string::npos) << m_b.record();
    EXPECT_EQ(m_b.record().find("Authorization"), std::string::npos) << m_b.record();
    EXPECT_TRUE(x.logged("info: Redirecting to a different host.."));
}

}  // namespace

namespace {

TEST_F(HttpDrivers, ResumedPercentStartsAtTheShareAlreadyThere) {
    const std::string path = m_files.file("pct.bin");
    // The resume begins at 1000 of 25890 bytes.
    m_files.write("pct.bin", kContent.substr(0, 1000));
    Events ev;
    ProgressMonitorPtr pm(&ev, 0, 100, 0);
    zvtest::Exchange x;
    x.sp.m_progressMonitor = pm.getPm();
    ASSERT_TRUE(download(x, m_a.url("/tail"), path, false, true)) << x.log.text();
    ASSERT_FALSE(ev.percents.empty());
    // 100000 / 25890 is 3 in integer division. A percentage of only the remaining part would not
    // start from this share.
    EXPECT_EQ(ev.percents.front(), 1000u * 100u / kContent.size());
    // Strictly greater, so a percentage is never reported twice; with values from 0 to 100 that
    // allows at most 101 events, however many pieces the body arrives in.
    for (size_t i = 1; i < ev.percents.size(); ++i) {
        EXPECT_GT(ev.percents[i], ev.percents[i - 1]);
    }
    EXPECT_EQ(ev.percents.back(), 100u);
    EXPECT_LE(ev.percents.size(), 101u);
}

}  // namespace

namespace {

// The peer's "seq" script gives a different answer to each request for /ntlm: two 401s, then the
// page. One request more or fewer would break the count below.
TEST_F(HttpDrivers, NtlmTakesExactlyTwoMoreExchanges) {
    zvtest::Exchange x;
    x.ctrl.login.setFromUtf8("alice");
    XString pw;
    pw.setFromUtf8("wonder");
    ASSERT_TRUE(x.ctrl.setPassword(pw, x.log));
    _zvHttpRequest req;
    req.setVerb("POST");
    req.setPath("/ntlm");
    req.setBodyString("payload");
    const std::string before = m_a.record();
    ASSERT_TRUE(full(x, req)) << x.log.text() << m_a.record();
    EXPECT_EQ(x.status(), 200);
    EXPECT_EQ(x.bodyText(), "ntlm page");
    const std::vector<std::string> lines = zvtest::splitLines(m_a.record().substr(before.size()));
    std::vector<std::string> heads;
    // The record also has lines for other events; the "request" lines hold the heads that are
    // checked.
    for (const std::string& l : lines) {
        if (l.find("\"ev\": \"request\"") != std::string::npos) {
            heads.push_back(l);
        }
    }
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_NE(heads[1].find("Authorization: NTLM TlRMTVNTUAABAAAA"), std::string::npos) << heads[1];
    // The body is held back while the handshake is under way and goes out with the last request: 0
    // bytes here, then the 7 of "payload".
    EXPECT_NE(heads[1].find("Content-Length: 0"), std::string::npos) << heads[1];
    EXPECT_NE(heads[2].find("Authorization: NTLM TlRMTVNTUAADAAAA"), std::string::npos) << heads[2];
    EXPECT_NE(heads[2].find("Content-Length: 7"), std::string::npos) << heads[2];
}

}  // namespace

namespace {

// The connection (the peer's number) of the last request whose start line
// begins with `line`; -1 when none.
int connOfLast(const Peer& peer, const std::string& line) {
    int conn = -1;
    for (const std::string& l : zvtest::splitLines(peer.record())) {
        if (l.find("\"ev\": \"request\"") != std::string::npos &&
            l.find("\"head\": \"" + line) != std::string::npos) {
            // 8 is the length of the text "conn": with its quotes, colon and space; stoi stops at
            // the first character after the number. Later matches overwrite earlier ones, so the
            // last request wins.
            conn = std::stoi(l.substr(l.find("\"conn\": ") + 8));
        }
    }
    return conn;
}

// A server may answer a request before its body is all sent (RFC 9112
// section 9.3's early responses, a 413 or a 401 among them) and answer again
// once the body has come. The connection of such an exchange answers no
// later request: each body kind, then a request of every driver, each
// getting its own answer. Control: a server that answers after the body
// keeps the connection for the next request. The body is larger than what
// the two sockets buffer (the send buffer set small for that), so that it
// is still going out when the early answer comes.
TEST_F(HttpDrivers, AnAnswerBeforeTheBodyIsSentLeavesTheConnectionUnused) {
    const std::string big(512 * 1024, 'x');
    const std::string bodyPath = m_files.write("upload.bin", big);
    struct Kind {
        const char* name;
        std::function<void(_zvHttpRequest&)> fill;
    };
    // The lambdas refer to `big` and `bodyPath`, which outlive the vector. Each one fills in the
    // same half megabyte in a different form, because the rule has to hold for each way of sending
    // a body.
    const std::vector<Kind> kinds = {
        {"memory", [&](_zvHttpRequest& r) { r.setBodyString(big.c_str()); }},
        {"url-encoded",
         [&](_zvHttpRequest& r) {
             r.m_contentType.setString("application/x-www-form-urlencoded");
             r.addParam("v", big.c_str());
         }},
        {"multipart",
         [&](_zvHttpRequest& r) {
             r.m_contentType.setString("multipart/form-data");
             r.addParam("v", big.c_str());
         }},
        {"file", [&](_zvHttpRequest& r) { r.m_data.m_filePath.setFromUtf8(bodyPath.c_str()); }},
    };
    // The next request, by each driver.
    const std::vector<std::function<std::string(zvtest::Exchange&)>> next = {
        [&](zvtest::Exchange& x) {
            return quick(x, m_a.url("/target")) ? x.bodyText() : "<failed>";
        },
        [&](zvtest::Exchange& x) {
            const std::string path = m_files.file("next.out");
            return download(x, m_a.url("/target"), path) ? zvtest::TempDir::read(path)
                                                         : std::string("<failed>");
        },
        [&](zvtest::Exchange& x) {
            _zvHttpRequest get;
            get.setPath("/target");
            return full(x, get) ? x.bodyText() : std::string("<failed>");
        },
    };
    for (size_t i = 0; i < kinds.size(); ++i) {
        for (const char* path : {"/early", "/inorder"}) {
            const bool early = std::string(path) == "/early";
            SCOPED_TRACE(std::string(kinds[i].name) + " " + path);
            zvtest::Exchange x;
            // Set before the request, so that it is in force when the connection is opened.
            x.settings.setSoSndBuf(16384);
            _zvHttpRequest req;
            req.setVerb("POST");
            req.setPath(path);
            kinds[i].fill(req);
            ASSERT_TRUE(full(x, req)) << x.log.text();
            EXPECT_EQ(x.bodyText(), early ? "early" : "in order");
            // The connection that carried the POST, read from the peer's record and not from the
            // client's own account.
            const int used = connOfLast(m_a, std::string("POST ") + path);
            ASSERT_GE(used, 0);
            // Every driver in turn makes the next request, a different one
            // first for each body kind.
            for (size_t k = 0; k < next.size(); ++k) {
                SCOPED_TRACE(k);
                // The start rotates with the body kind: kind 0 runs drivers 0, 1, 2, kind 1 runs
                // 1, 2, 0, kind 2 runs 2, 0, 1, and kind 3 begins with 0 again. Each driver thus
                // comes first at least once, right after the early answer.
                EXPECT_EQ(next[(i + k) % next.size()](x), "target") << x.log.text();
                const int conn = connOfLast(m_a, "GET /target");
                if (early) {
                    EXPECT_NE(conn, used) << "the early answer's connection carried a request";
                } else if (k == 0) {
                    EXPECT_EQ(conn, used) << "a connection answered in order is kept";
                }
            }
            if (early) {
                EXPECT_TRUE(
                    x.logged("info: The response came before the request body was all "
                             "sent: the connection is not kept."));
            }
            // Keeps the cases apart: the next POST opens its own connection and does not take one
            // left over from this pass.
            m_pool.removeAllHttpConnections(true, nullptr, m_quiet);
        }
    }
}

}  // namespace
